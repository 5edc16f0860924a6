#pragma once
#include "hardware/Peripheral.h"

#include <cstdint>

// The parameter objects of the peripheral types that have one, and the five
// operation tables the peripheral reaches them through. The board gives the
// fields their meaning; the controller stores, saves and synchronises them.
// Each block starts with its version byte 1; a reader takes the fields after
// it as far as the buffer holds them.
//
//   type 2, 3  DigitalInput / DigitalOutput  mode, four u64     34 bytes
//   type 5     AnalogInput                   measurement, 3 u32 14 bytes
//   type 6     AnalogOutput                  three u32          13 bytes
//   type 9     RGB                           nothing             1 byte
//   type 10    RTC                           one u16             3 bytes

struct Buffer;

struct Peripheral_DigitalInput {
    Peripheral* peripheral;
    uint8_t mode;
    uint64_t parameters[4];
};

struct Peripheral_DigitalOutput {
    Peripheral* peripheral;
    uint8_t mode;
    uint64_t parameters[4];
};

struct Peripheral_AnalogInput {
    Peripheral* peripheral;
    uint8_t measurementType;   // written by the AnalogInput logic block
    uint32_t parameters[3];
};

struct Peripheral_AnalogOutput {
    Peripheral* peripheral;
    uint32_t parameters[3];
};

struct Peripheral_RGB {
    Peripheral* peripheral;
};

struct Peripheral_RTC {
    Peripheral* peripheral;
    uint16_t parameter;
};

// Table entries: Init makes a zeroed object for the peripheral (0; -1 no
// memory, -2 failed); Read parses the block (0; -1 version missing (RGB,
// RTC: or not 1); -2 version not 1); Write appends it (0; -1 no room); Work
// is the periodic step (0); Dispose frees the object and clears the slot.
typedef int (*Peripheral_InitFn)(Peripheral* peripheral, void** out);
typedef int (*Peripheral_ReadFn)(void* object, Buffer* buffer);
typedef int (*Peripheral_WriteFn)(void* object, Buffer* buffer);
typedef int (*Peripheral_WorkFn)(void* object, uint64_t now);
typedef void (*Peripheral_DisposeFn)(void** object);

// Indexed by type; NULL for the types without a module.
extern const Peripheral_InitFn Peripheral_Functions_Init[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_ReadFn Peripheral_Functions_Read[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_WriteFn Peripheral_Functions_Write[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_WorkFn Peripheral_Functions_Work[PERIPHERAL_TYPE_COUNT];
extern const Peripheral_DisposeFn Peripheral_Functions_Dispose[PERIPHERAL_TYPE_COUNT];

// Each module: _Initialize stores the peripheral and zeroes the parameters
// (0); _InitializePtr allocates one (-1 no memory; -2 failed, logged);
// _Work does nothing (0); _Dispose nothing; _DisposePtr frees and clears.
int Peripheral_DigitalInput_Initialize(Peripheral_DigitalInput* object, Peripheral* peripheral);
int Peripheral_DigitalInput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalInput** out);
int Peripheral_DigitalInput_Work(Peripheral_DigitalInput* object, uint64_t now);
void Peripheral_DigitalInput_Dispose(Peripheral_DigitalInput* object);
void Peripheral_DigitalInput_DisposePtr(Peripheral_DigitalInput** object);
int Peripheral_DigitalInput_Function_Init(Peripheral* peripheral, void** out);
int Peripheral_DigitalInput_Function_Read(void* object, Buffer* buffer);
int Peripheral_DigitalInput_Function_Write(void* object, Buffer* buffer);
int Peripheral_DigitalInput_Function_Work(void* object, uint64_t now);
void Peripheral_DigitalInput_Function_Dispose(void** object);

int Peripheral_DigitalOutput_Initialize(Peripheral_DigitalOutput* object, Peripheral* peripheral);
int Peripheral_DigitalOutput_InitializePtr(Peripheral* peripheral, Peripheral_DigitalOutput** out);
int Peripheral_DigitalOutput_Work(Peripheral_DigitalOutput* object, uint64_t now);
void Peripheral_DigitalOutput_Dispose(Peripheral_DigitalOutput* object);
void Peripheral_DigitalOutput_DisposePtr(Peripheral_DigitalOutput** object);
int Peripheral_DigitalOutput_Function_Init(Peripheral* peripheral, void** out);
int Peripheral_DigitalOutput_Function_Read(void* object, Buffer* buffer);
int Peripheral_DigitalOutput_Function_Write(void* object, Buffer* buffer);
int Peripheral_DigitalOutput_Function_Work(void* object, uint64_t now);
void Peripheral_DigitalOutput_Function_Dispose(void** object);

int Peripheral_AnalogInput_Initialize(Peripheral_AnalogInput* object, Peripheral* peripheral);
int Peripheral_AnalogInput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogInput** out);
int Peripheral_AnalogInput_Work(Peripheral_AnalogInput* object, uint64_t now);
void Peripheral_AnalogInput_Dispose(Peripheral_AnalogInput* object);
void Peripheral_AnalogInput_DisposePtr(Peripheral_AnalogInput** object);
int Peripheral_AnalogInput_Function_Init(Peripheral* peripheral, void** out);
int Peripheral_AnalogInput_Function_Read(void* object, Buffer* buffer);
int Peripheral_AnalogInput_Function_Write(void* object, Buffer* buffer);
int Peripheral_AnalogInput_Function_Work(void* object, uint64_t now);
void Peripheral_AnalogInput_Function_Dispose(void** object);

int Peripheral_AnalogOutput_Initialize(Peripheral_AnalogOutput* object, Peripheral* peripheral);
int Peripheral_AnalogOutput_InitializePtr(Peripheral* peripheral, Peripheral_AnalogOutput** out);
int Peripheral_AnalogOutput_Work(Peripheral_AnalogOutput* object, uint64_t now);
void Peripheral_AnalogOutput_Dispose(Peripheral_AnalogOutput* object);
void Peripheral_AnalogOutput_DisposePtr(Peripheral_AnalogOutput** object);
int Peripheral_AnalogOutput_Function_Init(Peripheral* peripheral, void** out);
int Peripheral_AnalogOutput_Function_Read(void* object, Buffer* buffer);
int Peripheral_AnalogOutput_Function_Write(void* object, Buffer* buffer);
int Peripheral_AnalogOutput_Function_Work(void* object, uint64_t now);
void Peripheral_AnalogOutput_Function_Dispose(void** object);

int Peripheral_RGB_Initialize(Peripheral_RGB* object, Peripheral* peripheral);
int Peripheral_RGB_InitializePtr(Peripheral* peripheral, Peripheral_RGB** out);
int Peripheral_RGB_Work(Peripheral_RGB* object, uint64_t now);
void Peripheral_RGB_Dispose(Peripheral_RGB* object);
void Peripheral_RGB_DisposePtr(Peripheral_RGB** object);
int Peripheral_RGB_Function_Init(Peripheral* peripheral, void** out);
int Peripheral_RGB_Function_Read(void* object, Buffer* buffer);
int Peripheral_RGB_Function_Write(void* object, Buffer* buffer);
int Peripheral_RGB_Function_Work(void* object, uint64_t now);
void Peripheral_RGB_Function_Dispose(void** object);

int Peripheral_RTC_Initialize(Peripheral_RTC* object, Peripheral* peripheral);
int Peripheral_RTC_InitializePtr(Peripheral* peripheral, Peripheral_RTC** out);
int Peripheral_RTC_Work(Peripheral_RTC* object, uint64_t now);
void Peripheral_RTC_Dispose(Peripheral_RTC* object);
void Peripheral_RTC_DisposePtr(Peripheral_RTC** object);
int Peripheral_RTC_Function_Init(Peripheral* peripheral, void** out);
int Peripheral_RTC_Function_Read(void* object, Buffer* buffer);
int Peripheral_RTC_Function_Write(void* object, Buffer* buffer);
int Peripheral_RTC_Function_Work(void* object, uint64_t now);
void Peripheral_RTC_Function_Dispose(void** object);
