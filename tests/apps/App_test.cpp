/*
 * Drives a single App through its C interface and checks what it returns, what it calls on its
 * module and what stands in its settings file. The fixture holds a temporary folder, an App and a
 * Probe; Init creates the App, then Wire attaches the Probe functions, which log their calls as
 * text so that a test can compare whole sequences. Prepare has to run before Init when a stored
 * file is to be found. Write failures are forced through a global file hook, and the session tests
 * send messages built from a table of cryptography states.
 */
#include "apps/App.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "foundation/File.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/JsonText.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/TrustedSigner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The same id is spelled out in kFile, kKept and the folder made by Prepare, so a change here has
// to be made there too. It is in lower case because the folder name uses the lower-case text of an
// id.
constexpr const char* kId = "0efaeefa-135f-487b-aea1-4067078e4d5f";
constexpr const char* kFile = "apps/0efaeefa-135f-487b-aea1-4067078e4d5f/config.json";
constexpr const char* kKept = "apps/0efaeefa-135f-487b-aea1-4067078e4d5f/config.json.bad";
// Compared byte for byte: one space of indentation per level, the keys in this order and no line
// break at the end.
constexpr const char* kFreshEnabled = "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}";
constexpr const char* kFreshDisabled = "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}";
// Written over a settings file to see whether an operation rewrote it.
constexpr const char* kMarker = "untouched";

// What the module side of an App saw.
struct Probe {
    std::vector<std::string> calls; // "start", "work", "stop:1", "configure:{...}", "message:..."
    // With {-5, 3, 0, 0} the first two starts fail and the third succeeds. The fifth call and
    // later ones no longer read the array.
    int startResults[4] = {0, 0, 0, 0}; // results of the first calls, then 0
    int startCalls = 0;
    int stopResult = 0;
    // Tested before configureGives, so a refusal wins when both are set.
    bool refuse = false;                // configure gives NULL
    const char* configureGives = nullptr; // a JSON text, or NULL to give the offer back
};

// Takes the result by the number of earlier calls, which lets a test script a start that fails a
// few times and then works. The call is logged whatever the result.
int ProbeStart(void* user)
{
    Probe* p = static_cast<Probe*>(user);
    p->calls.push_back("start");
    int n = p->startCalls++;
    return n < 4 ? p->startResults[n] : 0;
}

void ProbeWork(void* user, uint64_t now)
{
    static_cast<Probe*>(user)->calls.push_back("work:" + std::to_string(now));
}

// The reason becomes part of the log entry, so the expected sequences tell a stop after disabling
// ("stop:1") from one during disposal ("stop:0").
int ProbeStop(void* user, int reason)
{
    Probe* p = static_cast<Probe*>(user);
    p->calls.push_back("stop:" + std::to_string(reason));
    return p->stopResult;
}

// Logs the offer in compact form, then answers in one of three ways: NULL to refuse, a newly
// parsed document, or the offer itself. The offer gets an extra reference before it is returned,
// so both non-null answers give the caller a reference of its own to release.
json_t* ProbeConfigure(void* user, json_t* config)
{
    Probe* p = static_cast<Probe*>(user);
    p->calls.push_back("configure:" + jsontext::Compact(config));
    if (p->refuse)
        return nullptr;
    return p->configureGives != nullptr ? jsontext::Parse(p->configureGives) : jansson_incref(config);
}

// Reads the method as a string without looking at its type, so it suits messages with a text
// method. The result 7 and the reply "handled" are values the App does not produce itself in these
// tests, which shows that both come through from the module unchanged.
int ProbeMessage(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
    Probe* p = static_cast<Probe*>(user);
    p->calls.push_back(std::string("message:") + message->method.data.string + ":" + jsontext::Compact(body));
    *reply = jansson_string("handled");
    return 7;
}

// Shares one App and one Probe between the helpers and the test body. Tests that need a second App
// or an empty folder create their own and dispose of that App themselves.
class AppTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs; the initialized flag
    // is then false and the App is left alone.
    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        jansson_InitializeGlobal();
    }
    // The hook is global and would outlive a test that returned early from a failed ASSERT, so it
    // is cleared here as well. It has to go before the disposal, which should run without forced
    // file failures.
    void TearDown() override
    {
        File_SetFaultHook(nullptr);
        if (initialized)
            App_Dispose(&app);
    }
    // Remembers success, so that TearDown disposes of the App only after an initialization that
    // returned 0.
    int Init(const char* id = kId, uint8_t enabled = 1, const char* name = "Hardware", const char* icon = "5807222")
    {
        int result = App_Initialize(&app, id, name, icon, enabled);
        initialized = result == 0;
        return result;
    }
    // Leaves the message operation unset; the session test that needs it sets it itself. Called
    // after Init, and left out where a test wants an App without operations.
    void Wire()
    {
        app.user = &probe;
        app.start = ProbeStart;
        app.work = ProbeWork;
        app.stop = ProbeStop;
        app.configure = ProbeConfigure;
    }
    // Builds the folders by hand because the App has not run yet. The results of mkdir are
    // ignored, so folders that already exist do no harm.
    void Prepare(const std::string& text)
    {
        mkdir("apps", 0777);
        mkdir("apps/0efaeefa-135f-487b-aea1-4067078e4d5f", 0777);
        textfile::Write(kFile, text);
    }

    // Members are destroyed in reverse order, so the folder goes last. The probe is still alive in
    // TearDown, where disposing of a started App may call ProbeStop.
    TempFolder folder;
    App app{};
    bool initialized = false;
    Probe probe;
};

// ---- settings files ----------------------------------------------------------

TEST_F(AppTest, FreshSettingsFileHasTheExactTextWithTheDefaultFlag)
{
    struct Case {
        uint8_t enabled;
        const char* text;
    };
    for (const Case& c : {Case{1, kFreshEnabled}, Case{0, kFreshDisabled}}) {
        // Paths are relative, and the second case must not find the file of the first. With a
        // shared folder the stored flag 1 would win over the argument 0.
        TempFolder scratch;
        App fresh{};
        ASSERT_EQ(App_Initialize(&fresh, kId, "Hardware", "5807222", c.enabled), 0);
        EXPECT_EQ(textfile::Read(kFile), c.text);
        EXPECT_EQ(fresh.enabled, c.enabled);
        EXPECT_EQ(fresh.started, 0);
        EXPECT_STREQ(fresh.id.text, kId);
        App_Dispose(&fresh);
    }
}

// The stored text is spaced differently from what a save writes, so an unchanged text proves that
// loading did not rewrite it. The file says false and the argument says 1; the result 0 shows that
// the argument only serves as a default.
TEST_F(AppTest, UsableSettingsFileIsKeptAndItsFlagWins)
{
    const std::string stored = "{\"version\": 1, \"enabled\": false, \"app\": {\"rate\": 5}}";
    Prepare(stored);
    ASSERT_EQ(Init(kId, 1), 0);
    EXPECT_EQ(app.enabled, 0);
    EXPECT_EQ(textfile::Read(kFile), stored);
    json_t* config = App_GetConfig(&app);
    EXPECT_EQ(jsontext::Compact(config), "{\"rate\":5}");
    // App_GetConfig gives out a reference that the caller has to release.
    jansson_decref(config);
    // A file without "version" counts as version 1.
    TempFolder scratch;
    Prepare("{\"enabled\": true, \"app\": {}}");
    App other{};
    ASSERT_EQ(App_Initialize(&other, kId, "Hardware", "5807222", 0), 0);
    EXPECT_EQ(other.enabled, 1);
    EXPECT_EQ(textfile::Read(kFile), "{\"enabled\": true, \"app\": {}}");
    App_Dispose(&other);
}

// Covers the three ways a file can be unusable: -2 for a version other than the integer 1, 1 for a
// flag that is absent or not a boolean, and -1 for text that does not parse to an object.
// Initialization treats them alike: the old text moves to the ".bad" file and a fresh file takes
// its place.
TEST_F(AppTest, UnusableSettingsFileIsReplacedAndKeptAside)
{
    struct Case {
        const char* stored;
        int load; // App_LoadConfig on the stored file
    };
    const Case cases[] = {
        {"{\"version\": 2, \"enabled\": true, \"app\": {\"a\": 1}}", -2},
        {"{\"version\": \"1\", \"enabled\": true, \"app\": {}}", -2},
        {"{\"version\": 1, \"app\": {\"a\": 1}}", 1},
        {"{\"version\": 1, \"enabled\": \"yes\", \"app\": {}}", 1},
        {"{\"version\": 1, \"enabled\": tr", -1},
        {"", -1},
        {"[1, 2]", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        TempFolder scratch;
        Prepare(c.stored);
        App probeApp{};
        // Loading is tried on an App that has just its id set. It has to come before
        // App_Initialize, which replaces the stored file and would leave nothing unusable to load.
        uuid_Parse(&probeApp.id, kId);
        EXPECT_EQ(App_LoadConfig(&probeApp), c.load);
        App_Dispose(&probeApp);

        CaptureStdout out;
        App fresh{};
        ASSERT_EQ(App_Initialize(&fresh, kId, "Hardware", "5807222", 0), 0);
        std::string log = out.Stop();
        EXPECT_EQ(textfile::Read(kFile), kFreshDisabled);
        EXPECT_EQ(textfile::Read(kKept), c.stored);
        EXPECT_NE(log.find("unusable"), std::string::npos) << log;
        // The first case stores true in a version 2 file, yet the flag comes out as 0: nothing is
        // taken over from an unusable file, and the argument decides.
        EXPECT_EQ(fresh.enabled, 0);
        App_Dispose(&fresh);
    }
}

// Version 7 forces a fresh file to be written, and the hook makes the rename fail. The old text
// must still be under its usual name afterwards, not just in the kept copy, and the App must hold
// no configuration.
TEST_F(AppTest, FreshFileThatCannotBeWrittenFailsAndLeavesTheOldFile)
{
    const std::string stored = "{\"version\": 7}";
    Prepare(stored);
    File_SetFaultHook([](FileFault point, const char*) { return point == FILE_FAULT_RENAME ? 1 : 0; });
    EXPECT_EQ(Init(), -2);
    File_SetFaultHook(nullptr);
    EXPECT_EQ(textfile::Read(kFile), stored);
    EXPECT_EQ(app.config, nullptr);
}

// The list holds path tricks and near misses: one digit short, one digit too many, a letter
// outside the hexadecimal range and a slash in place of a dash. The folder check at the end works
// because nothing in this test creates "apps".
TEST_F(AppTest, IdsThatAreNoUuidAreRefusedBeforeAnyPathIsMade)
{
    const char* ids[] = {
        "", "not-a-uuid", "../../../../tmp/x", "0efaeefa-135f-487b-aea1-4067078e4d5f/..",
        "0efaeefa-135f-487b-aea1-4067078e4d5", "0efaeefa-135f-487b-aea1-4067078e4d5g",
        "0efaeefa/135f-487b-aea1-4067078e4d5f", "0efaeefa-135f-487b-aea1-4067078e4d5f0",
    };
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        App bad{};
        EXPECT_EQ(App_Initialize(&bad, id, "x", "y", 1), -1);
    }
    App bad{};
    EXPECT_EQ(App_Initialize(&bad, nullptr, "x", "y", 1), -1);
    struct stat st;
    EXPECT_NE(stat("apps", &st), 0) << "a refused id made a folder";
}

// The id is normalized before the path is built, so both spellings lead to one folder and one
// settings file.
TEST_F(AppTest, UpperCaseIdGetsTheFolderOfItsLowerCaseText)
{
    ASSERT_EQ(Init("0EFAEEFA-135F-487B-AEA1-4067078E4D5F"), 0);
    EXPECT_STREQ(app.id.text, kId);
    EXPECT_EQ(textfile::Read(kFile), kFreshEnabled);
}

// Names keep 64 characters and icons 16: 100 letters become 64, and 40 become 16. NULL is accepted
// for both and stored as empty text.
TEST_F(AppTest, NameAndIconAreCut)
{
    std::string name(100, 'n');
    std::string icon(40, 'i');
    ASSERT_EQ(Init(kId, 1, name.c_str(), icon.c_str()), 0);
    EXPECT_EQ(std::string(app.name), std::string(64, 'n'));
    EXPECT_EQ(std::string(app.icon), std::string(16, 'i'));
    App none{};
    TempFolder scratch;
    ASSERT_EQ(App_Initialize(&none, kId, nullptr, nullptr, 1), 0);
    EXPECT_STREQ(none.name, "");
    EXPECT_STREQ(none.icon, "");
    App_Dispose(&none);
}

// ---- configuration -------------------------------------------------------------

TEST_F(AppTest, SetConfigResults)
{
    ASSERT_EQ(Init(), 0);
    json_t* offer = jsontext::Parse("{\"rate\": 5}");
    EXPECT_EQ(App_SetConfig(&app, offer), -1) << "no configure operation";
    Wire();

    probe.refuse = true;
    EXPECT_EQ(App_SetConfig(&app, offer), -2);
    EXPECT_EQ(textfile::Read(kFile), kFreshEnabled);
    probe.refuse = false;

    EXPECT_EQ(App_SetConfig(&app, offer), 0);
    EXPECT_EQ(textfile::Read(kFile), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {\n  \"rate\": 5\n }\n}");

    // The marker replaces the file behind the App's back. Result 1 shows that the comparison uses
    // the configuration in memory, and the surviving marker shows that nothing was written.
    textfile::Write(kFile, kMarker);
    EXPECT_EQ(App_SetConfig(&app, offer), 1) << "the configuration in force again";
    EXPECT_EQ(textfile::Read(kFile), kMarker);

    // The module may give something else than it was offered: that is stored.
    probe.configureGives = "{\"rate\": 10, \"unit\": \"s\"}";
    EXPECT_EQ(App_SetConfig(&app, nullptr), 0);
    EXPECT_EQ(probe.calls.back(), "configure:{}") << "NULL is offered as an empty object";
    json_t* config = App_GetConfig(&app);
    EXPECT_EQ(jsontext::Compact(config), "{\"rate\":10,\"unit\":\"s\"}");
    jansson_decref(config);

    // Fails the opening for writing. The module has accepted rate 11 by then, but the file must
    // still hold the complete document with rate 10 from the step before.
    File_SetFaultHook([](FileFault point, const char*) { return point == FILE_FAULT_OPEN_WRITE ? 1 : 0; });
    probe.configureGives = "{\"rate\": 11}";
    EXPECT_EQ(App_SetConfig(&app, nullptr), -3);
    File_SetFaultHook(nullptr);
    EXPECT_NE(textfile::Read(kFile).find("\"rate\": 10"), std::string::npos) << "the file is whole";
    jansson_decref(offer);
}

// The merge goes into nested objects: "b" keeps its "c" and gains "d", where a plain replacement
// would have lost "c". NULL and an array are turned down before the module is asked, hence the
// empty call log.
TEST_F(AppTest, UpdateConfigMergesIntoTheConfigurationInForce)
{
    Prepare("{\"version\": 1, \"enabled\": true, \"app\": {\"a\": 1, \"b\": {\"c\": 2}}}");
    ASSERT_EQ(Init(), 0);
    Wire();
    EXPECT_EQ(App_UpdateConfig(&app, nullptr), -1);
    json_t* notObject = jsontext::Parse("[1]");
    EXPECT_EQ(App_UpdateConfig(&app, notObject), -1);
    jansson_decref(notObject);
    EXPECT_TRUE(probe.calls.empty());

    json_t* update = jsontext::Parse("{\"b\": {\"d\": 3}}");
    EXPECT_EQ(App_UpdateConfig(&app, update), 0);
    EXPECT_EQ(jsontext::Compact(update), "{\"b\":{\"d\":3}}") << "the caller's object stays as it was";
    json_t* config = App_GetConfig(&app);
    EXPECT_EQ(jsontext::Compact(config), "{\"a\":1,\"b\":{\"c\":2,\"d\":3}}");
    jansson_decref(config);
    // Merging "d": 3 a second time gives the same document, so this ends like App_SetConfig with
    // an unchanged configuration.
    EXPECT_EQ(App_UpdateConfig(&app, update), 1) << "nothing new";
    jansson_decref(update);
}

// ---- enable, disable, turns ------------------------------------------------------

TEST_F(AppTest, EnableAndDisableAreSavedOnlyWhenTheFlagChanges)
{
    ASSERT_EQ(Init(), 0);
    EXPECT_EQ(App_Enable(nullptr), -1);
    textfile::Write(kFile, kMarker);
    EXPECT_EQ(App_Enable(&app), 0);
    EXPECT_EQ(textfile::Read(kFile), kMarker) << "enabling an enabled App writes nothing";

    EXPECT_EQ(App_Disable(&app), 0);
    EXPECT_EQ(textfile::Read(kFile), kFreshDisabled);
    textfile::Write(kFile, kMarker);
    EXPECT_EQ(App_Disable(&app), 0);
    EXPECT_EQ(textfile::Read(kFile), kMarker);
    EXPECT_EQ(App_Enable(&app), 0);
    EXPECT_EQ(textfile::Read(kFile), kFreshEnabled);
}

// The flag in memory has to follow the file. If it stayed 1 after the failed save, the next turn
// would start an App that the file calls disabled.
TEST_F(AppTest, EnableThatCannotBeSavedChangesNothing)
{
    ASSERT_EQ(Init(kId, 0), 0);
    Wire();
    File_SetFaultHook([](FileFault point, const char*) { return point == FILE_FAULT_SYNC ? 1 : 0; });
    EXPECT_EQ(App_Enable(&app), -2);
    File_SetFaultHook(nullptr);
    EXPECT_EQ(app.enabled, 0);
    EXPECT_EQ(textfile::Read(kFile), kFreshDisabled);
    App_Work(&app, 1);
    EXPECT_TRUE(probe.calls.empty()) << "a flag the file does not hold must not start the App";
    // The next save writes the flag the App really has.
    EXPECT_EQ(App_SaveConfig(&app, 0), 0);
    EXPECT_EQ(textfile::Read(kFile), kFreshDisabled);
}

// One turn can configure, start and work, as turns 10 and 50 do. Turn 30 only stops, and turn 40
// does nothing because the App is already stopped. Starting again offers the configuration again.
TEST_F(AppTest, TurnsStartWorkAndStopOnce)
{
    ASSERT_EQ(Init(), 0);
    Wire();
    App_Work(&app, 10);
    App_Work(&app, 20);
    EXPECT_EQ(app.started, 1);
    ASSERT_EQ(App_Disable(&app), 0);
    EXPECT_EQ(app.started, 1) << "the stop waits for the next turn";
    App_Work(&app, 30);
    App_Work(&app, 40);
    EXPECT_EQ(app.started, 0);
    ASSERT_EQ(App_Enable(&app), 0);
    App_Work(&app, 50);
    const std::vector<std::string> expected = {
        "configure:{}", "start", "work:10", "work:20", "stop:1", "configure:{}", "start", "work:50",
    };
    EXPECT_EQ(probe.calls, expected);
}

TEST_F(AppTest, FailedStartIsTriedAgainOnLaterTurns)
{
    ASSERT_EQ(Init(), 0);
    Wire();
    // Without configure the log holds nothing but starts and work, which keeps the expected
    // sequence short.
    app.configure = nullptr;
    probe.startResults[0] = -5;
    // A positive result counts as a failure just like a negative one, so the App stays stopped on
    // turns 1 and 2. Turn 3 gets 0 and goes on to work at once.
    probe.startResults[1] = 3;
    CaptureStdout out;
    App_Work(&app, 1);
    App_Work(&app, 2);
    EXPECT_EQ(app.started, 0);
    App_Work(&app, 3);
    std::string log = out.Stop();
    EXPECT_NE(log.find("App_Work(0efaeefa-135f-487b-aea1-4067078e4d5f): Failed to start > Errorcode = -5"),
              std::string::npos);
    EXPECT_NE(log.find("Errorcode = 3"), std::string::npos);
    EXPECT_EQ(app.started, 1);
    const std::vector<std::string> expected = {"start", "start", "start", "work:3"};
    EXPECT_EQ(probe.calls, expected);
}

// While the stop fails, started stays 1, but the disabled App gets no work. Turns 2, 3 and 4 each
// try the stop again, which gives three "stop:1" entries.
TEST_F(AppTest, FailedStopIsTriedAgainAndTheAppKeepsWorkingMeanwhileNot)
{
    ASSERT_EQ(Init(), 0);
    Wire();
    app.configure = nullptr;
    App_Work(&app, 1);
    probe.stopResult = -1;
    App_Disable(&app);
    App_Work(&app, 2);
    App_Work(&app, 3);
    EXPECT_EQ(app.started, 1);
    probe.stopResult = 0;
    App_Work(&app, 4);
    EXPECT_EQ(app.started, 0);
    const std::vector<std::string> expected = {"start", "work:1", "stop:1", "stop:1", "stop:1"};
    EXPECT_EQ(probe.calls, expected);
}

// Operations are optional: without them the state still changes as if they had succeeded. Starting
// a started App and stopping a stopped one both give 1.
TEST_F(AppTest, AppWithoutOperationsStartsAndStops)
{
    ASSERT_EQ(Init(), 0);
    App_Work(&app, 1);
    EXPECT_EQ(app.started, 1);
    EXPECT_EQ(App_Start(&app), 1);
    App_Disable(&app);
    App_Work(&app, 2);
    EXPECT_EQ(app.started, 0);
    EXPECT_EQ(App_Stop(&app, 1), 1);
}

TEST_F(AppTest, StartOffersTheStoredConfiguration)
{
    Prepare("{\"version\": 1, \"enabled\": true, \"app\": {\"port\": \"/dev/ttyUSB0\"}}");
    ASSERT_EQ(Init(), 0);
    Wire();
    App_Work(&app, 1);
    ASSERT_FALSE(probe.calls.empty());
    EXPECT_EQ(probe.calls[0], "configure:{\"port\":\"/dev/ttyUSB0\"}");
}

// ---- disposal ----------------------------------------------------------------------

TEST_F(AppTest, DisposalStopsWithReasonZero)
{
    App* owned = nullptr;
    ASSERT_EQ(App_InitializePtr(kId, "Hardware", "5807222", 1, &owned), 0);
    owned->user = &probe;
    owned->stop = ProbeStop;
    App_Work(owned, 1);
    App_DisposePtr(&owned);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(probe.calls, std::vector<std::string>{"stop:0"});
    App_DisposePtr(&owned);

    // A stop that fails keeps the document for another try; DisposePtr
    // releases it with the record (the sanitizer run sees any leak).
    ASSERT_EQ(App_InitializePtr(kId, "Hardware", "5807222", 1, &owned), 0);
    owned->user = &probe;
    owned->stop = ProbeStop;
    App_Work(owned, 1);
    probe.stopResult = -4;
    // The failed stop leaves the record started and its document in place. App_DisposePtr then has
    // to release both although ProbeStop still returns -4.
    App_Dispose(owned);
    EXPECT_NE(owned->config, nullptr);
    EXPECT_EQ(owned->started, 1);
    App_DisposePtr(&owned);
    // A bad id gives -2 here, while App_Initialize gives -1 for it. The output pointer stays NULL,
    // so there is nothing to release.
    EXPECT_EQ(App_InitializePtr("nope", "x", "y", 1, &owned), -2);
    EXPECT_EQ(owned, nullptr);
}

// ---- the App's session ---------------------------------------------------------------

struct Crypto {
    const char* name;
    // Copied one to one into the message's cryptography fields.
    uint8_t rsaDecrypted, aesDecrypted, rsaEncrypted, aesEncrypted, rsaValidated;
    int signer;   // TrustedSigner::Stamp: 0 none, 1 trusted, 2 without a key
    bool accepted;
};
// A message is accepted when it was decrypted, by RSA or AES, and carries signer 1. The other rows
// lack one of the two. WriteConfigWithoutChangeOrWithoutConfigureIsAnsweredMinusOne picks rows 8
// and 9 by index, so new rows belong at the end.
constexpr Crypto kCrypto[] = {
    {"plain", 0, 0, 0, 0, 0, 0, false},
    {"encrypted but not decrypted", 0, 0, 1, 1, 0, 0, false},
    {"signed and validated only", 0, 0, 0, 0, 1, 1, false},
    {"RSA decrypted, unsigned", 1, 0, 0, 0, 0, 0, false},
    {"AES decrypted, unsigned", 0, 1, 0, 0, 0, 0, false},
    {"AES decrypted, validated flag without signer", 0, 1, 0, 0, 1, 0, false},
    {"RSA decrypted, signed by an untrusted key", 1, 0, 0, 0, 0, 2, false},
    {"AES decrypted, signed by an untrusted key", 0, 1, 0, 0, 0, 2, false},
    {"RSA decrypted and validated", 1, 0, 0, 0, 0, 1, true},
    {"AES decrypted and validated", 0, 1, 0, 0, 0, 1, true},
};

// Owns a request with a text method and the cryptography state of one table row, and releases it
// when it goes out of scope. The body is not part of it; tests pass that separately.
struct Message {
    ComMessage m{};
    Message(const char* method, const Crypto& c)
    {
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        m.content = ComMessage_Content_JSON;
        ComMessage_SetMethodString(&m, method);
        m.cryptography.RSA_Decrypted = c.rsaDecrypted;
        m.cryptography.AES_Decrypted = c.aesDecrypted;
        m.cryptography.RSA_Encrypted = c.rsaEncrypted;
        m.cryptography.AES_Encrypted = c.aesEncrypted;
        m.cryptography.RSA_Validated = c.rsaValidated;
        // Comes last, so the assignments above cannot overwrite anything it sets.
        TrustedSigner::Stamp(&m, c.signer);
    }
    ~Message() { ComMessage_Dispose(&m); }
};

// Runs each method against each row, 30 requests in all. A refused one must leave no trace: no
// reply, no call to the module, and the marker still in the file.
TEST_F(AppTest, SessionActsOnlyForAuthenticatedPeers)
{
    Prepare("{\"version\": 1, \"enabled\": true, \"app\": {\"rate\": 5}}");
    ASSERT_EQ(Init(), 0);
    Wire();
    app.message = ProbeMessage;
    TrustedSigner signer;
    ASSERT_TRUE(signer.ok);
    for (const Crypto& c : kCrypto) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"read_config", "write_config", "custom"}) {
            SCOPED_TRACE(method);
            probe.calls.clear();
            textfile::Write(kFile, kMarker);
            Message msg(method, c);
            json_t* body = jsontext::Parse("{\"rate\": 6}");
            json_t* reply = nullptr;
            CaptureStdout out;
            int result = App_MessageReceived(&app, &msg.m, body, &reply, 99);
            std::string log = out.Stop();
            if (!c.accepted) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(reply, nullptr);
                EXPECT_TRUE(probe.calls.empty());
                EXPECT_EQ(textfile::Read(kFile), kMarker);
                EXPECT_NE(log.find("App_MessageReceived: Message not decrypted!"), std::string::npos);
            } else if (strcmp(method, "read_config") == 0) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(jsontext::Compact(reply), "{\"rate\":5}");
            } else if (strcmp(method, "write_config") == 0) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(jsontext::Compact(reply), "{\"rate\":6}");
                EXPECT_NE(textfile::Read(kFile).find("\"rate\": 6"), std::string::npos);
                // Put the configuration back for the next crypto case.
                json_t* back = jsontext::Parse("{\"rate\": 5}");
                // Without this, read_config in the next accepted row would answer rate 6, and
                // write_config would find nothing to change and answer -1.
                EXPECT_EQ(App_SetConfig(&app, back), 0);
                jansson_decref(back);
            } else {
                EXPECT_EQ(result, 7);
                EXPECT_EQ(jsontext::Compact(reply), "\"handled\"");
                EXPECT_EQ(probe.calls, std::vector<std::string>{"message:custom:{\"rate\":6}"});
            }
            jansson_decref(reply);
            jansson_decref(body);
        }
    }
}

// The body "{}" shows that write_config merges: as a replacement it would clear the rate and count
// as a change. Unchanged, empty and absent bodies as well as an App without configure all end in
// -1, with no reply and no write.
TEST_F(AppTest, WriteConfigWithoutChangeOrWithoutConfigureIsAnsweredMinusOne)
{
    Prepare("{\"version\": 1, \"enabled\": true, \"app\": {\"rate\": 5}}");
    ASSERT_EQ(Init(), 0);
    TrustedSigner signer;
    Message msg("write_config", kCrypto[9]);
    struct Case {
        const char* body; // NULL: no body
        bool configure;
    };
    for (const Case& c : {Case{"{\"rate\": 5}", true}, Case{"{}", true}, Case{nullptr, true},
                          Case{"{\"rate\": 6}", false}}) {
        SCOPED_TRACE(c.body != nullptr ? c.body : "no body");
        // Attaches configure again in each round, as the last case removes it.
        Wire();
        if (!c.configure)
            app.configure = nullptr;
        textfile::Write(kFile, kMarker);
        json_t* body = c.body != nullptr ? jsontext::Parse(c.body) : nullptr;
        json_t* reply = nullptr;
        EXPECT_EQ(App_MessageReceived(&app, &msg.m, body, &reply, 0), -1);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(textfile::Read(kFile), kMarker);
        jansson_decref(body);
    }
    // No message operation: other methods are answered 0 without reply.
    app.message = nullptr;
    Message other("something", kCrypto[8]);
    json_t* reply = nullptr;
    EXPECT_EQ(App_MessageReceived(&app, &other.m, nullptr, &reply, 0), 0);
    EXPECT_EQ(reply, nullptr);
}

} // namespace
