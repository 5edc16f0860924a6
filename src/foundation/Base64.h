#pragma once
#include <cstddef>
#include <cstdint>

// Base64 with the standard alphabet and '=' padding, and the substitution
// that makes a Base64 text safe inside an address ('+' to '-', '/' to '.',
// '=' to '_').

size_t base64_length(size_t n); // the padded text length of n bytes, without the NUL

// Encodes n bytes followed by a NUL. With size > 0: -1 when the text and its
// NUL do not fit in size (nothing written). Else the text length.
int base64_encode_s(const void* bytes, size_t n, char* text, size_t size);
int base64_encode_w(const void* bytes, size_t n, char* text); // text holds base64_length(n) + 1

// Decodes at most n characters, stopping at the first '=' or at the first
// character outside the alphabet (so at a NUL). A final group of 2 or 3
// characters gives 1 or 2 bytes. With size > 0: -1 as soon as a byte would
// not fit in size. Else the byte count.
int base64_decode_s(const char* text, size_t n, uint8_t* bytes, size_t size);
int base64_decode_w(const char* text, size_t n, uint8_t* bytes); // bytes holds 3 * (n / 4) + 2

int base64_is_base64(char c);  // 1 for a letter, a digit, '+' or '/'
int base64_findChar(char c);   // the index in the alphabet; 0 for a character outside it

// Copy src to dst with the substitution applied or undone; dst may be src.
char* base64_escape_url(char* dst, const char* src);
char* base64_unescape_url(char* dst, const char* src);
