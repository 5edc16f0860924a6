/*
 * Three block types share one pattern: Initialize allocates a zeroed object, reads the block's
 * constants into it, hangs captureless lambdas on the LogicsBlock and hands the object back
 * through *object. The lambdas get that object back as their first argument, so everything they
 * need, the block pointer for storage calls included, has to be a field of it. Port lookups go
 * through constant tables of kind, name and field offset. Work then reads inputs through pointers
 * and writes outputs in place, and Dispose releases what Initialize acquired.
 * LogicsTestBlocks_Register ties the type numbers to the Initialize functions.
 */
#pragma once
// Block types for the rig, the benchmark and the fuzz target, shaped like
// real ones, registered through the registry's override hook:
//   9001 TestAdd:     DEC A, B -> DEC Out = A + B; an unconnected input reads
//                     the constant of its name (default 0).
//   9002 TestLatch:   BOOL Set, Reset -> BOOL Out, STRING Text ("on"/"off");
//                     the state is kept in storage key "state", written with
//                     the save-now of constant "SaveNow"; without storage it
//                     starts from the persistent constant "Initial".
//   9003 TestCounter: DEC Count (Work calls), Pulses (calls with a pulse),
//                     LastPulse; divider from constant "Divider"; each pulse
//                     stores "count" (save now 0).
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"
#include "foundation/wString.h"
#include "logics/LogicsBlock.h"
#include "logics/LogicsPorts.h"
#include "logics/LogicsRegistry.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t LOGICS_TEST_ADD = 9001;
constexpr uint32_t LOGICS_TEST_LATCH = 9002;
constexpr uint32_t LOGICS_TEST_COUNTER = 9003;

// The inputs are pointers, null from the zeroed allocation until they are connected. Work follows
// them at each call, so it sees the value of that moment.
struct LogicsTestAdd {
    LogicsBlock* block;
    const double* a;
    const double* b;
    double out;
    double defaultA;
    double defaultB;
};

// An input entry gives the offset of a pointer field, an output entry that of the value itself.
// Kind and field type must be kept in step by hand, since offsetof drops the type.
inline constexpr LogicsPort kLogicsTestAddInputs[] = {
    {LOGICS_KIND_DEC, "A", offsetof(LogicsTestAdd, a)},
    {LOGICS_KIND_DEC, "B", offsetof(LogicsTestAdd, b)},
};
inline constexpr LogicsPort kLogicsTestAddOutputs[] = {{LOGICS_KIND_DEC, "Out", offsetof(LogicsTestAdd, out)}};

inline int LogicsTestAdd_Initialize(LogicsBlock* block, void** object)
{
    LogicsTestAdd* self = (LogicsTestAdd*)WAllocator_Calloc(sizeof(LogicsTestAdd));
    if (self == nullptr)
        return -1;
    self->block = block;
    // The results are not checked, so the zero from Calloc has to serve as the default.
    LogicsBlock_GetConstant_WLDEC(block, "A", &self->defaultA);
    LogicsBlock_GetConstant_WLDEC(block, "B", &self->defaultB);
    block->GetInputPtr = [](void* o, const char* k, const char* n, void** out) {
        return Logics_FindPort(kLogicsTestAddInputs, o, k, n, out);
    };
    block->GetOutputPtr = [](void* o, const char* k, const char* n, void** out) {
        return Logics_FindPort(kLogicsTestAddOutputs, o, k, n, out);
    };
    block->Work = [](void* o, double, int) {
        LogicsTestAdd* s = (LogicsTestAdd*)o;
        // Each input falls back on its own: with A unconnected, constant A = 2 and B wired to 3,
        // Out becomes 5.
        s->out = (s->a != nullptr ? *s->a : s->defaultA) + (s->b != nullptr ? *s->b : s->defaultB);
    };
    block->Dispose = [](void* o) { WAllocator_Free(o); };
    *object = self;
    return 0;
}

struct LogicsTestLatch {
    LogicsBlock* block;
    const uint8_t* set;
    const uint8_t* reset;
    uint8_t out;
    wString text;
    uint8_t saveNow;
};

inline constexpr LogicsPort kLogicsTestLatchInputs[] = {
    {LOGICS_KIND_BOOL, "Set", offsetof(LogicsTestLatch, set)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsTestLatch, reset)},
};
inline constexpr LogicsPort kLogicsTestLatchOutputs[] = {
    {LOGICS_KIND_BOOL, "Out", offsetof(LogicsTestLatch, out)},
    {LOGICS_KIND_STRING, "Text", offsetof(LogicsTestLatch, text)},
};

inline int LogicsTestLatch_Initialize(LogicsBlock* block, void** object)
{
    LogicsTestLatch* self = (LogicsTestLatch*)WAllocator_Calloc(sizeof(LogicsTestLatch));
    // The order of the || keeps wString_Initialize away from a null self. Both failures leave
    // through this exit with *object unwritten.
    if (self == nullptr || wString_Initialize(&self->text, 8) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    self->block = block;
    // The constant goes in first so that a stored boolean can replace it below. A stored value of
    // another JSON type is ignored and the constant stands.
    LogicsBlock_GetConstant_BOOL(block, "Initial", &self->out);
    LogicsBlock_GetConstant_BOOL(block, "SaveNow", &self->saveNow);
    json_t* stored = nullptr;
    if (LogicsBlock_GetStorageValue(block, "state", &stored) == 0 && jansson_is_boolean(stored))
        self->out = jansson_is_true(stored) ? 1 : 0;
    // Work rewrites the text only when the state changes, so it must match the starting state
    // here.
    wString_Set(&self->text, self->out ? "on" : "off");
    block->GetInputPtr = [](void* o, const char* k, const char* n, void** out) {
        return Logics_FindPort(kLogicsTestLatchInputs, o, k, n, out);
    };
    block->GetOutputPtr = [](void* o, const char* k, const char* n, void** out) {
        return Logics_FindPort(kLogicsTestLatchOutputs, o, k, n, out);
    };
    block->Work = [](void* o, double, int) {
        LogicsTestLatch* s = (LogicsTestLatch*)o;
        uint8_t next = s->out;
        // Only a byte of exactly 1 counts; 2 would be ignored.
        if (s->set != nullptr && *s->set == 1)
            next = 1;
        // Reset is tested last and so wins: with Set and Reset both 1, a latch that is on goes
        // off, and one that is off stays off.
        if (s->reset != nullptr && *s->reset == 1)
            next = 0;
        // Out, Text and storage move together, and only on a change. A Set held at 1 for ten calls
        // gives one storage write, not ten.
        if (next != s->out) {
            s->out = next;
            wString_Set(&s->text, next ? "on" : "off");
            LogicsBlock_SetStorageValue(s->block, "state", jansson_boolean(next != 0), s->saveNow);
        }
    };
    block->Dispose = [](void* o) {
        // The text lives inside the object, so it is disposed of before the memory around it goes.
        wString_Dispose(&((LogicsTestLatch*)o)->text);
        WAllocator_Free(o);
    };
    *object = self;
    return 0;
}

struct LogicsTestCounter {
    LogicsBlock* block;
    double count;
    double pulses;
    double lastPulse;
};

inline constexpr LogicsPort kLogicsTestCounterOutputs[] = {
    {LOGICS_KIND_DEC, "Count", offsetof(LogicsTestCounter, count)},
    {LOGICS_KIND_DEC, "Pulses", offsetof(LogicsTestCounter, pulses)},
    {LOGICS_KIND_DEC, "LastPulse", offsetof(LogicsTestCounter, lastPulse)},
};

inline int LogicsTestCounter_Initialize(LogicsBlock* block, void** object)
{
    LogicsTestCounter* self = (LogicsTestCounter*)WAllocator_Calloc(sizeof(LogicsTestCounter));
    if (self == nullptr)
        return -1;
    self->block = block;
    uint32_t divider = 0;
    LogicsBlock_GetConstant_ENUM(block, "Divider", &divider);
    // The limit is applied while the value is still unsigned: 5000 becomes 1000, and 4000000000
    // does too instead of turning negative in the cast. Zero passes through unchanged.
    block->divider = (int32_t)(divider > 1000 ? 1000 : divider);
    block->GetOutputPtr = [](void* o, const char* k, const char* n, void** out) {
        return Logics_FindPort(kLogicsTestCounterOutputs, o, k, n, out);
    };
    block->Work = [](void* o, double, int pulse) {
        LogicsTestCounter* s = (LogicsTestCounter*)o;
        s->count += 1;
        // A negative pulse means a call without one, while pulse 0 counts. Calls with -1, 0, -1, 3
        // end with Count 4, Pulses 2 and LastPulse 3.
        if (pulse >= 0) {
            s->pulses += 1;
            s->lastPulse = pulse;
            // The stored number is Count, not Pulses: the calls above store 2, then 4. Initialize
            // does not read it back, so a new object counts from 0.
            LogicsBlock_SetStorageValue(s->block, "count", jansson_real(s->count), 0);
        }
    };
    block->Dispose = [](void* o) { WAllocator_Free(o); };
    *object = self;
    return 0;
}

// Call this before building blocks of these types, as nothing else here makes their numbers known
// to the registry.
inline void LogicsTestBlocks_Register()
{
    LogicsRegistry_SetOverride(LOGICS_TEST_ADD, "TestAdd", LogicsTestAdd_Initialize);
    LogicsRegistry_SetOverride(LOGICS_TEST_LATCH, "TestLatch", LogicsTestLatch_Initialize);
    LogicsRegistry_SetOverride(LOGICS_TEST_COUNTER, "TestCounter", LogicsTestCounter_Initialize);
}
