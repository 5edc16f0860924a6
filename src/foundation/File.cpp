/*
 * Gives the program its file access over stdio streams: opening, sized reads and writes,
 * big-endian values, MD5 hashing, renaming, copying, removal and crash-proof rewriting. A path is
 * first turned into a resolved buffer on the caller's stack, and the system calls then work on
 * that buffer, so a path that does not fit stops before the file system is touched. Two statics
 * are shared by the whole module without a lock: the device identifier, which decides what removal
 * spares, and the fault hook, which is asked ahead of selected steps. Atomic rewrites depend on a
 * strict order of write, flush, sync, rename and folder sync.
 */
#include "foundation/File.h"

#include "foundation/Folder.h"
#include "foundation/Hex.h"
#include "foundation/MD5.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Length of an identifier in text form, 8-4-4-4-12 digits with four dashes. Protected names are
// compared over exactly this many characters.
constexpr size_t FILE_IDENTIFIER_LENGTH = 36;

// One byte more than the identifier for the NUL. An empty string here means that no identifier is
// set.
static char g_FileDeviceIdentifier[FILE_IDENTIFIER_LENGTH + 1];
static File_FaultHook g_FileFaultHook = NULL;

void File_SetFaultHook(File_FaultHook hook)
{
    g_FileFaultHook = hook;
}

// Turns whatever non-zero value the hook gives into 1; without a hook no step is made to fail.
static int File_Fault(FileFault point, const char* path)
{
    return g_FileFaultHook != NULL && g_FileFaultHook(point, path) != 0;
}

int File_FaultInjected(FileFault point, const char* path)
{
    return File_Fault(point, path);
}

int File_SetDeviceIdentifier(const char* text)
{
    if (text == NULL || text[0] == '\0') {
        g_FileDeviceIdentifier[0] = '\0';
        return 0;
    }
    // The scan stops at 37 characters, so an overlong text is noticed without reading it to its
    // end. With n at most 36, the copy of n + 1 bytes takes the NUL along and just fills the
    // buffer.
    size_t n = strnlen(text, FILE_IDENTIFIER_LENGTH + 1);
    if (n > FILE_IDENTIFIER_LENGTH)
        return -1;
    memcpy(g_FileDeviceIdentifier, text, n + 1);
    return 0;
}

// The pointer leads to the module's own buffer, so a later File_SetDeviceIdentifier changes the
// text behind it.
const char* File_GetDeviceIdentifier(void)
{
    return g_FileDeviceIdentifier[0] != '\0' ? g_FileDeviceIdentifier : NULL;
}

// Compares only the first 36 characters, so a suffix does not matter: "<id>.public" and
// "<id>.pass" both match. A name that ends sooner differs at its NUL, which also ends the
// comparison.
static int File_NameIsProtected(const char* name)
{
    if (strncmp(name, FILE_KEY_SERVICE_IDENTIFIER, FILE_IDENTIFIER_LENGTH) == 0)
        return 1;
    const char* id = File_GetDeviceIdentifier();
    // Only a whole identifier protects: a short one would spare unrelated files.
    return id != NULL && strlen(id) == FILE_IDENTIFIER_LENGTH &&
           strncmp(name, id, FILE_IDENTIFIER_LENGTH) == 0;
}

// The name part as the unit always named its key files: everything after the
// first '/' of the path as given ("certs/<id>.public", "<id>.pass").
static int File_IsProtectedAsGiven(const char* path)
{
    if (strlen(path) < FILE_IDENTIFIER_LENGTH)
        return 0;
    // Cuts at the first slash, not the last: "certs/<id>.pass" is compared from "<id>", while
    // "a/certs/<id>.pass" is compared from "certs/" and is left to the check of the resolved path.
    const char* slash = strchr(path, '/');
    return File_NameIsProtected(slash != NULL ? slash + 1 : path);
}

// The last component of the resolved path, so that "./certs/<id>.public",
// "certs//<id>.public" or a walk from "." cannot reach a key file.
static int File_IsProtectedResolved(const char* resolved)
{
    // Finds the last component by walking back from the end. For "/a/bc//" the length 7 shrinks to
    // 5 past the trailing slashes, then start stops at 3, which leaves "bc".
    size_t n = strlen(resolved);
    while (n > 0 && resolved[n - 1] == '/')
        n--;
    size_t start = n;
    while (start > 0 && resolved[start - 1] != '/')
        start--;
    // Fewer than 36 characters cannot hold an identifier.
    if (n - start < FILE_IDENTIFIER_LENGTH)
        return 0;
    return File_NameIsProtected(resolved + start);
}

int File_IsProtected(const char* path)
{
    if (path == NULL)
        return 0;
    char resolved[FOLDER_PATH_SIZE];
    if (File_IsProtectedAsGiven(path))
        return 1;
    // A path that cannot be resolved counts as unprotected here, but only after the name as given
    // has been checked.
    if (Folder_ResolvePath(path, resolved, sizeof(resolved)) != 0)
        return 0;
    return File_IsProtectedResolved(resolved);
}

// Common gate for paths: gives 0 only for a non-empty resolved path. The buffer must hold
// FOLDER_PATH_SIZE bytes, since that size is passed on whatever the caller has.
static int File_Resolve(const char* path, char out[FOLDER_PATH_SIZE])
{
    int r = Folder_ResolvePath(path, out, FOLDER_PATH_SIZE);
    // Only the result for an overlong path is logged, and the text is cut to 64 characters to keep
    // the log line short.
    if (r == -2)
        wrintf("Path refused, longer than %u characters: \"%.64s...\"\r\n",
               (unsigned)(FOLDER_PATH_SIZE - 1), path);
    return r == 0 && out[0] != '\0' ? 0 : -1;
}

// fopen with close-on-exec. The open itself does not wait: a FIFO in place
// of a settings file or the log (no writer, no reader) would otherwise block
// the program for ever; reading it then gives end of file, writing fails.
// Once open, the descriptor blocks as fopen's would.
static FILE* File_OpenResolved(const char* resolved, const char* mode)
{
    // Mode strings of 16 characters or more are refused before they are searched.
    if (strnlen(mode, 16) == 16)
        return NULL;
    int plus = strchr(mode, '+') != NULL;
    int flags;
    // The stdio mode is translated to open flags by hand because fdopen neither creates nor
    // truncates a file. "w+" becomes O_RDWR | O_CREAT | O_TRUNC, for example.
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return NULL;
    }
    if (strchr(mode, 'x') != NULL)
        flags |= O_EXCL;
    int fd = open(resolved, flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return NULL;
    // The current flags are read first so that only O_NONBLOCK is taken away; O_APPEND from an "a"
    // mode has to survive.
    int status = fcntl(fd, F_GETFL);
    FILE* f = status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0 ? fdopen(fd, mode) : NULL;
    if (f == NULL) {
        // close may change errno, and callers should see why the open failed.
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int File_Open(FILE** file, const char* path, const char* mode)
{
    char resolved[FOLDER_PATH_SIZE];
    if (file == NULL || mode == NULL || File_Resolve(path, resolved) != 0)
        return -1;
    if ((strchr(mode, 'w') != NULL || strchr(mode, 'a') != NULL) && File_Fault(FILE_FAULT_OPEN_WRITE, resolved))
        return -1;
    FILE* f = File_OpenResolved(resolved, mode);
    if (f == NULL)
        return -1;
    *file = f;
    return 0;
}

// Has its own open sequence instead of using File_OpenResolved, because the mode must be 0600 in
// the very call that creates the file. Tightening it afterwards would leave a moment in which
// others could open it.
int File_OpenSecret(FILE** file, const char* path, const char* mode)
{
    char resolved[FOLDER_PATH_SIZE];
    if (file == NULL || mode == NULL || File_Resolve(path, resolved) != 0)
        return -1;
    int plus = strchr(mode, '+') != NULL;
    int flags;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    // "r+" counts as writing too, so it passes the fault hook and has its mode set.
    int writes = mode[0] != 'r' || plus;
    if (writes && File_Fault(FILE_FAULT_OPEN_WRITE, resolved))
        return -1;
    // The umask can only take bits away from 0600, so a new file is never wider than that.
    int fd = open(resolved, flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // An existing file keeps its mode through open; one that is written to
    // gets the secret's mode too. Reading works whatever the mode.
    if (writes && fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    FILE* f = fdopen(fd, mode);
    if (f == NULL) {
        close(fd);
        return -1;
    }
    *file = f;
    return 0;
}

// The stream is closed even when the flush fails, so the handle must not be used again whatever
// the result.
int File_Close(FILE* file)
{
    if (file == NULL)
        return 0;
    int r = fflush(file);
    if (fclose(file) != 0)
        r = -1;
    return r == 0 ? 0 : -1;
}

int File_SetPosition(FILE* file, int64_t offset)
{
    if (file == NULL)
        return -1;
    return fseeko(file, (off_t)offset, SEEK_SET) == 0 ? 0 : -1;
}

// Takes the size from the descriptor, then rewinds. File_ReadAll and File_LoadString count on that
// rewind; a caller in the middle of a file must save its position first.
int64_t File_GetSize(FILE* file)
{
    if (file == NULL)
        return -1;
    // Written data still in the stream's buffer counts.
    fflush(file);
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return -1;
    if (fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    return (int64_t)st.st_size;
}

// Bytes that arrive before an error or the end are handed over first. Only a call that gets
// nothing tells the two apart, through its result and errno.
int64_t File_Read(FILE* file, void* buf, size_t n)
{
    if (file == NULL || buf == NULL) {
        errno = -2;
        return -1;
    }
    size_t r = fread(buf, 1, n, file);
    if (r > 0)
        return (int64_t)r;
    if (ferror(file)) {
        // The error mark is cleared so that a later call can try again, as File_ReadAll does.
        clearerr(file);
        errno = -2;
        return -1;
    }
    errno = -7;
    return 0;
}

int64_t File_ReadAll(FILE* file, void* buf, size_t max)
{
    if (buf == NULL)
        return 1;
    int64_t size = File_GetSize(file);
    if (size < 0)
        return -1;
    // Both values are widened to 64 bits, so a file larger than size_t can express is still cut
    // correctly to max.
    uint64_t want = (uint64_t)size < (uint64_t)max ? (uint64_t)size : (uint64_t)max;
    uint64_t got = 0;
    int idle = 0;
    while (got < want) {
        // An error (-1) and an early end (0) are treated alike: both count as an empty read, and
        // any byte that arrives starts the count afresh. A file that shrinks after its size was
        // taken therefore ends in -2.
        int64_t r = File_Read(file, (uint8_t*)buf + got, (size_t)(want - got));
        if (r > 0) {
            got += (uint64_t)r;
            idle = 0;
        } else if (++idle > 11) { // the first empty read and 11 retries
            return -2;
        }
    }
    return (int64_t)got;
}

char* File_LoadString(const char* path)
{
    FILE* f = NULL;
    if (File_Open(&f, path, "r") != 0)
        return NULL;
    int64_t size = File_GetSize(f);
    // Leaves room for the NUL: at SIZE_MAX the size + 1 below would wrap to 0.
    if (size < 0 || (uint64_t)size >= (uint64_t)SIZE_MAX) {
        File_Close(f);
        return NULL;
    }
    char* text = (char*)WAllocator_Alloc((size_t)size + 1);
    if (text == NULL) {
        File_Close(f);
        return NULL;
    }
    // An empty file skips the read and gives "", not NULL.
    int64_t got = size > 0 ? File_ReadAll(f, text, (size_t)size) : 0;
    File_Close(f);
    // Catches both the negative results and a short count, so a partly read text is never handed
    // out.
    if (got != size) {
        WAllocator_Free(text);
        return NULL;
    }
    text[size] = '\0';
    return text;
}

// Goes on after a partial write from where it stopped. With n of 0 nothing is written and the
// result is 0, even when bytes is NULL.
int64_t File_WriteAll(FILE* file, const void* bytes, size_t n)
{
    if (file == NULL || (bytes == NULL && n > 0))
        return -1;
    size_t done = 0;
    while (done < n) {
        size_t w = fwrite((const uint8_t*)bytes + done, 1, n - done, file);
        if (w == 0)
            return -1;
        done += w;
    }
    return (int64_t)n;
}

int File_WriteString(FILE* file, const char* text)
{
    if (text == NULL)
        return -1;
    // The NUL goes into the file as well, so "ab" takes 3 bytes and gives 3.
    size_t n = strlen(text) + 1;
    // The count is returned as an int, so longer texts are refused before anything is written.
    if (n > (size_t)INT32_MAX)
        return -1;
    return File_WriteAll(file, text, n) == (int64_t)n ? (int)n : -1;
}

int File_ReadString(FILE* file, char* buf, size_t n)
{
    if (buf == NULL || file == NULL || n > (size_t)INT32_MAX)
        return -1;
    // Reads by count and does not stop at a NUL. After File_WriteString of "ab", n must be 3 to
    // take just that text; a larger n also takes in whatever follows it.
    size_t r = fread(buf, 1, n, file);
    // With n bytes read this writes buf[n], which is why the buffer needs n + 1 bytes. An n of 0
    // gives an empty text and 0.
    buf[r] = '\0';
    if (r == 0 && n > 0)
        return -1;
    return (int)r;
}

// Typed values go through the big-endian helpers, so the file reads the
// same on either byte order.
template <typename T>
static int File_WriteValue(FILE* file, T value, int (*encode)(const T*, void*))
{
    // Eight bytes hold the widest value, a 64-bit integer or a double. The helper's return value
    // decides how many of them are written.
    uint8_t b[8];
    int n = encode(&value, b);
    if (file == NULL || fwrite(b, 1, (size_t)n, file) != (size_t)n)
        return -1;
    return n;
}

// Reads exactly sizeof(T) bytes before decoding. A short read leaves *value as it was, though the
// stream has moved past the bytes it did get.
template <typename T>
static int File_ReadValue(FILE* file, T* value, int (*decode)(const void*, T*))
{
    uint8_t b[8];
    if (file == NULL || value == NULL || fread(b, 1, sizeof(T), file) != sizeof(T))
        return -1;
    return decode(b, value);
}

// The value's type and its helper must agree, as T is deduced from both. File_WriteUInt16 with
// 0x1234 puts the bytes 12 34 in the file and gives 2.
int File_WriteUInt8(FILE* file, uint8_t value) { return File_WriteValue(file, value, Memory_UInt8ToBuffer); }
int File_WriteInt8(FILE* file, int8_t value) { return File_WriteValue(file, value, Memory_Int8ToBuffer); }
int File_WriteUInt16(FILE* file, uint16_t value) { return File_WriteValue(file, value, Memory_UInt16ToBuffer); }
int File_WriteInt16(FILE* file, int16_t value) { return File_WriteValue(file, value, Memory_Int16ToBuffer); }
int File_WriteUInt32(FILE* file, uint32_t value) { return File_WriteValue(file, value, Memory_UInt32ToBuffer); }
int File_WriteInt32(FILE* file, int32_t value) { return File_WriteValue(file, value, Memory_Int32ToBuffer); }
int File_WriteUInt64(FILE* file, uint64_t value) { return File_WriteValue(file, value, Memory_UInt64ToBuffer); }
int File_WriteInt64(FILE* file, int64_t value) { return File_WriteValue(file, value, Memory_Int64ToBuffer); }
int File_WriteFloat(FILE* file, float value) { return File_WriteValue(file, value, Memory_Float32ToBuffer); }
int File_WriteDouble(FILE* file, double value) { return File_WriteValue(file, value, Memory_Double64ToBuffer); }

int File_ReadUInt8(FILE* file, uint8_t* value) { return File_ReadValue(file, value, Memory_ParseUInt8); }
int File_ReadInt8(FILE* file, int8_t* value) { return File_ReadValue(file, value, Memory_ParseInt8); }
int File_ReadUInt16(FILE* file, uint16_t* value) { return File_ReadValue(file, value, Memory_ParseUInt16); }
int File_ReadInt16(FILE* file, int16_t* value) { return File_ReadValue(file, value, Memory_ParseInt16); }
int File_ReadUInt32(FILE* file, uint32_t* value) { return File_ReadValue(file, value, Memory_ParseUInt32); }
int File_ReadInt32(FILE* file, int32_t* value) { return File_ReadValue(file, value, Memory_ParseInt32); }
int File_ReadUInt64(FILE* file, uint64_t* value) { return File_ReadValue(file, value, Memory_ParseUInt64); }
int File_ReadInt64(FILE* file, int64_t* value) { return File_ReadValue(file, value, Memory_ParseInt64); }
int File_ReadFloat(FILE* file, float* value) { return File_ReadValue(file, value, Memory_ParseFloat32); }
int File_ReadDouble(FILE* file, double* value) { return File_ReadValue(file, value, Memory_ParseDouble64); }

// An open file takes precedence over path. Here file stays NULL when the function opens its own
// stream in f, and finish uses that to choose between closing and restoring the position.
int File_Hash(FILE* file, const char* path, uint8_t digest[16])
{
    FILE* f = file;
    if (digest == NULL)
        return -1;
    if (f == NULL) {
        if (path == NULL)
            return -1;
        if (File_Open(&f, path, "rb") != 0)
            return -2;
    }
    // The caller's handle comes back where it was; one opened here is closed.
    off_t saved = ftello(f);
    auto finish = [&](int result) {
        if (file == NULL)
            fclose(f);
        else if (saved >= 0)
            fseeko(f, saved, SEEK_SET);
        return result;
    };
    // A stream that cannot seek, such as a pipe, ends here, before any of its data is consumed.
    if (saved < 0 || fseeko(f, 0, SEEK_SET) != 0)
        return finish(-3);
    MD5_Context ctx;
    MD5_Init(&ctx);
    uint8_t piece[8192];
    for (;;) {
        size_t n = fread(piece, 1, sizeof(piece), f);
        if (n > 0)
            MD5_Update(&ctx, piece, n);
        // fread gives less than a full piece only at the end or on an error. A file of 10000 bytes
        // takes pieces of 8192 and 1808; one of exactly 8192 needs a second read that gives 0.
        if (n < sizeof(piece)) {
            if (ferror(f)) {
                clearerr(f);
                // The context is finished into the scratch buffer, so digest keeps its old content
                // after a read error.
                MD5_Final(piece, &ctx);
                return finish(-5);
            }
            break;
        }
    }
    MD5_Final(digest, &ctx);
    clearerr(f);
    return finish(0);
}

// hexText wins when both it and digest are given. Text that does not parse to 16 bytes, or neither
// of the two, counts as different (1) and not as a failure to hash.
int File_Validate(FILE* file, const uint8_t* digest, const char* hexText)
{
    uint8_t actual[16];
    if (file == NULL || File_Hash(file, NULL, actual) != 0)
        return -1;
    uint8_t expected[16];
    if (hexText != NULL) {
        if (hex_parse(hexText, strlen(hexText), expected, sizeof(expected)) != (int)sizeof(expected))
            return 1;
    } else if (digest != NULL) {
        memcpy(expected, digest, sizeof(expected));
    } else {
        return 1;
    }
    return memcmp(actual, expected, sizeof(expected)) == 0 ? 0 : 1;
}

// Expects paths that are already resolved. rename replaces an existing target in one step, but it
// does not work across file systems, and there is no fallback to copying.
static int File_RenameResolved(const char* from, const char* to)
{
    wrintf("Renaming file: \"%s\" to \"%s\"\r\n", from, to);
    if (rename(from, to) != 0) {
        wrintf("Rename failed: %s\r\n", strerror(errno));
        return -1;
    }
    return 0;
}

int File_Rename(const char* from, const char* to)
{
    char a[FOLDER_PATH_SIZE];
    char b[FOLDER_PATH_SIZE];
    if (File_Resolve(from, a) != 0 || File_Resolve(to, b) != 0) {
        wrintf("Rename failed: %s\r\n", "path refused");
        return -1;
    }
    return File_RenameResolved(a, b);
}

int File_Move(const char* from, const char* to)
{
    return File_Rename(from, to);
}

// Order matters: the source is opened before the destination is touched, so a missing source
// changes nothing. The old destination is then moved aside, and the new file is written under the
// real name.
int File_Copy(const char* from, const char* to)
{
    char source[FOLDER_PATH_SIZE];
    char destination[FOLDER_PATH_SIZE];
    // Four more bytes make room for ".tmp" after the longest resolved path.
    char backup[FOLDER_PATH_SIZE + 4];
    if (File_Resolve(from, source) != 0 || File_Resolve(to, destination) != 0)
        return -1;
    snprintf(backup, sizeof(backup), "%s%s", destination, ".tmp");

    FILE* in = File_OpenResolved(source, "r");
    if (in == NULL)
        return -1;

    struct stat st;
    // lstat looks at the entry itself, so a dangling symbolic link also counts as existing.
    int existed = lstat(destination, &st) == 0;
    // Tried even when there is no destination; the failure is then logged, but the copy goes on.
    // An earlier backup of the same name is replaced.
    int backedUp = File_RenameResolved(destination, backup) == 0;
    if (existed && !backedUp) {
        // Opening with "w" would destroy the only copy of the old file.
        fclose(in);
        return -2;
    }

    wrintf("Copying file: \"%s\" to \"%s\"\r\n", source, to);
    FILE* out = NULL;
    // The source is read through its open descriptor, so copying a file onto itself still finds
    // the old content, by now under the backup name.
    if (!File_Fault(FILE_FAULT_OPEN_WRITE, destination))
        out = File_OpenResolved(destination, "w");
    if (out == NULL) {
        fclose(in);
        // Without this the file being replaced (the program itself during an
        // update) would be left only under its backup name.
        if (backedUp)
            File_RenameResolved(backup, destination);
        return -2;
    }

    int result = 0;
    int64_t size = File_GetSize(in);
    if (size < 0)
        result = -4;
    uint8_t piece[8];
    // The amount is fixed here: bytes added to the source during the copy are not picked up.
    int64_t left = size;
    while (result == 0 && left > 0) {
        // The last piece is cut to what is left, so 20 bytes go as 8, 8 and 4.
        size_t want = left < (int64_t)sizeof(piece) ? (size_t)left : sizeof(piece);
        int64_t r = File_Read(in, piece, want);
        // The end of the file is an error here too, because left says that more bytes were
        // promised.
        if (r <= 0) {
            wrintf("Read from file \"%s\" failed! (%i)", source, (int)r);
            result = -4;
            break;
        }
        int64_t w = File_WriteAll(out, piece, (size_t)r);
        if (w <= 0) {
            wrintf("Write to file \"%s\" failed! (%i)", to, (int)w);
            result = -3;
            break;
        }
        left -= r;
    }
    fclose(in);
    // A copy is only done once it is on the storage device.
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) {
        // An earlier read or write error keeps its own code; a failed flush or sync is reported
        // only when it is the first.
        if (result == 0)
            wrintf("Write to file \"%s\" failed! (%i)", to, -1);
        if (result == 0)
            result = -3;
    }
    if (fclose(out) != 0 && result == 0)
        result = -3;

    if (result != 0) {
        wrintf("File_Copy failed, attempting to remove incomplete destination file: \"%s\"", to);
        // The incomplete file goes first, then the backup returns to its name. Without a previous
        // destination nothing is left at that path.
        unlink(destination);
        if (backedUp)
            File_RenameResolved(backup, destination);
    }
    return result;
}

int File_Remove(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (path == NULL || File_Resolve(path, resolved) != 0)
        return -1;
    // Both forms are needed: the name after the first slash as given, and the last component once
    // the path is resolved. Either match keeps the file.
    if (File_IsProtectedAsGiven(path) || File_IsProtectedResolved(resolved)) {
        wrintf("Preserving device specific file: \"%s\"\r\n", path);
        return 1;
    }
    wrintf("Removing file: \"%s\"\r\n", path);
    // remove() unlinks a symbolic link itself, never what it points to.
    return remove(resolved) == 0 ? 0 : -1;
}

int File_Executable(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (File_Resolve(path, resolved) != 0)
        return -1;
    // Replaces all permission bits, so group and others lose any access they had.
    return chmod(resolved, 0700) == 0 ? 0 : -1;
}

// The folder that holds path, for syncing the rename into it.
static int File_SyncFolderOf(const char* resolved)
{
    char folder[FOLDER_PATH_SIZE];
    const char* slash = strrchr(resolved, '/');
    // Three cases: "name" gives ".", "/name" gives "/", and "/a/b" gives "/a". The root needs its
    // own branch, since cutting at its slash would leave an empty path.
    if (slash == NULL) {
        memcpy(folder, ".", 2);
    } else if (slash == resolved) {
        memcpy(folder, "/", 2);
    } else {
        size_t n = (size_t)(slash - resolved);
        memcpy(folder, resolved, n);
        folder[n] = '\0';
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r == 0 ? 0 : -1;
}

// Carries the arguments of File_WriteAtomicEx through the writer's void pointer. It only borrows
// data and path, which must stay valid until the rewrite returns; path serves the fault hook
// alone.
struct FileAtomicData {
    const uint8_t* data;
    size_t size;
    const char* path;
};

static int File_AtomicWriteBuffer(FILE* file, void* context)
{
    FileAtomicData* d = (FileAtomicData*)context;
    size_t done = 0;
    while (done < d->size) {
        // Going by pieces of 4096 lets the hook stop a rewrite partway: 10000 bytes are asked
        // about three times, for 4096, 4096 and 1808.
        size_t n = d->size - done < 4096 ? d->size - done : 4096;
        if (File_Fault(FILE_FAULT_WRITE, d->path))
            return -1;
        if (File_WriteAll(file, d->data + done, n) != (int64_t)n)
            return -1;
        done += n;
    }
    return 0;
}

int File_WriteAtomicWith(const char* path, File_Writer writer, void* context, int flags)
{
    char target[FOLDER_PATH_SIZE];
    // The extra 8 bytes hold ".part".
    char temporary[FOLDER_PATH_SIZE + 8];
    if (writer == NULL || File_Resolve(path, target) != 0)
        return -1;
    snprintf(temporary, sizeof(temporary), "%s%s", target, ".part");

    mode_t mode = 0666;
    int secret = (flags & FILE_ATOMIC_SECRET) != 0;
    struct stat st;
    int keepMode = 0;
    if (secret)
        mode = 0600;
    else if (stat(target, &st) == 0) {
        // Takes the permission bits together with set-user-ID, set-group-ID and sticky, but not
        // the file type.
        mode = st.st_mode & 07777;
        keepMode = 1;
    }

    // A leftover from an earlier cut is replaced, never followed or reused
    // with its old mode.
    unlink(temporary);
    if (File_Fault(FILE_FAULT_OPEN_WRITE, temporary))
        return -2;
    // O_EXCL makes the open fail if something has taken the name again since the unlink, and
    // O_NOFOLLOW refuses a link there.
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        wrintf("Rewrite of \"%s\" failed: %s\r\n", target, strerror(errno));
        return -2;
    }
    // The umask has trimmed the mode given to open. With umask 022 an existing 0664 would come out
    // as 0644; fchmod brings 0664 back. A new ordinary target is left out so that the umask
    // applies to it.
    if ((secret || keepMode) && fchmod(fd, mode) != 0) {
        close(fd);
        unlink(temporary);
        return -2;
    }
    FILE* f = fdopen(fd, "w");
    if (f == NULL) {
        close(fd);
        unlink(temporary);
        return -2;
    }

    int result = 0;
    // ferror catches a failed write that the writer itself did not report.
    if (writer(f, context) != 0 || fflush(f) != 0 || ferror(f))
        result = -3;
    // The content must be on the device before the rename. The other way round, a power cut could
    // leave the target's name on a file whose data never arrived.
    if (result == 0 && (File_Fault(FILE_FAULT_SYNC, target) || fsync(fileno(f)) != 0))
        result = -4;
    // Closed on every path so that the descriptor is not leaked; its failure counts only if
    // nothing went wrong before.
    if (fclose(f) != 0 && result == 0)
        result = -3;
    if (result == 0 && (File_Fault(FILE_FAULT_RENAME, target) || rename(temporary, target) != 0))
        result = -5;
    if (result != 0) {
        wrintf("Rewrite of \"%s\" failed: %i\r\n", target, result);
        unlink(temporary);
        return result;
    }
    // From here on the new content is already visible under the target's name, so -6 must not be
    // taken to mean that the old content is still there.
    if (File_SyncFolderOf(target) != 0) {
        wrintf("Rewrite of \"%s\": folder not synced\r\n", target);
        return -6;
    }
    return 0;
}

int File_WriteAtomicEx(const char* path, const void* data, size_t size, int flags)
{
    // NULL is accepted with a size of 0, which rewrites the target as an empty file.
    if (data == NULL && size > 0)
        return -3;
    FileAtomicData d = {(const uint8_t*)data, size, path};
    return File_WriteAtomicWith(path, File_AtomicWriteBuffer, &d, flags);
}

int File_WriteAtomic(const char* path, const void* data, size_t size)
{
    return File_WriteAtomicEx(path, data, size, 0);
}
