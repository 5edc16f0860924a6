#include "services/ChronoDB.h"

#include "core/TimeText.h"
#include "foundation/Buffer.h"
#include "foundation/CRC.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>

static uint32_t ChronoDB_Bits(const ChronoDB* db)
{
    return ComValue_GetBitSize(db->header.type);
}

// B bytes of values and the two flag bytes.
static uint64_t ChronoDB_BlockSize(const ChronoDB* db)
{
    return (uint64_t)ChronoDB_Bits(db) + 2;
}

// NONE has no slot to hold a value; numbers from 18 up are no type.
static int ChronoDB_TypeValid(uint8_t type)
{
    return type != ComValue_Type_NONE && type < ComValue_Type_COUNT;
}

static void ChronoDB_DropCache(ChronoDB* db)
{
    db->cachedLength = -1;
}

// Blocks whose flag byte 0 lies inside the file: the blocks that may hold a
// value. A block cut short before its flags holds none.
static uint64_t ChronoDB_FlaggedBlocks(const ChronoDB* db)
{
    uint64_t size = db->file.size;
    uint64_t bits = ChronoDB_Bits(db);
    if (size <= CHRONODB_HEADER_SIZE + bits)
        return 0;
    return (size - CHRONODB_HEADER_SIZE - bits - 1) / ChronoDB_BlockSize(db) + 1;
}

static uint64_t ChronoDB_WholeBlocks(const ChronoDB* db)
{
    uint64_t size = db->file.size;
    if (size < CHRONODB_HEADER_SIZE)
        return 0;
    return (size - CHRONODB_HEADER_SIZE) / ChronoDB_BlockSize(db);
}

// Blocks the size limit leaves room for, counted from the header.
static uint64_t ChronoDB_CapBlocks(const ChronoDB* db)
{
    if (CHRONODB_MAX_FILE_BYTES <= CHRONODB_HEADER_SIZE)
        return 0;
    return (CHRONODB_MAX_FILE_BYTES - CHRONODB_HEADER_SIZE) / ChronoDB_BlockSize(db);
}

static void ChronoDB_Release(ChronoDB* db)
{
    FileEEPROM_Dispose(&db->file);
    wString_Dispose(&db->path);
    ChronoDB_DropCache(db);
}

int ChronoDB_Calculate(ChronoDB* db, uint64_t timeMS, ChronoDBSlot* out)
{
    if (db == NULL || out == NULL || db->header.interval == 0)
        return -2;
    if (timeMS < db->header.start)
        return -1;
    uint64_t number = (timeMS - db->header.start) / db->header.interval;
    uint64_t block = number / CHRONODB_SLOTS;
    uint64_t blockSize = ChronoDB_BlockSize(db);
    // Checked on the block number before multiplying: no time wraps an offset.
    if (block > ((uint64_t)INT64_MAX - CHRONODB_HEADER_SIZE - blockSize) / blockSize)
        return -2;
    uint64_t bits = ChronoDB_Bits(db);
    out->number = number;
    out->offset = number * db->header.interval;
    out->block = block;
    out->slot = (uint8_t)(number % CHRONODB_SLOTS);
    out->blockOffset = CHRONODB_HEADER_SIZE + block * blockSize;
    out->valueOffset = out->blockOffset + out->slot * (bits / 8);
    out->flagOffset0 = out->blockOffset + bits;
    out->flagOffset1 = out->blockOffset + bits + 1;
    return 0;
}

uint64_t ChronoDB_GetEndTime(ChronoDB* db)
{
    if (db == NULL)
        return 0;
    uint64_t start = db->header.start;
    uint64_t interval = db->header.interval;
    uint64_t blocks = ChronoDB_WholeBlocks(db);
    if (interval == 0 || blocks == 0)
        return start;
    if (blocks > (UINT64_MAX - start) / interval / CHRONODB_SLOTS)
        return UINT64_MAX;
    return start + blocks * CHRONODB_SLOTS * interval;
}

uint64_t ChronoDB_GetMinEndTime(ChronoDB* db)
{
    if (db == NULL)
        return 0;
    if (ChronoDB_WholeBlocks(db) < 7)
        return db->header.start;
    uint64_t end = ChronoDB_GetEndTime(db);
    uint64_t back = 7 * CHRONODB_SLOTS * db->header.interval;
    return end - back < db->header.start ? db->header.start : end - back;
}

uint64_t ChronoDB_GetNextMonTime(ChronoDB* db, uint64_t ms)
{
    if (db == NULL || db->header.interval == 0)
        return ms;
    uint64_t now = SystemTimeMS(NULL);
    uint64_t next = db->header.start;
    if (now >= db->header.start) {
        uint64_t n = (now - db->header.start) / db->header.interval + 1;
        if (n > (UINT64_MAX - db->header.start) / db->header.interval)
            return UINT64_MAX;
        next = db->header.start + n * db->header.interval;
    }
    uint64_t wait = next - now;
    return ms > UINT64_MAX - wait ? UINT64_MAX : ms + wait;
}

int ChronoDB_WriteHeaderToMemory(ChronoDB* db, uint8_t* buffer, uint32_t length)
{
    if (db == NULL || buffer == NULL || length < CHRONODB_HEADER_SIZE)
        return -1;
    const ChronoDBHeader& h = db->header;
    uint8_t* p = buffer;
    p += Memory_UInt8ToBuffer(&h.version, p);
    p += Memory_Copy(p, h.uuid, sizeof(h.uuid));
    p += Memory_UInt64ToBuffer(&h.start, p);
    p += Memory_UInt64ToBuffer(&h.end, p);
    p += Memory_UInt64ToBuffer(&h.interval, p);
    p += Memory_UInt8ToBuffer(&h.type, p);
    size_t unit = strnlen(h.unit, CHRONODB_UNIT_MAX);
    Memory_SetZero(p, CHRONODB_UNIT_MAX);
    Memory_Copy(p, h.unit, unit);
    p += CHRONODB_UNIT_MAX;
    db->header.crc = crc16(0xFFFF, buffer + 1, (size_t)(p - buffer) - 1);
    p += Memory_UInt16ToBuffer(&db->header.crc, p);
    return (int)(p - buffer);
}

int ChronoDB_ExportHeaderToBuffer(ChronoDB* db, Buffer* buf)
{
    uint8_t bytes[CHRONODB_HEADER_SIZE];
    if (buf == NULL || ChronoDB_WriteHeaderToMemory(db, bytes, sizeof(bytes)) != (int)CHRONODB_HEADER_SIZE)
        return -1;
    return Buffer_AddBuffer(buf, bytes, sizeof(bytes)) == 0 ? 0 : -1;
}

int ChronoDB_WriteHeader(ChronoDB* db)
{
    if (db == NULL)
        return -1;
    ChronoDB_DropCache(db);
    db->header.end = ChronoDB_GetEndTime(db);
    uint8_t bytes[CHRONODB_HEADER_SIZE + 8];
    int n = ChronoDB_WriteHeaderToMemory(db, bytes, sizeof(bytes));
    if (n != (int)CHRONODB_HEADER_SIZE) {
        wrintf("ChronoDB: Calculated header size differs from defined size! %u != %u\r\n", (unsigned)n,
               (unsigned)CHRONODB_HEADER_SIZE);
        return -1;
    }
    int64_t w = FileEEPROM_Write(&db->file, 0, bytes, CHRONODB_HEADER_SIZE);
    if (w != (int64_t)CHRONODB_HEADER_SIZE) {
        wrintf("FileEEPROM_Write: %i\r\n", (int)w);
        return -2;
    }
    int f = FileEEPROM_Flush(&db->file);
    if (f != 0) {
        wrintf("FileEEPROM_Flush: %i\r\n", f);
        return -2;
    }
    return 0;
}

int ChronoDB_ReadHeader(ChronoDB* db)
{
    if (db == NULL)
        return -1;
    uint8_t bytes[CHRONODB_HEADER_SIZE];
    int64_t r = FileEEPROM_Read(&db->file, 0, bytes, CHRONODB_HEADER_SIZE);
    if (r < (int64_t)CHRONODB_HEADER_SIZE) {
        wrintf("FileEEPROM_Read: %i\r\n", (int)r);
        return -1;
    }
    ChronoDBHeader h;
    memset(&h, 0, sizeof(h));
    const uint8_t* p = bytes;
    p += Memory_ParseUInt8(p, &h.version);
    if (h.version > CHRONODB_VERSION) {
        wrintf("ChronoDB version missmatch! %u != %u\r\n", (unsigned)h.version, (unsigned)CHRONODB_VERSION);
        return -2;
    }
    memcpy(h.uuid, p, sizeof(h.uuid));
    p += sizeof(h.uuid);
    p += Memory_ParseUInt64(p, &h.start);
    p += Memory_ParseUInt64(p, &h.end);
    p += Memory_ParseUInt64(p, &h.interval);
    p += Memory_ParseUInt8(p, &h.type);
    memcpy(h.unit, p, CHRONODB_UNIT_MAX);
    h.unit[CHRONODB_UNIT_MAX] = '\0';
    p += CHRONODB_UNIT_MAX;
    p += Memory_ParseUInt16(p, &h.crc);
    uint16_t crc = crc16(0xFFFF, bytes + 1, CHRONODB_HEADER_SIZE - 3);
    if (crc != h.crc) {
        wrintf("crc error: %u != %u\r\n", (unsigned)crc, (unsigned)h.crc);
        return -3;
    }
    // Checks beyond the CRC: a zero interval divides by zero, an unknown
    // type has no slot size, and another store's header means the file was
    // copied or renamed into this name.
    if (h.interval == 0) {
        wrintf("ChronoDB interval is 0\r\n");
        return -4;
    }
    if (h.type >= ComValue_Type_COUNT) {
        wrintf("ChronoDB unknown value type %u\r\n", (unsigned)h.type);
        return -5;
    }
    if (memcmp(h.uuid, db->id.bytes, sizeof(h.uuid)) != 0) {
        char text[37];
        uuid_ToString(h.uuid, text);
        wrintf("ChronoDB header uuid %s is not the file's %s\r\n", text, db->id.text);
        return -6;
    }
    db->header = h;
    ChronoDB_DropCache(db);
    db->header.end = ChronoDB_GetEndTime(db);
    return 0;
}

// A refused file is set aside rather than removed: it may be a newer
// program's store or a torn header over values worth recovering. The
// store never writes to it.
static void ChronoDB_KeepAside(ChronoDB* db, int reason)
{
    FileEEPROM_Close(&db->file);
    wString kept;
    if (wString_Initialize(&kept, CHRONODB_PATH_CAPACITY + 8) != 0 ||
        wString_sprintf(&kept, "%s.bad", db->path.text) != 0) {
        wString_Dispose(&kept);
        wrintf("ChronoDB Left refused file %s as it is (%i): it can not be set aside\r\n", db->path.text, reason);
        return;
    }
    if (File_Rename(db->path.text, kept.text) == 0)
        wrintf("ChronoDB Kept refused file %s as %s (%i)\r\n", db->path.text, kept.text, reason);
    else
        wrintf("ChronoDB Left refused file %s as it is (%i): it can not be set aside\r\n", db->path.text, reason);
    wString_Dispose(&kept);
}

int ChronoDB_Initialize(ChronoDB* db, const char* folder, const char* uuidText)
{
    if (db == NULL)
        return -3;
    memset(db, 0, sizeof(*db));
    ChronoDB_DropCache(db);
    if (folder == NULL)
        folder = "cdb";
    if (folder[0] != '\0' && Folder_CreateRecursive(folder) != 0)
        return -1;
    if (uuidText != NULL) {
        // Exactly the 36 characters: a longer text names another store.
        if (!uuid_Validate(uuidText) || uuid_Parse(&db->id, uuidText) != 0) {
            wrintf("ChronoDB_Initialize: \"%.64s\" is not a uuid\r\n", uuidText);
            return -2;
        }
    } else {
        uuid_Generate(&db->id);
    }
    memcpy(db->header.uuid, db->id.bytes, sizeof(db->header.uuid));
    if (wString_Initialize(&db->path, CHRONODB_PATH_CAPACITY) != 0 ||
        wString_sprintf(&db->path, "%s%s%s.cdb", folder, folder[0] != '\0' ? "/" : "", db->id.text) != 0) {
        ChronoDB_Release(db);
        return -3;
    }
    int r = FileEEPROM_Initialize(&db->file, db->path.text);
    if (r < 0) {
        wrintf("FileEEPROM_Initialize: %i\r\n", r);
        ChronoDB_Release(db);
        return -3;
    }
    if (r == 1) {
        wrintf("ChronoDB Created file %s\r\n", db->path.text);
        return 1;
    }
    int h = ChronoDB_ReadHeader(db);
    if (h != 0) {
        wrintf("ChronoDB_ReadHeader: %i\r\n", h);
        ChronoDB_KeepAside(db, h);
        ChronoDB_Release(db);
        return -4;
    }
    return 0;
}

int ChronoDB_InitializePtr(const char* folder, const char* uuidText, ChronoDB** out)
{
    if (out == NULL)
        return -2;
    ChronoDB* db = (ChronoDB*)WAllocator_Calloc(sizeof(ChronoDB));
    if (db == NULL)
        return -1;
    int r = ChronoDB_Initialize(db, folder, uuidText);
    if (r < 0) {
        wrintf("ChronoDB_Initialize: %i\r\n", r);
        ChronoDB_Release(db);
        WAllocator_Free(db);
        return -2;
    }
    *out = db;
    return r;
}

int ChronoDB_Create(ChronoDB* db, uint64_t startMS, uint64_t intervalMS, uint8_t type)
{
    if (db == NULL)
        return -1;
    ChronoDB_DropCache(db);
    if (intervalMS == 0) {
        wrintf("ChronoDB_Create: interval 0\r\n");
        return -2;
    }
    if (type >= ComValue_Type_COUNT) {
        wrintf("ChronoDB_Create: unknown value type %u\r\n", (unsigned)type);
        return -3;
    }
    if (startMS == 0)
        startMS = SystemTimeMS(NULL);
    memset(&db->header, 0, sizeof(db->header));
    db->header.version = CHRONODB_VERSION;
    memcpy(db->header.uuid, db->id.bytes, sizeof(db->header.uuid));
    db->header.start = startMS - startMS % intervalMS;
    db->header.end = db->header.start;
    db->header.interval = intervalMS;
    db->header.type = type;
    int f = FileEEPROM_Format(&db->file, 0, CHRONODB_HEADER_SIZE);
    if (f != 0) {
        wrintf("FileEEPROM_Format: %i\r\n", f);
        return -1;
    }
    int w = ChronoDB_WriteHeader(db);
    if (w != 0) {
        wrintf("ChronoDB_WriteHeader: %i\r\n", w);
        return -4;
    }
    return 0;
}

int ChronoDB_SetUnit(ChronoDB* db, const char* text)
{
    if (db == NULL)
        return -1;
    if (text == NULL)
        text = "";
    size_t n = strnlen(text, CHRONODB_UNIT_MAX);
    memset(db->header.unit, 0, sizeof(db->header.unit));
    memcpy(db->header.unit, text, n);
    return ChronoDB_WriteHeader(db);
}

int ChronoDB_ReadValue(ChronoDB* db, const ChronoDBSlot* slot, ComValue* out)
{
    if (db == NULL || slot == NULL || out == NULL)
        return -2;
    uint32_t bits = ChronoDB_Bits(db);
    uint32_t blockSize = bits + 2;
    if (db->cachedLength < 0 || db->cachedBlock != slot->block) {
        ChronoDB_DropCache(db);
        int64_t r = FileEEPROM_Read(&db->file, slot->blockOffset, db->cache, blockSize);
        if (r == -2)
            return 1;
        if (r < 0)
            return -2;
        db->cachedBlock = slot->block;
        db->cachedLength = r;
    }
    if (db->cachedLength < (int64_t)bits + 1)
        return 1;
    uint8_t bit = (uint8_t)(1u << slot->slot);
    if ((db->cache[bits] & bit) == 0)
        return 2;
    ComValue_Clear(out);
    out->type = db->header.type;
    if (out->type == ComValue_Type_BOOL) {
        ComValue_SetBool(out, (db->cache[0] & bit) != 0);
        return 0;
    }
    uint32_t width = bits / 8;
    if (ComValue_ReadFromBuffer(out, db->cache + (uint32_t)slot->slot * width, width) < 0)
        return -3;
    ComValue_GetSize(out);
    return 0;
}

static int ChronoDB_WriteFlags(ChronoDB* db, const ChronoDBSlot* slot, const uint8_t flags[2])
{
    int64_t w = FileEEPROM_Write(&db->file, slot->flagOffset0, flags, 2);
    if (w != 2) {
        wrintf("FileEEPROM_Write: %i\r\n", (int)w);
        return -6;
    }
    return 0;
}

static int ChronoDB_SyncFile(ChronoDB* db)
{
    int f = FileEEPROM_Flush(&db->file);
    if (f != 0) {
        wrintf("FileEEPROM_Flush: %i\r\n", f);
        return -6;
    }
    return 0;
}

int ChronoDB_WriteValue(ChronoDB* db, const ChronoDBSlot* slot, const ComValue* value)
{
    if (db == NULL || slot == NULL || value == NULL || value->type != db->header.type)
        return -1;
    ChronoDB_DropCache(db);
    const uint32_t bits = ChronoDB_Bits(db);
    const int isBool = db->header.type == ComValue_Type_BOOL;
    const uint32_t width = isBool ? 1 : bits / 8;
    const uint8_t bit = (uint8_t)(1u << slot->slot);

    // A block past the file's end is an empty block: its flags read as zero.
    uint8_t flags[2];
    int64_t r = FileEEPROM_Read(&db->file, slot->flagOffset0, flags, 2);
    if (r < 0 && r != -2) {
        wrintf("FileEEPROM_Read: %i\r\n", (int)r);
        return -2;
    }
    const int held = (flags[0] & bit) != 0;

    uint8_t current[CHRONODB_BLOCK_MAX];
    memset(current, 0, sizeof(current));
    // A BOOL slot shares its byte with the block's other 7 slots.
    if (held || (isBool && flags[0] != 0)) {
        r = FileEEPROM_Read(&db->file, slot->valueOffset, current, width);
        if (r != (int64_t)width) {
            wrintf("FileEEPROM_Read: %i\r\n", (int)r);
            return -3;
        }
    }
    if (held) {
        ComValue old;
        ComValue_Clear(&old);
        old.type = db->header.type;
        if (isBool) {
            ComValue_SetBool(&old, (current[0] & bit) != 0);
        } else {
            int d = ComValue_ReadFromBuffer(&old, current, width);
            if (d < 0) {
                wrintf("ComValue_ReadFromBuffer: %i\r\n", d);
                return -4;
            }
        }
        if (ComValue_Compare(&old, value) == 0)
            return 1;
    }

    uint8_t encoded[CHRONODB_BLOCK_MAX];
    memset(encoded, 0, sizeof(encoded));
    if (isBool) {
        encoded[0] = value->data.boolean == 1 ? (uint8_t)(current[0] | bit) : (uint8_t)(current[0] & ~bit);
    } else {
        int e = ComValue_WriteToBuffer(value, encoded, width);
        if (e < 0) {
            wrintf("ComValue_WriteToBuffer: %i\r\n", e);
            return -5;
        }
    }

    // An overwrite first gives the slot up, durably: a cut while the new
    // bytes are half out leaves it empty, never holding a mix.
    if (held) {
        const uint8_t cleared[2] = {(uint8_t)(flags[0] & ~bit), (uint8_t)(flags[1] & ~bit)};
        if (ChronoDB_WriteFlags(db, slot, cleared) != 0 || ChronoDB_SyncFile(db) != 0)
            return -6;
    }
    int64_t w = FileEEPROM_Write(&db->file, slot->valueOffset, encoded, width);
    if (w != (int64_t)width) {
        wrintf("FileEEPROM_Write: %i\r\n", (int)w);
        return -6;
    }
    wrintf("Wrote %i bytes to address %llu\r\n", (int)w, (unsigned long long)slot->valueOffset);
    // This sync also makes the flags of every earlier append durable, so a
    // cut before the flags below land costs this record alone.
    if (ChronoDB_SyncFile(db) != 0)
        return -6;
    const uint8_t set[2] = {(uint8_t)(flags[0] | bit), (uint8_t)(flags[1] & ~bit)};
    return ChronoDB_WriteFlags(db, slot, set);
}

// The value as the store's own type: a FLOAT store takes a DOUBLE and a
// DOUBLE store a FLOAT. 0, or -1 for any other type.
static int ChronoDB_Accept(const ChronoDB* db, const ComValue* value, ComValue* out)
{
    uint8_t type = db->header.type;
    if (value->type == type) {
        *out = *value;
        return 0;
    }
    if (type == ComValue_Type_FLOAT && value->type == ComValue_Type_DOUBLE) {
        double d = value->data.f64;
        float f;
        if (std::isnan(d))
            f = NAN;
        else if (d > (double)FLT_MAX)
            f = INFINITY;
        else if (d < -(double)FLT_MAX)
            f = -INFINITY;
        else
            f = (float)d;
        ComValue_Clear(out);
        out->type = ComValue_Type_FLOAT;
        out->size = 4;
        out->data.f32 = f;
        return 0;
    }
    if (type == ComValue_Type_DOUBLE && value->type == ComValue_Type_FLOAT) {
        ComValue_Clear(out);
        out->type = ComValue_Type_DOUBLE;
        out->size = 8;
        out->data.f64 = (double)value->data.f32;
        return 0;
    }
    return -1;
}

int ChronoDB_SetValue(ChronoDB* db, uint64_t* timeMS, const ComValue* value, int force)
{
    if (db == NULL || value == NULL)
        return -1;
    ComValue v;
    if (ChronoDB_Accept(db, value, &v) != 0) {
        wrintf("%s != %s\r\n", ComValue_Type_ToString(value->type), ComValue_Type_ToString(db->header.type));
        return -1;
    }
    if (!ChronoDB_TypeValid(db->header.type) || db->header.interval == 0)
        return -2;
    uint64_t t = timeMS != NULL && *timeMS != 0 ? *timeMS : SystemTimeMS(NULL);
    if (t < db->header.start) {
        wrintf("ChronoDB_Calculate: %i\r\n", -1);
        return -3;
    }
    // The size limit is checked on the block number, before any offset is
    // multiplied out; a block the file holds whole already is no growth.
    uint64_t block = (t - db->header.start) / db->header.interval / CHRONODB_SLOTS;
    if (block >= ChronoDB_CapBlocks(db) && block >= ChronoDB_WholeBlocks(db)) {
        wrintf("ChronoDB_SetValue: %llu lies beyond the size limit of %llu bytes for %s, nothing written\r\n",
               (unsigned long long)t, (unsigned long long)CHRONODB_MAX_FILE_BYTES, db->path.text);
        return -4;
    }
    ChronoDBSlot slot;
    int c = ChronoDB_Calculate(db, t, &slot);
    if (c != 0) {
        wrintf("ChronoDB_Calculate: %i\r\n", c);
        return c == -1 ? -3 : -4;
    }
    int result = 0;
    if (!force) {
        uint8_t flag = 0;
        int64_t r = FileEEPROM_Read(&db->file, slot.flagOffset0, &flag, 1);
        if (r < 0 && r != -2) {
            wrintf("FileEEPROM_Read: %i\r\n", (int)r);
            return -4;
        }
        if ((flag & (1u << slot.slot)) != 0)
            result = 2;
    }
    if (result == 0) {
        int w = ChronoDB_WriteValue(db, &slot, &v);
        if (w < 0) {
            wrintf("ChronoDB_WriteValue: %i\r\n", w);
            return -4;
        }
        result = w;
    }
    if (timeMS != NULL && *timeMS != 0)
        *timeMS = db->header.start + slot.offset;
    return result;
}

int ChronoDB_GetValue(ChronoDB* db, uint64_t* timeMS, ComValue* out, int searchBack)
{
    if (db == NULL || !ChronoDB_TypeValid(db->header.type))
        return -1;
    if (timeMS == NULL || out == NULL || db->header.interval == 0)
        return -2;
    uint64_t t = *timeMS;
    if (t < db->header.start)
        return -4;
    uint64_t number = (t - db->header.start) / db->header.interval;
    uint64_t flagged = ChronoDB_FlaggedBlocks(db);
    if (number / CHRONODB_SLOTS >= flagged) {
        // Past the blocks the file holds every slot's flags are unreadable:
        // searching back lands on the last slot of the last block that has
        // them, in one step instead of one per interval.
        if (!searchBack)
            return -3;
        if (flagged == 0)
            return -4;
        number = flagged * CHRONODB_SLOTS - 1;
    }
    uint64_t slotStart = db->header.start + number * db->header.interval;
    ChronoDBSlot slot;
    if (ChronoDB_Calculate(db, slotStart, &slot) != 0)
        return -2;
    if (ChronoDB_ReadValue(db, &slot, out) != 0)
        return -3;
    *timeMS = slotStart;
    return 0;
}

void ChronoDB_Sync(ChronoDB* db)
{
    if (db == NULL || db->file.file == NULL)
        return;
    wrintf("ChronoDB Syncing to disk...\r\n");
    FileEEPROM_Flush(&db->file);
    wrintf("Done.\r\n");
}

int ChronoDB_Delete(ChronoDB* db)
{
    if (db == NULL || db->path.text == NULL)
        return -1;
    ChronoDB_DropCache(db);
    FileEEPROM_Close(&db->file);
    if (File_Remove(db->path.text) == 0) {
        wrintf("ChronoDB Removed file %s\r\n", db->path.text);
        return 0;
    }
    wrintf("ChronoDB Failed to remove file %s\r\n", db->path.text);
    return -1;
}

void ChronoDB_Dispose(ChronoDB* db)
{
    if (db == NULL)
        return;
    ChronoDB_Sync(db);
    ChronoDB_Release(db);
}

void ChronoDB_DisposePtr(ChronoDB** db)
{
    if (db == NULL || *db == NULL)
        return;
    ChronoDB_Dispose(*db);
    WAllocator_Free(*db);
    *db = NULL;
}

const char* ChronoDB_BitsToPrint(double bits, double* value)
{
    double v = bits;
    const char* unit = "bits";
    if (bits >= 8) {
        double bytes = bits / 8;
        if (bytes < 1024) {
            v = bytes;
            unit = "bytes";
        } else if (bytes < 1048576) {
            v = bytes / 1024;
            unit = "kB";
        } else if (bytes < 1073741824) {
            v = bytes / 1048576;
            unit = "MB";
        } else {
            v = bytes / 1073741824;
            unit = "GB";
        }
    }
    if (value != NULL)
        *value = v;
    return unit;
}

void ChronoDB_Print(ChronoDB* db)
{
    if (db == NULL)
        return;
    const ChronoDBHeader& h = db->header;
    char startText[TIME_BUFFER_SIZE];
    char endText[TIME_BUFFER_SIZE];
    char idText[37];
    uuid_ToString(h.uuid, idText);
    ms_time_to_string(NULL, h.start, 1, startText, sizeof(startText));
    ms_time_to_string(NULL, h.end, 1, endText, sizeof(endText));
    wrintf("---------------ChronoDB_Header---------------\r\n");
    wrintf("version: %u\r\n", (unsigned)h.version);
    wrintf("uuid: %s\r\n", idText);
    wrintf("startTime (UTC): %s.%llu (%llu)\r\n", startText, (unsigned long long)(h.start % 1000),
           (unsigned long long)h.start);
    wrintf("endTime (UTC): %s (%llu)\r\n", endText, (unsigned long long)h.end);
    wrintf("interval: %llums\r\n", (unsigned long long)h.interval);
    if (h.type < ComValue_Type_COUNT)
        wrintf("type: %s (%u bits)\r\n", ComValue_Type_ToString(h.type), (unsigned)ComValue_GetBitSize(h.type));
    else
        wrintf("type: UNKNOWN!\r\n");
    wrintf("unit: %s\r\n", h.unit);
    wrintf("crc: %u\r\n", (unsigned)h.crc);
    wrintf("--------------------Stats--------------------\r\n");
    double v;
    const char* unit = ChronoDB_BitsToPrint((double)db->file.size * 8, &v);
    wrintf("FileSize:   %2.2lf %s\r\n", v, unit);
    // B + 2 bits per slot: the value and its two flag bits.
    double perSecond = h.interval != 0 ? (double)ChronoDB_BlockSize(db) * 1000.0 / (double)h.interval : 0;
    static const struct {
        const char* name;
        double seconds;
    } spans[] = {{"second", 1},          {"minute", 60},          {"hour", 3600},           {"day", 86400},
                 {"week", 7 * 86400.0}, {"month", 31 * 86400.0}, {"year", 365 * 86400.0}};
    for (const auto& span : spans) {
        unit = ChronoDB_BitsToPrint(perSecond * span.seconds, &v);
        wrintf("Accumulates %2.2lf %s/%s\r\n", v, unit, span.name);
    }
    wrintf("---------------------------------------------\r\n");
}

int ChronoDB_Export(ChronoDB* db, uint64_t from, uint64_t to, uint64_t newInterval, ChronoDB* target)
{
    if (db == NULL || target == NULL || db->header.interval == 0)
        return -1;
    uint64_t end = ChronoDB_GetEndTime(db);
    if (from < db->header.start)
        from = db->header.start;
    if (to > end)
        to = end;
    if (from >= to)
        return -1;
    uint64_t begin = from - from % db->header.interval;
    int c = ChronoDB_Create(target, begin, newInterval, db->header.type);
    if (c != 0) {
        wrintf("ChronoDB_Create: %i\r\n", c);
        return -2;
    }
    ChronoDB_SetUnit(target, db->header.unit);
    for (uint64_t t = begin; t < to; t += newInterval) {
        uint64_t found = t;
        ComValue value;
        int g = ChronoDB_GetValue(db, &found, &value, 1);
        if (g != 0) {
            wrintf("ChronoDB_GetValue: %i\r\n", g);
        } else {
            int s = ChronoDB_SetValue(target, &found, &value, 1);
            if (s < 0)
                wrintf("ChronoDB_SetValue: %i\r\n", s);
        }
        if (t > UINT64_MAX - newInterval)
            break;
    }
    return 0;
}

void ChronoDB_PrintTime(const char* label, uint64_t seconds, int utc)
{
    time_t s = (time_t)seconds;
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    char text[TIME_BUFFER_SIZE] = "";
    struct tm* ok = utc == 1 ? gmtime_r(&s, &parts) : localtime_r(&s, &parts);
    if (ok == NULL || strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts) == 0)
        text[0] = '\0';
    wrintf("%s: (%s)%s\r\n", label != NULL ? label : "", ok != NULL && parts.tm_isdst > 0 ? "DST" : "NO", text);
}
