// ctest-labels: native
// The board link over a real pseudo-terminal: the Master on a Serial port
// opened by the slave's path (as the App opens the board's device), the
// board simulator's engine on the master end. The monotonic clock is the
// fake one, so a silence of seconds costs no waiting.
#include "devices/Serial.h"
#include "support/BoardLink.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

int MasterRead(void* context, uint8_t* buffer, uint32_t capacity)
{
    ssize_t n = read(*(int*)context, buffer, capacity);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) ? 0 : -1;
    return (int)n;
}

int MasterWrite(void* context, const uint8_t* bytes, uint32_t count)
{
    ssize_t n = write(*(int*)context, bytes, count);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return (int)n;
}

class BoardLinkPtyTest : public BoardLinkFixture {
protected:
    void SetUp() override
    {
        BoardLinkFixture::SetUp();
        ASSERT_TRUE(pty.ok());
        masterFd = pty.master();
        // Held raw by the test as well, so the Master's closing of the port
        // on a link time-out never hangs the pty up.
        ASSERT_GE(pty.OpenSlave(), 0);
        ASSERT_EQ(Serial_Initialize(&serial, pty.slavePath().c_str(), 115200, 'n', 8, 1), 0);
        ASSERT_TRUE(board.Start(&masterFd, MasterRead, MasterWrite));
        ASSERT_EQ(StartMaster(), 0);
        // The Master's link as the App wires it: the Serial carrier.
        wComLink_Initialize(&link, this, Connect, Read, Write, Close);
        link.funcOut = {0, &g_Hardware->network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        g_Hardware->network.funcIn = {0, &link, wComLink_GetMaxSizeFn};
        g_Hardware->link = &link;
        link.onState = State;
        link.stateContext = this;
    }
    void TearDown() override
    {
        StopMaster();
        Serial_Dispose(&serial);
        BoardLinkFixture::TearDown();
    }
    static int Connect(void* c) { return Serial_Open(&((BoardLinkPtyTest*)c)->serial) == 0 ? 0 : 1; }
    static int Read(void* c, uint8_t* b, uint32_t n) { return Serial_Read(&((BoardLinkPtyTest*)c)->serial, b, n); }
    static int Write(void* c, const uint8_t* b, uint32_t n) { return Serial_Write(&((BoardLinkPtyTest*)c)->serial, b, n); }
    static void Close(void* c) { Serial_Close(&((BoardLinkPtyTest*)c)->serial); }
    static void State(void* c, int event, uint64_t) { ((BoardLinkPtyTest*)c)->events.push_back(event); }

    // A step of both ends; the bytes cross the pty in real time.
    void PtyStep(uint64_t ms = 10)
    {
        uint64_t stats = link.statisticsTime;
        Step(ms);
        if (link.statisticsTime != stats)
            crcErrors += link.last.crcErrors;
        usleep(150);
    }
    bool PtyRunUntil(const std::function<bool()>& done, uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            if (done())
                return true;
            PtyStep();
        }
        return done();
    }
    uint32_t CrcErrors() const { return crcErrors + link.current.crcErrors; }
    bool InputReachesPoint(int b, uint64_t ms = 3000)
    {
        Peripheral* di = board.ByName("DI1");
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetBool(&v, b);
        board.SetInput(di->id, v);
        return PtyRunUntil(
            [&] {
                VirtualPoint* p = Point(IODevice(), "DI1");
                return p != nullptr && p->current.type == ComValue_Type_BOOL && p->current.data.boolean == b;
            },
            ms);
    }

    PtyPair pty;
    int masterFd = -1;
    Serial serial{};
    std::vector<int> events;
    uint32_t crcErrors = 0;
};

TEST_F(BoardLinkPtyTest, SilenceDropsTheLinkAfterSixSecondsThenItRecovers)
{
    ASSERT_TRUE(PtyRunUntil([&] { return Synced(); }, 60000));
    ASSERT_TRUE(InputReachesPoint(1));
    events.clear();
    board.Silence(Now(), 9000);
    for (int i = 0; i < 590; i++)
        PtyStep();
    EXPECT_TRUE(events.empty()) << "still up after 5.9 s";
    ASSERT_TRUE(PtyRunUntil([&] { return !events.empty(); }, 500));
    EXPECT_EQ(events[0], 1) << "lost";
    ASSERT_TRUE(PtyRunUntil([&] { return events.size() >= 2; }, 1000));
    EXPECT_EQ(events[1], 0) << "the port opened again";
    EXPECT_TRUE(InputReachesPoint(0, 6000)) << "values flow once the board speaks again (after 9 s)";
}

TEST_F(BoardLinkPtyTest, GarbageAndDamagedFramesAreCountedAndNothingIsApplied)
{
    ASSERT_TRUE(PtyRunUntil([&] { return Synced(); }, 60000));
    ASSERT_TRUE(InputReachesPoint(0));
    uint32_t before = CrcErrors();
    board.CorruptHeaders(3);
    board.CorruptBodies(3);
    Peripheral* di = board.ByName("DI1");
    ComValue on;
    ComValue_Clear(&on);
    ComValue_SetBool(&on, 1);
    // The next frames carry this value, all damaged: none may be applied.
    board.SetInput(di->id, on);
    ASSERT_TRUE(PtyRunUntil([&] { return board.corruptedFrames >= 6; }, 3000));
    VirtualPoint* point = Point(IODevice(), "DI1");
    EXPECT_EQ(point->current.data.boolean, 0) << "a damaged frame changes nothing";
    ASSERT_TRUE(board.Garbage(1000, 7));
    for (int i = 0; i < 50; i++)
        PtyStep();
    EXPECT_GE(CrcErrors() - before, 6u);
    EXPECT_TRUE(Synced());
    EXPECT_TRUE(PtyRunUntil([&] { return point->current.data.boolean == 1; }, 12000)) << "the resend gets through";
}

TEST_F(BoardLinkPtyTest, AResetMidSyncIsRetriedUntilAllAreSynced)
{
    board.ResetAtNextPeripheral();
    ASSERT_TRUE(PtyRunUntil([&] { return Synced(); }, 60000));
    EXPECT_EQ(board.resets, 1u);
    EXPECT_EQ(g_Hardware->peripherals.count, board.hardware()->peripherals.count);
}

} // namespace
