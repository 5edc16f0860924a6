// Value texts arrive from the cloud, webhook requests and device files.
// Every text that parses must print to a text that parses to the same value.
#include "com/ComValue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    ComValue value;
    ComValue_Clear(&value);
    int r = ComValue_Parse(text.c_str(), &value);
    if (r <= 0)
        return 0;
    if ((size_t)r > strlen(text.c_str()))
        abort();
    std::string printed = ComValue_ToString(&value);
    ComValue_ToString_ex(&value);
    ComValue again;
    ComValue_Clear(&again);
    if (ComValue_Parse(printed.c_str(), &again) != (int)printed.size())
        abort();
    if (value.type != ComValue_Type_FLOAT && value.type != ComValue_Type_DOUBLE &&
        ComValue_Compare(&value, &again) != 0)
        abort();

    // The conversions and arithmetic must stay defined for any parsed value.
    ComValue_ToInt32(&value);
    ComValue_ToUInt32(&value);
    ComValue_ToInt64(&value);
    ComValue_ToUInt64(&value);
    ComValue_ToBool(&value);
    ComValue target;
    for (uint8_t type = 0; type < ComValue_Type_COUNT; type++) {
        ComValue_Clear(&target);
        target.type = type;
        ComValue_SetSmart(&target, &value);
        ComValue_SetDouble(&target, ComValue_ToDouble(&value), 0);
        ComValue_Increment(&target, ComValue_ToDouble(&value));
        ComValue_Multiply(&target, ComValue_ToFloat(&value));
    }
    uint8_t slot[COMVALUE_DATA_SIZE];
    int n = ComValue_WriteToBuffer(&value, slot, sizeof(slot));
    if (n >= 0 && ComValue_ReadFromBuffer(&again, slot, (uint32_t)n) != n && value.type != ComValue_Type_NONE)
        abort();
    return 0;
}
