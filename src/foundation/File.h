#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// File operations on stdio handles. Every path is resolved with the rules of
// Folder_GetFullPath (a path that does not fit is refused); every handle is
// opened close-on-exec; offsets and sizes are 64-bit.

// The key service's identifier: files whose name starts with it, like those
// named after the device identifier, are never removed.
#define FILE_KEY_SERVICE_IDENTIFIER "53455256-0000-0000-0000-ff2a05746b16"

// The device identifier's text, set by the core object once it knows its
// identity. Until then File_GetDeviceIdentifier gives NULL ("no identifier
// yet") and only the key service's files are protected. NULL or "" clears it;
// a longer text is refused (-1, the previous value kept); 0 ok.
int File_SetDeviceIdentifier(const char* text);
const char* File_GetDeviceIdentifier(void);
// 1 when File_Remove would spare the file at path, else 0.
int File_IsProtected(const char* path);

// Opens with a stdio mode ("e" is added for close-on-exec). 0, or -1 with
// *file untouched.
int File_Open(FILE** file, const char* path, const char* mode);
// Opens a file that holds a secret (a private key, a passphrase). A file it
// creates has mode 0600 from its first byte, whatever the umask; opening an
// existing one for writing also sets 0600; reading opens it whatever its mode.
// Modes as fopen ("r", "w", "a", with "b" and "+"). 0, or -1 with *file untouched.
int File_OpenSecret(FILE** file, const char* path, const char* mode);
int File_Close(FILE* file);                           // flushes and closes; 0, -1 failed flush/close; NULL ignored
int File_SetPosition(FILE* file, int64_t offset);     // 0, or -1
int64_t File_GetSize(FILE* file);                     // bytes, position left at the start; -1 unknown

// Up to n bytes at the position: the count; 0 at the end of the file (errno
// then -7); -1 on a read error (errno then -2).
int64_t File_Read(FILE* file, void* buf, size_t n);
// From the start, min(size, max) bytes: the count; 0 empty file; 1 buf NULL;
// -1 size unknown; -2 reading failed (a read that gave nothing, retried 11
// times in a row without a byte).
int64_t File_ReadAll(FILE* file, void* buf, size_t max);
// The whole file as a NUL-terminated text from WAllocator_Alloc that the
// caller frees; NULL when it does not open, memory is short or the file gave
// fewer bytes than its size.
char* File_LoadString(const char* path);
int64_t File_WriteAll(FILE* file, const void* bytes, size_t n); // n, or -1 when a write moves nothing
int File_WriteString(FILE* file, const char* text);  // text and its NUL: length + 1, or -1
// Up to n bytes and a NUL after them (buf holds n + 1): the count, or -1
// (nothing read, or buf NULL).
int File_ReadString(FILE* file, char* buf, size_t n);

// Typed values in their big-endian form: the byte count, or -1 when the
// whole value was not written or read.
int File_WriteUInt8(FILE* file, uint8_t value);
int File_WriteInt8(FILE* file, int8_t value);
int File_WriteUInt16(FILE* file, uint16_t value);
int File_WriteInt16(FILE* file, int16_t value);
int File_WriteUInt32(FILE* file, uint32_t value);
int File_WriteInt32(FILE* file, int32_t value);
int File_WriteUInt64(FILE* file, uint64_t value);
int File_WriteInt64(FILE* file, int64_t value);
int File_WriteFloat(FILE* file, float value);
int File_WriteDouble(FILE* file, double value);
int File_ReadUInt8(FILE* file, uint8_t* value);
int File_ReadInt8(FILE* file, int8_t* value);
int File_ReadUInt16(FILE* file, uint16_t* value);
int File_ReadInt16(FILE* file, int16_t* value);
int File_ReadUInt32(FILE* file, uint32_t* value);
int File_ReadInt32(FILE* file, int32_t* value);
int File_ReadUInt64(FILE* file, uint64_t* value);
int File_ReadInt64(FILE* file, int64_t* value);
int File_ReadFloat(FILE* file, float* value);
int File_ReadDouble(FILE* file, double* value);

// MD5 of a whole file, of the open file (its position restored) or else of
// the file at path. 0; -1 neither given; -2 path does not open; -3 seeking
// failed; -5 reading failed.
int File_Hash(FILE* file, const char* path, uint8_t digest[16]);
// Hashes the open file and compares with digest, or with hexText (32 hex
// digits) when given. 0 equal, -1 hashing failed, other values: different.
int File_Validate(FILE* file, const uint8_t* digest, const char* hexText);

// Logs both resolved paths and renames. 0, or -1 (logged with the reason).
int File_Rename(const char* from, const char* to);
int File_Move(const char* from, const char* to);
// Copies a file, keeping the previous destination as destination + ".tmp".
// 0 ok; -1 the source does not open; -2 the destination does not open (the
// previous destination is put back), or it exists and could not be backed
// up; -3 writing failed; -4 reading failed (-3 and -4 put the previous
// destination back).
int File_Copy(const char* from, const char* to);
// Deletes a file (a symbolic link itself, never its target) unless it is
// protected: 0 deleted, 1 protected and kept, -1 failed.
int File_Remove(const char* path);
int File_Executable(const char* path);                // mode 0700; 0, or -1

// The one way to rewrite a file that holds state: the content goes to a
// temporary file beside the target (target + ".part"), which is flushed,
// synced and renamed over the target, then the folder is synced. After a
// power cut the target holds the old or the new content, never a mix or
// nothing. A new target gets mode 0666 less the umask, an existing one keeps
// its permission bits; FILE_ATOMIC_SECRET makes it 0600 from the first byte.
// 0 ok; -1 path NULL or refused; -2 the temporary file does not open;
// -3 writing failed (the writer gave non-zero, or a write, flush or close
// failed); -4 syncing failed; -5 the rename failed; -6 the new content is in
// place but the folder could not be synced. On -2 to -5 the target is
// untouched and the temporary file is gone.
enum { FILE_ATOMIC_SECRET = 1 };
int File_WriteAtomic(const char* path, const void* data, size_t size);
int File_WriteAtomicEx(const char* path, const void* data, size_t size, int flags);
// The same with a writer that fills the open temporary file; it returns 0 on
// success, anything else abandons the rewrite.
typedef int (*File_Writer)(FILE* file, void* context);
int File_WriteAtomicWith(const char* path, File_Writer writer, void* context, int flags);

// Failure injection for tests: the hook is asked before each step named
// below and makes that step fail when it returns non-zero. NULL removes it.
enum FileFault {
    FILE_FAULT_OPEN_WRITE,  // opening a file for writing (copy destination, temporary file)
    FILE_FAULT_WRITE,       // one write of the atomic rewrite (of at most 4096 bytes)
    FILE_FAULT_SYNC,        // fsync of a rewritten file
    FILE_FAULT_RENAME,      // the rename of the atomic rewrite
    FILE_FAULT_EEPROM_WRITE, // one FileEEPROM_Write or FileEEPROM_Format (nothing of it lands)
    FILE_FAULT_EEPROM_SYNC,  // one FileEEPROM_Flush (its fsync)
};
typedef int (*File_FaultHook)(FileFault point, const char* path);
void File_SetFaultHook(File_FaultHook hook);
// Asks the hook about one step of another file module: 1 when it must fail.
int File_FaultInjected(FileFault point, const char* path);
