#pragma once
#include "com/ComValue.h"
#include "foundation/Buffer.h"
#include "foundation/wString.h"

#include <cstdint>

// The I/O board's firmware updater, owned by the board link. The board's
// heartbeat says which model and version it runs; when that is not the
// wanted version the updater finds it (the newest one in the firmware list,
// or an exact target), downloads the ".ofw" file over HTTPS into its folder,
// checks it whole (digest, structure, fit), and drives the board's
// bootloader through erase, program (one line a message), verify and
// reboot. Every step that waits gives up after 15000 ms; the board's
// answers are awaited by resending every 500 ms.
//
// ".ofw": 16 bytes MD5 of the hashed part, u32 hashed size, then u32
// compile time, release, model name, software name (NUL-terminated texts),
// u8 model id, u32 firmware version, build text, u32 line count, the lines
// (u8 n, n bytes) and a 10-byte trailer: u32 start address, u32 length, u16
// check value.

struct ComMessage;
struct SimpleHTTPClient;
struct wComSession;

// What the board link knows of the I/O board's model and firmware: the
// board's heartbeat fills the model and versions, the link's settings the
// wanted target and release.
struct BrimvaleBootloader_HWInfo {
    uint8_t mode;            // 1 bootloader running, 2 firmware running, else 0
    uint8_t modelId;
    char modelName[33];
    uint8_t hwVersion;
    uint8_t hwBeta;          // 1 beta hardware
    uint32_t fwVersion;
    uint32_t fwTarget;       // 0 newest, 1 updates off, 2 and above an exact version
    char fwRelease[17];
};

void BrimvaleBootloader_HWInfo_Clear(BrimvaleBootloader_HWInfo* info);
void BrimvaleBootloader_HWInfo_Print(const BrimvaleBootloader_HWInfo* info);

enum BrimvaleBootloaderClient_State : int32_t {
    BrimvaleBootloaderClient_State_Idle = 0,
    BrimvaleBootloaderClient_State_GetLatest = 1,
    BrimvaleBootloaderClient_State_GettingLatest = 2,
    BrimvaleBootloaderClient_State_Starting = 3,
    BrimvaleBootloaderClient_State_DownloadFirmware = 4,
    BrimvaleBootloaderClient_State_DownloadingFirmware = 5,
    BrimvaleBootloaderClient_State_Parse = 6,
    BrimvaleBootloaderClient_State_Erase = 7,
    BrimvaleBootloaderClient_State_Erasing = 8,
    BrimvaleBootloaderClient_State_InitProgram = 9,
    BrimvaleBootloaderClient_State_Program = 10,
    BrimvaleBootloaderClient_State_Programing = 11,
    BrimvaleBootloaderClient_State_Verify = 12,
    BrimvaleBootloaderClient_State_Veryfing = 13,
    BrimvaleBootloaderClient_State_Restart = 14,
    BrimvaleBootloaderClient_State_Restarting = 15,
    BrimvaleBootloaderClient_State_ERROR = 16,
    BrimvaleBootloaderClient_State_ERRORWAIT = 17,
    BrimvaleBootloaderClient_State_SPRCHALT = 18,
};
constexpr int32_t BRIMVALEBOOTLOADERCLIENT_STATE_COUNT = 19;
extern const char* const BrimvaleBootloaderClient_State_Str[BRIMVALEBOOTLOADERCLIENT_STATE_COUNT];

enum : int32_t {
    BrimvaleBootloaderClient_Error_Timeout = 5,
    BrimvaleBootloaderClient_Error_NoList = 6,
    BrimvaleBootloaderClient_Error_ProgrammedNoLine = 14,
    BrimvaleBootloaderClient_Error_NoLineLength = 15,
    BrimvaleBootloaderClient_Error_LineTooLong = 16,
    BrimvaleBootloaderClient_Error_NoTarget = 17,
};

constexpr uint64_t BRIMVALEBOOTLOADERCLIENT_STEP_MS = 15000;
constexpr uint64_t BRIMVALEBOOTLOADERCLIENT_RESEND_MS = 500;
constexpr uint64_t BRIMVALEBOOTLOADERCLIENT_HTTP_TIMEOUT_MS = 5000;
constexpr uint32_t BRIMVALEBOOTLOADERCLIENT_PROGRAM_TRIES = 4;
constexpr uint64_t BRIMVALEBOOTLOADERCLIENT_MAX_FILE = 4u * 1024u * 1024u;   // bytes of a ".ofw" taken
constexpr uint32_t BRIMVALEBOOTLOADERCLIENT_TRAILER = 10;
constexpr const char* BRIMVALEBOOTLOADERCLIENT_PATH = "/VornController/firmware2";

struct BrimvaleBootloaderClient {
    int32_t state;
    int32_t previousState;
    wComSession* session;          // the board link's session (not owned)
    ComValue destination;          // empty here
    ComValue function;             // STRING "BRV-BTL"
    ComValue channel;              // STRING "BTL"
    wString folder;                // "HW"
    wString baseUrl;               // "" when the firmware endpoint is off
    Buffer file;                   // the checked ".ofw" while it is programmed
    uint32_t lineCount;
    uint32_t linesSent;
    float progress;                // percent
    uint32_t programTries;
    BrimvaleBootloader_HWInfo* info;   // the board link's record (not owned)
    uint64_t resendTime;
    uint64_t stateDeadline;
    uint32_t targetVersion;        // 0 none
    int32_t errorCode;
    // Kept beside the Part's fields: what the checks found and the request
    // in flight, so a late answer can be told from a current one.
    uint8_t stateEntered;          // the deadline of the current state is set
    uint8_t freshDownload;         // the file in hand came from the download just made
    uint8_t expectedDigest[16];    // the list entry's "hash" of the target, all zero: none
    uint32_t firstLine;            // offset of the first line in the file buffer
    uint32_t trailerStart;         // offset of the trailer
    uint32_t startAddress, length;
    uint16_t check;
    uint64_t maxFile;              // bytes; 0 none
    uint64_t now;                  // the last now seen (for callbacks, which get none)
    uint8_t settingsInStep;        // the board link's settings are equal on both ends (1 unless told)
};

// The base URL for an endpoint value "host[:port]" or "https://host[:port]"
// (plain HTTP is refused): "https://host[:port]/VornController/firmware2".
// 0; -1 empty or unusable (out is "").
int BrimvaleBootloaderClient_BaseURL(const char* endpoint, char* out, size_t size);
// A board text usable in a URL and a file name: [A-Za-z0-9._-], no leading
// '.', 1 to max characters. 1 or 0.
int BrimvaleBootloaderClient_IsSafeText(const char* text, size_t max);
// The number of a list entry name "%u.ofw": digits only, at most
// UINT32_MAX. 1 and *version, or 0.
int BrimvaleBootloaderClient_ParseName(const char* name, uint32_t* version);
// The local file "HW/<model>_v<id>_<beta|stable>_<release>_<version>.ofw"
// in a shared text buffer (valid until the next call), or NULL when a
// board text is not safe.
const char* BrimvaleBootloaderClient_GetOWFPath(BrimvaleBootloaderClient* client);

// 0; -1 no memory; -2 the folder was not created. baseUrl may be "" (off).
// Temporary files of a download cut by a stop are removed.
int BrimvaleBootloaderClient_Initialize(const char* folder, const char* baseUrl, wComSession* session,
                                        const ComValue* destination, BrimvaleBootloader_HWInfo* info,
                                        BrimvaleBootloaderClient** out);
void BrimvaleBootloaderClient_Work(BrimvaleBootloaderClient* client, uint64_t now);
// 1 when it filled a message to the board.
int BrimvaleBootloaderClient_NextMessage(BrimvaleBootloaderClient* client, ComMessage* message, uint64_t now);
// A board message of function "BRV-BTL"; 0.
int BrimvaleBootloaderClient_MessageReceived(BrimvaleBootloaderClient* client, ComMessage* message, uint64_t now);
// Checks the ".ofw" in path against the board (see the checks above) and
// keeps it in the file buffer, positioned at the first line. 0, or the
// first failing check (logged): -1 too large or unreadable, -2 digest, -3
// fields, -4 structure, -5 release, -6 model, -7 model id, -8 build, -9
// version.
int BrimvaleBootloaderClient_Parse(BrimvaleBootloaderClient* client, const char* path);
// The firmware list body (JSON): the newest "%u.ofw" above 0 of the files,
// and the "hash" of that entry when it has 32 hex digits. 0 found; 1 none;
// -1 not JSON; -2 no "list".
int BrimvaleBootloaderClient_ParseList(const char* body, size_t length, uint32_t* version, uint8_t digest[16],
                                       int* hasDigest);
// Ends a request in flight (no callback follows), frees the buffer, both
// texts and the client.
void BrimvaleBootloaderClient_Dispose(BrimvaleBootloaderClient* client);
void BrimvaleBootloaderClient_SetState(BrimvaleBootloaderClient* client, int32_t state);
