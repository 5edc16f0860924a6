#include "services/wScheduleV2.h"

#include "foundation/wrintf.h"

const char* const wScheduleV2_EventStr[wScheduleV2_Event_Count] = {
    "unknown", "itemAdded", "itemEdited", "itemActivated", "itemUnactivated", "itemEnded", "itemDeleted",
};

namespace {
wScheduleV2_EventSink g_sink = nullptr;
void* g_sinkContext = nullptr;
} // namespace

void wScheduleV2_SetEventSink(wScheduleV2_EventSink sink, void* context)
{
    g_sink = sink;
    g_sinkContext = sink != nullptr ? context : nullptr;
}

int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event)
{
    if (g_sink == nullptr) {
        const char* name = event >= 0 && event < wScheduleV2_Event_Count ? wScheduleV2_EventStr[event] : "unknown";
        wrintf("wScheduleV2_WriteEvent(%s): no event log, event not written\r\n", name);
        return -1;
    }
    return g_sink(g_sinkContext, schedule, item, event);
}
