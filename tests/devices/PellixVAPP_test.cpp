// ctest-labels: native
// The program with its Pellix App: started in a scratch folder with
// port=<pty slave>, this test plays two field devices on the master end,
// A (a read-only peripheral) and B (a writable one), whose "Output" points
// are connected in the point database. Switching A reaches B.
#include "PellixPeer.h"
#include "core/VornController.h"
#include "support/Processes.h"
#include "support/PtyPair.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>

namespace {

std::string FileText(uint16_t index)
{
    return "{\"version\": 1, \"type\": \"master\", \"function\": \"STRING(Light)\", \"channel\": \"UI8(1)\", "
           "\"power\": 1, \"remote\": \"" +
           std::string(ComValue_ToString(&(const ComValue&)PellixPeer::Value(PellixPeer::DeviceId(index)))) +
           "\", \"peripherals\": []}";
}

// The point-database id of a Pellix device: the name-based UUID of its
// remote's text.
std::string VirtualId(uint16_t index)
{
    ComValue v = PellixPeer::Value(PellixPeer::DeviceId(index));
    uuid id;
    uuid_GenerateHash(&id, ComValue_ToString(&v));
    return id.text;
}

class PellixProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(field_.ok());
        // Held raw by the test as well, so the program's closing of the
        // port on a link time-out never hangs the pty up.
        ASSERT_GE(field_.OpenSlave(), 0);
        mkdir((dir_ + "/Pellix").c_str(), 0755);
        mkdir((dir_ + "/virtual").c_str(), 0755);
        for (uint16_t i = 1; i <= 2; i++) {
            ComValue v = PellixPeer::Value(PellixPeer::DeviceId(i));
            std::ofstream(dir_ + "/Pellix/" + ComValue_ToString(&v) + ".json") << FileText(i);
        }
        std::ofstream(dir_ + "/virtual/" + VirtualId(1) + ".process")
            << "{\"id\": \"" << VirtualId(1) << "\", \"name\": \"A\", \"type\": \"process\", \"model\": \"process\", "
            << "\"data\": {}, \"connections\": [\"Output>" << VirtualId(2) << ".Output\"], \"values\": {}}";

        console_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(console_, 0);
        ASSERT_EQ(grantpt(console_), 0);
        ASSERT_EQ(unlockpt(console_), 0);
        std::string slave = ptsname(console_);
        std::string program = procs::BuildDir() + "/VornController";
        std::string port = "port=" + field_.slavePath();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0 || chdir(dir_.c_str()) != 0)
                _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            procs::CloseInheritedDescriptors();
            execl(program.c_str(), "VornController", port.c_str(), (char*)nullptr);
            _exit(127);
        }
        fcntl(console_, F_SETFL, fcntl(console_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        procs::KillIfChildOf(pid_, getpid());
        if (console_ >= 0)
            close(console_);
        procs::RemoveTree(dir_);
    }
    void Drain()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(console_, buf, sizeof buf)) > 0)
            out_.append(buf, (size_t)n);
    }
    // Works the field side for up to ms or until done() holds.
    bool RunUntil(const std::function<bool()>& done, uint64_t ms)
    {
        uint64_t end = procs::NowMS() + ms;
        while (procs::NowMS() < end) {
            peer_.Work(procs::NowMS());
            Drain();
            if (done())
                return true;
            pollfd p[2] = {{field_.master(), POLLIN, 0}, {console_, POLLIN, 0}};
            poll(p, 2, 5);
        }
        return false;
    }

    std::string dir_;
    PtyPair field_;
    PellixPeer peer_{field_.master()};
    int console_ = -1;
    pid_t pid_ = 0;
    std::string out_;
};

bool HostHasDefaultRoute()
{
    uint8_t mac[6];
    return get_mac_default_route(mac) == 0;
}

TEST_F(PellixProgramTest, SwitchingAReachesBAndIsSaved)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    ComValue none;
    ComValue_Clear(&none);
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetUInt8(&channel, 1);
    int a = peer_.AddDevice(PellixPeer::Value(PellixPeer::DeviceId(1)), PellixPeer::Text("Light"), channel);
    int b = peer_.AddDevice(PellixPeer::Value(PellixPeer::DeviceId(2)), PellixPeer::Text("Light"), channel);
    ComID idA = PellixPeer::PeripheralId(1, false);
    ComID idB = PellixPeer::PeripheralId(2, true);
    ASSERT_TRUE(RunUntil([&] { return out_.find("VirtualManager_Initialize: 0") != std::string::npos; }, 20000))
        << out_;
    // Both devices introduce their peripheral, off.
    uint64_t nextIntro = 0;
    ASSERT_TRUE(RunUntil(
        [&] {
            if (procs::NowMS() >= nextIntro) {
                nextIntro = procs::NowMS() + 1000;
                peer_.SendPeripheral(a, none, idA, PellixPeer::Bool(0), none);
                peer_.SendPeripheral(b, none, idB, PellixPeer::Bool(0), none);
            }
            return out_.find("Peripheral message received: " + std::string(ComID_ToString(&idB))) !=
                   std::string::npos;
        },
        15000))
        << out_;
    EXPECT_NE(out_.find("Pellix_Load"), std::string::npos);
    // A switches on: within seconds the controller sends BOOL(1) to B.
    peer_.received.clear();
    uint64_t nextA = 0;
    auto bOn = [&] {
        if (procs::NowMS() >= nextA) {
            nextA = procs::NowMS() + 1000;
            peer_.SendPeripheral(a, none, idA, PellixPeer::Bool(1), none);
        }
        for (const PellixPeerMessage& m : peer_.Received("Peripheral")) {
            ComID id;
            if (m.device == b && m.body.size() >= 21 && ComID_Unpack(m.body.data() + 1, &id) == 1 &&
                ComID_Compare(&id, &idB) && m.body[19] == 0x09 && m.body[20] == 0x01)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(RunUntil(bOn, 10000)) << out_;
    // B takes it and answers with equal values; its point value is saved.
    peer_.SendPeripheral(b, none, idB, PellixPeer::Bool(1), PellixPeer::Bool(1));
    std::string bFile = dir_ + "/virtual/" + VirtualId(2) + ".process";
    EXPECT_TRUE(RunUntil([&] { return procs::ReadFile(bFile).find("\"Output\": \"BOOL(True)\"") != std::string::npos; },
                         20000))
        << procs::ReadFile(bFile);
    char q = 'q';
    ASSERT_EQ(write(console_, &q, 1), 1);
    EXPECT_TRUE(RunUntil([&] { return out_.find("Estimated leaked:") != std::string::npos; }, 15000)) << out_;
    RunUntil([&] { return out_.find(" bytes") != std::string::npos; }, 1000);
    EXPECT_NE(out_.find("Estimated leaked:     0 bytes"), std::string::npos) << out_.substr(out_.size() > 3000 ? out_.size() - 3000 : 0);
    EXPECT_EQ(procs::WaitExit(pid_, 10000), 0);
    pid_ = 0;
}

}   // namespace
