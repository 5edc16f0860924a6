#pragma once
// The point database in a temporary folder with injected clocks, the fake
// cloud side and one test model "TEST"; tests drive the task and the
// scheduler themselves with the fake monotonic time.
#include "Libs/JSON/jansson_api.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "support/FakeClock.h"
#include "support/JsonText.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/VirtualFakeSessions.h"
#include "support/VirtualTestModel.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <gtest/gtest.h>

#include <string>

class VirtualFixture : public ::testing::Test {
protected:
    static void NoSleep(uint32_t) {}

    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        jansson_InitializeGlobal();
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::monoMS = 1000000ull;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        StateMachineWorkerHooks hooks{};
        hooks.sleepMicroseconds = NoSleep;
        StateMachineWorker_SetHooks(&hooks);
        sessions.Install();
        if (startManager) {
            ASSERT_EQ(VirtualManager_Initialize(), 0);
            ASSERT_NE(model.Register("TEST"), nullptr);
        }
    }
    void TearDown() override
    {
        VirtualManager_Dispose();
        model.model = nullptr;
        model.FreeRecords();
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        StateMachineWorker_SetHooks(nullptr);
        VirtualFakeSessions::Uninstall();
        FakeClock::Remove();
    }

    uint64_t Now() const { return FakeClock::monoMS; }
    void Advance(uint64_t ms) { FakeClock::monoMS += ms; }
    // One pass of the task "VirtualManager" at the fake now.
    void Pass() { VirtualManager_Work(FakeClock::monoMS); }
    // Passes of the scheduler at the fake now: a one-shot job that ends
    // leaves the jobs after it to the next pass.
    void RunScheduler(int passes = 8)
    {
        for (int i = 0; i < passes && g_Scheduler != nullptr; i++)
            Scheduler_Work(g_Scheduler->task, FakeClock::monoMS);
    }

public:
    // A device document of the test model; points is a JSON array text.
    static std::string Document(const char* id, const char* name, const char* points)
    {
        std::string d = "{";
        if (id != nullptr)
            d += std::string("\"id\": \"") + id + "\", ";
        if (name != nullptr)
            d += std::string("\"name\": \"") + name + "\", ";
        d += std::string("\"model\": \"TEST\", \"data\": {\"points\": ") + points + "}}";
        return d;
    }
protected:
    // Creates a device of "TEST" from a document text; nullptr on failure.
    VirtualDevice* Create(const std::string& document, int* result = nullptr)
    {
        json_t* doc = jsontext::Parse(document.c_str());
        VirtualDevice* device = nullptr;
        int r = VirtualManager_CreateDevice("TEST", doc, &device);
        jansson_decref(doc);
        if (result != nullptr)
            *result = r;
        return r == 0 || r == 1 ? device : nullptr;
    }
    static VirtualPoint* Point(VirtualDevice* device, const char* name)
    {
        VirtualPoint* p = nullptr;
        return VirtualDevice_GetPoint(device, name, &p) == 0 ? p : nullptr;
    }
    static std::string FilePath(const char* id, const char* model = "TEST")
    {
        return std::string("virtual/") + id + "." + model;
    }
    static std::string Text(const ComValue& value) { return ComValue_ToString(&value); }

    bool startManager = true;
    TempFolder folder;
    VirtualFakeSessions sessions;
    VirtualTestModel model;
};
