#include "foundation/wString.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

// Largest capacity: capacity + 1 bytes must still be a 32-bit size.
static constexpr uint64_t MAX_CAPACITY = UINT32_MAX - 1u;

static void SetBuffer(wString* s, char* buffer, uint32_t capacity)
{
    s->text = buffer;
    s->data = (uint8_t*)buffer;
    s->bytes = (uint8_t*)buffer;
    s->capacity = capacity;
}

static void SetLength(wString* s, uint32_t length)
{
    s->length = length;
    s->size = length;
    s->text[length] = '\0';
}

static const char* Text(const wString* s) { return s->text != NULL ? s->text : ""; }

// Where a source lies inside the string's own buffer, it moves when the
// buffer is enlarged; callers keep its offset instead of the pointer.
static bool InsideBuffer(const wString* s, const void* p)
{
    if (s->text == NULL || p == NULL)
        return false;
    const char* c = (const char*)p;
    return c >= s->text && c <= s->text + s->capacity;
}

int wString_Initialize(wString* s, uint32_t capacity)
{
    s->text = NULL;
    s->data = NULL;
    s->bytes = NULL;
    s->capacity = 0;
    s->growthStep = 0;
    s->length = 0;
    s->size = 0;
    s->file = NULL;
    s->encoding = 0;
    // A zero capacity would make every later growth step zero.
    if (capacity == 0 || capacity > MAX_CAPACITY)
        return -1;
    char* buffer = (char*)WAllocator_Calloc((size_t)capacity + 1);
    if (buffer == NULL)
        return -1;
    SetBuffer(s, buffer, capacity);
    s->growthStep = capacity;
    return 0;
}

void wString_Dispose(wString* s)
{
    if (s->file != NULL)
        fclose(s->file);
    WAllocator_Free(s->text);
    s->text = NULL;
    s->data = NULL;
    s->bytes = NULL;
    s->file = NULL;
    s->capacity = 0;
    s->growthStep = 0;
    s->length = 0;
    s->size = 0;
}

int wString_ExtendBuffer(wString* s, uint32_t n)
{
    if (s->text == NULL || s->growthStep == 0)
        return -1;
    // 64-bit arithmetic: n + 2 and the increment must not wrap.
    uint64_t room = (uint64_t)s->capacity - s->length;
    if (room >= (uint64_t)n + 2)
        return 0;
    uint64_t step = s->growthStep;
    uint64_t increment = n < step ? step : step * ((uint64_t)n / step + 1);
    uint64_t capacity = (uint64_t)s->capacity + increment;
    if (capacity > MAX_CAPACITY)
        return -1;
    char* buffer = (char*)WAllocator_Calloc((size_t)capacity + 1);
    if (buffer == NULL)
        return -1;
    memcpy(buffer, s->text, s->length);
    WAllocator_Free(s->text);
    SetBuffer(s, buffer, (uint32_t)capacity);
    return 0;
}

// Appends exactly n bytes (n 0 appends nothing).
static int AppendBytes(wString* s, const void* bytes, uint32_t n)
{
    if (n == 0)
        return s->text != NULL ? 0 : -1;
    size_t offset = 0;
    bool inside = InsideBuffer(s, bytes);
    if (inside)
        offset = (size_t)((const char*)bytes - s->text);
    if (wString_ExtendBuffer(s, n) != 0)
        return -1;
    const char* from = inside ? s->text + offset : (const char*)bytes;
    memmove(s->text + s->length, from, n);
    SetLength(s, s->length + n);
    return 0;
}

int wString_Append(wString* s, const void* bytes, uint32_t n)
{
    if (bytes == NULL)
        return 0;
    if (n == 0)
        n = (uint32_t)strlen((const char*)bytes);
    return AppendBytes(s, bytes, n);
}

int wString_Put(wString* s, const char* text) { return wString_Append(s, text, 0); }

int wString_Concat(wString* s, const wString* other)
{
    if (other->text == NULL)
        return 0;
    return AppendBytes(s, other->text, other->length);
}

void wString_Clear(wString* s)
{
    if (s->text == NULL)
        return;
    memset(s->text, 0, (size_t)s->capacity + 1);
    s->length = 0;
    s->size = 0;
}

// Replaces the content with exactly n bytes.
static int ReplaceBytes(wString* s, const void* bytes, uint32_t n)
{
    if (s->text == NULL)
        return -1;
    if (InsideBuffer(s, bytes)) {
        // A piece of the string itself: it is already within the capacity.
        const char* from = (const char*)bytes;
        uint32_t available = (uint32_t)(s->text + s->length - from);
        if (n > available)
            n = available;
        memmove(s->text, from, n);
        memset(s->text + n, 0, (size_t)s->capacity + 1 - n);
        s->length = n;
        s->size = n;
        return 0;
    }
    // Grow as an empty string would, before anything is lost: running out
    // of memory leaves the old content in place.
    uint32_t kept = s->length;
    s->length = 0;
    int grown = wString_ExtendBuffer(s, n);
    s->length = kept;
    if (grown != 0)
        return -1;
    wString_Clear(s);
    return AppendBytes(s, bytes, n);
}

int wString_Set(wString* s, const char* text)
{
    if (text == NULL)
        return 0;
    return ReplaceBytes(s, text, (uint32_t)strlen(text));
}

int wString_SetBuffer(wString* s, const void* bytes, uint32_t n)
{
    if (bytes == NULL)
        return 0;
    if (n == 0)
        n = (uint32_t)strlen((const char*)bytes);
    return ReplaceBytes(s, bytes, n);
}

int wString_sprintf(wString* s, const char* format, ...)
{
    if (s->text == NULL)
        return -1;
    // The room left for formatting, less one byte of slack. A full string has
    // no room at all (it must never wrap to a huge size).
    uint32_t free_ = s->capacity - s->length;
    size_t room = free_ >= 1 ? free_ - 1 : 0;
    char* at = s->text + s->length;

    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int formatted = vsnprintf(room > 0 ? at : NULL, room, format, args);
    va_end(args);
    int result = 0;
    if (formatted < 0) {
        result = -2;
    } else if ((size_t)formatted >= room) {
        if (wString_ExtendBuffer(s, (uint32_t)formatted) != 0) {
            result = -1;
        } else {
            // The whole rest of the buffer, terminator included.
            at = s->text + s->length;
            room = (size_t)(s->capacity - s->length) + 1;
            int second = vsnprintf(at, room, format, again);
            if (second != formatted)
                result = -2;
        }
    }
    va_end(again);

    if (result == 0) {
        SetLength(s, s->length + (uint32_t)formatted);
    } else {
        // Whatever the first pass left behind goes again.
        memset(s->text + s->length, 0, (size_t)(s->capacity - s->length) + 1);
    }
    return result;
}

int wString_Compare(const wString* s, const char* text)
{
    return strcmp(Text(s), text != NULL ? text : "");
}

int wString_CaseCompare(const wString* s, const char* text)
{
    const char* own = Text(s);
    for (size_t i = 0; text[i] != '\0'; i++) {
        if (tolower((unsigned char)own[i]) != tolower((unsigned char)text[i]))
            return (int)i + 1;
    }
    return 0;
}

int wString_Contains(const wString* s, const char* text)
{
    size_t n = strlen(text);
    if (n == 0)
        return 1;
    if (s->text == NULL)
        return 0;
    return memmem(s->text, s->length, text, n) != NULL ? 1 : 0;
}

int wString_StartsWith(const wString* s, const char* text)
{
    size_t n = strlen(text);
    if (s->length < n)
        return 0;
    return memcmp(Text(s), text, n) == 0 ? 1 : 0;
}

int wString_EndsWith(const wString* s, const char* text)
{
    size_t n = strlen(text);
    if (s->length < n)
        return 0;
    return memcmp(Text(s) + s->length - n, text, n) == 0 ? 1 : 0;
}

void wString_Print(const wString* s, const char* name, int dump)
{
    if (name != NULL)
        wrintf("%s = \"%s\"\r\n", name, Text(s));
    else
        wrintf("%s\r\n", Text(s));
    if (dump != 1)
        return;
    wrintf("---------------wString data(%u/%u)---------------\r\n", s->length, s->capacity);
    for (uint32_t i = 0; i < s->length; i++)
        wrintf("%2X:", (unsigned)(uint8_t)s->text[i]);
    wrintf("\r\n------------------------------------------\r\n\r\n");
}
