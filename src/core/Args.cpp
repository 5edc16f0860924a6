/*
 * Turns argv into a list of name/value entries in g_Args and works out which file on disk is the
 * running program. Args_Init drives both: it empties the list, resolves the path, then adds the
 * entries in command-line order. Lookups walk the list from its head, so the first of several
 * equal names wins. The list and the path are plain process-wide state without a lock.
 */
#include "core/Args.h"

#include "foundation/WAllocator.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

Args g_Args;

static char s_programPath[PATH_MAX];

static int Args_AddN(const char* name, size_t nameLen, const char* value, size_t valueLen)
{
    // Entry and texts share one block, so a single free releases them. "port=80" takes
    // sizeof(ArgsEntry) + 5 + 3 bytes.
    size_t size = sizeof(ArgsEntry) + nameLen + 1 + (value != NULL ? valueLen + 1 : 0);
    ArgsEntry* e = (ArgsEntry*)WAllocator_Alloc(size);
    if (e == NULL)
        return -2;
    e->name = (char*)(e + 1);
    memcpy(e->name, name, nameLen);
    e->name[nameLen] = '\0';
    e->value = NULL;
    if (value != NULL) {
        e->value = e->name + nameLen + 1;
        memcpy(e->value, value, valueLen);
        e->value[valueLen] = '\0';
    }
    // The list owns the entry only once this succeeds; until then it must be freed here.
    if (LinkedList_AddLast(&g_Args.entries, e) != 0) {
        WAllocator_Free(e);
        return -2;
    }
    return 0;
}

int Args_Add(const char* name, const char* value)
{
    if (name == NULL)
        return -1;
    return Args_AddN(name, strlen(name), value, value != NULL ? strlen(value) : 0);
}

// Splits at the first '=', else at the first ':'.
static int Args_AddArgument(const char* arg)
{
    // "a:b=c" gives the name "a:b" and the value "c"; "a:b:c" gives "a" and "b:c". "a=" has an
    // empty value, not a NULL one.
    const char* cut = strchr(arg, '=');
    if (cut == NULL)
        cut = strchr(arg, ':');
    if (cut == NULL)
        return Args_AddN(arg, strlen(arg), NULL, 0);
    return Args_AddN(arg, (size_t)(cut - arg), cut + 1, strlen(cut + 1));
}

static int Args_IsExecutableFile(const char* path)
{
    struct stat st;
    // A folder can pass the X_OK test too, so the regular-file test is what rules it out.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

static int Args_Absolute(const char* candidate, char* out, size_t size)
{
    char resolved[PATH_MAX];
    if (!Args_IsExecutableFile(candidate) || realpath(candidate, resolved) == NULL)
        return -1;
    if (strlen(resolved) + 1 > size)
        return -2;
    strcpy(out, resolved);
    return 0;
}

int Args_ResolveProgram(const char* argv0, const char* pathEnv, char* out, size_t size)
{
    if (argv0 == NULL || argv0[0] == '\0' || out == NULL || size == 0)
        return -1;
    if (strchr(argv0, '/') != NULL)
        return Args_Absolute(argv0, out, size);
    if (pathEnv == NULL)
        pathEnv = "/bin:/usr/bin"; // what execvp searches without PATH
    const char* dir = pathEnv;
    for (;;) {
        const char* end = strchr(dir, ':');
        size_t dirLen = end != NULL ? (size_t)(end - dir) : strlen(dir);
        char candidate[PATH_MAX];
        // With pathEnv "/bin::/usr/bin" the name "vc" is tried as "/bin/vc", "./vc" and
        // "/usr/bin/vc".
        int n = dirLen == 0 ? snprintf(candidate, sizeof candidate, "./%s", argv0)
                            : snprintf(candidate, sizeof candidate, "%.*s/%s", (int)dirLen, dir, argv0);
        // A candidate that did not fit is skipped, because its cut-off text would name a different
        // file.
        if (n > 0 && (size_t)n < sizeof candidate) {
            int r = Args_Absolute(candidate, out, size);
            // Only -1 moves on to the next folder; -2 means the program was found but out is too
            // small, which ends the search.
            if (r != -1)
                return r;
        }
        if (end == NULL)
            return -1;
        dir = end + 1;
    }
}

// The file the kernel started is the one to run again, whatever argv[0]
// says; argv[0] only serves where /proc is missing.
static void Args_ResolveSelf(const char* argv0)
{
    s_programPath[0] = '\0';
    char self[PATH_MAX];
    // readlink writes no NUL, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        static const char deleted[] = " (deleted)";
        size_t len = (size_t)n;
        // Linux appends " (deleted)" to the link text once the file has been unlinked. That text
        // is no usable path, so the search by argv[0] takes over.
        if (self[0] == '/' && !(len >= sizeof deleted - 1 && strcmp(self + len - (sizeof deleted - 1), deleted) == 0)) {
            memcpy(s_programPath, self, len + 1);
            return;
        }
    }
    if (Args_ResolveProgram(argv0, getenv("PATH"), s_programPath, sizeof s_programPath) != 0)
        s_programPath[0] = '\0';
}

const char* Args_ProgramPath(void) { return s_programPath; }

int Args_SetProgramPath(const char* path)
{
    if (path == NULL || path[0] != '/' || strlen(path) >= sizeof s_programPath)
        return -1;
    memcpy(s_programPath, path, strlen(path) + 1);
    return 0;
}

int Args_Init(int argc, const char* const* argv)
{
    Args_Dispose();
    const char* argv0 = (argc > 0 && argv != NULL && argv[0] != NULL) ? argv[0] : NULL;
    Args_ResolveSelf(argv0);
    // Added before the arguments, so an "app_path=..." on the command line cannot hide this entry
    // from a lookup.
    if (Args_Add("app_path", argv0 != NULL ? argv0 : "./VornController") != 0)
        return -1;
    if (argv0 == NULL)
        return 0;
    if (Args_Add(argv0, NULL) != 0)
        return -1;
    for (int i = 1; i < argc; i++)
        if (argv[i] != NULL && Args_AddArgument(argv[i]) != 0)
            return -1;
    return 0;
}

ArgsEntry* Args_Get(const char* name)
{
    if (name == NULL)
        return NULL;
    for (LinkedListNode* n = g_Args.entries.head; n != NULL; n = n->next) {
        ArgsEntry* e = (ArgsEntry*)n->item;
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return NULL;
}

int Args_Exist(const char* name) { return Args_Get(name) != NULL ? 1 : 0; }

const char* Args_Read(const char* name)
{
    // A missing entry and one without a value both give this empty text; Args_Exist tells them
    // apart.
    g_Args.empty = '\0';
    ArgsEntry* e = Args_Get(name);
    return (e != NULL && e->value != NULL) ? e->value : &g_Args.empty;
}

void Args_Dispose(void)
{
    void* item;
    // Pointers obtained earlier from Args_Get, or values from Args_Read that belong to an entry,
    // dangle after this loop.
    while ((item = LinkedList_RemoveFirst(&g_Args.entries)) != NULL)
        WAllocator_Free(item);
    LinkedList_Dispose(&g_Args.entries);
}
