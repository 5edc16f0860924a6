/*
 * Checks the alarm condition tree and the definition that times it, calling the functions directly
 * and passing the time in milliseconds by hand, without a running task. A test builds its input as
 * JSON text, has it turned into a leaf, group or definition, and compares results and fields.
 * Conditions find their points by address in the point database of the fixture, so a test steers a
 * tree by changing a point and evaluating again. Ownership is manual throughout: JSON values are
 * released with jansson_decref, alarm objects with their own Dispose function.
 */
#include "services/AlarmDefinition.h"

#include "support/VirtualFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Conditions name a point as device id, dot, point name, so this must be the id the fixture's
// device is created with. With another id the leaves would find no point and evaluate to 0.
const char* kDevice = "3f1c2b7a-9d4e-4c1a-8b2f-5e6d7c8b9a01";

std::string Address(const char* point) { return std::string(kDevice) + "." + point; }

// The point database with one device of the test model holding one point of
// each kind the conditions compare.
class AlarmDefinitionTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        // F starts at 20.50005, a hair above 20.5, which lets the comparison table tell an exact
        // order test from a tolerant equality test. The base set-up has to run before this, as the
        // device goes into the database it prepares.
        device = Create(Document(kDevice, "Sensors", R"J([
            {"name": "F", "type": 10, "direction": 0, "value": "FLOAT(20.50005)"},
            {"name": "S", "type": 12, "direction": 0, "value": "STRING(abc)"},
            {"name": "B", "type": 9, "direction": 0, "value": "BOOL(true)"},
            {"name": "O", "type": 10, "direction": 1, "value": "FLOAT(1)"}])J"));
        ASSERT_NE(device, nullptr);
    }
    // A value arriving at the point from outside, as the point database takes it.
    void Receive(const char* point, const char* value)
    {
        // The parse result is positive on success. A failing ASSERT leaves this helper but not the
        // calling test, which then goes on with the point unchanged.
        ComValue v;
        ASSERT_GT(ComValue_Parse(value, &v), 0) << value;
        ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, point), &v), 0) << value;
    }
    // The caller owns the returned value and releases it with jansson_decref. EXPECT lets the test
    // continue after a failed parse, so a null can then reach the function being tested.
    static json_t* Json(const std::string& text)
    {
        json_t* j = jsontext::Parse(text.c_str());
        EXPECT_NE(j, nullptr) << text;
        return j;
    }
    // The parts are pasted in without JSON escaping, so op and value must not hold quotes or
    // backslashes.
    static std::string Leaf(const char* point, const char* op, const char* value)
    {
        return std::string(R"({"point": ")") + Address(point) + R"(", "operator": ")" + op + R"(", "value": ")" + value + "\"}";
    }
    // The JSON is released before the definition is returned, so the definition has to live
    // without its source. The caller owns it and disposes it.
    AlarmDefinition* Definition(const std::string& text)
    {
        json_t* j = Json(text);
        AlarmDefinition* d = nullptr;
        EXPECT_EQ(AlarmDefinition_Create(j, &d), 0) << text;
        jansson_decref(j);
        return d;
    }
    VirtualDevice* device = nullptr;
};

// The codes separate two refusals: -2 when the logic is missing or not text, -3 when there is no
// conditions array. A bad element is no refusal; it is left out and the rest of the group is kept.
TEST_F(AlarmDefinitionTest, GroupsParseTheirLogicAndDropBadElements)
{
    struct Case {
        const char* label;
        std::string text;
        int result;
        int logic;
        int count;
    };
    const std::string leaf = Leaf("F", ">", "FLOAT(1)");
    // The logic is matched without regard to case, and any text other than "and" becomes OR. In
    // the last case nine elements go in and two remain: the first leaf and the nested OR group.
    // The others lack a value, hold one that does not parse, name the point by a number, are no
    // objects, or are a group refused for its own logic.
    const std::vector<Case> cases = {
        {"and", R"({"logic": "and", "conditions": [)" + leaf + "]}", 0, AlarmConditionLogic_AND, 1},
        {"AnD", R"({"logic": "AnD", "conditions": []})", 0, AlarmConditionLogic_AND, 0},
        {"Or", R"({"logic": "Or", "conditions": [)" + leaf + "," + leaf + "]}", 0, AlarmConditionLogic_OR, 2},
        {"xor", R"({"logic": "xor", "conditions": []})", 0, AlarmConditionLogic_OR, 0},
        {"empty", R"({"logic": "", "conditions": []})", 0, AlarmConditionLogic_OR, 0},
        {"logic not text", R"({"logic": 1, "conditions": []})", -2, 0, 0},
        {"no logic", R"({"conditions": []})", -2, 0, 0},
        {"no array", R"({"logic": "AND"})", -3, 0, 0},
        {"conditions object", R"({"logic": "AND", "conditions": {}})", -3, 0, 0},
        {"dropped leaves", R"({"logic": "AND", "conditions": [)" + leaf +
                               R"J(, {"point": "x", "operator": ">"}, {"point": "x", "operator": ">", "value": "FLOAT(x)"},
                                   {"point": 5, "operator": ">", "value": "FLOAT(1)"}, 7, "text", null,
                                   {"logic": 5, "conditions": []}, {"logic": "OR", "conditions": [)J" + leaf + "]}]}",
         0, AlarmConditionLogic_AND, 2},
    };
    for (const Case& c : cases) {
        json_t* j = Json(c.text);
        AlarmConditionGroup* g = nullptr;
        EXPECT_EQ(AlarmConditionGroup_Create(j, &g), c.result) << c.label;
        if (c.result == 0) {
            ASSERT_NE(g, nullptr) << c.label;
            EXPECT_EQ(g->logic, c.logic) << c.label;
            EXPECT_EQ(g->items.count, c.count) << c.label;
        } else {
            // A refusal must leave the pointer null. The Dispose below runs in both branches, so
            // it has to accept that null.
            EXPECT_EQ(g, nullptr) << c.label;
        }
        AlarmConditionGroup_Dispose(g);
        jansson_decref(j);
    }
    // Both arguments are null, so the missing source has to be answered before anything is written
    // through the second one.
    EXPECT_EQ(AlarmConditionGroup_Create(nullptr, nullptr), -1);
    EXPECT_EQ(AlarmConditionGroup_Evaluate(nullptr), 0);
}

TEST_F(AlarmDefinitionTest, LeavesCompareThePointValue)
{
    struct Case {
        const char* point;
        const char* op;
        const char* value;
        int result;
    };
    // Order operators use the exact numbers, equality uses the tolerance: 20.50005 against 20.5
    // gives 1 for both ">" and "==", but 0 for "<=". Two texts or two booleans know just "==" and
    // "!=", so "<=" gives 0 even for equal texts. A number never equals a text. A missing point
    // gives 0 for "!=" as well, so it cannot make a condition true.
    const Case cases[] = {
        // FLOAT(20.5) against a point holding 20.50005: within the tolerance.
        {"F", ">", "FLOAT(20.5)", 1},
        {"F", "<", "FLOAT(20.5)", 0},
        {"F", "==", "FLOAT(20.5)", 1},
        {"F", "!=", "FLOAT(20.5)", 0},
        {"F", ">=", "FLOAT(20.5)", 1},
        {"F", "<=", "FLOAT(20.5)", 0},
        {"F", "=>", "FLOAT(20.5)", 1}, // an unknown operator is "=="
        {"F", "<", "I32(21)", 1},
        {"F", "==", "STRING(20.5)", 0},
        {"S", "==", "STRING(abc)", 1},
        {"S", "!=", "STRING(abc)", 0},
        {"S", "!=", "STRING(abd)", 1},
        {"S", ">", "STRING(abb)", 0},
        {"S", "<=", "STRING(abc)", 0},
        {"B", "==", "BOOL(true)", 1},
        {"B", "!=", "BOOL(true)", 0},
        {"B", "!=", "BOOL(false)", 1},
        {"B", ">", "BOOL(false)", 0},
        {"B", "==", "I32(1)", 1},   // a boolean against a number compares as numbers
        {"B", ">", "FLOAT(0.5)", 1},
        {"B", "<", "FLOAT(0.5)", 0},
        {"missing", "==", "FLOAT(20.5)", 0},
        {"missing", "!=", "FLOAT(20.5)", 0},
    };
    for (const Case& c : cases) {
        json_t* j = Json(Leaf(c.point, c.op, c.value));
        AlarmConditionLeaf* leaf = nullptr;
        // Creation succeeds for the missing point too: a leaf may exist before its point does, and
        // the absence shows at evaluation.
        ASSERT_EQ(AlarmConditionLeaf_Create(j, &leaf), 0) << c.point << c.op << c.value;
        EXPECT_EQ(AlarmConditionLeaf_Evaluate(leaf), c.result) << c.point << " " << c.op << " " << c.value;
        AlarmConditionLeaf_Dispose(leaf);
        jansson_decref(j);
    }

    // An unknown device stops neither the creation nor the writing back. The written form is
    // normalised: "=>" comes out as the "==" it was taken for, and the number gets two decimals,
    // so FLOAT(20.5) returns as FLOAT(20.50).
    json_t* j = Json(R"J({"point": "no-device.F", "operator": "=>", "value": "FLOAT(20.5)"})J");
    AlarmConditionLeaf* leaf = nullptr;
    ASSERT_EQ(AlarmConditionLeaf_Create(j, &leaf), 0);
    EXPECT_EQ(AlarmConditionLeaf_Evaluate(leaf), 0) << "a bad address is false";
    json_t* back = AlarmConditionLeaf_ToJSON(leaf);
    EXPECT_EQ(jsontext::Compact(back), R"J({"point":"no-device.F","operator":"==","value":"FLOAT(20.50)"})J");
    jansson_decref(back);
    AlarmConditionLeaf_Dispose(leaf);
    jansson_decref(j);
}

TEST_F(AlarmDefinitionTest, ALongTextReferenceStaysWritableText)
{
    // 129 bytes: the value keeps 128, which would end inside the last "é".
    std::string text = "a";
    for (int i = 0; i < 64; i++)
        text += "\xc3\xa9";
    json_t* j = Json(Leaf("S", "==", ("STRING(" + text + ")").c_str()));
    AlarmConditionLeaf* leaf = nullptr;
    ASSERT_EQ(AlarmConditionLeaf_Create(j, &leaf), 0);
    // One byte for the "a" and 63 whole characters of two bytes make 127. Byte 128 would be the
    // first half of the 64th character, so the cut moves back by one.
    EXPECT_EQ(std::string(leaf->reference.data.string), text.substr(0, 127));
    // jansson builds no string from bytes that are not valid UTF-8, so half a character at the end
    // would make this form fail.
    json_t* back = AlarmConditionLeaf_ToJSON(leaf);
    ASSERT_NE(back, nullptr) << "the file form can hold it";
    EXPECT_EQ(std::string(jansson_string_value(jansson_object_get(back, "value"))), "STRING(" + text.substr(0, 127) + ")");
    jansson_decref(back);
    AlarmConditionLeaf_Dispose(leaf);
    jansson_decref(j);
}

TEST_F(AlarmDefinitionTest, EvaluatingLeavesThePointsAsTheyAre)
{
    // The owner of an output point publishes a value; the alarm sees it and
    // the point keeps it (the owner's read would put the old value back).
    ComValue v;
    ComValue_Parse("FLOAT(30)", &v);
    ASSERT_EQ(VirtualPoint_SetValue(Point(device, "O"), &v), 0);
    json_t* j = Json(Leaf("O", ">", "FLOAT(25)"));
    AlarmConditionLeaf* leaf = nullptr;
    ASSERT_EQ(AlarmConditionLeaf_Create(j, &leaf), 0);
    EXPECT_EQ(AlarmConditionLeaf_Evaluate(leaf), 1);
    // The second call must give the same answer, which shows that the first one consumed nothing.
    EXPECT_EQ(AlarmConditionLeaf_Evaluate(leaf), 1);
    EXPECT_EQ(Text(Point(device, "O")->current), "FLOAT(30.00)");
    AlarmConditionLeaf_Dispose(leaf);
    jansson_decref(j);

    // An input point given a value from outside: the alarm sees that value;
    // taking it over stays its owner's first read.
    Receive("F", "FLOAT(40)");
    VirtualPoint* f = Point(device, "F");
    // Evaluation must leave this flag alone. The owner's VirtualPoint_GetValue further down still
    // has to return 0, its result for a new value being taken over.
    uint8_t firstRead = f->firstRead;
    json_t* k = Json(Leaf("F", ">", "FLOAT(35)"));
    ASSERT_EQ(AlarmConditionLeaf_Create(k, &leaf), 0);
    EXPECT_EQ(AlarmConditionLeaf_Evaluate(leaf), 1);
    EXPECT_EQ(f->firstRead, firstRead);
    EXPECT_EQ(VirtualPoint_GetValue(f, &v), 0) << "the owner still takes the new value over";
    AlarmConditionLeaf_Dispose(leaf);
    jansson_decref(k);
}

TEST_F(AlarmDefinitionTest, TreesFollowTheirLogic)
{
    const std::string t = Leaf("F", ">", "FLOAT(1)");
    const std::string f = Leaf("F", "<", "FLOAT(1)");
    struct Case {
        std::string text;
        int result;
    };
    // An empty group is false for both logics, so an empty AND does not count as fulfilled. This
    // carries upwards: in the last case a true leaf is joined by AND with an empty OR, which gives
    // 0. In the case before it the inner OR of 0 and 1 gives 1, and so does the outer AND.
    const std::vector<Case> cases = {
        {R"({"logic": "AND", "conditions": []})", 0},
        {R"({"logic": "OR", "conditions": []})", 0},
        {R"({"logic": "AND", "conditions": [)" + t + "," + t + "]}", 1},
        {R"({"logic": "AND", "conditions": [)" + t + "," + f + "]}", 0},
        {R"({"logic": "OR", "conditions": [)" + f + "," + t + "]}", 1},
        {R"({"logic": "OR", "conditions": [)" + f + "," + f + "]}", 0},
        {R"({"logic": "AND", "conditions": [)" + t + R"(, {"logic": "OR", "conditions": [)" + f + "," + t + "]}]}", 1},
        {R"({"logic": "AND", "conditions": [)" + t + R"(, {"logic": "OR", "conditions": []}]})", 0},
    };
    for (const Case& c : cases) {
        json_t* j = Json(c.text);
        AlarmConditionGroup* g = nullptr;
        ASSERT_EQ(AlarmConditionGroup_Create(j, &g), 0);
        EXPECT_EQ(AlarmConditionGroup_Evaluate(g), c.result) << c.text;
        AlarmConditionGroup_Dispose(g);
        jansson_decref(j);
    }
}

// Follows one definition through its life. Each block starts from the state the block before it
// left, so steps cannot be moved or removed on their own.
TEST_F(AlarmDefinitionTest, TheDelayRaiseSignAndBlockTimeline)
{
    // F still holds 20.50005 here, so the condition is true from the first evaluation without any
    // received value.
    AlarmDefinition* d = Definition(R"({"id": "a1", "delay": 5000, "eval_interval": 1000,
        "conditions": {"logic": "AND", "conditions": [)" + Leaf("F", ">", "FLOAT(20)") + "]}}");
    ASSERT_NE(d, nullptr);
    // Seen true at 0 .. 2000, false at 3000: the timing starts again at 4000.
    for (uint64_t t = 0; t <= 2000; t += 1000)
        AlarmDefinition_Evaluate(d, t);
    EXPECT_EQ(d->delayRunning, 1);
    Receive("F", "FLOAT(10)");
    AlarmDefinition_Evaluate(d, 3000);
    EXPECT_EQ(d->state, 0);
    EXPECT_EQ(d->delayRunning, 0);
    Receive("F", "FLOAT(25)");
    // The delay counts from 4000, the first evaluation that sees the condition true again. The
    // raise is due at 4000 + 5000 = 9000, so the evaluations from 4000 to 8000 stay quiet. Each
    // one also moves the next evaluation one interval ahead, for example from 4000 to 5000.
    for (uint64_t t = 4000; t < 9000; t += 1000) {
        AlarmDefinition_Evaluate(d, t);
        EXPECT_EQ(d->alarming, 0) << t;
        EXPECT_EQ(AlarmDefinition_GetNextEvalTime(d), t + 1000);
    }
    // A changed state or a running delay does not mark the definition for saving. The raise does,
    // as it changes the counter.
    EXPECT_EQ(d->dirty, 0);
    AlarmDefinition_Evaluate(d, 9000);
    EXPECT_EQ(d->alarming, 1);
    EXPECT_EQ(d->counter, 1u);
    EXPECT_EQ(AlarmDefinition_IsDirty(d), 1);
    AlarmDefinition_ClearDirty(d);

    // Signed while the condition still holds: raised until it is false.
    ASSERT_EQ(AlarmDefinition_Sign(d), 0);
    EXPECT_EQ(d->counter, 0u);
    AlarmDefinition_Evaluate(d, 10000);
    EXPECT_EQ(d->alarming, 1);
    Receive("F", "FLOAT(10)");
    AlarmDefinition_Evaluate(d, 11000);
    EXPECT_EQ(d->alarming, 0);
    EXPECT_EQ(d->isSigned, 0);
    EXPECT_EQ(AlarmDefinition_Sign(d), -2) << "nothing to sign when quiet";
    EXPECT_EQ(AlarmDefinition_Sign(nullptr), -1);

    // Blocking during the delay stops it; after unblocking it starts anew.
    Receive("F", "FLOAT(25)");
    // Left alone, the delay begun here would end at 17000. The evaluation at 13000 drops it
    // because of the block, so the one at 20000 raises nothing although F has been above 20 all
    // the time.
    AlarmDefinition_Evaluate(d, 12000);
    EXPECT_EQ(d->delayRunning, 1);
    ASSERT_EQ(AlarmDefinition_Block(d), 0);
    AlarmDefinition_Evaluate(d, 13000);
    EXPECT_EQ(d->delayRunning, 0);
    AlarmDefinition_Evaluate(d, 20000);
    EXPECT_EQ(d->alarming, 0) << "blocked: no raise";
    ASSERT_EQ(AlarmDefinition_Unblock(d), 0);
    AlarmDefinition_Evaluate(d, 21000);
    // The old start of 12000 must not be used again, or the alarm would rise right here. Counted
    // from 21000, the evaluation at 25000 is 4000 ms in and still quiet, and 26000 completes the
    // 5000.
    EXPECT_EQ(d->delayStart, 21000u);
    AlarmDefinition_Evaluate(d, 25000);
    EXPECT_EQ(d->alarming, 0);
    AlarmDefinition_Evaluate(d, 26000);
    EXPECT_EQ(d->alarming, 1);
    // The count is 1 and not 2 because signing had set it back to 0.
    EXPECT_EQ(d->counter, 1u);

    // Blocking keeps a raised alarm; unsigned it stays raised when false.
    ASSERT_EQ(AlarmDefinition_Block(d), 0);
    Receive("F", "FLOAT(10)");
    AlarmDefinition_Evaluate(d, 27000);
    EXPECT_EQ(d->alarming, 1);
    // The definition is still blocked here. Signing works all the same, and the next evaluation
    // clears the alarm because it is now both signed and false.
    ASSERT_EQ(AlarmDefinition_Sign(d), 0);
    AlarmDefinition_Evaluate(d, 28000);
    EXPECT_EQ(d->alarming, 0);
    AlarmDefinition_Dispose(d);

    // Delay 0 rises one interval after the state is first seen true; a
    // definition without a tree never changes its state by evaluation.
    AlarmDefinition* quick = Definition(R"({"eval_interval": 500, "signed": true, "conditions": {"logic": "OR", "conditions": [)" +
                                        Leaf("B", "==", "BOOL(true)") + "]}}");
    AlarmDefinition_Evaluate(quick, 0);
    EXPECT_EQ(quick->alarming, 0);
    AlarmDefinition_Evaluate(quick, 500);
    EXPECT_EQ(quick->alarming, 1);
    Receive("B", "BOOL(false)");
    AlarmDefinition_Evaluate(quick, 1000);
    EXPECT_EQ(quick->alarming, 0) << "a signed flag set while quiet clears the later raise";
    AlarmDefinition_Dispose(quick);

    AlarmDefinition* bare = Definition(R"({"id": "b"})");
    // The state is set by hand and has to outlast both evaluations. With the default interval of
    // 1000 the first one starts the timing and the second raises.
    AlarmDefinition_SetState(bare, 1);
    AlarmDefinition_Evaluate(bare, 0);
    AlarmDefinition_Evaluate(bare, 1000);
    EXPECT_EQ(bare->state, 1);
    EXPECT_EQ(bare->alarming, 1) << "a state set from outside raises like a tree's";
    AlarmDefinition_Dispose(bare);
}

TEST_F(AlarmDefinitionTest, CreateReadsDefaultsAndSaturates)
{
    // The members here have a wrong type or range, and creation still succeeds. Integers are
    // clamped to their field: 300 becomes 255, 99999999999 becomes 4294967295, and -5 becomes 0,
    // not the default interval of 1000. A wrong type counts as absent, so the title is empty,
    // dynamic is off and the array given as conditions leaves no tree.
    AlarmDefinition* d = Definition(R"({"priority": 300, "delay": 1e12, "eval_interval": -5, "counter": 99999999999,
        "title": 7, "dynamic": "yes", "conditions": []})");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(uuid_Validate(AlarmDefinition_GetID(d)), 1) << "a missing id is a new uuid";
    EXPECT_EQ(d->priority, 255);
    EXPECT_EQ(d->delay, 0u) << "a real is not an integer: the default";
    EXPECT_EQ(d->eval_interval, 0u) << "a negative integer saturates at 0";
    EXPECT_EQ(d->counter, UINT32_MAX);
    EXPECT_STREQ(d->title, "");
    EXPECT_EQ(AlarmDefinition_IsDynamic(d), 0);
    EXPECT_EQ(d->conditions, nullptr);
    AlarmDefinition_Dispose(d);

    AlarmDefinition* none = nullptr;
    EXPECT_EQ(AlarmDefinition_Create(nullptr, &none), -1);
    EXPECT_EQ(AlarmDefinition_GetID(nullptr), nullptr);
    EXPECT_EQ(AlarmDefinition_ToJSON(nullptr), nullptr);
}

TEST_F(AlarmDefinitionTest, UpdateChangesOnlyWhatIsPresent)
{
    AlarmDefinition* d = Definition(R"({"id": "u", "title": "Old", "description": "Desc", "delay": 100, "priority": 2,
        "conditions": {"logic": "AND", "conditions": [)" + Leaf("F", ">", "FLOAT(1)") + "]}}");
    // Several members must have no effect: id and dynamic are fixed at creation, alarming and
    // state belong to the evaluation, and "soon" is no number, so the delay stays at 100. The
    // conditions are replaced as a whole, not merged, so the AND with one leaf becomes an empty
    // OR.
    json_t* update = Json(R"({"title": "New", "delay": "soon", "priority": 9, "id": "other", "dynamic": true,
        "alarming": true, "state": true, "conditions": {"logic": "OR", "conditions": []}})");
    EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, update), 0);
    EXPECT_STREQ(d->title, "New");
    EXPECT_STREQ(d->description, "Desc");
    EXPECT_EQ(d->delay, 100u);
    EXPECT_EQ(d->priority, 9);
    EXPECT_STREQ(d->id, "u");
    EXPECT_EQ(d->dynamic, 0);
    EXPECT_EQ(d->alarming, 0);
    EXPECT_EQ(d->state, 0);
    ASSERT_NE(d->conditions, nullptr);
    EXPECT_EQ(d->conditions->logic, AlarmConditionLogic_OR);
    EXPECT_EQ(d->dirty, 1);
    jansson_decref(update);

    json_t* refused = Json(R"({"conditions": {"logic": 1}})");
    // The result is 0 even though the group is refused, so a caller who needs to know about the
    // tree has to look at conditions.
    EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, refused), 0);
    EXPECT_EQ(d->conditions, nullptr) << "a refused group leaves no tree";
    jansson_decref(refused);
    EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, nullptr), -1);
    AlarmDefinition_Dispose(d);

    AlarmDefinition* dynamic = Definition(R"({"id": "d", "dynamic": true, "title": "T"})");
    json_t* change = Json(R"({"title": "X"})");
    // The refusal comes before any change, so the title and the dirty flag stay as they were.
    EXPECT_EQ(AlarmDefinition_UpdateFromJSON(dynamic, change), -2);
    EXPECT_STREQ(dynamic->title, "T");
    EXPECT_EQ(dynamic->dirty, 0);
    jansson_decref(change);
    AlarmDefinition_Dispose(dynamic);
}

TEST_F(AlarmDefinitionTest, JsonFormsKeepTheirMemberOrder)
{
    // The source lists its members in exactly the reverse of the written order, so the expected
    // texts show that the order comes from the writer and not from the source.
    AlarmDefinition* d = Definition(R"({"conditions": {"logic": "and", "conditions": [)" + Leaf("S", "=>", "STRING(abc)") +
                                    R"(]}, "counter": 3, "blocked": true, "signed": false, "eval_interval": 250, "delay": 10,
        "description": "Room \"1\"", "title": "Hot", "priority": 4, "dynamic": false, "id": "alarm-1"})");
    json_t* file = AlarmDefinition_ToFileJSON(d);
    EXPECT_EQ(jsontext::Compact(file),
              std::string(R"({"id":"alarm-1","dynamic":false,"priority":4,"title":"Hot","description":"Room \"1\"","delay":10,)") +
                  R"("eval_interval":250,"signed":false,"blocked":true,"counter":3,"conditions":{"logic":"AND","conditions":[)" +
                  R"({"point":")" + Address("S") + R"J(","operator":"==","value":"STRING(abc)"}]}})J");
    // The full form adds state and alarming between eval_interval and signed. The file form leaves
    // them out, so a definition read from its file begins quiet, while signed, blocked and counter
    // are kept.
    json_t* full = AlarmDefinition_ToJSON(d);
    EXPECT_EQ(jsontext::Compact(full),
              std::string(R"({"id":"alarm-1","dynamic":false,"priority":4,"title":"Hot","description":"Room \"1\"","delay":10,)") +
                  R"("eval_interval":250,"state":false,"alarming":false,"signed":false,"blocked":true,"counter":3,)" +
                  R"("conditions":{"logic":"AND","conditions":[{"point":")" + Address("S") +
                  R"J(","operator":"==","value":"STRING(abc)"}]}})J");
    json_t* list = AlarmDefinition_ToListJSON(d);
    EXPECT_EQ(jsontext::Compact(list), R"({"id":"alarm-1","title":"Hot"})");

    // The file form reads back to itself.
    AlarmDefinition* again = nullptr;
    ASSERT_EQ(AlarmDefinition_Create(file, &again), 0);
    json_t* file2 = AlarmDefinition_ToFileJSON(again);
    EXPECT_EQ(jsontext::Compact(file2), jsontext::Compact(file));
    // The value called file has to live until here: it is the source of the second definition and
    // also one side of the comparison.
    for (json_t* j : {file, full, list, file2})
        jansson_decref(j);
    AlarmDefinition_Dispose(again);
    AlarmDefinition_Dispose(d);

    // Without a tree the conditions member is left out altogether, and the missing interval is
    // written as its default of 1000.
    AlarmDefinition* bare = Definition(R"({"id": "b"})");
    json_t* b = AlarmDefinition_ToFileJSON(bare);
    EXPECT_EQ(jsontext::Compact(b), R"({"id":"b","dynamic":false,"priority":0,"title":"","description":"","delay":0,)"
                                    R"("eval_interval":1000,"signed":false,"blocked":false,"counter":0})");
    jansson_decref(b);
    AlarmDefinition_Dispose(bare);
}

} // namespace
