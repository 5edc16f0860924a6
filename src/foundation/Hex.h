#pragma once
#include <cstddef>
#include <cstdint>

// Hexadecimal text in and out.

// The bytes as lower-case pairs in the shared text buffer
// (foundation/StringBuffer.h, valid until its next user); NULL when the text
// and its NUL do not fit in it (n of 2048 or more).
const char* hex_toString(const void* bytes, size_t n);
// The value of one hexadecimal digit of either case, -1 for any other character.
int hex_digitValue(char c);

// Reads hexadecimal pairs into at most max bytes, skipping ':' between them.
// Stops at the end of the text, when a single character is left or when max
// bytes are stored. consumed (may be NULL) receives the characters used, up
// to the end of the last pair. The byte count, or -1 when a pair is not
// hexadecimal (consumed then untouched).
int hex_parse_string(const char* text, uint8_t* out, size_t max, size_t* consumed);
// The same, reading no further than textLength characters (a textLength of
// 0 or 1 sets no limit: the text is read up to its NUL).
int hex_parse(const char* text, size_t textLength, uint8_t* out, size_t max);
// As hex_parse, also skipping '-' (uuid texts).
int hex_parse_ex(const char* text, size_t textLength, uint8_t* out, size_t max);

// Printing to standard output, for debugging. Long inputs end in "...".
void hex_printf(const void* bytes, size_t n);                   // "0a:1b:..." without prefix or line end
void hex_printf2(const char* name, const void* bytes, size_t n); // log line "name(n): 0a:1b:..."
void hex_printf_ex(const void* bytes, size_t n);                // "0a1b..." without prefix or line end
