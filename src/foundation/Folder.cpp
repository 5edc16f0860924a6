/*
 * Turns path texts into checked file names and carries out folder work on them: creating, testing,
 * listing, copying, moving and removing. Folder_ResolvePath does the text work; most operations
 * reach it through Folder_Resolve with a buffer on their own stack, so nested calls do not
 * overwrite each other's paths. A listing runs Folder_Open, then Folder_HasNext, Folder_ReadItem
 * and Folder_Next in a loop, then Folder_Close. The copy and removal walks are built on that loop
 * and recurse into subfolders, with Folder_Remove and Folder_RemoveAll calling each other.
 */
#include "foundation/Folder.h"

#include "foundation/File.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Shared without a lock: a later call overwrites the text an earlier caller may still be using.
static char g_FolderPath[FOLDER_PATH_SIZE];

// Prepended to every path; the system keeps everything relative to the
// working directory, so it is empty.
static const char g_FolderPrefix[] = "";

int Folder_ResolvePath(const char* path, char* out, size_t size)
{
    if (out == NULL || size == 0)
        return -2;
    if (path == NULL) {
        out[0] = '\0';
        return -1;
    }
    // Built in a scratch copy so that a path pointing into out still reads right.
    char built[FOLDER_PATH_SIZE];
    size_t n = 0;
    char last = '\0';
    // The prefix comes first, then the path. last carries over between them, so a '/' ending one
    // and a '/' starting the other also collapse. "a//b/" becomes "a/b/": a single trailing '/' is
    // kept.
    for (int part = 0; part < 2; part++) {
        const char* s = part == 0 ? g_FolderPrefix : path;
        for (; *s != '\0'; s++) {
            if (*s == '/' && last == '/')
                continue;
            // The + 1 reserves the NUL. With size 4, three characters fit and the fourth is
            // refused.
            if (n + 1 >= sizeof(built) || n + 1 >= size) {
                out[0] = '\0';
                return -2;
            }
            built[n++] = *s;
            last = *s;
        }
    }
    built[n] = '\0';
    memcpy(out, built, n + 1);
    return 0;
}

char* Folder_GetFullPath(const char* path)
{
    if (path == NULL)
        return g_FolderPath;
    // path is not NULL here, so a result that does not fit is the one failure left to report.
    if (Folder_ResolvePath(path, g_FolderPath, sizeof(g_FolderPath)) == -2)
        wrintf("Path refused, longer than %u characters: \"%.64s...\"\r\n",
               (unsigned)(FOLDER_PATH_SIZE - 1), path);
    return g_FolderPath;
}

void Folder_RemoveDoubleSlashes(void)
{
    // Compacts in place: w never gets ahead of r, so no character is overwritten before it has
    // been read.
    size_t w = 0;
    for (size_t r = 0; g_FolderPath[r] != '\0'; r++) {
        if (g_FolderPath[r] == '/' && w > 0 && g_FolderPath[w - 1] == '/')
            continue;
        g_FolderPath[w++] = g_FolderPath[r];
    }
    g_FolderPath[w] = '\0';
}

int Folder_IsSafeComponentEx(const char* name, size_t length)
{
    if (name == NULL || length == 0 || length > 255)
        return 0;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    for (size_t i = 0; i < length; i++)
        if (name[i] == '/' || name[i] == '\0')
            return 0;
    return 1;
}

int Folder_IsSafeComponent(const char* name)
{
    if (name == NULL)
        return 0;
    // Counting stops at 256, which is already enough for the 255 limit to refuse the name, however
    // long it is.
    return Folder_IsSafeComponentEx(name, strnlen(name, 256));
}

// Resolves into a local buffer; a refused path is logged once here.
static int Folder_Resolve(const char* path, char out[FOLDER_PATH_SIZE])
{
    // A NULL path returns -1 without a log line; callers treat each nonzero result as a failure.
    int r = Folder_ResolvePath(path, out, FOLDER_PATH_SIZE);
    if (r == -2)
        wrintf("Path refused, longer than %u characters: \"%.64s...\"\r\n",
               (unsigned)(FOLDER_PATH_SIZE - 1), path);
    return r;
}

// shown is only for the log; resolved goes to mkdir as it is, so it must already have passed
// through Folder_ResolvePath.
static int Folder_CreateResolved(const char* shown, const char* resolved)
{
    int result = 0;
    if (mkdir(resolved, 0777) != 0) {
        struct stat st;
        // Saved before stat runs, since stat may change errno and the log below needs the mkdir
        // error.
        int err = errno;
        // EEXIST says only that the name is taken. stat follows links, so a link to a folder
        // counts as an existing folder.
        if (err == EEXIST && stat(resolved, &st) == 0 && S_ISDIR(st.st_mode)) {
            result = 1;
        } else {
            // A file in the folder's place is not "already there".
            wrintf("mkdir(%s) failed: %i", resolved, err);
            result = -1;
        }
    }
    wrintf("Folder_Create(%s): %i\r\n", shown, result);
    return result;
}

int Folder_Create(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_Resolve(path, resolved) != 0) {
        wrintf("Folder_Create(%s): %i\r\n", path != NULL ? path : "(null)", -1);
        return -1;
    }
    return Folder_CreateResolved(path, resolved);
}

int Folder_Exists(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_Resolve(path, resolved) != 0 || resolved[0] == '\0')
        return 0;
    // Opening is the test, so a folder this process may not read counts as missing.
    DIR* dir = opendir(resolved);
    if (dir == NULL)
        return 0;
    closedir(dir);
    return 1;
}

int Folder_isEmpty(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_Resolve(path, resolved) != 0 || resolved[0] == '\0')
        return 1;
    DIR* dir = opendir(resolved);
    if (dir == NULL)
        return 1;
    int empty = 1;
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    closedir(dir);
    return empty;
}

int Folder_CreateRecursive(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_Resolve(path, resolved) != 0 || resolved[0] == '\0')
        return -1;
    char prefix[FOLDER_PATH_SIZE];
    size_t n = strlen(resolved);
    // Each '/' ends a prefix to create: "a/b/c" creates "a", then "a/b", and the last folder
    // follows after the loop. Starting at 1 keeps a leading '/' from giving an empty prefix.
    for (size_t i = 1; i < n; i++) {
        if (resolved[i] != '/')
            continue;
        memcpy(prefix, resolved, i);
        prefix[i] = '\0';
        // The result is not needed: an existing parent gives 1, and a parent that could not be
        // made shows up when the last folder fails.
        Folder_CreateResolved(prefix, prefix);
    }
    return Folder_CreateResolved(resolved, resolved) < 0 ? -2 : 0;
}

int Folder_Open(FolderIterator* it, const char* path)
{
    if (it == NULL)
        return -1;
    // Cleared before anything can fail, so Folder_Close and Folder_HasNext work on an iterator
    // whose opening failed.
    it->dir = NULL;
    it->entry = NULL;
    it->hasNext = 0;
    it->path[0] = '\0';
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_Resolve(path, resolved) != 0 || resolved[0] == '\0')
        return -1;
    // opendir opens close-on-exec on both glibc and musl.
    it->dir = opendir(resolved);
    if (it->dir == NULL)
        return -1;
    memcpy(it->path, resolved, strlen(resolved) + 1);
    // The first entry is read here, so the loop can ask Folder_HasNext before any Folder_Next. An
    // entry belongs to the directory stream and may be overwritten by the next readdir.
    it->entry = readdir(it->dir);
    it->hasNext = it->entry != NULL;
    return 0;
}

int Folder_HasNext(FolderIterator* it)
{
    return it != NULL && it->dir != NULL && it->hasNext ? 1 : 0;
}

int Folder_ReadItem(FolderIterator* it, FolderItem* item)
{
    if (it == NULL || item == NULL || it->dir == NULL || it->entry == NULL)
        return -1;
    size_t folderLength = strlen(it->path);
    size_t nameLength = strlen(it->entry->d_name);
    if (nameLength >= sizeof(item->name))
        return -1;
    int slash = folderLength > 0 && it->path[folderLength - 1] == '/' ? 0 : 1;
    // Folder "a/b" and name "c.txt" need 3 + 1 + 5 characters plus the NUL, 10 bytes. An entry
    // that does not fit is refused, not cut.
    if (folderLength + (size_t)slash + nameLength >= sizeof(item->path))
        return -1;
    memcpy(item->path, it->path, folderLength);
    if (slash)
        item->path[folderLength] = '/';
    memcpy(item->path + folderLength + slash, it->entry->d_name, nameLength + 1);
    memcpy(item->name, it->entry->d_name, nameLength + 1);
    // Points into this very item: after a struct copy it still refers to the original's path.
    item->relativePath = item->path[0] == '/' ? item->path + 1 : item->path;

    if (lstat(item->path, &item->status) != 0)
        return -1;
    item->isLink = S_ISLNK(item->status.st_mode) ? 1 : 0;
    struct stat target = item->status;
    if (item->isLink && stat(item->path, &target) != 0)
        target = item->status; // a dangling link: neither folder nor file
    // Taken from the link's target, so a link to a folder has both isLink and isDirectory set.
    // Walks must test both before they descend.
    item->isDirectory = S_ISDIR(target.st_mode) ? 1 : 0;
    item->isRegularFile = S_ISREG(target.st_mode) ? 1 : 0;
    return 0;
}

int Folder_Next(FolderIterator* it)
{
    if (it == NULL || it->dir == NULL || !it->hasNext)
        return -1;
    // readdir gives NULL at the end and on an error alike, so a read error also ends the
    // iteration.
    it->entry = readdir(it->dir);
    it->hasNext = it->entry != NULL;
    return it->hasNext ? 0 : -1;
}

void Folder_Close(FolderIterator* it)
{
    if (it == NULL)
        return;
    if (it->dir != NULL)
        closedir(it->dir);
    // Clearing the handle lets a second Folder_Close pass without closing the stream twice.
    it->dir = NULL;
    it->entry = NULL;
    it->hasNext = 0;
}

int Folder_Move(const char* from, const char* to)
{
    if (from == NULL || to == NULL)
        return -1;
    // rename works within one file system only; a move to another one fails with -1.
    return rename(from, to) == 0 ? 0 : -1;
}

int Folder_Rename(const char* from, const char* to)
{
    return Folder_Move(from, to);
}

static int Folder_IsDotEntry(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The walks below recurse once per folder level; their iterator and item
// (about 8 KiB) live on the heap so that a deep tree cannot exhaust the stack.
struct FolderWalk {
    FolderIterator it;
    FolderItem item;
    // Destination path of the current entry; used by Folder_Copy only.
    char target[FOLDER_PATH_SIZE];
};

int Folder_Copy(const char* from, const char* to)
{
    char destination[FOLDER_PATH_SIZE];
    if (Folder_Resolve(to, destination) != 0)
        return -1;
    // The result is ignored because the destination may already exist. It does on each recursive
    // call, where the level above has just created it.
    Folder_Create(to);
    FolderWalk* w = (FolderWalk*)WAllocator_Alloc(sizeof(FolderWalk));
    if (w == NULL)
        return -1;
    int result = 0;
    if (Folder_Open(&w->it, from) == 0) {
        size_t dl = strlen(destination);
        // Avoids a double '/' when the destination already ends in one.
        const char* sep = dl > 0 && destination[dl - 1] == '/' ? "" : "/";
        for (; result == 0 && Folder_HasNext(&w->it); Folder_Next(&w->it)) {
            if (Folder_ReadItem(&w->it, &w->item) != 0 || Folder_IsDotEntry(w->item.name))
                continue;
            int n = snprintf(w->target, sizeof(w->target), "%s%s%s", destination, sep, w->item.name);
            if (n < 0 || (size_t)n >= sizeof(w->target)) {
                // A path that does not fit is reported as the step it prevented: -1 for creating a
                // folder, -3 for copying a file.
                result = w->item.isDirectory ? -1 : -3;
                break;
            }
            if (w->item.isDirectory) {
                if (w->item.isLink) {
                    // Entering a linked folder could leave the tree or loop forever.
                    wrintf("Folder_Copy: not entering linked folder \"%s\"\r\n", w->item.path);
                    continue;
                }
                // A subfolder that already exists returns 1 and stops the copy too, so existing
                // subfolders are not merged into.
                if (Folder_Create(w->target) != 0)
                    result = -1;
                else if (Folder_Copy(w->item.path, w->target) != 0)
                    result = -2;
            } else if (File_Copy(w->item.path, w->target) != 0) {
                result = -3;
            }
        }
        Folder_Close(&w->it);
    }
    WAllocator_Free(w);
    return result;
}

int Folder_RemoveAll(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (path == NULL || path[0] == '\0' || Folder_Resolve(path, resolved) != 0)
        return 0;
    struct stat st;
    // A link in the folder's place is never entered: what it points to is
    // not ours to empty.
    if (lstat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    FolderWalk* w = (FolderWalk*)WAllocator_Alloc(sizeof(FolderWalk));
    if (w == NULL)
        return 0;
    int spared = 0;
    if (Folder_Open(&w->it, resolved) == 0) {
        for (; Folder_HasNext(&w->it); Folder_Next(&w->it)) {
            if (Folder_ReadItem(&w->it, &w->item) != 0 || Folder_IsDotEntry(w->item.name))
                continue;
            int r;
            // A link to a folder goes to File_Remove under its own path, so the walk does not
            // descend into the target.
            if (w->item.isDirectory && !w->item.isLink)
                r = Folder_Remove(w->item.path);
            else
                r = File_Remove(w->item.path);
            // Only sparing is passed up. An entry that failed to go for another reason stays
            // behind, and the rmdir in Folder_Remove then fails on the non-empty folder.
            if (r == 1)
                spared = 1;
        }
        Folder_Close(&w->it);
    }
    WAllocator_Free(w);
    return spared;
}

int Folder_Remove(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    if (path == NULL || Folder_Resolve(path, resolved) != 0 || resolved[0] == '\0')
        return -2;
    struct stat st;
    if (lstat(resolved, &st) == 0 && S_ISLNK(st.st_mode)) {
        int r = File_Remove(path);
        // File_Remove's -1 becomes -2, since -1 here stands for a failed inner removal.
        return r == -1 ? -2 : r;
    }
    int r = Folder_RemoveAll(path);
    if (r == 1) {
        wrintf("Preserved device specific file(s) in folder %s. Will not remove folder.", path);
        return 1;
    }
    if (r != 0) {
        wrintf("Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", path, r);
        return -1;
    }
    wrintf("Removing folder: \"%s\"\r\n", path);
    // rmdir takes only an empty folder, so this must come after Folder_RemoveAll.
    return rmdir(resolved) == 0 ? 0 : -2;
}
