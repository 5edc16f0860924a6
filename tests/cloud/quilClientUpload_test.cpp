// ctest-labels: native
// The file-transfer client's upload against the project's HTTP(S) peer on
// 127.0.0.1. The upload address has no port (80 or 443): in a network
// namespace of the test's own the peer listens there and the client runs
// unchanged; elsewhere the transport maker records where the client wanted
// to go and connects to the peer's port instead, with the real TCP or TLS
// client (certificate verified against "cabundle": a test CA and a
// "localhost" certificate made at test time).
#include "cloud/quilClient.h"

#include "HttpPeer.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "net/ClientInterface.h"
#include "net/SimpleHTTPClient.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/NetNamespaces.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const uint8_t kRead[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kWrite[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const char* const kWriteHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char* const kReadHex = "101112131415161718191a1b1c1d1e1f";

struct Wanted {
    int tls;
    std::string host;
    uint16_t port;
};
std::vector<Wanted> g_wanted;
uint16_t g_peerPort = 0;

int Redirect(int tls, const char* host, uint16_t port, ClientInterface* out)
{
    g_wanted.push_back(Wanted{tls, host != nullptr ? host : "", port});
    if (tls)
        return TLSClient_Interface_InitializePtr(host, g_peerPort, Endpoints_Get()->caBundle, out);
    return TCPClient_Interface_InitializePtr(host, g_peerPort, out);
}

class Upload : public ::testing::Test {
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
        quiet_.reset(getenv("QUIL_VERBOSE") ? nullptr : new CaptureStdout());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        g_wanted.clear();
        SimpleHTTPClient_SetTransport(Redirect);
    }
    void TearDown() override
    {
        quilClient_Dispose();
        SimpleHTTPClient_DisposeAll();
        SimpleHTTPClient_SetTransport(nullptr);
        StateMachineWorker_Dispose();
        Endpoints_Reset();
        Log();
        quiet_.reset();
        FakeClock::Remove();
        // The write key is in no line, whatever happened.
        EXPECT_EQ(log_.find(kWriteHex), std::string::npos);
    }
    void UseCa(const std::string& ca)
    {
        textfile::Write("endpoints.json", "{\"cabundle\": \"" + ca + "\"}");
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    std::string Log()
    {
        if (quiet_ != nullptr) {
            log_ += quiet_->Stop();
            quiet_.reset(new CaptureStdout());
        }
        return log_;
    }
    // An open entry for the file, answered with code 0 and url as though
    // its "req" had gone through the encrypted session.
    quilClientFile* Accepted(const char* path, const std::string& url, quilClientHandle* h)
    {
        EXPECT_EQ(quilClient_OpenFile(path, h), 0);
        quilClientFile* f = h->file;
        if (f == nullptr)
            return nullptr;
        f->state = quilClientFile_State_SendRequested;
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Response, -1);
        std::vector<uint8_t> b = {1, 0};
        for (char ch : url)
        b.push_back((uint8_t)ch);
        b.push_back(0);
        for (uint8_t k : kRead)
        b.push_back(k);
        for (uint8_t k : kWrite)
        b.push_back(k);
        Buffer_AddBuffer(&m.body, b.data(), (uint32_t)b.size());
        m.cryptography.AES_Decrypted = 1;
        EXPECT_EQ(quilClientFile_req_callback(f, ComMessage_Event_RESPONSE, nullptr, &m, 0), 1);
        ComMessage_Dispose(&m);
        return f;
    }
    // Works the loop and the peer in real time until the entry leaves
    // SendAccepted/Sending or ms have passed.
    static void RunUpload(HttpPeer* peer, quilClientFile* f, uint64_t ms = 5000)
    {
        uint64_t end = procs::NowMS() + ms;
        do {
            peer->Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        } while ((f->state == quilClientFile_State_SendAccepted || f->state == quilClientFile_State_Sending) &&
                 procs::NowMS() < end);
        // Sent becomes Done at the next step.
        StateMachineWorker_Work(nullptr);
    }

    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
    TempFolder folder_;
    std::unique_ptr<CaptureStdout> quiet_;
    std::string log_;
};

} // namespace

// ---- the real ports, in a network namespace of the test's own ------------------------

namespace {

// The client with no transport override in a namespace where the file
// store listens on 127.0.0.1:80 (plain) and :443 (TLS, "localhost"
// certificate of the test CA); nothing listens on the service URLs' own
// ports 8000 and 8443.
class UploadInNamespace : public Upload {
protected:
    void SetUp() override
    {
        Upload::SetUp();
        SimpleHTTPClient_SetTransport(nullptr);
        ns_.reset(new netns::Single());
        if (!ns_->Ready())
            GTEST_SKIP() << netns::kSkip;
        plain_.ServeFiles(kWriteHex, kReadHex);
        tls_.ServeFiles(kWriteHex, kReadHex);
        ASSERT_TRUE(plain_.Start(nullptr, nullptr, 80));
        ASSERT_TRUE(tls_.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str(), 443));
    }
    void TearDown() override
    {
        Upload::TearDown();
        plain_.Stop();
        tls_.Stop();
        ns_.reset();
    }
    // Works the client and both peers until the entry leaves
    // SendAccepted/Sending, then one more step (Sent becomes Done).
    void Run(quilClientFile* f, uint64_t ms = 5000)
    {
        uint64_t end = procs::NowMS() + ms;
        do {
            plain_.Step();
            tls_.Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        } while ((f->state == quilClientFile_State_SendAccepted || f->state == quilClientFile_State_Sending) &&
                 procs::NowMS() < end);
        StateMachineWorker_Work(nullptr);
    }

    std::unique_ptr<netns::Single> ns_;
    HttpPeer plain_, tls_;
};

} // namespace

// The PUT goes to the service's host and path on 80 (http) or 443 (https,
// verified), port dropped, with the write key; the body is the file byte
// for byte. A foreign CA fails the upload and it is tried again 5000 ms
// later; a refused write key is a failed upload too.
TEST_F(UploadInNamespace, PutsTheFileWhereTheServiceSaid)
{
    std::string content;
    for (int i = 0; i < 30000; i++)
        content.push_back((char)(i * 7));
    textfile::Write("page.json", content);
    struct Case {
        const char* what;
        const char* url;
        bool tls;
        bool foreignCa;
        const char* writeKey; // the store's; nullptr: the one the service handed out
        quilClientFile_State end;
    };
    const Case cases[] = {
        {"http", "http://127.0.0.1:8000/f/a", false, false, nullptr, quilClientFile_State_Done},
        {"https", "https://localhost:8443/f/b", true, false, nullptr, quilClientFile_State_Done},
        {"https, foreign CA", "https://localhost:8443/f/c", true, true, nullptr, quilClientFile_State_Restart},
        {"write key refused", "http://127.0.0.1:8000/f/d", false, false, "00000000000000000000000000000000",
         quilClientFile_State_Restart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseCa(c.foreignCa ? certs_.otherCaCert : certs_.caCert);
        HttpPeer& peer = c.tls ? tls_ : plain_;
        HttpPeer& other = c.tls ? plain_ : tls_;
        peer.ServeFiles(c.writeKey != nullptr ? c.writeKey : kWriteHex, kReadHex);
        peer.puts.clear();
        other.puts.clear();
        const std::string path = std::string(c.url).substr(std::string(c.url).find("/f/"));
        quilClientHandle h{};
        quilClientFile* f = Accepted("page.json", c.url, &h);
        ASSERT_NE(f, nullptr);
        Run(f);
        EXPECT_EQ(f->state, c.end) << quilClientFile_State_ToString(f->state);
        EXPECT_TRUE(other.puts.empty());
        if (c.foreignCa) {
            EXPECT_TRUE(peer.puts.empty()) << "nothing sent over an unverified connection";
        } else {
            ASSERT_EQ(peer.puts.size(), 1u);
            EXPECT_EQ(peer.puts[0].path, path);
            EXPECT_EQ(peer.puts[0].key, kWriteHex);
            EXPECT_TRUE(peer.puts[0].body == content) << "the body is the file";
        }
        if (c.end == quilClientFile_State_Done) {
            EXPECT_FLOAT_EQ(f->progress, 100.0f);
            EXPECT_TRUE(peer.files[path] == content);
        } else {
            EXPECT_EQ(peer.files.count(path), 0u);
            // Tried again from Send 5000 ms after the failure.
            FakeClock::monoMS += 4999;
            StateMachineWorker_Work(nullptr);
            EXPECT_EQ(f->state, quilClientFile_State_Restart);
            FakeClock::monoMS += 1;
            StateMachineWorker_Work(nullptr);
            StateMachineWorker_Work(nullptr);
            EXPECT_EQ(f->state, quilClientFile_State_Send);
        }
        if (c.foreignCa) {
            // The service answers the new request the same; with the right CA
            // the retry lands.
            UseCa(certs_.caCert);
            f = Accepted("page.json", c.url, &h);
            ASSERT_NE(f, nullptr);
            Run(f);
            EXPECT_EQ(f->state, quilClientFile_State_Done) << quilClientFile_State_ToString(f->state);
            ASSERT_EQ(peer.puts.size(), 1u);
            EXPECT_TRUE(peer.puts[0].body == content);
        }
        quilClient_CloseFile(&h);
        quilClient_Dispose();
    }
    // Logged up to the key only.
    EXPECT_NE(Log().find("to URL: \"http://127.0.0.1/f/a\""), std::string::npos);
    EXPECT_NE(Log().find("to URL: \"https://localhost/f/b\""), std::string::npos);
}

// Disposed while the PUT runs: the request ends without a callback into the
// freed entry and nothing is left allocated for it (ASan).
TEST_F(Upload, DisposeDuringThePut)
{
    textfile::Write("page.json", std::string(100000, 'd'));
    UseCa(certs_.caCert);
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    g_peerPort = peer.port();
    peer.end = HttpPeer::Silent;
    quilClientHandle h{};
    quilClientFile* f = Accepted("page.json", "http://127.0.0.1/f/a", &h);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 200; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        usleep(100);
    }
    EXPECT_EQ(f->state, quilClientFile_State_Sending);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 1);
    quilClient_Dispose();
    EXPECT_EQ(h.file, nullptr);
    for (int i = 0; i < 20; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
}

namespace {

// The bytes of every block the leak tracker holds live.
uint64_t OutstandingBytes()
{
    uint64_t n = 0;
    const LeakTrackerStack* stacks = LeakTracker_GetStacks();
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
        if (stacks[i].hash != 0)
            n += stacks[i].outstandingBytes;
    return n;
}

} // namespace

// A file at the 10 MiB cap goes out streamed: while the PUT runs, the
// tracked live bytes never grow by more than a small fraction of the file;
// the store gets it byte for byte.
TEST_F(Upload, TenMebibytesStreamed)
{
    std::string content(10485760, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)((i * 2654435761u) >> 13);
    textfile::Write("big.bin", content);
    UseCa(certs_.caCert);
    HttpPeer peer;
    peer.ServeFiles(kWriteHex, kReadHex);
    ASSERT_TRUE(peer.Start());
    g_peerPort = peer.port();
    quilClientHandle h{};
    quilClientFile* f = Accepted("big.bin", "http://127.0.0.1/f/big", &h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 10485760);
    const uint64_t before = OutstandingBytes();
    uint64_t peak = before;
    uint64_t end = procs::NowMS() + 30000;
    int steps = 0;
    do {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        peak = std::max(peak, OutstandingBytes());
        steps++;
    } while ((f->state == quilClientFile_State_SendAccepted || f->state == quilClientFile_State_Sending) &&
             procs::NowMS() < end);
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ(f->state, quilClientFile_State_Done) << quilClientFile_State_ToString(f->state);
    ASSERT_EQ(peer.puts.size(), 1u);
    EXPECT_EQ(peer.puts[0].body.size(), content.size());
    EXPECT_TRUE(peer.puts[0].body == content) << "the body is the file";
    EXPECT_GT(steps, 10) << "the PUT took several steps, so the samples saw it running";
    fprintf(stderr, "live bytes during a 10 MiB PUT: %llu over %llu before (%d steps)\n",
           (unsigned long long)(peak - before), (unsigned long long)before, steps);
    EXPECT_LT(peak - before, 10485760u / 32) << "the PUT holds the file in memory";
    quilClient_CloseFile(&h);
}

// ---- a display uploaded end to end ---------------------------------------------------

#include "cloud/CloudClientSession.h"
#include "services/Displays.h"
#include "support/EncryptedStacks.h"
#include "support/JsonText.h"
#include "support/TrustedSigner.h"

namespace {

// The file service on B: answers every "req" with code 0, an http URL and
// the keys, through the session it came on.
int AnswerReq(void* context, ComMessage* m, uint64_t)
{
    wComSession* server = (wComSession*)context;
    if (m->method.type != ComValue_Type_STRING || strcmp(m->method.data.string, "req") != 0)
        return 0;
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(server, -1, m, &a) != 0 || a == nullptr)
        return 1;
    Buffer_Reset(&a->body);
    std::vector<uint8_t> b = {1, 0};
    const std::string url = "http://127.0.0.1:8000/d/x";
    for (char ch : url)
        b.push_back((uint8_t)ch);
    b.push_back(0);
    for (uint8_t k : kRead)
        b.push_back(k);
    for (uint8_t k : kWrite)
        b.push_back(k);
    Buffer_AddBuffer(&a->body, b.data(), (uint32_t)b.size());
    if (wComSession_SendMessage(server, a, 1000, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(server, a);
    return 1;
}

} // namespace

// "GetDisplay" polled: 1 (the descriptor written), 2 while a slowed peer
// takes the PUT, then 0 with the URL and read key; the peer got exactly the
// descriptor, and the local file is gone.
TEST_F(Upload, GetDisplayPolledToItsUrl)
{
    EncryptedStacks es;
    ASSERT_TRUE(es.ok);
    TrustedSigner signer;
    ASSERT_TRUE(signer.ok);
    es.server->owner.context = es.server;
    es.server->owner.received = AnswerReq;
    ASSERT_TRUE(es.Establish());
    UseCa(certs_.caCert);
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    g_peerPort = peer.port();
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 400}};

    ASSERT_EQ(Displays_InitializeGlobal(), 0);
    uuid u;
    uuid_Generate(&u);
    std::string path = std::string("/tmp/") + u.text + ".json";
    json_t* descriptor = jansson_pack("{s:s, s:s, s:[i]}", "uuid", u.text, "path", "Main/Page", "list", 3);
    ASSERT_EQ(Displays_RegisterDisplay(g_Displays, descriptor), 0);
    ASSERT_EQ(quilClient_Initialize(), 0);
    CloudClientSession record{1, nullptr, es.client};
    g_quilClient->session = &record;

    auto ask = [&](std::string* text) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComValue_SetString(&m.method, "GetDisplay", 0);
        m.cryptography.AES_Decrypted = 1;
        TrustedSigner::Stamp(&m, 1);
        json_t* body = jansson_pack("{s:s}", "uuid", u.text);
        json_t* reply = nullptr;
        int r = Displays_JSONMessageReceived(g_Displays, &m, body, &reply, 0);
        *text = jsontext::Compact(reply);
        jansson_decref(reply);
        jansson_decref(body);
        ComMessage_Dispose(&m);
        return r;
    };
    std::string text;
    EXPECT_EQ(ask(&text), 1);
    EXPECT_EQ(text, "{\"version\":1,\"state\":1}");
    const std::string written = textfile::Read(path);
    EXPECT_EQ(written, jsontext::Compact(descriptor));

    std::vector<int> codes;
    uint64_t end = procs::NowMS() + 8000;
    int code = 1;
    while (procs::NowMS() < end) {
        es.st.Run(5);
        quilClient_Step(g_quilClient, es.st.now);
        peer.Step();
        StateMachineWorker_Work(nullptr);
        usleep(200);
        code = ask(&text);
        if (codes.empty() || codes.back() != code)
            codes.push_back(code);
        if (code == 0 || code < 0)
            break;
    }
    // Between the PUT's end and the next step the upload reads Sent, which
    // "GetDisplay" reports as still to come (1).
    if (codes.size() == 4 && codes[2] == 1)
        codes.erase(codes.begin() + 2);
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 0})) << text;
    EXPECT_EQ(text, std::string("{\"version\":1,\"state\":14,\"url\":\"http://127.0.0.1:8000/d/x?key=") +
                        "101112131415161718191a1b1c1d1e1f\"}");
    size_t head = peer.request.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(peer.request.substr(head + 4), written);
    EXPECT_EQ(g_wanted.size(), 1u);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    g_quilClient->session = nullptr;
    quilClient_Dispose();
    Displays_UnregisterDisplay(g_Displays, descriptor);
    EXPECT_EQ(Displays_DisposeGlobal(), 0);
    jansson_decref(descriptor);
}

namespace {

// Blocks the leak tracker holds live (a release of a block it never saw
// moves the call counters, not this).
int32_t LiveBlocks()
{
    int32_t n = 0;
    const LeakTrackerStack* stacks = LeakTracker_GetStacks();
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
        if (stacks[i].hash != 0)
            n += stacks[i].outstanding;
    return n;
}

// A file service that takes every "req" and never answers.
int TakeReq(void*, ComMessage* m, uint64_t)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, "req") == 0 ? 1 : 0;
}

} // namespace

// The client disposed while one entry's "req" waits on the encrypted
// session and another's PUT runs: neither the request's later events (its
// tries run out, REMOVED) nor the PUT's end reach the freed entries (ASan),
// both handles are let go, and every block the client made is freed.
TEST_F(Upload, DisposeWithARequestPendingAndAPutRunning)
{
    EncryptedStacks es;
    ASSERT_TRUE(es.ok);
    es.server->owner.received = TakeReq;
    ASSERT_TRUE(es.Establish());
    UseCa(certs_.caCert);
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    g_peerPort = peer.port();
    peer.end = HttpPeer::Silent;
    textfile::Write("asked.json", "{\"a\":1}");
    textfile::Write("put.json", std::string(100000, 'p'));
    es.st.Run(100);
    const int32_t before = LiveBlocks();

    ASSERT_EQ(quilClient_Initialize(), 0);
    CloudClientSession record{1, nullptr, es.client};
    g_quilClient->session = &record;
    quilClientHandle asked{};
    ASSERT_EQ(quilClient_OpenFile("asked.json", &asked), 0);
    quilClientFile* a = asked.file;
    quilClient_Step(g_quilClient, es.st.now);
    ASSERT_EQ(a->state, quilClientFile_State_SendRequested);
    quilClientHandle put{};
    quilClientFile* p = Accepted("put.json", "http://127.0.0.1/f/p", &put);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 200 && p->state != quilClientFile_State_Sending; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    for (int i = 0; i < 50; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        es.st.Run(5);
        usleep(100);
    }
    ASSERT_EQ(p->state, quilClientFile_State_Sending);
    ASSERT_EQ(a->state, quilClientFile_State_SendRequested);
    ASSERT_EQ(SimpleHTTPClient_RunningCount(), 1);

    quilClient_Dispose();
    EXPECT_EQ(asked.file, nullptr);
    EXPECT_EQ(put.file, nullptr);
    // Past the request's tries and the PUT's time-out.
    for (int i = 0; i < 250; i++) {
        es.st.Run(100);
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(g_quilClient, nullptr);
    peer.Again();   // the peer's own accepted socket
    EXPECT_EQ(LiveBlocks(), before);
}
