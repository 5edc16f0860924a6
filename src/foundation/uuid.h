#pragma once
#include <cstddef>
#include <cstdint>

// An identifier of applications, devices, alarm definitions, schedule items
// and logic blocks: its 16 bytes together with their text, which is the key
// in files, JSON and tables. Every operation that changes the bytes rewrites
// the text. Embedded by value.
struct uuid {
    uint8_t bytes[16]; // in text order: byte 0 gives the first two digits
    char text[37];     // 8-4-4-4-12 lower-case hexadecimal digits and a NUL
};

void uuid_Generate(uuid* u);                              // a new random (version 4) uuid
void uuid_GenerateHash(uuid* u, const char* text);        // the MD5 of text, as it is (no version bits)
void uuid_Set(uuid* u, const uint8_t bytes[16]);
void uuid_SetData(uuid* u, const uint8_t* bytes, size_t n); // the first min(n, 16) bytes; the rest kept
void uuid_Copy(uuid* dst, const uuid* src);
void uuid_Clear(uuid* u);                                 // all zero
void uuid_Export(uint8_t dst[16], const uuid* u);
const uint8_t* uuid_GetData(const uuid* u);
int  uuid_IsEmpty(const uuid* u);                         // 1 when all 16 bytes are 0
int  uuid_Compare(const uuid* a, const uuid* b);          // 0 equal, else -1 or 1 by the first different byte
void uuid_Update(uuid* u);                                // rewrites the text from the bytes

int uuid_ToString(const uint8_t bytes[16], char text[37]);   // 36 characters and a NUL; 0
int uuid_ToStringEx(const uint8_t bytes[16], char text[33]); // 32 digits without '-' and a NUL; 0

// Reads the hexadecimal pairs of text, skipping '-': the characters consumed;
// -1 text shorter than 36 (nothing stored); -2 no '-' at offset 8, 13, 18 or
// 23 (nothing stored); -3 a pair that is not hexadecimal (the pairs before it
// are stored, the text is not rewritten). Upper-case digits are accepted.
int uuid_ParseL(uuid* u, const char* text);
// 0 when the text gave all 16 bytes in exactly 36 characters, else 1; the
// value changes only on 0.
int uuid_Parse(uuid* u, const char* text);
int uuid_tryParse(uuid* u, const char* text);              // 1 when uuid_Parse gives 0, else 0
// 1 when text is exactly 36 characters in the 8-4-4-4-12 pattern, else 0.
int uuid_Validate(const char* text);
int uuid_ValidateData(const uint8_t* bytes, size_t n);     // 1 when n is 16 and a byte is not 0
