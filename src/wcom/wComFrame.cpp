#include "wcom/wComFrame.h"

#include "foundation/CRC.h"
#include "foundation/Memory.h"

#include <cstring>

int wComFrame_IsMode(uint8_t byte)
{
    return byte == wComFrameMode_DATA || byte == wComFrameMode_HEARTBEAT || byte == wComFrameMode_RTS ||
           byte == wComFrameMode_DTR;
}

uint32_t wComFrame_Build(uint8_t* frame, uint8_t mode, uint16_t bodyLength)
{
    frame[0] = mode;
    Memory_UInt16ToBuffer(&bodyLength, frame + 1);
    uint16_t crc = crc16(0xFFFF, frame, 3);
    Memory_UInt16ToBuffer(&crc, frame + 3);
    if (bodyLength == 0)
        return WCOMFRAME_HEADER;
    crc = crc16(0xFFFF, frame + WCOMFRAME_HEADER, bodyLength);
    Memory_UInt16ToBuffer(&crc, frame + WCOMFRAME_HEADER + bodyLength);
    return WCOMFRAME_HEADER + bodyLength + 2u;
}

void wComFrameScanner_Initialize(wComFrameScanner* scanner, uint16_t maxBody)
{
    memset(scanner, 0, sizeof *scanner);
    scanner->maxBody = maxBody <= WCOMFRAME_MAX_BODY ? maxBody : (uint16_t)WCOMFRAME_MAX_BODY;
}

void wComFrameScanner_Reset(wComFrameScanner* scanner)
{
    scanner->state = wComFrameScanner_State_IDLE;
    scanner->held = 0;
    scanner->length = 0;
    scanner->replayCount = 0;
}

// The header is complete: check it and decide what comes next.
static int wComFrameScanner_HeaderDone(wComFrameScanner* s, wComFrameScanner_Event* ev)
{
    uint16_t crcIn = 0;
    Memory_ParseUInt16(s->frame + 3, &crcIn);
    uint16_t crcCalc = crc16(0xFFFF, s->frame, 3);
    if (crcIn != crcCalc) {
        // The mode byte may have been noise: the four bytes behind it are
        // searched again. They are all held here, and a header is only ever
        // completed by a byte of new input, so no replay is pending now.
        memcpy(s->replay, s->frame + 1, 4);
        s->replayCount = 4;
        s->state = wComFrameScanner_State_CRCFAILED;
        ev->mode = s->frame[0];
        ev->crcIn = crcIn;
        ev->crcCalc = crcCalc;
        return wComFrameScanner_HEADER_CRC;
    }
    uint16_t length = 0;
    Memory_ParseUInt16(s->frame + 1, &length);
    ev->mode = s->frame[0];
    ev->length = length;
    if (length > s->maxBody) {
        s->state = wComFrameScanner_State_IDLE;
        return wComFrameScanner_OVERSIZE;
    }
    if (length == 0) {
        s->state = wComFrameScanner_State_IDLE;
        ev->body = s->frame + WCOMFRAME_HEADER;
        return wComFrameScanner_FRAME;
    }
    s->length = length;
    s->state = wComFrameScanner_State_BODY;
    return wComFrameScanner_NEED_MORE;
}

static int wComFrameScanner_BodyDone(wComFrameScanner* s, wComFrameScanner_Event* ev)
{
    uint16_t crcIn = 0;
    Memory_ParseUInt16(s->frame + WCOMFRAME_HEADER + s->length, &crcIn);
    uint16_t crcCalc = crc16(0xFFFF, s->frame + WCOMFRAME_HEADER, s->length);
    ev->mode = s->frame[0];
    ev->length = s->length;
    if (crcIn != crcCalc) {
        s->state = wComFrameScanner_State_CRCFAILED;
        ev->crcIn = crcIn;
        ev->crcCalc = crcCalc;
        return wComFrameScanner_BODY_CRC;
    }
    s->state = wComFrameScanner_State_IDLE;
    ev->body = s->frame + WCOMFRAME_HEADER;
    return wComFrameScanner_FRAME;
}

// Scans from bytes[*pos] on, advancing *pos; stops at the first event.
static int wComFrameScanner_Scan(wComFrameScanner* s, const uint8_t* bytes, uint32_t n, uint32_t* pos,
                                 wComFrameScanner_Event* ev)
{
    uint32_t i = *pos;
    int result = wComFrameScanner_NEED_MORE;
    while (i < n && result == wComFrameScanner_NEED_MORE) {
        switch (s->state) {
        case wComFrameScanner_State_HEADER:
            s->frame[s->held++] = bytes[i++];
            if (s->held == WCOMFRAME_HEADER)
                result = wComFrameScanner_HeaderDone(s, ev);
            break;
        case wComFrameScanner_State_BODY:
        case wComFrameScanner_State_CRC: {
            // Body and check bytes are copied as a block: the frame's end
            // is known from its header.
            uint32_t end = WCOMFRAME_HEADER + s->length + 2u;
            uint32_t take = end - s->held;
            if (take > n - i)
                take = n - i;
            memcpy(s->frame + s->held, bytes + i, take);
            s->held += take;
            i += take;
            s->state = s->held >= WCOMFRAME_HEADER + s->length ? wComFrameScanner_State_CRC
                                                                : wComFrameScanner_State_BODY;
            if (s->held == end)
                result = wComFrameScanner_BodyDone(s, ev);
            break;
        }
        default: // Idle, Preamble, CRCFailed: search for a mode byte
            if (wComFrame_IsMode(bytes[i])) {
                s->frame[0] = bytes[i];
                s->held = 1;
                s->length = 0;
                s->state = wComFrameScanner_State_HEADER;
            } else {
                s->state = wComFrameScanner_State_PREAMBLE;
            }
            i++;
            break;
        }
    }
    *pos = i;
    return result;
}

int wComFrameScanner_Feed(wComFrameScanner* scanner, const uint8_t* bytes, uint32_t n, uint32_t* used,
                          wComFrameScanner_Event* event)
{
    *used = 0;
    memset(event, 0, sizeof *event);
    if (scanner->state > wComFrameScanner_State_CRCFAILED)
        wComFrameScanner_Reset(scanner);
    if (scanner->replayCount > 0) {
        // Four bytes behind a false mode byte hold no complete header (that
        // needs five), so their scan always takes all of them and stops at
        // no event; it may leave a header begun for the new input.
        uint8_t replay[4];
        uint32_t count = scanner->replayCount;
        memcpy(replay, scanner->replay, sizeof replay);
        scanner->replayCount = 0;
        uint32_t pos = 0;
        wComFrameScanner_Scan(scanner, replay, count, &pos, event);
    }
    uint32_t pos = 0;
    int result = bytes != nullptr ? wComFrameScanner_Scan(scanner, bytes, n, &pos, event) : wComFrameScanner_NEED_MORE;
    *used = pos;
    return result;
}
