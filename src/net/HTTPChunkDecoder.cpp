/*
 * Decodes a chunked body with a small state machine: a size line is collected byte by byte, the
 * chunk's data is copied in runs, and the CR LF after it leads back to the next size line.
 * Position and partial line are kept in the decoder, so a piece may end at any byte and the next
 * HTTPChunkDecoder_Feed goes on from there. HTTPChunkDecoder_Reset has to come before each new
 * body.
 */
#include "net/HTTPChunkDecoder.h"

#include <cstring>

void HTTPChunkDecoder_Reset(HTTPChunkDecoder* decoder)
{
    memset(decoder, 0, sizeof(*decoder));
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The size line without its CR LF: hex digits, optional blanks, optional
// ";extension".
static int ParseSizeLine(const char* line, uint32_t length, int64_t* size)
{
    uint32_t at = 0;
    int64_t value = 0;
    while (at < length && HexValue(line[at]) >= 0) {
        value = value * 16 + HexValue(line[at]);
        // Tested after every digit, so the 64-bit value cannot overflow however long the line is:
        // 7fffffff passes, 80000000 is refused.
        if (value > INT32_MAX)
            return -1;
        at++;
    }
    if (at == 0)
        return -1;
    while (at < length && (line[at] == ' ' || line[at] == '\t'))
        at++;
    // "1a ;x" gives 26, while "1a x" is malformed.
    if (at < length && line[at] != ';')
        return -1;
    *size = value;
    return 0;
}

int HTTPChunkDecoder_Feed(HTTPChunkDecoder* decoder, const uint8_t* bytes, size_t n, wString* out, uint32_t max)
{
    size_t at = 0;
    while (at < n) {
        if (decoder->state == 3)
            return 1;
        if (decoder->state == 0) {
            char c = (char)bytes[at++];
            if (c == '\n') {
                if (decoder->lineLength == 0 || decoder->line[decoder->lineLength - 1] != '\r')
                    return -1;
                int64_t size = 0;
                if (ParseSizeLine(decoder->line, decoder->lineLength - 1, &size) != 0)
                    return -1;
                decoder->lineLength = 0;
                decoder->size = size;
                decoder->done = 0;
                decoder->state = size == 0 ? 3 : 1;
                continue;
            }
            if (decoder->lineLength >= sizeof(decoder->line) - 1)
                return -1;
            decoder->line[decoder->lineLength++] = c;
        } else if (decoder->state == 1) {
            size_t take = n - at;
            // The run ends with the piece or the chunk, whichever comes first: with 10 bytes left,
            // size 8 and done 5, it takes 3.
            if ((int64_t)take > decoder->size - decoder->done)
                take = (size_t)(decoder->size - decoder->done);
            if ((uint64_t)out->length + take > max)
                return -2;
            if (wString_Append(out, bytes + at, (uint32_t)take) != 0)
                return -3;
            at += take;
            decoder->done += (int64_t)take;
            if (decoder->done == decoder->size) {
                decoder->state = 2;
                decoder->lineLength = 0;
            }
        } else {
            char c = (char)bytes[at++];
            // Here lineLength counts the bytes of the CR LF seen so far: 0 expects CR, 1 expects
            // LF.
            if (decoder->lineLength == 0 ? c != '\r' : c != '\n')
                return -1;
            if (++decoder->lineLength == 2) {
                decoder->lineLength = 0;
                decoder->state = 0;
            }
        }
    }
    // The last size line may end exactly with the piece, and then the test inside the loop is not
    // reached.
    return decoder->state == 3 ? 1 : 0;
}
