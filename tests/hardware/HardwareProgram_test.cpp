// ctest-labels: native
// The I/O board link end to end: the running program in a scratch folder
// with "board" at tools/BoardSim's link and "cloud" at tools/FakeCloud,
// whose signer the unit trusts (its key in "certs"). A simulator input
// shows in a signed "point" get on the device "IO", a signed "point" set on
// an output point moves the simulator's output; the simulator is killed and
// started again twice and both ways work again, with the program's
// descriptor count as before; 'q' leaks nothing.
#include "core/VornController.h"
#include "support/ProgramChild.h"
#include "support/ProgramFiles.h"
#include "support/ProgramFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using programfiles::HostHasDefaultRoute;
using programfiles::DescriptorsOf;

using Child = ProgramChild;

constexpr const char* kSigner = "5e5e5e5e-1111-4222-8333-555555555555";

class HardwareProgram : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        MakeFolder("sim");
    }
    void TearDown() override
    {
        sim_.Kill();
        ProgramFixture::TearDown();
    }
    bool StartSim(int round)
    {
        return sim_.Start(dir_ + "/sim", procs::BuildDir() + "/BoardSim", {"--link", dir_ + "/board"},
                          dir_ + "/sim/out" + std::to_string(round) + ".txt") &&
               sim_.WaitFor("BoardSim: slave", 10000);
    }
    // A signed request to the point database; the answer line, or "".
    std::string Point(const std::string& json)
    {
        size_t index = asked_++;
        if (!fake_.Send("signedto STRING(VirtualDevice) point " + json + "\n"))
            return "";
        std::string head = "answer " + std::to_string(index) + " ";
        if (!procs::WaitUntil([&] { return fake_.Output().find(head) != std::string::npos; }, 20000))
            return "";
        std::string out = fake_.Output();
        std::string line = out.substr(out.find(head));
        return line.substr(0, line.find('\n'));
    }
    // The point exists once the unit synchronised the peripheral's record
    // (values the board sent before that are dropped and sent again later).
    bool PointExists(const char* name)
    {
        for (int i = 0; i < 40; i++) {
            if (Point("{\"cmd\":\"get\",\"id\":\"" + id_ + "." + name + "\"}").find("\"code\":0") != std::string::npos)
                return true;
            usleep(500000);
        }
        return false;
    }
    // Sets the simulator's input and asks the point until it shows it.
    bool InputShows(const std::string& value)
    {
        if (!sim_.Send("set 2 " + value + "\n"))
            return false;
        for (int i = 0; i < 20; i++) {
            std::string answer = Point("{\"cmd\":\"get\",\"id\":\"" + id_ + ".DI1\"}");
            if (answer.find(value) != std::string::npos)
                return true;
            usleep(500000);
        }
        return false;
    }
    bool OutputMoves(const std::string& value)
    {
        std::string answer = Point("{\"cmd\":\"set\",\"id\":\"" + id_ + ".DO1\",\"value\":\"" + value + "\"}");
        return answer.find("\"code\":0") != std::string::npos && sim_.WaitFor("OUTPUT 3 DO1 " + value, 15000);
    }

    std::string id_;
    Child sim_;
    size_t asked_ = 0;
};

} // namespace

TEST_F(HardwareProgram, ValuesCrossBothWaysAndTheLinkReturnsAfterTheBoardRestarts)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    ASSERT_TRUE(StartSim(0)) << sim_.Output();
    unsigned port =
        fake_.StartFakeCloud(dir_ + "/fake", {"--unit", dir_, "--signer", kSigner}, dir_ + "/fake/out.txt", 20000);
    ASSERT_NE(port, 0u) << fake_.Output();
    ASSERT_TRUE(programfiles::TrustFakeSigner(dir_ + "/fake", dir_, kSigner, 20000)) << fake_.Output();
    FILE* f = fopen((dir_ + "/endpoints.json").c_str(), "we");
    ASSERT_NE(f, nullptr);
    fprintf(f, "{\"cloud\": \"127.0.0.1:%u\", \"board\": \"%s/board\"}", port, dir_.c_str());
    fclose(f);
    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(sim_.WaitFor("SYNCED", 60000)) << sim_.Output() << unit_.Output().substr(0, 20000);
    ASSERT_TRUE(procs::WaitUntil([&] { return access((dir_ + "/config.json").c_str(), F_OK) == 0; }, 5000));
    std::string config = procs::ReadFile(dir_ + "/config.json");
    size_t at = config.find("\"id\": \"");
    ASSERT_NE(at, std::string::npos) << config;
    id_ = config.substr(at + 7, 36);

    ASSERT_TRUE(PointExists("DI1")) << fake_.Output().substr(0, 8000);
    ASSERT_TRUE(PointExists("DO1"));
    ASSERT_TRUE(InputShows("BOOL(True)")) << sim_.Output();
    ASSERT_TRUE(OutputMoves("BOOL(True)")) << sim_.Output();
    // The count is taken after the first restart: by then the program's
    // other clients (time, key service, firmware list) have opened what they
    // keep, so what the board link's reopening leaves is all that can change.
    int descriptors = 0;
    for (int round = 1; round <= 3; round++) {
        sim_.Kill();
        ASSERT_TRUE(StartSim(round));
        ASSERT_TRUE(sim_.WaitFor("SYNCED", 30000)) << sim_.Output();
        std::string value = round % 2 == 1 ? "BOOL(False)" : "BOOL(True)";
        EXPECT_TRUE(InputShows(value)) << "round " << round;
        EXPECT_TRUE(OutputMoves(value)) << "round " << round << sim_.Output();
        if (round == 1) {
            descriptors = DescriptorsOf(unit_.pid);
            ASSERT_GT(descriptors, 0);
        } else {
            // A socket of another client may be open for a moment.
            EXPECT_TRUE(procs::WaitUntil([&] { return DescriptorsOf(unit_.pid) <= descriptors; }, 15000))
                << "round " << round << ": " << DescriptorsOf(unit_.pid) << " descriptors, " << descriptors << " before";
        }
    }

    ASSERT_TRUE(unit_.Send("q"));
    int status = procs::WaitExit(unit_.pid, 20000);
    EXPECT_EQ(status, 0);
    if (status != -1)
        unit_.pid = 0;
    EXPECT_TRUE(unit_.WaitFor("Estimated leaked:     0 bytes\n", 5000)) << unit_.Output().substr(0, 4000);
}
