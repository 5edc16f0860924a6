// ctest-labels: native
// The program in a scratch folder against tools/FakeCloud on a loopback
// port: an alarm definition placed before the start watches the published
// input of a LOGIC device that the fake's signer creates; the signer's
// "point" "set" raises it, "sign" signs it, a lower value clears it and the
// file is saved with the counter back at 0; an unsigned "list" is refused.
#include "core/VornController.h"
#include "support/ProgramChild.h"
#include "support/ProgramFixture.h"
#include "support/ProgramFiles.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using programfiles::Exists;
using programfiles::HostHasDefaultRoute;
using programfiles::Read;
using programfiles::Write;

constexpr const char* kDevice = "7d0f1d2e-0000-4000-8000-0000000000a1";
constexpr const char* kSigner = "5a5a5a5a-0000-4000-8000-00000000a1a1";

class AlarmsProgram : public ProgramFixture {
protected:
    void SetUp() override
    {
        // The folder has to exist before the alarm file is written into it and before the program
        // starts and loads its definitions.
        ProgramFixture::SetUp();
        MakeFolder("alarms");
    }
};

} // namespace

TEST_F(AlarmsProgram, ASignedLogicDeviceRaisesSignsAndClearsAnAlarm)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    // The order of these steps matters: the port that endpoints.json names is known after the fake
    // has started, and the signer is made trusted before the program starts. A port of 0 means the
    // fake did not start.
    uint16_t port = fake_.StartFakeCloud(dir_ + "/fake", {"--unit", dir_, "--signer", kSigner}, dir_ + "/fake/out.txt");
    ASSERT_NE(port, 0) << fake_.Output();
    ASSERT_TRUE(programfiles::TrustFakeSigner(dir_ + "/fake", dir_, kSigner)) << fake_.Output();
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) + "\"}");
    // The file gives no id, so the definition is called "a" after a.alarm, the name the commands
    // below use. Its point does not exist yet, so the condition stays false until the device is
    // created.
    Write(dir_ + "/alarms/a.alarm", std::string("{\"title\": \"Hot\", \"delay\": 1000, \"eval_interval\": 100, ") +
                                        "\"conditions\": {\"logic\": \"AND\", \"conditions\": [{\"point\": \"" + kDevice +
                                        ".Temp\", \"operator\": \">\", \"value\": \"DOUBLE(25)\"}]}}");

    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));
    // The commands go through the fake, so the test waits until the program has reached it, loaded
    // the definition and logged its logic start.
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(unit_.WaitFor("Alarms: Loaded definition a", 5000)) << unit_.Output();
    ASSERT_TRUE(unit_.WaitFor("LogicsVAPP_Start();", 10000)) << unit_.Output();

    // an unsigned list is refused
    EXPECT_EQ(fake_.Ask("requestto STRING(ALARMS) list {}"), "0 {\"code\":-1}") << fake_.Output();

    std::string answer = fake_.Ask(std::string("signedto STRING(VirtualDevice) create {\"id\": \"") + kDevice +
                                   "\", \"name\": \"Room\", \"model\": \"LOGIC\", \"data\": {\"version\": 4, \"file\": "
                                   "{\"name\": \"Room\", \"block\": [{\"id\": 1, \"type\": 4, \"uuid\": "
                                   "\"7d0f1d2e-0000-4000-8000-0000000000b1\", \"constant\": {\"Scope\": 3, \"Name\": "
                                   "\"Temp\"}}]}}}");
    ASSERT_NE(answer.find("{\"code\":0,"), std::string::npos) << answer << fake_.Output() << unit_.Output();
    auto set = [&](const char* value) {
        return fake_.Ask(std::string("signedto STRING(VirtualDevice) point {\"cmd\": \"set\", \"id\": \"") + kDevice +
                         ".Temp\", \"value\": \"" + value + "\"}");
    };
    auto read = [&] { return fake_.Ask("signedto STRING(ALARMS) read {\"id\": \"a\"}"); };
    // Polls with signed reads for up to 5 s. After a set the alarm still needs its delay of 1000
    // ms and an evaluation every 100 ms, so the first answer may come too early.
    auto becomes = [&](const std::string& what) {
        return procs::WaitUntil([&] { return read().find(what) != std::string::npos; }, 5000);
    };

    EXPECT_NE(set("DOUBLE(30)").find("{\"code\":0"), std::string::npos);
    EXPECT_TRUE(becomes("\"alarming\":true")) << fake_.Output();
    EXPECT_NE(read().find("\"counter\":1"), std::string::npos) << fake_.Output();
    // Signing comes before the value drops. A signed alarm clears at the next false evaluation,
    // while an unsigned one would stay raised at 20 and the wait for the clearing would run out.
    EXPECT_NE(fake_.Ask("signedto STRING(ALARMS) sign {\"id\": \"a\"}").find("{\"code\":0,\"data\":{\"ok\":true}}"),
              std::string::npos)
        << fake_.Output();
    EXPECT_NE(set("DOUBLE(20)").find("{\"code\":0"), std::string::npos);
    EXPECT_TRUE(becomes("\"alarming\":false")) << fake_.Output();
    // Definitions are saved every 5 s: wait out more than one save.
    EXPECT_TRUE(procs::WaitUntil([&] { return Read(dir_ + "/alarms/a.alarm").find("\"counter\": 0") != std::string::npos; },
                                 15000))
        << Read(dir_ + "/alarms/a.alarm");
    answer = fake_.Ask("signedto STRING(ALARMS) list {}");
    EXPECT_NE(answer.find("{\"code\":0,\"data\":[{\"id\":\"a\""), std::string::npos) << answer;

    ASSERT_TRUE(unit_.Send("q"));
    EXPECT_EQ(procs::WaitExit(unit_.pid, 20000), 0) << unit_.Output();
    // The process has ended, so its number is dropped and nothing later can use it by mistake.
    unit_.pid = 0;
    std::string log = unit_.Output();
    // A failure prints the last 4000 characters of the log. A log of 1500 is printed from 0,
    // because the unsigned subtraction would otherwise wrap round to a huge position.
    EXPECT_NE(log.find("Estimated leaked:     0 bytes"), std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}
