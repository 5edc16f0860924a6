#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 710: "Output" maps "Input" through the piecewise-linear "Curve" ("x>y" points separated by ";"), flat beyond its ends ("SaturatedHigh", "SaturatedLow"); "Error" while the curve is invalid.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_AnalogScaler_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AnalogScaler_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AnalogScaler_Work(void* object, double now, int pulse);
void Logics_AnalogScaler_Dispose(void* object);

struct LinkedList;

// One curve point; the list owns them, sorted by ascending x, each x once.
struct LogicsAnalogScalerPoint {
    double x;
    double y;
};

// Reads a "Curve" text into points: pieces between ";" (empty ones
// skipped), each "%lf>%lf" with finite numbers. 0 valid; 1 invalid (an empty
// curve, a piece that does not read or repeats an x; the valid pieces are
// still added); -1 no memory.
int Logics_AnalogScaler_Parse(LinkedList* points, const char* text);
// Inserts (x, y) in order: 0 added, 1 x already present, -1 no memory.
int Logics_AnalogScaler_AddPoint(LinkedList* points, double x, double y);
// Frees every point and empties the list.
void Logics_AnalogScaler_Clear(LinkedList* points);
// The block's points (owned by the block).
const LinkedList* Logics_AnalogScaler_GetPoints(const void* object);
