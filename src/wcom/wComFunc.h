#pragma once
#include <cstdint>

struct ComMessage;

// The two function records that join the layers of a wCom stack (link,
// network, transport, device, session, bus). A layer holds a wComFuncOut of
// the layer above it and a wComFuncIn of the layer below; no layer includes
// the one above, so each is tested on its own with records of the test's.

// What a lower layer holds of the layer above.
struct wComFuncOut {
    uint32_t reserved;   // no layer reads it
    void* context;
    // 1 when it wrote a message to send into message, else 0.
    int (*next)(void* context, ComMessage* message, uint64_t now);
    // 1 when it handled the message, else 0 (or a negative parse error).
    int (*received)(void* context, ComMessage* message, uint64_t now);
    void* spare;
};

// What an upper layer holds of the layer below.
struct wComFuncIn {
    uint32_t reserved;   // no layer reads it
    void* context;
    // The largest body the lower layer can carry for this message.
    int (*getMaxSize)(void* context, ComMessage* message);
};
