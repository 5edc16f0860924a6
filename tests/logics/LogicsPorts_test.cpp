// The port blocks (2-7) and the inline page (0) as the "data" of real LOGIC
// devices of the point database: scopes and the points they publish, values
// through published points, links, pages that come and go with "PageEnable",
// and a template imported twice.
#include "logics/LogicsPortBlock.h"

#include "support/LogicsService.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace {

constexpr const char* kDevice = "3d000000-0000-4000-8000-00000000000d";
constexpr const char* kDevice2 = "3e000000-0000-4000-8000-00000000000e";

using program::Block;

using program::Uuid;
using program::Wire;

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class LogicsPortsTest : public LogicsServiceTest {
protected:
    VirtualPoint* PointOf(const char* id, const char* name) { return Point(Device(id), name); }
    // n cycles of the device's task, 10 ms apart.
    void Cycles(const char* id, int n)
    {
        for (int i = 0; i < n; i++) {
            Advance(10);
            Cycle(id);
        }
    }
};

// Which "Scope" publishes a point: the saturating unsigned reading.
TEST_F(LogicsPortsTest, ScopeDecidesWhetherAPointIsPublished)
{
    struct Case {
        const char* scope; // the constant's JSON, nullptr: none
        bool published;    // for the input and the output block alike
    };
    const Case cases[] = {
        {"0", false}, {"1", false},  {"2", false},   {"3", true},    {"4", true},   {"5", true},
        {"6", false}, {"7", false},  {nullptr, false}, {"-1", false}, {"\"3\"", false}, {"3.7", true},
        {"true", false}, {"4294967299", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope != nullptr ? c.scope : "missing");
        char id[37];
        snprintf(id, sizeof id, "3d000000-0000-4000-8000-%012d", ++n);
        std::string scope = c.scope != nullptr ? std::string("\"Scope\": ") + c.scope + ", " : "";
        std::string data = program::Document({Block(1, 4, "{" + scope + "\"Name\": \"In\"}", {}, "", n),
                                     Block(2, 5, "{" + scope + "\"Name\": \"Out\"}", {Wire("DEC", "Value", 1, "Value")}, "", n),
                                     Block(3, 2, "{" + scope + "\"Name\": \"Flag\"}", {}, "", n),
                                     Block(4, 7, "{" + scope + "\"Name\": \"Text\"}", {}, "", n)},
                                    Uuid(n, 0x77));
        VirtualDevice* device = MakeLogic(id, data);
        ASSERT_NE(device, nullptr) << log;
        EXPECT_EQ(device->points.count, c.published ? 4 : 0);
        EXPECT_EQ(Point(device, "In") != nullptr, c.published);
        EXPECT_EQ(Point(device, "Out") != nullptr, c.published);
    }
    EXPECT_EQ(log.find("VirtualDevice not initialized!"), std::string::npos);
}

// The point each published port block makes, field by field.
TEST_F(LogicsPortsTest, PublishedPointDefinitions)
{
    std::string data = program::Document({
        Block(1, 2, R"({"Scope": 3, "Name": "Pulse", "Pulse": true, "Value": true})"),
        Block(2, 2, R"({"Scope": 4, "Name": "Plain", "Description": "d"})"),
        Block(3, 4, R"({"Scope": 5, "Name": "Temp", "Value": 21.5, "Unit": "C"})"),
        Block(4, 6, R"({"Scope": 3, "Name": "Text", "Value": "hello"})"),
        Block(5, 3, R"({"Scope": 3, "Name": "BoolOut"})"),
        Block(6, 5, R"({"Scope": 3, "Name": "DecOut", "Unit": "kW"})"),
        Block(7, 7, R"({"Scope": 3})"),
    });
    ASSERT_NE(MakeLogic(kDevice, data), nullptr) << log;
    struct Case {
        const char* name;
        int direction;
        const char* value;
        const char* pulse;
        const char* def;
        const char* unit;
    };
    const Case cases[] = {
        {"Pulse", 0, "BOOL(True)", "BOOL(True)", "BOOL(False)", ""},
        {"Plain", 0, "BOOL(False)", "NONE()", "NONE()", ""},
        {"Temp", 0, "DOUBLE(21.5000)", "NONE()", "NONE()", "C"},
        {"Text", 0, "STRING(hello)", "NONE()", "NONE()", ""},
        {"BoolOut", 1, "BOOL(False)", "NONE()", "NONE()", ""},
        {"DecOut", 1, "DOUBLE(0.0000)", "NONE()", "NONE()", "kW"},
        {"NoName", 1, "STRING()", "NONE()", "NONE()", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualPoint* p = PointOf(kDevice, c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->direction, c.direction);
        EXPECT_EQ(Text(p->current), c.value);
        EXPECT_EQ(Text(p->pulse), c.pulse);
        EXPECT_EQ(Text(p->def), c.def);
        EXPECT_STREQ(p->unit, c.unit);
    }
    // the constant seeds only the point; the block's own Value starts empty
    // and takes the point's value on its first Work
    EXPECT_EQ(Dec(kDevice, 3), 0.0);
    EXPECT_EQ(Str(kDevice, 4), "");
    Cycle(kDevice);
    EXPECT_EQ(Dec(kDevice, 3), 21.5);
    EXPECT_EQ(Str(kDevice, 4), "hello");
    EXPECT_EQ(Bool(kDevice, 1), 1);
    EXPECT_EQ(Bool(kDevice, 5, "Online"), 0);
    EXPECT_EQ(Bool(kDevice, 5, "Error"), 0);
}

// A value handed to a published input point reaches "Value" on the next
// cycle; an output point moves only while its block's input is connected.
TEST_F(LogicsPortsTest, ValuesFlowThroughPublishedPoints)
{
    std::string data = program::Document({
        Block(1, 4, R"({"Scope": 3, "Name": "In"})"),
        Block(2, 5, R"({"Scope": 3, "Name": "Out"})", {Wire("DEC", "Value", 1, "Value")}),
        Block(3, 5, R"({"Scope": 3, "Name": "Loose"})"),
        Block(4, 6, R"({"Scope": 3, "Name": "SIn"})"),
        Block(5, 7, R"({"Scope": 3, "Name": "SOut"})", {Wire("STRING", "Value", 4, "Value")}),
        Block(6, 2, R"({"Scope": 3, "Name": "BIn"})"),
        Block(7, 3, R"({"Scope": 3, "Name": "BOut"})", {Wire("BOOL", "Value", 6, "Value")}),
    });
    ASSERT_NE(MakeLogic(kDevice, data), nullptr) << log;
    Cycle(kDevice);
    ASSERT_EQ(Receive(kDevice, "In", "DOUBLE(3.25)"), 0);
    ASSERT_EQ(Receive(kDevice, "SIn", "STRING(on the wire)"), 0);
    ASSERT_EQ(Receive(kDevice, "BIn", "BOOL(True)"), 0);
    EXPECT_EQ(Dec(kDevice, 1), 0.0);
    EXPECT_EQ(Value(kDevice, "Out"), "DOUBLE(0.0000)");
    Cycles(kDevice, 1);
    EXPECT_EQ(Dec(kDevice, 1), 3.25);
    EXPECT_EQ(Value(kDevice, "Out"), "DOUBLE(3.2500)");
    EXPECT_EQ(Value(kDevice, "SOut"), "STRING(on the wire)");
    EXPECT_EQ(Str(kDevice, 5), "on the wire");
    EXPECT_EQ(Value(kDevice, "BOut"), "BOOL(True)");
    EXPECT_EQ(Value(kDevice, "Loose"), "DOUBLE(0.0000)");
    EXPECT_EQ(PointOf(kDevice, "Loose")->changed, 0);
    // a text longer than a point holds: cut to 128 characters, set once
    std::string longText(200, 'x');
    ASSERT_EQ(Receive(kDevice, "SIn", ("STRING(" + longText + ")").c_str()), 0);
    Cycles(kDevice, 1);
    EXPECT_EQ(Value(kDevice, "SOut"), "STRING(" + std::string(128, 'x') + ")");
    PointOf(kDevice, "SOut")->changed = 0;
    Cycles(kDevice, 3);
    EXPECT_EQ(PointOf(kDevice, "SOut")->changed, 0);
}

// "link": found (the consumer reads the linked output in the same cycle),
// missing, or naming a block of the wrong kind (Error stays, Value never
// changes).
TEST_F(LogicsPortsTest, Links)
{
    std::string data = program::Document({
        Block(1, 4, R"({"Scope": 3, "Name": "Src"})"),
        Block(2, 5, R"({"Name": "Mid"})", {Wire("DEC", "Value", 1, "Value")}),
        Block(3, 4, R"({"Scope": 1})", {}, "\"link\": \"" + Uuid(2) + "\""),
        Block(4, 701, R"({"Type": 0, "Input2": 0})", {Wire("DEC", "Input1", 3, "Value")}),
        Block(5, 4, R"({"Scope": 1})", {}, "\"link\": \"" + Uuid(77) + "\""),
        Block(6, 2, R"({"Scope": 1})", {}, "\"link\": \"" + Uuid(2) + "\""),
        Block(7, 4, R"({"Scope": 1})"),
        Block(8, 6, R"({"Scope": 1})", {}, "\"link\": \"" + Uuid(2) + "\""),
        Block(9, 4, R"({"Scope": 1})", {}, "\"link\": \"not a uuid\""),
        // a consumer of each failed link, so each is resolved by the wiring
        Block(10, 701, "", {Wire("DEC", "Input1", 5, "Value"), Wire("DEC", "Input2", 7, "Value")}),
        Block(11, 3, "", {Wire("BOOL", "Value", 6, "Value")}),
        Block(12, 7, "", {Wire("STRING", "Value", 8, "Value")}),
        Block(13, 701, "", {Wire("DEC", "Input1", 9, "Value")}),
    });
    ASSERT_NE(MakeLogic(kDevice, data), nullptr) << log;
    EXPECT_EQ(CountOf(log, "Logics_DecimalInput: Connected to linked block!"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Logics_DecimalInput: Failed to find linked block!"), 3u) << log;
    EXPECT_EQ(CountOf(log, "Logics_BooleanInput: Linked block is not a BOOL!"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Logics_StringInput: Linked block is not a STRING!"), 1u) << log;
    ASSERT_EQ(Receive(kDevice, "Src", "DOUBLE(8)"), 0);
    Cycles(kDevice, 1);
    EXPECT_EQ(Out<double>(kDevice, 4, "DEC", "Output", -1), 8.0); // the same cycle
    EXPECT_EQ(Dec(kDevice, 3), 8.0);
    EXPECT_EQ(Bool(kDevice, 3, "Error"), 0);
    for (uint32_t failed : {5u, 6u, 7u, 8u, 9u}) {
        SCOPED_TRACE(failed);
        EXPECT_EQ(Bool(kDevice, failed, "Error"), 1);
    }
    EXPECT_EQ(Dec(kDevice, 5), 0.0);
    EXPECT_EQ(Bool(kDevice, 6), 0);
    // a failure is final: a new wiring pass logs nothing more
    std::string again = Capture([&] { LogicsApp_ConnectBlocks(App(kDevice)); });
    EXPECT_EQ(again.find("Failed to find linked block!"), std::string::npos) << again;
    EXPECT_EQ(again.find("is not a"), std::string::npos) << again;
}

// A page's nested program: a wire into a page input feeds the nested input
// port, a page output reads the nested output port; disabling drops the
// program (outer readers unconnected), enabling builds it again with its
// storage back. Nested ports never publish.
TEST_F(LogicsPortsTest, InlinePageComesAndGoesWithPageEnable)
{
    std::string page = program::Page({
        Block(1, 4, R"({"Scope": 3, "Name": "A"})", {}, "", 1),
        Block(2, 701, R"({"Type": 2, "Input2": 2})", {Wire("DEC", "Input1", 1, "Value")}, "", 1),
        Block(3, 5, R"({"Scope": 3, "Name": "B"})", {Wire("DEC", "Value", 2, "Output")}, "", 1),
        Block(4, 2, R"({"Name": "Latch"})", {}, "", 1),
        Block(5, 308, "", {Wire("BOOL", "On", 4, "Value")}, "", 1),
        Block(6, 3, R"({"Name": "Latched"})", {Wire("BOOL", "Value", 5, "Output")}, "", 1),
        Block(7, 4, R"({"Name": "A"})", {}, "", 1), // a second "A": the first is used
    });
    std::string data = program::Document({
        Block(1, 4, R"({"Scope": 3, "Name": "In"})"),
        Block(2, 2, R"({"Scope": 3, "Name": "Enable", "Value": true})"),
        Block(3, 2, R"({"Scope": 3, "Name": "L"})"),
        Block(4, 0, R"({"Name": "Inner"})",
              {Wire("DEC", "A", 1, "Value"), Wire("BOOL", "PageEnable", 2, "Value"), Wire("BOOL", "Latch", 3, "Value")},
              "\"pageData\": " + page),
        Block(5, 5, R"({"Scope": 3, "Name": "Out"})", {Wire("DEC", "Value", 4, "B")}),
        Block(6, 3, R"({"Scope": 3, "Name": "Q"})", {Wire("BOOL", "Value", 4, "Latched")}),
    });
    VirtualDevice* device = MakeLogic(kDevice, data);
    ASSERT_NE(device, nullptr) << log;
    EXPECT_EQ(device->points.count, 5); // nested "A" and "B" publish nothing
    EXPECT_NE(log.find("Logics_InlinePage_GetInputPtr: App is NULL"), std::string::npos) << log;
    ASSERT_EQ(Receive(kDevice, "In", "DOUBLE(5)"), 0);
    log.clear();
    Cycles(kDevice, 1); // builds the page and wires the outer program again
    EXPECT_NE(log.find("Searching for BooleanInput Latch"), std::string::npos) << log;
    EXPECT_NE(log.find("Logics_InlinePage_GetOutputPtr("), std::string::npos) << log;
    Cycles(kDevice, 1);
    EXPECT_EQ(Value(kDevice, "Out"), "DOUBLE(10.0000)");
    EXPECT_EQ(Bool(kDevice, 4, "PageEnabled"), 1);
    EXPECT_EQ(Bool(kDevice, 4, "PageError"), 0);
    ASSERT_EQ(Receive(kDevice, "L", "BOOL(True)"), 0);
    Cycles(kDevice, 2);
    EXPECT_EQ(Value(kDevice, "Q"), "BOOL(True)");
    ASSERT_EQ(Receive(kDevice, "L", "BOOL(False)"), 0);
    Cycles(kDevice, 2);
    EXPECT_EQ(Value(kDevice, "Q"), "BOOL(True)"); // latched

    ASSERT_EQ(Receive(kDevice, "Enable", "BOOL(False)"), 0);
    log.clear();
    Cycles(kDevice, 1);
    EXPECT_NE(log.find("to input \"Value\" of block #5 (GetOutput returned False)"), std::string::npos) << log;
    EXPECT_EQ(Bool(kDevice, 4, "PageEnabled"), 0);
    ASSERT_EQ(Receive(kDevice, "In", "DOUBLE(7)"), 0);
    Cycles(kDevice, 2);
    EXPECT_EQ(Value(kDevice, "Out"), "DOUBLE(10.0000)"); // unconnected: the last value stays

    ASSERT_EQ(Receive(kDevice, "Enable", "BOOL(True)"), 0);
    Cycles(kDevice, 2);
    EXPECT_EQ(Value(kDevice, "Out"), "DOUBLE(14.0000)");
    EXPECT_EQ(Value(kDevice, "Q"), "BOOL(True)"); // the latch came back from storage
}

TEST_F(LogicsPortsTest, PageWithoutOrWithARefusedProgramReportsPageError)
{
    std::string data = program::Document({
        Block(1, 0, R"({"Name": "Empty"})"),
        Block(2, 0, R"({"Name": "Refused"})", {}, R"("pageData": {"version": 2, "block": []})"),
        Block(3, 0, R"({"Name": "Off", "Enabled": false})"),
    });
    ASSERT_NE(MakeLogic(kDevice, data), nullptr) << log;
    log.clear();
    Cycles(kDevice, 1); // the first cycle pulses
    EXPECT_EQ(Bool(kDevice, 1, "PageError"), 1);
    EXPECT_EQ(Bool(kDevice, 2, "PageError"), 1);
    EXPECT_EQ(Bool(kDevice, 3, "PageError"), 0);
    EXPECT_EQ(Bool(kDevice, 3, "PageEnabled"), 0);
    Cycles(kDevice, 50); // half a second without a pulse
    EXPECT_EQ(Bool(kDevice, 1, "PageError"), 1);
    EXPECT_EQ(Bool(kDevice, 2, "PageError"), 1);
    EXPECT_EQ(CountOf(log, "Failed to read Logics application! Errorcode: -2"), 1u) << log;
    Cycles(kDevice, 60); // past the next pulse
    EXPECT_EQ(CountOf(log, "Failed to read Logics application! Errorcode: -2"), 2u) << log;
}

// One template with a linked pair, a block with user settings, a latch and
// a page, imported into two devices: every block (nested ones too) gets a
// uuid of its own, links and settings follow, each copy has its storage.
TEST_F(LogicsPortsTest, TemplateImportedIntoTwoDevices)
{
    std::string page = program::Page({Block(1, 4, R"({"Name": "X"})", {}, "", 5),
                                      Block(2, 5, R"({"Name": "Y"})", {Wire("DEC", "Value", 1, "Value")}, "", 5)});
    std::string templ = program::Document(
        {
            Block(1, 4, R"({"Scope": 3, "Name": "In"})"),
            Block(2, 5, R"({"Name": "Mid"})", {Wire("DEC", "Value", 1, "Value")}),
            Block(3, 4, R"({"Scope": 1})", {}, "\"link\": \"" + Uuid(2) + "\""),
            Block(4, 701, "", {Wire("DEC", "Input1", 3, "Value")}, R"("persistent": {"Type": 2, "Input2": 1})"),
            Block(5, 0, R"({"Name": "P"})", {Wire("DEC", "X", 4, "Output")}, "\"pageData\": " + page),
            Block(6, 5, R"({"Scope": 3, "Name": "Out"})", {Wire("DEC", "Value", 5, "Y")}),
            Block(7, 2, R"({"Scope": 3, "Name": "L"})"),
            Block(8, 308, "", {Wire("BOOL", "On", 7, "Value")}),
        },
        Uuid(4242, 0x99),
        R"("template": {"active": true, "uuid": "tmpl-1"}, "settings": {"block": [{"uuid": ")" + Uuid(4) +
            R"(", "data": {"Type": 2, "Input2": 100}}]})");
    ASSERT_NE(MakeLogic(kDevice, templ), nullptr) << log;
    ASSERT_NE(MakeLogic(kDevice2, templ), nullptr) << log;
    EXPECT_EQ(CountOf(log, "Connected to linked block!"), 2u) << log;
    EXPECT_EQ(log.find("Failed to find linked block!"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "Found logic template. Importing from \"tmpl-1\"..."), 2u);

    std::set<std::string> uuids;
    size_t blocks = 0;
    for (const char* id : {kDevice, kDevice2}) {
        json_t* data = jansson_object_get(Device(id)->document, "data");
        EXPECT_EQ(jsontext::Compact(jansson_object_get(jansson_object_get(data, "template"), "active")), "false");
        json_t* list = jansson_object_get(jansson_object_get(data, "file"), "block");
        size_t i;
        json_t* b;
        jansson_array_foreach(list, i, b)
        {
            uuids.insert(jansson_string_value(jansson_object_get(b, "uuid")));
            blocks++;
            json_t* nested = jansson_object_get(jansson_object_get(b, "pageData"), "block");
            size_t k;
            json_t* nb;
            jansson_array_foreach(nested, k, nb)
            {
                uuids.insert(jansson_string_value(jansson_object_get(nb, "uuid")));
                blocks++;
            }
        }
        // the link and the settings entry name the renewed uuids
        json_t* linked = jansson_array_get(list, 2);
        EXPECT_STREQ(jansson_string_value(jansson_object_get(linked, "link")),
                     jansson_string_value(jansson_object_get(jansson_array_get(list, 1), "uuid")));
        json_t* entry = jansson_array_get(jansson_object_get(jansson_object_get(data, "settings"), "block"), 0);
        EXPECT_STREQ(jansson_string_value(jansson_object_get(entry, "uuid")),
                     jansson_string_value(jansson_object_get(jansson_array_get(list, 3), "uuid")));
        EXPECT_NE(Point(Device(id), "In"), nullptr);
    }
    EXPECT_EQ(blocks, 20u);
    EXPECT_EQ(uuids.size(), 20u); // none shared between copies or kept from the template
    for (uint32_t i = 1; i <= 8; i++)
        EXPECT_EQ(uuids.count(Uuid(i)), 0u);

    for (const char* id : {kDevice, kDevice2}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(Receive(id, "In", "DOUBLE(2)"), 0);
        ASSERT_EQ(Receive(id, "L", "BOOL(True)"), 0);
        Cycles(id, 3);
        EXPECT_EQ(Value(id, "Out"), "DOUBLE(200.0000)"); // the user setting of block 4 reached it
        LogicsBlock* latch = LogicsApp_GetBlock(App(id), 8);
        ASSERT_NE(latch, nullptr);
        struct stat st;
        EXPECT_EQ(stat((std::string("Logics/storage/") + latch->blockUuid.text + ".json").c_str(), &st), 0);
    }
    // the device files take the renewed program at their next save
    Advance(20000);
    Pass();
    std::string file = textfile::Read(FilePath(kDevice, "LOGIC"));
    EXPECT_EQ(file.find(Uuid(2)), std::string::npos);
    EXPECT_NE(file.find(LogicsApp_GetBlock(App(kDevice), 2)->blockUuid.text), std::string::npos);
}

} // namespace
