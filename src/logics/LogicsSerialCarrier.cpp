/*
 * Wraps a serial port in a table of function pointers that another block can drive. Initialize
 * reads the port settings, prepares the Serial and fills the carrier line with the block object as
 * context and the static functions below. After that the control comes through the line: its user
 * opens, flushes, reads, writes and closes, and each function passes the call on to the Serial
 * inside the object. Work does nothing, and Dispose releases the Serial together with the rest.
 */
#include "logics/LogicsSerialCarrier.h"

#include "devices/Serial.h"
#include "foundation/Memory.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsLines.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

struct LogicsSerialCarrier {
    LogicsBlock* block;
    // Its context points back at the enclosing object, so the object has to stay at its address
    // for as long as the line is in use.
    LogicsCarrierLine carrier;
    wString port;
    double baud;
    uint8_t parity;
    double stopBits;
    double dataBits;
    Serial serial;
    uint8_t failing;   // the open failed and was logged; the next success is logged too
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsSerialCarrier, carrier)},
};

static int LogicsSerialCarrier_Open(void* context)
{
    LogicsSerialCarrier* self = (LogicsSerialCarrier*)context;
    int r = Serial_Open(&self->serial);
    // Saved directly after the open, before another call can overwrite errno.
    int error = errno;
    if (r != 0) {
        // Repeated attempts on a missing device would otherwise fill the log. The sequence fail,
        // fail, success, fail logs the first failure, the success and the last failure.
        if (!self->failing)
            wrintf("LogicsSerialCarrier: Failed to open \"%s\"! Errorcode: %i (%s)\r\n", self->port.text, r,
                   strerror(error));
        self->failing = 1;
        // The result goes back unchanged, so the user of the line sees the same code that was
        // logged.
        return r;
    }
    if (self->failing)
        wrintf("LogicsSerialCarrier: \"%s\" is open\r\n", self->port.text);
    self->failing = 0;
    return 0;
}

// This and the functions down to the baud rate only take the Serial out of the context; what they
// return is the Serial function's own result.
static int LogicsSerialCarrier_FlushRX(void* context)
{
    return Serial_FlushRX(&((LogicsSerialCarrier*)context)->serial);
}

static int LogicsSerialCarrier_FlushTX(void* context)
{
    return Serial_FlushTX(&((LogicsSerialCarrier*)context)->serial);
}

static int LogicsSerialCarrier_Read(void* context, uint8_t* buffer, uint32_t capacity)
{
    return Serial_Read(&((LogicsSerialCarrier*)context)->serial, buffer, capacity);
}

static int LogicsSerialCarrier_Write(void* context, const uint8_t* bytes, uint32_t count)
{
    return Serial_Write(&((LogicsSerialCarrier*)context)->serial, bytes, count);
}

static void LogicsSerialCarrier_Close(void* context)
{
    Serial_Close(&((LogicsSerialCarrier*)context)->serial);
}

static uint32_t LogicsSerialCarrier_GetBaudRate(void* context)
{
    return Serial_GetBaudRate(&((LogicsSerialCarrier*)context)->serial);
}

// The limit is applied before the narrowing: a plain cast to a byte could turn 264 into 8, while
// this gives 255.
static uint8_t LogicsSerialCarrier_Byte(double value)
{
    return (uint8_t)Memory_DoubleToUInt64(value, UINT8_MAX);
}

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** object)
{
    LogicsSerialCarrier* self = Logics_NewObject<LogicsSerialCarrier>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->port, 8) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    const char* port = nullptr;
    // A missing "Port" constant is no error and leaves the path empty; only a failed copy of a
    // given path ends the initialization.
    if (LogicsBlock_GetConstant_STRING(block, "Port", &port) != 0 && port != nullptr &&
        wString_Set(&self->port, port) != 0) {
        wString_Dispose(&self->port);
        WAllocator_Free(self);
        return -1;
    }
    self->baud = Logics_ConstantDec(block, "Baud", 115200.0);
    self->parity = Logics_ConstantBool(block, "Parity", 0);
    self->stopBits = Logics_ConstantDec(block, "StopBits", 1.0);
    self->dataBits = Logics_ConstantDec(block, "DataBits", 8.0);
    // The numeric constants arrive as doubles and are limited to the width of their parameter
    // here. Parity is a mere yes or no, passed as a character.
    if (Serial_Initialize(&self->serial, self->port.text, (uint32_t)Memory_DoubleToUInt64(self->baud, UINT32_MAX),
                          self->parity ? 'y' : 'n', LogicsSerialCarrier_Byte(self->dataBits),
                          LogicsSerialCarrier_Byte(self->stopBits)) != 0) {
        // Each failure path undoes just the steps that succeeded before it; here that is the
        // string and the object, not the Serial.
        wString_Dispose(&self->port);
        WAllocator_Free(self);
        return -1;
    }
    // The context is the block object, so that the open can tell a streak
    // of failures from its end; every operation works on its Serial.
    self->carrier = LogicsCarrierLine{self,
                                      LogicsSerialCarrier_Open,
                                      LogicsSerialCarrier_FlushRX,
                                      LogicsSerialCarrier_FlushTX,
                                      LogicsSerialCarrier_Read,
                                      LogicsSerialCarrier_Write,
                                      LogicsSerialCarrier_Close,
                                      LogicsSerialCarrier_GetBaudRate};
    Logics_Install(block, Logics_SerialCarrier_GetOutputPtr, Logics_SerialCarrier_GetInputPtr,
                   Logics_SerialCarrier_Work, Logics_SerialCarrier_Dispose);
    *object = self;
    return 0;
}

int Logics_SerialCarrier_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// The block has no input ports, so no name is ever found.
int Logics_SerialCarrier_GetInputPtr(void*, const char*, const char*, void**)
{
    return 0;
}

void Logics_SerialCarrier_Work(void*, double, int) {}

void Logics_SerialCarrier_Dispose(void* object)
{
    LogicsSerialCarrier* self = (LogicsSerialCarrier*)object;
    // The Serial and the string are parts of the object, so its memory goes last.
    Serial_Dispose(&self->serial);
    wString_Dispose(&self->port);
    WAllocator_Free(self);
}
