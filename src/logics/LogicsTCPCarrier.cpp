/*
 * Wraps a TCP client in a table of callbacks that a consumer fetches through the "Carrier" port
 * and calls itself. Initialize creates the client and fills the table, and Work does nothing, so
 * connects, reads and writes run inside the consumer's calls. The callbacks share one flag that is
 * set by a failed connect or read and cleared by moved bytes, and only its changes are logged. The
 * table points back into this object, so it must not be used after Dispose.
 */
#include "logics/LogicsTCPCarrier.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsLines.h"
#include "net/TCPClient.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

struct LogicsTCPCarrier {
    LogicsBlock* block;
    LogicsCarrierLine carrier;
    uint8_t error;   // directly behind the line
    wString address;
    double port;
    TCPClient* client;
    uint8_t failing;   // a failure of this streak was logged; the next success is logged too
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsTCPCarrier, carrier)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsTCPCarrier, error)},
};

// Three refused connects in a row give one log line, since the flag stays set until bytes move.
static void LogicsTCPCarrier_Failed(LogicsTCPCarrier* self, int result, int error)
{
    if (!self->failing)
        wrintf("LogicsTCPCarrier: Failed to connect to %s:%u! Errorcode: %i (%s)\r\n", self->address.text,
               (unsigned)self->client->port, result, strerror(error));
    self->failing = 1;
}

// A connection counts as open once bytes moved over it: a connect to a
// dotted address gives 0 at once, and a refusal shows on the first read.
static void LogicsTCPCarrier_Moved(LogicsTCPCarrier* self)
{
    if (self->failing)
        wrintf("LogicsTCPCarrier: Connected to %s:%u\r\n", self->address.text, (unsigned)self->client->port);
    self->failing = 0;
}

static int LogicsTCPCarrier_Connect(void* context)
{
    LogicsTCPCarrier* self = (LogicsTCPCarrier*)context;
    // Cleared first, so that a nonzero errno afterwards belongs to this attempt; a failure that
    // leaves it 0 is logged as EHOSTUNREACH.
    errno = 0;
    int r = TCPClient_Connect(self->client, SystemMonotonicMS(nullptr));
    // Results 0 and 2 both pass without a log entry, and neither ends a streak of failures.
    if (r != 0 && r != 2)
        LogicsTCPCarrier_Failed(self, r, errno != 0 ? errno : EHOSTUNREACH);
    return r;
}

static int LogicsTCPCarrier_Read(void* context, uint8_t* buffer, uint32_t capacity)
{
    LogicsTCPCarrier* self = (LogicsTCPCarrier*)context;
    int n = TCPClient_Read(self->client, buffer, capacity);
    // A result of 0 leaves the streak as it is. A negative one counts as a failure only if the
    // client still has its socket after the read.
    if (n > 0)
        LogicsTCPCarrier_Moved(self);
    else if (n < 0 && self->client->socket != nullptr)
        LogicsTCPCarrier_Failed(self, n, errno);
    return n;
}

static int LogicsTCPCarrier_Write(void* context, const uint8_t* bytes, uint32_t count)
{
    LogicsTCPCarrier* self = (LogicsTCPCarrier*)context;
    int n = TCPClient_Write(self->client, bytes, count);
    // A failed write is only handed back to the caller; it neither logs nor starts a streak.
    if (n > 0)
        LogicsTCPCarrier_Moved(self);
    return n;
}

static void LogicsTCPCarrier_Disconnect(void* context)
{
    TCPClient_Disconnect(((LogicsTCPCarrier*)context)->client);
}

int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** object)
{
    LogicsTCPCarrier* self = Logics_NewObject<LogicsTCPCarrier>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->address, 8) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    Logics_Install(block, Logics_TCPCarrier_GetOutputPtr, Logics_TCPCarrier_GetInputPtr, Logics_TCPCarrier_Work,
                   Logics_TCPCarrier_Dispose);
    *object = self;
    const char* address = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Address", &address) != 0 && address != nullptr)
        wString_Set(&self->address, address);
    self->port = Logics_ConstantDec(block, "Port", 80.0);
    // Only the low 16 bits are kept, so 65616 becomes 80.
    uint16_t port = (uint16_t)(Memory_DoubleToUInt64(self->port, UINT64_MAX) & 0xFFFF);
    if (TCPClient_InitializePtr(self->address.text, port, &self->client) != 0) {
        // The line stays empty: its consumer refuses a line without read and write.
        self->error = 1;
        // Still a success, so the block stays installed and "Error" can be read.
        return 0;
    }
    // The context is the block object, so that a streak of failures is
    // logged once; every operation works on its client.
    self->carrier = LogicsCarrierLine{self,    LogicsTCPCarrier_Connect,    nullptr, nullptr,
                                      LogicsTCPCarrier_Read, LogicsTCPCarrier_Write, LogicsTCPCarrier_Disconnect,
                                      nullptr};
    return 0;
}

int Logics_TCPCarrier_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_TCPCarrier_GetInputPtr(void*, const char*, const char*, void**)
{
    return 0;
}

void Logics_TCPCarrier_Work(void*, double, int) {}

void Logics_TCPCarrier_Dispose(void* object)
{
    LogicsTCPCarrier* self = (LogicsTCPCarrier*)object;
    TCPClient_DisposePtr(&self->client);
    wString_Dispose(&self->address);
    WAllocator_Free(self);
}
