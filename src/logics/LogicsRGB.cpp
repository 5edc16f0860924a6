/*
 * Drives an RGB light by sending it a complete 16-byte frame on each work pass. Work picks the
 * peripheral by channel, and once it holds it, takes each value from its input if wired, else from
 * the constant read at creation. SetColor and BuildFrame then do the conversion without touching
 * the block, and the result goes out through Peripheral_SetValue. A pass without the peripheral
 * sends nothing.
 */
#include "logics/LogicsRGB.h"

#include "foundation/Hex.h"
#include "foundation/Memory.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsPeripheral.h"

#include <cstddef>

#include <cstring>

int Logics_RGB_SetColor(uint8_t* rgb, const wString* input, const char* constant)
{
    // A connected input wins even when its text is no colour: the LED then goes dark and the
    // constant is not consulted.
    const char* text = input != NULL ? input->text : constant;
    uint8_t parsed[3] = {0, 0, 0};
    // Parsed aside and copied only whole: "#FF80G0" must not light red.
    if (text != NULL && text[0] == '#' && strlen(text) > 6) {
        for (int i = 0; i < 3; i++) {
            // Digits sit in pairs after the '#', so i = 2 reads text[5] and text[6], within the
            // length just checked. "#FF8000" gives 255, 128, 0.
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
    // Clamped before scaling so the fields cannot overflow: 60 s is 60000 ms, which fits 16 bits,
    // and 100 % is 255.
    speed = Logics_RGB_Clamp(speed, 60.0);
    brightness = Logics_RGB_Clamp(brightness, 100.0);
    // Effect is not clamped, only cut to its low byte: 257 is sent as 1.
    frame[0] = (uint8_t)(Memory_DoubleToUInt64(effect, UINT64_MAX) & 0xFF);
    uint16_t ms = (uint16_t)(Memory_DoubleToUInt64(speed * 1000.0, UINT64_MAX) & 0xFFFF);
    // High byte first: 1.5 s is 1500 ms, 0x05DC, sent as 05 then DC.
    frame[1] = (uint8_t)(ms >> 8);
    frame[2] = (uint8_t)(ms & 0xFF);
    frame[3] = (uint8_t)(Memory_DoubleToUInt64(brightness / 100.0 * 255.0, UINT64_MAX) & 0xFF);
    // The LEDs start at bytes 4, 7, 10 and 13, so the last one ends at byte 15 and fills the frame
    // exactly.
    for (int led = 0; led < 4; led++)
        memcpy(frame + 4 + 3 * led, colours[led], 3);
}

// The pointers are input slots, null while unwired; effect, speed, brightness and colour hold the
// constants used in their place.
struct LogicsRGB {
    LogicsBlock* block;
    const uint8_t* activate;
    const double* effectIn;
    const double* speedIn;
    const double* brightnessIn;
    const wString* colourIn[4];
    uint32_t channel;
    uint32_t effect;
    double speed;      // seconds
    double brightness; // percent
    wString colour[4];
    LogicsPeripheralRef peripheral;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Activate", offsetof(LogicsRGB, activate)},
    {LOGICS_KIND_DEC, "Effect", offsetof(LogicsRGB, effectIn)},
    {LOGICS_KIND_DEC, "Speed", offsetof(LogicsRGB, speedIn)},
    {LOGICS_KIND_DEC, "Brightness", offsetof(LogicsRGB, brightnessIn)},
    {LOGICS_KIND_STRING, "Color_LED1", offsetof(LogicsRGB, colourIn) + 0 * sizeof(const wString*)},
    {LOGICS_KIND_STRING, "Color_LED2", offsetof(LogicsRGB, colourIn) + 1 * sizeof(const wString*)},
    {LOGICS_KIND_STRING, "Color_LED3", offsetof(LogicsRGB, colourIn) + 2 * sizeof(const wString*)},
    {LOGICS_KIND_STRING, "Color_LED4", offsetof(LogicsRGB, colourIn) + 3 * sizeof(const wString*)},
};

// Same order as colour and colourIn, since one index serves all three.
static constexpr const char* kColourNames[4] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};

static void Logics_RGB_Free(LogicsRGB* self)
{
    for (wString& s : self->colour)
        wString_Dispose(&s);
    WAllocator_Free(self);
}

int Logics_RGB_Initialize(LogicsBlock* block, void** object)
{
    LogicsRGB* self = Logics_NewObject<LogicsRGB>(block);
    if (self == nullptr)
        return -1;
    for (int i = 0; i < 4; i++) {
        const char* text = nullptr;
        // An absent constant is no error, but failing to store one that exists is, and ends the
        // creation.
        if (wString_Initialize(&self->colour[i], 8) != 0 ||
            (LogicsBlock_GetConstant_STRING(block, kColourNames[i], &text) > 0 && text != nullptr &&
             wString_Set(&self->colour[i], text) != 0)) {
            Logics_RGB_Free(self);
            return -1;
        }
    }
    self->channel = LogicsPeripheral_Channel(block, 0);
    // The default is set first so that it stands when the block has no "Effect" constant.
    self->effect = 1;
    LogicsBlock_GetConstant_ENUM(block, "Effect", &self->effect);
    self->speed = Logics_ConstantDec(block, "Speed", 1.0);
    self->brightness = Logics_ConstantDec(block, "Brightness", 100.0);
    block->divider = 0;
    Logics_Install(block, Logics_RGB_GetOutputPtr, Logics_RGB_GetInputPtr, Logics_RGB_Work, Logics_RGB_Dispose);
    *object = self;
    return 0;
}

int Logics_RGB_GetOutputPtr(void*, const char*, const char*, void**) { return 0; }

int Logics_RGB_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_RGB_Work(void* object, double, int)
{
    LogicsRGB* self = (LogicsRGB*)object;
    // A channel other than 0 or 1 names no light, and the block then does nothing.
    const char* name = self->channel == 0 ? "INT/Logo" : self->channel == 1 ? "INT/Knob" : nullptr;
    if (name == nullptr)
        return;
    const LogicsPeripheralLookup lookup = {name, 0, 0, 0};
    Peripheral* p = nullptr;
    if (LogicsPeripheral_Get(&self->peripheral, &lookup, self, &p) != LogicsPeripheral_Held)
        return;
    // Unwired counts as active. An inactive block still sends its all-zero frame instead of
    // falling silent, so the light does not keep its last colours.
    int active = self->activate != nullptr ? Logics_IsTrue(self->activate) : 1;
    double effect = self->effectIn != nullptr ? *self->effectIn : (double)self->effect;
    double speed = Logics_Dec(self->speedIn, self->speed);
    double brightness = Logics_Dec(self->brightnessIn, self->brightness);
    uint8_t colours[4][3];
    // colours needs no clearing beforehand, because SetColor writes all three bytes in every case.
    for (int i = 0; i < 4; i++)
        Logics_RGB_SetColor(colours[i], self->colourIn[i], self->colour[i].text);
    uint8_t frame[LOGICS_RGB_FRAME_SIZE];
    Logics_RGB_BuildFrame(frame, active, effect, speed, brightness, colours);
    ComValue value{};
    ComValue_SetBuffer(&value, frame, sizeof frame);
    Peripheral_SetValue(p, &value);
}

void Logics_RGB_Dispose(void* object)
{
    LogicsRGB* self = (LogicsRGB*)object;
    // Has to come before the free: the reference lies inside self, and self is the holder it was
    // taken under.
    LogicsPeripheral_Release(&self->peripheral, self);
    Logics_RGB_Free(self);
}
