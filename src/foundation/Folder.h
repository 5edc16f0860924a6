#pragma once
#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>

// Paths and folders. Every path of the system is relative to the working
// directory and resolved here before use: runs of '/' become one '/'.
// A path that does not fit the 1024-byte path buffer is refused, never cut,
// since a cut path names another file.

constexpr size_t FOLDER_PATH_SIZE = 1024; // the shared path buffer, NUL included

// Resolves path into the shared 1024-byte buffer and returns it; the result is
// valid until the next call (copy it to keep it, e.g. for a second path).
// NULL returns the buffer unchanged. A path that does not fit leaves the
// buffer empty (""), which no file operation accepts, and logs the refusal.
char* Folder_GetFullPath(const char* path);
// Replaces every run of '/' in the shared buffer by one '/'.
void Folder_RemoveDoubleSlashes(void);
// Resolves path into a caller's buffer, as Folder_GetFullPath does.
// 0 ok, -1 path NULL, -2 the resolved path does not fit (out holds "").
int Folder_ResolvePath(const char* path, char* out, size_t size);

// The check for a single path component that comes from outside (an App id,
// a device uuid text, a block name) before it becomes part of a path:
// 1 when it is safe, 0 when it is empty, "." or "..", holds '/' or a NUL
// byte, or is longer than 255 bytes. The Ex form takes the length of a
// counted string (JSON strings may hold NUL bytes).
int Folder_IsSafeComponent(const char* name);
int Folder_IsSafeComponentEx(const char* name, size_t length);

// 0 created, 1 already there (as a folder), -1 any other failure.
// Permission bits 0777 (less the umask). Logs the call and its result.
int Folder_Create(const char* path);
int Folder_Exists(const char* path);    // 1 when the folder opens, else 0
int Folder_isEmpty(const char* path);   // 1 when it holds nothing but "." and ".." or does not open
// Creates every missing folder along path. 0 ok; -1 empty, NULL or too long
// path; -2 the last folder could not be created.
int Folder_CreateRecursive(const char* path);

// An iteration over one folder's entries, in the platform's directory order,
// "." and ".." included. Caller-owned; lasts from Folder_Open to Folder_Close.
struct FolderIterator {
    char path[4096];        // the resolved folder path
    int hasNext;            // 1 while standing on an entry
    DIR* dir;
    struct dirent* entry;
};

// One entry, filled by Folder_ReadItem. The flags follow symbolic links (a
// link to a file counts as a file); isLink says the entry itself is a link,
// which the removal and copy walks never enter.
struct FolderItem {
    char path[4096];        // folder path, '/', name
    char name[256];
    int isDirectory;
    int isRegularFile;
    int isLink;
    struct stat status;     // of the entry itself (lstat)
    const char* relativePath; // path without a leading '/', points into path
};

int  Folder_Open(FolderIterator* it, const char* path);     // 0, or -1 (also empty path)
int  Folder_HasNext(FolderIterator* it);                    // 1 while on an entry
int  Folder_ReadItem(FolderIterator* it, FolderItem* item); // 0, or -1
int  Folder_Next(FolderIterator* it);                       // 0, or -1 once the iteration has ended
void Folder_Close(FolderIterator* it);                      // NULL ignored

// Rename a folder; the paths are used as given (not resolved). 0, or -1.
int Folder_Move(const char* from, const char* to);
int Folder_Rename(const char* from, const char* to);
// Copies a folder tree. 0 ok; -1 a destination subfolder could not be
// created (also when it already exists); -2 a recursive copy failed;
// -3 a file copy failed. Links to folders are not entered.
int Folder_Copy(const char* from, const char* to);
// Removes everything below a folder that is not protected (File_Remove),
// leaving the folder. 0, or 1 when something was spared. A folder that does
// not open, an empty path or a symbolic link: nothing removed, 0.
int Folder_RemoveAll(const char* path);
// Removes a folder and everything below it: 0 removed; 1 it holds a protected
// file and stays; -1 the inner removal failed; -2 the folder itself could not
// be removed. A symbolic link is unlinked, never entered.
int Folder_Remove(const char* path);
