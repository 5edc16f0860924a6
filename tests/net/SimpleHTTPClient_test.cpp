// ctest-labels: native
// The HTTP client against the project's own peer (tools/HttpPeer.h) and
// openssl s_server -WWW, stepped by the worker loop on loopback ports.
#include "net/SimpleHTTPClient.h"

#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "foundation/MD5.h"
#include "HttpPeer.h"
#include "support/CaptureStdout.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// Reads the steady clock in spite of its name, so the waits below don't move with the system time.
uint64_t WallMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one request reported. Its address is the request's user pointer, which also serves as the
// key for cancelling, so it must stay in place until the request has ended.
struct Result {
    int calls = 0;
    int error = -1;
    int code = 0;
    std::string text;
    std::string body;
    std::string contentType;
    bool terminated = false;
    void* cancelOther = nullptr; // cancels that user's requests from inside the callback
};

// Everything is copied out here, since the strings and the body belong to the client and are
// reached through it. The calls counter lets the tests prove that a request reports once, or not
// at all after a cancel.
void OnDone(void* user, int error, SimpleHTTPClient* client)
{
    Result* r = (Result*)user;
    r->calls++;
    r->error = error;
    r->code = client->code;
    r->text = SimpleHTTPClient_GetErrorString(client);
    size_t n = 0;
    const uint8_t* body = SimpleHTTPClient_Body(client, &n);
    r->body.assign((const char*)body, n);
    // Reads one byte past the reported length, which the client has to provide even for an empty
    // body.
    r->terminated = body[n] == 0; // the body ends in a zero byte
    const char* type = SimpleHTTPClient_GetHeader(client, "content-type");
    // A missing header gives null, which std::string can't be assigned from.
    r->contentType = type != nullptr ? type : "";
    if (r->cancelOther != nullptr)
        SimpleHTTPClient_CancelByUser(r->cancelOther);
}

void Digest(const std::string& bytes, uint8_t digest[16])
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes.data(), bytes.size());
    MD5_Final(digest, &ctx);
}

// Lists a folder without "." and "..". A folder that can't be opened gives an empty list. Tests
// use the count to find temporary files left behind.
std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent* e = readdir(d);
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    // readdir gives no fixed order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

class Http : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override
    {
        // Requests that a failed test left running are ended while the worker that steps them
        // still exists.
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        Endpoints_Reset();
    }
    // Steps peer and worker until every request has ended (or ms pass).
    void Run(HttpPeer* peer, uint64_t ms = 5000)
    {
        // Running out of time isn't reported here; the tests notice it through the number of calls
        // or the running count. The peer is null when there is nothing of our own to step.
        uint64_t end = WallMS() + ms;
        while (SimpleHTTPClient_RunningCount() > 0 && WallMS() < end) {
            if (peer != nullptr)
                peer->Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        }
    }
    std::string Url(const HttpPeer& peer, const std::string& rest, const char* scheme = "http")
    {
        return std::string(scheme) + "://" + (strcmp(scheme, "https") == 0 ? "localhost" : "127.0.0.1") + ":" +
               std::to_string(peer.port()) + rest;
    }
    static SimpleHTTPClient_Config Config(const std::string& url, Result* r, uint64_t timeout = 3000)
    {
        // Everything not set below starts as zero, so a test only fills in the target file, digest
        // or headers it needs. The user pointer is stored and not copied, so r must outlive the
        // request.
        SimpleHTTPClient_Config c = {};
        snprintf(c.url, sizeof(c.url), "%s", url.c_str());
        c.user = r;
        c.callback = OnDone;
        c.timeout = timeout;
        return c;
    }
    TempFolder folder_;
};

TEST_F(Http, ResponsesTable)
{
    std::string big(100000, 'x');
    // A repeating alphabet, so a piece that is lost or out of place nearly always changes the
    // text, which a run of one letter would hide.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // Writes twenty header lines with the length as the eighteenth. The peer then stays silent, so
    // a client that stopped reading headers early would never learn where the body ends.
    for (int i = 1; i <= 20; i++)
        manyHeaders += i == 18 ? "Content-Length: 5\r\n" : "X-H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\nhello";
    // 9000 bytes of value push the head past the 8192-byte limit.
    std::string hugeHead = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n";

    // Time-outs well above what a row needs, so a loaded machine running
    // the sanitised suite in parallel does not turn an answer into "Timeout".
    struct Row {
        const char* what;
        std::vector<HttpPeer::Piece> pieces;
        // Silent keeps the connection open, so such a row passes only if the client finds the end
        // from the length, the chunks or the status. Close is needed where the end of the
        // connection marks the end of the body or cuts it short.
        HttpPeer::End end;
        uint64_t timeout;
        int error;
        // Holds either the HTTP status or, below 100, the client's own reason: here 1 time-out, 4
        // read failed, 5 out of memory, 6 unknown status, 7 invalid header. A 404 keeps its status
        // but still counts as an error.
        int code;
        const char* text;
        std::string body;
    };
    // "chunked in pieces" is cut inside a size line and again between CR and LF: size 3 with an
    // extension gives "abc", size 2 gives "de", together "abcde". The chunk size 80000000 is
    // hexadecimal for 2^31, one more than a signed 32-bit number holds. A length of 2000000 is
    // over the 1048576 bytes allowed in memory.
    const Row rows[] = {
        {"200 with length", {{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", 0}}, HttpPeer::Close, 10000, 0, 200, "OK", "hello"},
        {"404 with body", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 0}}, HttpPeer::Close, 10000, 1, 404, "Not Found", "nope"},
        {"299 is unknown", {{"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", 0}}, HttpPeer::Close, 10000, 1, 6, "Invalid code", ""},
        {"chunked abcd", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 0}}, HttpPeer::Silent, 10000, 0, 200, "OK", "abcd"},
        {"chunked in pieces", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3", 0}, {";ext=1\r\nabc\r", 20}, {"\n2\r\nde\r\n0\r\n\r\n", 20}}, HttpPeer::Silent, 10000, 0, 200, "OK", "abcde"},
        {"content length 0", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}}, HttpPeer::Silent, 10000, 0, 200, "OK", ""},
        {"204 ends at the head", {{"HTTP/1.1 204 No Content\r\n\r\n", 0}}, HttpPeer::Silent, 10000, 0, 204, "No Content", ""},
        {"silence times out", {}, HttpPeer::Silent, 300, 1, 1, "Timeout", ""},
        {"status line without second blank", {{"HTTP/1.1 200\r\n\r\n", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"status line without line end", {{"HTTP/1.1 200 OK\n\r\n\r\n", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"huge status", {{"HTTP/1.1 99999999999999999999 OK\r\n\r\n", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"head over 8 KiB", {{hugeHead, 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"overflowing chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff1\r\nab", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"chunk size 80000000", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nab", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"non-hex chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"empty chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nab", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"bad content length", {{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"two content lengths", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 0}}, HttpPeer::Close, 10000, 1, 7, "Invalid header", ""},
        {"short body then close", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0}}, HttpPeer::Close, 10000, 1, 4, "Read failed", ""},
        {"chunks cut by the close", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", 0}}, HttpPeer::Close, 10000, 1, 4, "Read failed", ""},
        {"close-delimited 100 KB", {{"HTTP/1.0 200 OK\r\n\r\n" + big.substr(0, 30000), 0}, {big.substr(30000), 30}}, HttpPeer::Close, 10000, 0, 200, "OK", big},
        {"length at line 18 of 20", {{manyHeaders, 0}}, HttpPeer::Silent, 10000, 0, 200, "OK", "hello"},
        {"in-memory body over 1 MiB", {{"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", 0}}, HttpPeer::Close, 10000, 1, 5, "Out of memory", ""},
        {"closed before any head", {}, HttpPeer::Close, 10000, 1, 4, "Read failed", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.pieces = row.pieces;
        peer.end = row.end;
        Result r;
        SimpleHTTPClient_Config c = Config(Url(peer, "/a/b?x=1"), &r, row.timeout);
        CaptureStdout quiet;
        // 0 only says that the request has started. How it ended comes through the callback.
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        // Longer than the longest time-out in the table, so the client's own time-out gets to
        // report before this loop gives up.
        Run(&peer, 15000);
        quiet.Stop();
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.text, row.text);
        EXPECT_TRUE(r.terminated);
        // When the client fails by its own code the body isn't compared, since it may hold part of
        // the data, as with the 3 of 10 bytes in "short body then close". A real status such as
        // 404 must deliver its body.
        if (row.error == 0 || row.code >= 100) {
            EXPECT_TRUE(r.body == row.body) << r.body.size() << " bytes: " << r.body.substr(0, 64);
        }
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    }
}

TEST_F(Http, RequestHeadsByteForByte)
{
    // What follows the port, and the request line it must become. An empty rest turns into "/",
    // and a query stays as written.
    struct Row {
        std::string rest;
        std::string line;
    } rows[] = {{"/a/b?x=1&y=2", "GET /a/b?x=1&y=2 HTTP/1.1\r\n"}, {"/a/b", "GET /a/b HTTP/1.1\r\n"},
                {"", "GET / HTTP/1.1\r\n"}, {"/?q", "GET /?q HTTP/1.1\r\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rest);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}};
        Result r;
        SimpleHTTPClient_Config c = Config(Url(peer, row.rest), &r);
        CaptureStdout quiet;
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        Run(&peer);
        quiet.Stop();
        // Compares the whole request, so a header that the client added by itself would fail here
        // too.
        EXPECT_EQ(peer.request, row.line + "Host: 127.0.0.1\r\n\r\n");
    }
    // POST: the slots, then the body.
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0}};
    Result r;
    SimpleHTTPClient_Config c = Config(Url(peer, "/post"), &r);
    ASSERT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "Content-Type", "application/json"), 0);
    // A blank in a name or a line break in a value is refused with -1 and adds nothing. The
    // request compared below carries only the good header.
    EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "Bad Name", "x"), -1);
    EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(&c, "X-Evil", "a\r\nInjected: 1"), -1);
    CaptureStdout quiet;
    ASSERT_EQ(SimpleHTTPClient_POST(&c, "{\"a\":1}", 7), 0);
    Run(&peer);
    quiet.Stop();
    // Headers added to a configuration have to be released by the caller, here after the request
    // has ended.
    SimpleHTTPClient_Config_Dispose(&c);
    EXPECT_EQ(peer.request, "POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\nContent-Type: "
                            "application/json\r\n\r\n{\"a\":1}");
    EXPECT_EQ(r.body, "ok");
}

TEST_F(Http, DownloadReplacesTheTargetOnlyWhenCompleteAndChecked)
{
    std::string body(50000, 0);
    // Steps of 7 run through all 256 byte values, zero included, so text handling anywhere on the
    // way would damage the file.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)(i * 7);
    uint8_t digest[16];
    Digest(body, digest);
    // A folder of its own, so that anything beside the target must be a leftover of the download.
    mkdir("dl", 0755);

    struct Row {
        const char* what;
        int mode; // 0 length, 1 chunked, 2 404, 3 short body
        int digest; // 0 right, 1 wrong, 2 zero
        int error;
        int code;
        bool replaced;
    } rows[] = {
        {"right digest", 0, 0, 0, 200, true},          {"chunked, right digest", 1, 0, 0, 200, true},
        {"wrong digest", 0, 1, 1, 11, false},          {"zero digest", 0, 2, 0, 200, true},
        {"404 keeps the target", 2, 0, 1, 404, false}, {"short body keeps the target", 3, 0, 1, 4, false},
    };
    // The second name is built from a file key the program uses. Both targets must follow the same
    // rules.
    const std::string targets[] = {"dl/target.bin", std::string("dl/") + FILE_KEY_SERVICE_IDENTIFIER + ".crt"};
    for (const std::string& target : targets) {
        for (const Row& row : rows) {
            SCOPED_TRACE(target + ": " + row.what);
            // Written again for every row, because a row that succeeds replaces it.
            textfile::Write(target, "old good content");
            HttpPeer peer;
            ASSERT_TRUE(peer.Start());
            if (row.mode == 0)
                peer.ServeBody(body, false);
            else if (row.mode == 1)
                peer.ServeBody(body, true, 7000);
            else if (row.mode == 2)
                peer.pieces = {{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 0}};
            else
                peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + body.substr(0, 20000), 0}};
            Result r;
            SimpleHTTPClient_Config c = Config(Url(peer, "/file.bin"), &r);
            snprintf(c.localFile, sizeof(c.localFile), "%s", target.c_str());
            memcpy(c.md5, digest, 16);
            // Flips one bit of the fourth byte. The transfer itself succeeds, and only the check
            // fails, with code 11.
            if (row.digest == 1)
                c.md5[3] ^= 1;
            if (row.digest == 2)
                memset(c.md5, 0, 16);
            CaptureStdout out;
            ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&c), 0);
            Run(&peer);
            std::string log = out.Stop();
            EXPECT_EQ(r.calls, 1);
            EXPECT_EQ(r.error, row.error);
            EXPECT_EQ(r.code, row.code);
            EXPECT_EQ(textfile::Read(target), row.replaced ? body : std::string("old good content"));
            // Holds for success and failure alike: the temporary file has either become the target
            // or been removed.
            EXPECT_EQ(FilesIn("dl").size(), 1u) << "a temporary file was left behind";
            if (row.digest == 1) {
                EXPECT_NE(log.find("SimpleHTTPClient: File integrity mismatch for " + target), std::string::npos);
            }
            if (row.digest == 0 && row.error == 0) {
                EXPECT_NE(log.find("Successfully validated file integrity for " + target), std::string::npos);
            }
        }
        // Without this the first target would still be there and the count of one would fail for
        // the second.
        remove(target.c_str());
    }
}

TEST_F(Http, PutSendsTheFileByteExactInPieces)
{
    std::string file(25000, 0);
    // Gives a binary file with every byte value in it. The comparison of the request further down
    // then shows a dropped, doubled or reordered piece.
    for (size_t i = 0; i < file.size(); i++)
        file[i] = (char)(i * 13 + 1);
    textfile::Write("upload.bin", file);
    // Two entry points send the same file: PUT uses the method of that name and UPLOAD uses POST.
    for (const char* method : {"PUT", "POST"}) {
        SCOPED_TRACE(method);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.pieces = {{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 0}};
        Result r;
        std::string url = Url(peer, "/store/upload.bin?key=S3CRET");
        CaptureStdout out;
        int started = strcmp(method, "PUT") == 0 ? SimpleHTTPClient_PUT(url.c_str(), "upload.bin", 3000, OnDone, &r)
                                                 : SimpleHTTPClient_UPLOAD(url.c_str(), "upload.bin", 3000, OnDone, &r);
        ASSERT_EQ(started, 0);
        Run(&peer);
        std::string log = out.Stop();
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.code, 201);
        std::string head = std::string(method) + " /store/upload.bin?key=S3CRET HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                 "Content-Length: 25000\r\n\r\n";
        // The key in the query has to reach the server unchanged, while the next check wants it
        // absent from the log.
        EXPECT_EQ(peer.request, head + file);
        EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
    }
    // A file that is not there: the call gives 0, the callback code 4.
    Result r;
    CaptureStdout out;
    EXPECT_EQ(SimpleHTTPClient_PUT("http://127.0.0.1:9/x?key=S3CRET", "missing.bin", 1000, OnDone, &r), 0);
    Run(nullptr);
    std::string log = out.Stop();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error, 1);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
}

TEST_F(Http, SecretsStayOutOfTheLogAndInjectionIsRefused)
{
    // Success and failure, the task subname included.
    for (bool fail : {false, true}) {
        HttpPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.pieces = {{fail ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
                             : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                        0}};
        Result r;
        SimpleHTTPClient_Config c = Config(Url(peer, "/up?key=S3CRET&x=1"), &r);
        CaptureStdout out;
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        // Switched on once the request has its task, so that statistics the worker prints about it
        // land in the captured log.
        StateMachineWorker_EnableStats();
        Run(&peer);
        std::string log = out.Stop();
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(log.find("S3CRET"), std::string::npos) << log;
        // Proves that the key was really sent; otherwise its absence from the log would mean
        // nothing.
        EXPECT_NE(peer.request.find("key=S3CRET"), std::string::npos);
    }
    // Control bytes, blanks, CR or LF in a URL: refused, nothing sent.
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    const std::string bad[] = {Url(peer, "/a\r\nX-Injected: 1"), Url(peer, "/a b"), Url(peer, "/a\tb"),
                               Url(peer, "/a\x01")};
    for (const std::string& url : bad) {
        Result r;
        SimpleHTTPClient_Config c = Config(url, &r);
        CaptureStdout quiet;
        // Refused by the call itself with -1, for a GET and for an upload alike, so no request is
        // left running.
        EXPECT_EQ(SimpleHTTPClient_GET(&c), -1);
        EXPECT_EQ(SimpleHTTPClient_PUT(url.c_str(), "x", 1000, OnDone, &r), -1);
        quiet.Stop();
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    }
    // About 10 ms of steps in which the peer would accept a connection if one had been made.
    // Without them the zero count would prove nothing.
    for (int i = 0; i < 50; i++) {
        peer.Step();
        usleep(200);
    }
    EXPECT_EQ(peer.accepted, 0);
    EXPECT_EQ(peer.request, "");
}

TEST_F(Http, CancelEndsWithoutCallbackAndLeavesNothing)
{
    mkdir("dl", 0755);
    textfile::Write("dl/t.bin", "old");
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    // Announces 100000 bytes, sends 20000 and goes silent, which holds the download in mid-body
    // with its temporary file open.
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'z'), 0}};
    peer.end = HttpPeer::Silent;
    Result r;
    SimpleHTTPClient_Config c = Config(Url(peer, "/f"), &r);
    snprintf(c.localFile, sizeof(c.localFile), "dl/t.bin");
    CaptureStdout quiet;
    ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&c), 0);
    uint64_t end = WallMS() + 3000;
    while (FilesIn("dl").size() < 2 && WallMS() < end) { // mid-body: the temporary file exists
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(FilesIn("dl").size(), 2u);
    EXPECT_EQ(SimpleHTTPClient_CancelByUser(nullptr), 0);
    // The return value is the number of requests cancelled. A null user above matches none.
    EXPECT_EQ(SimpleHTTPClient_CancelByUser(&r), 1);
    // One pass of the worker after the cancel must be enough to drop the request and its temporary
    // file.
    StateMachineWorker_Work(nullptr);
    quiet.Stop();
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(FilesIn("dl"), std::vector<std::string>{"t.bin"});
    EXPECT_EQ(textfile::Read("dl/t.bin"), "old");

    // From another request's callback.
    HttpPeer quick, slow;
    ASSERT_TRUE(quick.Start());
    ASSERT_TRUE(slow.Start());
    quick.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0}};
    slow.end = HttpPeer::Silent;
    Result first, second;
    // The callback of the quick request will cancel the slow one, while the worker is in the
    // middle of its pass.
    first.cancelOther = &second;
    SimpleHTTPClient_Config a = Config(Url(quick, "/"), &first);
    SimpleHTTPClient_Config b = Config(Url(slow, "/"), &second);
    CaptureStdout quiet2;
    // The slow request starts first, so it is certain to exist when the quick one's callback looks
    // for it.
    ASSERT_EQ(SimpleHTTPClient_GET(&b), 0);
    ASSERT_EQ(SimpleHTTPClient_GET(&a), 0);
    end = WallMS() + 3000;
    // Written out because Run steps a single peer. The slow peer never answers, so the count can
    // reach zero in time only through the cancel.
    while (SimpleHTTPClient_RunningCount() > 0 && WallMS() < end) {
        quick.Step();
        slow.Step();
        StateMachineWorker_Work(nullptr);
    }
    quiet2.Stop();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
}

class Https : public Http {
protected:
    static void SetUpTestSuite()
    {
        dir_ = procs::MakeTempDir();
        // Certificates are made once for all tests here. A missing folder skips the making, and
        // SetUp fails each test if either went wrong.
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }
    void SetUp() override
    {
        // The base brings up the worker first. TearDown is inherited and also resets the
        // endpoints, so a CA set by one test doesn't carry over to the next.
        Http::SetUp();
        ASSERT_TRUE(ready_);
    }
    // Writes endpoints.json and loads it. Call it before starting a request, which is then checked
    // against this CA.
    void UseCA(const std::string& ca)
    {
        textfile::Write("endpoints.json", "{\"cabundle\": \"" + ca + "\"}");
        CaptureStdout quiet;
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
};

TEST_F(Https, OwnPeerOverTLSAndAForeignCA)
{
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "foreign CA" : "test CA");
        UseCA(foreign ? certs_.otherCaCert : certs_.caCert);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        peer.ServeBody("secure body", false);
        Result r;
        SimpleHTTPClient_Config c = Config(Url(peer, "/s", "https"), &r);
        CaptureStdout out;
        ASSERT_EQ(SimpleHTTPClient_GET(&c), 0);
        Run(&peer);
        std::string log = out.Stop();
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.error, foreign ? 1 : 0);
        // Code 2 is what the client reports when the handshake fails, and no body may come with
        // it.
        EXPECT_EQ(r.code, foreign ? 2 : 200);
        EXPECT_EQ(r.body, foreign ? "" : "secure body");
        if (foreign) {
            EXPECT_NE(log.find("TLSClient: handshake failed"), std::string::npos) << log;
        }
    }
}

TEST_F(Https, DownloadFromOpensslServerWWW)
{
    std::string served = dir_ + "/www";
    mkdir(served.c_str(), 0755);
    std::string body(30000, 0);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (char)(i * 31 + 5);
    textfile::Write(served + "/data.bin", body);
    uint8_t digest[16];
    Digest(body, digest);
    // Picked before the fork, so that the child and the test both know it.
    uint16_t port = Loopback_FreePort();
    pid_t pid = fork();
    if (pid == 0) {
        // s_server -WWW serves files relative to its working folder. The certificate paths are
        // used after this change of folder, so they have to be absolute. _exit leaves without
        // running the exit handlers inherited from the test.
        if (chdir(served.c_str()) != 0)
            _exit(126);
        int null = open("/dev/null", O_RDWR);
        // The child lets go of the test's input and output, and the call below closes whatever
        // else it inherited before the server starts.
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        procs::CloseInheritedDescriptors();
        std::string accept = "127.0.0.1:" + std::to_string(port);
        execlp("openssl", "openssl", "s_server", "-WWW", "-accept", accept.c_str(), "-cert",
               certs_.serverCert.c_str(), "-key", certs_.serverKey.c_str(), "-quiet", (char*)nullptr);
        // Reached only if openssl couldn't be started.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The foreign CA goes first because its check wants endpoints.json to be the only file in the
    // folder. In the other order got.bin would already be there.
    for (bool foreign : {true, false}) {
        SCOPED_TRACE(foreign ? "foreign CA" : "test CA");
        UseCA(foreign ? certs_.otherCaCert : certs_.caCert);
        Result r;
        for (int attempt = 0; attempt < 50; attempt++) { // until s_server listens
            // Each attempt needs a clean record, or the outcome of the last one would be mixed
            // with those before it.
            r = Result();
            SimpleHTTPClient_Config c = {};
            snprintf(c.url, sizeof(c.url), "https://localhost:%u/data.bin", (unsigned)port);
            snprintf(c.localFile, sizeof(c.localFile), "got.bin");
            memcpy(c.md5, digest, 16);
            c.user = &r;
            c.callback = OnDone;
            c.timeout = 3000;
            CaptureStdout quiet;
            ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&c), 0);
            Run(nullptr);
            quiet.Stop();
            // With the test CA, code 2 means trying again after 100 ms, for at most 50 attempts.
            // With the foreign CA, 2 is the expected answer and ends the loop, and only a time-out
            // (1) is repeated.
            if (!(r.code == 2 && !foreign) && !(foreign && r.code == 1))
                break;
            usleep(100000);
        }
        if (foreign) {
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(FilesIn("."), std::vector<std::string>{"endpoints.json"});
        } else {
            EXPECT_EQ(r.error, 0);
            EXPECT_EQ(textfile::Read("got.bin"), body);
        }
    }
    kill(pid, SIGTERM);
    // Collects the stopped server so that no zombie process stays behind.
    waitpid(pid, nullptr, 0);
}

} // namespace
