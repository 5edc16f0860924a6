#pragma once
#include "com/ComID.h"
#include "com/ComValue.h"

#include <cstddef>
#include <cstdint>

// The one core object of the controller. It owns the device identity, the
// network identifier, the configuration "config.json", the reboot deadline,
// the process time zone and the core log "vorn.log"; it brings the runtime
// services up and down in a fixed order and runs one main-loop cycle.
//
// Only jansson's value type is named here (declared, not included): this
// header is read by sources that use the other JSON library.

typedef struct json_t json_t;
struct ComMessage;
struct wComSession;
struct LeakMonitorNotification;

constexpr uint32_t VORNCORE_VERSION_MAJOR = 2;
constexpr uint32_t VORNCORE_VERSION_MINOR = 4;
constexpr uint32_t VORNCORE_VERSION_BUILD = 208;
constexpr uint32_t VORNCORE_VERSION =
    VORNCORE_VERSION_MAJOR * 65536 + VORNCORE_VERSION_MINOR * 256 + VORNCORE_VERSION_BUILD; // 132304

// The hardware type; its first 4 bytes start the device identity, and its
// last 6 stand in for the MAC when the unit has none.
#define VORNCORE_HARDWARE_TYPE "a3d1e733-06cb-4741-8570-15393e262402"
#define VORNCORE_CONFIG_FILE "config.json"
#define VORNCORE_CONFIG_BAD_FILE "config.json.bad" // a config.json that did not load
#define VORNCORE_LOG_FILE "vorn.log"
#define VORNCORE_DEFAULT_RIGHTS "00000000-0000-0000-0000-000000000000#LRWCD;"
#define VORNCORE_DEFAULT_TIMEZONE "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00"

constexpr uint64_t VORNCORE_OTA_CHECK_DELAY_MS = 30000;
constexpr uint64_t VORNCORE_FIRST_START_REBOOT_MS = 30000;
constexpr uint64_t VORNCORE_REBOOT_PRINT_MS = 1000;
constexpr size_t VORNCORE_TIMEZONE_MAX = 127; // characters of a TZ text that is applied

enum {
    VORNCORE_REBOOT_FIRST_START = 2,
    VORNCORE_REBOOT_PROGRAM_REPLACED = 3,
};

// VornCore_SpawnSession without a core session (no cloud link); distinct
// from the session layer's own spawn results (-1 .. -3).
constexpr int VORNCORE_SPAWN_NO_SESSION = -4;

struct VornCore {
    ComID id;                  // the device identity
    char idText[37];           // its text: the device id of files, keys and the cloud
    ComValue network;          // parsed from the configuration's "network"
    json_t* config;            // "config.json"; one reference held here
    wComSession* coreSession;  // the cloud session "Core"; NULL while there is none
    struct wComDevice* coreDevice; // the core network's device (owned by the cloud link)
    uint8_t rebootNow;
    uint8_t shutdown;
    uint8_t firstStart;
    uint8_t otaCheckDone;
    uint8_t timezoneSet; // set once TZ has been applied; calendar values wait for it
    int32_t rebootReason;      // VORNCORE_REBOOT_
    uint64_t firstOTACheck;    // monotonic ms
    uint64_t rebootDeadline;   // monotonic ms; 0 none
    uint64_t nextRebootPrint;  // monotonic ms of the next countdown line
    uint32_t publicIP;         // nothing sets it; reported as 0
    void* button;              // the one registered button handle, or NULL
};

extern VornCore g_VornCore;

struct EventHooks;
struct EventHook;
// The core session's event hook: logs each event by name; 0.
int VornCore_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
// Ends a session spawned with VornCore_SpawnSession and clears *session;
// NULL and a session already gone are ignored.
void VornCore_UnspawnSession(wComSession** session);

// Start-up in a fixed order; mac is the 6 bytes of the default-route
// interface, NULL when the unit has none. No step's failure stops it: each
// is logged with its code. Gives 0.
int VornCore_Init(const uint8_t* mac);
// One main-loop cycle: the worker step, the leak monitor, the OTA-check time,
// the reboot countdown and, on the first cycle, the time zone. Gives the
// monotonic ms of the worker step.
uint64_t VornCore_Work(void);
// Shut-down in the reverse order; releases the configuration.
void VornCore_Dispose(void);

// The identity of a unit with this MAC (NULL: none) and its text (37 bytes).
void VornCore_MakeIdentity(const uint8_t* mac, ComID* id, char* text);

// Arms (or replaces) the reboot deadline: monotonic now + delay.
void VornCore_Reboot(uint64_t delay, int reason);
// Applies a time zone to the process (TZ, tzset) and sets timezoneSet. Only
// a text of 1 .. VORNCORE_TIMEZONE_MAX characters is taken: 0 applied, -1
// refused (logged; nothing changed).
int VornCore_SetTimezone(const char* tz, size_t length);

// With a configuration held and out given: a new reference to it in *out
// (the caller releases it). Otherwise loads and repairs "config.json" and,
// with out given, gives a new reference. Always 0.
int VornCore_ReadConfig(json_t** out);
// json (an object) replaces the held configuration (a reference of its own is
// taken); NULL with none held builds the defaults. Then "config.json" is
// rewritten atomically, indented by 1. 0 ok; -1 nothing to write (or json is
// not an object: the held configuration stays); -2 the file was not written.
int VornCore_WriteConfig(json_t* json);
// Merges update into a copy of the held configuration and writes the copy.
// -1 no configuration held; -3 update is not an object or the merge failed
// (nothing written); else VornCore_WriteConfig's result.
int VornCore_UpdateConfig(json_t* update);

// A child of the core session with this type text and channel, no function
// and no remote. The session layer's result, or VORNCORE_SPAWN_NO_SESSION
// (logged) while there is no core session.
int VornCore_SpawnSession(const ComValue* channel, const char* sessionType, wComSession** session);

// The JSON handler of the session "Core": "Discover", "Hardware", "Read",
// "Write". *reply gets a new value for the caller or stays NULL. "Read" and
// "Write" act only on messages that arrived decrypted; others give -1 and
// no reply. The result code of the answer.
int VornCore_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);

// The IPv4 addresses of every interface but "lo", joined with ',' into text
// (an address that would not fit is left out). The count of addresses.
int VornCore_CollectLocalIPs(char* text, size_t size);
// Fills the cloud link's central data object from the configuration and the
// network value: 0, -1 data is not an object.
int VornCore_FillCentralData(json_t* data);
// Refreshes the cloud link's central data: 0 done, 1 no cloud link (only the
// local addresses were collected and logged).
int VornCore_UpdateCloudClientData(void);
void VornCore_CheckOTA(void);

// The unit's own key pair, made when none is stored: a 1024-bit key locked
// with the passphrase of "<id>.pwd" (kept when it is there, else 64 new
// characters written 0600), saved as "certs/<id>.private" (0600) and
// "certs/<id>.public". A ".private" that is there but did not load is first
// renamed "<id>.private.bad", and a ".public" without its private half
// "<id>.public.bad", so that no readable key material is lost. The
// passphrase is never printed. 0 ok; -1 the passphrase file was not
// written; -2 a private key is stored already, or its probe failed; -3 the
// public key probe failed; -4 generation failed; -5 the new key did not
// unlock; -6 the public half did not export; -7 / -8 the private / public
// file was not saved.
int VornCore_GenerateKeys(void);

// Appends "<UTC time> - <message>\r\n" to "vorn.log"; the message is cut to
// 4000 characters and the line to 4096 bytes.
void VornCore_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VornCore_LeakMonitorCallback(const LeakMonitorNotification* notification);

// The JSON library's allocation functions: the system allocator.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* block);

// Writes text to the file (appending when append is 1, else truncating it).
// 0 ok, -1 not opened, -2 short write.
int File_WriteStringToPath(const char* path, const char* text, int append);

// 0 stored; -1 no handle; -2 another handle is registered.
int VornCore_RegisterButton(void* handle);
// 0 cleared; -1 no handle; -2 it is not the registered handle.
int VornCore_UnregisterButton(void* handle);
int VormCore_FactoryReset(void); // removes nothing (an empty path opens no folder); 0
void VornCore_Shutdown(void);     // sets the shutdown flag

// Default callbacks for drivers.
void g_VC_PlaceHolder_Function_VOID(void);
char g_VC_PlaceHolder_Function_CHAR(void);
int g_VC_PlaceHolder_Function_INT(void);
// The level that an unconnected driver line stands for (the I2C master's
// default pins write and read it).
extern int g_VC_PlaceHolder_Value_INT;
