/*
 * Manages message records: creating and freeing them with their body, copying them, reading and
 * writing body content, delivering events to registered callbacks and printing a dump. A record
 * owns its body buffer, so copying moves bytes and never shares the pointer. Initialisation starts
 * by zero-filling, which makes it the first step for a new record and wrong for one that still
 * holds a body. Callbacks sit in a small fixed array inside the record, and the slot number
 * decides the order of delivery.
 */
#include "com/ComMessage.h"

#include "Libs/JSON/jansson_api.h"
#include "core/TimeText.h"
#include "foundation/CRC.h"
#include "foundation/Hex.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>

// The position in the table is the enum number, so 8 gives "Request". A new enum value needs its
// name at the same position and a higher COUNT; an entry left out at the end would be a NULL
// pointer.
const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT] = {
    "NONE",     "Service",         "ServiceRequest", "ServiceResponse", "ConfirmServiceResponse",
    "UnAck",    "Ack",             "ConfirmAck",     "Request",         "Response",
    "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};

const char* const ComMessage_State_PRI[ComMessage_State_COUNT] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};

// The closing empty text lies at index COUNT, which the lookup refuses: 9 gives "UNKNOWN", not the
// empty text.
const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT + 1] = {
    "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "TELVIK", "NIMBLE", "",
};

const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT] = {"RAW", "STRING", "JSON"};

const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT + 1] = {
    "SENDING",    "SENT",      "RESENT",  "SEGMENTED",   "REQUESTING", "TRANSFERING",
    "RESPONSE",   "SEGMENTEDRESPONSE", "CONFIRMED", "DONE", "TIMEOUT", "ERROR",
    "REMOVED",    "CHUNK_START", "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR", "",
};

// The header fields come from the wire, so a number may lie outside its table.
static const char* NameOf(const char* const* table, uint32_t count, uint32_t n)
{
    // The number is unsigned, so this one comparison covers both ends: a -1 converted to uint32_t
    // is far above count.
    return n < count ? table[n] : "UNKNOWN";
}

const char* ComMessage_Type_ToString(uint32_t type)
{
    return NameOf(ComMessage_Type_PRI, ComMessage_Type_COUNT, type);
}

const char* ComMessage_State_ToString(uint32_t state)
{
    return NameOf(ComMessage_State_PRI, ComMessage_State_COUNT, state);
}

const char* ComMessage_ProtoType_ToString(uint32_t proto)
{
    return NameOf(ComMessage_ProtoType_PRI, ComMessage_ProtoType_COUNT, proto);
}

const char* ComMessage_Content_ToString(uint32_t content)
{
    return NameOf(ComMessage_Content_PRI, ComMessage_Content_COUNT, content);
}

const char* ComMessage_Event_ToString(uint32_t event)
{
    return NameOf(ComMessage_Event_PRI, ComMessage_Event_COUNT, event);
}

// Overwrites the body's pointers without freeing what they refer to. A record that owns a body
// must go through ComMessage_Dispose or ComMessage_Free first, or that memory is lost.
void ComMessage_Clear(ComMessage* message)
{
    if (message != NULL)
        memset(message, 0, sizeof(*message));
}

// Only the sign of a negative size counts: -1 and -500 both give a growable body starting at 64
// bytes. With 0 nothing is allocated and the body stays zero-filled, so the caller must have
// cleared the record before.
static int ComMessage_MakeBody(ComMessage* message, int32_t bodySize)
{
    if (bodySize > 0)
        return Buffer_Allocate(&message->body, (uint32_t)bodySize, 0) == 0 ? 0 : -1;
    if (bodySize < 0)
        return Buffer_Allocate(&message->body, COMMESSAGE_GROWABLE_START, 1) == 0 ? 0 : -1;
    return 0;
}

int ComMessage_Initialize(ComMessage* message, uint32_t type, int32_t bodySize)
{
    if (message == NULL)
        return -1;
    ComMessage_Clear(message);
    if (ComMessage_MakeBody(message, bodySize) != 0) {
        // Cleared again so that nothing a failed allocation may have written stays in the record.
        ComMessage_Clear(message);
        return -1;
    }
    message->type = type;
    message->highSpeed = 0;
    return 0;
}

// The out pointer is set to NULL before anything can fail, so after an error the caller holds
// either NULL or, when out itself was NULL, nothing at all.
int ComMessage_InitializePtr(uint32_t type, int32_t bodySize, ComMessage** out)
{
    if (out == NULL)
        return -1;
    *out = NULL;
    ComMessage* message = (ComMessage*)WAllocator_Alloc(sizeof(ComMessage));
    if (message == NULL)
        return -1;
    // The record is known to be non-NULL here, so a failure can only come from the body; that is
    // why it becomes -2. The record is released at once, as the caller never gets to see it.
    if (ComMessage_Initialize(message, type, bodySize) != 0) {
        WAllocator_Free(message);
        return -2;
    }
    *out = message;
    return 0;
}

void ComMessage_Dispose(ComMessage* message)
{
    if (message != NULL)
        Buffer_Free(&message->body);
}

void ComMessage_DisposePtr(ComMessage** message)
{
    if (message == NULL || *message == NULL)
        return;
    // The body goes first because its pointer is stored inside the record that is freed next.
    ComMessage_Dispose(*message);
    WAllocator_Free(*message);
    *message = NULL;
}

int ComMessage_Alloc(ComMessage* message, uint32_t size)
{
    if (message == NULL)
        return -1;
    // The old body is released before the new one is requested, so after a failure the previous
    // contents are gone as well.
    Buffer_Free(&message->body);
    return Buffer_Allocate(&message->body, size, 0) == 0 ? 0 : -1;
}

void ComMessage_Reset(ComMessage* message)
{
    if (message != NULL)
        Buffer_Reset(&message->body);
}

void ComMessage_Free(ComMessage* message)
{
    if (message != NULL)
        Buffer_Free(&message->body);
}

// Plain assignments field by field, leaving out the body on purpose of ownership: assigning the
// whole struct would give two records the same buffer and callbacks. A new header field has to be
// added here by hand to be carried over.
void ComMessage_Set(ComMessage* message, const ComMessage* other)
{
    if (message == NULL || other == NULL || message == other)
        return;
    message->type = other->type;
    message->proto = other->proto;
    message->content = other->content;
    message->id = other->id;
    message->src = other->src;
    message->dst = other->dst;
    message->sequence = other->sequence;
    message->network = other->network;
    message->function = other->function;
    message->channel = other->channel;
    message->method = other->method;
    message->segment = other->segment;
    message->highSpeed = other->highSpeed;
    message->hops = other->hops;
    message->retry = other->retry;
    message->cryptography = other->cryptography;
}

int ComMessage_Copy(ComMessage* message, const ComMessage* other)
{
    if (message == NULL || other == NULL)
        return -1;
    // Without this test a copy onto itself would empty the body in the reset below and then have
    // nothing left to copy.
    if (message == other)
        return 0;
    // The header is replaced before the body is tried, so when the bytes do not fit the record
    // keeps the new header without the full body.
    ComMessage_Set(message, other);
    Buffer_Reset(&message->body);
    if (other->body.m_DataSize == 0)
        return 0;
    // Copies from the start of the data, not from the read position, so bytes already read from
    // other are included.
    return Buffer_AddBuffer(&message->body, other->body.m_Data, other->body.m_DataSize);
}

int ComMessage_Clone(ComMessage* message, const ComMessage* other)
{
    return ComMessage_Copy(message, other);
}

int ComMessage_SetMethodString(ComMessage* message, const char* text)
{
    if (message == NULL)
        return -1;
    // strnlen looks at no more than 129 bytes, enough to tell 128 (accepted) from longer
    // (refused). The test runs before the clear, so a refused text leaves the old method in place.
    if (text != NULL && strnlen(text, COMVALUE_STRING_MAX + 1) > COMVALUE_STRING_MAX)
        return -1;
    ComValue_Clear(&message->method);
    if (text != NULL && text[0] != '\0')
        ComValue_SetString(&message->method, text, 0);
    return 0;
}

int ComMessage_ReadValue(ComMessage* message, ComValue* value)
{
    if (message == NULL || value == NULL)
        return -2;
    return Buffer_ReadComValue(&message->body, value);
}

int ComMessage_WriteValue(ComMessage* message, ComValue* value)
{
    if (message == NULL || value == NULL)
        return -1;
    return Buffer_AddComValue(&message->body, value);
}

json_t* ComMessage_ReadJSON(ComMessage* message)
{
    if (message == NULL || message->content != ComMessage_Content_JSON)
        return NULL;
    Buffer* body = &message->body;
    if (body->m_Data == NULL || body->m_ReadPtr == NULL || body->m_Unread == 0)
        return NULL;
    // A body from the wire need not carry its NUL: the text ends at the first
    // zero byte or at the end of the unread bytes, whichever comes first.
    int64_t nul = Memory_Find(body->m_ReadPtr, 0, body->m_Unread);
    // With the eight unread bytes {"a":1} and a NUL, nul is 7 and seven characters are parsed;
    // without the NUL, the search gives a negative result and all seven unread bytes are used.
    size_t length = nul >= 0 ? (size_t)nul : body->m_Unread;
    json_error_t error;
    // The length is passed explicitly because the bytes need not be terminated. The read position
    // is not moved, so a second call parses the same text again into a separate value.
    json_t* value = jansson_loadb((const char*)body->m_ReadPtr, length, 0, &error);
    if (value == NULL)
        wrintf("ComMessage_ReadJSON: invalid JSON body (%s at line %d, column %d)", error.text,
               error.line, error.column);
    return value;
}

uint32_t ComMessage_GetHeaderCRC(const ComMessage* message)
{
    if (message == NULL)
        return 0;
    // The order of this list is part of the result, and so is the text form of each value:
    // changing either changes the checksum of the same message. Sequence and segment are not
    // included, so messages that differ only there get equal checksums.
    const ComValue* fields[] = {&message->id,       &message->src,      &message->dst,
                                &message->network,  &message->function, &message->channel,
                                &message->method};
    // The cast comes before the complement, so all 32 bits are inverted: retry 0 starts from
    // 0xFFFFFFFF, retry 3 from 0xFFFFFFFC.
    uint32_t crc = ~(uint32_t)message->retry;
    for (const ComValue* field : fields) {
        const char* text = ComValue_ToString(field);
        // The + 1 takes in the NUL as a separator; without it "12" followed by "3" would count the
        // same as "1" followed by "23".
        crc = crc32(crc, text, strlen(text) + 1);
    }
    return crc;
}

// The search starts at slot 0, so a slot freed earlier is used again before higher ones. An owner
// is not checked for duplicates and may hold several slots, each of which is called.
int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback fn, void* owner)
{
    if (message == NULL || fn == NULL)
        return -1;
    for (ComMessage_CallbackSlot& slot : message->callbacks) {
        if (slot.fn == NULL) {
            slot.owner = owner;
            slot.fn = fn;
            return 0;
        }
    }
    return -1;
}

// The result points into the message itself: it is valid only as long as the record, and the slot
// may later be freed or taken by another owner.
int ComMessage_GetCallback(ComMessage* message, void* owner, ComMessage_CallbackSlot** out)
{
    if (message == NULL)
        return 1;
    for (ComMessage_CallbackSlot& slot : message->callbacks) {
        // Free slots have a NULL owner too, so without the fn test a search for owner NULL would
        // find an empty slot.
        if (slot.fn != NULL && slot.owner == owner) {
            if (out != NULL)
                *out = &slot;
            return 0;
        }
    }
    return 1;
}

int ComMessage_RemoveCallback(ComMessage* message, void* owner)
{
    if (message == NULL)
        return 0;
    // Runs through all slots instead of stopping at the first match, since one owner may have
    // registered more than once.
    for (ComMessage_CallbackSlot& slot : message->callbacks) {
        if (slot.owner == owner) {
            slot.owner = NULL;
            slot.fn = NULL;
        }
    }
    return 0;
}

// A callback that returns 0 must leave the message alive, because the next pass reads its slots
// again. After a non-zero result the message is not touched here any more. A callback registered
// during delivery is reached only if it lands in a slot below the current one.
int ComMessage_EventCallback(ComMessage* message, uint32_t event, ComMessage* other, uint64_t now)
{
    if (message == NULL)
        return 0;
    for (int i = COMMESSAGE_CALLBACKS - 1; i >= 0; i--) {
        // Read the slot afresh: a callback may remove itself or others.
        ComMessage_CallbackSlot slot = message->callbacks[i];
        if (slot.fn == NULL)
            continue;
        int r = slot.fn(slot.owner, event, message, other, now);
        if (r != 0)
            return r;
    }
    return 0;
}

static const char* TrueFalse(uint8_t flag)
{
    return flag ? "True" : "False";
}

// Everything of the message but the body's bytes; false when there is no
// message (the frame is closed then).
static bool ComMessage_PrintFields(const char* title, ComMessage* message)
{
    printf("\r\n-----------%s-------------\r\n", title != NULL ? title : "");
    if (message == NULL) {
        printf("NULL\r\n-------------------------------\r\n\r\n");
        return false;
    }
    printf("type(%u): %s\r\n", message->type, ComMessage_Type_ToString(message->type));
    printf("state(%u): %s\r\n", message->state, ComMessage_State_ToString(message->state));
    printf("proto(%u): %s\r\n", message->proto, ComMessage_ProtoType_ToString(message->proto));
    printf("content(%u): %s\r\n", message->content,
           ComMessage_Content_ToString(message->content));
    printf("highSpeed: %s\r\n", TrueFalse(message->highSpeed));
    printf("hops: %u\r\n", (unsigned)message->hops);
    printf("retry: %u\r\n", (unsigned)message->retry);
    printf("time: %llu (%s)\r\n", (unsigned long long)message->time,
           ms_time_to_string(NULL, message->time, 0, NULL, 0));
    // Pairs each label with its value so that one loop prints them; another typed value needs just
    // a row here.
    const struct {
        const char* name;
        const ComValue* value;
    } values[] = {
        {"id", &message->id},           {"sequence", &message->sequence},
        {"network", &message->network}, {"src", &message->src},
        {"dst", &message->dst},         {"function", &message->function},
        {"channel", &message->channel}, {"method", &message->method},
        {"segment.id", &message->segment.id},
    };
    for (const auto& v : values)
        printf("%s: %s\r\n", v.name, ComValue_ToString(v.value));
    printf("segment.address: %u\r\n", message->segment.address);
    printf("segment.size = %u\r\n", message->segment.size);
    const ComMessage_Cryptography& c = message->cryptography;
    printf("cryptography.RSA_Signed: %s\r\n", TrueFalse(c.RSA_Signed));
    printf("cryptography.RSA_Validated: %s\r\n", TrueFalse(c.RSA_Validated));
    printf("cryptography.RSA_Encrypted: %s\r\n", TrueFalse(c.RSA_Encrypted));
    printf("cryptography.RSA_Decrypted: %s\r\n", TrueFalse(c.RSA_Decrypted));
    printf("cryptography.AES_Encrypted: %s\r\n", TrueFalse(c.AES_Encrypted));
    printf("cryptography.AES_Decrypted: %s\r\n", TrueFalse(c.AES_Decrypted));
    return true;
}

// Shows the body twice: BODY holds what is still unread, from the read position on, and RAW
// everything stored from the start. The two differ once part of the body has been read.
void ComMessage_Print(const char* title, ComMessage* message)
{
    // On false the closing line has already been printed, so nothing may follow.
    if (!ComMessage_PrintFields(title, message))
        return;
    Buffer* body = &message->body;
    printf("BODY(%ub): ", body->m_Unread);
    if (body->m_ReadPtr != NULL)
        hex_printf(body->m_ReadPtr, body->m_Unread);
    printf("\r\nRAW(%ub): ", body->m_DataSize);
    if (body->m_Data != NULL)
        Buffer_Print(body);
    printf("\r\n-------------------------------\r\n\r\n");
}

void ComMessage_PrintHead(const char* title, ComMessage* message)
{
    if (!ComMessage_PrintFields(title, message))
        return;
    // Uses only the unread count and never follows the body's pointers, which keeps the contents
    // out of the output.
    printf("BODY(%ub): not shown\r\n-------------------------------\r\n\r\n", message->body.m_Unread);
}
