// The board firmware updater over the board link in one process: the
// Master's updater and the board simulator's bootloader side on the
// in-memory pipe, an exact target whose checked ".ofw" is already in "HW"
// (so no request leaves the process), injected clocks.
#include "OfwImage.h"
#include "hardware/BrimvaleBootloaderClient.h"
#include "support/BoardLink.h"
#include "support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class BoardUpdateTest : public BoardLinkFixture {
protected:
    void SetUp() override
    {
        BoardLinkFixture::SetUp();
        quiet = getenv("BOARD_VERBOSE") != nullptr ? nullptr : new CaptureStdout();
        image = OfwImage::Sample(3000);
        ASSERT_TRUE(StartBoard());
        ASSERT_EQ(StartMaster(), 0);
        ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
        updater = g_Hardware->updater;
        ASSERT_NE(updater, nullptr);
        EXPECT_EQ(updater->state, BrimvaleBootloaderClient_State_Idle);
        // An endpoint is set (nothing is asked of it: the file is in hand).
        wString_Set(&updater->baseUrl, "https://127.0.0.1:9/VornController/firmware2");
        // The target on both ends (the board's heartbeat carries it, and a
        // board back in its bootloader reads it from the settings again).
        Hardware* h = g_Hardware;
        h->settings.fwTarget = 7;
        h->settings.saveTime = FakeClock::wallMS + 1000;
        ASSERT_EQ(Hardware_Save(h, "test", 0), 0);
        h->synced = 0;
        ASSERT_TRUE(RunUntil([&] { return Synced() && board.hardware()->settings.fwTarget == 7; }, 20000));
        board.boot.nextVersion = 7;
        // The board in firmware mode reports "develop", in its bootloader "stable".
        for (const char* release : {"develop", "stable"}) {
            OfwImage copy = image;
            copy.release = release;
            std::vector<uint8_t> bytes = copy.Build();
            std::string path = std::string("HW/VCIO_v3_stable_") + release + "_7.ofw";
            FILE* f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
    void TearDown() override
    {
        if (quiet != nullptr)
            log += quiet->Stop();
        delete quiet;
        BoardLinkFixture::TearDown();
    }
    int State() const { return updater->state; }
    CaptureStdout* quiet = nullptr;
    std::string log;
    OfwImage image;
    BrimvaleBootloaderClient* updater = nullptr;
};

TEST_F(BoardUpdateTest, TheBoardIsProgrammedWholeAndTheLinkGoesOn)
{
    board.boot.heartbeatMs = 1000;
    ASSERT_TRUE(RunUntil([&] { return State() == BrimvaleBootloaderClient_State_Restarting; }, 60000));
    EXPECT_EQ(board.boot.flash, image.Payload()) << "byte for byte";
    ASSERT_TRUE(RunUntil([&] { return State() == BrimvaleBootloaderClient_State_Idle; }, 20000));
    EXPECT_EQ(board.boot.version, 7u);
    EXPECT_EQ(board.boot.mode, 2);
    EXPECT_EQ(board.boot.erases, 1u);
    Run(5000);
    EXPECT_EQ(g_Hardware->hwInfo.fwVersion, 7u) << "the heartbeat reports the new version";
    EXPECT_EQ(board.boot.erases, 1u) << "no second programming";
    // Values flow again.
    Peripheral* di = board.ByName("DI1");
    ComValue on;
    ComValue_Clear(&on);
    ComValue_SetBool(&on, 1);
    board.SetInput(di->id, on);
    EXPECT_TRUE(RunUntil(
        [&] {
            VirtualPoint* p = Point(IODevice(), "DI1");
            return p != nullptr && p->current.data.boolean == 1;
        },
        2000));
}

TEST_F(BoardUpdateTest, WhileTheBootloaderIsDrivenNoValueGoesOut)
{
    board.boot.heartbeatMs = 1000;
    ASSERT_TRUE(RunUntil([&] { return State() == BrimvaleBootloaderClient_State_Programing; }, 60000));
    uint64_t values = 0;
    board.onMessage = [&](ComMessage* m) {
        if (m->method.type == ComValue_Type_NONE)
            values++;
    };
    Peripheral* out = Hardware_SearchPeripheralByName(g_Hardware, "DO1");
    ComValue on;
    ComValue_Clear(&on);
    ComValue_SetBool(&on, 1);
    Peripheral_SetValue(out, &on);
    RunUntil([&] { return State() == BrimvaleBootloaderClient_State_Restarting; }, 60000);
    EXPECT_EQ(values, 0u);
    board.onMessage = nullptr;
}

// A power cut at each step: the board comes back in its bootloader with its
// flash as it was. The attempt goes on where a resent command is answered
// (erase) or ends in "ERROR" and waits; either way the board ends
// programmed whole, by the next attempt where needed.
TEST_F(BoardUpdateTest, APowerCutAtEachStepIsRecoveredByTheNextAttempt)
{
    struct Case {
        const char* what;
        int state;        // cut when the updater reaches it
        uint32_t lines;   // ... and the board holds this many lines (Programing)
        bool cut;         // the board restarts in its bootloader; else it repeats an answer
    } cases[] = {
        {"erase", BrimvaleBootloaderClient_State_Erasing, 0, true},
        {"line 5", BrimvaleBootloaderClient_State_Programing, 5, true},
        {"verify", BrimvaleBootloaderClient_State_Veryfing, 0, true},
        {"reboot", BrimvaleBootloaderClient_State_Restarting, 0, true},
        {"an answer repeated", BrimvaleBootloaderClient_State_Programing, 3, false},
    };
    for (const Case& c : cases) {
        // A fresh board on the old firmware, the updater idle.
        board.boot.heartbeatMs = 0;
        ASSERT_TRUE(RunUntil([&] { return State() == BrimvaleBootloaderClient_State_Idle; }, 40000)) << c.what;
        board.boot = BoardSimEngine::Bootloader();
        board.boot.heartbeatMs = 1000;
        board.boot.nextVersion = 7;
        updater->programTries = 0;
        if (!c.cut)
            board.boot.repeatAnswer = 6;
        ASSERT_TRUE(RunUntil(
            [&] { return State() == c.state && (c.lines == 0 || updater->linesSent >= c.lines); }, 60000, 1))
            << c.what;
        uint32_t erases = board.boot.erases;
        if (c.cut) {
            ASSERT_TRUE(board.RestartInBootloader()) << c.what;
            board.boot.heartbeatMs = 1000;
        }
        ASSERT_TRUE(RunUntil([&] { return State() == BrimvaleBootloaderClient_State_Idle && board.boot.mode == 2 &&
                                          board.boot.version == 7; },
                             120000))
            << c.what << ": programmed whole by the retry; state " << State() << " mode " << (int)board.boot.mode
            << " version " << board.boot.version << " erases " << board.boot.erases << " before " << erases;
        EXPECT_EQ(board.boot.flash, image.Payload()) << c.what;
    }
}

} // namespace
