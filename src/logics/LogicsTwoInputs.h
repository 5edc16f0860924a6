#pragma once
#include "logics/LogicsBlockKit.h"

#include <cstddef>

// The DEC inputs "Input1" and "Input2" of Math and If, each replaced by its
// constant while unconnected. T has the members input1, input2.
template <typename T>
inline constexpr LogicsPort kLogicsTwoInputs[] = {
    {LOGICS_KIND_DEC, "Input1", offsetof(T, input1)},
    {LOGICS_KIND_DEC, "Input2", offsetof(T, input2)},
};
