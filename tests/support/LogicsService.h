#pragma once
// The logic engine on the real point database in a temporary folder (the
// point-database fixture with its fake clocks and test model "TEST"): LOGIC
// devices from program texts, their applications and one cycle of an
// application's task at the fake now.
//
//   MakeLogic(kDevice, program::Document({program::Block(1, 4, R"({"Scope": 3, "Name": "In"})")}));
//   Cycle(App(kDevice));
#include "com/ComMessage.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "foundation/File.h"
#include "support/CaptureStdout.h"
#include "support/TrustedSigner.h"
#include "support/VirtualFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace program {

inline std::string Uuid(uint32_t id, uint32_t space = 0)
{
    char text[37];
    snprintf(text, sizeof text, "00000000-%04x-4000-8000-%012u", space & 0xffff, id);
    return text;
}

// One wire into a block: {"type", "name", "output", "block"}.
inline std::string Wire(const char* kind, const char* input, uint32_t from, const char* output)
{
    return std::string("{\"type\": \"") + kind + "\", \"name\": \"" + input + "\", \"output\": \"" + output +
           "\", \"block\": " + std::to_string(from) + "}";
}

// A block object; constants a JSON object text ("" none), wires joined by
// commas, extra more members ("\"link\": \"...\"").
inline std::string Block(uint32_t id, uint32_t type, const std::string& constants = "",
                         std::initializer_list<std::string> wires = {}, const std::string& extra = "",
                         uint32_t space = 0)
{
    std::string b = "{\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" +
                    Uuid(id, space) + "\"";
    if (!constants.empty())
        b += ", \"constant\": " + constants;
    if (wires.size() > 0) {
        b += ", \"input\": [";
        bool first = true;
        for (const std::string& w : wires) {
            b += (first ? "" : ", ") + w;
            first = false;
        }
        b += "]";
    }
    if (!extra.empty())
        b += ", " + extra;
    return b + "}";
}

inline std::string Blocks(std::initializer_list<std::string> blocks)
{
    std::string text = "[";
    bool first = true;
    for (const std::string& b : blocks) {
        text += (first ? "" : ", ") + b;
        first = false;
    }
    return text + "]";
}

// A program document ("data" of a LOGIC device) of version 4.
inline std::string Document(std::initializer_list<std::string> blocks, const std::string& fileUuid = Uuid(999999),
                            const std::string& extraRoot = "")
{
    std::string d = "{\"version\": 4, ";
    if (!extraRoot.empty())
        d += extraRoot + ", ";
    return d + "\"file\": {\"uuid\": \"" + fileUuid + "\", \"name\": \"Test\", \"block\": " + Blocks(blocks) + "}}";
}

// The nested program of an inline page ("pageData").
inline std::string Page(std::initializer_list<std::string> blocks)
{
    return "{\"version\": 4, \"name\": \"Page\", \"block\": " + Blocks(blocks) + "}";
}

} // namespace program

// A request as the sessions hand it to a handler, with the cryptography
// flags of each way a message can arrive.
enum class LogicsAuth { Trusted, TrustedAES, NotDecrypted, Unsigned, Untrusted, AESNotValidated };

struct LogicsMessage {
    ComMessage m{};
    explicit LogicsMessage(const char* method, LogicsAuth auth = LogicsAuth::Trusted)
    {
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        m.content = ComMessage_Content_JSON;
        if (method != nullptr)
            ComMessage_SetMethodString(&m, method);
        m.cryptography.RSA_Decrypted =
            auth == LogicsAuth::Trusted || auth == LogicsAuth::Unsigned || auth == LogicsAuth::Untrusted;
        m.cryptography.AES_Decrypted = auth == LogicsAuth::TrustedAES || auth == LogicsAuth::AESNotValidated;
        if (auth == LogicsAuth::Trusted || auth == LogicsAuth::TrustedAES)
            TrustedSigner::Stamp(&m, 1);
        if (auth == LogicsAuth::Untrusted)
            TrustedSigner::Stamp(&m, 2);
        if (auth == LogicsAuth::AESNotValidated)
            uuid_Parse(&m.cryptography.signer, TrustedSigner::kId);
    }
    ~LogicsMessage() { ComMessage_Dispose(&m); }
    LogicsMessage(const LogicsMessage&) = delete;
    LogicsMessage& operator=(const LogicsMessage&) = delete;
};

class LogicsServiceTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        ASSERT_TRUE(signer.ok);
        if (startEngine)
            StartEngine();
    }
    void TearDown() override
    {
        StopEngine();
        File_SetFaultHook(nullptr);
        VirtualFixture::TearDown();
    }
    void StartEngine()
    {
        CaptureStdout capture;
        ASSERT_EQ(Logics_Initialize(LOGICS_ROOT_FOLDER, &engine), 0);
        log += capture.Stop();
    }
    void StopEngine()
    {
        CaptureStdout capture;
        Logics_Dispose(&engine);
        log += capture.Stop();
    }

    // A LOGIC device of that id with the program text as its "data"; NULL
    // when the point database refused it.
    VirtualDevice* MakeLogic(const char* id, const std::string& data, int* result = nullptr)
    {
        std::string d = std::string("{\"id\": \"") + id + "\", \"name\": \"Logic " + id + "\", \"model\": \"LOGIC\", \"data\": " +
                        data + "}";
        json_t* doc = jsontext::Parse(d.c_str());
        EXPECT_NE(doc, nullptr) << d;
        VirtualDevice* device = nullptr;
        CaptureStdout capture;
        int r = VirtualManager_CreateDevice(LOGICS_MODEL_NAME, doc, &device);
        log += capture.Stop();
        jansson_decref(doc);
        if (result != nullptr)
            *result = r;
        return r == 0 ? device : nullptr;
    }
    static VirtualDevice* Device(const char* id)
    {
        VirtualDevice* device = nullptr;
        return VirtualManager_GetDeviceByID(id, &device) == 0 ? device : nullptr;
    }
    LogicsApp* App(const char* deviceId) { return Logics_GetApplicationByDevice(engine, deviceId); }
    // One pass of the application's task "LogicsApp" at the fake now.
    void Cycle(LogicsApp* app)
    {
        ASSERT_NE(app, nullptr);
        ASSERT_NE(app->task, nullptr);
        CaptureStdout capture;
        app->task->fn(app->task, Now());
        log += capture.Stop();
    }
    void Cycle(const char* deviceId) { Cycle(App(deviceId)); }
    // The point's value text, "<no point>" without it.
    static std::string Value(const char* deviceId, const char* point)
    {
        VirtualPoint* p = nullptr;
        VirtualDevice* device = Device(deviceId);
        if (device == nullptr || VirtualDevice_GetPoint(device, point, &p) != 0)
            return "<no point>";
        return ComValue_ToString(&p->current);
    }
    // The last value handed to the point from outside (pushed or set).
    static std::string Received(const char* deviceId, const char* point)
    {
        VirtualPoint* p = nullptr;
        VirtualDevice* device = Device(deviceId);
        if (device == nullptr || VirtualDevice_GetPoint(device, point, &p) != 0)
            return "<no point>";
        return ComValue_ToString(&p->received);
    }
    // Hands a value text to a point as the cloud's "point" "set" does.
    static int Receive(const char* deviceId, const char* point, const char* text)
    {
        VirtualPoint* p = nullptr;
        ComValue value{};
        VirtualDevice* device = Device(deviceId);
        if (device == nullptr || VirtualDevice_GetPoint(device, point, &p) != 0 || ComValue_Parse(text, &value) <= 0)
            return -99;
        return VirtualPoint_ReceivedValue(p, &value);
    }
    // An output of a block of the device's application.
    template <typename T>
    T Out(const char* deviceId, uint32_t block, const char* kind, const char* name, T missing)
    {
        void* p = nullptr;
        if (LogicsBlock_GetOutput(LogicsApp_GetBlock(App(deviceId), block), kind, name, &p) != 1 || p == nullptr)
            return missing;
        return *(T*)p;
    }
    double Dec(const char* deviceId, uint32_t block, const char* name = "Value")
    {
        return Out<double>(deviceId, block, LOGICS_KIND_DEC, name, -999999.0);
    }
    uint8_t Bool(const char* deviceId, uint32_t block, const char* name = "Value")
    {
        return Out<uint8_t>(deviceId, block, LOGICS_KIND_BOOL, name, 255);
    }
    std::string Str(const char* deviceId, uint32_t block, const char* name = "Value")
    {
        void* p = nullptr;
        if (LogicsBlock_GetOutput(LogicsApp_GetBlock(App(deviceId), block), LOGICS_KIND_STRING, name, &p) != 1)
            return "<no output>";
        return ((wString*)p)->text;
    }
    // A point-database command as an authenticated cloud request; the
    // reply's compact text ("" none) in *reply.
    int Command(const char* method, const std::string& body, std::string* reply = nullptr,
                LogicsAuth auth = LogicsAuth::Trusted)
    {
        LogicsMessage msg(method, auth);
        json_t* json = jsontext::Parse(body.c_str());
        EXPECT_NE(json, nullptr) << body;
        json_t* out = nullptr;
        CaptureStdout capture;
        int r = VirtualManager_JSON_Received(g_VirtualManager, &msg.m, json, &out, Now());
        log += capture.Stop();
        jansson_decref(json);
        if (reply != nullptr)
            *reply = out != nullptr ? jsontext::Compact(out) : "";
        jansson_decref(out);
        return r;
    }
    template <typename Fn>
    std::string Capture(Fn fn)
    {
        CaptureStdout capture;
        fn();
        std::string text = capture.Stop();
        log += text;
        return text;
    }

    bool startEngine = true;
    Logics* engine = nullptr;
    TrustedSigner signer;
    std::string log;
};
