#pragma once
#include "wcom/wComFunc.h"
#include "wcom/wComLink.h"

#include <cstdint>

// The values that join the communication line blocks of a logic program.
// A network line is the junction between a lower wCom layer and the layer
// above it: the upper side is written by the consuming (upper) block on
// every cycle and copied by the producer into its layer's wComFuncOut; the
// lower side is written by the producer and copied by the consumer into its
// layer's wComFuncIn. An empty record is nothing: an upper side without next
// or received is never called, a lower side without getMaxSize lets nothing
// fit.

constexpr const char* LOGICS_KIND_CARRIER_LINE = "CARRIER_LINE";
constexpr const char* LOGICS_KIND_NETWORK_LINE = "NETWORK_LINE";

struct LogicsNetworkLine {
    wComFuncOut upper;   // reserved, context, next, received, spare
    wComFuncIn lower;    // reserved, context, getMaxSize
};

// A carrier line is a byte stream offered by a carrier block (serial port,
// TCP client). The consumer (wComDataLink) uses context, open, read, write
// and close; the others are filled where the carrier has them. A line whose
// read or write is empty carries nothing and is refused by its consumer.
struct LogicsCarrierLine {
    void* context;
    wComLink_ConnectFn open;            // 0 open, 2 in progress, else failed
    int (*flushRX)(void* context);
    int (*flushTX)(void* context);
    wComLink_ReadFn read;
    wComLink_WriteFn write;
    wComLink_DisconnectFn close;
    uint32_t (*getBaudRate)(void* context);
};
