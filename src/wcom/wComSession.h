#pragma once
#include "Libs/Encryption/KVD_AES.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/EventHooks.h"
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"

#include <cstdint>

struct wComDevice;
struct json_t;
struct ComPrivateKey;
struct Buffer;

// The endpoint a module talks through: a session type (a uuid), a function
// and a channel and, optionally, one remote address, living on a wCom
// device. The device hands it the messages of its function and channel and
// asks it, in rotation, for messages to send. Children spawned from it share
// its function and differ by channel.

enum wComSession_Event : int32_t {
    wComSession_Event_NewEncryptSpawn = 0,
    wComSession_Event_EncryptUnSpawned = 1,
    wComSession_Event_Encrypted = 2,
    wComSession_Event_EncryptFailed = 3,
    wComSession_Event_Uncrypted = 4,
    wComSession_Event_RemoteMissingPublicKey = 5,
    wComSession_Event_RemoteValidated = 6,
    wComSession_Event_Reconfigured = 7,
    wComSession_Event_Disposed = 8,
    wComSession_Event_Signed = 9,
};

// Encryption of a session. A client asks with wComSession_Encrypt: the
// "Encrypt" exchange gives it an encrypted child that holds the AES key and
// through which it then creates and sends. A server answers each accepted
// "Encrypt" with a new encrypted session of its own (server-spawned), whose
// decrypted messages it handles as if they had come to it.
enum wComSession_EncryptionState : uint32_t {
    wComSession_EncryptionState_None = 0,
    wComSession_EncryptionState_NotEncrypted = 1,   // wanted, not set up
    wComSession_EncryptionState_Requesting = 2,
    wComSession_EncryptionState_Established = 3,    // the encrypted child is up
    wComSession_EncryptionState_Encrypted = 4,      // this session holds the key
    wComSession_EncryptionState_Error = 5,
};

enum wComSession_RemoteValidationState : uint32_t {
    wComSession_RemoteValidationState_None = 0,
    wComSession_RemoteValidationState_Validating = 1,
    wComSession_RemoteValidationState_Validated = 2,
    wComSession_RemoteValidationState_Failed = 3,
    wComSession_RemoteValidationState_Error = 4,
};

// "Encrypt" answer statuses.
enum : int8_t {
    wComSession_EncryptStatus_Created = 0,
    wComSession_EncryptStatus_NotValidated = 1,   // signed, but the signature did not verify
    wComSession_EncryptStatus_KeyLength = -1,
    wComSession_EncryptStatus_KeyMissing = -2,
    wComSession_EncryptStatus_NoSession = -3,     // also: past the caps below
};

// Anyone who holds the unit's public key can open sessions, so their number
// is bounded: per session that spawns them and per requester.
constexpr uint32_t WCOMSESSION_SPAWNED_PER_PARENT = 16;
constexpr uint32_t WCOMSESSION_SPAWNED_PER_REQUESTER = 4;
constexpr uint64_t WCOMSESSION_ENCRYPTED_EXPIRY = 10000;   // ms after the last "CF"
constexpr uint32_t WCOMSESSION_KEY_SIZE = 32;
constexpr uint32_t WCOMSESSION_RSA_MAX = 291;              // bytes of an RSA body that are decrypted at all
// The signed prefix: signer id (16), length byte, signature. Only 128-byte
// signatures (1024-bit keys) fit the length byte.
constexpr uint32_t WCOMSESSION_SIGNATURE_SIZE = 128;
constexpr uint32_t WCOMSESSION_PREFIX_SIZE = 17 + WCOMSESSION_SIGNATURE_SIZE;

// The owner's callbacks. next: 1 when it wrote a message to send; received:
// 1 when it handled the message; json: the handler of JSON requests.
struct wComSession_Owner {
    uint32_t reserved;
    void* context;
    int (*next)(void* context, ComMessage* message, uint64_t now);
    int (*received)(void* context, ComMessage* message, uint64_t now);
    int (*json)(void* context, ComMessage* message, json_t* document, json_t** reply, uint64_t now);
};

struct wComSession {
    uint8_t heap;        // made by wComSession_InitializePtr: disposal frees it
    uint8_t dispose;     // the next work step disposes the session
    uint8_t encryptValidated;
    wComDevice* device;
    struct wComSession* parent;
    uuid type;
    ComValue function;
    ComValue channel;
    ComValue remote;
    wComSession_Owner owner;
    uint64_t created;        // monotonic ms
    uint64_t nextKeepAlive;
    uint64_t expiry;         // 0 none
    EventHooks hooks;
    LinkedList spawned;      // children made by wComSession_Spawn (not owned)
    uint32_t workedPass;     // the device's work pass that last worked it

    // Encryption. encryptValidated (above) and validatedSigner belong to a
    // server-spawned session: its "Encrypt" was signed by that signer and
    // the signature verified, and every copy it decrypts carries it.
    uint32_t encryptionState;        // wComSession_EncryptionState
    uint8_t generatedKey[WCOMSESSION_KEY_SIZE];   // client: the key offered in "Encrypt" (secret)
    uint32_t generatedKeyLength;
    KVD_AESKey sessionKey;           // Encrypted: the AES key (secret)
    uint64_t encryptRetry;           // monotonic ms of the next "Encrypt" attempt
    LinkedList serverSpawned;        // encrypted sessions this one spawned as server (owned)
    struct wComSession* encryptedChild;   // client: the encrypted child (owned)
    struct wComSession* encryptOwner;     // the session whose list or child this one is
    uuid validatedSigner;
    uint8_t challenge[16];
    uint32_t validationState;        // wComSession_RemoteValidationState
};

typedef ComMessage_Callback wComSession_Callback;

const char* wComSession_Event_ToString(int32_t event);   // "Unknown" outside 0-9

// type text NULL: cleared; NULL values: NONE. 0.
int wComSession_Initialize(wComSession* session, wComDevice* device, const char* type, const ComValue* function,
                           const ComValue* channel, const ComValue* remote);
// 0; -1 no memory; -2 failed.
int wComSession_InitializePtr(wComDevice* device, const char* type, const ComValue* function, const ComValue* channel,
                              const ComValue* remote, wComSession** out);
// Raises Disposed, forgets its children (each child's parent is cleared),
// leaves its parent's list and its device, frees it when heap-made.
void wComSession_Dispose(wComSession* session);
// 1 handled, 0 not. A signed message is verified (the prefix before an
// encrypted body, else inside the decrypted one), an encrypted one replaced
// by its decrypted copy for the rest of the call; one that does not decrypt
// is dropped (logged).
int wComSession_MessageReceived(wComSession* session, ComMessage* message, uint64_t now);
// One step, called by the device every 100 ms: the dispose byte, then the
// keep-alive "CF" (at once, then every 1000 ms for the first 10000 ms, then
// every 10000 ms, 2000 ms for an encrypted session; a refused one again
// after 100 ms); on steps without a keep-alive the expiry of encrypted
// sessions and the start of the "Encrypt" exchange.
void wComSession_Work(wComSession* session, uint64_t now);
// The owner's next; a produced message gets function, channel and remote (as dst).
int wComSession_NextMessage(wComSession* session, ComMessage* message, uint64_t now);

// 1 when equal; else copies it, the keep-alive due at once; 0.
int wComSession_SetRemoteID(wComSession* session, const ComValue* remote);
// Copies each given value that differs; a change makes the keep-alive due
// and raises Reconfigured.
void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel);
// A child on the same device with the parent's type, function and remote
// where NULL is given. 0; -1 creation failed; -2 no device; -3 channel NONE.
int wComSession_Spawn(wComSession* session, const char* type, const ComValue* function, const ComValue* channel,
                      const ComValue* remote, wComSession** out);
// Destroys the child (through the device) and forgets it.
void wComSession_Unspawn(wComSession* session, wComSession* child);

// A device message with the session's function and channel, dst = dst or
// the remote, the method as a STRING. 0; -1 failed; -2 no device; -3 method too long.
int wComSession_CreateMessage(wComSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t bodySize, ComMessage** out);
// The document dumped compact with reals at 2 digits ("{}" for NULL), its
// NUL included, content JSON; the caller's reference is released. 0; -1
// dump failed; -2 message failed; -3 body failed.
int wComSession_CreateJSONMessage(wComSession* session, const ComValue* dst, uint32_t type, const char* method,
                                  json_t* document, ComMessage** out);
// 0; -4 no device; else the device's result.
int wComSession_CreateResponseMessage(wComSession* session, int32_t bodySize, ComMessage* request, ComMessage** out);
// The document dumped compact at full precision (the caller keeps its
// reference), its NUL included, content JSON. 0; -1 dump failed; -2 answer
// failed; -3 body failed.
int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* document, ComMessage* request, ComMessage** out);
// Answers request with {"code": result, "data": reply} (no "data" for
// NULL) and sends it; takes the reply's reference. Also for a handler that
// answers later from a kept copy of the request's header (its function,
// src and cryptography flags find the encrypted session it came through;
// an RSA-decrypted request without one gets its code only).
void wComSession_AnswerJSON(wComSession* session, ComMessage* request, int result, json_t* reply);
// Through the encrypted child when there is one; an answer whose function
// is an encrypted session's id goes through that session. On an Encrypted
// session the body is AES-encrypted and a Request gets the decrypting
// callback. 0 ok; -1 the encrypted child failed; -2 no device; -6
// encryption failed; -7 no memory or the device refused (logged). The
// message stays the caller's on failure.
int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int32_t tries,
                            wComSession_Callback callback, void* owner);
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);
void wComSession_RemoveCallbacks(wComSession* session, void* owner);
int wComSession_NestedMessage(void);   // 0

// Asks for encryption: the next work step starts the "Encrypt" exchange.
// 0; 1 the state is not None; -3 the remote is no UUID (logged).
int wComSession_Encrypt(wComSession* session);
// Only in state None (else -1): the 32-byte key, state Encrypted, Encrypted
// raised, the keep-alive due at once; 0. The key is never logged.
int wComSession_SetEncryptionKey(wComSession* session, const uint8_t key[WCOMSESSION_KEY_SIZE]);
// Signs what goes on the wire and sends: on an encrypted path the body is
// encrypted first and the signature covers the ciphertext. 0; -1 no key;
// -2 the key does not unlock without passphrase; -3 signing failed; -4 no
// room for the prefix; -5 sending failed.
int wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* key, ComMessage* message, uint64_t timeout,
                                  int32_t tries, wComSession_Callback callback, void* owner);
// 0 and *out a new decrypted copy (the caller frees it with
// wComSession_FreeDecrypted); 1 nothing to decrypt; -1 no private key; -2 it
// does not unlock; -3 RSA decryption failed; -4 AES for a session that is
// not Encrypted; -5 no IV; -6 AES decryption failed. A copy of a
// server-spawned session whose "Encrypt" was validated carries
// RSA_Validated and its signer.
int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out);
// Wipes (it may hold a session key) and frees a decrypted copy.
void wComSession_FreeDecrypted(ComMessage** copy);
// The callback of Requests sent encrypted (owner: the encrypted session).
int wComSession_EncryptedMessageCallback(void* session, uint32_t event, ComMessage* message, ComMessage* answer,
                                         uint64_t now);
// The callback of the client's "Encrypt" request (owner: the session); 0.
int wComSession_Encrypt_Callback(void* session, uint32_t event, ComMessage* message, ComMessage* answer,
                                 uint64_t now);
// Proves the remote's identity with a "Sign" challenge; the validation
// state (1 a challenge went out now, 4 failure).
uint32_t wComSession_ValidateRemote(wComSession* session, int restart, uint64_t timeout);
int wComSession_ValidateRemote_Callback(void* session, uint32_t event, ComMessage* message, ComMessage* answer,
                                        uint64_t now);

// Parsers of what a peer sends, pure (no log, no allocation).
// The signed prefix at the read position: 0 read and consumed; -1 no signer
// id; -2 no length; -3 length not 128; -4 signature short. On failure the
// read position is unchanged.
int wComSession_ReadSignedPrefix(Buffer* body, uuid* signer, uint8_t signature[WCOMSESSION_SIGNATURE_SIZE],
                                 uint32_t* length);
// The "Encrypt" plaintext: 0 and the key; 1 the leading bytes are not 1, 1
// (not answered); -1 key length not 32; -2 key bytes missing.
int wComSession_ReadEncryptRequest(Buffer* body, uint8_t key[WCOMSESSION_KEY_SIZE]);
// The "Encrypt" answer: 0 the status (for 0 also the session id, a UUID);
// -1 no status; -2 status 0 without a UUID session id.
int wComSession_ReadEncryptAnswer(Buffer* body, int8_t* status, ComValue* id);

// The one authentication check of every command handler that changes or
// reveals state: 1 only for a message that arrived decrypted (RSA or AES)
// and carries RSA_Validated with a signer whose public key the unit trusts
// (an entry of the key list holding a usable key). Decrypted alone proves
// nothing: anyone with the unit's public key can encrypt a request or open
// an AES session. The network layer never takes these flags from the wire.
int wComSession_IsAuthenticated(const ComMessage* message);
