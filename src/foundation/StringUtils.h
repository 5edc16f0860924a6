#pragma once
#include "foundation/LinkedList.h"

// Operations on plain NUL-terminated byte strings, in place unless said
// otherwise, and a case mapping that also knows the Swedish letters Å, Ä and
// Ö (and å, ä, ö) in their 2-byte UTF-8 forms. Everything else is ASCII: other
// bytes above 0x7F are left as they are.

void strToLower(char* text);                    // ASCII lower case, byte by byte
// Compares ignoring ASCII case: the difference of the first lower-cased bytes
// that differ (or at the end of a); 0 equal.
int strcmpi(const char* a, const char* b);
// Cuts text at each occurrence of separator (its first byte becomes NUL) and
// appends a pointer to every piece, in order, to list; the pieces point into
// text. The number of pieces (at least 1), or -1 when the list ran out of
// memory (the pieces so far are listed). An empty separator leaves one piece.
int strspl(char* text, const char* separator, LinkedList* list);
// Removes every occurrence of part; the new length. An empty part removes nothing.
int strtrim_all(char* text, const char* part);
// Removes repeated occurrences of part at both ends; the new length.
int strtrim(char* text, const char* part);
int strEndsWith(const char* text, const char* suffix); // 1 or 0; an empty suffix matches
// A copy in WAllocator memory that the caller frees with WAllocator_Free;
// NULL when text is NULL or out of memory.
char* strdup_(const char* text);
// Replaces *owned by a fresh copy of text and frees the old one; nothing
// happens when either is NULL or the copy can not be made.
void strset(char** owned, const char* text);

// Case mapping in place; the number of characters changed.
int toLowerCase(char* text);
int toUpperCase(char* text);
// Maps the one character at p in place and adds 1 to *count (when count is not
// NULL) if it changed. The bytes it occupies: 2 for a Swedish letter, 1 for
// any other byte, 0 at the terminating NUL.
int caseLowerLookupChar(char* p, int* count);
int caseUpperLookupChar(char* p, int* count);
