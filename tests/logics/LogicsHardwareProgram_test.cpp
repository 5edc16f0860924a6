// ctest-labels: native
// The program in a scratch folder with its "board" endpoint on tools/BoardSim
// (a pseudo-terminal) and a LOGIC device placed before the start: a digital
// input drives a digital output, a PT1000 input drives an analog output with
// its temperature, and the logo light gets its 16-byte frame; 'q' leaves
// nothing allocated.
#include "core/VornController.h"
#include "logics/LogicsAnalogInput.h"
#include "support/ProgramChild.h"
#include "support/ProgramFiles.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

using programfiles::Write;

// The same uuid is the program's file uuid, the device's "id" and the name of its .LOGIC file.
constexpr const char* kDevice = "6c0f1d2e-0000-4000-8000-0000000000a1";

// Builds one block's JSON by plain concatenation: constants must already be a complete JSON object
// and input the inside of an array, since nothing is escaped or checked. An empty input leaves the
// "input" key out.
std::string Block(int id, int type, const char* constants, const char* input = "")
{
    // The id fills the last two digits, so id 5 ends in "0105" and ids up to 99 keep the uuid at
    // 36 characters.
    char uuid[48];
    snprintf(uuid, sizeof uuid, "6c0f1d2e-0000-4000-8000-0000000001%02d", id);
    std::string b = "{\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" + uuid +
                    "\", \"constant\": " + constants;
    if (*input != '\0')
        b += std::string(", \"input\": [") + input + "]";
    return b + "}";
}

// Two wired pairs and a lone block: 1 feeds 2 and 3 feeds 4, each wire naming its source by block
// id, while 5 has no input and works from its constants alone.
std::string Program()
{
    return std::string("{\"version\": 4, \"file\": {\"uuid\": \"") + kDevice + "\", \"name\": \"Board\", \"block\": [" +
           Block(1, 101, R"({"Channel": 1})") + ", " +
           Block(2, 103, R"({"Channel": 1})", R"({"type": "BOOL", "name": "Input", "output": "Output", "block": 1})") +
           ", " + Block(3, 102, R"({"Channel": 1, "SensorType": 3})") + ", " +
           Block(4, 104, R"({"Channel": 1})", R"({"type": "DEC", "name": "Input", "output": "Output", "block": 3})") +
           ", " + Block(5, 105, R"({"Channel": 0, "Effect": 2, "Color_LED1": "#FF8000"})") + "]}}";
}

// The value text of the board's last "OUTPUT <id> <name> " line, "" when none.
std::string LastOutput(const std::string& out, const std::string& name)
{
    // The blanks on both sides make the name match whole, so "DO1" is not found in a longer name.
    std::string tag = " " + name + " ";
    size_t at = std::string::npos, from = 0;
    while ((from = out.find("OUTPUT ", from)) != std::string::npos) {
        size_t end = out.find('\n', from);
        std::string line = out.substr(from, end - from);
        size_t n = line.find(tag);
        if (n != std::string::npos)
            at = from + n + tag.size();
        // Going on from the line's end means each line is examined once; a last line without a
        // newline moves the search to the end of the text, where the next find stops the loop.
        from = end == std::string::npos ? out.size() : end;
    }
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(LogicsHardwareProgram, BoardInputsDriveBoardOutputsThroughAPlacedProgram)
{
    uint8_t mac[6];
    // Skipping comes before the scratch folder is made, so nothing has to be removed.
    if (get_mac_default_route(mac) != 0)
        GTEST_SKIP() << "no default-route interface";
    const std::string dir = procs::MakeTempDir();
    ASSERT_FALSE(dir.empty());
    mkdir((dir + "/certs").c_str(), 0700);
    mkdir((dir + "/virtual").c_str(), 0700);
    mkdir((dir + "/board").c_str(), 0700);
    ProgramChild board, unit;
    const std::string tty = dir + "/board/tty";
    ASSERT_TRUE(board.Start(dir + "/board", procs::BuildDir() + "/BoardSim", {"--link", tty}, dir + "/board/out.txt"));
    // The terminal's path goes into endpoints.json, so the simulator must have it open before the
    // program starts.
    ASSERT_TRUE(board.WaitFor("BoardSim: slave ", 10000)) << board.Output();
    Write(dir + "/endpoints.json", "{\"board\": \"" + tty + "\"}");
    Write(dir + "/virtual/" + kDevice + ".LOGIC", std::string("{\"id\": \"") + kDevice +
                                                     "\", \"name\": \"Board\", \"model\": \"LOGIC\", \"data\": " +
                                                     Program() + "}");
    ASSERT_TRUE(unit.Start(dir, procs::BuildDir() + "/VornController", {}, dir + "/unit.txt"));
    ASSERT_TRUE(board.WaitFor("SYNCED", 60000)) << board.Output() << unit.Output();

    // DI1 (id 2) drives DO1.
    ASSERT_TRUE(board.Send("set 2 BOOL(True)\n"));
    // True is asked for first because an untouched output could already read False; the second
    // step then proves a real change back.
    EXPECT_TRUE(procs::WaitUntil([&] { return LastOutput(board.Output(), "DO1") == "BOOL(True)"; }, 10000))
        << board.Output();
    ASSERT_TRUE(board.Send("set 2 BOOL(False)\n"));
    EXPECT_TRUE(procs::WaitUntil([&] { return LastOutput(board.Output(), "DO1") == "BOOL(False)"; }, 10000))
        << board.Output();

    // AI1 (id 5) reads 1097.35 ohms: AO1 gets its temperature.
    ASSERT_TRUE(board.Send("set 5 FLOAT(1097.35)\n"));
    // The expectation comes from the program's own lookup (a PT1000 has this resistance near 25
    // degrees), so this checks the path from input to output, not the table.
    const double celsius = Logics_AnalogInput_PT1000_Lookup(1097.35f);
    EXPECT_TRUE(procs::WaitUntil(
        [&] {
            std::string v = LastOutput(board.Output(), "AO1");
            // The prefix test also turns down "", the result while no AO1 line exists. "FLOAT(" is
            // 6 characters long, so atof starts at the number and stops at the closing bracket.
            return v.rfind("FLOAT(", 0) == 0 && std::abs(atof(v.c_str() + 6) - celsius) < 0.01;
        },
        10000))
        << "expected about " << celsius << "\n" << board.Output();

    // The logo light: effect 2, 1 s, full brightness, LED1 orange.
    EXPECT_TRUE(procs::WaitUntil([&] { return LastOutput(board.Output(), "INT/Logo").rfind("BUFFER(", 0) == 0; }, 10000))
        << board.Output();
    std::string frame = LastOutput(board.Output(), "INT/Logo");
    // The hex digits follow the block's constants: 02 is the effect, 03e8 is 1000 ms, ff the
    // brightness and ff8000 the colour "#FF8000". They may stand anywhere in the frame.
    EXPECT_NE(frame.find("0203e8ffff8000"), std::string::npos) << frame;

    ASSERT_TRUE(unit.Send("q"));
    EXPECT_EQ(procs::WaitExit(unit.pid, 20000), 0) << unit.Output();
    unit.pid = 0;
    // On failure only the last 4000 characters are shown; the size test keeps the unsigned
    // subtraction from wrapping on shorter output.
    EXPECT_NE(unit.Output().find("Estimated leaked:     0 bytes"), std::string::npos)
        << unit.Output().substr(unit.Output().size() > 4000 ? unit.Output().size() - 4000 : 0);
    // The board outlives the program, so the program shuts down with its endpoint still present.
    board.Send("quit\n");
    board.Kill();
    // The folder goes last, as both children write their output files into it.
    procs::RemoveTree(dir);
}

} // namespace
