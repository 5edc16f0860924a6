// ctest-labels: native
// The TLS client and server over loopback, stepped in one thread, with
// material made by the openssl program; interop with openssl s_server and
// s_client.
#include "net/TLSClient.h"

#include "core/StateMachineWorker.h"
#include "net/TLSServer.h"
#include "support/CaptureStdout.h"
#include "support/Loopback.h"
#include "support/Processes.h"
#include "support/TestCerts.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

using namespace procs;

namespace {

// Runs the TLS client and server against each other in one thread, then each against the openssl
// program. EchoServer and EchoClient are small state machines whose Task does one short step, and
// RunWorker keeps stepping them until a condition holds or time runs out. Reads and writes also
// drive the handshake, giving 0 while it is unfinished and a negative code when it fails, so a
// certificate error surfaces from the client's first write. The fixture makes the certificates
// once, and the tests share them.
uint64_t WallMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The directory and certificates are static because they are made before the first test and
// removed after the last. A failure to make them is only noted in ready_, and SetUp then fails
// each test before its body runs.
class TLS : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = MakeTempDir();
        // Without a directory the certificates are not attempted, and ready_ stays false.
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { RemoveTree(dir_); }
    void SetUp() override { ASSERT_TRUE(ready_) << "openssl could not make the test material"; }

    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
};

// An echo server stepped by a worker task: it takes one connection and
// sends back whatever it reads.
struct EchoServer {
    TLSServer server;
    TLSServer_Connection* connection = nullptr;
    std::string received;
    bool closeAfterEcho = false;
    bool closed = false;

    // Gives 1 for a second connection, so the first one is never replaced while the task is using
    // it.
    static int OnConnection(TLSServer_Connection* c, void* user)
    {
        EchoServer* self = (EchoServer*)user;
        if (self->connection != nullptr)
            return 1;
        self->connection = c;
        return 0;
    }
    // Accepts first, then reads from the connection if there is one. A step with nothing to read
    // ends at once, which lets the client's task run in the same thread.
    static void Task(StateMachineWorkerTask* task, uint64_t)
    {
        EchoServer* self = (EchoServer*)task->context;
        TLSServer_Work(&self->server);
        if (self->connection == nullptr || self->closed)
            return;
        char buffer[256];
        int n = TLSServer_Connection_Read(self->connection, buffer, sizeof(buffer));
        if (n > 0) {
            self->received.append(buffer, (size_t)n);
            int w = 0;
            // A result of 0 means "try again", so the same buffer and length are offered until the
            // write is taken or fails.
            while (w == 0)
                w = TLSServer_Connection_Write(self->connection, buffer, (size_t)n);
            if (self->closeAfterEcho) {
                // Closing right after the echo gives the other side a clean end to wait for. The
                // closed mark keeps later steps from reading a connection that has been shut down.
                TLSServer_Connection_Disconnect(self->connection);
                self->closed = true;
            }
        }
    }
};

// The connect field starts at 2, the code for "still pending", so the first step calls Connect.
// The lastRead field keeps the latest negative result of either a read or a write, and 0 means no
// error so far.
struct EchoClient {
    TLSClient client;
    std::string toSend;
    std::string received;
    int connect = 2;
    int lastRead = 0;
    bool sent = false;
    // Goes through connect, send and receive over several steps. Once Connect has given 0 or 3 it
    // is not called again, and 3 leaves the task idle for good.
    static void Task(StateMachineWorkerTask* task, uint64_t now)
    {
        EchoClient* self = (EchoClient*)task->context;
        if (self->connect == 2)
            self->connect = TLSClient_Connect(&self->client, now);
        if (self->connect != 0)
            return;
        if (!self->sent) {
            // The handshake runs inside this write. While it gives 0 the same text is offered
            // again on the next step, and a failed certificate check comes back here as a negative
            // code with sent still false.
            int w = TLSClient_Write(&self->client, self->toSend.data(), self->toSend.size());
            if (w < 0)
                self->lastRead = w;
            if (w > 0)
                self->sent = true;
            // While the text was still unsent at the start of a step, that step ends here whatever
            // the write gave. Reading therefore begins on the step after the successful write.
            if (w != 0 || !self->sent)
                return;
        }
        char buffer[256];
        int n = TLSClient_Read(&self->client, buffer, sizeof(buffer));
        if (n > 0)
            self->received.append(buffer, (size_t)n);
        else if (n < 0)
            self->lastRead = n;
    }
};

// Runs worker steps until done() or ms of wall time; gives the longest step in ms.
uint64_t RunWorker(const std::function<bool()>& done, uint64_t ms)
{
    uint64_t longest = 0;
    uint64_t end = WallMS() + ms;
    while (!done() && WallMS() < end) {
        uint64_t start = WallMS();
        StateMachineWorker_Work(nullptr);
        uint64_t took = WallMS() - start;
        if (took > longest)
            longest = took;
        usleep(200);
    }
    return longest;
}

TEST_F(TLS, ClientAndServerShakeHandsAndEchoInOneThread)
{
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    EchoServer echo;
    ASSERT_EQ(TLSServer_Initialize(&echo.server, 1, &echo), 0);
    EXPECT_TRUE(Loopback_IsCloseOnExec(echo.server.fd));
    ASSERT_EQ(TLSServer_SetCertificate(&echo.server, certs_.serverCert.c_str(), certs_.serverKey.c_str()), 0);
    ASSERT_EQ(TLSServer_ListenOn(&echo.server, INADDR_LOOPBACK, 0, EchoServer::OnConnection), 0);
    echo.closeAfterEcho = true;

    EchoClient client;
    ASSERT_EQ(TLSClient_Initialize(&client.client, "localhost", echo.server.port), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&client.client, certs_.caCert.c_str()), 0);
    client.toSend = "hello over tls";
    // The tasks hold plain pointers to these two locals, so no worker step may run once they are
    // disposed of.
    StateMachineWorker_CreateTask(&echo, EchoServer::Task, "server", nullptr);
    StateMachineWorker_CreateTask(&client, EchoClient::Task, "client", nullptr);

    // Waits for the whole echo of 14 bytes and also for a negative read. Stopping at the echo
    // alone could end the loop before the client has seen the server's close.
    RunWorker([&] { return client.received.size() >= client.toSend.size() && client.lastRead != 0; }, 10000);
    EXPECT_EQ(client.connect, 0);
    EXPECT_EQ(echo.received, "hello over tls");
    EXPECT_EQ(client.received, "hello over tls");
    // The server closed with close-notify after its echo.
    EXPECT_EQ(client.lastRead, MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
    ASSERT_NE(echo.connection, nullptr);
    EXPECT_TRUE(echo.connection->handshakeDone);
    ASSERT_NE(client.client.socket, nullptr);
    EXPECT_TRUE(Loopback_IsCloseOnExec(client.client.socket->fd));
    char reason[128];
    // A verified certificate leaves no reason, so the text is empty.
    TLSClient_VerifyReason(&client.client, reason, sizeof(reason));
    EXPECT_STREQ(reason, "");

    EXPECT_EQ(TLSClient_Disconnect(&client.client), 1);
    EXPECT_EQ(client.client.state, TLSCLIENT_STATE_DISCONNECTED);
    TLSClient_Dispose(&client.client);
    TLSServer_Connection_DisposePtr(&echo.connection);
    TLSServer_Dispose(&echo.server);
    StateMachineWorker_Dispose();
}

// Each case breaks one thing only: the first has the right name but the wrong CA, the second the
// right CA but a name the certificate does not carry. In both the client must stop before its text
// leaves, so the server receives nothing.
TEST_F(TLS, AForeignCAOrANameTheCertificateLacksFailsWithoutData)
{
    struct Case {
        const char* what;
        const char* host;
        bool otherCA;
    } cases[] = {{"second CA", "localhost", true}, {"name not in the certificate", "127.0.0.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        EchoServer echo;
        ASSERT_EQ(TLSServer_Initialize(&echo.server, 1, &echo), 0);
        ASSERT_EQ(TLSServer_SetCertificate(&echo.server, certs_.serverCert.c_str(), certs_.serverKey.c_str()), 0);
        ASSERT_EQ(TLSServer_ListenOn(&echo.server, INADDR_LOOPBACK, 0, EchoServer::OnConnection), 0);
        EchoClient client;
        ASSERT_EQ(TLSClient_Initialize(&client.client, c.host, echo.server.port), 0);
        TLSClient_SetCABundle(&client.client, c.otherCA ? certs_.otherCaCert.c_str() : certs_.caCert.c_str());
        client.toSend = "secret";
        StateMachineWorker_CreateTask(&echo, EchoServer::Task, "server", nullptr);
        StateMachineWorker_CreateTask(&client, EchoClient::Task, "client", nullptr);
        // The error comes from the client's write, which stores it in lastRead, so the loop ends
        // without any read having happened.
        RunWorker([&] { return client.lastRead != 0; }, 10000);
        EXPECT_EQ(client.lastRead, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
        EXPECT_FALSE(client.sent);
        EXPECT_EQ(echo.received, "");
        char reason[256];
        TLSClient_VerifyReason(&client.client, reason, sizeof(reason));
        EXPECT_NE(std::string(reason), "");
        // The reason must be a single line, with no line break inside or at the end.
        EXPECT_EQ(std::string(reason).find('\n'), std::string::npos);
        TLSClient_Dispose(&client.client);
        TLSServer_Connection_DisposePtr(&echo.connection);
        TLSServer_Dispose(&echo.server);
        StateMachineWorker_Dispose();
    }
}

// Goes through the failures one at a time. Each client or server is disposed of before it is
// initialized again, because a failed client does not recover by calling Connect once more.
TEST_F(TLS, ConnectFailuresGiveThreeAndListenFailuresTheirCodes)
{
    TLSClient client;
    ASSERT_EQ(TLSClient_Initialize(&client, "localhost", 443), 0);
    CaptureStdout cap;
    // No CA bundle was set. Connect has to refuse and say so on standard output, not go on without
    // one.
    EXPECT_EQ(TLSClient_Connect(&client, 1), 3);
    EXPECT_NE(cap.Stop().find("TLSClient: CA bundle path not set."), std::string::npos);
    EXPECT_EQ(client.state, TLSCLIENT_STATE_FAILED);
    EXPECT_EQ(TLSClient_Connect(&client, 2), 3); // a failed client stays failed
    TLSClient_Dispose(&client);

    ASSERT_EQ(TLSClient_Initialize(&client, "localhost", 443), 0);
    TLSClient_SetCABundle(&client, (dir_ + "/missing.crt").c_str());
    EXPECT_EQ(TLSClient_Connect(&client, 1), 3);
    // A path of 256 characters is turned down with -1.
    EXPECT_EQ(TLSClient_SetCABundle(&client, std::string(256, 'a').c_str()), -1);
    TLSClient_Dispose(&client);

    ASSERT_EQ(TLSClient_Initialize(&client, "no-resolver.test", 443), 0); // no DNS client
    TLSClient_SetCABundle(&client, certs_.caCert.c_str());
    EXPECT_EQ(TLSClient_Connect(&client, 1), 3);
    TLSClient_Dispose(&client);

    TLSServer server;
    ASSERT_EQ(TLSServer_Initialize(&server, 0, nullptr), 0);
    // Listening before a certificate has been set gives -2.
    EXPECT_EQ(TLSServer_ListenOn(&server, INADDR_LOOPBACK, 0, nullptr), -2);
    // The two files have separate codes: -1 for the certificate and -2 for the key. Each call has
    // only one bad path, so the code shows which was rejected.
    EXPECT_EQ(TLSServer_SetCertificate(&server, (dir_ + "/none.crt").c_str(), certs_.serverKey.c_str()), -1);
    EXPECT_EQ(TLSServer_SetCertificate(&server, certs_.serverCert.c_str(), (dir_ + "/none.key").c_str()), -2);
    ASSERT_EQ(TLSServer_SetCertificate(&server, certs_.serverCert.c_str(), certs_.serverKey.c_str()), 0);
    uint16_t port = 0;
    int taken = Loopback_Listen(&port);
    // The certificate is in place by now, so the taken port is what fails, with -5, and no
    // descriptor is left open.
    EXPECT_EQ(TLSServer_ListenOn(&server, INADDR_LOOPBACK, port, nullptr), -5);
    EXPECT_EQ(server.fd, -1);
    close(taken);
    TLSServer_Dispose(&server);

    // The same certificate from memory, PEM with its NUL.
    std::string cert = ReadFile(certs_.serverCert), key = ReadFile(certs_.serverKey);
    ASSERT_EQ(TLSServer_Initialize(&server, 0, nullptr), 0);
    // mbedTLS parses PEM text only if the length includes the closing NUL. Hence size() + 1 for
    // the real data and 5 for the four letters of "junk". As with files, a bad certificate gives
    // -1 and a bad key -2.
    EXPECT_EQ(TLSServer_SetCertificateData(&server, (const uint8_t*)"junk", 5, (const uint8_t*)key.c_str(),
                                           key.size() + 1),
              -1);
    EXPECT_EQ(TLSServer_SetCertificateData(&server, (const uint8_t*)cert.c_str(), cert.size() + 1,
                                           (const uint8_t*)"junk", 5),
              -2);
    TLSServer_Dispose(&server);
}

// The peer accepts the connection but sends nothing, so the handshake cannot finish. Reads and
// writes must then give 0 quickly, since a call that waited would hold up every other task in the
// thread.
TEST_F(TLS, ASilentPeerKeepsEveryStepShort)
{
    uint16_t port = 0;
    int listener = Loopback_Listen(&port);
    ASSERT_GE(listener, 0);
    TLSClient client;
    ASSERT_EQ(TLSClient_Initialize(&client, "localhost", port), 0);
    TLSClient_SetCABundle(&client, certs_.caCert.c_str());
    ASSERT_EQ(TLSClient_Connect(&client, 1), 0);
    int peer = -1;
    uint64_t longest = 0;
    for (int i = 0; i < 300; i++) {
        // The accepted socket does not block. The loop that later drains it relies on this: read
        // gives -1 once it is empty, where a blocking one would hang.
        if (peer < 0)
            peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        uint64_t start = WallMS();
        char b[16];
        EXPECT_EQ(TLSClient_Read(&client, b, sizeof(b)), 0);
        EXPECT_EQ(TLSClient_Write(&client, "x", 1), 0);
        // Keeps the slowest pair of one read and one write. A single long wait among the 300
        // rounds is enough to fail the limit of 50 ms.
        longest = std::max(longest, WallMS() - start);
        usleep(1000);
    }
    EXPECT_GE(peer, 0);
    EXPECT_LT(longest, 50u);
    // Its close without close-notify ends the connection instead of "again"
    // (read what the client sent first, or the close becomes a reset).
    char hello[4096];
    while (read(peer, hello, sizeof(hello)) > 0) {
    }
    close(peer);
    int r = 0;
    // The first reads may still give 0 until the close arrives, so the loop waits for any other
    // result.
    for (int i = 0; i < 2000 && r == 0; i++) {
        char b[16];
        r = TLSClient_Read(&client, b, sizeof(b));
        usleep(1000);
    }
    EXPECT_EQ(r, MBEDTLS_ERR_SSL_CONN_EOF);
    TLSClient_Dispose(&client);
    close(listener);
}

// Starts a program with its input taken from one file and both output streams sent to another. The
// caller owns the child and has to wait for it. If fork fails, the -1 is passed on for the caller
// to check.
pid_t Spawn(const std::vector<std::string>& args, const std::string& in, const std::string& out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(i, 0);
        dup2(o, 1);
        dup2(o, 2);
        CloseInheritedDescriptors();
        // An ignored signal stays ignored across exec, so the default action is restored for the
        // new program.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // The pointers refer to the strings in args, which stay alive until exec, and the list has
        // to end with a null pointer.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if exec failed. _exit ends the child at once, without running the test
        // program's exit handlers or flushing its copied output buffers.
        _exit(127);
    }
    return pid;
}

TEST_F(TLS, InteropWithOpensslServer)
{
    // The program must be told its port in advance, so a free one is picked first.
    uint16_t port = Loopback_FreePort();
    pid_t pid = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       certs_.serverCert, "-key", certs_.serverKey, "-rev", "-quiet"},
                      "/dev/null", dir_ + "/sserver.out");
    ASSERT_GT(pid, 0);
    std::string got;
    int result = 0;
    uint64_t end = WallMS() + 10000;
    TLSClient client;
    bool sent = false;
    // The openssl server needs a moment to start, so the outer loop makes a fresh client for each
    // attempt, and the inner one drives that client until it fails, gets its answer or runs out of
    // time.
    while (WallMS() < end && got.find("olleh") == std::string::npos && result >= 0) {
        TLSClient_Initialize(&client, "localhost", port);
        TLSClient_SetCABundle(&client, certs_.caCert.c_str());
        int connect = TLSClient_Connect(&client, 1);
        ASSERT_NE(connect, 3);
        sent = false;
        if (connect == 2) // refused at once: s_server is not listening yet
            result = -1;
        while (WallMS() < end && result >= 0 && got.find("olleh") == std::string::npos) {
            if (!sent) {
                // With -rev the server sends each line back reversed, so "hello" returns as
                // "olleh". The newline is needed to complete the line.
                result = TLSClient_Write(&client, "hello\n", 6);
                sent = result > 0;
            } else {
                char b[64];
                result = TLSClient_Read(&client, b, sizeof(b));
                if (result > 0)
                    got.append(b, (size_t)result);
            }
            usleep(1000);
        }
        if (got.find("olleh") == std::string::npos) { // s_server not listening yet: try again
            TLSClient_Dispose(&client);
            // Clears the failure code, or the outer loop would stop after the first refused
            // attempt.
            result = 0;
            usleep(50000);
            continue;
        }
    }
    EXPECT_NE(got.find("olleh"), std::string::npos) << ReadFile(dir_ + "/sserver.out");
    TLSClient_Dispose(&client);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Here openssl is the client. The text waits in a file that becomes its input, and the server's
// close after the echo is what lets the program end.
TEST_F(TLS, InteropWithOpensslClient)
{
    EchoServer echo;
    ASSERT_EQ(TLSServer_Initialize(&echo.server, 1, &echo), 0);
    ASSERT_EQ(TLSServer_SetCertificate(&echo.server, certs_.serverCert.c_str(), certs_.serverKey.c_str()), 0);
    ASSERT_EQ(TLSServer_ListenOn(&echo.server, INADDR_LOOPBACK, 0, EchoServer::OnConnection), 0);
    echo.closeAfterEcho = true;
    std::string in = dir_ + "/sclient.in";
    FILE* f = fopen(in.c_str(), "w");
    fputs("ping from s_client\n", f);
    fclose(f);
    std::string out = dir_ + "/sclient.out";
    // With -verify_return_error the program gives up on a bad certificate instead of carrying on,
    // so an echo also proves that the chain was accepted. The -quiet option also keeps it running
    // after its input file ends, so it can still receive the answer.
    pid_t pid = Spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(echo.server.port),
                       "-servername", "localhost", "-CAfile", certs_.caCert, "-verify_return_error", "-quiet"},
                      in, out);
    ASSERT_GT(pid, 0);
    int status = -1;
    uint64_t end = WallMS() + 15000;
    while (WallMS() < end) {
        // No worker runs in this test. The task function is called directly with a bare task,
        // which is enough because it uses only the context and ignores the time.
        StateMachineWorkerTask task = {};
        task.context = &echo;
        EchoServer::Task(&task, 0);
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        usleep(1000);
    }
    EXPECT_EQ(echo.received, "ping from s_client\n");
    EXPECT_NE(ReadFile(out).find("ping from s_client"), std::string::npos) << ReadFile(out);
    // Gives 0 only if the program is still running after the time limit. If the loop already
    // collected it, the call gives -1 and nothing is killed.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    TLSServer_Connection_DisposePtr(&echo.connection);
    TLSServer_Dispose(&echo.server);
}

} // namespace
