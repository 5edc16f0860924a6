// TLS handshakes per second, a new TLSClient each time, against openssl
// s_server (next to openssl s_time -new on the same server), with the test
// CA alone and with Debian's full CA bundle; the longest single worker step
// of a handshake; and 64 MiB over loopback through TLS and through plain TCP.
#include "BenchRatio.h"
#include "../tests/support/TestCerts.h"
#include "net/TCPServer.h"
#include "net/TLSClient.h"
#include "net/TLSServer.h"
#include "net/TCPClient.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Uses the steady clock, so a change of the system time can't distort a measured step.
uint64_t NowUS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Certificates, CA files and the s_server process that the TLS benchmarks share. ok turns true
// only after every step of the set-up, so a user must test it first.
struct Material {
    std::string dir;
    TestCerts certs;
    std::string fullBundle; // Debian's bundle with the test CA appended
    uint16_t port = 0;
    pid_t server = -1;
    bool ok = false;
};

// Builds the material on the first call and returns the same object afterwards. made is set before
// the work starts, so a failed set-up is not tried again and later callers simply see ok as false.
Material& Shared()
{
    static Material m;
    static bool made = false;
    if (made)
        return m;
    made = true;
    char tmpl[] = "/tmp/vorn-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || !m.certs.Make(tmpl))
        return m;
    m.dir = tmpl;
    m.fullBundle = m.dir + "/full-bundle.crt";
    std::string cat = "cat /etc/ssl/certs/ca-certificates.crt " + m.certs.caCert + " > " + m.fullBundle;
    if (system(cat.c_str()) != 0)
        return m;
    // A port of the kernel's choosing, then s_server on it.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address makes the kernel pick a free port, and getsockname reads it
    // back. The probe socket must be closed before s_server can bind the same port.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    bind(probe, (struct sockaddr*)&a, sizeof(a));
    getsockname(probe, (struct sockaddr*)&a, &l);
    m.port = ntohs(a.sin_port);
    close(probe);
    m.server = fork();
    if (m.server == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string accept = "127.0.0.1:" + std::to_string(m.port);
        execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", m.certs.serverCert.c_str(),
               "-key", m.certs.serverKey.c_str(), "-quiet", "-naccept", "1000000", (char*)nullptr);
        // Reached only if execlp failed. _exit ends the child without flushing stdio buffers
        // copied from the parent, which would print their text twice.
        _exit(127);
    }
    // Gives s_server 300 ms to start listening before the first client connects.
    usleep(300000);
    m.ok = m.server > 0;
    // The static object was constructed before this registration, so the handler runs ahead of its
    // destructor. The call to Shared inside only returns the existing object.
    atexit([] {
        Material& s = Shared();
        // After a failed fork the value is -1, and kill with -1 would signal every process the
        // user may signal.
        if (s.server > 0) {
            kill(s.server, SIGTERM);
            waitpid(s.server, nullptr, 0);
        }
        system(("rm -rf " + s.dir).c_str());
    });
    return m;
}

// One handshake with a new client: true when it completed. longest gets
// the longest single step in µs.
bool Handshake(const Material& m, const std::string& ca, uint64_t* longest)
{
    // A fresh client per call makes the loading of the CA file and the set-up part of every
    // handshake measured. longest is a running maximum that the caller carries from call to call.
    TLSClient client;
    TLSClient_Initialize(&client, "localhost", m.port);
    TLSClient_SetCABundle(&client, ca.c_str());
    bool done = false;
    uint64_t start = NowUS();
    int connect = TLSClient_Connect(&client, 1);
    *longest = std::max(*longest, NowUS() - start);
    // Polls without sleeping. A result that only asks for another try continues the loop, another
    // error ends it, and the 200000 step limit keeps a stalled peer from hanging the run.
    for (int i = 0; connect == 0 && i < 200000 && !done; i++) {
        start = NowUS();
        // Called directly on the client's ssl context so that each step can be timed by itself.
        int r = mbedtls_ssl_handshake(&client.ssl);
        *longest = std::max(*longest, NowUS() - start);
        if (r == 0)
            done = true;
        else if (!VornTLS_IsAgain(r))
            break;
    }
    TLSClient_Dispose(&client);
    return done;
}

// Shared body of the two handshake benchmarks, which differ only in the CA file. The longest step
// is taken over all iterations and turned from µs into ms, so 2500 reports 2.5.
void HandshakeBench(benchmark::State& state, bool full)
{
    Material& m = Shared();
    if (!m.ok) {
        state.SkipWithError("no openssl s_server");
        return;
    }
    uint64_t longest = 0;
    for (auto _ : state)
        if (!Handshake(m, full ? m.fullBundle : m.certs.caCert, &longest))
            state.SkipWithError("handshake failed");
    state.SetItemsProcessed(state.iterations());
    state.counters["longest_step_ms"] = (double)longest / 1000.0;
}
void BM_TLS_Handshake_TestCA(benchmark::State& state) { HandshakeBench(state, false); }
void BM_TLS_Handshake_FullBundle(benchmark::State& state) { HandshakeBench(state, true); }
BENCHMARK(BM_TLS_Handshake_TestCA)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TLS_Handshake_FullBundle)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 64 MiB from a client to a server in this thread, stepping both in turn.
struct TLSSink {
    // Null until the server accepts. The transfer loop uses this to decide between stepping the
    // server and reading from the connection.
    TLSServer_Connection* connection = nullptr;
    // user is the sink that was passed to the server's Initialize, which is how a static callback
    // reaches its object.
    static int On(TLSServer_Connection* c, void* user)
    {
        ((TLSSink*)user)->connection = c;
        return 0;
    }
};
struct TCPSink {
    Socket* socket = nullptr;
    static int On(Socket* s, void* user)
    {
        ((TCPSink*)user)->socket = s;
        return 0;
    }
};

// 67108864 bytes, or 4096 full chunks of 16384.
constexpr size_t kBulk = 64u << 20;

void BM_Bulk64MiB_TLS(benchmark::State& state)
{
    Material& m = Shared();
    if (!m.ok) {
        state.SkipWithError("no material");
        return;
    }
    static unsigned char chunk[16384];
    static unsigned char in[16384];
    for (auto _ : state) {
        TLSSink sink;
        TLSServer server;
        TLSServer_Initialize(&server, 1, &sink);
        TLSServer_SetCertificate(&server, m.certs.serverCert.c_str(), m.certs.serverKey.c_str());
        // Listening on port 0 lets the system choose, so the client below must take server.port
        // after this call.
        TLSServer_ListenOn(&server, INADDR_LOOPBACK, 0, TLSSink::On);
        TLSClient client;
        TLSClient_Initialize(&client, "localhost", server.port);
        TLSClient_SetCABundle(&client, m.certs.caCert.c_str());
        TLSClient_Connect(&client, 1);
        size_t sent = 0, received = 0;
        // The loop ends when all bytes have arrived, not when they are sent. guard bounds the
        // steps if the transfer stops making progress.
        for (int guard = 0; received < kBulk && guard < 50000000; guard++) {
            if (sink.connection == nullptr)
                TLSServer_Work(&server);
            if (sent < kBulk) {
                // A short write advances sent by what was taken, and the min keeps the last write
                // from passing 64 MiB. Resending from the start of chunk is fine because its bytes
                // are all zero.
                int w = TLSClient_Write(&client, chunk, std::min(sizeof(chunk), kBulk - sent));
                if (w > 0)
                    sent += (size_t)w;
                else if (w < 0)
                    break;
            }
            if (sink.connection != nullptr) {
                int r = TLSServer_Connection_Read(sink.connection, in, sizeof(in));
                if (r > 0)
                    received += (size_t)r;
                else if (r < 0)
                    break;
            }
        }
        // Leaving the loop by an error or by the guard shows up here, so a partial transfer is not
        // reported as throughput.
        if (received != kBulk)
            state.SkipWithError("transfer incomplete");
        TLSClient_Dispose(&client);
        TLSServer_Connection_DisposePtr(&sink.connection);
        TLSServer_Dispose(&server);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBulk));
}
BENCHMARK(BM_Bulk64MiB_TLS)->Unit(benchmark::kMillisecond)->Iterations(2);

// The baseline for the TLS figure: the same loop, chunk size and amount over plain sockets. Keep
// the two loops alike, or their ratio no longer shows the cost of TLS alone.
void BM_Bulk64MiB_TCP(benchmark::State& state)
{
    static unsigned char chunk[16384];
    static unsigned char in[16384];
    for (auto _ : state) {
        TCPSink sink;
        TCPServer server;
        TCPServer_Initialize(&server, 1, &sink);
        TCPServer_ListenOn(&server, INADDR_LOOPBACK, 0, TCPSink::On);
        TCPClient client;
        TCPClient_Initialize(&client, "127.0.0.1", server.port);
        TCPClient_Connect(&client, 1);
        size_t sent = 0, received = 0;
        // As in the TLS loop, a zero result means try again on the next step and a negative one
        // ends the transfer.
        for (int guard = 0; received < kBulk && guard < 50000000; guard++) {
            if (sink.socket == nullptr)
                TCPServer_Work(&server);
            if (sent < kBulk) {
                int w = TCPClient_Write(&client, chunk, std::min(sizeof(chunk), kBulk - sent));
                if (w > 0)
                    sent += (size_t)w;
                else if (w < 0)
                    break;
            }
            if (sink.socket != nullptr) {
                int r = Socket_Read(sink.socket, in, sizeof(in));
                if (r > 0)
                    received += (size_t)r;
                else if (r < 0)
                    break;
            }
        }
        if (received != kBulk)
            state.SkipWithError("transfer incomplete");
        TCPClient_Dispose(&client);
        Socket_DisposePtr(&sink.socket);
        TCPServer_Dispose(&server);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBulk));
}
BENCHMARK(BM_Bulk64MiB_TCP)->Unit(benchmark::kMillisecond)->Iterations(2);

// openssl s_time -new against the same s_server: connections per second.
double STimeNew(const Material& m)
{
    // Runs for 3 seconds with stderr discarded, so only the summary on stdout is parsed.
    std::string cmd = "openssl s_time -new -connect 127.0.0.1:" + std::to_string(m.port) + " -time 3 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return 0;
    std::string out;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr)
        out += line;
    pclose(p);
    std::smatch match;
    // Matches the line with real seconds, not the one with CPU time. "1200 connections in 4 real
    // seconds" gives 300 per second; no match or zero seconds gives 0.
    std::regex re("([0-9]+) connections in ([0-9.]+) real seconds");
    if (!std::regex_search(out, match, re))
        return 0;
    double seconds = std::stod(match[2].str());
    return seconds > 0 ? std::stod(match[1].str()) / seconds : 0;
}

void Ratios(RatioReporter& r)
{
    printf("== Net_bench ratios\n");
    // The server is still running here, since only the exit handler stops it, so s_time meets the
    // same process as the benchmarks did.
    Material& m = Shared();
    double stime = m.ok ? STimeNew(m) : 0;
    PrintRatio("TLS handshakes/s (test CA) vs openssl s_time -new", r.rates["BM_TLS_Handshake_TestCA"], stime, "1/s");
    PrintRatio("TLS handshakes/s (full CA bundle) vs s_time -new", r.rates["BM_TLS_Handshake_FullBundle"], stime,
               "1/s");
    printf("%-52s test CA %.2f ms, full bundle %.2f ms\n", "longest single worker step of a handshake",
           r.counters["BM_TLS_Handshake_TestCA/longest_step_ms"],
           r.counters["BM_TLS_Handshake_FullBundle/longest_step_ms"]);
    // Both rates are in bytes per second, divided by 1e6 to give decimal megabytes.
    PrintRatio("64 MiB over loopback, TLS vs plain TCP (MB/s)", r.rates["BM_Bulk64MiB_TLS"] / 1e6,
               r.rates["BM_Bulk64MiB_TCP"] / 1e6, "MB/s");
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
