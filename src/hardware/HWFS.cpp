/*
 * A small file system over a HardwareMemory block store: block 0 identifies it, table blocks hold
 * three entries apiece, and file data sits in chains of blocks linked by 16-bit numbers. An entry
 * is kept twice, in table as open handles see it and in stored as the store holds it; writing
 * changes the first, HWFS_Close brings the second up to date. Mounting loads the table, drops
 * impossible entries, then clears data blocks that no chain reaches. Chain walks share the seen
 * map, so one walk must be finished before the next begins. The reason of a failure is left in
 * errno.
 */
#include "hardware/HWFS.h"

#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstring>

namespace {

// The position is the error code: HWFS_Error_String indexes this array directly, so the order must
// follow the HWFS_ERROR_ values and a new code needs its text at the same place.
constexpr const char* kHWFSErrors[] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

// Result buffer shared by the path getters of all file systems; the next successful call
// overwrites it, so a caller that needs two paths must copy the first.
char g_HWFSPath[HWFS_PATH_SIZE];

// errno is set last: a log line on the way could change it.
int HWFS_Fail(int error, int result = -1)
{
    errno = error;
    return result;
}

uint32_t HWFS_DataBlocks(const HWFS* fs)
{
    // The subtraction is unsigned: without the comparison a store smaller than the table would
    // yield a huge block count instead of 0.
    return fs->memory->count > HWFS_FIRST_DATA_BLOCK ? fs->memory->count - HWFS_FIRST_DATA_BLOCK : 0;
}

// The most a file can hold: every data block of the store.
uint64_t HWFS_MaxSize(const HWFS* fs)
{
    // Widened before multiplying so that a large store does not wrap at 32 bits. A store of 100
    // blocks has 57 for data, which gives 3192 bytes.
    return (uint64_t)HWFS_DataBlocks(fs) * HWFS_DATA_SIZE;
}

// Turns a handle number into its slot for the public calls. A number outside the table and a slot
// that is not open fail with different errors, so a caller can tell a bad number from a closed
// handle.
HWFSHandle* HWFS_CheckHandle(HWFS* fs, int handle)
{
    if (fs == NULL || handle < 0 || handle >= HWFS_HANDLES) {
        errno = HWFS_ERROR_INDEX_OUT_OF_RANGE;
        return NULL;
    }
    HWFSHandle* h = &fs->handles[handle];
    if (h->entry < 0 || h->entry >= HWFS_ENTRIES) {
        errno = HWFS_ERROR_INVALID_OPERATION;
        return NULL;
    }
    return h;
}

// An entry of -1 is what marks a slot as free; 0 would not do, because it is the index of the
// root.
void HWFS_FreeHandle(HWFSHandle* h)
{
    h->entry = -1;
    h->isDirectory = 0;
    h->writable = 0;
    h->offset = 0;
}

// Stored layout, 17 bytes: kind at 0, parent at 1, first block at 3, name at 5, size at 13. A name
// of full length fills its field without a terminator, which HWFS_DecodeEntry puts back.
void HWFS_EncodeEntry(const HWFSEntry* e, uint8_t* out)
{
    out[0] = e->kind;
    Memory_UInt16ToBuffer(&e->parent, out + 1);
    Memory_UInt16ToBuffer(&e->first, out + 3);
    memset(out + 5, 0, HWFS_NAME_MAX);
    memcpy(out + 5, e->name, strnlen(e->name, HWFS_NAME_MAX));
    Memory_UInt32ToBuffer(&e->size, out + 13);
}

void HWFS_DecodeEntry(const uint8_t* in, HWFSEntry* e)
{
    // Clearing the whole entry also zeroes what follows a short name.
    memset(e, 0, sizeof(*e));
    e->kind = in[0];
    Memory_ParseUInt16(in + 1, &e->parent);
    Memory_ParseUInt16(in + 3, &e->first);
    memcpy(e->name, in + 5, HWFS_NAME_MAX);
    e->name[HWFS_NAME_MAX] = '\0';
    Memory_ParseUInt32(in + 13, &e->size);
}

// Lets HWFS_Close skip the table write when nothing changed. Fields are compared one by one, so
// padding bytes in the struct cannot make equal entries look different.
bool HWFS_SameEntry(const HWFSEntry* a, const HWFSEntry* b)
{
    return a->kind == b->kind && a->parent == b->parent && a->first == b->first && a->size == b->size &&
           strncmp(a->name, b->name, sizeof(a->name)) == 0;
}

// Writes value as the stored form of the entry; on failure the stored view
// keeps what the store still holds.
int HWFS_StoreEntry(HWFS* fs, int entry, const HWFSEntry* value)
{
    // The new value has to be in stored before the write, because HWFS_WriteTableBlock encodes
    // from there; the old one is kept to undo that when the write fails.
    HWFSEntry previous = fs->stored[entry];
    fs->stored[entry] = *value;
    if (HWFS_WriteTableBlock(fs, entry / 3) != 0) {
        fs->stored[entry] = previous;
        return -1;
    }
    return 0;
}

// A block of a chain: 43..count-1, a data block, type 3. 0 and its payload;
// -1 with "IO read error" (unreadable or damaged) or "Invalid block type".
int HWFS_ReadChainBlock(HWFS* fs, uint32_t block, uint8_t** payload)
{
    if (block < HWFS_FIRST_DATA_BLOCK || block >= fs->memory->count)
        return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    uint8_t* p = NULL;
    int r = HardwareMemory_ReadBlock(fs->memory, block, &p);
    // These three results count as a failed read. Other nonzero results, and a readable block of
    // another type, mean that the link leads to something that is not file data.
    if (r == -1 || r == -3 || r == -5)
        return HWFS_Fail(HWFS_ERROR_IO_READ);
    if (r != 0 || p[0] != HWFS_BLOCK_TYPE_DATA)
        return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    *payload = p;
    return 0;
}

uint16_t HWFS_NextOf(const uint8_t* payload)
{
    uint16_t next = 0;
    Memory_ParseUInt16(payload + 1, &next);
    return next;
}

// The blocks of the chain the entry owns: ceil(size / 56), at least one
// once it has a first block.
uint32_t HWFS_OwnedBlocks(const HWFSEntry* e)
{
    // The count comes from the size and not from the links, so links beyond the size do not count
    // as owned. With a first block, size 0 gives 1, 56 gives 1 and 57 gives 2. The sum is made in
    // 64 bits because a size close to the 32-bit limit would wrap.
    if (e->first == 0)
        return 0;
    uint32_t n = (uint32_t)(((uint64_t)e->size + HWFS_DATA_SIZE - 1) / HWFS_DATA_SIZE);
    return n == 0 ? 1 : n;
}

bool HWFS_Bit(const uint8_t* map, uint32_t block)
{
    // Block 43 is bit 3 of byte 5. The block is not range checked here, so callers must keep it
    // below the block count.
    return (map[block / 8] & (1u << (block % 8))) != 0;
}

void HWFS_SetBit(uint8_t* map, uint32_t block, bool on)
{
    uint8_t bit = (uint8_t)(1u << (block % 8));
    map[block / 8] = on ? (uint8_t)(map[block / 8] | bit) : (uint8_t)(map[block / 8] & ~bit);
}

size_t HWFS_MapSize(const HWFS* fs)
{
    // The extra byte covers a count that is not a multiple of 8: 100 blocks need 13 bytes, and 100
    // / 8 gives 12.
    return fs->memory->count / 8 + 1;
}

// Must come before the first HWFS_Visit of a walk; marks left by an earlier walk would make good
// blocks look like loops.
void HWFS_WalkBegin(HWFS* fs)
{
    memset(fs->seen, 0, HWFS_MapSize(fs));
}

// Reads the next block of a walk: a chain block not visited before in
// this walk (a revisit is a loop: "Invalid block type").
int HWFS_Visit(HWFS* fs, uint32_t block, uint8_t** payload)
{
    // The range is checked before the map is touched, since a damaged link can hold a number
    // outside the map.
    if (block < HWFS_FIRST_DATA_BLOCK || block >= fs->memory->count)
        return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    if (HWFS_Bit(fs->seen, block))
        return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    // Marked before the read, so a block that turns out damaged still counts as reached.
    // HWFS_ClearUnreached depends on this to keep such a block.
    HWFS_SetBit(fs->seen, block, true);
    return HWFS_ReadChainBlock(fs, block, payload);
}

// Writes a data block: type 3, next, 56 bytes of data.
int HWFS_PutDataBlock(HWFS* fs, uint32_t block, uint16_t next, const uint8_t* data)
{
    // A block is written whole: changing only the link means passing the old 56 data bytes along
    // with it, as HWFS_Write and HWFS_AllocateBlock do.
    uint8_t* p = HardwareMemory_GetWriteBuffer(fs->memory);
    p[0] = HWFS_BLOCK_TYPE_DATA;
    Memory_UInt16ToBuffer(&next, p + 1);
    if (data != NULL)
        memcpy(p + 3, data, HWFS_DATA_SIZE);
    if (HardwareMemory_WriteBlock(fs->memory, block) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    return 0;
}

// The first free block for data, searched from start; never a start or
// table block, even when one of those lost its data flag.
uint32_t HWFS_FindFreeBlock(HWFS* fs, uint32_t start)
{
    // The store may offer a block that the owned map says is taken. The search then goes on behind
    // it and remembers the first one skipped; when that one is offered again, the candidates have
    // all been seen and there is no space. If 50 and 60 are offered and both owned, the sequence
    // 50, 60, 50 ends with 0.
    uint32_t firstFound = 0;
    uint32_t from = start;
    while (true) {
        uint32_t block = HardwareMemory_GetFreeBlockFrom(fs->memory, from, HWFS_FIRST_DATA_BLOCK);
        if (block == 0 || block == firstFound)
            return 0;
        if (!HWFS_Bit(fs->owned, block))
            return block;
        if (firstFound == 0)
            firstFound = block;
        from = block + 1;
    }
}

// A data block written for an entry: owned from now on.
void HWFS_Own(HWFS* fs, uint32_t block, bool on)
{
    // A number past the end of the store would write outside the map.
    if (block < fs->memory->count)
        HWFS_SetBit(fs->owned, block, on);
}

// Gives the entry a first block of its own, written empty (type 3, next 0).
int HWFS_StartChain(HWFS* fs, int entry)
{
    uint32_t block = HWFS_FindFreeBlock(fs, 1);
    // Block 0 is the start block, so 0 can stand for "none" here and in the links.
    if (block == 0)
        return HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE);
    if (HWFS_PutDataBlock(fs, block, 0, NULL) != 0)
        return -1;
    HWFS_Own(fs, block, true);
    // Changes the table entry alone; the stored entry learns of the chain when the handle closes.
    fs->table[entry].first = (uint16_t)block;
    return 0;
}

// The stored chain of the entry is the one being changed: then a new block
// must be durable before the link to it.
bool HWFS_ChainIsStored(const HWFS* fs, int entry)
{
    return fs->stored[entry].kind != HWFS_KIND_FREE && fs->stored[entry].first != 0 &&
           fs->stored[entry].first == fs->table[entry].first;
}

bool HWFS_HasChildren(const HWFS* fs, int entry)
{
    // The entry itself is skipped because the root is its own parent and would otherwise count as
    // its own child.
    for (int i = 0; i < HWFS_ENTRIES; i++)
        if (i != entry && fs->table[i].kind != HWFS_KIND_FREE && fs->table[i].parent == entry)
            return true;
    return false;
}

// Takes the lowest free entry and returns its index, or -1 to -4 by the kind of failure. Siblings
// of the same name are not looked for here; HWFS_FindPath does that before it calls this.
int HWFS_MakeEntry(HWFS* fs, int parent, const char* name, int isDirectory, bool store)
{
    if (parent < 0 || parent >= HWFS_ENTRIES)
        return HWFS_Fail(HWFS_ERROR_INVALID_PARENT, -1);
    if (name == NULL || strlen(name) > HWFS_NAME_MAX)
        return HWFS_Fail(name == NULL ? HWFS_ERROR_INVALID_PATH : HWFS_ERROR_NAME_TOO_LONG, -2);
    int e = 0;
    while (e < HWFS_ENTRIES && fs->table[e].kind != HWFS_KIND_FREE)
        e++;
    if (e == HWFS_ENTRIES)
        return HWFS_Fail(HWFS_ERROR_OUT_OF_TABLE, -3);
    HWFSEntry* entry = &fs->table[e];
    // With the entry zeroed, the name copied below is terminated without copying its NUL, and
    // first block and size start at 0.
    memset(entry, 0, sizeof(*entry));
    entry->kind = isDirectory ? HWFS_KIND_DIRECTORY : HWFS_KIND_FILE;
    entry->parent = (uint16_t)parent;
    memcpy(entry->name, name, strlen(name));
    // If the store refuses the entry it becomes free again, so table does not show something the
    // store lacks.
    if (store && HWFS_WriteTableIndex(fs, e) != 0) {
        memset(entry, 0, sizeof(*entry));
        return HWFS_Fail(HWFS_ERROR_IO_WRITE, -4);
    }
    return e;
}

// storeLast 0: a file made as the last component is not stored; its entry
// is written when the handle that made it closes.
int HWFS_FindPath(HWFS* fs, int start, const char* path, int create, int lastIsDirectory, bool storeLast)
{
    // Goes down one name at a time from start and returns the entry index of the last one.
    // Leading, doubled and trailing slashes are skipped, so "a/b", "/a/b" and "a//b/" lead to the
    // same entry. Directories made on the way stay when a later name fails.
    if (path == NULL || path[0] == '\0')
        return HWFS_Fail(HWFS_ERROR_INVALID_PATH);
    // The lone slash means the root whatever start is; the loop below would return start for it.
    if (strcmp(path, "/") == 0)
        return 0;
    if (start < 0 || start >= HWFS_ENTRIES)
        return HWFS_Fail(HWFS_ERROR_INVALID_PARENT);
    int current = start;
    const char* p = path;
    while (true) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        const char* end = strchr(p, '/');
        size_t length = end != NULL ? (size_t)(end - p) : strlen(p);
        if (length > HWFS_NAME_MAX)
            return HWFS_Fail(HWFS_ERROR_NAME_TOO_LONG);
        char name[HWFS_NAME_MAX + 1] = {};
        memcpy(name, p, length);
        p += length;
        const char* rest = p;
        while (*rest == '/')
            rest++;
        // Trailing slashes do not make a name an inner one: in "a/b/" the name b is still the
        // last, so lastIsDirectory decides what it becomes.
        bool more = *rest != '\0';
        int found = HWFS_TableFindName(fs, current, name);
        if (found >= 0) {
            current = found;
            continue;
        }
        if (!create)
            return HWFS_Fail(HWFS_ERROR_NO_SUCH_FILE);
        // An inner name has to be a directory. Creating "logs/x" with lastIsDirectory 0 makes logs
        // a directory and stores it at once, while x becomes a file that is stored now only when
        // storeLast is set.
        bool directory = more || lastIsDirectory;
        int made = HWFS_MakeEntry(fs, current, name, directory ? 1 : 0, directory || storeLast);
        if (made < 0)
            return -1;
        current = made;
    }
    return current;
}

// Restores what a mount can rely on: entry 0 is the root; entries that
// cannot be right count as free.
void HWFS_CheckEntries(HWFS* fs)
{
    // Runs after the table is loaded and before chains are followed, so that HWFS_ClearUnreached
    // starts from first blocks inside the data area and from sizes the store could hold.
    uint32_t count = fs->memory->count;
    uint64_t maxSize = HWFS_MaxSize(fs);
    for (int i = 1; i < HWFS_ENTRIES; i++) {
        HWFSEntry* e = &fs->table[i];
        if (e->kind == HWFS_KIND_FREE)
            continue;
        // First block 0 is valid and means a file without blocks; 1 to 42 would point into the
        // table.
        bool badFirst = e->first != 0 && (e->first < HWFS_FIRST_DATA_BLOCK || e->first >= count);
        if (e->kind > HWFS_KIND_FILE || e->parent >= HWFS_ENTRIES || badFirst || e->size > maxSize) {
            wrintf("HWFS: entry %i is damaged (kind %u, parent %u, first block %u, size %u), counted as free", i,
                   (unsigned)e->kind, (unsigned)e->parent, (unsigned)e->first, (unsigned)e->size);
            memset(e, 0, sizeof(*e));
            // Both copies are cleared but not written now. The next write of this table block
            // encodes stored and so carries the freed entry to the store.
            memset(&fs->stored[i], 0, sizeof(fs->stored[i]));
        }
    }
    HWFSEntry* root = &fs->table[0];
    if (root->kind != HWFS_KIND_DIRECTORY || root->parent != 0 || strcmp(root->name, "/") != 0 || root->first != 0 ||
        root->size != 0) {
        wrintf("HWFS: root entry restored");
        memset(root, 0, sizeof(*root));
        root->kind = HWFS_KIND_DIRECTORY;
        strcpy(root->name, "/");
        if (HWFS_WriteTableIndex(fs, 0) != 0)
            wrintf("HWFS: root entry not written");
    }
}

// Clears every data block that no entry owns: what a cut left behind (a
// rewrite's old chain, blocks never linked or linked past the size). A
// damaged block an entry points at is kept, as evidence and because it
// is not free; the walk stops there.
void HWFS_ClearUnreached(HWFS* fs)
{
    uint32_t count = fs->memory->count;
    if (count <= HWFS_FIRST_DATA_BLOCK)
        return;
    // First pass: mark what the entries reach, counting no more blocks than the size of an entry
    // allows, so that blocks linked past the size stay unmarked and are cleared below.
    HWFS_WalkBegin(fs);
    for (int i = 0; i < HWFS_ENTRIES; i++) {
        const HWFSEntry* e = &fs->table[i];
        if (e->kind == HWFS_KIND_FREE)
            continue;
        uint32_t block = e->first;
        uint32_t owned = HWFS_OwnedBlocks(e);
        for (uint32_t k = 0; k < owned && block != 0; k++) {
            uint8_t* p = NULL;
            // Ends the walk of this entry alone; the others are still followed.
            if (HWFS_Visit(fs, block, &p) != 0)
                break;
            block = HWFS_NextOf(p);
        }
    }
    uint32_t cleared = 0;
    for (uint32_t b = HWFS_FIRST_DATA_BLOCK; b < count; b++) {
        if (HWFS_Bit(fs->seen, b))
            continue;
        // Blocks without the data flag hold nothing to clear, and rejected ones are left alone.
        const HardwareMemoryHeader* h = HardwareMemory_ReadBlockHeader(fs->memory, b);
        if (h == NULL || (h->flags & HARDWAREMEMORY_FLAG_DATA) == 0 || (h->flags & HARDWAREMEMORY_FLAG_REJECTED) != 0)
            continue;
        if (HardwareMemory_ClearBlock(fs->memory, b) == 0)
            cleared++;
    }
    // What the walks reached becomes the owned map that HWFS_FindFreeBlock respects from now on.
    // It includes damaged blocks that an entry points at, so they are not handed out.
    memcpy(fs->owned, fs->seen, HWFS_MapSize(fs));
    if (cleared > 0) {
        HardwareMemory_Sync(fs->memory);
        wrintf("HWFS: cleared %u data blocks that no file owns", (unsigned)cleared);
    }
}

// Forgets the loaded state and closes the handles without writing anything; data of a file still
// open for writing does not get its entry stored.
void HWFS_Reset(HWFS* fs)
{
    fs->version = 0;
    fs->magic = 0;
    memset(fs->table, 0, sizeof(fs->table));
    memset(fs->stored, 0, sizeof(fs->stored));
    for (HWFSHandle& h : fs->handles)
        HWFS_FreeHandle(&h);
}

} // namespace

const char* HWFS_Error_String(int error)
{
    // The limit comes from the array size, so a text added at the end is covered without a change
    // here.
    if (error < 0 || error >= (int)(sizeof(kHWFSErrors) / sizeof(kHWFSErrors[0])))
        return "Unknown HWFS error";
    return kHWFSErrors[error];
}

// The result tells the cause: -1 unreadable, -2 another version, -3 wrong magic. HWFS_Initialize
// treats the three alike and formats.
int HWFS_ReadStartBlock(HWFS* fs)
{
    uint8_t* p = NULL;
    if (HardwareMemory_ReadBlock(fs->memory, 0, &p) != 0)
        return HWFS_Fail(HWFS_ERROR_GENERAL, -1);
    fs->version = p[0];
    Memory_ParseUInt32(p + 1, &fs->magic);
    if (fs->version != HWFS_VERSION)
        return HWFS_Fail(HWFS_ERROR_UNKNOWN_VERSION, -2);
    if (fs->magic != HWFS_MAGIC)
        return HWFS_Fail(HWFS_ERROR_WRONG_SANITY, -3);
    return 0;
}

int HWFS_WriteStartBlock(HWFS* fs)
{
    uint8_t* p = HardwareMemory_GetWriteBuffer(fs->memory);
    // Version and magic are taken from fs, so they must be set before this call, as HWFS_Format
    // does after its reset.
    p[0] = fs->version;
    Memory_UInt32ToBuffer(&fs->magic, p + 1);
    if (HardwareMemory_WriteBlock(fs->memory, 0) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    return 0;
}

// Table block t is store block 1 + t and holds the entries 3t to 3t + 2. Block 6 of the store, for
// example, is t = 5 with entries 15, 16 and 17.
int HWFS_ReadTableBlock(HWFS* fs, int t)
{
    if (t < 0 || t >= HWFS_TABLE_BLOCKS)
        return HWFS_Fail(HWFS_ERROR_INDEX_OUT_OF_RANGE);
    uint8_t* p = NULL;
    if (HardwareMemory_ReadBlock(fs->memory, (uint32_t)(1 + t), &p) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_READ);
    for (int i = 0; i < 3; i++) {
        HWFS_DecodeEntry(p + i * HWFS_ENTRY_SIZE, &fs->table[3 * t + i]);
        // Right after loading both copies are equal; from here on a difference means a change that
        // is not stored yet.
        fs->stored[3 * t + i] = fs->table[3 * t + i];
    }
    return 0;
}

int HWFS_WriteTableBlock(HWFS* fs, int t)
{
    if (t < 0 || t >= HWFS_TABLE_BLOCKS)
        return HWFS_Fail(HWFS_ERROR_INDEX_OUT_OF_RANGE);
    uint8_t* p = HardwareMemory_GetWriteBuffer(fs->memory);
    // Encodes from stored and not from table. The three entries share a block, so storing one
    // rewrites its neighbours too; a neighbour open for writing must go out in its old form, or a
    // cut could leave its new size without the data behind it.
    for (int i = 0; i < 3; i++)
        HWFS_EncodeEntry(&fs->stored[3 * t + i], p + i * HWFS_ENTRY_SIZE);
    if (HardwareMemory_WriteBlock(fs->memory, (uint32_t)(1 + t)) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    return 0;
}

int HWFS_WriteTableIndex(HWFS* fs, int entry)
{
    if (entry < 0 || entry >= HWFS_ENTRIES)
        return HWFS_Fail(HWFS_ERROR_INDEX_OUT_OF_RANGE);
    // Copies the table entry over its stored form; HWFS_StoreEntry takes that back if the write
    // fails.
    return HWFS_StoreEntry(fs, entry, &fs->table[entry]);
}

// An unreadable block costs its own three entries and not the whole table. They are set free in
// both copies and written back, so that the next mount finds a readable block.
void HWFS_LoadTableBlocks(HWFS* fs)
{
    for (int t = 0; t < HWFS_TABLE_BLOCKS; t++) {
        if (HWFS_ReadTableBlock(fs, t) == 0)
            continue;
        wrintf("HWFS: table block %i is unreadable, entries %i-%i are lost", 1 + t, 3 * t, 3 * t + 2);
        for (int i = 0; i < 3; i++) {
            memset(&fs->table[3 * t + i], 0, sizeof(HWFSEntry));
            memset(&fs->stored[3 * t + i], 0, sizeof(HWFSEntry));
        }
        if (HWFS_WriteTableBlock(fs, t) != 0)
            wrintf("HWFS: table block %i not written back", 1 + t);
    }
}

int HWFS_Format(HWFS* fs)
{
    if (fs == NULL || fs->memory == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    // The table must be empty before HWFS_Make runs below: it takes the lowest free entry, and the
    // root has to land on entry 0.
    HWFS_Reset(fs);
    if (fs->owned != NULL)
        memset(fs->owned, 0, HWFS_MapSize(fs));
    if (HardwareMemory_Format(fs->memory) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    fs->version = HWFS_VERSION;
    fs->magic = HWFS_MAGIC;
    if (HWFS_WriteStartBlock(fs) != 0)
        return -1;
    for (int t = 0; t < HWFS_TABLE_BLOCKS; t++)
        if (HWFS_WriteTableBlock(fs, t) != 0)
            return -1;
    // The result is the entry index, so the test against 0 catches a failure as well as a root in
    // the wrong place.
    if (HWFS_Make(fs, 0, "/", 1) != 0)
        return -1;
    if (HardwareMemory_Sync(fs->memory) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    return 0;
}

int HWFS_Initialize(HWFS* fs, HardwareMemory* memory)
{
    if (fs == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    fs->memory = memory;
    // Set to NULL before the first return, so that HWFS_Dispose can follow any failure from here
    // on without freeing an undefined pointer.
    fs->seen = NULL;
    fs->owned = NULL;
    HWFS_Reset(fs);
    if (memory == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    // The start block and the table take 43 blocks; a store without room
    // for them has no file system, whatever its first block says.
    if (memory->count < HWFS_FIRST_DATA_BLOCK) {
        wrintf("HWFS: a store of %u blocks cannot hold the table", (unsigned)memory->count);
        return HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE);
    }
    fs->seen = (uint8_t*)WAllocator_Calloc(HWFS_MapSize(fs));
    fs->owned = (uint8_t*)WAllocator_Calloc(HWFS_MapSize(fs));
    if (fs->seen == NULL || fs->owned == NULL) {
        HWFS_Dispose(fs);
        return HWFS_Fail(HWFS_ERROR_OUT_OF_MEMORY);
    }
    // The order matters: entries are loaded, then checked, and only then used to decide which
    // blocks are unreached. Clearing before the check would follow first blocks and sizes that may
    // be damaged.
    if (HWFS_ReadStartBlock(fs) == 0) {
        HWFS_LoadTableBlocks(fs);
        HWFS_CheckEntries(fs);
        HWFS_ClearUnreached(fs);
        return 0;
    }
    // Kept before the log line, which may change errno. Whatever is wrong with the start block,
    // the answer is a new empty file system, and the entries that were in the store are gone.
    int error = errno;
    wrintf("HWFS: start block: %s, formatting", HWFS_Error_String(error));
    if (HWFS_Format(fs) != 0) {
        error = errno;
        wrintf("HWFS_Format: %s", HWFS_Error_String(error));
        HWFS_Dispose(fs);
        return HWFS_Fail(error);
    }
    return 0;
}

int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out)
{
    if (out == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    HWFS* fs = (HWFS*)WAllocator_Alloc(sizeof(HWFS));
    if (fs == NULL)
        return HWFS_Fail(HWFS_ERROR_OUT_OF_MEMORY);
    if (HWFS_Initialize(fs, memory) != 0) {
        // HWFS_Initialize may have disposed already. The second call does not free the maps twice,
        // because the first set both pointers to NULL.
        int error = errno;
        HWFS_Dispose(fs);
        WAllocator_Free(fs);
        return HWFS_Fail(error);
    }
    *out = fs;
    return 0;
}

// Frees the two maps and lets go of the store without disposing of it; the HardwareMemory stays
// with the caller.
void HWFS_Dispose(HWFS* fs)
{
    if (fs == NULL)
        return;
    HWFS_Reset(fs);
    WAllocator_Free(fs->seen);
    WAllocator_Free(fs->owned);
    fs->seen = NULL;
    fs->owned = NULL;
    fs->memory = NULL;
}

void HWFS_DisposePtr(HWFS** fs)
{
    if (fs == NULL || *fs == NULL)
        return;
    HWFS_Dispose(*fs);
    WAllocator_Free(*fs);
    *fs = NULL;
}

// Compares within one directory. The root has itself as parent, but its name is "/", which cannot
// come out of a path split at slashes, so a search in the root does not find the root.
int HWFS_TableFindName(HWFS* fs, int parent, const char* name)
{
    if (fs == NULL || name == NULL)
        return -1;
    for (int i = 0; i < HWFS_ENTRIES; i++) {
        const HWFSEntry* e = &fs->table[i];
        if (e->kind != HWFS_KIND_FREE && e->parent == parent && strncmp(e->name, name, sizeof(e->name)) == 0)
            return i;
    }
    return -1;
}

int HWFS_TableFindPath(HWFS* fs, int start, const char* path, int create, int lastIsDirectory)
{
    if (fs == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    return HWFS_FindPath(fs, start, path, create, lastIsDirectory, true);
}

int HWFS_Make(HWFS* fs, int parent, const char* name, int isDirectory)
{
    if (fs == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    return HWFS_MakeEntry(fs, parent, name, isDirectory, true);
}

// A path that exists already gives 0 as well, since the lookup finds it and makes nothing.
int HWFS_MakeDir(HWFS* fs, const char* path)
{
    return HWFS_TableFindPath(fs, 0, path, 1, 1) < 0 ? -1 : 0;
}

// Clears up to the given number of blocks and releases them in the owned map. A chain that breaks
// early is logged and still gives 0; only a block that cannot be cleared gives -1. Callers detach
// the chain from its stored entry first, so a cut half way leaves unreached blocks and not a file
// with holes.
int HWFS_TruncateFileBlocks(HWFS* fs, uint32_t first, uint32_t blocks)
{
    uint32_t block = first;
    HWFS_WalkBegin(fs);
    for (uint32_t k = 0; k < blocks && block != 0; k++) {
        uint8_t* p = NULL;
        // What is not a block of this chain stays as it is: a damaged
        // next could point into the table or into another file.
        if (HWFS_Visit(fs, block, &p) != 0) {
            int error = errno;
            wrintf("HWFS: chain ends at block %u: %s", (unsigned)block, HWFS_Error_String(error));
            break;
        }
        // Read out before the clear, which destroys the link to the rest of the chain.
        uint32_t next = HWFS_NextOf(p);
        if (HardwareMemory_ClearBlock(fs->memory, block) != 0)
            return HWFS_Fail(HWFS_ERROR_IO_WRITE);
        HWFS_Own(fs, block, false);
        block = next;
    }
    return 0;
}

// Returns a handle number, or -1. The mode needs at least one of w, a, r and d: w empties the
// file, a continues at its end, and both make a missing file; d opens a directory entry.
int HWFS_Open(HWFS* fs, const char* path, const char* mode)
{
    if (fs == NULL || fs->memory == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    if (mode == NULL || strpbrk(mode, "ward") == NULL)
        return HWFS_Fail(HWFS_ERROR_INVALID_MODE);
    const bool truncate = strchr(mode, 'w') != NULL;
    const bool append = strchr(mode, 'a') != NULL;
    const bool directory = strchr(mode, 'd') != NULL;
    const bool writable = truncate || append;

    // A full handle table is not reported yet: a path error comes first, and so does the error for
    // a file that is already being written.
    int slot = -1;
    for (int i = 0; i < HWFS_HANDLES; i++)
        if (fs->handles[i].entry < 0)
            slot = i;
    int entry = HWFS_FindPath(fs, 0, path, 0, directory, false);
    if (entry < 0) {
        if (errno != HWFS_ERROR_NO_SUCH_FILE || !writable)
            return -1;
        // Nothing is made for an open that could not get a slot.
        if (slot < 0)
            return HWFS_Fail(HWFS_ERROR_TOO_MANY_FILES);
        entry = HWFS_FindPath(fs, 0, path, 1, directory, false);
        if (entry < 0)
            return -1;
    }
    // One writer for an entry at a time, since the writer changes size and chain in table. Readers
    // are not counted here and may have the file open beside it.
    if (writable)
        for (const HWFSHandle& h : fs->handles)
            if (h.entry == entry && h.writable)
                return HWFS_Fail(HWFS_ERROR_FILE_OPEN);
    if (slot < 0)
        return HWFS_Fail(HWFS_ERROR_TOO_MANY_FILES);

    HWFSHandle* h = &fs->handles[slot];
    h->entry = entry;
    h->isDirectory = directory ? 1 : 0;
    h->writable = writable ? 1 : 0;
    h->offset = 0;
    if (directory)
        return slot;

    // From here on the handle is already taken, so each failing path has to free it again.
    HWFSEntry* e = &fs->table[entry];
    if (truncate) {
        // The stored entry goes empty before its chain is reused: a cut
        // from here to the close leaves an empty file, never a size over
        // blocks that hold something else.
        const HWFSEntry* s = &fs->stored[entry];
        if (s->kind != HWFS_KIND_FREE && (s->first != 0 || s->size != 0)) {
            HWFSEntry empty = *e;
            empty.first = 0;
            empty.size = 0;
            if (HWFS_StoreEntry(fs, entry, &empty) != 0 || HardwareMemory_Sync(fs->memory) != 0) {
                HWFS_FreeHandle(h);
                return HWFS_Fail(HWFS_ERROR_IO_WRITE);
            }
        }
        uint32_t old = e->first;
        uint32_t owned = HWFS_OwnedBlocks(e);
        // The entry lets go of the chain before its blocks are cleared, so that table does not
        // point at blocks that are being released.
        e->first = 0;
        e->size = 0;
        if (HWFS_TruncateFileBlocks(fs, old, owned) != 0 || HWFS_StartChain(fs, entry) != 0) {
            int error = errno;
            HWFS_FreeHandle(h);
            return HWFS_Fail(error);
        }
        return slot;
    }
    if (append) {
        // A file without blocks gets its first one now; writing through
        // block 0 would overwrite the start block.
        if (e->first == 0 && HWFS_StartChain(fs, entry) != 0) {
            int error = errno;
            HWFS_FreeHandle(h);
            return HWFS_Fail(error);
        }
        h->offset = e->size;
    }
    return slot;
}

// Returns the number of bytes, which is less than length when the file ends first. Being at the
// end is -1 with "End of file", not 0. On a failure the offset stays, although part of the
// destination may be filled.
int HWFS_Read(HWFS* fs, int handle, void* destination, uint32_t length)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    if (h == NULL)
        return -1;
    // A handle opened for writing cannot read, not even what it wrote itself.
    if (h->isDirectory || h->writable)
        return HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
    const HWFSEntry* e = &fs->table[h->entry];
    if (h->offset >= e->size)
        return HWFS_Fail(HWFS_ERROR_END_OF_FILE);
    if (destination == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    // With size 150, offset 100 and length 200, want is 50. The offset lies in block index 1 at
    // position 44, so 12 bytes come from that block and 38 from the next.
    uint32_t want = e->size - h->offset;
    if (want > length)
        want = length;
    // The count is returned as an int, so a larger one would turn negative.
    if (want > (uint32_t)INT32_MAX)
        want = (uint32_t)INT32_MAX;

    uint32_t index = HWFS_GetBlockIndexByOffset(h->offset);
    uint32_t position = h->offset % HWFS_DATA_SIZE;
    uint8_t* p = NULL;
    HWFS_WalkBegin(fs);
    if (HWFS_Visit(fs, e->first, &p) != 0)
        return -1;
    // Chains link forward only, so reaching an offset means reading the blocks before it; the cost
    // of a read grows with its offset.
    for (uint32_t k = 0; k < index; k++) {
        uint32_t block = HWFS_NextOf(p);
        if (block == 0)
            return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
        if (HWFS_Visit(fs, block, &p) != 0)
            return -1;
    }
    // Nothing counts as read until every byte the size promises is in: a
    // size past its chain is damage, not a short file.
    uint32_t copied = 0;
    while (true) {
        uint32_t piece = HWFS_DATA_SIZE - position;
        if (piece > want - copied)
            piece = want - copied;
        memcpy((uint8_t*)destination + copied, p + 3 + position, piece);
        copied += piece;
        position = 0;
        if (copied == want)
            break;
        uint32_t block = HWFS_NextOf(p);
        if (block == 0)
            return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
        if (HWFS_Visit(fs, block, &p) != 0)
            return -1;
    }
    h->offset += copied;
    return (int)copied;
}

// Returns 0 when all bytes are stored and -1 otherwise. After a failure part way, offset and size
// cover the blocks that were completed, so they may have moved although the call failed. The entry
// reaches the store at HWFS_Close.
int HWFS_Write(HWFS* fs, int handle, const void* data, uint32_t length)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    if (h == NULL)
        return -1;
    if (h->isDirectory || !h->writable)
        return HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
    if (length == 0)
        return 0;
    if (data == NULL)
        return HWFS_Fail(HWFS_ERROR_GENERAL);
    const int entry = h->entry;
    HWFSEntry* e = &fs->table[entry];
    if (h->offset > e->size)
        return HWFS_Fail(HWFS_ERROR_END_OF_FILE);
    // Added in 64 bits, as offset plus length can pass the 32-bit limit and would then look small.
    if ((uint64_t)h->offset + length > HWFS_MaxSize(fs))
        return HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE);
    if (e->first == 0 && HWFS_StartChain(fs, entry) != 0)
        return -1;
    // Taken before the chain grows. After a "w" open the stored entry is empty, so no link can be
    // reached after a cut and the sync for new blocks is saved; an append to an existing chain
    // needs it.
    const bool stored = HWFS_ChainIsStored(fs, entry);
    const uint32_t owned = HWFS_OwnedBlocks(e);
    const uint8_t* source = (const uint8_t*)data;
    uint32_t remaining = length;

    // The block of the offset; when the offset is exactly past the last
    // owned block, that last block, which gets a new one behind it.
    uint32_t index = HWFS_GetBlockIndexByOffset(h->offset);
    uint32_t position = h->offset % HWFS_DATA_SIZE;
    // With two owned blocks, offset 112 gives index 2: both are full and the walk stops at index
    // 1. Offset 100 gives index 1 and position 44, inside the last block. A new file has one owned
    // block and index 0, so it is not at the end.
    const bool atEnd = index == owned;
    uint32_t target = atEnd ? index - 1 : index;
    uint32_t current = e->first;
    uint32_t currentIndex = 0;
    uint8_t buffer[HARDWAREMEMORY_PAYLOAD_SIZE];
    uint8_t* p = NULL;
    HWFS_WalkBegin(fs);
    if (HWFS_Visit(fs, current, &p) != 0)
        return -1;
    // Copied, because the rest of the block must survive a partial change and further reads and
    // writes happen before it goes back.
    memcpy(buffer, p, sizeof(buffer));
    while (currentIndex < target) {
        uint32_t next = HWFS_NextOf(buffer);
        if (next == 0)
            return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
        current = next;
        currentIndex++;
        if (HWFS_Visit(fs, current, &p) != 0)
            return -1;
        memcpy(buffer, p, sizeof(buffer));
    }

    // pending: bytes placed in buffer for the current block, counted once
    // that block is on the store; dirty: the buffer differs from the store.
    uint32_t pending = 0;
    bool dirty = false;
    // Fills the current block from position at up to its end. With 20 bytes to write at position
    // 44, it takes 12 and leaves 8 for the next block.
    auto place = [&](uint32_t at) {
        uint32_t piece = HWFS_DATA_SIZE - at;
        if (piece > remaining)
            piece = remaining;
        memcpy(buffer + 3 + at, source, piece);
        source += piece;
        remaining -= piece;
        pending = piece;
        dirty = true;
    };
    // Counts the placed bytes, so it must follow the successful write of their block. The size
    // grows only when the offset passes it; overwriting inside the file leaves it as it is.
    auto advance = [&]() {
        h->offset += pending;
        if (h->offset > e->size)
            e->size = h->offset;
        pending = 0;
    };
    if (!atEnd)
        place(position);
    while (true) {
        // The last block. It keeps its link, so overwriting the middle of a file does not cut off
        // what follows.
        if (remaining == 0) {
            if (dirty && HWFS_PutDataBlock(fs, current, HWFS_NextOf(buffer), buffer + 3) != 0)
                return -1;
            advance();
            return 0;
        }
        // Links past the owned blocks are left-overs of a cut and are
        // not followed: the block gets a new one behind it.
        uint32_t next = currentIndex + 1 < owned ? HWFS_NextOf(buffer) : 0;
        // Still inside the owned blocks: the changed block goes back with its link, then the next
        // one is loaded and filled from its start.
        if (next != 0) {
            if (dirty && HWFS_PutDataBlock(fs, current, (uint16_t)next, buffer + 3) != 0)
                return -1;
            advance();
            current = next;
            currentIndex++;
            if (HWFS_Visit(fs, current, &p) != 0)
                return -1;
            memcpy(buffer, p, sizeof(buffer));
            place(0);
            continue;
        }
        // A new block is stored with its data before the block that links
        // to it, so a cut never leaves a link to a block holding something
        // else.
        uint32_t block = HWFS_FindFreeBlock(fs, current);
        // When the store is full, the piece placed in the current block is neither written nor
        // counted; offset and size stay at the last block that was stored.
        if (block == 0)
            return HWFS_Fail(HWFS_ERROR_OUT_OF_SPACE);
        uint8_t linking[HWFS_DATA_SIZE];
        // The buffer is needed for the new block, so the data of the linking block and its byte
        // count are set aside until the link is written.
        memcpy(linking, buffer + 3, sizeof(linking));
        uint32_t linkingPending = pending;
        buffer[0] = HWFS_BLOCK_TYPE_DATA;
        buffer[1] = 0;
        buffer[2] = 0;
        // Zeroed so that the unused end of the new block does not carry bytes of the one before
        // it.
        memset(buffer + 3, 0, HWFS_DATA_SIZE);
        place(0);
        if (HWFS_PutDataBlock(fs, block, 0, buffer + 3) != 0)
            return -1;
        HWFS_Own(fs, block, true);
        if (stored && HardwareMemory_Sync(fs->memory) != 0)
            return HWFS_Fail(HWFS_ERROR_IO_WRITE);
        if (HWFS_PutDataBlock(fs, current, (uint16_t)block, linking) != 0)
            return -1;
        uint32_t newPending = pending;
        // The bytes of the linking block are counted now. Those of the new block are on the store
        // too, but stay pending until the loop leaves that block, which keeps offset and size
        // moving in order.
        pending = linkingPending;
        advance();
        pending = newPending;
        // The new block is already written; if the data ends here, the next round has nothing to
        // store and just counts it.
        dirty = false;
        current = block;
        currentIndex++;
        // Added to the walk by hand, as this block was not reached through HWFS_Visit; a later
        // link back to it is then seen as a loop.
        HWFS_SetBit(fs->seen, block, true);
    }
}

// Writes in pieces of at most 56 bytes: a count of 130 becomes 56, 56 and 18. A failure leaves the
// pieces before it in the file. With count 0 the handle is still checked.
int HWFS_Fill(HWFS* fs, int handle, uint8_t byte, uint32_t count)
{
    uint8_t piece[HWFS_DATA_SIZE];
    memset(piece, byte, sizeof(piece));
    while (count > 0) {
        uint32_t n = count < HWFS_DATA_SIZE ? count : HWFS_DATA_SIZE;
        if (HWFS_Write(fs, handle, piece, n) != 0)
            return -1;
        count -= n;
    }
    return HWFS_CheckHandle(fs, handle) == NULL ? -1 : 0;
}

int HWFS_Seek(HWFS* fs, int handle, uint32_t distance)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    if (h == NULL)
        return -1;
    if (h->isDirectory)
        return HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
    uint32_t size = fs->table[h->entry].size;
    // Moves forward from the current offset. At offset 40 of 100, a distance of 60 reaches the
    // end; 61 also stops at 100 but fails. Comparing with the remainder avoids an overflowing sum.
    // The offset can lie past the size when a writer emptied the file under an open reader.
    if (h->offset > size || distance > size - h->offset) {
        h->offset = size;
        return HWFS_Fail(HWFS_ERROR_END_OF_FILE);
    }
    h->offset += distance;
    return 0;
}

int HWFS_Close(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    if (h == NULL)
        return -1;
    int entry = h->entry;
    bool writable = h->writable != 0;
    // The handle is released before anything is stored, so it is closed even when this call fails
    // and cannot be closed again.
    HWFS_FreeHandle(h);
    if (!writable || HWFS_SameEntry(&fs->table[entry], &fs->stored[entry]))
        return 0;
    // The data first, then the entry that makes it reachable.
    if (HardwareMemory_Sync(fs->memory) != 0 || HWFS_WriteTableIndex(fs, entry) != 0 ||
        HardwareMemory_Sync(fs->memory) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    return 0;
}

int HWFS_Delete(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    if (h == NULL)
        return -1;
    int entry = h->entry;
    HWFSEntry* e = &fs->table[entry];
    // The root, and a directory whose children would hang under an entry
    // that the next make reuses, stay.
    if (entry == 0 || (e->kind == HWFS_KIND_DIRECTORY && HWFS_HasChildren(fs, entry)))
        return HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
    // A file needs a handle opened for writing, which also means that no other writer holds it.
    // For a directory any handle will do.
    if (e->kind != HWFS_KIND_DIRECTORY && !h->writable)
        return HWFS_Fail(HWFS_ERROR_INVALID_OPERATION);
    // The copy serves twice: to put the entry back when the store refuses the change, with the
    // handle still open, and to find the chain once the entry is cleared.
    HWFSEntry kept = *e;
    memset(e, 0, sizeof(*e));
    // The entry goes first: a cut then leaves blocks that no entry
    // reaches, which the next mount clears.
    if (HWFS_WriteTableIndex(fs, entry) != 0) {
        *e = kept;
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    }
    HWFS_FreeHandle(h);
    HardwareMemory_Sync(fs->memory);
    // The file is gone already at this point, so blocks that cannot be cleared are logged and the
    // call still gives 0.
    if (HWFS_TruncateFileBlocks(fs, kept.first, HWFS_OwnedBlocks(&kept)) != 0)
        wrintf("HWFS: blocks of a deleted file not cleared, the next mount clears them");
    return 0;
}

// Taken from table, so it includes what an open writer has added and not yet stored by closing.
int64_t HWFS_GetSize(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? -1 : (int64_t)fs->table[h->entry].size;
}

int64_t HWFS_GetOffset(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? -1 : (int64_t)h->offset;
}

// 0 means that the file has no blocks yet; -1 is a bad handle.
int32_t HWFS_GetStartBlock(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? -1 : (int32_t)fs->table[h->entry].first;
}

// Points into the table and is not a copy: once the entry is deleted or reused, the text changes.
const char* HWFS_GetName(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? NULL : fs->table[h->entry].name;
}

int HWFS_IsRoot(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? -1 : (h->entry == 0 ? 1 : 0);
}

const char* HWFS_GetPathFromTableIndex(HWFS* fs, int entry)
{
    if (fs == NULL || entry < 0 || entry >= HWFS_ENTRIES) {
        errno = HWFS_ERROR_INDEX_OUT_OF_RANGE;
        return NULL;
    }
    int chain[HWFS_ENTRIES];
    int n = 0;
    // Collects the entries from the bottom up to the root. The limit on n ends the climb when
    // damaged parents form a circle and keeps chain from overflowing.
    for (int e = entry; e != 0 && n < HWFS_ENTRIES;) {
        chain[n++] = e;
        int parent = fs->table[e].parent;
        if (parent >= HWFS_ENTRIES)
            break;
        e = parent;
    }
    char built[HWFS_PATH_SIZE];
    size_t length = 0;
    built[0] = '\0';
    if (n == 0) {
        built[length++] = '/';
    }
    // Walked backwards to get the names from the top down: for b inside a, chain holds b then a,
    // and the result is "/a/b". For the root chain is empty and the slash above is the whole path.
    for (int i = n - 1; i >= 0; i--) {
        const char* name = fs->table[chain[i]].name;
        size_t nameLength = strnlen(name, HWFS_NAME_MAX);
        if (length + 1 + nameLength >= sizeof(built)) {
            errno = HWFS_ERROR_NAME_TOO_LONG;
            return NULL;
        }
        built[length++] = '/';
        memcpy(built + length, name, nameLength);
        length += nameLength;
    }
    built[length] = '\0';
    // Built aside and copied at the end, so a path that is too long leaves the previous result
    // untouched.
    memcpy(g_HWFSPath, built, length + 1);
    return g_HWFSPath;
}

const char* HWFS_GetPath(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? NULL : HWFS_GetPathFromTableIndex(fs, h->entry);
}

// The root is its own parent, so its parent path is "/" as well.
const char* HWFS_GetParentPath(HWFS* fs, int handle)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    return h == NULL ? NULL : HWFS_GetPathFromTableIndex(fs, fs->table[h->entry].parent);
}

uint32_t HWFS_GetBlockIndexByOffset(uint32_t offset)
{
    return offset / HWFS_DATA_SIZE;
}

int HWFS_AllocateBlock(HWFS* fs, uint32_t current, uint32_t block)
{
    if (block < HWFS_FIRST_DATA_BLOCK || block >= fs->memory->count)
        return HWFS_Fail(HWFS_ERROR_INVALID_BLOCK_TYPE);
    uint8_t* p = NULL;
    if (HWFS_ReadChainBlock(fs, current, &p) != 0)
        return -1;
    // Saved first: the link can only be changed by writing the whole block again, and the write of
    // the new block comes in between.
    uint8_t data[HWFS_DATA_SIZE];
    memcpy(data, p + 3, sizeof(data));
    if (HWFS_PutDataBlock(fs, block, 0, NULL) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    HWFS_Own(fs, block, true);
    // The new block must be durable before something links to it. If the link fails after that,
    // the block is reached by nothing and the next mount clears it.
    if (HardwareMemory_Sync(fs->memory) != 0 || HWFS_PutDataBlock(fs, current, (uint16_t)block, data) != 0)
        return HWFS_Fail(HWFS_ERROR_IO_WRITE);
    return 0;
}

// Finds the store block at a position in the chain, with extend adding the missing ones through a
// writable handle. 0 is the failure value, as block 0 cannot hold file data. The size of the entry
// is not changed here.
uint32_t HWFS_GetBlockByIndex(HWFS* fs, int handle, uint32_t index, int extend)
{
    HWFSHandle* h = HWFS_CheckHandle(fs, handle);
    if (h == NULL)
        return 0;
    if (index >= HWFS_DataBlocks(fs)) {
        errno = HWFS_ERROR_OUT_OF_SPACE;
        return 0;
    }
    uint32_t block = fs->table[h->entry].first;
    uint32_t owned = HWFS_OwnedBlocks(&fs->table[h->entry]);
    uint8_t* p = NULL;
    HWFS_WalkBegin(fs);
    if (HWFS_Visit(fs, block, &p) != 0)
        return 0;
    for (uint32_t k = 0; k < index; k++) {
        // Links past the owned blocks are ignored as in HWFS_Write. With two owned blocks, the
        // link of index 0 is followed and the one of index 1 is not.
        uint32_t next = k + 1 < owned ? HWFS_NextOf(p) : 0;
        if (next == 0) {
            if (!extend || !h->writable) {
                errno = HWFS_ERROR_INVALID_BLOCK_TYPE;
                return 0;
            }
            next = HWFS_FindFreeBlock(fs, block);
            if (next == 0) {
                errno = HWFS_ERROR_OUT_OF_SPACE;
                return 0;
            }
            if (HWFS_AllocateBlock(fs, block, next) != 0)
                return 0;
            // The chain now reaches index k + 1. In the next round the test above is false again,
            // so the empty new block gets another one behind it until index is reached.
            owned = k + 2;
        }
        block = next;
        if (HWFS_Visit(fs, block, &p) != 0)
            return 0;
    }
    return block;
}
