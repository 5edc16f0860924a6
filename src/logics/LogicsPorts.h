#pragma once
#include "foundation/wString.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The one answer to GetInputPtr and GetOutputPtr of every block type: a
// constexpr table of (kind, name, offset of the member) per block object.
// An input member is a slot (const uint8_t*, const double*, const wString*)
// and the answer is the slot's address; an output member is the value and
// the answer is its address. BOOL ports are uint8_t, never bool: XOR and
// "exactly 1" read the raw byte.

struct LogicsPort {
    const char* kind;
    const char* name;
    size_t offset;
};

template <size_t N>
int Logics_FindPort(const LogicsPort (&table)[N], void* object, const char* kind, const char* name, void** out)
{
    if (object == nullptr || kind == nullptr || name == nullptr)
        return 0;
    for (const LogicsPort& port : table) {
        if (strcmp(port.kind, kind) == 0 && strcmp(port.name, name) == 0) {
            if (out != nullptr)
                *out = static_cast<uint8_t*>(object) + port.offset;
            return 1;
        }
    }
    return 0;
}
