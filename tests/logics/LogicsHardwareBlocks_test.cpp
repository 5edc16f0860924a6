// The hardware I/O blocks against the board link in one process: the
// controller's link as Master and the board simulator's engine on the other
// end of an in-memory pipe, both stepped with the program at the fake now.
#include "logics/LogicsAnalogInput.h"
#include "logics/LogicsRGB.h"
#include "support/BoardLink.h"
#include "support/LogicsRig.h"

#include "hardware/PeripheralTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Cleared before the set, so that no field of the returned value is left uninitialised.
ComValue Bool(int b)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetBool(&v, b);
    return v;
}
ComValue Float(float f)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    return v;
}

// Runs the controller's link, the simulated board and a block program on one clock. A test
// normally calls StartLink, then Program, then Cycle or CycleUntil; inputs can be fed only after
// Program, because that creates the rig. The helpers with ASSERT return void, as gtest requires,
// and a failure there leaves the helper but not the calling test.
class HardwareBlocksTest : public BoardLinkFixture {
protected:
    void TearDown() override
    {
        rig.reset(); // blocks release their peripherals while the link exists
        BoardLinkFixture::TearDown();
    }
    // The board and the controller's link in step.
    void StartLink(const std::vector<BoardSimEngine::Definition>* definitions = nullptr)
    {
        ASSERT_TRUE(StartBoard(definitions));
        ASSERT_EQ(StartMaster(), 0);
        ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    }
    // Loads a new program in place of the current one. The new rig object is constructed before
    // the assignment destroys the old one, while Build runs after that.
    void Program(std::vector<RigBlock> blocks, std::vector<RigWire> wires = {})
    {
        RigOptions options;
        options.sharedWorker = true;
        rig = std::make_unique<LogicsRig>(std::move(blocks), std::move(wires), options);
        ASSERT_EQ(rig->Build(), 0) << rig->log;
    }
    // Link, board, point database and program, n steps of 10 ms.
    void Cycle(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            Step(10);
            // The program runs after the link and board, at the same instant. The rig counts in
            // seconds and Now() in milliseconds, so 1250 becomes 1.25.
            rig->Step((double)Now() / 1000.0, -1);
        }
    }
    // Tests the condition before each cycle and once more after the last, so a condition that
    // already holds runs no cycle at all. The default of 200 cycles is 2 seconds of fake time.
    bool CycleUntil(const std::function<bool()>& done, int n = 200)
    {
        for (int i = 0; i < n; i++) {
            if (done())
                return true;
            Cycle();
        }
        return done();
    }
    // Looks the peripheral up afresh on each call. A test that retypes, removes or reconnects
    // things should call this again rather than keep a pointer that may have been freed.
    Peripheral* Master(const char* name) { return Hardware_SearchPeripheralByName(g_Hardware, name); }

    // Null until Program and again after a reset; Cycle dereferences it, so it needs a loaded
    // program.
    std::unique_ptr<LogicsRig> rig;
};

TEST_F(HardwareBlocksTest, WithoutTheLinkEveryBlockReportsItsFailure)
{
    // StartLink is not called here. Types 101 and 102 are the digital and analog inputs, 103 and
    // 104 the digital and analog outputs, 105 the RGB light and 106 the internal output.
    Program({{1, 101, R"({"Channel": 1})"},
             {2, 102, R"({"Channel": 1, "SensorType": 3})"},
             {3, 103, R"({"Channel": 1})"},
             {4, 104, R"({"Channel": 1})"},
             {5, 105},
             {6, 106}});
    Cycle(3);
    EXPECT_EQ(rig->Bool(1, "Output"), 0);
    EXPECT_EQ(rig->Bool(1, "Error"), 1);
    EXPECT_EQ(rig->Dec(2, "Output"), 0.0);
    EXPECT_EQ(rig->Dec(2, "Raw"), 0.0);
    EXPECT_EQ(rig->Bool(2, "Error"), 1);
    for (uint32_t id : {3u, 6u}) {
        EXPECT_EQ(rig->Bool(id, "Error"), 1);
        EXPECT_EQ(rig->Bool(id, "Feedback"), 0);
        EXPECT_EQ(rig->Bool(id, "Overriden"), 0);
    }
    EXPECT_EQ(rig->Bool(4, "Error"), 1);
    // Ports as the blocks name them; input-only blocks take no input, RGB gives no output.
    void* out = nullptr;
    // A return of 1 means the port was found, 0 that the block has no port of that kind and name.
    EXPECT_EQ(LogicsBlock_GetInput(rig->Block(1), LOGICS_KIND_BOOL, "Input", &out), 0);
    EXPECT_EQ(LogicsBlock_GetOutput(rig->Block(5), LOGICS_KIND_BOOL, "Error", &out), 0);
    EXPECT_EQ(LogicsBlock_GetInput(rig->Block(5), LOGICS_KIND_STRING, "Color_LED4", &out), 1);
}

TEST_F(HardwareBlocksTest, DigitalInputDrivesADigitalOutputAndTheBoardFeedsBack)
{
    StartLink();
    Program({{1, 101, R"({"Channel": 1})"}, {2, 103, R"({"Channel": 1})"}}, {{2, "BOOL", "Input", 1, "Output"}});
    Peripheral* input = board.ByName("DI1");
    Peripheral* output = board.ByName("DO1");
    // Going back to 0 and then to 1 again shows that both edges travel the whole way, not just the
    // first value.
    for (int on : {1, 0, 1}) {
        SCOPED_TRACE(on);
        board.SetInput(input->id, Bool(on));
        EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Output") == on && rig->Bool(1, "Error") == 0; }));
        // The type is compared first, because the boolean member means something only while the
        // value is a BOOL.
        EXPECT_TRUE(CycleUntil([&] { return output->value.type == ComValue_Type_BOOL && output->value.data.boolean == on; }));
        EXPECT_TRUE(CycleUntil([&] { return rig->Bool(2, "Feedback") == on && rig->Bool(2, "Error") == 0; }));
    }
    // An input of another type is no reading.
    board.SetInput(input->id, Float(1.0f));
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 1; }));
    // The last good reading was 1, so the 0 shows that a failed input falls back to false instead
    // of holding its value.
    EXPECT_EQ(rig->Bool(1, "Output"), 0);
}

TEST_F(HardwareBlocksTest, OutputsOwnTheirPeripheral)
{
    StartLink();
    // An unconnected output drives false; the second block on the channel never gets it.
    Program({{1, 103, R"({"Channel": 1})"}, {2, 103, R"({"Channel": 1})"}, {3, 103, R"({"Channel": 7})"}});
    Peripheral* master = Master("DO1");
    Peripheral* output = board.ByName("DO1");
    // Waiting for the BOOL type makes sure that the false checked next was really sent by the
    // block and is not just an unset value.
    EXPECT_TRUE(CycleUntil([&] { return output->value.type == ComValue_Type_BOOL; }));
    EXPECT_EQ(output->value.data.boolean, 0);
    // Checked after every single cycle, since CycleUntil would miss a block that got the channel
    // for a moment.
    for (int i = 0; i < 20; i++) {
        Cycle();
        ASSERT_EQ(rig->Bool(2, "Error"), 1) << "cycle " << i;
        ASSERT_EQ(rig->Bool(3, "Error"), 1) << "no channel 7";
    }
    EXPECT_EQ(rig->Bool(1, "Error"), 0);
    EXPECT_NE(master->owner, nullptr);

    // Owned: the "IO" point does not drive it; after Dispose it does again.
    ComValue on = Bool(1);
    VirtualPoint_ReceivedValue(master->point, &on);
    // Nothing is expected to change, so there is no condition to wait for: the true simply gets
    // 500 ms to show up.
    Cycle(50);
    EXPECT_EQ(output->value.data.boolean, 0);
    rig.reset();
    EXPECT_EQ(master->owner, nullptr);
    // The point has already received true while the block owned the output. Sending false first
    // makes the second true a change of value.
    ComValue off = Bool(0);
    VirtualPoint_ReceivedValue(master->point, &off);
    // Run and RunUntil replace Cycle from here on, because the rig is gone.
    Run(100);
    VirtualPoint_ReceivedValue(master->point, &on);
    EXPECT_TRUE(RunUntil([&] { return output->value.data.boolean == 1; }, 1000));
}

TEST_F(HardwareBlocksTest, AnalogOutputSendsAFloat)
{
    StartLink();
    Program({{1, 104, R"({"Channel": 1})"}});
    ASSERT_EQ(rig->FeedDec(1, "Input", 7.25), 0);
    Peripheral* output = board.ByName("AO1");
    // 7.25 is exact as a float and as a double, so it can be compared with == on the board and
    // again in the feedback.
    EXPECT_TRUE(CycleUntil([&] { return output->value.type == ComValue_Type_FLOAT && output->value.data.f32 == 7.25f; }));
    EXPECT_TRUE(CycleUntil([&] { return rig->Dec(1, "Feedback") == 7.25 && rig->Bool(1, "Error") == 0; }));
}

TEST_F(HardwareBlocksTest, InternalOutputOnlyOnChannelOneAndWhereTheSwitchExists)
{
    StartLink();
    // Block 1 names no channel and still drives the switch; block 2 asks for channel 0 and must
    // fail.
    Program({{1, 106}, {2, 106, R"({"Channel": 0})"}});
    ASSERT_EQ(rig->FeedBool(1, "Input", 1), 0);
    Peripheral* enable = board.ByName("INT/A5V_OUT_ENABLE");
    EXPECT_TRUE(CycleUntil([&] { return enable->value.type == ComValue_Type_BOOL && enable->value.data.boolean == 1; }));
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Feedback") == 1 && rig->Bool(1, "Error") == 0; }));
    // Block 1 works by now, so the link is up and this error can only come from the channel.
    EXPECT_EQ(rig->Bool(2, "Error"), 1);
    EXPECT_EQ(rig->Bool(2, "Feedback"), 0);
}

TEST_F(HardwareBlocksTest, InternalOutputWithoutTheSwitch)
{
    // The board offers DO1 alone, so the link synchronises normally but the switch that block 106
    // looks for is absent.
    std::vector<BoardSimEngine::Definition> defs = {{PeripheralType_DigitalOutput, 1, PeripheralDirection_Output, "DO1"}};
    StartLink(&defs);
    Program({{1, 106}});
    Cycle(5);
    EXPECT_EQ(rig->Bool(1, "Error"), 1);
    EXPECT_EQ(rig->Bool(1, "Feedback"), 0);
}

TEST_F(HardwareBlocksTest, AnalogInputConvertsBySensorTypeAndSetsTheMeasurement)
{
    // Raw reading and expected output per sensor type, plus the measurement type the block must
    // store in the peripheral. Type 5 turns 10 into 50 and type 6 turns it into 100, while types
    // 0, 2, 4, 21 and 25 pass the reading through.
    struct Case {
        uint32_t sensorType;
        float raw;
        double output;
        uint8_t measurement;
    } cases[] = {
        {3, 1000.0f, 0.0, 1},   {3, 700.0f, -50.0, 1},  {3, 2000.0f, 119.0, 1}, {5, 10.0f, 50.0, 0},
        {6, 10.0f, 100.0, 0},   {7, 1011.0f, 2.5, 1},   {25, 3.5f, 3.5, 0},     {0, 3.5f, 3.5, 0},
        {2, 12.0f, 12.0, 2},    {4, 12.0f, 12.0, 1},    {21, 4.0f, 4.0, 0},
    };
    StartLink();
    Peripheral* board_ = board.ByName("AI1");
    Peripheral* master = Master("AI1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensorType);
        Program({{1, 102, R"({"Channel": 1, "SensorType": )" + std::to_string(c.sensorType) + "}"}});
        board.SetInput(board_->id, Float(c.raw));
        // Raw is part of the condition because the reading of the previous case may still be there
        // when the new program starts.
        EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 0 && rig->Dec(1, "Raw") == (double)c.raw; }));
        EXPECT_NEAR(rig->Dec(1, "Output"), c.output, 1e-3);
        auto* parameters = (Peripheral_AnalogInput*)master->parameters;
        EXPECT_EQ(parameters->measurementType, c.measurement);
        // The board gets the record and measures that way.
        EXPECT_TRUE(CycleUntil([&] {
            // Fetched again on each try and checked for null, as the parameters may not be there
            // yet.
            auto* p = (Peripheral_AnalogInput*)board.ByName("AI1")->parameters;
            return p != nullptr && p->measurementType == c.measurement && master->syncState == PeripheralSync_Done;
        }, 600));
        // Once the measurement type matches, the block must leave the record alone: the stamp may
        // not move during the next 100 cycles, one second.
        uint64_t stamp = master->record.saveTime;
        Cycle(100);
        EXPECT_EQ(master->record.saveTime, stamp) << "saved once";
        rig.reset();
    }
    // A BOOL, then a NaN: no reading.
    Program({{1, 102, R"({"Channel": 1, "SensorType": 3})"}});
    board.SetInput(board_->id, Bool(1));
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 1; }));
    // A good reading between the two bad ones clears Error, so the second error is known to come
    // from the NaN.
    board.SetInput(board_->id, Float(1100.0f));
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 0; }));
    board.SetInput(board_->id, Float(NAN));
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 1; }));
    EXPECT_EQ(rig->Dec(1, "Output"), 0.0);
    EXPECT_EQ(rig->Dec(1, "Raw"), 0.0);
}

TEST_F(HardwareBlocksTest, AnalogInputBeforeTheFirstTimeSyncWinsOnce)
{
    StartLink();
    Peripheral* master = Master("AI1");
    const uint64_t boardStamp = master->record.saveTime;
    FakeClock::wallMS -= 3600 * 1000; // the unit's clock is behind what the board stored
    Program({{1, 102, R"({"Channel": 1, "SensorType": 3})"}});
    Cycle(1);
    // The unit's own time would be about an hour older than the board's record. The block
    // therefore stamps its change with the stored time plus one, just enough to be newer.
    EXPECT_EQ(master->record.saveTime, boardStamp + 1);
    EXPECT_TRUE(CycleUntil([&] {
        auto* p = (Peripheral_AnalogInput*)board.ByName("AI1")->parameters;
        return p != nullptr && p->measurementType == 1 && master->syncState == PeripheralSync_Done;
    }, 600));
    Cycle(300);
    EXPECT_EQ(master->record.saveTime, boardStamp + 1) << "one round, not one every round";
    // The board's older record has not come back over the block's setting.
    EXPECT_EQ(((Peripheral_AnalogInput*)master->parameters)->measurementType, 1);
}

TEST_F(HardwareBlocksTest, RGBFramesOnTheLogoLight)
{
    StartLink();
    Program({{1, 105, R"({"Channel": 0, "Effect": 2, "Speed": 90, "Brightness": 150, "Color_LED1": "#FF8000", "Color_LED2": "FF8000"})"},
             {2, 105, R"({"Channel": 2})"}});
    Peripheral* logo = board.ByName("INT/Logo");
    // Copies the bytes out, so each call compares the frame as it is at that moment.
    auto frame = [&] { return std::vector<uint8_t>(logo->value.data.bytes, logo->value.data.bytes + logo->value.size); };
    EXPECT_TRUE(CycleUntil([&] { return logo->value.type == ComValue_Type_BUFFER && logo->value.size == 16; }));
    // Effect, speed in two bytes with the high one first, brightness, then three bytes for each of
    // four LEDs: 4 + 4 * 3 = 16. Speed 90 arrives as 0xEA60 = 60000 and Brightness 150 as 255.
    // "#FF8000" becomes 255, 128, 0, but the same colour without the # stays black.
    EXPECT_EQ(frame(), (std::vector<uint8_t>{2, 0xEA, 0x60, 255, 255, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(rig->FeedBool(1, "Activate", 0), 0);
    ASSERT_EQ(rig->FeedString(1, "Color_LED3", "#010203"), 0);
    // While Activate is false the whole frame is zero, effect and speed included, and the new LED3
    // colour does not show.
    EXPECT_TRUE(CycleUntil([&] { return frame() == std::vector<uint8_t>(16, 0); }));
    rig->SetBool(1, "Activate", 1);
    // LED3 starts at byte 4 + 2 * 3 = 10, so a 1 there is the red of "#010203".
    EXPECT_TRUE(CycleUntil([&] { return frame()[10] == 1; }));
    EXPECT_EQ(frame(), (std::vector<uint8_t>{2, 0xEA, 0x60, 255, 255, 128, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0}));
    EXPECT_EQ(board.ByName("INT/Knob")->value.size, 0) << "channel 2 drives nothing";
    EXPECT_EQ(Master("INT/Knob")->owner, nullptr);
}

// The link frees and replaces peripherals under the blocks: they report
// their failure, take the new one and never touch freed memory.
TEST_F(HardwareBlocksTest, PeripheralsRemovedRetypedAndTheLinkReplaced)
{
    StartLink();
    Program({{1, 102, R"({"Channel": 1, "SensorType": 3})"}, {2, 103, R"({"Channel": 1})"},
             {3, 105, R"({"Channel": 0})"}});
    Peripheral* ai = board.ByName("AI1");
    board.SetInput(ai->id, Float(1000.0f));
    ASSERT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 0 && rig->Bool(2, "Error") == 0; }));
    // Ids are kept by value because they stay usable after the peripheral objects are replaced.
    const uint16_t aiId = ai->id;

    // AnalogInput's peripheral becomes a digital input, with a parameter
    // object of that type in place of the old one.
    ASSERT_EQ(Peripheral_Setup(Master("AI1"), 1, PeripheralType_DigitalInput, PeripheralDirection_Input, "AI1"), 0);
    Cycle(5);
    EXPECT_EQ(rig->Bool(1, "Error"), 1);
    EXPECT_EQ(rig->Dec(1, "Output"), 0.0);
    EXPECT_EQ(Master("AI1")->owner, nullptr) << "released what it no longer matches";
    // ... and back: taken afresh.
    ASSERT_EQ(Peripheral_Setup(Master("AI1"), 1, PeripheralType_AnalogInput, PeripheralDirection_Input, "AI1"), 0);
    board.SetInput(aiId, Float(1001.0f));
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 0 && Master("AI1")->owner != nullptr; }, 1000));

    // A settings record with fewer peripherals frees every one above the count.
    Peripheral* doMaster = Master("DO1");
    const uint16_t doId = doMaster->id;
    ComMessage m;
    Request(&m, "Device");
    // With doId as the count there is no place left for DO1 itself, which the null lookup below
    // confirms. The stamp lies a second ahead of the clock, so the record counts as new.
    SettingsBody(&m, FakeClock::wallMS + 1000, doId, "stable");
    Hardware_MessageReceived(g_Hardware, &m, Now());
    ComMessage_Dispose(&m);
    ASSERT_EQ(Hardware_GetPeripheral(g_Hardware, doId), nullptr);
    Cycle(3);
    EXPECT_EQ(rig->Bool(2, "Error"), 1);
    EXPECT_EQ(rig->Bool(2, "Feedback"), 0);

    // The link goes (the App stopped) and comes back.
    StopMaster();
    Cycle(3);
    EXPECT_EQ(rig->Bool(1, "Error"), 1);
    EXPECT_EQ(rig->Bool(2, "Error"), 1);
    ASSERT_EQ(StartMaster(), 0);
    ASSERT_TRUE(RunUntil([&] { return Synced(); }, 60000));
    board.SetInput(aiId, Float(1100.0f));
    // Both blocks must recover by themselves: the program is neither rebuilt nor reset after the
    // link returns.
    EXPECT_TRUE(CycleUntil([&] { return rig->Bool(1, "Error") == 0 && rig->Bool(2, "Error") == 0; }, 1000));
    // The owner is the block's own object, which proves that each block took the peripheral of the
    // new link.
    EXPECT_EQ(Master("AI1")->owner, rig->Block(1)->object);
    EXPECT_EQ(Master("DO1")->owner, rig->Block(2)->object);
    EXPECT_EQ(Master("INT/Logo")->owner, rig->Block(3)->object);

    // Dispose after the link vanished touches nothing.
    StopMaster();
    rig.reset();
}

} // namespace
