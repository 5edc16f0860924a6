// What a peer sends into an encrypted conversation. The first byte picks:
//   0 the signed prefix parser; 1 the "Encrypt" plaintext parser; 2 the
//   "Encrypt" answer parser (each over the rest, checked for what it may
//   consume);
//   3 the server: the rest cut into up to 8 plaintexts, each RSA-encrypted
//   to the unit's key (so the fuzzed bytes reach the plaintext parser) and,
//   by its own first byte, signed by a trusted or an unknown key or not,
//   sent as "Encrypt" to the unit's session "Core": never more encrypted
//   sessions than the caps allow, none from an unverified signer;
//   4 an encrypted session: the rest as an AES body as it came (must be
//   dropped or decrypted, never handled as plain), then encrypted with the
//   session key (its decrypted copy is exactly the bytes).
#include "FuzzSupport.h"
#include "Libs/Encryption/ComKey.h"
#include "foundation/Buffer.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kUnit = "b2b2b2b2-0000-4000-8000-00000000000b";
constexpr const char* kStranger = "c3c3c3c3-0000-4000-8000-00000000000c";

ComPrivateKey* g_signer = nullptr;    // FUZZ_SIGNER_ID, trusted
ComPrivateKey* g_stranger = nullptr;  // no public key file
int g_plainHandled = 0;

// Both key files of id (the public one only when wanted); the private record.
ComPrivateKey* MakeIdentity(const char* id, bool publicFile)
{
    mkdir("certs", 0700);
    ComPrivateKey* priv = nullptr;
    ComPublicKey pub;
    Fuzz_Check(ComPrivateKey_InitializePtr(nullptr, &priv) == 0);
    ComPublicKey_Initialize(&pub, nullptr);
    Fuzz_Check(ComPrivateKey_Generate(priv, 1, id, nullptr) == 0);
    Fuzz_Check(ComPrivateKey_SoftUnlock(priv, nullptr) != nullptr);
    Fuzz_Check(ComPrivateKey_ExportPublicKey(priv, &pub) == 0);
    Fuzz_Check(ComPrivateKey_SaveToFile(priv, nullptr) == 0);
    if (publicFile)
        Fuzz_Check(ComPublicKey_SaveToFile(&pub, nullptr) == 0);
    ComPublicKey_Dispose(&pub);
    return priv;
}

ComValue Uuid(const char* text)
{
    uuid u;
    uuid_Parse(&u, text);
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUUID(&v, u.bytes);
    return v;
}

void Parsers(uint8_t which, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    Buffer b;
    Buffer_Set(&b, bytes.empty() ? (void*)"" : bytes.data(), (uint32_t)bytes.size());
    Buffer_ForwardWrite(&b, (uint32_t)bytes.size());
    uint32_t before = b.m_Unread;
    if (which == 0) {
        uuid signer;
        uint8_t signature[WCOMSESSION_SIGNATURE_SIZE];
        uint32_t length = 0;
        int r = wComSession_ReadSignedPrefix(&b, &signer, signature, &length);
        Fuzz_Check(r == 0 ? before - b.m_Unread == WCOMSESSION_PREFIX_SIZE && length == 128 : b.m_Unread == before);
    } else if (which == 1) {
        uint8_t key[WCOMSESSION_KEY_SIZE];
        int r = wComSession_ReadEncryptRequest(&b, key);
        Fuzz_Check(r >= -2 && r <= 1);
        Fuzz_Check(r != 0 || before - b.m_Unread == 3 + WCOMSESSION_KEY_SIZE);
    } else {
        int8_t status = 0;
        ComValue id;
        int r = wComSession_ReadEncryptAnswer(&b, &status, &id);
        Fuzz_Check(r >= -2 && r <= 0);
        Fuzz_Check(!(r == 0 && status == 0) || id.type == ComValue_Type_UUID);
    }
}

int PlainHandler(void*, ComMessage* m, uint64_t)
{
    // Only a decrypted copy may reach the handler of an encrypted session.
    Fuzz_Check(m->cryptography.AES_Decrypted && !m->cryptography.AES_Encrypted);
    g_plainHandled++;
    return 1;
}

// The transport's queue to the link, emptied so it never fills.
void Drain(wComTransport* t, uint64_t now)
{
    uint8_t scratch[600];
    for (int i = 0; i < 64; i++) {
        ComMessage m;
        ComMessage_Clear(&m);
        Buffer_Set(&m.body, scratch, sizeof scratch);
        if (wComTransport_NextMessage(t, &m, now) != 1)
            break;
    }
}

void Server(const uint8_t* data, size_t size, wComTransport* t, wComDevice* d, wComSession* core)
{
    Auth_ClientKey* entry = nullptr;
    Fuzz_Check(Auth_Client_AddKey(kUnit, 1, &entry) == 0 && entry->publicKey != nullptr);
    ComKey* unitKey = ComPublicKey_GetKey(entry->publicKey);
    ComValue requester;
    ComValue_Clear(&requester);
    ComValue_SetUInt8(&requester, 99);
    uint64_t now = 1000;
    for (int i = 0; i < 8 && size > 0; i++) {
        uint8_t steer = data[0];
        size_t n = size - 1 < (size_t)(steer & 0x7F) ? size - 1 : (size_t)(steer & 0x7F);
        if (n > 100)
            n = 100;
        uint8_t cipher[256];
        uint32_t length = sizeof cipher;
        Fuzz_Check(ComKey_Encrypt(unitKey, data + 1, (uint32_t)n, cipher, &length) == 0);
        data += 1 + n;
        size -= 1 + n;
        ComMessage* m = nullptr;
        Fuzz_Check(wComTransport_CreateMessage(t, ComMessage_Type_ServiceRequest, -1, &m) == 0);
        m->proto = ComMessage_ProtoType_WCOM;
        m->src = requester;
        m->dst = d->address;
        m->function = core->function;
        ComMessage_SetMethodString(m, "Encrypt");
        Buffer_AddBuffer(&m->body, cipher, length);
        m->cryptography.RSA_Encrypted = 1;
        int signer = (steer >> 7) & 1 ? 1 + (i & 1) : 0;   // 1 trusted, 2 unknown
        int spawnedBefore = core->serverSpawned.count;
        if (signer != 0) {
            // The prefix as a peer puts it before the ciphertext.
            ComKey* k = ComPrivateKey_SoftUnlock(signer == 1 ? g_signer : g_stranger, nullptr);
            uint8_t signature[256];
            uint32_t sl = sizeof signature;
            Fuzz_Check(ComKey_CreateSignature(k, cipher, length, signature, &sl) == 0);
            Buffer_Reset(&m->body);
            Buffer_AddBuffer(&m->body, (signer == 1 ? g_signer : g_stranger)->owner.bytes, 16);
            Buffer_AddUInt8(&m->body, (uint8_t)sl);
            Buffer_AddBuffer(&m->body, signature, sl);
            Buffer_AddBuffer(&m->body, cipher, length);
            m->cryptography.RSA_Signed = 1;
        }
        // As the network layer hands it up: a lent copy, read from the start.
        ComMessage in;
        ComMessage_Clear(&in);
        ComMessage_Set(&in, m);
        in.body = m->body;
        Buffer_ResetRead(&in.body);
        wComSession_MessageReceived(core, &in, now);
        wComTransport_DestroyMessage(t, m);
        Fuzz_Check((uint32_t)core->serverSpawned.count <= WCOMSESSION_SPAWNED_PER_REQUESTER);
        if (signer == 2)
            Fuzz_Check(core->serverSpawned.count == spawnedBefore);
        for (LinkedListNode* node = core->serverSpawned.head; node != nullptr; node = node->next) {
            wComSession* e = (wComSession*)node->item;
            Fuzz_Check(e->encryptionState == wComSession_EncryptionState_Encrypted);
            Fuzz_Check(!e->encryptValidated || uuid_Compare(&e->validatedSigner, &g_signer->owner) == 0);
        }
        now += 10;
        wComTransport_Work(t, now);
        Drain(t, now);
    }
}

void Session(const uint8_t* data, size_t size, wComTransport* t, wComDevice* d)
{
    ComValue function = Uuid("e5e5e5e5-0000-4000-8000-00000000000e");
    wComSession* s = nullptr;
    Fuzz_Check(wComDevice_CreateSession(d, nullptr, &function, nullptr, nullptr, &s) == 0);
    uint8_t key[WCOMSESSION_KEY_SIZE] = {1, 2, 3};
    Fuzz_Check(wComSession_SetEncryptionKey(s, key) == 0);
    s->owner.received = PlainHandler;
    // As it came: garbage is dropped, a lucky decryption handled as such.
    std::vector<uint8_t> bytes(data, data + size);
    ComMessage in;
    ComMessage_Clear(&in);
    in.type = ComMessage_Type_UnAck;
    in.function = function;
    in.cryptography.AES_Encrypted = 1;
    Buffer_Set(&in.body, bytes.empty() ? (void*)"" : bytes.data(), (uint32_t)bytes.size());
    Buffer_ForwardWrite(&in.body, (uint32_t)bytes.size());
    wComSession_MessageReceived(s, &in, 1000);
    // Encrypted with the key: the copy holds exactly the bytes.
    ComMessage* m = nullptr;
    Fuzz_Check(wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "x", -1, &m) == 0);
    Buffer_AddBuffer(&m->body, data, (uint32_t)size);
    ComValue dst;
    ComValue_Clear(&dst);
    ComValue_SetUInt8(&dst, 99);
    m->dst = dst;
    Fuzz_Check(wComSession_SendMessage(s, m, 1000, 1, nullptr, nullptr) == 0);
    ComMessage* copy = nullptr;
    Fuzz_Check(wComSession_DecryptMessage(s, m, &copy) == 0);
    Fuzz_Check(size == 0 ? copy->body.m_DataSize == 15
                         : copy->body.m_DataSize == size && memcmp(copy->body.m_Data, data, size) == 0);
    wComSession_FreeDecrypted(&copy);
    Drain(t, 1000);
    wComDevice_DestroySession(d, s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        Fuzz_Check(freopen("/dev/null", "w", stdout) != nullptr);
        static char folder[] = "/tmp/vorn-fuzz-session-XXXXXX";
        Fuzz_EnterScratchFolder(folder);
        ComPrivateKey* unit = MakeIdentity(kUnit, true);
        ComPrivateKey_DisposePtr(&unit);
        g_signer = MakeIdentity(FUZZ_SIGNER_ID, true);
        g_stranger = MakeIdentity(kStranger, false);
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    uint8_t which = data[0] % 5;
    data++;
    size--;
    if (which <= 2) {
        Parsers(which, data, size);
        return 0;
    }
    wComTransport transport;
    wComTransport_Initialize(&transport);
    ComValue address = Uuid(kUnit);
    wComDevice* device = nullptr;
    Fuzz_Check(wComTransport_CreateDevice(&transport, &address, nullptr, &device) == 0);
    if (which == 3) {
        ComValue core;
        ComValue_Clear(&core);
        ComValue_SetString(&core, "Core", 0);
        wComSession* session = nullptr;
        Fuzz_Check(wComDevice_CreateSession(device, nullptr, &core, nullptr, nullptr, &session) == 0);
        Server(data, size, &transport, device, session);
        wComDevice_DestroySession(device, session);
    } else {
        Session(data, size, &transport, device);
    }
    wComTransport_Dispose(&transport);
    Auth_Client_DisposeGlobal();
    return 0;
}
