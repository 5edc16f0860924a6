#pragma once
#include <cstddef>
#include <cstdint>

// Fixed-width values to and from bytes. Every multi-byte field of the
// system's files and wire formats is big-endian; the LE readers serve buffers
// switched to little-endian reads. Each operation returns the number of bytes
// it read or wrote so that a caller advances its cursor by the result.
// Neither the pointers nor the room are checked: the caller has made sure of
// both. Floats travel by their IEEE 754 bit patterns.

int Memory_ParseUInt8(const void* source, uint8_t* out);
int Memory_ParseInt8(const void* source, int8_t* out);
int Memory_ParseUInt16(const void* source, uint16_t* out);
int Memory_ParseInt16(const void* source, int16_t* out);
int Memory_ParseUInt32(const void* source, uint32_t* out);
int Memory_ParseInt32(const void* source, int32_t* out);
int Memory_ParseUInt64(const void* source, uint64_t* out);
int Memory_ParseInt64(const void* source, int64_t* out);

int Memory_ParseUInt16LE(const void* source, uint16_t* out);
int Memory_ParseInt16LE(const void* source, int16_t* out);
int Memory_ParseUInt32LE(const void* source, uint32_t* out);
int Memory_ParseInt32LE(const void* source, int32_t* out);
int Memory_ParseUInt64LE(const void* source, uint64_t* out);
int Memory_ParseInt64LE(const void* source, int64_t* out);

int Memory_ParseFloat32(const void* source, float* out);
// Despite its name it reads big-endian, exactly as Memory_ParseFloat32;
// its callers rely on that order.
int Memory_ParseRealFloat32LE(const void* source, float* out);
int Memory_ParseDouble64(const void* source, double* out);

int Memory_UInt8ToBuffer(const uint8_t* value, void* destination);
int Memory_Int8ToBuffer(const int8_t* value, void* destination);
int Memory_UInt16ToBuffer(const uint16_t* value, void* destination);
int Memory_Int16ToBuffer(const int16_t* value, void* destination);
// The low 24 bits of the value; 3.
int Memory_UInt24ToBuffer(const uint32_t* value, void* destination);
int Memory_UInt32ToBuffer(const uint32_t* value, void* destination);
int Memory_Int32ToBuffer(const int32_t* value, void* destination);
int Memory_UInt64ToBuffer(const uint64_t* value, void* destination);
int Memory_Int64ToBuffer(const int64_t* value, void* destination);
int Memory_Float32ToBuffer(const float* value, void* destination);
int Memory_Double64ToBuffer(const double* value, void* destination);

// Byte blocks. The ranges of a copy do not overlap. Results: n.
size_t Memory_Copy(void* destination, const void* source, size_t n);
size_t Memory_CopyS(void* destination, size_t destinationOffset, const void* source,
                    size_t sourceOffset, size_t n);
size_t Memory_Set(void* pointer, uint8_t fill, size_t n);
size_t Memory_SetZero(void* pointer, size_t n);
// Index of the first of the n bytes equal to value, or -1.
int64_t Memory_Find(const void* bytes, uint8_t value, size_t n);

// The one conversion from floating point to integer. NaN gives 0; other
// values are truncated toward zero and clamped to [min, max], so the result
// is the same on every platform (a plain cast of an out-of-range double is
// undefined and differs between x86 and MIPS).
int64_t Memory_DoubleToInt64(double value, int64_t min, int64_t max);
uint64_t Memory_DoubleToUInt64(double value, uint64_t max);
