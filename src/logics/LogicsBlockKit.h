#pragma once
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"
#include "foundation/wString.h"
#include "foundation/wrintf.h"
#include "logics/LogicsBlock.h"
#include "logics/LogicsPorts.h"

#include <cmath>
#include <cstdint>

// Small pieces every block type of the library shares: how an input slot
// reads, and the allocation of a block object that begins with its back
// reference.

// True means the byte is exactly 1; an unconnected slot is false.
inline uint8_t Logics_IsTrue(const uint8_t* slot) { return slot != nullptr && *slot == 1 ? 1 : 0; }
// The raw byte, 0 while unconnected.
inline uint8_t Logics_RawBool(const uint8_t* slot) { return slot != nullptr ? *slot : 0; }
// A connected DEC slot's value, else fallback.
inline double Logics_Dec(const double* slot, double fallback) { return slot != nullptr ? *slot : fallback; }

// The zeroed object of a block type with its back reference set; NULL when
// memory is exhausted.
template <typename T>
T* Logics_NewObject(LogicsBlock* block)
{
    T* self = (T*)WAllocator_Calloc(sizeof(T));
    if (self != nullptr)
        self->block = block;
    return self;
}

// The block's constant of a name as a double, else fallback.
inline double Logics_ConstantDec(LogicsBlock* block, const char* name, double fallback)
{
    double value = fallback;
    LogicsBlock_GetConstant_WLDEC(block, name, &value);
    return value;
}
inline uint8_t Logics_ConstantBool(LogicsBlock* block, const char* name, uint8_t fallback)
{
    uint8_t value = fallback;
    LogicsBlock_GetConstant_BOOL(block, name, &value);
    return value;
}

// Installs a block type's four operations on its header.
inline void Logics_Install(LogicsBlock* block, LogicsBlock_PortFn getOutput, LogicsBlock_PortFn getInput,
                           LogicsBlock_WorkFn work, LogicsBlock_DisposeFn dispose)
{
    block->GetOutputPtr = getOutput;
    block->GetInputPtr = getInput;
    block->Work = work;
    block->Dispose = dispose;
}

// The text output and the two constants of a block whose STRING inputs
// "Input1" and "Input2" read the constants of those names while
// unconnected. 0, or -1 when memory is exhausted (the block's Dispose then
// frees what was made, with Logics_DisposeTwoTexts).
inline int Logics_InitTwoTexts(LogicsBlock* block, wString* output, wString* text1, wString* text2)
{
    const char* constant1 = "";
    const char* constant2 = "";
    LogicsBlock_GetConstant_STRING(block, "Input1", &constant1);
    LogicsBlock_GetConstant_STRING(block, "Input2", &constant2);
    if (wString_Initialize(output, 8) != 0 || wString_Initialize(text1, 8) != 0 || wString_Initialize(text2, 8) != 0 ||
        wString_Set(text1, constant1) != 0 || wString_Set(text2, constant2) != 0)
        return -1;
    return 0;
}
inline void Logics_DisposeTwoTexts(wString* output, wString* text1, wString* text2)
{
    wString_Dispose(output);
    wString_Dispose(text1);
    wString_Dispose(text2);
}

// The stored value of key; a missing file or key is logged with the code of
// LogicsBlock_GetStorageValue (-1 no file, -2 no key). NULL then.
inline json_t* Logics_StoredValue(LogicsBlock* block, const char* key)
{
    json_t* value = nullptr;
    int r = LogicsBlock_GetStorageValue(block, key, &value);
    if (r != 0) {
        wrintf("LogicsBlock_GetStorageValue: %i\r\n", r);
        return nullptr;
    }
    return value;
}

// A number constant that must stay finite (a text "nan" or "inf" reads as a
// number, and one non-finite setting poisons every sum it enters): else fallback.
inline double Logics_ConstantFinite(LogicsBlock* block, const char* name, double fallback)
{
    double value = fallback;
    LogicsBlock_GetConstant_WLDEC(block, name, &value);
    return std::isfinite(value) ? value : fallback;
}

// The stored number of key (a missing file or key logged as above); another
// type gives fallback.
inline double Logics_StoredNumber(LogicsBlock* block, const char* key, double fallback)
{
    json_t* value = Logics_StoredValue(block, key);
    return value != nullptr && jansson_is_number(value) ? jansson_number_value(value) : fallback;
}

// Stores value under key, save now clear (written at the storage interval),
// unless the stored number already equals it. The JSON library refuses a
// non-finite number, so one is never stored: the file keeps the last finite one.
inline void Logics_StoreNumber(LogicsBlock* block, const char* key, double value)
{
    if (!std::isfinite(value))
        return;
    json_t* stored = nullptr;
    if (LogicsBlock_GetStorageValue(block, key, &stored) == 0 && jansson_is_number(stored) &&
        jansson_number_value(stored) == value)
        return;
    LogicsBlock_SetStorageValue(block, key, jansson_real(value), 0);
}
