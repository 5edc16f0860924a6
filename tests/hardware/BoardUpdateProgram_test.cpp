// ctest-labels: native
// The board firmware update end to end: the running program in a scratch
// folder updates tools/BoardSim on a pty from tools/HttpPeer over HTTPS on
// 127.0.0.1 (tests/support/BoardUpdateUnit.h). The happy path to "Idle"
// with the flash byte for byte and the link going on; a server the program
// does not trust and a cut download end in "ERROR" with nothing in "HW";
// without "firmware" nothing is asked; the program killed mid-download and
// mid-programming and started again in the same folder updates the board.
#include "support/BoardUpdateUnit.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kDevice = "6c0f1d2e-0000-4000-8000-0000000000b7";

// A LOGIC device whose DigitalInput (channel 1) drives DigitalOutput (channel 1).
std::string InputToOutput()
{
    return std::string("{\"id\": \"") + kDevice + "\", \"name\": \"Board\", \"model\": \"LOGIC\", \"data\": " +
           "{\"version\": 4, \"file\": {\"uuid\": \"" + kDevice + "\", \"name\": \"Board\", \"block\": [" +
           "{\"id\": 1, \"type\": 101, \"uuid\": \"6c0f1d2e-0000-4000-8000-0000000002b1\", \"constant\": {\"Channel\": 1}}, "
           "{\"id\": 2, \"type\": 103, \"uuid\": \"6c0f1d2e-0000-4000-8000-0000000002b2\", \"constant\": {\"Channel\": 1}, "
           "\"input\": [{\"type\": \"BOOL\", \"name\": \"Input\", \"output\": \"Output\", \"block\": 1}]}]}}}";
}

bool LastOutputIs(const std::string& out, const std::string& text)
{
    size_t at = out.rfind("OUTPUT 3 DO1 ");
    return at != std::string::npos && out.compare(at + 13, text.size(), text) == 0;
}

class BoardUpdateProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!programfiles::HostHasDefaultRoute())
            GTEST_SKIP() << "no default-route interface";
        ASSERT_TRUE(u.Make());
    }
    void TearDown() override { u.Stop(); }
    std::string Logs() { return u.unit.Output().substr(0, 30000) + "\n--- sim\n" + u.sim.Output() + "\n--- peer\n" + u.peer.Output(); }
    BoardUpdateUnit u;
};

TEST_F(BoardUpdateProgram, TheBoardIsUpdatedOnceAndTheLinkGoesOn)
{
    mkdir((u.dir + "/virtual").c_str(), 0700);
    programfiles::Write(u.dir + "/virtual/" + kDevice + ".LOGIC", InputToOutput());
    ASSERT_TRUE(u.StartAll());
    ASSERT_TRUE(u.sim.WaitFor("FIRMWARE 7", 40000)) << Logs();
    ASSERT_TRUE(u.unit.WaitFor("BrimvaleBootloaderClient_State_Restarting", 5000)) << Logs();
    // "Restarting" ends at the board's first heartbeat in its new firmware.
    ASSERT_TRUE(procs::WaitUntil(
        [&] {
            std::string log = u.unit.Output();
            size_t at = log.rfind("BrimvaleBootloaderClient_State_Restarting");
            return log.find("BrimvaleBootloaderClient_State_Idle", at) != std::string::npos;
        },
        5000))
        << Logs();
    EXPECT_TRUE(u.FlashIsTheImage());
    EXPECT_NE(u.Firmware().find("mode 2, version 7,"), std::string::npos) << u.sim.Output();
    // Heartbeats of the new version go on for a while: nothing is programmed again.
    usleep(3000000);
    std::string firmware = u.Firmware();
    EXPECT_NE(firmware.find("version 7, flash 4096 bytes, erases 1,"), std::string::npos) << firmware;
    EXPECT_EQ(u.Requests(".ofw 200"), 1u) << u.peer.Output();
    // Started once the link had its settings in step: the release the
    // unit's settings name, never the board's default.
    EXPECT_EQ(u.Requests("/develop/7.ofw 200"), 1u) << u.peer.Output();
    EXPECT_EQ(u.Requests("/stable/"), 0u) << u.peer.Output();
    EXPECT_EQ(BoardUpdateUnit::Count(u.sim.Output(), "FIRMWARE 7"), 1u) << "rebooted once";
    EXPECT_EQ(u.HW().size(), 1u) << "the checked image only";
    EXPECT_FALSE(u.HasPart());

    // The link goes on: values both ways through the placed program, and a
    // record the board adds reaches the program through a "Device" exchange.
    ASSERT_TRUE(u.sim.Send("set 2 BOOL(True)\n"));
    EXPECT_TRUE(procs::WaitUntil([&] { return LastOutputIs(u.sim.Output(), "BOOL(True)"); }, 10000)) << Logs();
    ASSERT_TRUE(u.sim.Send("set 2 BOOL(False)\n"));
    EXPECT_TRUE(procs::WaitUntil([&] { return LastOutputIs(u.sim.Output(), "BOOL(False)"); }, 10000)) << Logs();
    size_t synced = BoardUpdateUnit::Count(u.sim.Output(), "SYNCED");
    ASSERT_TRUE(u.sim.Send("define 12 2 2 1 DI2\n"));
    EXPECT_TRUE(procs::WaitUntil([&] { return BoardUpdateUnit::Count(u.sim.Output(), "SYNCED") > synced; }, 15000))
        << Logs();
    EXPECT_TRUE(u.unit.WaitFor("Created virtual point for peripheral DI2", 5000));

    std::string why;
    EXPECT_TRUE(u.Quit(&why)) << why << "\n" << u.unit.Output().substr(0, 4000);
}

// A server signed by a CA the program does not trust, and an image whose
// answer stops in its body: the attempt ends in "ERROR", "HW" holds nothing
// and the board is never erased.
TEST_F(BoardUpdateProgram, AnUntrustedServerOrACutDownloadEndsInErrorWithNothingInHW)
{
    struct Case {
        const char* what;
        bool otherCa;
        std::vector<std::string> peerArgs;
        const char* requested;   // what the peer saw, "" nothing whole
    } cases[] = {
        {"another CA", true, {}, ""},
        {"a cut download", false, {"--hold", "1000", "0"}, ".ofw 200 held"},
    };
    u.Stop();
    for (const Case& c : cases) {
        BoardUpdateUnit one;
        ASSERT_TRUE(one.Make()) << c.what;
        ASSERT_TRUE(one.StartAll(c.peerArgs, c.otherCa ? one.certs.otherCaCert : "")) << c.what;
        EXPECT_TRUE(one.unit.WaitFor("BrimvaleBootloaderClient_State_ERRORWAIT", 30000))
            << c.what << "\n" << one.unit.Output().substr(0, 20000);
        EXPECT_TRUE(one.HW().empty()) << c.what << ": " << (one.HW().empty() ? "" : one.HW()[0]);
        if (*c.requested != '\0') {
            EXPECT_EQ(one.Requests(c.requested), 1u) << c.what << "\n" << one.peer.Output();
        } else {
            EXPECT_EQ(one.Requests(""), 0u) << c.what << "\n" << one.peer.Output();
        }
        EXPECT_NE(one.Firmware().find("mode 2, version 6, flash 0 bytes, erases 0,"), std::string::npos) << c.what;
        one.Stop();
    }
}

TEST_F(BoardUpdateProgram, WithoutTheFirmwareEndpointNothingIsAsked)
{
    ASSERT_TRUE(u.StartPeer());
    ASSERT_TRUE(u.StartSim());
    u.Endpoints(false, u.certs.caCert);
    ASSERT_TRUE(u.StartUnit());
    ASSERT_TRUE(u.sim.WaitFor("SYNCED", 30000)) << Logs();
    EXPECT_TRUE(u.unit.WaitFor("no \"firmware\" endpoint, the board's firmware is not updated", 1000));
    usleep(3000000);   // three heartbeats of the old version
    EXPECT_EQ(u.Requests(""), 0u) << u.peer.Output();
    EXPECT_EQ(u.unit.Output().find("BrimvaleBootloaderClient_State_Starting"), std::string::npos);
    EXPECT_TRUE(u.HW().empty());
    std::string firmware = u.Firmware();
    EXPECT_NE(firmware.find("mode 2, version 6,"), std::string::npos) << "\"" << firmware << "\"\n" << u.sim.Output();
}

// SIGKILL while the image is on its way (its temporary file in "HW"), and
// while the board is half programmed (the line to it cut, so the kill
// finds the updater mid-line): the program started again in the same
// folder runs, leaves no partial file and updates the board whole.
TEST_F(BoardUpdateProgram, KilledMidDownloadOrMidProgrammingItUpdatesTheBoardOnItsNextStart)
{
    struct Case {
        const char* what;
        bool midDownload;
    } cases[] = {{"mid-download", true}, {"mid-programming", false}};
    u.Stop();
    for (const Case& c : cases) {
        BoardUpdateUnit one;
        ASSERT_TRUE(one.Make()) << c.what;
        // The first image answer stalls 3 s after 1000 bytes of its body.
        ASSERT_TRUE(one.StartAll(c.midDownload ? std::vector<std::string>{"--hold", "1000", "3000"}
                                               : std::vector<std::string>{}))
            << c.what;
        if (c.midDownload) {
            ASSERT_TRUE(procs::WaitUntil([&] { return one.HasPart(); }, 30000))
                << c.what << "\n" << one.unit.Output().substr(0, 20000) << one.peer.Output();
        } else {
            ASSERT_TRUE(one.sim.Send("hangup 6\n"));
            ASSERT_TRUE(one.sim.WaitFor("HANGUP", 30000)) << c.what << "\n" << one.unit.Output().substr(0, 20000);
            EXPECT_TRUE(procs::WaitUntil([&] { return one.unit.Output().find("RETRY") != std::string::npos; }, 5000))
                << "the updater resends its line";
        }
        one.unit.Kill();
        if (c.midDownload) {
            EXPECT_TRUE(one.HasPart()) << "the kill left the cut download";
            // The stalled exchange is over before the next start asks again.
            ASSERT_TRUE(one.peer.WaitFor(".ofw 200 held", 10000)) << one.peer.Output();
        } else {
            ASSERT_TRUE(one.sim.Send("reopen\n"));
            ASSERT_TRUE(procs::WaitUntil([&] { return BoardUpdateUnit::Count(one.sim.Output(), "BoardSim: slave") == 2; },
                                         5000));
        }
        ASSERT_TRUE(one.StartUnit()) << c.what;
        EXPECT_TRUE(one.sim.WaitFor("FIRMWARE 7", 40000))
            << c.what << "\n" << one.unit.Output().substr(0, 20000) << "\n" << one.sim.Output() << one.peer.Output();
        EXPECT_TRUE(one.FlashIsTheImage()) << c.what;
        EXPECT_FALSE(one.HasPart()) << c.what;
        if (c.midDownload) {
            EXPECT_TRUE(one.unit.WaitFor("removing the cut download", 1000)) << c.what;
        }
        std::string why;
        EXPECT_TRUE(one.Quit(&why)) << c.what << ": " << why;
        one.Stop();
    }
}

} // namespace
