/*
 * Checks how a point is built from its JSON definition, how its connection slots fill and empty,
 * and how values pass through it. Each test makes a device from a JSON document and then works on
 * its points with the plain C functions. An incoming value lands in received first and reaches
 * current when the point is read, while a direct set is checked against current itself. The flags
 * dirty, changed and notify record what happened, so they are tested next to the return codes.
 * Steps within a test build on each other, so their order matters.
 */
#include "virtual/VirtualPoint.h"

#include "support/VirtualFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class VirtualPointTest : public VirtualFixture {};

constexpr const char* kA = "11111111-2222-4333-8444-555555555555";
constexpr const char* kB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// A point definition read against the device's stored "values".
TEST_F(VirtualPointTest, DefinitionsAndStoredValues)
{
    // Out-of-range input does not reject a definition: directions 5 and -1 both become 0, and
    // types 18 and -3 give NONE() even though the value text is valid. Only a missing or
    // non-string name makes creation fail.
    struct Case {
        const char* definition;
        const char* stored; // the device file's "values" entry, or null
        // Return code expected from VirtualDevice_CreatePoint. With -1 the fields after it are not
        // looked at, so they may be null.
        int created;
        const char* current;
        int direction;
        const char* name;
        const char* unit;
    } cases[] = {
        {R"J({"name": "P", "type": 3, "value": "UI32(7)", "direction": 1, "unit": "W"})J", nullptr, 0, "UI32(7)", 1, "P", "W"},
        {R"J({"name": "P", "type": 3, "value": "UI32(7)", "direction": 5})J", nullptr, 0, "UI32(7)", 0, "P", ""},
        {R"J({"name": "P", "type": 3, "value": "UI32(7)", "direction": -1})J", nullptr, 0, "UI32(7)", 0, "P", ""},
        {R"J({"name": "P", "type": 18, "value": "UI32(7)"})J", nullptr, 0, "NONE()", 0, "P", ""},
        {R"J({"name": "P", "type": -3, "value": "UI32(7)"})J", nullptr, 0, "NONE()", 0, "P", ""},
        // the stored text beats "value"
        {R"J({"name": "P", "type": 3, "value": "UI32(7)"})J", "UI32(42)", 0, "UI32(42)", 0, "P", ""},
        // a stored value of another type gives the empty value of "type"
        {R"J({"name": "P", "type": 3, "value": "UI32(7)"})J", "BOOL(true)", 0, "UI32(0)", 0, "P", ""},
        // an unparsable stored text falls back to "value"
        {R"J({"name": "P", "type": 3, "value": "UI32(7)"})J", "UI32(x)", 0, "UI32(7)", 0, "P", ""},
        {R"J({"name": "P", "type": 12})J", nullptr, 0, "STRING()", 0, "P", ""},
        {R"J({"name": "P", "type": 11, "value": "UI8(1)"})J", nullptr, 0, "DOUBLE(0.0000)", 0, "P", ""},
        {R"J({"type": 3, "value": "UI32(7)"})J", nullptr, -1, nullptr, 0, nullptr, nullptr},
        {R"J({"name": 5, "type": 3})J", nullptr, -1, nullptr, 0, nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition);
        // Every row gets its own device id. The counter starts at 100000000000 so that the last
        // group keeps its 12 digits: row 0 ends in 100000000000, row 1 in 100000000001.
        std::string id = "11111111-2222-4333-8444-" + std::to_string(100000000000 + n++);
        std::string doc = c.stored != nullptr
                              ? std::string(R"J({"id": ")J") + id + R"J(", "values": {"P": ")J" + c.stored + R"J("}, "data": {}})J"
                              : std::string(R"J({"id": ")J") + id + R"J(", "data": {}})J";
        VirtualDevice* device = Create(doc);
        ASSERT_NE(device, nullptr);
        VirtualPoint* point = nullptr;
        ASSERT_EQ(VirtualDevice_CreatePoint(device, jsontext::Parse(c.definition), &point), c.created);
        // A rejected definition must leave no half-made point in the device's list. The continue
        // is needed because point is still null here.
        if (c.created != 0) {
            EXPECT_EQ(device->points.count, 0);
            continue;
        }
        EXPECT_EQ(Text(point->current), c.current);
        EXPECT_EQ(Text(point->received), c.current);
        EXPECT_EQ(point->direction, c.direction);
        EXPECT_STREQ(point->name, c.name);
        EXPECT_STREQ(point->unit, c.unit);
        // Set from the start, so that the first VirtualPoint_GetValue takes received even though
        // it equals current at this moment.
        EXPECT_EQ(point->firstRead, 1);
        // The flags are or-ed together, so the result is 0 only if all four are clear: loading a
        // point is not a change.
        EXPECT_EQ(point->dirty | point->changed | point->notify | point->connected, 0);
    }
}

// VirtualPoint_Connect returns 0 for a new address, 1 for one already held and -1 when no slot is
// free. VirtualPoint_Disconnect returns 0 when it removed the address and 1 when it was not there.
TEST_F(VirtualPointTest, ConnectionSlots)
{
    VirtualDevice* device = Create(Document(kA, "A", R"J([{"name": "Out", "type": 3, "direction": 1}])J"));
    VirtualPoint* out = Point(device, "Out");
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++)
        ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In" + std::to_string(i)).c_str()), 0) << i;
    EXPECT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In16").c_str()), -1);
    // The duplicate is looked for before the lack of room counts: all slots are taken, yet a known
    // address gives 1 and not -1.
    EXPECT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In3").c_str()), 1);
    EXPECT_EQ(out->connected, 1);
    EXPECT_EQ(out->dirty, 1);

    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++) {
        std::string address = std::string(kB) + ".In" + std::to_string(i);
        EXPECT_EQ(VirtualPoint_IsConnected(out, address.c_str()), 1);
        EXPECT_EQ(VirtualPoint_Disconnect(out, address.c_str()), 0);
        EXPECT_EQ(VirtualPoint_Disconnect(out, address.c_str()), 1);
        // connected sums up all slots, so it stays 1 until the last address has gone and only then
        // drops to 0.
        EXPECT_EQ(out->connected, i < VIRTUALPOINT_TARGETS - 1 ? 1 : 0) << i;
    }
    EXPECT_EQ(VirtualPoint_IsConnected(out, nullptr), 0);
    // a freed slot is taken again
    EXPECT_EQ(VirtualPoint_Connect(out, "x"), 0);
    // The text lists just the slot in use, not the empty ones, and the comparison also fixes the
    // order of the keys. The caller owns the returned object and has to release it.
    json_t* data = VirtualPoint_GetData(out);
    EXPECT_EQ(jsontext::Compact(data), R"J({"name":"Out","direction":1,"type":3,"isPulse":false,"value":"UI32(0)","unit":"",)J"
                                       R"J("connections":["x"]})J");
    jansson_decref(data);
}

TEST_F(VirtualPointTest, SetGetAndReceive)
{
    VirtualDevice* device = Create(Document(kA, "A",
                                            R"J([{"name": "In", "type": 3}, {"name": "Wired", "type": 3},)J"
                                            R"J( {"name": "F", "type": 10, "value": "FLOAT(1.5)"},)J"
                                            R"J( {"name": "S", "type": 12, "value": "STRING(a)"}])J"));
    VirtualPoint* in = Point(device, "In");
    VirtualPoint* wired = Point(device, "Wired");
    VirtualPoint* f = Point(device, "F");
    VirtualPoint* s = Point(device, "S");
    ASSERT_TRUE(in && wired && f && s);
    ASSERT_EQ(VirtualPoint_Connect(wired, (std::string(kB) + ".Out").c_str()), 0);

    ComValue v, got;
    ComValue_SetUInt32(&v, 5);
    EXPECT_EQ(VirtualPoint_ReceivedValue(wired, &v), 2); // its value comes only from its connection
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, nullptr), -1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, &v), 0);
    EXPECT_EQ(in->dirty, 1);
    // The same 5 again is no news, hence 1 instead of 0.
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, &v), 1);
    ComValue text;
    ComValue_SetString(&text, "hi", 0);
    EXPECT_EQ(VirtualPoint_ReceivedValue(in, &text), -1);
    // numbers of another type are converted into the point's own
    ComValue_SetInt8(&v, 3);
    EXPECT_EQ(VirtualPoint_ReceivedValue(f, &v), 0);
    EXPECT_EQ(Text(f->received), "FLOAT(3.00)");
    EXPECT_EQ(VirtualPoint_ReceivedValue(s, &v), -1);

    // the first read always takes received; later ones only a change
    EXPECT_EQ(VirtualPoint_GetValue(in, &got), 0);
    EXPECT_EQ(Text(got), "UI32(5)");
    EXPECT_EQ(in->changed & in->notify, 1);
    // Cleared by hand, since reading does not reset them. Otherwise the next check could not tell
    // an old change from a new one.
    in->changed = in->notify = 0;
    EXPECT_EQ(VirtualPoint_GetValue(in, &got), 1);
    EXPECT_EQ(in->changed | in->notify, 0);

    ComValue_SetUInt32(&v, 5);
    EXPECT_EQ(VirtualPoint_SetValue(in, &v), 1);
    ComValue_SetUInt32(&v, 6);
    EXPECT_EQ(VirtualPoint_SetValue(in, &v), 0);
    EXPECT_EQ(in->changed & in->notify, 1);
    // Unlike VirtualPoint_ReceivedValue, which turned the Int8 3 into FLOAT(3.00),
    // VirtualPoint_SetValue does not convert: a UI16 for a UI32 point is refused and current keeps
    // its 6.
    ComValue_SetUInt16(&v, 9);
    EXPECT_EQ(VirtualPoint_SetValue(in, &v), -1);
    EXPECT_EQ(VirtualPoint_SetValue(in, nullptr), -1);
    EXPECT_EQ(Text(in->current), "UI32(6)");
}

} // namespace
