// Frames from a serial link or the cloud decoded the way the wCom layers do:
// a run of values and identifiers in wire form read from a view on the
// received bytes. The first byte steers: bit 0 little-endian integer reads,
// bits 1-7 the pattern of identifier reads among the value reads. Every value
// read whole is written again and must read back the same.
#include "com/ComID.h"
#include "com/ComValue.h"
#include "foundation/Buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

static void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static void CheckConsistent(const Buffer& b)
{
    Check(b.m_DataSize <= b.m_Capacity);
    Check(b.m_Unread <= b.m_DataSize);
    Check(b.m_ReadPtr + b.m_Unread == b.m_Data + b.m_DataSize);
}

static void CheckValue(const ComValue& v)
{
    if (v.type == ComValue_Type_STRING)
        Check(memchr(v.data.string, 0, COMVALUE_STRING_MAX + 1) != NULL);
    if (v.type == ComValue_Type_BUFFER)
        Check(v.size <= COMVALUE_BUFFER_MAX);
}

// Writes the value and reads it back from a big-endian buffer.
static void CheckRoundTrip(const ComValue& read)
{
    ComValue sent = read;
    Buffer out;
    if (Buffer_Allocate(&out, 8, 1) != 0)
        return;
    Check(Buffer_AddComValue(&out, &sent) == 0);
    ComValue back;
    Check(Buffer_ReadComValue(&out, &back) == 0);
    Check(out.m_Unread == 0);
    Check(back.type == sent.type);
    if (sent.type == ComValue_Type_STRING)
        Check(strcmp(back.data.string, sent.data.string) == 0);
    else if (sent.type == ComValue_Type_BUFFER)
        Check(back.size == sent.size && memcmp(back.data.bytes, sent.data.bytes, sent.size) == 0);
    else if (sent.type != ComValue_Type_IP)
        Check(memcmp(&back.data, &sent.data, sizeof back.data) == 0);
    Buffer_Free(&out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t steer = data[0];
    // An exact-size copy, so a read past the received bytes is caught.
    std::vector<uint8_t> frame(data + 1, data + size);
    uint8_t* memory = frame.empty() ? (uint8_t*)&frame : frame.data();
    Buffer buf;
    Buffer_Set(&buf, memory, (uint32_t)frame.size());
    Buffer_ForwardWrite(&buf, (uint32_t)frame.size());
    buf.m_LittleEndianReads = steer & 1;

    for (unsigned step = 0; buf.m_Unread > 0 && step < 4096; step++) {
        uint32_t before = buf.m_Unread;
        if ((steer >> (1 + step % 7)) & 1) {
            ComID id;
            ComID_Clear(&id);
            int r = Buffer_ReadComID(&buf, &id);
            Check(r == 0 || r == -1 || r == -3);
            if (r == -1)
                break;
            Check(before - buf.m_Unread == COMID_PACKED_SIZE);
            if (r == 0) {
                Buffer out;
                Buffer_Set(&out, memory, 0); // a full view: the append must refuse
                Check(Buffer_AddComID(&out, &id) == -1);
            }
        } else {
            ComValue v;
            int r = Buffer_ReadComValue(&buf, &v);
            Check(r == 0 || r == 1 || r == -1 || r == -3);
            Check(buf.m_Unread < before);
            CheckValue(v);
            if (r == 0 && !buf.m_LittleEndianReads)
                CheckRoundTrip(v);
        }
        CheckConsistent(buf);
    }
    return 0;
}
