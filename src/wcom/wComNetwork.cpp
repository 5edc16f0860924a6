#include "wcom/wComNetwork.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cmath>
#include <cstring>

static constexpr uint32_t WCOMNETWORK_FIXED = 7;
static constexpr uint32_t WCOMNETWORK_SCRATCH = 500;
static constexpr uint64_t WCOMNETWORK_TIME_LIMIT = 1ull << 63;   // ms; beyond, no clock takes it

int wComNetwork_Initialize(wComNetwork* network)
{
    if (network != nullptr)
        memset(network, 0, sizeof *network);
    return 0;
}

int wComNetwork_InitializePtr(wComNetwork** out)
{
    if (out == nullptr)
        return -1;
    wComNetwork* network = (wComNetwork*)WAllocator_Alloc(sizeof(wComNetwork));
    if (network == nullptr)
        return -1;
    if (wComNetwork_Initialize(network) != 0) {
        WAllocator_Free(network);
        return -2;
    }
    *out = network;
    return 0;
}

void wComNetwork_Dispose(wComNetwork* network)
{
    (void)network;
}

void wComNetwork_DisposePtr(wComNetwork** network)
{
    if (network == nullptr || *network == nullptr)
        return;
    wComNetwork_Dispose(*network);
    WAllocator_Free(*network);
    *network = nullptr;
}

void wComNetwork_SetUTCService(wComNetwork* network, int on)
{
    if (network != nullptr)
        network->utcService = on ? 1 : 0;
}

// Bytes of the value in its wire coding, type byte included (as
// Buffer_AddComValue writes it).
static uint32_t wComNetwork_ValueSize(const ComValue* v)
{
    switch (v->type) {
    case ComValue_Type_STRING: return 1 + (uint32_t)strnlen(v->data.string, 127) + 1;
    case ComValue_Type_BUFFER: return 1 + 1 + (v->size <= COMVALUE_BUFFER_MAX ? v->size : (uint32_t)COMVALUE_BUFFER_MAX);
    case ComValue_Type_UUID: return 1 + 16;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return 1 + 6;
    case ComValue_Type_BOOL: return 1 + 1;
    case ComValue_Type_NONE:
    case ComValue_Type_IP: return 1;
    default: return 1 + (v->type < ComValue_Type_COUNT ? ComValue_GetBitSize(v->type) / 8 : 0);
    }
}

static int wComNetwork_HasCrypto(const ComMessage* m)
{
    return m->cryptography.RSA_Signed || m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted;
}

static int wComNetwork_HasSegment(const ComMessage* m)
{
    return m->segment.id.type != ComValue_Type_NONE;
}

uint32_t wComNetwork_GetHeaderSize(ComMessage* m)
{
    if (m->sequence.type == ComValue_Type_NONE)
        ComValue_SetUInt64(&m->sequence, 0);
    uint32_t size = WCOMNETWORK_FIXED;
    const ComValue* present[] = {&m->id, &m->network, &m->src, &m->dst, &m->function, &m->channel, &m->method};
    for (const ComValue* v : present)
        if (v->type != ComValue_Type_NONE)
            size += wComNetwork_ValueSize(v);
    size += wComNetwork_ValueSize(&m->sequence);
    if (wComNetwork_HasSegment(m))
        size += wComNetwork_ValueSize(&m->segment.id) + 8;
    if (wComNetwork_HasCrypto(m))
        size += 2;
    return size;
}

int wComNetwork_GetMaxSize(wComNetwork* network, ComMessage* message)
{
    int lower = (int)WCOMNETWORK_SCRATCH;
    if (network != nullptr && network->funcIn.getMaxSize != nullptr)
        lower = network->funcIn.getMaxSize(network->funcIn.context, message);
    int max = lower - (int)wComNetwork_GetHeaderSize(message);
    return max > 0 ? max : 0;
}

int wComNetwork_GetMaxSizeFn(void* network, ComMessage* message)
{
    return wComNetwork_GetMaxSize((wComNetwork*)network, message);
}

int wComNetwork_BuildMessage(wComNetwork* network, ComMessage* frame, ComMessage* m)
{
    (void)network;
    ComMessage_Set(frame, m);
    Buffer* b = &frame->body;
    int segment = wComNetwork_HasSegment(m);
    int crypto = wComNetwork_HasCrypto(m);
    uint8_t presence = 0x02;   // the sequence is always written
    if (m->id.type != ComValue_Type_NONE) presence |= 0x01;
    if (m->network.type != ComValue_Type_NONE) presence |= 0x04;
    if (m->src.type != ComValue_Type_NONE) presence |= 0x08;
    if (m->dst.type != ComValue_Type_NONE) presence |= 0x10;
    if (m->function.type != ComValue_Type_NONE) presence |= 0x20;
    if (m->channel.type != ComValue_Type_NONE) presence |= 0x40;
    if (m->method.type != ComValue_Type_NONE) presence |= 0x80;
    uint8_t flags = (uint8_t)((segment ? 0x01 : 0) | (m->highSpeed ? 0x02 : 0) | (crypto ? 0x04 : 0));
    // The hop count stops at 255 rather than wrapping back to 0, which would
    // let a message circle for ever.
    uint8_t hops = m->hops < 255 ? (uint8_t)(m->hops + 1) : (uint8_t)255;
    const uint8_t fixed[WCOMNETWORK_FIXED] = {1, presence, flags, hops, (uint8_t)(m->type & 0xFF),
                                               (uint8_t)(m->proto & 0xFF), (uint8_t)(m->content & 0xFF)};
    if (Buffer_AddBuffer(b, fixed, sizeof fixed) != 0)
        return -14;
    struct Field {
        ComValue* value;
        int error;
        bool always;
    };
    const Field fields[] = {{&m->id, -1, false},       {&m->sequence, -2, true}, {&m->network, -3, false},
                            {&m->src, -6, false},      {&m->dst, -7, false},     {&m->function, -4, false},
                            {&m->channel, -5, false},  {&m->method, -8, false}};
    for (const Field& f : fields)
        if ((f.always || f.value->type != ComValue_Type_NONE) && Buffer_AddComValue(b, f.value) != 0)
            return f.error;
    if (segment) {
        if (Buffer_AddComValue(b, &m->segment.id) != 0)
            return -9;
        if (Buffer_AddUInt32(b, m->segment.address) != 0)
            return -10;
        if (Buffer_AddUInt32(b, m->segment.size) != 0)
            return -11;
    }
    if (crypto) {
        if (Buffer_AddUInt8(b, 1) != 0)
            return -12;
        uint8_t bits = (uint8_t)((m->cryptography.RSA_Signed ? 0x01 : 0) | (m->cryptography.RSA_Encrypted ? 0x02 : 0) |
                                 (m->cryptography.AES_Encrypted ? 0x04 : 0));
        if (Buffer_AddUInt8(b, bits) != 0)
            return -13;
    }
    if (m->body.m_DataSize > 0) {
        int r = Buffer_AddBuffer(b, m->body.m_Data, m->body.m_DataSize);
        if (r != 0) {
            ComMessage_Print("wComNetwork_BuildMessage", m);
            wrintf("_Dst->buffer.m_DataSize: %u\r\n", (unsigned)b->m_DataSize);
            wrintf("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i\r\n", r);
            return -14;
        }
    }
    return 0;
}

int wComNetwork_NextMessage(wComNetwork* network, ComMessage* frame, uint64_t now)
{
    if (network == nullptr || network->funcOut.next == nullptr)
        return 0;
    ComMessage local;
    ComMessage_Clear(&local);
    local.type = ComMessage_Type_UnAck;
    uint8_t scratch[WCOMNETWORK_SCRATCH];
    Buffer_Set(&local.body, scratch, sizeof scratch);
    if (network->funcOut.next(network->funcOut.context, &local, now) != 1)
        return 0;
    int r = wComNetwork_BuildMessage(network, frame, &local);
    if (r != 0) {
        wrintf("wComNetwork_NextMessage.wComNetwork_BuildMessage: %i\r\n", r);
        return 0;
    }
    if ((network->debug == 3 && local.type != ComMessage_Type_Service) || network->debug > 3)
        ComMessage_Print("wComNetwork_NextMessage", frame);
    return 1;
}

int wComNetwork_NextMessageFn(void* network, ComMessage* frame, uint64_t now)
{
    return wComNetwork_NextMessage((wComNetwork*)network, frame, now);
}

static int wComNetwork_IsUTC(const ComMessage* m)
{
    return m->type == ComMessage_Type_Service && m->network.type == ComValue_Type_NONE &&
           m->src.type == ComValue_Type_NONE && m->dst.type == ComValue_Type_NONE &&
           m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, "UTC") == 0;
}

// The body after the header: a form byte, then 1: an IEEE 754 double or 2: a
// u64 of ms since 1970. Only a finite time within 0 .. 2^63 ms is taken; a
// NaN, a negative or a huge double has no defined integer.
static void wComNetwork_UTC(wComNetwork* network, ComMessage* m)
{
    if (!network->utcService)
        return;
    uint8_t form = 0;
    if (Buffer_ReadUInt8(&m->body, &form) != 0)
        return;
    uint64_t ms = 0;
    if (form == 1) {
        double d = 0;
        if (Buffer_ReadDouble(&m->body, &d) != 0 || !std::isfinite(d) || d < 0 || d >= 9223372036854775808.0)
            return;
        ms = Memory_DoubleToUInt64(d, WCOMNETWORK_TIME_LIMIT - 1);
    } else if (form == 2) {
        if (Buffer_ReadUInt64(&m->body, &ms) != 0 || ms >= WCOMNETWORK_TIME_LIMIT)
            return;
    } else {
        return;
    }
    if (SetSystemTimeMS(&ms) == 0)
        wrintf("Updated UTC from server %f\r\n", (double)ms);
}

int wComNetwork_MessageReceived(wComNetwork* network, ComMessage* m, uint64_t now)
{
    if (network == nullptr || m == nullptr)
        return 0;
    Buffer* b = &m->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version == 0)
        return 0;
    if (b->m_Unread < 2)
        return -1;
    uint8_t presence = 0, flags = 0;
    Buffer_ReadUInt8(b, &presence);
    Buffer_ReadUInt8(b, &flags);
    if (b->m_Unread < 4)
        return -2;
    uint8_t hops = 0, type = 0, proto = 0, content = 0;
    Buffer_ReadUInt8(b, &hops);
    Buffer_ReadUInt8(b, &type);
    Buffer_ReadUInt8(b, &proto);
    Buffer_ReadUInt8(b, &content);
    if (content > 2)
        return -3;
    m->hops = hops;
    m->type = type;
    m->proto = proto;
    m->content = content;
    m->highSpeed = (flags & 0x02) ? 1 : 0;
    struct Field {
        ComValue* value;
        uint8_t bit;
        int error;
    };
    const Field fields[] = {{&m->id, 0x01, -4},      {&m->sequence, 0x02, -5}, {&m->network, 0x04, -6},
                            {&m->src, 0x08, -7},     {&m->dst, 0x10, -8},      {&m->function, 0x20, -9},
                            {&m->channel, 0x40, -10}, {&m->method, 0x80, -11}};
    for (const Field& f : fields) {
        if (presence & f.bit) {
            // A short read is a failure like any other: a truncated header
            // must not pass as a complete one.
            if (ComMessage_ReadValue(m, f.value) != 0)
                return f.error;
        } else {
            ComValue_Clear(f.value);
        }
    }
    if (flags & 0x01) {
        if (ComMessage_ReadValue(m, &m->segment.id) != 0)
            return -12;
        if (Buffer_ReadUInt32(b, &m->segment.address) != 0)
            return -13;
        if (Buffer_ReadUInt32(b, &m->segment.size) != 0)
            return -14;
    } else {
        ComValue_Clear(&m->segment.id);
        m->segment.address = 0;
        m->segment.size = 0;
    }
    // Only what a sender may claim comes from the wire; validated and
    // decrypted are for the layers above to establish.
    ComMessage_Cryptography* c = &m->cryptography;
    c->RSA_Signed = c->RSA_Validated = c->RSA_Encrypted = 0;
    c->RSA_Decrypted = c->AES_Encrypted = c->AES_Decrypted = 0;
    uuid_Clear(&c->signer);
    if (flags & 0x04) {
        uint8_t marker = 0, bits = 0;
        if (Buffer_ReadUInt8(b, &marker) != 0)
            return -15;
        if (marker != 1)
            return -16;
        if (Buffer_ReadUInt8(b, &bits) != 0)
            return -17;
        if (bits & 0xF8)
            return -18;
        c->RSA_Signed = bits & 0x01;
        c->RSA_Encrypted = (bits >> 1) & 1;
        c->AES_Encrypted = (bits >> 2) & 1;
    }
    if (wComNetwork_IsUTC(m)) {
        wComNetwork_UTC(network, m);
        return 1;
    }
    m->time = now;
    if (network->funcOut.received == nullptr)
        return 0;
    return network->funcOut.received(network->funcOut.context, m, now) == 1 ? 1 : 0;
}

int wComNetwork_MessageReceivedFn(void* network, ComMessage* message, uint64_t now)
{
    return wComNetwork_MessageReceived((wComNetwork*)network, message, now);
}
