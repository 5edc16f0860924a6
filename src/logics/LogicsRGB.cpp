#include "logics/LogicsRGB.h"

#include "foundation/Hex.h"
#include "foundation/Memory.h"

#include <cstring>

int Logics_RGB_SetColor(uint8_t* rgb, const wString* input, const char* constant)
{
    const char* text = input != NULL ? input->text : constant;
    uint8_t parsed[3] = {0, 0, 0};
    // Parsed aside and copied only whole: "#FF80G0" must not light red.
    if (text != NULL && text[0] == '#' && strlen(text) > 6) {
        for (int i = 0; i < 3; i++) {
            int high = hex_digitValue(text[1 + 2 * i]), low = hex_digitValue(text[2 + 2 * i]);
            if (high < 0 || low < 0) {
                memset(parsed, 0, sizeof parsed);
                break;
            }
            parsed[i] = (uint8_t)(high << 4 | low);
        }
    }
    memcpy(rgb, parsed, 3);
    return 3;
}

static double Logics_RGB_Clamp(double value, double max)
{
    if (!(value >= 0.0)) // also NaN
        return 0.0;
    return value > max ? max : value;
}

void Logics_RGB_BuildFrame(uint8_t frame[LOGICS_RGB_FRAME_SIZE], int active, double effect, double speed,
                           double brightness, const uint8_t colours[4][3])
{
    memset(frame, 0, LOGICS_RGB_FRAME_SIZE);
    if (!active)
        return;
    speed = Logics_RGB_Clamp(speed, 60.0);
    brightness = Logics_RGB_Clamp(brightness, 100.0);
    frame[0] = (uint8_t)(Memory_DoubleToUInt64(effect, UINT64_MAX) & 0xFF);
    uint16_t ms = (uint16_t)(Memory_DoubleToUInt64(speed * 1000.0, UINT64_MAX) & 0xFFFF);
    frame[1] = (uint8_t)(ms >> 8);
    frame[2] = (uint8_t)(ms & 0xFF);
    frame[3] = (uint8_t)(Memory_DoubleToUInt64(brightness / 100.0 * 255.0, UINT64_MAX) & 0xFF);
    for (int led = 0; led < 4; led++)
        memcpy(frame + 4 + 3 * led, colours[led], 3);
}
