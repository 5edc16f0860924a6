/*
 * Fills a message header with random values drawn from the caller's generator, and names the first
 * field in which a sent and a received header differ. RandomHeader calls RandomValue for each
 * addressing field and sometimes for a segment, so one seed reproduces the same messages.
 * HeaderDiff expects the changes a trip over the wire makes, so it is not a plain equality test.
 */
#pragma once
// Random wCom messages for round trips and stream tests, and a field-wise
// comparison of two messages' headers.
#include "com/ComMessage.h"
#include "com/ComValue.h"

#include <cstring>
#include <random>
#include <string>

inline void RandomValue(std::mt19937& rng, ComValue* v)
{
    static const uint8_t types[] = {ComValue_Type_NONE,  ComValue_Type_UI8,    ComValue_Type_UI16,  ComValue_Type_UI32,
                                    ComValue_Type_UI64,  ComValue_Type_I8,     ComValue_Type_I16,   ComValue_Type_I32,
                                    ComValue_Type_I64,   ComValue_Type_BOOL,   ComValue_Type_FLOAT, ComValue_Type_DOUBLE,
                                    ComValue_Type_STRING, ComValue_Type_BUFFER, ComValue_Type_UUID, ComValue_Type_E48ID,
                                    ComValue_Type_MAC,   ComValue_Type_IP};
    // The elements are single bytes, so sizeof gives the number of types.
    uint8_t type = types[rng() % sizeof types];
    ComValue_Clear(v);
    switch (type) {
    case ComValue_Type_STRING: {
        // Lengths run from 0 to 19, so empty strings occur as well.
        std::string s(rng() % 20, 'x');
        for (char& c : s)
            c = (char)('a' + rng() % 26);
        ComValue_SetString(v, s.c_str(), 1);
        break;
    }
    case ComValue_Type_BUFFER: {
        uint8_t bytes[16];
        // Yields 0 to 15 bytes, so the local array is never filled completely and an empty buffer
        // is possible.
        size_t n = rng() % sizeof bytes;
        for (size_t i = 0; i < n; i++)
            bytes[i] = (uint8_t)rng();
        ComValue_SetBuffer(v, bytes, n);
        break;
    }
    case ComValue_Type_BOOL: ComValue_SetBool(v, (int)(rng() & 1)); break;
    // Whole eighths, and sixteenths for the double below, have exact binary representations, so a
    // round trip can be compared without a tolerance.
    case ComValue_Type_FLOAT: v->type = ComValue_Type_FLOAT; v->size = 4; v->data.f32 = (float)(rng() % 1000) / 8; break;
    case ComValue_Type_DOUBLE: v->type = ComValue_Type_DOUBLE; v->size = 8; v->data.f64 = (double)(rng() % 100000) / 16; break;
    case ComValue_Type_IP: v->type = ComValue_Type_IP; break;   // no payload on the wire
    case ComValue_Type_NONE: break;
    default: // integers, UUID, E48ID, MAC: bytes from the test's own generator
        v->type = type;
        // The size is kept in bytes while the helper reports bits: a 32-bit integer gets size 4
        // and four random bytes.
        v->size = (uint8_t)(ComValue_GetBitSize(type) / 8);
        for (uint8_t i = 0; i < v->size; i++)
            v->data.bytes[i] = (uint8_t)rng();
        break;
    }
}

// A message with random header fields; the body is left to the caller.
inline void RandomHeader(std::mt19937& rng, ComMessage* m)
{
    // Gives types 1 to 13, never 0. The message must have been cleared beforehand, because segment
    // is written for only about a quarter of the messages and otherwise keeps what it held.
    m->type = 1 + rng() % 13;
    m->proto = rng() % 9;
    m->content = rng() % 3;
    ComValue* values[] = {&m->id, &m->sequence, &m->network, &m->src, &m->dst, &m->function, &m->channel, &m->method};
    for (ComValue* v : values)
        RandomValue(rng, v);
    if (m->type == ComMessage_Type_Service)   // never a "UTC" by chance
        ComValue_SetUInt8(&m->src, 1);
    if (rng() % 4 == 0) {
        RandomValue(rng, &m->segment.id);
        // A segment id of type NONE means that there is no segment, so a NONE draw is replaced;
        // otherwise the address and size set below would belong to a segment that does not count
        // as present.
        if (m->segment.id.type == ComValue_Type_NONE)
            ComValue_SetUInt16(&m->segment.id, (uint16_t)rng());
        m->segment.address = (uint32_t)rng();
        m->segment.size = (uint32_t)rng();
    }
    m->highSpeed = rng() & 1;
    m->hops = (uint8_t)(rng() % 8);
    m->cryptography.RSA_Signed = rng() & 1;
    m->cryptography.RSA_Encrypted = rng() & 1;
    m->cryptography.AES_Encrypted = rng() & 1;
}

// "" when the headers agree as the wire carries them (a NONE sequence
// arrives as NONE; hops one higher), else the first difference.
inline std::string HeaderDiff(const ComMessage* sent, const ComMessage* got)
{
    if (sent->type != got->type) return "type";
    if (sent->proto != got->proto) return "proto";
    if (sent->content != got->content) return "content";
    // The three arrays share one order, so index i picks the same field on both sides and its name
    // for the report.
    const ComValue* a[] = {&sent->id, &sent->sequence, &sent->network, &sent->src, &sent->dst, &sent->function, &sent->channel, &sent->method};
    const ComValue* b[] = {&got->id, &got->sequence, &got->network, &got->src, &got->dst, &got->function, &got->channel, &got->method};
    const char* names[] = {"id", "sequence", "network", "src", "dst", "function", "channel", "method"};
    for (int i = 0; i < 8; i++) {
        if (a[i]->type != b[i]->type || ComValue_Compare(a[i], b[i]) != 0)
            return std::string(names[i]) + " " + ComValue_ToString(a[i]) + " / " + ComValue_ToString(b[i]);
    }
    // Without a segment id on the sent side, the received segment must be entirely empty,
    // including address and size.
    if (sent->segment.id.type != ComValue_Type_NONE) {
        if (ComValue_Compare(&sent->segment.id, &got->segment.id) != 0 || sent->segment.address != got->segment.address ||
            sent->segment.size != got->segment.size)
            return "segment";
    } else if (got->segment.id.type != ComValue_Type_NONE || got->segment.address != 0 || got->segment.size != 0) {
        return "segment absent";
    }
    if (sent->highSpeed != got->highSpeed) return "highSpeed";
    // The cast keeps the sum in eight bits like the field itself: hops 7 must arrive as 8, and 255
    // would wrap to 0.
    if ((uint8_t)(sent->hops + 1) != got->hops) return "hops";
    if (sent->cryptography.RSA_Signed != got->cryptography.RSA_Signed ||
        sent->cryptography.RSA_Encrypted != got->cryptography.RSA_Encrypted ||
        sent->cryptography.AES_Encrypted != got->cryptography.AES_Encrypted)
        return "crypto";
    // These flags describe work done by a receiver, so a message fresh from the wire must not
    // carry them already set.
    if (got->cryptography.RSA_Validated || got->cryptography.RSA_Decrypted || got->cryptography.AES_Decrypted)
        return "validated or decrypted from the wire";
    return "";
}
