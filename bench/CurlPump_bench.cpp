// 1000 GETs of a 1 KiB file over loopback through the libcurl pump on the
// unthrottled worker loop (1 and 8 transfers in flight), against
// curl_easy_perform on one reused handle, same server and run: a Python
// http.server for HTTP and openssl s_server -WWW for HTTPS (both serve a
// connection at a time, so every transfer opens its own). Then the rate as
// the program runs it (the throttled loop) and the longest worker step.
#include "../tests/support/TestCerts.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "net/CurlGlobal.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Measures HTTP and HTTPS downloads per second through the libcurl pump against blocking calls on
// one easy handle. main prepares a scratch folder with the file, the certificates and an endpoints
// file, starts both local servers, and runs Measure for each address. Measure gets the reference
// from Easy and then runs Pump with 1 and 8 transfers and once throttled. Pump drives the worker
// itself, so completions arrive through OnDone during its steps and are collected by its own loop.
double NowS()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Must return the full byte count: libcurl treats anything less as a write error and aborts the
// transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Binding to port 0 lets the kernel choose a free one, which getsockname then reads back. The
// socket is closed so that the server started next can bind the port itself.
uint16_t FreePort()
{
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    bind(probe, (struct sockaddr*)&a, sizeof(a));
    getsockname(probe, (struct sockaddr*)&a, &l);
    close(probe);
    return ntohs(a.sin_port);
}

pid_t Spawn(const char* const* argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], (char* const*)argv);
        // Reached only if exec fails. _exit skips the exit handlers and stdio flush the child
        // inherited, which would print the parent's buffered text twice.
        _exit(127);
    }
    return pid;
}

// Used by both sides, so pump and reference run with the same options.
void SetUp(CURL* easy, const std::string& url, const std::string& ca)
{
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
}

// One transfer in flight. A null entry means the slot is free, and done is the signal from OnDone
// to the loop in Pump.
struct Slot {
    CurlGlobal_Handle* entry = nullptr;
    bool done = false;
    int result = 0;
};

// Only records the outcome; the handle is disposed later by the loop in Pump, not inside its own
// callback. A timeout becomes -1, so any nonzero result counts as a failure.
void OnDone(void* user, int timedOut)
{
    Slot* s = (Slot*)user;
    s->done = true;
    s->result = timedOut ? -1 : s->entry->result;
}

// Requests per second through the pump, 0 on a failure; the longest step.
double Pump(const std::string& url, const std::string& ca, int total, int inFlight, bool throttled, double* longestMS)
{
    StateMachineWorker_Initialize();
    if (throttled)
        StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    CurlGlobal_Initialize();
    // Caps inFlight at 8. The array outlives the loop, so the slot address given to each transfer
    // stays valid.
    Slot slots[8];
    int started = 0, finished = 0;
    bool failed = false;
    *longestMS = 0;
    double start = NowS();
    while (finished < total && !failed) {
        for (int i = 0; i < inFlight; i++) {
            Slot& s = slots[i];
            // Finished transfers are collected before new ones start, so a slot is refilled in the
            // same pass and the number in flight holds until the last requests.
            if (s.entry != nullptr && s.done) {
                failed = failed || s.result != 0;
                CurlGlobal_DisposeHandle(s.entry);
                s.entry = nullptr;
                finished++;
            }
            if (s.entry == nullptr && started < total) {
                // Clears done from the previous transfer; otherwise the new one would be collected
                // at once.
                s = Slot();
                s.entry = CurlGlobal_NewHandle();
                SetUp((CURL*)s.entry->handle, url, ca);
                CurlGlobal_StartHandle(s.entry, 10000, OnDone, &s);
                started++;
            }
        }
        // Times one worker step alone, without the setup of handles above.
        double t = NowS();
        StateMachineWorker_Work(nullptr);
        double took = (NowS() - t) * 1000;
        if (took > *longestMS)
            *longestMS = took;
    }
    double seconds = NowS() - start;
    // After a failure other transfers may still be open; they are released before the pump itself
    // is shut down.
    for (Slot& s : slots)
        if (s.entry != nullptr)
            CurlGlobal_DisposeHandle(s.entry);
    CurlGlobal_Dispose();
    StateMachineWorker_Dispose();
    return failed ? 0 : total / seconds;
}

double Easy(const std::string& url, const std::string& ca, int total)
{
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* easy = curl_easy_init();
    SetUp(easy, url, ca);
    double start = NowS();
    bool failed = false;
    // Stops at the first failure, and the result is then 0, which Measure prints as ratio 0.
    for (int i = 0; i < total && !failed; i++)
        failed = curl_easy_perform(easy) != CURLE_OK;
    double seconds = NowS() - start;
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    return failed ? 0 : total / seconds;
}

void Measure(const char* what, const std::string& url, const std::string& ca, int total)
{
    double easy = Easy(url, ca, total);
    for (int inFlight : {1, 8}) {
        double longest = 0;
        double ours = Pump(url, ca, total, inFlight, false, &longest);
        char label[96];
        snprintf(label, sizeof(label), "%d GETs %s, %d in flight", total, what, inFlight);
        printf("%-44s pump %8.1f req/s  easy %8.1f req/s  ratio %.3f  longest step %.2f ms\n", label, ours, easy,
               easy > 0 ? ours / easy : 0, longest);
    }
    double longest = 0;
    // A tenth of the requests, 100 of 1000, since this loop is deliberately slowed.
    double throttled = Pump(url, ca, total / 10, 1, true, &longest);
    printf("%-44s pump %8.1f req/s  longest step %.2f ms\n", (std::string("  throttled loop (program), ") + what).c_str(),
           throttled, longest);
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/vorn-curlbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
        return 1;
    std::string dir = tmpl;
    FILE* f = fopen("one.bin", "wb");
    for (int i = 0; i < 1024; i++)
        fputc('a' + i % 26, f);
    fclose(f);
    TestCerts certs;
    if (!certs.Make(dir))
        return 1;
    FILE* e = fopen("endpoints.json", "w");
    fprintf(e, "{\"cabundle\": \"%s\"}", certs.caCert.c_str());
    fclose(e);
    // The flushes on both sides of the switch keep earlier text on the terminal and send what
    // Endpoints_Load prints to /dev/null.
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    Endpoints_Load(nullptr);
    fflush(stdout);
    dup2(saved, 1);
    printf("== CurlPump_bench\n");

    std::string httpPort = std::to_string(FreePort());
    const char* http[] = {"python3", "-m", "http.server", "--bind", "127.0.0.1", httpPort.c_str(), nullptr};
    pid_t httpServer = Spawn(http);
    std::string tlsAccept = "127.0.0.1:" + std::to_string(FreePort());
    const char* tls[] = {"openssl", "s_server", "-WWW", "-accept", tlsAccept.c_str(), "-cert", certs.serverCert.c_str(),
                         "-key", certs.serverKey.c_str(), "-quiet", nullptr};
    pid_t tlsServer = Spawn(tls);
    // Gives both servers a second to start listening before the first request.
    usleep(1000000);

    Measure("HTTP", "http://127.0.0.1:" + httpPort + "/one.bin", certs.caCert, 1000);
    Measure("HTTPS", "https://localhost:" + tlsAccept.substr(tlsAccept.find(':') + 1) + "/one.bin", certs.caCert,
            1000);

    kill(httpServer, SIGTERM);
    kill(tlsServer, SIGTERM);
    // Reaps both children after the signal, so the folder they serve from is removed only once
    // they have exited.
    waitpid(httpServer, nullptr, 0);
    waitpid(tlsServer, nullptr, 0);
    int rc = system(("rm -rf " + dir).c_str());
    (void)rc;
    return 0;
}
