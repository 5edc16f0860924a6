// ctest-labels: native
// The program copied into a scratch folder against tools/FakeCloud and the
// HTTPS peer tools/HttpPeer (test CA): the firmware-update and shell
// sessions refuse what the fake sends unsigned; through the fake's signed,
// encrypted session a "start" installs a copy of the program, which runs
// after the restart and confirms itself, and an image that does not
// execute ends in the old program again; a shell command is answered
// encrypted and a slow one ends after 8 s while the heartbeat keeps its
// beat and other requests are answered. In daemon mode a new program whose
// workers keep dying (a network namespace without a default route: each
// worker ends at start) is taken back by the supervisor at its third
// replaced worker.
#include "core/VornController.h"
#include "foundation/MD5.h"
#include "support/ProgramChild.h"
#include "support/ProgramFiles.h"
#include "support/Processes.h"
#include "support/TestCerts.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using programfiles::Exists;
using programfiles::HostHasDefaultRoute;
using programfiles::Read;
using programfiles::Write;

std::string Marker(uint32_t version, const std::string& image)
{
    return "{\"version\": " + std::to_string(version) + ", \"md5\": \"" +
           MD5_HashToString(image.data(), image.size()) + "\"}\n";
}

// Every descendant that became our child, and its children, killed.
void KillDescendants()
{
    for (int round = 0; round < 5; round++) {
        for (pid_t child : procs::ChildrenOf(getpid())) {
            for (pid_t grandchild : procs::ChildrenOf(child))
                procs::KillIfChildOf(grandchild, child);
            procs::KillIfChildOf(child, getpid());
        }
        procs::ReapEnded();
        usleep(50000);
    }
}

class OTAProgram : public ::testing::Test {
protected:
    static constexpr const char* kSigner = "5a5a5a5a-0000-4000-8000-0000000007a0";
    void SetUp() override
    {
        procs::BecomeSubreaper();
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        mkdir((dir_ + "/fake").c_str(), 0700);
        real_ = Read(procs::BuildDir() + "/VornController");
        ASSERT_GT(real_.size(), 1000u);
        program_ = dir_ + "/VornController";
        Write(program_, real_, 0755);
    }
    void TearDown() override
    {
        unit_.Kill();
        fake_.Kill();
        peer_.Kill();
        KillDescendants();
        procs::RemoveTree(dir_);
    }
    // The HTTPS peer serving file (one exchange) as its own process; its port.
    uint16_t StartImagePeer(const std::string& file)
    {
        mkdir((dir_ + "/tls").c_str(), 0700);
        if (!certs_.Make(dir_ + "/tls"))
            return 0;
        if (!peer_.Start(dir_ + "/tls", procs::BuildDir() + "/HttpPeer", {file, certs_.serverCert, certs_.serverKey},
                         dir_ + "/tls/peer.txt"))
            return 0;
        if (!peer_.WaitFor("port ", 10000))
            return 0;
        std::string out = peer_.Output();
        return (uint16_t)atoi(out.c_str() + out.find("port ") + 5);
    }
    // The fake cloud with its signer, whose public key the unit is given in
    // "certs" (it then trusts what the signer sends over its session).
    uint16_t StartFake()
    {
        uint16_t port = fake_.StartFakeCloud(dir_ + "/fake", {"--unit", dir_, "--signer", kSigner}, dir_ + "/fake/out.txt");
        return port != 0 && programfiles::TrustFakeSigner(dir_ + "/fake", dir_, kSigner) ? port : 0;
    }
    // The new program did not run: the old one is back in its place with
    // nothing of the install left, and the version is kept from being
    // fetched again.
    void ExpectPreviousProgramBack(uint32_t version)
    {
        std::string out = unit_.Output();
        EXPECT_NE(out.find("the new program did not execute; the previous program is back in place"),
                  std::string::npos)
            << out;
        EXPECT_EQ(Read(program_), real_);
        EXPECT_FALSE(Exists(program_ + ".old"));
        EXPECT_FALSE(Exists(dir_ + "/firmware.install"));
        EXPECT_EQ(Read(dir_ + "/firmware.skip"), "{\"version\": " + std::to_string(version) + "}\n");
    }
    // 'q' to the unit: it ends with status 0 within 20 s (and is not
    // killed after); with leakReport its exit report shows nothing leaked.
    void QuitUnit(bool leakReport)
    {
        ASSERT_TRUE(unit_.Send("q"));
        int status = procs::WaitExit(unit_.pid, 20000);
        EXPECT_EQ(status, 0);
        if (status != -1)
            unit_.pid = 0;
        if (leakReport) {
            EXPECT_TRUE(unit_.WaitFor("Estimated leaked:     0 bytes\n", 5000)) << unit_.Output().substr(0, 4000);
        }
    }
    std::string dir_, real_, program_;
    ProgramChild fake_, unit_, peer_;
    TestCerts certs_;
};

} // namespace

TEST_F(OTAProgram, UnsignedStartAndRunAreRefused)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    mkdir((dir_ + "/certs").c_str(), 0700); // not a first start
    // The firmware endpoint: a listener that counts who comes.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    ASSERT_EQ(bind(listener, (struct sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, (struct sockaddr*)&a, &length), 0);
    uint16_t port = StartFake();
    ASSERT_NE(port, 0);
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) +
                                        "\", \"firmware\": \"https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                        "\"}");
    ASSERT_TRUE(unit_.Start(dir_, program_, {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(fake_.Send("request Hardware {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 0 0 {\"code\":0,")) << fake_.Output();
    EXPECT_NE(fake_.Output().find("\"ota\":true"), std::string::npos) << fake_.Output();
    const std::string config = Read(dir_ + "/config.json");

    ASSERT_TRUE(fake_.Send("requestto STRING(OTA) start {\"version\":132305,\"hash\":\"" +
                           std::string(MD5_HashToString(real_.data(), real_.size())) + "\"}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 1 0 {\"code\":-1}")) << fake_.Output();
    ASSERT_TRUE(fake_.Send("requestto STRING(BASH) run {\"cmd\":\"touch touched-by-the-cloud\"}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 2 0 {\"code\":-1}")) << fake_.Output();
    ASSERT_TRUE(fake_.Send("requestto STRING(OTA) status {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 3 0 {\"code\":-1}")) << fake_.Output();
    usleep(500000);
    EXPECT_FALSE(Exists(dir_ + "/touched-by-the-cloud"));
    EXPECT_EQ(Read(dir_ + "/config.json"), config);
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "no image was asked for";
    close(listener);
    EXPECT_FALSE(Exists(program_ + ".new"));
    EXPECT_EQ(Read(program_), real_);
    std::string out = unit_.Output();
    EXPECT_NE(out.find("OTA_JSONMessageReceived: Message not decrypted!"), std::string::npos);
    EXPECT_NE(out.find("Bash: Received message not decrypted!"), std::string::npos);
    EXPECT_EQ(out.find("touched-by-the-cloud"), std::string::npos) << "the command is in no log line";

    QuitUnit(true);
}

TEST_F(OTAProgram, AnImageThatDoesNotExecuteIsTakenBackByTheRestart)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    // No "certs": a first start, which restarts itself after 30 s. Its
    // cloud link goes to a port where nothing listens, not to the default
    // 127.0.0.1:8080, where another test's unit may serve its webhooks.
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:1\"}");
    ASSERT_TRUE(unit_.Start(dir_, program_, {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(unit_.WaitFor("VornController_Init")) << unit_.Output();
    // As an install leaves it: random bytes in place, the old file kept, the marker.
    std::string image(100000, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (char)((i * 2654435761u) >> 13);
    Write(program_ + ".tmp", image, 0755);
    ASSERT_EQ(rename((program_ + ".tmp").c_str(), program_.c_str()), 0);
    Write(program_ + ".old", real_, 0755);
    Write(dir_ + "/firmware.install", Marker(132305, image));

    ASSERT_TRUE(unit_.WaitFor("Rebooting now...", 45000)) << unit_.Output();
    ASSERT_TRUE(unit_.WaitFor("VornController_Init", 20000, 2)) << unit_.Output();
    ExpectPreviousProgramBack(132305);
    QuitUnit(false);
}

TEST_F(OTAProgram, TheSupervisorTakesBackAProgramWhoseWorkersKeepDying)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    mkdir((dir_ + "/certs").c_str(), 0700);
    const std::string old = real_ + "the previous program";
    Write(program_ + ".old", old, 0755);
    Write(dir_ + "/firmware.install", Marker(132305, real_));
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:1\"}");
    const uint64_t started = procs::NowMS();
    ASSERT_TRUE(unit_.Start(dir_, program_, {"daemon"}, dir_ + "/unit.txt", false, true));
    // The starter exits at once; the supervisor carries on as our child.
    int status = procs::WaitExit(unit_.pid, 10000);
    EXPECT_EQ(status, 0);
    unit_.pid = 0;
    ASSERT_TRUE(procs::WaitUntil([&] { return Read(program_) == old; }, 60000)) << unit_.Output();
    EXPECT_GE(procs::NowMS() - started, 25000u) << "three heartbeat time-outs of 10 s";
    std::string out = unit_.Output();
    EXPECT_NE(out.find("worker 3 of version 132305 replaced"), std::string::npos) << out;
    EXPECT_NE(out.find("the new program's workers kept failing; the previous program is back in place"),
              std::string::npos)
        << out;
    EXPECT_FALSE(Exists(program_ + ".old"));
    EXPECT_FALSE(Exists(dir_ + "/firmware.install"));
    EXPECT_EQ(Read(dir_ + "/firmware.skip"), "{\"version\": 132305}\n");
}

TEST_F(OTAProgram, ASignedStartInstallsTheImageRestartsAndConfirmsIt)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    mkdir((dir_ + "/certs").c_str(), 0700);
    // The image: a copy of the program itself.
    Write(dir_ + "/image.bin", real_);
    uint16_t https = StartImagePeer(dir_ + "/image.bin");
    ASSERT_NE(https, 0) << peer_.Output();
    uint16_t port = StartFake();
    ASSERT_NE(port, 0);
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) +
                                        "\", \"firmware\": \"https://localhost:" + std::to_string(https) +
                                        "\", \"cabundle\": \"" + certs_.caCert + "\"}");
    ASSERT_TRUE(unit_.Start(dir_, program_, {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(fake_.Send("signedto STRING(OTA) start {\"version\":132305,\"hash\":\"" +
                           std::string(MD5_HashToString(real_.data(), real_.size())) + "\"}\n"));
    ASSERT_TRUE(fake_.WaitFor(" 8 {\"code\":0,\"data\":{\"status\":\"ok\"}}")) << fake_.Output();
    ASSERT_TRUE(unit_.WaitFor("Rebooting now...", 30000)) << unit_.Output();
    EXPECT_NE(unit_.Output().find("/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable/132305.bin"),
              std::string::npos);
    ASSERT_TRUE(unit_.WaitFor("VornController_Init", 20000, 2)) << unit_.Output();
    // Up and answered by the cloud: the old file and the marker go.
    ASSERT_TRUE(procs::WaitUntil([&] { return !Exists(program_ + ".old") && !Exists(dir_ + "/firmware.install"); },
                                 30000))
        << unit_.Output();
    EXPECT_EQ(Read(program_), real_);
    std::string out = unit_.Output();
    EXPECT_NE(out.find("version 132305 installed"), std::string::npos) << out;
    EXPECT_NE(out.find("installed as version 132305, the program reports 132304"), std::string::npos) << out;
    EXPECT_EQ(Read(dir_ + "/firmware.skip"), "{\"version\": 132305}\n") << "not fetched again";
    EXPECT_NE(Read(dir_ + "/config.json").find("132305"), std::string::npos);
    QuitUnit(true);
}

TEST_F(OTAProgram, ASignedShellCommandIsAnsweredEncryptedAndASlowOneEndsAfterEightSeconds)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    mkdir((dir_ + "/certs").c_str(), 0700);
    uint16_t port = StartFake();
    ASSERT_NE(port, 0);
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) + "\"}");
    ASSERT_TRUE(unit_.Start(dir_, program_, {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(fake_.Send("signedto STRING(BASH) run {\"cmd\":\"echo hi\"}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 0 8 {\"code\":0,\"data\":{\"status\":\"ok\",\"output\":\"hi\\n\"}}"))
        << fake_.Output() << unit_.Output();
    const pid_t pid = unit_.pid;
    const std::string before = fake_.Output();
    size_t beats = 0;
    for (size_t at = before.find("heartbeat "); at != std::string::npos; at = before.find("heartbeat ", at + 1))
        beats++;
    // The cloud waits longer than the shell's limit.
    ASSERT_TRUE(fake_.Send("timeout 20000\n"));
    const uint64_t sent = procs::NowMS();
    ASSERT_TRUE(fake_.Send("signedto STRING(BASH) run {\"cmd\":\"sleep 60\"}\n"));
    usleep(300000);
    ASSERT_TRUE(fake_.Send("request Discover {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 2 ", 3000)) << "answered at once, the command still running\n" << fake_.Output();
    EXPECT_EQ(fake_.Output().find("answer 1 "), std::string::npos);
    ASSERT_TRUE(fake_.WaitFor("answer 1 8 {\"code\":1,\"data\":{\"error\":\"Command timed out\"}}", 15000))
        << fake_.Output();
    const uint64_t took = procs::NowMS() - sent;
    EXPECT_GE(took, 7500u);
    EXPECT_LE(took, 11000u);
    // The heartbeat kept its beat meanwhile.
    ASSERT_TRUE(fake_.WaitFor("heartbeat " + std::to_string(beats + 1) + " ", 12000)) << fake_.Output();
    EXPECT_EQ(unit_.pid, pid);
    EXPECT_NE(procs::StateOf(pid), 'Z');
    EXPECT_EQ(unit_.Output().find("sleep 60"), std::string::npos);
    QuitUnit(true);
}

TEST_F(OTAProgram, ASignedStartOfAnImageThatDoesNotExecuteEndsInTheOldProgram)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    mkdir((dir_ + "/certs").c_str(), 0700);
    std::string image(200000, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (char)((i * 2654435761u) >> 11);
    Write(dir_ + "/image.bin", image);
    uint16_t https = StartImagePeer(dir_ + "/image.bin");
    ASSERT_NE(https, 0) << peer_.Output();
    uint16_t port = StartFake();
    ASSERT_NE(port, 0);
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) +
                                        "\", \"firmware\": \"https://localhost:" + std::to_string(https) +
                                        "\", \"cabundle\": \"" + certs_.caCert + "\"}");
    ASSERT_TRUE(unit_.Start(dir_, program_, {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(fake_.Send("signedto STRING(OTA) start {\"version\":132306,\"hash\":\"" +
                           std::string(MD5_HashToString(image.data(), image.size())) + "\"}\n"));
    ASSERT_TRUE(fake_.WaitFor(" 8 {\"code\":0,\"data\":{\"status\":\"ok\"}}")) << fake_.Output();
    ASSERT_TRUE(unit_.WaitFor("Rebooting now...", 30000)) << unit_.Output();
    ASSERT_TRUE(unit_.WaitFor("VornController_Init", 20000, 2)) << unit_.Output();
    ExpectPreviousProgramBack(132306);
    QuitUnit(false);
}

TEST_F(OTAProgram, InDaemonModeASlowShellCommandLeavesTheWorkerInPlace)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    uint16_t port = StartFake();
    ASSERT_NE(port, 0);
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) + "\"}");
    ASSERT_TRUE(unit_.Start(dir_, program_, {"daemon"}, dir_ + "/unit.txt"));
    int status = procs::WaitExit(unit_.pid, 10000);
    EXPECT_EQ(status, 0) << "the starter exits at once";
    unit_.pid = 0;
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output();
    std::vector<pid_t> supervisors = procs::ChildrenOf(getpid());
    pid_t worker = 0;
    for (pid_t s : supervisors)
        for (pid_t w : procs::ChildrenOf(s))
            if (procs::CommOf(w) == "VornCore")
                worker = w;
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(fake_.Send("timeout 20000\n"));
    ASSERT_TRUE(fake_.Send("signedto STRING(BASH) run {\"cmd\":\"sleep 60\"}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 0 8 {\"code\":1,\"data\":{\"error\":\"Command timed out\"}}", 20000))
        << fake_.Output();
    ASSERT_TRUE(fake_.Send("request Discover {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 1 ", 5000)) << fake_.Output();
    EXPECT_NE(procs::StateOf(worker), 'Z');
    bool same = false;
    for (pid_t s : procs::ChildrenOf(getpid()))
        for (pid_t w : procs::ChildrenOf(s))
            same = same || w == worker;
    EXPECT_TRUE(same) << "the supervisor kept its worker: its heartbeats went on";
    for (pid_t s : procs::ChildrenOf(getpid()))
        if (procs::CommOf(s) == "VornCoreHealth")
            kill(s, SIGRTMIN + 1);
}
