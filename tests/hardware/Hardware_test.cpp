/*
 * Tests how the controller's Hardware, the master, and the board's come into step: first the
 * "Device" settings record, whose count sizes the peripheral list, then one record per peripheral,
 * then values in both directions. Save times decide which end's record wins, except where the
 * board insists on its own count. Some tests run both ends over the fixture's link until Synced()
 * holds; others start the master alone, hand it a request or an answer and look at its state, its
 * stored "device" file and its points. StartMaster sets g_Hardware, so a test that needs a second
 * master calls StopMaster first.
 */
#include "hardware/Hardware.h"

#include "support/BoardLink.h"
#include "support/CaptureStdout.h"

#include "hardware/PeripheralTypes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Adds lookups on the device "IO" that also work before that device exists, so they can be polled
// while the link is still coming up.
class HardwareLinkTest : public BoardLinkFixture {
protected:
    VirtualPoint* IOPoint(const char* name)
    {
        VirtualDevice* d = IODevice();
        return d != nullptr ? Point(d, name) : nullptr;
    }
    // Being a set, the result hides two points of one name; the last test uses a multiset where
    // that matters. Without an IO device it is empty.
    std::set<std::string> PointNames()
    {
        std::set<std::string> names;
        VirtualDevice* d = IODevice();
        for (LinkedListNode* n = d != nullptr ? d->points.head : nullptr; n != nullptr; n = n->next)
            names.insert(((VirtualPoint*)n->item)->name);
        return names;
    }
    static ComValue Bool(int b)
    {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetBool(&v, b);
        return v;
    }
};

TEST_F(HardwareLinkTest, FreshEndsSyncAndTheIODeviceMatchesWhatARestartMakes)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000)) << "both ends in step";
    // The fresh master does not know how many peripherals there are; the number comes from the
    // board's settings.
    EXPECT_EQ(g_Hardware->settings.peripheralCount, BoardSimEngine::Defaults().size());
    // Every record equal on both ends.
    for (LinkedListNode* n = g_Hardware->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* m = (Peripheral*)n->item;
        Peripheral* s = board.Get(m->id);
        ASSERT_NE(s, nullptr);
        // Equal save times show that one end took the other's record instead of stamping its own
        // copy.
        EXPECT_EQ(m->record.saveTime, s->record.saveTime);
        EXPECT_EQ(m->record.type, s->record.type);
        EXPECT_EQ(m->record.direction, s->record.direction);
        EXPECT_STREQ(m->record.name, s->record.name);
    }
    std::set<std::string> afterSync = PointNames();
    std::set<std::string> expected;
    for (const auto& d : BoardSimEngine::Defaults())
        expected.insert(d.name);
    EXPECT_EQ(afterSync, expected);

    StopMaster();
    // Disposing of the manager drops the points made during the sync. The new master is not run
    // over the link before the names are compared, so the points must come from the records it
    // stored.
    VirtualManager_Dispose();
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    ASSERT_EQ(StartMaster(), 0);
    EXPECT_EQ(PointNames(), afterSync) << "a restart makes the same points";
}

TEST_F(HardwareLinkTest, InputsReachPointsAndWrittenPointsReachOutputs)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    // This is the board's own object, not the master's peripheral of the same name: the value has
    // to cross the link before the point can show it.
    Peripheral* di = board.ByName("DI1");
    ASSERT_NE(di, nullptr);
    board.SetInput(di->id, Bool(1));
    ASSERT_TRUE(RunUntil(
        [&] {
            VirtualPoint* p = IOPoint("DI1");
            return p != nullptr && p->current.type == ComValue_Type_BOOL && p->current.data.boolean == 1;
        },
        2000));

    // Again the board's object, while the point below belongs to the master. Writing the point and
    // watching this value covers the whole way out.
    Peripheral* out = board.ByName("DO1");
    ASSERT_NE(out, nullptr);
    VirtualPoint* point = IOPoint("DO1");
    ASSERT_NE(point, nullptr);
    ComValue on = Bool(1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(point, &on), 0);
    ASSERT_TRUE(RunUntil([&] { return out->value.type == ComValue_Type_BOOL && out->value.data.boolean == 1; }, 500))
        << "sent at once, not at the 10 s resend";
}

// The record bytes "device" holds for these settings.
std::vector<uint8_t> SettingsBytes(uint64_t saveTime, uint16_t count, const char* release)
{
    // Zeroed first, so fields not set here, such as fwTarget, enter the expected bytes as 0.
    HardwareSettings s{};
    s.saveTime = saveTime;
    s.peripheralCount = count;
    snprintf(s.fwRelease, sizeof s.fwRelease, "%s", release);
    uint8_t storage[32];
    Buffer b;
    Buffer_Set(&b, storage, sizeof storage);
    Hardware_WriteBuffer(&b, &s);
    // m_DataSize is what the writer put in, so the unused rest of the 32 bytes stays out of
    // comparisons.
    return std::vector<uint8_t>(storage, storage + b.m_DataSize);
}

TEST_F(HardwareLinkTest, DeviceRequestsOfTheOtherEnd)
{
    // A master on an empty store stamps its settings with the wall clock, so W is its own save
    // time and the cases lie one second to either side of it.
    const uint64_t W = FakeClock::wallMS;
    // The code is the answer's first byte: 0 record taken, 1 same save time, 2 own record newer
    // and attached, -1 not stored, -2 not readable. With equal times a different count is still
    // adopted, so "equal, other count" answers 1 and ends with three peripherals.
    struct Case {
        const char* what;
        uint64_t saveTime;
        uint16_t count;
        bool unreadable;
        bool failWrites;
        int code;
        bool synced;
        uint16_t countAfter;
    } cases[] = {
        {"unreadable", W, 0, true, false, -2, false, 0},
        {"newer", W + 1000, 0, false, false, 0, true, 0},
        {"equal", W, 0, false, false, 1, true, 0},
        {"own newer", W - 1000, 0, false, false, 2, false, 0},
        {"equal, other count", W, 3, false, false, 1, true, 3},
        {"newer, store failing", W + 1000, 0, false, true, -1, false, 0},
    };
    for (const Case& c : cases) {
        MemoryStore memoryStore;
        ASSERT_EQ(StartMaster(&memoryStore), 0) << c.what;
        Hardware* h = g_Hardware;
        ASSERT_EQ(h->settings.saveTime, W);
        // Writes fail from this number on. Set to the writes already made, it lets the start
        // succeed and hits the very next one, which is the attempt to store the request's record.
        if (c.failWrites)
            memoryStore.failFrom = (int64_t)memoryStore.writes;
        ComMessage m;
        Request(&m, "Device");
        // One byte is too short for a settings record, so reading the body fails.
        if (c.unreadable)
            Buffer_AddUInt8(&m.body, 5);
        else
            SettingsBody(&m, c.saveTime, c.count);
        EXPECT_EQ(Hardware_MessageReceived(h, &m, Now()), 0);
        ComMessage* a = LastAnswer(h);
        ASSERT_NE(a, nullptr) << c.what;
        int8_t code = 0;
        ASSERT_EQ(Buffer_ReadInt8(&a->body, &code), 0);
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(h->synced, c.synced ? 1 : 0) << c.what;
        // When the store fails the old count stays in force as well: the settings in memory do not
        // run ahead of those on the store.
        EXPECT_EQ(h->settings.peripheralCount, c.countAfter) << c.what;
        EXPECT_EQ(h->peripherals.count, c.countAfter) << c.what << ": peripherals follow the count";
        if (code == 2) {
            HardwareSettings own{};
            ASSERT_EQ(Hardware_ReadBuffer(&a->body, &own), 0);
            EXPECT_EQ(own.saveTime, W);
        } else {
            // Only code 2 is followed by a record here; after the others the body must be used up.
            EXPECT_EQ(a->body.m_Unread, 0u) << c.what;
        }
        if (code == 0) {
            // The request's record is stored with its own save time, not the time of arrival.
            // Otherwise the two ends would differ again at the next comparison.
            EXPECT_EQ(StoredFile("device"), SettingsBytes(c.saveTime, 0, "develop"));
        }
        ComMessage_Dispose(&m);
        // The next case needs a master with W as its save time and no peripherals, so this one
        // ends together with its store.
        StopMaster();
    }
}

TEST_F(HardwareLinkTest, TheBoardAnswersAnotherCountWithItsRecord)
{
    ASSERT_TRUE(StartBoard());
    // The local hides the fixture's member of the same name, hence this->board.
    Hardware* board = this->board.hardware();
    ComMessage m;
    Request(&m, "Device");
    // The save time is far newer and would win against a master. The board compares the count
    // first and answers 3 with its own record.
    SettingsBody(&m, FakeClock::wallMS + 99999, 2);
    Hardware_MessageReceived(board, &m, Now());
    ComMessage* a = LastAnswer(board);
    ASSERT_NE(a, nullptr);
    int8_t code = 0;
    ASSERT_EQ(Buffer_ReadInt8(&a->body, &code), 0);
    EXPECT_EQ(code, 3);
    HardwareSettings s{};
    ASSERT_EQ(Hardware_ReadBuffer(&a->body, &s), 0);
    EXPECT_EQ(s.peripheralCount, BoardSimEngine::Defaults().size()) << "the board keeps its own count";
    ComMessage_Dispose(&m);
}

TEST_F(HardwareLinkTest, AnswersToTheOwnDeviceRequest)
{
    const uint64_t W = FakeClock::wallMS;
    // Codes 2 and 3 carry the board's record. In the "count" row that record is five seconds older
    // than the master's and is taken all the same, because code 3 overrides the comparison of save
    // times.
    struct Case {
        const char* what;
        int8_t code;
        bool withRecord;
        bool unreadable;
        uint64_t saveTime;
        uint16_t count;
        bool synced;
    } cases[] = {
        {"OK", 0, false, false, 0, 0, true},
        {"no change", 1, false, false, 0, 0, true},
        {"newer", 2, true, false, W + 5000, 0, true},
        {"count", 3, true, false, W - 5000, 4, true},
        {"newer, unreadable", 2, true, true, 0, 0, false},
        {"error", -1, false, false, 0, 0, false},
        {"unknown", 9, false, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        MemoryStore memoryStore;
        ASSERT_EQ(StartMaster(&memoryStore), 0);
        Hardware* h = g_Hardware;
        std::vector<uint8_t> before = StoredFile("device");
        ComMessage a;
        ComMessage_Initialize(&a, ComMessage_Type_Response, -1);
        Buffer_AddInt8(&a.body, c.code);
        // After code 2 a single byte stands where the record should be, so nothing can be taken
        // and the master stays out of step.
        if (c.withRecord && c.unreadable)
            Buffer_AddUInt8(&a.body, 3);
        else if (c.withRecord)
            SettingsBody(&a, c.saveTime, c.count, "stable");
        // A time-out must not look at the message, although this one may hold a code that would
        // mean success. The callback returns 0 for it and 1 for a response, even a response that
        // reports an error.
        EXPECT_EQ(Hardware_Sync_Device_Callback(h, ComMessage_Event_TIMEOUT, nullptr, &a, Now()), 0);
        EXPECT_EQ(h->synced, 0);
        EXPECT_EQ(Hardware_Sync_Device_Callback(h, ComMessage_Event_RESPONSE, nullptr, &a, Now()), 1);
        EXPECT_EQ(h->synced, c.synced ? 1 : 0) << c.what;
        if (c.withRecord && !c.unreadable) {
            EXPECT_EQ(StoredFile("device"), SettingsBytes(c.saveTime, c.count, "stable"))
                << c.what << ": the board's record byte for byte";
            // Taking the record also resizes the list: the "count" row goes from no peripherals to
            // four.
            EXPECT_EQ(h->peripherals.count, c.count);
            EXPECT_STREQ(h->hwInfo.fwRelease, "stable");
        } else {
            // Answers without a usable record must not rewrite the file, so its bytes are compared
            // with those from before.
            EXPECT_EQ(StoredFile("device"), before) << c.what;
        }
        ComMessage_Dispose(&a);
        StopMaster();
    }
}

TEST_F(HardwareLinkTest, AStoredStableReadsDevelopAfterTheStart)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    EXPECT_STREQ(g_Hardware->settings.fwRelease, "develop");
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    EXPECT_STREQ(g_Hardware->settings.fwRelease, "stable") << "the board's record was taken";
    StopMaster();
    // The clock has to move on, or the save time made by the restart would not be newer than the
    // board's and the board would have no reason to take "develop".
    FakeClock::wallMS += 60000;
    ASSERT_EQ(StartMaster(), 0);
    EXPECT_STREQ(g_Hardware->settings.fwRelease, "develop");
    EXPECT_EQ(g_Hardware->settings.fwTarget, 0u);
    EXPECT_EQ(g_Hardware->settings.saveTime, FakeClock::wallMS) << "with a new SaveTime";
    // Synced() alone would not show which end's record won, so the board's copy is checked too.
    ASSERT_TRUE(RunUntil([&] { return Synced() && strcmp(board.hardware()->settings.fwRelease, "develop") == 0; }, 20000))
        << "the newer record reaches the board";
}

// A record answer (code 2) with the board's record of this type and name.
void RecordAnswer(ComMessage* a, uint64_t saveTime, uint8_t type, const char* name, std::vector<uint8_t> block,
                  uint8_t direction = PeripheralDirection_Input)
{
    // The first 2 is the answer's code. The second opens the record, which has the same layout as
    // in a "Peripheral" request behind its id. The order of the fields is the wire order and must
    // follow the reader's; the block after the name holds the parameters of the given type.
    ComMessage_Initialize(a, ComMessage_Type_Response, -1);
    Buffer_AddInt8(&a->body, 2);
    Buffer_AddUInt8(&a->body, 2);
    Buffer_AddUInt64(&a->body, saveTime);
    Buffer_AddUInt8(&a->body, type);
    Buffer_AddUInt8(&a->body, 1);
    Buffer_AddUInt8(&a->body, direction);
    Buffer_AddUInt8(&a->body, 0);
    Buffer_AddString(&a->body, name);
    Buffer_AddBuffer(&a->body, block.data(), (uint32_t)block.size());
}

TEST_F(HardwareLinkTest, PeripheralAnswersGiveTheirStates)
{
    MemoryStore memoryStore;
    ASSERT_EQ(StartMaster(&memoryStore), 0);
    Hardware* h = g_Hardware;
    // Sets the count by hand and builds the list from it, which gives one peripheral with id 0
    // without any link.
    h->settings.peripheralCount = 1;
    ASSERT_EQ(Hardware_ConfigurePeripherals(h), 0);
    Peripheral* p = Hardware_GetPeripheral(h, 0);
    ASSERT_NE(p, nullptr);
    // State 2 is a finished sync. Anything that is not a usable answer leads back to 0, so that
    // the peripheral does not stay in flight for good.
    struct Case {
        const char* what;
        uint32_t event;
        int8_t code;   // 2: a record answer; 100: no code
        uint8_t type;
        int state;
    } cases[] = {
        {"OK", ComMessage_Event_RESPONSE, 0, 0, 2},
        {"no change", ComMessage_Event_RESPONSE, 1, 0, 2},
        {"record", ComMessage_Event_RESPONSE, 2, PeripheralType_AnalogInput, 2},
        {"error", ComMessage_Event_RESPONSE, -1, 0, 0},
        {"unknown", ComMessage_Event_RESPONSE, 5, 0, 0},
        {"no code", ComMessage_Event_RESPONSE, 100, 0, 0},
        {"type 11", ComMessage_Event_RESPONSE, 2, 11, 0},
        {"time-out", ComMessage_Event_TIMEOUT, 0, 0, 0},
        {"removed", ComMessage_Event_REMOVED, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Set anew for each row, so the state found afterwards comes from this callback and not
        // from the row before.
        p->syncState = PeripheralSync_InFlight;
        PeripheralRecord before = p->record;
        ComMessage a;
        if (c.code == 2) {
            RecordAnswer(&a, FakeClock::wallMS + 10, c.type, "AI1", {0x01, 0x06, 0, 0, 0, 1});
        } else {
            ComMessage_Initialize(&a, ComMessage_Type_Response, -1);
            // 100 leaves the body empty, which is the answer without a code.
            if (c.code != 100)
                Buffer_AddInt8(&a.body, c.code);
        }
        Peripheral_Sync_Callback(p, c.event, nullptr, &a, Now());
        EXPECT_EQ(p->syncState, c.state) << c.what;
        if (c.code == 2 && c.type < PERIPHERAL_TYPE_COUNT) {
            EXPECT_EQ(p->record.type, c.type);
            EXPECT_STREQ(p->record.name, "AI1");
            ASSERT_NE(p->point, nullptr) << "the new name has its point";
            // The point's type follows the record: an analog input holds a FLOAT.
            EXPECT_EQ(p->point->current.type, ComValue_Type_FLOAT);
        } else if (c.code == 2) {
            // The "record" row has already made this an analog input, so the comparison shows that
            // a refused type leaves that one in place.
            EXPECT_EQ(p->record.type, before.type) << "type 11 changes nothing";
        }
        ComMessage_Dispose(&a);
    }
    // A type change frees the old object and reads into a new zeroed one.
    Peripheral_AnalogInput* ai = (Peripheral_AnalogInput*)p->parameters;
    // This object was made in the "record" row and must have outlived the six rows after it, none
    // of which brought a usable record.
    ASSERT_NE(ai, nullptr);
    // From the block 01 06 00 00 00 01: the second byte is the measurement type, and the last
    // four, high byte first, give the parameter 1.
    EXPECT_EQ(ai->measurementType, 6);
    EXPECT_EQ(ai->parameters[0], 1u);
    ComMessage a;
    // The block ends after the mode, 2. The parameter checked below is therefore not read from it
    // and has to be 0 from the new object, not the 1 left by the analog input. The pointer ai is
    // dead after the callback.
    RecordAnswer(&a, FakeClock::wallMS + 20, PeripheralType_DigitalOutput, "DO1", {0x01, 0x02}, PeripheralDirection_Output);
    p->syncState = PeripheralSync_InFlight;
    Peripheral_Sync_Callback(p, ComMessage_Event_RESPONSE, nullptr, &a, Now());
    // Disposed of before the checks, so the name and parameters below must be the peripheral's own
    // and not point into the message.
    ComMessage_Dispose(&a);
    ASSERT_EQ(p->parametersType, PeripheralType_DigitalOutput);
    Peripheral_DigitalOutput* d = (Peripheral_DigitalOutput*)p->parameters;
    EXPECT_EQ(d->mode, 2);
    EXPECT_EQ(d->parameters[0], 0u);
    ASSERT_NE(p->point, nullptr);
    EXPECT_STREQ(p->point->name, "DO1");
    EXPECT_EQ(p->point->direction, VirtualPointDirection_Input) << "a board output is an input point";
}

TEST_F(HardwareLinkTest, RequestsWithAnInvalidTypeAreNotAnswered)
{
    ASSERT_EQ(StartMaster(), 0);
    Hardware* h = g_Hardware;
    h->settings.peripheralCount = 1;
    ASSERT_EQ(Hardware_ConfigurePeripherals(h), 0);
    ComMessage m;
    Request(&m, "Peripheral");
    // The id comes first, then the record as in RecordAnswer. Only the type, 11, is wrong, so the
    // missing answer and the unchanged type 0 can be put down to it.
    Buffer_AddUInt16(&m.body, 0);
    Buffer_AddUInt8(&m.body, 2);
    Buffer_AddUInt64(&m.body, FakeClock::wallMS + 1);
    Buffer_AddUInt8(&m.body, 11);
    Buffer_AddUInt8(&m.body, 0);
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddUInt8(&m.body, 0);
    Buffer_AddString(&m.body, "X");
    Hardware_MessageReceived(h, &m, Now());
    EXPECT_EQ(LastAnswer(h), nullptr);
    EXPECT_EQ(Hardware_GetPeripheral(h, 0)->record.type, 0);
    ComMessage_Dispose(&m);
}

TEST_F(HardwareLinkTest, ValueRotationSendsOnePerCallAndResendsAfterTenSeconds)
{
    ASSERT_EQ(StartMaster(), 0);
    Hardware* h = g_Hardware;
    h->settings.peripheralCount = 3;
    ASSERT_EQ(Hardware_ConfigurePeripherals(h), 0);
    uint8_t storage[500];
    // Asks for one message and returns 1 if there was one. The id is written only then, so it
    // keeps its last value after a 0. The body uses the storage above instead of memory of its
    // own, so the message needs no dispose.
    auto next = [&](uint16_t* id) {
        ComMessage m;
        ComMessage_Clear(&m);
        Buffer_Set(&m.body, storage, sizeof storage);
        int r = Hardware_NextMessage(h, &m, Now());
        if (r == 1) {
            // A value message carries type 0 and no method; its body starts with the peripheral's
            // id.
            EXPECT_EQ(m.type, 0u);
            EXPECT_EQ(m.method.type, ComValue_Type_NONE);
            Buffer_ReadUInt16(&m.body, id);
        }
        return r;
    };
    // 99 is no id in a list of three, so an id that was never written would show.
    uint16_t id = 99;
    EXPECT_EQ(next(&id), 0) << "the call after a list change only resets";
    for (uint16_t expect = 0; expect < 3; expect++) {
        ASSERT_EQ(next(&id), 1);
        EXPECT_EQ(id, expect);
    }
    EXPECT_EQ(next(&id), 0) << "end of the list";
    // Eight calls cover more than a full turn over three peripherals and the end of the list.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(next(&id), 0) << "nothing due";
    ComValue on = Bool(1);
    Peripheral_SetValue(Hardware_GetPeripheral(h, 2), &on);
    int sent = 0;
    // Four calls are enough for a turn: three ids and the call that meets the end. A sum of 1
    // means that the two unchanged peripherals were passed over.
    for (int i = 0; i < 4; i++)
        sent += next(&id);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(id, 2) << "a changed value goes at once";
    // The fake clock stood still during all sends so far, so the three peripherals fall due
    // together: none at 9999 ms, all at 10000.
    Advance(PERIPHERAL_RESEND_MS - 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(next(&id), 0);
    Advance(1);
    sent = 0;
    for (int i = 0; i < 4; i++)
        sent += next(&id);
    EXPECT_EQ(sent, 3) << "each again 10000 ms after its last send";
}

TEST_F(HardwareLinkTest, AReceivedValueEqualToTheLastIsNotEchoed)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    Hardware* h = g_Hardware;
    Peripheral* di = Hardware_SearchPeripheralByName(h, "DI1");
    Peripheral* out = Hardware_SearchPeripheralByName(h, "DO1");
    ASSERT_NE(di, nullptr);
    ASSERT_NE(out, nullptr);
    // Builds the value message the board would send, id and then value, and hands it straight to
    // the master. The result is 1 when a peripheral with that id took it.
    auto value = [&](Peripheral* p, int b) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
        Buffer_AddUInt16(&m.body, p->id);
        ComValue v = Bool(b);
        Buffer_AddComValue(&m.body, &v);
        int r = Hardware_MessageReceived(h, &m, Now());
        ComMessage_Dispose(&m);
        return r;
    };
    // 12345 is a marker. If it is still there the value was not scheduled, while 0 means that it
    // is due at once.
    di->nextSend = 12345;
    EXPECT_EQ(value(di, 1), 1);
    EXPECT_EQ(di->value.data.boolean, 1) << "an input takes the board's value";
    EXPECT_EQ(di->nextSend, 0u) << "and sends it back at once";
    di->nextSend = 12345;
    EXPECT_EQ(value(di, 1), 1);
    EXPECT_EQ(di->nextSend, 12345u) << "equal: not echoed";
    ComValue before = out->value;
    EXPECT_EQ(value(out, 1), 1);
    // What the board reports for an output goes to received, apart from value, which is what the
    // controller wants the output to be.
    EXPECT_EQ(out->received.data.boolean, 1);
    EXPECT_EQ(ComValue_Compare(&out->value, &before), 0) << "an output keeps the controller's value";
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    // The id lies past the end of the list, so the message is dropped with 0 and changes nothing.
    Buffer_AddUInt16(&m.body, 999);
    ComValue v = Bool(1);
    Buffer_AddComValue(&m.body, &v);
    EXPECT_EQ(Hardware_MessageReceived(h, &m, Now()), 0) << "no such peripheral";
    ComMessage_Dispose(&m);
}

TEST_F(HardwareLinkTest, AnOwnedOutputIgnoresItsPoint)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    Peripheral* out = Hardware_SearchPeripheralByName(g_Hardware, "DO1");
    Peripheral* board = this->board.ByName("DO1");
    // Only the address matters: it identifies the owner, and the release has to pass the same one.
    int owner = 0;
    ASSERT_EQ(Peripheral_TakeOwnership(out, nullptr, &owner), 0);
    ComValue on = Bool(1);
    VirtualPoint_ReceivedValue(out->point, &on);
    Run(500);
    EXPECT_EQ(board->value.data.boolean, 0) << "owned: the point does not drive it";
    ASSERT_EQ(Peripheral_ReleaseOwnership(out, nullptr, &owner), 0);
    // The point already holds true from the write made while the output was owned. Going to false
    // first, with time for it to be handled, makes the next true a real change.
    ComValue off = Bool(0);
    VirtualPoint_ReceivedValue(out->point, &off);
    Run(100);
    VirtualPoint_ReceivedValue(out->point, &on);
    EXPECT_TRUE(RunUntil([&] { return board->value.data.boolean == 1; }, 500)) << "released: the point drives it again";
}

TEST_F(HardwareLinkTest, ShrinkWithARequestInFlightThenGrow)
{
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(StartMaster(), 0);
    // Must be above 6 for this test: the peripheral in flight has the id count - 1, and the shrink
    // to 6 has to remove exactly that one.
    const uint16_t count = (uint16_t)BoardSimEngine::Defaults().size();
    // The last record to sync is the highest id: catch its request in flight.
    ASSERT_TRUE(RunUntil([&] { return g_Hardware->inSync != nullptr && g_Hardware->inSync->id == count - 1; }, 60000, 1));
    Hardware* h = g_Hardware;
    ComMessage m;
    Request(&m, "Device");
    // The save time is newer than the master's, so the record with only six peripherals is taken
    // and the rest are freed while a request for one of them is still out.
    SettingsBody(&m, FakeClock::wallMS + 1000, 6, "stable");
    Hardware_MessageReceived(h, &m, Now());
    ComMessage_Dispose(&m);
    EXPECT_EQ(h->peripherals.count, 6);
    EXPECT_EQ(h->inSync, nullptr) << "the slot does not dangle";
    Run(3000);   // the board's answer and the request's removal reach no freed peripheral

    Request(&m, "Device");
    // Newer than the 1000 of the shrink, so this record is taken in turn and the list grows back.
    SettingsBody(&m, FakeClock::wallMS + 2000, count, "stable");
    Hardware_MessageReceived(h, &m, Now());
    ComMessage_Dispose(&m);
    EXPECT_EQ(h->peripherals.count, count);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000)) << "syncing goes on";
    // A multiset keeps duplicates. If the shrink had left old points behind, growing again would
    // give a second point of the same name.
    std::multiset<std::string> names;
    for (LinkedListNode* n = IODevice()->points.head; n != nullptr; n = n->next)
        names.insert(((VirtualPoint*)n->item)->name);
    EXPECT_EQ(names.size(), count);
    for (const std::string& name : names)
        EXPECT_EQ(names.count(name), 1u) << name << ": never two of one name";
    // The names alone do not show that the new peripherals are tied to the points, so each link is
    // checked as well.
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next)
        EXPECT_NE(((Peripheral*)n->item)->point, nullptr);
}

} // namespace
