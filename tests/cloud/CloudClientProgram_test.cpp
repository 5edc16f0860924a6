// ctest-labels: native
// The running program in a scratch folder against tools/FakeCloud on a
// loopback port: heartbeats, "Discover" and a refused clear "Read" on
// "Core", the fake killed and restarted on the same port twice (the unit
// reconnects and keeps its descriptor count), random bytes on the socket,
// and a clean leak report at the end.
#include "core/VornController.h"
#include "services/WebHookVAPP.h"
#include "support/Loopback.h"
#include "support/ProgramChild.h"
#include "support/ProgramFixture.h"
#include "support/ProgramFiles.h"
#include "support/Processes.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using programfiles::DescriptorsOf;
using programfiles::HostHasDefaultRoute;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class CloudProgram : public ProgramFixture {
protected:
    // The fake on port (0: any); its port.
    uint16_t StartFake(uint16_t port, int round, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"--unit", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        if (port != 0) {
            args.push_back("--port");
            args.push_back(std::to_string(port));
        }
        std::string log = dir_ + "/fake/out" + std::to_string(round) + ".txt";
        return fake_.StartFakeCloud(dir_ + "/fake", args, log);
    }
};

} // namespace

TEST_F(CloudProgram, TheUnitServesTheCloudAndRidesOutItsRestarts)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    uint16_t port = StartFake(0, 0);
    ASSERT_NE(port, 0);
    FILE* f = fopen((dir_ + "/endpoints.json").c_str(), "we");
    ASSERT_NE(f, nullptr);
    fprintf(f, "{\"cloud\": \"127.0.0.1:%u\"}", (unsigned)port);
    fclose(f);
    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    EXPECT_EQ(Count(fake_.Output(), "badheartbeat"), 0u);

    ASSERT_TRUE(fake_.Send("request Discover {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 0 0 {\"code\":0,\"data\":{\"name\":\"KPX01\"")) << fake_.Output();
    ASSERT_TRUE(fake_.Send("request Read {\"file\":\"config.json\"}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 1 0 {\"code\":-1}")) << fake_.Output();
    ASSERT_TRUE(fake_.Send("senddata 1\n"));
    ASSERT_TRUE(fake_.WaitFor("data {\"network\": ", 15000)) << fake_.Output();
    int descriptors = DescriptorsOf(unit_.pid);
    ASSERT_GT(descriptors, 0);

    // Killed and restarted on the same port, twice: the unit reconnects,
    // its heartbeats resume, it holds no descriptor more than before.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        pid_t unitPid = unit_.pid;
        fake_.Kill();
        ASSERT_EQ(StartFake(port, round), port);
        ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ", 40000)) << fake_.Output() << unit_.Output();
        EXPECT_EQ(unit_.pid, unitPid);
        EXPECT_EQ(procs::StateOf(unitPid) != 'Z', true);
        // A descriptor opened for a while (a file being written, a client's
        // connection attempt, seconds long on a loaded machine) may be there
        // when looking; a leaked one stays.
        EXPECT_TRUE(procs::WaitUntil([&] { return DescriptorsOf(unit_.pid) <= descriptors; }, 15000))
            << DescriptorsOf(unit_.pid) << " descriptors, " << descriptors << " before";
    }

    // Random bytes, then a valid request: errors logged, the request served.
    ASSERT_TRUE(fake_.Send("garbage 65536\n"));
    ASSERT_TRUE(unit_.WaitFor("CRC", 10000));
    ASSERT_TRUE(fake_.Send("request Discover {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 0 0 {\"code\":0", 15000)) << fake_.Output();

    ASSERT_TRUE(unit_.Send("q"));
    int status = procs::WaitExit(unit_.pid, 20000);
    EXPECT_EQ(status, 0);
    if (status != -1)
        unit_.pid = 0;
    EXPECT_TRUE(unit_.WaitFor("Estimated leaked:     0 bytes\n", 5000)) << unit_.Output().substr(0, 4000);
}

// The cloud's signer (its public record placed in the unit's "certs") and
// an identity of no key each open an encrypted session: only the signer's
// requests are served, and their answers come back encrypted. A point of
// the point database then reports its value to the cloud.
TEST_F(CloudProgram, OnlyTheSignedSessionIsServedAndPointsReportToTheCloud)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    const std::string signer = "5e1f5e1f-0000-4000-8000-00000000c10d";
    const std::string room = "6c1b1b7e-3f0a-4f43-9d5e-0a1b2c3d4e5f";
    mkdir((dir_ + "/virtual").c_str(), 0755);
    mkdir((dir_ + "/apps").c_str(), 0755);
    mkdir((dir_ + "/apps/" + WEBHOOKVAPP_ID).c_str(), 0755);
    auto write = [](const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);   // key records hold NUL bytes
        fclose(f);
    };
    write(dir_ + "/virtual/" + room + ".webhook",
          "{\"id\": \"" + room + "\", \"name\": \"Room\", \"type\": \"device\", \"model\": \"webhook\", "
          "\"data\": {\"points\": [{\"name\": \"Temp\", \"unit\": \"C\", \"value\": \"FLOAT(21.5)\"}]}}");
    // The WebHook App, which serves these devices, on a port of its own.
    write(dir_ + "/apps/" + WEBHOOKVAPP_ID + "/config.json",
          "{\"version\": 1, \"enabled\": true, \"app\": {\"port\": " + std::to_string(Loopback_FreePort()) +
              ", \"bind\": \"127.0.0.1\"}}");
    uint16_t port = StartFake(0, 0, {"--signer", signer});
    ASSERT_NE(port, 0);
    // The fake writes it once the pair is made, after "listening".
    std::string record;
    procs::WaitUntil([&] { return !(record = procs::ReadFile(dir_ + "/fake/certs/" + signer + ".public")).empty(); },
                     20000);
    ASSERT_FALSE(record.empty()) << fake_.Output();
    write(dir_ + "/certs/" + signer + ".public", record);
    write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) + "\"}");
    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();

    // Answer texts in the fake's lines "answer I CRYPTO TEXT": 8 the answer
    // came AES-encrypted; 0 in clear.
    struct Step {
        const char* command;
        const char* answer;   // the start of the answer line
    };
    const Step steps[] = {
        {"request Read {}", "answer 0 0 {\"code\":-1}"},
        {"unsigned Read {}", "answer 1 8 {\"code\":-1}"},
        {"unsignedto STRING(VirtualDevice) model {\"cmd\":\"list\"}", "answer 2 8 {\"code\":-1}"},
        {"signed Read {}", "answer 3 8 {\"code\":0,\"data\":{"},
        {"signedto STRING(VirtualDevice) model {\"cmd\":\"list\"}",
         "answer 4 8 {\"code\":0,\"data\":[{\"type\":\"process\",\"model\":\"process\",\"name\":\"Process controller\"}"},
        {"signedto STRING(Services) list {}", "answer 5 8 {\"code\":0,\"data\":["},
        {"signedto STRING(VirtualDevice) heartbeat {}", "answer 6 8 {\"code\":0,\"data\":{\"status\":\"alive\"}}"},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(fake_.Send(std::string(step.command) + "\n"));
        ASSERT_TRUE(fake_.WaitFor(step.answer, 30000)) << step.command << "\n" << fake_.Output();
    }
    std::string out = fake_.Output();
    std::string read = out.substr(out.find("answer 3 8 "));
    read = read.substr(0, read.find('\n'));
    EXPECT_NE(read.find("\"name\":\"KPX01\""), std::string::npos) << read;
    // With a viewer, the point reports its value within seconds.
    EXPECT_TRUE(fake_.WaitFor("value {\"src\":\"" + room + ".Temp\",\"value\":\"FLOAT(21.5", 15000)) << fake_.Output();

    ASSERT_TRUE(unit_.Send("q"));
    int status = procs::WaitExit(unit_.pid, 20000);
    EXPECT_EQ(status, 0);
    if (status != -1)
        unit_.pid = 0;
    EXPECT_TRUE(unit_.WaitFor("Estimated leaked:     0 bytes\n", 5000)) << unit_.Output().substr(0, 4000);
}
