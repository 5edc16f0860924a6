#pragma once
// Two wCom stacks, A and B (link, network, transport), joined by the
// in-memory byte pipe, either link kind on either side, stepped with one
// injected monotonic now (FakeClock follows it, and holds the wall clock),
// in a TempFolder that can hold "config.json" and key files.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "support/BytePipe.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"
#include "wcom/DataLink.h"
#include "wcom/wComDevice.h"
#include "wcom/wComLink.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

enum class StackLink { Data, wCom };

struct WcomStack {
    StackLink kind = StackLink::Data;
    DataLink dataLink;
    wComLink comLink;
    wComNetwork network;
    wComTransport transport;

    void Init(StackLink k, BytePipe::End* end)
    {
        kind = k;
        wComNetwork_Initialize(&network);
        wComTransport_Initialize(&transport);
        if (kind == StackLink::Data) {
            DataLink_Initialize(&dataLink);
            DataLinkCarrier c = end->Carrier(false);
            DataLink_Setup(&dataLink, &c);
            dataLink.funcOut = {0, &network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
            network.funcIn = {0, nullptr, DataLink_GetMaxSize};
        } else {
            wComLink_Initialize(&comLink, end, nullptr, BytePipe::End::Read, BytePipe::End::Write, nullptr);
            comLink.funcOut = {0, &network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
            network.funcIn = {0, &comLink, wComLink_GetMaxSizeFn};
        }
        network.funcOut = {0, &transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
        transport.funcIn = {0, &network, wComNetwork_GetMaxSizeFn};
    }
    void Work(uint64_t now)
    {
        if (kind == StackLink::Data)
            DataLink_Work(&dataLink, now);
        else
            wComLink_Work(&comLink, now);
        wComTransport_Work(&transport, now);
    }
    void Dispose()
    {
        wComTransport_Dispose(&transport);
        if (kind == StackLink::Data)
            DataLink_Dispose(&dataLink);
        else
            wComLink_Dispose(&comLink);
        wComNetwork_Dispose(&network);
    }
};

class TwoStacks {
public:
    explicit TwoStacks(StackLink ka = StackLink::Data, StackLink kb = StackLink::Data, uint64_t start = 100000)
        : now(start)
    {
        FakeClock::Install();
        FakeClock::monoMS = now;
        a.Init(ka, &pipe.a);
        b.Init(kb, &pipe.b);
    }
    ~TwoStacks()
    {
        a.Dispose();
        b.Dispose();
        FakeClock::Remove();
    }
    TwoStacks(const TwoStacks&) = delete;
    TwoStacks& operator=(const TwoStacks&) = delete;

    // ms steps of 1 ms each, both stacks worked every step.
    void Run(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; i++) {
            now++;
            FakeClock::monoMS = now;
            a.Work(now);
            b.Work(now);
        }
    }

    // A "config.json" with the name and area "Discover" reports.
    static void WriteConfig(const char* name, const char* area)
    {
        FILE* f = fopen("config.json", "w");
        if (f == nullptr)
            return;
        fprintf(f, "{\"name\": \"%s\", \"area\": \"%s\"}", name, area);
        fclose(f);
    }

    // Key files certs/<id>.private and .public of size index 1 (1024 bits)
    // or 2 (2048); with a passphrase the private key is stored locked and,
    // with writePwd, the passphrase kept in "<id>.pwd". 0 ok.
    static int WriteKeys(const char* id, int sizeIndex, const char* passphrase = nullptr, bool writePwd = false)
    {
        mkdir("certs", 0700);
        ComPrivateKey priv;
        ComPublicKey pub;
        ComPrivateKey_Initialize(&priv, nullptr);
        ComPublicKey_Initialize(&pub, nullptr);
        int r = ComPrivateKey_Generate(&priv, sizeIndex, id, passphrase);
        if (r == 0 && ComPrivateKey_SoftUnlock(&priv, passphrase) == nullptr)
            r = -10;
        if (r == 0)
            r = ComPrivateKey_ExportPublicKey(&priv, &pub);
        ComPrivateKey_SoftLock(&priv);
        if (r == 0)
            r = ComPrivateKey_SaveToFile(&priv, nullptr);
        if (r == 0)
            r = ComPublicKey_SaveToFile(&pub, nullptr);
        if (r == 0 && passphrase != nullptr && writePwd) {
            FILE* f = fopen((std::string(id) + ".pwd").c_str(), "w");
            if (f != nullptr) {
                fputs(passphrase, f);
                fclose(f);
            }
        }
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
        return r;
    }

    TempFolder folder;
    BytePipe pipe;
    uint64_t now;
    WcomStack a, b;
};
