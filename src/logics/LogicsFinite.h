#pragma once
#include "logics/LogicsBlock.h"

#include <cmath>
#include <cstdint>

// Regulator, sequencer, dimmer and alarm blocks drive heating, valves and
// lights: a value that is not finite (a NaN reading, or a constant written
// as "nan" or "inf", which the readers accept) must neither freeze them nor
// stay in their state. These readers take only finite values.

// The constant of a name when it reads as a finite number, else fallback.
inline double Logics_FiniteConstantDec(LogicsBlock* block, const char* name, double fallback)
{
    double value = fallback;
    LogicsBlock_GetConstant_WLDEC(block, name, &value);
    return std::isfinite(value) ? value : fallback;
}

// A connected DEC slot's value when finite, else fallback.
inline double Logics_FiniteDec(const double* slot, double fallback)
{
    return slot != nullptr && std::isfinite(*slot) ? *slot : fallback;
}

// Copies a connected slot's finite value into *setting; 1 when it did.
inline int Logics_TakeFinite(const double* slot, double* setting)
{
    if (slot == nullptr || !std::isfinite(*slot))
        return 0;
    *setting = *slot;
    return 1;
}
