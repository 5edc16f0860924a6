/*
 * Finds board peripherals for the I/O blocks, takes ownership of them and gives it back. A block's
 * reference holds just an id and a held flag, and each Get turns that id into a pointer again and
 * checks it before use. Small helpers read the constants these blocks share and do the
 * set-and-read step on a held output.
 */
#include "logics/LogicsPeripheral.h"

#include "foundation/wString.h"
#include "hardware/Hardware.h"
#include "logics/LogicsBlock.h"

#include <cstring>

static int LogicsPeripheral_Matches(const Peripheral* p, const LogicsPeripheralLookup* lookup)
{
    // A name, when given, decides alone; type, channel and direction are then ignored. The
    // comparison is bounded by the record's name field, so a name that fills it without a
    // terminator is not read past its end.
    if (lookup->name != NULL)
        return strncmp(p->record.name, lookup->name, sizeof p->record.name) == 0;
    return p->record.type == lookup->type && p->record.channel == lookup->channel &&
           p->record.direction == lookup->direction;
}

int LogicsPeripheral_Get(LogicsPeripheralRef* ref, const LogicsPeripheralLookup* lookup, void* owner,
                         Peripheral** out)
{
    *out = NULL;
    Hardware* hardware = g_Hardware;
    if (hardware == NULL) {
        ref->held = 0;   // a link made later has peripherals of its own
        return LogicsPeripheral_NoLink;
    }
    if (ref->held) {
        Peripheral* p = Hardware_GetPeripheral(hardware, ref->id);
        if (p != NULL && p->owner == owner && LogicsPeripheral_Matches(p, lookup)) {
            *out = p;
            return LogicsPeripheral_Held;
        }
        ref->held = 0;
        // Ownership is given back only if this owner still has it; a peripheral that has passed to
        // another owner is left alone.
        if (p != NULL && p->owner == owner) {
            void* parameters = NULL;
            Peripheral_ReleaseOwnership(p, &parameters, owner);
        }
        return LogicsPeripheral_NotFound;
    }
    Peripheral* p = lookup->name != NULL
                        ? Hardware_SearchPeripheralByName(hardware, lookup->name)
                        : Hardware_SearchPeripheral(hardware, lookup->type, lookup->channel, lookup->direction);
    if (p == NULL)
        return LogicsPeripheral_NotFound;
    void* parameters = NULL;
    // A refusal leaves held at 0, so the next call searches and asks again.
    if (Peripheral_TakeOwnership(p, &parameters, owner) < 0)
        return LogicsPeripheral_Refused;
    ref->id = p->id;
    ref->held = 1;
    *out = p;
    return LogicsPeripheral_Held;
}

int LogicsPeripheral_GetOnChannel(LogicsPeripheralRef* ref, uint8_t type, uint32_t channel, uint8_t direction,
                                  void* owner, Peripheral** out)
{
    // Only the low byte selects the channel: 258 addresses channel 2.
    const LogicsPeripheralLookup lookup = {nullptr, type, (uint8_t)(channel & 0xFF), direction};
    return LogicsPeripheral_Get(ref, &lookup, owner, out);
}

void LogicsPeripheral_Release(LogicsPeripheralRef* ref, void* owner)
{
    if (!ref->held)
        return;
    // Cleared before the board is consulted, so the reference is empty even without a link, and a
    // second call does nothing.
    ref->held = 0;
    if (g_Hardware == NULL)
        return;
    Peripheral* p = Hardware_GetPeripheral(g_Hardware, ref->id);
    if (p != NULL && p->owner == owner) {
        void* parameters = NULL;
        Peripheral_ReleaseOwnership(p, &parameters, owner);
    }
}

void* LogicsPeripheral_Parameters(Peripheral* peripheral, uint8_t type)
{
    // The object's own type tag and the record's type must both agree, since callers cast the
    // result to the structure of that type.
    if (peripheral == NULL || peripheral->parameters == NULL || peripheral->parametersType != type ||
        peripheral->record.type != type)
        return NULL;
    return peripheral->parameters;
}

int LogicsPeripheral_Description(LogicsBlock* block, wString* description)
{
    if (wString_Initialize(description, 8) != 0)
        return -1;
    const char* text = NULL;
    // A missing constant leaves the text empty and still succeeds; only a failed copy is an error.
    if (LogicsBlock_GetConstant_STRING(block, "Description", &text) > 0 && text != NULL &&
        wString_Set(description, text) != 0) {
        // Freed here because on failure the caller releases just its object, not the text.
        wString_Dispose(description);
        return -1;
    }
    return 0;
}

uint32_t LogicsPeripheral_Channel(LogicsBlock* block, uint32_t fallback)
{
    uint32_t channel = fallback;
    LogicsBlock_GetConstant_ENUM(block, "Channel", &channel);
    return channel;
}

int LogicsPeripheral_Drive(Peripheral* peripheral, const ComValue* value, uint8_t feedbackType, ComValue* feedback)
{
    Peripheral_SetValue(peripheral, value);
    // Success rests on the feedback alone, which may still answer an earlier value than the one
    // just set.
    return Peripheral_GetValue(peripheral, feedbackType, feedback, 0) == 0 ? 1 : 0;
}
