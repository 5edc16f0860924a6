/*
 * Keeps small payloads in fixed-size blocks on a store reached through read and write callbacks,
 * with adapters for a FileEEPROM at the end. A block holds a magic number, a flags byte, the
 * payload and a CRC. A writer fills the area from GetWriteBuffer and passes a block index, for
 * instance from GetFreeBlock, to WriteBlock, which seals, stores and reads back. Reads and writes
 * share the one buffer in the object, so a payload pointer is good only until the next call that
 * loads or clears a block.
 */
#include "hardware/HardwareMemory.h"

#include "foundation/CRC.h"
#include "foundation/FileEEPROM.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstring>

namespace {

// The CRC takes bytes 62 and 63, and the payload starts at byte 3, so a payload may use at most 59
// bytes; more would be overwritten by the seal.
constexpr uint32_t HARDWAREMEMORY_CHECK_OFFSET = 62;

uint64_t HardwareMemory_Address(uint32_t index)
{
    return (uint64_t)index * HARDWAREMEMORY_BLOCK_SIZE;
}

// Magic, flags and check value around the payload already in the buffer.
void HardwareMemory_Seal(HardwareMemory* memory, uint8_t flags)
{
    // Magic and flags must be in place before the CRC is computed, because it covers bytes 0 to
    // 61, header included.
    uint16_t magic = HARDWAREMEMORY_MAGIC;
    Memory_UInt16ToBuffer(&magic, memory->block);
    memory->block[2] = flags;
    uint16_t check = crc16(HARDWAREMEMORY_CHECK_INIT, memory->block, HARDWAREMEMORY_CHECK_OFFSET);
    Memory_UInt16ToBuffer(&check, memory->block + HARDWAREMEMORY_CHECK_OFFSET);
}

int HardwareMemory_Put(HardwareMemory* memory, uint32_t index)
{
    // Writes the buffer as it stands, so callers seal it first.
    return memory->write(memory->context, (uint32_t)HardwareMemory_Address(index), memory->block,
                         HARDWAREMEMORY_BLOCK_SIZE);
}

} // namespace

int HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size,
                              HardwareMemory_ReadFunction read, HardwareMemory_WriteFunction write)
{
    if (memory == NULL)
        return -1;
    // Also leaves sync NULL, which makes HardwareMemory_Sync a successful no-op until SetSync is
    // called.
    memset(memory, 0, sizeof(*memory));
    memory->context = context;
    memory->size = size;
    memory->read = read;
    memory->write = write;
    // Rounds down: a remainder at the end of the store too small for a block is not used.
    memory->count = size / HARDWAREMEMORY_BLOCK_SIZE;
    return read != NULL && write != NULL ? 0 : -1;
}

int HardwareMemory_InitializePtr(void* context, uint32_t size, HardwareMemory_ReadFunction read,
                                 HardwareMemory_WriteFunction write, HardwareMemory** out)
{
    if (out == NULL)
        return -1;
    HardwareMemory* memory = (HardwareMemory*)WAllocator_Alloc(sizeof(HardwareMemory));
    if (memory == NULL)
        return -1;
    // On failure the allocation is released and *out is left untouched.
    if (HardwareMemory_Initialize(memory, context, size, read, write) != 0) {
        WAllocator_Free(memory);
        return -1;
    }
    *out = memory;
    return 0;
}

void HardwareMemory_SetSync(HardwareMemory* memory, HardwareMemory_SyncFunction sync)
{
    if (memory != NULL)
        memory->sync = sync;
}

void HardwareMemory_Dispose(HardwareMemory* memory)
{
    if (memory != NULL)
        memset(memory, 0, sizeof(*memory));
}

void HardwareMemory_DisposePtr(HardwareMemory** memory)
{
    if (memory == NULL || *memory == NULL)
        return;
    HardwareMemory_Dispose(*memory);
    WAllocator_Free(*memory);
    *memory = NULL;
}

int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t index, uint8_t** payload)
{
    // Valid indexes are 0 to count - 1; the check comes before the store is accessed.
    if (index >= memory->count)
        return -6;
    if (memory->read(memory->context, (uint32_t)HardwareMemory_Address(index), memory->block,
                     HARDWAREMEMORY_BLOCK_SIZE) != 0)
        return -1;
    uint16_t stored = 0;
    Memory_ParseUInt16(memory->block + HARDWAREMEMORY_CHECK_OFFSET, &stored);
    // The CRC is tested before the header is parsed, so after -1 or -3 memory->header still holds
    // the values of an earlier block.
    if (stored != crc16(HARDWAREMEMORY_CHECK_INIT, memory->block, HARDWAREMEMORY_CHECK_OFFSET))
        return -3;
    Memory_ParseUInt16(memory->block, &memory->header.magic);
    memory->header.flags = memory->block[2];
    if (memory->header.magic != HARDWAREMEMORY_MAGIC)
        return -5;
    // Rejects flags below the formatted value and those with the top bit set, such as 0xFF.
    if (memory->header.flags < HARDWAREMEMORY_FLAG_FORMATTED || (memory->header.flags & 0x80) != 0)
        return -4;
    // Tested before the data flag, so a rejected block gives -8 whether or not it carries data.
    if ((memory->header.flags & HARDWAREMEMORY_FLAG_REJECTED) != 0)
        return -8;
    // A block fresh from ClearBlock ends here: its CRC and magic are right, but it holds no data.
    if ((memory->header.flags & HARDWAREMEMORY_FLAG_DATA) == 0)
        return -7;
    // Points into the shared buffer, not at a copy; it is set only on success.
    if (payload != NULL)
        *payload = memory->block + 3;
    return 0;
}

const HardwareMemoryHeader* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t index)
{
    // Fetches just the three header bytes and checks neither magic nor CRC, which keeps scans over
    // many blocks cheap. The returned header is shared too and changes with the next call.
    if (index >= memory->count ||
        memory->read(memory->context, (uint32_t)HardwareMemory_Address(index), memory->block, 3) != 0) {
        errno = -1;
        return NULL;
    }
    Memory_ParseUInt16(memory->block, &memory->header.magic);
    memory->header.flags = memory->block[2];
    return &memory->header;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory)
{
    // Clearing first keeps bytes of an earlier block out of the unused tail of a shorter payload.
    memset(memory->block, 0, sizeof(memory->block));
    return memory->block + 3;
}

int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t index)
{
    if (index >= memory->count)
        return -6;
    HardwareMemory_Seal(memory, HARDWAREMEMORY_FLAG_FORMATTED | HARDWAREMEMORY_FLAG_DATA);
    // The sealed block is copied because the verifying read below loads into the same buffer.
    uint8_t written[HARDWAREMEMORY_BLOCK_SIZE];
    memcpy(written, memory->block, sizeof(written));
    int r = HardwareMemory_Put(memory, index);
    if (r != 0) {
        wrintf("_HardwareMemory->m_Write: %i", r);
        return -2;
    }
    // A store that dropped the write would still read back a valid block
    // (the old one): only the same bytes count as written.
    r = HardwareMemory_ReadBlock(memory, index, NULL);
    // The -9 appears only in the log; callers get -10 for each kind of failed verification.
    if (r == 0 && memcmp(written, memory->block, sizeof(written)) != 0)
        r = -9;
    if (r != 0) {
        wrintf("HardwareMemory_ReadBlock(VERIFY): %i", r);
        return -10;
    }
    return 0;
}

int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t index)
{
    if (index >= memory->count)
        return -6;
    memset(memory->block, 0, sizeof(memory->block));
    // Sealed without the data flag, so the block passes the CRC check yet counts as free. Any
    // payload being prepared in the buffer is lost.
    HardwareMemory_Seal(memory, HARDWAREMEMORY_FLAG_FORMATTED);
    return HardwareMemory_Put(memory, index) == 0 ? 0 : -2;
}

int HardwareMemory_Format(HardwareMemory* memory)
{
    for (uint32_t i = 0; i < memory->count; i++) {
        int r = HardwareMemory_ClearBlock(memory, i);
        // Stops at the first failure; the blocks before it are already cleared.
        if (r != 0)
            return r;
    }
    return 0;
}

int HardwareMemory_IsFree(const HardwareMemoryHeader* header)
{
    // Looks only at the data and rejected flags, so flags of 0 count as free and 0xFF does not.
    return (header->flags & (HARDWAREMEMORY_FLAG_DATA | HARDWAREMEMORY_FLAG_REJECTED)) == 0 ? 1 : 0;
}

uint32_t HardwareMemory_GetFreeBlockFrom(HardwareMemory* memory, uint32_t start, uint32_t first)
{
    // Zero is the answer for "none found", so block 0 must not be a candidate.
    if (first == 0)
        first = 1;
    if (memory->count <= first)
        return 0;
    // A start outside the range, for example a remembered index past the end, falls back to the
    // first candidate.
    if (start < first || start >= memory->count)
        start = first;
    uint32_t i = start;
    // Visits each candidate once, wrapping at the end: with count 5, first 1 and start 3 the order
    // is 3, 4, 1, 2. A block whose header can't be read is logged and passed over.
    do {
        const HardwareMemoryHeader* h = HardwareMemory_ReadBlockHeader(memory, i);
        if (h == NULL)
            wrintf("HardwareMemory_ReadBlockHeader: %i", -1);
        else if (HardwareMemory_IsFree(h))
            return i;
        if (++i >= memory->count)
            i = first;
    } while (i != start);
    return 0;
}

uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t start)
{
    return HardwareMemory_GetFreeBlockFrom(memory, start, 1);
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory)
{
    uint32_t n = 0;
    // Starts at block 0, which GetFreeBlock does not hand out, so the count can be one above what
    // that search can reach. Unreadable blocks are left out.
    for (uint32_t i = 0; i < memory->count; i++) {
        const HardwareMemoryHeader* h = HardwareMemory_ReadBlockHeader(memory, i);
        if (h != NULL && HardwareMemory_IsFree(h))
            n++;
    }
    return n;
}

int HardwareMemory_Sync(HardwareMemory* memory)
{
    if (memory->sync == NULL)
        return 0;
    // Any non-zero result of the callback is reduced to -1.
    return memory->sync(memory->context) == 0 ? 0 : -1;
}

int _FileEEPROM_Read(void* context, uint32_t address, void* buffer, uint32_t length)
{
    int64_t r = FileEEPROM_Read((FileEEPROM*)context, address, buffer, length);
    // -2: at or past the end; the buffer is zero-filled, as is the part of
    // a short read past the end.
    return r >= 0 || r == -2 ? 0 : -1;
}

int _FileEEPROM_Write(void* context, uint32_t address, const void* data, uint32_t length)
{
    if (data == NULL)
        return -1;
    // Unlike the read, a short transfer is a failure: 60 bytes written of 64 gives -1.
    return FileEEPROM_Write((FileEEPROM*)context, address, data, length) == (int64_t)length ? 0 : -1;
}

int _FileEEPROM_Sync(void* context)
{
    return FileEEPROM_Flush((FileEEPROM*)context);
}
