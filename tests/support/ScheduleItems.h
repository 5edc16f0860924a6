#pragma once
// Items built from JSON text for the schedule item tests, and a sink that
// records the events the items write.
#include "Libs/JSON/JsonParser.h"
#include "services/wScheduleV2Item.h"

#include <string>
#include <utility>
#include <vector>

namespace scheduletest {

// 0/1 and the item, or the refusal with a NULL item.
inline std::pair<int, wScheduleV2Item*> Read(const std::string& text)
{
    char error[JSONPARSER_ERROR_MAX];
    struct _json_value* doc = JsonParser_Parse(text.data(), text.size(), error);
    if (doc == nullptr)
        return {-100, nullptr};
    wScheduleV2Item* item = nullptr;
    int r = wScheduleV2Item_Initialize(nullptr, doc, &item);
    JsonParser_Free(doc);
    return {r, item};
}

inline std::string Written(const wScheduleV2Item* item)
{
    wString out;
    wString_Initialize(&out, 256);
    wScheduleV2Item_Write(item, &out);
    std::string text(out.text, out.length);
    wString_Dispose(&out);
    return text;
}

struct RecordedEvent {
    wScheduleV2Item* item;
    int event;
};

class EventRecorder {
public:
    EventRecorder() { wScheduleV2_SetEventSink(Sink, this); }
    ~EventRecorder() { wScheduleV2_SetEventSink(nullptr, nullptr); }
    std::vector<int> EventsOf(const wScheduleV2Item* item) const
    {
        std::vector<int> out;
        for (const RecordedEvent& e : events)
            if (e.item == item)
                out.push_back(e.event);
        return out;
    }
    std::vector<RecordedEvent> events;

private:
    static int Sink(void* context, wScheduleV2*, wScheduleV2Item* item, int event)
    {
        static_cast<EventRecorder*>(context)->events.push_back({item, event});
        return 0;
    }
};

} // namespace scheduletest
