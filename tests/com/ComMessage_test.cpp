/*
 * Follows a ComMessage from initialization to disposal: its body buffer, callback slots, copying,
 * value and JSON reading, and printed dump. The body size given at initialization picks the kind
 * of body: -1 grows, a positive size is fixed and 0 means none. Writes append to the body while
 * reads move a separate position, so bytes already read can still be copied or dumped. Most tests
 * hold their messages in a small wrapper that initializes and disposes them, and callbacks write
 * to a shared log that shows the order of delivery.
 */
#include "com/ComMessage.h"

#include "Libs/JSON/jansson_extend.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Ties a message's lifetime to a scope, so it is disposed even when an ASSERT leaves the test
// early. The constructor uses EXPECT because fatal assertions cannot be used in constructors.
struct Message {
    ComMessage m;
    Message(uint32_t type, int32_t bodySize) { EXPECT_EQ(ComMessage_Initialize(&m, type, bodySize), 0); }
    ~Message() { ComMessage_Dispose(&m); }
};

// Records which owner saw which event, and answers as told.
struct Listener {
    std::vector<std::string>* log;
    const char* name;
    // Returned from the callback: 0 passes the event on, 1 claims it and ends the delivery.
    int answer;
};

int Record(void* owner, uint32_t event, ComMessage* message, ComMessage* other, uint64_t now)
{
    Listener* l = static_cast<Listener*>(owner);
    // Builds entries such as B:SENT:42:self; the suffix appears when other is the message being
    // delivered, so a null other leaves it off.
    l->log->push_back(std::string(l->name) + ":" + ComMessage_Event_ToString(event) + ":" +
                      std::to_string(now) + (other == message ? ":self" : ""));
    return l->answer;
}

}  // namespace

TEST(ComMessageBody, Kinds)
{
    uint8_t bytes[100] = {};
    {
        Message growable(ComMessage_Type_Request, -1);
        // A growable body starts with 64 bytes, so the 100 added next force it to grow.
        EXPECT_EQ(growable.m.body.m_Capacity, 64u);
        EXPECT_EQ(Buffer_AddBuffer(&growable.m.body, bytes, 100), 0);
        EXPECT_EQ(growable.m.body.m_DataSize, 100u);
        EXPECT_EQ(growable.m.type, (uint32_t)ComMessage_Type_Request);
    }
    {
        Message fixed(ComMessage_Type_UnAck, 10);
        EXPECT_EQ(Buffer_AddBuffer(&fixed.m.body, bytes, 10), 0);
        // The eleventh byte is refused and the size stays at 10, so a failed write does not change
        // the count.
        EXPECT_NE(Buffer_AddUInt8(&fixed.m.body, 1), 0);
        EXPECT_EQ(fixed.m.body.m_DataSize, 10u);
        ComMessage_Reset(&fixed.m);
        EXPECT_EQ(fixed.m.body.m_DataSize, 0u);
        EXPECT_EQ(Buffer_AddUInt8(&fixed.m.body, 1), 0);
        EXPECT_EQ(ComMessage_Alloc(&fixed.m, 3), 0);   // replaces the old body
        EXPECT_EQ(fixed.m.body.m_Capacity, 3u);
        EXPECT_EQ(fixed.m.body.m_DataSize, 0u);
    }
    {
        Message none(ComMessage_Type_Service, 0);
        EXPECT_EQ(none.m.body.m_Data, nullptr);
        EXPECT_NE(Buffer_AddUInt8(&none.m.body, 1), 0);
    }

    ComMessage* p = nullptr;
    // Here the message itself is allocated too. ComMessage_DisposePtr takes the address of the
    // pointer so that it can null it, which leaves the second call nothing to release.
    ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, -1, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, (uint32_t)ComMessage_Type_Ack);
    EXPECT_EQ(Buffer_AddBuffer(&p->body, bytes, 70), 0);
    ComMessage_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
    ComMessage_DisposePtr(&p);
    ComMessage_DisposePtr(nullptr);

    // Freeing twice must not reach the released memory again.
    Message twice(ComMessage_Type_Request, 8);
    ComMessage_Free(&twice.m);
    ComMessage_Free(&twice.m);
    // The wrapper's destructor disposes this message once more, so the pointer has to be null by
    // then.
    EXPECT_EQ(twice.m.body.m_Data, nullptr);
}

TEST(ComMessageCallbacks, SlotsAndDeliveryOrder)
{
    std::vector<std::string> log;
    Listener a{&log, "A", 0}, b{&log, "B", 0}, c{&log, "C", 0}, d{&log, "D", 0}, e{&log, "E", 0};
    Message msg(ComMessage_Type_Request, 0);
    ComMessage* m = &msg.m;
    ASSERT_EQ(ComMessage_SetCallback(m, Record, &a), 0);
    ASSERT_EQ(ComMessage_SetCallback(m, Record, &b), 0);

    // The latest registered sees the event first.
    EXPECT_EQ(ComMessage_EventCallback(m, ComMessage_Event_SENT, m, 42), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"B:SENT:42:self", "A:SENT:42:self"}));

    // A claim ends the delivery.
    log.clear();
    b.answer = 1;
    EXPECT_EQ(ComMessage_EventCallback(m, ComMessage_Event_TIMEOUT, nullptr, 7), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"B:TIMEOUT:7"}));

    ASSERT_EQ(ComMessage_SetCallback(m, Record, &c), 0);
    ASSERT_EQ(ComMessage_SetCallback(m, Record, &d), 0);
    // There are four slots, so a fifth owner is refused instead of replacing an earlier one.
    EXPECT_EQ(ComMessage_SetCallback(m, Record, &e), -1);

    ComMessage_CallbackSlot* slot = nullptr;
    EXPECT_EQ(ComMessage_GetCallback(m, &c, &slot), 0);
    EXPECT_EQ(slot, &m->callbacks[2]);
    EXPECT_EQ(ComMessage_GetCallback(m, &e, &slot), 1);

    // Removing an owner frees its slot for the next registration.
    EXPECT_EQ(ComMessage_RemoveCallback(m, &b), 0);
    EXPECT_EQ(ComMessage_SetCallback(m, Record, &e), 0);
    EXPECT_EQ(m->callbacks[1].owner, &e);
    log.clear();
    EXPECT_EQ(ComMessage_EventCallback(m, ComMessage_Event_DONE, nullptr, 1), 0);
    // Delivery runs from the highest slot to the lowest, not by age. With A, E, C and D in slots 0
    // to 3, the newest owner E comes third because it reused slot 1.
    EXPECT_EQ(log, (std::vector<std::string>{"D:DONE:1", "C:DONE:1", "E:DONE:1", "A:DONE:1"}));

    Message empty(ComMessage_Type_Request, 0);
    EXPECT_EQ(ComMessage_EventCallback(&empty.m, ComMessage_Event_DONE, nullptr, 1), 0);
}

TEST(ComMessageCopy, HeaderAndBodyButNotDelivery)
{
    std::vector<std::string> log;
    Listener a{&log, "A", 0};
    Message src(ComMessage_Type_Request, -1);
    ComMessage* s = &src.m;
    // A state other than INIT, so that a copy which carried it over would fail the check below.
    // The tries, times and callback are set for the same reason.
    s->state = ComMessage_State_WAITING;
    s->proto = ComMessage_ProtoType_WCOM;
    s->content = ComMessage_Content_JSON;
    ComValue_SetUInt16(&s->id, 77);
    ComValue_SetString(&s->function, "Core", 0);
    ComValue_SetString(&s->channel, "Auth", 0);
    ComMessage_SetMethodString(s, "Sign");
    s->segment.size = 5;
    s->segment.address = 6;
    s->highSpeed = 1;
    s->hops = 2;
    s->retry = 3;
    s->tries = 4;
    s->timeout = 1000;
    s->time = 2000;
    s->nextRetry = 3000;
    s->cryptography.AES_Decrypted = 1;
    s->cryptography.signer.bytes[0] = 0xAB;
    ComMessage_SetCallback(s, Record, &a);
    const uint8_t body[] = {1, 2, 3, 4};
    Buffer_AddBuffer(&s->body, body, 4);
    uint8_t skipped;
    Buffer_ReadUInt8(&s->body, &skipped);   // the copy takes every written byte

    Message dst(ComMessage_Type_NONE, 16);
    ComMessage* d = &dst.m;
    // Stale content in the destination: after the copy the body must hold exactly the source's 4
    // bytes, not 5.
    Buffer_AddUInt8(&d->body, 0xEE);
    ASSERT_EQ(ComMessage_Copy(d, s), 0);
    EXPECT_EQ(d->type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(d->proto, (uint32_t)ComMessage_ProtoType_WCOM);
    EXPECT_EQ(d->content, (uint32_t)ComMessage_Content_JSON);
    EXPECT_STREQ(ComValue_ToString(&d->id), "UI16(77)");
    EXPECT_STREQ(ComValue_ToString(&d->channel), "STRING(Auth)");
    EXPECT_STREQ(ComValue_ToString(&d->method), "STRING(Sign)");
    EXPECT_EQ(d->segment.size, 5u);
    EXPECT_EQ(d->segment.address, 6u);
    EXPECT_EQ(d->highSpeed, 1);
    EXPECT_EQ(d->hops, 2);
    EXPECT_EQ(d->retry, 3);
    EXPECT_EQ(d->cryptography.AES_Decrypted, 1);
    EXPECT_EQ(d->cryptography.signer.bytes[0], 0xAB);
    // Delivery bookkeeping stays the destination's own.
    EXPECT_EQ(d->state, (uint32_t)ComMessage_State_INIT);
    EXPECT_EQ(d->tries, 0);
    EXPECT_EQ(d->timeout, 0u);
    EXPECT_EQ(d->time, 0u);
    EXPECT_EQ(d->nextRetry, 0u);
    EXPECT_EQ(d->callbacks[0].fn, nullptr);
    ASSERT_EQ(d->body.m_DataSize, 4u);
    EXPECT_EQ(memcmp(d->body.m_Data, body, 4), 0);
    // The CRCs agree although state, tries and times differ, so those fields do not enter it;
    // changing retry alone from 3 to 4 alters it.
    EXPECT_EQ(ComMessage_GetHeaderCRC(d), ComMessage_GetHeaderCRC(s));
    d->retry = 4;
    EXPECT_NE(ComMessage_GetHeaderCRC(d), ComMessage_GetHeaderCRC(s));

    // A body too small for the other's bytes reports it.
    Message small(ComMessage_Type_NONE, 2);
    // Four bytes do not fit in two, and a message without a body cannot take them either, so both
    // calls return nonzero.
    EXPECT_NE(ComMessage_Clone(&small.m, s), 0);
    Message nobody(ComMessage_Type_NONE, 0);
    EXPECT_NE(ComMessage_Copy(&nobody.m, s), 0);
}

TEST(ComMessageBody, ValuesInWireCoding)
{
    Message msg(ComMessage_Type_Request, -1);
    ComMessage* m = &msg.m;
    ComValue v;
    ComValue_SetUInt16(&v, 300);
    ASSERT_EQ(ComMessage_WriteValue(m, &v), 0);
    ComValue_SetString(&v, "Core", 0);
    ASSERT_EQ(ComMessage_WriteValue(m, &v), 0);
    // A tag byte precedes each value. 0x02 marks the UI16, and 300 is 0x012C, stored high byte
    // first as 01 2C. 0x0C marks the string, whose four letters end with a NUL, so the total is 3
    // + 6 = 9 bytes.
    const std::vector<uint8_t> expected = {0x02, 0x01, 0x2C, 0x0C, 0x43, 0x6F, 0x72, 0x65, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(m->body.m_Data, m->body.m_Data + m->body.m_DataSize), expected);

    ComValue back;
    ASSERT_EQ(ComMessage_ReadValue(m, &back), 0);
    EXPECT_STREQ(ComValue_ToString(&back), "UI16(300)");
    ASSERT_EQ(ComMessage_ReadValue(m, &back), 0);
    EXPECT_STREQ(ComValue_ToString(&back), "STRING(Core)");
    EXPECT_EQ(ComMessage_ReadValue(m, &back), -2);   // nothing unread

    Message fixed(ComMessage_Type_Request, 2);
    ComValue_SetUInt16(&v, 1);
    EXPECT_NE(ComMessage_WriteValue(&fixed.m, &v), 0);
}

TEST(ComMessageMethod, SetMethodString)
{
    Message msg(ComMessage_Type_Request, 0);
    ComMessage* m = &msg.m;
    EXPECT_EQ(ComMessage_SetMethodString(m, "Discover"), 0);
    EXPECT_STREQ(ComValue_ToString(&m->method), "STRING(Discover)");
    std::string long129(129, 'm');
    // One character over the limit of 128: the call fails and leaves the earlier method in place.
    // Starting one character further in gives exactly 128, which is accepted.
    EXPECT_EQ(ComMessage_SetMethodString(m, long129.c_str()), -1);
    EXPECT_STREQ(ComValue_ToString(&m->method), "STRING(Discover)");
    EXPECT_EQ(ComMessage_SetMethodString(m, long129.c_str() + 1), 0);
    EXPECT_EQ(strlen(m->method.data.string), 128u);
    EXPECT_EQ(ComMessage_SetMethodString(m, ""), 0);
    EXPECT_STREQ(ComValue_ToString(&m->method), "NONE()");
}

// The JSON text ends at the first NUL or at the last written byte, whichever comes first. Garbage
// after a NUL is therefore ignored, and a leading NUL leaves nothing to parse.
TEST(ComMessageJSON, ReadJSON)
{
    jansson_InitializeGlobal();
    struct Case {
        std::string body;
        uint32_t content;
        uint32_t skip;          // bytes read before the call
        const char* expected;   // compact dump, or NULL for no value
    } cases[] = {
        {std::string("{\"a\":1}\0", 8), ComMessage_Content_JSON, 0, "{\"a\":1}"},
        {"{\"a\":1}", ComMessage_Content_JSON, 0, "{\"a\":1}"},   // no NUL at all
        {std::string("{\"a\":1}\0{garbage", 16), ComMessage_Content_JSON, 0, "{\"a\":1}"},
        {"xx[1,2]", ComMessage_Content_JSON, 2, "[1,2]"},
        {"{\"a\":1}", ComMessage_Content_RAW, 0, nullptr},
        {"{\"a\":1}", ComMessage_Content_STRING, 0, nullptr},
        {"{\"a\":", ComMessage_Content_JSON, 0, nullptr},
        {std::string("\0{\"a\":1}", 8), ComMessage_Content_JSON, 0, nullptr},
        {"{}", ComMessage_Content_JSON, 2, nullptr},   // nothing unread
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A view on exactly the body bytes: reading one byte past them is
        // caught by the address sanitizer.
        std::vector<uint8_t> memory(c.body.begin(), c.body.end());
        ComMessage m;
        ComMessage_Clear(&m);
        m.content = c.content;
        ASSERT_EQ(Buffer_Set(&m.body, memory.data(), (uint32_t)memory.size()), 0);
        // ForwardWrite marks the bytes as written, and only then can ForwardRead pass over some of
        // them. For xx[1,2] with a skip of 2, 5 of the 7 bytes stay unread.
        ASSERT_EQ(Buffer_ForwardWrite(&m.body, (uint32_t)memory.size()), 0);
        ASSERT_EQ(Buffer_ForwardRead(&m.body, c.skip), 0);
        uint32_t unread = m.body.m_Unread;
        CaptureStdout out;
        json_t* value = ComMessage_ReadJSON(&m);
        std::string logged = out.Stop();
        EXPECT_EQ(m.body.m_Unread, unread);   // nothing consumed
        if (c.expected == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            char* text = jansson_dumps(value, JSON_COMPACT);
            EXPECT_STREQ(text, c.expected);
            // The dumped text and the parsed value both belong to the caller and are released
            // separately, each with its own function.
            WAllocator_Free(text);
            jansson_free(value);
        }
        // The log line is required just when unread JSON content gives no value. For other
        // content, or with nothing left to read, null is an ordinary answer and the output is not
        // checked.
        if (c.content == ComMessage_Content_JSON && c.expected == nullptr && unread > 0) {
            EXPECT_NE(logged.find("ComMessage_ReadJSON: invalid JSON body"), std::string::npos);
        }
    }

    Message none(ComMessage_Type_Request, 0);
    none.m.content = ComMessage_Content_JSON;
    EXPECT_EQ(ComMessage_ReadJSON(&none.m), nullptr);
}

TEST(ComMessagePrint, Dump)
{
    Message msg(ComMessage_Type_Request, -1);
    ComMessage* m = &msg.m;
    m->state = 99;   // from outside the table
    m->proto = ComMessage_ProtoType_WCOM;
    m->content = ComMessage_Content_JSON;
    m->hops = 3;
    ComValue_SetString(&m->function, "Core", 0);
    ComMessage_SetMethodString(m, "Discover");
    m->segment.address = 12;
    m->segment.size = 34;
    m->cryptography.RSA_Signed = 1;
    const uint8_t body[] = {1, 2, 3, 4};
    Buffer_AddBuffer(&m->body, body, 4);
    // After two bytes are read, BODY shows the 2 unread ones while RAW still shows all 4.
    Buffer_ForwardRead(&m->body, 2);

    CaptureStdout out;
    ComMessage_Print("incoming", m);
    // These values have no name and must print as UNKNOWN. Both dumps land in the same capture, so
    // one search covers them.
    m->type = 200;
    m->proto = 9;   // the table's empty end is not a name
    m->content = 3;
    ComMessage_Print("odd", m);
    std::string text = out.Stop();
    for (const char* line : {
             "\r\n-----------incoming-------------\r\n", "type(8): Request\r\n",
             "state(99): UNKNOWN\r\n", "proto(1): WCOM\r\n", "content(2): JSON\r\n",
             "highSpeed: False\r\n", "hops: 3\r\n", "retry: 0\r\n", "time: 0 (",
             "id: NONE()\r\n", "function: STRING(Core)\r\n", "method: STRING(Discover)\r\n",
             "segment.id: NONE()\r\n", "segment.address: 12\r\n", "segment.size = 34\r\n",
             "cryptography.RSA_Signed: True\r\n", "cryptography.AES_Decrypted: False\r\n",
             "BODY(2b): 03:04\r\nRAW(4b): 01:02:03:04\r\n-------------------------------\r\n\r\n",
             "type(200): UNKNOWN\r\n", "proto(9): UNKNOWN\r\n", "content(3): UNKNOWN\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(ComMessageNames, Tables)
{
    EXPECT_STREQ(ComMessage_Type_ToString(13), "ConfirmSegmentResponse");
    EXPECT_STREQ(ComMessage_Type_ToString(14), "UNKNOWN");
    EXPECT_STREQ(ComMessage_State_ToString(8), "RECEIVED");
    EXPECT_STREQ(ComMessage_State_ToString(9), "UNKNOWN");
    EXPECT_STREQ(ComMessage_ProtoType_ToString(8), "NIMBLE");
    // This table ends in an empty entry at 9, which a lookup must turn into UNKNOWN rather than
    // return; the event table does the same at 18.
    EXPECT_STREQ(ComMessage_ProtoType_PRI[9], "");
    EXPECT_STREQ(ComMessage_Content_ToString(2), "JSON");
    EXPECT_STREQ(ComMessage_Event_ToString(17), "DECRYPTION_ERROR");
    EXPECT_STREQ(ComMessage_Event_ToString(18), "UNKNOWN");
    EXPECT_STREQ(ComMessage_Event_PRI[18], "");
    // The largest uint32_t would become -1 if treated as signed, and so slip under a check of the
    // upper bound alone.
    EXPECT_STREQ(ComMessage_Event_ToString(0xFFFFFFFFu), "UNKNOWN");
}
