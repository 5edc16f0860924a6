/*
 * Keeps one process-wide set of endpoint texts and fills it from a JSON file laid over built-in
 * defaults. A single table ties each JSON key to its slot, size and default, and resetting,
 * loading and logging all walk that table. Loading works on a copy that replaces the shared record
 * only when every member passed, so it ends with either the defaults or the complete file in
 * force. Nothing locks the shared record.
 */
#include "core/Endpoints.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// The ten slots together hold 3104 bytes, so an ordinary settings file stays far below this. A
// file of exactly 65536 bytes still passes.
constexpr off_t ENDPOINTS_FILE_MAX = 65536;

static Endpoints g_Endpoints;
static bool g_EndpointsReady = false;

struct EndpointsField {
    const char* key;
    size_t offset;
    size_t size;
    const char* fallback;
};

// A new setting needs a row here as well as a member in Endpoints; without the row its slot stays
// empty and its key is ignored.
static const EndpointsField kFields[] = {
    {"dns", offsetof(Endpoints, dns), sizeof(Endpoints::dns), VORN_DEFAULT_DNS},
    {"cloud", offsetof(Endpoints, cloud), sizeof(Endpoints::cloud), VORN_DEFAULT_CLOUD},
    {"ntp", offsetof(Endpoints, ntp), sizeof(Endpoints::ntp), VORN_DEFAULT_NTP},
    {"keycert", offsetof(Endpoints, keyCert), sizeof(Endpoints::keyCert), VORN_DEFAULT_KEYCERT},
    {"firmware", offsetof(Endpoints, firmware), sizeof(Endpoints::firmware), VORN_DEFAULT_FIRMWARE},
    {"prices", offsetof(Endpoints, prices), sizeof(Endpoints::prices), VORN_DEFAULT_PRICES},
    {"weather", offsetof(Endpoints, weather), sizeof(Endpoints::weather), VORN_DEFAULT_WEATHER},
    {"cabundle", offsetof(Endpoints, caBundle), sizeof(Endpoints::caBundle), VORN_DEFAULT_CABUNDLE},
    {"board", offsetof(Endpoints, boardTty), sizeof(Endpoints::boardTty), VORN_DEFAULT_BOARD_TTY},
    {"pellix", offsetof(Endpoints, pellixTty), sizeof(Endpoints::pellixTty), VORN_DEFAULT_PELLIX_TTY},
};

static char* Endpoints_Slot(Endpoints* e, const EndpointsField& f) { return (char*)e + f.offset; }

void Endpoints_Reset(void)
{
    for (const EndpointsField& f : kFields)
        snprintf(Endpoints_Slot(&g_Endpoints, f), f.size, "%s", f.fallback);
    g_EndpointsReady = true;
}

// The pointer stays the same for the whole run, but Endpoints_Load and Endpoints_Reset rewrite the
// texts behind it, so copy a text that must outlive a reload.
const Endpoints* Endpoints_Get(void)
{
    if (!g_EndpointsReady)
        Endpoints_Reset();
    return &g_Endpoints;
}

int Endpoints_SplitHostPort(const char* text, char* host, size_t size, uint16_t* port, uint16_t defaultPort)
{
    if (size > 0)
        host[0] = '\0';
    if (text == NULL)
        return -1;
    const char* colon = strrchr(text, ':');
    size_t length = colon != NULL ? (size_t)(colon - text) : strlen(text);
    uint32_t value = defaultPort;
    if (colon != NULL) {
        const char* digits = colon + 1;
        size_t n = strlen(digits);
        // Five digits at most keep the value at 99999 or below until the range check, and strspn
        // refuses the signs and spaces that strtoul would accept.
        if (n == 0 || n > 5 || strspn(digits, "0123456789") != n)
            return -1;
        value = (uint32_t)strtoul(digits, NULL, 10);
        if (value == 0 || value > 65535)
            return -1;
    }
    // The strict bound leaves a byte for the terminator, and a size of 0 always fails here, before
    // anything is copied.
    if (length == 0 || length >= size)
        return -1;
    memcpy(host, text, length);
    host[length] = '\0';
    *port = (uint16_t)value;
    return 0;
}

// The port is checked and then dropped; 53 only fills in when text has none. An empty text fails
// on its zero length, so the file cannot blank the resolver.
static bool Endpoints_IsIPv4(const char* text)
{
    char host[32];
    uint16_t port = 0;
    struct in_addr addr;
    return Endpoints_SplitHostPort(text, host, sizeof(host), &port, 53) == 0 && inet_pton(AF_INET, host, &addr) == 1;
}

// An empty time server is off; otherwise a host with an optional port.
static bool Endpoints_IsHostPort(const char* text)
{
    char host[256];
    uint16_t port = 0;
    return text[0] == '\0' || Endpoints_SplitHostPort(text, host, sizeof(host), &port, 123) == 0;
}

int Endpoints_Load(const char* path)
{
    if (path == NULL)
        path = "endpoints.json";
    Endpoints_Reset();
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    int named = Folder_ResolvePath(path, resolved, sizeof(resolved)) == 0 && resolved[0] != '\0';
    // The file is read whole: one far beyond what its few members can fill
    // is refused before it takes the memory.
    if (named && stat(resolved, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > ENDPOINTS_FILE_MAX) {
        wrintf("Endpoints: %s is larger than %u bytes, using the build defaults\r\n", path,
               (unsigned)ENDPOINTS_FILE_MAX);
        return -1;
    }
    char* text = File_LoadString(path);
    if (text == NULL) {
        // Only a file that is not there at all means "no settings".
        if (named && lstat(resolved, &st) != 0 && errno == ENOENT)
            return 1;
        // lstat looks at the link itself, so a dangling symlink is reported here instead of
        // passing for a missing file.
        wrintf("Endpoints: %s does not load, using the build defaults\r\n", path);
        return -1;
    }
    json_error_t error;
    json_t* root = jansson_loads(text, 0, &error);
    WAllocator_Free(text);
    if (root == NULL || !jansson_is_object(root)) {
        wrintf("Endpoints: %s is not a JSON object (%s), using the build defaults\r\n", path,
               root == NULL ? error.text : "wrong kind");
        if (root != NULL)
            jansson_decref(root);
        return -1;
    }
    Endpoints loaded = g_Endpoints;
    int result = 0;
    for (const EndpointsField& f : kFields) {
        json_t* value = jansson_object_get(root, f.key);
        if (value == NULL)
            continue;
        const char* s = jansson_is_string(value) ? jansson_string_value(value) : NULL;
        // The length test comes first and keeps room for the terminator: the 32-byte dns slot
        // takes 31 characters at most.
        if (s == NULL || strlen(s) >= f.size || (f.offset == offsetof(Endpoints, dns) && !Endpoints_IsIPv4(s)) ||
            (f.offset == offsetof(Endpoints, ntp) && !Endpoints_IsHostPort(s))) {
            wrintf("Endpoints: bad \"%s\" in %s, using the build defaults\r\n", f.key, path);
            result = -1;
            break;
        }
        // s points into the tree that root owns, so it has to be copied before the jansson_decref
        // below.
        snprintf(Endpoints_Slot(&loaded, f), f.size, "%s", s);
    }
    jansson_decref(root);
    if (result == 0)
        g_Endpoints = loaded;
    return result;
}

void Endpoints_Log(void)
{
    const Endpoints* e = Endpoints_Get();
    for (const EndpointsField& f : kFields) {
        const char* v = Endpoints_Slot((Endpoints*)e, f);
        wrintf("Endpoint %s: %s\r\n", f.key, v[0] != '\0' ? v : "(off)");
    }
}
