// The HTTP server as the WebHook App runs it: one thread steps the servers
// (HTTP and HTTPS) the way the worker loop does, the benchmark thread is the
// client, one connection per request on 127.0.0.1. Rates of an authenticated
// point GET through the WebHook router are set beside a static answer (a
// file's bytes held in memory) from the same server, and the point GET with
// 7 slow clients held (one byte per 100 ms each) beside the rate without;
// the longest server step is reported with each.
#include "../tests/support/TestCerts.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/SystemTime.h"
#include "net/SimpleHTTPServer.h"
#include "net/TLSClient.h"
#include "services/WebHookVAPP.h"
#include "virtual/VirtualManager.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Setup copies this into the module and RequestText puts it in the Authorization header, so both
// sides agree.
const char* const kToken = "bench-token-bench-token-bench-token-0123";
// An array and not a pointer to a literal, because mkdtemp writes the final name over the X
// characters.
char g_folder[] = "/tmp/vorn-bench-http-XXXXXX";
std::string g_static;          // the file's bytes
WebHookVAPP g_module = {};
// Both servers are created by Setup before the server thread starts. From then until the join in
// main, that thread steps them, while the client side reads their ports.
SimpleHTTPServer* g_http = nullptr;
SimpleHTTPServer* g_https = nullptr;
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_longestStepUs{0};
TestCerts g_certs;

// Both kinds of request pass through the same server code and part only here, so the gap between
// their rates is the cost of the router and what lies behind it.
void Handler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user)
{
    if (strcmp(request->path, "/static") == 0) {
        SimpleHTTPServer_SendResponse(connection, 200, "OK", "application/json", g_static.data(), (int)g_static.size());
        return;
    }
    WebHook_HTTPHandler(request, connection, user);
}

uint64_t MicrosNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// The worker loop's part: step both servers, never wait inside a step.
void ServerLoop()
{
    while (!g_stop.load()) {
        uint64_t start = MicrosNow();
        uint64_t now = SystemMonotonicMS(nullptr);
        SimpleHTTPServer_Work(g_http, now);
        SimpleHTTPServer_Work(g_https, now);
        // The time covers the HTTP and the HTTPS step together, so longest_step_us is the longest
        // pass over both servers, without the sleep.
        uint64_t took = MicrosNow() - start;
        if (took > g_longestStepUs.load())
            g_longestStepUs.store(took);
        // The loop's idle sleep when no task had work.
        usleep(50);
    }
}

int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    // A failed socket call also ends up here with a negative descriptor, so callers need only test
    // for fd < 0.
    return fd;
}

// The static path gets the same header with the token, so the requests differ only in their path.
std::string RequestText(const char* path)
{
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
}

// One request on a plain connection: true when a 200 came back whole.
bool GetPlain(const std::string& request)
{
    int fd = Connect(g_http->port);
    if (fd < 0)
        return false;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // The end of the answer is taken from the end of the connection: the loop runs until recv
    // returns 0 or an error. It relies on the server closing after each answer, since the socket
    // blocks.
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        answer.append(buffer, (size_t)n);
    }
    close(fd);
    // Only the status line is compared. An empty or shorter answer compares unequal and counts as
    // a failure.
    return answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

// The TLS client is polled without sleeping, and each phase has a limit on its turns, so a stalled
// handshake or write ends as a failed request and not as a hang. Every request makes a new
// connection, so the HTTPS rates include the handshake.
bool GetTLS(const std::string& request)
{
    TLSClient client;
    if (TLSClient_Initialize(&client, "localhost", g_https->port) != 0)
        return false;
    TLSClient_SetCABundle(&client, g_certs.caCert.c_str());
    // 2 stands for a handshake still in progress and 0 for one that is done; any other result ends
    // the loop and the request fails.
    int connect = 2;
    for (int i = 0; i < 100000 && connect == 2; i++)
        connect = TLSClient_Connect(&client, SystemMonotonicMS(nullptr));
    bool ok = false;
    if (connect == 0) {
        int w = 0;
        for (int i = 0; i < 1000000 && w == 0; i++)
            w = TLSClient_Write(&client, request.data(), request.size());
        std::string answer;
        char buffer[4096];
        // Skipped when the write did not succeed, which leaves the answer empty and the result
        // false. A read of 0 means nothing has come yet, and a negative one ends the answer.
        for (int i = 0; w > 0 && i < 10000000; i++) {
            int n = TLSClient_Read(&client, buffer, sizeof(buffer));
            if (n > 0)
                answer.append(buffer, (size_t)n);
            else if (n < 0)
                break;
        }
        ok = answer.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    TLSClient_Disconnect(&client);
    TLSClient_Dispose(&client);
    return ok;
}

// Seven connections that each send one byte of a head every 100 ms; a
// connection the server has answered and closed is opened again.
class SlowClients {
public:
    void Start()
    {
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }
    // Must be called before the object is destroyed, since destroying a std::thread that is still
    // joinable ends the program. The join can wait for the 100 ms sleep in Run.
    void Stop()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void Run()
    {
        int fds[7];
        for (int& fd : fds)
            fd = Connect(g_http->port);
        while (!stop_.load()) {
            for (int& fd : fds) {
                char scratch[512];
                ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
                // EAGAIN means the connection is open with nothing to read, so it is kept. A
                // result of 0 means the server closed it, and other errors, or a slot whose
                // earlier Connect failed, also lead to a new connection. Bytes that did arrive are
                // thrown away, and the close shows up on a later pass.
                if (fd < 0 || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    if (fd >= 0)
                        close(fd);
                    fd = Connect(g_http->port);
                }
                // A run of "G" bytes with no line end never completes a request head. MSG_NOSIGNAL
                // keeps a connection closed by the server from raising SIGPIPE, which would end
                // the process.
                if (fd >= 0)
                    send(fd, "G", 1, MSG_NOSIGNAL);
            }
            usleep(100000);
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void Run(benchmark::State& state, bool tls, const char* path)
{
    const std::string request = RequestText(path);
    g_longestStepUs.store(0);
    for (auto _ : state) {
        if (!(tls ? GetTLS(request) : GetPlain(request))) {
            state.SkipWithError("request failed");
            // SkipWithError only marks the run as failed; it does not leave the loop.
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["longest_step_us"] = (double)g_longestStepUs.load();
}

// The path names the device "Room" and its point "Room Temp" that Setup creates, with the space
// escaped as %20. The two must be changed together.
void BM_Point_HTTP(benchmark::State& state) { Run(state, false, "/api/webhook/Room/Room%20Temp"); }
void BM_Static_HTTP(benchmark::State& state) { Run(state, false, "/static"); }
void BM_Point_HTTPS(benchmark::State& state) { Run(state, true, "/api/webhook/Room/Room%20Temp"); }
void BM_Static_HTTPS(benchmark::State& state) { Run(state, true, "/static"); }
void BM_Point_HTTP_SlowClients(benchmark::State& state)
{
    SlowClients slow;
    slow.Start();
    usleep(300000); // the seven are held before the first request
    Run(state, false, "/api/webhook/Room/Room%20Temp");
    // Run returns after a failed request too, so the thread is joined before slow goes out of
    // scope.
    slow.Stop();
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            // Only plain iteration runs are kept, not aggregates such as mean or median. With
            // repetitions, the last one overwrites those before it.
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

// The rate of the benchmark whose name is base or base followed by '/'.
double RateOf(RateReporter& r, const std::string& base)
{
    // UseRealTime and MinTime add suffixes to the name, each after a '/'. Asking for that '/'
    // keeps BM_Point_HTTP from also matching BM_Point_HTTPS or BM_Point_HTTP_SlowClients.
    for (const auto& [name, rate] : r.rates)
        if (name == base || name.rfind(base + "/", 0) == 0)
            return rate;
    return 0;
}

void PrintRatio(FILE* out, RateReporter& r, const char* what, const std::string& ours, const std::string& reference)
{
    double a = RateOf(r, ours), b = RateOf(r, reference);
    // A benchmark that was filtered out or failed has no rate. Its line is left out, which also
    // avoids dividing by zero. Otherwise 4000/s against 5000/s prints 0.800.
    if (a == 0 || b == 0)
        return;
    fprintf(out, "%-44s %10.1f/s  against %10.1f/s  ratio %.3f\n", what, a, b, a / b);
}

// Expects the scratch folder to be the current directory already, because static.json is written
// by a relative name.
bool Setup()
{
    jansson_InitializeGlobal();
    if (StateMachineWorker_Initialize() != 0 || VirtualManager_Initialize() != 0)
        return false;
    snprintf(g_module.token, sizeof(g_module.token), "%s", kToken);
    VirtualModel* model = VirtualManager_RegisterModel(&g_module, "device", WEBHOOKVAPP_MODEL, "WebHook Device");
    if (model == nullptr)
        return false;
    // The hooks are set before VirtualManager_CreateDevice below asks for a device of this model.
    model->create = WebHook_Create;
    model->destroy = WebHook_Destroy;
    json_t* doc = jansson_loads("{\"id\": \"11111111-2222-4333-8444-555555555555\", \"name\": \"Room\", \"model\": "
                                "\"webhook\", \"data\": {\"points\": [{\"name\": \"Room Temp\", \"unit\": \"C\"}]}}",
                                0, nullptr);
    VirtualDevice* device = nullptr;
    int created = VirtualManager_CreateDevice(WEBHOOKVAPP_MODEL, doc, &device);
    // Released before the result is looked at, so the failure path gives it back as well.
    jansson_decref(doc);
    if (created != 0)
        return false;
    // The static answer: the bytes of a file as large as the point's answer.
    const std::string file = "static.json";
    FILE* f = fopen(file.c_str(), "we");
    fputs("{\"name\":\"Room Temp\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(0.00)\",\"unit\":\"C\"}", f);
    // Closing writes out the buffered text; the stream below would otherwise find the file empty.
    fclose(f);
    std::ifstream in(file, std::ios::binary);
    g_static.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!g_certs.Make(g_folder))
        return false;

    SimpleHTTPServer_Config config = {};
    config.handler = Handler;
    config.user = &g_module;
    config.bindAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, which the clients then read from the server's port
    // field.
    if (SimpleHTTPServer_InitializePtr(&config, &g_http) != 0 || SimpleHTTPServer_Listen(g_http, 0) != 0)
        return false;
    // The same config serves again with TLS added, so handler and module are the same for both
    // servers. The path pointers belong to g_certs, a global that outlives them.
    config.tls = 1;
    config.certificatePath = g_certs.serverCert.c_str();
    config.keyPath = g_certs.serverKey.c_str();
    return SimpleHTTPServer_InitializePtr(&config, &g_https) == 0 && SimpleHTTPServer_Listen(g_https, 0) == 0;
}

} // namespace

// Real time is needed because the server works on another thread while the client mostly waits;
// the CPU time of the benchmark thread would miss that.
BENCHMARK(BM_Point_HTTP)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Static_HTTP)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Point_HTTPS)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Static_HTTPS)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Point_HTTP_SlowClients)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
    if (mkdtemp(g_folder) == nullptr || chdir(g_folder) != 0) {
        perror("scratch folder");
        return 1;
    }
    // Every accept and handshake logs a line: the log goes to /dev/null, the
    // report to the terminal through a copy of the original descriptor.
    fflush(stdout);
    // The copy has to be made before dup2 replaces descriptor 1, or the way back to the terminal
    // would be lost.
    int terminal = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    FILE* out = fdopen(terminal, "w");
    std::ofstream report("/dev/fd/" + std::to_string(terminal));
    if (!Setup()) {
        fprintf(out, "setup failed\n");
        return 1;
    }
    std::thread server(ServerLoop);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // report and out have separate buffers for the same terminal, so the benchmark table is
    // flushed before the ratios are written.
    report.flush();
    // The server thread must have ended before the servers are disposed of below, since ServerLoop
    // uses both on each pass.
    g_stop = true;
    server.join();
    fprintf(out, "\n");
    PrintRatio(out, reporter, "point GET / static answer, HTTP", "BM_Point_HTTP", "BM_Static_HTTP");
    PrintRatio(out, reporter, "point GET / static answer, HTTPS", "BM_Point_HTTPS", "BM_Static_HTTPS");
    PrintRatio(out, reporter, "point GET with 7 slow clients / without",
               "BM_Point_HTTP_SlowClients", "BM_Point_HTTP");
    fflush(out);
    SimpleHTTPServer_DisposePtr(&g_http);
    SimpleHTTPServer_DisposePtr(&g_https);
    VirtualManager_Dispose();
    benchmark::Shutdown();
    if (chdir("/") == 0)
        nftw(g_folder, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }, 16,
             FTW_DEPTH | FTW_PHYS);
    return 0;
}
