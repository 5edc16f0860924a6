// ctest-labels: native
#include "net/SimpleHTTPServer.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/SystemTime.h"
#include "net/TLSClient.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the handler saw, and what it answers.
struct Seen {
    // Stays 0 when a request is refused before the handler, so the tests use it to tell refusal
    // from a handled request.
    int calls = 0;
    // The numbers checked below are 0 for GET, 1 for PUT, 2 for POST and 3 for DELETE; -1 means
    // nothing was recorded.
    int method = -1;
    std::string path, body, authorization;
    // Bytes handed over, which can be fewer than the header announced: Content-Length 10000 gives
    // contentLength 10000 but bodyLength 4095.
    int bodyLength = -1;
    int contentLength = -1;
    uint32_t peer = 0;
    size_t bigAnswer = 0; // > 0: answer that many bytes of a pattern
};

// Each byte depends on its position, so lost, doubled or swapped pieces show up in a comparison.
// The i / 251 term shifts the 26-letter cycle: at i = 251 the sum is 1757 + 1, which gives 'q'
// where the plain cycle would give 'p'.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Copies the request into the Seen behind user, so the tests can check it after the exchange is
// over, then answers exactly once on either branch.
void Handler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user)
{
    Seen* seen = (Seen*)user;
    seen->calls++;
    seen->method = request->method;
    seen->path = request->path;
    // The length comes from bodyLength and not from a terminator, so a zero byte inside the body
    // would be kept.
    seen->body.assign(request->body, (size_t)request->bodyLength);
    seen->bodyLength = request->bodyLength;
    seen->contentLength = request->contentLength;
    seen->authorization = request->authorization;
    seen->peer = request->peerAddress;
    if (seen->bigAnswer > 0) {
        std::string big = Pattern(seen->bigAnswer);
        // big is destroyed when the handler returns, while a slow client goes on reading the
        // answer over many later steps. The large-answer tests therefore also check that the
        // server does not depend on this buffer after the call.
        SimpleHTTPServer_SendResponse(connection, 200, "OK", "application/octet-stream", big.data(), (int)big.size());
        return;
    }
    SimpleHTTPServer_SendJSON(connection, 200, "OK", jansson_pack("{s:i}", "bodyLength", request->bodyLength));
}

// Owns one listening server together with the state its handler writes to. config.user points at
// seen, so an object of this type must not be copied or moved while the server lives.
struct Server {
    Seen seen;
    SimpleHTTPServer* server = nullptr;
    // Fake time in milliseconds, passed to every step. It moves only when a test changes it, so
    // deadlines can be hit to the millisecond however slowly the machine runs.
    uint64_t now = 1000000;

    // Passing a certificate path is what turns TLS on. The checks are EXPECT because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    explicit Server(bool withHandler = true, const char* cert = nullptr, const char* key = nullptr)
    {
        jansson_InitializeGlobal();
        SimpleHTTPServer_Config config = {};
        config.tls = cert != nullptr;
        config.certificatePath = cert;
        config.keyPath = key;
        config.handler = withHandler ? Handler : nullptr;
        config.user = &seen;
        config.bindAddress = "127.0.0.1";
        EXPECT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), 0);
        // Port 0 lets the system choose a free port, which the tests then read from server->port,
        // so parallel runs do not collide.
        EXPECT_EQ(SimpleHTTPServer_Listen(server, 0), 0);
    }
    // The destructor body runs before the members are destroyed, so seen is still valid while the
    // server is disposed.
    ~Server() { SimpleHTTPServer_DisposePtr(&server); }
    int Work() { return SimpleHTTPServer_Work(server, now); }
};

// This blocking connect can share a thread with the server, because the kernel completes the TCP
// handshake for a listening socket before anyone accepts. Returns -1 on failure; otherwise the
// caller closes the descriptor.
int Connect(uint16_t port, int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scale is agreed during the handshake. A small
    // buffer makes the server's sends back up sooner.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
}

// Reads what is there without waiting: false once the stream ended.
// reset is set when the stream ended by a reset instead of an end.
bool ReadSome(int fd, std::string* into, bool* reset, size_t max = 65536)
{
    char buffer[65536];
    ssize_t n = recv(fd, buffer, max < sizeof(buffer) ? max : sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
        into->append(buffer, (size_t)n);
        return true;
    }
    if (n == 0)
        return false;
    // No data yet on an open stream counts as true, so callers keep stepping. Other errors set
    // reset, which is never cleared here: the caller must start it at false.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return true;
    *reset = true;
    return false;
}

// Steps the server until the client's stream ends; the answer read.
std::string Exchange(Server& s, int fd, bool* reset = nullptr, int steps = 4000)
{
    std::string answer;
    bool wasReset = false;
    // Client and server share this thread, so each round steps the server and then reads. The step
    // limit turns a server that never closes into a failed check on a partial answer instead of a
    // hang. Fake time stands still throughout.
    for (int i = 0; i < steps; i++) {
        s.Work();
        if (!ReadSome(fd, &answer, &wasReset))
            break;
        usleep(100);
    }
    if (reset != nullptr)
        *reset = wasReset;
    return answer;
}

std::string BodyOf(const std::string& answer)
{
    // Takes all that follows the first blank line without consulting Content-Length, so surplus
    // bytes would fail the body comparison too.
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

int StatusOf(const std::string& answer)
{
    // An empty or malformed answer gives 0, which matches none of the expected codes.
    int status = 0;
    if (sscanf(answer.c_str(), "HTTP/1.1 %d", &status) != 1)
        return 0;
    return status;
}

const char* const kParseFailed = "{\"error\":400,\"message\":\"Failed to parse HTTP request\"}";

TEST(SimpleHTTPServer, RequestsOfTheTableReachTheHandlerOrAreRefused)
{
    // 600 characters in all; the handler is expected to see the first 511, the slash and 510
    // letters, with the request still answered 200.
    const std::string longPath = "/" + std::string(599, 'p');
    struct Case {
        const char* name;
        std::string request;
        int status;
        int method;         // -1: the handler is not called
        std::string path;
        int contentLength;
        int bodyLength;
    } cases[] = {
        {"plain GET", "GET /api/webhook/list HTTP/1.1\r\nHost: x\r\n\r\n", 200, 0, "/api/webhook/list", 0, 0},
        {"PATCH", "PATCH /a HTTP/1.1\r\n\r\n", 400, -1, "", 0, 0},
        {"no blank after the path", "GET /a\r\n\r\n", 400, -1, "", 0, 0},
        {"path cut to 511", "GET " + longPath + " HTTP/1.1\r\n\r\n", 200, 0, longPath.substr(0, 511), 0, 0},
        {"PUT with a body", "PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, 1, "/p", 5, 5},
        {"header names in any case", "POST /p HTTP/1.1\r\ncOnTeNt-LeNgTh:   3  \r\n\r\nabc", 200, 2, "/p", 3, 3},
        {"DELETE", "DELETE /p HTTP/1.1\r\n\r\n", 200, 3, "/p", 0, 0},
        {"the path holding the header name counts for nothing",
         "GET /x?Content-Length:5 HTTP/1.1\r\nX-Content-Length: 7\r\n\r\n", 200, 0, "/x?Content-Length:5", 0, 0},
        {"CL abc", "PUT /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, -1, "", 0, 0},
        {"CL -1", "PUT /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, -1, "", 0, 0},
        {"CL past INT32_MAX", "PUT /p HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 400, -1, "", 0, 0},
        {"CL empty", "PUT /p HTTP/1.1\r\nContent-Length: \r\n\r\n", 400, -1, "", 0, 0},
        {"two different CLs", "PUT /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, -1, "", 0, 0},
        {"two equal CLs", "PUT /p HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab", 200, 1, "/p", 2, 2},
        {"CL 10000 gets 4095 bytes", "PUT /p HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'), 200,
         1, "/p", 10000, 4095},
        {"head over 8191", "GET /p HTTP/1.1\r\nX: " + std::string(8200, 'h') + "\r\n\r\n", 400, -1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each row, so calls and the recorded fields start from their defaults.
        Server s;
        int fd = Connect(s.server->port);
        ASSERT_GE(fd, 0);
        SendAll(fd, c.request);
        bool reset = false;
        std::string answer = Exchange(s, fd, &reset);
        close(fd);
        // Closing a TCP socket with unread input sends a reset, which can destroy an answer still
        // on its way. The rows with a 10000-byte body and an oversized head send more than the
        // server keeps, so they test that the close stays orderly.
        EXPECT_FALSE(reset);
        EXPECT_EQ(StatusOf(answer), c.status) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        // Refused rows must leave the handler uncalled and carry the fixed error body; the
        // remaining checks apply only to handled requests.
        if (c.method < 0) {
            EXPECT_EQ(s.seen.calls, 0);
            EXPECT_EQ(BodyOf(answer), kParseFailed);
            continue;
        }
        EXPECT_EQ(s.seen.calls, 1);
        EXPECT_EQ(s.seen.method, c.method);
        EXPECT_EQ(s.seen.path, c.path);
        EXPECT_EQ(s.seen.contentLength, c.contentLength);
        EXPECT_EQ(s.seen.bodyLength, c.bodyLength);
        // Compared without htonl, so peerAddress is expected in host byte order.
        EXPECT_EQ(s.seen.peer, (uint32_t)INADDR_LOOPBACK);
        // For a bodyLength of 5 this is {"bodyLength":5}, 16 bytes, so the answer's own
        // Content-Length must be 16, unrelated to the length in the request.
        std::string expectBody = "{\"bodyLength\":" + std::to_string(c.bodyLength) + "}";
        EXPECT_EQ(BodyOf(answer), expectBody);
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(expectBody.size()) + "\r\n"), std::string::npos);
    }
}

TEST(SimpleHTTPServer, SilenceIsAnsweredAtTheDeadlineOfFakeTime)
{
    Server s;
    int fd = Connect(s.server->port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /half");
    std::string answer;
    bool reset = false;
    // Real time passes here but fake time does not, so an early answer would mean the server reads
    // a clock other than the one it is given.
    for (int i = 0; i < 50; i++) {
        s.Work();
        ReadSome(fd, &answer, &reset);
        usleep(200);
    }
    EXPECT_EQ(answer, ""); // nothing before 5000 ms
    // Checks both sides of the limit: at 1004999 the client still hears nothing, and at 1005000,
    // exactly 5000 ms after the start, the 400 is due.
    s.now += SIMPLEHTTPSERVER_REQUEST_MS - 1;
    s.Work();
    ReadSome(fd, &answer, &reset);
    EXPECT_EQ(answer, "");
    s.now += 1;
    answer = Exchange(s, fd, &reset);
    close(fd);
    EXPECT_EQ(StatusOf(answer), 400);
    EXPECT_EQ(BodyOf(answer), kParseFailed);
    EXPECT_EQ(s.seen.calls, 0);
    // The server waits for the client's end, then gives the record back.
    for (int i = 0; i < 200 && SimpleHTTPServer_ActiveCount(s.server) > 0; i++) {
        s.Work();
        usleep(200);
    }
    EXPECT_EQ(SimpleHTTPServer_ActiveCount(s.server), 0);
}

TEST(SimpleHTTPServer, BodyInTwoPiecesIsHandedOverWhole)
{
    Server s;
    int fd = Connect(s.server->port);
    SendAll(fd, "PUT /p HTTP/1.1\r\nAuthorization: Bearer abc\r\nContent-Length: 11\r\n\r\nhello");
    // Only 5 of the 11 announced bytes have arrived, so these steps must keep the connection
    // waiting without calling the handler.
    for (int i = 0; i < 30; i++) {
        s.Work();
        usleep(200);
    }
    EXPECT_EQ(s.seen.calls, 0);
    // A small move of the clock, far below the request deadline, shows that the partial body
    // survives between steps at different times.
    s.now += 30;
    SendAll(fd, " world");
    std::string answer = Exchange(s, fd);
    close(fd);
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_EQ(s.seen.body, "hello world");
    EXPECT_EQ(s.seen.authorization, "Bearer abc");
}

// "Bearer " is 7 characters, so 248 more make 255, which is kept, and 249 make 256, which is
// dropped whole instead of cut. Two headers also leave the field empty. In each case the request
// itself still gets its 200, so the handler sees a request without authorization.
TEST(SimpleHTTPServer, AuthorizationOverTheLimitOrTwiceIsKeptAsNone)
{
    struct Case {
        std::string headers;
        std::string kept;
    } cases[] = {
        {"Authorization: Bearer " + std::string(248, 't') + "\r\n", "Bearer " + std::string(248, 't')},
        {"Authorization: Bearer " + std::string(249, 't') + "\r\n", ""},
        {"authorization: Bearer a\r\nAuthorization: Bearer b\r\n", ""},
    };
    for (const Case& c : cases) {
        Server s;
        int fd = Connect(s.server->port);
        SendAll(fd, "GET /p HTTP/1.1\r\n" + c.headers + "\r\n");
        std::string answer = Exchange(s, fd);
        close(fd);
        EXPECT_EQ(StatusOf(answer), 200);
        EXPECT_EQ(s.seen.authorization, c.kept);
    }
}

TEST(SimpleHTTPServer, WithoutHandlerAnswers500)
{
    // The request is well formed, so the 500 comes from the null handler and not from parsing.
    Server s(false);
    int fd = Connect(s.server->port);
    SendAll(fd, "GET /p HTTP/1.1\r\n\r\n");
    std::string answer = Exchange(s, fd);
    close(fd);
    EXPECT_EQ(StatusOf(answer), 500);
    EXPECT_EQ(BodyOf(answer), "{\"error\":500,\"message\":\"No handler configured\"}");
}

TEST(SimpleHTTPServer, SendErrorWithAnExtraHeadLine)
{
    // A static member of a local struct gives a plain function pointer for config.handler. It
    // ignores user, which this config leaves null.
    struct Local {
        static void Handler(SimpleHTTPServer_Request*, SimpleHTTPServer_Connection* c, void*)
        {
            // The extra head line carries its own line ending, and the expected answer below shows
            // it placed after the built-in headers.
            SimpleHTTPServer_SendErrorEx(c, 401, "Unauthorized", "Missing or invalid token", "WWW-Authenticate: Bearer\r\n");
            // A second answer is not taken.
            EXPECT_EQ(SimpleHTTPServer_SendResponse(c, 200, "OK", nullptr, "x", 1), -1);
        }
    };
    jansson_InitializeGlobal();
    SimpleHTTPServer_Config config = {};
    config.handler = Local::Handler;
    config.bindAddress = "127.0.0.1";
    SimpleHTTPServer* server = nullptr;
    ASSERT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), 0);
    ASSERT_EQ(SimpleHTTPServer_Listen(server, 0), 0);
    int fd = Connect(server->port);
    SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    std::string answer;
    bool reset = false;
    for (int i = 0; i < 2000; i++) {
        // The time stays at 1, so no deadline can end this exchange.
        SimpleHTTPServer_Work(server, 1);
        if (!ReadSome(fd, &answer, &reset))
            break;
        usleep(100);
    }
    close(fd);
    const std::string body = "{\"error\":401,\"message\":\"Missing or invalid token\"}";
    // The whole answer is compared, which fixes header order and spacing and also proves that
    // nothing of the refused second response was sent.
    EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) +
                          "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\nWWW-Authenticate: Bearer\r\n\r\n" +
                          body);
    SimpleHTTPServer_DisposePtr(&server);
}

TEST(SimpleHTTPServer, SetupFailuresGiveTheirCodes)
{
    SimpleHTTPServer* server = nullptr;
    EXPECT_EQ(SimpleHTTPServer_InitializePtr(nullptr, &server), -1);
    SimpleHTTPServer_Config config = {};
    EXPECT_EQ(SimpleHTTPServer_InitializePtr(&config, nullptr), -1);
    // A host name is not accepted as a bind address; the other tests pass a numeric one.
    config.bindAddress = "localhost";
    EXPECT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), -5);
    config.bindAddress = "127.0.0.1";
    config.tls = 1;
    config.certificatePath = "missing.crt";
    config.keyPath = "missing.key";
    EXPECT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), -4);
    // After all the failed calls the output pointer is still null, so there is nothing to dispose.
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(SimpleHTTPServer_Listen(nullptr, 0), -1);
    EXPECT_EQ(SimpleHTTPServer_Work(nullptr, 0), -1);

    // A port in use: the listen result, not listening.
    Server first;
    // Clears the TLS flag and the missing paths left from the checks above, so that this
    // initialization succeeds and only the listen can fail.
    config = {};
    config.bindAddress = "127.0.0.1";
    ASSERT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), 0);
    EXPECT_LT(SimpleHTTPServer_Listen(server, first.server->port), 0);
    EXPECT_EQ(server->listening, 0);
    // A failed listen leaves the server object allocated, so it still has to be disposed.
    SimpleHTTPServer_DisposePtr(&server);
}

TEST(SimpleHTTPServer, LargeAnswerReachesASlowReaderWhole)
{
    Server s;
    s.seen.bigAnswer = 65536;
    // With a 4096-byte receive buffer and at most 1024 bytes read per round, the 65536-byte body
    // needs at least 64 reads. The server must carry on from where it stopped if a send takes only
    // part.
    int fd = Connect(s.server->port, 4096);
    SendAll(fd, "GET /big HTTP/1.1\r\n\r\n");
    std::string answer;
    bool reset = false;
    for (int i = 0; i < 20000; i++) {
        s.Work();
        if (!ReadSome(fd, &answer, &reset, 1024))
            break;
        // Sleeping on every fourth round only gives loopback some time without making the many
        // rounds slow.
        if (i % 4 == 0)
            usleep(100);
    }
    close(fd);
    EXPECT_FALSE(reset);
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_EQ(BodyOf(answer), Pattern(65536));
}

TEST(SimpleHTTPServer, EightSilentClientsWaitANinthInTheBacklogUntilOneTimesOut)
{
    Server s;
    int silent[SIMPLEHTTPSERVER_POOL];
    for (int i = 0; i < SIMPLEHTTPSERVER_POOL; i++) {
        silent[i] = Connect(s.server->port);
        ASSERT_GE(silent[i], 0);
        // Gives the connection time to reach the listening socket, so the step that follows can
        // accept it.
        usleep(2000);
        s.Work();
    }
    EXPECT_EQ(SimpleHTTPServer_ActiveCount(s.server), SIMPLEHTTPSERVER_POOL);
    int ninth = Connect(s.server->port); // the backlog holds it
    ASSERT_GE(ninth, 0);
    SendAll(ninth, "GET /ninth HTTP/1.1\r\n\r\n");
    // With every record taken, the ninth request must stay unread however often the server steps.
    for (int i = 0; i < 50; i++) {
        s.Work();
        usleep(200);
    }
    EXPECT_EQ(s.seen.calls, 0);
    // The silent ones get their 400 at the deadline; the first that closes
    // frees a record for the ninth.
    s.now += SIMPLEHTTPSERVER_REQUEST_MS;
    // These steps send the 400s, but an answered client keeps its record until it closes or a
    // further deadline passes, so the ninth is still waiting afterwards.
    for (int i = 0; i < 50; i++) {
        s.Work();
        usleep(200);
    }
    close(silent[0]);
    std::string answer = Exchange(s, ninth);
    close(ninth);
    // A count of one also shows that none of the silent clients reached the handler.
    EXPECT_EQ(s.seen.calls, 1);
    EXPECT_EQ(s.seen.path, "/ninth");
    EXPECT_EQ(StatusOf(answer), 200);
    // Starts at 1 because silent[0] is already closed. The short 400 has been waiting in each
    // client's socket, so one read is enough.
    for (int i = 1; i < SIMPLEHTTPSERVER_POOL; i++) {
        std::string refused;
        bool reset = false;
        ReadSome(silent[i], &refused, &reset);
        EXPECT_EQ(StatusOf(refused), 400);
        close(silent[i]);
    }
}

TEST(SimpleHTTPServer, BesideSevenSilentOrTricklingClientsAGetIsAnsweredInAFewSteps)
{
    Server s;
    // One fewer than the pool, so the quick GET takes the last free record and need not wait in
    // the backlog.
    int held[SIMPLEHTTPSERVER_POOL - 1];
    for (int i = 0; i < SIMPLEHTTPSERVER_POOL - 1; i++) {
        held[i] = Connect(s.server->port);
        usleep(2000);
        s.Work();
    }
    ASSERT_EQ(SimpleHTTPServer_ActiveCount(s.server), SIMPLEHTTPSERVER_POOL - 1);
    int fd = Connect(s.server->port);
    SendAll(fd, "GET /quick HTTP/1.1\r\n\r\n");
    usleep(5000); // the request is in the server's socket before the first step
    std::string answer;
    bool reset = false;
    int steps = 0;
    // The loop has no sleep, so steps counts server work and not elapsed time; 100 is only a bound
    // against hanging.
    while (steps < 100) {
        // The trickling ones send a byte of their head every step.
        for (int i = 0; i < SIMPLEHTTPSERVER_POOL - 1; i += 2)
            SendAll(held[i], "G");
        s.Work();
        steps++;
        if (!ReadSome(fd, &answer, &reset))
            break;
    }
    close(fd);
    EXPECT_EQ(StatusOf(answer), 200);
    // Clients 0, 2, 4 and 6 send a byte each round while 1, 3 and 5 stay silent; neither kind may
    // delay the GET beyond three steps.
    EXPECT_LE(steps, 3);
    for (int i = 0; i < SIMPLEHTTPSERVER_POOL - 1; i++)
        close(held[i]);
}

// The certificates are made once and shared by the TLS tests. The folder holding them must live
// until the last test has finished, since servers and clients are given paths and not contents.
class SimpleHTTPServerTLS : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TempFolder();
        ASSERT_TRUE(certs_.Make(folder_->path()));
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static inline TempFolder* folder_ = nullptr;
    static inline TestCerts certs_;
};

TEST_F(SimpleHTTPServerTLS, LargeAnswerReachesASlowReaderWholeOverTLS)
{
    Server s(true, certs_.serverCert.c_str(), certs_.serverKey.c_str());
    ASSERT_TRUE(s.server->listening);
    s.seen.bigAnswer = 65536;
    TLSClient client;
    ASSERT_EQ(TLSClient_Initialize(&client, "localhost", s.server->port), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&client, certs_.caCert.c_str()), 0);
    // 2 means the handshake is still under way and 0 that it is done. Client and server must be
    // stepped in turn, because each waits for the other's messages on this one thread.
    int connect = 2;
    for (int i = 0; i < 2000 && connect == 2; i++) {
        connect = TLSClient_Connect(&client, s.now);
        s.Work();
        usleep(100);
    }
    ASSERT_EQ(connect, 0);
    int small = 4096;
    setsockopt(client.socket->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string request = "GET /big HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
    int written = 0;
    for (int i = 0; i < 4000 && written == 0; i++) {
        // 0 means nothing was taken yet, so the same request is offered again; a positive or
        // negative result ends the loop, and the assertion below accepts only the full length.
        written = TLSClient_Write(&client, request.data(), request.size());
        s.Work();
        usleep(100);
    }
    ASSERT_EQ(written, (int)request.size());
    std::string answer;
    int last = 0;
    for (int i = 0; i < 40000; i++) {
        s.Work();
        // Smaller than the 16384 bytes a TLS record can carry, so one record may need several
        // reads. A result of 0 means no data yet, and a negative one ends the stream and is kept
        // for the check below.
        char buffer[700];
        int n = TLSClient_Read(&client, buffer, sizeof(buffer));
        if (n > 0)
            answer.append(buffer, (size_t)n);
        else if (n < 0) {
            last = n;
            break;
        }
        if (i % 8 == 0)
            usleep(100);
    }
    // The server ends with close-notify, not a reset.
    EXPECT_EQ(last, MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_EQ(BodyOf(answer), Pattern(65536));
    EXPECT_EQ(s.seen.body, "ok");
    TLSClient_Disconnect(&client);
    TLSClient_Dispose(&client);
    // Once the client has gone, the server needs further steps to notice the end and release the
    // record.
    for (int i = 0; i < 100 && SimpleHTTPServer_ActiveCount(s.server) > 0; i++) {
        s.Work();
        usleep(200);
    }
    EXPECT_EQ(SimpleHTTPServer_ActiveCount(s.server), 0);
}

TEST_F(SimpleHTTPServerTLS, AClientStoppingMidHandshakeHoldsNoStep)
{
    Server s(true, certs_.serverCert.c_str(), certs_.serverKey.c_str());
    // Half a ClientHello record header, then nothing.
    int stalled = Connect(s.server->port);
    SendAll(stalled, std::string("\x16\x03\x01", 3));
    usleep(2000);
    s.Work();
    ASSERT_EQ(SimpleHTTPServer_ActiveCount(s.server), 1);
    uint64_t longest = 0;
    for (int i = 0; i < 20; i++) {
        // Uses the real clock, because fake time stands still and could not reveal a step that
        // blocks on the unfinished handshake.
        uint64_t start = SystemMonotonicMS(nullptr);
        s.Work();
        uint64_t took = SystemMonotonicMS(nullptr) - start;
        longest = took > longest ? took : longest;
    }
    EXPECT_LT(longest, 100u);
    // At the deadlines the record is given back.
    s.now += SIMPLEHTTPSERVER_REQUEST_MS;
    s.Work();
    // The client neither speaks nor closes, so the request deadline alone may not free the record;
    // the closing deadline bounds the wait for the client's end.
    s.now += SIMPLEHTTPSERVER_CLOSE_MS;
    s.Work();
    EXPECT_EQ(SimpleHTTPServer_ActiveCount(s.server), 0);
    // Closed only after the count reached 0, so the release is known to come from the deadlines
    // and not from the client leaving.
    close(stalled);
}

} // namespace
