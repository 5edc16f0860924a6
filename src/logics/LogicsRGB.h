#pragma once
#include "foundation/wString.h"
#include "logics/LogicsBlock.h"

#include <cstddef>
#include <cstdint>

// Block type 105 drives one of the board's two RGB lights ("Channel" 0
// "INT/Logo", 1 "INT/Knob") with a 16-byte frame: effect, speed (ms,
// big-endian), brightness, then four LEDs' red, green and blue.

constexpr size_t LOGICS_RGB_FRAME_SIZE = 16;

// The three bytes of a colour: the input's text when input is not NULL (a
// connected slot), else the constant's. "#" and six hex digits (more text
// after them is ignored) give red, green, blue; anything else 0, 0, 0, never
// part of a colour. Gives 3, the bytes written.
int Logics_RGB_SetColor(uint8_t* rgb, const wString* input, const char* constant);

// The frame for the light. Not active: 16 zero bytes. Speed (s) is kept
// within 0..60 and brightness (%) within 0..100 first; NaN and negatives
// give 0 in every field.
void Logics_RGB_BuildFrame(uint8_t frame[LOGICS_RGB_FRAME_SIZE], int active, double effect, double speed,
                           double brightness, const uint8_t colours[4][3]);

int Logics_RGB_Initialize(LogicsBlock* block, void** object);
int Logics_RGB_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_RGB_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_RGB_Work(void* object, double now, int pulse);
void Logics_RGB_Dispose(void* object);
