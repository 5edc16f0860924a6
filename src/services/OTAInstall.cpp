/*
 * Puts a downloaded program in place of the running one and can take it back. Install checks the
 * ".new" file against its MD5, keeps the current program as ".old", renames the new one over it
 * and writes a marker file. While that marker stands the install is on trial: Confirm ends it by
 * deleting ".old" and the marker, Rollback by renaming ".old" back and recording the version as
 * skipped. WorkerReplaced and ExecFailed lead to Rollback. State passes between calls through
 * these files, apart from one counter held in memory.
 */
#include "services/OTAInstall.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/File.h"
#include "foundation/Hex.h"
#include "foundation/MD5.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lives in process memory while the marker is a file, so a Confirm made in another process cannot
// reset it. WorkerReplaced therefore zeroes it itself when it finds no readable marker.
int g_replacedWorkers = 0; // in the supervisor: workers replaced while a marker stood

// A path that does not fit is refused rather than cut, since a cut path would name another file:
// "/opt/app" with ".new" is 12 characters and needs a size of at least 13.
int WithSuffix(const char* program, const char* suffix, char* out, size_t size)
{
    if (program == nullptr || program[0] == '\0' || out == nullptr)
        return -1;
    int n = snprintf(out, size, "%s%s", program, suffix);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

// The folder of path synced, so that a rename in it survives a power cut.
int SyncFolderOf(const char* path)
{
    char folder[OTAINSTALL_PATH_SIZE];
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        folder[0] = '.';
        folder[1] = '\0';
    } else {
        // "/opt/app" gives n = 4 and "/opt"; "/app" has its slash at the start, so one character
        // is kept and the folder is "/" instead of an empty string.
        size_t n = slash == path ? 1 : (size_t)(slash - path);
        if (n >= sizeof(folder))
            return -1;
        memcpy(folder, path, n);
        folder[n] = '\0';
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r == 0 ? 0 : -1;
}

// Reads from the descriptor's current offset to the end, so it needs a freshly opened one. On a
// read error the digest is still written but covers only part of the file; only a 0 return makes
// it usable.
int HashFd(int fd, uint8_t digest[16])
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    // Static to keep 64 KiB off the stack, which also means that two calls must not overlap.
    static uint8_t piece[65536];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof(piece));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            MD5_Final(digest, &ctx);
            return -1;
        }
        MD5_Update(&ctx, piece, (size_t)n);
    }
    MD5_Final(digest, &ctx);
    return 0;
}

// A synced copy of from at to (a new file, mode given): 0, -1.
int CopySynced(const char* from, const char* to, mode_t mode)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    // O_EXCL makes this fail if the name exists, so the caller has to unlink an older copy first.
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        close(in);
        return -1;
    }
    static uint8_t piece[65536];
    int result = 0;
    for (;;) {
        ssize_t n = read(in, piece, sizeof(piece));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = -1;
            break;
        }
        // write may take fewer bytes than asked, so the rest is offered again; a result of 0
        // counts as an error, or the loop might never end.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, piece + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                result = -1;
                break;
            }
            done += w;
        }
        if (result != 0)
            break;
    }
    // The mode given to open is reduced by the umask, so it is set again here, before the sync.
    if (result == 0 && (fchmod(out, mode) != 0 || fsync(out) != 0))
        result = -1;
    close(in);
    if (close(out) != 0)
        result = -1;
    // A partial copy must not stay behind, where it could later be taken for a whole program.
    if (result != 0)
        unlink(to);
    return result;
}

void RemoveMarker(void) { File_Remove(OTAINSTALL_MARKER_FILE); }

} // namespace

// Exactly 32 hex digits, either half of a pair failing the whole: "a3" becomes 10 * 16 + 3 = 163.
// Decoding goes to a local array, so out is untouched on failure.
int OTAInstall_ParseDigest(const char* text, size_t length, uint8_t out[16])
{
    if (text == nullptr || length != 32)
        return -1;
    uint8_t digest[16];
    for (size_t i = 0; i < 16; i++) {
        int high = hex_digitValue(text[2 * i]), low = hex_digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return -1;
        digest[i] = (uint8_t)(high * 16 + low);
    }
    memcpy(out, digest, 16);
    return 0;
}

int OTAInstall_NewPath(const char* program, char* out, size_t size) { return WithSuffix(program, ".new", out, size); }
int OTAInstall_OldPath(const char* program, char* out, size_t size) { return WithSuffix(program, ".old", out, size); }

// -1 is no JSON object, -2 a version that is missing, no integer or outside 1 .. 4294967295, -3 a
// bad digest. out may be null to check only, and is written only on success.
int OTAInstall_ParseMarker(const char* text, size_t length, OTAInstallMarker* out)
{
    if (text == nullptr)
        return -1;
    json_error_t error;
    json_t* json = jansson_loadb(text, length, 0, &error);
    if (json == nullptr || !jansson_is_object(json)) {
        jansson_decref(json);
        return -1;
    }
    OTAInstallMarker m{};
    json_t* version = jansson_object_get(json, "version");
    json_int_t v = version != nullptr && jansson_is_integer(version) ? jansson_integer_value(version) : 0;
    if (v < 1 || v > (json_int_t)UINT32_MAX) {
        jansson_decref(json);
        return -2;
    }
    m.version = (uint32_t)v;
    json_t* md5 = jansson_object_get(json, "md5");
    const char* hex = md5 != nullptr && jansson_is_string(md5) ? jansson_string_value(md5) : nullptr;
    // hex points into the JSON tree, so it must be decoded before the tree is released.
    if (hex == nullptr || OTAInstall_ParseDigest(hex, jansson_string_length(md5), m.md5) != 0) {
        jansson_decref(json);
        return -3;
    }
    jansson_decref(json);
    if (out != nullptr)
        *out = m;
    return 0;
}

// 1 means no marker, -1 one that exists but does not parse, 0 a good one. Confirm and Rollback
// stop only at 1, so they also clear away a damaged marker; the other callers act on 0 alone.
int OTAInstall_ReadMarker(OTAInstallMarker* out)
{
    struct stat st;
    if (lstat(OTAINSTALL_MARKER_FILE, &st) != 0)
        return 1;
    char* text = File_LoadString(OTAINSTALL_MARKER_FILE);
    int r = text != nullptr ? OTAInstall_ParseMarker(text, strlen(text), out) : -1;
    WAllocator_Free(text);
    if (r != 0) {
        wrintf("OTAInstall: the install marker \"%s\" does not parse (%i); ignored\r\n", OTAINSTALL_MARKER_FILE, r);
        return -1;
    }
    return 0;
}

int OTAInstall_WriteMarker(const OTAInstallMarker* marker)
{
    if (marker == nullptr)
        return -1;
    char text[128];
    // With a ten-digit version and 32 hex digits the text is 67 characters, well within the
    // buffer.
    int n = snprintf(text, sizeof(text), "{\"version\": %u, \"md5\": \"%s\"}\n", (unsigned)marker->version,
                     hex_toString(marker->md5, 16));
    return File_WriteAtomic(OTAINSTALL_MARKER_FILE, text, (size_t)n);
}

// 0 stands for "nothing skipped" and is also the answer for a file that cannot be read, does not
// parse or holds a version out of range.
uint32_t OTAInstall_SkippedVersion(void)
{
    struct stat st;
    if (lstat(OTAINSTALL_SKIP_FILE, &st) != 0)
        return 0;
    char* text = File_LoadString(OTAINSTALL_SKIP_FILE);
    uint32_t version = 0;
    if (text != nullptr) {
        json_error_t error;
        json_t* json = jansson_loads(text, 0, &error);
        json_t* v = json != nullptr && jansson_is_object(json) ? jansson_object_get(json, "version") : nullptr;
        if (v != nullptr && jansson_is_integer(v) && jansson_integer_value(v) > 0 &&
            jansson_integer_value(v) <= (json_int_t)UINT32_MAX)
            version = (uint32_t)jansson_integer_value(v);
        jansson_decref(json);
        WAllocator_Free(text);
    }
    return version;
}

// Version 0 clears the record by removing its file; an absent file counts as cleared.
int OTAInstall_SetSkipped(uint32_t version)
{
    if (version == 0) {
        struct stat st;
        if (lstat(OTAINSTALL_SKIP_FILE, &st) == 0)
            File_Remove(OTAINSTALL_SKIP_FILE);
        return 0;
    }
    char text[64];
    int n = snprintf(text, sizeof(text), "{\"version\": %u}\n", (unsigned)version);
    return File_WriteAtomic(OTAINSTALL_SKIP_FILE, text, (size_t)n);
}

// The order of steps carries the safety: nothing touches the program's own path until the new file
// is verified, given its mode and synced, and the old program is kept. Once the paths are formed,
// failures up to the rename delete the ".new" file, so a later attempt starts without it.
int OTAInstall_Install(const char* program, const uint8_t md5[16], uint32_t version)
{
    char newPath[OTAINSTALL_PATH_SIZE], oldPath[OTAINSTALL_PATH_SIZE];
    if (OTAInstall_NewPath(program, newPath, sizeof(newPath)) != 0 ||
        OTAInstall_OldPath(program, oldPath, sizeof(oldPath)) != 0)
        return -1;
    if (md5 == nullptr || version == 0) {
        unlink(newPath);
        return -1;
    }
    struct stat self;
    if (stat(program, &self) != 0 || !S_ISREG(self.st_mode)) {
        wrintf("OTAInstall: the running program cannot be read (%i)\r\n", errno);
        unlink(newPath);
        return -1;
    }
    // The file is checked through the descriptor it is changed through, so
    // nothing can swap it between the check and the rename.
    int fd = open(newPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        wrintf("OTAInstall: no downloaded program to install\r\n");
        if (fd >= 0)
            close(fd);
        unlink(newPath);
        return -2;
    }
    uint8_t digest[16];
    if (HashFd(fd, digest) != 0 || memcmp(digest, md5, 16) != 0) {
        wrintf("OTAInstall: the downloaded program's MD5 does not match; not installed\r\n");
        close(fd);
        unlink(newPath);
        return -2;
    }
    // The program's own permission bits; no shell, no set-id bits.
    if (fchmod(fd, self.st_mode & 0777) != 0 || fsync(fd) != 0) {
        wrintf("OTAInstall: the downloaded program's mode was not set (%i)\r\n", errno);
        close(fd);
        unlink(newPath);
        return -3;
    }
    close(fd);
    // A leftover from an earlier install would make both link and the exclusive create in
    // CopySynced fail.
    unlink(oldPath);
    // A hard link keeps the current file under a second name without copying; the copy serves
    // where linking fails. Either way the program's path stays valid throughout.
    if (link(program, oldPath) != 0 && CopySynced(program, oldPath, self.st_mode & 0777) != 0) {
        wrintf("OTAInstall: the running program was not kept as \"%s\" (%i)\r\n", oldPath, errno);
        unlink(newPath);
        return -4;
    }
    // rename swaps the name in one step, so the path leads to either the old or the new program,
    // never to a partial one. The running process keeps its already opened file.
    if (rename(newPath, program) != 0) {
        wrintf("OTAInstall: the new program was not put in place (%i)\r\n", errno);
        unlink(newPath);
        unlink(oldPath);
        return -5;
    }
    if (SyncFolderOf(program) != 0)
        wrintf("OTAInstall: the program's folder was not synced (%i)\r\n", errno);
    OTAInstallMarker marker{};
    marker.version = version;
    memcpy(marker.md5, md5, 16);
    int w = OTAInstall_WriteMarker(&marker);
    if (w != 0) {
        // Without the marker nothing could take a broken program back.
        wrintf("OTAInstall: the install marker was not written (%i); the old program is put back\r\n", w);
        if (rename(oldPath, program) != 0)
            wrintf("OTAInstall: putting the old program back failed (%i)\r\n", errno);
        SyncFolderOf(program);
        return -6;
    }
    wrintf("OTAInstall: version %u installed; the previous program is kept as \"%s\"\r\n", (unsigned)version, oldPath);
    return 0;
}

// Returns 1 when no install is on trial. After a 0 there is nothing left to roll back to, so it
// belongs after the new program has proved itself.
int OTAInstall_Confirm(const char* program)
{
    OTAInstallMarker marker{};
    int r = OTAInstall_ReadMarker(&marker);
    if (r == 1)
        return 1;
    char oldPath[OTAINSTALL_PATH_SIZE];
    if (OTAInstall_OldPath(program, oldPath, sizeof(oldPath)) == 0)
        unlink(oldPath);
    RemoveMarker();
    g_replacedWorkers = 0;
    if (r == 0)
        wrintf("OTAInstall: version %u came up and reported; the previous program is removed\r\n",
               (unsigned)marker.version);
    return 0;
}

// Returns 1 without a marker, 0 with the previous program back, -1 if that failed. The rename uses
// up ".old", and the marker goes in both cases, so one install gets one rollback attempt.
int OTAInstall_Rollback(const char* program, const char* why)
{
    OTAInstallMarker marker{};
    int r = OTAInstall_ReadMarker(&marker);
    if (r == 1)
        return 1;
    char oldPath[OTAINSTALL_PATH_SIZE];
    struct stat st;
    int result = 0;
    if (OTAInstall_OldPath(program, oldPath, sizeof(oldPath)) != 0 || lstat(oldPath, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        wrintf("OTAInstall: %s, but there is no previous program to put back\r\n", why);
        result = -1;
    } else if (rename(oldPath, program) != 0) {
        wrintf("OTAInstall: %s; putting the previous program back failed (%i)\r\n", why, errno);
        result = -1;
    } else {
        SyncFolderOf(program);
        wrintf("OTAInstall: %s; the previous program is back in place\r\n", why);
    }
    // The skip is recorded only if the marker named a version and the old program really returned.
    if (r == 0 && result == 0)
        OTAInstall_SetSkipped(marker.version);
    RemoveMarker();
    g_replacedWorkers = 0;
    return result;
}

// With a marker for version 12 and a program reporting 11, 12 is recorded as skipped and 1
// returned. The marker and ".old" stay, so Confirm or Rollback can still finish the trial.
int OTAInstall_CheckRunningVersion(uint32_t running)
{
    OTAInstallMarker marker{};
    if (OTAInstall_ReadMarker(&marker) != 0 || marker.version == running)
        return 0;
    wrintf("OTAInstall: installed as version %u, the program reports %u; %u is not installed again unless a start "
           "names it\r\n",
           (unsigned)marker.version, (unsigned)running, (unsigned)marker.version);
    OTAInstall_SetSkipped(marker.version);
    return 1;
}

// The call that brings the count up to the limit does the rollback itself. Its 1 means that the
// limit was reached, whatever Rollback returned.
int OTAInstall_WorkerReplaced(const char* program)
{
    OTAInstallMarker marker{};
    if (OTAInstall_ReadMarker(&marker) != 0) {
        g_replacedWorkers = 0;
        return 0;
    }
    g_replacedWorkers++;
    wrintf("OTAInstall: worker %i of version %u replaced\r\n", g_replacedWorkers, (unsigned)marker.version);
    if (g_replacedWorkers < OTAINSTALL_ROLLBACK_WORKERS)
        return 0;
    OTAInstall_Rollback(program, "the new program's workers kept failing");
    return 1;
}

// 1 only when the previous program is back in place, so that executing the path again can give
// another result; 0 without a readable marker or after a failed rollback.
int OTAInstall_ExecFailed(const char* program)
{
    OTAInstallMarker marker{};
    if (OTAInstall_ReadMarker(&marker) != 0)
        return 0;
    return OTAInstall_Rollback(program, "the new program did not execute") == 0 ? 1 : 0;
}
