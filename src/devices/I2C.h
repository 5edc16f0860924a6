#pragma once
#include <cstddef>
#include <cstdint>

// A software I2C master that clocks its two open-drain lines through a pin
// seam: a level of 1 releases a line (a pull-up takes it high), 0 pulls it
// low. Nothing in this program creates one; a board port fills in the pins
// (I2C_SetPins). The defaults are placeholders: both lines stand for the one
// value g_VC_PlaceHolder_Value_INT, the transfer hook calls
// g_VC_PlaceHolder_Function_VOID and the half-bit delay is I2C_Delay, which
// does nothing; on them every transfer reads as not acknowledged.
//
// Results of the bus operations: 0 success; 1 the address byte was not
// acknowledged; 2 a register byte was not acknowledged (for I2C_Write, a
// data byte; for I2C_BeginTransmission, a transmission already open); 3 a
// data byte or the read address was not acknowledged; -1 no bus, or no
// buffer for a non-zero length. Every transfer ends with a stop condition
// and the transmission closed, whatever its result, so a refused byte never
// leaves the bus held.

struct I2CPins {
    void* context;                             // handed to every hook
    void (*setSDA)(void* context, int level);  // 1 release, 0 pull low
    void (*setSCL)(void* context, int level);
    int (*readSDA)(void* context);             // the level on the line: 1 high, 0 low
    // Called with 1 at the start condition of every transfer and with 0 at
    // its stop condition (a repeated start is inside the transfer).
    void (*transfer)(void* context, int starting);
    void (*delay)(void* context);              // half a bit time; may read g_I2C_SpeedFast
};

struct I2C {
    uint8_t open; // 1 while a transmission begun with I2C_BeginTransmission is open
    I2CPins pins;
};

// 1 selects the fast bus speed (the initial value); the sensor driver
// clears it for the length of each of its transfers.
extern uint8_t g_I2C_SpeedFast;

// The half-bit delay of the default pins: does nothing.
void I2C_Delay(void);

int I2C_Initialize(I2C* bus);  // closed, default pins; 0 (-1 no bus)
void I2C_Dispose(I2C* bus);    // nothing is owned
// Sets every hook of the bus at once; NULL restores the default pins. A hook
// left NULL in pins takes its default.
void I2C_SetPins(I2C* bus, const I2CPins* pins);

// 2 when a transmission is open already (nothing on the bus); otherwise bit
// 0 of the address byte takes the read flag, start condition, the byte: not
// acknowledged, stop condition and 1; else open and 0.
int I2C_BeginTransmission(I2C* bus, uint8_t address, int read);
// Stop condition, closed; 0.
int I2C_EndTransmission(I2C* bus);

// Start; the address byte, then each data byte; stop. 0, 1 or 2.
int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, size_t length);
// Start; the address byte; the register's width bytes (at most 4), most
// significant first; the data bytes; stop. 0, 1, 2 or 3.
int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, int width, const uint8_t* data, size_t length);
// Start; the address byte with bit 0 clear; repeated start; the address
// byte with bit 0 set; length bytes, each acknowledged but the last; stop.
// 0, 1 or 3. The buffer is zeroed first: a failed read leaves zeros.
int I2C_Read(I2C* bus, uint8_t address, uint8_t* buffer, size_t length);
// I2C_WriteBuffer's address and register bytes, then reading as I2C_Read
// after a repeated start. 0, 1, 2 or 3; the buffer zeroed first.
int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, int width, uint8_t* buffer, size_t length);
// A transmission with the register byte, stop and close, then I2C_Read.
// I2C_BeginTransmission's failure (1, or 2 while one is open, which is then
// stopped and closed), 2 for the register byte, else I2C_Read's result.
int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, size_t length);

// Line steps. Each leaves SCL low, except the stop condition, which leaves
// both lines released.
void I2C_StartCondition(I2C* bus);
void I2C_RestartCondition(I2C* bus);
void I2C_StopCondition(I2C* bus);
void I2C_Clock(I2C* bus);                  // one pulse of SCL
int I2C_WriteByte(I2C* bus, uint8_t byte); // 8 bits, most significant first, then SDA released; 0
// 8 bits, most significant first, each sampled while SCL is high.
uint8_t I2C_ReadByte(I2C* bus);
// The acknowledge of a read byte: 1 pulls SDA low for the ninth clock, 0
// leaves it released (the last byte of a read).
void I2C_SendACK(I2C* bus, int ack);
int I2C_GetACK(I2C* bus); // 1 when SDA stays high during the ninth clock: not acknowledged
