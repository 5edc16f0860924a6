#pragma once
// Two wCom stacks (support/TwoStacks.h) whose devices are RSA identities:
// A (kA) and B (kB) each with both key files in "certs", and C (kC), whose
// private key is there but whose public key B has never seen. The key pairs
// are generated once per test binary and written again for every fixture.
// On A the session "Core" with remote B (the client), on B the session
// "Core" (the server); both record their session events.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "cloud/Auth_Client.h"
#include "support/TwoStacks.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class EncryptedStacks {
public:
    static constexpr const char* kA = "a1a1a1a1-0000-4000-8000-00000000000a";
    static constexpr const char* kB = "b2b2b2b2-0000-4000-8000-00000000000b";
    static constexpr const char* kC = "c3c3c3c3-0000-4000-8000-00000000000c";

    struct Seen {
        int32_t event;
        wComSession* session;
    };

    explicit EncryptedStacks(uint64_t start = 100000) : st(StackLink::Data, StackLink::Data, start)
    {
        ok = InstallKeys(kA) && InstallKeys(kB) && InstallKeys(kC);
        unlink((std::string("certs/") + kC + ".public").c_str());
        a = Device(&st.a.transport, kA);
        b = Device(&st.b.transport, kB);
        ComValue core = Str("Core");
        ComValue remote = Uuid(kB);
        wComDevice_CreateSession(a, nullptr, &core, nullptr, &remote, &client);
        wComDevice_CreateSession(b, nullptr, &core, nullptr, nullptr, &server);
        EventHooks_Hook(&client->hooks, &clientEvents, Record);
        EventHooks_Hook(&server->hooks, &serverEvents, Record);
    }
    ~EncryptedStacks()
    {
        // The transports free their devices, never the sessions on them.
        for (wComSession* s : extra)
            if (s->device != nullptr)
                wComDevice_DestroySession(s->device, s);
            else
                wComSession_Dispose(s);
        wComDevice_DestroySession(a, client);
        wComDevice_DestroySession(b, server);
        Auth_Client_DisposeGlobal();
    }
    EncryptedStacks(const EncryptedStacks&) = delete;
    EncryptedStacks& operator=(const EncryptedStacks&) = delete;

    static ComValue Str(const char* text)
    {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetString(&v, text, 0);
        return v;
    }
    static ComValue Uuid(const char* text)
    {
        uuid u;
        uuid_Parse(&u, text);
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetUUID(&v, u.bytes);
        return v;
    }

    // Runs until the client is Established or ms have passed; true when it is.
    bool Establish(uint64_t ms = 3000)
    {
        if (wComSession_Encrypt(client) != 0)
            return false;
        for (uint64_t i = 0; i < ms && client->encryptionState != wComSession_EncryptionState_Established; i += 10)
            st.Run(10);
        return client->encryptionState == wComSession_EncryptionState_Established;
    }

    // A session of its own on A's transport: a device of the identity id
    // (no key files for an id other than kA and kC) and "Core" to B on it.
    wComSession* Client(const char* id)
    {
        wComDevice* d = Device(&st.a.transport, id);
        ComValue core = Str("Core");
        ComValue remote = Uuid(kB);
        wComSession* s = nullptr;
        wComDevice_CreateSession(d, nullptr, &core, nullptr, &remote, &s);
        extra.push_back(s);
        return s;
    }

    int Count(const std::vector<Seen>& seen, int32_t event) const
    {
        int n = 0;
        for (const Seen& s : seen)
            n += s.event == event;
        return n;
    }

    // Every byte either side wrote, as text, to look for plain text in it.
    std::string Wire() const
    {
        return std::string(st.pipe.a.log.begin(), st.pipe.a.log.end()) +
               std::string(st.pipe.b.log.begin(), st.pipe.b.log.end());
    }

    TwoStacks st;
    bool ok = false;
    wComDevice* a = nullptr;
    wComDevice* b = nullptr;
    wComSession* client = nullptr;
    wComSession* server = nullptr;
    std::vector<Seen> clientEvents, serverEvents;
    std::vector<wComSession*> extra;

private:
    static std::map<std::string, std::pair<std::string, std::string>>& Cache()
    {
        static std::map<std::string, std::pair<std::string, std::string>> files;
        return files;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool InstallKeys(const char* id)
    {
        mkdir("certs", 0700);
        std::string priv = std::string("certs/") + id + ".private";
        std::string pub = std::string("certs/") + id + ".public";
        auto& cache = Cache();
        auto found = cache.find(id);
        if (found == cache.end()) {
            if (TwoStacks::WriteKeys(id, 1) != 0)
                return false;
            cache[id] = {Read(priv), Read(pub)};
            return true;
        }
        std::ofstream(priv, std::ios::binary) << found->second.first;
        std::ofstream(pub, std::ios::binary) << found->second.second;
        return true;
    }
    static wComDevice* Device(wComTransport* t, const char* id)
    {
        ComValue address = Uuid(id);
        wComDevice* d = nullptr;
        wComTransport_CreateDevice(t, &address, nullptr, &d);
        return d;
    }
    static int Record(EventHooks* hooks, int32_t event, EventHook* hook, void* data)
    {
        (void)hooks;
        static_cast<std::vector<Seen>*>(hook->data)->push_back(Seen{event, static_cast<wComSession*>(data)});
        return 0;
    }
};
