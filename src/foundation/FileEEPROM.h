#pragma once
#include <cstdint>
#include <cstdio>

// A zero-filled, byte-addressed store kept in one file below the working
// directory: what was never written reads as zero bytes. Embedded, or
// allocated by FileEEPROM_InitializePtr. Open from Initialize until Close
// or Dispose; Open reopens it.
struct FileEEPROM {
    char* path;      // owned copy, relative to the working directory
    FILE* file;      // NULL while closed
    uint64_t size;   // bytes known to be in the file
    int64_t position; // the offset of the next access
};

// Copies the path and opens the file, creating it when missing.
// 1 new or empty file, 0 file with data, -1 out of memory, -2 does not open.
int FileEEPROM_Initialize(FileEEPROM* store, const char* path);
// Allocates the record and initialises it: its result; -1 out of memory,
// -2 when it fails (nothing is left allocated).
int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out);
// 0 when already open; else opens: 1 empty file, 0 file with data, -2 does not open.
int FileEEPROM_Open(FileEEPROM* store);
int FileEEPROM_Flush(FileEEPROM* store);     // flush and sync to the storage device; 0, or -1
void FileEEPROM_Close(FileEEPROM* store);    // flushes and closes
// n zero bytes at address, flushed and synced. A format at address 0 sets
// the known size to n; above 0 the size only grows (to address + n).
// 0, -1 not open, -2 a write moved nothing.
int FileEEPROM_Format(FileEEPROM* store, uint64_t address, uint32_t n);
// Up to n bytes at address into buf, which is zero-filled first; the
// bytes past the end of the store stay zero. The count read; -1 not open;
// -2 at or beyond the end; -3 the file gives nothing; -4 read error.
int64_t FileEEPROM_Read(FileEEPROM* store, uint64_t address, void* buf, uint32_t n);
// Writes n bytes at address (data NULL writes zeros); a gap between the end
// of the store and address is zero-filled first. The count written; -1 not
// open; -2 the file takes nothing; -3 write error. Flushed, not synced.
int64_t FileEEPROM_Write(FileEEPROM* store, uint64_t address, const void* data, uint32_t n);
int FileEEPROM_SetPosition(FileEEPROM* store, uint64_t address); // 0, or -1
void FileEEPROM_Dispose(FileEEPROM* store);      // closes, frees the path copy
void FileEEPROM_DisposePtr(FileEEPROM** store);  // disposes, frees the record, clears the pointer
