// Identifier texts come from device files and cloud commands, packed
// identifiers from frames. What is accepted must print and pack back exactly.
#include "com/ComID.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    ComID id;
    ComID_Clear(&id);
    if (ComID_Parse(text.c_str(), &id) == 1) {
        std::string printed = ComID_ToString(&id);
        ComID again;
        ComID_Clear(&again);
        if (ComID_Parse(printed.c_str(), &again) != 1 || ComID_Compare(&id, &again) != 1)
            abort();
        ComID_ToShortString(&id);
    }
    if (size >= COMID_PACKED_SIZE) {
        ComID_Clear(&id);
        if (ComID_Unpack(data, &id) == 1) {
            uint8_t packed[COMID_PACKED_SIZE];
            ComID_Pack(&id, packed);
            if (memcmp(packed, data, COMID_PACKED_SIZE) != 0)
                abort();
        }
    }
    return 0;
}
