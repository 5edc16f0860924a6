#pragma once
#include "devices/I2C.h"

#include <cstddef>
#include <cstdint>

// Driver of the APDS-9960 light, colour, proximity and gesture sensor on an
// I2C bus. Nothing in this program creates one: it is the interface a board
// port fills in (the bus's pins, then the read and write switches).
// Register names are those of the sensor's datasheet.
//
// Results of register access: 0 success; -1 no sensor; -2 the switch for
// that direction is off (nothing goes on the bus); 1, 2 or 3 the bus's
// result (see I2C.h). A read that does not happen leaves its output zeroed.

enum {
    APDS9960_ID_VALUE = 0xAB,
    APDS9960_REG_ENABLE = 0x80,
    APDS9960_REG_ATIME = 0x81,
    APDS9960_REG_WTIME = 0x83,
    APDS9960_REG_AILTL = 0x84,
    APDS9960_REG_AILTH = 0x85,
    APDS9960_REG_AIHTL = 0x86,
    APDS9960_REG_AIHTH = 0x87,
    APDS9960_REG_PILT = 0x89,
    APDS9960_REG_PIHT = 0x8B,
    APDS9960_REG_PERS = 0x8C,
    APDS9960_REG_CONFIG1 = 0x8D,
    APDS9960_REG_PPULSE = 0x8E,
    APDS9960_REG_CONTROL = 0x8F,
    APDS9960_REG_CONFIG2 = 0x90,
    APDS9960_REG_ID = 0x92,
    APDS9960_REG_STATUS = 0x93,
    APDS9960_REG_CDATAL = 0x94,
    APDS9960_REG_RDATAL = 0x96,
    APDS9960_REG_GDATAL = 0x98,
    APDS9960_REG_BDATAL = 0x9A,
    APDS9960_REG_PDATA = 0x9C,
    APDS9960_REG_CONFIG3 = 0x9F,
    APDS9960_REG_GPENTH = 0xA0,
    APDS9960_REG_GCONF1 = 0xA2,
    APDS9960_REG_GCONF2 = 0xA3,
    APDS9960_REG_GOFFSET_U = 0xA4,
    APDS9960_REG_GOFFSET_D = 0xA5,
    APDS9960_REG_GPULSE = 0xA6,
    APDS9960_REG_GOFFSET_L = 0xA7,
    APDS9960_REG_GOFFSET_R = 0xA9,
    APDS9960_REG_GCONF3 = 0xAA,
    APDS9960_REG_GCONF4 = 0xAB,
    APDS9960_REG_GFLVL = 0xAE,
    APDS9960_REG_GSTATUS = 0xAF,
    APDS9960_REG_AICLEAR = 0xE7,
    APDS9960_REG_GFIFO_U = 0xFC,

    APDS9960_GESTURE_NONE = 0,
    APDS9960_GESTURE_UP = 1,    // up-down difference negative after positive
    APDS9960_GESTURE_DOWN = 2,  // positive after negative
    APDS9960_GESTURE_LEFT = 3,  // left-right difference negative after positive
    APDS9960_GESTURE_RIGHT = 4, // positive after negative

    APDS9960_GESTURE_THRESHOLD = 14,   // smaller differences are no movement
    APDS9960_GESTURE_TIMEOUT_MS = 300, // an unfinished movement is dropped after this
    APDS9960_GESTURE_FIFO_MAX = 128,   // FIFO bytes read per pass at most (32 datasets)
};

// Shadows of the configuration registers, one field per datasheet field.
// The bit fields only hold values: the _get and _set operations pack and
// unpack the register bytes with explicit shifts, so the layout the
// compiler gives bit fields (it differs between byte orders) never matters.
struct APDS9960_Enable { uint8_t PON : 1, AEN : 1, PEN : 1, WEN : 1, AIEN : 1, PIEN : 1, GEN : 1; };
struct APDS9960_Pers { uint8_t APERS : 4, PPERS : 4; };
struct APDS9960_Config1 { uint8_t WLONG : 1; };
struct APDS9960_Ppulse { uint8_t PPULSE : 6, PPLEN : 2; };
struct APDS9960_Control { uint8_t AGAIN : 2, PGAIN : 2, LDRIVE : 2; };
struct APDS9960_Config2 { uint8_t LED_BOOST : 2, CPSIEN : 1, PSIEN : 1; };
struct APDS9960_Status { uint8_t AVALID : 1, PVALID : 1, GINT : 1, AINT : 1, PINT : 1, PGSAT : 1, CPSAT : 1; };
struct APDS9960_Config3 { uint8_t PMASK_R : 1, PMASK_L : 1, PMASK_D : 1, PMASK_U : 1, SAI : 1, PCMP : 1; };
struct APDS9960_Gconf1 { uint8_t GEXPERS : 2, GEXMSK : 4, GFIFOTH : 2; };
struct APDS9960_Gconf2 { uint8_t GWTIME : 3, GLDRIVE : 2, GGAIN : 2; };
struct APDS9960_Gpulse { uint8_t GPULSE : 6, GPLEN : 2; };
struct APDS9960_Gconf3 { uint8_t GDIMS : 2; };
struct APDS9960_Gconf4 { uint8_t GMODE : 1, GIEN : 1, GFIFO_CLR : 1; };
struct APDS9960_Gstatus { uint8_t GVALID : 1, GFOV : 1; };

struct APDS9960 {
    I2C bus;
    uint8_t writeEnabled; // register writes take place only while set
    uint8_t readEnabled;  // register reads likewise
    uint8_t address;      // 7-bit I2C address
    // Gesture counters: one movement seen per sign and axis.
    uint8_t gestCnt;
    uint8_t UCount; // up-down difference negative
    uint8_t DCount; // up-down difference positive
    uint8_t LCount; // left-right difference negative
    uint8_t RCount; // left-right difference positive
    APDS9960_Enable enable;
    APDS9960_Pers pers;
    APDS9960_Config1 config1; // the wait-long bit: CONFIG1 has no other field
    APDS9960_Ppulse ppulse;
    APDS9960_Control control;
    APDS9960_Config2 config2;
    APDS9960_Status status;
    APDS9960_Config3 config3;
    APDS9960_Gconf1 gconf1;
    APDS9960_Gconf2 gconf2;
    APDS9960_Gpulse gpulse;
    APDS9960_Gconf3 gconf3;
    APDS9960_Gconf4 gconf4;
    APDS9960_Gstatus gstatus;
};

// Fills the record: the bus with its default pins, both switches cleared,
// counters and shadows zero. 0; -1 no sensor.
int APDS9960_Initialize(APDS9960* sensor, uint8_t address);
void APDS9960_Dispose(APDS9960* sensor);
void APDS9960_resetCounts(APDS9960* sensor);
// Waits ms on the monotonic clock, sleeping at most 1 ms between looks.
void APDS9960_Delay(uint32_t ms);

// Shadows packed into register bytes, and register bytes unpacked.
uint8_t APDS9960_enabled_get(const APDS9960* sensor);
uint8_t APDS9960_pers_get(const APDS9960* sensor);
uint8_t APDS9960_ppulse_get(const APDS9960* sensor);
uint8_t APDS9960_control_get(const APDS9960* sensor);
uint8_t APDS9960_config1_get(const APDS9960* sensor);
uint8_t APDS9960_config2_get(const APDS9960* sensor); // bit 0 is reserved and written as 1
uint8_t APDS9960_config3_get(const APDS9960* sensor);
uint8_t APDS9960_gconf1_get(const APDS9960* sensor);
uint8_t APDS9960_gconf2_get(const APDS9960* sensor);
uint8_t APDS9960_gpulse_get(const APDS9960* sensor);
uint8_t APDS9960_gconf3_get(const APDS9960* sensor);
uint8_t APDS9960_gconf4_get(const APDS9960* sensor);
void APDS9960_status_set(APDS9960* sensor, uint8_t value);
void APDS9960_gconf4_set(APDS9960* sensor, uint8_t value);
void APDS9960_gstatus_set(APDS9960* sensor, uint8_t value);

// One register byte, then the data, at standard bus speed: g_I2C_SpeedFast
// is 0 for the transfer and has its former value again afterwards.
int APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, size_t length);
int APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* data, size_t length);
int APDS9960_read8(APDS9960* sensor, uint8_t reg, uint8_t* value);
int APDS9960_read16(APDS9960* sensor, uint8_t reg, uint16_t* value);  // first byte high
int APDS9960_read16R(APDS9960* sensor, uint8_t reg, uint16_t* value); // first byte low
int APDS9960_read32(APDS9960* sensor, uint8_t reg, uint32_t* value);  // first byte high
int APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value);

// Reads the ID and logs it; unless it is 0xAB gives 1 (also when it cannot
// be read, then nothing more is written). Then configures the sensor:
// integration time and gain, gesture, proximity, colour and both interrupts
// off, interrupts cleared, power cycled with 10 ms waits, gesture
// dimensions 0, FIFO threshold 1, gesture gain 2, gesture proximity
// threshold 50, proximity gain 0, GPULSE 0xC9. 0; -1 no sensor; -2 a
// setting was not written (every one is still tried).
int APDS9960_Begin(APDS9960* sensor, double integrationTimeMS, uint8_t adcGain);

// Settings: each gives its register write's result (the first failing one
// where it writes several).
int APDS9960_setADCIntegrationTime(APDS9960* sensor, double timeMS); // ATIME = 256 - time / 2.78, in 0..255
int APDS9960_getADCIntegrationTime(APDS9960* sensor, double* timeMS); // (256 - ATIME) * 2.78; 0 on failure
int APDS9960_setADCGain(APDS9960* sensor, uint8_t gain);              // 0..3
int APDS9960_getADCGain(APDS9960* sensor, uint8_t* gain);
int APDS9960_setProxGain(APDS9960* sensor, uint8_t gain);             // 0..3
int APDS9960_getProxGain(APDS9960* sensor, uint8_t* gain);
int APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost);  // CONTROL, then CONFIG2
int APDS9960_setProxPulse(APDS9960* sensor, uint8_t pulseLength, uint8_t pulses); // pulses in 1..64
// PILT, PIHT, then the persistence (at most 7) into PERS.
int APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence);
int APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high); // AILTL..AIHTH
int APDS9960_enable(APDS9960* sensor, int on);           // power
int APDS9960_enableProximity(APDS9960* sensor, int on);
int APDS9960_enableProximityInterrupt(APDS9960* sensor); // also clears the interrupts
int APDS9960_disableProximityInterrupt(APDS9960* sensor);
int APDS9960_enableColor(APDS9960* sensor, int on);
int APDS9960_enableColorInterrupt(APDS9960* sensor);
int APDS9960_disableColorInterrupt(APDS9960* sensor);
// Switching gestures off also clears GMODE and resets the counters.
int APDS9960_enableGesture(APDS9960* sensor, int on);
int APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dimensions);
int APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold);
int APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain);
int APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold);
int APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right);
int APDS9960_clearInterrupt(APDS9960* sensor); // a write to AICLEAR without data

// Readings.
int APDS9960_readProximity(APDS9960* sensor, uint8_t* proximity);
// Clear, red, green and blue, each low byte first; the first failure, every
// output written (zero where its read failed).
int APDS9960_getColorData(APDS9960* sensor, uint16_t* clear, uint16_t* red, uint16_t* green, uint16_t* blue);
// 1 when STATUS says so; 0 otherwise and when STATUS cannot be read.
int APDS9960_colorDataReady(APDS9960* sensor);
int APDS9960_getProximityInterrupt(APDS9960* sensor);
int APDS9960_gestureValid(APDS9960* sensor); // GSTATUS bit 0

// McCamy's colour temperature and the illuminance (Y) of a colour reading,
// in 0..65535: an undefined or non-finite result gives 0, a negative one 0,
// a larger one 65535.
uint16_t APDS9960_calculateColorTemperature(uint16_t red, uint16_t green, uint16_t blue);
uint16_t APDS9960_calculateLux(uint16_t red, uint16_t green, uint16_t blue);

// Reads FIFO datasets while GSTATUS reports valid data and gives the
// gesture (APDS9960_GESTURE_*) once one is complete, or 0 (counters reset)
// once more than 300 ms passed since the last movement, counted from the
// call at first; 0 when no valid data is left (the counters stay).
uint8_t APDS9960_readGesture(APDS9960* sensor);
