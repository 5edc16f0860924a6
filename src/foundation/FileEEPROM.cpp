/*
 * Keeps a byte-addressed store in one ordinary file, with reads, writes and zero-filling at given
 * addresses. The store structure caches the file's size and position beside the stream, and the
 * functions here must keep these in step with what they move. Initialize comes first and Dispose
 * last; between them the file can be closed and opened again, as the path is kept. Writes reach
 * the system at once, but only a flush asks for them to be put on the storage device.
 */
#include "foundation/FileEEPROM.h"

#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// A read or write that moves nothing is tried again; this many in a row
// count as a failure.
constexpr int FILEEEPROM_IDLE_TRIES = 11;

int FileEEPROM_Open(FileEEPROM* store)
{
    if (store == NULL || store->path == NULL)
        return -2;
    // Opening an open store changes nothing, so its size and position stay valid.
    if (store->file != NULL)
        return 0;
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_ResolvePath(store->path, resolved, sizeof(resolved)) != 0 || resolved[0] == '\0') {
        wrintf("Failed to open %s", store->path);
        return -2;
    }
    wrintf("FileEEPROM_Open: %s\r\n", resolved);
    // "r+" keeps the existing content. "w+" would truncate it, so it is used only when the file
    // does not exist, not after a permission or other error.
    FILE* f = fopen(resolved, "r+be");
    if (f == NULL && errno == ENOENT)
        f = fopen(resolved, "w+be");
    if (f == NULL) {
        wrintf("Failed to open %s", resolved);
        return -2;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        wrintf("Failed to open %s", resolved);
        return -2;
    }
    store->file = f;
    store->size = (uint64_t)st.st_size;
    store->position = 0;
    wrintf("FileEEPROM_Open(%s): Size %llu bytes\r\n", resolved, (unsigned long long)store->size);
    // 1 tells the caller that the store is empty, either newly created or of zero length; it is a
    // success.
    return store->size == 0 ? 1 : 0;
}

int FileEEPROM_Initialize(FileEEPROM* store, const char* path)
{
    if (store == NULL)
        return -2;
    // All fields are set before anything can fail, so FileEEPROM_Dispose works after any failure
    // below. Old values are overwritten without being released, so a store in use must be disposed
    // of first.
    store->path = NULL;
    store->file = NULL;
    store->size = 0;
    store->position = 0;
    if (path == NULL)
        return -2;
    size_t n = strlen(path) + 1;
    store->path = (char*)WAllocator_Alloc(n);
    if (store->path == NULL)
        return -1;
    memcpy(store->path, path, n);
    return FileEEPROM_Open(store);
}

int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out)
{
    if (out == NULL)
        return -2;
    FileEEPROM* store = (FileEEPROM*)WAllocator_Calloc(sizeof(FileEEPROM));
    if (store == NULL)
        return -1;
    int r = FileEEPROM_Initialize(store, path);
    // Only negative results are failures; 1 for an empty store is passed on along with the store.
    // On failure *out is not touched.
    if (r < 0) {
        FileEEPROM_Dispose(store);
        WAllocator_Free(store);
        return r;
    }
    *out = store;
    return r;
}

int FileEEPROM_Flush(FileEEPROM* store)
{
    if (store == NULL || store->file == NULL)
        return -1;
    if (File_FaultInjected(FILE_FAULT_EEPROM_SYNC, store->path))
        return -1;
    // Stdio's buffer must reach the system first, since fsync knows nothing of bytes still held in
    // the stream.
    if (fflush(store->file) != 0)
        return -1;
    return fsync(fileno(store->file)) == 0 ? 0 : -1;
}

// Keeps path, so FileEEPROM_Open can open the store again.
void FileEEPROM_Close(FileEEPROM* store)
{
    if (store == NULL || store->file == NULL)
        return;
    fflush(store->file);
    fclose(store->file);
    store->file = NULL;
}

int FileEEPROM_SetPosition(FileEEPROM* store, uint64_t address)
{
    // The address becomes a signed offset, so the upper half of the unsigned range is refused.
    if (store == NULL || store->file == NULL || address > (uint64_t)INT64_MAX)
        return -1;
    clearerr(store->file);
    // Also needed when the position is already right: a stream open for update requires a seek
    // between a read and a following write.
    if (fseeko(store->file, (off_t)address, SEEK_SET) != 0)
        return -1;
    store->position = (int64_t)address;
    return 0;
}

// n zero bytes at the position, at most 16 per write.
static int FileEEPROM_WriteZeros(FileEEPROM* store, uint64_t n)
{
    // One shared block serves any length; 20 bytes go as 16 and 4.
    static const uint8_t zeros[16] = {};
    while (n > 0) {
        size_t chunk = n < sizeof(zeros) ? (size_t)n : sizeof(zeros);
        size_t w = fwrite(zeros, 1, chunk, store->file);
        if (w == 0)
            return -2;
        n -= w;
        store->position += (int64_t)w;
    }
    return 0;
}

// Does the work without asking the fault hook, so a write that first fills a gap is asked about
// once, not twice.
static int FileEEPROM_FormatRange(FileEEPROM* store, uint64_t address, uint64_t n)
{
    if (store == NULL || store->file == NULL)
        return -1;
    if (FileEEPROM_SetPosition(store, address) != 0)
        return -2;
    if (FileEEPROM_WriteZeros(store, n) != 0)
        return -2;
    FileEEPROM_Flush(store);
    // Above 0 a format is a part of the store, which must not forget the
    // data it holds beyond the formatted range.
    if (address == 0)
        store->size = n;
    else if (address + n > store->size)
        store->size = address + n;
    return 0;
}

int FileEEPROM_Format(FileEEPROM* store, uint64_t address, uint32_t n)
{
    if (store != NULL && store->file != NULL && File_FaultInjected(FILE_FAULT_EEPROM_WRITE, store->path))
        return -2;
    return FileEEPROM_FormatRange(store, address, n);
}

int64_t FileEEPROM_Read(FileEEPROM* store, uint64_t address, void* buf, uint32_t n)
{
    if (store == NULL || store->file == NULL)
        return -1;
    if (buf == NULL)
        return -4;
    // Clears the whole buffer up front, so the part beyond a short read is zeros.
    memset(buf, 0, n);
    // The cached size may be behind the file, so it is looked up again before the address is
    // refused.
    if (address >= store->size) {
        struct stat st;
        if (fflush(store->file) != 0 || fstat(fileno(store->file), &st) != 0)
            return -2;
        store->size = (uint64_t)st.st_size;
        if (address >= store->size)
            return -2;
    }
    uint64_t want = n;
    // The address is below the size here, so the subtraction cannot wrap. With size 100, address
    // 90 and n 20, 10 bytes are read and 10 is returned.
    if (want > store->size - address)
        want = store->size - address;
    if (FileEEPROM_SetPosition(store, address) != 0)
        return -4;
    uint64_t got = 0;
    int idle = 0;
    while (got < want) {
        size_t r = fread((uint8_t*)buf + got, 1, (size_t)(want - got), store->file);
        got += r;
        store->position += (int64_t)r;
        if (r > 0) {
            idle = 0;
            continue;
        }
        if (feof(store->file))
            break;
        if (ferror(store->file))
            return -4;
        if (++idle >= FILEEEPROM_IDLE_TRIES)
            return -3;
    }
    return (int64_t)got;
}

int64_t FileEEPROM_Write(FileEEPROM* store, uint64_t address, const void* data, uint32_t n)
{
    if (store == NULL || store->file == NULL) {
        wrintf("FileEEPROM_Write failed: File not opened!");
        return -1;
    }
    if (File_FaultInjected(FILE_FAULT_EEPROM_WRITE, store->path))
        return -3;
    // Writing beyond the end fills the gap with zeros first: with size 100 and address 120, bytes
    // 100 to 119 are zeroed and the size becomes 120.
    if (store->size < address) {
        if (FileEEPROM_FormatRange(store, store->size, address - store->size) != 0)
            return -2;
        store->size = address;
    }
    if (FileEEPROM_SetPosition(store, address) != 0)
        return -3;
    static const uint8_t zeros[16] = {};
    uint64_t done = 0;
    int idle = 0;
    while (done < n) {
        // NULL data means zeros. They come from a 16-byte block, so the chunk is limited to that,
        // while real data is offered whole.
        const uint8_t* from = data != NULL ? (const uint8_t*)data + done : zeros;
        uint64_t left = n - done;
        size_t chunk = data != NULL ? (size_t)left : (left < sizeof(zeros) ? (size_t)left : sizeof(zeros));
        size_t w = fwrite(from, 1, chunk, store->file);
        done += w;
        store->position += (int64_t)w;
        if (w > 0)
            continue;
        if (ferror(store->file))
            return -3;
        if (++idle >= FILEEEPROM_IDLE_TRIES)
            return -2;
    }
    // The size only grows here; a write inside the store leaves it alone.
    if (address + done > store->size)
        store->size = address + done;
    // Hands the bytes to the system but does not sync; to outlast a power cut they need
    // FileEEPROM_Flush.
    if (fflush(store->file) != 0)
        return -3;
    return (int64_t)done;
}

// Releases the stream and the path but not the structure, which may be the caller's own. With path
// NULL, FileEEPROM_Open refuses the store until it is initialized again.
void FileEEPROM_Dispose(FileEEPROM* store)
{
    if (store == NULL)
        return;
    FileEEPROM_Close(store);
    WAllocator_Free(store->path);
    store->path = NULL;
}

// Counterpart of FileEEPROM_InitializePtr: frees the structure too and clears the caller's
// pointer, so a second call does nothing.
void FileEEPROM_DisposePtr(FileEEPROM** store)
{
    if (store == NULL || *store == NULL)
        return;
    FileEEPROM_Dispose(*store);
    WAllocator_Free(*store);
    *store = NULL;
}
