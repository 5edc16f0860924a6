#pragma once
// The cloud side of the point database for tests: an update session that
// records every "value" message it is given and fires REMOVED on demand, and
// a command session that only counts.
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "foundation/WAllocator.h"
#include "virtual/VirtualManager.h"

#include <string>
#include <vector>

struct VirtualFakeSessions {
    struct Sent {
        ComMessage* message; // owned here until Remove
        std::string body;    // compact JSON
    };
    std::vector<Sent> inFlight;
    std::vector<std::string> bodies; // every body sent, in order
    int openResult = 0;
    int spawnResult = 0;
    int sendResult = 0; // non-zero: the send fails with it
    int opened = 0, closed = 0, spawned = 0, unspawned = 0;
    int token = 0;      // what the sessions point to

    void Install()
    {
        VirtualManagerSessions s{};
        s.context = this;
        s.openUpdate = [](void* c, wComSession** out) {
            auto* self = static_cast<VirtualFakeSessions*>(c);
            *out = self->openResult == 0 ? reinterpret_cast<wComSession*>(&self->token) : nullptr;
            self->opened += self->openResult == 0;
            return self->openResult;
        };
        s.closeUpdate = [](void* c, wComSession*) { static_cast<VirtualFakeSessions*>(c)->closed++; };
        s.sendValue = [](void* c, wComSession*, json_t* body, int (*cb)(void*, uint32_t, ComMessage*, ComMessage*, uint64_t),
                         void* owner, ComMessage** sent) {
            auto* self = static_cast<VirtualFakeSessions*>(c);
            if (self->sendResult != 0)
                return self->sendResult;
            ComMessage* m = nullptr;
            if (ComMessage_InitializePtr(ComMessage_Type_UnAck, 0, &m) != 0)
                return -1;
            m->content = ComMessage_Content_JSON;
            ComMessage_SetMethodString(m, "value");
            m->timeout = 0;
            m->tries = 1;
            ComMessage_SetCallback(m, cb, owner);
            char* text = jansson_dumps(body, JSON_COMPACT);
            std::string t = text != nullptr ? text : "";
            WAllocator_Free(text);
            self->inFlight.push_back({m, t});
            self->bodies.push_back(t);
            *sent = m;
            return 0;
        };
        s.removeCallbacks = [](void*, ComMessage* m, void* owner) { ComMessage_RemoveCallback(m, owner); };
        s.spawnCommand = [](void* c, VirtualManager_CommandFn, void*, wComSession** out) {
            auto* self = static_cast<VirtualFakeSessions*>(c);
            *out = self->spawnResult == 0 ? reinterpret_cast<wComSession*>(&self->token) : nullptr;
            self->spawned += self->spawnResult == 0;
            return self->spawnResult;
        };
        s.unspawnCommand = [](void* c, wComSession*) { static_cast<VirtualFakeSessions*>(c)->unspawned++; };
        VirtualManager_SetSessions(&s);
    }
    static void Uninstall() { VirtualManager_SetSessions(nullptr); }

    // The transport is done with the oldest message in flight: REMOVED, then freed.
    void RemoveOldest(uint64_t now)
    {
        if (inFlight.empty())
            return;
        Sent s = inFlight.front();
        inFlight.erase(inFlight.begin());
        ComMessage_EventCallback(s.message, ComMessage_Event_REMOVED, nullptr, now);
        ComMessage_DisposePtr(&s.message);
    }
    void RemoveAll(uint64_t now)
    {
        while (!inFlight.empty())
            RemoveOldest(now);
    }
    ~VirtualFakeSessions()
    {
        for (auto& s : inFlight)
            ComMessage_DisposePtr(&s.message);
    }
};
