// The sensor driver against the simulated sensor, on a monotonic clock that
// moves on with every read.
#include "devices/APDS9960.h"

#include "support/CaptureStdout.h"
#include "support/SimulatedAPDS9960.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Shared fixture that joins a driver instance to the simulated sensor through the I2C pins and
// replaces the monotonic clock for the length of one test. Tests plant values in the simulator's
// registers or FIFO, call the driver, then check the recorded writes, transfers and times. The
// teardown adds conditions to each test that uses the fixture: no simulator errors, an idle bus,
// and the global I2C speed flag back at fast.
class APDS9960Test : public ::testing::Test {
protected:
    // The clock goes in first, so that driver code already runs on stepped time.
    // APDS9960_Initialize leaves both the read and the write switch at 0, so they are raised here;
    // without that, register access returns -2 and nothing reaches the simulator.
    void SetUp() override
    {
        SteppingClock::Install(1);
        ASSERT_EQ(APDS9960_Initialize(&sensor_, 0x39), 0);
        I2CPins pins = sim_.Pins();
        I2C_SetPins(&sensor_.bus, &pins);
        sensor_.readEnabled = 1;
        sensor_.writeEnabled = 1;
    }
    void TearDown() override
    {
        SteppingClock::Remove();
        // Calling front() on an empty list would be undefined, but gtest evaluates the streamed
        // message only when the expectation fails, and then the list holds at least one entry.
        EXPECT_TRUE(sim_.errors.empty()) << sim_.errors.front();
        EXPECT_TRUE(sim_.Idle());
        EXPECT_EQ(g_I2C_SpeedFast, 1);
        APDS9960_Dispose(&sensor_);
    }
    // Runs the start sequence with its printed ID line kept out of the test output. The capture
    // lasts until the function returns, and the driver's result is passed on: 0 on success, 1 when
    // the ID is wrong or cannot be read.
    int Begin()
    {
        CaptureStdout quiet;
        return APDS9960_Begin(&sensor_, 10.0, 1);
    }
    // The last value written to a register.
    int LastWrite(uint8_t reg)
    {
        // Searching from the end finds the final value when a register was written several times,
        // as ENABLE is during the start sequence.
        for (auto it = sim_.writes.rbegin(); it != sim_.writes.rend(); ++it)
            if (it->first == reg)
                return it->second;
        // No register byte can equal -1, so a register that was not written stays distinct from
        // one that was written with 0. Several cases below expect exactly 0 and depend on this.
        return -1;
    }
    size_t WritesTo(uint8_t reg)
    {
        size_t n = 0;
        for (const auto& w : sim_.writes)
            n += w.first == reg;
        return n;
    }

    APDS9960 sensor_;
    SimulatedAPDS9960 sim_;
};

TEST_F(APDS9960Test, BeginConfiguresTheSensorOfTheRightID)
{
    CaptureStdout out;
    ASSERT_EQ(APDS9960_Begin(&sensor_, 10.0, 1), 0);
    // The driver prints the ID in decimal: 171 is 0xAB, the value it accepts.
    EXPECT_NE(out.Stop().find("APDS9960 ID = 171\r\n"), std::string::npos);

    EXPECT_EQ(sim_.regs[APDS9960_REG_ATIME], 252); // 256 - 10 / 2.78, truncated
    EXPECT_EQ(sim_.regs[APDS9960_REG_CONTROL], 0x01); // ADC gain 1, proximity gain 0
    EXPECT_EQ(sim_.regs[APDS9960_REG_ENABLE], 0x01);  // powered, nothing else on
    EXPECT_EQ(sim_.regs[APDS9960_REG_GCONF3], 0);
    EXPECT_EQ(sim_.regs[APDS9960_REG_GCONF1], 0x40); // FIFO threshold 1
    EXPECT_EQ(sim_.regs[APDS9960_REG_GCONF2], 0x40); // gesture gain 2
    EXPECT_EQ(sim_.regs[APDS9960_REG_GPENTH], 50);
    // 0xC9 combines a GPLEN of 3 in the top two bits (0xC0) with a GPULSE of 9 in the lower six.
    EXPECT_EQ(sim_.regs[APDS9960_REG_GPULSE], 0xC9);
    EXPECT_EQ(sim_.regs[APDS9960_REG_GCONF4], 0);
    EXPECT_EQ(sim_.clears, 1);

    // Power off, 10 ms, power on: the two ENABLE writes of the power cycle
    // are the last two, at least 10 ms apart on the injected clock.
    std::vector<size_t> enables;
    // Indices are collected rather than values, because writes and writeTimes run in parallel and
    // the same index gives both the byte and the moment it was written.
    for (size_t i = 0; i < sim_.writes.size(); i++)
        if (sim_.writes[i].first == APDS9960_REG_ENABLE)
            enables.push_back(i);
    // The subtraction of 2 below needs at least two entries. An expectation that let the test
    // continue would allow the index to wrap.
    ASSERT_GE(enables.size(), 2u);
    size_t off = enables[enables.size() - 2], on = enables.back();
    EXPECT_EQ(sim_.writes[off].second, 0x00);
    EXPECT_EQ(sim_.writes[on].second, 0x01);
    EXPECT_GE(sim_.writeTimes[on] - sim_.writeTimes[off], 10u);
    // The wait after the power-on shows up as the gap to the next register write, so this relies
    // on the sequence going on to configure more registers after ENABLE.
    EXPECT_GE(sim_.writeTimes[on + 1] - sim_.writeTimes[on], 10u) << "and 10 ms after the power-on";

    // Every transfer ran at standard speed, and the fast speed is back.
    ASSERT_FALSE(sim_.speedAtHooks.empty());
    // The check for an empty list above keeps this loop from passing without having looked at a
    // single transfer.
    for (uint8_t s : sim_.speedAtHooks)
        EXPECT_EQ(s, 0);
    EXPECT_EQ(g_I2C_SpeedFast, 1);
}

TEST_F(APDS9960Test, BeginWaitsTenMillisecondsAroundThePowerOn)
{
    // With the clock stepping 1 ms per read, each 10 ms wait reads it at
    // least 11 times: the waits are on the clock, not on a guess.
    uint64_t before = SteppingClock::monoMS;
    ASSERT_EQ(Begin(), 0);
    // Time advances only when the clock is read, so the difference measures the waiting itself:
    // two waits of 10 ms make 20. Other clock reads may add to it, hence a lower bound and no
    // upper one.
    EXPECT_GE(SteppingClock::monoMS - before, 20u);
}

// The ID check has to come before any configuration. A different ID and a failed read give the
// same result, 1, and in both cases no register may have been written.
TEST_F(APDS9960Test, BeginStopsAtAnotherOrUnreadableID)
{
    sim_.regs[APDS9960_REG_ID] = 0xA8;
    CaptureStdout out;
    EXPECT_EQ(APDS9960_Begin(&sensor_, 10.0, 1), 1);
    EXPECT_NE(out.Stop().find("APDS9960 ID = 168\r\n"), std::string::npos);
    EXPECT_TRUE(sim_.writes.empty());
    EXPECT_EQ(sim_.log.size(), 2u) << "only the ID read (register byte, then the read)";

    // The ID refused mid-read: the stale byte is not taken for an ID.
    sim_.regs[APDS9960_REG_ID] = 0xAB;
    sim_.log.clear();
    // nackAt is compared with a running count of received bytes, so the count restarts here. From
    // 0, the write address is byte 0, the register number byte 1 and the read address byte 2. The
    // right ID was put back first, so that the failure can come only from the refusal.
    sim_.received = 0;
    sim_.nackAt = 2; // the read address
    EXPECT_EQ(Begin(), 1);
    EXPECT_TRUE(sim_.writes.empty());
}

// With the switches off, the driver must return before it touches the bus, and yet must still set
// the caller's outputs to zero. The outputs start out nonzero to make that visible. The log is not
// cleared in between, so the checks on it at the end cover all the calls above them, Begin
// included.
TEST_F(APDS9960Test, SwitchesOffPutNothingOnTheBus)
{
    sensor_.readEnabled = 0;
    sensor_.writeEnabled = 0;
    EXPECT_EQ(Begin(), 1);
    uint8_t value = 0xEE;
    EXPECT_EQ(APDS9960_read8(&sensor_, APDS9960_REG_PDATA, &value), -2);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(APDS9960_write8(&sensor_, APDS9960_REG_PDATA, 1), -2);
    uint16_t c = 1, r = 1, g = 1, b = 1;
    EXPECT_EQ(APDS9960_getColorData(&sensor_, &c, &r, &g, &b), -2);
    // The four values are unsigned and add up as int, so the sum is 0 only if each one is 0.
    EXPECT_EQ(c + r + g + b, 0);
    EXPECT_EQ(APDS9960_colorDataReady(&sensor_), 0);
    EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
    EXPECT_TRUE(sim_.log.empty());
    EXPECT_EQ(sim_.hookStarts, 0);

    APDS9960 fresh;
    ASSERT_EQ(APDS9960_Initialize(&fresh, 0x39), 0);
    EXPECT_EQ(fresh.readEnabled, 0);
    EXPECT_EQ(fresh.writeEnabled, 0);
}

TEST_F(APDS9960Test, SettingsReachTheirRegisters)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One row is one setter call and one register to look at; a setter that writes several
    // registers therefore appears in several rows. Integration time is stored as 256 - ms / 2.78,
    // truncated: 100 ms gives 256 - 35.97 = 220.03, so 220. Results outside a byte are clamped:
    // -50 ms would give 273.98 and becomes 255, 1e12 becomes 0, and NaN is mapped to 0 as well.
    struct Case {
        const char* what;
        std::function<int(APDS9960*)> set;
        uint8_t reg;
        // Pulse counts are stored less one and limited to six bits: 8 becomes 7, or 0x87 with
        // length 2 above it, 200 becomes 63, and 0 stays 0 instead of wrapping. Persistence is
        // limited to 7, so 9 gives 0x70. The LED boost of 3 lands at 0x30, and CONFIG2 carries a
        // fixed 1 in its lowest bit, which makes 0x31.
        int value;
    } cases[] = {
        {"atime 2.78", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 2.78); }, APDS9960_REG_ATIME, 255},
        {"atime 100", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 100.0); }, APDS9960_REG_ATIME, 220},
        {"atime 711", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 711.0); }, APDS9960_REG_ATIME, 0},
        {"atime huge", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, 1e12); }, APDS9960_REG_ATIME, 0},
        {"atime inf", [=](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, inf); }, APDS9960_REG_ATIME, 0},
        {"atime negative", [](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, -50.0); }, APDS9960_REG_ATIME,
         255},
        {"atime nan", [=](APDS9960* s) { return APDS9960_setADCIntegrationTime(s, nan); }, APDS9960_REG_ATIME, 0},
        {"adc gain 3", [](APDS9960* s) { return APDS9960_setADCGain(s, 3); }, APDS9960_REG_CONTROL, 0x03},
        {"prox gain 2", [](APDS9960* s) { return APDS9960_setProxGain(s, 2); }, APDS9960_REG_CONTROL, 0x08},
        {"led", [](APDS9960* s) { return APDS9960_setLED(s, 2, 3); }, APDS9960_REG_CONTROL, 0x80},
        {"led boost", [](APDS9960* s) { return APDS9960_setLED(s, 2, 3); }, APDS9960_REG_CONFIG2, 0x31},
        {"pulses 0", [](APDS9960* s) { return APDS9960_setProxPulse(s, 1, 0); }, APDS9960_REG_PPULSE, 0x40},
        {"pulses 8", [](APDS9960* s) { return APDS9960_setProxPulse(s, 2, 8); }, APDS9960_REG_PPULSE, 0x87},
        {"pulses 200", [](APDS9960* s) { return APDS9960_setProxPulse(s, 3, 200); }, APDS9960_REG_PPULSE, 0xFF},
        {"pilt", [](APDS9960* s) { return APDS9960_setProximityInterruptThreshold(s, 10, 200, 4); },
         APDS9960_REG_PILT, 10},
        {"piht", [](APDS9960* s) { return APDS9960_setProximityInterruptThreshold(s, 10, 200, 4); },
         APDS9960_REG_PIHT, 200},
        {"pers 4", [](APDS9960* s) { return APDS9960_setProximityInterruptThreshold(s, 10, 200, 4); },
         APDS9960_REG_PERS, 0x40},
        {"pers 9", [](APDS9960* s) { return APDS9960_setProximityInterruptThreshold(s, 10, 200, 9); },
         APDS9960_REG_PERS, 0x70},
        {"ailt", [](APDS9960* s) { return APDS9960_setIntLimits(s, 0x1234, 0xABCD); }, APDS9960_REG_AILTL, 0x34},
        {"ailth", [](APDS9960* s) { return APDS9960_setIntLimits(s, 0x1234, 0xABCD); }, APDS9960_REG_AILTH, 0x12},
        {"aiht", [](APDS9960* s) { return APDS9960_setIntLimits(s, 0x1234, 0xABCD); }, APDS9960_REG_AIHTL, 0xCD},
        {"aihth", [](APDS9960* s) { return APDS9960_setIntLimits(s, 0x1234, 0xABCD); }, APDS9960_REG_AIHTH, 0xAB},
        {"power", [](APDS9960* s) { return APDS9960_enable(s, 1); }, APDS9960_REG_ENABLE, 0x01},
        {"proximity", [](APDS9960* s) { return APDS9960_enableProximity(s, 1); }, APDS9960_REG_ENABLE, 0x04},
        {"prox int", [](APDS9960* s) { return APDS9960_enableProximityInterrupt(s); }, APDS9960_REG_ENABLE, 0x20},
        {"colour", [](APDS9960* s) { return APDS9960_enableColor(s, 1); }, APDS9960_REG_ENABLE, 0x02},
        {"colour int", [](APDS9960* s) { return APDS9960_enableColorInterrupt(s); }, APDS9960_REG_ENABLE, 0x10},
        {"gesture", [](APDS9960* s) { return APDS9960_enableGesture(s, 1); }, APDS9960_REG_ENABLE, 0x40},
        {"dims", [](APDS9960* s) { return APDS9960_setGestureDimensions(s, 2); }, APDS9960_REG_GCONF3, 0x02},
        {"fifo th", [](APDS9960* s) { return APDS9960_setGestureFIFOThreshold(s, 3); }, APDS9960_REG_GCONF1, 0xC0},
        {"ggain", [](APDS9960* s) { return APDS9960_setGestureGain(s, 3); }, APDS9960_REG_GCONF2, 0x60},
        {"gpenth", [](APDS9960* s) { return APDS9960_setGestureProximityThreshold(s, 77); }, APDS9960_REG_GPENTH,
         77},
        {"offset u", [](APDS9960* s) { return APDS9960_setGestureOffset(s, 1, 2, 3, 4); }, APDS9960_REG_GOFFSET_U, 1},
        {"offset d", [](APDS9960* s) { return APDS9960_setGestureOffset(s, 1, 2, 3, 4); }, APDS9960_REG_GOFFSET_D, 2},
        {"offset l", [](APDS9960* s) { return APDS9960_setGestureOffset(s, 1, 2, 3, 4); }, APDS9960_REG_GOFFSET_L, 3},
        {"offset r", [](APDS9960* s) { return APDS9960_setGestureOffset(s, 1, 2, 3, 4); }, APDS9960_REG_GOFFSET_R, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new instance per row matters because setters change one field of a shadow and write
        // the whole byte. On a shared instance, enabling proximity after power would write 0x05
        // instead of the 0x04 the table expects.
        APDS9960 fresh;
        ASSERT_EQ(APDS9960_Initialize(&fresh, 0x39), 0);
        I2CPins pins = sim_.Pins();
        I2C_SetPins(&fresh.bus, &pins);
        fresh.readEnabled = fresh.writeEnabled = 1;
        // Without this, LastWrite could find a value left by an earlier row and hide a setter that
        // wrote nothing.
        sim_.writes.clear();
        EXPECT_EQ(c.set(&fresh), 0);
        EXPECT_EQ(LastWrite(c.reg), c.value);
        EXPECT_EQ(g_I2C_SpeedFast, 1);
    }
}

TEST_F(APDS9960Test, ReadBackOfTimeAndGains)
{
    ASSERT_EQ(APDS9960_setADCIntegrationTime(&sensor_, 100.0), 0);
    double time = 0;
    EXPECT_EQ(APDS9960_getADCIntegrationTime(&sensor_, &time), 0);
    // The time read back is the quantised one, not the 100 ms asked for: the register holds 220,
    // and 256 - 220 = 36 steps of 2.78 ms make 100.08 ms.
    EXPECT_DOUBLE_EQ(time, 36 * 2.78);
    // The value goes straight into the simulated register, past the driver's shadow, so the
    // getters pass only if they read the device. 0xCE is 11 00 11 10 in binary: LED drive 3, two
    // unused bits, proximity gain 3, ADC gain 2.
    sim_.regs[APDS9960_REG_CONTROL] = 0xCE; // LED 3, proximity gain 3, ADC gain 2
    uint8_t gain = 0;
    EXPECT_EQ(APDS9960_getADCGain(&sensor_, &gain), 0);
    EXPECT_EQ(gain, 2);
    EXPECT_EQ(APDS9960_getProxGain(&sensor_, &gain), 0);
    EXPECT_EQ(gain, 3);
}

TEST_F(APDS9960Test, SwitchingGesturesOffClearsGModeAndTheCounters)
{
    // The shadow fields and counters are set by hand, without bus traffic, to give the switch-off
    // something to clear.
    sensor_.gconf4.GMODE = 1;
    sensor_.gconf4.GIEN = 1;
    sensor_.UCount = 2;
    sensor_.RCount = 1;
    ASSERT_EQ(APDS9960_enableGesture(&sensor_, 1), 0);
    EXPECT_EQ(sensor_.UCount, 2) << "switching on keeps them";
    ASSERT_EQ(APDS9960_enableGesture(&sensor_, 0), 0);
    // 0x02 is GIEN alone: GMODE has been dropped, while the interrupt setting beside it in the
    // same register survives.
    EXPECT_EQ(LastWrite(APDS9960_REG_GCONF4), 0x02);
    EXPECT_EQ(LastWrite(APDS9960_REG_ENABLE), 0x00);
    EXPECT_EQ(sensor_.UCount + sensor_.DCount + sensor_.LCount + sensor_.RCount + sensor_.gestCnt, 0);
}

TEST_F(APDS9960Test, ReadingsAndInterruptClear)
{
    // The two halves of each word differ, so swapped bytes or a neighbouring register would change
    // the result.
    sim_.SetWordLowFirst(APDS9960_REG_CDATAL, 0x1234);
    sim_.SetWordLowFirst(APDS9960_REG_RDATAL, 0x00FF);
    sim_.SetWordLowFirst(APDS9960_REG_GDATAL, 0xFF00);
    sim_.SetWordLowFirst(APDS9960_REG_BDATAL, 0x8001);
    sim_.regs[APDS9960_REG_PDATA] = 0x7E;
    uint16_t c = 0, r = 0, g = 0, b = 0;
    ASSERT_EQ(APDS9960_getColorData(&sensor_, &c, &r, &g, &b), 0);
    EXPECT_EQ(c, 0x1234);
    EXPECT_EQ(r, 0x00FF);
    EXPECT_EQ(g, 0xFF00);
    EXPECT_EQ(b, 0x8001);
    uint8_t p = 0;
    ASSERT_EQ(APDS9960_readProximity(&sensor_, &p), 0);
    EXPECT_EQ(p, 0x7E);

    uint16_t word = 0;
    uint32_t dword = 0;
    EXPECT_EQ(APDS9960_read16(&sensor_, APDS9960_REG_CDATAL, &word), 0);
    // read16 and read32 put the first byte read at the top, whereas the colour readings take the
    // low byte first. The same registers hold 0x34, 0x12, 0xFF, 0x00 in address order, which gives
    // 0x3412 and 0x3412FF00 here but 0x1234 and 0x00FF above.
    EXPECT_EQ(word, 0x3412);
    EXPECT_EQ(APDS9960_read32(&sensor_, APDS9960_REG_CDATAL, &dword), 0);
    EXPECT_EQ(dword, 0x3412FF00u);

    // Colour readiness is bit 0x01 and the proximity interrupt bit 0x20. The last row, 0xDE, is
    // 0xFF without those two, so it catches a test of a wrong bit.
    struct StatusCase { uint8_t status; int ready; int proximity; } statuses[] = {
        {0x00, 0, 0}, {0x01, 1, 0}, {0x20, 0, 1}, {0xFF, 1, 1}, {0xDE, 0, 0}};
    for (const StatusCase& s : statuses) {
        sim_.regs[APDS9960_REG_STATUS] = s.status;
        EXPECT_EQ(APDS9960_colorDataReady(&sensor_), s.ready) << (int)s.status;
        EXPECT_EQ(APDS9960_getProximityInterrupt(&sensor_), s.proximity) << (int)s.status;
    }

    sim_.clears = 0;
    ASSERT_EQ(APDS9960_clearInterrupt(&sensor_), 0);
    EXPECT_EQ(sim_.clears, 1);
    EXPECT_EQ(sim_.log.back().written, (Bytes{APDS9960_REG_AICLEAR})) << "a write without data";
    ASSERT_EQ(APDS9960_enableProximityInterrupt(&sensor_), 0);
    // Enabling the proximity interrupt also clears pending interrupts, which brings the count from
    // 1 to 2.
    EXPECT_EQ(sim_.clears, 2);

    // A colour read refused half-way leaves zeros, never stale bytes.
    sim_.received = 0;
    sim_.nackAt = 2;
    c = r = g = b = 0xEEEE;
    // Byte 2 is the read address of the first word, so clear is the reading that fails. It comes
    // back as 0 and not as the 0xEEEE it held, the error is reported through the return value, and
    // the driver still goes on to read red.
    EXPECT_EQ(APDS9960_getColorData(&sensor_, &c, &r, &g, &b), 3);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(r, 0x00FF);
}

TEST(APDS9960Shadows, EveryFieldPacksAtItsDatasheetPlace)
{
    // Multi-bit fields are set to their largest value, so the packed byte equals the field's mask
    // and exposes a wrong shift as well as a wrong width. GEXMSK, for example, is 15 shifted by 2,
    // or 0x3C. The CONFIG2 row with nothing set records the constant low bit that the other
    // CONFIG2 rows include.
    struct Case {
        const char* field;
        std::function<void(APDS9960*)> set;
        std::function<uint8_t(const APDS9960*)> get;
        uint8_t packed;
    } cases[] = {
        {"PON", [](APDS9960* s) { s->enable.PON = 1; }, APDS9960_enabled_get, 0x01},
        {"AEN", [](APDS9960* s) { s->enable.AEN = 1; }, APDS9960_enabled_get, 0x02},
        {"PEN", [](APDS9960* s) { s->enable.PEN = 1; }, APDS9960_enabled_get, 0x04},
        {"WEN", [](APDS9960* s) { s->enable.WEN = 1; }, APDS9960_enabled_get, 0x08},
        {"AIEN", [](APDS9960* s) { s->enable.AIEN = 1; }, APDS9960_enabled_get, 0x10},
        {"PIEN", [](APDS9960* s) { s->enable.PIEN = 1; }, APDS9960_enabled_get, 0x20},
        {"GEN", [](APDS9960* s) { s->enable.GEN = 1; }, APDS9960_enabled_get, 0x40},
        {"APERS", [](APDS9960* s) { s->pers.APERS = 15; }, APDS9960_pers_get, 0x0F},
        {"PPERS", [](APDS9960* s) { s->pers.PPERS = 15; }, APDS9960_pers_get, 0xF0},
        {"WLONG", [](APDS9960* s) { s->config1.WLONG = 1; }, APDS9960_config1_get, 0x02},
        {"PPULSE", [](APDS9960* s) { s->ppulse.PPULSE = 63; }, APDS9960_ppulse_get, 0x3F},
        {"PPLEN", [](APDS9960* s) { s->ppulse.PPLEN = 3; }, APDS9960_ppulse_get, 0xC0},
        {"AGAIN", [](APDS9960* s) { s->control.AGAIN = 3; }, APDS9960_control_get, 0x03},
        {"PGAIN", [](APDS9960* s) { s->control.PGAIN = 3; }, APDS9960_control_get, 0x0C},
        {"LDRIVE", [](APDS9960* s) { s->control.LDRIVE = 3; }, APDS9960_control_get, 0xC0},
        {"CONFIG2 none", [](APDS9960*) {}, APDS9960_config2_get, 0x01},
        {"LED_BOOST", [](APDS9960* s) { s->config2.LED_BOOST = 3; }, APDS9960_config2_get, 0x31},
        {"CPSIEN", [](APDS9960* s) { s->config2.CPSIEN = 1; }, APDS9960_config2_get, 0x41},
        {"PSIEN", [](APDS9960* s) { s->config2.PSIEN = 1; }, APDS9960_config2_get, 0x81},
        {"PMASK_R", [](APDS9960* s) { s->config3.PMASK_R = 1; }, APDS9960_config3_get, 0x01},
        {"PMASK_L", [](APDS9960* s) { s->config3.PMASK_L = 1; }, APDS9960_config3_get, 0x02},
        {"PMASK_D", [](APDS9960* s) { s->config3.PMASK_D = 1; }, APDS9960_config3_get, 0x04},
        {"PMASK_U", [](APDS9960* s) { s->config3.PMASK_U = 1; }, APDS9960_config3_get, 0x08},
        {"SAI", [](APDS9960* s) { s->config3.SAI = 1; }, APDS9960_config3_get, 0x10},
        {"PCMP", [](APDS9960* s) { s->config3.PCMP = 1; }, APDS9960_config3_get, 0x20},
        {"GEXPERS", [](APDS9960* s) { s->gconf1.GEXPERS = 3; }, APDS9960_gconf1_get, 0x03},
        {"GEXMSK", [](APDS9960* s) { s->gconf1.GEXMSK = 15; }, APDS9960_gconf1_get, 0x3C},
        {"GFIFOTH", [](APDS9960* s) { s->gconf1.GFIFOTH = 3; }, APDS9960_gconf1_get, 0xC0},
        {"GWTIME", [](APDS9960* s) { s->gconf2.GWTIME = 7; }, APDS9960_gconf2_get, 0x07},
        {"GLDRIVE", [](APDS9960* s) { s->gconf2.GLDRIVE = 3; }, APDS9960_gconf2_get, 0x18},
        {"GGAIN", [](APDS9960* s) { s->gconf2.GGAIN = 3; }, APDS9960_gconf2_get, 0x60},
        {"GPULSE", [](APDS9960* s) { s->gpulse.GPULSE = 63; }, APDS9960_gpulse_get, 0x3F},
        {"GPLEN", [](APDS9960* s) { s->gpulse.GPLEN = 3; }, APDS9960_gpulse_get, 0xC0},
        {"GDIMS", [](APDS9960* s) { s->gconf3.GDIMS = 3; }, APDS9960_gconf3_get, 0x03},
        {"GMODE", [](APDS9960* s) { s->gconf4.GMODE = 1; }, APDS9960_gconf4_get, 0x01},
        {"GIEN", [](APDS9960* s) { s->gconf4.GIEN = 1; }, APDS9960_gconf4_get, 0x02},
        {"GFIFO_CLR", [](APDS9960* s) { s->gconf4.GFIFO_CLR = 1; }, APDS9960_gconf4_get, 0x04},
    };
    for (const Case& c : cases) {
        // Packing is checked on a newly initialised instance, whose other fields are zero;
        // otherwise bits from earlier rows would mix into the byte. No pins are attached, since
        // packing does not use the bus.
        APDS9960 s;
        ASSERT_EQ(APDS9960_Initialize(&s, 0x39), 0);
        c.set(&s);
        EXPECT_EQ(c.get(&s), c.packed) << c.field;
    }
}

TEST(APDS9960Shadows, RegisterBytesUnpackIntoTheirFields)
{
    APDS9960 s;
    ASSERT_EQ(APDS9960_Initialize(&s, 0x39), 0);
    // Single-bit values show that a bit reaches its own field and no other; 0x08 belongs to none
    // of the fields. The same instance is used throughout, so the setter must also clear fields
    // left from the previous value: AVALID goes from 1 back to 0 between the first two rows.
    struct Bit { uint8_t value; int avalid, pvalid, gint, aint, pint, pgsat, cpsat; } bits[] = {
        {0x01, 1, 0, 0, 0, 0, 0, 0}, {0x02, 0, 1, 0, 0, 0, 0, 0}, {0x04, 0, 0, 1, 0, 0, 0, 0},
        {0x10, 0, 0, 0, 1, 0, 0, 0}, {0x20, 0, 0, 0, 0, 1, 0, 0}, {0x40, 0, 0, 0, 0, 0, 1, 0},
        {0x80, 0, 0, 0, 0, 0, 0, 1}, {0x08, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 1, 1, 1, 1, 1, 1, 1}};
    for (const Bit& b : bits) {
        APDS9960_status_set(&s, b.value);
        EXPECT_EQ(s.status.AVALID, b.avalid) << (int)b.value;
        EXPECT_EQ(s.status.PVALID, b.pvalid) << (int)b.value;
        EXPECT_EQ(s.status.GINT, b.gint) << (int)b.value;
        EXPECT_EQ(s.status.AINT, b.aint) << (int)b.value;
        EXPECT_EQ(s.status.PINT, b.pint) << (int)b.value;
        EXPECT_EQ(s.status.PGSAT, b.pgsat) << (int)b.value;
        EXPECT_EQ(s.status.CPSAT, b.cpsat) << (int)b.value;
    }
    for (int v = 0; v < 8; v++) {
        APDS9960_gconf4_set(&s, (uint8_t)v);
        EXPECT_EQ(APDS9960_gconf4_get(&s), v) << "round trip " << v;
    }
    // The loop ended with all three fields at 1, so a result of 0 shows both that the upper five
    // bits are ignored and that the old fields were overwritten.
    APDS9960_gconf4_set(&s, 0xF8);
    EXPECT_EQ(APDS9960_gconf4_get(&s), 0) << "reserved bits are dropped";
    APDS9960_gstatus_set(&s, 0x01);
    EXPECT_EQ(s.gstatus.GVALID, 1);
    EXPECT_EQ(s.gstatus.GFOV, 0);
    APDS9960_gstatus_set(&s, 0xFE);
    EXPECT_EQ(s.gstatus.GVALID, 0);
    EXPECT_EQ(s.gstatus.GFOV, 1);
}

// The formula in double precision, as the test's own reference.
double ReferenceTemperature(double r, double g, double b)
{
    // RGB is first turned into the tristimulus values X, Y and Z, then into chromaticity xc and
    // yc, and McCamy's cubic gives the temperature in kelvin. For 100, 100, 100: X = 45.0, Y =
    // 52.2, Z = 65.2, so xc = 0.277, yc = 0.321, n = 0.405 and the result is about 8890. Black
    // divides 0 by 0 and gives NaN, which callers have to handle.
    double X = -0.14282 * r + 1.54924 * g - 0.95641 * b;
    double Y = -0.32466 * r + 1.57837 * g - 0.73191 * b;
    double Z = -0.68202 * r + 0.77073 * g + 0.56332 * b;
    double xc = X / (X + Y + Z), yc = Y / (X + Y + Z);
    double n = (xc - 0.3320) / (0.1858 - yc);
    return 449 * n * n * n + 3525 * n * n + 6823.3 * n + 5520.33;
}

TEST(APDS9960Colour, TemperatureAndLuxFollowTheFormula)
{
    struct Triple { uint16_t r, g, b; } triples[] = {
        {100, 100, 100}, {200, 150, 100}, {1000, 1200, 800}, {5000, 6000, 4500}, {300, 280, 200}, {40, 50, 30}};
    for (const Triple& t : triples) {
        double expected = ReferenceTemperature(t.r, t.g, t.b);
        // The two bounds keep these triples away from the limits of a 16-bit result, so the
        // comparison tests the formula and not the clamping.
        ASSERT_GT(expected, 0.0);
        ASSERT_LT(expected, 65535.0);
        // The driver's result is a whole number. A tiny rounding difference next to an integer can
        // move the truncated value by one, and the tolerance of 1 allows for that.
        EXPECT_NEAR(APDS9960_calculateColorTemperature(t.r, t.g, t.b), std::trunc(expected), 1.0)
            << t.r << " " << t.g << " " << t.b;
        double lux = -0.32466 * t.r + 1.57837 * t.g - 0.73191 * t.b;
        EXPECT_NEAR(APDS9960_calculateLux(t.r, t.g, t.b), std::trunc(lux), 1.0);
    }
}

TEST(APDS9960Colour, UndefinedNegativeAndHugeResultsStayInRange)
{
    EXPECT_EQ(APDS9960_calculateColorTemperature(0, 0, 0), 0) << "X + Y + Z = 0";
    EXPECT_EQ(APDS9960_calculateLux(0, 0, 0), 0);
    // Blue only: Y is negative, so lux is 0, never a wrapped number.
    EXPECT_EQ(APDS9960_calculateLux(0, 0, 65535), 0);
    // Green alone gives 1.57837 * 65535, about 103438, which exceeds 16 bits and must stop at
    // 65535.
    EXPECT_EQ(APDS9960_calculateLux(0, 65535, 0), 65535);
    // Every triple, however odd, gives a value in range and the same value
    // on every processor: a sweep that crosses the pole at yc = 0.1858 and
    // both signs of the polynomial.
    int huge = 0, zero = 0;
    // 65535 is 15 * 4369, so each channel takes 16 values including both ends. The counters are
    // wider than 16 bits on purpose: as uint16_t they would wrap after 65535 and the loop would
    // not end.
    for (unsigned r = 0; r <= 65535; r += 4369)
        for (unsigned g = 0; g <= 65535; g += 4369)
            for (unsigned b = 0; b <= 65535; b += 4369) {
                double expected = ReferenceTemperature(r, g, b);
                uint16_t got = APDS9960_calculateColorTemperature((uint16_t)r, (uint16_t)g, (uint16_t)b);
                // Black (NaN), a hit on the pole (infinite) and negative temperatures are all
                // expected as 0.
                if (!std::isfinite(expected) || expected <= 0.0) {
                    EXPECT_EQ(got, 0) << r << " " << g << " " << b;
                    zero++;
                } else if (expected >= 65536.0 * 1.01) {
                    // Saturation is demanded only from one percent above 65536. Just around the
                    // limit, a small rounding difference could put the driver on either side of
                    // it.
                    EXPECT_EQ(got, 65535) << r << " " << g << " " << b;
                    huge++;
                }
            }
    // Both branches must have been taken, or the sweep would have shown nothing about that end of
    // the range.
    EXPECT_GT(huge, 0);
    EXPECT_GT(zero, 0);

    // The triple closest to the pole of a grid: n is enormous there, and
    // the result is one of the two ends, never a wrapped or undefined cast.
    double best = 1;
    unsigned br = 0, bg = 0, bb = 0;
    for (unsigned r = 1; r < 400; r += 3)
        for (unsigned g = 1; g < 400; g += 3)
            for (unsigned b = 1; b < 400; b += 3) {
                double X = -0.14282 * r + 1.54924 * g - 0.95641 * b;
                double Y = -0.32466 * r + 1.57837 * g - 0.73191 * b;
                double Z = -0.68202 * r + 0.77073 * g + 0.56332 * b;
                double d = std::fabs(Y / (X + Y + Z) - 0.1858);
                // The sum is tested because a zero denominator makes d infinite or NaN, which says
                // nothing about the distance to the pole.
                if (X + Y + Z != 0 && d < best) {
                    best = d;
                    br = r, bg = g, bb = b;
                }
            }
    // The grid has to come this close for the next check to mean anything. With a tiny denominator
    // n is large and its cube outweighs the other terms, so the sign of n decides between 65535
    // and 0.
    ASSERT_LT(best, 1e-4);
    uint16_t pole = APDS9960_calculateColorTemperature((uint16_t)br, (uint16_t)bg, (uint16_t)bb);
    EXPECT_TRUE(pole == 0 || pole == 65535) << pole << " at " << br << " " << bg << " " << bb;
}

class APDS9960GestureTest : public APDS9960Test {
protected:
    void SetUp() override
    {
        APDS9960Test::SetUp();
        // Set after the base SetUp, which installs the clock with a step of 1. At 5 ms per read,
        // the 300 ms limit is reached within a short queue of datasets.
        SteppingClock::step = 5;
    }
    // One pass's dataset: up, down, left, right.
    void Pass(uint8_t u, uint8_t d, uint8_t l, uint8_t r) { sim_.Queue({u, d, l, r}); }
};

// A gesture takes two opposite movements on one axis, and the second one names it. A dataset with
// up below down counts as a movement up, and left below right as a movement left. The difference
// must reach 14: 113 against 100 is ignored, 114 against 100 counts. Balanced datasets in between
// leave the pending movement in place.
TEST_F(APDS9960GestureTest, OppositeMovementsOnAnAxisMakeTheGesture)
{
    struct Case {
        const char* what;
        std::vector<Bytes> passes;
        uint8_t gesture;
    } cases[] = {
        {"down then up: up", {{200, 100, 50, 50}, {100, 200, 50, 50}}, APDS9960_GESTURE_UP},
        {"up then down: down", {{100, 200, 50, 50}, {200, 100, 50, 50}}, APDS9960_GESTURE_DOWN},
        {"right then left: left", {{50, 50, 200, 100}, {50, 50, 100, 200}}, APDS9960_GESTURE_LEFT},
        {"left then right: right", {{50, 50, 100, 200}, {50, 50, 200, 100}}, APDS9960_GESTURE_RIGHT},
        {"still between", {{50, 50, 100, 200}, {60, 60, 60, 60}, {50, 50, 200, 100}}, APDS9960_GESTURE_RIGHT},
        {"below 14: nothing", {{113, 100, 50, 50}, {100, 113, 50, 50}}, APDS9960_GESTURE_NONE},
        {"14 counts", {{114, 100, 50, 50}, {100, 114, 50, 50}}, APDS9960_GESTURE_UP},
        // 3 - 200 in bytes wraps to 59: a movement of the wrong sign.
        {"signed difference", {{3, 200, 50, 50}, {200, 3, 50, 50}}, APDS9960_GESTURE_DOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counters and queued data persist across calls, so both are emptied to keep one row from
        // supplying half a gesture to the next.
        APDS9960_resetCounts(&sensor_);
        sim_.fifo.clear();
        for (const Bytes& p : c.passes)
            sim_.Queue(p);
        EXPECT_EQ(APDS9960_readGesture(&sensor_), c.gesture);
        if (c.gesture != APDS9960_GESTURE_NONE) {
            EXPECT_EQ(sensor_.UCount + sensor_.DCount + sensor_.LCount + sensor_.RCount, 0)
                << "the counters start afresh after a gesture";
        }
    }
}

TEST_F(APDS9960GestureTest, UnfinishedMovementIsDroppedAfter300Milliseconds)
{
    Pass(100, 200, 50, 50); // a first movement up
    // Balanced data keeps the FIFO from running dry without adding a movement, so time is what
    // ends the call. The queue has to outlast the limit, which the check for leftover data below
    // confirms.
    for (int i = 0; i < 40; i++)
        Pass(80, 80, 80, 80);
    uint64_t start = SteppingClock::monoMS;
    EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
    EXPECT_GT(SteppingClock::monoMS - start, 300u);
    EXPECT_LT(SteppingClock::monoMS - start, 500u);
    EXPECT_EQ(sensor_.UCount, 0) << "the counters are reset";
    EXPECT_FALSE(sim_.fifo.empty()) << "it stopped on time, not when the data ran out";

    // Data that runs out first leaves the movement counted for the next call.
    sim_.fifo.clear();
    Pass(100, 200, 50, 50);
    EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
    // The pending movement up carries over between calls. The movement down queued next completes
    // it, though neither call saw both.
    EXPECT_EQ(sensor_.UCount, 1);
    Pass(200, 100, 50, 50);
    EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_DOWN);
}

TEST_F(APDS9960GestureTest, FifoLevelFromTheDeviceStaysInBounds)
{
    // 255 announced, four real bytes: at most the buffer is read, and the
    // four make a movement.
    sim_.Queue({100, 200, 50, 50}, 255);
    sim_.Queue({200, 100, 50, 50}, 255);
    EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_DOWN);
    // The longest single read in the log shows how far the announced 255 was cut. Testing for
    // equality also shows that the whole buffer is used, not just some smaller part of it.
    size_t longest = 0;
    for (const auto& t : sim_.log)
        longest = std::max(longest, t.read.size());
    EXPECT_EQ(longest, (size_t)APDS9960_GESTURE_FIFO_MAX);

    // Two bytes only: no dataset, no movement from stale bytes of the last.
    APDS9960_resetCounts(&sensor_);
    // A dataset needs four bytes. If these pairs were judged together with bytes left in the
    // buffer, their up and down values would form a full movement up, then down, and return a
    // gesture.
    sim_.Queue({100, 200}, 2);
    sim_.Queue({200, 100}, 2);
    EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
    EXPECT_EQ(sensor_.UCount + sensor_.DCount, 0);
}

} // namespace
