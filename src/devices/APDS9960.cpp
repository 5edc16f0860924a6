/*
 * Drives an APDS-9960 light, proximity and gesture sensor over I2C, from its set-up to finished
 * readings. Register traffic passes through APDS9960_read and APDS9960_write, which check the
 * direction switches and hold the bus at standard speed for the transfer. Settings that share a
 * register are first stored in shadow fields, then the whole byte is packed and written, so
 * changing one field keeps its neighbours. The call order is APDS9960_Initialize, setting the two
 * switches, APDS9960_Begin, then switching on the wanted functions, which Begin leaves off.
 * Gesture detection carries its counters in the sensor record from one pass, and one call, to the
 * next.
 */
#include "devices/APDS9960.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/wrintf.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int APDS9960_Initialize(APDS9960* sensor, uint8_t address)
{
    if (sensor == nullptr)
        return -1;
    // Must come before I2C_Initialize, or it would wipe what that call stores in the bus. It also
    // leaves both switches at 0, so register access gives -2 until the caller sets them.
    memset(sensor, 0, sizeof *sensor);
    I2C_Initialize(&sensor->bus);
    sensor->address = address;
    return 0;
}

// Releases the bus only; the shadows, counters and switches keep their values. A null sensor is
// ignored.
void APDS9960_Dispose(APDS9960* sensor)
{
    if (sensor != nullptr)
        I2C_Dispose(&sensor->bus);
}

// Forgets a half-seen movement. There is no null check here, so callers test the sensor first.
void APDS9960_resetCounts(APDS9960* sensor)
{
    sensor->gestCnt = 0;
    sensor->UCount = 0;
    sensor->DCount = 0;
    sensor->LCount = 0;
    sensor->RCount = 0;
}

void APDS9960_Delay(uint32_t ms)
{
    const uint64_t start = SystemMonotonicMS(nullptr);
    for (;;) {
        // Elapsed time is compared instead of a computed end time, so nothing can overflow with a
        // large ms. A wait of 0 returns on the first look.
        uint64_t elapsed = SystemMonotonicMS(nullptr) - start;
        if (elapsed >= ms)
            return;
        usleep(1000); // at least 1 ms is left; an injected clock may move faster
    }
}

// ---- shadows ------------------------------------------------------------------------

uint8_t APDS9960_enabled_get(const APDS9960* s)
{
    // The shifts fix the bit positions: PON and PEN alone give 0x01 | 0x04 = 0x05.
    const APDS9960_Enable& e = s->enable;
    return (uint8_t)(e.GEN << 6 | e.PIEN << 5 | e.AIEN << 4 | e.WEN << 3 | e.PEN << 2 | e.AEN << 1 | e.PON);
}

uint8_t APDS9960_pers_get(const APDS9960* s) { return (uint8_t)(s->pers.PPERS << 4 | s->pers.APERS); }

uint8_t APDS9960_ppulse_get(const APDS9960* s) { return (uint8_t)(s->ppulse.PPLEN << 6 | s->ppulse.PPULSE); }

// LED drive and both gains share this byte, so three setters write it. LDRIVE 1, PGAIN 2 and AGAIN
// 1 give 0x40 | 0x08 | 0x01 = 0x49.
uint8_t APDS9960_control_get(const APDS9960* s)
{
    return (uint8_t)(s->control.LDRIVE << 6 | s->control.PGAIN << 2 | s->control.AGAIN);
}

uint8_t APDS9960_config1_get(const APDS9960* s) { return (uint8_t)(s->config1.WLONG << 1); }

uint8_t APDS9960_config2_get(const APDS9960* s)
{
    return (uint8_t)(s->config2.PSIEN << 7 | s->config2.CPSIEN << 6 | s->config2.LED_BOOST << 4 | 1);
}

uint8_t APDS9960_config3_get(const APDS9960* s)
{
    const APDS9960_Config3& c = s->config3;
    return (uint8_t)(c.PCMP << 5 | c.SAI << 4 | c.PMASK_U << 3 | c.PMASK_D << 2 | c.PMASK_L << 1 | c.PMASK_R);
}

uint8_t APDS9960_gconf1_get(const APDS9960* s)
{
    return (uint8_t)(s->gconf1.GFIFOTH << 6 | s->gconf1.GEXMSK << 2 | s->gconf1.GEXPERS);
}

uint8_t APDS9960_gconf2_get(const APDS9960* s)
{
    return (uint8_t)(s->gconf2.GGAIN << 5 | s->gconf2.GLDRIVE << 3 | s->gconf2.GWTIME);
}

uint8_t APDS9960_gpulse_get(const APDS9960* s) { return (uint8_t)(s->gpulse.GPLEN << 6 | s->gpulse.GPULSE); }

uint8_t APDS9960_gconf3_get(const APDS9960* s) { return s->gconf3.GDIMS; }

uint8_t APDS9960_gconf4_get(const APDS9960* s)
{
    return (uint8_t)(s->gconf4.GFIFO_CLR << 2 | s->gconf4.GIEN << 1 | s->gconf4.GMODE);
}

// Bit 3 has no field and is dropped. For example, 0x21 sets AVALID and PINT and clears the other
// five.
void APDS9960_status_set(APDS9960* s, uint8_t v)
{
    s->status.AVALID = v & 1;
    s->status.PVALID = (v >> 1) & 1;
    s->status.GINT = (v >> 2) & 1;
    s->status.AINT = (v >> 4) & 1;
    s->status.PINT = (v >> 5) & 1;
    s->status.PGSAT = (v >> 6) & 1;
    s->status.CPSAT = (v >> 7) & 1;
}

// Inverse of APDS9960_gconf4_get. It changes the shadow only; nothing goes on the bus.
void APDS9960_gconf4_set(APDS9960* s, uint8_t v)
{
    s->gconf4.GMODE = v & 1;
    s->gconf4.GIEN = (v >> 1) & 1;
    s->gconf4.GFIFO_CLR = (v >> 2) & 1;
}

void APDS9960_gstatus_set(APDS9960* s, uint8_t v)
{
    s->gstatus.GVALID = v & 1;
    s->gstatus.GFOV = (v >> 1) & 1;
}

// ---- register access ----------------------------------------------------------------

int APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, size_t length)
{
    // Cleared before the checks, so the -1 and -2 returns also leave zeros. The 16-bit and 32-bit
    // readers depend on this: they combine their bytes without looking at the result.
    if (buffer != nullptr && length > 0)
        memset(buffer, 0, length);
    if (sensor == nullptr)
        return -1;
    if (!sensor->readEnabled)
        return -2;
    // The speed setting is a global shared with other users of the bus, so it is saved here and
    // put back before the result is examined, on failure as well as on success.
    uint8_t speed = g_I2C_SpeedFast;
    g_I2C_SpeedFast = 0;
    // The 7-bit address moves into the upper seven bits of the address byte, with bit 0 clear:
    // 0x39 becomes 0x72.
    int r = I2C_ReadBuffer(&sensor->bus, (uint8_t)(sensor->address << 1), reg, 1, buffer, length);
    g_I2C_SpeedFast = speed;
    if (r != 0 && buffer != nullptr && length > 0)
        memset(buffer, 0, length); // nothing half-read reaches a reading
    return r;
}

int APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* data, size_t length)
{
    if (sensor == nullptr)
        return -1;
    // Setters change their shadow before they get here. With the switch off the shadow therefore
    // already holds the new value, and the next write of that register that does take place
    // carries it.
    if (!sensor->writeEnabled)
        return -2;
    uint8_t speed = g_I2C_SpeedFast;
    g_I2C_SpeedFast = 0;
    int r = I2C_WriteBuffer(&sensor->bus, (uint8_t)(sensor->address << 1), reg, 1, data, length);
    g_I2C_SpeedFast = speed;
    return r;
}

int APDS9960_read8(APDS9960* sensor, uint8_t reg, uint8_t* value)
{
    return APDS9960_read(sensor, reg, value, 1);
}

int APDS9960_read16(APDS9960* sensor, uint8_t reg, uint16_t* value)
{
    // Left uninitialised because APDS9960_read zeroes it first. Bytes 0x12, 0x34 give 0x1234.
    uint8_t b[2];
    int r = APDS9960_read(sensor, reg, b, 2);
    *value = (uint16_t)(b[0] << 8 | b[1]);
    return r;
}

int APDS9960_read16R(APDS9960* sensor, uint8_t reg, uint16_t* value)
{
    // The order for the sensor's colour data, which sends the low byte first: bytes 0x12, 0x34
    // give 0x3412.
    uint8_t b[2];
    int r = APDS9960_read(sensor, reg, b, 2);
    *value = (uint16_t)(b[1] << 8 | b[0]);
    return r;
}

int APDS9960_read32(APDS9960* sensor, uint8_t reg, uint32_t* value)
{
    // The bytes are widened to uint32_t before shifting, since a first byte of 0x80 or more
    // shifted by 24 would not fit a signed int.
    uint8_t b[4];
    int r = APDS9960_read(sensor, reg, b, 4);
    *value = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return r;
}

int APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value)
{
    return APDS9960_write(sensor, reg, &value, 1);
}

// ---- settings -----------------------------------------------------------------------

// The first failure of a row of writes.
static int APDS9960_First(int sofar, int r) { return sofar != 0 ? sofar : r; }

// The register counts steps of 2.78 ms back from 256. 100 ms gives 256 - 35.97, stored as 220,
// which reads back as 36 * 2.78 = 100.08 ms. A time of 0 gives 256, which is limited to 255, one
// step.
int APDS9960_setADCIntegrationTime(APDS9960* sensor, double timeMS)
{
    // NaN, negative and huge times land inside the register's range.
    int64_t atime = Memory_DoubleToInt64(256.0 - timeMS / 2.78, 0, 255);
    return APDS9960_write8(sensor, APDS9960_REG_ATIME, (uint8_t)atime);
}

int APDS9960_getADCIntegrationTime(APDS9960* sensor, double* timeMS)
{
    // ATIME 255 means 2.78 ms and ATIME 0 means 711.68 ms, so a failed read must not be converted:
    // its zeroed byte would pass for the longest time.
    uint8_t atime = 0;
    int r = APDS9960_read8(sensor, APDS9960_REG_ATIME, &atime);
    *timeMS = r == 0 ? (256 - atime) * 2.78 : 0.0;
    return r;
}

int APDS9960_setADCGain(APDS9960* sensor, uint8_t gain)
{
    // Checked here as well as in APDS9960_write, because the shadow is touched before the write is
    // reached.
    if (sensor == nullptr)
        return -1;
    // Masked, not limited: a gain of 4 becomes 0.
    sensor->control.AGAIN = gain & 3;
    return APDS9960_write8(sensor, APDS9960_REG_CONTROL, APDS9960_control_get(sensor));
}

int APDS9960_getADCGain(APDS9960* sensor, uint8_t* gain)
{
    // Reads the whole CONTROL byte into the caller's variable, then keeps the AGAIN bits. The
    // value comes from the device and the shadow is not updated; a failed read gives 0.
    int r = APDS9960_read8(sensor, APDS9960_REG_CONTROL, gain);
    *gain &= 3;
    return r;
}

int APDS9960_setProxGain(APDS9960* sensor, uint8_t gain)
{
    if (sensor == nullptr)
        return -1;
    sensor->control.PGAIN = gain & 3;
    return APDS9960_write8(sensor, APDS9960_REG_CONTROL, APDS9960_control_get(sensor));
}

int APDS9960_getProxGain(APDS9960* sensor, uint8_t* gain)
{
    // PGAIN sits in bits 2 and 3: CONTROL 0x49 shifted right by 2 is 0x12, and its low two bits
    // give 2.
    int r = APDS9960_read8(sensor, APDS9960_REG_CONTROL, gain);
    *gain = (uint8_t)((*gain >> 2) & 3);
    return r;
}

int APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost)
{
    if (sensor == nullptr)
        return -1;
    sensor->control.LDRIVE = drive & 3;
    sensor->config2.LED_BOOST = boost & 3;
    int r = APDS9960_write8(sensor, APDS9960_REG_CONTROL, APDS9960_control_get(sensor));
    // APDS9960_First is an ordinary function, so its second argument, here the write, is carried
    // out even when r already holds a failure. The other rows of writes work the same way.
    return APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_CONFIG2, APDS9960_config2_get(sensor)));
}

int APDS9960_setProxPulse(APDS9960* sensor, uint8_t pulseLength, uint8_t pulses)
{
    if (sensor == nullptr)
        return -1;
    // The register holds the count less one, so 1..64 maps to 0..63 and fits six bits. Without the
    // lower limit, 0 would wrap to 255 and be cut to 63, which is 64 pulses.
    if (pulses < 1)
        pulses = 1;
    if (pulses > 64)
        pulses = 64;
    sensor->ppulse.PPLEN = pulseLength & 3;
    sensor->ppulse.PPULSE = (uint8_t)(pulses - 1);
    return APDS9960_write8(sensor, APDS9960_REG_PPULSE, APDS9960_ppulse_get(sensor));
}

int APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence)
{
    if (sensor == nullptr)
        return -1;
    int r = APDS9960_write8(sensor, APDS9960_REG_PILT, low);
    r = APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_PIHT, high));
    // Limited because PPERS is only four bits wide: 16 would otherwise be stored as 0. APERS in
    // the low half of the same byte keeps its value.
    sensor->pers.PPERS = persistence > 7 ? 7 : persistence;
    return APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_PERS, APDS9960_pers_get(sensor)));
}

int APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high)
{
    // No shadow is involved, so the null check is left to APDS9960_write. Each limit goes out low
    // byte first: 0x1234 sends 0x34 to AILTL and 0x12 to AILTH.
    int r = APDS9960_write8(sensor, APDS9960_REG_AILTL, (uint8_t)(low & 0xFF));
    r = APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_AILTH, (uint8_t)(low >> 8)));
    r = APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_AIHTL, (uint8_t)(high & 0xFF)));
    return APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_AIHTH, (uint8_t)(high >> 8)));
}

// Sends all the ENABLE flags in one byte. Callers change one flag in the shadow first, and the
// rest go out as last set.
static int APDS9960_WriteEnable(APDS9960* sensor)
{
    return APDS9960_write8(sensor, APDS9960_REG_ENABLE, APDS9960_enabled_get(sensor));
}

int APDS9960_enable(APDS9960* sensor, int on)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.PON = on ? 1 : 0;
    return APDS9960_WriteEnable(sensor);
}

int APDS9960_enableProximity(APDS9960* sensor, int on)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.PEN = on ? 1 : 0;
    return APDS9960_WriteEnable(sensor);
}

int APDS9960_enableProximityInterrupt(APDS9960* sensor)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.PIEN = 1;
    int r = APDS9960_WriteEnable(sensor);
    // Cleared after the enabling write, and tried even if that write failed.
    return APDS9960_First(r, APDS9960_clearInterrupt(sensor));
}

int APDS9960_disableProximityInterrupt(APDS9960* sensor)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.PIEN = 0;
    return APDS9960_WriteEnable(sensor);
}

int APDS9960_enableColor(APDS9960* sensor, int on)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.AEN = on ? 1 : 0;
    return APDS9960_WriteEnable(sensor);
}

// Unlike its proximity counterpart, this does not clear interrupts that are already pending.
int APDS9960_enableColorInterrupt(APDS9960* sensor)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.AIEN = 1;
    return APDS9960_WriteEnable(sensor);
}

int APDS9960_disableColorInterrupt(APDS9960* sensor)
{
    if (sensor == nullptr)
        return -1;
    sensor->enable.AIEN = 0;
    return APDS9960_WriteEnable(sensor);
}

int APDS9960_enableGesture(APDS9960* sensor, int on)
{
    if (sensor == nullptr)
        return -1;
    int r = 0;
    // Switching off leaves gesture mode before GEN is cleared, and resets the counters so that a
    // half-seen movement cannot complete after gestures are switched on again. Switching on writes
    // ENABLE only.
    if (!on) {
        sensor->gconf4.GMODE = 0;
        r = APDS9960_write8(sensor, APDS9960_REG_GCONF4, APDS9960_gconf4_get(sensor));
        APDS9960_resetCounts(sensor);
    }
    sensor->enable.GEN = on ? 1 : 0;
    return APDS9960_First(r, APDS9960_WriteEnable(sensor));
}

int APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dimensions)
{
    if (sensor == nullptr)
        return -1;
    sensor->gconf3.GDIMS = dimensions & 3;
    return APDS9960_write8(sensor, APDS9960_REG_GCONF3, APDS9960_gconf3_get(sensor));
}

int APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold)
{
    if (sensor == nullptr)
        return -1;
    sensor->gconf1.GFIFOTH = threshold & 3;
    return APDS9960_write8(sensor, APDS9960_REG_GCONF1, APDS9960_gconf1_get(sensor));
}

int APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain)
{
    if (sensor == nullptr)
        return -1;
    sensor->gconf2.GGAIN = gain & 3;
    return APDS9960_write8(sensor, APDS9960_REG_GCONF2, APDS9960_gconf2_get(sensor));
}

int APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold)
{
    return APDS9960_write8(sensor, APDS9960_REG_GPENTH, threshold);
}

int APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right)
{
    // Four single writes, because the offset registers are not consecutive: GPULSE at 0xA6 lies
    // between the down and left offsets.
    int r = APDS9960_write8(sensor, APDS9960_REG_GOFFSET_U, up);
    r = APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_GOFFSET_D, down));
    r = APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_GOFFSET_L, left));
    return APDS9960_First(r, APDS9960_write8(sensor, APDS9960_REG_GOFFSET_R, right));
}

int APDS9960_clearInterrupt(APDS9960* sensor)
{
    // With no data the transfer carries just the register byte; addressing AICLEAR is what clears
    // the interrupts.
    return APDS9960_write(sensor, APDS9960_REG_AICLEAR, nullptr, 0);
}

// Needs both switches set: with reads off the ID cannot be read and the result is 1, with writes
// off each setting fails and the result is -2.
int APDS9960_Begin(APDS9960* sensor, double integrationTimeMS, uint8_t adcGain)
{
    if (sensor == nullptr)
        return -1;
    uint8_t id = 0;
    int r = APDS9960_read8(sensor, APDS9960_REG_ID, &id);
    if (r != 0) {
        wrintf("APDS9960_Begin: the ID could not be read (%i)\r\n", r);
        return 1;
    }
    wrintf("APDS9960 ID = %u\r\n", (unsigned)id);
    if (id != APDS9960_ID_VALUE)
        return 1;

    APDS9960_resetCounts(sensor);
    // From here w keeps the first failure while the later steps still run.
    int w = APDS9960_setADCIntegrationTime(sensor, integrationTimeMS);
    w = APDS9960_First(w, APDS9960_setADCGain(sensor, adcGain));
    // Each of these calls rewrites ENABLE with one more flag cleared, so the functions and their
    // interrupts are off before the power is cycled.
    w = APDS9960_First(w, APDS9960_enableGesture(sensor, 0));
    w = APDS9960_First(w, APDS9960_enableProximity(sensor, 0));
    w = APDS9960_First(w, APDS9960_enableColor(sensor, 0));
    w = APDS9960_First(w, APDS9960_disableColorInterrupt(sensor));
    w = APDS9960_First(w, APDS9960_disableProximityInterrupt(sensor));
    w = APDS9960_First(w, APDS9960_clearInterrupt(sensor));
    w = APDS9960_First(w, APDS9960_enable(sensor, 0));
    APDS9960_Delay(10);
    // Only PON is raised here, so proximity, colour and gestures stay off until the caller enables
    // them.
    w = APDS9960_First(w, APDS9960_enable(sensor, 1));
    APDS9960_Delay(10);
    w = APDS9960_First(w, APDS9960_setGestureDimensions(sensor, 0));
    w = APDS9960_First(w, APDS9960_setGestureFIFOThreshold(sensor, 1));
    w = APDS9960_First(w, APDS9960_setGestureGain(sensor, 2));
    w = APDS9960_First(w, APDS9960_setGestureProximityThreshold(sensor, 50));
    // Rewrites CONTROL with the ADC gain chosen above still in place, since both gains come from
    // the same shadow.
    w = APDS9960_First(w, APDS9960_setProxGain(sensor, 0));
    APDS9960_resetCounts(sensor);
    sensor->gpulse.GPLEN = 3;  // 32 us pulses
    sensor->gpulse.GPULSE = 9; // 10 pulses: 0xC9
    w = APDS9960_First(w, APDS9960_write8(sensor, APDS9960_REG_GPULSE, APDS9960_gpulse_get(sensor)));
    // The returned -2 stands for any failed setting; the code of the first failure appears only in
    // the log.
    if (w != 0) {
        wrintf("APDS9960_Begin: a setting was not written (%i)\r\n", w);
        return -2;
    }
    return 0;
}

// ---- readings -----------------------------------------------------------------------

int APDS9960_readProximity(APDS9960* sensor, uint8_t* proximity)
{
    return APDS9960_read8(sensor, APDS9960_REG_PDATA, proximity);
}

int APDS9960_getColorData(APDS9960* sensor, uint16_t* clear, uint16_t* red, uint16_t* green, uint16_t* blue)
{
    // Each channel is a transfer of its own, and a failed one does not stop those after it.
    int r = APDS9960_read16R(sensor, APDS9960_REG_CDATAL, clear);
    r = APDS9960_First(r, APDS9960_read16R(sensor, APDS9960_REG_RDATAL, red));
    r = APDS9960_First(r, APDS9960_read16R(sensor, APDS9960_REG_GDATAL, green));
    return APDS9960_First(r, APDS9960_read16R(sensor, APDS9960_REG_BDATAL, blue));
}

static int APDS9960_ReadStatus(APDS9960* sensor)
{
    if (sensor == nullptr)
        return -1;
    uint8_t status = 0;
    int r = APDS9960_read8(sensor, APDS9960_REG_STATUS, &status);
    // Unpacked even after a failed read: the byte is then 0, so flags from an earlier reading do
    // not linger in the shadow.
    APDS9960_status_set(sensor, status);
    return r;
}

int APDS9960_colorDataReady(APDS9960* sensor)
{
    // The comparison also guards the pointer: a null sensor gives -1, and the right-hand side is
    // not evaluated.
    return APDS9960_ReadStatus(sensor) == 0 && sensor->status.AVALID ? 1 : 0;
}

int APDS9960_getProximityInterrupt(APDS9960* sensor)
{
    return APDS9960_ReadStatus(sensor) == 0 && sensor->status.PINT ? 1 : 0;
}

int APDS9960_gestureValid(APDS9960* sensor)
{
    if (sensor == nullptr)
        return 0;
    uint8_t gstatus = 0;
    int r = APDS9960_read8(sensor, APDS9960_REG_GSTATUS, &gstatus);
    APDS9960_gstatus_set(sensor, gstatus);
    return r == 0 && sensor->gstatus.GVALID ? 1 : 0;
}

// A result in single precision into 0..65535 through the one saturating
// conversion; a plain cast of a negative, huge or non-finite float is
// undefined and gives different numbers on different processors.
static uint16_t APDS9960_ToUInt16(float value)
{
    // NaN and both infinities give 0 here, so an infinite result is not turned into 65535.
    if (!std::isfinite(value))
        return 0;
    return (uint16_t)Memory_DoubleToInt64((double)value, 0, 65535);
}

uint16_t APDS9960_calculateColorTemperature(uint16_t red, uint16_t green, uint16_t blue)
{
    const float r = red, g = green, b = blue;
    // Three weighted sums turn the colour into X, Y and Z. Only their proportions matter below, so
    // brightness cancels out: any equal non-zero red, green and blue give xc about 0.277, yc about
    // 0.321, n about 0.405 and a result near 8890.
    const float X = (-0.14282f * r) + (1.54924f * g) + (-0.95641f * b);
    const float Y = (-0.32466f * r) + (1.57837f * g) + (-0.73191f * b);
    const float Z = (-0.68202f * r) + (0.77073f * g) + (0.56332f * b);
    const float sum = X + Y + Z;
    // Happens with an all-dark reading, where the divisions below would give NaN.
    if (sum == 0.0f)
        return 0;
    const float xc = X / sum;
    const float yc = Y / sum;
    // A yc equal to 0.1858 makes n infinite or NaN; APDS9960_ToUInt16 then turns the result into
    // 0.
    const float n = (xc - 0.3320f) / (0.1858f - yc);
    return APDS9960_ToUInt16((449.0f * n * n * n) + (3525.0f * n * n) + (6823.3f * n) + 5520.33f);
}

uint16_t APDS9960_calculateLux(uint16_t red, uint16_t green, uint16_t blue)
{
    const float r = red, g = green, b = blue;
    // The same weights as Y in the colour temperature. 100 in each channel gives 52.18, so 52;
    // light that is only blue comes out negative and gives 0.
    return APDS9960_ToUInt16((-0.32466f * r) + (1.57837f * g) + (-0.73191f * b));
}

static void APDS9960_Count(uint8_t* counter)
{
    // Stops at 255, because wrapping to 0 would look to the tests in APDS9960_readGesture as if
    // that sign had never been seen.
    if (*counter < 255)
        (*counter)++;
}

// Blocks the caller, at least 30 ms for each pass that finds valid data. A gesture is a difference
// of one sign followed by the opposite sign on the same axis: up 40 and down 90 give -50 and raise
// UCount, then 90 and 40 give +50, which with UCount set is reported as DOWN.
uint8_t APDS9960_readGesture(APDS9960* sensor)
{
    if (sensor == nullptr)
        return APDS9960_GESTURE_NONE;
    uint8_t fifo[APDS9960_GESTURE_FIFO_MAX];
    uint64_t lastMovement = SystemMonotonicMS(nullptr);
    for (;;) {
        // Returns without a reset, so a movement begun in this call can be completed by the next
        // one.
        if (!APDS9960_gestureValid(sensor))
            return APDS9960_GESTURE_NONE;
        // Gives the FIFO time to fill before its level is read.
        APDS9960_Delay(30);
        uint8_t level = 0;
        if (APDS9960_read8(sensor, APDS9960_REG_GFLVL, &level) != 0)
            return APDS9960_GESTURE_NONE;
        // The level is the device's word: never more than the buffer, and
        // the four bytes of a dataset only when all four arrived.
        size_t want = level < sizeof fifo ? level : sizeof fifo;
        // These stay 0 after a short or failed read, so such a pass counts as no movement. Only
        // the first dataset of a longer read is evaluated.
        int upDown = 0, leftRight = 0;
        if (want >= 4 && APDS9960_read(sensor, APDS9960_REG_GFIFO_U, fifo, want) == 0) {
            // In int: as bytes, 3 - 200 would wrap to 59 and read as a movement.
            upDown = (int)fifo[0] - (int)fifo[1];
            leftRight = (int)fifo[2] - (int)fifo[3];
            // A difference of 13 either way is dropped and 14 counts.
            if (abs(upDown) < APDS9960_GESTURE_THRESHOLD)
                upDown = 0;
            if (abs(leftRight) < APDS9960_GESTURE_THRESHOLD)
                leftRight = 0;
        } else if (want > 0 && want < 4) {
            APDS9960_read(sensor, APDS9960_REG_GFIFO_U, fifo, want); // drained, too short to use
        }

        uint8_t gesture = APDS9960_GESTURE_NONE;
        if (upDown < 0) {
            if (sensor->DCount > 0)
                gesture = APDS9960_GESTURE_UP;
            else
                APDS9960_Count(&sensor->UCount);
        } else if (upDown > 0) {
            if (sensor->UCount > 0)
                gesture = APDS9960_GESTURE_DOWN;
            else
                APDS9960_Count(&sensor->DCount);
        }
        // Judged after the up-down axis, so when both complete in the same pass the left-right
        // gesture replaces the other.
        if (leftRight < 0) {
            if (sensor->RCount > 0)
                gesture = APDS9960_GESTURE_LEFT;
            else
                APDS9960_Count(&sensor->LCount);
        } else if (leftRight > 0) {
            if (sensor->LCount > 0)
                gesture = APDS9960_GESTURE_RIGHT;
            else
                APDS9960_Count(&sensor->RCount);
        }

        uint64_t now = SystemMonotonicMS(nullptr);
        // Movement on either axis restarts the timeout, even when it completes nothing.
        if (upDown != 0 || leftRight != 0)
            lastMovement = now;
        if (gesture != APDS9960_GESTURE_NONE || now - lastMovement > APDS9960_GESTURE_TIMEOUT_MS) {
            // Both endings clear the counters, so the next gesture starts afresh. On a timeout the
            // value returned is APDS9960_GESTURE_NONE.
            APDS9960_resetCounts(sensor);
            return gesture;
        }
    }
}
