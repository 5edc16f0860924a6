#pragma once
#include "foundation/wString.h"
#include "hardware/Peripheral.h"
#include "logics/LogicsBlockKit.h"

#include <cstdint>

// How the hardware I/O blocks hold their board peripheral. The board link
// frees peripherals (a smaller count after a settings sync, the Hardware App
// stopped) and a type-changing sync replaces a peripheral's parameter
// object, so a block keeps only the id it found and, on every Work, fetches
// the peripheral again from g_Hardware and checks it still is what the block
// looked up and still has the block as owner. Nothing is ever read through a
// pointer kept from an earlier Work.

struct LogicsPeripheralLookup {
    const char* name;   // non-NULL: the peripheral of this name
    uint8_t type;       // else: PeripheralType, channel and direction
    uint8_t channel;
    uint8_t direction;
};

struct LogicsPeripheralRef {
    uint16_t id;
    uint8_t held;       // the block owns the peripheral of id (as far as it knows)
};

enum LogicsPeripheralResult : int {
    LogicsPeripheral_Held = 0,
    LogicsPeripheral_NoLink = -1,     // g_Hardware does not exist
    LogicsPeripheral_NotFound = -2,   // nothing matches, or what was held is gone or changed
    LogicsPeripheral_Refused = -3,    // another owner holds it
};

// The peripheral the block drives this Work (*out), found and owned when
// it held none. A held one that vanished, changed or has another owner is
// forgotten (and released when the block still owns it): NotFound, and the
// next Work looks it up afresh.
int LogicsPeripheral_Get(LogicsPeripheralRef* ref, const LogicsPeripheralLookup* lookup, void* owner,
                         Peripheral** out);
// The same for the board peripheral of type and direction on channel (its
// low byte), as the I/O blocks find theirs.
int LogicsPeripheral_GetOnChannel(LogicsPeripheralRef* ref, uint8_t type, uint32_t channel, uint8_t direction,
                                  void* owner, Peripheral** out);
// Dispose: releases the peripheral only when it still exists and the block
// still owns it.
void LogicsPeripheral_Release(LogicsPeripheralRef* ref, void* owner);
// The peripheral's parameter object when it is of type, else NULL (read
// through the peripheral at each use: a sync may have replaced it).
void* LogicsPeripheral_Parameters(Peripheral* peripheral, uint8_t type);

// The "Description" constant into a text of capacity 8 (it grows as
// needed); 0, -1 no memory.
int LogicsPeripheral_Description(LogicsBlock* block, wString* description);
// The "Channel" constant (unsigned, saturated), else fallback.
uint32_t LogicsPeripheral_Channel(LogicsBlock* block, uint32_t fallback);
// The output blocks' step on their held peripheral: value set (the link
// sends it when it changed), then the board's last answer read without
// clearing. 1 with *feedback when that answer is of feedbackType, else 0.
int LogicsPeripheral_Drive(Peripheral* peripheral, const ComValue* value, uint8_t feedbackType, ComValue* feedback);

// The zeroed object of a board I/O block (T has description, channel and
// peripheral) with "Description" and "Channel" (else defaultChannel) read;
// nullptr when memory is exhausted (nothing kept).
template <typename T>
T* LogicsPeripheral_NewObject(LogicsBlock* block, uint32_t defaultChannel)
{
    T* self = Logics_NewObject<T>(block);
    if (self == nullptr)
        return nullptr;
    if (LogicsPeripheral_Description(block, &self->description) != 0) {
        WAllocator_Free(self);
        return nullptr;
    }
    self->channel = LogicsPeripheral_Channel(block, defaultChannel);
    return self;
}

// Such an object's Dispose: the peripheral released, the description
// freed, the object freed.
template <typename T>
void LogicsPeripheral_DisposeObject(void* object)
{
    T* self = (T*)object;
    LogicsPeripheral_Release(&self->peripheral, self);
    wString_Dispose(&self->description);
    WAllocator_Free(self);
}
