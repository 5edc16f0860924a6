#pragma once
// What the targets share that feed the started core through a link: the
// core started in a scratch folder as on a second start with one App, an
// in-memory carrier that delivers the fuzzer's bytes, and the stored files
// that must stay as they were (nothing the fuzzer sends is decrypted).
#include "FuzzSupport.h"
#include "apps/Apps.h"
#include "core/VornCore.h"
#include "wcom/DataLink.h"
#include "wcom/wComFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The carrier under a link: reads give the fed bytes, writes are taken and
// dropped.
struct FuzzWire {
    std::vector<uint8_t> in;
    size_t pos = 0;

    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        FuzzWire* w = static_cast<FuzzWire*>(ctx);
        size_t n = w->in.size() - w->pos;
        if (n > capacity)
            n = capacity;
        if (n == 0)
            return 0;
        memcpy(buffer, w->in.data() + w->pos, n);
        w->pos += n;
        return (int)n;
    }
    static int Write(void*, const uint8_t*, uint32_t count) { return (int)count; }

    DataLinkCarrier Carrier()
    {
        DataLinkCarrier c{};
        c.context = this;
        c.read = Read;
        c.write = Write;
        return c;
    }

    bool Pending() const { return pos < in.size(); }

    // The fuzzer's input (size at least 1) as the next bytes to read. The
    // first byte steers: bit 0 clear, the rest is a raw byte stream; set, a
    // list of pieces (a length byte and that many bytes), each framed as a
    // valid link frame, so the network header and what is above it are
    // reached.
    void Feed(const uint8_t* data, size_t size)
    {
        in.clear();
        pos = 0;
        if ((data[0] & 1) == 0) {
            in.assign(data + 1, data + size);
            return;
        }
        size_t i = 1;
        while (i < size) {
            size_t n = data[i++];
            if (n > size - i)
                n = size - i;
            uint8_t frame[WCOMFRAME_MAX];
            if (n > 0)
                memcpy(frame + WCOMFRAME_HEADER, data + i, n);
            uint32_t total = wComFrame_Build(frame, wComFrameMode_DATA, (uint16_t)n);
            in.insert(in.end(), frame, frame + total);
            i += n;
        }
    }
};

// Starts the core in a scratch folder made from pattern as on a second
// start (keys and configuration exist, no restart is armed) with the App
// appId registered.
inline void Fuzz_StartCore(char* pattern, const uint8_t mac[6], const char* appId)
{
    Fuzz_EnterScratchFolder(pattern);
    VornCore_Init(mac);
    VornCore_Dispose();
    VornCore_Init(mac);
    App* app = nullptr;
    Fuzz_Check(Apps_Register(appId, "Probe", "", 0, &app) == 0);
}

// The core's and the App's configuration as they were after the start;
// Check stops the run when either changed.
struct FuzzCoreFiles {
    std::string appPath, config, appConfig;

    void Take(const char* appId)
    {
        appPath = std::string("apps/") + appId + "/config.json";
        config = Fuzz_ReadFile("config.json");
        appConfig = Fuzz_ReadFile(appPath.c_str());
    }
    void Check() const
    {
        Fuzz_Check(Fuzz_ReadFile("config.json") == config);
        Fuzz_Check(Fuzz_ReadFile(appPath.c_str()) == appConfig);
    }
};
