#include "cloud/Auth_Client.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

Auth_Client* g_AuthClient = nullptr;

int Auth_Client_InitializeGlobal(void)
{
    if (g_AuthClient != nullptr)
        return 0;
    Auth_Client* c = (Auth_Client*)WAllocator_Alloc(sizeof(Auth_Client));
    if (c == nullptr)
        return -1;
    memset(c, 0, sizeof *c);
    LinkedList_Initialize(&c->keys);
    g_AuthClient = c;
    return 0;
}

// Both key files of the entry, each kept only when it loaded.
static int Auth_ClientKey_Load(Auth_ClientKey* e)
{
    ComPrivateKey_DisposePtr(&e->privateKey);
    ComPublicKey_DisposePtr(&e->publicKey);
    int r = ComPrivateKey_InitializePtr(e->id.text, &e->privateKey);
    if (r != 1)
        ComPrivateKey_DisposePtr(&e->privateKey);
    if (r < 0)
        return -1;
    r = ComPublicKey_InitializePtr(e->id.text, &e->publicKey);
    if (r != 1)
        ComPublicKey_DisposePtr(&e->publicKey);
    if (r < 0)
        return -2;
    return 0;
}

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, uint8_t remoteOnly, Auth_ClientKey** out)
{
    if (out == nullptr || id == nullptr)
        return -1;
    wrintf("Auth_ClientKey_Initialize: %s\r\n", id);
    Auth_ClientKey* e = (Auth_ClientKey*)WAllocator_Alloc(sizeof(Auth_ClientKey));
    if (e == nullptr)
        return -1;
    memset(e, 0, sizeof *e);
    e->client = client;
    e->remoteOnly = remoteOnly;
    if (uuid_Parse(&e->id, id) != 0) {
        WAllocator_Free(e);
        return -1;
    }
    int r = Auth_ClientKey_Load(e);
    if (r != 0) {
        Auth_ClientKey_DisposePtr(&e);
        return r;
    }
    *out = e;
    return 0;
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** e)
{
    if (e == nullptr || *e == nullptr)
        return;
    ComPrivateKey_DisposePtr(&(*e)->privateKey);
    ComPublicKey_DisposePtr(&(*e)->publicKey);
    WAllocator_Free(*e);
    *e = nullptr;
}

static Auth_ClientKey* Auth_Client_Find(const uuid* id)
{
    if (g_AuthClient == nullptr)
        return nullptr;
    for (LinkedListNode* n = g_AuthClient->keys.head; n != nullptr; n = n->next) {
        Auth_ClientKey* e = (Auth_ClientKey*)n->item;
        if (uuid_Compare(&e->id, id) == 0)
            return e;
    }
    return nullptr;
}

int Auth_Client_AddKey(const char* id, uint8_t remoteOnly, Auth_ClientKey** out)
{
    uuid u;
    if (id == nullptr || uuid_Parse(&u, id) != 0)
        return -1;
    if (Auth_Client_InitializeGlobal() != 0)
        return -2;
    Auth_ClientKey* e = Auth_Client_Find(&u);
    if (e != nullptr) {
        // A key file placed or replaced since counts from now on.
        Auth_ClientKey_Load(e);
    } else {
        int r = Auth_ClientKey_InitializePtr(g_AuthClient, id, remoteOnly, &e);
        if (r != 0) {
            wrintf("Auth_ClientKey_InitializePtr: %i", r);
            return -2;
        }
        if (LinkedList_AddLast(&g_AuthClient->keys, e) != 0) {
            Auth_ClientKey_DisposePtr(&e);
            return -2;
        }
    }
    if (out != nullptr)
        *out = e;
    return 0;
}

int Auth_Client_GetKey(const char* id, Auth_ClientKey** out)
{
    uuid u;
    if (id == nullptr || uuid_Parse(&u, id) != 0)
        return 1;
    Auth_ClientKey* e = Auth_Client_Find(&u);
    if (e == nullptr)
        return 1;
    if (out != nullptr)
        *out = e;
    return 0;
}

int Auth_Client_IsTrusted(const uuid* id)
{
    if (id == nullptr || uuid_IsEmpty(id))
        return 0;
    Auth_ClientKey* e = Auth_Client_Find(id);
    return e != nullptr && e->publicKey != nullptr && ComPublicKey_IsValid(e->publicKey) == 1;
}

void Auth_Client_DisposeGlobal(void)
{
    if (g_AuthClient == nullptr)
        return;
    while (g_AuthClient->keys.count > 0) {
        Auth_ClientKey* e = (Auth_ClientKey*)LinkedList_RemoveFirst(&g_AuthClient->keys);
        Auth_ClientKey_DisposePtr(&e);
    }
    LinkedList_Dispose(&g_AuthClient->keys);
    WAllocator_Free(g_AuthClient);
    g_AuthClient = nullptr;
}
