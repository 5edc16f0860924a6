// A 50 MB DOWNLOAD with its MD5 over loopback, from the project's peer
// (tools/HttpPeer: HTTP with Content-Length) and from openssl s_server -WWW
// (HTTPS, the close ends the body), the worker loop unthrottled; curl -s -o
// fetches the same file from the same kind of server in the same run. Then
// the rate the program itself sees (the throttled loop, one piece per pass)
// on 5 MB, and the longest worker step. Figures as MB/s and ratios.
#include "../tests/support/TestCerts.h"
#include "BenchSupport.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/MD5.h"
#include "net/SimpleHTTPClient.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double NowS()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string g_dir;
std::string g_tools;

struct Done {
    int calls = 0;
    int error = -1;
    int code = 0;
};

void OnDone(void* user, int error, SimpleHTTPClient* client)
{
    Done* d = (Done*)user;
    d->calls++;
    d->error = error;
    d->code = client->code;
}

// Our client: seconds for the download, 0 on failure; longest step in ms.
double Download(const std::string& url, const std::string& target, const uint8_t md5[16], bool throttled,
                double* longestMS)
{
    StateMachineWorker_Initialize();
    if (throttled)
        StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    Done d;
    SimpleHTTPClient_Config c = {};
    snprintf(c.url, sizeof(c.url), "%s", url.c_str());
    snprintf(c.localFile, sizeof(c.localFile), "%s", target.c_str());
    memcpy(c.md5, md5, 16);
    c.user = &d;
    c.callback = OnDone;
    c.timeout = 20000;
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1); // the client's log lines
    double start = NowS();
    *longestMS = 0;
    SimpleHTTPClient_DOWNLOAD(&c);
    while (SimpleHTTPClient_RunningCount() > 0) {
        double s = NowS();
        StateMachineWorker_Work(nullptr);
        double took = (NowS() - s) * 1000;
        if (took > *longestMS)
            *longestMS = took;
    }
    double seconds = NowS() - start;
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    StateMachineWorker_Dispose();
    return d.error == 0 ? seconds : 0;
}

// The project's peer as its own process: it serves one request. Gives its pid and port.
pid_t StartPeer(const std::string& file, uint16_t* port)
{
    return Bench_StartPeer(g_tools + "/HttpPeer", {file}, port);
}

double Curl(const std::string& url, const std::string& extra)
{
    std::string cmd = "curl -s -o " + g_dir + "/curl.out " + extra + " " + url;
    double start = NowS();
    int rc = system(cmd.c_str());
    return rc == 0 ? NowS() - start : 0;
}

void Row(const char* what, double mb, double ours, double theirs)
{
    double a = ours > 0 ? mb / ours : 0, b = theirs > 0 ? mb / theirs : 0;
    printf("%-44s ours %8.1f MB/s  curl %8.1f MB/s  ratio %.3f\n", what, a, b, b > 0 ? a / b : 0);
}

} // namespace

int main(int, char** argv)
{
    char* self = realpath(argv[0], nullptr);
    std::string path = self != nullptr ? self : argv[0];
    free(self);
    g_tools = path.substr(0, path.rfind('/')) + "/..";
    char tmpl[] = "/tmp/vorn-httpbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_dir = tmpl;
    if (chdir(g_dir.c_str()) != 0)
        return 1;
    const size_t big = 50u * 1000 * 1000, small = 5u * 1000 * 1000;
    std::string body(big, 0);
    for (size_t i = 0; i < big; i++)
        body[i] = (char)((i * 2654435761u) >> 24);
    FILE* f = fopen("big.bin", "wb");
    fwrite(body.data(), 1, big, f);
    fclose(f);
    f = fopen("small.bin", "wb");
    fwrite(body.data(), 1, small, f);
    fclose(f);
    uint8_t md5Big[16], md5Small[16];
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, body.data(), big);
    MD5_Final(md5Big, &ctx);
    MD5_Init(&ctx);
    MD5_Update(&ctx, body.data(), small);
    MD5_Final(md5Small, &ctx);
    double longest = 0;

    // HTTP from the project's peer.
    uint16_t port = 0;
    pid_t peer = StartPeer(g_dir + "/big.bin", &port);
    double ours = Download("http://127.0.0.1:" + std::to_string(port) + "/big.bin", "got.bin", md5Big, false, &longest);
    waitpid(peer, nullptr, 0);
    double longestHttp = longest;
    peer = StartPeer(g_dir + "/big.bin", &port);
    double theirs = Curl("http://127.0.0.1:" + std::to_string(port) + "/big.bin", "");
    waitpid(peer, nullptr, 0);
    printf("== HTTPClient_bench\n");
    Row("50 MB HTTP from HttpPeer, unthrottled", 50, ours, theirs);
    printf("%-44s %.2f ms\n", "  longest worker step", longestHttp);

    // HTTPS from openssl s_server -WWW.
    TestCerts certs;
    if (certs.Make(g_dir)) {
        FILE* e = fopen("endpoints.json", "w");
        fprintf(e, "{\"cabundle\": \"%s\"}", certs.caCert.c_str());
        fclose(e);
        Endpoints_Load(nullptr);
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof(a);
        bind(probe, (struct sockaddr*)&a, sizeof(a));
        getsockname(probe, (struct sockaddr*)&a, &l);
        uint16_t tlsPort = ntohs(a.sin_port);
        close(probe);
        pid_t server = fork();
        if (server == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string accept = "127.0.0.1:" + std::to_string(tlsPort);
            execlp("openssl", "openssl", "s_server", "-WWW", "-accept", accept.c_str(), "-cert",
                   certs.serverCert.c_str(), "-key", certs.serverKey.c_str(), "-quiet", (char*)nullptr);
            _exit(127);
        }
        usleep(500000);
        std::string url = "https://localhost:" + std::to_string(tlsPort) + "/big.bin";
        ours = Download(url, "got-tls.bin", md5Big, false, &longest);
        double longestTls = longest;
        theirs = Curl(url, "--cacert " + certs.caCert);
        Row("50 MB HTTPS from openssl s_server -WWW", 50, ours, theirs);
        printf("%-44s %.2f ms\n", "  longest worker step", longestTls);
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }

    // As the program runs it: the throttled loop, one piece per pass.
    peer = StartPeer(g_dir + "/small.bin", &port);
    ours = Download("http://127.0.0.1:" + std::to_string(port) + "/small.bin", "got-small.bin", md5Small, true,
                    &longest);
    waitpid(peer, nullptr, 0);
    printf("%-44s ours %8.1f MB/s  longest step %.2f ms\n", "5 MB HTTP, throttled loop (program)",
           ours > 0 ? 5 / ours : 0, longest);
    int rc = system(("rm -rf " + g_dir).c_str());
    (void)rc;
    return 0;
}
