/*
 * Brings a board to a wanted firmware version through one state machine. A heartbeat refreshes the
 * shared hardware record and may start an update from Idle. Work then fetches the list, finds or
 * downloads the image and parses it; NextMessage hands out the commands for erasing, programming,
 * verifying and rebooting, and MessageReceived takes the board's answers. State changes go through
 * SetState, which also sets the deadline of the new step. The parsed image stays in c->file, whose
 * read position marks the line being programmed. Work must be called regularly, since timed-out
 * steps end there.
 */
#include "hardware/BrimvaleBootloaderClient.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "core/Endpoints.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/MD5.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SimpleHTTPClient.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Looked up with the state number, so the order of the names must follow the state constants; a
// new state needs its name at the same place here.
const char* const BrimvaleBootloaderClient_State_Str[BRIMVALEBOOTLOADERCLIENT_STATE_COUNT] = {
    "Idle",    "GetLatest",  "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",    "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",         "ERRORWAIT", "SPRCHALT",
};

// A refused image downloaded just now: kept as the ERROR state's code.
static constexpr int32_t BRIMVALEBOOTLOADERCLIENT_ERROR_BAD_IMAGE = 18;

// ---- The hardware info -----------------------------------------------------------

void BrimvaleBootloader_HWInfo_Clear(BrimvaleBootloader_HWInfo* info)
{
    if (info != nullptr)
        memset(info, 0, sizeof *info);
}

void BrimvaleBootloader_HWInfo_Print(const BrimvaleBootloader_HWInfo* info)
{
    if (info == nullptr)
        return;
    wrintf("-----------BrimvaleBootloader_HWInfo_HWInfo-----------\r\n");
    // Modes 0, 1 and 3 print alike here, while the update logic tells mode 1 apart from the
    // others.
    wrintf("mode: %s\r\n", info->mode == 2 ? "Firmware" : "Bootloader");
    wrintf("modelID: %u\r\n", (unsigned)info->modelId);
    wrintf("modelName: \"%s\"\r\n", info->modelName);
    wrintf("hwVersion: %u\r\n", (unsigned)info->hwVersion);
    wrintf("hwBeta: %s\r\n", info->hwBeta == 1 ? "True" : "False");
    wrintf("fwVersion: %u\r\n", (unsigned)info->fwVersion);
    wrintf("fwTarget: %u\r\n", (unsigned)info->fwTarget);
    wrintf("fwRelease: %s\r\n", info->fwRelease);
    wrintf("---------------------------------------\r\n");
}

// ---- Texts, URLs and names ---------------------------------------------------------

int BrimvaleBootloaderClient_IsSafeText(const char* text, size_t max)
{
    // Accepts 1 to max letters, digits, '.', '_' and '-', without a leading '.'. Such a text holds
    // no slash and cannot be "..", so it stays one segment of a URL or a file name: "v1.2" passes,
    // "../x" does not.
    if (text == nullptr)
        return 0;
    // Looking at max + 1 characters is enough to recognise a text that is too long: with max 16, a
    // result of 17 means refused.
    size_t n = strnlen(text, max + 1);
    if (n == 0 || n > max || text[0] == '.')
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!(isalnum(c) || c == '.' || c == '_' || c == '-'))
            return 0;
    }
    return 1;
}

int BrimvaleBootloaderClient_BaseURL(const char* endpoint, char* out, size_t size)
{
    if (out == nullptr || size == 0)
        return -1;
    out[0] = '\0';
    if (endpoint == nullptr || endpoint[0] == '\0' || strncmp(endpoint, "http://", 7) == 0)
        return -1;
    const char* hostPort = strncmp(endpoint, "https://", 8) == 0 ? endpoint + 8 : endpoint;
    char host[256];
    uint16_t port = 443;
    char text[300];
    size_t n = strcspn(hostPort, "/");
    // A leading slash leaves no host (n is 0), and the copy needs one more byte for its NUL, so
    // 299 characters are the most accepted.
    if (n == 0 || n >= sizeof text)
        return -1;
    memcpy(text, hostPort, n);
    text[n] = '\0';
    if (Endpoints_SplitHostPort(text, host, sizeof host, &port, 443) != 0)
        return -1;
    // The host goes into the URL as it stands, so characters such as '@', '?' or '%' are refused.
    // The cast keeps isalnum defined for bytes above 0x7F, where char may be negative.
    for (const char* c = host; *c != '\0'; c++)
        if (!(isalnum((unsigned char)*c) || *c == '.' || *c == '-'))
            return -1;
    int w = port == 443 ? snprintf(out, size, "https://%s%s", host, BRIMVALEBOOTLOADERCLIENT_PATH)
                        : snprintf(out, size, "https://%s:%u%s", host, (unsigned)port, BRIMVALEBOOTLOADERCLIENT_PATH);
    // snprintf returns the length the whole text would need, so w equal to size already means a
    // cut. A cut URL is emptied rather than handed out.
    if (w <= 0 || (size_t)w >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Takes names made of digits and ".ofw": "42.ofw" gives version 42, while ".ofw", "v42.ofw" and
// "42.OFW" are refused with 0. version may be null for a mere test. "0.ofw" is accepted as version
// 0, which ParseList then skips.
int BrimvaleBootloaderClient_ParseName(const char* name, uint32_t* version)
{
    if (name == nullptr)
        return 0;
    size_t n = strlen(name);
    if (n < 5 || strcmp(name + n - 4, ".ofw") != 0)
        return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n - 4; i++) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        v = v * 10 + (uint64_t)(name[i] - '0');
        // Tested after each digit, so v is at most 4294967295 before the next step, and v * 10 + 9
        // cannot overflow 64 bits however many digits follow.
        if (v > UINT32_MAX)
            return 0;
    }
    if (version != nullptr)
        *version = (uint32_t)v;
    return 1;
}

static const char* BrimvaleBootloaderClient_Part(const BrimvaleBootloaderClient* c)
{
    // The list and image URLs use this word for the build, and Parse expects the same word inside
    // the image.
    return c->info->hwBeta == 1 ? "beta" : "production";
}

// Model and release become a URL and a path: only safe texts do.
static int BrimvaleBootloaderClient_TextsSafe(BrimvaleBootloaderClient* c)
{
    if (BrimvaleBootloaderClient_IsSafeText(c->info->modelName, 32) && BrimvaleBootloaderClient_IsSafeText(c->info->fwRelease, 16))
        return 1;
    wrintf("BrimvaleBootloaderClient: the board's model \"%.32s\" or release \"%.16s\" is not usable in a URL\r\n",
           c->info->modelName, c->info->fwRelease);
    return 0;
}

// Local path of the image for the current target, for example "folder/ABC_v3_stable_stable_42.ofw"
// for model ABC, ID 3, no beta, release "stable" and version 42. The file name says "stable" where
// the URL says "production". Returns null for unusable texts or a path longer than 511 characters.
// The result sits in a static buffer that the next call overwrites.
const char* BrimvaleBootloaderClient_GetOWFPath(BrimvaleBootloaderClient* c)
{
    static char path[512];
    if (c == nullptr || !BrimvaleBootloaderClient_TextsSafe(c))
        return nullptr;
    int n = snprintf(path, sizeof path, "%s/%s_v%u_%s_%s_%u.ofw", c->folder.text, c->info->modelName,
                     (unsigned)c->info->modelId, c->info->hwBeta == 1 ? "beta" : "stable", c->info->fwRelease,
                     (unsigned)c->targetVersion);
    if (n <= 0 || (size_t)n >= sizeof path)
        return nullptr;
    return path;
}

// ---- Life cycle ------------------------------------------------------------------------

// A download cut by a stop or a crash leaves its temporary ".<name>.<hex>.part".
static void BrimvaleBootloaderClient_RemoveParts(const char* folder)
{
    FolderIterator it;
    if (Folder_Open(&it, folder) != 0)
        return;
    FolderItem item;
    for (; Folder_HasNext(&it); Folder_Next(&it)) {
        if (Folder_ReadItem(&it, &item) != 0 || !item.isRegularFile)
            continue;
        size_t n = strlen(item.name);
        // Finished images begin with the model name, which IsSafeText does not let start with '.',
        // so this test cannot hit one of them. The length is tested before n - 5 is used as an
        // offset.
        if (item.name[0] == '.' && n > 5 && strcmp(item.name + n - 5, ".part") == 0) {
            wrintf("BrimvaleBootloaderClient: removing the cut download %s\r\n", item.path);
            File_Remove(item.path);
        }
    }
    Folder_Close(&it);
}

// Creates a client in Idle. The info record is kept by pointer and must outlive the client, while
// folder and baseUrl are copied. Returns 0 with *out set, -1 for a null argument or no memory, -2
// when the folder cannot be created; on failure *out is left as it was. A null or empty baseUrl is
// accepted: heartbeats are then recorded but start no update.
int BrimvaleBootloaderClient_Initialize(const char* folder, const char* baseUrl, wComSession* session,
                                        const ComValue* destination, BrimvaleBootloader_HWInfo* info,
                                        BrimvaleBootloaderClient** out)
{
    if (out == nullptr || folder == nullptr || info == nullptr)
        return -1;
    BrimvaleBootloaderClient* c = (BrimvaleBootloaderClient*)WAllocator_Calloc(sizeof(BrimvaleBootloaderClient));
    if (c == nullptr)
        return -1;
    if (Folder_Create(folder) < 0) {
        WAllocator_Free(c);
        return -2;
    }
    if (wString_Initialize(&c->folder, 512) != 0 || wString_Set(&c->folder, folder) != 0 ||
        wString_Initialize(&c->baseUrl, 512) != 0 || wString_Set(&c->baseUrl, baseUrl != nullptr ? baseUrl : "") != 0 ||
        Buffer_Allocate(&c->file, 1024, 1) != 0) {
        wString_Dispose(&c->folder);
        wString_Dispose(&c->baseUrl);
        Buffer_Free(&c->file);
        WAllocator_Free(c);
        return -1;
    }
    c->session = session;
    ComValue_Clear(&c->destination);
    if (destination != nullptr)
        c->destination = *destination;
    ComValue_Clear(&c->function);
    ComValue_Clear(&c->channel);
    ComValue_SetString(&c->function, "BRV-BTL", 0);
    ComValue_SetString(&c->channel, "BTL", 0);
    c->info = info;
    c->state = BrimvaleBootloaderClient_State_Idle;
    c->previousState = BrimvaleBootloaderClient_State_Idle;
    c->maxFile = BRIMVALEBOOTLOADERCLIENT_MAX_FILE;
    // In step from the start, so a heartbeat from running firmware can begin an update unless this
    // flag is cleared later.
    c->settingsInStep = 1;
    // Has to run before this client starts a download, whose temporary file it would otherwise
    // remove as well.
    BrimvaleBootloaderClient_RemoveParts(folder);
    if (c->baseUrl.text[0] == '\0')
        wrintf("BrimvaleBootloaderClient: no \"firmware\" endpoint, the board's firmware is not updated\r\n");
    *out = c;
    return 0;
}

// Frees the client with its texts and image buffer. The info record and the session are left to
// the caller.
void BrimvaleBootloaderClient_Dispose(BrimvaleBootloaderClient* c)
{
    if (c == nullptr)
        return;
    wrintf("BrimvaleBootloaderClient_Dispose\r\n");
    // A request in flight would call back into freed memory.
    SimpleHTTPClient_CancelByUser(c);
    Buffer_Free(&c->file);
    wString_Dispose(&c->folder);
    wString_Dispose(&c->baseUrl);
    WAllocator_Free(c);
}

// Switches the state and starts its deadline from c->now, which is why Work, MessageReceived and
// NextMessage store now before they act. Entering the current state again does nothing. A resend
// therefore does not push the deadline out, and a board that stays silent is given up STEP_MS
// after the step began.
void BrimvaleBootloaderClient_SetState(BrimvaleBootloaderClient* c, int32_t state)
{
    if (c == nullptr || state < 0 || state >= BRIMVALEBOOTLOADERCLIENT_STATE_COUNT || state == c->state)
        return;
    // Leaving a wait for the server by any other way than its answer: the
    // request goes too, so a late answer cannot act on a later attempt.
    if (c->state == BrimvaleBootloaderClient_State_GettingLatest ||
        c->state == BrimvaleBootloaderClient_State_DownloadingFirmware)
        SimpleHTTPClient_CancelByUser(c);
    c->previousState = c->state;
    c->state = state;
    c->stateDeadline = c->now + BRIMVALEBOOTLOADERCLIENT_STEP_MS;
    c->stateEntered = 1;
    // Program and Programing alternate for every line of the image, and logging them would flood
    // the output.
    if (state != BrimvaleBootloaderClient_State_Program && state != BrimvaleBootloaderClient_State_Programing)
        wrintf("BrimvaleBootloaderClient_State_%s\r\n", BrimvaleBootloaderClient_State_Str[state]);
}

// Stores the code that Work logs in ERROR. ERRORWAIT follows and, STEP_MS later, Idle, from where
// a heartbeat can start over.
static void BrimvaleBootloaderClient_Error(BrimvaleBootloaderClient* c, int32_t code)
{
    c->errorCode = code;
    BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERROR);
}

// ---- The list -----------------------------------------------------------------------------

static int BrimvaleBootloaderClient_HexDigest(const char* text, uint8_t digest[16])
{
    // Exactly 32 hex digits of either case make a digest. Anything else gives 0, and digest may
    // then be partly written, so the result alone says whether it counts.
    if (text == nullptr || strlen(text) != 32)
        return 0;
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            char ch = text[i * 2 + k];
            int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (d < 0)
                return 0;
            // The first digit of a pair is the high half: "a7" gives 10, then 10 * 16 + 7 = 167.
            v = v * 16 + (unsigned)d;
        }
        digest[i] = (uint8_t)v;
    }
    return 1;
}

// Finds the highest version in the JSON list, with the hash of that entry. From 7.ofw, 12.ofw and
// 9.ofw it takes 12. Returns 0 when found, 1 when no entry has a version above 0, -1 for a body
// that is not JSON and -2 without a "list" array. digest counts only when *hasDigest is 1; a
// missing or malformed hash does not rule the entry out.
int BrimvaleBootloaderClient_ParseList(const char* body, size_t length, uint32_t* version, uint8_t digest[16],
                                       int* hasDigest)
{
    *version = 0;
    *hasDigest = 0;
    json_error_t error;
    json_t* doc = body != nullptr ? jansson_loadb(body, length, 0, &error) : nullptr;
    if (doc == nullptr)
        return -1;
    json_t* list = jansson_object_get(doc, "list");
    if (!jansson_is_array(list)) {
        jansson_decref(doc);
        return -2;
    }
    uint32_t best = 0;
    for (size_t i = 0; i < jansson_array_size(list); i++) {
        json_t* e = jansson_array_get(list, i);
        json_t* dir = jansson_object_get(e, "dir");
        const char* name = jansson_string_value(jansson_object_get(e, "name"));
        // An entry counts as a file only when its dir is literally false, so one without that key
        // is passed over.
        if (!jansson_is_false(dir) || name == nullptr || strlen(name) < 4)
            continue;
        uint32_t v = 0;
        // best starts at 0, so version 0 never wins, and of two entries with the same version the
        // first is kept.
        if (!BrimvaleBootloaderClient_ParseName(name, &v) || v <= best)
            continue;
        best = v;
        *hasDigest = BrimvaleBootloaderClient_HexDigest(jansson_string_value(jansson_object_get(e, "hash")), digest);
    }
    // The values read from the list are borrowed from doc, so this one release ends them all. No
    // name or hash text may be used after it, which is why the digest was converted inside the
    // loop.
    jansson_decref(doc);
    if (best == 0)
        return 1;
    *version = best;
    return 0;
}

// Takes the list answer and decides whether an update is due. A board in its bootloader (mode 1)
// goes on to Parse whatever version it reported. Otherwise the target must be 0 and the version
// must differ from the running one. Any difference counts: a board running 20 gets 18 if that is
// the highest listed.
static void BrimvaleBootloaderClient_ListCallback(void* user, int error, SimpleHTTPClient* http)
{
    BrimvaleBootloaderClient* c = (BrimvaleBootloaderClient*)user;
    if (c == nullptr || c->state != BrimvaleBootloaderClient_State_GettingLatest)
        return;
    if (error != 0) {
        wrintf("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERROR);
        return;
    }
    size_t length = 0;
    const uint8_t* body = SimpleHTTPClient_Body(http, &length);
    uint32_t version = 0;
    uint8_t digest[16];
    int hasDigest = 0;
    int r = BrimvaleBootloaderClient_ParseList((const char*)body, length, &version, digest, &hasDigest);
    if (r == -1) {
        wrintf("BrimvaleBootloaderClient_GetLatest_Callback: Failed to parse JSON response.\r\n");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERROR);
        return;
    }
    if (r == -2) {
        BrimvaleBootloaderClient_Error(c, BrimvaleBootloaderClient_Error_NoList);
        return;
    }
    // A list without a usable version is not treated as an error: from Idle the next heartbeat may
    // ask again, without the ERRORWAIT pause.
    if (r == 1) {
        wrintf("Failed to fetch latest firmware! Didnt find an update greater than zero.");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        return;
    }
    // Version and digest are stored before SetState is called, because that cancels this client's
    // request even from inside its own callback.
    c->targetVersion = version;
    // Cleared first, so an entry without a hash does not inherit the digest of an earlier list.
    memset(c->expectedDigest, 0, sizeof c->expectedDigest);
    if (hasDigest)
        memcpy(c->expectedDigest, digest, sizeof c->expectedDigest);
    wrintf("Latest Firmware: %u", (unsigned)version);
    if (c->info->mode == 1)
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Parse);
    else if (c->info->fwTarget != 0 || c->info->fwVersion == version)
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
    else
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Parse);
}

static void BrimvaleBootloaderClient_DownloadCallback(void* user, int error, SimpleHTTPClient*)
{
    BrimvaleBootloaderClient* c = (BrimvaleBootloaderClient*)user;
    if (c == nullptr || c->state != BrimvaleBootloaderClient_State_DownloadingFirmware)
        return;
    if (error != 0) {
        wrintf("BrimvaleBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error\r\n");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERROR);
        return;
    }
    wrintf("\r\nFirmware downloaded!\r\n");
    // Tells ParseState that a refusal now concerns what the server has just sent, so that it ends
    // in ERROR instead of another download.
    c->freshDownload = 1;
    BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Parse);
}

// ---- Parse ----------------------------------------------------------------------------------

int BrimvaleBootloaderClient_Parse(BrimvaleBootloaderClient* c, const char* path)
{
    // Loads the image into c->file and checks its hash, its layout and its fit to the board. The
    // layout is an MD5 (16 bytes), the hashed length (4), header fields, lines of one length byte
    // plus data, and a trailer. Returns 0, or -1 unreadable or too large, -2 hash, -3 header, -4
    // lines, -5 release, -6 model, -7 model ID, -8 build, -9 version. The values for programming
    // and verifying change only on 0, but c->file may hold a refused image.
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        wrintf("BrimvaleBootloaderClient_State_Parse: Buffer_ReadFromFile = %i", -1);
        return -1;
    }
    // Refused before reading: a file this large is no board firmware.
    if (c->maxFile != 0 && (uint64_t)st.st_size > c->maxFile) {
        wrintf("BrimvaleBootloaderClient: %s is %lld bytes, more than %llu\r\n", path, (long long)st.st_size,
               (unsigned long long)c->maxFile);
        return -1;
    }
    // Buffer_ReadFromFile appends: the buffer is emptied first.
    Buffer_Reset(&c->file);
    int r = Buffer_ReadFromFile(&c->file, path);
    if (r != 0) {
        wrintf("BrimvaleBootloaderClient_State_Parse: Buffer_ReadFromFile = %i", r);
        return -1;
    }
    Buffer* b = &c->file;
    const uint32_t len = b->m_DataSize;
    uint8_t digest[16];
    uint32_t hashed = 0;
    // The fixed parts take 30 bytes, 20 in front and 10 behind. With shorter files refused here,
    // the subtractions from len in the next check cannot wrap.
    if (len < 30 || Buffer_ReadBuffer(b, digest, 16) != 16 || Buffer_ReadUInt32(b, &hashed) != 0) {
        wrintf("Failed to read data from update file!");
        return -3;
    }
    // Hashing starts right after the digest and the length field. In a file of 1000 bytes the
    // hashed length must be 970 to 980: 970 leaves out just the trailer, 980 takes it in.
    const uint32_t pos = 20;
    // Every byte up to the trailer must be covered, and nothing past the end.
    if (hashed > len - pos || hashed < len - 30) {
        wrintf("BrimvaleBootloaderClient: Hash error!");
        return -2;
    }
    uint8_t computed[16];
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, b->m_Data + pos, hashed);
    MD5_Final(computed, &ctx);
    if (memcmp(computed, digest, 16) != 0) {
        wrintf("BrimvaleBootloaderClient: Hash error!");
        return -2;
    }
    uint32_t compileTime = 0, fwVersion = 0, lineCount = 0;
    uint8_t modelId = 0;
    char *release = nullptr, *model = nullptr, *software = nullptr, *build = nullptr;
    // The fields must be read in file order, since each read moves the position on. Errors are
    // gathered in e and tested once, and the null tests come before the first characters are
    // looked at.
    int e = Buffer_ReadUInt32(b, &compileTime);
    e |= Buffer_ReadString(b, &release);
    e |= Buffer_ReadString(b, &model);
    e |= Buffer_ReadString(b, &software);
    e |= Buffer_ReadUInt8(b, &modelId);
    e |= Buffer_ReadUInt32(b, &fwVersion);
    e |= Buffer_ReadString(b, &build);
    e |= Buffer_ReadUInt32(b, &lineCount);
    if (e != 0 || release == nullptr || model == nullptr || software == nullptr || build == nullptr ||
        compileTime == 0 || fwVersion == 0 || lineCount == 0 || modelId == 0 || release[0] == '\0' ||
        model[0] == '\0' || software[0] == '\0' || build[0] == '\0') {
        wrintf("Failed to read data from update file!");
        return -3;
    }
    wrintf("compileTime: %u, release: %s, modelName: %s, swName: %s, modelID: %u, fwVersion: %u, build: %s, "
           "FirmwareLineCount: %u, ",
           (unsigned)compileTime, release, model, software, (unsigned)modelId, (unsigned)fwVersion, build,
           (unsigned)lineCount);
    // Exactly the stated lines, each inside the file, ending where the trailer begins.
    const uint32_t firstLine = Buffer_GetReadAddress(b);
    const uint32_t trailer = len - BRIMVALEBOOTLOADERCLIENT_TRAILER;
    uint32_t at = firstLine;
    for (uint32_t i = 0; i < lineCount; i++) {
        // With the trailer at 100 and at 95, a length byte of 4 needs 5 bytes and just fits, while
        // 5 is refused. The first test keeps trailer - at from wrapping and ends the loop when the
        // line count is larger than the data.
        if (at >= trailer || (uint32_t)b->m_Data[at] + 1 > trailer - at) {
            wrintf("BrimvaleBootloaderClient: line %u of %u does not fit before the trailer\r\n", (unsigned)i,
                   (unsigned)lineCount);
            return -4;
        }
        at += 1 + b->m_Data[at];
    }
    // Spare bytes between the last line and the trailer are refused too. NextMessage relies on
    // this: it takes the read position reaching the trailer as the end of programming.
    if (at != trailer || firstLine > trailer) {
        wrintf("BrimvaleBootloaderClient: %u lines end at %u, the trailer begins at %u\r\n", (unsigned)lineCount,
               (unsigned)at, (unsigned)trailer);
        return -4;
    }
    BrimvaleBootloader_HWInfo* info = c->info;
    int fit = 0;
    // The first mismatch decides the result. A board with hwBeta 1 takes only a "beta" build, any
    // other board only "production".
    if (strcmp(release, info->fwRelease) != 0) {
        wrintf("Release mismatch! %s != %s", release, info->fwRelease);
        fit = -5;
    } else if (strcmp(model, info->modelName) != 0) {
        wrintf("Model name mismatch! %s != %s", model, info->modelName);
        fit = -6;
    } else if (modelId != info->modelId) {
        wrintf("Model ID mismatch! %u != %u", (unsigned)modelId, (unsigned)info->modelId);
        fit = -7;
    } else if (info->hwBeta != 1 && strcmp(build, "production") != 0) {
        wrintf("Build mismatch! %s != production", build);
        fit = -8;
    } else if (info->hwBeta == 1 && strcmp(build, "beta") != 0) {
        wrintf("Build mismatch! %s != beta", build);
        fit = -8;
    } else if (fwVersion != c->targetVersion) {
        // Else it would be flashed again after every reboot.
        wrintf("Version mismatch! %u != %u", (unsigned)fwVersion, (unsigned)c->targetVersion);
        fit = -9;
    }
    if (fit != 0)
        return fit;
    // The three trailer values are what Verify later sends to the board. The read position then
    // returns to the first line, ready for programming.
    Buffer_SetReadAddress(b, trailer);
    Buffer_ReadUInt32(b, &c->startAddress);
    Buffer_ReadUInt32(b, &c->length);
    Buffer_ReadUInt16(b, &c->check);
    c->lineCount = lineCount;
    c->firstLine = firstLine;
    c->trailerStart = trailer;
    Buffer_SetReadAddress(b, firstLine);
    wrintf("Firmware file is valid.\r\n");
    return 0;
}

// ---- The state machine ------------------------------------------------------------------------

static void BrimvaleBootloaderClient_GetLatest(BrimvaleBootloaderClient* c)
{
    // Tested here because Starting sends targets 0 and 1 both this way, also for a board in its
    // bootloader.
    if (c->info->fwTarget == 1) {
        wrintf("Firmware update disabled.\r\n");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        return;
    }
    if (c->info->modelName[0] == '\0') {
        wrintf("Cannot update firmware! No model name set!\r\n");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        return;
    }
    if (c->baseUrl.text[0] == '\0' || !BrimvaleBootloaderClient_TextsSafe(c)) {
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        return;
    }
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof config);
    // For model ABC, ID 3, no beta and release "stable" this asks for
    // "/ABC/v3/production/stable/?json=true" below the base URL.
    snprintf(config.url, sizeof config.url, "%s/%s/v%u/%s/%s/?json=true", c->baseUrl.text, c->info->modelName,
             (unsigned)c->info->modelId, BrimvaleBootloaderClient_Part(c), c->info->fwRelease);
    // The callback receives this pointer, and SimpleHTTPClient_CancelByUser names the request by
    // it, so it has to be the client itself.
    config.user = c;
    config.callback = BrimvaleBootloaderClient_ListCallback;
    config.timeout = BRIMVALEBOOTLOADERCLIENT_HTTP_TIMEOUT_MS;
    wrintf("Downloading firmware list from: %s\r\n", config.url);
    int r = SimpleHTTPClient_GET(&config);
    if (r != 0) {
        wrintf("BrimvaleBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i\r\n", r);
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERROR);
        return;
    }
    // The callback ignores an answer in any other state, so it relies on being called after this
    // line.
    BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_GettingLatest);
}

// Requests the image of targetVersion for the local path that ParseState looks at next. Without a
// target it ends in ERROR; with unusable texts or no base URL it goes back to Idle.
static void BrimvaleBootloaderClient_Download(BrimvaleBootloaderClient* c)
{
    if (c->targetVersion == 0) {
        wrintf("Cannot update firmware! Unknown target version!\r\n");
        BrimvaleBootloaderClient_Error(c, BrimvaleBootloaderClient_Error_NoTarget);
        return;
    }
    const char* path = BrimvaleBootloaderClient_GetOWFPath(c);
    if (path == nullptr || c->baseUrl.text[0] == '\0') {
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        return;
    }
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof config);
    snprintf(config.url, sizeof config.url, "%s/%s/v%u/%s/%s/%u.ofw", c->baseUrl.text, c->info->modelName,
             (unsigned)c->info->modelId, BrimvaleBootloaderClient_Part(c), c->info->fwRelease,
             (unsigned)c->targetVersion);
    snprintf(config.localFile, sizeof config.localFile, "%s", path);
    // The digest found in the list goes along with the request. For a target set by the board no
    // list was read, and Starting has cleared the digest of any earlier one.
    memcpy(config.md5, c->expectedDigest, sizeof config.md5);
    config.maxBytes = c->maxFile;
    config.user = c;
    config.callback = BrimvaleBootloaderClient_DownloadCallback;
    config.timeout = BRIMVALEBOOTLOADERCLIENT_HTTP_TIMEOUT_MS;
    int r = SimpleHTTPClient_DOWNLOAD(&config);
    if (r != 0) {
        wrintf("BrimvaleBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i\r\n", r);
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERROR);
        return;
    }
    // The download writes the file only when the answer is complete.
    File_Remove(path);
    BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_DownloadingFirmware);
}

// Looks for a usable image on disk before anything is downloaded, and goes straight to Erase when
// there is one. If the file is missing, Parse gives -1 and the state moves to DownloadFirmware;
// after the download this runs again with freshDownload set.
static void BrimvaleBootloaderClient_ParseState(BrimvaleBootloaderClient* c)
{
    const char* found = BrimvaleBootloaderClient_GetOWFPath(c);
    if (found == nullptr) {
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        return;
    }
    char path[512];
    // Copied, because found points into GetOWFPath's static buffer.
    snprintf(path, sizeof path, "%s", found);
    if (BrimvaleBootloaderClient_Parse(c, path) == 0) {
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Erase);
        return;
    }
    wrintf("Removing file and downloading it again.");
    File_Remove(path);
    Buffer_Reset(&c->file);
    if (c->freshDownload) {
        // What the server just gave is refused: no endless download loop;
        // the next heartbeat after the wait tries again.
        c->freshDownload = 0;
        BrimvaleBootloaderClient_Error(c, BRIMVALEBOOTLOADERCLIENT_ERROR_BAD_IMAGE);
        return;
    }
    BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_DownloadFirmware);
}

// Runs the timed and the server side of the machine; the board's side is in NextMessage and
// MessageReceived. The states without a case of their own wait for an answer or for NextMessage to
// be called, and share the default branch, which ends them in ERROR at their deadline.
void BrimvaleBootloaderClient_Work(BrimvaleBootloaderClient* c, uint64_t now)
{
    if (c == nullptr)
        return;
    c->now = now;
    // Initialize is given no time, so unless a state change has set a deadline already, the first
    // call does.
    if (!c->stateEntered) {
        c->stateEntered = 1;
        c->stateDeadline = now + BRIMVALEBOOTLOADERCLIENT_STEP_MS;
    }
    switch (c->state) {
    case BrimvaleBootloaderClient_State_Idle:
    case BrimvaleBootloaderClient_State_SPRCHALT: break;
    case BrimvaleBootloaderClient_State_GetLatest: BrimvaleBootloaderClient_GetLatest(c); break;
    case BrimvaleBootloaderClient_State_Starting:
        c->freshDownload = 0;
        // A target of 42 fixes the version and needs no list, so the machine goes to Parse, which
        // may find the image on disk. Targets 0 and 1 go to GetLatest.
        if (c->info->fwTarget >= 2) {
            c->targetVersion = c->info->fwTarget;
            memset(c->expectedDigest, 0, sizeof c->expectedDigest);
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Parse);
        } else {
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_GetLatest);
        }
        break;
    case BrimvaleBootloaderClient_State_DownloadFirmware: BrimvaleBootloaderClient_Download(c); break;
    case BrimvaleBootloaderClient_State_Parse: BrimvaleBootloaderClient_ParseState(c); break;
    case BrimvaleBootloaderClient_State_InitProgram:
        // Each erase the board confirms leads to one try. A Verified answer clears the count, so
        // tries that ended in a timeout add up. When they are used up the machine stops in
        // SPRCHALT, which neither Work nor a heartbeat leaves.
        if (c->programTries < BRIMVALEBOOTLOADERCLIENT_PROGRAM_TRIES) {
            c->programTries++;
            c->linesSent = 0;
            c->progress = 0;
            // A repeated try has to begin at the first line again, because the one before may have
            // left the position further on.
            Buffer_SetReadAddress(&c->file, c->firstLine);
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Program);
        } else {
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_SPRCHALT);
        }
        break;
    case BrimvaleBootloaderClient_State_Restarting:
    case BrimvaleBootloaderClient_State_ERRORWAIT:
        // Restarting gets here when no heartbeat from the firmware came in time; that is not
        // counted as an error.
        if (now >= c->stateDeadline)
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
        break;
    case BrimvaleBootloaderClient_State_ERROR:
        wrintf("BrimvaleBootloaderClient_State_Error: %i\r\n", (int)c->errorCode);
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_ERRORWAIT);
        break;
    default:
        // When the wait was for the server, leaving it this way also cancels the request in
        // SetState.
        if (now >= c->stateDeadline) {
            wrintf("BrimvaleBootloaderClient TIMEOUT!");
            BrimvaleBootloaderClient_Error(c, BrimvaleBootloaderClient_Error_Timeout);
        }
        break;
    }
}

// ---- The board ---------------------------------------------------------------------------------

static int BrimvaleBootloaderClient_IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
}

// Reads a text of at most max characters: 0, or -1 (missing or longer).
static int BrimvaleBootloaderClient_ReadText(Buffer* b, char* out, size_t max)
{
    char* text = nullptr;
    // out needs room for max + 1 bytes, since a text of exactly max characters is copied with its
    // NUL. On -1 out is unchanged.
    if (Buffer_ReadString(b, &text) != 0 || text == nullptr || strlen(text) > max)
        return -1;
    memcpy(out, text, strlen(text) + 1);
    return 0;
}

// Reads a heartbeat of format version 1 and decides whether an update starts. After the version
// come mode, model ID, model name, hwVersion, hwBeta and fwVersion; mode 2 adds target and
// release. The reads must keep this order.
static void BrimvaleBootloaderClient_Heartbeat(BrimvaleBootloaderClient* c, ComMessage* m)
{
    Buffer* b = &m->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1)
        return;
    // Taken whole or not at all: half a heartbeat must not change the record.
    BrimvaleBootloader_HWInfo got = *c->info;
    int e = Buffer_ReadUInt8(b, &got.mode);
    e |= Buffer_ReadUInt8(b, &got.modelId);
    if (e != 0 || BrimvaleBootloaderClient_ReadText(b, got.modelName, 32) != 0) {
        wrintf("BrimvaleBootloaderClient: heartbeat refused (model name missing or longer than 32)\r\n");
        return;
    }
    e = Buffer_ReadUInt8(b, &got.hwVersion);
    e |= Buffer_ReadUInt8(b, &got.hwBeta);
    e |= Buffer_ReadUInt32(b, &got.fwVersion);
    if (e != 0)
        return;
    // got began as a copy of the record, so outside mode 2 the target keeps its last known value,
    // while the release is set to "stable".
    if (got.mode == 2) {
        if (Buffer_ReadUInt32(b, &got.fwTarget) != 0 || BrimvaleBootloaderClient_ReadText(b, got.fwRelease, 16) != 0) {
            wrintf("BrimvaleBootloaderClient: heartbeat refused (target or release missing, or release longer than 16)\r\n");
            return;
        }
    } else {
        snprintf(got.fwRelease, sizeof got.fwRelease, "%s", "stable");
    }
    // Stored as 0, such a mode counts neither as firmware nor as bootloader in the tests that
    // follow.
    if (got.mode > 3)
        got.mode = 0;
    *c->info = got;
    BrimvaleBootloader_HWInfo_Print(c->info);
    // The board is back in its firmware: the reboot is done, and "Reboot"
    // is not sent again (each one would restart the board once more).
    if (c->state == BrimvaleBootloaderClient_State_Restarting && got.mode == 2)
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Idle);
    // In its firmware the board reports the target and release of its own
    // settings; until the link has them in step they may be the board's
    // defaults, and an update started on them would fetch another release's
    // image and program the board twice. A board in its bootloader has no
    // firmware to keep: it is updated at once.
    if (got.mode != 1 && !c->settingsInStep)
        return;
    // Heartbeats that arrive during an update end here, after refreshing the record.
    if (c->state != BrimvaleBootloaderClient_State_Idle || c->baseUrl.text[0] == '\0')
        return;
    // The model and release become a URL and a file name: nothing starts
    // for texts that are not safe there.
    if (!BrimvaleBootloaderClient_TextsSafe(c))
        return;
    if (got.mode == 1) {
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Starting);
        return;
    }
    // A board running 42 with target 42 is done, and target 1 means updates are off. Target 0
    // passes, because the version it stands for is known only after the list; ListCallback makes
    // that comparison.
    if (got.fwTarget == 1 || (got.fwTarget >= 2 && got.fwTarget == got.fwVersion))
        return;
    wrintf("fwVersion: %u, fwTarget: %u, fwRelease: %s", (unsigned)got.fwVersion, (unsigned)got.fwTarget,
           got.fwRelease);
    BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Starting);
}

// Takes the board's messages. An answer counts only in the state that waits for it, so a second
// Erased caused by a resend changes nothing. The result is 0 on every path.
int BrimvaleBootloaderClient_MessageReceived(BrimvaleBootloaderClient* c, ComMessage* m, uint64_t now)
{
    if (c == nullptr || m == nullptr)
        return 0;
    c->now = now;
    if (BrimvaleBootloaderClient_IsMethod(m, "Heartbeat") || BrimvaleBootloaderClient_IsMethod(m, "HeartBeat")) {
        BrimvaleBootloaderClient_Heartbeat(c, m);
    } else if (BrimvaleBootloaderClient_IsMethod(m, "Erased")) {
        if (c->state == BrimvaleBootloaderClient_State_Erasing)
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_InitProgram);
    } else if (BrimvaleBootloaderClient_IsMethod(m, "Programmed")) {
        if (c->state != BrimvaleBootloaderClient_State_Programing)
            return 0;
        Buffer* f = &c->file;
        uint8_t n = 0;
        // Steps over the confirmed line, length byte included: from position 50 with a length of 4
        // to 55. The next Program message starts there.
        if (Buffer_ReadUInt8(f, &n) != 0 || Buffer_ForwardRead(f, n) != 0) {
            BrimvaleBootloaderClient_Error(c, BrimvaleBootloaderClient_Error_ProgrammedNoLine);
            return 0;
        }
        c->linesSent++;
        wrintf("\rUpdating firmware %2.2f%%...", (double)c->progress);
        c->stateDeadline = now + BRIMVALEBOOTLOADERCLIENT_STEP_MS;
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Program);
    } else if (BrimvaleBootloaderClient_IsMethod(m, "Verified")) {
        if (c->state != BrimvaleBootloaderClient_State_Veryfing)
            return 0;
        wrintf("Firmware verified");
        // A verified image ends the run of tries, so the next update has the full number again.
        c->programTries = 0;
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Restart);
    }
    return 0;
}

// A message to the board: method, function and channel (unless plain), the
// destination and the highSpeed flag; no delivery tracking.
static void BrimvaleBootloaderClient_Fill(BrimvaleBootloaderClient* c, ComMessage* m, const char* method, int plain)
{
    m->type = ComMessage_Type_NONE;
    ComMessage_SetMethodString(m, method);
    if (!plain) {
        m->function = c->function;
        m->channel = c->channel;
    }
    m->dst = c->destination;
    m->highSpeed = 1;
}

// Fills m with the next command and returns 1, or returns 0 when nothing is to be sent now. The
// states come in pairs: the first sends at once, the second waits for the answer and sends again
// every RESEND_MS. Work ends the step if the board stays silent.
int BrimvaleBootloaderClient_NextMessage(BrimvaleBootloaderClient* c, ComMessage* m, uint64_t now)
{
    if (c == nullptr || m == nullptr)
        return 0;
    c->now = now;
    switch (c->state) {
    case BrimvaleBootloaderClient_State_Erase:
    case BrimvaleBootloaderClient_State_Erasing:
        if (c->state == BrimvaleBootloaderClient_State_Erasing) {
            if (now < c->resendTime)
                return 0;
            wrintf("Erase retry...");
        } else {
            wrintf("Erasing firmware...");
        }
        BrimvaleBootloaderClient_Fill(c, m, "Erase", 0);
        c->resendTime = now + BRIMVALEBOOTLOADERCLIENT_RESEND_MS;
        wrintf("Erase command sent!");
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Erasing);
        return 1;
    case BrimvaleBootloaderClient_State_Program:
    case BrimvaleBootloaderClient_State_Programing: {
        Buffer* f = &c->file;
        uint32_t at = Buffer_GetReadAddress(f);
        // True once the position has reached the trailer, as at 990 in a file of 1000 bytes with a
        // 10-byte trailer. Verify itself goes out at the next call.
        if (at + BRIMVALEBOOTLOADERCLIENT_TRAILER >= f->m_DataSize) {
            wrintf("DONE PROGRAMING");
            BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Verify);
            return 0;
        }
        if (c->state == BrimvaleBootloaderClient_State_Programing) {
            if (now < c->resendTime)
                return 0;
            wrintf("RETRY");
        }
        uint8_t n = 0;
        // Peeking leaves the position on the length byte, which MessageReceived reads again to
        // step over the line.
        if (Buffer_ReadBuffer_Peek(f, &n, 1) != 1) {
            BrimvaleBootloaderClient_Error(c, BrimvaleBootloaderClient_Error_NoLineLength);
            return 0;
        }
        // The test for the trailer has shown that at is below m_DataSize, so the subtraction
        // cannot wrap. The added 1 is the length byte.
        if ((uint32_t)n + 1 > f->m_DataSize - at) {
            BrimvaleBootloaderClient_Error(c, BrimvaleBootloaderClient_Error_LineTooLong);
            return 0;
        }
        // Share of the lines confirmed so far: 50 of 200 gives 25.0, and the first line goes out
        // with 0.
        c->progress = c->lineCount > 0 ? (float)c->linesSent / (float)c->lineCount * 100.0f : 0.0f;
        BrimvaleBootloaderClient_Fill(c, m, "Program", 0);
        // Sent from the checked buffer; the position stays at the line's
        // start until the board says "Programmed".
        if (Buffer_AddFloat(&m->body, c->progress) != 0 || Buffer_AddUInt8(&m->body, n) != 0 ||
            Buffer_AddBuffer(&m->body, f->m_Data + at + 1, n) != 0)
            return 0;
        // Reached only with a complete body. If adding to it fails, state and resend time stay as
        // they were and the same line is tried at the next call.
        c->resendTime = now + BRIMVALEBOOTLOADERCLIENT_RESEND_MS;
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Programing);
        return 1;
    }
    case BrimvaleBootloaderClient_State_Verify:
    case BrimvaleBootloaderClient_State_Veryfing:
        if (c->state == BrimvaleBootloaderClient_State_Veryfing && now < c->resendTime)
            return 0;
        BrimvaleBootloaderClient_Fill(c, m, "Verify", 0);
        // The board gets the trailer values as Parse stored them, in the order they have in the
        // file.
        if (Buffer_AddUInt32(&m->body, c->startAddress) != 0 || Buffer_AddUInt32(&m->body, c->length) != 0 ||
            Buffer_AddUInt16(&m->body, c->check) != 0)
            return 0;
        wrintf("startAddress: %u, length: %u, crc: %u", (unsigned)c->startAddress, (unsigned)c->length,
               (unsigned)c->check);
        c->resendTime = now + BRIMVALEBOOTLOADERCLIENT_RESEND_MS;
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Veryfing);
        return 1;
    case BrimvaleBootloaderClient_State_Restart:
    case BrimvaleBootloaderClient_State_Restarting:
        // Reboot is repeated every RESEND_MS until a heartbeat with mode 2 arrives or the deadline
        // in Work brings the machine back to Idle.
        if (c->state == BrimvaleBootloaderClient_State_Restarting && now < c->resendTime)
            return 0;
        BrimvaleBootloaderClient_Fill(c, m, "Reboot", 1);
        c->resendTime = now + BRIMVALEBOOTLOADERCLIENT_RESEND_MS;
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Restarting);
        return 1;
    default: return 0;
    }
}
