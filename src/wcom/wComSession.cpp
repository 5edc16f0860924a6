/*
 * Implements a messaging endpoint on a device, addressed by function, channel and remote, with
 * optional encryption and signatures. Received messages pass the signature check, decryption, the
 * built-in service methods, the spawned sessions and at last the owner's handlers. Sent messages
 * go through an encrypted child session once one is established. The client side gets that child
 * by sending an "Encrypt" request from its work step; the server side answers by creating a
 * matching session with the same id and key. Both expire unless "CF" messages renew them, so
 * wComSession_Work has to be called regularly.
 */
#include "wcom/wComSession.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/KVD_Random.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/Auth_Client.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

const char* wComSession_Event_ToString(int32_t event)
{
    // Indexed by the event's number, so the order has to follow the event enum. Negative numbers
    // and numbers past the end give "Unknown".
    static const char* const names[] = {"NewEncryptSpawn",        "EncryptUnSpawned", "Encrypted",    "EncryptFailed",
                                        "Uncrypted",              "RemoteMissingPublicKey", "RemoteValidated",
                                        "Reconfigured",           "Disposed",         "Signed"};
    return event >= 0 && event < (int32_t)(sizeof names / sizeof names[0]) ? names[event] : "Unknown";
}

static int wComSession_Equal(const ComValue* a, const ComValue* b)
{
    // The types are compared first, so values of different types are unequal without
    // ComValue_Compare having to relate them.
    return a->type == b->type && ComValue_Compare(a, b) == 0;
}

// Null function, channel or remote become values of type NONE, which the other methods read as not
// set. The zeroed nextKeepAlive makes the first work call send a "CF" at once, and the zeroed heap
// flag tells wComSession_Dispose not to free a session it did not allocate.
int wComSession_Initialize(wComSession* s, wComDevice* device, const char* type, const ComValue* function,
                           const ComValue* channel, const ComValue* remote)
{
    wrintf("wComSession_Initialize: %p\r\n", (void*)s);
    memset(s, 0, sizeof *s);
    s->device = device;
    uuid_Clear(&s->type);
    // A type text that does not parse counts as no type. The session is still created.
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
    LinkedList_Initialize(&s->serverSpawned);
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
    // Set after the initialization, which zeroes the whole struct. It makes wComSession_Dispose
    // free the memory as well, so the pointer is dead after that call.
    s->heap = 1;
    *out = s;
    return 0;
}

// An encrypted session leaves the session that made it: no callback of its
// own reaches that session any more, and its own work step disposes it.
static void wComSession_Detach(wComSession* e)
{
    // With this link cleared, disposing the session later does not reach into the former owner's
    // list or child pointer.
    e->encryptOwner = nullptr;
    e->owner.context = nullptr;
    e->owner.next = nullptr;
    e->owner.received = nullptr;
    e->owner.json = nullptr;
}

// The caller has already taken the session out of its own list or pointer. Detaching comes before
// the destruction, so the disposal cannot call back into an owner that may itself be half
// disposed.
static void wComSession_DestroyEncrypted(wComSession* e)
{
    wComSession_Detach(e);
    if (e->device != nullptr)
        wComDevice_DestroySession(e->device, e);
    else
        wComSession_Dispose(e);
}

// Takes the session apart in a fixed order: listeners first, then the encrypted sessions it owns,
// its link to the session that made it, its callbacks, its keys, and last its place on the device.
// A spawned child survives its parent and merely loses the link to it.
void wComSession_Dispose(wComSession* s)
{
    if (s == nullptr)
        return;
    wrintf("wComSession_Dispose(%p): %s\r\n", (void*)s, ComValue_ToString(&s->function));
    // Sent while all fields are still in place, so a listener can read the session. The hooks
    // themselves are disposed further down.
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Disposed, s);
    // Each session leaves the list before it is destroyed, so the count falls with each round and
    // the list holds no freed entry.
    while (s->serverSpawned.count > 0)
        wComSession_DestroyEncrypted((wComSession*)LinkedList_RemoveFirst(&s->serverSpawned));
    LinkedList_Dispose(&s->serverSpawned);
    if (s->encryptedChild != nullptr) {
        wComSession* child = s->encryptedChild;
        // Cleared before the destruction, so nothing that runs during it can send through the
        // dying child.
        s->encryptedChild = nullptr;
        wComSession_DestroyEncrypted(child);
    }
    // This session may itself be an encrypted one, either its owner's child or an entry in the
    // owner's server-side list. Both links are cut.
    if (s->encryptOwner != nullptr) {
        if (s->encryptOwner->encryptedChild == s)
            s->encryptOwner->encryptedChild = nullptr;
        LinkedList_Remove(&s->encryptOwner->serverSpawned, s);
        s->encryptOwner = nullptr;
    }
    // Queued messages may still carry the callbacks this session owns
    // (the decrypting one, the "Encrypt" and "Sign" answers).
    if (s->device != nullptr)
        wComDevice_RemoveCallbacks(s->device, s);
    // explicit_bzero is not removed by the optimizer, as a plain memset of memory about to be
    // freed could be.
    explicit_bzero(s->generatedKey, sizeof s->generatedKey);
    KVD_AESKey_Wipe(&s->sessionKey);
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

// Messages of these types with a string method end in the session itself. They reach neither the
// spawned sessions nor the owner's handlers.
static int wComSession_IsServiceType(uint32_t type)
{
    return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
           type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

static int wComSession_IsMethod(const ComMessage* m, const char* name)
{
    // The type is tested first because the string member of the value holds a string only for that
    // type.
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
}

// Answers a JSON request with {"code": result, "data": reply}. A request
// that was RSA-decrypted without a session gets its code only: the answer
// goes back in clear, and the data must not.
void wComSession_AnswerJSON(wComSession* s, ComMessage* request, int result, json_t* reply)
{
    // The session owns the reply. Result 5 with reply {"a":1} gives {"code":5,"data":{"a":1}}; for
    // a request that was only RSA-decrypted the reply is released here and the answer is
    // {"code":5}.
    if (reply != nullptr && request->cryptography.RSA_Decrypted && !request->cryptography.AES_Decrypted) {
        jansson_decref(reply);
        reply = nullptr;
    }
    json_t* answer = jansson_object();
    if (answer == nullptr) {
        if (reply != nullptr)
            jansson_decref(reply);
        return;
    }
    jansson_object_set_new(answer, "code", jansson_integer(result));
    // jansson_object_set_new takes over the reference, so from here on releasing the answer
    // releases the reply too.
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
        // A failed send leaves the message with the caller, so it has to be destroyed here.
        wComSession_DestroyMessage(s, a);
    }
}

static int wComSession_IsEncrypted(const ComMessage* m)
{
    return m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted;
}

// The signed prefix of the message at its read position, checked over the
// rest of the body with the signer's key from the key list. 1 validated
// (the prefix consumed); 0 a prefix was read but did not verify (*prefix
// its size, nothing consumed); -1 no prefix could be read (nothing consumed).
static int wComSession_CheckSignature(ComMessage* m, uint32_t* prefix)
{
    uuid signer;
    uint8_t signature[WCOMSESSION_SIGNATURE_SIZE];
    uint32_t length = 0;
    Buffer* b = &m->body;
    // Remembered so that a failed check can put the read position back to the start of the prefix.
    uint8_t* start = Buffer_GetReadPtr(b);
    int r = wComSession_ReadSignedPrefix(b, &signer, signature, &length);
    if (r != 0) {
        if (r == -1)
            wrintf("Failed to read signature id data from message!\r\n");
        else if (r == -2)
            wrintf("Failed to read signature size from message!\r\n");
        else if (r == -3)
            wrintf("Invalid signature size: %i\r\n", start != nullptr && b->m_Unread >= 17 ? (int)start[16] : 0);
        else
            wrintf("Failed to read signature from message!\r\n");
        return -1;
    }
    *prefix = 17 + length;
    wrintf("Verifying signature with %s\r\n", signer.text);
    Auth_ClientKey* entry = nullptr;
    ComKey* key = nullptr;
    // The signer's id comes from the message itself, so a good signature proves only that the
    // holder of that id's key made it. Whether this signer counts is decided in
    // wComSession_IsAuthenticated.
    if (Auth_Client_AddKey(signer.text, 1, &entry) != 0 || entry == nullptr) {
        wrintf("No valid public key for id %s", signer.text);
    } else if (entry->publicKey == nullptr || (key = ComPublicKey_GetKey(entry->publicKey)) == nullptr) {
        wrintf("Failed to get rsaKey from ComPublicKey!");
    } else if (ComKey_VerifySignature(key, Buffer_GetReadPtr(b), b->m_Unread, signature, length) == 0) {
        // The flag and the signer are set together, and only after the signature matched. The read
        // position now stands behind the prefix.
        m->cryptography.RSA_Validated = 1;
        m->cryptography.signer = signer;
        return 1;
    }
    // The caller decides what the bytes are. They may be a prefix with a wrong signature, 17 + 128
    // = 145 bytes to drop, or the beginning of a ciphertext that must stay whole.
    Buffer_SetReadPtr(b, start);
    return 0;
}

// The prefix is gone from the body: nothing after it is signed any more.
static void wComSession_ConsumeSignature(ComMessage* m, uint32_t prefix)
{
    // Callers pass 0 when the check has already consumed the prefix or found none to drop. The
    // flag is cleared either way, so a decrypted copy is not searched for a second prefix.
    if (prefix > 0)
        Buffer_ForwardRead(&m->body, prefix);
    m->cryptography.RSA_Signed = 0;
}

static int wComSession_ServeEncrypt(wComSession* s, ComMessage* m, int wasSigned, uint64_t now);
static int wComSession_Receive(wComSession* s, ComMessage* m, uint64_t now);

int wComSession_MessageReceived(wComSession* s, ComMessage* m, uint64_t now)
{
    // A session marked for disposal takes no more messages. It only waits for its work step.
    if (s == nullptr || m == nullptr || s->dispose)
        return 0;
    // The transport offers one received message to every device that fits
    // it, from the same read position: what this call learnt about the
    // signature must not travel with it.
    ComMessage_Cryptography entry = m->cryptography;
    int r = wComSession_Receive(s, m, now);
    // Puts back the flags that the signature check changed on the shared message. The method
    // decides on its own copy of the findings, and the next device starts from what came off the
    // wire.
    m->cryptography = entry;
    return r;
}

static int wComSession_SpawnedReceived(void* context, ComMessage* m, uint64_t now)
{
    // Receives for a server-side encrypted session, with the session that created it as context.
    // The plain copy runs through that session's normal receive path, where it counts as already
    // decrypted. After a detach the context is null and the message is not taken.
    return context != nullptr ? wComSession_MessageReceived((wComSession*)context, m, now) : 0;
}

// Returns 0 when the session did not take the message. From the decryption on, each way out frees
// the plain copy.
static int wComSession_Receive(wComSession* s, ComMessage* m, uint64_t now)
{
    // Affects the log output only.
    int debug = wComSession_IsMethod(m, "req_id");
    if (debug) {
        wrintf("Session/function: %s\r\n", ComValue_ToString(&s->function));
        wrintf("Session/channel: %s\r\n", ComValue_ToString(&s->channel));
        wrintf("Session/remote: %s\r\n", ComValue_ToString(&s->remote));
        ComMessage_Print("wComSession_MessageReceived", m);
        wrintf("WE RECEIVED A MESSAGE FROM %s\r\n", ComValue_ToString(&m->src));
    }
    // The signature comes first, over what came on the wire. A peer that
    // signed before it encrypted has its prefix inside: an encrypted
    // message whose outer prefix does not verify keeps it for the
    // decrypted copy.
    int wasSigned = m->cryptography.RSA_Signed;
    int signature = -1;
    uint32_t prefix = 0;
    if (m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated) {
        signature = wComSession_CheckSignature(m, &prefix);
        // A verified prefix is already consumed, so only the flag is left to clear. On a plain
        // message a prefix that does not verify is skipped and the body is still delivered, but
        // without the validated flag. On an encrypted message it stays for the decryption below.
        if (signature == 1)
            wComSession_ConsumeSignature(m, 0);
        else if (signature == 0 && !wComSession_IsEncrypted(m))
            wComSession_ConsumeSignature(m, prefix);
    }
    // A session with a remote takes messages from that remote alone. One without accepts any
    // source.
    if (s->remote.type != ComValue_Type_NONE && !wComSession_Equal(&s->remote, &m->src))
        return 0;
    ComMessage* copy = nullptr;
    // 1 means there was nothing to decrypt and the message is used as it is, 0 means there is a
    // plain copy, and a negative value is a failure without a copy.
    int d = wComSession_DecryptMessage(s, m, &copy);
    // The first attempt took the whole body as ciphertext, so for AES the signer's id at its start
    // was used as the IV. The second attempt starts behind the 145 bytes of the prefix.
    if (d < 0 && signature == 0) {
        // The prefix was outside after all, only its signature was wrong.
        wComSession_ConsumeSignature(m, prefix);
        d = wComSession_DecryptMessage(s, m, &copy);
    }
    if (d < 0) {
        ComMessage_Print("wComSession_MessageReceived", m);
        wrintf("wComSession_DecryptMessage: %i", d);
        return 0;
    }
    if (d == 0) {
        if (debug)
            wrintf("Message decrypted successfully!\r\n");
        // Everything below reads the plain copy. The received message stays encrypted for the
        // other devices it may be offered to.
        m = copy;
    }
    int result = 0;
    if (wComSession_IsServiceType(m->type) && m->method.type == ComValue_Type_STRING) {
        // An expiry of 0 means that the session does not expire, so it must not be given one here.
        // Otherwise each "CF" pushes the end out by a full period.
        if (strcmp(m->method.data.string, "CF") == 0) {
            if (s->expiry != 0)
                s->expiry = now + WCOMSESSION_ENCRYPTED_EXPIRY;
        } else if (strcmp(m->method.data.string, "Encrypt") == 0 && m->type == ComMessage_Type_ServiceRequest) {
            result = wComSession_ServeEncrypt(s, m, wasSigned, now);
        }
        wComSession_FreeDecrypted(&copy);
        return result;
    }
    // A spawned session is found by its channel. A child bound to another remote is skipped, so
    // two children may share a channel and serve different peers.
    if (m->channel.type != ComValue_Type_NONE) {
        for (LinkedListNode* n = s->spawned.head; n != nullptr; n = n->next) {
            wComSession* child = (wComSession*)n->item;
            if (child->remote.type != ComValue_Type_NONE && !wComSession_Equal(&child->remote, &m->src))
                continue;
            if (wComSession_Equal(&child->channel, &m->channel)) {
                if (debug)
                    wrintf("Message is for spawned session %s\r\n", ComValue_ToString(&child->channel));
                // The child's result is not passed on: a message on its channel counts as taken.
                // The child must not keep the message, because a plain copy is wiped and freed
                // right after the call.
                wComSession_MessageReceived(child, m, now);
                wComSession_FreeDecrypted(&copy);
                return 1;
            }
        }
    }
    // The JSON handler has precedence. If there is none, or the body does not parse, the message
    // goes on to the general received handler below.
    if (m->content == ComMessage_Content_JSON) {
        if (s->owner.json != nullptr) {
            json_t* document = ComMessage_ReadJSON(m);
            if (document == nullptr) {
                wrintf("Failed to read JSON from message!\r\n");
            } else {
                json_t* reply = nullptr;
                int handled = s->owner.json(s->owner.context, m, document, &reply, now);
                // The document is released as soon as the handler returns, so a handler needs its
                // own reference to whatever it wants to keep.
                jansson_decref(document);
                // Result 0 without a reply means that the handler did not want the message. It is
                // then reported as not taken and no answer is sent.
                if (handled == 0 && reply == nullptr) {
                    wComSession_FreeDecrypted(&copy);
                    return 0;
                }
                // Only a Request is answered, with the handler's result as the code: result 0 and
                // a reply {"a":1} give {"code":0,"data":{"a":1}}. For other types the reply has no
                // receiver and is released.
                if (m->type == ComMessage_Type_Request)
                    wComSession_AnswerJSON(s, m, handled, reply);
                else if (reply != nullptr)
                    jansson_decref(reply);
                wComSession_FreeDecrypted(&copy);
                return 1;
            }
        } else if (s->channel.type != ComValue_Type_NONE) {
            char function[160];
            snprintf(function, sizeof function, "%s", ComValue_ToString(&s->function));
            wrintf("No JSON function set for session %s/%s\r\n", function, ComValue_ToString(&s->channel));
        }
    }
    // The handler gets the plain copy when there is one, and it is freed on the next line. Its
    // return value becomes the result of the whole receive.
    if (s->owner.received != nullptr)
        result = s->owner.received(s->owner.context, m, now);
    wComSession_FreeDecrypted(&copy);
    return result;
}

static void wComSession_KeepAlive(wComSession* s, uint64_t now)
{
    // Set before anything can fail, so an attempt that goes wrong is repeated in 100 ms instead of
    // on the next work call.
    s->nextKeepAlive = now + 100;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_Service, "CF", -1, &m) != 0 || m == nullptr)
        return;
    if (wComSession_SendMessage(s, m, 1000, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(s, m);
        return;   // again in 100 ms
    }
    // A new session reports each second for its first ten seconds, then more slowly. One created
    // at 50000 sends every 1000 ms until 60000, afterwards every 2000 ms if it is Encrypted, else
    // every 10000 ms. The short period keeps the peer from letting an encrypted session expire.
    uint64_t later = s->encryptionState == wComSession_EncryptionState_Encrypted ? 2000 : 10000;
    s->nextKeepAlive = now + (now < s->created + 10000 ? 1000 : later);
}

static void wComSession_WorkEncryption(wComSession* s, uint64_t now);

// Does one thing for each call: disposal, a keep-alive, or the encryption step. After a disposal
// the session may be freed, so it must not be touched again.
void wComSession_Work(wComSession* s, uint64_t now)
{
    if (s->dispose) {
        wComSession_Dispose(s);
        return;
    }
    // Setters that change the address reset nextKeepAlive to 0, which makes the next work call
    // announce the new address before anything else.
    if (now >= s->nextKeepAlive) {
        wComSession_KeepAlive(s, now);
        return;
    }
    wComSession_WorkEncryption(s, now);
}

// Lets the owner fill a message the device is about to send, then overwrites the address with the
// session's own, so the owner cannot send under another function or channel. This path does not
// pass through wComSession_SendMessage, and nothing is encrypted on it.
int wComSession_NextMessage(wComSession* s, ComMessage* m, uint64_t now)
{
    if (s->owner.next == nullptr || s->owner.next(s->owner.context, m, now) != 1)
        return 0;
    m->function = s->function;
    m->channel = s->channel;
    m->dst = s->remote;
    return 1;
}

// Returns 1 when the remote was already the given one and 0 when it changed. Null removes the
// remote, after which the session accepts any source.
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

// A null argument keeps the current value. Changing both values raises a single event, and setting
// equal ones raises none.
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

// Missing arguments are inherited from this session: type, function and remote. The channel has no
// default, because wComSession_Receive routes to a child by its channel.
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
    // A child outside the list would receive nothing through this session, so it is destroyed
    // again.
    if (LinkedList_AddLast(&s->spawned, child) != 0) {
        wComDevice_DestroySession(s->device, child);
        return -1;
    }
    // The back link lets the child take itself out of this list when it is disposed first.
    child->parent = s;
    if (out != nullptr)
        *out = child;
    return 0;
}

// Both links are cut before the destruction, so the child's disposal does not look for itself in
// this list again.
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

// With an encrypted child the message is built by that child, so it carries the child's function,
// the id under which the peer finds the matching session. The caller can go on using the original
// session.
int wComSession_CreateMessage(wComSession* s, const ComValue* dst, uint32_t type, const char* method,
                              int32_t bodySize, ComMessage** out)
{
    if (s->encryptedChild != nullptr)
        return wComSession_CreateMessage(s->encryptedChild, dst, type, method, bodySize, out);
    if (s->device == nullptr)
        return -2;
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(s->device, type, bodySize, &m) != 0 || m == nullptr)
        return -1;
    // An explicit destination wins over the session's remote. With neither, the destination stays
    // as the device created it.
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

// Takes over the document's reference, even when it fails. wComSession_CreateReponseJSONMessage,
// in contrast, leaves the document to its caller. A null document gives the body "{}".
int wComSession_CreateJSONMessage(wComSession* s, const ComValue* dst, uint32_t type, const char* method,
                                  json_t* document, ComMessage** out)
{
    char* text = nullptr;
    if (document != nullptr) {
        // Reals are written with two significant digits, so 3.14159 goes out as 3.1.
        text = jansson_dumps(document, JSON_COMPACT | JSON_REAL_PRECISION(2));
        jansson_decref(document);
        if (text == nullptr)
            return -1;
    }
    const char* body = text != nullptr ? text : "{}";
    ComMessage* m = nullptr;
    // The extra byte is for the closing NUL that is sent along: {"a":1} has 7 characters and needs
    // 8 bytes.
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

// The encrypted session on the device whose id (its function) and remote
// the message names, or NULL.
static wComSession* wComSession_EncryptedFor(wComDevice* d, const ComValue* function, const ComValue* remote)
{
    if (d == nullptr || function->type != ComValue_Type_UUID)
        return nullptr;
    for (LinkedListNode* n = d->sessions.head; n != nullptr; n = n->next) {
        wComSession* e = (wComSession*)n->item;
        // A session marked for disposal is passed over. It may still be in the device's list until
        // its work step runs.
        if (e->encryptionState != wComSession_EncryptionState_Encrypted || e->dispose ||
            !wComSession_Equal(&e->function, function))
            continue;
        if (e->remote.type != ComValue_Type_NONE && !wComSession_Equal(&e->remote, remote))
            continue;
        return e;
    }
    return nullptr;
}

int wComSession_CreateResponseMessage(wComSession* s, int32_t bodySize, ComMessage* request, ComMessage** out)
{
    // The child is Encrypted itself, so the check for a vanished encrypted session below does not
    // apply to it.
    if (s->encryptedChild != nullptr)
        return wComSession_CreateResponseMessage(s->encryptedChild, bodySize, request, out);
    if (s->device == nullptr)
        return -4;
    // An answer to what came through an encrypted session goes back through
    // it (wComSession_SendMessage finds it by the answer's function); when
    // that session is gone there is no answer rather than one in clear.
    if (request != nullptr && request->cryptography.AES_Decrypted &&
        s->encryptionState != wComSession_EncryptionState_Encrypted &&
        wComSession_EncryptedFor(s->device, &request->function, &request->src) == nullptr)
        return -5;
    return wComDevice_CreateResponseMessage(s->device, bodySize, request, out);
}

// The text is a copy, so the caller may release the document right after this call. Reals keep
// jansson's default precision here.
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

static int wComSession_EncryptBody(wComSession* s, ComMessage* m);

// For these types the answer to an encrypted message comes back encrypted too, so
// wComSession_Deliver adds the decrypting callback.
static int wComSession_WaitsForAnswer(uint32_t type)
{
    return type == ComMessage_Type_Request || type == ComMessage_Type_ServiceRequest;
}

// Step 3 of a send: the callback, the encryption of an Encrypted session
// (unless the body is already prepared), the device.
static int wComSession_Deliver(wComSession* s, ComMessage* m, uint64_t timeout, int32_t tries,
                               wComSession_Callback callback, void* owner, int encrypt)
{
    // If any step from here on fails, the callbacks set so far are taken off again and the message
    // stays with the caller, who can then destroy it without the owner being called.
    if (callback != nullptr && ComMessage_SetCallback(m, callback, owner) != 0)
        return -7;
    if (s->device == nullptr) {
        if (callback != nullptr)
            ComMessage_RemoveCallback(m, owner);
        return -2;
    }
    int decrypting = 0;
    if (s->encryptionState == wComSession_EncryptionState_Encrypted) {
        // A signed message arrives here already encrypted. Encrypting it again would bury the
        // signature prefix that the receiver reads first.
        if (encrypt) {
            int r = wComSession_EncryptBody(s, m);
            if (r != 0) {
                if (callback != nullptr)
                    ComMessage_RemoveCallback(m, owner);
                return r;
            }
        }
        if (wComSession_WaitsForAnswer(m->type)) {
            // Added beside the owner's callback. When the answer arrives, it decrypts it and
            // raises the event again with the plain copy, so the owner's callback needs to know
            // nothing of the encryption.
            if (ComMessage_SetCallback(m, wComSession_EncryptedMessageCallback, s) != 0) {
                if (callback != nullptr)
                    ComMessage_RemoveCallback(m, owner);
                return -7;
            }
            decrypting = 1;
        }
    }
    // For an Encrypted session the body is ciphertext by now. After a failure the caller should
    // destroy the message, because sending it again would encrypt it twice.
    int r = wComDevice_SendMessage(s->device, m, timeout, tries);
    if (r != 0) {
        wrintf("wComDevice_SendMessage: %i\r\n", r);
        if (callback != nullptr)
            ComMessage_RemoveCallback(m, owner);
        if (decrypting)
            ComMessage_RemoveCallback(m, s);
        return -7;
    }
    return 0;
}

// The session a message is sent on: the encrypted child of an Established
// session, or the encrypted session an answer belongs to.
static wComSession* wComSession_SendingSession(wComSession* s, ComMessage* m)
{
    // Follows at most four children, so a faulty chain cannot keep the loop running.
    for (int depth = 0; s->encryptedChild != nullptr && depth < 4; depth++)
        s = s->encryptedChild;
    // An answer carries the function of its request. When a request came in through a server-side
    // encrypted session, that function is the session's id, so the answer is found a way back
    // through the same session even though the caller used the original one.
    if (s->encryptionState != wComSession_EncryptionState_Encrypted) {
        wComSession* e = wComSession_EncryptedFor(s->device, &m->function, &m->dst);
        if (e != nullptr)
            return e;
    }
    return s;
}

int wComSession_SendMessage(wComSession* s, ComMessage* m, uint64_t timeout, int32_t tries,
                            wComSession_Callback callback, void* owner)
{
    if (m == nullptr)
        return -7;
    // Keep-alives go straight to the device: they are not encrypted, and a callback passed for
    // them is not registered.
    if (m->type == ComMessage_Type_Service && wComSession_IsMethod(m, "CF")) {
        if (s->device == nullptr)
            return -2;
        return wComDevice_SendMessage(s->device, m, timeout, tries) == 0 ? 0 : -7;
    }
    // Any failure of the child comes back as -1. The detailed code appears only in the log.
    if (s->encryptedChild != nullptr) {
        int r = wComSession_SendMessage(s->encryptedChild, m, timeout, tries, callback, owner);
        if (r != 0) {
            wrintf("EncryptedSession > wComSession_SendMessage: %i\r\n", r);
            return -1;
        }
        return 0;
    }
    return wComSession_Deliver(wComSession_SendingSession(s, m), m, timeout, tries, callback, owner, 1);
}

void wComSession_DestroyMessage(wComSession* s, ComMessage* m)
{
    if (s->device != nullptr)
        wComDevice_DestroyMessage(s->device, m);
}

void wComSession_RemoveCallbacks(wComSession* s, void* owner)
{
    // The encrypted sessions normally share the device; each device once.
    wComDevice* done[1 + WCOMSESSION_SPAWNED_PER_PARENT + 1];
    // The list of devices already served has room for this session, its child and a full
    // server-side list. Should it ever be too small, callbacks are still removed, at worst twice
    // from the same device.
    uint32_t count = 0;
    auto once = [&](wComDevice* d) {
        if (d == nullptr)
            return;
        for (uint32_t i = 0; i < count; i++)
            if (done[i] == d)
                return;
        if (count < sizeof done / sizeof done[0])
            done[count++] = d;
        wComDevice_RemoveCallbacks(d, owner);
    };
    once(s->device);
    if (s->encryptedChild != nullptr)
        once(s->encryptedChild->device);
    for (LinkedListNode* n = s->serverSpawned.head; n != nullptr; n = n->next)
        once(((wComSession*)n->item)->device);
}

int wComSession_NestedMessage(void)
{
    return 0;
}

// Three conditions have to hold together: the message was decrypted, its signature or session was
// validated, and the signer is on the trusted list. A message with a good signature that came in
// clear therefore gives 0.
int wComSession_IsAuthenticated(const ComMessage* message)
{
    if (message == nullptr)
        return 0;
    const ComMessage_Cryptography* c = &message->cryptography;
    if (!c->RSA_Decrypted && !c->AES_Decrypted)
        return 0;
    // Asked anew on each call, so a change to the trusted list takes effect for sessions that
    // already exist.
    return c->RSA_Validated && Auth_Client_IsTrusted(&c->signer);
}

// ---- encryption and signatures ------------------------------------------------------------

int wComSession_ReadSignedPrefix(Buffer* body, uuid* signer, uint8_t signature[WCOMSESSION_SIGNATURE_SIZE],
                                 uint32_t* length)
{
    // The prefix is 16 bytes of signer id, one length byte and the signature. The code tells how
    // far the body reached: -1 for fewer than 16 bytes, -2 for exactly 16, -3 for a wrong length
    // byte, -4 for a signature cut short. Nothing is consumed unless the whole prefix is there.
    if (body == nullptr || body->m_Unread < 16)
        return -1;
    if (body->m_Unread < 17)
        return -2;
    const uint8_t* p = Buffer_GetReadPtr(body);
    // The length byte holds 128 for a 1024-bit key; a 2048-bit signature
    // (256 bytes) has no value in one byte.
    if (p[16] != WCOMSESSION_SIGNATURE_SIZE)
        return -3;
    if (body->m_Unread < WCOMSESSION_PREFIX_SIZE)
        return -4;
    uuid_Set(signer, p);
    memcpy(signature, p + 17, WCOMSESSION_SIGNATURE_SIZE);
    *length = WCOMSESSION_SIGNATURE_SIZE;
    Buffer_ForwardRead(body, WCOMSESSION_PREFIX_SIZE);
    return 0;
}

// Expects the bytes 1, 1, the key length and the key. A body that does not start with 1, 1 returns
// 1, and the caller then ignores the request without an answer. A wrong length or a short key
// gives a negative value, which the caller sends back as the status.
int wComSession_ReadEncryptRequest(Buffer* body, uint8_t key[WCOMSESSION_KEY_SIZE])
{
    uint8_t first = 0, second = 0, length = 0;
    if (Buffer_ReadUInt8(body, &first) != 0 || Buffer_ReadUInt8(body, &second) != 0 || first != 1 || second != 1)
        return 1;
    if (Buffer_ReadUInt8(body, &length) != 0 || length != WCOMSESSION_KEY_SIZE)
        return -1;
    if (Buffer_ReadBuffer(body, key, WCOMSESSION_KEY_SIZE) != WCOMSESSION_KEY_SIZE)
        return -2;
    return 0;
}

// A nonzero status returns 0 as well, because the answer was read correctly; the caller has to
// look at the status. The id is filled only for status 0, and an id that is not a UUID is cleared
// and gives -2.
int wComSession_ReadEncryptAnswer(Buffer* body, int8_t* status, ComValue* id)
{
    if (Buffer_ReadInt8(body, status) != 0)
        return -1;
    if (*status != 0)
        return 0;
    ComValue_Clear(id);
    if (Buffer_ReadComValue(body, id) != 0 || id->type != ComValue_Type_UUID) {
        ComValue_Clear(id);
        return -2;
    }
    return 0;
}

// Only arms the process; the request goes out from a later work call. The remote has to be a UUID
// because its public key is looked up by that id. Returns 1 when encryption was already asked for
// or is in place.
int wComSession_Encrypt(wComSession* s)
{
    if (s->remote.type != ComValue_Type_UUID) {
        wrintf("Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&s->remote));
        return -3;
    }
    if (s->encryptionState != wComSession_EncryptionState_None)
        return 1;
    s->encryptionState = wComSession_EncryptionState_NotEncrypted;
    // Zero makes the attempt due at once.
    s->encryptRetry = 0;
    return 0;
}

// Works only on a session that has had no encryption yet, so an existing key cannot be replaced.
// Both ends call it on the sessions they create: the server with the key it received, the client
// with the one it generated.
int wComSession_SetEncryptionKey(wComSession* s, const uint8_t key[WCOMSESSION_KEY_SIZE])
{
    if (s->encryptionState != wComSession_EncryptionState_None)
        return -1;
    memcpy(s->sessionKey.key, key, WCOMSESSION_KEY_SIZE);
    s->sessionKey.keyLength = WCOMSESSION_KEY_SIZE;
    s->encryptionState = wComSession_EncryptionState_Encrypted;
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Encrypted, s);
    // Announces the new session to the peer with the next work call, which also renews its expiry
    // there.
    s->nextKeepAlive = 0;
    return 0;
}

// The body becomes IV and ciphertext (an empty one 15 random bytes first).
static int wComSession_EncryptBody(wComSession* s, ComMessage* m)
{
    Buffer* b = &m->body;
    // The body is replaced and the old one freed at the end, which is possible only for a buffer
    // the message owns.
    if (b->m_Data != nullptr && !b->m_Owned)
        return -7;
    // The key stays the same for the life of the session, so each message needs a fresh IV. It
    // travels in front of the ciphertext.
    s_read_KVD_ChosenRandomFunc(s->sessionKey.iv, sizeof s->sessionKey.iv);
    uint8_t filler[15];
    const uint8_t* data = b->m_Data;
    uint32_t length = b->m_Data != nullptr ? b->m_DataSize : 0;
    if (length == 0) {
        s_read_KVD_ChosenRandomFunc(filler, sizeof filler);
        data = filler;
        length = sizeof filler;
    }
    // The sum can wrap in 32 bits for a huge body. A result smaller than the input reveals that
    // and is refused.
    uint32_t size = 16 + KVD_AES_EncryptedSize(length);
    Buffer out;
    if (size < length || Buffer_Allocate(&out, size, 1) != 0)
        return -1;
    memcpy(out.m_Data, s->sessionKey.iv, 16);
    uint32_t written = size - 16;
    int r = KVD_AESEncryption_QuickEncrypt(&s->sessionKey, data, length, out.m_Data + 16, &written);
    if (r != 0) {
        Buffer_Free(&out);
        wrintf("KVD_AESEncryption_QuickEncrypt: %i", r);
        return -6;
    }
    Buffer_ForwardWrite(&out, 16 + written);
    // The plain body is let go only after the encryption has worked, so a failure before this
    // leaves the message as it was.
    Buffer_Free(b);
    *b = out;
    m->cryptography.AES_Encrypted = 1;
    return 0;
}

// Encrypts where needed, then signs, then hands the message on without a second encryption. On any
// failure the message stays with the caller. Once the encryption has run, its body may already be
// ciphertext, so it should be destroyed and not sent again.
int wComSession_SendSignedMessage(wComSession* s, ComPrivateKey* key, ComMessage* m, uint64_t timeout, int32_t tries,
                                  wComSession_Callback callback, void* owner)
{
    if (key == nullptr)
        return -1;
    ComKey* k = ComPrivateKey_SoftUnlock(key, nullptr);
    if (k == nullptr)
        return -2;
    Buffer* b = &m->body;
    if (b->m_Data != nullptr && !b->m_Owned)
        return -4;
    // What the receiver checks first is the wire body: on an encrypted path
    // the ciphertext is signed, never the plain text inside it.
    wComSession* t = wComSession_SendingSession(s, m);
    // Works on the session that will really carry the message, which may be the child and not the
    // one the caller named.
    if (t->encryptionState == wComSession_EncryptionState_Encrypted) {
        int r = wComSession_EncryptBody(t, m);
        if (r != 0) {
            wrintf("wComSession_SendMessage: %i\r\n", r);
            return -5;
        }
    }
    uint32_t length = b->m_Data != nullptr ? b->m_DataSize : 0;
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t size = sizeof signature;
    int r = ComKey_CreateSignature(k, b->m_Data, length, signature, &size);
    // The receiver accepts just one signature size, since the length has to fit a single byte. A
    // key that produces another size cannot be used here.
    if (r != 0 || size != WCOMSESSION_SIGNATURE_SIZE) {
        wrintf("ComKey_CreateSignature(%i): size = %i\r\n", r, r == 0 ? (int)size : 0);
        return -3;
    }
    Buffer out;
    if (Buffer_Allocate(&out, WCOMSESSION_PREFIX_SIZE + length, 1) != 0) {
        wrintf("Buffer_PushDataForward(%u): %i\r\n", (unsigned)WCOMSESSION_PREFIX_SIZE, -1);
        return -4;
    }
    // The order matches wComSession_ReadSignedPrefix. The buffer was allocated for exactly these
    // parts: a body of 100 bytes needs 16 + 1 + 128 + 100 = 245.
    Buffer_AddBuffer(&out, key->owner.bytes, 16);
    Buffer_AddUInt8(&out, (uint8_t)size);
    Buffer_AddBuffer(&out, signature, size);
    if (length > 0)
        Buffer_AddBuffer(&out, b->m_Data, length);
    Buffer_Free(b);
    *b = out;
    m->cryptography.RSA_Signed = 1;
    m->cryptography.signer = key->owner;
    // The last argument, 0, says that the body is final. Changing it now would break the
    // signature.
    r = wComSession_Deliver(t, m, timeout, tries, callback, owner, 0);
    if (r != 0) {
        wrintf("wComSession_SendMessage: %i\r\n", r);
        return -5;
    }
    return 0;
}

void wComSession_FreeDecrypted(ComMessage** copy)
{
    // Accepts a missing copy, so callers can call it on each way out without knowing whether the
    // message was encrypted.
    if (copy == nullptr || *copy == nullptr)
        return;
    // Wipes the whole capacity and not just the filled part, because a failed decryption can leave
    // plain text beyond the recorded size.
    if ((*copy)->body.m_Data != nullptr)
        explicit_bzero((*copy)->body.m_Data, (*copy)->body.m_Capacity);
    ComMessage_DisposePtr(copy);
}

// Decrypts into a new message and moves neither the body nor the read position of the received
// one, so another attempt or another session can start from the same bytes. Returns 1 without a
// copy when the message is not encrypted or is already a decrypted copy.
int wComSession_DecryptMessage(wComSession* s, ComMessage* m, ComMessage** out)
{
    const ComMessage_Cryptography* c = &m->cryptography;
    if ((!c->RSA_Encrypted && !c->AES_Encrypted) || c->RSA_Decrypted || c->AES_Decrypted)
        return 1;
    Buffer* b = &m->body;
    uint32_t n = b->m_Data != nullptr ? b->m_Unread : 0;
    const uint8_t* data = n > 0 ? Buffer_GetReadPtr(b) : nullptr;
    ComMessage* copy = nullptr;
    // The ciphertext's length is enough room for the plain text. An empty body still gets one
    // byte, so the copy has a buffer.
    if (ComMessage_InitializePtr(m->type, (int32_t)(n > 0 ? n : 1), &copy) != 0)
        return -3;
    ComMessage_Set(copy, m);
    copy->time = m->time;
    copy->timeout = m->timeout;
    uint32_t written = n;
    int result = 0;
    if (c->RSA_Encrypted) {
        wComDevice* d = s->device;
        ComKey* key = nullptr;
        // RSA uses the device's private key and not the session's key, so it works for a session
        // in any encryption state.
        if (d == nullptr || d->privateKey == nullptr) {
            result = -1;
        } else if ((key = ComPrivateKey_SoftUnlock(d->privateKey, nullptr)) == nullptr) {
            wrintf("Failed to SoftUnlock private key!\r\n");
            result = -2;
        } else {
            // A single RSA block is expected. A body that is empty, longer than the limit or
            // marked as AES as well is refused before the key is used.
            int r = n > 0 && n <= WCOMSESSION_RSA_MAX && !c->AES_Encrypted
                        ? ComKey_Decrypt(key, data, n, copy->body.m_Data, &written)
                        : -2;
            if (r != 0) {
                wrintf("ComKey_Decrypt(%i): %i\r\n", (int)n, r);
                result = -3;
            } else {
                copy->cryptography.RSA_Encrypted = 0;
                copy->cryptography.RSA_Decrypted = 1;
            }
        }
    } else if (s->encryptionState != wComSession_EncryptionState_Encrypted) {
        // Without a session key there is nothing to decrypt with. The message may belong to
        // another session on the device.
        result = -4;
    } else if (n < 16) {
        result = -5;
    } else {
        // The first 16 bytes are the IV and the rest is ciphertext: a body of 48 bytes leaves 32
        // to decrypt.
        memcpy(s->sessionKey.iv, data, 16);
        written = n - 16;
        int r = KVD_AESEncryption_QuickDecrypt(&s->sessionKey, data + 16, n - 16, copy->body.m_Data, &written);
        if (r != 0) {
            wrintf("KVD_AESEncryption_QuickDecrypt(%i): %i\r\n", (int)(n - 16), r);
            result = -6;
        } else {
            copy->cryptography.AES_Encrypted = 0;
            copy->cryptography.AES_Decrypted = 1;
        }
    }
    if (result != 0) {
        wComSession_FreeDecrypted(&copy);
        return result;
    }
    // Sets the copy's size to what the decryption really produced, which can be less than the
    // ciphertext.
    Buffer_ForwardWrite(&copy->body, written);
    // A signature the peer put inside the encryption.
    int failedSignature = 0;
    // Applies when the outer check left the flag in place, that is, when the peer signed before it
    // encrypted. A prefix that was read is skipped whether it verifies or not.
    if (copy->cryptography.RSA_Signed && !copy->cryptography.RSA_Validated) {
        uint32_t prefix = 0;
        int v = wComSession_CheckSignature(copy, &prefix);
        if (v == 1)
            wComSession_ConsumeSignature(copy, 0);
        else if (v == 0)
            wComSession_ConsumeSignature(copy, prefix);
        // A message that claims a signature and fails the check must not inherit the session's
        // validated signer below.
        failedSignature = v != 1;
    }
    // What a validated session decrypts comes from its validated signer:
    // only that signer could have sent the key in its "Encrypt".
    if (c->AES_Encrypted && s->encryptValidated && !copy->cryptography.RSA_Validated && !failedSignature) {
        copy->cryptography.RSA_Validated = 1;
        copy->cryptography.signer = s->validatedSigner;
    }
    *out = copy;
    return 0;
}

int wComSession_EncryptedMessageCallback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer,
                                         uint64_t now)
{
    wComSession* s = (wComSession*)owner;
    // Acts on answers only. The other events go on to the remaining callbacks unchanged.
    if (s == nullptr || event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    ComMessage* copy = nullptr;
    int r = wComSession_DecryptMessage(s, answer, &copy);
    // Also ends the recursion: the event raised below reaches this callback again with the
    // decrypted copy, for which the decryption returns 1.
    if (r == 1)
        return 0;
    if (r < 0) {
        wrintf("ComMessage_Event_DECRYPTION_ERROR: %i", r);
        ComMessage_Print("wComSession_EncryptedMessageCallback", answer);
        return 0;
    }
    // Runs the message's other callbacks with the plain copy, which lives only until they return.
    int result = ComMessage_EventCallback(message, ComMessage_Event_RESPONSE, copy, now);
    wComSession_FreeDecrypted(&copy);
    // The ciphertext is never handed on: the callbacks had the plain answer.
    return result == 0 ? 1 : result;
}

// Server side of "Encrypt", on the decrypted request. The result of the
// receive.
static int wComSession_ServeEncrypt(wComSession* s, ComMessage* m, int wasSigned, uint64_t now)
{
    // A key sent in clear is not accepted. The request is dropped without an answer.
    if (!m->cryptography.RSA_Decrypted) {
        wrintf("Warning! Received non RSA encrypted message!");
        ComMessage_Print("wComSession_MessageReceived", m);
        return 0;
    }
    // Starts as success, and each failing check replaces it. The answer below is sent for both
    // outcomes.
    int8_t status = wComSession_EncryptStatus_Created;
    int result = 0;
    uint8_t key[WCOMSESSION_KEY_SIZE];
    wComSession* e = nullptr;
    uuid id;
    // A signature that was present but did not verify is refused. A request without any signature
    // is accepted, but its session does not count as validated.
    if (wasSigned && !m->cryptography.RSA_Validated) {
        status = wComSession_EncryptStatus_NotValidated;
        result = 1;
    } else {
        int r = wComSession_ReadEncryptRequest(&m->body, key);
        if (r == 1)
            return 0;
        if (r != 0) {
            status = (int8_t)r;
        } else {
            // Two limits hold: one for all encrypted sessions made by this session and one for
            // each requester, so a single peer cannot use up the whole allowance.
            uint32_t fromRequester = 0;
            for (LinkedListNode* n = s->serverSpawned.head; n != nullptr; n = n->next)
                fromRequester += wComSession_Equal(&((wComSession*)n->item)->remote, &m->src);
            if ((uint32_t)s->serverSpawned.count >= WCOMSESSION_SPAWNED_PER_PARENT ||
                fromRequester >= WCOMSESSION_SPAWNED_PER_REQUESTER) {
                wrintf("Encrypted session refused for %s: %u sessions, %u of the requester\r\n",
                       ComValue_ToString(&m->src), (unsigned)s->serverSpawned.count, (unsigned)fromRequester);
                status = wComSession_EncryptStatus_NoSession;
            } else {
                // The fresh id becomes the function of the new session here and goes back in the
                // answer. The requester gives its own child the same function, and so each side
                // finds the right session for the other's messages.
                uuid_Generate(&id);
                ComValue function;
                ComValue_Clear(&function);
                ComValue_SetUUID(&function, id.bytes);
                if (wComDevice_CreateSession(s->device, uuid_IsEmpty(&s->type) ? nullptr : s->type.text, &function,
                                             nullptr, &m->src, &e) != 0 ||
                    LinkedList_AddLast(&s->serverSpawned, e) != 0) {
                    // The session may have been created and only the list have failed. It is then
                    // removed again, so that no session exists that the limits do not count.
                    if (e != nullptr)
                        wComDevice_DestroySession(s->device, e);
                    e = nullptr;
                    status = wComSession_EncryptStatus_NoSession;
                }
            }
        }
    }
    if (e != nullptr) {
        // The standing of this request belongs to this session alone.
        e->encryptValidated = m->cryptography.RSA_Validated;
        // The signer's key entry is looked up again whenever it is needed:
        // the key list may drop and remake entries meanwhile.
        if (e->encryptValidated)
            e->validatedSigner = m->cryptography.signer;
        e->encryptOwner = s;
        // This must come after the standing and the owner are set, because it raises the Encrypted
        // event and a listener may read them.
        wComSession_SetEncryptionKey(e, key);
        EventHooks_NewEvent(&s->hooks, wComSession_Event_NewEncryptSpawn, e);
        e->owner.context = s;
        e->owner.next = nullptr;
        // What this session decrypts goes back to the session that created it, so the original
        // owner's handlers serve encrypted and plain messages alike.
        e->owner.received = wComSession_SpawnedReceived;
        e->owner.json = nullptr;
        // The session ends after this period unless a "CF" from the peer renews it.
        e->expiry = now + WCOMSESSION_ENCRYPTED_EXPIRY;
        wrintf("Encrypted session(%p) spawned to %s\r\n", (void*)e, ComValue_ToString(&e->remote));
    }
    // The session has its own copy of the key by now, so the one on the stack is wiped on the path
    // that read it.
    explicit_bzero(key, sizeof key);
    ComMessage* a = nullptr;
    if (s->device == nullptr || wComDevice_CreateResponseMessage(s->device, -1, m, &a) != 0 || a == nullptr)
        return result;
    // The answer is the status byte, followed by the session id only if a session was created. It
    // goes out through the device in clear and holds no key.
    int w = Buffer_AddInt8(&a->body, status);
    if (e != nullptr) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetUUID(&v, id.bytes);
        w |= Buffer_AddComValue(&a->body, &v);
    }
    // A requester that misses the answer simply asks again. The session made for it stays until it
    // expires.
    if (w != 0 || wComDevice_SendMessage(s->device, a, 1000, 1) != 0)
        wComDevice_DestroyMessage(s->device, a);
    return result;
}

int wComSession_Encrypt_Callback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)message;
    wComSession* s = (wComSession*)owner;
    if (s == nullptr)
        return 0;
    if (event == ComMessage_Event_RESPONSE && answer != nullptr) {
        // Only the first answer counts. A repeated one would find the generated key already handed
        // over and wiped.
        if (s->encryptionState != wComSession_EncryptionState_Requesting)
            return 0;
        int8_t status = 0;
        ComValue id;
        ComValue_Clear(&id);
        int r = wComSession_ReadEncryptAnswer(&answer->body, &status, &id);
        // Tested before the status, whose initial value 0 would otherwise make an empty answer
        // look like a success.
        if (r == -1) {
            wrintf("Failed to encrypt session! Remote returned errorcode: %i", -128);
        } else if (status == 0 && r != 0) {
            wrintf("Failed to encrypt session! Failed to read sessionID from response.");
        } else if (status == 0) {
            wComSession* child = nullptr;
            if (s->device == nullptr ||
                wComDevice_CreateSession(s->device, uuid_IsEmpty(&s->type) ? nullptr : s->type.text, &id, nullptr,
                                         &answer->src, &child) != 0) {
                wrintf("Failed to encrypt session! Failed to create a new session.");
            } else {
                // The child gets the key that was sent to the peer. This session's copy is then
                // wiped, as it has no further use for it.
                wComSession_SetEncryptionKey(child, s->generatedKey);
                explicit_bzero(s->generatedKey, sizeof s->generatedKey);
                s->generatedKeyLength = 0;
                // The owner's handlers serve the child too. Its next does
                // not: what next produces goes out without passing the
                // send, so through the child it would carry the session's
                // id in clear.
                child->owner = s->owner;
                child->owner.next = nullptr;
                child->expiry = now + WCOMSESSION_ENCRYPTED_EXPIRY;
                // Both directions of the link are set together. The one here lets the child clear
                // the other when it is disposed first.
                child->encryptOwner = s;
                s->encryptedChild = child;
                // Has to be reached before the request's REMOVED event, which treats any other
                // state as a failed attempt.
                s->encryptionState = wComSession_EncryptionState_Established;
                wrintf("Encrypted session spawned to %s", ComValue_ToString(&answer->src));
                EventHooks_NewEvent(&s->hooks, wComSession_Event_Encrypted, child);
            }
        } else if (status == wComSession_EncryptStatus_NotValidated) {
            // The peer could not verify our signature. Listeners get an event of its own for this,
            // so they can tell a missing key from other failures.
            s->encryptionState = wComSession_EncryptionState_None;
            EventHooks_NewEvent(&s->hooks, wComSession_Event_RemoteMissingPublicKey, s);
        } else {
            wrintf("Failed to encrypt session! Remote returned errorcode: %i", (int)status);
        }
        return 0;
    }
    // An attempt that did not reach Established ends here when its request leaves the queue,
    // whether it timed out or was refused. The key is discarded, and the work step starts again
    // with a new one once encryptRetry has passed.
    if (event == ComMessage_Event_REMOVED && s->encryptionState != wComSession_EncryptionState_Established) {
        wrintf("Failed to establish encrypted session to %s", ComValue_ToString(&s->remote));
        explicit_bzero(s->generatedKey, sizeof s->generatedKey);
        s->generatedKeyLength = 0;
        s->encryptionState = wComSession_EncryptionState_NotEncrypted;
        EventHooks_NewEvent(&s->hooks, wComSession_Event_EncryptFailed, s);
    }
    return 0;
}

// Client side: the "Encrypt" request with a fresh key, RSA-encrypted to
// the remote's public key and signed with the device's own.
static void wComSession_StartEncrypt(wComSession* s, uint64_t now)
{
    uuid remote;
    ComValue_ToUUID(&s->remote, &remote);
    Auth_ClientKey* entry = nullptr;
    ComKey* publicKey = nullptr;
    if (Auth_Client_AddKey(remote.text, 1, &entry) == 0 && entry != nullptr && entry->publicKey != nullptr)
        publicKey = ComPublicKey_GetKey(entry->publicKey);
    // The peer's public key may be added later, so this is not a failure. The state stays
    // NotEncrypted and the lookup is repeated every 5 seconds.
    if (publicKey == nullptr) {
        wrintf("Waiting for remote key to be set before establishing encrypted session to %s...\r\n", remote.text);
        s->encryptRetry = now + 5000;
        return;
    }
    wrintf("Establishing encrypted session to %s...", remote.text);
    // Set before the steps that can fail, so an attempt that breaks off below waits 2.5 seconds
    // and does not repeat on each work call.
    s->encryptRetry = now + 2500;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m) != 0 || m == nullptr) {
        wrintf("Failed to create message for encrypting session!\r\n");
        s->encryptionState = wComSession_EncryptionState_NotEncrypted;
        return;
    }
    // Each attempt gets a new key, so a late answer to an earlier one cannot revive an old key.
    s_read_KVD_ChosenRandomFunc(s->generatedKey, sizeof s->generatedKey);
    s->generatedKeyLength = WCOMSESSION_KEY_SIZE;
    // The layout wComSession_ReadEncryptRequest expects: two bytes of 1, the key length, then the
    // key.
    uint8_t plain[3 + WCOMSESSION_KEY_SIZE] = {1, 1, (uint8_t)WCOMSESSION_KEY_SIZE};
    memcpy(plain + 3, s->generatedKey, WCOMSESSION_KEY_SIZE);
    uint8_t cipher[COMKEY_SIGNATURE_MAX];
    uint32_t length = sizeof cipher;
    int r = ComKey_Encrypt(publicKey, plain, sizeof plain, cipher, &length);
    // The plain key is wiped whether the encryption worked or not.
    explicit_bzero(plain, sizeof plain);
    if (r != 0 || Buffer_AddBuffer(&m->body, cipher, length) != 0) {
        wrintf("ComKey_Encrypt: %i", r);
        wComSession_DestroyMessage(s, m);
        return;
    }
    m->cryptography.RSA_Encrypted = 1;
    // Set before the send, because the callback accepts an answer only in this state.
    s->encryptionState = wComSession_EncryptionState_Requesting;
    if (s->device != nullptr && s->device->privateKey != nullptr) {
        // The signature covers the RSA ciphertext. If the peer can verify it, the session it
        // creates is validated for this device's id.
        r = wComSession_SendSignedMessage(s, s->device->privateKey, m, 4000, 4, wComSession_Encrypt_Callback, s);
        wrintf("wComSession_SendSignedMessage: %i\r\n", r);
    } else {
        wrintf("Cannot encrypt session! No private key set! (DeviceID: %s)\r\n",
               s->device != nullptr ? ComValue_ToString(&s->device->address) : "NONE");
        // Without a private key the request goes out unsigned. The peer can still create a
        // session, but not a validated one.
        r = wComSession_SendMessage(s, m, 2000, 1, wComSession_Encrypt_Callback, s);
        wrintf("wComSession_SendMessage: %i\r\n", r);
    }
    // A failed send has already taken its callbacks off, so no REMOVED event will clean up. State,
    // key and message are reset here instead.
    if (r != 0) {
        s->encryptionState = wComSession_EncryptionState_NotEncrypted;
        explicit_bzero(s->generatedKey, sizeof s->generatedKey);
        s->generatedKeyLength = 0;
        wComSession_DestroyMessage(s, m);
    }
}

// Ends what has expired and starts what is due. It handles the server-side sessions first, then
// the child this session uses itself.
static void wComSession_WorkEncryption(wComSession* s, uint64_t now)
{
    for (LinkedListNode* n = s->serverSpawned.head; n != nullptr;) {
        wComSession* e = (wComSession*)n->item;
        // Taken before the entry can be removed, since the removal invalidates the current node.
        n = n->next;
        if (e->expiry == 0 || now < e->expiry)
            continue;
        wrintf("%p Spawed session (%p) %s timeout\r\n", (void*)s, (void*)e, ComValue_ToString(&e->function));
        // Marked and not destroyed: the session is still in the device's list and disposes itself
        // in its own work step. Until then the event's listeners can read it.
        e->dispose = 1;
        LinkedList_Remove(&s->serverSpawned, e);
        wComSession_Detach(e);
        EventHooks_NewEvent(&s->hooks, wComSession_Event_EncryptUnSpawned, e);
    }
    wComSession* child = s->encryptedChild;
    // The client side expires in the same way when no "CF" has come from the peer for a full
    // period.
    if (child != nullptr && child->expiry != 0 && now >= child->expiry) {
        wrintf("EncryptedSession %s timeout\r\n", ComValue_ToString(&child->function));
        child->dispose = 1;
        wComSession_Detach(child);
        s->encryptedChild = nullptr;
        // Back to the waiting state, so a new session with a new key is requested after one
        // second. The caller need not ask for encryption again.
        s->encryptionState = wComSession_EncryptionState_NotEncrypted;
        s->encryptRetry = now + 1000;
        EventHooks_NewEvent(&s->hooks, wComSession_Event_Uncrypted, s);
    }
    if (s->encryptionState == wComSession_EncryptionState_NotEncrypted && now >= s->encryptRetry)
        wComSession_StartEncrypt(s, now);
}

// ---- remote validation --------------------------------------------------------------------

uint32_t wComSession_ValidateRemote(wComSession* s, int restart, uint64_t timeout)
{
    // Starts a check only if there has been none, or if a restart is wanted and none is running.
    // Otherwise the known state comes back at once, so this can be polled.
    if (s->validationState != wComSession_RemoteValidationState_None &&
        !(restart && s->validationState != wComSession_RemoteValidationState_Validating))
        return s->validationState;
    ComMessage* m = nullptr;
    if (s->remote.type == ComValue_Type_NONE ||
        wComSession_CreateMessage(s, nullptr, ComMessage_Type_ServiceRequest, "Sign", -1, &m) != 0 || m == nullptr) {
        s->validationState = wComSession_RemoteValidationState_Error;
        return s->validationState;
    }
    // A fresh random challenge for each check, so a signature recorded from an earlier one does
    // not fit. It stays in the session until the answer is verified against it.
    s_read_KVD_ChosenRandomFunc(s->challenge, sizeof s->challenge);
    int r = Buffer_AddUInt8(&m->body, 1);
    r |= Buffer_AddUInt8(&m->body, (uint8_t)sizeof s->challenge);
    r |= Buffer_AddBuffer(&m->body, s->challenge, sizeof s->challenge);
    // At least one second, which also keeps the number of tries from being 0. A timeout of 4500 ms
    // gives 4 tries.
    if (timeout < 1000)
        timeout = 1000;
    if (r != 0 || wComSession_SendMessage(s, m, timeout, (int32_t)(timeout / 1000), wComSession_ValidateRemote_Callback,
                                          s) != 0) {
        wComSession_DestroyMessage(s, m);
        s->validationState = wComSession_RemoteValidationState_Error;
        return s->validationState;
    }
    // Set only after the message is queued. A failed send ends in Error and not in a wait for an
    // answer that cannot come.
    s->validationState = wComSession_RemoteValidationState_Validating;
    return 1;
}

int wComSession_ValidateRemote_Callback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer,
                                        uint64_t now)
{
    (void)message;
    (void)now;
    wComSession* s = (wComSession*)owner;
    if (s == nullptr)
        return 0;
    // The request is gone. If the state is still Validating, no usable answer came, and that
    // counts as an error. A result reached before is kept.
    if (event == ComMessage_Event_REMOVED) {
        if (s->validationState == wComSession_RemoteValidationState_Validating)
            s->validationState = wComSession_RemoteValidationState_Error;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    int8_t status = 0;
    uint8_t length = 0;
    // Error stands for an exchange that did not work, Failed further down for an answer that could
    // not be verified with the remote's key.
    if (Buffer_ReadInt8(&answer->body, &status) != 0 || status != 0) {
        wrintf("Failed to validate remote! Remote response error: %i\r\n", (int)status);
        s->validationState = wComSession_RemoteValidationState_Error;
        return 0;
    }
    // The length comes from the peer, so it is checked against what is really in the body before
    // that many bytes are read as the signature.
    if (Buffer_ReadUInt8(&answer->body, &length) != 0 || length == 0 || length > answer->body.m_Unread) {
        s->validationState = wComSession_RemoteValidationState_Error;
        return 0;
    }
    uuid remote;
    Auth_ClientKey* entry = nullptr;
    ComKey* key = nullptr;
    // The key is looked up by the remote this session is set to and not by anything in the answer,
    // so a peer cannot choose the key it is checked with.
    if (ComValue_ToUUID(&s->remote, &remote) != 0 || Auth_Client_AddKey(remote.text, 1, &entry) != 0 ||
        entry == nullptr) {
        wrintf("No valid public key for id %s", ComValue_ToString(&s->remote));
        s->validationState = wComSession_RemoteValidationState_Failed;
        return 0;
    }
    if (entry->publicKey == nullptr || (key = ComPublicKey_GetKey(entry->publicKey)) == nullptr) {
        wrintf("Failed to get rsaKey from ComPublicKey!");
        s->validationState = wComSession_RemoteValidationState_Failed;
        return 0;
    }
    // Verifies against the session's own challenge and not against data from the answer. The
    // remote must therefore have signed exactly the bytes sent to it.
    int r = ComKey_VerifySignature(key, s->challenge, sizeof s->challenge, Buffer_GetReadPtr(&answer->body), length);
    if (r != 0) {
        wrintf("ComKey_VerifySignature: %i\r\n", r);
        s->validationState = wComSession_RemoteValidationState_Failed;
        return 0;
    }
    wrintf("REMOTE IS VERIFIED!\r\n");
    // Set before the event, so a listener that reads the state already sees the result.
    s->validationState = wComSession_RemoteValidationState_Validated;
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Reconfigured, s);
    return 0;
}
