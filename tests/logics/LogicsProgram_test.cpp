// ctest-labels: native
// The program in a scratch folder against tools/FakeCloud on a loopback
// port: the Logics App starts with its folders and settings, a LOGIC device
// placed before the start runs its program, and the cloud's unsigned
// "create" of a LOGIC device and unsigned "Commit" are refused (-1) without
// a file changing; 'q' leaves nothing allocated.
#include "core/VornController.h"
#include "support/ProgramChild.h"
#include "support/ProgramFixture.h"
#include "support/ProgramFiles.h"

#include <fcntl.h>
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

// Three separate devices: one placed before the start, one that only a "create" request can make,
// and one that receives the placed program's "Out".
constexpr const char* kPlaced = "6c0f1d2e-0000-4000-8000-000000000001";
constexpr const char* kCreated = "6c0f1d2e-0000-4000-8000-000000000002";
constexpr const char* kCopy = "6c0f1d2e-0000-4000-8000-000000000003";

// In (scope 3) -> Math x2 -> If > 10 -> published "Out" and "High".
std::string Program(const char* fileUuid)
{
    // Block 2 feeds both 3 and 4, so "Out" shows the doubled value itself and "High" only the
    // comparison: 6 gives 12 and True, 3 gives 6 and False. Only the file uuid varies; the block
    // uuids are the same in every copy.
    return std::string("{\"version\": 4, \"file\": {\"uuid\": \"") + fileUuid +
           "\", \"name\": \"Double\", \"block\": ["
           "{\"id\": 1, \"type\": 4, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000011\", \"constant\": {\"Scope\": 3, "
           "\"Name\": \"In\"}},"
           "{\"id\": 2, \"type\": 701, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000012\", \"constant\": {\"Type\": 2, "
           "\"Input2\": 2}, \"input\": [{\"type\": \"DEC\", \"name\": \"Input1\", \"output\": \"Value\", \"block\": 1}]},"
           "{\"id\": 3, \"type\": 702, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000013\", \"constant\": {\"Type\": 1, "
           "\"Input2\": 10}, \"input\": [{\"type\": \"DEC\", \"name\": \"Input1\", \"output\": \"Output\", \"block\": 2}]},"
           "{\"id\": 4, \"type\": 5, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000014\", \"constant\": {\"Scope\": 3, "
           "\"Name\": \"Out\"}, \"input\": [{\"type\": \"DEC\", \"name\": \"Value\", \"output\": \"Output\", \"block\": 2}]},"
           "{\"id\": 5, \"type\": 3, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000015\", \"constant\": {\"Scope\": 3, "
           "\"Name\": \"High\"}, \"input\": [{\"type\": \"BOOL\", \"name\": \"Value\", \"output\": \"Output\", \"block\": "
           "3}]}]}}";
}

// Adds to the base fixture what both tests share: the folder for device files and a fake cloud
// that knows the unit's folder. The tests start the unit themselves, because endpoints.json needs
// the fake's port first.
class LogicsProgram : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        // The first test writes device files here before the unit runs, so the folder cannot be
        // left for the unit to make.
        MakeFolder("virtual");
    }
    // Returns the port the fake listens on; the tests take 0 as a failed start. Extra arguments
    // follow the "--unit" pair.
    uint16_t StartFake(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"--unit", dir_};
        args.insert(args.end(), more.begin(), more.end());
        return fake_.StartFakeCloud(dir_ + "/fake", args, dir_ + "/fake/out.txt");
    }
};

} // namespace

TEST_F(LogicsProgram, RunsPlacedProgramsAndRefusesUnsignedCommands)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    uint16_t port = StartFake();
    ASSERT_NE(port, 0);
    // The port is known only once the fake runs, so this file is written after StartFake and
    // before the unit starts.
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) + "\"}");
    // "Out" of the placed program feeds "Copy" of a second one, whose file
    // saves what it receives
    const std::string placed = std::string("{\"id\": \"") + kPlaced +
                               "\", \"name\": \"Placed\", \"model\": \"LOGIC\", \"data\": " + Program(kPlaced) +
                               ", \"values\": {\"In\": \"DOUBLE(6)\"}, \"connections\": [\"Out>" + kCopy + ".Copy\"]}";
    // The stored "In" of 6 lets the program compute without any command from outside, and the
    // connection carries "Out" to the other device's "Copy" point.
    Write(dir_ + "/virtual/" + kPlaced + ".LOGIC", placed);
    Write(dir_ + "/virtual/" + kCopy + ".LOGIC",
          std::string("{\"id\": \"") + kCopy + "\", \"name\": \"Copy\", \"model\": \"LOGIC\", \"data\": {\"version\": 4, "
          "\"file\": {\"block\": [{\"id\": 1, \"type\": 4, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000031\", "
          "\"constant\": {\"Scope\": 3, \"Name\": \"Copy\"}}]}}}");
    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    // Block 5 is the last block of the placed program and the "Copy" program has only block 1, so
    // this line means the placed program has been read to its end.
    ASSERT_TRUE(unit_.WaitFor("Loaded block type #3 as blockID #5", 10000)) << unit_.Output();
    std::string out = unit_.Output();
    EXPECT_NE(out.find("LogicsVAPP_Initialize: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("LogicsVAPP_Start();"), std::string::npos) << out;
    EXPECT_TRUE(Exists(dir_ + "/Logics/apps"));
    EXPECT_TRUE(Exists(dir_ + "/Logics/storage"));
    // The whole text is compared, so a change in indentation fails here just as a change of
    // version does.
    EXPECT_EQ(Read(dir_ + "/Logics/settings.json"), "{\n \"version\": 5\n}");

    // the placed program runs: its stored "In" of 6 gives "Out" 12, pushed
    // to "Copy" and saved with that device's next save
    const std::string copyFile = dir_ + "/virtual/" + kCopy + ".LOGIC";
    // The value shows up in the file only after the program has run, the push has arrived and the
    // device has been saved, hence the polling with a long limit.
    ASSERT_TRUE(procs::WaitUntil([&] { return Read(copyFile).find("\"Copy\": \"DOUBLE(12.0000)\"") != std::string::npos; },
                                 25000))
        << Read(copyFile);

    // unsigned: refused, nothing made
    const std::string create = std::string("requestto STRING(VirtualDevice) create {\"id\": \"") + kCreated +
                               "\", \"name\": \"Created\", \"model\": \"LOGIC\", \"data\": " + Program(kCreated) + "}";
    // "requestto" sends without a signature, where "signedto" in the next test sends the same kind
    // of request signed.
    EXPECT_EQ(fake_.Ask(create), "0 {\"code\":-1}") << fake_.Output();
    EXPECT_EQ(fake_.Ask(std::string("requestto STRING(Logics) Commit {\"version\": 1, \"uuid\": \"") + kPlaced + "\"}"),
              "0 {\"code\":-1}")
        << fake_.Output();
    // That a file does not appear cannot be waited for, so a late write gets 300 ms to show itself
    // before the check.
    usleep(300000);
    EXPECT_FALSE(Exists(dir_ + "/virtual/" + std::string(kCreated) + ".LOGIC"));
    // Code -1 also answers an unknown request version, so the log line is what ties this refusal
    // to the missing signature.
    EXPECT_NE(unit_.Output().find("Logics_JSONMessageReceived: Message not decrypted and signed by a trusted key!"),
              std::string::npos);

    ASSERT_TRUE(unit_.Send("q"));
    EXPECT_EQ(procs::WaitExit(unit_.pid, 20000), 0) << unit_.Output();
    unit_.pid = 0;
    // The output is read again after the exit, since the copy taken above ends before the stop and
    // leak lines.
    out = unit_.Output();
    EXPECT_NE(out.find("LogicsVAPP_Stop();"), std::string::npos);
    EXPECT_NE(out.find("Estimated leaked:     0 bytes"), std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

// The fake's signed session: a signed "create" makes the LOGIC device,
// "point" "set" on "In" makes "Out" follow, also after a refused commit;
// the signed "Commit" of the Logics session answers as it does.
TEST_F(LogicsProgram, SignedCreateMakesOutFollowIn)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    // This uuid names the key file on both sides, so the fake's argument and the path in "certs"
    // must use the same one.
    const std::string signer = "5a5a5a5a-0000-4000-8000-00000000cafe";
    uint16_t port = StartFake({"--signer", signer});
    ASSERT_NE(port, 0);
    // the unit trusts the fake's signer: its public key in "certs"
    const std::string key = "certs/" + signer + ".public";
    // The fake writes its key file some time after it starts; copying earlier would leave the unit
    // with an empty or absent key.
    ASSERT_TRUE(procs::WaitUntil([&] { return Exists(dir_ + "/fake/" + key); }, 5000)) << fake_.Output();
    // The key is in place before the unit starts, so the unit has it from its first message on.
    Write(dir_ + "/" + key, Read(dir_ + "/fake/" + key));
    Write(dir_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(port) + "\"}");
    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));
    ASSERT_TRUE(fake_.WaitFor("heartbeat 1 ")) << fake_.Output() << unit_.Output();
    // The Logics App must have started before requests are sent, or an answer could reflect a unit
    // still starting up.
    ASSERT_TRUE(unit_.WaitFor("LogicsVAPP_Start();", 10000)) << unit_.Output();
    // unsigned first: refused
    const std::string create = std::string("STRING(VirtualDevice) create {\"id\": \"") + kCreated +
                               "\", \"name\": \"Created\", \"model\": \"LOGIC\", \"data\": " + Program(kCreated) + "}";
    // The same request text goes out unsigned and then signed, so the signature is the only
    // difference between the refusal and the success.
    EXPECT_EQ(fake_.Ask("requestto " + create), "0 {\"code\":-1}") << fake_.Output();
    // With no file here, the one found after the signed request can only come from that request.
    EXPECT_FALSE(Exists(dir_ + "/virtual/" + kCreated + ".LOGIC"));

    const std::string vd = "signedto STRING(VirtualDevice) ";
    std::string answer = fake_.Ask("signedto " + create);
    // All later steps address this device, so the test ends here if it was not made.
    ASSERT_NE(answer.find("{\"code\":0,"), std::string::npos) << answer << fake_.Output() << unit_.Output();
    EXPECT_NE(fake_.Output().find("signer Encrypted"), std::string::npos);
    EXPECT_TRUE(Exists(dir_ + "/virtual/" + kCreated + ".LOGIC"));
    // Sets the created device's "In" and returns the raw answer; the value is typed text such as
    // "DOUBLE(6)".
    auto set = [&](const char* value) {
        return fake_.Ask(vd + "point {\"cmd\": \"set\", \"id\": \"" + kCreated + ".In\", \"value\": \"" + value + "\"}");
    };
    auto out = [&](const char* point) {
        return fake_.Ask(vd + "point {\"cmd\": \"get\", \"id\": \"" + kCreated + "." + point + "\"}");
    };
    // Polls with a full signed "get" each time, because the answer to a "set" does not mean that
    // the program has run with the new value. The quotes around the value make the match exact.
    auto follows = [&](const char* point, const std::string& value) {
        return procs::WaitUntil([&] { return out(point).find("\"value\":\"" + value + "\"") != std::string::npos; },
                                5000);
    };
    EXPECT_NE(set("DOUBLE(6)").find("{\"code\":0"), std::string::npos);
    EXPECT_TRUE(follows("Out", "DOUBLE(12.0000)")) << fake_.Output();
    EXPECT_TRUE(follows("High", "BOOL(True)")) << fake_.Output();

    // a refused program staged and committed: the old one runs on
    std::string refused = Program(kCreated);
    // The searched text is 12 characters long, and its first hit is the document's own version at
    // the start of the program.
    refused.replace(refused.find("\"version\": 4"), 12, "\"version\": 2");
    // Staging is accepted with code 0 even for this program; the refusal comes only with the
    // commit below.
    EXPECT_NE(fake_.Ask(vd + "set {\"id\": \"" + kCreated + "\", \"data\": " + refused + "}").find("{\"code\":0"),
              std::string::npos);
    EXPECT_NE(fake_.Ask(vd + "commit {\"id\": \"" + kCreated + "\"}").find("{\"code\":-4"), std::string::npos)
        << fake_.Output();
    // 3 changes both outputs, 12 to 6 and True to False, so values left over from before the
    // refused commit cannot pass.
    EXPECT_NE(set("DOUBLE(3)").find("{\"code\":0"), std::string::npos);
    EXPECT_TRUE(follows("Out", "DOUBLE(6.0000)")) << fake_.Output();
    EXPECT_TRUE(follows("High", "BOOL(False)")) << fake_.Output();

    // This request gets past the signature and version checks, so its -4 comes from the commit
    // step itself.
    answer = fake_.Ask(std::string("signedto STRING(Logics) Commit {\"version\": 1, \"uuid\": \"") + kCreated + "\"}");
    EXPECT_NE(answer.find("{\"code\":-4,\"data\":\"Failed to commit .save file!\"}"), std::string::npos) << answer;
    // The code is the same -1 that unsigned requests get, so the message text is what tells the
    // two apart.
    answer = fake_.Ask("signedto STRING(Logics) Commit {\"version\": 2}");
    EXPECT_NE(answer.find("{\"code\":-1,\"data\":\"Unknown request version!\"}"), std::string::npos) << answer;

    ASSERT_TRUE(unit_.Send("q"));
    EXPECT_EQ(procs::WaitExit(unit_.pid, 20000), 0) << unit_.Output();
    // The process has been waited for, so the fixture is left without a pid that no longer belongs
    // to it.
    unit_.pid = 0;
    std::string log = unit_.Output();
    EXPECT_NE(log.find("Estimated leaked:     0 bytes"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}
