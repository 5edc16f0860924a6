#pragma once
#include "logics/LogicsBlockKit.h"

#include <cstddef>
#include <cstdint>

// The two-input gates AND, OR and XOR share one object and differ only in
// their rule over the two (possibly inverted) input bytes.
struct LogicsGate {
    LogicsBlock* block;
    const uint8_t* input1;
    const uint8_t* input2;
    uint8_t output;
    uint8_t invertInput1;
    uint8_t invertInput2;
    uint8_t invertOutput;
};

inline constexpr LogicsPort kLogicsGateInputs[] = {
    {LOGICS_KIND_BOOL, "Input1", offsetof(LogicsGate, input1)},
    {LOGICS_KIND_BOOL, "Input2", offsetof(LogicsGate, input2)},
};
inline constexpr LogicsPort kLogicsGateOutputs[] = {{LOGICS_KIND_BOOL, "Output", offsetof(LogicsGate, output)}};

inline LogicsGate* LogicsGate_New(LogicsBlock* block)
{
    LogicsGate* self = Logics_NewObject<LogicsGate>(block);
    if (self == nullptr)
        return nullptr;
    self->invertInput1 = Logics_ConstantBool(block, "InvertInput1", 0);
    self->invertInput2 = Logics_ConstantBool(block, "InvertInput2", 0);
    self->invertOutput = Logics_ConstantBool(block, "InvertOutput", 0);
    return self;
}

// Rule(a, b) -> 0 or 1 over the raw bytes after inversion (an inverted
// byte is 1 for 0 and 0 for anything else).
template <uint8_t (*Rule)(uint8_t, uint8_t)>
void LogicsGate_Work(void* object)
{
    LogicsGate* self = (LogicsGate*)object;
    uint8_t a = Logics_RawBool(self->input1);
    uint8_t b = Logics_RawBool(self->input2);
    if (self->invertInput1)
        a = a == 0 ? 1 : 0;
    if (self->invertInput2)
        b = b == 0 ? 1 : 0;
    uint8_t out = Rule(a, b);
    if (self->invertOutput)
        out = out == 0 ? 1 : 0;
    self->output = out;
}
