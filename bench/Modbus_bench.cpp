// Register values per second that reach points through the whole Modbus
// path (libmodbus server <- engine <- supervisor <- master device <- point),
// for 1, 10 and 100 registers polled at interval 0, set beside a libmodbus
// client that reads the same registers from the same server, one request
// each, in the same run (counter "ratio" = ours / client's). A second
// benchmark stops 8 running engines and reports the longest single stall of
// the loop ("longest_stall_ms") and the whole stop.
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterRegistry.h"
#include "devices/ModbusVAPP.h"
#include "support/ModbusTestServer.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Length of each measured window. The engine and the plain client get one window each, so a pass
// takes at least 4 seconds plus the start of the engine.
constexpr double kSeconds = 2.0;

long g_values = 0;

// Stands in for the master's own message callback: it adds up the registers delivered, then
// forwards the message unchanged so that the values still travel on to the points and that work
// stays in the measured cost.
void CountingOnMessage(const ModbusDaemonHeader* header, const uint8_t* payload, void* user)
{
    // Bytes 4 and 5 hold the register count, high byte first: 0x00 0x64 adds 100. The length test
    // must come first, as a shorter payload has no byte 5.
    if (header->type == ModbusDaemonType_Value && header->length >= 6)
        g_values += ((payload[4] << 8) | payload[5]);
    ModbusMaster_OnMessage(header, payload, user);
}

// Cuts the path of the running program twice, at the file name and at its directory, so
// /b/bench/Modbus_bench leads to /b/ModbusDaemon. If the link can't be read, the bare name is
// returned.
std::string EnginePath()
{
    char self[4096] = {};
    // readlink writes no terminator. The zeroed buffer and the size less one guarantee a final
    // NUL.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "ModbusDaemon";
    std::string p = self;
    p = p.substr(0, p.rfind('/'));
    return p.substr(0, p.rfind('/')) + "/ModbusDaemon";
}

// Everything one pass needs, tied to its scope: a temporary working directory, a silenced stdout
// and the started modules. The constructor sets ok only when the last start succeeded, so check it
// before creating devices.
struct Bench {
    char folder[64] = "/tmp/vorn-modbus-bench-XXXXXX";
    char saved[4096] = {};
    ModbusVAPP app;
    bool ok = false;
    // -1 means stdout was never redirected, so the destructor leaves it alone.
    int savedOut = -1;

    Bench()
    {
        // The old directory is read before chdir so it can be restored, and mkdtemp replaces the X
        // characters in folder with the real name.
        if (getcwd(saved, sizeof saved) == nullptr || mkdtemp(folder) == nullptr || chdir(folder) != 0)
            return;
        // The log lines go nowhere while the benchmark runs.
        fflush(stdout);
        // The duplicate has to be taken before dup2 overwrites the descriptor, or the terminal
        // could not be given back.
        savedOut = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
        jansson_InitializeGlobal();
        StateMachineWorker_Initialize();
        VirtualManager_Initialize();
        memset(&app, 0, sizeof app);
        std::string engine = EnginePath();
        memcpy(app.daemonPath, engine.c_str(), engine.size() + 1);
        ok = ModbusVAPP_Start(&app) == 0;
    }
    ~Bench()
    {
        // Modules are stopped in the reverse order of their start.
        ModbusVAPP_Stop(&app, 0);
        VirtualManager_Dispose();
        StateMachineWorker_Dispose();
        // Flushed while stdout still points at /dev/null, otherwise buffered log lines would
        // appear on the restored output.
        fflush(stdout);
        if (savedOut >= 0) {
            dup2(savedOut, STDOUT_FILENO);
            close(savedOut);
        }
        // The folder is removed only once the process has left it.
        if (chdir(saved) == 0) {
            std::string cmd = std::string("rm -rf ") + folder;
            int r = system(cmd.c_str());
            (void)r;
        }
    }
    // Creates one master device with the given number of points, R0 upwards, where point i polls
    // Modbus address i at interval 0. The result stays null when no device was handed back, which
    // the caller tests.
    VirtualDevice* Master(int port, int registers, const char* name)
    {
        std::string points = "[";
        for (int i = 0; i < registers; i++)
            points += std::string(i ? "," : "") + "{\"name\": \"R" + std::to_string(i) +
                      "\", \"type\": 2, \"direction\": 1, \"poll_interval\": 0, \"modbus_address\": " + std::to_string(i) + "}";
        points += "]";
        std::string doc = std::string("{\"name\": \"") + name + "\", \"model\": \"MBS\", \"data\": {\"type\": \"master\", " +
                          "\"tcp_host\": \"127.0.0.1\", \"tcp_port\": " + std::to_string(port) + ", \"points\": " + points + "}}";
        json_error_t error;
        json_t* d = jansson_loads(doc.c_str(), 0, &error);
        VirtualDevice* device = nullptr;
        VirtualManager_CreateDevice("MBS", d, &device);
        jansson_decref(d);
        return device;
    }
};

// Steps the daemon until it is ready, sleeping 10 ms between steps, so it gives up after about 5
// seconds (500 steps) and returns false.
bool BringUp(ModbusDaemon* daemon)
{
    for (int i = 0; i < 500 && daemon->state != ModbusDaemonState_Ready; i++) {
        ModbusDaemon_Work(daemon, 0);
        usleep(10000);
    }
    return daemon->state == ModbusDaemonState_Ready;
}

void BM_Modbus_ValuesToPoints(benchmark::State& state)
{
    int registers = (int)state.range(0);
    ModbusTestServer server;
    if (!server.Start()) {
        state.SkipWithError("no server");
        return;
    }
    double ours = 0, client = 0;
    for (auto _ : state) {
        Bench bench;
        if (!bench.ok || bench.Master(server.port(), registers, "Meter") == nullptr) {
            state.SkipWithError("no device");
            return;
        }
        ModbusMaster* line = g_ModbusMasterRegistry->masters[0];
        // Replaced before the engine is brought up, so no message passes the counter by.
        line->daemon.onMessage = CountingOnMessage;
        if (!BringUp(&line->daemon)) {
            state.SkipWithError("engine not ready");
            return;
        }
        // Values that arrived during start-up are thrown away; only the window below counts.
        g_values = 0;
        auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < kSeconds)
            ModbusDaemon_Work(&line->daemon, 0);
        // Divides by the time really elapsed, because the last step can run past the 2 seconds.
        ours = (double)g_values / std::chrono::duration<double>(Clock::now() - start).count();

        modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port());
        if (ctx == nullptr || modbus_connect(ctx) != 0) {
            state.SkipWithError("client not connected");
            return;
        }
        long n = 0;
        uint16_t v = 0;
        start = Clock::now();
        // The clock is checked only between full sweeps, so with 100 registers up to 100 requests
        // finish after the limit. Failed reads add nothing.
        while (std::chrono::duration<double>(Clock::now() - start).count() < kSeconds)
            for (int a = 0; a < registers; a++)
                n += modbus_read_registers(ctx, a, 1, &v) == 1 ? 1 : 0;
        client = (double)n / std::chrono::duration<double>(Clock::now() - start).count();
        modbus_close(ctx);
        modbus_free(ctx);
    }
    state.counters["values_per_s"] = ours;
    state.counters["client_per_s"] = client;
    state.counters["ratio"] = client > 0 ? ours / client : 0;
}
// One iteration only, as the time windows are inside the loop body and the counters keep the
// figures of the last pass.
BENCHMARK(BM_Modbus_ValuesToPoints)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Modbus_StopEightEngines(benchmark::State& state)
{
    ModbusTestServer server;
    if (!server.Start()) {
        state.SkipWithError("no server");
        return;
    }
    double longest = 0, total = 0;
    for (auto _ : state) {
        Bench bench;
        // Eight lines: the same server under eight names.
        const char* hosts[8] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};
        for (int i = 0; i < 8; i++) {
            std::string doc = std::string("{\"name\": \"L") + std::to_string(i) +
                              "\", \"model\": \"MBS\", \"data\": {\"type\": \"master\", \"tcp_host\": \"" + hosts[i] +
                              "\", \"tcp_port\": " + std::to_string(server.port()) + ", \"points\": []}}";
            json_error_t error;
            json_t* d = jansson_loads(doc.c_str(), 0, &error);
            VirtualManager_CreateDevice("MBS", d, nullptr);
            jansson_decref(d);
        }
        // Engines are brought up one after another before the clock starts, so start-up is not
        // part of the stop time.
        for (int i = 0; i < g_ModbusMasterRegistry->count; i++)
            BringUp(&g_ModbusMasterRegistry->masters[i]->daemon);
        auto all = Clock::now();
        // Walks all slots rather than the first count entries, and skips the empty ones.
        for (int i = 0; i < MODBUSMASTERREGISTRY_MASTERS; i++) {
            ModbusMaster* m = g_ModbusMasterRegistry->masters[i];
            if (m == nullptr)
                continue;
            // Each dispose is timed alone, since it blocks the calling loop for that long. With
            // stops of 3, 9 and 4 ms the longest stall is 9, while the total covers them all.
            auto one = Clock::now();
            ModbusDaemon_Dispose(&m->daemon);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - one).count();
            longest = ms > longest ? ms : longest;
        }
        total = std::chrono::duration<double, std::milli>(Clock::now() - all).count();
    }
    state.counters["longest_stall_ms"] = longest;
    state.counters["all_eight_ms"] = total;
}
BENCHMARK(BM_Modbus_StopEightEngines)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
