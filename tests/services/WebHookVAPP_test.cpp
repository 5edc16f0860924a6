// ctest-labels: native
#include "services/WebHookVAPP.h"

#include "apps/App.h"
#include "apps/Apps.h"
#include "Libs/JSON/JSON.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "HttpPeer.h"
#include "net/SimpleHTTPClient.h"
#include "net/SimpleHTTPServer.h"
#include "support/CaptureStdout.h"
#include "support/Loopback.h"
#include "support/VirtualFixture.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <vector>

namespace {

// 43 characters, which is a usable length. The refused-token test builds two of its wrong tokens
// from it, one with another last character and one with a character added, so change them
// together.
const char* const kToken = "0123456789abcdef0123456789abcdef-test-token";
const char* const kRoomId = "11111111-2222-4333-8444-555555555555";
const char* const kClientId = "aaaaaaaa-2222-4333-8444-555555555555";

// The outgoing calls as the App starts them; tests end them by hand.
struct FakeCalls {
    // user is what tells one call from another: done gets it back and cancel searches by it.
    struct Call {
        std::string url;
        WebHookCall_Done done;
        void* user;
    };
    std::vector<Call> running;
    // Only calls that really started are listed; a start refused through startResult leaves no
    // entry. Tests clear the list themselves between steps.
    std::vector<std::string> urls; // every url started, in order
    int cancels = 0;
    // Any value but 0 makes get fail with that value before it records anything.
    int startResult = 0;
    size_t maxRunning = 0;

    void Install()
    {
        WebHookCalls calls{};
        // The lambdas capture nothing, so they convert to plain function pointers and reach this
        // object through context. The object must therefore outlive its installation.
        calls.context = this;
        calls.get = [](void* c, const char* url, uint32_t timeout, WebHookCall_Done done, void* user) {
            FakeCalls* self = (FakeCalls*)c;
            EXPECT_EQ(timeout, WEBHOOKVAPP_CALL_TIMEOUT_MS);
            if (self->startResult != 0)
                return self->startResult;
            self->urls.push_back(url);
            self->running.push_back({url, done, user});
            // Measured right after the insert, so it holds the highest number of calls that were
            // ever open together.
            self->maxRunning = std::max(self->maxRunning, self->running.size());
            return 0;
        };
        // Removes the call without running done, so the App has to settle its own count of open
        // calls when it cancels.
        calls.cancel = [](void* c, void* user) {
            FakeCalls* self = (FakeCalls*)c;
            for (size_t i = 0; i < self->running.size();) {
                if (self->running[i].user == user) {
                    // The next entry moves into slot i, so i only advances when nothing was
                    // erased.
                    self->running.erase(self->running.begin() + (long)i);
                    self->cancels++;
                } else {
                    i++;
                }
            }
        };
        WebHook_SetCalls(&calls);
    }
    // Ends every running call with result (0 answered, 1 failed).
    void FinishAll(int result = 0, const char* error = nullptr)
    {
        std::vector<Call> ending;
        // The list is emptied before done runs. A call started from inside done would then land in
        // running and wait for the next FinishAll, without disturbing this loop.
        ending.swap(running);
        for (Call& c : ending)
            c.done(c.user, result, error);
    }
};

std::string SettingsPath() { return std::string("apps/") + WEBHOOKVAPP_ID + "/config.json"; }

// Runs the App inside the test process on the fixture's clock. Nothing moves by itself: the
// server, the devices and the outgoing calls only advance when a test calls Turn, Advance or
// LoadDevices.
class WebHookTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        // Installed before any App can start, as the first turn with a client device already sends
        // calls.
        calls.Install();
        port = Loopback_FreePort();
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
    }
    void TearDown() override
    {
        // Disposal cancels calls that are still open, so the fake must stay installed until it is
        // done. It is removed before the fixture object goes, because its context points into that
        // object.
        Apps_DisposeGlobal();
        WebHookVAPP_Dispose();
        WebHook_SetCalls(nullptr);
        VirtualFixture::TearDown();
    }
    void WriteSettings(const std::string& app)
    {
        Folder_Create("apps");
        Folder_Create(("apps/" + std::string(WEBHOOKVAPP_ID)).c_str());
        std::string text = "{\"version\": 1, \"enabled\": true, \"app\": " + app + "}";
        ASSERT_EQ(File_WriteAtomic(SettingsPath().c_str(), text.data(), text.size()), 0);
    }
    // Uses the same token that Request sends by default, so tests with these settings need not
    // pass one.
    std::string DefaultSettings() const
    {
        return "{\"port\": " + std::to_string(port) + ", \"bind\": \"127.0.0.1\", \"token\": \"" + kToken + "\"}";
    }
    // Registers and starts the App (one registry turn).
    void Start(const std::string& settings)
    {
        // The settings must be on disk before the App is registered and takes its first turn.
        WriteSettings(settings);
        ASSERT_EQ(WebHookVAPP_Initialize(), 0);
        Turn();
        // This flag does not mean that the port is open: with a port already in use the App still
        // counts as started and tries again later.
        ASSERT_TRUE(g_WebHookVAPP->app->started);
    }
    void Turn()
    {
        // The module pointer is null before the first start and again after the App was released,
        // and Turn may be called in both states.
        if (g_WebHookVAPP != nullptr && g_WebHookVAPP->app != nullptr)
            App_Work(g_WebHookVAPP->app, Now());
        Pass();
    }
    // The model's device files load a second after it is registered.
    void LoadDevices()
    {
        // The fake clock has to pass the load delay before the scheduler runs, or the load is not
        // due yet. The Turn afterwards lets the App work with the new devices, which for a client
        // device includes its first sends.
        Advance(VIRTUALMANAGER_MODEL_LOAD_MS);
        RunScheduler();
        Turn();
    }
    void WriteDevice(const char* id, const char* name, const std::string& data)
    {
        Folder_Create("virtual");
        // data is inserted as raw JSON, while id also becomes the file name.
        std::string doc = std::string("{\"id\": \"") + id + "\", \"name\": \"" + name +
                          "\", \"type\": \"device\", \"model\": \"webhook\", \"data\": " + data + "}";
        std::string path = std::string("virtual/") + id + ".webhook";
        ASSERT_EQ(File_WriteAtomic(path.c_str(), doc.data(), doc.size()), 0);
    }
    void WriteRoom()
    {
        // The points differ on purpose: Temp leaves out type and direction and is reported with
        // type 10 and direction 1, Room Temp sets both and has a space to be coded in the path,
        // and Mode holds text.
        WriteDevice(kRoomId, "Room",
                    "{\"points\": [{\"name\": \"Temp\", \"unit\": \"C\", \"value\": \"FLOAT(20.0)\"},"
                    " {\"name\": \"Room Temp\", \"type\": 11, \"value\": \"DOUBLE(1.5)\", \"direction\": 0},"
                    " {\"name\": \"Mode\", \"type\": 12, \"value\": \"STRING(auto)\"}]}");
    }

    struct Answer {
        int status = 0;
        std::string head, body;
    };
    // One request on a fresh connection; the registry turns until it ends.
    Answer Request(const std::string& method, const std::string& path, const std::string& body = "",
                   const char* token = kToken)
    {
        // The port is read from the running server, as one test starts it on another port than the
        // fixture's.
        int fd = Loopback_Connect(g_WebHookVAPP->server->port);
        EXPECT_GE(fd, 0);
        std::string r = method + " " + path + " HTTP/1.1\r\nHost: unit\r\n";
        if (token != nullptr)
            r += std::string("Authorization: Bearer ") + token + "\r\n";
        // An empty body sends no Content-Length at all, which is how the "Empty body" case is
        // made.
        if (!body.empty())
            r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        // MSG_NOSIGNAL turns a connection closed by the server into a failed check instead of a
        // signal that ends the whole test program.
        EXPECT_EQ(send(fd, r.data(), r.size(), MSG_NOSIGNAL), (ssize_t)r.size());
        std::string all;
        // Client and server share this thread, so a blocking read would wait for ever on a server
        // that gets no turn. Each round gives one turn and then looks for data, up to 3000 rounds
        // with at least 100 microseconds between them.
        for (int i = 0; i < 3000; i++) {
            Turn();
            char buffer[8192];
            ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0)
                all.append(buffer, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                break;
            usleep(100);
        }
        close(fd);
        // A few more turns let the server notice the closed connection before the next request
        // comes.
        for (int i = 0; i < 20; i++)
            Turn();
        Answer a;
        size_t at = all.find("\r\n\r\n");
        // The head keeps its closing blank line, so a search for a header between two line ends
        // also finds the last header.
        a.head = all.substr(0, at == std::string::npos ? all.size() : at + 4);
        a.body = at == std::string::npos ? "" : all.substr(at + 4);
        // Without a status line nothing is assigned and the status stays 0.
        sscanf(all.c_str(), "HTTP/1.1 %d", &a.status);
        return a;
    }
    // A missing file reads as "", so a test that compares two reads must first check that the text
    // is not empty.
    static std::string ReadFile(const std::string& path)
    {
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr)
            return "";
        std::string s;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0)
            s.append(b, n);
        fclose(f);
        return s;
    }
    // Gives null for an unknown id. The device belongs to the manager, so the pointer must not be
    // used after the device was destroyed.
    VirtualDevice* Device(const char* id)
    {
        VirtualDevice* d = nullptr;
        return VirtualManager_GetDeviceByID(id, &d) == 0 ? d : nullptr;
    }

    FakeCalls calls;
    uint16_t port = 0;
};

TEST_F(WebHookTest, RoutesAnswerWithTheirStatusAndBody)
{
    Start(DefaultSettings());
    // Asked before any device exists: an empty list is an array, not an error.
    EXPECT_EQ(Request("GET", "/api/webhook/list").body, "[]");
    WriteRoom();
    LoadDevices();

    const std::string badPath = "{\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}";
    // The cases run in order on one device, and later ones build on earlier PUTs. Setting Temp to
    // 21.50 gives result 0, and sending the same value again gives 1. A FLOAT for the text point
    // Mode gives -1, yet the status is 200 and the body shows the value that was kept.
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"GET", "/other", "", 404, "{\"error\":404,\"message\":\"Unknown endpoint. Use /api/webhook/...\"}"},
        {"GET", "/api/webhook/list", "", 200,
         std::string("[{\"name\":\"Room\",\"id\":\"") + kRoomId +
             "\",\"mode\":\"server\",\"points\":[{\"name\":\"Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\","
             "\"unit\":\"C\"},{\"name\":\"Room Temp\",\"direction\":0,\"type\":11,\"value\":\"DOUBLE(1.5000)\",\"unit\":\"\"},"
             "{\"name\":\"Mode\",\"direction\":1,\"type\":12,\"value\":\"STRING(auto)\",\"unit\":\"\"}]}]"},
        {"GET", "/api/webhook/Room", "", 400, badPath},
        {"DELETE", "/api/webhook/Room", "", 400, badPath},
        {"GET", "/api/webhook//Temp", "", 400, "{\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET", "/api/webhook/" + std::string(257, 'd') + "/Temp", "", 400,
         "{\"error\":400,\"message\":\"Invalid device name\"}"},
        {"GET", "/api/webhook/Room/", "", 400, "{\"error\":400,\"message\":\"Point name is empty\"}"},
        {"DELETE", "/api/webhook/Room/Temp", "", 405, "{\"error\":405,\"message\":\"Use GET or PUT\"}"},
        {"POST", "/api/webhook/Room/Temp", "{}", 405, "{\"error\":405,\"message\":\"Use GET or PUT\"}"},
        {"GET", "/api/webhook/Hall/Temp", "", 404, "{\"error\":404,\"message\":\"Device not found\"}"},
        {"GET", "/api/webhook/Room/Humidity", "", 404, "{\"error\":404,\"message\":\"Point not found\"}"},
        {"GET", "/api/webhook/Room/Temp", "", 200,
         "{\"name\":\"Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"}"},
        {"GET", "/api/webhook/Room/Room%20Temp", "", 200,
         "{\"name\":\"Room Temp\",\"direction\":0,\"type\":11,\"value\":\"DOUBLE(1.5000)\",\"unit\":\"\"}"},
        {"GET", "/api/webhook/R%6fom/Temp%", "", 404, "{\"error\":404,\"message\":\"Point not found\"}"},
        {"PUT", "/api/webhook/Room/Temp", "", 400, "{\"error\":400,\"message\":\"Empty body\"}"},
        {"PUT", "/api/webhook/Room/Temp", "{value", 400, "{\"error\":400,\"message\":\"Invalid JSON in request body\"}"},
        {"PUT", "/api/webhook/Room/Temp", "{\"value\": 21.5}", 400,
         "{\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
        {"PUT", "/api/webhook/Room/Temp", "[\"value\"]", 400,
         "{\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
        {"PUT", "/api/webhook/Room/Temp", "{\"value\": \"FLOAT(x)\"}", 400,
         "{\"error\":400,\"message\":\"Failed to parse ComValue string\"}"},
        {"PUT", "/api/webhook/Room/Temp", "{\"value\": \"FLOAT(21.5)\"}", 200, "{\"value\":\"FLOAT(21.50)\",\"result\":0}"},
        {"GET", "/api/webhook/Room/Temp", "", 200,
         "{\"name\":\"Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(21.50)\",\"unit\":\"C\"}"},
        {"PUT", "/api/webhook/Room/Temp", "{\"value\": \"FLOAT(21.5)\"}", 200, "{\"value\":\"FLOAT(21.50)\",\"result\":1}"},
        {"PUT", "/api/webhook/Room/Room%20Temp", "{\"value\": \"DOUBLE(7.25)\"}", 200,
         "{\"value\":\"DOUBLE(7.2500)\",\"result\":0}"},
        {"PUT", "/api/webhook/Room/Mode", "{\"value\": \"FLOAT(1.0)\"}", 200,
         "{\"value\":\"STRING(auto)\",\"result\":-1}"},
    };
    // The order of the checks shows in the answers. DELETE on a path without a point gets 400, not
    // 405, so the path is judged before the method. In R%6fom/Temp% the %6f becomes "o", so Room
    // is found, while the lone % stays in the point's name and the answer is "Point not found".
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        Answer a = Request(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.answer);
        // Checked for error answers too; the line ends on both sides make sure that it is a whole
        // header line.
        EXPECT_NE(a.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    }
}

TEST_F(WebHookTest, WithoutTheTokenNothingIsReadChangedOrNamed)
{
    Start(DefaultSettings());
    WriteRoom();
    LoadDevices();
    // The file as the database keeps it, before the refused requests.
    Advance(VIRTUALDEVICE_SAVE_MS);
    Turn();
    // Taken after the save delay, since the database may write the device in another form than
    // WriteDevice did. Comparing with the test's own text could then fail without any PUT.
    std::string file = ReadFile(std::string("virtual/") + kRoomId + ".webhook");
    ASSERT_FALSE(file.empty());
    const std::string refused = "{\"error\":401,\"message\":\"Missing or invalid token\"}";
    // In order: no header at all, a short word, the right length with another last character, the
    // right token with one character added, and a header with nothing after "Bearer".
    const char* wrong[] = {nullptr, "wrong", "0123456789abcdef0123456789abcdef-test-tokeX",
                           "0123456789abcdef0123456789abcdef-test-token0", ""};
    // An unknown route and a device that does not exist must give the same 401 as the real ones,
    // so the answer does not tell them apart.
    const char* paths[][3] = {{"GET", "/api/webhook/list", ""},
                              {"GET", "/api/webhook/Room/Temp", ""},
                              {"PUT", "/api/webhook/Room/Temp", "{\"value\": \"FLOAT(99.0)\"}"},
                              {"GET", "/unknown", ""},
                              {"DELETE", "/api/webhook/Nope/x", ""}};
    CaptureStdout out;
    for (const char* token : wrong) {
        for (auto& p : paths) {
            SCOPED_TRACE(std::string(p[0]) + p[1] + (token != nullptr ? token : "(none)"));
            Answer a = Request(p[0], p[1], p[2], token);
            EXPECT_EQ(a.status, 401);
            EXPECT_EQ(a.body, refused);
            EXPECT_NE(a.head.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos);
        }
    }
    // Again the full save delay, so that a change made by a refused PUT would be in the file by
    // now.
    Advance(VIRTUALDEVICE_SAVE_MS);
    Turn();
    std::string log = out.Stop();
    EXPECT_EQ(ReadFile(std::string("virtual/") + kRoomId + ".webhook"), file);
    VirtualPoint* temp = Point(Device(kRoomId), "Temp");
    // The value in memory is checked as well as the file, as a change could have been made without
    // being saved.
    EXPECT_EQ(Text(temp->current), "FLOAT(20.00)");
    // Logged once within the minute, with the peer and without the offers.
    size_t first = log.find("WebHookVAPP: Refused a request without a valid token from 127.0.0.1");
    EXPECT_NE(first, std::string::npos);
    // The message starts 13 characters into the first match, after "WebHookVAPP: ", so a search
    // from 20 on skips that one and finds only a second line. All 25 refused requests together may
    // log one.
    EXPECT_EQ(log.find("Refused a request", first + 20), std::string::npos);
    EXPECT_EQ(log.find("test-tokeX"), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    // Once the interval has passed, the next refusal must be logged again; the limit delays lines
    // and does not end them.
    Advance(WEBHOOKVAPP_REFUSAL_LOG_MS);
    CaptureStdout again;
    Request("GET", "/api/webhook/list", "", "wrong");
    EXPECT_NE(again.Stop().find("Refused a request"), std::string::npos);
}

TEST_F(WebHookTest, FirstStartMakesASecretTokenThatNoLogLineShows)
{
    CaptureStdout out;
    // "short" has 5 characters and 32 are needed, so it counts as no token and a new one takes its
    // place in the settings file.
    Start("{\"port\": " + std::to_string(port) + ", \"bind\": \"127.0.0.1\", \"token\": \"short\"}");
    std::string log = out.Stop();
    json_t* saved = jsontext::Parse(ReadFile(SettingsPath()).c_str());
    ASSERT_NE(saved, nullptr);
    const char* token = JSON_getString(saved, "app/token", nullptr, nullptr);
    ASSERT_NE(token, nullptr);
    // token points into the JSON object, so the text is copied before the object is released.
    std::string made = token;
    jansson_decref(saved);
    EXPECT_EQ(made.size(), 64u);
    // 64 characters, all of them lower-case hexadecimal digits.
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(log.find(made), std::string::npos);
    EXPECT_NE(log.find("WebHookVAPP: Created a new access token"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(SettingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Request("GET", "/api/webhook/list", "", made.c_str()).status, 200);

    // write_config: an unusable token is refused, a usable one applies at once.
    json_t* bad = jsontext::Parse("{\"token\": \"tiny\"}");
    // Captured because a settings change could also print a token; neither the old nor the new one
    // may appear.
    CaptureStdout quiet;
    // "tiny" is too short. The update fails as a whole with -2, and the token made at the start
    // stays in force.
    EXPECT_EQ(App_UpdateConfig(g_WebHookVAPP->app, bad), -2);
    jansson_decref(bad);
    const std::string next = "next-token-next-token-next-token-next-token";
    json_t* good = jsontext::Parse(("{\"token\": \"" + next + "\"}").c_str());
    EXPECT_EQ(App_UpdateConfig(g_WebHookVAPP->app, good), 0);
    jansson_decref(good);
    std::string configLog = quiet.Stop();
    EXPECT_EQ(configLog.find(made), std::string::npos);
    EXPECT_EQ(configLog.find(next), std::string::npos);
    // The same server keeps running: the old token is refused and the new one accepted without
    // stopping the App.
    EXPECT_EQ(Request("GET", "/api/webhook/list", "", made.c_str()).status, 401);
    EXPECT_EQ(Request("GET", "/api/webhook/list", "", next.c_str()).status, 200);
}

TEST_F(WebHookTest, ASettingsFileOthersCanReadIsNarrowed)
{
    WriteSettings(DefaultSettings());
    // The mode is widened after the write and before the App is registered, so it is the App's
    // start that has to bring 0644 back to 0600.
    ASSERT_EQ(chmod(SettingsPath().c_str(), 0644), 0);
    ASSERT_EQ(WebHookVAPP_Initialize(), 0);
    Turn();
    struct stat st;
    ASSERT_EQ(stat(SettingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WebHookTest, BadPortAndBindTakeTheDefaultsAndAFailedListenIsRetriedQuietly)
{
    // The test's port is taken: the listen fails, is logged once and
    // retried every 10 s; bind "nowhere" falls back to any address.
    int blocker = -1;
    uint16_t taken = 0;
    // Holding this socket open is what makes the App's listen fail, so it must stay open until all
    // the failed tries were made.
    blocker = Loopback_Listen(&taken);
    ASSERT_GE(blocker, 0);
    CaptureStdout out;
    Start("{\"port\": " + std::to_string(taken) + ", \"bind\": \"127.0.0.1\", \"token\": \"" + kToken + "\"}");
    // Steps of one second show that turns between two tries do not listen again. Tries fall at the
    // start and after 10, 20 and 30 seconds, which makes the four failures counted below.
    for (int i = 0; i < 30; i++) {
        Advance(1000);
        Turn();
    }
    close(blocker);
    // The port is free now, but the App only tries again once the next interval has passed.
    Advance(WEBHOOKVAPP_LISTEN_RETRY_MS);
    Turn();
    std::string log = out.Stop();
    size_t first = log.find("WebHookVAPP: HTTP server listen failed");
    EXPECT_NE(first, std::string::npos);
    // The App's own message may come only once, while the server's message comes with each failed
    // try.
    EXPECT_EQ(log.find("WebHookVAPP: HTTP server listen failed", first + 1), std::string::npos);
    // Start, then one try per 10 s over 30 s, then the one that works.
    size_t tries = 0;
    for (size_t at = log.find("SimpleHTTPServer: Listen failed"); at != std::string::npos;
         at = log.find("SimpleHTTPServer: Listen failed", at + 1))
        tries++;
    EXPECT_EQ(tries, 4u);
    EXPECT_NE(log.find("WebHookVAPP: Started on port " + std::to_string(taken)), std::string::npos);
    // The server really answers on the port that was taken before.
    EXPECT_EQ(Request("GET", "/api/webhook/list").status, 200);

    // 70000 is above 65535, the highest port there is. "80" has a possible value but is text, not
    // a number.
    struct Case {
        const char* settings;
        const char* logged;
    } cases[] = {
        {"{\"port\": 70000, \"token\": \"0123456789abcdef0123456789abcdef\"}", "\"port\" is no port number"},
        {"{\"port\": \"80\", \"token\": \"0123456789abcdef0123456789abcdef\"}", "\"port\" is no port number"},
        {"{\"bind\": \"nowhere\", \"token\": \"0123456789abcdef0123456789abcdef\"}", "\"bind\" is no dotted IPv4"},
    };
    for (const Case& c : cases) {
        // Stopped and started directly, without the registry, so each case reads the changed
        // settings from memory and not from the file.
        WebHookVAPP_Stop(g_WebHookVAPP, App_StopReason_Disabled);
        json_t* cfg = jsontext::Parse(c.settings);
        // The config object takes its own reference to cfg, so the test gives up its reference
        // right after.
        jansson_object_set(g_WebHookVAPP->app->config, "app", cfg);
        jansson_decref(cfg);
        CaptureStdout o;
        WebHookVAPP_Start(g_WebHookVAPP);
        std::string l = o.Stop();
        EXPECT_NE(l.find(c.logged), std::string::npos) << c.settings;
    }
}

// ---- outgoing calls ----------------------------------------------------------

class WebHookClientTest : public WebHookTest {
protected:
    // The device file is written first, so it is there when the load falls due. The turn inside
    // LoadDevices already sends the first calls, so a test finds them in calls as soon as this
    // returns.
    void StartWithClient(const std::string& points)
    {
        WriteDevice(kClientId, "Out", "{\"mode\": \"client\", \"points\": " + points + "}");
        Start(DefaultSettings());
        LoadDevices();
    }
    VirtualPoint* ClientPoint(const char* name) { return Point(Device(kClientId), name); }
    // Only changes the point's value. The App notices the change on the next Turn, so several Set
    // calls before a Turn send just the last value.
    void Set(const char* name, const char* value)
    {
        ComValue v;
        ASSERT_GT(ComValue_Parse(value, &v), 0);
        ASSERT_GE(VirtualPoint_ReceivedValue(ClientPoint(name), &v), 0);
    }
};

TEST_F(WebHookClientTest, TriggersAndTheRequestLine)
{
    // The unit's literal is split after \xB0 because C is a hexadecimal digit and would be read as
    // part of the escape. The two bytes are the degree sign in UTF-8, which has to arrive as
    // %C2%B0.
    StartWithClient(
        "[{\"name\": \"Room Temp\", \"unit\": \"\xC2\xB0" "C\", \"value\": \"FLOAT(21.50)\","
        "  \"webhook\": {\"url\": \"http://127.0.0.1:9/hook\", \"method\": \"GET\"}},"
        " {\"name\": \"Polled\", \"webhook\": {\"url\": \"http://127.0.0.1:9/p?key=1\", \"method\": \"GET\","
        "  \"trigger\": \"poll\", \"poll_interval_s\": 5}},"
        " {\"name\": \"Never\", \"webhook\": {\"url\": \"http://127.0.0.1:9/n\", \"method\": \"GET\","
        "  \"trigger\": \"poll\", \"poll_interval_s\": 0}},"
        " {\"name\": \"Both\", \"webhook\": {\"url\": \"http://127.0.0.1:9/b\", \"method\": \"GET\","
        "  \"trigger\": \"both\", \"poll_interval_s\": 3}},"
        " {\"name\": \"Posted\", \"webhook\": {\"url\": \"http://127.0.0.1:9/x\"}},"
        " {\"name\": \"Negative\", \"webhook\": {\"url\": \"http://127.0.0.1:9/neg\", \"method\": \"GET\","
        "  \"trigger\": \"poll\", \"poll_interval_s\": -5}},"
        " {\"name\": \"Huge\", \"webhook\": {\"url\": \"http://127.0.0.1:9/huge\", \"method\": \"GET\","
        "  \"trigger\": \"poll\", \"poll_interval_s\": 4294968}},"
        " {\"name\": \"NoUrl\"}]");
    // The first turn sends every changed point once: the value differs from
    // the cleared last value. Poll points fire once their interval has
    // passed since the (never made) last call.
    std::map<std::string, int> count;
    // Counted by the part before the "?", so /p and /p?key=1 fall together. A url that was never
    // called reads as 0 from the map.
    for (const std::string& u : calls.urls)
        count[u.substr(0, u.find('?'))]++;
    EXPECT_EQ(count["http://127.0.0.1:9/hook"], 1);
    EXPECT_EQ(count["http://127.0.0.1:9/b"], 1);
    EXPECT_EQ(count["http://127.0.0.1:9/p"], 1);
    EXPECT_EQ(count["http://127.0.0.1:9/n"], 0);
    EXPECT_EQ(count["http://127.0.0.1:9/x"], 0);   // not GET: nothing is sent
    EXPECT_EQ(count["http://127.0.0.1:9/neg"], 0); // negative: never
    // 4294968 s are 4294968000 ms, which is 704 more than 32 bits can count. Cut to 32 bits, the
    // interval would be 704 ms instead of about 50 days, and the point would be polled almost at
    // once.
    EXPECT_EQ(count["http://127.0.0.1:9/huge"], 0); // ×1000 does not wrap in 32 bits
    bool sawLine = false;
    for (const std::string& u : calls.urls) {
        if (u.rfind("http://127.0.0.1:9/hook?", 0) == 0) {
            EXPECT_EQ(u, "http://127.0.0.1:9/hook?value=FLOAT(21.50)&name=Room%20Temp&unit=%C2%B0C");
            sawLine = true;
        }
        // This url already has a query, so the App's fields must follow with "&" and not with a
        // second "?". The point has neither value nor unit and sends FLOAT(0.00) and an empty
        // unit.
        if (u.rfind("http://127.0.0.1:9/p?", 0) == 0) {
            EXPECT_EQ(u, "http://127.0.0.1:9/p?key=1&value=FLOAT(0.00)&name=Polled&unit=");
        }
    }
    EXPECT_TRUE(sawLine);
    // Ends the open calls, since a point with a call in flight sends nothing new.
    calls.FinishAll();
    calls.urls.clear();

    // Nothing changed: nothing more until an interval passes.
    Turn();
    EXPECT_TRUE(calls.urls.empty());
    // 3 s after the first calls only Both is due, as Polled waits for 5 s.
    Advance(3000);
    Turn();
    ASSERT_EQ(calls.urls.size(), 1u);
    EXPECT_EQ(calls.urls[0].substr(0, calls.urls[0].find('?')), "http://127.0.0.1:9/b");
    calls.FinishAll();
    calls.urls.clear();
    // 3 s and 2 s make the 5 s of Polled. Both was last sent at 3 s and is not due again before 6
    // s.
    Advance(2000);
    Turn();
    ASSERT_EQ(calls.urls.size(), 1u);
    EXPECT_EQ(calls.urls[0].substr(0, calls.urls[0].find('?')), "http://127.0.0.1:9/p");
    calls.FinishAll();
    calls.urls.clear();

    // A change of the "both" point sends at once; a poll point ignores changes.
    Set("Both", "FLOAT(3.0)");
    Set("Polled", "FLOAT(4.0)");
    Turn();
    // One url only: the new value of Polled waits for its next poll.
    ASSERT_EQ(calls.urls.size(), 1u);
    EXPECT_EQ(calls.urls[0], "http://127.0.0.1:9/b?value=FLOAT(3.00)&name=Both&unit=");
    // In flight: a second change waits for the end of the call.
    Set("Both", "FLOAT(4.0)");
    Turn();
    EXPECT_EQ(calls.urls.size(), 1u);
    calls.FinishAll();
    // No further Set is needed. The value 4.00 still differs from the 3.00 sent last, so this turn
    // sends it.
    Turn();
    ASSERT_EQ(calls.urls.size(), 2u);
    EXPECT_EQ(calls.urls[1], "http://127.0.0.1:9/b?value=FLOAT(4.00)&name=Both&unit=");
    calls.FinishAll();
}

TEST_F(WebHookClientTest, AFailedCallIsLoggedWithoutItsQueryAndClearsTheMark)
{
    StartWithClient("[{\"name\": \"A\", \"webhook\": {\"url\": \"http://127.0.0.1:9/a?secret=1\", \"method\": \"GET\"}}]");
    ASSERT_EQ(calls.running.size(), 1u);
    CaptureStdout out;
    // First kind of failure: the call was started and ended with an error.
    calls.FinishAll(1, "connection refused");
    Set("A", "FLOAT(2.0)");
    // Second kind: the call does not start at all, so done never runs and the App itself has to
    // clear the mark.
    calls.startResult = -7;
    Turn();
    calls.startResult = 0;
    Set("A", "FLOAT(3.0)");
    Turn();
    std::string log = out.Stop();
    EXPECT_NE(log.find("WebHookVAPP: Webhook error for http://127.0.0.1:9/a: connection refused"), std::string::npos);
    EXPECT_NE(log.find("WebHookVAPP: GET failed to start for http://127.0.0.1:9/a: -7"), std::string::npos);
    // The part of the url after the "?" can hold a key, so neither error line may show it.
    EXPECT_EQ(log.find("secret=1"), std::string::npos);
    ASSERT_EQ(calls.running.size(), 1u); // the mark was cleared after each failure
    // The call itself keeps the whole query; only the log leaves it out.
    EXPECT_EQ(calls.running[0].url, "http://127.0.0.1:9/a?secret=1&value=FLOAT(3.00)&name=A&unit=");
    calls.FinishAll();
}

TEST_F(WebHookClientTest, DestroyingADeviceMidCallEndsItsCalls)
{
    StartWithClient("[{\"name\": \"A\", \"webhook\": {\"url\": \"http://127.0.0.1:9/a\", \"method\": \"GET\"}},"
                    " {\"name\": \"B\", \"webhook\": {\"url\": \"http://127.0.0.1:9/b\", \"method\": \"GET\"}}]");
    ASSERT_EQ(calls.running.size(), 2u);
    VirtualDevice* device = Device(kClientId);
    ASSERT_NE(device, nullptr);
    // The database calls the model's destroy, then frees the device.
    ASSERT_EQ(device->model->destroy(device->model->user, kClientId), 0);
    // Both calls were cancelled, not finished, so no done can arrive later with a pointer to a
    // handle that is gone.
    EXPECT_EQ(calls.running.size(), 0u);
    EXPECT_EQ(calls.cancels, 2);
    // The App's own counter must return to 0 although done never ran. Calls still counted here
    // would take up places under the limit for good.
    EXPECT_EQ(g_WebHookVAPP->calls, 0);
    EXPECT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
    // One more turn with the device gone, to show that the App no longer reaches for it.
    Turn();
}

TEST_F(WebHookClientTest, DisposalEndsEveryCallAndFreesEveryHandle)
{
    StartWithClient("[{\"name\": \"A\", \"webhook\": {\"url\": \"http://127.0.0.1:9/a\", \"method\": \"GET\"}}]");
    ASSERT_EQ(calls.running.size(), 1u);
    Apps_DisposeGlobal(); // stops the App with reason 0
    EXPECT_EQ(calls.running.size(), 0u);
    // The device itself outlives the App. Its handle must read null, or the device would keep a
    // pointer to freed memory.
    EXPECT_EQ(Device(kClientId)->handle, nullptr);
    // TearDown disposes of the registry again, so it has to exist once more.
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
}

TEST_F(WebHookClientTest, AnAppDisabledAtExitStillFreesItsModuleAndHandles)
{
    StartWithClient("[{\"name\": \"A\", \"webhook\": {\"url\": \"http://127.0.0.1:9/a\", \"method\": \"GET\"}}]");
    // The call is ended first, so that the later checks are about the handle and not about a
    // cancelled call.
    calls.FinishAll();
    ASSERT_EQ(App_Disable(g_WebHookVAPP->app), 0);
    Turn();
    ASSERT_FALSE(g_WebHookVAPP->app->started);
    // Disabling stops the App but keeps the handle, so an enable can go on with the same devices.
    ASSERT_NE(Device(kClientId)->handle, nullptr);
    Apps_DisposeGlobal(); // never stopped again: only the release frees it
    // The module pointer is cleared as well, which is what Turn tests before it uses it.
    EXPECT_EQ(g_WebHookVAPP, nullptr);
    EXPECT_EQ(Device(kClientId)->handle, nullptr);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
}

TEST_F(WebHookClientTest, DisableThenEnableKeepsOneModelAndLoadsEachDeviceOnce)
{
    StartWithClient("[{\"name\": \"A\", \"webhook\": {\"url\": \"http://127.0.0.1:9/a\", \"method\": \"GET\"}}]");
    calls.FinishAll();
    // Kept to compare the pointer later: the enable must go on with this same model and not
    // register a new one.
    VirtualModel* model = g_WebHookVAPP->model;
    ASSERT_EQ(App_Disable(g_WebHookVAPP->app), 0);
    Turn();
    EXPECT_FALSE(g_WebHookVAPP->app->started);
    ASSERT_EQ(App_Enable(g_WebHookVAPP->app), 0);
    Turn();
    EXPECT_TRUE(g_WebHookVAPP->app->started);
    // Waits out another load delay, as a second load of the device file would only show after it.
    LoadDevices();
    EXPECT_EQ(g_WebHookVAPP->model, model);
    int models = 0;
    for (LinkedListNode* n = g_VirtualManager->models.head; n != nullptr; n = n->next)
        models += strcmp(((VirtualModel*)n->item)->name, "webhook") == 0;
    EXPECT_EQ(models, 1);
    EXPECT_EQ(g_VirtualManager->devices.count, 1);
    // A client device answers on the same routes as a server device.
    EXPECT_EQ(Request("GET", "/api/webhook/Out/A").status, 200);
}

TEST_F(WebHookClientTest, PointsArePairedByNameWhenOneWasNotMade)
{
    // Two definitions; the first has no usable name text, so a pairing by
    // index would send the second point's value under the first's hook.
    StartWithClient("[{\"name\": \"Dup\", \"value\": \"FLOAT(1.0)\", \"webhook\": {\"url\": \"http://127.0.0.1:9/one\", \"method\": \"GET\"}},"
                    " {\"name\": \"Dup\", \"value\": \"FLOAT(2.0)\", \"webhook\": {\"url\": \"http://127.0.0.1:9/two\", \"method\": \"GET\"}},"
                    " {\"name\": \"Last\", \"value\": \"FLOAT(3.0)\", \"webhook\": {\"url\": \"http://127.0.0.1:9/last\", \"method\": \"GET\"}}]");
    std::map<std::string, std::string> byUrl;
    for (const std::string& u : calls.urls)
        byUrl[u.substr(0, u.find('?'))] = u.substr(u.find('?') + 1);
    // Value and name must come from the definition that owns the url. Suppose the second Dup was
    // not made: pairing by position would then send Last's 3.00 to /two and leave /last without a
    // point.
    EXPECT_EQ(byUrl["http://127.0.0.1:9/last"], "value=FLOAT(3.00)&name=Last&unit=");
    EXPECT_EQ(byUrl["http://127.0.0.1:9/one"], "value=FLOAT(1.00)&name=Dup&unit=");
    calls.FinishAll();
}

TEST_F(WebHookClientTest, TwentyChangingPointsKeepEightInFlightAndEachLatestValueArrives)
{
    std::string points = "[";
    for (int i = 0; i < 20; i++) {
        if (i > 0)
            points += ",";
        // No trigger is given, so these points send when their value changes.
        points += "{\"name\": \"P" + std::to_string(i) + "\", \"webhook\": {\"url\": \"http://127.0.0.1:9/" +
                  std::to_string(i) + "\", \"method\": \"GET\"}}";
    }
    StartWithClient(points + "]");
    std::map<std::string, std::string> latest; // url -> last value sent
    // The values are round * 100 + i, so they never repeat: P0 starts at 100 and P19 ends at 619.
    // A lost or outdated value can be told by its number.
    for (int round = 1; round <= 6; round++) {
        for (int i = 0; i < 20; i++) {
            std::string v = "FLOAT(" + std::to_string(round * 100 + i) + ".0)";
            Set(("P" + std::to_string(i)).c_str(), v.c_str());
        }
        for (int k = 0; k < 4; k++) {
            Turn();
            // Checked before FinishAll empties the list, while the calls of this turn are still
            // open.
            EXPECT_LE(calls.running.size(), (size_t)WEBHOOKVAPP_CALLS_MAX);
            calls.FinishAll();
        }
    }
    // Extra turns without changes let the points that had to wait for a free place send their last
    // value.
    for (int k = 0; k < 10; k++) {
        Turn();
        calls.FinishAll();
    }
    // Equality shows that the limit was reached, not just kept; a run that only ever sent one call
    // at a time would fail here.
    EXPECT_EQ(calls.maxRunning, (size_t)WEBHOOKVAPP_CALLS_MAX);
    for (const std::string& u : calls.urls) {
        std::string base = u.substr(0, u.find('?'));
        // "value=" has 6 characters, so the text from there to the next "&" is the value:
        // ?value=FLOAT(600.00)&name=P0 gives FLOAT(600.00). The urls are in the order of sending,
        // so a later value replaces an earlier one.
        latest[base] = u.substr(u.find("value=") + 6, u.find('&', u.find("value=")) - u.find("value=") - 6);
    }
    // Values in between may be skipped, but the one from round 6 must arrive, for example 619.00
    // for P19.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(latest["http://127.0.0.1:9/" + std::to_string(i)], "FLOAT(" + std::to_string(600 + i) + ".00)")
            << i;
}

// The real HTTP client against the project's HTTP peer: the request line
// as it arrives, an unreachable url, and a device destroyed while its call
// is running (the cancelled call never calls back into the freed handle).
TEST_F(WebHookClientTest, TheHTTPClientCarriesTheCalls)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.ServeBody("ok", false);
    // The port was free a moment ago and nothing listens on it, so the connection is refused.
    uint16_t dead = Loopback_FreePort();
    uint16_t silentPort = 0;
    int silent = Loopback_Listen(&silentPort); // accepts nothing: its call hangs
    ASSERT_GE(silent, 0);
    // Takes the fake out, so the App uses its real HTTP client. This has to come before the device
    // is loaded, as the first calls start during the load.
    WebHook_SetCalls(nullptr);
    CaptureStdout out;
    StartWithClient("[{\"name\": \"Room Temp\", \"unit\": \"\xC2\xB0" "C\", \"value\": \"FLOAT(21.50)\","
                    "  \"webhook\": {\"url\": \"http://127.0.0.1:" + std::to_string(peer.port()) +
                    "/hook\", \"method\": \"GET\"}},"
                    " {\"name\": \"Dead\", \"webhook\": {\"url\": \"http://127.0.0.1:" + std::to_string(dead) +
                    "/x?key=secret\", \"method\": \"GET\"}},"
                    " {\"name\": \"Hang\", \"webhook\": {\"url\": \"http://127.0.0.1:" + std::to_string(silentPort) +
                    "/h\", \"method\": \"GET\"}}]");
    EXPECT_EQ(g_WebHookVAPP->calls, 3);
    // Ends when only the hanging call is left. The number of rounds is limited, so a call that
    // never ends fails the test instead of blocking it.
    for (int i = 0; i < 20000 && g_WebHookVAPP->calls > 1; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        Turn();
        Advance(1); // the client's connect checks run on the fake clock
        usleep(200);
    }
    std::string log = out.Stop();
    // rfind from position 0 can only match at the very start, so this compares the beginning of
    // the request and ignores the headers after it.
    EXPECT_EQ(peer.request.rfind("GET /hook?value=FLOAT(21.50)&name=Room%20Temp&unit=%C2%B0C HTTP/1.1\r\n", 0), 0u)
        << peer.request;
    EXPECT_NE(log.find("WebHookVAPP: Webhook error for http://127.0.0.1:" + std::to_string(dead) + "/x: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("key=secret"), std::string::npos);
    // The call that was answered must not log an error.
    EXPECT_EQ(log.find("Webhook error for http://127.0.0.1:" + std::to_string(peer.port())), std::string::npos);

    // The hanging call is the one left; the device goes while it runs.
    ASSERT_EQ(g_WebHookVAPP->calls, 1) << log;
    for (int i = 0; i < 20; i++)
        StateMachineWorker_Work(nullptr); // ended requests are freed on their next step
    // Counted in the client and not in the App, to show that its two ended requests were really
    // released.
    ASSERT_EQ(SimpleHTTPClient_RunningCount(), 1);
    VirtualDevice* device = Device(kClientId);
    // The same order as the database uses: first the model's destroy, which cancels the call, then
    // the device is freed.
    ASSERT_EQ(device->model->destroy(device->model->user, kClientId), 0);
    ASSERT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
    // Gives the cancelled request the steps it needs to end. If it still called back, it would do
    // so here, with the device already freed.
    for (int i = 0; i < 50; i++)
        StateMachineWorker_Work(nullptr);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(g_WebHookVAPP->calls, 0);
    // Closed only now, as closing the socket earlier would end the hanging call by itself.
    close(silent);
}

TEST(WebHook, URLAndNameCoding)
{
    // One byte more than the longest url, for the terminator.
    char out[WEBHOOKVAPP_URL_MAX + 1];
    // The characters & = # + % and the space have a meaning of their own in a query and must be
    // coded, or the receiver would split or change the value. The brackets around the value stay
    // as they are.
    ASSERT_EQ(WebHook_BuildURL("http://h/x", "STRING(a&b=c#d+e%f g)", "n", "", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "http://h/x?value=STRING(a%26b%3Dc%23d%2Be%25f%20g)&name=n&unit=");
    std::string longValue(1100, 'v');
    // A url that does not fit is an error, not a shortened url that would carry a wrong value.
    EXPECT_EQ(WebHook_BuildURL("http://h/x", longValue.c_str(), "n", "", out, sizeof(out)), -1);

    struct Case {
        const char* raw;
        const char* decoded;
    } cases[] = {{"Room%20Temp", "Room Temp"}, {"a%", "a%"}, {"a%2", "a%2"}, {"%zz", "%zz"}, {"%41%62", "Ab"}, {"", ""}};
    // Only a % with two hexadecimal digits after it is decoded: %41%62 gives "Ab". A % that is cut
    // off or followed by other characters stays in the name as it is.
    for (const Case& c : cases) {
        char name[64];
        ASSERT_EQ(WebHook_DecodeName(c.raw, strlen(c.raw), name, sizeof(name)), 0);
        EXPECT_STREQ(name, c.decoded);
    }
    // The length must be from 32 to 248, tested on both sides of each limit. The last two tokens
    // have 32 characters, so only the space and the delete character 0x7f make them unusable,
    // while "~", the last printable ASCII character, is accepted.
    struct TokenCase {
        std::string token;
        int usable;
    } tokens[] = {{std::string(31, 'a'), 0}, {std::string(32, 'a'), 1}, {std::string(248, '~'), 1},
                  {std::string(249, 'a'), 0}, {std::string(31, 'a') + " ", 0}, {std::string(31, 'a') + "\x7f", 0}};
    for (const TokenCase& t : tokens)
        EXPECT_EQ(WebHook_TokenUsable(t.token.c_str()), t.usable) << t.token.size();
}

} // namespace
