#pragma once
#include <cstddef>
#include <cstdint>

#include "com/ComValue.h"
#include "foundation/FileEEPROM.h"
#include "foundation/uuid.h"
#include "foundation/wString.h"

struct Buffer;

// One fixed-interval time series in one file "<folder>/<uuid>.cdb": a 52-byte
// big-endian header, then blocks of 8 slots. A slot's place in the file
// follows from its time alone (one division), so reading or writing a value
// never searches. Each block holds the 8 values in their fixed-slot form (B
// bytes for a type of B bits; a BOOL block packs its 8 values into one byte,
// slot s in bit s), then flag byte 0 (bit s: slot s holds a value) and flag
// byte 1 (bit s cleared whenever slot s is written).
//
// Write order, for power cuts: an append writes the value bytes (with the
// zero-fill of any gap before them), syncs, then writes the flag bytes, so a
// cut loses at most the record being written. A forced overwrite of a held
// slot first clears its flag bit (synced). The header is written only by
// Create, SetUnit and WriteHeader, never per value.

constexpr uint32_t CHRONODB_HEADER_SIZE = 52;
constexpr uint8_t CHRONODB_VERSION = 2;
constexpr uint32_t CHRONODB_UNIT_MAX = 8;       // bytes of the unit field
constexpr uint32_t CHRONODB_SLOTS = 8;          // slots per block
constexpr uint32_t CHRONODB_BLOCK_MAX = 1026;   // the largest block: STRING, 1024 bits + 2 flag bytes
constexpr uint32_t CHRONODB_PATH_CAPACITY = 1024;

// No write grows a file past this size (a time far ahead would otherwise
// zero-fill the flash up to it). The default holds a century of 15-minute
// FLOAT values; a build may set another.
#ifndef VORN_CHRONODB_MAX_FILE_BYTES
#define VORN_CHRONODB_MAX_FILE_BYTES 16777216ull
#endif
constexpr uint64_t CHRONODB_MAX_FILE_BYTES = VORN_CHRONODB_MAX_FILE_BYTES;

// The in-memory copy of the file header, fields in file order:
// 0 version (1), 1 uuid (16), 17 start (8), 25 end (8), 33 interval (8),
// 41 value type (1), 42 unit (8, NUL-padded), 50 CRC-16/X-25 of bytes 1-49 (2).
struct ChronoDBHeader {
    uint8_t version;
    uint8_t uuid[16];
    uint64_t start;      // ms since 1970 (UTC), a multiple of the interval
    uint64_t end;        // the time just after the last whole block, from the file size
    uint64_t interval;   // ms
    uint8_t type;        // a ComValue_Type
    char unit[CHRONODB_UNIT_MAX + 1]; // always terminated; the file field may use all 8 bytes
    uint16_t crc;
};

// The place of one time in the file (ChronoDB_Calculate).
struct ChronoDBSlot {
    uint64_t number;       // (t - start) / interval
    uint64_t offset;       // number * interval: ms from start to the slot's start
    uint64_t block;        // number / 8
    uint8_t slot;          // number % 8
    uint64_t blockOffset;  // 52 + block * (B + 2)
    uint64_t valueOffset;  // blockOffset + slot * (B / 8); a BOOL slot's byte is the block's first
    uint64_t flagOffset0;  // blockOffset + B
    uint64_t flagOffset1;  // blockOffset + B + 1
};

struct ChronoDB {
    uuid id;                // its text names the file
    wString path;           // "<folder>/<uuid>.cdb", or "<uuid>.cdb" for no folder
    ChronoDBHeader header;
    FileEEPROM file;
    // The last block GetValue read, so a range read costs one file read per
    // block; any write drops it.
    uint64_t cachedBlock;
    int64_t cachedLength;   // bytes of it the file held; -1 nothing kept
    uint8_t cache[CHRONODB_BLOCK_MAX];
};

// Allocates and opens a store (see ChronoDB_Initialize). 0 loaded; 1 new
// empty file (the caller must call ChronoDB_Create); -1 no memory; -2
// ChronoDB_Initialize failed (logged "ChronoDB_Initialize: %i"; nothing kept).
int ChronoDB_InitializePtr(const char* folder, const char* uuidText, ChronoDB** out);
// Opens the store of uuidText (NULL: a new random uuid) in folder (NULL:
// "cdb"; "": the working directory). 0 loaded; 1 new empty file (logged
// "ChronoDB Created file %s"); -1 the folder cannot be created; -2 uuidText
// is not a uuid; -3 the file cannot be opened; -4 the file is refused (short,
// newer version, CRC, interval 0, unknown type, another store's uuid): it is
// kept as "<uuid>.cdb.bad" (an older one replaced), or left as it is when it
// can not be moved, and never written. On every failure the store holds
// nothing (ChronoDB_Dispose is still allowed).
int ChronoDB_Initialize(ChronoDB* db, const char* folder, const char* uuidText);
// Writes a new header: start (0: the wall clock) truncated to a multiple of
// the interval, version 2, empty unit. 0; -1 the header area cannot be
// formatted (logged "FileEEPROM_Format: %i"); -2 interval 0; -3 no such
// value type; -4 the header write failed.
int ChronoDB_Create(ChronoDB* db, uint64_t startMS, uint64_t intervalMS, uint8_t type);
// Keeps at most the first 8 bytes of text (NULL: empty), then writes the
// header: ChronoDB_WriteHeader's result.
int ChronoDB_SetUnit(ChronoDB* db, const char* text);
// end := ChronoDB_GetEndTime; the header written at offset 0 and synced.
// 0; -1 the header cannot be built; -2 the write was short.
int ChronoDB_WriteHeader(ChronoDB* db);
// Reads and checks the file's header; on success it becomes the in-memory
// copy with end recomputed from the file size. 0; -1 fewer than 52 bytes;
// -2 version above 2; -3 CRC mismatch; -4 interval 0; -5 type above 17;
// -6 the header's uuid is not the store's. Each failure is logged.
int ChronoDB_ReadHeader(ChronoDB* db);
// The 52 header bytes of the in-memory copy (with its CRC) into buffer: 52,
// or -1 when length is below 52.
int ChronoDB_WriteHeaderToMemory(ChronoDB* db, uint8_t* buffer, uint32_t length);
// Appends the 52 header bytes to buf: 0, or -1.
int ChronoDB_ExportHeaderToBuffer(ChronoDB* db, Buffer* buf);

// Stores value in the slot of *timeMS (NULL or 0: the wall clock); on return
// a given time holds the start of its slot. A FLOAT store takes a DOUBLE and
// a DOUBLE store a FLOAT (converted). 0 written; 1 an equal value is there;
// 2 the slot holds a value and force is 0; -1 type not accepted (logged
// "%s != %s"); -2 the store's type is invalid; -3 the time lies before start;
// -4 the write failed, or it would grow the file past CHRONODB_MAX_FILE_BYTES
// (nothing written; both logged).
int ChronoDB_SetValue(ChronoDB* db, uint64_t* timeMS, const ComValue* value, int force);
// Reads the slot of *timeMS into out; found, *timeMS becomes the slot's
// start. With searchBack 1 a time past the last block the file holds reads
// that block's last slot instead. 0 found; -1 invalid store type; -2 the
// slot cannot be computed (no time given); -3 no value; -4 the time lies
// before start (also when the file holds no block to search back to).
int ChronoDB_GetValue(ChronoDB* db, uint64_t* timeMS, ComValue* out, int searchBack);
// 0 value; 1 the flags cannot be read (the block lies past the file's end);
// 2 the slot is empty; -2 short value read; -3 the value does not decode.
int ChronoDB_ReadValue(ChronoDB* db, const ChronoDBSlot* slot, ComValue* out);
// The write of one slot in the order above. 0 written; 1 an equal value is
// there (nothing written); -1 the value's type is not the store's; -2 the
// flags cannot be read; -3 the held value cannot be read; -4 it does not
// decode; -5 the value does not encode (STRING and BUFFER values are larger
// than their slot); -6 a file write or sync failed.
int ChronoDB_WriteValue(ChronoDB* db, const ChronoDBSlot* slot, const ComValue* value);
// The place of timeMS. 0; -1 the time lies before start; -2 its block lies
// beyond any file offset (or the store has no interval).
int ChronoDB_Calculate(ChronoDB* db, uint64_t timeMS, ChronoDBSlot* out);
// start + whole blocks of the file x 8 x interval (start for a file without
// a whole block; saturates instead of wrapping).
uint64_t ChronoDB_GetEndTime(ChronoDB* db);
// The end time less 7 blocks for a file of at least 7 whole blocks, else start.
uint64_t ChronoDB_GetMinEndTime(ChronoDB* db);
// ms plus the time from now (wall clock) to the start of the next slot.
uint64_t ChronoDB_GetNextMonTime(ChronoDB* db, uint64_t ms);
// Logs "ChronoDB Syncing to disk...", syncs the file, logs "Done.".
void ChronoDB_Sync(ChronoDB* db);
// Closes and removes the file. 0 ("ChronoDB Removed file %s"), or -1
// ("ChronoDB Failed to remove file %s").
int ChronoDB_Delete(ChronoDB* db);
void ChronoDB_Dispose(ChronoDB* db);      // sync, close, release the path
void ChronoDB_DisposePtr(ChronoDB** db);  // disposes, frees the record, clears the pointer
// Logs the header and how fast the file grows.
void ChronoDB_Print(ChronoDB* db);
// Copies [from, to), clipped to [start, end), into target (an opened, new
// store) at newInterval: each step takes the value found with search back
// and writes it with force at its slot's time. 0; -1 empty range; -2 the
// new store cannot be created ("ChronoDB_Create: %i").
int ChronoDB_Export(ChronoDB* db, uint64_t from, uint64_t to, uint64_t newInterval, ChronoDB* target);
// Logs "label: (DST|NO)time" for epoch seconds, local time unless utc is 1.
void ChronoDB_PrintTime(const char* label, uint64_t seconds, int utc);
// The unit for a bit count: "bits" below 8, else bytes, "kB", "MB" or "GB";
// *value gets the count in that unit.
const char* ChronoDB_BitsToPrint(double bits, double* value);
