// ctest-labels: native
// The file-transfer client's upload against the project's HTTP(S) peer on
// 127.0.0.1. The upload address has no port (80 or 443): the transport maker
// records where the client wanted to go and connects to the peer's port
// instead, with the real TCP or TLS client (certificate verified against
// "cabundle": a test CA and a "localhost" certificate made at test time).
#include "cloud/quilClient.h"

#include "HttpPeer.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "net/ClientInterface.h"
#include "net/SimpleHTTPClient.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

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

// The PUT carries the file byte for byte to the service's host and path,
// port dropped, with the write key; the scheme decides TCP or verified TLS.
TEST_F(Upload, PutsTheFileWhereTheServiceSaid)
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
        const char* status;
        quilClientFile_State end;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"http", "http://127.0.0.1:8000/f/a", false, false, "200 OK", quilClientFile_State_Done, "127.0.0.1", 80},
        {"https", "https://localhost:8443/f/a", true, false, "201 Created", quilClientFile_State_Done, "localhost",
         443},
        {"https, foreign CA", "https://localhost:8443/f/a", true, true, "200 OK", quilClientFile_State_Restart,
         "localhost", 443},
        {"refused by status", "http://127.0.0.1:8000/f/a", false, false, "403 Forbidden",
         quilClientFile_State_Restart, "127.0.0.1", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_wanted.clear();
        UseCa(c.foreignCa ? certs_.otherCaCert : certs_.caCert);
        HttpPeer peer;
        ASSERT_TRUE(c.tls ? peer.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()) : peer.Start());
        g_peerPort = peer.port();
        peer.pieces = {{std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: 0\r\n\r\n", 0}};
        quilClientHandle h{};
        quilClientFile* f = Accepted("page.json", c.url, &h);
        ASSERT_NE(f, nullptr);
        RunUpload(&peer, f);
        EXPECT_EQ(f->state, c.end) << quilClientFile_State_ToString(f->state);
        ASSERT_EQ(g_wanted.size(), 1u);
        EXPECT_EQ(g_wanted[0].tls, c.tls ? 1 : 0);
        EXPECT_EQ(g_wanted[0].host, c.host);
        EXPECT_EQ(g_wanted[0].port, c.port);
        if (!c.foreignCa) {
            size_t head = peer.request.find("\r\n\r\n");
            ASSERT_NE(head, std::string::npos);
            EXPECT_EQ(peer.request.substr(0, peer.request.find("\r\n")),
                      std::string("PUT /f/a?key=") + kWriteHex + " HTTP/1.1");
            EXPECT_TRUE(peer.request.substr(head + 4) == content) << "the body is the file";
        } else {
            EXPECT_EQ(peer.request.find(kWriteHex), std::string::npos);
        }
        if (c.end == quilClientFile_State_Done) {
            EXPECT_FLOAT_EQ(f->progress, 100.0f);
        }
        quilClient_CloseFile(&h);
        quilClient_Dispose();
    }
    // Logged up to the key only.
    EXPECT_NE(Log().find("to URL: \"http://127.0.0.1/f/a\""), std::string::npos);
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
