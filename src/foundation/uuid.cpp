/*
 * Keeps a 16-byte identifier and its printable form in step: the functions that set a uuid write
 * the bytes first and then call uuid_Update to derive the text. Reading goes the other way,
 * through uuid_Walk, which turns digit pairs into bytes; uuid_Parse runs it on a scratch value and
 * copies that back only on success. Code that writes the bytes directly has to call uuid_Update
 * itself, or the text stays stale.
 */
#include "foundation/uuid.h"

#include "foundation/Hex.h"
#include "foundation/MD5.h"

#include <cstring>
#include <uuid/uuid.h>

static const char g_uuidDigits[] = "0123456789abcdef";

int uuid_ToString(const uint8_t bytes[16], char text[37])
{
    size_t p = 0;
    for (int i = 0; i < 16; i++) {
        text[p++] = g_uuidDigits[bytes[i] >> 4];
        text[p++] = g_uuidDigits[bytes[i] & 0x0F];
        // A dash follows bytes 3, 5, 7 and 9, so 32 digits and 4 dashes fill 36 characters, and
        // the NUL takes the last place of text.
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text[p++] = '-';
    }
    text[p] = '\0';
    return 0;
}

int uuid_ToStringEx(const uint8_t bytes[16], char text[33])
{
    for (int i = 0; i < 16; i++) {
        text[2 * i] = g_uuidDigits[bytes[i] >> 4];
        text[2 * i + 1] = g_uuidDigits[bytes[i] & 0x0F];
    }
    text[32] = '\0';
    return 0;
}

void uuid_Update(uuid* u)
{
    uuid_ToString(u->bytes, u->text);
}

void uuid_Generate(uuid* u)
{
    uuid_generate_random(u->bytes);
    uuid_Update(u);
}

void uuid_GenerateHash(uuid* u, const char* text)
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    // A NULL text hashes like an empty one, so both give the same uuid.
    if (text != NULL)
        MD5_Update(&ctx, text, strlen(text));
    MD5_Final(u->bytes, &ctx);
    uuid_Update(u);
}

void uuid_Set(uuid* u, const uint8_t bytes[16])
{
    // memmove allows the source to be the uuid's own bytes, as when uuid_Copy gets the same uuid
    // twice.
    memmove(u->bytes, bytes, 16);
    uuid_Update(u);
}

void uuid_SetData(uuid* u, const uint8_t* bytes, size_t n)
{
    memmove(u->bytes, bytes, n < 16 ? n : 16);
    uuid_Update(u);
}

void uuid_Copy(uuid* dst, const uuid* src)
{
    uuid_Set(dst, src->bytes);
}

void uuid_Clear(uuid* u)
{
    memset(u->bytes, 0, sizeof(u->bytes));
    uuid_Update(u);
}

void uuid_Export(uint8_t dst[16], const uuid* u)
{
    memmove(dst, u->bytes, 16);
}

const uint8_t* uuid_GetData(const uuid* u)
{
    return u->bytes;
}

int uuid_IsEmpty(const uuid* u)
{
    for (uint8_t b : u->bytes)
        if (b != 0)
            return 0;
    return 1;
}

int uuid_Compare(const uuid* a, const uuid* b)
{
    // memcmp promises only a sign, so it is reduced to -1, 0 or 1.
    int r = memcmp(a->bytes, b->bytes, 16);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}


// The walk of uuid_ParseL; stored receives the number of bytes written.
static int uuid_Walk(uuid* u, const char* text, int* stored)
{
    *stored = 0;
    size_t length = text != NULL ? strlen(text) : 0;
    if (length < 36)
        return -1;
    if (text[8] != '-' && text[13] != '-' && text[18] != '-' && text[23] != '-')
        return -2;
    // Rounds an odd length down to even: 37 becomes 36.
    size_t limit = length & ~(size_t)1;
    size_t i = 0;
    while (text[i] != '\0' && text[i + 1] != '\0' && i < limit && *stored < 16) {
        if (text[i] == '-') {
            // A dash moves one character and a pair moves two, so the standard layout ends at 32 +
            // 4 = 36, the value uuid_Parse compares with.
            i++;
            continue;
        }
        int hi = hex_digitValue(text[i]);
        int lo = hex_digitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -3;
        u->bytes[(*stored)++] = (uint8_t)(hi << 4 | lo);
        i += 2;
    }
    uuid_Update(u);
    return (int)i;
}

int uuid_ParseL(uuid* u, const char* text)
{
    int stored;
    return uuid_Walk(u, text, &stored);
}

int uuid_Parse(uuid* u, const char* text)
{
    // Parsed aside, so that a bad text (one of dashes only, a pair cut short)
    // never half-changes the value.
    uuid scratch = *u;
    int stored;
    if (uuid_Walk(&scratch, text, &stored) != 36 || stored != 16)
        return 1;
    *u = scratch;
    return 0;
}

int uuid_tryParse(uuid* u, const char* text)
{
    return uuid_Parse(u, text) == 0 ? 1 : 0;
}

int uuid_Validate(const char* text)
{
    if (text == NULL || strlen(text) != 36)
        return 0;
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return 0;
        } else if (hex_digitValue(text[i]) < 0) {
            return 0;
        }
    }
    return 1;
}

int uuid_ValidateData(const uint8_t* bytes, size_t n)
{
    // All zero bytes count as no identifier, matching uuid_IsEmpty.
    if (bytes == NULL || n != 16)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != 0)
            return 1;
    return 0;
}
