#pragma once
#include "com/ComValue.h"

#include <cstdint>

// One point-database point mapped to one to four 16-bit Modbus registers,
// and the combine modes that turn the registers into the point's value and
// back. Pure arithmetic: no I/O, no log except the parse of an unknown mode.

struct VirtualPoint;

enum ModbusCombine : int32_t {
    ModbusCombine_Raw16 = 0,
    ModbusCombine_Raw16s = 1,
    ModbusCombine_UInt32BE = 10,
    ModbusCombine_UInt32LE = 11,
    ModbusCombine_Int32BE = 12,
    ModbusCombine_Int32LE = 13,
    ModbusCombine_Float32BE = 20,
    ModbusCombine_Float32LE = 21,
    ModbusCombine_UInt64BE = 30,
    ModbusCombine_UInt64LE = 31,
    ModbusCombine_Int64BE = 32,
    ModbusCombine_Int64LE = 33,
    ModbusCombine_Float64BE = 40,
    ModbusCombine_Float64LE = 41,
};

constexpr int MODBUSPOINT_REGISTERS = 4;

struct ModbusRegister {
    uint8_t function;   // Modbus function code the register is read or written with
    uint16_t address;
    uint16_t last;      // last value received (or 0)
    uint8_t received;   // 1 once a value arrived
};

struct ModbusPoint {
    VirtualPoint* point;  // owned by its device
    int32_t combine;      // ModbusCombine
    float scale;          // never 0: a configured 0 is stored as 1
    float offset;
    uint32_t pollInterval; // ms, master devices
    ModbusRegister registers[MODBUSPOINT_REGISTERS];
    int32_t registerCount; // 1 to 4
    // A value still owed to Modbus: set when the point's value is taken over,
    // cleared once every register frame of it went out.
    uint8_t pending;
};

// The mode of a text; NULL is raw16, an unknown text is logged and raw16.
int32_t ModbusCombine_Parse(const char* text);
// Registers the mode uses: 1, 2 or 4; a value outside the table counts 1.
int32_t ModbusCombine_RegisterCount(int32_t mode);
// The mode's text, "raw16" for a value outside the table.
const char* ModbusCombine_ToString(int32_t mode);

// Four registers as one 64-bit number: big-endian order has r0 most
// significant, little-endian r3.
uint64_t ModbusPoint_Assemble64(const uint16_t registers[4], int littleEndian);
void ModbusPoint_Decompose64(uint64_t number, int littleEndian, uint16_t registers[4]);

// The registers' last values (missing ones 0) combined in double precision,
// number x scale + offset, into a value of the given type (NONE: the mode's
// own type, FLOAT, UI64, I64 or DOUBLE). 64-bit integer modes without scale
// and offset keep every bit. 0; -1 no point or out.
int ModbusPoint_Combine(const ModbusPoint* point, uint8_t type, ComValue* out);
// The same into the type of the point's current value.
int ModbusPoint_CombineToComValue(const ModbusPoint* point, ComValue* out);
// The value as registers r0.. (the unused ones 0): (value - offset) / scale,
// integer modes rounded to nearest and saturated (NaN 0), float modes as
// their bit patterns. 0; -1 no point, value or registers.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint* point, const ComValue* value, uint16_t registers[4]);

typedef struct json_t json_t;
struct VirtualDevice;

constexpr int MODBUSPOINT_MAX = 64;              // mapped points per device
constexpr uint32_t MODBUSPOINT_POLL_MS = 1000;   // default poll interval

// The point among points[0..count) with a register of function and address,
// *reg its index there; NULL (and *reg unchanged) when none has one.
ModbusPoint* ModbusPoint_FindRegister(ModbusPoint* points, int count, uint8_t function, uint32_t address, int* reg);
// 1 when every register of the point has received a value.
int ModbusPoint_AllReceived(const ModbusPoint* point);
// Marks every input point among points[0..count) as owed to Modbus.
void ModbusPoint_MarkInputsPending(ModbusPoint* points, int count);

// A device setting of data read as an integer inside [low, high]; absent:
// def. 1 read; 0 present but no number or outside (logged with kind as
// "<kind>: '<key>' outside <low>..<high>").
int ModbusPoint_ReadSetting(json_t* data, const char* key, int32_t low, int32_t high, int32_t def, int32_t* out,
                            const char* kind);

// Makes the device's points from data's "points" (each entry copied whole
// into the point database) and their register maps into points[0..max).
// kind ("ModbusMasterDevice" or "ModbusSlaveDevice") prefixes the log
// lines; master reads "poll_interval". The number of mapped points, or -1
// when an entry holds a number outside its field (function 1-255, address
// 0-65535, poll interval 0-2^31; logged).
int ModbusPoint_ReadDefinitions(VirtualDevice* device, json_t* data, ModbusPoint* points, int max, const char* kind,
                                int master);
