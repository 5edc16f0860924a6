/*
 * Compares the configured firmware version with the running one at intervals, fetches the server's
 * image list when they differ, and starts the install of the chosen image. OTA_TaskFunc sends the
 * list request, its callback passes the body to OTA_HandleList, and that ends in OTA_Start.
 * Commands from the session use the same OTA_Start and OTA_Stop and then write the version to the
 * configuration, which steers the next check. The work itself is done by function pointers in the
 * shared g_OTA record, which are null after OTA_Initialize and must be filled before a start can
 * succeed. While updateRunning is set, no new check is sent.
 */
#include "services/OTA.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClient.h"
#include "com/ComMessage.h"
#include "core/Args.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SimpleHTTPClient.h"
#include "services/OTAInstall.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>

// Null before OTA_Initialize and after OTA_Dispose. The task and the list callback compare the
// record they are given with this pointer and do nothing when it is another one.
OTABackend* g_OTA = nullptr;

namespace {

// The endpoint's "https://host[:port]" without a trailing '/': 1, else 0.
int Base(const char* endpoint, char* out, size_t size)
{
    static const char scheme[] = "https://";
    if (endpoint == nullptr || strncmp(endpoint, scheme, sizeof(scheme) - 1) != 0)
        return 0;
    const char* host = endpoint + sizeof(scheme) - 1;
    size_t n = strlen(host);
    if (n > 0 && host[n - 1] == '/')
        n--;
    if (n == 0)
        return 0;
    // Host and port only: no path, query, user part or blanks to steer the request.
    for (size_t i = 0; i < n; i++) {
        char c = host[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return 0;
    }
    int w = snprintf(out, size, "%.*s%.*s", (int)(sizeof(scheme) - 1), scheme, (int)n, host);
    // snprintf returns the length it wanted to write, so a result of size or more means the text
    // was cut, and a cut base is refused.
    return w > 0 && (size_t)w < size ? 1 : 0;
}

bool IsHexDigest(json_t* hash, uint8_t out[16])
{
    // The stored length goes along with the text, so the parser can judge the whole JSON string
    // and not just the part before a zero byte. The digest in out counts only when this is true.
    return hash != nullptr && jansson_is_string(hash) &&
           OTAInstall_ParseDigest(jansson_string_value(hash), jansson_string_length(hash), out) == 0;
}

json_t* Text(const char* text) { return jansson_string(text); }

// Sets "firmware/version" (the whole object when missing) and writes the
// configuration when that changed it. 0 unchanged or written, else the
// write's result.
int SetConfiguredVersion(uint32_t version)
{
    json_t* held = nullptr;
    VornCore_ReadConfig(&held);
    if (held == nullptr)
        return -1;
    // The edit is made on a deep copy, so the object handed out by VornCore_ReadConfig stays as it
    // was, even when the write fails.
    json_t* config = jansson_deep_copy(held);
    jansson_decref(held);
    if (config == nullptr)
        return -1;
    json_t* firmware = jansson_object_get(config, "firmware");
    bool changed = false;
    // An entry that is missing or not an object is replaced whole, with the default channel. In an
    // existing object only "version" changes, and its channel is kept.
    if (firmware == nullptr || !jansson_is_object(firmware)) {
        jansson_object_set_new(config, "firmware",
                               jansson_pack("{s:I, s:s}", "version", (json_int_t)version, "channel", OTA_DEFAULT_CHANNEL));
        changed = true;
    } else {
        json_t* v = jansson_object_get(firmware, "version");
        // An equal number leaves changed false and saves a write, as when "stop" finds the running
        // version configured already.
        if (v == nullptr || !jansson_is_integer(v) || jansson_integer_value(v) != (json_int_t)version) {
            jansson_object_set_new(firmware, "version", jansson_integer((json_int_t)version));
            changed = true;
        }
    }
    int r = changed ? VornCore_WriteConfig(config) : 0;
    jansson_decref(config);
    return r;
}

} // namespace

// The channel becomes one path segment of the request URLs, so it may hold only letters, digits,
// '.', '_' and '-', at most OTA_CHANNEL_MAX of them. Names made of dots alone, such as "..", would
// move to another path and are refused, while "v1.2" passes.
int OTA_ChannelIsSafe(const char* channel)
{
    if (channel == nullptr)
        return 0;
    size_t n = strlen(channel);
    if (n == 0 || n > OTA_CHANNEL_MAX)
        return 0;
    bool dotsOnly = true;
    for (size_t i = 0; i < n; i++) {
        char c = channel[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok)
            return 0;
        if (c != '.')
            dotsOnly = false;
    }
    return dotsOnly ? 0 : 1;
}

const char* OTA_Channel(void)
{
    json_t* config = nullptr;
    VornCore_ReadConfig(&config);
    JSONStatus status;
    const char* channel = JSON_getString(config, "firmware/channel", OTA_DEFAULT_CHANNEL, &status);
    static char kept[OTA_CHANNEL_MAX + 1];
    if (OTA_ChannelIsSafe(channel)) {
        // Copied before the configuration is released, because channel may point into it. The
        // buffer is static: the next call overwrites it, so a caller that needs the name for
        // longer must copy it.
        snprintf(kept, sizeof(kept), "%s", channel);
    } else {
        wrintf("OTA: the configured channel is not a plain name; \"%s\" is used\r\n", OTA_DEFAULT_CHANNEL);
        snprintf(kept, sizeof(kept), "%s", OTA_DEFAULT_CHANNEL);
    }
    jansson_decref(config);
    return kept;
}

// Builds the address of the channel's image list. On 0 the content of out must not be used, as a
// text that did not fit has been cut.
int OTA_ListURL(const char* endpoint, const char* channel, char* out, size_t size)
{
    char base[OTA_URL_SIZE];
    if (!Base(endpoint, base, sizeof(base)) || !OTA_ChannelIsSafe(channel))
        return 0;
    int n = snprintf(out, size, "%s/devices/%s/hw%i/%s/?json=true", base, OTA_HARDWARE_TYPE, OTA_HARDWARE_NUMBER,
                     channel);
    return n > 0 && (size_t)n < size ? 1 : 0;
}

int OTA_ImageURL(const char* endpoint, const char* channel, uint32_t version, char* out, size_t size)
{
    char base[OTA_URL_SIZE];
    if (!Base(endpoint, base, sizeof(base)) || !OTA_ChannelIsSafe(channel))
        return 0;
    // The file name is the version in decimal, the form OTA_ParseImageName reads: version 12 is
    // "12.bin".
    int n = snprintf(out, size, "%s/devices/%s/hw%i/%s/%u.bin", base, OTA_HARDWARE_TYPE, OTA_HARDWARE_NUMBER, channel,
                     (unsigned)version);
    return n > 0 && (size_t)n < size ? 1 : 0;
}

int OTA_ParseImageName(const char* name, uint32_t* version)
{
    if (name == nullptr)
        return 0;
    uint64_t value = 0;
    size_t digits = 0;
    while (name[digits] >= '0' && name[digits] <= '9') {
        value = value * 10 + (uint64_t)(name[digits] - '0');
        // Tested after every digit, so value never exceeds 32 bits before the next step and the
        // 64-bit product cannot overflow: "4294967295.bin" passes, "4294967296.bin" does not.
        if (value > UINT32_MAX)
            return 0;
        digits++;
    }
    // The suffix must be all that follows the digits, so "12.bin.tmp" and ".bin" are both refused.
    if (digits == 0 || strcmp(name + digits, ".bin") != 0)
        return 0;
    if (version != nullptr)
        *version = (uint32_t)value;
    return 1;
}

int OTA_Initialize(void)
{
    if (g_OTA != nullptr)
        return 1;
    // The zeroed record has no work functions yet, and with nextCheck 0 the first run of the task
    // is already due for a check.
    g_OTA = static_cast<OTABackend*>(WAllocator_Calloc(sizeof(OTABackend)));
    if (g_OTA == nullptr)
        return -1;
    ComValue* function = ComValue_QuickParse("STRING(OTA)");
    ComValue channel;
    ComValue_Clear(&channel);
    if (function != nullptr)
        channel = *function;
    wComSession* session = nullptr;
    // A failed spawn does not stop the start: commands cannot arrive through this session then,
    // but the periodic check still follows the configuration.
    if (VornCore_SpawnSession(function != nullptr ? &channel : nullptr, OTA_SESSION_TYPE, &session) == 0 &&
        session != nullptr) {
        g_OTA->session = session;
        session->owner.context = g_OTA;
        session->owner.next = nullptr;
        session->owner.received = nullptr;
        session->owner.json = OTA_JSONMessageReceived;
    }
    g_OTA->task = StateMachineWorker_CreateTask(g_OTA, OTA_TaskFunc, "OTA", nullptr);
    if (g_OTA->task == nullptr) {
        // Without the task nothing would ever be checked, so this is a failure. OTA_Dispose also
        // undoes the session and clears g_OTA, which lets a later OTA_Initialize begin afresh.
        OTA_Dispose();
        return -1;
    }
    // A program started under an install marker is the one just installed:
    // it is confirmed once the cloud answered it.
    OTAInstallMarker marker{};
    if (OTAInstall_ReadMarker(&marker) == 0) {
        g_OTA->confirmPending = 1;
        OTAInstall_CheckRunningVersion(VORNCORE_VERSION);
    }
    return 0;
}

// Ends the running install and the list request first, then removes the session and the task. Both
// carry the record as their context, so they must be gone before its memory is freed.
void OTA_Dispose(void)
{
    if (g_OTA == nullptr)
        return;
    if (g_OTA->updateRunning && g_OTA->stop != nullptr)
        g_OTA->stop();
    // A list request still running must not call back into a freed record.
    SimpleHTTPClient_CancelByUser(g_OTA);
    VornCore_UnspawnSession(&g_OTA->session);
    if (g_OTA->task != nullptr)
        StateMachineWorker_DeleteTask(g_OTA->task);
    WAllocator_Free(g_OTA);
    g_OTA = nullptr;
}

void OTA_StartFailed(void)
{
    // Clears only the mark and does not call the stop function; the next due check may then look
    // for an image again.
    if (g_OTA != nullptr)
        g_OTA->updateRunning = 0;
}

void OTA_TaskFunc(StateMachineWorkerTask* task, uint64_t now)
{
    OTABackend* ota = task != nullptr ? static_cast<OTABackend*>(task->context) : g_OTA;
    // Only the live record is served. A call without a task falls back to g_OTA, which is null
    // outside the time between initialize and dispose.
    if (ota == nullptr || ota != g_OTA)
        return;
    // One answered heartbeat shows that the program just installed can reach the cloud. The flag
    // is cleared before the call, so the confirmation is made once, whatever comes of it.
    if (ota->confirmPending && g_CloudClient != nullptr && g_CloudClient->heartbeatsAnswered > 0) {
        ota->confirmPending = 0;
        OTAInstall_Confirm(Args_ProgramPath());
    }
    if (now >= ota->nextCheck) {
        // Set before the attempt, so a failed check also waits a full interval instead of being
        // repeated at every run of the task. It counts from now, so missed intervals are not made
        // up.
        ota->nextCheck = now + OTA_CHECK_MS;
        if (!ota->updateRunning) {
            json_t* config = nullptr;
            int r = VornCore_ReadConfig(&config);
            if (r != 0 || config == nullptr) {
                wrintf("OTA_TaskFunc: Failed to read config: %i", r);
            } else {
                // With no version configured the running one is the default, so the comparison
                // below finds no difference and no request is sent. A configured 0 differs from a
                // non-zero running version and so asks at each interval for the newest image.
                int32_t version = JSON_getInt(config, "firmware/version", (int32_t)VORNCORE_VERSION, nullptr);
                jansson_decref(config);
                if ((uint32_t)version != VORNCORE_VERSION) {
                    SimpleHTTPClient_Config request{};
                    if (!OTA_ListURL(Endpoints_Get()->firmware, OTA_Channel(), request.url, sizeof(request.url))) {
                        // Logged once in the life of the record; otherwise the line would return
                        // at every interval.
                        if (!ota->offLogged)
                            wrintf("OTA_TaskFunc: the firmware endpoint is off (it takes \"https://host[:port]\"); "
                                   "no check\r\n");
                        ota->offLogged = 1;
                    } else {
                        request.callback = OTA_CheckLatestCallback;
                        // The record is also the key by which OTA_Dispose cancels this request, so
                        // the two must stay the same pointer.
                        request.user = ota;
                        request.timeout = OTA_LIST_TIMEOUT_MS;
                        wrintf("OTA_TaskFunc: Checking for firmware at %s\n", request.url);
                        int g = SimpleHTTPClient_GET(&request);
                        if (g != 0)
                            wrintf("OTA_TaskFunc: SimpleHTTPClient_GET: %i\r\n", g);
                    }
                }
            }
        }
    }
    // Runs at every call of the task, not just when a check is due, so the install can advance
    // between checks.
    if (ota->work != nullptr)
        ota->work(now);
}

void OTA_CheckLatestCallback(void* user, int error, SimpleHTTPClient* client)
{
    OTABackend* ota = static_cast<OTABackend*>(user);
    if (ota == nullptr || ota != g_OTA)
        return;
    // Only a 2xx answer is read as a list; a redirect that arrives here counts as an error too.
    if (error != 0 || client == nullptr || client->status < 200 || client->status > 299) {
        wrintf("OTA_CheckLatestCallback: HTTP error\r\n");
        return;
    }
    size_t length = 0;
    const uint8_t* body = SimpleHTTPClient_Body(client, &length);
    OTA_HandleList(ota, reinterpret_cast<const char*>(body), length);
}

// Chooses an image from the server's list and starts it. 0 started, 1 nothing to install, -1 no
// record or no usable list, -2 the start failed.
int OTA_HandleList(OTABackend* ota, const char* body, size_t length)
{
    if (ota == nullptr || body == nullptr)
        return -1;
    // The body is the server's text: shown cut, as a bounded line.
    wrintf("OTA_CheckLatestCallback: %.*s\r\n", (int)(length < 1024 ? length : 1024), body);
    json_error_t parseError;
    json_t* json = jansson_loadb(body, length, 0, &parseError);
    if (json == nullptr) {
        wrintf("OTA_CheckLatestCallback: Failed to parse JSON\r\n");
        return -1;
    }
    json_t* list = jansson_is_object(json) ? jansson_object_get(json, "list") : nullptr;
    if (list == nullptr || !jansson_is_array(list)) {
        wrintf("OTA_CheckLatestCallback: no image list\r\n");
        jansson_decref(json);
        return -1;
    }
    json_t* config = nullptr;
    // Read again here, since the configuration may have changed between the request and its
    // answer; the choice follows the present value.
    VornCore_ReadConfig(&config);
    int32_t configured = JSON_getInt(config, "firmware/version", (int32_t)VORNCORE_VERSION, nullptr);
    jansson_decref(config);
    // 0 stands for "the newest", and a negative number is treated the same way.
    uint32_t target = configured < 0 ? 0 : (uint32_t)configured;

    bool found = false;
    uint8_t targetDigest[16] = {};
    uint32_t newest = 0;
    uint8_t newestDigest[16] = {};
    // One pass gathers both candidates, so the list may come in any order. An entry with another
    // kind of name is passed over and does not spoil the rest.
    for (size_t i = 0; i < jansson_array_size(list); i++) {
        json_t* entry = jansson_array_get(list, i);
        json_t* name = jansson_is_object(entry) ? jansson_object_get(entry, "name") : nullptr;
        uint32_t v = 0;
        // The C string functions stop at a zero byte, so the two lengths must agree or only part
        // of the name would be judged.
        if (name == nullptr || !jansson_is_string(name) || strlen(jansson_string_value(name)) != jansson_string_length(name) ||
            !OTA_ParseImageName(jansson_string_value(name), &v))
            continue;
        json_t* hash = jansson_object_get(entry, "hash");
        uint8_t digest[16];
        if (v == target) {
            // If a version is listed twice, the last valid digest wins for the target, while the
            // newest keeps its first, as an equal number is not greater.
            if (IsHexDigest(hash, digest)) {
                memcpy(targetDigest, digest, 16);
                found = true;
            } else {
                wrintf("OTA_CheckLatestCallback: Invalid hash for version %u\r\n", (unsigned)v);
            }
        }
        if (v > newest) {
            // newest moves up only with a valid digest. With 7 valid and 9 carrying a bad hash the
            // result stays 7, so a faulty entry does not hide an installable one.
            if (IsHexDigest(hash, digest)) {
                memcpy(newestDigest, digest, 16);
                newest = v;
            } else {
                wrintf("OTA_CheckLatestCallback: Invalid hash for version %u\r\n", (unsigned)v);
            }
        }
    }
    // The digests were copied out above, so nothing points into the list any more.
    jansson_decref(json);
    wrintf("OTA_CheckLatestCallback: latest: %u, target: %u (found: %s)\r\n", (unsigned)newest, (unsigned)target,
           found ? "true" : "false");

    uint32_t chosen = 0;
    const uint8_t* digest = nullptr;
    // A configured version is taken exactly, also when it is lower than the running one: running 8
    // with target 6 installs 6. Without a target only a higher number counts, so the newest never
    // leads to a downgrade.
    if (target != 0) {
        if (!found) {
            wrintf("OTA_CheckLatestCallback: Target firmware version %u not found on server.\r\n", (unsigned)target);
            return 1;
        }
        if (target == VORNCORE_VERSION) {
            wrintf("OTA_CheckLatestCallback: Target firmware version %u already installed.\r\n", (unsigned)target);
            return 1;
        }
        chosen = target;
        digest = targetDigest;
    } else {
        if (newest <= VORNCORE_VERSION) {
            wrintf("OTA_CheckLatestCallback: No new firmware available.\r\n");
            return 1;
        }
        chosen = newest;
        digest = newestDigest;
    }
    // A version that was taken back, or did not report itself as such,
    // would otherwise be fetched and installed again every minute.
    uint32_t skipped = OTAInstall_SkippedVersion();
    if (skipped != 0 && skipped == chosen) {
        // Remembers the version and not just a flag, so the line appears once for each newly
        // skipped version and not at every check.
        if (ota->skipLogged != chosen)
            wrintf("OTA_CheckLatestCallback: version %u was rolled back or reported another version; it is installed "
                   "again only when a start names it\r\n",
                   (unsigned)chosen);
        ota->skipLogged = chosen;
        return 1;
    }
    if (target != 0)
        wrintf(target <= VORNCORE_VERSION ? "OTA_CheckLatestCallback: Target firmware version %u available for downgrade.\r\n"
                                          : "OTA_CheckLatestCallback: Target firmware version %u available for update.\r\n",
               (unsigned)target);
    else
        wrintf("OTA_CheckLatestCallback: New firmware version available: %u\r\n", (unsigned)chosen);
    int r = OTA_Start(chosen, digest);
    if (r != 0) {
        wrintf("OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i\r\n", (unsigned)chosen, r);
        return -2;
    }
    return 0;
}

int OTA_Start(uint32_t version, const uint8_t md5[16])
{
    if (g_OTA == nullptr)
        return -1;
    // A running update is stopped first, so a new start replaces it. Only a negative result ends
    // the attempt, and the old update then stays marked as running.
    if (g_OTA->updateRunning) {
        int r = OTA_Stop();
        if (r < 0) {
            wrintf("OTA_Stop failed: %i", r);
            return -2;
        }
    }
    // Set before the steps that can fail, so "status" reports the version last asked for even if
    // its start did not succeed.
    g_OTA->targetVersion = version;
    if (g_OTA->start == nullptr)
        return -3;
    char url[OTA_URL_SIZE];
    if (!OTA_ImageURL(Endpoints_Get()->firmware, OTA_Channel(), version, url, sizeof(url))) {
        wrintf("OTA_Start: the firmware endpoint is off (it takes \"https://host[:port]\")\r\n");
        return -4;
    }
    wrintf("OTA_Start: Starting OTA for version %i, URL: %s\r\n", (int)version, url);
    int r = g_OTA->start(url, md5);
    if (r != 0) {
        wrintf("g_OTA->Start failed: %i", r);
        return -4;
    }
    // Marked only after the start function returned 0. An OTA_StartFailed called from inside that
    // function would be overwritten here, so it has an effect only after this point.
    g_OTA->updateRunning = 1;
    return 0;
}

// 0 a running update was stopped, 1 none was running, -1 no record, -2 the stop function failed.
// On -2 the mark stays set, so checks remain held back.
int OTA_Stop(void)
{
    if (g_OTA == nullptr)
        return -1;
    bool running = g_OTA->updateRunning != 0;
    if (g_OTA->stop != nullptr && running) {
        int r = g_OTA->stop();
        if (r != 0) {
            wrintf("g_OTA->Stop failed: %i", r);
            return -2;
        }
    }
    g_OTA->updateRunning = 0;
    return running ? 0 : 1;
}

// Leaves updateRunning set, so a paused update still keeps the periodic check from starting
// another one.
int OTA_Pause(void)
{
    if (g_OTA == nullptr || g_OTA->pause == nullptr)
        return -1;
    int r = g_OTA->pause();
    if (r != 0) {
        wrintf("g_OTA->Pause failed: %i", r);
        return -2;
    }
    return 0;
}

int OTA_Resume(void)
{
    if (g_OTA == nullptr || g_OTA->resume == nullptr)
        return -1;
    int r = g_OTA->resume();
    if (r != 0) {
        wrintf("g_OTA->Resume failed: %i", r);
        return -2;
    }
    return 0;
}

// The progress is 0 unless the status function fills it in, and a null pointer is allowed. Without
// a record or that function the state is -1.
int OTA_Status(int* progress)
{
    int ignored = 0;
    if (progress == nullptr)
        progress = &ignored;
    *progress = 0;
    if (g_OTA == nullptr || g_OTA->status == nullptr)
        return -1;
    return g_OTA->status(progress);
}

int OTA_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now)
{
    (void)now;
    json_t* ignored = nullptr;
    if (reply == nullptr)
        reply = &ignored;
    *reply = nullptr;
    // A null context is accepted and means the live record; another record is refused.
    if (g_OTA == nullptr || (context != nullptr && context != g_OTA) || message == nullptr)
        return -1;
    if (!wComSession_IsAuthenticated(message)) {
        // The body would show the command: only the refusal is logged.
        wrintf("%s (decrypted RSA %u AES %u, validated %u)\r\n", "OTA_JSONMessageReceived: Message not decrypted!", message->cryptography.RSA_Decrypted,
               message->cryptography.AES_Decrypted, message->cryptography.RSA_Validated);
        return -1;
    }
    if (message->method.type != ComValue_Type_STRING)
        return -1;
    const char* method = message->method.data.string;

    if (strcmp(method, "start") == 0) {
        JSONStatus status;
        int32_t version = JSON_getInt(json, "version", -1, &status);
        json_t* value = jansson_is_object(json) ? jansson_object_get(json, "version") : nullptr;
        // The range is tested on the JSON number itself, because reading it into 32 bits could
        // turn 4294967297 into 1 and start a version nobody asked for.
        if (value == nullptr || !jansson_is_integer(value) || jansson_integer_value(value) < 0 ||
            jansson_integer_value(value) > (json_int_t)UINT32_MAX)
            version = -1;
        if (version < 0) {
            *reply = Text("Invalid version");
            return -1;
        }
        uint8_t digest[16];
        // The digest is parsed before the skipped mark, the running update or the configuration is
        // touched, so a bad request changes nothing.
        if (!IsHexDigest(jansson_object_get(json, "hash"), digest)) {
            *reply = Text("Invalid hash");
            return -1;
        }
        if ((uint32_t)version == VORNCORE_VERSION) {
            *reply = Text("Version is already installed");
            return -1;
        }
        // A start that names a skipped version asks for it on purpose.
        if (OTAInstall_SkippedVersion() == (uint32_t)version)
            OTAInstall_SetSkipped(0);
        int r = OTA_Start((uint32_t)version, digest);
        if (r != 0) {
            *reply = Text("OTA_Start failed");
            return r;
        }
        // Written only after the start was accepted. Without it, a unit configured for 5 that is
        // updated to 6 would find 5 as its target at the next check and go back. A failed write is
        // only logged, as the update is already under way.
        int w = SetConfiguredVersion((uint32_t)version);
        if (w != 0)
            wrintf("OTA_JSONMessageReceived: the configuration was not written: %i\r\n", w);
        *reply = jansson_pack("{s:s}", "status", "ok");
        return 0;
    }
    if (strcmp(method, "stop") == 0) {
        int r = OTA_Stop();
        if (r != 0) {
            *reply = Text("OTA_Stop failed");
            return r;
        }
        // Makes the running version the configured one, so the next check sees no difference and
        // does not start the stopped update again.
        int w = SetConfiguredVersion(VORNCORE_VERSION);
        if (w != 0)
            wrintf("OTA_JSONMessageReceived: the configuration was not written: %i\r\n", w);
        *reply = jansson_pack("{s:s}", "status", "ok");
        return 0;
    }
    if (strcmp(method, "pause") == 0 || strcmp(method, "resume") == 0) {
        // Only the two words tested above get here, so the first letter is enough to tell them
        // apart.
        bool pause = method[0] == 'p';
        int r = pause ? OTA_Pause() : OTA_Resume();
        if (r != 0) {
            *reply = Text(pause ? "OTA_Pause failed" : "OTA_Resume failed");
            return r;
        }
        *reply = jansson_pack("{s:s}", "status", "ok");
        return 0;
    }
    if (strcmp(method, "status") == 0) {
        int progress = 0;
        // The state goes into the reply and the command itself returns 0, also when the state is
        // -1. The "version" beside it is the one last given to OTA_Start, 0 before the first, and
        // not the running one.
        int state = OTA_Status(&progress);
        *reply = jansson_pack("{s:i, s:i, s:I}", "state", state, "progress", progress, "version",
                              (json_int_t)g_OTA->targetVersion);
        return 0;
    }
    *reply = Text("Unknown method");
    return -1;
}
