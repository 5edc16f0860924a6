#pragma once
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsPeripheral.h"

#include <cstddef>
#include <type_traits>

// What the three output blocks (DigitalOutput, AnalogOutput,
// InternalDigtalOutput) share: one object layout over their value type
// (uint8_t BOOL or double DEC), its port tables, the Initialize and
// Dispose steps, and the look-up and drive of a board output. Each block
// keeps its own Work.

template <typename V>
struct LogicsOutputBlock {
    LogicsBlock* block;
    const V* input;
    V feedback;
    uint8_t overriden;
    uint8_t error;
    wString description;
    uint32_t channel;
    LogicsPeripheralRef peripheral;
};

template <typename V>
inline constexpr const char* kLogicsOutputKind = std::is_same_v<V, double> ? LOGICS_KIND_DEC : LOGICS_KIND_BOOL;

template <typename V>
inline constexpr LogicsPort kLogicsOutputInputs[] = {
    {kLogicsOutputKind<V>, "Input", offsetof(LogicsOutputBlock<V>, input)},
};
template <typename V>
inline constexpr LogicsPort kLogicsOutputOutputs[] = {
    {kLogicsOutputKind<V>, "Feedback", offsetof(LogicsOutputBlock<V>, feedback)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsOutputBlock<V>, overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsOutputBlock<V>, error)},
};

// The object with "Description" and "Channel" (else defaultChannel) read and
// the block's operations installed. 0, or -1 when memory is exhausted.
template <typename V>
int LogicsOutputBlock_Initialize(LogicsBlock* block, void** object, uint32_t defaultChannel,
                                 LogicsBlock_PortFn getOutput, LogicsBlock_PortFn getInput, LogicsBlock_WorkFn work,
                                 LogicsBlock_DisposeFn dispose)
{
    LogicsOutputBlock<V>* self = LogicsPeripheral_NewObject<LogicsOutputBlock<V>>(block, defaultChannel);
    if (self == nullptr)
        return -1;
    Logics_Install(block, getOutput, getInput, work, dispose);
    *object = self;
    return 0;
}

template <typename V>
int LogicsOutputBlock_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsOutputOutputs<V>, object, kind, name, out);
}

template <typename V>
int LogicsOutputBlock_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsOutputInputs<V>, object, kind, name, out);
}

// The board output of type on the block's "Channel" (low byte), looked up
// and held as LogicsPeripheral_Get does: its result, with *p. Without a
// link to the board "Error" is set.
template <typename V>
int LogicsOutputBlock_BoardOutput(LogicsOutputBlock<V>* self, uint8_t type, Peripheral** p)
{
    int r = LogicsPeripheral_GetOnChannel(&self->peripheral, type, self->channel, PeripheralDirection_Output, self, p);
    if (r == LogicsPeripheral_NoLink)
        self->error = 1;
    return r;
}

// Drives value on the held peripheral (r the lookup's result) and sets
// "Feedback" and "Error" from the board's answer of feedbackType.
template <typename V>
void LogicsOutputBlock_Drive(LogicsOutputBlock<V>* self, int r, Peripheral* p, const ComValue* value,
                             uint8_t feedbackType)
{
    ComValue feedback{};
    if (r != LogicsPeripheral_Held || !LogicsPeripheral_Drive(p, value, feedbackType, &feedback)) {
        self->feedback = 0;
        self->error = 1;
        return;
    }
    if constexpr (std::is_same_v<V, double>)
        self->feedback = (double)feedback.data.f32;
    else
        self->feedback = feedback.data.boolean != 0 ? 1 : 0;
    self->error = 0;
}

template <typename V>
void LogicsOutputBlock_Dispose(void* object)
{
    LogicsPeripheral_DisposeObject<LogicsOutputBlock<V>>(object);
}
