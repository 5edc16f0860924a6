#pragma once
#include "hardware/HardwareMemory.h"

#include <cstddef>
#include <cstdint>

// A small file system on the 64-byte blocks of a HardwareMemory, in the I/O
// board's fixed layout (payload bytes, big-endian):
//   block 0      start block: u8 version 1, u32 magic 0x564F524E ("VORN")
//   blocks 1-42  the table: block 1 + t holds entries 3t..3t+2, 17 bytes
//                each: u8 kind (0 free, 1 directory, 2 file), u16 parent,
//                u16 first data block (0 none), 8 bytes name (NUL-padded),
//                u32 size
//   43 and up    data blocks, chained: u8 type 3, u16 next (0 last), 56
//                bytes of file data
// Entry 0 is the root "/". Every failure returns a negative result and
// leaves an HWFSError number in errno (HWFS_Error_String gives its text).
//
// Writes are ordered so that a cut after any store write leaves the store
// mountable, every other record intact and the record being written whole
// old, whole new or empty: a new file's entry is written once, at close; a
// rewrite ('w') first stores the entry empty, and its first block and size
// are stored at close, after the data; an append stores new blocks before
// the link to them and the size at close; a delete clears the entry before
// its blocks. The mount clears data blocks that no entry reaches.

constexpr int HWFS_ENTRIES = 126;
constexpr int HWFS_TABLE_BLOCKS = 42;
constexpr uint32_t HWFS_FIRST_DATA_BLOCK = 43;
constexpr int HWFS_HANDLES = 16;
constexpr size_t HWFS_NAME_MAX = 8;
constexpr uint32_t HWFS_DATA_SIZE = 56;
constexpr uint32_t HWFS_ENTRY_SIZE = 17;
constexpr uint8_t HWFS_VERSION = 1;
constexpr uint32_t HWFS_MAGIC = 0x564F524E;
constexpr uint8_t HWFS_BLOCK_TYPE_DATA = 3;
constexpr size_t HWFS_PATH_SIZE = 257; // the shared text buffer, NUL included

constexpr uint8_t HWFS_KIND_FREE = 0;
constexpr uint8_t HWFS_KIND_DIRECTORY = 1;
constexpr uint8_t HWFS_KIND_FILE = 2;

enum HWFSError {
    HWFS_ERROR_OK = 0,
    HWFS_ERROR_GENERAL = 1,
    HWFS_ERROR_OUT_OF_TABLE = 2,
    HWFS_ERROR_NO_SUCH_FILE = 3,
    HWFS_ERROR_OUT_OF_SPACE = 4,
    HWFS_ERROR_NAME_TOO_LONG = 5,
    HWFS_ERROR_INVALID_MODE = 6,
    HWFS_ERROR_INVALID_PATH = 7,
    HWFS_ERROR_INVALID_PARENT = 8,
    HWFS_ERROR_OUT_OF_MEMORY = 9,
    HWFS_ERROR_IO_WRITE = 10,
    HWFS_ERROR_IO_READ = 11,
    HWFS_ERROR_UNKNOWN_VERSION = 12,
    HWFS_ERROR_WRONG_SANITY = 13,
    HWFS_ERROR_FILE_OPEN = 14,
    HWFS_ERROR_INVALID_OPERATION = 15,
    HWFS_ERROR_INVALID_BLOCK_TYPE = 16,
    HWFS_ERROR_END_OF_FILE = 17,
    HWFS_ERROR_START_OF_FILE = 18,
    HWFS_ERROR_ROOT_NOT_FOUND = 19,
    HWFS_ERROR_TOO_MANY_FILES = 20,
    HWFS_ERROR_INDEX_OUT_OF_RANGE = 21,
};

struct HWFSEntry {
    uint8_t kind;
    uint16_t parent;
    uint16_t first;  // first data block, 0 none
    char name[HWFS_NAME_MAX + 1];
    uint32_t size;
};

struct HWFSHandle {
    int32_t entry;  // -1: free slot
    uint8_t isDirectory;
    uint8_t writable;
    uint32_t offset;
};

struct HWFS {
    HardwareMemory* memory;  // not owned
    uint8_t version;
    uint32_t magic;
    HWFSEntry table[HWFS_ENTRIES];    // the entries as they are now
    HWFSHandle handles[HWFS_HANDLES];
    // The entries as the table blocks on the store hold them: a table block
    // always carries these, so an entry being written is not stored early
    // because a neighbour in its block changed.
    HWFSEntry stored[HWFS_ENTRIES];
    // One bit per block: the blocks a walk has visited, so that a loop in a
    // damaged chain is an error and not data read twice. Owned; allocated
    // by Initialize, released by Dispose.
    uint8_t* seen;
    // One bit per block: the blocks some entry owns, a damaged one an entry
    // points at included. The free-block search passes them over, so a
    // block whose header lost its data flag is not handed to a second file.
    uint8_t* owned;
};

// A file owns the first ceil(size / 56) blocks of its chain (one when it is
// empty): reads, writes, deletes and the mount follow no link past them.
//
// Mounts the file system of the store: 0; -1 no memory ("Out of memory"),
// fewer than 43 blocks ("Out of space"), or the store has no valid start
// block and formatting it failed. A store without a valid start block is
// formatted; damaged entries count as free (logged); data blocks no entry
// reaches are cleared (logged).
int HWFS_Initialize(HWFS* fs, HardwareMemory* memory);
// Allocates and mounts. 0; -1 ("Out of memory", or the mount failed).
int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
void HWFS_Dispose(HWFS* fs);
void HWFS_DisposePtr(HWFS** fs);

// Erases the store: start block, empty table, root "/". Open handles are
// dropped. 0, -1.
int HWFS_Format(HWFS* fs);
// Mode letters: 'w' write (emptied), 'a' append, 'r' read, 'd' directory.
// A missing path is created for 'w' and 'a'. The handle (0-15), or -1.
int HWFS_Open(HWFS* fs, const char* path, const char* mode);
// The bytes copied, or -1 ("End of file" at the end).
int HWFS_Read(HWFS* fs, int handle, void* destination, uint32_t length);
// 0 when all was written, or -1; the size covers only what was written.
int HWFS_Write(HWFS* fs, int handle, const void* data, uint32_t length);
int HWFS_Fill(HWFS* fs, int handle, uint8_t byte, uint32_t count);  // 0, -1
// Forward by distance; past the end: -1, offset at the end ("End of file").
int HWFS_Seek(HWFS* fs, int handle, uint32_t distance);
// Stores the entry of a written file and frees the slot (also when that
// store write fails: -1, "IO write error"). 0, -1.
int HWFS_Close(HWFS* fs, int handle);
// Removes the file (writable handle) or empty directory and frees the slot.
// The root and non-empty directories: -1 "Invalid operation".
int HWFS_Delete(HWFS* fs, int handle);
int HWFS_MakeDir(HWFS* fs, const char* path);  // every missing directory; 0, -1
// The new entry's index; -1 parent outside the table ("Invalid parent"),
// -2 name longer than 8 ("Name too long"), -3 no free entry ("Out of
// table"), -4 the table block was not written ("IO write error").
int HWFS_Make(HWFS* fs, int parent, const char* name, int isDirectory);
int HWFS_TableFindName(HWFS* fs, int parent, const char* name);  // entry or -1
// Resolves path from start ("/" alone is the root); with create the missing
// components are made (directories, the last one a directory only when
// lastIsDirectory). The last entry, or -1.
int HWFS_TableFindPath(HWFS* fs, int start, const char* path, int create, int lastIsDirectory);

// Queries on a handle: -1 (or NULL) for a handle outside 0-15 ("Index out
// of range") or a free slot ("Invalid operation").
int64_t HWFS_GetSize(HWFS* fs, int handle);
int64_t HWFS_GetOffset(HWFS* fs, int handle);
int32_t HWFS_GetStartBlock(HWFS* fs, int handle);
const char* HWFS_GetName(HWFS* fs, int handle);
int HWFS_IsRoot(HWFS* fs, int handle);  // 1 root, 0 not, -1
// Paths live in one shared 257-byte buffer, valid until the next such call;
// NULL with "Name too long" when the path would not fit.
const char* HWFS_GetPath(HWFS* fs, int handle);
const char* HWFS_GetParentPath(HWFS* fs, int handle);
const char* HWFS_GetPathFromTableIndex(HWFS* fs, int entry);

// The words of an HWFSError; a fixed text for any other number.
const char* HWFS_Error_String(int error);

// Steps of the above, with their own names.
int HWFS_ReadStartBlock(HWFS* fs);    // 0; -1 unreadable, -2 version, -3 magic
int HWFS_WriteStartBlock(HWFS* fs);   // 0, -1
int HWFS_ReadTableBlock(HWFS* fs, int t);   // decodes block 1 + t; 0, -1
int HWFS_WriteTableBlock(HWFS* fs, int t);  // the stored entries 3t..3t+2; 0, -1
int HWFS_WriteTableIndex(HWFS* fs, int entry);  // stores the entry as it is now; 0, -1
void HWFS_LoadTableBlocks(HWFS* fs);
// Links a new block behind current (the new block is written first). 0, -1.
int HWFS_AllocateBlock(HWFS* fs, uint32_t current, uint32_t block);
// Clears the first `blocks` blocks of the chain from first; stops (logged,
// 0) at a block that is no chain block of it. 0; -1 a clear failed.
int HWFS_TruncateFileBlocks(HWFS* fs, uint32_t first, uint32_t blocks);
uint32_t HWFS_GetBlockIndexByOffset(uint32_t offset);  // offset / 56
// The block holding piece index of the handle's file, extending a writable
// file's chain when asked; 0 with errno on failure.
uint32_t HWFS_GetBlockByIndex(HWFS* fs, int handle, uint32_t index, int extend);
