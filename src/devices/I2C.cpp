/*
 * Bit-bangs I2C transfers in three layers: the public transfers send bytes through I2C_Send and
 * I2C_ReceiveAfterRestart, these use the line steps, and the line steps call the hooks in
 * bus->pins. The hooks are called without a null test, so I2C_Initialize or I2C_SetPins must run
 * before any line step. A refused byte stops the sequence at once, and the result code names the
 * phase that failed. I2C_BeginTransmission alone sets bus->open, and I2C_Finish clears it together
 * with the stop condition.
 */
#include "devices/I2C.h"

#include "core/VornCore.h"

#include <cstring>

// No code here reads the flag; it changes the timing only when a board's delay hook looks at it.
uint8_t g_I2C_SpeedFast = 1;

void I2C_Delay(void) {}

// ---- default pins: the placeholders a board port replaces ------------------------

static void I2C_DefaultSet(void*, int level) { g_VC_PlaceHolder_Value_INT = level; }
// Returns the level last written to either line. I2C_GetACK raises SCL just before it samples, so
// on a full set of default pins it reads 1 and the address byte is refused.
static int I2C_DefaultRead(void*) { return g_VC_PlaceHolder_Value_INT; }
static void I2C_DefaultTransfer(void*, int) { g_VC_PlaceHolder_Function_VOID(); }
static void I2C_DefaultDelay(void*) { I2C_Delay(); }

// Filled by position: the order must follow the members of I2CPins, and setSDA and setSCL share
// one function.
static const I2CPins s_defaultPins = {nullptr, I2C_DefaultSet, I2C_DefaultSet, I2C_DefaultRead,
                                      I2C_DefaultTransfer, I2C_DefaultDelay};

// Falls back hook by hook, so no hook is left null whatever the port supplies. The context is
// taken as given, null included.
void I2C_SetPins(I2C* bus, const I2CPins* pins)
{
    if (bus == nullptr)
        return;
    const I2CPins* p = pins != nullptr ? pins : &s_defaultPins;
    bus->pins.context = p->context;
    bus->pins.setSDA = p->setSDA != nullptr ? p->setSDA : s_defaultPins.setSDA;
    bus->pins.setSCL = p->setSCL != nullptr ? p->setSCL : s_defaultPins.setSCL;
    bus->pins.readSDA = p->readSDA != nullptr ? p->readSDA : s_defaultPins.readSDA;
    bus->pins.transfer = p->transfer != nullptr ? p->transfer : s_defaultPins.transfer;
    bus->pins.delay = p->delay != nullptr ? p->delay : s_defaultPins.delay;
}

int I2C_Initialize(I2C* bus)
{
    if (bus == nullptr)
        return -1;
    bus->open = 0;
    I2C_SetPins(bus, nullptr);
    return 0;
}

void I2C_Dispose(I2C*) {}

// ---- line steps ---------------------------------------------------------------------

static void I2C_SDA(I2C* bus, int level) { bus->pins.setSDA(bus->pins.context, level); }
static void I2C_SCL(I2C* bus, int level) { bus->pins.setSCL(bus->pins.context, level); }
static void I2C_Wait(I2C* bus) { bus->pins.delay(bus->pins.context); }

void I2C_StartCondition(I2C* bus)
{
    // Runs before either line moves; its partner in I2C_StopCondition runs after the last edge, so
    // the two calls bracket all line activity.
    bus->pins.transfer(bus->pins.context, 1);
    // From an idle bus (both released): SDA falls while SCL is high.
    I2C_SDA(bus, 1);
    I2C_SCL(bus, 1);
    I2C_Wait(bus);
    I2C_SDA(bus, 0);
    I2C_Wait(bus);
    // Taking SCL low lets the first data bit change SDA without forming another start or stop.
    I2C_SCL(bus, 0);
    I2C_Wait(bus);
}

void I2C_RestartCondition(I2C* bus)
{
    // SCL is low after the last acknowledge: release SDA first, so that
    // raising SCL does not look like a stop.
    I2C_SDA(bus, 1);
    I2C_Wait(bus);
    I2C_SCL(bus, 1);
    I2C_Wait(bus);
    // Both lines are high here, so this fall is a new start, and the bus was not given up in
    // between.
    I2C_SDA(bus, 0);
    I2C_Wait(bus);
    I2C_SCL(bus, 0);
    I2C_Wait(bus);
}

void I2C_StopCondition(I2C* bus)
{
    // SCL is low here; SDA is pulled low before SCL rises, so that it can
    // rise while SCL is high.
    I2C_SDA(bus, 0);
    I2C_Wait(bus);
    I2C_SCL(bus, 1);
    I2C_Wait(bus);
    I2C_SDA(bus, 1);
    I2C_Wait(bus);
    bus->pins.transfer(bus->pins.context, 0);
}

// Expects SCL low and SDA already settled; the receiver samples in the high half.
void I2C_Clock(I2C* bus)
{
    I2C_SCL(bus, 1);
    I2C_Wait(bus);
    I2C_SCL(bus, 0);
    I2C_Wait(bus);
}

// Sends 0xA0 as the levels 1,0,1,0,0,0,0,0. The ninth clock is not included: I2C_GetACK must
// follow.
int I2C_WriteByte(I2C* bus, uint8_t byte)
{
    for (int bit = 7; bit >= 0; bit--) {
        // SDA changes only while SCL is low.
        I2C_SDA(bus, (byte >> bit) & 1);
        I2C_Wait(bus);
        I2C_Clock(bus);
    }
    // The slave can only pull SDA low for its acknowledge if the master has let go of it.
    I2C_SDA(bus, 1);
    return 0;
}

uint8_t I2C_ReadByte(I2C* bus)
{
    uint8_t byte = 0;
    // Released so that the slave can drive its bits. Samples 1,0,1,0,0,1,0,1 build 0xA5.
    I2C_SDA(bus, 1);
    for (int bit = 0; bit < 8; bit++) {
        I2C_SCL(bus, 1);
        I2C_Wait(bus);
        // The slave holds its bit for as long as SCL is high.
        byte = (uint8_t)((byte << 1) | (bus->pins.readSDA(bus->pins.context) ? 1 : 0));
        I2C_SCL(bus, 0);
        I2C_Wait(bus);
    }
    return byte;
}

void I2C_SendACK(I2C* bus, int ack)
{
    // The level is the inverse of the flag: acknowledging means pulling the line low.
    I2C_SDA(bus, ack ? 0 : 1);
    I2C_Wait(bus);
    I2C_Clock(bus);
    I2C_SDA(bus, 1);
}

int I2C_GetACK(I2C* bus)
{
    I2C_SDA(bus, 1);
    I2C_Wait(bus);
    I2C_SCL(bus, 1);
    I2C_Wait(bus);
    // The sample must fall between the two SCL edges, which is why I2C_Clock cannot be used here.
    int nack = bus->pins.readSDA(bus->pins.context) ? 1 : 0;
    I2C_SCL(bus, 0);
    I2C_Wait(bus);
    return nack;
}

// ---- transfers ----------------------------------------------------------------------

// One byte and its acknowledge: 0 acknowledged, else the given result.
static int I2C_Send(I2C* bus, uint8_t byte, int result)
{
    I2C_WriteByte(bus, byte);
    // The caller chooses the code by phase: I2C_WriteBuffer passes 1 for the address and 3 for
    // data.
    return I2C_GetACK(bus) ? result : 0;
}

// Every transfer leaves through here: stop, closed, the result.
static int I2C_Finish(I2C* bus, int result)
{
    I2C_StopCondition(bus);
    bus->open = 0;
    return result;
}

// With reg 0x1234 and width 2, i = 1 sends 0x12 and i = 0 sends 0x34. A width of 0 or less sends
// nothing and succeeds.
static int I2C_SendRegister(I2C* bus, uint32_t reg, int width)
{
    // Shifting a 32-bit value by 32 bits or more is undefined, so the width stops at 4.
    if (width > 4)
        width = 4;
    for (int i = width - 1; i >= 0; i--)
        if (I2C_Send(bus, (uint8_t)(reg >> (8 * i)), 2) != 0)
            return 2;
    return 0;
}

// After a repeated start: the address with bit 0 set, then the bytes.
static int I2C_ReceiveAfterRestart(I2C* bus, uint8_t address, uint8_t* buffer, size_t length)
{
    I2C_RestartCondition(bus);
    if (I2C_Send(bus, (uint8_t)(address | 1), 3) != 0)
        return 3;
    for (size_t i = 0; i < length; i++) {
        buffer[i] = I2C_ReadByte(bus);
        // For length 3 the flags are 1, 1, 0. The refused last byte tells the slave to release
        // SDA, so that the caller's stop condition can form.
        I2C_SendACK(bus, i + 1 < length);
    }
    return 0;
}

int I2C_BeginTransmission(I2C* bus, uint8_t address, int read)
{
    if (bus == nullptr)
        return -1;
    if (bus->open)
        return 2;
    I2C_StartCondition(bus);
    // The address is in its 8-bit form: 0xA1 with read 0 goes out as 0xA0.
    if (I2C_Send(bus, (uint8_t)((address & 0xFE) | (read ? 1 : 0)), 1) != 0)
        return I2C_Finish(bus, 1);
    bus->open = 1;
    return 0;
}

int I2C_EndTransmission(I2C* bus)
{
    if (bus == nullptr)
        return -1;
    return I2C_Finish(bus, 0);
}

int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, size_t length)
{
    if (bus == nullptr || (data == nullptr && length > 0))
        return -1;
    I2C_StartCondition(bus);
    // Sent as given, without masking bit 0, so the caller passes the write form of the address.
    if (I2C_Send(bus, address, 1) != 0)
        return I2C_Finish(bus, 1);
    for (size_t i = 0; i < length; i++)
        if (I2C_Send(bus, data[i], 2) != 0)
            return I2C_Finish(bus, 2);
    return I2C_Finish(bus, 0);
}

int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, int width, const uint8_t* data, size_t length)
{
    if (bus == nullptr || (data == nullptr && length > 0))
        return -1;
    I2C_StartCondition(bus);
    if (I2C_Send(bus, address, 1) != 0)
        return I2C_Finish(bus, 1);
    if (I2C_SendRegister(bus, reg, width) != 0)
        return I2C_Finish(bus, 2);
    // Data failures give 3 here because 2 already stands for a register byte.
    for (size_t i = 0; i < length; i++)
        if (I2C_Send(bus, data[i], 3) != 0)
            return I2C_Finish(bus, 3);
    return I2C_Finish(bus, 0);
}

int I2C_Read(I2C* bus, uint8_t address, uint8_t* buffer, size_t length)
{
    if (bus == nullptr || (buffer == nullptr && length > 0))
        return -1;
    // A null buffer is allowed with length 0, and memset must not see it.
    if (length > 0)
        memset(buffer, 0, length);
    I2C_StartCondition(bus);
    if (I2C_Send(bus, (uint8_t)(address & 0xFE), 1) != 0)
        return I2C_Finish(bus, 1);
    return I2C_Finish(bus, I2C_ReceiveAfterRestart(bus, address, buffer, length));
}

int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, int width, uint8_t* buffer, size_t length)
{
    if (bus == nullptr || (buffer == nullptr && length > 0))
        return -1;
    if (length > 0)
        memset(buffer, 0, length);
    I2C_StartCondition(bus);
    if (I2C_Send(bus, (uint8_t)(address & 0xFE), 1) != 0)
        return I2C_Finish(bus, 1);
    if (I2C_SendRegister(bus, reg, width) != 0)
        return I2C_Finish(bus, 2);
    // The receive step runs first, as the argument; I2C_Finish then sends the stop and hands its
    // result on.
    return I2C_Finish(bus, I2C_ReceiveAfterRestart(bus, address, buffer, length));
}

int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, size_t length)
{
    if (bus == nullptr || (buffer == nullptr && length > 0))
        return -1;
    if (length > 0)
        memset(buffer, 0, length);
    int r = I2C_BeginTransmission(bus, (uint8_t)(address & 0xFE), 0);
    if (r == 2)
        return I2C_Finish(bus, 2); // the open transmission ends here too
    if (r != 0)
        return r;                  // already stopped and closed
    if (I2C_Send(bus, reg, 2) != 0)
        return I2C_Finish(bus, 2);
    // Unlike I2C_ReadBuffer, this ends the register write with a stop, so I2C_Read begins from an
    // idle bus.
    I2C_Finish(bus, 0);
    return I2C_Read(bus, address, buffer, length);
}
