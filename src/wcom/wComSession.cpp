#include "wcom/wComSession.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/Auth_Client.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"

#include <cstring>

const char* wComSession_Event_ToString(int32_t event)
{
    static const char* const names[] = {"NewEncryptSpawn",        "EncryptUnSpawned", "Encrypted",    "EncryptFailed",
                                        "Uncrypted",              "RemoteMissingPublicKey", "RemoteValidated",
                                        "Reconfigured",           "Disposed",         "Signed"};
    return event >= 0 && event < (int32_t)(sizeof names / sizeof names[0]) ? names[event] : "Unknown";
}

static int wComSession_Equal(const ComValue* a, const ComValue* b)
{
    return a->type == b->type && ComValue_Compare(a, b) == 0;
}

int wComSession_Initialize(wComSession* s, wComDevice* device, const char* type, const ComValue* function,
                           const ComValue* channel, const ComValue* remote)
{
    wrintf("wComSession_Initialize: %p\r\n", (void*)s);
    memset(s, 0, sizeof *s);
    s->device = device;
    uuid_Clear(&s->type);
    if (type != nullptr && uuid_Parse(&s->type, type) != 0)
        uuid_Clear(&s->type);
    ComValue_Clear(&s->function);
    ComValue_Clear(&s->channel);
    ComValue_Clear(&s->remote);
    if (function != nullptr)
        s->function = *function;
    if (channel != nullptr)
        s->channel = *channel;
    if (remote != nullptr)
        s->remote = *remote;
    s->created = SystemMonotonicMS(nullptr);
    EventHooks_Initialize(&s->hooks, s);
    LinkedList_Initialize(&s->spawned);
    return 0;
}

int wComSession_InitializePtr(wComDevice* device, const char* type, const ComValue* function, const ComValue* channel,
                              const ComValue* remote, wComSession** out)
{
    if (out == nullptr)
        return -2;
    wComSession* s = (wComSession*)WAllocator_Alloc(sizeof(wComSession));
    if (s == nullptr)
        return -1;
    if (wComSession_Initialize(s, device, type, function, channel, remote) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    s->heap = 1;
    *out = s;
    return 0;
}

void wComSession_Dispose(wComSession* s)
{
    if (s == nullptr)
        return;
    wrintf("wComSession_Dispose(%p): %s\r\n", (void*)s, ComValue_ToString(&s->function));
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Disposed, s);
    EventHooks_Dispose(&s->hooks);
    // Children outlive the list: they no longer point here. A child leaves
    // its parent's list, so routing by channel never reaches a freed one.
    for (LinkedListNode* n = s->spawned.head; n != nullptr; n = n->next)
        ((wComSession*)n->item)->parent = nullptr;
    LinkedList_Dispose(&s->spawned);
    if (s->parent != nullptr) {
        LinkedList_Remove(&s->parent->spawned, s);
        s->parent = nullptr;
    }
    if (s->device != nullptr)
        wComDevice_RemoveSession(s->device, s);
    s->device = nullptr;
    if (s->heap)
        WAllocator_Free(s);
}

static int wComSession_IsServiceType(uint32_t type)
{
    return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
           type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

static int wComSession_IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
}

// Answers a JSON request with {"code": result, "data": reply}.
void wComSession_AnswerJSON(wComSession* s, ComMessage* request, int result, json_t* reply)
{
    json_t* answer = jansson_object();
    if (answer == nullptr) {
        if (reply != nullptr)
            jansson_decref(reply);
        return;
    }
    jansson_object_set_new(answer, "code", jansson_integer(result));
    if (reply != nullptr)
        jansson_object_set_new(answer, "data", reply);
    ComMessage* a = nullptr;
    int r = wComSession_CreateReponseJSONMessage(s, answer, request, &a);
    jansson_decref(answer);
    if (r != 0) {
        wrintf("Failed to create JSON response message! Errorcode: %i", r);
        return;
    }
    r = wComSession_SendMessage(s, a, 2000, 1, nullptr, nullptr);
    if (r != 0) {
        wrintf("Failed to send response message! Errorcode: %i", r);
        wComSession_DestroyMessage(s, a);
    }
}

int wComSession_MessageReceived(wComSession* s, ComMessage* m, uint64_t now)
{
    if (s == nullptr || m == nullptr)
        return 0;
    if (s->remote.type != ComValue_Type_NONE && !wComSession_Equal(&s->remote, &m->src))
        return 0;
    if (m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted) {
        // No session decrypts yet: the body is not plain and must not be
        // handled as if it were.
        ComMessage_Print("wComSession_MessageReceived", m);
        wrintf("wComSession_DecryptMessage: %i", -1);
        return 0;
    }
    if (wComSession_IsServiceType(m->type) && m->method.type == ComValue_Type_STRING) {
        if (strcmp(m->method.data.string, "CF") == 0 && s->expiry != 0)
            s->expiry = now + 10000;
        return 0;
    }
    if (m->channel.type != ComValue_Type_NONE) {
        for (LinkedListNode* n = s->spawned.head; n != nullptr; n = n->next) {
            wComSession* child = (wComSession*)n->item;
            if (child->remote.type != ComValue_Type_NONE && !wComSession_Equal(&child->remote, &m->src))
                continue;
            if (wComSession_Equal(&child->channel, &m->channel)) {
                wComSession_MessageReceived(child, m, now);
                return 1;
            }
        }
    }
    if (m->content == ComMessage_Content_JSON) {
        if (s->owner.json != nullptr) {
            json_t* document = ComMessage_ReadJSON(m);
            if (document == nullptr) {
                wrintf("Failed to read JSON from message!\r\n");
            } else {
                json_t* reply = nullptr;
                int result = s->owner.json(s->owner.context, m, document, &reply, now);
                jansson_decref(document);
                if (result == 0 && reply == nullptr)
                    return 0;
                if (m->type == ComMessage_Type_Request)
                    wComSession_AnswerJSON(s, m, result, reply);
                else if (reply != nullptr)
                    jansson_decref(reply);
                return 1;
            }
        } else if (s->channel.type != ComValue_Type_NONE) {
            char function[160];
            snprintf(function, sizeof function, "%s", ComValue_ToString(&s->function));
            wrintf("No JSON function set for session %s/%s\r\n", function, ComValue_ToString(&s->channel));
        }
    }
    if (s->owner.received != nullptr)
        return s->owner.received(s->owner.context, m, now);
    return 0;
}

static void wComSession_KeepAlive(wComSession* s, uint64_t now)
{
    s->nextKeepAlive = now + 100;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_Service, "CF", -1, &m) != 0 || m == nullptr)
        return;
    if (wComSession_SendMessage(s, m, 1000, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(s, m);
        return;   // again in 100 ms
    }
    s->nextKeepAlive = now + (now < s->created + 10000 ? 1000 : 10000);
}

void wComSession_Work(wComSession* s, uint64_t now)
{
    if (s->dispose) {
        wComSession_Dispose(s);
        return;
    }
    if (now >= s->nextKeepAlive)
        wComSession_KeepAlive(s, now);
}

int wComSession_NextMessage(wComSession* s, ComMessage* m, uint64_t now)
{
    if (s->owner.next == nullptr || s->owner.next(s->owner.context, m, now) != 1)
        return 0;
    m->function = s->function;
    m->channel = s->channel;
    m->dst = s->remote;
    return 1;
}

int wComSession_SetRemoteID(wComSession* s, const ComValue* remote)
{
    ComValue none;
    ComValue_Clear(&none);
    const ComValue* r = remote != nullptr ? remote : &none;
    if (wComSession_Equal(&s->remote, r))
        return 1;
    s->remote = *r;
    s->nextKeepAlive = 0;
    return 0;
}

void wComSession_Set(wComSession* s, const ComValue* function, const ComValue* channel)
{
    int changed = 0;
    if (function != nullptr && !wComSession_Equal(&s->function, function)) {
        s->function = *function;
        changed = 1;
    }
    if (channel != nullptr && !wComSession_Equal(&s->channel, channel)) {
        s->channel = *channel;
        changed = 1;
    }
    if (changed) {
        s->nextKeepAlive = 0;
        EventHooks_NewEvent(&s->hooks, wComSession_Event_Reconfigured, s);
    }
}

int wComSession_Spawn(wComSession* s, const char* type, const ComValue* function, const ComValue* channel,
                      const ComValue* remote, wComSession** out)
{
    if (channel == nullptr || channel->type == ComValue_Type_NONE)
        return -3;
    if (s->device == nullptr)
        return -2;
    const char* t = type != nullptr ? type : (uuid_IsEmpty(&s->type) ? nullptr : s->type.text);
    wComSession* child = nullptr;
    if (wComDevice_CreateSession(s->device, t, function != nullptr ? function : &s->function, channel,
                                 remote != nullptr ? remote : &s->remote, &child) != 0)
        return -1;
    if (LinkedList_AddLast(&s->spawned, child) != 0) {
        wComDevice_DestroySession(s->device, child);
        return -1;
    }
    child->parent = s;
    if (out != nullptr)
        *out = child;
    return 0;
}

void wComSession_Unspawn(wComSession* s, wComSession* child)
{
    if (child == nullptr)
        return;
    LinkedList_Remove(&s->spawned, child);
    child->parent = nullptr;
    if (child->device != nullptr)
        wComDevice_DestroySession(child->device, child);
    else
        wComSession_Dispose(child);
}

int wComSession_CreateMessage(wComSession* s, const ComValue* dst, uint32_t type, const char* method,
                              int32_t bodySize, ComMessage** out)
{
    if (s->device == nullptr)
        return -2;
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(s->device, type, bodySize, &m) != 0 || m == nullptr)
        return -1;
    if (dst != nullptr)
        m->dst = *dst;
    else if (s->remote.type != ComValue_Type_NONE)
        m->dst = s->remote;
    m->function = s->function;
    m->channel = s->channel;
    if (ComMessage_SetMethodString(m, method) != 0) {
        wComDevice_DestroyMessage(s->device, m);
        return -3;
    }
    *out = m;
    return 0;
}

// Appends the text and its NUL as the body; content JSON.
static int wComSession_JSONBody(ComMessage* m, const char* text)
{
    m->content = ComMessage_Content_JSON;
    return Buffer_AddBuffer(&m->body, text, (uint32_t)strlen(text) + 1) == 0 ? 0 : -3;
}

int wComSession_CreateJSONMessage(wComSession* s, const ComValue* dst, uint32_t type, const char* method,
                                  json_t* document, ComMessage** out)
{
    char* text = nullptr;
    if (document != nullptr) {
        text = jansson_dumps(document, JSON_COMPACT | JSON_REAL_PRECISION(2));
        jansson_decref(document);
        if (text == nullptr)
            return -1;
    }
    const char* body = text != nullptr ? text : "{}";
    ComMessage* m = nullptr;
    int r = wComSession_CreateMessage(s, dst, type, method, (int32_t)strlen(body) + 1, &m);
    if (r != 0) {
        WAllocator_Free(text);
        return -2;
    }
    r = wComSession_JSONBody(m, body);
    WAllocator_Free(text);
    if (r != 0) {
        wComSession_DestroyMessage(s, m);
        return -3;
    }
    *out = m;
    return 0;
}

int wComSession_CreateResponseMessage(wComSession* s, int32_t bodySize, ComMessage* request, ComMessage** out)
{
    if (s->device == nullptr)
        return -4;
    return wComDevice_CreateResponseMessage(s->device, bodySize, request, out);
}

int wComSession_CreateReponseJSONMessage(wComSession* s, json_t* document, ComMessage* request, ComMessage** out)
{
    char* text = nullptr;
    if (document != nullptr) {
        text = jansson_dumps(document, JSON_COMPACT);
        if (text == nullptr) {
            wrintf("Failed to dump JSON data!\r\n");
            return -1;
        }
    }
    const char* body = text != nullptr ? text : "{}";
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(s, (int32_t)strlen(body) + 1, request, &a) != 0 || a == nullptr) {
        WAllocator_Free(text);
        return -2;
    }
    int r = wComSession_JSONBody(a, body);
    WAllocator_Free(text);
    if (r != 0) {
        wComSession_DestroyMessage(s, a);
        return -3;
    }
    *out = a;
    return 0;
}

int wComSession_SendMessage(wComSession* s, ComMessage* m, uint64_t timeout, int32_t tries,
                            wComSession_Callback callback, void* owner)
{
    if (m == nullptr)
        return -7;
    if (m->type == ComMessage_Type_Service && wComSession_IsMethod(m, "CF")) {
        if (s->device == nullptr)
            return -2;
        return wComDevice_SendMessage(s->device, m, timeout, tries) == 0 ? 0 : -7;
    }
    if (callback != nullptr && ComMessage_SetCallback(m, callback, owner) != 0)
        return -7;
    if (s->device == nullptr) {
        if (callback != nullptr)
            ComMessage_RemoveCallback(m, owner);
        return -2;
    }
    int r = wComDevice_SendMessage(s->device, m, timeout, tries);
    if (r != 0) {
        wrintf("wComDevice_SendMessage: %i\r\n", r);
        if (callback != nullptr)
            ComMessage_RemoveCallback(m, owner);
        return -7;
    }
    return 0;
}

void wComSession_DestroyMessage(wComSession* s, ComMessage* m)
{
    if (s->device != nullptr)
        wComDevice_DestroyMessage(s->device, m);
}

void wComSession_RemoveCallbacks(wComSession* s, void* owner)
{
    if (s->device != nullptr)
        wComDevice_RemoveCallbacks(s->device, owner);
}

int wComSession_NestedMessage(void)
{
    return 0;
}

int wComSession_IsAuthenticated(const ComMessage* message)
{
    if (message == nullptr)
        return 0;
    const ComMessage_Cryptography* c = &message->cryptography;
    if (!c->RSA_Decrypted && !c->AES_Decrypted)
        return 0;
    return c->RSA_Validated && Auth_Client_IsTrusted(&c->signer);
}
