#include "Libs/JSON/jansson_api.h"

#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <bsd/stdlib.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

static bool g_jansson_initialized = false;

int jansson_InitializeGlobal(void)
{
    if (g_jansson_initialized)
        return 1;
    g_jansson_initialized = true;
    jansson_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    // The library keeps the first seed it is given (and seeds itself when an
    // object is made first). A seed of the time alone can be guessed by
    // whoever sends JSON, so random bytes are mixed in; 0 would make the
    // library pick its own seed, which is as good.
    uint32_t seed = (uint32_t)SystemTimeMS(NULL) ^ arc4random();
    jansson_object_seed(seed);
    return 0;
}

// The source of an error record: the path, or "..." and its end when it is
// longer than the record holds (as the library itself shortens it).
static void jansson_error_source(json_error_t* error, const char* path)
{
    size_t len = strlen(path);
    size_t room = sizeof(error->source) - 1;
    if (len <= room) {
        memcpy(error->source, path, len + 1);
        return;
    }
    memcpy(error->source, "...", 3);
    memcpy(error->source + 3, path + len - (room - 3), room - 3 + 1);
}

// Fills an error record the way the library does for its own failures.
static void jansson_file_error(json_error_t* error, enum json_error_code code, const char* source, const char* text)
{
    memset(error, 0, sizeof(*error));
    error->line = -1;
    error->column = -1;
    jansson_error_source(error, source);
    // The last byte of the text holds the error code, as the library keeps it.
    size_t n = strnlen(text, sizeof(error->text) - 2);
    memcpy(error->text, text, n);
    error->text[n] = '\0';
    error->text[sizeof(error->text) - 1] = (char)code;
}

json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error)
{
    json_error_t local;
    if (error == NULL)
        error = &local;
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_ResolvePath(path, resolved, sizeof(resolved)) != 0 || resolved[0] == '\0') {
        jansson_file_error(error, json_error_invalid_argument, "<path>", "path refused");
        wrintf("jansson_load_file: path refused: \"%.64s\"", path != NULL ? path : "(null)");
        return NULL;
    }
    wrintf("Loading JSON file: %s\n", resolved);

    FILE* file = NULL;
    if (File_Open(&file, path, "rb") != 0) {
        char text[JSON_ERROR_TEXT_LENGTH];
        snprintf(text, sizeof(text), "unable to open: %s", strerror(errno));
        jansson_file_error(error, json_error_cannot_open_file, resolved, text);
        wrintf("jansson_load_file(%s): %s", resolved, error->text);
        return NULL;
    }
    json_t* value = jansson_loadf(file, flags, error);
    fclose(file);
    if (value == NULL) {
        jansson_error_source(error, resolved);
        wrintf("jansson_load_file(%s): %s at line %i, column %i", resolved, error->text, error->line, error->column);
    }
    return value;
}

struct jansson_dump_job {
    const json_t* value;
    size_t flags;
    const char* path;
};

static int jansson_dump_writer(FILE* file, void* context)
{
    const jansson_dump_job* job = (const jansson_dump_job*)context;
    // The write step fails on demand as the buffer rewrite's does, so a
    // caller's rollback on a failed JSON save can be tested.
    if (File_FaultInjected(FILE_FAULT_WRITE, job->path))
        return -1;
    return jansson_dumpf(job->value, file, job->flags) == 0 ? 0 : -1;
}

int jansson_dump_file(const json_t* value, const char* path, size_t flags)
{
    if (value == NULL)
        return -3;
    return jansson_dump_file_ex(value, path, flags, 0);
}

int jansson_dump_file_ex(const json_t* value, const char* path, size_t flags, int fileFlags)
{
    if (value == NULL)
        return -3;
    jansson_dump_job job = {value, flags, path};
    return File_WriteAtomicWith(path, jansson_dump_writer, &job, fileFlags);
}
