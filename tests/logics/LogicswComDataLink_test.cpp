// ctest-labels: native
// The serial and TCP carrier blocks under the wCom data-link and network
// blocks of a logic program, against the project's own link and network
// layer on the far end of a pseudo-terminal or a loopback connection.
#include "logics/LogicsLines.h"
#include "logics/LogicsSerialCarrier.h"
#include "logics/LogicsTCPCarrier.h"
#include "logics/LogicswComDataLink.h"

#include "../wcom/FrameBytes.h"
#include "foundation/LeakTracker.h"
#include "support/LineStacks.h"
#include "support/LogicsRig.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sys/stat.h>

namespace {

constexpr uint32_t kSerialCarrier = 1101;
constexpr uint32_t kTCPCarrier = 1102;
constexpr uint32_t kwComDataLink = 1112;
constexpr uint32_t kwComNetwork = 1121;

const std::vector<RigWire> kChain = {
    {2, LOGICS_KIND_CARRIER_LINE, "Carrier", 1, "Carrier"},
    {3, LOGICS_KIND_NETWORK_LINE, "Network", 2, "Network"},
};

size_t OpenDescriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

int32_t Outstanding()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return c->totalAllocCalls - c->totalFreeCalls;
}

uint32_t PrioTasks() { return g_StateMachineWorker.prios.count; }

LogicsNetworkLine* OutputLine(LogicsRig& rig, uint32_t id)
{
    void* p = nullptr;
    if (LogicsBlock_GetOutput(rig.Block(id), LOGICS_KIND_NETWORK_LINE, "Network", &p) != 1)
        return nullptr;
    return (LogicsNetworkLine*)p;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

enum class Kind { Pty, Tcp };

// A program of SerialCarrier or TCPCarrier, wComDataLink and wComNetwork,
// the test as the layer above it, and the peer's stack on the far end.
class Line {
public:
    explicit Line(Kind kind) : kind_(kind)
    {
        std::string carrier;
        if (kind == Kind::Pty) {
            carrier = R"({"Port": ")" + pty_.slavePath() + R"("})";
        } else {
            listener_ = Loopback_Listen(&port_);
            fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
            carrier = R"({"Address": "127.0.0.1", "Port": )" + std::to_string(port_) + "}";
        }
        rig = std::make_unique<LogicsRig>(
            std::vector<RigBlock>{{1, kind == Kind::Pty ? kSerialCarrier : kTCPCarrier, carrier}, {2, kwComDataLink}, {3, kwComNetwork}},
            kChain);
    }
    ~Line()
    {
        rig.reset();
        if (accepted_ >= 0)
            close(accepted_);
        if (listener_ >= 0)
            close(listener_);
    }

    bool ready() const { return kind_ == Kind::Pty ? pty_.ok() : listener_ >= 0; }

    // Builds the program, wires the test above it, runs until the line is
    // open and starts the peer on its far end.
    bool Open()
    {
        if (rig->Build() != 0)
            return false;
        rig->FeedBool(2, "DisableRX", 0);
        rig->FeedBool(2, "DisableTX", 0);
        return Reopen();
    }
    // After a Build: wires the test above the program and waits for the far end.
    bool Reopen()
    {
        LogicsNetworkLine* line = OutputLine(*rig, 3);
        if (line == nullptr)
            return false;
        line->upper = ours.Func();
        for (int i = 0; i < 200; i++) {
            Pass(1, false);
            if (kind_ == Kind::Pty && i == 20) {
                peer.Start(pty_.master());
                return true;
            }
            if (kind_ == Kind::Tcp && AcceptPeer())
                return true;
            usleep(500);
        }
        return false;
    }
    // A new connection from the program, the peer's stack on it.
    bool AcceptPeer()
    {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return false;
        if (accepted_ >= 0)
            close(accepted_);
        accepted_ = fd;
        peer.Start(fd);
        return true;
    }
    void ClosePeer()
    {
        close(accepted_);
        accepted_ = -1;
    }
    int peerFd() const { return kind_ == Kind::Pty ? pty_.master() : accepted_; }
    const std::string& slavePath() const { return pty_.slavePath(); }

    // One pass of the program and its worker loop dt ms later, then the peer's.
    void Pass(uint64_t dt = 1, bool withPeer = true)
    {
        FakeClock::monoMS += dt;
        uint64_t ms = FakeClock::monoMS;
        rig->Step((double)ms / 1000.0, 1);
        StateMachineWorker_Work(&ms);
        if (withPeer)
            peer.Work(ms);
    }
    // Runs until done() or passes run out.
    template <typename Fn>
    bool RunUntil(Fn done, int passes = 6000, uint64_t dt = 1)
    {
        for (int i = 0; i < passes; i++) {
            if (done())
                return true;
            Pass(dt);
            if (i > 8)
                usleep(100);
        }
        return done();
    }
    // One message each way, the peer's after a "UTC" service message.
    bool Exchange(const std::vector<uint8_t>& toPeer, const std::vector<uint8_t>& fromPeer)
    {
        ours.Queue(toPeer);
        peer.up.Queue(LineUpper::Utc(1900000000000ull), true);
        peer.up.Queue(fromPeer);
        return RunUntil([&] { return peer.up.Got(toPeer) && ours.Got(fromPeer) && peer.up.outgoing.empty(); });
    }
    // Writes bytes to the program's side (a full buffer is waited out by
    // running the program).
    void Feed(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        for (int spins = 0; done < bytes.size() && spins < 100000; spins++) {
            ssize_t n = write(peerFd(), bytes.data() + done, std::min<size_t>(bytes.size() - done, 4096));
            if (n > 0)
                done += (size_t)n;
            Pass(spins % 2, false);
        }
    }

    LineUpper ours;
    PeerStack peer;
    std::unique_ptr<LogicsRig> rig;

private:
    Kind kind_;
    PtyPair pty_;
    int listener_ = -1;
    uint16_t port_ = 0;
    int accepted_ = -1;
};

const char* Name(Kind k) { return k == Kind::Pty ? "pty" : "tcp"; }

} // namespace

TEST(LogicswComDataLink, MessagesBothWaysOnSerialAndTCPAndNoClockFromThePeer)
{
    for (Kind kind : {Kind::Pty, Kind::Tcp}) {
        SCOPED_TRACE(Name(kind));
        Line line(kind);
        ASSERT_TRUE(line.ready());
        ASSERT_TRUE(line.Open());
        EXPECT_EQ(line.rig->Bool(2, "Error"), 0);
        EXPECT_EQ(line.rig->Bool(3, "Error"), 0);
        if (kind == Kind::Tcp) {
            EXPECT_EQ(line.rig->Bool(1, "Error"), 0);
        }
        const uint64_t wall = FakeClock::wallMS;
        std::vector<uint8_t> toPeer = Bytes("to the peer"), fromPeer(300, 0x5A);
        EXPECT_TRUE(line.Exchange(toPeer, fromPeer));
        EXPECT_EQ(FakeClock::wallMS, wall);   // the "UTC" message changed nothing

        // A frame the test builds and checks itself.
        LineUpper gen;
        std::vector<uint8_t> body = {0xC0, 0xFF, 0xEE, 0x00, 0x01};
        gen.Queue(body);
        std::vector<uint8_t> frame = RefFrame(0xFF, LineUpper_NetworkBody(&gen));
        ASSERT_GT(frame.size(), 12u);
        ASSERT_TRUE(PtyPair::WriteAll(line.peerFd(), frame));
        EXPECT_TRUE(line.RunUntil([&] { return line.ours.Got(body); }));

        // The line's lower side is the link's: 500 minus the header fits.
        LogicsNetworkLine* net = OutputLine(*line.rig, 3);
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = ComMessage_Type_UnAck;
        ComValue_SetUInt32(&m.function, 9);
        EXPECT_EQ(net->lower.getMaxSize(net->lower.context, &m), 500 - (int)wComNetwork_GetHeaderSize(&m));
    }
}

TEST(LogicswComDataLink, BothDisablesCloseThePortAndClearingOneReopensIt)
{
    size_t before = OpenDescriptors();
    Line line(Kind::Pty);
    ASSERT_TRUE(line.ready());
    size_t withPty = OpenDescriptors();
    ASSERT_TRUE(line.Open());
    EXPECT_EQ(OpenDescriptors(), withPty + 1);
    EXPECT_TRUE(line.Exchange(Bytes("a"), Bytes("b")));

    line.rig->SetBool(2, "DisableRX", 1);
    for (int i = 0; i < 3; i++)
        line.Pass();
    EXPECT_EQ(OpenDescriptors(), withPty + 1);   // one off is not closed
    line.rig->SetBool(2, "DisableTX", 1);
    for (int i = 0; i < 3; i++)
        line.Pass();
    EXPECT_EQ(OpenDescriptors(), withPty);

    line.rig->SetBool(2, "DisableRX", 0);
    line.rig->SetBool(2, "DisableTX", 0);
    EXPECT_TRUE(line.RunUntil([&] { return OpenDescriptors() == withPty + 1; }, 100, 100));
    EXPECT_TRUE(line.Exchange(Bytes("again"), Bytes("back")));
    line.rig.reset();
    EXPECT_GE(withPty, before);
}

TEST(LogicswComDataLink, TCPLinkReconnectsAfterThePeerClosed)
{
    Line line(Kind::Tcp);
    ASSERT_TRUE(line.ready());
    ASSERT_TRUE(line.Open());
    EXPECT_TRUE(line.Exchange(Bytes("first"), Bytes("one")));
    line.ClosePeer();
    // No frame for the link's receive time-out (6 s): it disconnects and connects anew.
    uint64_t closedAt = FakeClock::monoMS;
    bool again = false;
    for (int i = 0; i < 200 && !again; i++) {
        line.Pass(50, false);
        again = line.AcceptPeer();
        usleep(200);
    }
    ASSERT_TRUE(again);
    EXPECT_GE(FakeClock::monoMS - closedAt, 5000u);
    EXPECT_TRUE(line.Exchange(Bytes("second"), Bytes("two")));
}

TEST(LogicswComDataLink, AMebibyteOfNoiseThenAValidFrameArrivesWithoutGrowth)
{
    for (Kind kind : {Kind::Pty, Kind::Tcp}) {
        SCOPED_TRACE(Name(kind));
        Line line(kind);
        ASSERT_TRUE(line.ready());
        ASSERT_TRUE(line.Open());
        EXPECT_TRUE(line.Exchange(Bytes("warm"), Bytes("up")));
        int32_t before = Outstanding();
        std::mt19937 random(43);
        std::vector<uint8_t> noise(1 << 20);
        for (uint8_t& b : noise)
            b = (uint8_t)random();
        line.Feed(noise);
        // Room for a body a false header in the noise may still be waiting for.
        line.Feed(std::vector<uint8_t>(1024, 0));
        LineUpper gen;
        std::vector<uint8_t> body = Bytes("after the noise");
        gen.Queue(body);
        line.Feed(RefFrame(0xFF, LineUpper_NetworkBody(&gen)));
        EXPECT_TRUE(line.RunUntil([&] { return line.ours.Got(body); }));
        EXPECT_EQ(Outstanding(), before);
    }
}

TEST(LogicswComDataLink, FailuresLeaveTheLinkIdleOrRetryWithOneLinePerStreak)
{
    // No "Carrier" wired: no link, no task, nothing to say.
    {
        LogicsRig rig({{2, kwComDataLink}, {3, kwComNetwork}}, {{3, LOGICS_KIND_NETWORK_LINE, "Network", 2, "Network"}});
        uint32_t tasks = PrioTasks();
        ASSERT_EQ(rig.Build(), 0);
        std::string log = rig.Capture([&] { rig.Run(1.0, 2.0, 0.1); });
        EXPECT_EQ(PrioTasks(), tasks);
        EXPECT_EQ(rig.Bool(2, "Error"), 0);
        EXPECT_EQ(OutputLine(rig, 2)->lower.getMaxSize, nullptr);
        EXPECT_EQ(log, "");
    }
    // A TCPCarrier whose client could not be made (only memory exhaustion
    // does that; its state is made here): the line is empty, the data link
    // refuses it and never calls it.
    {
        LogicsRig rig({{1, kTCPCarrier, R"({"Address": "127.0.0.1", "Port": 9})"}, {2, kwComDataLink}, {3, kwComNetwork}}, kChain);
        uint32_t tasks = PrioTasks();
        ASSERT_EQ(rig.Build(), 0);
        void* p = nullptr;
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_CARRIER_LINE, "Carrier", &p), 1);
        memset(p, 0, sizeof(LogicsCarrierLine));
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_BOOL, "Error", &p), 1);
        *(uint8_t*)p = 1;
        std::string log = rig.Capture([&] { rig.Run(1.0, 2.0, 0.1); });
        EXPECT_EQ(rig.Bool(1, "Error"), 1);
        EXPECT_EQ(rig.Bool(2, "Error"), 1);
        EXPECT_EQ(PrioTasks(), tasks);
        EXPECT_EQ(OutputLine(rig, 2)->lower.getMaxSize, nullptr);
        EXPECT_EQ(Count(log, "LogicswComDataLink: The carrier line has no read or write, the link is not started\r\n"), 1u) << log;
    }
    // Serial ports that do not open: one line per streak, retried at the
    // link's 6 s pace, and a line when a path appears and opens.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct Case {
        const char* name;
        bool appears;   // the path is made after 7 s
    } cases[] = {{"no Port", false}, {"missing path", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder paths;
        std::string path = paths.path() + "/ttyLine";
        std::string constants = c.appears ? R"({"Port": ")" + path + R"("})" : "";
        LogicsRig rig({{1, kSerialCarrier, constants}, {2, kwComDataLink}, {3, kwComNetwork}}, kChain);
        ASSERT_EQ(rig.Build(), 0);
        std::string shown = c.appears ? path : "";
        std::string failed = "LogicsSerialCarrier: Failed to open \"" + shown + "\"! Errorcode: -1 (No such file or directory)\r\n";
        std::string opened = "LogicsSerialCarrier: \"" + shown + "\" is open\r\n";
        std::string log;
        auto run = [&](int seconds) {
            for (int i = 0; i < seconds * 10; i++) {
                log += rig.Capture([&] {
                    FakeClock::monoMS += 100;
                    uint64_t ms = FakeClock::monoMS;
                    rig.Step((double)ms / 1000.0, 1);
                    StateMachineWorker_Work(&ms);
                });
            }
        };
        run(7);
        EXPECT_EQ(Count(log, failed), 1u) << log;
        EXPECT_EQ(rig.Bool(2, "Error"), 0);   // the link keeps trying
        if (c.appears) {
            ASSERT_EQ(symlink(pty.slavePath().c_str(), path.c_str()), 0);
            run(7);
            EXPECT_EQ(Count(log, opened), 1u) << log;
        } else {
            run(13);
            EXPECT_EQ(Count(log, failed), 1u) << log;
        }
    }
}

TEST(LogicswComDataLink, DisposingTheProgramClosesEverythingAndANewBuildReopens)
{
    Line line(Kind::Pty);
    ASSERT_TRUE(line.ready());
    size_t fds = OpenDescriptors();
    uint32_t tasks = PrioTasks();
    ASSERT_TRUE(line.Open());
    EXPECT_TRUE(line.Exchange(Bytes("one"), Bytes("two")));
    EXPECT_EQ(PrioTasks(), tasks + 1);
    int32_t leftAfter[2] = {0, 0};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        LogicsApp_Dispose(&line.rig->app);
        uint64_t ms = FakeClock::monoMS;
        StateMachineWorker_Work(&ms);   // the loop frees the deleted task
        EXPECT_EQ(PrioTasks(), tasks);
        EXPECT_EQ(OpenDescriptors(), fds);
        leftAfter[round] = Outstanding();
        ASSERT_EQ(line.rig->Build(), 0);
        ASSERT_TRUE(line.Reopen());
        EXPECT_EQ(OpenDescriptors(), fds + 1);
        EXPECT_TRUE(line.Exchange(Bytes("again"), Bytes("back")));
    }
    EXPECT_EQ(leftAfter[1], leftAfter[0]);
}
