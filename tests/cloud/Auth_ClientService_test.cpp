// ctest-labels: native
// The key-service client against its peers on 127.0.0.1: the service key
// fetched from the project's HTTPS peer (a test CA and a "localhost"
// certificate the openssl program makes at test time).
#include "cloud/Auth_Client.h"

#include "HttpPeer.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "net/SimpleHTTPClient.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/KeyRecords.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kServiceFile = "certs/53455256-0000-0000-0000-ff2a05746b16.public";

std::vector<std::string> CertsFiles()
{
    std::vector<std::string> names;
    DIR* d = opendir("certs");
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int Count(const std::string& log, const std::string& what)
{
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return n;
}

class ServiceKey : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = procs::MakeTempDir();
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }
    void SetUp() override
    {
        ASSERT_TRUE(ready_);
        ASSERT_TRUE(folder_.ok());
        FakeClock::Install();
        quiet_.reset(getenv("AUTH_VERBOSE") ? nullptr : new CaptureStdout());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override
    {
        Auth_Client_DisposeGlobal();
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        Endpoints_Reset();
        if (quiet_ != nullptr)
            log_ += quiet_->Stop();
        quiet_.reset();
        FakeClock::Remove();
    }
    void UseEndpoints(const std::string& keycert, const std::string& ca)
    {
        textfile::Write("endpoints.json", "{\"keycert\": \"" + keycert + "\", \"cabundle\": \"" + ca + "\"}");
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    static std::string Https(const HttpPeer& peer) { return "https://localhost:" + std::to_string(peer.port()); }
    static std::string Ok(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Works the loop and the peer in real time until no request runs.
    static void RunRequests(HttpPeer* peer, uint64_t ms = 5000)
    {
        uint64_t end = procs::NowMS() + ms;
        while (SimpleHTTPClient_RunningCount() > 0 && procs::NowMS() < end) {
            if (peer != nullptr)
                peer->Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        }
    }
    std::string Log()
    {
        if (quiet_ != nullptr) {
            log_ += quiet_->Stop();
            quiet_.reset(new CaptureStdout());
        }
        return log_;
    }
    static std::string Record(const std::string& id)
    {
        const KeyRecords& r = KeyRecords::For(id);
        return std::string(r.publicRecord.begin(), r.publicRecord.end());
    }

    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
    TempFolder folder_;
    std::unique_ptr<CaptureStdout> quiet_;
    std::string log_;
};

} // namespace

// However many identities are added while the service key is missing, one
// HTTPS request fetches it, for the fixed path, into its file; nothing else
// is left in "certs".
TEST_F(ServiceKey, OneDownloadWhateverTheCallsMeanwhile)
{
    std::string record = Record(AUTH_CLIENT_SERVICE_ID);
    ASSERT_FALSE(record.empty());
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
    peer.pieces = {{Ok(record), 30}};
    UseEndpoints(Https(peer), certs_.caCert);
    for (int i = 0; i < 20; i++) {
        uuid u;
        uuid_Generate(&u);
        ASSERT_EQ(Auth_Client_AddKey(u.text, 1, nullptr), 0);
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 1);
    RunRequests(&peer);
    EXPECT_EQ(peer.accepted, 1);
    EXPECT_EQ(g_AuthClient->downloads, 1u);
    EXPECT_EQ(peer.request.substr(0, peer.request.find("\r\n")),
              "GET /certs/53455256-0000-0000-0000-ff2a05746b16.public HTTP/1.1");
    EXPECT_EQ(textfile::Read(kServiceFile), record);
    std::vector<std::string> files = CertsFiles();
    EXPECT_EQ(files, std::vector<std::string>{"53455256-0000-0000-0000-ff2a05746b16.public"});
    // Present now: later additions fetch nothing.
    ASSERT_EQ(Auth_Client_AddKey(AUTH_CLIENT_SERVICE_ID, 1, nullptr), 0);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(g_AuthClient->downloads, 1u);
    uuid service;
    uuid_Parse(&service, AUTH_CLIENT_SERVICE_ID);
    EXPECT_EQ(Auth_Client_IsTrusted(&service), 1);
}

// A server certificate from another CA, a file that is no public record, a
// record of another owner or an error status leave no file (logged); the
// next try comes no sooner than 10 s later, and then a good answer is kept.
TEST_F(ServiceKey, ABadDownloadLeavesNothingAndIsTriedAgainLater)
{
    struct Case {
        const char* what;
        bool otherCa;
        std::string response;
        const char* logged;
    };
    const Case cases[] = {
        {"another CA", true, Ok(Record(AUTH_CLIENT_SERVICE_ID)), "service key download failed"},
        {"no record", false, Ok("not a key record at all"), "is no public key record"},
        {"another owner", false, Ok(Record("5a5a5a5a-1111-4222-8333-444444444444")), "belongs to 5a5a5a5a"},
        {"status 404", false, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "service key download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log();
        log_.clear();
        HttpPeer peer;
        ASSERT_TRUE(peer.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        peer.pieces = {{c.response, 0}};
        UseEndpoints(Https(peer), c.otherCa ? certs_.otherCaCert : certs_.caCert);
        ASSERT_EQ(Auth_Client_AddKey("5a5a5a5a-1111-4222-8333-444444444444", 1, nullptr), 0);
        RunRequests(&peer);
        EXPECT_EQ(CertsFiles(), std::vector<std::string>{});
        EXPECT_EQ(Count(Log(), c.logged), 1) << log_;
        uint32_t downloads = g_AuthClient->downloads;

        // Not again within 10 s, however often asked.
        HttpPeer good;
        ASSERT_TRUE(good.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        good.pieces = {{Ok(Record(AUTH_CLIENT_SERVICE_ID)), 0}};
        UseEndpoints(Https(good), certs_.caCert);
        FakeClock::monoMS += AUTH_CLIENT_DOWNLOAD_RETRY_MS - 1;
        ASSERT_EQ(Auth_Client_AddKey("5a5a5a5a-1111-4222-8333-444444444444", 1, nullptr), 0);
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
        EXPECT_EQ(g_AuthClient->downloads, downloads);
        FakeClock::monoMS += 1;
        ASSERT_EQ(Auth_Client_AddKey("5a5a5a5a-1111-4222-8333-444444444444", 1, nullptr), 0);
        EXPECT_EQ(g_AuthClient->downloads, downloads + 1);
        RunRequests(&good);
        EXPECT_EQ(textfile::Read(kServiceFile), Record(AUTH_CLIENT_SERVICE_ID));
        unlink(kServiceFile);
        Auth_Client_DisposeGlobal();
    }
}

// "keycert" empty is off and an http address is refused: logged once, no
// request, and the session waits for a key placed by hand.
TEST_F(ServiceKey, OffOrPlainHttpFetchesNothing)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    const std::string addresses[] = {"", "http://localhost:" + std::to_string(peer.port())};
    for (const std::string& keycert : addresses) {
        SCOPED_TRACE(keycert);
        UseEndpoints(keycert, certs_.caCert);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(Auth_Client_AddKey("5a5a5a5a-1111-4222-8333-444444444444", 1, nullptr), 0);
        for (int i = 0; i < 50; i++) {
            peer.Step();
            StateMachineWorker_Work(nullptr);
        }
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
        EXPECT_EQ(peer.accepted, 0);
        std::string log = Log();
        EXPECT_EQ(Count(log, keycert.empty() ? "no key-service certificate endpoint" : "is not an https address"), 1);
        log_.clear();
        Auth_Client_DisposeGlobal();
    }
}
