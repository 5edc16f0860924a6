#include "core/VornCore.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "Libs/JSON/jansson_extend.h"
#include "apps/Apps.h"
#include "cloud/Auth_Client.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "cloud/CloudVirtualSessions.h"
#include "cloud/quilClient.h"
#include "com/ComMessage.h"
#include "core/Endpoints.h"
#include "services/OTA.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/TimeText.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/LeakMonitor.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"
#include "net/CurlGlobal.h"
#include "net/NTPClient.h"
#include "net/SimpleHTTPClient.h"
#include "net/Vorn_DNSClient.h"
#include "wcom/Bridge.h"
#include "wcom/BridgeHandler.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

VornCore g_VornCore;

// ---- small helpers ------------------------------------------------------------

// Logs fmt with the value as one line of JSON text (the library's default
// separators, no indentation).
static void VornCore_PrintJSON(const char* fmt, const json_t* value)
{
    char* text = value != NULL ? jansson_dumps(value, 0) : NULL;
    wrintf(fmt, text != NULL ? text : "null");
    WAllocator_Free(text);
}

void* Jansson_config_malloc(size_t size)
{
    return WAllocator_Alloc(size);
}

void Jansson_config_free(void* block)
{
    WAllocator_Free(block);
}

int File_WriteStringToPath(const char* path, const char* text, int append)
{
    FILE* file = NULL;
    if (File_Open(&file, path, append == 1 ? "ab" : "wb") != 0)
        return -1;
    size_t length = text != NULL ? strlen(text) : 0;
    int64_t written = length > 0 ? File_WriteAll(file, text, length) : 0;
    int closed = File_Close(file);
    return written == (int64_t)length && closed == 0 ? 0 : -2;
}

// ---- identity -------------------------------------------------------------------

void VornCore_MakeIdentity(const uint8_t* mac, ComID* id, char* text)
{
    uuid hardware;
    uuid_Parse(&hardware, VORNCORE_HARDWARE_TYPE);
    ComID_Clear(id);
    memcpy(id->deviceType, hardware.bytes, 4);
    memcpy(id->deviceID, mac != NULL ? mac : hardware.bytes + 10, 6);
    snprintf(text, COMID_TEXT_SIZE, "%s", ComID_ToString(id));
}

// ---- log --------------------------------------------------------------------------

enum { VORNCORE_LOG_MESSAGE_MAX = 4000, VORNCORE_LOG_LINE_SIZE = 4096 };

void VornCore_Log(const char* format, ...)
{
    // Own buffers, not the shared text buffer: an argument may live there,
    // and a caller may still need what it holds.
    static char message[VORNCORE_LOG_MESSAGE_MAX + 1];
    static char line[VORNCORE_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (n < 0)
        message[0] = '\0';

    char stamp[TIME_BUFFER_SIZE];
    ms_time_to_string("%Y-%m-%d %H:%M:%S", SystemTimeMS(NULL), 1, stamp, sizeof(stamp));
    size_t fixed = strlen(stamp) + strlen(" - ") + strlen("\r\n") + 1;
    size_t room = VORNCORE_LOG_LINE_SIZE - fixed;
    size_t length = strlen(message);
    snprintf(line, sizeof(line), "%s - %.*s\r\n", stamp, (int)(length < room ? length : room), message);
    // The line itself still reaches the console, so nothing is lost unseen.
    int written = File_WriteStringToPath(VORNCORE_LOG_FILE, line, 1);
    if (written != 0)
        wrintf("VornCore_Log: %s could not be written (%i): %s", VORNCORE_LOG_FILE, written, line);
}

void VornCore_LeakMonitorCallback(const LeakMonitorNotification* notification)
{
    if (notification == NULL)
        return;
    wrintf("LeakMonitor Notification: severity=%u, outstanding=%d, bytes/sec=%.2f, est_time_to_oom=%u sec, task=%s",
           (unsigned)notification->severity, (int)notification->outstanding, (double)notification->rate,
           (unsigned)notification->secondsToExhaustion, notification->task != NULL ? notification->task : "NULL");
}

// ---- configuration ------------------------------------------------------------------

static void VornCore_HoldConfig(json_t* config)
{
    if (config != NULL)
        jansson_incref(config);
    if (g_VornCore.config != NULL)
        jansson_decref(g_VornCore.config);
    g_VornCore.config = config;
}

// The default configuration, in its member order; NULL when memory is short.
static json_t* VornCore_DefaultConfig(void)
{
    if (g_VornCore.network.type != ComValue_Type_UUID) {
        uuid fresh;
        uuid_Generate(&fresh);
        ComValue_SetUUID(&g_VornCore.network, fresh.bytes);
    }
    json_t* config = jansson_object();
    if (config == NULL)
        return NULL;
    int failed = 0;
    failed |= jansson_object_set_new(config, "version", jansson_integer(1));
    failed |= jansson_object_set_new(config, "id", jansson_string(g_VornCore.idText));
    failed |= jansson_object_set_new(config, "network", jansson_string(ComValue_ToString(&g_VornCore.network)));
    failed |= jansson_object_set_new(config, "name", jansson_string("KPX01"));
    failed |= jansson_object_set_new(config, "location", jansson_null());
    failed |= jansson_object_set_new(config, "area", jansson_integer(4));
    failed |= jansson_object_set_new(config, "rights", jansson_string(VORNCORE_DEFAULT_RIGHTS));
    if (failed != 0) {
        jansson_decref(config);
        return NULL;
    }
    return config;
}

static int VornCore_SaveConfig(void)
{
    wrintf("Writing config to file...\r\n");
    VornCore_PrintJSON("Data: %s\r\n", g_VornCore.config);
    int result = jansson_dump_file(g_VornCore.config, VORNCORE_CONFIG_FILE, JSON_INDENT(1));
    if (result != 0) {
        wrintf("jansson_dump_file: %i\r\n", result);
        return -2;
    }
    return 0;
}

int VornCore_WriteConfig(json_t* json)
{
    if (json != NULL) {
        if (!jansson_is_object(json))
            return -1;
        VornCore_HoldConfig(json);
    } else if (g_VornCore.config == NULL) {
        json_t* config = VornCore_DefaultConfig();
        VornCore_HoldConfig(config);
        if (config != NULL)
            jansson_decref(config);
    }
    if (g_VornCore.config == NULL)
        return -1;
    return VornCore_SaveConfig();
}

int VornCore_UpdateConfig(json_t* update)
{
    if (g_VornCore.config == NULL) {
        wrintf("VornCore_UpdateConfig: _Config is NULL\r\n");
        return -1;
    }
    json_t* copy = jansson_deep_copy(g_VornCore.config);
    if (copy == NULL)
        return -3;
    VornCore_PrintJSON("Original: %s\r\n", copy);
    VornCore_PrintJSON("Update: %s\r\n", update);
    // A merge that failed half-way is thrown away with the copy rather than
    // saved as if the whole update had been taken.
    int merged = jansson_update(update, copy);
    if (merged != 0) {
        wrintf("VornCore_UpdateConfig: jansson_update: %i\r\n", merged);
        jansson_decref(copy);
        return -3;
    }
    VornCore_PrintJSON("New: %s\r\n", copy);
    int result = VornCore_WriteConfig(copy);
    jansson_decref(copy);
    return result;
}

// A config.json that is there but does not load is moved aside before the
// defaults replace it, so that a damaged file never silently turns into a
// new random network. 1 moved (or nothing was there), 0 it could not be
// moved and must not be overwritten.
static int VornCore_KeepBadConfig(const char* reason)
{
    struct stat st;
    if (lstat(VORNCORE_CONFIG_FILE, &st) != 0 && errno == ENOENT)
        return 1;
    wrintf("VornCore: %s does not load (%s); keeping it as %s\r\n", VORNCORE_CONFIG_FILE, reason,
           VORNCORE_CONFIG_BAD_FILE);
    VornCore_Log("%s does not load (%s); kept as %s", VORNCORE_CONFIG_FILE, reason, VORNCORE_CONFIG_BAD_FILE);
    if (File_Rename(VORNCORE_CONFIG_FILE, VORNCORE_CONFIG_BAD_FILE) == 0)
        return 1;
    wrintf("VornCore: %s could not be moved aside; it is left as it is and not rewritten\r\n", VORNCORE_CONFIG_FILE);
    VornCore_Log("%s could not be moved aside; not rewritten", VORNCORE_CONFIG_FILE);
    return 0;
}

static void VornCore_LoadConfig(void)
{
    int changed = 0;
    int mayWrite = 1;
    json_error_t error;
    json_t* loaded = jansson_load_file(VORNCORE_CONFIG_FILE, 0, &error);
    if (loaded != NULL && !jansson_is_object(loaded)) {
        jansson_decref(loaded);
        loaded = NULL;
        snprintf(error.text, sizeof(error.text), "%s", "not a JSON object");
    }
    if (loaded != NULL) {
        VornCore_HoldConfig(loaded);
        jansson_decref(loaded);
    } else {
        mayWrite = VornCore_KeepBadConfig(error.text);
        if (mayWrite)
            VornCore_WriteConfig(NULL);
        else if (g_VornCore.config == NULL) {
            json_t* config = VornCore_DefaultConfig();
            VornCore_HoldConfig(config);
            if (config != NULL)
                jansson_decref(config);
        }
        changed = 1;
    }
    json_t* config = g_VornCore.config;
    if (config == NULL)
        return;

    const char* id = JSON_getString(config, "id", "", NULL);
    if (strcmp(id, g_VornCore.idText) != 0) {
        wrintf("Warning! Device ID in config.json does not match the current device ID!\r\n");
        jansson_object_set_new(config, "id", jansson_string(g_VornCore.idText));
        changed = 1;
    }

    const char* network = JSON_getString(config, "network", NULL, NULL);
    wrintf("Network: \"%s\"\r\n", network != NULL ? network : "");
    int parsed = ComValue_Parse(network, &g_VornCore.network);
    if (parsed <= 0) {
        wrintf("Warning! Not a valid network id! (%i)\r\n", parsed);
        changed = 1;
    }

    const char* rights = JSON_getString(config, "rights", "", NULL);
    if (rights[0] == '\0') {
        jansson_object_set_new(config, "rights", jansson_string(VORNCORE_DEFAULT_RIGHTS));
        changed = 1;
    }

    VornCore_PrintJSON("%s\r\n", config);
    if (changed && mayWrite)
        VornCore_WriteConfig(NULL);
}

int VornCore_ReadConfig(json_t** out)
{
    if (g_VornCore.config == NULL || out == NULL)
        VornCore_LoadConfig();
    if (out != NULL) {
        *out = g_VornCore.config;
        if (*out != NULL)
            jansson_incref(*out);
    }
    return 0;
}

// ---- time zone, reboot, OTA ---------------------------------------------------------

int VornCore_SetTimezone(const char* tz, size_t length)
{
    // TZ reaches the C library's parser and, with a leading ':', its file
    // lookup: only a plain text of sane length is taken.
    if (tz == NULL || length == 0 || length > VORNCORE_TIMEZONE_MAX || strlen(tz) != length) {
        wrintf("VornCore_SetTimezone: refused a time zone of %u characters\r\n", (unsigned)length);
        return -1;
    }
    setenv("TZ", tz, 1);
    tzset();
    g_VornCore.timezoneSet = 1;
    return 0;
}

// The configured time zone when it is a usable text, else the default.
static void VornCore_ApplyConfiguredTimezone(void)
{
    json_t* value = JSON_getObject(g_VornCore.config, "timezone/TZ");
    const char* tz = VORNCORE_DEFAULT_TIMEZONE;
    json_t* zone = g_VornCore.config != NULL ? jansson_object_get(g_VornCore.config, "timezone") : NULL;
    if ((zone != NULL && !jansson_is_object(zone)) || (value != NULL && !jansson_is_string(value)))
        wrintf("VornCore: timezone/TZ is not a text; ignored\r\n");
    if (value != NULL && jansson_is_string(value)) {
        size_t length = jansson_string_length(value);
        const char* text = jansson_string_value(value);
        if (length > 0 && length <= VORNCORE_TIMEZONE_MAX && strlen(text) == length)
            tz = text;
        else
            wrintf("VornCore: timezone/TZ of %u characters ignored\r\n", (unsigned)length);
    }
    wrintf("Setting timezone to %s\r\n\r\n", tz);
    VornCore_SetTimezone(tz, strlen(tz));
}

void VornCore_Reboot(uint64_t delay, int reason)
{
    uint64_t deadline = SystemMonotonicMS(NULL) + delay;
    g_VornCore.rebootDeadline = deadline != 0 ? deadline : 1;
    g_VornCore.rebootReason = reason;
}

void VornCore_CheckOTA(void)
{
    g_VornCore.otaCheckDone = 1;
    wrintf("Checking for OTA updates...\r\n");
}

// ---- cloud data -----------------------------------------------------------------------

int VornCore_CollectLocalIPs(char* text, size_t size)
{
    if (text == NULL || size == 0)
        return 0;
    text[0] = '\0';
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0)
        return 0;
    int count = 0;
    size_t used = 0;
    for (struct ifaddrs* entry = list; entry != NULL; entry = entry->ifa_next) {
        if (entry->ifa_addr == NULL || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (entry->ifa_name != NULL && strcmp(entry->ifa_name, "lo") == 0)
            continue;
        char host[NI_MAXHOST];
        if (getnameinfo(entry->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), NULL, 0, NI_NUMERICHOST) != 0)
            continue;
        size_t length = strlen(host) + (count > 0 ? 1 : 0);
        if (used + length + 1 > size)
            continue;
        // The room was checked above: copy without a format that could cut.
        if (count > 0)
            text[used++] = ',';
        memcpy(text + used, host, strlen(host) + 1);
        used += strlen(host);
        count++;
    }
    freeifaddrs(list);
    return count;
}

int VornCore_FillCentralData(json_t* data)
{
    if (data == NULL || !jansson_is_object(data))
        return -1;
    const json_t* config = g_VornCore.config;
    jansson_object_set_new(data, "network", jansson_string(ComValue_ToString(&g_VornCore.network)));
    jansson_object_set_new(data, "name", jansson_string(JSON_getString(config, "name", "", NULL)));
    json_t* location = config != NULL ? jansson_object_get(config, "location") : NULL;
    if (location != NULL)
        jansson_object_set_new(data, "location", jansson_deep_copy(location));
    jansson_object_set_new(data, "mail", jansson_string(JSON_getString(config, "mail", "", NULL)));
    jansson_object_set_new(data, "rights", jansson_string(JSON_getString(config, "rights", "", NULL)));
    jansson_object_set_new(data, "firmware", jansson_integer(VORNCORE_VERSION));
    char ips[1024];
    if (VornCore_CollectLocalIPs(ips, sizeof(ips)) > 0)
        jansson_object_set_new(data, "localIPs", jansson_string(ips));
    jansson_object_set_new(data, "publicIP", jansson_integer(g_VornCore.publicIP));
    return 0;
}

int VornCore_UpdateCloudClientData(void)
{
    if (g_CloudClient == NULL || g_CloudClient->centralData == NULL) {
        char ips[1024];
        int count = VornCore_CollectLocalIPs(ips, sizeof(ips));
        wrintf("VornCore_UpdateCloudClientData: no cloud link; local IPs (%i): %s\r\n", count, ips);
        return 1;
    }
    VornCore_FillCentralData(g_CloudClient->centralData);
    char* text = jansson_dumps(g_CloudClient->centralData, 0);
    wrintf("Updated central data: %s\r\n", text != NULL ? text : "");
    if (text != NULL)
        WAllocator_Free(text);
    CloudClient_CentralData_Updated(g_CloudClient, 0);
    return 0;
}

// ---- sessions ---------------------------------------------------------------------------

int VornCore_SpawnSession(const ComValue* channel, const char* sessionType, wComSession** session)
{
    if (session != NULL)
        *session = NULL;
    if (g_VornCore.coreSession == NULL) {
        wrintf("VornCore_SpawnSession(%s): no core session\r\n", channel != NULL ? ComValue_ToString(channel) : "NULL");
        return VORNCORE_SPAWN_NO_SESSION;
    }
    return wComSession_Spawn(g_VornCore.coreSession, sessionType, NULL, channel, NULL, session);
}

void VornCore_UnspawnSession(wComSession** session)
{
    if (session == NULL || *session == NULL)
        return;
    wComSession* s = *session;
    *session = NULL;
    if (s->parent != NULL)
        wComSession_Unspawn(s->parent, s);
    else if (s->device != NULL)
        wComDevice_DestroySession(s->device, s);
    else
        wComSession_Dispose(s);
}

int VornCore_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data)
{
    (void)hooks;
    (void)hook;
    wrintf("VornCore_SessionEvent: %s", wComSession_Event_ToString(event));
    if (event == wComSession_Event_NewEncryptSpawn && data != NULL)
        wrintf("m_RemoteValidated = %s", ((wComSession*)data)->encryptValidated ? "True" : "False");
    return 0;
}

// The cloud link on the cloud endpoint ("host" or "host:port", else port
// 8080), the core network (the unit's device on MainBus's transport, its
// network the configured one) and on it the session "Core".
static void VornCore_OpenCloud(void)
{
    // The point database's sessions go through the link (each call answers
    // "no cloud link" while it is missing).
    CloudVirtualSessions_Install();
    char host[256];
    uint16_t port = CLOUDCLIENT_PORT;
    if (Endpoints_SplitHostPort(Endpoints_Get()->cloud, host, sizeof(host), &port, CLOUDCLIENT_PORT) != 0) {
        wrintf("CloudClient_InitializeGlobal: bad cloud endpoint \"%s\"\r\n", Endpoints_Get()->cloud);
        return;
    }
    ComValue address;
    ComValue_Clear(&address);
    ComID_ToComValue(&g_VornCore.id, &address);
    int r = CloudClient_InitializeGlobal(host, port, &address);
    if (r < 0) {
        wrintf("CloudClient_InitializeGlobal: %i", r);
        return;
    }
    r = CloudClientNetwork_InitializeGlobal(&g_VornCore.network);
    if (r < 0) {
        wrintf("CloudClientNetwork_InitializeGlobal: %i", r);
    } else {
        ComValue function;
        ComValue_Clear(&function);
        ComValue_SetString(&function, "Core", 0);
        CloudClientSession* core = NULL;
        r = CloudClientNetwork_OpenSession(g_CloudNetwork, &function, NULL, NULL, &core);
        if (r != 0 || core == NULL || core->session == NULL) {
            wrintf("CloudClientNetwork_OpenSession(Core): %i", r);
        } else {
            wComSession* s = core->session;
            g_VornCore.coreSession = s;
            g_VornCore.coreDevice = g_CloudNetwork->device;
            s->owner.context = &g_VornCore;
            s->owner.next = NULL;
            s->owner.received = NULL;
            s->owner.json = VornCore_JSONMessageReceived;
            EventHooks_Hook(&s->hooks, NULL, VornCore_SessionEvent);
            wrintf("CloudClientNetwork_OpenSession(Core): Success");
        }
    }
}

// The cloud link takes the core network, its session "Core" and the bus
// with it; the handles here are only cleared.
static void VornCore_CloseCloud(void)
{
    g_VornCore.coreSession = NULL;
    g_VornCore.coreDevice = NULL;
    CloudVirtualSessions_Uninstall();
    CloudClient_DisposeGlobal();
    // Without a cloud link (a bad endpoint) the bus is still there.
    BridgeHandler_Dispose();
}

static json_t* VornCore_DiscoverReply(void)
{
    const json_t* config = g_VornCore.config;
    return jansson_pack("{s:s, s:s}", "name", JSON_getString(config, "name", "No name", NULL), "location",
                        JSON_getString(config, "location", "", NULL));
}

static json_t* VornCore_HardwareReply(void)
{
    const json_t* config = g_VornCore.config;
    const int ota = g_OTA != NULL ? 1 : 0;
    const int cloud = Auth_Client_SessionState() != 0;
    return jansson_pack("{s:s, s:{s:s, s:i, s:b}, s:{s:i, s:b, s:s}, s:{s:b, s:b}}", "name",
                        JSON_getString(config, "name", "Vorn Device", NULL), "hardware", "type", VORNCORE_HARDWARE_TYPE,
                        "revision", 0, "pro", 0, "firmware", "version", (int)VORNCORE_VERSION, "ota", ota, "channel",
                        JSON_getString(config, "firmware/channel", "stable", NULL), "connection", "cloud", cloud,
                        "wifi", 0);
}

// The time zone of a "Write" request takes effect at once.
static void VornCore_WriteTimezone(json_t* request)
{
    json_t* value = JSON_getObject(request, "timezone/TZ");
    if (value == NULL)
        return;
    if (!jansson_is_string(value)) {
        wrintf("VornCore_JSONMessageReceived(Write): timezone/TZ is not a text; not applied\r\n");
        return;
    }
    VornCore_SetTimezone(jansson_string_value(value), jansson_string_length(value));
}

int VornCore_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now)
{
    (void)context;
    (void)now;
    if (reply != NULL)
        *reply = NULL;
    if (message == NULL || message->method.type != ComValue_Type_STRING)
        return -1;
    char method[COMVALUE_DATA_SIZE];
    snprintf(method, sizeof(method), "%s", message->method.data.string);
    char* request = json != NULL ? jansson_dumps(json, 0) : NULL;
    wrintf("VornCore_JSONMessageReceived(%s): %s\r\n", method, request != NULL ? request : "null");
    WAllocator_Free(request);
    json_t* answer = NULL;
    int result;
    if (strcmp(method, "Discover") == 0) {
        answer = VornCore_DiscoverReply();
        result = 0;
    } else if (strcmp(method, "Hardware") == 0) {
        answer = VornCore_HardwareReply();
        result = 0;
    } else if (strcmp(method, "Read") == 0 || strcmp(method, "Write") == 0) {
        // The configuration is read and changed only for an authenticated
        // peer, as every module's commands are.
        if (!wComSession_IsAuthenticated(message)) {
            wrintf("VornCore_JSONMessageReceived(%s): refused, the message was not encrypted\r\n", method);
            return -1;
        }
        if (method[0] == 'W') {
            int updated = VornCore_UpdateConfig(json);
            if (updated != 0) {
                wrintf("VornCore_UpdateConfig: %i\r\n", updated);
                if (reply != NULL)
                    *reply = jansson_string("VornCore_WriteConfig failed");
                return updated;
            }
            VornCore_WriteTimezone(json);
        }
        int read = VornCore_ReadConfig(&answer);
        if (read != 0 || answer == NULL) {
            wrintf("VornCore_ReadConfig: %i\r\n", read);
            return -1;
        }
        result = 0;
    } else {
        answer = jansson_string("Unknown method");
        result = -1;
    }
    if (reply != NULL)
        *reply = answer;
    else if (answer != NULL)
        jansson_decref(answer);
    return result;
}

// ---- device keys --------------------------------------------------------------------------

// Sets a key file that exists but is of no use aside as "<path>.bad",
// replacing an older one, so that its bytes survive the new pair.
static void VornCore_SetKeyFileAside(const char* path, const char* why)
{
    struct stat st;
    if (path == NULL || lstat(path, &st) != 0)
        return;
    char bad[FOLDER_PATH_SIZE];
    if (snprintf(bad, sizeof(bad), "%s.bad", path) >= (int)sizeof(bad))
        return;
    int renamed = File_Rename(path, bad);
    wrintf("VornCore_GenerateKeys: %s \"%s\" %s \"%s\"\r\n", why, path, renamed == 0 ? "kept as" : "could not be renamed to",
           bad);
}

// The passphrase of the device key into out (65 bytes): the first 64
// characters of "<id>.pwd", or 64 new ones written there. 0, or -1.
static int VornCore_DevicePassphrase(const char* id, const char* pwdPath, char* out, size_t size)
{
    struct stat st;
    if (stat(pwdPath, &st) == 0) {
        int read = ComPrivateKey_ReadPassphraseFile(id, out, size);
        if (read > 0) {
            wrintf("Using existing password from file: %s\r\n", pwdPath);
            return 0;
        }
        if (read < 0)
            wrintf("Failed to read password from file: %s\r\n", pwdPath);
    }
    ComPrivateKey_GeneratePassphrase(out, COMPRIVATEKEY_PASSPHRASE_MAX);
    out[COMPRIVATEKEY_PASSPHRASE_MAX] = '\0';
    if (File_WriteAtomicEx(pwdPath, out, COMPRIVATEKEY_PASSPHRASE_MAX, FILE_ATOMIC_SECRET) != 0) {
        explicit_bzero(out, size);
        wrintf("Failed to write password to file: %s\r\n", pwdPath);
        return -1;
    }
    return 0;
}

int VornCore_GenerateKeys(void)
{
    const char* id = g_VornCore.idText;
    char pwdPath[128];
    char privatePath[128];
    char publicPath[128];
    snprintf(pwdPath, sizeof(pwdPath), "%s.pwd", id);
    snprintf(privatePath, sizeof(privatePath), "%s", ComPrivateKey_GetPath(id) != NULL ? ComPrivateKey_GetPath(id) : "");
    snprintf(publicPath, sizeof(publicPath), "%s", ComPublicKey_GetPath(id) != NULL ? ComPublicKey_GetPath(id) : "");

    // The stored key is probed before the passphrase file is touched: a new
    // passphrase must never replace the one of a key that is kept.
    ComPrivateKey* privateKey = NULL;
    ComPublicKey* publicKey = NULL;
    int probed = ComPrivateKey_InitializePtr(id, &privateKey);
    if (probed != 0) {
        if (probed == 1)
            wrintf("Private key already exists for ID: %s\r\n", id);
        else
            wrintf("ComPrivateKey_InitializePtr failed with error code: %i\r\n", probed);
        ComPrivateKey_DisposePtr(&privateKey);
        return -2;
    }
    char passphrase[COMPRIVATEKEY_PASSPHRASE_MAX + 1];
    if (VornCore_DevicePassphrase(id, pwdPath, passphrase, sizeof(passphrase)) != 0) {
        ComPrivateKey_DisposePtr(&privateKey);
        return -1;
    }

    int result = 0;
    {
        // A file that is there but did not load (a short read, damage) is
        // the unit's identity: keep its bytes before a new pair takes the name.
        VornCore_SetKeyFileAside(privatePath, "private key that did not load");
        probed = ComPublicKey_InitializePtr(id, &publicKey);
        if (probed == 1) {
            // Its private half is gone: a public key alone serves no one,
            // and the unit would otherwise stay without keys for ever.
            wrintf("Public key already exists for ID: %s\r\n", id);
            ComPublicKey_DisposePtr(&publicKey);
            VornCore_SetKeyFileAside(publicPath, "public key without its private key");
            probed = ComPublicKey_InitializePtr(NULL, &publicKey);
        }
        if (probed != 0) {
            wrintf("ComPublicKey_InitializePtr failed with error code: %i\r\n", probed);
            result = -3;
        }
    }
    if (result == 0) {
        int generated = ComPrivateKey_Generate(privateKey, 1, id, passphrase);
        if (generated != 0) {
            wrintf("ComPrivateKey_Generate failed with error code: %i\r\n", generated);
            result = -4;
        }
    }
    if (result == 0 && ComPrivateKey_SoftUnlock(privateKey, passphrase) == NULL) {
        wrintf("ComPrivateKey_SoftUnlock failed\r\n");
        result = -5;
    }
    if (result == 0) {
        int exported = ComPrivateKey_ExportPublicKey(privateKey, publicKey);
        if (exported != 0) {
            wrintf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", exported);
            result = -6;
        }
    }
    explicit_bzero(passphrase, sizeof(passphrase));
    if (result == 0) {
        ComPrivateKey_SetMail(privateKey, "");
        ComPublicKey_SetMail(publicKey, "");
        ComPrivateKey_SoftLock(privateKey);
        int saved = ComPrivateKey_SaveToFile(privateKey, NULL);
        if (saved != 0) {
            wrintf("ComPrivateKey_SaveToFile failed with error code: %i\r\n", saved);
            result = -7;
        }
    }
    if (result == 0) {
        int saved = ComPublicKey_SaveToFile(publicKey, NULL);
        if (saved != 0) {
            wrintf("ComPublicKey_SaveToFile failed with error code: %i\r\n", saved);
            result = -8;
        }
    }
    if (result == 0) {
        // Locked by now: only the protected form is printed.
        ComPrivateKey_Printf(NULL, privateKey);
        ComPublicKey_Printf(NULL, publicKey);
        Auth_Client_AddKey(id, 0, NULL);
    }
    ComPrivateKey_DisposePtr(&privateKey);
    ComPublicKey_DisposePtr(&publicKey);
    return result;
}

// ---- button and placeholders ------------------------------------------------------------

int VornCore_RegisterButton(void* handle)
{
    if (handle == NULL)
        return -1;
    if (g_VornCore.button != NULL)
        return -2;
    g_VornCore.button = handle;
    return 0;
}

int VornCore_UnregisterButton(void* handle)
{
    if (handle == NULL)
        return -1;
    if (g_VornCore.button != handle)
        return -2;
    g_VornCore.button = NULL;
    return 0;
}

int VormCore_FactoryReset(void)
{
    Folder_RemoveAll("");
    return 0;
}

void VornCore_Shutdown(void)
{
    g_VornCore.shutdown = 1;
}

int g_VC_PlaceHolder_Value_INT = 0;

void g_VC_PlaceHolder_Function_VOID(void) {}

char g_VC_PlaceHolder_Function_CHAR(void)
{
    return 0;
}

int g_VC_PlaceHolder_Function_INT(void)
{
    return 0;
}

// ---- life cycle -------------------------------------------------------------------------

// The DNS client on the resolver endpoint ("dns", an IPv4 address with an
// optional ":port", else port 53).
static void VornCore_StartDNS(void)
{
    const char* text = Endpoints_Get()->dns;
    char host[sizeof(Endpoints::dns)];
    uint16_t port = VORN_DNS_PORT;
    struct in_addr address;
    if (Endpoints_SplitHostPort(text, host, sizeof(host), &port, VORN_DNS_PORT) != 0 ||
        inet_pton(AF_INET, host, &address) != 1) {
        wrintf("Vorn_DNSClient_Initialize: the resolver \"%s\" is not an IPv4 address\r\n", text);
        return;
    }
    int result = Vorn_DNSClient_Initialize(ntohl(address.s_addr), port);
    wrintf("Vorn_DNSClient_Initialize(%s, port %u): %i\r\n", host, (unsigned)port, result);
}

int VornCore_Init(const uint8_t* mac)
{
    wrintf("Initializing VornCore v%u.%u.%u (%u)\r\n", VORNCORE_VERSION_MAJOR, VORNCORE_VERSION_MINOR,
           VORNCORE_VERSION_BUILD, VORNCORE_VERSION);
    if (g_VornCore.config != NULL)
        jansson_decref(g_VornCore.config);
    memset(&g_VornCore, 0, sizeof(g_VornCore));
    VornCore_Log("Initializing VornCore v%u.%u.%u (%u)", VORNCORE_VERSION_MAJOR, VORNCORE_VERSION_MINOR,
                 VORNCORE_VERSION_BUILD, VORNCORE_VERSION);

    g_VornCore.firstOTACheck = SystemMonotonicMS(NULL) + VORNCORE_OTA_CHECK_DELAY_MS;

    VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
    ComValue_Clear(&g_VornCore.network);
    // Files named after the device id (its keys) are never removed from here on.
    File_SetDeviceIdentifier(g_VornCore.idText);

    // Before the first JSON value exists: values made with one allocator
    // must not be freed with another.
    jansson_InitializeGlobal();
    jansson_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

    Endpoints_Load(NULL);
    Endpoints_Log();

    Folder_Create("tmp");

    int worker = StateMachineWorker_Initialize();
    if (worker != 0)
        wrintf("StateMachineWorker_Initialize: %i\r\n", worker);
    wrintf("Scheduler_Initialize: %i\r\n", Scheduler_Initialize());

    VornCore_StartDNS();
    int curl = CurlGlobal_Initialize();
    wrintf("CurlGlobal_Initialize: %i\r\n", curl);
    int ntp = NTPClient_InitializeGlobal();
    if (ntp == 0)
        wrintf("NTPClient_InitializeGlobal: %i (server %s, port %u)\r\n", ntp,
               g_NTPClient->server[0] != '\0' ? g_NTPClient->server : "(off)", (unsigned)g_NTPClient->port);
    else
        wrintf("NTPClient_InitializeGlobal: %i\r\n", ntp);

    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);

    // A first start (no "certs" yet) ends in a restart after 30 s; it counts
    // only when the folder now exists, or an uncreatable folder would mean a
    // restart every 30 s for ever.
    if (!Folder_Exists("certs")) {
        if (Folder_Create("certs") == 0)
            g_VornCore.firstStart = 1;
        else
            wrintf("VornCore_Init: the folder \"certs\" could not be created; not a first start\r\n");
    }

    VornCore_ReadConfig(NULL);

    Auth_Client_InitializeGlobal();
    ComPrivateKey* probe = NULL;
    int probed = ComPrivateKey_InitializePtr(g_VornCore.idText, &probe);
    wrintf("ComPrivateKey_InitializePtr(%s): %i\r\n", g_VornCore.idText, probed);
    ComPrivateKey_DisposePtr(&probe);
    if (probed == 0) {
        int keys = VornCore_GenerateKeys();
        if (keys != 0)
            wrintf("VornCore_GenerateKeys: %i\r\n", keys);
    }
    // The unit's own pair is kept in step with the key service on every
    // start, not only on the one that made it.
    wrintf("Auth_Client_AddKey(%s): %i\r\n", g_VornCore.idText, Auth_Client_AddKey(g_VornCore.idText, 0, NULL));

    int bus = BridgeHandler_Initialize();
    wrintf("BridgeHandler_Initialize: %i\r\n", bus);
    VornCore_OpenCloud();
    VornCore_UpdateCloudClientData();

    int apps = Apps_InitializeGlobal();
    if (apps != 0)
        wrintf("Apps_InitializeGlobal: %i\r\n", apps);
    int ota = OTA_Initialize();
    if (ota != 0)
        wrintf("OTA_Initialize: %i\r\n", ota);

    if (g_VornCore.firstStart)
        VornCore_Reboot(VORNCORE_FIRST_START_REBOOT_MS, VORNCORE_REBOOT_FIRST_START);
    else
        LeakMonitor_Init(VornCore_LeakMonitorCallback);
    return 0;
}

uint64_t VornCore_Work(void)
{
    uint64_t now = StateMachineWorker_Work(NULL);
    if (now == 0) // no worker step (the loop is stopped)
        now = SystemMonotonicMS(NULL);
    LeakMonitor_Work(now);

    if (!g_VornCore.otaCheckDone && now >= g_VornCore.firstOTACheck) {
        VornCore_CheckOTA();
        VornCore_UpdateCloudClientData();
    }

    if (g_VornCore.rebootDeadline != 0) {
        if (now >= g_VornCore.rebootDeadline) {
            g_VornCore.rebootNow = 1;
        } else if (now >= g_VornCore.nextRebootPrint) {
            g_VornCore.nextRebootPrint = now + VORNCORE_REBOOT_PRINT_MS;
            wrintf("Rebooting in %llu ms (reason: %d)...\r\n", (unsigned long long)(g_VornCore.rebootDeadline - now),
                   (int)g_VornCore.rebootReason);
        }
    }

    if (!g_VornCore.timezoneSet)
        VornCore_ApplyConfiguredTimezone();
    return now;
}

void VornCore_Dispose(void)
{
    // The Apps stop first (last registered first): they still use the
    // services below.
    Apps_DisposeGlobal();
    // While its session's device still exists.
    OTA_Dispose();
    // Its entries' requests and uploads end without callbacks, while its
    // network is still on the cloud link.
    quilClient_Dispose();
    Auth_Client_DisposeGlobal();
    // Then the cloud link, which ends the session "Core", the core network and
    // the message bus.
    VornCore_CloseCloud();
    // HTTP requests still running end without their callbacks: their
    // owners are gone, and the worker loop that would step them goes next.
    SimpleHTTPClient_DisposeAll();
    NTPClient_DisposeGlobal();
    CurlGlobal_Dispose();
    Vorn_DNSClient_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    VornCore_HoldConfig(NULL);
}
