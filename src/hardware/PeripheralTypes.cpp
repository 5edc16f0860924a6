/*
 * Gives each peripheral type that has parameters its object and its stored block, and gathers the
 * operations in five tables indexed by type. A caller picks an entry by type and passes an untyped
 * object; the _Function_ wrapper casts it back and hands on to the typed function, which leans on
 * the shared templates and block helpers above it. Init has to succeed before Read, Write or Work
 * can be given an object, and Dispose ends its life. Reading overwrites the fields of the live
 * object, so the same object can be filled from more than one block in turn.
 */
#include "hardware/PeripheralTypes.h"

#include "foundation/Buffer.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

namespace {

// Shared by the reader and the writers of all the types, so raising it changes every block format
// at once and makes ReadVersion refuse blocks stored with 1.
constexpr uint8_t BLOCK_VERSION = 1;

// The life cycle every type module shares; only the fields differ.
template <typename T> int Zero(T* object, Peripheral* peripheral)
{
    if (object == nullptr)
        return -1;
    // T has to stay plain data: a member with a constructor or a virtual table would be
    // overwritten here.
    memset(object, 0, sizeof *object);
    // Must follow the memset, which would wipe it. The pointer is a link back to the owner of the
    // object and is not owned by it.
    object->peripheral = peripheral;
    return 0;
}

// Allocates and zeroes an object of any module. The caller's slot is written as the last step, so
// on a failure it keeps what it held; the name serves the log line alone.
template <typename T> int Make(Peripheral* peripheral, T** out, const char* name)
{
    // Tested before the allocation, so this exit has nothing to free.
    if (out == nullptr)
        return -2;
    T* object = (T*)WAllocator_Alloc(sizeof(T));
    if (object == nullptr)
        return -1;
    int r = Zero(object, peripheral);
    // Whatever code Zero gives, the caller gets -2, because -1 already means no memory here; the
    // original code goes to the log.
    if (r != 0) {
        wrintf("Hardware: %s_InitializePtr: %i\r\n", name, r);
        WAllocator_Free(object);
        return -2;
    }
    *out = object;
    return 0;
}

// Accepts a null slot and an empty one, and empties the slot after freeing, so a second call does
// nothing. No destructor runs, which is enough while the objects are plain data.
template <typename T> void Free(T** object)
{
    if (object == nullptr || *object == nullptr)
        return;
    WAllocator_Free(*object);
    *object = nullptr;
}

// 0 version 1 read; -1 missing; -2 another version.
int ReadVersion(Buffer* buffer)
{
    uint8_t version = 0;
    // The null test comes first and keeps the read from being called without a buffer. A missing
    // buffer and an empty one both give -1.
    if (buffer == nullptr || Buffer_ReadUInt8(buffer, &version) != 0)
        return -1;
    // The version byte has been consumed by now, so on 0 the buffer stands at the first field.
    return version == BLOCK_VERSION ? 0 : -2;
}

// Mode and four u64, each read only while the buffer holds it.
int ReadDigital(uint8_t* mode, uint64_t parameters[4], Buffer* buffer)
{
    int r = ReadVersion(buffer);
    if (r != 0)
        return r;
    // A block that ends after its version byte counts as read: the result is 0, not an error.
    if (Buffer_ReadUInt8(buffer, mode) != 0)
        return 0;
    // Stops at the first value that is missing. A block of 18 bytes (version, mode, two u64) fills
    // parameters[0] and [1], fails at [2] and does not try [3]; the result is still 0.
    for (int i = 0; i < 4; i++)
        if (Buffer_ReadUInt64(buffer, &parameters[i]) != 0)
            return 0;
    return 0;
}

// Appends 1 + 1 + 4 * 8 = 34 bytes when everything fits.
int WriteDigital(uint8_t mode, const uint64_t parameters[4], Buffer* buffer)
{
    int r = Buffer_AddUInt8(buffer, BLOCK_VERSION) | Buffer_AddUInt8(buffer, mode);
    // The results are ORed together, so one failed append is enough for -1. The loop does not stop
    // at a failure, so after -1 the buffer may hold part of a block and should not be used as a
    // whole one.
    for (int i = 0; i < 4; i++)
        r |= Buffer_AddUInt64(buffer, parameters[i]);
    return r == 0 ? 0 : -1;
}

// Expects the version to be read already and words to have room for count entries. Running out of
// data ends the loop with 0, so short blocks pass as in ReadDigital.
int ReadWords(uint32_t* words, int count, Buffer* buffer)
{
    for (int i = 0; i < count; i++)
        if (Buffer_ReadUInt32(buffer, &words[i]) != 0)
            return 0;
    return 0;
}

// Counterpart of ReadWords: appends count * 4 bytes and leaves the version byte to the caller. A
// failure in any word gives -1.
int WriteWords(const uint32_t* words, int count, Buffer* buffer)
{
    int r = 0;
    for (int i = 0; i < count; i++)
        r |= Buffer_AddUInt32(buffer, words[i]);
    return r == 0 ? 0 : -1;
}

} // namespace

// ---- DigitalInput ------------------------------------------------------------

int Peripheral_DigitalInput_Initialize(Peripheral_DigitalInput* o, Peripheral* p) { return Zero(o, p); }
int Peripheral_DigitalInput_InitializePtr(Peripheral* p, Peripheral_DigitalInput** out)
{
    return Make(p, out, "Peripheral_DigitalInput");
}
// The type has no periodic step, and 0 tells the caller that nothing failed.
int Peripheral_DigitalInput_Work(Peripheral_DigitalInput*, uint64_t) { return 0; }
// The object holds nothing to release: its peripheral pointer is a link back and must not be freed
// from here.
void Peripheral_DigitalInput_Dispose(Peripheral_DigitalInput*) {}
void Peripheral_DigitalInput_DisposePtr(Peripheral_DigitalInput** o)
{
    // Guards the dereference, not the object: *o may be null when the slot is empty, so a Dispose
    // that gains a body has to accept null.
    if (o != nullptr)
        Peripheral_DigitalInput_Dispose(*o);
    Free(o);
}
int Peripheral_DigitalInput_Function_Init(Peripheral* p, void** out)
{
    return Peripheral_DigitalInput_InitializePtr(p, (Peripheral_DigitalInput**)out);
}
// The object must be one made by this type's Init; the cast cannot check that.
int Peripheral_DigitalInput_Function_Read(void* o, Buffer* b)
{
    Peripheral_DigitalInput* d = (Peripheral_DigitalInput*)o;
    // Fields that a short block does not reach are not reset first. On a fresh object they are
    // zero, on a used one they are left from before.
    return ReadDigital(&d->mode, d->parameters, b);
}
int Peripheral_DigitalInput_Function_Write(void* o, Buffer* b)
{
    Peripheral_DigitalInput* d = (Peripheral_DigitalInput*)o;
    return WriteDigital(d->mode, d->parameters, b);
}
int Peripheral_DigitalInput_Function_Work(void* o, uint64_t now)
{
    return Peripheral_DigitalInput_Work((Peripheral_DigitalInput*)o, now);
}
void Peripheral_DigitalInput_Function_Dispose(void** o) { Peripheral_DigitalInput_DisposePtr((Peripheral_DigitalInput**)o); }

// ---- DigitalOutput -----------------------------------------------------------

int Peripheral_DigitalOutput_Initialize(Peripheral_DigitalOutput* o, Peripheral* p) { return Zero(o, p); }
int Peripheral_DigitalOutput_InitializePtr(Peripheral* p, Peripheral_DigitalOutput** out)
{
    return Make(p, out, "Peripheral_DigitalOutput");
}
int Peripheral_DigitalOutput_Work(Peripheral_DigitalOutput*, uint64_t) { return 0; }
void Peripheral_DigitalOutput_Dispose(Peripheral_DigitalOutput*) {}
void Peripheral_DigitalOutput_DisposePtr(Peripheral_DigitalOutput** o)
{
    if (o != nullptr)
        Peripheral_DigitalOutput_Dispose(*o);
    Free(o);
}
int Peripheral_DigitalOutput_Function_Init(Peripheral* p, void** out)
{
    return Peripheral_DigitalOutput_InitializePtr(p, (Peripheral_DigitalOutput**)out);
}
// Field for field the same block as DigitalInput, so the bytes do not tell the two types apart;
// the type has to come from outside the block.
int Peripheral_DigitalOutput_Function_Read(void* o, Buffer* b)
{
    Peripheral_DigitalOutput* d = (Peripheral_DigitalOutput*)o;
    return ReadDigital(&d->mode, d->parameters, b);
}
int Peripheral_DigitalOutput_Function_Write(void* o, Buffer* b)
{
    Peripheral_DigitalOutput* d = (Peripheral_DigitalOutput*)o;
    return WriteDigital(d->mode, d->parameters, b);
}
int Peripheral_DigitalOutput_Function_Work(void* o, uint64_t now)
{
    return Peripheral_DigitalOutput_Work((Peripheral_DigitalOutput*)o, now);
}
void Peripheral_DigitalOutput_Function_Dispose(void** o)
{
    Peripheral_DigitalOutput_DisposePtr((Peripheral_DigitalOutput**)o);
}

// ---- AnalogInput -------------------------------------------------------------

int Peripheral_AnalogInput_Initialize(Peripheral_AnalogInput* o, Peripheral* p) { return Zero(o, p); }
int Peripheral_AnalogInput_InitializePtr(Peripheral* p, Peripheral_AnalogInput** out)
{
    return Make(p, out, "Peripheral_AnalogInput");
}
int Peripheral_AnalogInput_Work(Peripheral_AnalogInput*, uint64_t) { return 0; }
void Peripheral_AnalogInput_Dispose(Peripheral_AnalogInput*) {}
void Peripheral_AnalogInput_DisposePtr(Peripheral_AnalogInput** o)
{
    if (o != nullptr)
        Peripheral_AnalogInput_Dispose(*o);
    Free(o);
}
int Peripheral_AnalogInput_Function_Init(Peripheral* p, void** out)
{
    return Peripheral_AnalogInput_InitializePtr(p, (Peripheral_AnalogInput**)out);
}
int Peripheral_AnalogInput_Function_Read(void* o, Buffer* b)
{
    Peripheral_AnalogInput* a = (Peripheral_AnalogInput*)o;
    int r = ReadVersion(b);
    // Passes -1 and -2 on unchanged, so the caller can tell a missing version from a different
    // one.
    if (r != 0)
        return r;
    if (Buffer_ReadUInt8(b, &a->measurementType) != 0)
        return 0;
    return ReadWords(a->parameters, 3, b);
}
int Peripheral_AnalogInput_Function_Write(void* o, Buffer* b)
{
    Peripheral_AnalogInput* a = (Peripheral_AnalogInput*)o;
    if ((Buffer_AddUInt8(b, BLOCK_VERSION) | Buffer_AddUInt8(b, a->measurementType)) != 0)
        return -1;
    // Reached once the two leading bytes fit: 2 + 3 * 4 = 14 bytes in all.
    return WriteWords(a->parameters, 3, b);
}
int Peripheral_AnalogInput_Function_Work(void* o, uint64_t now)
{
    return Peripheral_AnalogInput_Work((Peripheral_AnalogInput*)o, now);
}
void Peripheral_AnalogInput_Function_Dispose(void** o) { Peripheral_AnalogInput_DisposePtr((Peripheral_AnalogInput**)o); }

// ---- AnalogOutput ------------------------------------------------------------

int Peripheral_AnalogOutput_Initialize(Peripheral_AnalogOutput* o, Peripheral* p) { return Zero(o, p); }
int Peripheral_AnalogOutput_InitializePtr(Peripheral* p, Peripheral_AnalogOutput** out)
{
    return Make(p, out, "Peripheral_AnalogOutput");
}
int Peripheral_AnalogOutput_Work(Peripheral_AnalogOutput*, uint64_t) { return 0; }
void Peripheral_AnalogOutput_Dispose(Peripheral_AnalogOutput*) {}
void Peripheral_AnalogOutput_DisposePtr(Peripheral_AnalogOutput** o)
{
    if (o != nullptr)
        Peripheral_AnalogOutput_Dispose(*o);
    Free(o);
}
int Peripheral_AnalogOutput_Function_Init(Peripheral* p, void** out)
{
    return Peripheral_AnalogOutput_InitializePtr(p, (Peripheral_AnalogOutput**)out);
}
// There is no byte between the version and the words, unlike AnalogInput, so the words start at
// offset 1 instead of 2 and the two analog blocks cannot be exchanged.
int Peripheral_AnalogOutput_Function_Read(void* o, Buffer* b)
{
    int r = ReadVersion(b);
    if (r != 0)
        return r;
    return ReadWords(((Peripheral_AnalogOutput*)o)->parameters, 3, b);
}
int Peripheral_AnalogOutput_Function_Write(void* o, Buffer* b)
{
    // Without room for the version no word is appended.
    if (Buffer_AddUInt8(b, BLOCK_VERSION) != 0)
        return -1;
    return WriteWords(((Peripheral_AnalogOutput*)o)->parameters, 3, b);
}
int Peripheral_AnalogOutput_Function_Work(void* o, uint64_t now)
{
    return Peripheral_AnalogOutput_Work((Peripheral_AnalogOutput*)o, now);
}
void Peripheral_AnalogOutput_Function_Dispose(void** o)
{
    Peripheral_AnalogOutput_DisposePtr((Peripheral_AnalogOutput**)o);
}

// ---- RGB ---------------------------------------------------------------------

int Peripheral_RGB_Initialize(Peripheral_RGB* o, Peripheral* p) { return Zero(o, p); }
int Peripheral_RGB_InitializePtr(Peripheral* p, Peripheral_RGB** out) { return Make(p, out, "Peripheral_RGB"); }
int Peripheral_RGB_Work(Peripheral_RGB*, uint64_t) { return 0; }
void Peripheral_RGB_Dispose(Peripheral_RGB*) {}
void Peripheral_RGB_DisposePtr(Peripheral_RGB** o)
{
    if (o != nullptr)
        Peripheral_RGB_Dispose(*o);
    Free(o);
}
int Peripheral_RGB_Function_Init(Peripheral* p, void** out) { return Peripheral_RGB_InitializePtr(p, (Peripheral_RGB**)out); }
// Has no fields to fill, so the object is ignored. Both failures of ReadVersion, -1 and -2, become
// -1.
int Peripheral_RGB_Function_Read(void*, Buffer* b) { return ReadVersion(b) == 0 ? 0 : -1; }
// The version byte is written even though nothing follows it, because the reader answers an empty
// block with -1.
int Peripheral_RGB_Function_Write(void*, Buffer* b) { return Buffer_AddUInt8(b, BLOCK_VERSION) == 0 ? 0 : -1; }
int Peripheral_RGB_Function_Work(void* o, uint64_t now) { return Peripheral_RGB_Work((Peripheral_RGB*)o, now); }
void Peripheral_RGB_Function_Dispose(void** o) { Peripheral_RGB_DisposePtr((Peripheral_RGB**)o); }

// ---- RTC ---------------------------------------------------------------------

int Peripheral_RTC_Initialize(Peripheral_RTC* o, Peripheral* p) { return Zero(o, p); }
int Peripheral_RTC_InitializePtr(Peripheral* p, Peripheral_RTC** out) { return Make(p, out, "Peripheral_RTC"); }
int Peripheral_RTC_Work(Peripheral_RTC*, uint64_t) { return 0; }
void Peripheral_RTC_Dispose(Peripheral_RTC*) {}
void Peripheral_RTC_DisposePtr(Peripheral_RTC** o)
{
    if (o != nullptr)
        Peripheral_RTC_Dispose(*o);
    Free(o);
}
int Peripheral_RTC_Function_Init(Peripheral* p, void** out) { return Peripheral_RTC_InitializePtr(p, (Peripheral_RTC**)out); }
int Peripheral_RTC_Function_Read(void* o, Buffer* b)
{
    if (ReadVersion(b) != 0)
        return -1;
    // The result is dropped on purpose of the short-block rule: a block with just its version is
    // accepted.
    Buffer_ReadUInt16(b, &((Peripheral_RTC*)o)->parameter);
    return 0;
}
int Peripheral_RTC_Function_Write(void* o, Buffer* b)
{
    // One byte and one u16 make 3 bytes; a failure of either append gives -1.
    return (Buffer_AddUInt8(b, BLOCK_VERSION) | Buffer_AddUInt16(b, ((Peripheral_RTC*)o)->parameter)) == 0 ? 0 : -1;
}
int Peripheral_RTC_Function_Work(void* o, uint64_t now) { return Peripheral_RTC_Work((Peripheral_RTC*)o, now); }
void Peripheral_RTC_Function_Dispose(void** o) { Peripheral_RTC_DisposePtr((Peripheral_RTC**)o); }

// ---- Tables --------------------------------------------------------------------

const Peripheral_InitFn Peripheral_Functions_Init[PERIPHERAL_TYPE_COUNT] = {
    nullptr, nullptr, Peripheral_DigitalInput_Function_Init, Peripheral_DigitalOutput_Function_Init, nullptr,
    Peripheral_AnalogInput_Function_Init, Peripheral_AnalogOutput_Function_Init, nullptr, nullptr,
    Peripheral_RGB_Function_Init, Peripheral_RTC_Function_Init,
};
// Entries are placed by position, so their order must follow the type numbers. Types 0, 1, 4, 7
// and 8 are null here and in the other four tables, and a caller has to test the entry before
// calling it.
const Peripheral_ReadFn Peripheral_Functions_Read[PERIPHERAL_TYPE_COUNT] = {
    nullptr, nullptr, Peripheral_DigitalInput_Function_Read, Peripheral_DigitalOutput_Function_Read, nullptr,
    Peripheral_AnalogInput_Function_Read, Peripheral_AnalogOutput_Function_Read, nullptr, nullptr,
    Peripheral_RGB_Function_Read, Peripheral_RTC_Function_Read,
};
// A new type needs its entry at the same index in all five tables. An entry left off the end
// compiles and becomes null.
const Peripheral_WriteFn Peripheral_Functions_Write[PERIPHERAL_TYPE_COUNT] = {
    nullptr, nullptr, Peripheral_DigitalInput_Function_Write, Peripheral_DigitalOutput_Function_Write, nullptr,
    Peripheral_AnalogInput_Function_Write, Peripheral_AnalogOutput_Function_Write, nullptr, nullptr,
    Peripheral_RGB_Function_Write, Peripheral_RTC_Function_Write,
};
const Peripheral_WorkFn Peripheral_Functions_Work[PERIPHERAL_TYPE_COUNT] = {
    nullptr, nullptr, Peripheral_DigitalInput_Function_Work, Peripheral_DigitalOutput_Function_Work, nullptr,
    Peripheral_AnalogInput_Function_Work, Peripheral_AnalogOutput_Function_Work, nullptr, nullptr,
    Peripheral_RGB_Function_Work, Peripheral_RTC_Function_Work,
};
// Index this with the type that made the object, which the peripheral keeps as parametersType,
// since the type in its record may differ from it.
const Peripheral_DisposeFn Peripheral_Functions_Dispose[PERIPHERAL_TYPE_COUNT] = {
    nullptr, nullptr, Peripheral_DigitalInput_Function_Dispose, Peripheral_DigitalOutput_Function_Dispose, nullptr,
    Peripheral_AnalogInput_Function_Dispose, Peripheral_AnalogOutput_Function_Dispose, nullptr, nullptr,
    Peripheral_RGB_Function_Dispose, Peripheral_RTC_Function_Dispose,
};
