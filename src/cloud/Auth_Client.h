#pragma once
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"

#include <cstdint>

// The key pairs of the wCom identities the unit deals with: itself and each
// peer whose signature or encrypted session it checks. An identity is
// trusted when its public key file is in "certs" (placed there by hand or,
// once the key service speaks with the cloud, fetched from it). This is the
// entry list and its key-file load; keeping the entries in step with the
// key service is not part of it yet.

struct ComPrivateKey;
struct ComPublicKey;
struct Auth_Client;

struct Auth_ClientKey {
    Auth_Client* client;
    uuid id;
    ComPrivateKey* privateKey;   // certs/<id>.private, or NULL
    ComPublicKey* publicKey;     // certs/<id>.public, or NULL
    uint8_t remoteOnly;          // 1 for peers: never uploaded
};

struct Auth_Client {
    LinkedList keys;   // of Auth_ClientKey, owned
};

extern Auth_Client* g_AuthClient;

// Creates g_AuthClient once; 0 (also when it exists); -1 no memory.
int Auth_Client_InitializeGlobal(void);
// Finds or creates the entry of the identity (creating the client when
// needed); an existing entry reloads both key files. 0; -1 id is no uuid;
// -2 entry not created. The entry stays the client's.
int Auth_Client_AddKey(const char* id, uint8_t remoteOnly, Auth_ClientKey** out);
// 0 found; 1 none.
int Auth_Client_GetKey(const char* id, Auth_ClientKey** out);
// 1 when the identity has an entry holding a usable public key.
int Auth_Client_IsTrusted(const uuid* id);
// Frees every entry and the client; g_AuthClient is NULL after.
void Auth_Client_DisposeGlobal(void);

// 0; -1 id is no uuid or the private record failed; -2 public record failed.
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, uint8_t remoteOnly, Auth_ClientKey** out);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);
