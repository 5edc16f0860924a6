/*
 * Runs one end of a framed byte link over caller-supplied connect, read, write and disconnect
 * functions, driven by repeated wComLink_Work calls. Each pass rolls the statistics, opens or
 * gives up the connection by rxDeadline, then reads, then transmits. Received bytes go through the
 * frame scanner to wComLink_Frame, which notes control frames as flags and passes DATA up through
 * funcOut.received. Outgoing bodies are pulled with funcOut.next into the tx buffer, which holds
 * one frame at a time. The flags set while reading decide what the transmit step may send.
 */
#include "wcom/wComLink.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>

// Both the silence allowed on an open connection and the wait after a failed connect. An idle peer
// running this same code sends a frame about every WCOMLINK_TURN, so several can be lost before
// the link is given up.
static constexpr uint64_t WCOMLINK_RX_TIMEOUT = 6000;
static constexpr uint64_t WCOMLINK_TURN = 1000;

static void wComLink_PrintHex(const char* title, const uint8_t* bytes, uint32_t n)
{
    printf("%s[", title);
    for (uint32_t i = 0; i < n; i++)
        printf("%s%02X", i == 0 ? "" : " ", bytes[i]);
    printf("]\n\r");
}

static void wComLink_Report(wComLink* link, int event, uint64_t now)
{
    if (link->onState != nullptr)
        link->onState(link->stateContext, event, now);
}

// Also used after a failed connect, so disconnect must cope with a connection that never opened,
// and event 1 can be reported twice in a row.
static void wComLink_Lose(wComLink* link, uint64_t now)
{
    if (link->disconnect != nullptr)
        link->disconnect(link->context);
    link->connected = 0;
    link->rxDeadline = now + WCOMLINK_RX_TIMEOUT;
    wComLink_Report(link, 1, now);
}

int wComLink_Initialize(wComLink* link, void* context, wComLink_ConnectFn connect, wComLink_ReadFn read,
                        wComLink_WriteFn write, wComLink_DisconnectFn disconnect)
{
    memset(link, 0, sizeof *link);
    uint64_t now = SystemMonotonicMS(nullptr);
    link->context = context;
    link->connect = connect;
    link->read = read;
    link->write = write;
    link->disconnect = disconnect;
    link->maxSize = (uint16_t)WCOMFRAME_MAX_BODY;
    link->rxEnable = 1;
    link->tx.enable = 1;
    wComFrameScanner_Initialize(&link->rx, link->maxSize);
    wComLink_ResetBuffer(&link->tx);
    // With a connect function rxDeadline stays 0 from the memset, so the first wComLink_Work
    // connects at once. Without one the link starts out connected, and no event 0 announces it.
    if (connect == nullptr) {
        link->connected = 1;
        link->rxDeadline = now + WCOMLINK_RX_TIMEOUT;
    }
    link->nextHeartbeat = now;
    link->statisticsTime = 0;
    return 0;
}

int wComLink_InitializePtr(void* context, wComLink_ConnectFn connect, wComLink_ReadFn read,
                           wComLink_WriteFn write, wComLink_DisconnectFn disconnect, wComLink** out)
{
    if (out == nullptr)
        return -1;
    wComLink* link = (wComLink*)WAllocator_Alloc(sizeof(wComLink));
    if (link == nullptr)
        return -1;
    wComLink_Initialize(link, context, connect, read, write, disconnect);
    *out = link;
    return 0;
}

int wComLink_GetMaxSize(wComLink* link, ComMessage* message)
{
    if (link->funcIn.getMaxSize != nullptr)
        return link->funcIn.getMaxSize(link->funcIn.context, message);
    return link->maxSize;
}

// Takes the link untyped to fit wComFuncIn.getMaxSize, with the link itself as the context.
int wComLink_GetMaxSizeFn(void* link, ComMessage* message)
{
    return wComLink_GetMaxSize((wComLink*)link, message);
}

void wComLink_ResetBuffer(wComLink_Buffer* buffer)
{
    buffer->ready = 0;
    buffer->mode = 0;
    buffer->cursor = 0;
    buffer->length = 0;
}

// length changes meaning here: it goes in as the body's size and comes out as the whole frame's,
// so 10 becomes 17 and 0 becomes 5. The body must already stand at storage + WCOMFRAME_HEADER.
void wComLink_PrepareBuffer(wComLink_Buffer* buffer, uint8_t mode)
{
    uint16_t body = buffer->length <= WCOMFRAME_MAX_BODY ? buffer->length : (uint16_t)WCOMFRAME_MAX_BODY;
    buffer->mode = mode;
    buffer->length = (uint16_t)wComFrame_Build(buffer->storage, mode, body);
    buffer->cursor = 0;
    buffer->ready = 1;
}

static void wComLink_Frame(wComLink* link, const wComFrameScanner_Event* ev, uint64_t now)
{
    // Any frame that passed its checks proves the peer alive, control frames included; stray or
    // damaged bytes do not extend the deadline.
    link->rxDeadline = now + WCOMLINK_RX_TIMEOUT;
    switch (ev->mode) {
    case wComFrameMode_HEARTBEAT:
        if (link->debug)
            wrintf("RX: HEARTBEAT\r\n");
        break;
    case wComFrameMode_RTS:
        if (link->debug)
            wrintf("RX: RTS\r\n");
        // The peer's RTS puts this end into turn-taking as well, and no step of the work cycle
        // leaves it again. The DTR itself is sent later, by wComLink_Transmit.
        link->turnTaking = 1;
        link->dtrOwed = 1;
        break;
    case wComFrameMode_DTR:
        if (link->debug)
            wrintf("RX: DTR\r\n");
        link->dtrReceived = 1;
        link->handshakeTime = now + WCOMLINK_TURN;
        break;
    default: {
        link->current.framesReceived++;
        if (link->debug) {
            printf("PREAMBLE (%u) ", (unsigned)ev->length);
            wComLink_PrintHex("RX: ", ev->body, ev->length);
        }
        ComMessage* m = &link->rxMessage;
        ComMessage_Clear(m);
        m->proto = ComMessage_ProtoType_WCOM;
        m->state = ComMessage_State_RECEIVED;
        // A view on the scanner's frame: lent to the layers above for this call.
        Buffer_Set(&m->body, (void*)ev->body, WCOMFRAME_MAX_BODY);
        Buffer_ForwardWrite(&m->body, ev->length);
        if (link->funcOut.received != nullptr)
            link->funcOut.received(link->funcOut.context, m, now);
        break;
    }
    }
}

static void wComLink_Read(wComLink* link, uint64_t now)
{
    if (link->read == nullptr)
        return;
    uint8_t bytes[512];
    link->current.readCalls++;
    int n = link->read(link->context, bytes, sizeof bytes);
    // No data and a read error are treated alike; a dead connection shows by rxDeadline passing.
    if (n <= 0)
        return;
    if (n > (int)sizeof bytes)
        n = (int)sizeof bytes;
    link->current.bytesRead += (uint32_t)n;
    // Taken over on each read, so a changed maxSize applies from the next header on. The cap keeps
    // a frame within the scanner's storage.
    link->rx.maxBody = link->maxSize <= WCOMFRAME_MAX_BODY ? link->maxSize : (uint16_t)WCOMFRAME_MAX_BODY;
    uint32_t off = 0;
    // One read may hold several frames, and Feed stops at each. The body points into the scanner,
    // so a frame is handled before the next Feed. Even with all input used the loop feeds once
    // more, which scans bytes held back after a header failure.
    for (;;) {
        uint32_t used = 0;
        wComFrameScanner_Event ev;
        int r = wComFrameScanner_Feed(&link->rx, bytes + off, (uint32_t)n - off, &used, &ev);
        off += used;
        if (r == wComFrameScanner_NEED_MORE)
            break;
        if (r == wComFrameScanner_FRAME) {
            wComLink_Frame(link, &ev, now);
        } else if (r == wComFrameScanner_HEADER_CRC || r == wComFrameScanner_BODY_CRC) {
            if (link->debug)
                wrintf("CRCERR\r\n");
            link->current.crcErrors++;
        }
        // An oversize frame is dropped without a word.
    }
}

static void wComLink_Write(wComLink* link, uint64_t now)
{
    wComLink_Buffer* tx = &link->tx;
    if (!tx->ready)
        return;
    uint32_t rest = tx->length - tx->cursor;
    if (rest > 0 && link->write != nullptr) {
        link->current.writeCalls++;
        int n = link->write(link->context, tx->storage + tx->cursor, rest);
        if (n > 0) {
            if ((uint32_t)n > rest)
                n = (int)rest;
            if (link->debug)
                wComLink_PrintHex("TX RAW: ", tx->storage + tx->cursor, (uint32_t)n);
            // A partial write is resumed on the next pass: of 17 bytes with 10 taken, the cursor
            // stands at 10 and 7 remain.
            tx->cursor += (uint32_t)n;
            link->current.bytesWritten += (uint32_t)n;
            // With receiving off no frame can renew the deadline, so progress in writing does.
            if (!link->rxEnable)
                link->rxDeadline = now + WCOMLINK_RX_TIMEOUT;
        }
    }
    if (tx->cursor >= tx->length) {
        link->current.framesWritten++;
        wComLink_ResetBuffer(tx);
    }
}

static void wComLink_BuildControl(wComLink* link, uint8_t mode)
{
    wComLink_ResetBuffer(&link->tx);
    wComLink_PrepareBuffer(&link->tx, mode);
}

static void wComLink_DataStep(wComLink* link, uint64_t now)
{
    if (link->funcOut.next == nullptr)
        return;
    wComLink_ResetBuffer(&link->tx);
    ComMessage* m = &link->txMessage;
    ComMessage_Clear(m);
    m->proto = ComMessage_ProtoType_WCOM;
    // The layer above writes its body in place behind the room for the header, so framing needs no
    // copy.
    Buffer_Set(&m->body, link->tx.storage + WCOMFRAME_HEADER, WCOMFRAME_MAX_BODY);
    // With nothing to send the handshake flags stay, so a granted turn can still be used on a
    // later pass.
    if (link->funcOut.next(link->funcOut.context, m, now) != 1)
        return;
    if (link->debug)
        wrintf("SEDNING\r\n");
    link->nextHeartbeat = now + WCOMLINK_TURN;
    link->handshakeTime = now + WCOMLINK_TURN;
    link->tx.length = (uint16_t)(m->body.m_DataSize <= WCOMFRAME_MAX_BODY ? m->body.m_DataSize : WCOMFRAME_MAX_BODY);
    wComLink_PrepareBuffer(&link->tx, wComFrameMode_DATA);
    if (link->debug)
        wComLink_PrintHex("TX(PREAMBLE): ", link->tx.storage, link->tx.length);
    // A DTR is good for one data frame; the next needs a new RTS.
    link->rtsSent = 0;
    link->dtrReceived = 0;
}

static void wComLink_Transmit(wComLink* link, uint64_t now)
{
    if (link->tx.ready) {
        wComLink_Write(link, now);
        return;
    }
    if (now >= link->nextHeartbeat) {
        link->nextHeartbeat = now + WCOMLINK_TURN;
        // In turn-taking no heartbeat is sent; the same timer drops a stalled handshake, and the
        // next pass starts afresh.
        if (link->turnTaking) {
            link->rtsSent = 0;
            link->dtrOwed = 0;
            link->dtrReceived = 0;
        } else {
            if (link->debug)
                wrintf("TX: HEARTBEAT\r\n");
            wComLink_BuildControl(link, wComFrameMode_HEARTBEAT);
        }
    } else if (!link->turnTaking) {
        wComLink_DataStep(link, now);
    } else if (link->dtrOwed) {
        link->nextHeartbeat = now + WCOMLINK_TURN;
        link->dtrOwed = 0;
        if (link->debug)
            wrintf("TX: DTR\r\n");
        wComLink_BuildControl(link, wComFrameMode_DTR);
    } else if (link->dtrReceived) {
        // An expired turn still gets this last try for data.
        if (now >= link->handshakeTime) {
            link->rtsSent = 0;
            link->dtrReceived = 0;
        }
        wComLink_DataStep(link, now);
    } else if (link->rtsSent) {
        // Reached when answering the peer has put off nextHeartbeat: RTS at 0 and DTR at 500 move
        // it to 1500, while this wait ends at 1000.
        if (now >= link->handshakeTime)
            link->rtsSent = 0;
    } else {
        link->rtsSent = 1;
        link->handshakeTime = now + WCOMLINK_TURN;
        link->nextHeartbeat = now + WCOMLINK_TURN;
        link->dtrReceived = 0;
        if (link->debug)
            wrintf("TX: RTS\r\n");
        wComLink_BuildControl(link, wComFrameMode_RTS);
    }
    wComLink_Write(link, now);
}

void wComLink_Work(wComLink* link, uint64_t now)
{
    if (link == nullptr)
        return;
    if (now >= link->statisticsTime) {
        link->statisticsTime = now + 1000;
        link->last = link->current;
        memset(&link->current, 0, sizeof link->current);
    }
    // rxDeadline is left alone here, so after re-enabling, the connect waits until it has passed.
    if (!link->rxEnable && !link->tx.enable) {
        if (link->connected) {
            if (link->disconnect != nullptr)
                link->disconnect(link->context);
            link->connected = 0;
            wComLink_Report(link, 1, now);
        }
        return;
    }
    // While connected this means silence; while not, that the next connect attempt is due.
    if (now >= link->rxDeadline) {
        link->rtsSent = 0;
        link->dtrOwed = 0;
        link->dtrReceived = 0;
        if (link->connected) {
            if (link->debug)
                wrintf("WCTO!\r\n");
            wComLink_Lose(link, now);
        }
        // A missing connect function counts as success, so such a link reports 1 and then 0 in the
        // same pass.
        int r = link->connect != nullptr ? link->connect(link->context) : 0;
        if (r == 0) {
            if (link->debug)
                wrintf("ComCarrier_State_Connected\r\n");
            link->rxDeadline = now + WCOMLINK_RX_TIMEOUT;
            link->connected = 1;
            wComLink_Report(link, 0, now);
        } else if (r == 2) {
            // Still connecting: asked again on the next cycle, not after a
            // whole receive time-out.
            link->rxDeadline = now;
        } else {
            if (link->debug)
                wrintf("_wComLink->m_Connect: %i\r\n", r);
            wComLink_Lose(link, now);
        }
    }
    if (!link->connected)
        return;
    if (link->rxEnable)
        wComLink_Read(link, now);
    if (link->tx.enable)
        wComLink_Transmit(link, now);
    else if (link->tx.ready)
        wComLink_ResetBuffer(&link->tx);   // nothing is sent while transmitting is off
}

// Does not call disconnect; an owner that wants the connection closed can turn both directions off
// and run wComLink_Work once before.
void wComLink_Dispose(wComLink* link)
{
    (void)link;
}

void wComLink_DisposePtr(wComLink** link)
{
    if (link == nullptr || *link == nullptr)
        return;
    wComLink_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
