#pragma once
#include <cstddef>
#include <cstdint>

// One block of bytes with a write position (the end of the written data)
// and an independent read position. An owned buffer (Buffer_Allocate) may be
// enlarged and is released by Buffer_Free; a view (Buffer_Set) lies on
// memory its caller owns and is never enlarged. Embedded by value in the
// record it belongs to (a message, a link, a key, a request).
//
// Integers are added big-endian; reads are big-endian unless
// m_LittleEndianReads is set (16-, 32- and 64-bit integers only; floats are
// always big-endian).
//
// Invariants: m_DataSize <= m_Capacity; m_Unread <= m_DataSize; the read
// window always reaches the end of the data.
struct Buffer {
    uint8_t* m_Data;
    uint32_t m_Capacity;
    uint8_t* m_WritePtr;          // m_Data + m_DataSize
    uint8_t* m_ReadPtr;           // the next byte to read
    uint32_t m_DataSize;          // bytes written
    uint32_t m_Unread;            // bytes from m_ReadPtr to m_WritePtr
    uint8_t m_Owned;              // 1: m_Data came from Buffer_Allocate
    uint8_t m_AutoExpand;         // 1: appends and offset writes may enlarge an owned buffer
    uint32_t m_LittleEndianReads; // non-zero: integer reads take little-endian order
    uint32_t m_ExpandStep;        // the least an enlargement adds: 64 owned, 0 for views
};

// ---- Set-up and memory ----------------------------------------------------

// An empty owned buffer of capacity bytes; 0, -1 out of memory (the buffer
// is then empty with no memory). The previous contents are not released.
int Buffer_Allocate(Buffer* buf, uint32_t capacity, uint8_t autoExpand);
// An empty view on caller memory; 0, -2 when memory is NULL.
int Buffer_Set(Buffer* buf, void* memory, uint32_t capacity);
// Releases owned memory and clears every field, so a second Free or a later
// append cannot reach the released memory. A view's memory is left alone.
void Buffer_Free(Buffer* buf);
// Empty: no data, nothing unread, both positions at the start.
void Buffer_Reset(Buffer* buf);
// Read position to the start; everything written is unread again.
void Buffer_ResetRead(Buffer* buf);
void Buffer_SetExandSize(Buffer* buf, uint32_t step);
// Enlarges an owned buffer by max(expandStep, n) bytes, keeping data and
// positions; 0, -2 not owned, -1 out of memory or past 4 GiB (unchanged).
int Buffer_Expand(Buffer* buf, uint32_t n);
// Enlarges to at least n bytes of capacity; 0 or Buffer_Expand's result.
int Buffer_ExpandTo(Buffer* buf, uint32_t n);
// 0 when offset + n bytes lie within the capacity, enlarging an autoExpand
// buffer when needed; -1 when they do not fit.
int Buffer_ValidateSize(Buffer* buf, uint32_t offset, uint32_t n);

// ---- Appending at the write position --------------------------------------
// Bytes that do not fit enlarge an autoExpand buffer once; otherwise, or when
// that fails, nothing is written.

// 0; -1 no room and no autoExpand; -2 enlargement failed.
int Buffer_AddBuffer(Buffer* buf, const void* bytes, uint32_t n);
int Buffer_AddBuffer_Debug(Buffer* buf, const void* bytes, uint32_t n, const char* tag);
// The text and its NUL; as Buffer_AddBuffer (-1 for no text).
int Buffer_AddString(Buffer* buf, const char* text);
int Buffer_AddString_Debug(Buffer* buf, const char* text, const char* tag);
// As many of the n bytes as fit, never enlarging; the count added.
uint32_t Buffer_AddBufferFill(Buffer* buf, const void* bytes, uint32_t n);
// The typed appends give 0, or -1 when the bytes could not be added.
int Buffer_AddUInt8(Buffer* buf, uint8_t v);
int Buffer_AddUChar(Buffer* buf, unsigned char v);
int Buffer_AddInt8(Buffer* buf, int8_t v);
int Buffer_AddChar(Buffer* buf, char v);
int Buffer_AddBool(Buffer* buf, uint8_t v); // 1 when v is 1, else 0
int Buffer_AddUInt16(Buffer* buf, uint16_t v);
int Buffer_AddInt16(Buffer* buf, int16_t v);
int Buffer_AddUInt32(Buffer* buf, uint32_t v);
int Buffer_AddInt32(Buffer* buf, int32_t v);
int Buffer_AddUInt64(Buffer* buf, uint64_t v);
int Buffer_AddInt64(Buffer* buf, int64_t v);
int Buffer_AddFloat(Buffer* buf, float v);
int Buffer_AddDouble(Buffer* buf, double v);
// The formatted text without its NUL: the length added; -1 format error, -2
// no room and no autoExpand, -3 enlargement failed, -4 format error on the
// second pass.
int Buffer_Addsprintf(Buffer* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Writing at an offset from the start ----------------------------------
// m_DataSize, positions and unread stay. The byte count written, or -1 when
// the bytes do not fit (Buffer_ValidateSize).

int Buffer_WriteBuffer(Buffer* buf, uint32_t offset, const void* bytes, uint32_t n);
int Buffer_WriteString(Buffer* buf, uint32_t offset, const char* text);
int Buffer_WriteUInt8(Buffer* buf, uint32_t offset, uint8_t v);
int Buffer_WriteUChar(Buffer* buf, uint32_t offset, unsigned char v);
int Buffer_WriteInt8(Buffer* buf, uint32_t offset, int8_t v);
int Buffer_WriteChar(Buffer* buf, uint32_t offset, char v);
int Buffer_WriteBool(Buffer* buf, uint32_t offset, uint8_t v);
int Buffer_WriteUInt16(Buffer* buf, uint32_t offset, uint16_t v);
int Buffer_WriteInt16(Buffer* buf, uint32_t offset, int16_t v);
int Buffer_WriteUInt32(Buffer* buf, uint32_t offset, uint32_t v);
int Buffer_WriteInt32(Buffer* buf, uint32_t offset, int32_t v);
int Buffer_WriteUInt64(Buffer* buf, uint32_t offset, uint64_t v);
int Buffer_WriteInt64(Buffer* buf, uint32_t offset, int64_t v);
int Buffer_WriteFloat(Buffer* buf, uint32_t offset, float v);
int Buffer_WriteDouble(Buffer* buf, uint32_t offset, double v);

// ---- Reading at the read position -----------------------------------------
// Each consumes what it reads; 0, or 1 when too few bytes are unread
// (nothing consumed, out untouched).

int Buffer_ReadUInt8(Buffer* buf, uint8_t* out);
int Buffer_ReadInt8(Buffer* buf, int8_t* out);
int Buffer_ReadBool(Buffer* buf, uint8_t* out); // 1 only for the byte 1
int Buffer_ReadUInt16(Buffer* buf, uint16_t* out);
int Buffer_ReadInt16(Buffer* buf, int16_t* out);
int Buffer_ReadUInt32(Buffer* buf, uint32_t* out);
int Buffer_ReadInt32(Buffer* buf, int32_t* out);
int Buffer_ReadUInt64(Buffer* buf, uint64_t* out);
int Buffer_ReadInt64(Buffer* buf, int64_t* out);
int Buffer_ReadFloat(Buffer* buf, float* out);
int Buffer_ReadDouble(Buffer* buf, double* out);
// Copies min(n, unread) bytes; the count.
uint32_t Buffer_ReadBuffer(Buffer* buf, void* dst, uint32_t n);
uint32_t Buffer_ReadBuffer_Peek(Buffer* buf, void* dst, uint32_t n); // nothing consumed
// *text = the read position, which holds a terminated text; consumes it and
// its NUL; 0. With no NUL unread: every unread byte consumed, *text = NULL, 1.
int Buffer_ReadString(Buffer* buf, char** text);
// Copies a text into dst (at most size - 1 characters) and always terminates
// dst. 0 when the whole text and its NUL were consumed; 1 when the text was
// cut (its rest stays unread) or the data ended without a NUL.
int Buffer_ReadStringBuffer(Buffer* buf, char* dst, uint32_t size);

// ---- Positions and search ---------------------------------------------------

uint8_t* Buffer_GetReadPtr(Buffer* buf);
uint32_t Buffer_GetReadAddress(Buffer* buf);  // offset of the read position
uint32_t Buffer_GetWriteAddress(Buffer* buf); // m_DataSize
// Moves the read position to p; 0; -1 p before the start; -3 p past the start
// of a buffer with nothing written; -2 p past the end of the data.
int Buffer_SetReadPtr(Buffer* buf, const uint8_t* p);
// Read position = start + offset; 0; -1 offset past the end of the data.
int Buffer_SetReadAddress(Buffer* buf, uint32_t offset);
// Consumes n bytes; 0, or 1 when fewer are unread (nothing consumed).
int Buffer_ForwardRead(Buffer* buf, uint32_t n);
// Moves the read position back by n, at most to the start; 0.
int Buffer_ReverseRead(Buffer* buf, uint32_t n);
// Counts n bytes the caller wrote at the write position as data; 0, -1 when
// they pass the capacity.
int Buffer_ForwardWrite(Buffer* buf, uint32_t n);
// Takes back the last n bytes written; 0, -1 when fewer were written. A read
// position inside the taken-back bytes moves back to the new end.
int Buffer_ReverseWrite(Buffer* buf, uint32_t n);
// Moves the data n bytes towards the end and zeroes the first n (room for a
// header); the read offset stays; 0, -1 no room and no autoExpand, -2
// enlargement failed.
int Buffer_PushDataForward(Buffer* buf, uint32_t n);
// Searches the unread bytes for text; at a match the read position moves
// there and the match is returned; NULL (position unchanged) otherwise.
char* Buffer_FindString(Buffer* buf, const char* text);
// 1 when the written data ends with the n bytes, else 0.
int Buffer_EndsWith(Buffer* buf, const void* bytes, uint32_t n);

// The 16-byte MD5 of the written bytes.
void Buffer_GetHash(Buffer* buf, uint8_t digest[16]);
// Prints the written bytes as ':'-joined hexadecimal pairs (no line end).
void Buffer_Print(Buffer* buf);

// ---- Wire coding of ComValue and ComID ---------------------------------------
// A value is one type byte (its ComValue_Type number) and a payload: integers,
// FLOAT and DOUBLE big-endian; BOOL one byte 1/0; STRING the text (at most 127
// characters) and a NUL; BUFFER a length byte and the bytes; UUID 16, E48ID
// and MAC 6 bytes; NONE and IP nothing. An identifier is its 16 packed bytes.

struct ComValue;
struct ComID;

// The wire form of the value: 0; -1 no room; -2 an enlargement failed (STRING,
// BUFFER, UUID, E48ID, MAC bytes). A STRING value is first cut to 127
// characters in place; a BUFFER sends at most the 129 bytes a value holds. On
// failure nothing of the value stays in the buffer.
int Buffer_AddComValue(Buffer* buf, ComValue* value);
// Reads one value: 0; -2 nothing unread (value untouched); -3 the type byte
// is not a type (consumed; the value keeps that number as its type); else
// Buffer_LoadFromBuffer's result.
int Buffer_ReadComValue(Buffer* buf, ComValue* value);
// Reads the payload for the type already set in value, setting its size:
// 0; 1 too few bytes for a number (nothing consumed) or a BUFFER length of
// 130 or more (size 0); -1 the data ends inside a BOOL, STRING, BUFFER, UUID,
// E48ID or MAC (STRING and BUFFER left empty); -3 not a type. A STRING is
// always terminated.
int Buffer_LoadFromBuffer(Buffer* buf, ComValue* value);
// The 16 packed bytes of id; as Buffer_AddBuffer (-1 also for no id).
int Buffer_AddComID(Buffer* buf, const ComID* id);
// 0; -1 fewer than 16 bytes unread (nothing consumed); -3 the 16 bytes
// (consumed) are not a valid packed identifier (id untouched).
int Buffer_ReadComID(Buffer* buf, ComID* id);

// ---- Files ------------------------------------------------------------------

// Writes the data to path with the atomic rewrite of the file module, so a
// failure never leaves a half-written file: 0; -1 path refused or the file
// does not open; -3 a write failed; -2 finishing failed (sync or rename: the
// previous file stays; the folder sync: the new content is in place).
int Buffer_WriteToFile(Buffer* buf, const char* path);
// Appends the whole file at path; 0, -1 does not open, -2 close failed, -3
// read or append failed (the buffer keeps its old data).
int Buffer_ReadFromFile(Buffer* buf, const char* path);
