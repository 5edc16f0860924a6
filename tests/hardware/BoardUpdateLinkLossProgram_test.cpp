// ctest-labels: native
// The board's power or line lost at each step of an update, against the
// running program (tests/support/BoardUpdateUnit.h): the simulator ends
// (power cut: the pty goes with it, the board comes back in its bootloader
// with an empty flash) or closes its pty and opens a new one later (link
// loss: the board keeps its state) at the erase, a line, the verify or the
// reboot. The attempt ends in "ERROR" and "ERRORWAIT" (the reboot: its wait
// ends in "Idle"), the program goes on, and the board back in its
// bootloader is then programmed whole by the next attempt. The rows run at
// once, each unit in its own folder: every row waits out two 15 s steps.
#include "support/BoardUpdateUnit.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

TEST(BoardUpdateLinkLossProgram, EachStepCutEndsTheAttemptAndTheNextProgramsTheBoardWhole)
{
    if (!programfiles::HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    const uint32_t lines = (uint32_t)OfwImage::Sample(4096).lines.size();
    struct Case {
        const char* what;
        bool powerCut;       // else the line goes
        uint32_t command;    // bootloader command: 0 Erase, 1..lines the lines, then Verify, Reboot
        bool endsInError;    // else the wait for the reboot ends
    } cases[] = {
        {"erase, power cut", true, 0, true},
        {"line 5, line lost", false, 5, true},
        {"verify, power cut", true, lines + 1, true},
        {"reboot, line lost", false, lines + 2, false},
    };
    struct Row {
        const Case* c;
        std::unique_ptr<BoardUpdateUnit> u;
        int stage = 0;
        std::string failed;
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        Row row{&c, std::make_unique<BoardUpdateUnit>(), 0, ""};
        ASSERT_TRUE(row.u->Make()) << c.what;
        ASSERT_TRUE(row.u->StartPeer()) << c.what;
        ASSERT_TRUE(row.u->StartSim()) << c.what;
        ASSERT_TRUE(row.u->sim.Send(std::string(c.powerCut ? "die " : "hangup ") + std::to_string(c.command) + "\n"));
        ASSERT_TRUE(row.u->sim.WaitFor("at command", 5000)) << c.what;
        row.u->Endpoints(true, row.u->certs.caCert);
        ASSERT_TRUE(row.u->StartUnit()) << c.what;
        rows.push_back(std::move(row));
    }
    // Each row's steps in turn: what to wait for, then what to do.
    auto ended = [](BoardUpdateUnit& u, bool error) {
        std::string log = u.unit.Output();
        if (error)
            return log.find("BrimvaleBootloaderClient_State_ERRORWAIT") != std::string::npos;
        size_t at = log.find("BrimvaleBootloaderClient_State_Restarting");
        return at != std::string::npos && log.find("BrimvaleBootloaderClient_State_Idle", at) != std::string::npos;
    };
    const uint64_t end = procs::NowMS() + 120000;
    for (bool busy = true; busy && procs::NowMS() < end; usleep(20000)) {
        busy = false;
        for (Row& r : rows) {
            BoardUpdateUnit& u = *r.u;
            if (!r.failed.empty() || r.stage == 3)
                continue;
            busy = true;
            if (r.stage == 0 && (u.sim.Output().find(r.c->powerCut ? "POWERCUT" : "HANGUP") != std::string::npos)) {
                r.stage = 1;
            } else if (r.stage == 1 && ended(u, r.c->endsInError)) {
                // The board comes back: powered up in its bootloader, or on a new line.
                bool back = r.c->powerCut ? (u.sim.Kill(), u.StartSim({"--bootloader"})) : u.sim.Send("reopen\n");
                if (!back)
                    r.failed = "the board did not come back";
                r.stage = 2;
            } else if (r.stage == 2 && u.sim.Output().find("FIRMWARE 7") != std::string::npos) {
                r.stage = 3;
            }
        }
    }
    for (Row& r : rows) {
        BoardUpdateUnit& u = *r.u;
        std::string log = u.unit.Output();
        EXPECT_EQ(r.stage, 3) << r.c->what << ": " << r.failed << "\n"
                              << log.substr(log.size() > 20000 ? log.size() - 20000 : 0) << "\n--- sim\n"
                              << u.sim.Output() << "\n--- peer\n" << u.peer.Output();
        if (r.stage != 3)
            continue;
        if (r.c->endsInError) {
            EXPECT_NE(log.find("BrimvaleBootloaderClient_State_Error: 5"), std::string::npos) << r.c->what;
            size_t wait = log.find("BrimvaleBootloaderClient_State_ERRORWAIT");
            EXPECT_NE(log.find("BrimvaleBootloaderClient_State_Idle", wait), std::string::npos) << r.c->what;
        }
        EXPECT_TRUE(u.FlashIsTheImage()) << r.c->what;
        EXPECT_NE(u.Firmware().find("mode 2, version 7,"), std::string::npos) << r.c->what;
        EXPECT_FALSE(u.HasPart()) << r.c->what;
    }
    for (Row& r : rows) {
        std::string why;
        if (r.stage == 3) {
            EXPECT_TRUE(r.u->Quit(&why)) << r.c->what << ": " << why;
        }
        r.u->Stop();
    }
}

} // namespace
