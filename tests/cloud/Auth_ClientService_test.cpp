// ctest-labels: native
// The key-service client against its peers on 127.0.0.1: the service key
// fetched from the project's HTTPS peer (a test CA and a "localhost"
// certificate the openssl program makes at test time).
#include "cloud/Auth_Client.h"

#include "FakeCloudPeer.h"
#include "HttpPeer.h"
#include "cloud/CloudClient.h"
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
#include "support/TwoStacks.h"
#include "wcom/BridgeHandler.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <functional>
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

// ---- the whole conversation: the cloud link to the fake cloud's key service ------------------

namespace {

constexpr const char* kUnit = "a3d1e733-0000-0000-0000-0a0b0c0d0e0f";
constexpr const char* kPeerId = "5a5a5a5a-1111-4222-8333-444444444444";
constexpr const char* kClearId = "6b6b6b6b-1111-4222-8333-444444444444";
constexpr const char* kStrayId = "7c7c7c7c-1111-4222-8333-444444444444";

// The unit's cloud link, key-service client and worker loop in this
// process against the fake cloud with its key service and the HTTPS peer
// that serves the service's key, all stepped in one loop on one now.
class KeyService : public ServiceKey {
protected:
    void SetUp() override
    {
        ServiceKey::SetUp();
        ASSERT_TRUE(cloud_.Start());
        ASSERT_TRUE(cloud_.EnableKeyService());
        std::vector<uint8_t> record = cloud_.ServicePublicRecord();
        ASSERT_FALSE(record.empty());
        ASSERT_TRUE(https_.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        https_.pieces = {{Ok(std::string(record.begin(), record.end())), 0}};
        UseEndpoints(Https(https_), certs_.caCert);
        // The unit's own pair, its private record locked with "<id>.pwd".
        ASSERT_EQ(TwoStacks::WriteKeys(kUnit, 1, "the unit's pass phrase", true), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
        ComValue address;
        ComValue_Clear(&address);
        ComValue_Parse((std::string("UUID(") + kUnit + ")").c_str(), &address);
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", cloud_.port(), &address), 0);
        ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
        ASSERT_EQ(Auth_Client_AddKey(kUnit, 0, nullptr), 0);
    }
    void TearDown() override
    {
        Auth_Client_DisposeGlobal();
        cloud_.Stop();
        CloudClient_DisposeGlobal();
        https_.Stop();
        ServiceKey::TearDown();
    }
    // ms of the one now, in steps of 10 ms (the HTTPS peer in real time).
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            FakeClock::monoMS += 10;
            uint64_t now = FakeClock::monoMS;
            for (int i = 0; i < 6; i++)
                StateMachineWorker_Work(&now);
            cloud_.Step(now);
            https_.Step();
        }
    }
    bool RunUntil(const std::function<bool()>& done, uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 100) {
            if (done())
                return true;
            Run(100);
        }
        return done();
    }
    static std::vector<uint8_t> FileBytes(const std::string& path)
    {
        std::string s = textfile::Read(path);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    static std::vector<uint8_t> Id(const char* text)
    {
        uuid u;
        uuid_Parse(&u, text);
        return std::vector<uint8_t>(u.bytes, u.bytes + 16);
    }
    FakeCloudPeer cloud_;
    HttpPeer https_;
};

} // namespace

// From nothing but the unit's pair: the service key is fetched once, the
// session encrypted, the unit's pair offered ("GetKey" with both digests)
// and, the service having none, uploaded locked through the encrypted
// session; a peer whose key the service delivers is trusted from then on.
TEST_F(KeyService, TheUnitsPairIsOfferedAndUploadedAndAPeersKeyArrives)
{
    ASSERT_TRUE(RunUntil([] { return Auth_Client_SessionState() == 2; }, 20000)) << Log();
    EXPECT_EQ(https_.accepted, 1);
    std::vector<uint8_t> serviceRecord = cloud_.ServicePublicRecord();
    EXPECT_EQ(FileBytes(kServiceFile), serviceRecord);
    ASSERT_TRUE(RunUntil([&] { return !cloud_.KeyRequestsOf("SetKey").empty(); }, 15000)) << Log();
    std::vector<FakeCloudPeer::KeyRequest> queries = cloud_.KeyRequestsOf("GetKey");
    ASSERT_FALSE(queries.empty());
    const FakeCloudPeer::KeyRequest& q = queries[0];
    EXPECT_TRUE(q.aes);
    ASSERT_EQ(q.body.size(), 1u + 16 + 3 + 32);
    EXPECT_EQ(q.body[0], 2);
    EXPECT_EQ(std::vector<uint8_t>(q.body.begin() + 1, q.body.begin() + 17), Id(kUnit));
    EXPECT_EQ(q.body[17], 1);
    FakeCloudPeer::KeyRequest upload = cloud_.KeyRequestsOf("SetKey")[0];
    EXPECT_TRUE(upload.aes);
    std::vector<uint8_t> expected = {1};
    std::vector<uint8_t> priv = FileBytes(std::string("certs/") + kUnit + ".private");
    std::vector<uint8_t> pub = FileBytes(std::string("certs/") + kUnit + ".public");
    expected.insert(expected.end(), priv.begin(), priv.end());
    expected.insert(expected.end(), pub.begin(), pub.end());
    EXPECT_EQ(upload.body, expected);
    EXPECT_EQ(cloud_.KeyRequestsOf("SetKey").size(), 1u);

    // A peer the service knows: only its public record is written.
    const KeyRecords& peer = KeyRecords::For(kPeerId);
    FakeCloudPeer::KeyReply reply;
    reply.code = 0;
    reply.hasPublic = true;
    reply.publicRecord = peer.publicRecord;
    cloud_.keyReplies[kPeerId] = reply;
    uuid peerId;
    uuid_Parse(&peerId, kPeerId);
    ASSERT_EQ(Auth_Client_AddKey(kPeerId, 1, nullptr), 0);
    EXPECT_EQ(Auth_Client_IsTrusted(&peerId), 0);
    ASSERT_TRUE(RunUntil([&] { return Auth_Client_IsTrusted(&peerId) == 1; }, 5000)) << Log();
    EXPECT_EQ(FileBytes(std::string("certs/") + kPeerId + ".public"), peer.publicRecord);
    EXPECT_EQ(textfile::Read(std::string("certs/") + kPeerId + ".private"), "<missing>");
}

// Hostile answers: keys sent around the encrypted session, and a record of
// another identity, write nothing however often they come; the peer's
// remote-only entry never uploads.
TEST_F(KeyService, KeysInClearOrOfAnotherIdentityAreNeverWritten)
{
    ASSERT_TRUE(RunUntil([] { return Auth_Client_SessionState() == 2; }, 20000)) << Log();
    FakeCloudPeer::KeyReply clear;
    clear.code = 0;
    clear.hasPublic = true;
    clear.publicRecord = KeyRecords::For(kClearId).publicRecord;
    clear.clear = true;
    cloud_.keyReplies[kClearId] = clear;
    FakeCloudPeer::KeyReply stray;
    stray.code = 0;
    stray.hasPublic = true;
    stray.publicRecord = KeyRecords::For(kPeerId).publicRecord;   // another owner
    cloud_.keyReplies[kStrayId] = stray;
    ASSERT_EQ(Auth_Client_AddKey(kClearId, 1, nullptr), 0);
    ASSERT_EQ(Auth_Client_AddKey(kStrayId, 1, nullptr), 0);
    Run(30000);
    int clearQueries = 0, strayQueries = 0;
    for (const FakeCloudPeer::KeyRequest& r : cloud_.KeyRequestsOf("GetKey")) {
        std::vector<uint8_t> id(r.body.begin() + 1, r.body.begin() + 17);
        clearQueries += id == Id(kClearId);
        strayQueries += id == Id(kStrayId);
    }
    EXPECT_GE(clearQueries, 2);
    EXPECT_GE(strayQueries, 2);
    EXPECT_EQ(textfile::Read(std::string("certs/") + kClearId + ".public"), "<missing>");
    EXPECT_EQ(textfile::Read(std::string("certs/") + kStrayId + ".public"), "<missing>");
    EXPECT_EQ(textfile::Read(std::string("certs/") + kPeerId + ".public"), "<missing>");
    EXPECT_EQ(Count(Log(), "plain answer for 6b6b6b6b"), clearQueries);
    // Only the unit's own identity ever uploads.
    for (const FakeCloudPeer::KeyRequest& r : cloud_.KeyRequestsOf("SetKey"))
        EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 1 + 3, r.body.begin() + 1 + 3 + 16), Id(kUnit));
}

// Notifications and mails leave only through the encrypted session: 1, the
// 16-byte id and two texts, or 1 and three texts, each with its NUL.
TEST_F(KeyService, NotificationAndMailGoOnlyThroughTheEncryptedSession)
{
    const uint8_t id[16] = {0x5a, 0x5a, 0x5a, 0x5a, 0x11, 0x11, 0x42, 0x22,
                            0x83, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
    EXPECT_LT(Auth_Client_SendMail(g_AuthClient, "ops@example.org", "Subject", "Body"), 0);
    ASSERT_TRUE(RunUntil([] { return Auth_Client_SessionState() == 2; }, 20000)) << Log();
    EXPECT_EQ(Auth_Client_SendNotification(g_AuthClient, id, "Title", "Text"), 0);
    EXPECT_EQ(Auth_Client_SendMail(g_AuthClient, "ops@example.org", "Subject", "Body"), 0);
    Run(1000);
    std::vector<FakeCloudPeer::KeyRequest> notes = cloud_.KeyRequestsOf("SendNotification");
    std::vector<FakeCloudPeer::KeyRequest> mails = cloud_.KeyRequestsOf("SendMail");
    ASSERT_EQ(notes.size(), 1u);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(notes[0].aes);
    EXPECT_TRUE(mails[0].aes);
    std::vector<uint8_t> note = {1};
    note.insert(note.end(), id, id + 16);
    const char texts[] = "Title\0Text";
    note.insert(note.end(), texts, texts + sizeof texts);
    EXPECT_EQ(notes[0].body, note);
    const char mail[] = "\001ops@example.org\0Subject\0Body";
    EXPECT_EQ(mails[0].body, std::vector<uint8_t>(mail, mail + sizeof mail));
}
