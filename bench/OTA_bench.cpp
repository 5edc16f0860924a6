// The firmware update's own path without the restart: download of a 16 MB
// image over HTTPS from the project's peer (tools/HttpPeer, its own process,
// loopback), the client's MD5 check, the second check, the mode and the
// swap over a stand-in program, the worker loop unthrottled. md5sum and
// sha256sum read the same file in the same run: MB/s and the ratios.
#include "../tests/support/TestCerts.h"
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/Args.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornController.h"
#include "core/VornCore.h"
#include "foundation/MD5.h"
#include "net/SimpleHTTPClient.h"
#include "services/OTA.h"
#include "services/OTAInstall.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a patterned image with its MD5 in a temporary folder and times how long the update code
// takes to fetch it from a local HTTPS peer and put it in place of a dummy program. main sets up
// certificates, endpoints file, worker and OTA state once, and all timed runs share them. Update
// clears what an earlier run left, starts the update and calls the worker in a loop until no HTTP
// client runs. The best of three runs is then set against the best of three for each checksum
// tool.
double NowS()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Folder above the one that holds this program; main must set it before StartPeer builds the
// peer's path from it.
std::string g_tools;

pid_t StartPeer(const std::string& file, const TestCerts& certs, uint16_t* port)
{
    return Bench_StartPeer(g_tools + "/HttpPeer", {file, certs.serverCert, certs.serverKey}, port);
}

// Seconds from the start to the installed program, 0 on failure.
double Update(const std::string& url, const uint8_t md5[16], const std::string& program, const std::string& image)
{
    {
        // Each run starts from a 10-byte script with no .old copy and no marker, so the size test
        // below cannot pass on an earlier run's result.
        FILE* f = fopen(program.c_str(), "wb");
        fputs("#!/bin/sh\n", f);
        fclose(f);
        chmod(program.c_str(), 0755);
        unlink((program + ".old").c_str());
        unlink(OTAINSTALL_MARKER_FILE);
    }
    // A nonzero deadline is read below as proof that the update got as far as asking for a
    // restart, so the earlier run's value must go.
    g_VornCore.rebootDeadline = 0;
    // Text still buffered here would otherwise end up in /dev/null with the log.
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    double start = NowS();
    int r = VornController_OTAStart(url.c_str(), md5);
    // The loop also ends when a transfer fails, so success is judged afterwards.
    while (r == 0 && SimpleHTTPClient_RunningCount() > 0)
        StateMachineWorker_Work(nullptr);
    double seconds = NowS() - start;
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    struct stat st;
    bool ok = r == 0 && g_VornCore.rebootDeadline != 0 && stat(program.c_str(), &st) == 0 &&
              (size_t)st.st_size == image.size();
    return ok ? seconds : 0;
}

// Includes the start of the shell and the tool; 0 means failure, which main leaves out of its best
// times.
double Tool(const std::string& cmd)
{
    double start = NowS();
    int rc = system(cmd.c_str());
    return rc == 0 ? NowS() - start : 0;
}

} // namespace

int main(int, char** argv)
{
    // Resolved before the chdir below, after which a relative argv[0] would no longer lead to the
    // program.
    char* self = realpath(argv[0], nullptr);
    std::string path = self != nullptr ? self : argv[0];
    free(self);
    g_tools = path.substr(0, path.rfind('/')) + "/..";
    char tmpl[] = "/tmp/vorn-otabench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
        return 1;
    std::string dir = tmpl;
    const size_t size = 16u * 1000 * 1000;
    std::string image(size, 0);
    // The cast keeps bits 24 to 31 of the product: i = 1 gives 158, i = 2 gives 60.
    for (size_t i = 0; i < size; i++)
        image[i] = (char)((i * 2654435761u) >> 24);
    FILE* f = fopen("image.bin", "wb");
    fwrite(image.data(), 1, size, f);
    fclose(f);
    uint8_t md5[16];
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, image.data(), size);
    MD5_Final(md5, &ctx);

    TestCerts certs;
    if (!certs.Make(dir)) {
        printf("OTA_bench: no TLS material (openssl missing)\n");
        return 1;
    }
    jansson_InitializeGlobal();
    f = fopen("endpoints.json", "w");
    fprintf(f, "{\"cabundle\": \"%s\"}", certs.caCert.c_str());
    fclose(f);
    Endpoints_Load(nullptr);
    StateMachineWorker_Initialize();
    const std::string program = dir + "/VornController";
    Args_SetProgramPath(program.c_str());
    OTA_Initialize();
    g_OTA->targetVersion = 132305;
    // The largest time value keeps the service's own next check from falling due during the runs.
    g_OTA->nextCheck = UINT64_MAX;

    double best = 0;
    for (int run = 0; run < 3; run++) {
        uint16_t port = 0;
        pid_t peer = StartPeer(dir + "/image.bin", certs, &port);
        double s = Update("https://localhost:" + std::to_string(port) + "/image.bin", md5, program, image);
        waitpid(peer, nullptr, 0);
        // Keeps the shortest good run: 4 s, a failure (0) and 3 s leave 3.
        if (s > 0 && (best == 0 || s < best))
            best = s;
    }
    double md5sum = 0, sha256sum = 0;
    for (int run = 0; run < 3; run++) {
        double a = Tool("md5sum " + dir + "/image.bin > /dev/null");
        double b = Tool("sha256sum " + dir + "/image.bin > /dev/null");
        if (a > 0 && (md5sum == 0 || a < md5sum))
            md5sum = a;
        if (b > 0 && (sha256sum == 0 || b < sha256sum))
            sha256sum = b;
    }
    // Decimal megabytes, so mb is 16 and a best time of 0.2 s gives 80 MB/s.
    const double mb = (double)size / 1e6;
    double ours = best > 0 ? mb / best : 0;
    printf("== OTA_bench\n");
    printf("%-52s %8.1f MB/s\n", "16 MB download, check and install over HTTPS", ours);
    printf("%-52s %8.1f MB/s  ratio %.3f\n", "  md5sum of the same file", md5sum > 0 ? mb / md5sum : 0,
           md5sum > 0 ? ours / (mb / md5sum) : 0);
    printf("%-52s %8.1f MB/s  ratio %.3f\n", "  sha256sum of the same file", sha256sum > 0 ? mb / sha256sum : 0,
           sha256sum > 0 ? ours / (mb / sha256sum) : 0);
    OTA_Dispose();
    SimpleHTTPClient_DisposeAll();
    StateMachineWorker_Dispose();
    int rc = system(("rm -rf " + dir).c_str());
    (void)rc;
    return 0;
}
