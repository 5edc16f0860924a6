/*
 * Runs a framed connection over byte-stream callbacks, one state per call of DataLink_Work. While
 * connected, a step reads what the carrier has, feeds it to the frame scanner and passes data
 * bodies up through funcOut.received; it then either writes part of the pending frame or asks
 * funcOut.next for a new one. Timeouts and errors lead through Disconnect and Disconnected back to
 * Idle, which starts the next connection. Initialise the link first, then fill in funcOut and call
 * DataLink_Setup before the first step, since initialisation zeroes both the carrier and funcOut.
 */
#include "wcom/DataLink.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <array>
#include <cstring>

// Both times are in milliseconds. A peer that sends heartbeats at the same 2000 ms rhythm can lose
// one and leave a gap of about 4000 ms, still inside the 6000 ms limit.
static constexpr uint64_t DATALINK_RX_TIMEOUT = 6000;
static constexpr uint64_t DATALINK_HEARTBEAT = 2000;

// Indexed by the DataLink_State value, so the order here must follow the enum.
static constexpr std::array<const char*, 8> kStateNames = {
    "Idle", "Connecting", "Connected", "NothingToDo", "Disconnect", "Disconnected", "Timeout", "Error"};
static constexpr std::array<const char*, 6> kReadStateNames = {"Idle", "Preamble", "Header",
                                                               "Body", "CRC",      "CRCFailed"};

const char* DataLink_StateToString(uint32_t state)
{
    return state < kStateNames.size() ? kStateNames[state] : "Unknown";
}

const char* DataLink_ReadStateToString(uint32_t state)
{
    return state < kReadStateNames.size() ? kReadStateNames[state] : "Unknown";
}

int DataLink_Initialize(DataLink* link)
{
    if (link == nullptr)
        return -1;
    memset(link, 0, sizeof *link);
    wComFrameScanner_Initialize(&link->rx, (uint16_t)WCOMFRAME_MAX_BODY);
    wComLink_ResetBuffer(&link->tx);
    return 0;
}

int DataLink_InitializePtr(DataLink** out)
{
    if (out == nullptr)
        return -1;
    DataLink* link = (DataLink*)WAllocator_Alloc(sizeof(DataLink));
    if (link == nullptr)
        return -1;
    DataLink_Initialize(link);
    *out = link;
    return 0;
}

int DataLink_Setup(DataLink* link, const DataLinkCarrier* carrier)
{
    if (link == nullptr)
        return -1;
    if (carrier == nullptr)
        return 0;
    link->carrier = *carrier;
    // The receive deadline is still 0 here, so the first connected step arms it.
    if (carrier->connect == nullptr)
        link->state = DataLink_State_Connected;
    return 0;
}

int DataLink_GetMaxSize(void* context, ComMessage* message)
{
    (void)context;
    (void)message;
    return (int)WCOMFRAME_MAX_BODY;
}

static void DataLink_SetState(DataLink* link, uint8_t state)
{
    link->prevState = link->state;
    link->state = state;
}

static void DataLink_Frame(DataLink* link, const wComFrameScanner_Event* ev, uint64_t now)
{
    // The deadline moves before the frame is filtered, so heartbeats and empty data frames keep
    // the connection up although they are not passed on.
    link->rxDeadline = now + DATALINK_RX_TIMEOUT;
    if (ev->mode != wComFrameMode_DATA || ev->length == 0)
        return;
    ComMessage* m = &link->rxMessage;
    ComMessage_Clear(m);
    m->proto = ComMessage_ProtoType_WCOM;
    // A view on the scanner's frame, lent to the layers above for this call.
    Buffer_Set(&m->body, (void*)ev->body, WCOMFRAME_MAX_BODY);
    // The write position is moved past the received bytes, so the layers above find ev->length
    // bytes to read without a copy being made.
    Buffer_ForwardWrite(&m->body, ev->length);
    if (link->funcOut.received != nullptr)
        link->funcOut.received(link->funcOut.context, m, now);
}

static void DataLink_Read(DataLink* link, uint64_t now)
{
    if (link->carrier.read == nullptr)
        return;
    uint8_t bytes[WCOMFRAME_MAX];
    int n = link->carrier.read(link->carrier.context, bytes, sizeof bytes);
    if (n <= 0)
        return;
    // Guards the scanner against a carrier that reports more bytes than the buffer holds.
    if (n > (int)sizeof bytes)
        n = (int)sizeof bytes;
    uint32_t off = 0;
    // One read may hold several frames or a piece of one. If 30 bytes hold a 20-byte frame and the
    // start of another, the first pass consumes 20 and delivers the frame, and the second feeds
    // the remaining 10 and ends with NEED_MORE. The scanner keeps the partial frame for the next
    // step. Frames with a CRC or size error are only logged; they do not extend the receive
    // deadline.
    for (;;) {
        uint32_t used = 0;
        wComFrameScanner_Event ev;
        link->prevReadState = link->rx.state;
        int r = wComFrameScanner_Feed(&link->rx, bytes + off, (uint32_t)n - off, &used, &ev);
        off += used;
        if (r == wComFrameScanner_NEED_MORE)
            break;
        switch (r) {
        case wComFrameScanner_FRAME: DataLink_Frame(link, &ev, now); break;
        case wComFrameScanner_HEADER_CRC:
            wrintf("DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X\r\n", ev.crcIn, ev.crcCalc);
            break;
        case wComFrameScanner_BODY_CRC: wrintf("DataLink Body CRC Failed\r\n"); break;
        case wComFrameScanner_OVERSIZE:
            wrintf("Warning! wComLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u\r\n", (int)WCOMFRAME_MAX_BODY,
                   (unsigned)ev.length);
            break;
        default: break;
        }
    }
}

static void DataLink_NextFrame(DataLink* link, uint64_t now)
{
    wComLink_ResetBuffer(&link->tx);
    ComMessage* m = &link->txMessage;
    ComMessage_Clear(m);
    m->proto = ComMessage_ProtoType_WCOM;
    // The upper layer writes the body straight into the transmit storage, behind the space kept
    // for the header, so the frame needs no second copy.
    Buffer_Set(&m->body, link->tx.storage + WCOMFRAME_HEADER, WCOMFRAME_MAX_BODY);
    int produced = 0;
    if (link->funcOut.next != nullptr)
        produced = link->funcOut.next(link->funcOut.context, m, now);
    else
        wrintf("DataLink: No funcOut.next defined.\r\n");
    // Data also postpones the heartbeat: a frame prepared at 1000 moves it to 3000. On a new link
    // heartbeatDue is 0, so the first step without data prepares a heartbeat at once.
    if (produced == 1) {
        link->tx.length = (uint16_t)(m->body.m_DataSize <= WCOMFRAME_MAX_BODY ? m->body.m_DataSize
                                                                              : WCOMFRAME_MAX_BODY);
        wComLink_PrepareBuffer(&link->tx, wComFrameMode_DATA);
        link->heartbeatDue = now + DATALINK_HEARTBEAT;
    } else if (now >= link->heartbeatDue) {
        wComLink_PrepareBuffer(&link->tx, wComFrameMode_HEARTBEAT);
        link->heartbeatDue = now + DATALINK_HEARTBEAT;
    }
}

static void DataLink_Connected(DataLink* link, uint64_t now)
{
    if (link->rxDeadline == 0) {
        link->rxDeadline = now + DATALINK_RX_TIMEOUT;
    } else if (now >= link->rxDeadline) {
        DataLink_SetState(link, DataLink_State_Timeout);
        return;
    }
    DataLink_Read(link, now);
    wComLink_Buffer* tx = &link->tx;
    // A pending frame is finished before a new one is requested, so frames do not mix. With 450
    // bytes pending and a carrier that takes everything offered, three steps write 200, 200 and
    // 50. A carrier that takes less only slows this down, because the cursor moves by what was
    // accepted.
    if (tx->ready && tx->cursor < tx->length) {
        uint32_t rest = tx->length - tx->cursor;
        if (rest > DATALINK_WRITE_MAX)
            rest = DATALINK_WRITE_MAX;
        int n = link->carrier.write != nullptr ? link->carrier.write(link->carrier.context, tx->storage + tx->cursor, rest)
                                               : 0;
        if (n > 0)
            tx->cursor += (uint32_t)n <= rest ? (uint32_t)n : rest;
        if (tx->cursor >= tx->length)
            wComLink_ResetBuffer(tx);
    } else {
        DataLink_NextFrame(link, now);
    }
    // A scanner state beyond the last known one cannot be continued, so the scanner is reset and
    // the connection is taken down.
    if (link->rx.state > wComFrameScanner_State_CRCFAILED) {
        wComFrameScanner_Reset(&link->rx);
        DataLink_SetState(link, DataLink_State_Error);
    }
}

void DataLink_Work(DataLink* link, uint64_t now)
{
    if (link == nullptr)
        return;
    // During a wait the whole step is skipped, including the carrier's tick callback.
    if (link->waitUntil != 0) {
        if (now < link->waitUntil)
            return;
        link->waitUntil = 0;
    }
    switch (link->state) {
    case DataLink_State_Idle:
        DataLink_SetState(link, link->carrier.connect != nullptr ? DataLink_State_Connecting : DataLink_State_Connected);
        break;
    case DataLink_State_Connecting: {
        int r = link->carrier.connect != nullptr ? link->carrier.connect(link->carrier.context) : 0;
        // Result 1 goes straight to Disconnect, 2 stays in this state and asks again after 100 ms,
        // and any other nonzero value goes through Error, which adds a 100 ms wait before the
        // stream is closed.
        if (r == 0) {
            link->rxDeadline = now + DATALINK_RX_TIMEOUT;
            // Drops a partial frame left from the previous connection, so its bytes are not joined
            // to the new stream.
            wComFrameScanner_Reset(&link->rx);
            DataLink_SetState(link, DataLink_State_Connected);
        } else if (r == 1) {
            DataLink_SetState(link, DataLink_State_Disconnect);
        } else if (r == 2) {
            link->waitUntil = now + 100;
        } else {
            DataLink_SetState(link, DataLink_State_Error);
        }
        break;
    }
    case DataLink_State_Connected: DataLink_Connected(link, now); break;
    case DataLink_State_NothingToDo: DataLink_SetState(link, DataLink_State_Connected); break;
    case DataLink_State_Disconnect:
        if (link->carrier.close != nullptr)
            link->carrier.close(link->carrier.context);
        // The next connection arms its own deadline; an old, passed one
        // would time a stream without connect out again at once.
        link->rxDeadline = 0;
        DataLink_SetState(link, DataLink_State_Disconnected);
        break;
    case DataLink_State_Disconnected:
        // The pause applies to the Idle step that follows, so a link that keeps failing retries no
        // faster than about once a second.
        link->waitUntil = now + 1000;
        link->rtsReceived = 0;
        link->dtrReceived = 0;
        DataLink_SetState(link, DataLink_State_Idle);
        break;
    case DataLink_State_Timeout:
    case DataLink_State_Error:
        // The state changes now but the close waits: a timeout handled at 6000 closes the stream
        // no earlier than 6100.
        link->waitUntil = now + 100;
        DataLink_SetState(link, DataLink_State_Disconnect);
        break;
    default: DataLink_SetState(link, DataLink_State_Error); break;
    }
    if (link->carrier.tick != nullptr)
        link->carrier.tick(link->carrier.context, now);
}

void DataLink_Drop(DataLink* link)
{
    // Only the state is changed here; the close callback runs later, from the Disconnect step of
    // DataLink_Work.
    if (link != nullptr && link->state == DataLink_State_Connected)
        DataLink_SetState(link, DataLink_State_Disconnect);
}

void DataLink_Dispose(DataLink* link)
{
    if (link == nullptr)
        return;
    // Called whatever the state, so a carrier's close callback has to cope with a stream that is
    // not open. The carrier is zeroed last because this call still needs it, and DataLink_Setup
    // must supply one again before the link is reused; funcOut is kept.
    if (link->carrier.close != nullptr)
        link->carrier.close(link->carrier.context);
    link->state = DataLink_State_Idle;
    link->waitUntil = 0;
    link->rxDeadline = 0;
    link->heartbeatDue = 0;
    wComFrameScanner_Reset(&link->rx);
    wComLink_ResetBuffer(&link->tx);
    memset(&link->carrier, 0, sizeof link->carrier);
}

void DataLink_DisposePtr(DataLink** link)
{
    if (link == nullptr || *link == nullptr)
        return;
    DataLink_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
