// ctest-labels: native
// The small HTTP client against the project's own peer (tools/HttpPeer.h)
// on loopback ports, stepped by the worker loop; names resolve through the
// fake DNS peer.
#include "net/wHTTPClient.h"

#include "core/StateMachineWorker.h"
#include "FakeDnsPeer.h"
#include "foundation/LeakTracker.h"
#include "HttpPeer.h"
#include "net/Vorn_DNSClient.h"
#include "support/CaptureStdout.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The client's deadlines run on real time in these tests, so waits are measured on a steady clock
// that wall-clock changes cannot move.
uint64_t NowMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one request reported, filled in by OnEvent. It also carries the test's instructions to the
// callback, and it must outlive the request because the client holds a pointer to it as user data.
struct Seen {
    std::vector<int> events;
    int status = 0;
    std::string body;
    uint32_t contentLength = 0;
    std::string lowerLength; // the stored "content-length" header, if any
    int result = 0;          // what the callback gives back
    bool disposeOnProgress = false;
};

// Records every event and, on the final one, copies the response out of the client. The copy has
// to happen here, because a result of 1 lets the client be freed once the callback returns.
int OnEvent(wHTTPClient* client, int event, void* user)
{
    Seen* s = (Seen*)user;
    s->events.push_back(event);
    if (event == WHTTPCLIENT_EVENT_DONE || event == WHTTPCLIENT_EVENT_FAILED) {
        s->status = client->statusCode;
        s->body.assign(client->response.text, client->response.length);
        s->contentLength = client->contentLength;
        wHTTPClient_Header* h = nullptr;
        // Looks the header up by its lower-case name; when it is not there, lowerLength stays
        // empty.
        if (wHTTPClient_Internal_GetHeader(&client->responseHeaders, "content-length", &h) == 0)
            s->lowerLength = h->value.text;
        return s->result;
    }
    // Disposes the client from inside its own callback. Nothing may touch the client after this
    // call, so the function returns at once.
    if (event == WHTTPCLIENT_EVENT_PROGRESS && s->disposeOnProgress) {
        wHTTPClient_Dispose(client);
        return 0;
    }
    return 0;
}

// True once the latest event is a final one. An empty list must be ruled out first, since back()
// needs an element.
bool Ended(const Seen& s)
{
    return !s.events.empty() && (s.events.back() == WHTTPCLIENT_EVENT_DONE || s.events.back() == WHTTPCLIENT_EVENT_FAILED);
}

// Brings up the worker and a DNS client pointed at the fake resolver, so that host names in the
// tests never leave the machine.
class WHTTP : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The worker comes first because the DNS client runs as one of its tasks; TearDown goes in
        // the reverse order.
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_TRUE(dns_.Start());
        ASSERT_EQ(Vorn_DNSClient_Initialize(0x7F000001u, dns_.port()), 0);
    }
    void TearDown() override
    {
        Vorn_DNSClient_Dispose();
        StateMachineWorker_Dispose();
    }
    // Drives the HTTP peer, the resolver and the worker in turn on this one thread until the
    // request ends or ms have passed. Running out of time is not reported here, so callers must
    // check the events afterwards. A null peer means that no server takes part.
    void Run(HttpPeer* peer, Seen* seen, uint64_t ms = 5000)
    {
        uint64_t end = NowMS() + ms;
        while (!Ended(*seen) && NowMS() < end) {
            if (peer != nullptr)
                peer->Step();
            dns_.Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        }
        // A client is not freed at the moment its disposal is asked for, only during later work,
        // so a few more rounds follow the final event.
        for (int i = 0; i < 5; i++)
            StateMachineWorker_Work(nullptr); // the dispose flag is acted on
    }
    FakeDnsPeer dns_;
};

TEST_F(WHTTP, RequestBytesAreExact)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0}};
    wHTTPClient* client = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", peer.port(), &client), 0);
    // The password contains a colon itself. User and password are joined by the first colon and
    // the rest is kept as it is, so the header encodes user:pa:ss.
    ASSERT_EQ(wHTTPClient_SetAuthorization(client, "user", "pa:ss"), 0);
    Seen seen;
    ASSERT_EQ(wHTTPClient_POST(client, "/api/next", "{\"a\":1}", OnEvent, 20, &seen), 0);
    // The first request is still under way, so the second is turned away with 1 and must leave no
    // trace in the request bytes or the events.
    EXPECT_EQ(wHTTPClient_GET(client, "/other", OnEvent, 0, &seen), 1) << "busy";
    Run(&peer, &seen);
    EXPECT_EQ(peer.request, "POST /api/next HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\n"
                            "User-Agent: DRUV wHTTPClient\r\n"
                            "Connection: close\r\n"
                            "Authorization: Basic dXNlcjpwYTpzcw==\r\n"
                            "Content-Length: 7\r\n"
                            "\r\n"
                            "{\"a\":1}");
    // Event 0 comes before the outcome and 2 is the successful end. The two body bytes produce no
    // progress event (1) of their own here.
    EXPECT_EQ(seen.events, (std::vector<int>{0, 2}));
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body, "ok");

    // A GET after the POST on the same client announces no body.
    HttpPeer again;
    ASSERT_TRUE(again.Start());
    again.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}};
    // The new peer listens on another port, so the stored port and the transport are both
    // replaced. The old transport is disposed before its pointer is overwritten.
    client->port = again.port();
    ClientInterface_Dispose(&client->transport);
    ASSERT_EQ(TCPClient_Interface_InitializePtr("127.0.0.1", again.port(), &client->transport), 0);
    Seen seenAgain;
    ASSERT_EQ(wHTTPClient_GET(client, "/g", OnEvent, 0, &seenAgain), 0);
    Run(&again, &seenAgain);
    // The Authorization line is still sent, as it belongs to the client and not to one request,
    // while Content-Length is gone with the body.
    EXPECT_EQ(again.request, "GET /g HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: DRUV wHTTPClient\r\n"
                             "Connection: close\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
    EXPECT_EQ(seenAgain.events, (std::vector<int>{0, 2}));

    // The same client serves the next request; a GET's bytes.
    HttpPeer second;
    ASSERT_TRUE(second.Start());
    second.pieces = {{"HTTP/1.1 204 No Content\r\n\r\n", 0}};
    wHTTPClient* other = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("localhost", second.port(), &other), 0);
    Seen seen2;
    ASSERT_EQ(wHTTPClient_GET(other, "/x?y=1", OnEvent, 0, &seen2), 0);
    // A timeout of 0 in the call selects the default of 10 seconds.
    EXPECT_EQ(other->timeout, 10);
    Run(&second, &seen2);
    EXPECT_EQ(second.request, "GET /x?y=1 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: DRUV wHTTPClient\r\n"
                              "Connection: close\r\n\r\n");
    EXPECT_EQ(seen2.events, (std::vector<int>{0, 2}));
    EXPECT_EQ(seen2.status, 204);
    wHTTPClient_Dispose(client);
    wHTTPClient_Dispose(other);
    // Dispose only marks the clients; these rounds let the worker free them before the fixture
    // takes the worker down.
    for (int i = 0; i < 5; i++)
        StateMachineWorker_Work(nullptr);
}

// Each row gives the bytes a peer sends, what it does afterwards and the expected end. A fresh
// peer and client per row keep the rows independent.
TEST_F(WHTTP, ResponsesEndOnlyByTheirFraming)
{
    struct Case {
        const char* name;
        std::vector<HttpPeer::Piece> pieces;
        // Silent keeps the connection open after the last piece, so a response can finish only by
        // its own framing. Close ends the connection, which completes a body without a length but
        // fails one that is still owed bytes.
        HttpPeer::End end;
        int event;
        int status;
        const char* body;
    };
    // 9000 fill bytes push the head past the 8192-byte limit before its blank line is reached.
    std::string bigHead = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
    // Event 2 is a completed response and 3 a failed one. In the chunked row, sizes 3 and 2 give
    // abc and de, the extension after the semicolon is ignored and the zero chunk ends the body. A
    // status that is not a number still completes, with -100 as its code. The length 2000000 is
    // above 1048576 and fails although no body has been sent.
    std::vector<Case> cases = {
        {"length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0}}, HttpPeer::Silent, 2, 200, "hello"},
        {"length in pieces", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", 0}, {"llo", 30}}, HttpPeer::Silent, 2, 200, "hello"},
        {"head alone, length 0", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}}, HttpPeer::Silent, 2, 200, ""},
        {"lower-case length", {{"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nab", 0}, {"c", 30}}, HttpPeer::Silent, 2, 200, "abc"},
        {"body cut at its length", {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 0}}, HttpPeer::Silent, 2, 200, "abc"},
        {"close-delimited", {{"HTTP/1.1 200 OK\r\n\r\nuntil", 0}, {" close", 30}}, HttpPeer::Close, 2, 200, "until close"},
        {"chunked", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0}, {"2;x=1\r\nde\r\n0\r\n\r\n", 30}}, HttpPeer::Silent, 2, 200, "abcde"},
        {"status not a number", {{"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", 0}}, HttpPeer::Silent, 2, -100, ""},
        {"short body then close", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0}}, HttpPeer::Close, 3, 200, "short"},
        {"chunks cut by close", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0}}, HttpPeer::Close, 3, 200, "ab"},
        {"bad chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0}}, HttpPeer::Silent, 3, 200, ""},
        {"length not digits", {{"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", 0}}, HttpPeer::Silent, 3, 200, ""},
        {"length over 1 MiB", {{"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", 0}}, HttpPeer::Silent, 3, 200, ""},
        {"head over 8 KiB", {{bigHead, 0}}, HttpPeer::Silent, 3, 0, ""},
        {"closed before the head", {{"HTTP/1.1 200", 0}}, HttpPeer::Close, 3, 0, ""},
        {"silent peer", {}, HttpPeer::Silent, 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.pieces = c.pieces;
        peer.end = c.end;
        wHTTPClient* client = nullptr;
        ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", peer.port(), &client), 0);
        Seen seen;
        // Since the callback asks for the client to be freed, this loop has no dispose call and
        // must not use the client after Run.
        seen.result = 1; // the callback's 1 frees the client
        uint64_t started = NowMS();
        // The 1 second deadline lies well inside the 4 seconds Run may take, so even the silent
        // peer produces a final event.
        ASSERT_EQ(wHTTPClient_GET(client, "/", OnEvent, 1, &seen), 0);
        Run(&peer, &seen, 4000);
        ASSERT_TRUE(Ended(seen));
        EXPECT_EQ(seen.events.back(), c.event);
        // Failing rows start with event 0 as well, because the peer accepts the connection in
        // every one of them.
        EXPECT_EQ(seen.events.front(), 0);
        // In a failing row a status of 0 in the table means that it is not compared; those rows
        // fail before a complete head is accepted.
        if (c.event == 2 || c.status != 0) {
            EXPECT_EQ(seen.status, c.status);
        }
        if (c.event == 2) {
            EXPECT_EQ(seen.body, c.body);
        }
        // The header is stored under the name the peer sent and is also used as the body length,
        // so its case makes no difference.
        if (std::string(c.name) == "lower-case length") {
            EXPECT_EQ(seen.lowerLength, "3");
            EXPECT_EQ(seen.contentLength, 3u);
        }
        if (std::string(c.name) == "silent peer") {
            // The bound is 900 ms instead of 1000 to leave room for the granularity of the timing.
            EXPECT_GE(NowMS() - started, 900u) << "the receive deadline of 1 s";
        }
    }
}

// The name never resolves, so no connection is made and the failure arrives without the event 0
// that connected requests report first.
TEST_F(WHTTP, ANameNeverAnsweredEndsAtTheSendDeadline)
{
    dns_.mode = FakeDnsPeer::Silent;
    wHTTPClient* client = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("never.test", 80, &client), 0);
    Seen seen;
    uint64_t started = NowMS();
    ASSERT_EQ(wHTTPClient_GET(client, "/", OnEvent, 1, &seen), 0);
    Run(nullptr, &seen, 5000);
    EXPECT_EQ(seen.events, (std::vector<int>{3}));
    EXPECT_GE(NowMS() - started, 900u);
    // The callback returned 0, so the client still exists after the failure and can be inspected;
    // the test has to dispose it itself.
    EXPECT_EQ(client->state, WHTTPCLIENT_STATE_IDLE) << "ready for another request";
    wHTTPClient_Dispose(client);
    for (int i = 0; i < 5; i++)
        StateMachineWorker_Work(nullptr);
}

TEST_F(WHTTP, CredentialsGoInTheClearOnlyToLoopbackOrWithTheSwitch)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}};
    // The name leads to loopback, yet the first request is refused: the decision is made on the
    // host as written, before any lookup. That is why the resolver must not have been asked
    // either.
    dns_.Add("peer.test", "127.0.0.1");
    wHTTPClient* client = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("peer.test", peer.port(), &client), 0);
    // Capturing begins before the credentials are set, so the log checked below covers storing
    // them, the refusal and the request that is sent.
    CaptureStdout out;
    ASSERT_EQ(wHTTPClient_SetAuthorization(client, "admin", "s3cret"), 0);
    Seen seen;
    EXPECT_EQ(wHTTPClient_GET(client, "/", OnEvent, 1, &seen), -1);
    // Gives a connection or lookup started by mistake enough rounds to show up before the checks.
    for (int i = 0; i < 200; i++) {
        peer.Step();
        dns_.Step();
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(peer.accepted, 0) << "refused before connecting";
    EXPECT_TRUE(dns_.asked.empty());
    EXPECT_TRUE(seen.events.empty());

    // The refused call left the client idle with its credentials still stored, so setting this
    // switch is enough for the same request to go out.
    client->allowPlainCredentials = 1;
    ASSERT_EQ(wHTTPClient_GET(client, "/", OnEvent, 1, &seen), 0);
    Run(&peer, &seen);
    std::string log = out.Stop();
    EXPECT_EQ(seen.events, (std::vector<int>{0, 2}));
    EXPECT_NE(peer.request.find("Authorization: Basic YWRtaW46czNjcmV0\r\n"), std::string::npos);
    EXPECT_NE(log.find("credentials are not sent in the clear to peer.test"), std::string::npos);
    // Neither the password nor its Base64 form may appear in the output, since the encoded form is
    // as readable as the plain one.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("YWRtaW46czNjcmV0"), std::string::npos);
    wHTTPClient_Dispose(client);
    for (int i = 0; i < 5; i++)
        StateMachineWorker_Work(nullptr);
}

TEST_F(WHTTP, LineBreaksAndBlanksAreRefusedAtTheCall)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    wHTTPClient* client = nullptr;
    // A refused host creates no client and leaves the pointer null, so there is nothing to
    // dispose.
    EXPECT_EQ(wHTTPClient_Initialize("127.0.0.1\r\nX: y", peer.port(), &client), -6);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(wHTTPClient_Initialize("a b", peer.port(), &client), -6);
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", peer.port(), &client), 0);
    struct Header {
        const char* name;
        const char* value;
        int result;
    };
    // Blanks are allowed inside a value but not in a name, and a tab is refused even in a value. A
    // line break in a value would otherwise start a header of its own.
    const Header headers[] = {
        {"X-Ok", "with blanks is fine", 0}, {"X-Bad", "a\r\nInjected: 1", -1}, {"X Bad", "v", -1},
        {"X-Bad:", "v", -1},               {"", "v", -1},                      {"X-Tab", "a\tb", -1},
    };
    for (const Header& h : headers)
        EXPECT_EQ(wHTTPClient_SetHeader(client, h.name, h.value, nullptr), h.result) << h.name;
    Seen seen;
    // The path goes straight into the request line, where a blank or line break would end it
    // early. An empty path is refused too.
    EXPECT_EQ(wHTTPClient_GET(client, "/a\r\nHost: evil", OnEvent, 1, &seen), -1);
    EXPECT_EQ(wHTTPClient_GET(client, "/a b", OnEvent, 1, &seen), -1);
    EXPECT_EQ(wHTTPClient_POST(client, "", "x", OnEvent, 1, &seen), -1);
    // Refused calls must start nothing, so after these rounds the peer has seen neither a
    // connection nor a byte.
    for (int i = 0; i < 200; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(peer.accepted, 0);
    EXPECT_TRUE(peer.request.empty());
    wHTTPClient_Header* found = nullptr;
    // A refused header is not kept. Removal takes the entry found by the lookup and not a name, so
    // the X-Ok lookup has to come directly before it.
    EXPECT_EQ(wHTTPClient_GetHeader(client, "X-Bad", &found), 1);
    EXPECT_EQ(wHTTPClient_GetHeader(client, "X-Ok", &found), 0);
    EXPECT_EQ(wHTTPClient_RemoveHeader(client, found), 0);
    EXPECT_EQ(wHTTPClient_GetHeader(client, "X-Ok", &found), 1);
    wHTTPClient_Dispose(client);
    for (int i = 0; i < 5; i++)
        StateMachineWorker_Work(nullptr);
}

TEST_F(WHTTP, DisposedMidBodyReportsNothingAndLeavesNothing)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    // 100 bytes are announced but only 9 are ever sent, so the response cannot complete and the
    // client stays in its body state.
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", 0}, {"more", 50}};
    peer.end = HttpPeer::Silent;
    wHTTPClient* client = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", peer.port(), &client), 0);
    Seen seen;
    ASSERT_EQ(wHTTPClient_GET(client, "/", OnEvent, 5, &seen), 0);
    uint64_t end = NowMS() + 3000;
    // Stepped by hand instead of through Run, which would wait for a final event; here the loop
    // must stop as soon as the body has begun.
    while (client->state != WHTTPCLIENT_STATE_BODY && NowMS() < end) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    ASSERT_EQ(client->state, WHTTPCLIENT_STATE_BODY);
    wHTTPClient_Dispose(client);
    size_t before = seen.events.size();
    // The rounds last at least 100 ms, during which the peer goes on being stepped while the
    // client is released. The client pointer is not used again until a new one is stored in it.
    for (int i = 0; i < 500; i++) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        usleep(200);
    }
    EXPECT_EQ(seen.events.size(), before) << "no event after the dispose";

    // Disposed from its own progress event.
    HttpPeer second;
    ASSERT_TRUE(second.Start());
    // The head comes without any body bytes, so the progress event that triggers the disposal is
    // caused by the later piece.
    second.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 0}, {"part", 30}};
    second.end = HttpPeer::Silent;
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", second.port(), &client), 0);
    Seen seen2;
    seen2.disposeOnProgress = true;
    ASSERT_EQ(wHTTPClient_GET(client, "/", OnEvent, 5, &seen2), 0);
    end = NowMS() + 2000;
    // Waits on the recorded events and not on the client's state, because the client may already
    // be freed once the callback has disposed it.
    while (NowMS() < end && (seen2.events.empty() || seen2.events.back() != 1)) {
        second.Step();
        StateMachineWorker_Work(nullptr);
    }
    for (int i = 0; i < 100; i++)
        StateMachineWorker_Work(nullptr);
    // The progress event is the last one: disposal from inside the callback is followed by neither
    // a done nor a failed event.
    EXPECT_EQ(seen2.events, (std::vector<int>{0, 1}));
}

// The line is split at its first colon, so "A:b:c" keeps b:c as the value, and blanks and tabs
// before the value are skipped.
TEST(WHTTPParse, HeaderLines)
{
    struct Case {
        const char* line;
        int result;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"Content-Type: text/plain", 0, "Content-Type", "text/plain"},
        {"X:\t  spaced", 0, "X", "spaced"},
        {"A:b:c", 0, "A", "b:c"},
        {"no colon", -1, "", ""},
    };
    for (const Case& c : cases) {
        // The parser takes a writable buffer, so each literal is copied first. The copy stays
        // alive until name and value have been compared.
        std::string copy = c.line;
        char* name = nullptr;
        char* value = nullptr;
        ASSERT_EQ(wHTTPClient_ParseHeader(copy.data(), &name, &value), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(value, c.value);
        }
    }
}

} // namespace
