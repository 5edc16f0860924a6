#pragma once
#include <cstdint>

// 64-byte blocks over a byte-addressed store, in the I/O board's fixed
// layout (the same on the board, so every byte is fixed):
//   0  u16 magic 0x5643 ("VC"), big-endian
//   2  u8  flags: 0x40 formatted, 0x20 holds data, 0x10 rejected
//   3  59 bytes payload
//   62 u16 check: crc16(1337, bytes 0-61), big-endian. crc16 keeps only the
//      bits set in its start value, so only the bits of 1337 are checked;
//      that is the format.
// A block is free when neither 0x20 nor 0x10 is set (a never-written,
// all-zero block is free). A cleared block has flags 0x40 and a zero
// payload, a written block 0x60.

constexpr uint32_t HARDWAREMEMORY_BLOCK_SIZE = 64;
constexpr uint32_t HARDWAREMEMORY_PAYLOAD_SIZE = 59;
constexpr uint16_t HARDWAREMEMORY_MAGIC = 0x5643;
constexpr uint16_t HARDWAREMEMORY_CHECK_INIT = 1337;
constexpr uint8_t HARDWAREMEMORY_FLAG_FORMATTED = 0x40;
constexpr uint8_t HARDWAREMEMORY_FLAG_DATA = 0x20;
constexpr uint8_t HARDWAREMEMORY_FLAG_REJECTED = 0x10;

// Store callbacks: 0 when the store moved the full length, else -1.
typedef int (*HardwareMemory_ReadFunction)(void* context, uint32_t address, void* buffer, uint32_t length);
typedef int (*HardwareMemory_WriteFunction)(void* context, uint32_t address, const void* data, uint32_t length);
// Makes every write so far durable before the next one: 0, or -1.
typedef int (*HardwareMemory_SyncFunction)(void* context);

struct HardwareMemoryHeader {
    uint16_t magic;
    uint8_t flags;
};

struct HardwareMemory {
    void* context;                       // the byte store
    uint32_t size;                       // bytes
    HardwareMemory_ReadFunction read;
    HardwareMemory_WriteFunction write;
    uint32_t count;                      // blocks: size / 64
    // Every block read and write goes through this buffer, so a payload
    // pointer handed out stays valid until the next block operation.
    uint8_t block[HARDWAREMEMORY_BLOCK_SIZE];
    HardwareMemoryHeader header;         // of the last header read
    HardwareMemory_SyncFunction sync;    // optional; NULL: nothing to order
};

int HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size,
                              HardwareMemory_ReadFunction read, HardwareMemory_WriteFunction write); // 0; -1 bad arguments
// Allocates and fills one. 0; -1 no memory.
int HardwareMemory_InitializePtr(void* context, uint32_t size, HardwareMemory_ReadFunction read,
                                 HardwareMemory_WriteFunction write, HardwareMemory** out);
void HardwareMemory_SetSync(HardwareMemory* memory, HardwareMemory_SyncFunction sync);
void HardwareMemory_Dispose(HardwareMemory* memory);      // clears the record
void HardwareMemory_DisposePtr(HardwareMemory** memory);  // also frees it

// 0 and the payload; -6 index not below the block count; -1 store read
// failed; -3 check value wrong; -5 magic wrong; -4 not formatted (flags
// below 0x40 or bit 7 set); -8 rejected; -7 holds no data.
int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t index, uint8_t** payload);
// Bytes 0-2 only, no check: the decoded header, or NULL (errno -1) when the
// index is outside the store or the store read failed.
const HardwareMemoryHeader* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t index);
// Zeroes the block buffer and gives its payload to fill.
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);
// Writes the block buffer as a data block (magic, 0x60, check) and reads it
// back. 0; -6 index outside the store; -2 store write failed; -10 the read-back
// failed or differs.
int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t index);
// Writes a cleared block, no read-back. 0; -6 index outside; -2 write failed.
int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t index);
// Clears every block, 0 to count-1. 0, or the first failure.
int HardwareMemory_Format(HardwareMemory* memory);
// The first free block at or after start (0 means 1), wrapping to block 1
// after the last and stopping when back at start; never block 0; 0 when none.
uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t start);
// The same, wrapping to first (at least 1) and never below it.
uint32_t HardwareMemory_GetFreeBlockFrom(HardwareMemory* memory, uint32_t start, uint32_t first);
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory);
int HardwareMemory_IsFree(const HardwareMemoryHeader* header); // 1 or 0
// 0 or -1 (the sync callback's result; 0 without one).
int HardwareMemory_Sync(HardwareMemory* memory);

// The store callbacks over a FileEEPROM (context: the FileEEPROM). Bytes
// past the file's end read as zeros, so a new or short file mounts (and is
// formatted); 0 when the full length moved, else -1. The sync flushes the
// file to its storage device.
int _FileEEPROM_Read(void* context, uint32_t address, void* buffer, uint32_t length);
int _FileEEPROM_Write(void* context, uint32_t address, const void* data, uint32_t length);
int _FileEEPROM_Sync(void* context);
