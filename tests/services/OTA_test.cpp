// ctest-labels: native
// The firmware-update manager in-process: the image choice from list
// bodies, the periodic check, the commands and their gate, and the whole
// download-check-install path against the HTTPS peer on 127.0.0.1 with a
// stand-in program in a temporary folder. Nothing restarts: the reboot is
// only armed.
#include "services/OTA.h"

#include "HttpPeer.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClient.h"
#include "com/ComMessage.h"
#include "core/Args.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornController.h"
#include "core/VornCore.h"
#include "foundation/MD5.h"
#include "net/SimpleHTTPClient.h"
#include "services/OTAInstall.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/JsonText.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"
#include "support/TrustedSigner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Two different digests let a test tell which entry of a list was chosen, and not merely that one
// was.
constexpr const char* kHashA = "00112233445566778899aabbccddeeff";
constexpr const char* kHashB = "ffeeddccbbaa99887766554433221100";

// The code under test reads the fake clock, which does not move with the network. Waiting for a
// real connection needs this one, and being steady it ignores changes of the wall clock.
uint64_t RealMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string Hex(const std::string& bytes)
{
    return MD5_HashToString(bytes.data(), bytes.size());
}

// Names in the folder that a download may leave behind.
std::vector<std::string> Leftovers(const std::string& folder)
{
    // A folder that cannot be opened gives an empty list, the same as a folder with no leftovers.
    // The match is anywhere in the name, so text before or after ".part" or ".new" does not hide a
    // file.
    std::vector<std::string> found;
    DIR* dir = opendir(folder.c_str());
    while (dir != nullptr) {
        struct dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        if (name.find(".part") != std::string::npos || name.find(".new") != std::string::npos)
            found.push_back(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

struct Started {
    int calls = 0;
    std::string url;
    std::string md5;
};
// The start hook is a plain function pointer without a context argument, so what it records has to
// live in a global. SetUp resets it, and so does each case of the list test.
Started g_started;
// Takes the place of the real download: it notes what was asked for and returns 0, which the
// manager takes as a download under way.
int RecordStart(const char* url, const uint8_t md5[16])
{
    g_started.calls++;
    g_started.url = url;
    // Room for 32 digits and the terminator. Each snprintf writes two digits and a terminator that
    // the next one overwrites; the byte 0x0a becomes "0a", so leading zeros stay.
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", md5[i]);
    g_started.md5 = hex;
    return 0;
}

// What the decryption layer would have noted on a message. The tests set these directly, so no
// real encryption is needed to reach the command gate.
struct Flags {
    uint8_t rsaDecrypted, aesDecrypted, rsaSigned, rsaValidated;
    int signer;
};
// The combination the gate lets through: AES-decrypted, signed, validated, and stamped with signer
// 1. OnlyAnAuthenticatedPeerIsServed changes parts of it and expects a refusal each time.
constexpr Flags kTrusted{0, 1, 1, 1, 1};

struct Answer {
    int result;
    std::string reply;
};

// Certificates are made once for the suite; the folder, clock, worker, signer, configuration and
// manager are set up anew for each test. Command feeds the manager a message directly, while Serve
// and RunRequests carry a real HTTPS exchange in the same thread.
class OTATest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = procs::MakeTempDir();
        // The outcome is kept so that SetUp can stop each test when the folder or the certificates
        // could not be made.
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }

    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(ready_);
        jansson_InitializeGlobal();
        // Set before the worker and the manager are initialized, so that both start from this
        // time. The tests don't move it; those that need a later moment pass it to OTA_TaskFunc.
        FakeClock::monoMS = 1000000;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        signer_ = std::make_unique<TrustedSigner>();
        ASSERT_TRUE(signer_->ok);
        program_ = folder_.path() + "/VornController";
        textfile::Write(program_, kOld);
        ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
        const char* argv[] = {program_.c_str()};
        ASSERT_EQ(Args_Init(1, argv), 0);
        // Never the test binary itself.
        ASSERT_EQ(Args_SetProgramPath(program_.c_str()), 0);
        ASSERT_EQ(std::string(Args_ProgramPath()), program_);
        // 132304 is the version the program reports as its own, so this configuration by itself
        // asks for no update.
        SetConfig(R"({"id": "x", "firmware": {"version": 132304, "channel": "stable"}})");
        // An https address that passes the endpoint check, enough for tests that only look at the
        // URL. Tests that download replace it through Serve.
        UseEndpoint("https://127.0.0.1:1");
        g_started = Started{};
        {
            CaptureStdout quiet;
            ASSERT_EQ(OTA_Initialize(), 0);
        }
        // Put in after OTA_Initialize, which creates the manager. Tests of the real download set
        // VornController_OTAStart here instead.
        g_OTA->start = RecordStart;
        // Only the tests of the periodic check let it come due.
        g_OTA->nextCheck = FakeClock::monoMS + 3600000;
        g_VornCore.rebootDeadline = 0;
        g_VornCore.rebootReason = 0;
    }
    // The manager goes first, then the requests still open, then the worker that drives them. The
    // global configuration is cleared after its release, because SetConfig of the next test would
    // otherwise release it a second time.
    void TearDown() override
    {
        {
            CaptureStdout quiet;
            OTA_Dispose();
            SimpleHTTPClient_DisposeAll();
            StateMachineWorker_Dispose();
        }
        signer_.reset();
        Args_Dispose();
        FakeClock::Remove();
        Endpoints_Reset();
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = nullptr;
        g_VornCore.rebootDeadline = 0;
        g_VornCore.rebootReason = 0;
    }
    // Sets both the file and the tree in memory, because a start changes both and the tests
    // compare both. The global owns its tree, so the former one is released before it is replaced.
    static void SetConfig(const std::string& text)
    {
        textfile::Write("config.json", text);
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = jsontext::Parse(text.c_str());
    }
    // The CA bundle goes in with the address, so the client accepts the test peer's certificate. A
    // failing ASSERT leaves only this helper; the calling test carries on.
    void UseEndpoint(const std::string& firmware)
    {
        textfile::Write("endpoints.json",
                        "{\"firmware\": \"" + firmware + "\", \"cabundle\": \"" + certs_.caCert + "\"}");
        CaptureStdout quiet;
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    void Serve(HttpPeer* peer, const std::vector<HttpPeer::Piece>& pieces)
    {
        ASSERT_TRUE(peer->Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        peer->pieces = pieces;
        // The peer must be started first, since its port is known only then.
        UseEndpoint("https://localhost:" + std::to_string(peer->port()));
    }
    static std::string Ok(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Works loop and peer in real time until no request runs.
    static void RunRequests(HttpPeer* peer, uint64_t ms = 8000)
    {
        // Client and peer share one thread, so each turn advances both a little; waiting on just
        // one of them would stall the exchange. Running out of time raises no failure here: the
        // caller notices it by what it checks afterwards.
        uint64_t end = RealMS() + ms;
        while (SimpleHTTPClient_RunningCount() > 0 && RealMS() < end) {
            if (peer != nullptr)
                peer->Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        }
    }
    // The command with its log lines kept off the test's output.
    static Answer Quiet(const char* method, const char* body, Flags flags = kTrusted)
    {
        CaptureStdout quiet;
        return Command(method, body, flags);
    }
    // Builds the request by hand, passes it to the manager's handler and returns the result with
    // the reply as compact text. A refused command leaves the reply null, which becomes an empty
    // string.
    static Answer Command(const char* method, const char* body, Flags flags = kTrusted)
    {
        ComMessage m{};
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        m.content = ComMessage_Content_JSON;
        ComMessage_SetMethodString(&m, method);
        m.cryptography.RSA_Decrypted = flags.rsaDecrypted;
        m.cryptography.AES_Decrypted = flags.aesDecrypted;
        m.cryptography.RSA_Signed = flags.rsaSigned;
        m.cryptography.RSA_Validated = flags.rsaValidated;
        // Only a validated signature has a signer to name, so the other messages stay without a
        // stamp.
        if (flags.rsaValidated)
            TrustedSigner::Stamp(&m, flags.signer);
        json_t* json = body != nullptr ? jsontext::Parse(body) : nullptr;
        json_t* reply = nullptr;
        int r = OTA_JSONMessageReceived(g_OTA, &m, json, &reply, 0);
        Answer a{r, reply != nullptr ? jsontext::Compact(reply) : ""};
        // Both trees are released here: the handler passes the reply to its caller and does not
        // take over the request body. Either may be null, which jansson's decref accepts.
        jansson_decref(reply);
        jansson_decref(json);
        ComMessage_Dispose(&m);
        return a;
    }
    // Beyond the bytes and the mode, this checks that no partial or finished download, no kept old
    // file and no marker remain, and that no reboot is armed.
    void ExpectProgramUntouched()
    {
        EXPECT_EQ(textfile::Read(program_), kOld);
        struct stat st;
        ASSERT_EQ(stat(program_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(Leftovers(folder_.path()).empty());
        EXPECT_FALSE(Exists(program_ + ".old"));
        EXPECT_FALSE(Exists(OTAINSTALL_MARKER_FILE));
        EXPECT_EQ(g_VornCore.rebootDeadline, 0u);
    }

    static constexpr const char* kOld = "#!/bin/sh\necho the running program\n";
    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
    TempFolder folder_;
    std::unique_ptr<TrustedSigner> signer_;
    std::string program_;
};

TEST_F(OTATest, ChoosesTheImageFromTheList)
{
    struct Case {
        // 0 sets no target, so the highest listed version above the running 132304 wins: of 132305
        // and 132310 it takes 132310. Any other value asks for exactly that version, even an older
        // one: 132000 is taken although 132310 is listed.
        int configured;
        std::string body;
        uint32_t started; // 0: nothing
        const char* hash;
        // Several cases end with nothing started, so the log line is what shows that the expected
        // reason applied.
        const char* logged;
    } cases[] = {
        {0, R"({"list": [{"name": "132305.bin", "hash": "00112233445566778899aabbccddeeff"},
                         {"name": "132310.bin", "hash": "ffeeddccbbaa99887766554433221100"}]})",
         132310, kHashB, "New firmware version available: 132310"},
        {0, R"({"list": [{"name": "132300.bin", "hash": "00112233445566778899aabbccddeeff"}]})", 0, nullptr,
         "No new firmware available."},
        {132305, R"({"list": [{"name": "132305.bin", "hash": "00112233445566778899aabbccddeef"}]})", 0, nullptr,
         "Invalid hash for version 132305"},
        {132305, R"({"list": [{"name": "132305.bin", "hash": "00112233445566778899aabbccddeeff"}]})", 132305, kHashA,
         "Target firmware version 132305 available for update."},
        {132000, R"({"list": [{"name": "132000.bin", "hash": "ffeeddccbbaa99887766554433221100"},
                              {"name": "132310.bin", "hash": "00112233445566778899aabbccddeeff"}]})",
         132000, kHashB, "Target firmware version 132000 available for downgrade."},
        {132305, R"({"list": [{"name": "132306.bin", "hash": "00112233445566778899aabbccddeeff"}]})", 0, nullptr,
         "Target firmware version 132305 not found on server."},
        {132304, R"({"list": [{"name": "132304.bin", "hash": "00112233445566778899aabbccddeeff"}]})", 0, nullptr,
         "Target firmware version 132304 already installed."},
        // Names that "%u.bin" would take: none of them is an image.
        {132305, R"({"list": [{"name": "132305x.bin", "hash": "00112233445566778899aabbccddeeff"},
                              {"name": "-1.bin", "hash": "00112233445566778899aabbccddeeff"},
                              {"name": "+132305.bin", "hash": "00112233445566778899aabbccddeeff"},
                              {"name": " 132305.bin", "hash": "00112233445566778899aabbccddeeff"},
                              {"name": "132305.bin.old", "hash": "00112233445566778899aabbccddeeff"},
                              {"name": "4294967296.bin", "hash": "00112233445566778899aabbccddeeff"},
                              {"name": 132305, "hash": "00112233445566778899aabbccddeeff"}]})",
         0, nullptr, "latest: 0, target: 132305 (found: false)"},
        {0, R"({"list": [{"name": "7x.bin", "hash": "00112233445566778899aabbccddeeff"}]})", 0, nullptr,
         "No new firmware available."},
        {0, "not json", 0, nullptr, "Failed to parse JSON"},
        {0, R"({"list": 5})", 0, nullptr, "no image list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SetConfig("{\"firmware\": {\"version\": " + std::to_string(c.configured) + "}}");
        g_started = Started{};
        // A case that started an update leaves this at 1, as the recording hook never finishes
        // one. Clearing it lets the next case begin idle.
        g_OTA->updateRunning = 0;
        CaptureStdout out;
        int r = OTA_HandleList(g_OTA, c.body.data(), c.body.size());
        std::string log = out.Stop();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (c.started == 0) {
            EXPECT_NE(r, 0);
            EXPECT_EQ(g_started.calls, 0);
            continue;
        }
        EXPECT_EQ(r, 0);
        ASSERT_EQ(g_started.calls, 1);
        EXPECT_EQ(g_started.md5, c.hash);
        // The configuration of these cases names no channel, so "stable" in the path is the
        // default.
        EXPECT_EQ(g_started.url, "https://127.0.0.1:1/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable/" +
                                     std::to_string(c.started) + ".bin");
        EXPECT_EQ(g_OTA->targetVersion, c.started);
        EXPECT_EQ(g_OTA->updateRunning, 1);
    }
}

TEST_F(OTATest, ARolledBackVersionIsNotStartedAgainUntilAStartNamesIt)
{
    ASSERT_EQ(OTAInstall_SetSkipped(132305), 0);
    // The configuration asks for the very version that was rolled back, so the list alone would
    // start it; the remembered version has to outweigh the configured target.
    SetConfig(R"({"firmware": {"version": 132305}})");
    const std::string body = R"({"list": [{"name": "132305.bin", "hash": "00112233445566778899aabbccddeeff"}]})";
    CaptureStdout out;
    EXPECT_EQ(OTA_HandleList(g_OTA, body.data(), body.size()), 1);
    EXPECT_EQ(OTA_HandleList(g_OTA, body.data(), body.size()), 1);
    std::string log = out.Stop();
    size_t first = log.find("was rolled back");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("was rolled back", first + 1), std::string::npos) << "logged once";
    EXPECT_EQ(g_started.calls, 0);
    // An explicit start is taken as a fresh decision: it goes ahead and clears the remembered
    // version, so later lists are no longer held back by it.
    Answer a = Command("start", R"({"version": 132305, "hash": "00112233445566778899aabbccddeeff"})");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(g_started.calls, 1);
    EXPECT_EQ(OTAInstall_SkippedVersion(), 0u);
}

TEST_F(OTATest, ThePeriodicCheckAsksOnlyWhenItShouldAndOnlyHttps)
{
    g_OTA->nextCheck = 0;
    // The running version: no request.
    CaptureStdout out;
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    // A check that asks for nothing still sets the next one, 60 s on.
    EXPECT_EQ(g_OTA->nextCheck, FakeClock::monoMS + 60000);

    // The target now differs from the running version, so from here on only the endpoint can be
    // the reason that no request goes out. The channel is a path that would climb out of its
    // folder; it matters once the endpoint is valid.
    SetConfig(R"({"firmware": {"version": 132305, "channel": "../x"}})");
    // In turn: no address, plain http, no host, a host with a path, and another scheme. Each has
    // to leave the check without a request.
    for (const char* endpoint : {"", "http://127.0.0.1:8443", "https://", "https://host/path", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(endpoint);
        UseEndpoint(endpoint);
        g_OTA->offLogged = 0;
        for (int i = 0; i < 2; i++) {
            g_OTA->nextCheck = 0;
            OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
        }
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    }
    std::string log = out.Stop();
    size_t at = log.find("the firmware endpoint is off");
    ASSERT_NE(at, std::string::npos) << log;

    UseEndpoint("https://127.0.0.1:1");
    g_OTA->nextCheck = 0;
    CaptureStdout out2;
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
    log = out2.Stop();
    // The configuration is unchanged, so the valid endpoint is what makes the difference. The bad
    // channel doesn't stop the check; it is replaced by "stable" in the URL.
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 1);
    EXPECT_NE(log.find("Checking for firmware at "
                       "https://127.0.0.1:1/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable/?json=true"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("is not a plain name"), std::string::npos) << "\"../x\" never reaches the path";
    // While an update runs no list is asked for.
    SimpleHTTPClient_DisposeAll();
    // The request of the previous step was dropped just before, so the count of 0 below speaks for
    // this check alone.
    g_OTA->updateRunning = 1;
    g_OTA->nextCheck = 0;
    CaptureStdout quiet;
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
}

TEST_F(OTATest, Commands)
{
    // The commands here are run with nothing under way and must neither reach the start hook nor
    // change config.json. A digest of 31 digits and one of 32 with a "g" are both refused, so
    // length and digits are each checked. "stop" without an update answers 1, not -1.
    struct Case {
        const char* method;
        const char* body;
        int result;
        const char* reply;
    } cases[] = {
        {"start", R"({"version": 132304, "hash": "00112233445566778899aabbccddeeff"})", -1,
         "\"Version is already installed\""},
        {"start", R"({"version": -5, "hash": "00112233445566778899aabbccddeeff"})", -1, "\"Invalid version\""},
        {"start", R"({"hash": "00112233445566778899aabbccddeeff"})", -1, "\"Invalid version\""},
        {"start", R"({"version": "132305", "hash": "00112233445566778899aabbccddeeff"})", -1, "\"Invalid version\""},
        {"start", R"({"version": 132305, "hash": "00112233445566778899aabbccddeef"})", -1, "\"Invalid hash\""},
        {"start", R"({"version": 132305, "hash": "00112233445566778899aabbccddeefg"})", -1, "\"Invalid hash\""},
        {"start", R"({"version": 132305})", -1, "\"Invalid hash\""},
        {"stop", "{}", 1, "\"OTA_Stop failed\""},
        {"pause", "{}", -1, "\"OTA_Pause failed\""},
        {"resume", "{}", -1, "\"OTA_Resume failed\""},
        {"status", "{}", 0, R"({"state":-1,"progress":0,"version":0})"},
        {"reboot", "{}", -1, "\"Unknown method\""},
    };
    const std::string config = textfile::Read("config.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        Answer a = Quiet(c.method, c.body);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(g_started.calls, 0);
        EXPECT_EQ(textfile::Read("config.json"), config);
    }
    // The digest may come in capitals: it is turned into bytes, and the hook's record prints them
    // in small letters, which is why it equals kHashA.
    Answer a = Quiet("start", R"({"version": 132305, "hash": "00112233445566778899AABBCCDDEEFF"})");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.reply, R"({"status":"ok"})");
    EXPECT_EQ(g_started.calls, 1);
    EXPECT_EQ(g_started.md5, kHashA);
    // The accepted version becomes the configured target in memory and in the file.
    EXPECT_EQ(JSON_getInt(g_VornCore.config, "firmware/version", 0, nullptr), 132305);
    EXPECT_NE(textfile::Read("config.json").find("132305"), std::string::npos);
    a = Quiet("status", "{}");
    EXPECT_EQ(a.reply, R"({"state":-1,"progress":0,"version":132305})");
    a = Quiet("stop", "{}");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.reply, R"({"status":"ok"})");
    EXPECT_EQ(g_OTA->updateRunning, 0);
    // Stopping puts the running version back as the target. With 132305 left there, the next
    // periodic check would ask for the list and could start the same update again.
    EXPECT_EQ(JSON_getInt(g_VornCore.config, "firmware/version", 0, nullptr), 132304);
    // A configuration without "firmware" gets the whole object.
    SetConfig(R"({"id": "x"})");
    a = Quiet("start", R"({"version": 132306, "hash": "00112233445566778899aabbccddeeff"})");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(jsontext::Compact(jansson_object_get(g_VornCore.config, "firmware")),
              R"({"version":132306,"channel":"stable"})");
}

TEST_F(OTATest, OnlyAnAuthenticatedPeerIsServed)
{
    // The fields are RSA-decrypted, AES-decrypted, signed, validated and signer. The fourth row is
    // encrypted without a signature and the last one signed without encryption, so neither alone
    // is enough.
    const Flags refused[] = {
        {0, 0, 0, 0, 0}, // plain
        {1, 0, 0, 0, 0}, // RSA-decrypted, unsigned
        {1, 0, 1, 1, 2}, // signed by a key the unit does not trust
        {0, 1, 0, 0, 0}, // AES through a session opened unsigned
        {0, 0, 1, 1, 1}, // validated but sent in clear
    };
    const std::string config = textfile::Read("config.json");
    for (const Flags& f : refused) {
        // "status" changes nothing, yet it is refused as well: the gate comes before the method is
        // looked at, and the empty reply tells the sender nothing.
        for (const char* method : {"start", "status", "stop"}) {
            SCOPED_TRACE(method);
            CaptureStdout out;
            Answer a = Command(method, R"({"version": 132305, "hash": "00112233445566778899aabbccddeeff"})", f);
            std::string log = out.Stop();
            EXPECT_EQ(a.result, -1);
            EXPECT_EQ(a.reply, "");
            EXPECT_NE(log.find("Message not decrypted!"), std::string::npos);
            EXPECT_EQ(log.find("00112233445566778899aabbccddeeff"), std::string::npos) << "no body in the log";
        }
    }
    EXPECT_EQ(g_started.calls, 0);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(textfile::Read("config.json"), config);
    EXPECT_EQ(g_OTA->targetVersion, 0u);
}

TEST_F(OTATest, TheRightDigestReplacesTheProgram)
{
    g_OTA->start = VornController_OTAStart;
    g_OTA->stop = VornController_OTAStop;
    // A TLS record carries at most 16384 bytes, so this body needs at least 19 of them and the
    // file has to be put together from many reads.
    const std::string image = std::string("#!/bin/sh\necho the new program\n") + std::string(300000, 'x');
    HttpPeer peer;
    Serve(&peer, {{Ok(image), 0}});
    CaptureStdout out;
    Answer a = Command("start", ("{\"version\": 132305, \"hash\": \"" + Hex(image) + "\"}").c_str());
    ASSERT_EQ(a.result, 0) << a.reply;
    RunRequests(&peer);
    std::string log = out.Stop();
    EXPECT_NE(peer.request.find("GET /devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable/132305.bin "),
              std::string::npos)
        << peer.request;
    EXPECT_EQ(textfile::Read(program_), image) << log;
    struct stat st;
    ASSERT_EQ(stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The old program stays until the new one has confirmed itself; without it there would be
    // nothing to roll back to.
    EXPECT_EQ(textfile::Read(program_ + ".old"), kOld);
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
    OTAInstallMarker marker{};
    ASSERT_EQ(OTAInstall_ReadMarker(&marker), 0);
    EXPECT_EQ(marker.version, 132305u);
    EXPECT_NE(g_VornCore.rebootDeadline, 0u);
    EXPECT_EQ(g_VornCore.rebootReason, 3);
    // The fake clock stands at 1000000, so the reboot is due at 1004000, four seconds after the
    // install. Nothing in this test lets that time come.
    EXPECT_EQ(g_VornCore.rebootDeadline, FakeClock::monoMS + 4000);
}

TEST_F(OTATest, AFailedDownloadLeavesTheProgramAndIsRetriedAMinuteLater)
{
    g_OTA->start = VornController_OTAStart;
    g_OTA->stop = VornController_OTAStop;
    const std::string image = "#!/bin/sh\necho the new program\n";
    // Each case fails for one reason. The first gets a whole body with another digest. The second
    // gets the right digest for the bytes sent, but fewer than the 1000 announced, so only the
    // length gives it away. The third gets a complete answer with an error status.
    struct Case {
        const char* what;
        std::string response;
        std::string hash;
    } cases[] = {
        {"wrong digest", Ok(image), Hex(image + "x")},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + image, Hex(image)},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found", Hex(image)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpPeer peer;
        Serve(&peer, {{c.response, 0}});
        CaptureStdout out;
        uint8_t md5[16];
        // OTA_Start takes raw bytes, so every two digits are read as one base-16 number: "ff"
        // becomes 255.
        for (int i = 0; i < 16; i++)
            md5[i] = (uint8_t)strtoul(c.hash.substr(2 * i, 2).c_str(), nullptr, 16);
        ASSERT_EQ(OTA_Start(132305, md5), 0);
        EXPECT_EQ(g_OTA->updateRunning, 1);
        RunRequests(&peer);
        std::string log = out.Stop();
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0) << log;
        ExpectProgramUntouched();
        // A failed download must clear this flag, or the periodic check would stay silent for as
        // long as it is set.
        EXPECT_EQ(g_OTA->updateRunning, 0) << "back to idle";
    }
    // Idle again: the next check a minute on asks for the list again.
    SetConfig(R"({"firmware": {"version": 132305}})");
    g_OTA->nextCheck = FakeClock::monoMS + 60000;
    CaptureStdout quiet;
    // One millisecond before the due time nothing is asked; at exactly the due time the check
    // runs, so the limit itself counts as due.
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS + 59999);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS + 60000);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 1);
}

TEST_F(OTATest, StopMidDownloadInstallsNothing)
{
    g_OTA->start = VornController_OTAStart;
    g_OTA->stop = VornController_OTAStop;
    const std::string image(200000, 'y');
    HttpPeer peer;
    // 50000 of the announced 200000 bytes come in the first piece, so the download has begun but
    // cannot be complete when the stop arrives.
    Serve(&peer, {{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + image.substr(0, 50000), 0},
                  {image.substr(50000), 60000}});
    peer.end = HttpPeer::Silent;
    CaptureStdout out;
    Answer a = Command("start", ("{\"version\": 132305, \"hash\": \"" + Hex(image) + "\"}").c_str());
    ASSERT_EQ(a.result, 0);
    // Until the first part of the body has arrived.
    uint64_t end = RealMS() + 5000;
    bool partial = false;
    // Waits for the ".part" file on disk instead of a fixed time. A stop sent before it exists
    // would pass without testing any clean-up.
    while (RealMS() < end && !partial) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        for (const std::string& name : Leftovers(folder_.path()))
            partial = partial || name.find(".part") != std::string::npos;
        usleep(100);
    }
    ASSERT_TRUE(partial) << out.Stop();
    a = Command("stop", "{}");
    EXPECT_EQ(a.result, 0);
    // More turns after the stop give a transfer that was not really ended the chance to write or
    // install something before the checks.
    for (int i = 0; i < 20; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    out.Stop();
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    ExpectProgramUntouched();
    EXPECT_EQ(g_OTA->updateRunning, 0);
}

} // namespace

namespace {

TEST_F(OTATest, AnInstalledProgramConfirmsItselfAtTheFirstHeartbeatAnswer)
{
    // As the restart after an install finds it: a copy of the running
    // program installed as 132305, which reports 132304.
    {
        // The manager from SetUp started without a marker. It has to go first, because the marker
        // is looked at when a manager is initialized.
        CaptureStdout quiet;
        OTA_Dispose();
    }
    textfile::Write(program_ + ".old", kOld);
    // The digest is made up and matches no file here; the confirmation goes through all the same.
    // What counts is the version, which differs from the 132304 the program reports.
    OTAInstallMarker marker{132305, {1}};
    ASSERT_EQ(OTAInstall_WriteMarker(&marker), 0);
    CaptureStdout out;
    ASSERT_EQ(OTA_Initialize(), 0);
    // The new manager has not got the hour that SetUp gave the old one, so the periodic check is
    // put off again. The task calls below then only concern the confirmation.
    g_OTA->nextCheck = FakeClock::monoMS + 3600000;
    EXPECT_EQ(g_OTA->confirmPending, 1);
    EXPECT_EQ(OTAInstall_SkippedVersion(), 132305u) << "it reported another version than it was installed as";
    // No cloud link, then one that has not answered yet: nothing happens.
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
    CloudClient link{};
    g_CloudClient = &link;
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
    EXPECT_TRUE(Exists(program_ + ".old"));
    EXPECT_TRUE(Exists(OTAINSTALL_MARKER_FILE));
    // The first answered heartbeat is the proof that the new program works. The same task call
    // that did nothing at zero answers now removes the old file and the marker.
    link.heartbeatsAnswered = 1;
    OTA_TaskFunc(g_OTA->task, FakeClock::monoMS);
    // The link lives on this test's stack, so the global must not point to it once the test ends.
    g_CloudClient = nullptr;
    std::string log = out.Stop();
    EXPECT_FALSE(Exists(program_ + ".old")) << log;
    EXPECT_FALSE(Exists(OTAINSTALL_MARKER_FILE));
    EXPECT_EQ(g_OTA->confirmPending, 0);
    EXPECT_EQ(textfile::Read(program_), kOld);
    // The periodic check does not fetch it again.
    SetConfig(R"({"firmware": {"version": 132305}})");
    const std::string body = R"({"list": [{"name": "132305.bin", "hash": "00112233445566778899aabbccddeeff"}]})";
    CaptureStdout quiet;
    // The list offers the configured version, but the one remembered at initialization blocks it.
    // Otherwise a program that reports another number would be installed again and again.
    EXPECT_EQ(OTA_HandleList(g_OTA, body.data(), body.size()), 1);
    EXPECT_EQ(g_started.calls, 0);
}

} // namespace

namespace {

// Calls the hook itself, without the manager in front of it, so its own checks have to hold.
TEST_F(OTATest, TheInstallHookRefusesAnAllZeroDigestAndAnyURLButHttps)
{
    const uint8_t zero[16] = {0};
    uint8_t md5[16];
    memset(md5, 0x5a, sizeof md5);
    // The first case pairs a good URL with the zero digest and the others pair a usable digest
    // with a bad URL, so each has a single cause. The scheme is compared as written: "HTTPS" in
    // capitals is refused too.
    struct Case {
        const char* url;
        const uint8_t* digest;
    } cases[] = {
        {"https://127.0.0.1:1/devices/x/hw0/stable/132305.bin", zero},
        {"http://127.0.0.1:1/devices/x/hw0/stable/132305.bin", md5},
        {"ftp://127.0.0.1/132305.bin", md5},
        {"HTTPS://127.0.0.1:1/132305.bin", md5},
        {"", md5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CaptureStdout quiet;
        EXPECT_EQ(VornController_OTAStart(c.url, c.digest), -1);
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0) << "nothing requested";
    }
    EXPECT_EQ(VornController_OTAStart(nullptr, md5), -1);
    ExpectProgramUntouched();
}

} // namespace
