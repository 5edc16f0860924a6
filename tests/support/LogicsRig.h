#pragma once
// The block test rig: a logic program from a table of blocks and wires in a
// temporary folder with "Logics/storage", run as its task runs it.
//
//   LogicsRig rig({{1, LOGICS_TEST_ADD, R"({"B": 2})"}}, {});
//   ASSERT_EQ(rig.Build(), 0);
//   rig.FeedDec(1, "A", 3);           // a test-owned cell wired to input A
//   rig.Step(1.0, 1);
//   EXPECT_EQ(rig.Dec(1, "Out"), 5);
//
// Block uuids are derived from the ids, so Rebuild() in the same folder
// finds the same storage files. Start timelines at now >= 1.0: blocks use 0
// as "none". The wall clock is a FakeClock; Step() and Run() keep its
// monotonic clock at the engine's now, as the worker loop's clock is.
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "foundation/wString.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/LogicsRegistry.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/LogicsTestBlocks.h"
#include "support/TempFolder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

struct RigBlock {
    uint32_t id;
    uint32_t type;
    std::string constants = "";  // JSON object text, "" none
    std::string persistent = ""; // JSON object text, "" none
    std::string settings = "";   // the settings entry's "data" object text, "" no entry
};

struct RigWire {
    uint32_t to;
    std::string kind;
    std::string input;
    uint32_t from;
    std::string output;
};

struct RigOptions {
    double pulseInterval = 1.0;
    double storageInterval = 60.0;
    bool enabled = true;
    std::string extraFile = "";  // more members of "file", e.g. R"("display": {...})"
    std::string extraRoot = "";  // more members of the document, e.g. R"("template": {...})"
    bool sharedWorker = false;   // a fixture owns the worker loop and the fake clock
};

class LogicsRig {
public:
    LogicsRig(std::vector<RigBlock> blocks, std::vector<RigWire> wires, RigOptions options = {})
        : blocks_(std::move(blocks)), wires_(std::move(wires)), options_(std::move(options))
    {
        jansson_InitializeGlobal();
        if (!options_.sharedWorker) {
            FakeClock::Install();
            StateMachineWorker_Initialize();
        }
        LogicsTestBlocks_Register();
        Folder_CreateRecursive(LOGICS_STORAGE_FOLDER);
        Logics_Initialize(&engine, LOGICS_STORAGE_FOLDER);
    }
    ~LogicsRig()
    {
        LogicsApp_Dispose(&app);
        jansson_decrefp(&document);
        for (wString& s : stringCells_)
            wString_Dispose(&s);
        LogicsRegistry_ClearOverrides();
        if (!options_.sharedWorker) {
            StateMachineWorker_Dispose();
            FakeClock::Remove();
        }
    }
    LogicsRig(const LogicsRig&) = delete;
    LogicsRig& operator=(const LogicsRig&) = delete;

    static std::string Uuid(uint32_t id)
    {
        char text[37];
        snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", id);
        return text;
    }

    std::string DocumentText() const
    {
        std::string d = "{\"version\": 4, ";
        if (!options_.extraRoot.empty())
            d += options_.extraRoot + ", ";
        d += "\"file\": {\"uuid\": \"" + Uuid(999999) + "\", \"name\": \"Rig\", \"pulseInterval\": " +
             Number(options_.pulseInterval) + ", \"storageInterval\": " + Number(options_.storageInterval) +
             ", \"enabled\": " + (options_.enabled ? "true" : "false");
        if (!options_.extraFile.empty())
            d += ", " + options_.extraFile;
        d += ", \"block\": [";
        for (size_t i = 0; i < blocks_.size(); i++) {
            const RigBlock& b = blocks_[i];
            d += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(b.id) + ", \"type\": " + std::to_string(b.type) +
                 ", \"uuid\": \"" + Uuid(b.id) + "\"";
            if (!b.constants.empty())
                d += ", \"constant\": " + b.constants;
            if (!b.persistent.empty())
                d += ", \"persistent\": " + b.persistent;
            std::string input;
            for (const RigWire& w : wires_)
                if (w.to == b.id)
                    input += std::string(input.empty() ? "" : ", ") + "{\"type\": \"" + w.kind + "\", \"name\": \"" +
                             w.input + "\", \"output\": \"" + w.output + "\", \"block\": " + std::to_string(w.from) + "}";
            if (!input.empty())
                d += ", \"input\": [" + input + "]";
            d += "}";
        }
        d += "]}, \"settings\": {\"block\": [";
        bool first = true;
        for (const RigBlock& b : blocks_) {
            if (b.settings.empty())
                continue;
            d += std::string(first ? "" : ", ") + "{\"uuid\": \"" + Uuid(b.id) + "\", \"data\": " + b.settings + "}";
            first = false;
        }
        return d + "]}}";
    }

    // Builds the application from the table (the document is kept, so a
    // Rebuild() sees what the first build wrote into it). LogicsApp_Initialize's result.
    int Build()
    {
        if (document == nullptr) {
            json_error_t error;
            document = jansson_loads(DocumentText().c_str(), 0, &error);
        }
        CaptureStdout capture;
        int r = LogicsApp_Initialize(&engine, nullptr, document, nullptr, nullptr, &app);
        log += capture.Stop();
        return r;
    }
    // Disposes the application (its storage is flushed) and builds it again
    // in the same folder; the test's cells are wired again.
    int Rebuild()
    {
        CaptureStdout capture;
        LogicsApp_Dispose(&app);
        log += capture.Stop();
        int r = Build();
        for (const Feed& f : feeds_)
            Wire(f);
        return r;
    }

    LogicsBlock* Block(uint32_t id) { return LogicsApp_GetBlock(app, id); }

    // A test-owned cell wired to an input: 0, or -1 when the block has no such input.
    int FeedDec(uint32_t id, const char* input, double value)
    {
        decCells_.push_back(value);
        return AddFeed({id, LOGICS_KIND_DEC, input, &decCells_.back()});
    }
    int FeedBool(uint32_t id, const char* input, uint8_t value)
    {
        boolCells_.push_back(value);
        return AddFeed({id, LOGICS_KIND_BOOL, input, &boolCells_.back()});
    }
    int FeedString(uint32_t id, const char* input, const char* value)
    {
        stringCells_.emplace_back();
        wString_Initialize(&stringCells_.back(), 16);
        wString_Set(&stringCells_.back(), value);
        return AddFeed({id, LOGICS_KIND_STRING, input, &stringCells_.back()});
    }
    // Changes a fed cell's value.
    void SetDec(uint32_t id, const char* input, double value) { *(double*)Cell(id, input) = value; }
    void SetBool(uint32_t id, const char* input, uint8_t value) { *(uint8_t*)Cell(id, input) = value; }
    void SetString(uint32_t id, const char* input, const char* value) { wString_Set((wString*)Cell(id, input), value); }

    // Outputs; a missing output fails the test through the returned default.
    double Dec(uint32_t id, const char* output) { return Out<double>(id, LOGICS_KIND_DEC, output, -999999.0); }
    uint8_t Bool(uint32_t id, const char* output) { return Out<uint8_t>(id, LOGICS_KIND_BOOL, output, 255); }
    std::string Str(uint32_t id, const char* output)
    {
        void* p = nullptr;
        if (LogicsBlock_GetOutput(Block(id), LOGICS_KIND_STRING, output, &p) != 1)
            return "<no output>";
        return ((wString*)p)->text;
    }

    // One cycle with the given pulse (-1: none), as LogicsApp_Work runs it.
    void Step(double now, int pulse)
    {
        KeepMonotonic(now);
        LogicsApp_Work(app, now, pulse);
    }
    // Cycles from from to to (inclusive) every dt seconds, pulsing as the task does.
    void Run(double from, double to, double dt)
    {
        for (double now = from; now <= to + 1e-9; now += dt) {
            KeepMonotonic(now);
            LogicsApp_Cycle(app, now);
        }
    }
    // What the code wrote to standard output during fn.
    template <typename Fn>
    std::string Capture(Fn fn)
    {
        CaptureStdout capture;
        fn();
        std::string text = capture.Stop();
        log += text;
        return text;
    }

    TempFolder folder;
    Logics engine{};
    LogicsApp* app = nullptr;
    json_t* document = nullptr;
    std::string log; // of every Build, Rebuild and Capture

private:
    struct Feed {
        uint32_t id;
        const char* kind;
        std::string input;
        void* cell;
    };
    static void KeepMonotonic(double now) { FakeClock::monoMS = (uint64_t)llround(now * 1000.0); }
    static std::string Number(double v)
    {
        char text[32];
        snprintf(text, sizeof text, "%.17g", v);
        std::string s = text;
        return s.find_first_of(".e") == std::string::npos ? s + ".0" : s;
    }
    int Wire(const Feed& f)
    {
        void* slot = nullptr;
        if (LogicsBlock_GetInput(Block(f.id), f.kind, f.input.c_str(), &slot) != 1)
            return -1;
        memcpy(slot, &f.cell, sizeof f.cell);
        return 0;
    }
    int AddFeed(Feed f)
    {
        feeds_.push_back(f);
        return Wire(f);
    }
    void* Cell(uint32_t id, const char* input)
    {
        for (const Feed& f : feeds_)
            if (f.id == id && f.input == input)
                return f.cell;
        return nullptr;
    }
    template <typename T>
    T Out(uint32_t id, const char* kind, const char* output, T missing)
    {
        void* p = nullptr;
        if (LogicsBlock_GetOutput(Block(id), kind, output, &p) != 1)
            return missing;
        return *(T*)p;
    }

    std::vector<RigBlock> blocks_;
    std::vector<RigWire> wires_;
    RigOptions options_;
    std::vector<Feed> feeds_;
    std::deque<double> decCells_;
    std::deque<uint8_t> boolCells_;
    std::deque<wString> stringCells_;
};
