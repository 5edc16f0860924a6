// ctest-labels: native
// The WebHook App in the running program, in a scratch folder, driven by
// curl over 127.0.0.1: the routes with and without the token, a first start
// that makes the token, and HTTPS with a certificate made at test time.
#include "core/VornController.h"
#include "services/WebHookVAPP.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/TestCerts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// The id appears three times: here, in the device file's text below and in its file name. Change
// one and the others must follow, as the list route's expected body repeats it too.
const char* const kRoomId = "6c1b1b7e-3f0a-4f43-9d5e-0a1b2c3d4e5f";
const char* const kDeviceFile =
    "{\"id\": \"6c1b1b7e-3f0a-4f43-9d5e-0a1b2c3d4e5f\", \"name\": \"Room\", \"type\": \"device\", \"model\": "
    "\"webhook\", \"data\": {\"points\": [{\"name\": \"Room Temp\", \"unit\": \"C\", \"value\": \"FLOAT(20.0)\"}]}}";

// Only the result of the lookup counts and the address bytes are dropped. Both tests skip on a
// false answer, before the program is started.
bool HostHasDefaultRoute()
{
    uint8_t mac[6];
    return get_mac_default_route(mac) == 0;
}

void WriteText(const std::string& path, const std::string& text)
{
    // The "e" sets close-on-exec, so a program started later does not inherit the open file.
    FILE* f = fopen(path.c_str(), "we");
    // A failed ASSERT returns from this helper only; the caller goes on with its next line.
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

class WebHookProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        // "certs" present: not a first start, so no restart after 30 s.
        mkdir((dir_ + "/certs").c_str(), 0700);
        mkdir((dir_ + "/apps").c_str(), 0755);
        mkdir((dir_ + "/apps/" + WEBHOOKVAPP_ID).c_str(), 0755);
        mkdir((dir_ + "/virtual").c_str(), 0755);
        WriteText(dir_ + "/virtual/" + kRoomId + ".webhook", kDeviceFile);
        port_ = Loopback_FreePort();
    }
    void TearDown() override
    {
        // Quit sets pid_ back to 0 once it has collected the exit, so a process number that is no
        // longer ours is not passed here. A test that stopped early still has its program running
        // at this point.
        procs::KillIfChildOf(pid_, getpid());
        // The start value is -1 because 0 is a valid descriptor.
        if (keys_ >= 0)
            close(keys_);
        // The folder goes last, after the program that writes its log and settings into it.
        procs::RemoveTree(dir_);
    }
    std::string SettingsPath() const { return dir_ + "/apps/" + WEBHOOKVAPP_ID + "/config.json"; }
    // app is put in as raw JSON, so it must be a complete object such as {"port": 8080}. Call this
    // before Run, as the program finds its settings in the folder when it starts.
    void Settings(const std::string& app)
    {
        WriteText(SettingsPath(), "{\"version\": 1, \"enabled\": true, \"app\": " + app + "}");
    }
    // The program with its output in a file and its keys on a pipe.
    void Run()
    {
        int in[2];
        // Both ends close at exec, so the program does not keep a copy of the write end that
        // belongs to the test.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        keys_ = in[1];
        std::string program = procs::BuildDir() + "/VornController";
        std::string log = dir_ + "/out.txt";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // The log is opened before the streams are redirected, so a failure here ends the
            // child with 126 and leaves the test's own output alone.
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || chdir(dir_.c_str()) != 0)
                _exit(126);
            // A descriptor made by dup2 does not carry close-on-exec, so the pipe's read end lives
            // on as the program's standard input.
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            procs::CloseInheritedDescriptors();
            execl(program.c_str(), "VornController", (char*)nullptr);
            // Reached only when execl fails. 126 means the set-up failed, 127 that the program
            // could not be run.
            _exit(127);
        }
        // The child has its own copy of the read end; the parent only writes.
        close(in[0]);
    }
    std::string Output() const { return procs::ReadFile(dir_ + "/out.txt"); }
    // The whole output is read again on each try, so text printed before the call is found as
    // well, and two waits may come in either order.
    bool WaitFor(const std::string& text, uint64_t ms = 60000)
    {
        return procs::WaitUntil([&] { return Output().find(text) != std::string::npos; }, ms);
    }
    // Sends the key q and returns the raw wait status, or -1 when the write or the wait failed.
    // Callers mask with 0xFFFF: a normal exit with code 0 gives 0, while -1 gives 0xFFFF, so a
    // program that hangs fails the same check.
    int Quit()
    {
        char q = 'q';
        if (write(keys_, &q, 1) != 1)
            return -1;
        int status = procs::WaitExit(pid_, 20000);
        if (status != -1)
            pid_ = 0;
        return status;
    }

    struct Reply {
        int status = 0;
        std::string body;
    };
    // curl's status and body; extra are curl options before the url.
    Reply Curl(const std::string& extra, const std::string& path, const char* token, bool tls = false)
    {
        std::string bodyFile = dir_ + "/curl.body";
        std::string cmd = "curl -s -S --max-time 20 -o " + bodyFile + " -w '%{http_code}' " + extra;
        if (token != nullptr)
            cmd += std::string(" -H 'Authorization: Bearer ") + token + "'";
        // curl checks a certificate against the host in the url, so HTTPS uses the name localhost
        // and plain HTTP the address.
        cmd += std::string(" '") + (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path +
               "' 2>/dev/null";
        // Without this, a request that brings no body could show the body of the request before
        // it.
        remove(bodyFile.c_str());
        Reply r;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return r;
        // One byte is kept free for the terminator.
        char code[16] = {0};
        size_t n = fread(code, 1, sizeof(code) - 1, p);
        code[n] = '\0';
        pclose(p);
        r.status = atoi(code);
        r.body = procs::ReadFile(bodyFile);
        return r;
    }
    // Searches the text instead of parsing it, so it depends on the one space after the colon. The
    // search text is 10 characters long, and skipping it lands on the token's first character.
    // Returns "" when the file has no token.
    std::string Token() const
    {
        std::string s = procs::ReadFile(SettingsPath());
        size_t at = s.find("\"token\": \"");
        if (at == std::string::npos)
            return "";
        at += 10;
        return s.substr(at, s.find('"', at) - at);
    }

    std::string dir_;
    pid_t pid_ = 0;
    int keys_ = -1;
    uint16_t port_ = 0;
};

TEST_F(WebHookProgram, FirstTokenThenTheRoutesOverHTTPWithAndWithoutIt)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    Settings("{\"port\": " + std::to_string(port_) + ", \"bind\": \"127.0.0.1\"}");
    Run();
    // The line end belongs to the search: without it a wait for port 4000 would also accept a line
    // for port 40001.
    ASSERT_TRUE(WaitFor("WebHookVAPP: Started on port " + std::to_string(port_) + "\r\n")) << Output();
    // The server is up before the devices are loaded, and the cases below need Room to exist.
    ASSERT_TRUE(WaitFor("WebHookVAPP: Created server-mode device 'Room' with 1 points")) << Output();

    const std::string token = Token();
    // The settings written above hold no token, so the one found here was made and saved by the
    // program.
    ASSERT_EQ(token.size(), 64u) << procs::ReadFile(SettingsPath());
    struct stat st;
    ASSERT_EQ(stat(SettingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string device = dir_ + "/virtual/" + kRoomId + ".webhook";
    const std::string before = procs::ReadFile(device);
    // 64 characters, as long as the real token, so a comparison of lengths alone could not refuse
    // it.
    const char* wrong = "0000000000000000000000000000000000000000000000000000000000000000";
    struct Refused {
        const char* extra;
        const char* path;
    } refused[] = {{"", "/api/webhook/list"},
                   {"", "/api/webhook/Room/Room%20Temp"},
                   {"-X PUT --data '{\"value\": \"FLOAT(99.0)\"}'", "/api/webhook/Room/Room%20Temp"},
                   {"", "/nowhere"}};
    // The last path exists nowhere and still gets 401, not the 404 that a caller with the token
    // sees, so a refused caller learns nothing about the routes.
    for (const Refused& r : refused) {
        for (const char* t : {(const char*)nullptr, wrong}) {
            Reply reply = Curl(r.extra, r.path, t);
            EXPECT_EQ(reply.status, 401) << r.path;
            EXPECT_EQ(reply.body, "{\"error\":401,\"message\":\"Missing or invalid token\"}");
        }
    }
    // Gives a PUT that was wrongly accepted some time to reach the device file before the
    // comparison.
    sleep(1);
    EXPECT_EQ(procs::ReadFile(device), before);

    struct Case {
        const char* extra;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"", "/api/webhook/list", 200,
         "[{\"name\":\"Room\",\"id\":\"6c1b1b7e-3f0a-4f43-9d5e-0a1b2c3d4e5f\",\"mode\":\"server\",\"points\":[{\"name\":"
         "\"Room Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"}]}]"},
        {"", "/other", 404, "{\"error\":404,\"message\":\"Unknown endpoint. Use /api/webhook/...\"}"},
        {"", "/api/webhook/Room", 400, "{\"error\":400,\"message\":\"Expected /api/webhook/{deviceName}/{pointName}\"}"},
        {"-X DELETE", "/api/webhook/Room/Room%20Temp", 405, "{\"error\":405,\"message\":\"Use GET or PUT\"}"},
        {"", "/api/webhook/Hall/x", 404, "{\"error\":404,\"message\":\"Device not found\"}"},
        {"", "/api/webhook/Room/Temp", 404, "{\"error\":404,\"message\":\"Point not found\"}"},
        {"-X PUT --data '{\"value\": 21.5}'", "/api/webhook/Room/Room%20Temp", 400,
         "{\"error\":400,\"message\":\"Missing or invalid 'value' field\"}"},
        {"-X PUT --data '{\"value\": \"FLOAT(21.5)\"}'", "/api/webhook/Room/Room%20Temp", 200,
         "{\"value\":\"FLOAT(21.50)\",\"result\":0}"},
        {"", "/api/webhook/Room/Room%20Temp", 200,
         "{\"name\":\"Room Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(21.50)\",\"unit\":\"C\"}"},
    };
    // The order matters: the PUT near the end changes 20.00 to 21.50 and the last GET must read
    // that back. Values come out with two decimals, so the 21.5 sent returns as 21.50.
    for (const Case& c : cases) {
        Reply reply = Curl(c.extra, c.path, token.c_str());
        EXPECT_EQ(reply.status, c.status) << c.extra << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.extra << " " << c.path;
    }

    ASSERT_EQ(Quit() & 0xFFFF, 0) << Output();
    // Read only after the exit, so that the lines printed during shut-down are included.
    std::string output = Output();
    EXPECT_EQ(output.find(token), std::string::npos);
    EXPECT_EQ(procs::ReadFile(dir_ + "/vorn.log").find(token), std::string::npos);
    EXPECT_NE(output.find("WebHookVAPP: Created a new access token"), std::string::npos);
    EXPECT_NE(output.find("WebHookVAPP: Refused a request without a valid token from 127.0.0.1"), std::string::npos);
    // Shut-down gives back the handles, the server and the module.
    EXPECT_NE(output.find("Estimated leaked:     0 bytes"), std::string::npos) << output;
}

TEST_F(WebHookProgram, HTTPSWithACertificateMadeAtTestTime)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    TestCerts certs;
    ASSERT_TRUE(certs.Make(dir_));
    // 44 characters, within the 32 to 248 that WebHook_TokenUsable accepts, so the program has no
    // reason to replace it.
    const char* token = "https-test-token-https-test-token-0123456789";
    Settings("{\"port\": " + std::to_string(port_) + ", \"bind\": \"127.0.0.1\", \"tls\": true, \"cert_path\": \"" +
             certs.serverCert + "\", \"key_path\": \"" + certs.serverKey + "\", \"token\": \"" + token + "\"}");
    Run();
    ASSERT_TRUE(WaitFor("WebHookVAPP: Started on port " + std::to_string(port_) + "\r\n")) << Output();
    ASSERT_TRUE(WaitFor("WebHookVAPP: Created server-mode device 'Room'")) << Output();
    const std::string ca = "--cacert " + certs.caCert;
    Reply list = Curl(ca, "/api/webhook/Room/Room%20Temp", token, true);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "{\"name\":\"Room Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(20.00)\",\"unit\":\"C\"}");
    // A 401 is an HTTP answer, so the TLS handshake worked and only the token was missing. The
    // check after this one gets status 0, as there the handshake itself fails.
    EXPECT_EQ(Curl(ca, "/api/webhook/list", nullptr, true).status, 401);
    // A client that does not trust the certificate gets nothing.
    EXPECT_EQ(Curl("--cacert " + certs.otherCaCert, "/api/webhook/list", token, true).status, 0);
    ASSERT_EQ(Quit() & 0xFFFF, 0) << Output();
}

} // namespace
