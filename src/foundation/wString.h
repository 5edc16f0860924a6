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

// Drops the first / last min(n, length) characters.
void wString_TrimStart(wString* s, uint32_t n);
void wString_TrimEnd(wString* s, uint32_t n);
int wString_FindChar(const wString* s, char c); // index of the first c, or -1

// 1 + the positions where separator occurs (overlapping ones count); 1 for
// an empty separator.
int wString_SplitCount(const wString* s, const char* separator);
// Cuts the text at each occurrence of separator into new strings of
// capacity 64, in one WAllocator array of wString_SplitCount records. A
// separator at either end or two in a row give empty pieces. The number of
// pieces (the caller disposes that many records, then frees the array; any
// further records are empty), -1 no memory, -2 a piece could not be made
// (nothing is left allocated and *array is NULL).
int wString_Split(const wString* s, const char* separator, wString** array);

// k 0: every from becomes to, gives the count; k > 0: only the k-th (from 1),
// k < 0: only the last; both give its index, or -1 when there is none.
int wString_ReplaceChar(wString* s, char from, char to, int k);
// Replaces every non-overlapping occurrence of find, from the start. The
// number replaced (0 for an empty find), or -1 no memory (string unchanged).
int wString_ReplaceAll(wString* s, const char* find, const char* replacement);

// Reads `var name = "value";` (preceded by a blank, tab or line feed) from a
// script text into out. 0 found, 1 not found, -1 no memory for out.
int wString_GetJSStringValue(const wString* s, const char* name, wString* out);
// The same for `var name = 123;` (decimal, optional '-'; a number outside the
// int range is not taken). 0 found, 1 not found.
int wString_GetJSIntValue(const wString* s, const char* name, int* value);

// Appends the standard Base64 text of n bytes. 0 ok, -1 no memory.
int wString_AppendAsBase64(wString* s, const void* bytes, uint32_t n);
// Decodes n characters of Base64 and appends the bytes. 0 ok, -1 no memory,
// or the decoder's negative result.
int wString_AppendBase64(wString* s, const char* text, uint32_t n);

// Escapes the text for a JSON string: \b \t \n \f \r " / and \ get their
// backslash forms, other bytes below 0x20 become \u00XX. 0 ok, -1 no memory
// (string unchanged).
int wString_ToJSONSafe(wString* s);
// Keeps only printable ASCII other than '"', '\', '^' and '`', and the UTF-8
// letters °, Å, Ä, Ö, å, ä, ö; every other UTF-8 sequence is dropped whole.
// The number of bytes dropped.
int wString_RemoveJSONUnsafe(wString* s);

// Encoding 1 and flag 0: converts ISO-8859-1 text to UTF-8 in place and marks
// it UTF-8 (encoding 0). 0 converted, -1 no memory (unchanged), 1 nothing to do.
int wString_ConvertEncoding(wString* s, int flag);
int wString_toLower(wString* s); // characters changed (Swedish letters included)
int wString_toUpper(wString* s);

// Files. Paths are resolved with Folder_GetFullPath; seconds limits the
// whole transfer (0 means 5).
//
// Writes the text as the file's whole content: 0 ok; -2 the file does not
// open (a NULL or refused path included); -3 writing failed (a write moved
// nothing 12 times, or the flush failed); -4 the time limit passed; -5 the
// new content could not be put in place. A regular file is replaced
// atomically (it holds the old or the new text after a power cut); a device
// or other special file, or a symbolic link, is written in place.
int wString_SaveToFile(const wString* s, const char* path, uint32_t seconds);
// Appends the text to the file, creating it; results as wString_SaveToFile.
int wString_AppendToFile(const wString* s, const char* path, uint32_t seconds);
int wString_SaveToFilename(const wString* s, const char* folder, const char* name, uint32_t seconds);
// Replaces the content with the whole file: 0 ok; -1 the file does not open
// or the path is refused (string unchanged); -2 empty, unknown size or no
// memory; -3 reading gave nothing 11 times in a row; -4 the time limit passed.
int wString_ReadFromFile(wString* s, const char* path, uint32_t seconds);
int wString_ReadFromFilename(wString* s, const char* folder, const char* name, uint32_t seconds);

// The line reader. OpenFile: 0 opened, 1 one is already open, -1 failed.
int wString_OpenFile(wString* s, const char* path);
// Appends the next line without its line end ("\r\n", "\n\r", "\r" or "\n")
// and gives its length. At the end of the file -1 (a last line without line
// end has been appended); -2 a read error; -3 no memory.
int wString_ReadLine(wString* s);
int wString_CloseFile(wString* s); // 0 closed, 1 none was open
