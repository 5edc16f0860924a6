// The "Curve" of an AnalogScaler block is a text the user types in the
// cloud's editor. The bytes are such a text: whatever they hold, the points
// read are finite and strictly ascending in x, and clearing them leaves
// nothing allocated.
#include "FuzzSupport.h"
#include "foundation/LeakTracker.h"
#include "foundation/LinkedList.h"
#include "logics/LogicsAnalogScaler.h"

#include <cmath>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The block reads the constant as a C text: it ends at a NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const LeakTrackerCounters* counters = LeakTracker_GetCounters();
    int32_t allocs = counters->totalAllocCalls;
    int32_t frees = counters->totalFreeCalls;
    LinkedList points;
    LinkedList_Initialize(&points);
    int r = Logics_AnalogScaler_Parse(&points, text.c_str());
    Fuzz_Check(r == 0 || r == 1);
    Fuzz_Check(r == 1 || points.count > 0);
    const LogicsAnalogScalerPoint* previous = nullptr;
    int32_t count = 0;
    for (LinkedListNode* node = LinkedList_GetFirstNode(&points); node != nullptr; node = node->next) {
        const LogicsAnalogScalerPoint* p = (const LogicsAnalogScalerPoint*)node->item;
        Fuzz_Check(std::isfinite(p->x) && std::isfinite(p->y));
        Fuzz_Check(previous == nullptr || previous->x < p->x);
        previous = p;
        count++;
    }
    Fuzz_Check(count == points.count);
    Logics_AnalogScaler_Clear(&points);
    Fuzz_Check(points.count == 0 && LinkedList_GetFirstNode(&points) == nullptr);
    LinkedList_Dispose(&points);
    Fuzz_Check(counters->totalAllocCalls - allocs == counters->totalFreeCalls - frees);
    return 0;
}
