// The light and gesture sensor driver on a simulated sensor whose registers
// and gesture FIFO come from the input: the device's bytes are outside data
// (a faulty or hostile sensor, a noisy bus). Layout: steering byte (bit 0
// forces the right ID, bit 1 turns the read switch off), the received byte
// the sensor refuses (255 none), a length n and n register bytes from 0x80
// on, then FIFO datasets of a level byte, a count (low 3 bits) and that
// many bytes. Begin, the readings and the gesture reader run on a clock
// that moves on with every read, so every wait ends after a few reads.
#include "devices/APDS9960.h"

#include "support/SimulatedAPDS9960.h"

#include <cstdint>
#include <cstdio>
#include <vector>

static void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    SteppingClock::Install(7);

    SimulatedAPDS9960 sim;
    const uint8_t steer = data[0];
    sim.nackAt = data[1] == 255 ? -1 : data[1];
    size_t at = 3;
    for (size_t i = 0; i < data[2] && at < size; i++, at++)
        sim.regs[(uint8_t)(0x80 + i)] = data[at];
    if (steer & 1)
        sim.regs[APDS9960_REG_ID] = APDS9960_ID_VALUE;
    while (at + 2 <= size) {
        uint8_t level = data[at];
        size_t count = data[at + 1] & 7;
        at += 2;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count && at < size; i++, at++)
            bytes.push_back(data[at]);
        sim.Queue(bytes, level);
    }

    APDS9960 sensor;
    Check(APDS9960_Initialize(&sensor, 0x39) == 0);
    I2CPins pins = sim.Pins();
    I2C_SetPins(&sensor.bus, &pins);
    sensor.readEnabled = (steer & 2) ? 0 : 1;
    sensor.writeEnabled = 1;

    int r = APDS9960_Begin(&sensor, (double)data[2] * 3.1, data[1] & 3);
    Check(r == 0 || r == 1 || r == -2);
    uint16_t c, red, g, b;
    APDS9960_getColorData(&sensor, &c, &red, &g, &b);
    APDS9960_calculateColorTemperature(red, g, b);
    APDS9960_calculateLux(red, g, b);
    uint8_t p;
    APDS9960_readProximity(&sensor, &p);
    APDS9960_colorDataReady(&sensor);
    APDS9960_getProximityInterrupt(&sensor);
    uint8_t gesture = APDS9960_readGesture(&sensor);
    Check(gesture <= APDS9960_GESTURE_RIGHT);
    Check(g_I2C_SpeedFast == 1);
    Check(sim.errors.empty());
    Check(sim.Idle());
    APDS9960_Dispose(&sensor);
    SteppingClock::Remove();
    return 0;
}
