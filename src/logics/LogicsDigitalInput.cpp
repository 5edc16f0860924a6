/*
 * Reads a boolean from a board peripheral and offers it as a block output with an error flag. Work
 * looks the peripheral up by channel on each pass through the reference kept in the object, then
 * turns the outcome into output and error.
 */
#include "logics/LogicsDigitalInput.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsPeripheral.h"

#include <cstddef>

struct LogicsDigitalInput {
    LogicsBlock* block;
    uint8_t output;
    uint8_t overriden;
    uint8_t error;
    wString description;
    uint32_t channel;
    LogicsPeripheralRef peripheral;
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsDigitalInput, output)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsDigitalInput, overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsDigitalInput, error)},
};

int Logics_DigitalInput_Initialize(LogicsBlock* block, void** object)
{
    // Created through the peripheral helper, and so released in Dispose by its counterpart instead
    // of a plain WAllocator_Free.
    LogicsDigitalInput* self = LogicsPeripheral_NewObject<LogicsDigitalInput>(block, 0);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_DigitalInput_GetOutputPtr, Logics_DigitalInput_GetInputPtr, Logics_DigitalInput_Work,
                   Logics_DigitalInput_Dispose);
    *object = self;
    return 0;
}

int Logics_DigitalInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// The block has no input ports, so no name is ever found.
int Logics_DigitalInput_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_DigitalInput_Work(void* object, double, int)
{
    LogicsDigitalInput* self = (LogicsDigitalInput*)object;
    Peripheral* p = nullptr;
    int r = LogicsPeripheral_GetOnChannel(&self->peripheral, PeripheralType_DigitalInput, self->channel,
                                          PeripheralDirection_Input, self, &p);
    // A refusal only raises the error; the output keeps its last value, unlike the failures below,
    // which force it to 0.
    if (r == LogicsPeripheral_Refused) {
        self->error = 1;
        return;
    }
    // The result is tested first, so p is read only when the peripheral is held. A value of
    // another type counts as an error too.
    if (r != LogicsPeripheral_Held || p->received.type != ComValue_Type_BOOL) {
        self->output = 0;
        self->error = 1;
        return;
    }
    self->output = p->received.data.boolean != 0 ? 1 : 0;
    self->error = 0;
}

void Logics_DigitalInput_Dispose(void* object) { LogicsPeripheral_DisposeObject<LogicsDigitalInput>(object); }
