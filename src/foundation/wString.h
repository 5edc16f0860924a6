#pragma once
#include <cstdint>
#include <cstdio>

// A growable, always NUL-terminated byte string, embedded by value in its
// owner, who calls wString_Initialize and wString_Dispose. The initial
// capacity is also the growth step: every enlargement adds a multiple of it,
// so each owner picks the granularity that fits its texts.
//
// Invariants: text, data and bytes are the same address; length == size <=
// capacity; text[length] is NUL. The text may hold NUL bytes of its own
// (binary bodies); length, not strlen, says how much is in use.
struct wString {
    char* text;          // capacity + 1 bytes of WAllocator memory
    uint8_t* data;       // the same buffer
    uint8_t* bytes;      // the same buffer
    uint32_t capacity;   // characters held before the terminating NUL
    uint32_t growthStep; // the initial capacity
    uint32_t length;     // characters in use
    uint32_t size;       // always equal to length
    FILE* file;          // the line reader's open file, NULL when not reading
    uint32_t encoding;   // 0 as initialised; 1: the text is ISO-8859-1
};

// A buffer of capacity + 1 zero bytes. 0 ok; -1 capacity 0 or no memory.
int wString_Initialize(wString* s, uint32_t capacity);
// Frees the buffer (and closes the line reader's file); the record stays the
// owner's and reads as an empty string until initialised again.
void wString_Dispose(wString* s);

// Room for n more characters. 0 ok; -1 no memory or the capacity would pass
// 32 bits (the string is unchanged).
int wString_ExtendBuffer(wString* s, uint32_t n);

// Appending: 0 ok, -1 no memory (string unchanged).
int wString_Append(wString* s, const void* bytes, uint32_t n); // n 0: strlen(bytes); NULL: nothing, 0
int wString_Put(wString* s, const char* text);
int wString_Concat(wString* s, const wString* other);
// Appends formatted text. 0 ok, -1 no memory, -2 the formatter failed. The
// arguments must not point into s itself.
int wString_sprintf(wString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

void wString_Clear(wString* s); // zeroes the whole buffer; capacity kept
// NULL: nothing, 0. Else the text replaces the content. 0 ok, -1 no memory.
int wString_Set(wString* s, const char* text);
int wString_SetBuffer(wString* s, const void* bytes, uint32_t n); // n 0: strlen(bytes)

// Comparisons of the C string held (NULL text reads as "").
int wString_Compare(const wString* s, const char* text);       // as strcmp
// First strlen(text) characters ignoring ASCII case: 0 equal, else 1 + index of the first difference.
int wString_CaseCompare(const wString* s, const char* text);
int wString_Contains(const wString* s, const char* text);      // 1 or 0
int wString_StartsWith(const wString* s, const char* text);    // 1 or 0
int wString_EndsWith(const wString* s, const char* text);      // 1 or 0

// Logs the text as "name = \"text\"" (or the text alone when name is NULL);
// dump 1 adds a byte-by-byte listing.
void wString_Print(const wString* s, const char* name, int dump);
