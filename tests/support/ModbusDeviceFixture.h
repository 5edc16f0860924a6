#pragma once
// The point database with the Modbus virtual app started on
// tools/FakeModbusEngine (its records in the test folder), for the tests of
// the "MBS" devices; at the end the app is stopped and no engine may be
// left unreaped.
#include "devices/ModbusVAPP.h"
#include "support/CaptureStdout.h"
#include "support/FakeModbusEngine.h"
#include "support/VirtualFixture.h"

#include <cstring>
#include <string>
#include <sys/wait.h>

class ModbusDeviceFixture : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        rec = fakeengine::Prepare(folder.path());
        memset(&app, 0, sizeof app);
        std::string engine = fakeengine::Path();
        memcpy(app.daemonPath, engine.c_str(), engine.size() + 1);
        CaptureStdout out;
        ASSERT_EQ(ModbusVAPP_Start(&app), 0);
        ASSERT_NE(app.model, nullptr);
    }
    void TearDown() override
    {
        CaptureStdout out;
        ModbusVAPP_Stop(&app, 0);
        out.Stop();
        fakeengine::Clear();
        VirtualFixture::TearDown();
        int status = 0;
        EXPECT_LE(waitpid(-1, &status, WNOHANG), 0) << "no engine left unreaped";
    }
    // An "MBS" device of the name with data; NULL (and *result, when given,
    // the code) when it is refused.
    VirtualDevice* CreateMBS(const std::string& name, const std::string& data, int* result = nullptr)
    {
        std::string doc = "{\"name\": \"" + name + "\", \"model\": \"MBS\", \"data\": " + data + "}";
        json_t* d = jsontext::Parse(doc.c_str());
        VirtualDevice* device = nullptr;
        int r = VirtualManager_CreateDevice("MBS", d, &device);
        jansson_decref(d);
        if (result != nullptr)
            *result = r;
        return r == 0 ? device : nullptr;
    }

    std::string rec;
    ModbusVAPP app;
};
