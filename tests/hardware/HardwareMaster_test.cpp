/*
 * Drives the hardware master's clock handling and its answer to a "Discover" request. The clock
 * tests shift a simulated board's clock, call the NTP callback directly with a chosen status and
 * time, and then check which of the two clocks moved: the faked system clock or the board's. They
 * share a fixture that has a synced board and a looked-up "INT/RTC" peripheral, while one test
 * runs the callback with no board started. The discovery test needs no board: it builds a
 * transport, device and session by hand, passes messages in and reads the answer from the
 * transport's queue.
 */
#include "hardware/HardwareMaster.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClientSession.h"
#include "support/BoardLink.h"
#include "support/JsonText.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test starts with board and master synced, so rtc is non-null and can be used without a
// check. The address of owner serves as the identity under which the callback takes the
// peripheral.
class HardwareClockTest : public BoardLinkFixture {
protected:
    void SetUp() override
    {
        BoardLinkFixture::SetUp();
        ASSERT_TRUE(StartBoard());
        ASSERT_EQ(StartMaster(), 0);
        ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
        rtc = Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC");
        ASSERT_NE(rtc, nullptr);
    }
    // The board's clock off by offset ms; its next reading has arrived.
    void BoardClock(int64_t offset)
    {
        board.clockOffset = offset;
        // Clearing first makes the wait meaningful: a reading left from before the offset changed
        // would otherwise satisfy it at once.
        ComValue_Clear(&rtc->received);
        ASSERT_TRUE(RunUntil([&] { return rtc->received.type == ComValue_Type_UI64; }, 3000));
    }
    // Subtracts the smaller from the larger, because a plain unsigned difference would wrap to a
    // huge number when b exceeds a.
    static uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
    Peripheral* rtc = nullptr;
    int owner = 0;
};

TEST_F(HardwareClockTest, ABoardClockFiveSecondsOffSetsTheSystemClockWithoutNTP)
{
    BoardClock(5000);
    uint64_t before = FakeClock::wallMS;
    uint64_t boardTime = rtc->received.data.ui64;
    // Status 1 with time 0 stands for a failed NTP query, which leaves the board's reading as the
    // only time source.
    HardwareMaster_NTP_Callback(nullptr, Now(), 1, &owner, 0);
    EXPECT_EQ(FakeClock::wallMS, boardTime);
    // The margin is 4000 rather than 5000 because the reading was taken slightly before the
    // comparison.
    EXPECT_GT(FakeClock::wallMS, before + 4000);
    EXPECT_EQ(rtc->received.type, ComValue_Type_NONE) << "the reading was taken";
}

TEST_F(HardwareClockTest, NTPCorrectsABoardClockItShowsWrongAndTheSystemClockStays)
{
    BoardClock(-3600000);   // a board that lost an hour
    uint64_t before = FakeClock::wallMS;
    HardwareMaster_NTP_Callback(nullptr, Now(), 0, &owner, before);
    EXPECT_EQ(FakeClock::wallMS, before) << "the wrong board clock does not set the system clock";
    EXPECT_EQ(rtc->value.data.ui64, before) << "the board clock is set from NTP";
    EXPECT_EQ(rtc->owner, nullptr) << "ownership released";
    ASSERT_TRUE(RunUntil([&] { return Distance((uint64_t)board.clockOffset, 0) < 4000; }, 2000))
        << "the board took the time";
}

TEST_F(HardwareClockTest, WithoutANewBoardReadingNTPSetsTheBoard)
{
    ComValue_Clear(&rtc->received);
    board.clockFromWall = false;   // the board sends no reading
    board.clockOffset = -100000;
    uint64_t before = FakeClock::wallMS;
    // NTP is 2000 ms ahead of the system clock here, so the checks can tell that the board gets
    // the NTP time and not a copy of the system time.
    HardwareMaster_NTP_Callback(nullptr, Now(), 0, &owner, before + 2000);
    EXPECT_EQ(FakeClock::wallMS, before);
    EXPECT_EQ(rtc->value.data.ui64, before + 2000);
    ASSERT_TRUE(RunUntil([&] { return board.clockOffset > -4000; }, 2000));
}

TEST_F(HardwareClockTest, AnOwnedClockIsNotSet)
{
    BoardClock(-3600000);
    int other = 0;
    // With the same hour's error as in the NTP correction test, the callback would write the
    // clock; ownership under a different address is what stops it.
    ASSERT_EQ(Peripheral_TakeOwnership(rtc, nullptr, &other), 0);
    ComValue before = rtc->value;
    HardwareMaster_NTP_Callback(nullptr, Now(), 0, &owner, FakeClock::wallMS);
    EXPECT_EQ(ComValue_Compare(&rtc->value, &before), 0);
    EXPECT_EQ(rtc->owner, &other);
}

TEST_F(HardwareClockTest, UTCFromTheBoardMovesTheClock)
{
    uint64_t target = FakeClock::wallMS + 7000;
    ASSERT_TRUE(board.SendUTC(target));
    ASSERT_TRUE(RunUntil([&] { return FakeClock::wallMS == target; }, 2000));
}

TEST_F(BoardLinkFixture, WithoutINT_RTCTheClockCheckOnlyLogs)
{
    ASSERT_EQ(StartMaster(), 0);
    uint64_t before = FakeClock::wallMS;
    int owner = 0;
    // The NTP time is 100 seconds ahead, yet with no clock peripheral to write, the system clock
    // must stay put.
    HardwareMaster_NTP_Callback(nullptr, Now(), 0, &owner, before + 100000);
    EXPECT_EQ(FakeClock::wallMS, before);
    StopMaster();
    HardwareMaster_NTP_Callback(nullptr, Now(), 0, &owner, before + 100000);   // no g_Hardware at all
}

TEST(HardwareMasterDiscover, AnswersWithTheIdentifierNameAndArea)
{
    jansson_InitializeGlobal();
    // The global configuration is swapped for the test's own and put back at the end, so other
    // tests see it unchanged.
    json_t* saved = g_VornCore.config;
    g_VornCore.config = jsontext::Parse("{\"name\": \"Unit 7\", \"area\": 4}");
    wComTransport transport;
    wComTransport_Initialize(&transport);
    wComDevice* device = nullptr;
    ComValue address;
    ComValue_Clear(&address);
    ComValue_SetUInt8(&address, 1);
    ASSERT_EQ(wComTransport_CreateDevice(&transport, &address, nullptr, &device), 0);
    wComSession* session = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(device, HARDWAREMASTER_SESSION_TYPE, nullptr, nullptr, nullptr, &session), 0);
    CloudClientSession cloud{1, nullptr, session};
    HardwareMaster master{};
    master.session = &cloud;

    struct Case {
        std::vector<uint8_t> body;
        // All three bodies count as handled and return 1, but only the body holding 1 queues a
        // response; 2 and an empty body are dropped silently.
        bool answered;
    } cases[] = {{{1}, true}, {{2}, false}, {{}, false}};
    for (const Case& c : cases) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComMessage_SetMethodString(&m, "Discover");
        ComValue_SetUInt16(&m.id, 3);
        Buffer_AddBuffer(&m.body, c.body.data(), (uint32_t)c.body.size());
        // Answers stay queued between cases, so each case is judged by the growth of the count,
        // not by its total.
        uint32_t queued = (uint32_t)transport.queue.count;
        EXPECT_EQ(HardwareMaster_MessageReceived(&master, &m, 0), 1);
        EXPECT_EQ(transport.queue.count - queued, c.answered ? 1u : 0u);
        ComMessage_Dispose(&m);
    }
    ComMessage* a = (ComMessage*)LinkedList_GetFirst(&transport.queue);
    ASSERT_NE(a, nullptr);
    // The expected body is 26 bytes: a leading 1, sixteen zero bytes, the six characters of "Unit
    // 7" with a terminator, then the numeric area 4 as the text "4" with its own terminator.
    std::vector<uint8_t> expected = {1};
    expected.insert(expected.end(), 16, 0);
    for (char ch : std::string("Unit 7"))
        expected.push_back((uint8_t)ch);
    expected.push_back(0);
    expected.push_back('4');
    expected.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(a->body.m_Data, a->body.m_Data + a->body.m_DataSize), expected);
    EXPECT_EQ(a->type, (uint32_t)ComMessage_Type_Response);

    ComMessage other;
    ComMessage_Initialize(&other, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&other, "Reboot");
    EXPECT_EQ(HardwareMaster_MessageReceived(&master, &other, 0), 0) << "anything else is only printed";
    ComMessage_Dispose(&other);

    // The session goes before the transport its device belongs to, and only after the queued
    // answer has been read, since that message lives in the transport's queue.
    wComDevice_DestroySession(device, session);
    wComTransport_Dispose(&transport);
    jansson_decref(g_VornCore.config);
    g_VornCore.config = saved;
}

} // namespace
