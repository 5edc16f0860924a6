// The key service's answer to "GetKey" as it reaches the entry's callback
// through the encrypted session, with a scratch "certs". The first byte
// steers: bit 0 plain (not through the encrypted session), bit 1 an
// assembled answer: version and code from the next two bytes, then the
// entry's own locked private record and its public record (cut to the
// length the fourth byte gives when bit 2 is set, of another owner when
// bit 3 is set), then the rest of the input. Otherwise the rest is the
// whole body. Whatever comes, nothing is written unless every record of
// the answer read whole and belongs to the entry, and nothing appears
// outside "certs" or under another name.
#include "FuzzSupport.h"
#include "cloud/Auth_Client.h"
#include "foundation/File.h"

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

static const char* const kId = "5a5a5a5a-1111-4222-8333-444444444444";
static const char* const kOther = "6b6b6b6b-1111-4222-8333-444444444444";

static std::vector<uint8_t> g_private, g_public, g_otherPublic;

static std::vector<uint8_t> Record(const char* id, bool isPrivate, const char* passphrase)
{
    ComPrivateKey priv;
    ComPublicKey pub;
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    Fuzz_Check(ComPrivateKey_Generate(&priv, 1, id, passphrase) == 0);
    Fuzz_Check(ComPrivateKey_SoftUnlock(&priv, passphrase) != nullptr);
    Fuzz_Check(ComPrivateKey_ExportPublicKey(&priv, &pub) == 0);
    ComPrivateKey_SoftLock(&priv);
    uint8_t bytes[COMKEY_FILE_MAX];
    uint32_t n = sizeof bytes;
    int r = isPrivate ? ComPrivateKey_ToBytes(&priv, bytes, &n) : ComPublicKey_ToBytes(&pub, bytes, &n);
    Fuzz_Check(r > 0);
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
    return std::vector<uint8_t>(bytes, bytes + n);
}

static std::vector<std::string> Names(const char* folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder);
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// A written file is one of the whole records of the entry's own identity.
static bool FileIsRecord(const std::string& path, const std::vector<uint8_t>& record)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::vector<uint8_t> bytes(COMKEY_FILE_MAX + 1);
    size_t n = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    bytes.resize(n);
    return bytes == record;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        static bool quiet = (freopen("/dev/null", "w", stdout) != NULL);
        (void)quiet;
        static char pattern[] = "/tmp/vorn-fuzz-getkey-XXXXXX";
        Fuzz_EnterScratchFolder(pattern);
        g_private = Record(kId, true, "a pass phrase");
        g_public = Record(kId, false, nullptr);
        g_otherPublic = Record(kOther, false, nullptr);
        ready = true;
    }
    if (size < 1)
        return 0;
    const uint8_t steer = data[0];
    std::vector<uint8_t> body;
    bool assembled = (steer & 2) != 0 && size >= 4;
    bool whole = true;   // every record of the assembled answer is whole and the entry's
    if (assembled) {
        body.push_back(data[1]);
        body.push_back(data[2]);
        body.push_back(1);
        body.insert(body.end(), g_private.begin(), g_private.end());
        body.push_back(1);
        const std::vector<uint8_t>& pub = (steer & 8) ? g_otherPublic : g_public;
        size_t keep = pub.size();
        if (steer & 4) {
            keep = data[3] % pub.size();
            whole = false;
        }
        if (steer & 8)
            whole = false;
        body.insert(body.end(), pub.begin(), pub.begin() + (long)keep);
        body.insert(body.end(), data + 4, data + size);
    } else {
        body.assign(data + 1, data + size);
    }

    Auth_ClientKey* e = nullptr;
    Fuzz_Check(Auth_Client_AddKey(kId, 1, &e) == 0);
    ComMessage answer;
    Fuzz_Check(ComMessage_Initialize(&answer, ComMessage_Type_Response, -1) == 0);
    if (!body.empty())
        Fuzz_Check(Buffer_AddBuffer(&answer.body, body.data(), (uint32_t)body.size()) == 0);
    answer.cryptography.AES_Decrypted = (steer & 1) ? 0 : 1;
    e->state = Auth_ClientKey_State_GetKey;
    int r = Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_RESPONSE, nullptr, &answer, 1000);
    Fuzz_Check(r == 0 || r == 1 || r == AUTH_CLIENT_ANSWER_KEEP_WAITING);
    Fuzz_Check(Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_REMOVED, nullptr, nullptr, 2000) == 0);
    Fuzz_Check(e->state == Auth_ClientKey_State_Idle);
    ComMessage_Dispose(&answer);

    const std::string priv = std::string(kId) + ".private", pub = std::string(kId) + ".public";
    for (const std::string& name : Names("."))
        Fuzz_Check(name == "certs");
    std::vector<std::string> files = Names("certs");
    for (const std::string& name : files) {
        Fuzz_Check(name == priv || name == pub);
        // Whatever was written parses whole, belongs to the entry and came
        // from an answer through the encrypted session.
        Fuzz_Check(!(steer & 1));
        if (assembled)
            Fuzz_Check(whole && FileIsRecord("certs/" + name, name == priv ? g_private : g_public));
        if (name == pub) {
            ComPublicKey k;
            ComPublicKey_Initialize(&k, nullptr);
            Fuzz_Check(ComPublicKey_LoadFromFile(&k, ("certs/" + name).c_str()) == 0);
            uuid id;
            uuid_Parse(&id, kId);
            Fuzz_Check(uuid_Compare(&k.owner, &id) == 0);
            ComPublicKey_Dispose(&k);
        } else {
            ComPrivateKey k;
            ComPrivateKey_Initialize(&k, nullptr);
            Fuzz_Check(ComPrivateKey_LoadFromFile(&k, ("certs/" + name).c_str()) == 0);
            uuid id;
            uuid_Parse(&id, kId);
            Fuzz_Check(uuid_Compare(&k.owner, &id) == 0);
            ComPrivateKey_Dispose(&k);
        }
    }
    // The next input starts from an empty "certs" and a new entry.
    Auth_Client_RemoveKey(kId);
    Fuzz_Check(Names("certs").empty());
    return 0;
}
