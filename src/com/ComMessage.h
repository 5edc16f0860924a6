#pragma once
#include "com/ComValue.h"
#include "foundation/Buffer.h"
#include "foundation/uuid.h"

#include <cstdint>

struct json_t;

// One wCom message as it moves through link, network, transport, device,
// session and the message bus: header fields as typed values, the body as a
// Buffer, delivery bookkeeping, four event callbacks and the cryptography
// flags. How the fields are coded on the wire is the network layer's affair.

enum ComMessage_Type : uint32_t {
    ComMessage_Type_NONE = 0,
    ComMessage_Type_Service = 1,
    ComMessage_Type_ServiceRequest = 2,
    ComMessage_Type_ServiceResponse = 3,
    ComMessage_Type_ConfirmServiceResponse = 4,
    ComMessage_Type_UnAck = 5,
    ComMessage_Type_Ack = 6,
    ComMessage_Type_ConfirmAck = 7,
    ComMessage_Type_Request = 8,
    ComMessage_Type_Response = 9,
    ComMessage_Type_ConfirmResponse = 10,
    ComMessage_Type_SegmentRequest = 11,
    ComMessage_Type_SegmentResponse = 12,
    ComMessage_Type_ConfirmSegmentResponse = 13,
};
constexpr uint32_t ComMessage_Type_COUNT = 14;

enum ComMessage_State : uint32_t {
    ComMessage_State_INIT = 0,
    ComMessage_State_ENQUEUED = 1,
    ComMessage_State_WAITING = 2,
    ComMessage_State_DEQUEUED = 3,
    ComMessage_State_SEGMENTED = 4,
    ComMessage_State_TIMEOUT = 5,
    ComMessage_State_REMOVE = 6,
    ComMessage_State_ERROR = 7,
    ComMessage_State_RECEIVED = 8,
};
constexpr uint32_t ComMessage_State_COUNT = 9;

enum ComMessage_ProtoType : uint32_t {
    ComMessage_ProtoType_NONE = 0,
    ComMessage_ProtoType_WCOM = 1,
    ComMessage_ProtoType_BACNET = 2,
    ComMessage_ProtoType_MODBUS = 3,
    ComMessage_ProtoType_LONWORKS = 4,
    ComMessage_ProtoType_MBUS = 5,
    ComMessage_ProtoType_SHELLY = 6,
    ComMessage_ProtoType_TELVIK = 7,
    ComMessage_ProtoType_NIMBLE = 8,
};
constexpr uint32_t ComMessage_ProtoType_COUNT = 9;

enum ComMessage_Content : uint32_t {
    ComMessage_Content_RAW = 0,
    ComMessage_Content_STRING = 1,
    ComMessage_Content_JSON = 2,
};
constexpr uint32_t ComMessage_Content_COUNT = 3;

enum ComMessage_Event : uint32_t {
    ComMessage_Event_SENDING = 0,
    ComMessage_Event_SENT = 1,
    ComMessage_Event_RESENT = 2,
    ComMessage_Event_SEGMENTED = 3,
    ComMessage_Event_REQUESTING = 4,
    ComMessage_Event_TRANSFERING = 5,
    ComMessage_Event_RESPONSE = 6,
    ComMessage_Event_SEGMENTEDRESPONSE = 7,
    ComMessage_Event_CONFIRMED = 8,
    ComMessage_Event_DONE = 9,
    ComMessage_Event_TIMEOUT = 10,
    ComMessage_Event_ERROR = 11,
    ComMessage_Event_REMOVED = 12,
    ComMessage_Event_CHUNK_START = 13,
    ComMessage_Event_CHUNK_NEXT = 14,
    ComMessage_Event_CHUNK_SENT = 15,
    ComMessage_Event_CHUNK_END = 16,
    ComMessage_Event_DECRYPTION_ERROR = 17,
};
constexpr uint32_t ComMessage_Event_COUNT = 18;

// Name tables; the ProtoType and Event tables end with an empty text. Index
// them through the _ToString functions, which refuse numbers from outside
// the table.
extern const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT];
extern const char* const ComMessage_State_PRI[ComMessage_State_COUNT];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT + 1];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT + 1];
const char* ComMessage_Type_ToString(uint32_t type);           // "UNKNOWN" outside the table
const char* ComMessage_State_ToString(uint32_t state);
const char* ComMessage_ProtoType_ToString(uint32_t proto);
const char* ComMessage_Content_ToString(uint32_t content);
const char* ComMessage_Event_ToString(uint32_t event);

struct ComMessage;

// Called with the slot's owner; a non-zero result claims the event and ends
// its delivery.
typedef int (*ComMessage_Callback)(void* owner, uint32_t event, ComMessage* message,
                                   ComMessage* other, uint64_t now);

struct ComMessage_CallbackSlot {
    void* owner;
    ComMessage_Callback fn;   // NULL: the slot is free
};

constexpr int COMMESSAGE_CALLBACKS = 4;
constexpr uint32_t COMMESSAGE_GROWABLE_START = 64;

struct ComMessage_Segment {
    ComValue id;
    uint32_t size;
    uint32_t address;
};

struct ComMessage_Cryptography {
    uint8_t RSA_Signed;
    uint8_t RSA_Validated;
    uint8_t RSA_Encrypted;
    uint8_t RSA_Decrypted;
    uint8_t AES_Encrypted;
    uint8_t AES_Decrypted;
    uuid signer;   // owner of the key that signed the message
};

struct ComMessage {
    uint32_t type;      // ComMessage_Type
    uint32_t state;     // ComMessage_State
    uint32_t proto;     // ComMessage_ProtoType
    uint32_t content;   // ComMessage_Content
    ComValue id;
    ComValue src;
    ComValue dst;
    ComValue sequence;
    ComValue network;
    ComValue function;
    ComValue channel;
    ComValue method;
    ComMessage_Segment segment;
    Buffer body;
    uint64_t timeout;   // ms
    uint64_t time;      // monotonic ms: when it was handed to the transport, or received
    ComMessage_CallbackSlot callbacks[COMMESSAGE_CALLBACKS];
    uint8_t highSpeed;
    int32_t tries;
    uint8_t retry;
    uint64_t nextRetry;   // ms
    uint8_t hops;
    ComMessage_Cryptography cryptography;
};

// Zero-fills the whole record; it then has no body.
void ComMessage_Clear(ComMessage* message);
// Clears, then makes the body: bodySize > 0 a fixed body of exactly that
// many bytes, < 0 a growable body starting at 64 bytes, 0 none. 0 ok; -1 the
// body could not be allocated (the record is left cleared).
int ComMessage_Initialize(ComMessage* message, uint32_t type, int32_t bodySize);
// Allocates and initialises a record for the caller (ComMessage_DisposePtr).
// 0 ok; -1 no memory for the record; -2 no memory for the body (nothing kept).
int ComMessage_InitializePtr(uint32_t type, int32_t bodySize, ComMessage** out);
void ComMessage_Dispose(ComMessage* message);       // frees the body; the record is the caller's
void ComMessage_DisposePtr(ComMessage** message);   // body and record; clears the pointer; NULL allowed

// A fixed body of size bytes in place of any body there was; 0, -1 no memory.
int ComMessage_Alloc(ComMessage* message, uint32_t size);
void ComMessage_Reset(ComMessage* message);   // empties the body
void ComMessage_Free(ComMessage* message);    // frees the body

// Copies the header of other: type, proto, content, the eight values,
// segment, highSpeed, hops, retry, the cryptography flags and the signer.
// State, body, timeout, time, callbacks, tries and next retry stay.
void ComMessage_Set(ComMessage* message, const ComMessage* other);
// ComMessage_Set, then the body holds exactly the bytes written to other's
// body. 0 ok; non-zero when the body cannot take them (Buffer_AddBuffer's).
int ComMessage_Copy(ComMessage* message, const ComMessage* other);
int ComMessage_Clone(ComMessage* message, const ComMessage* other);

// 0; -1 more than 128 characters. An empty or NULL text leaves the method NONE.
int ComMessage_SetMethodString(ComMessage* message, const char* text);

// One value in its wire coding at the body's read / write position; the
// results of Buffer_ReadComValue / Buffer_AddComValue (-2 / -1 for a NULL).
int ComMessage_ReadValue(ComMessage* message, ComValue* value);
int ComMessage_WriteValue(ComMessage* message, ComValue* value);

// For content JSON: the unread body bytes up to the first NUL (or all of
// them when there is none) parsed as JSON. A new value for the caller
// (jansson_free), or NULL for other content, no body or a parse error (logged).
// Nothing is consumed.
json_t* ComMessage_ReadJSON(ComMessage* message);

// CRC-32 over the texts (each with its NUL) of id, src, dst, network,
// function, channel and method, started from the complement of retry.
uint32_t ComMessage_GetHeaderCRC(const ComMessage* message);

// Stores (owner, fn) in the first free slot; 0, -1 all four taken.
int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback fn, void* owner);
// The first slot of owner: 0 and *out; 1 none.
int ComMessage_GetCallback(ComMessage* message, void* owner, ComMessage_CallbackSlot** out);
// Frees every slot of owner; 0.
int ComMessage_RemoveCallback(ComMessage* message, void* owner);
// Reports an event to the callbacks from the last slot to the first: the
// latest-registered sees it first and can claim it. The first non-zero
// result, else 0.
int ComMessage_EventCallback(ComMessage* message, uint32_t event, ComMessage* other, uint64_t now);

// Debug dump of every field and the body to standard output.
void ComMessage_Print(const char* title, ComMessage* message);
// The same without the body's bytes (their count only): for a message
// whose body came encrypted and may hold keys, which no log may show.
void ComMessage_PrintHead(const char* title, ComMessage* message);
