/*
 * Checks jansson as set up by jansson_InitializeGlobal: the allocator hookup, the exact text it
 * writes, iteration order, and saving and loading files. The setup runs during static
 * initialisation, so the tests' values and dumped texts come from WAllocator, and the texts go
 * back through WAllocator_Free. The file tests work in a temporary folder and compare bytes on
 * disk, return codes and captured log output. A fault hook makes single steps of a save fail, to
 * show that the previous file survives.
 */
#include "Libs/JSON/jansson_api.h"

#include "foundation/File.h"
#include "foundation/LeakTracker.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

// The first call's result is kept because a later call returns 1, so a test calling it again could
// not observe the 0.
const int g_jansson = jansson_InitializeGlobal();

// The text is copied before it is released, and a failed dump turns into a visible <null> instead
// of constructing a string from NULL.
std::string Dump(const json_t* v, size_t flags)
{
    char* text = jansson_dumps(v, flags);
    std::string s = text != nullptr ? text : "<null>";
    WAllocator_Free(text);
    return s;
}

TEST(JanssonApi, AllocatorInstalledOnce)
{
    EXPECT_EQ(g_jansson, 0);
    EXPECT_EQ(jansson_InitializeGlobal(), 1);
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    jansson_get_alloc_funcs(&m, &f);
    EXPECT_EQ(m, &WAllocator_Alloc);
    EXPECT_EQ(f, &WAllocator_Free);

    // Values and dumped texts are tracked blocks, released through the tracker.
    LeakTrackerCounters before = *LeakTracker_GetCounters();
    json_t* o = jansson_pack("{s:[i,s]}", "list", 1, "text");
    WAllocator_Free(jansson_dumps(o, 0));
    jansson_decref(o);
    const LeakTrackerCounters* after = LeakTracker_GetCounters();
    // Equal differences mean that the allocations made since the snapshot were balanced by frees;
    // absolute totals would also count blocks from earlier code.
    EXPECT_GT(after->totalAllocCalls, before.totalAllocCalls);
    EXPECT_EQ(after->totalAllocCalls - before.totalAllocCalls, after->totalFreeCalls - before.totalFreeCalls);
    EXPECT_EQ(after->unmatchedFrees, before.unmatchedFrees);
}

// The settings files are written with indentation 1 and compared by people
// and by digests: the text must stay exactly this.
TEST(JanssonApi, DumpTexts)
{
    // Arguments follow the format in order: the two ones after list fill i and b, which is why the
    // array reads [1, true]. The o format takes over the reference it is given.
    json_t* doc = jansson_pack("{s:s, s:s, s:o, s:{s:s}, s:[i, b], s:f}", "id", "a3d1e733-0000-0000-0000-0242ac110002",
                               "network", "UUID(00000000-0000-0000-0000-000000000000)", "location", jansson_null(),
                               "timezone", "TZ", "CET-1CEST", "list", 1, 1, "ratio", 21.456);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Dump(doc, JSON_INDENT(1)), "{\n"
                                         " \"id\": \"a3d1e733-0000-0000-0000-0242ac110002\",\n"
                                         " \"network\": \"UUID(00000000-0000-0000-0000-000000000000)\",\n"
                                         " \"location\": null,\n"
                                         " \"timezone\": {\n"
                                         "  \"TZ\": \"CET-1CEST\"\n"
                                         " },\n"
                                         " \"list\": [\n"
                                         "  1,\n"
                                         "  true\n"
                                         " ],\n"
                                         " \"ratio\": 21.456\n"
                                         "}");
    EXPECT_EQ(Dump(doc, 0), "{\"id\": \"a3d1e733-0000-0000-0000-0242ac110002\", "
                            "\"network\": \"UUID(00000000-0000-0000-0000-000000000000)\", \"location\": null, "
                            "\"timezone\": {\"TZ\": \"CET-1CEST\"}, \"list\": [1, true], \"ratio\": 21.456}");
    // Request bodies: compact, reals at 2 significant digits.
    json_t* body = jansson_pack("{s:f, s:f, s:I}", "t", 21.456, "small", 0.0123, "n", (json_int_t)9000000000);
    EXPECT_EQ(Dump(body, JSON_COMPACT | JSON_REAL_PRECISION(2)), R"({"t":21.0,"small":0.012,"n":9000000000})");
    jansson_decref(body);
    jansson_decref(doc);
}

TEST(JanssonApi, IterationKeepsInsertionOrder)
{
    json_t* o = jansson_object();
    const char* keys[] = {"zeta", "alpha", "mid"};
    for (int i = 0; i < 3; i++)
        jansson_object_set_new(o, keys[i], jansson_integer(i));
    std::string seen;
    const char* key;
    json_t* value;
    jansson_object_foreach(o, key, value)
    {
        seen += key;
        seen += std::to_string(jansson_integer_value(value)) + ",";
    }
    EXPECT_EQ(seen, "zeta0,alpha1,mid2,");
    void* tmp;
    // The safe form fetches the next position into tmp before the body runs, so deleting the
    // current key does not break the walk.
    jansson_object_foreach_safe(o, tmp, key, value)
    {
        if (std::string(key) == "alpha")
            jansson_object_del(o, key);
    }
    EXPECT_EQ(Dump(o, JSON_COMPACT), R"({"zeta":0,"mid":2})");
    jansson_decref(o);
}

} // namespace

namespace {

struct TempFolder {
    std::string path;
    TempFolder()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        // The folder is created relative to the working directory.
        char name[] = "jsonXXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

TEST(JanssonFiles, DumpAndLoadRoundTrip)
{
    TempFolder dir;
    json_t* doc = jansson_pack("{s:s, s:{s:i}}", "id", "unit", "timezone", "n", 3);
    ASSERT_EQ(jansson_dump_file(doc, (dir.path + "//state.json").c_str(), JSON_INDENT(1)), 0);
    EXPECT_EQ(ReadFile(dir / "state.json"), "{\n \"id\": \"unit\",\n \"timezone\": {\n  \"n\": 3\n }\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.part"));

    FakeClock::Install();
    CaptureStdout cap;
    json_error_t error;
    json_t* loaded = jansson_load_file((dir.path + "///state.json").c_str(), 0, &error);
    std::string out = cap.Stop();
    // Capture and fake clock are undone before the fatal assertion, which would otherwise leave
    // the test with the clock still installed.
    FakeClock::Remove();
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(jansson_equal(doc, loaded));
    // The log shows the path with a single slash although three were passed in.
    EXPECT_EQ(out, "2024-01-03 12:00:07: Loading JSON file: " + (dir / "state.json") + "\n\r\n");
    jansson_decref(loaded);

    // A rewrite replaces the whole content.
    json_t* small = jansson_pack("{s:b}", "enabled", 1);
    // The new text is shorter than the old, so leftover bytes from the first dump would show up in
    // the comparison.
    ASSERT_EQ(jansson_dump_file(small, (dir / "state.json").c_str(), JSON_COMPACT), 0);
    EXPECT_EQ(ReadFile(dir / "state.json"), R"({"enabled":true})");
    jansson_decref(small);
    jansson_decref(doc);
}

TEST(JanssonFiles, BadFilesGiveALoggedError)
{
    TempFolder dir;
    WriteFile(dir / "truncated.json", "{\"a\": [1, 2");
    WriteFile(dir / "empty.json", "");
    WriteFile(dir / "garbage.json", "xyz");
    // The explicit length is needed because the literal starts with a NUL, which would end it at
    // once. The loader is expected to report this file as a premature end, like an empty one.
    WriteFile(dir / "nul.json", std::string("\x00{}", 3));
    WriteFile(dir / "trailing.json", "{} {}");
    std::filesystem::create_directory(dir / "folder.json");
    // This path is refused before the loading line is logged, hence loadingLogged is false; a
    // missing file gets as far as that line.
    std::string overlong = dir.path + "/" + std::string(2000, 'x') + ".json";
    struct Case {
        std::string path;
        enum json_error_code code;
        bool loadingLogged;
    } cases[] = {
        {dir / "truncated.json", json_error_premature_end_of_input, true},
        {dir / "empty.json", json_error_premature_end_of_input, true},
        {dir / "garbage.json", json_error_invalid_syntax, true},
        {dir / "nul.json", json_error_premature_end_of_input, true},
        {dir / "trailing.json", json_error_end_of_input_expected, true},
        {dir / "missing.json", json_error_cannot_open_file, true},
        {overlong, json_error_invalid_argument, false},
    };
    for (const Case& c : cases) {
        CaptureStdout cap;
        json_error_t error;
        EXPECT_EQ(jansson_load_file(c.path.c_str(), 0, &error), nullptr) << c.path;
        std::string out = cap.Stop();
        EXPECT_EQ(jansson_error_code(&error), c.code) << c.path << ": " << error.text;
        EXPECT_NE(error.text[0], '\0') << c.path;
        EXPECT_EQ(out.find("Loading JSON file: ") != std::string::npos, c.loadingLogged) << out;
        EXPECT_NE(out.find("jansson_load_file"), std::string::npos) << out;
        if (c.loadingLogged) {
            EXPECT_STREQ(error.source, c.path.c_str());
        }
    }
    // A folder opens but does not read as JSON.
    CaptureStdout cap;
    EXPECT_EQ(jansson_load_file((dir / "folder.json").c_str(), 0, nullptr), nullptr);
    EXPECT_NE(cap.Stop().find("jansson_load_file"), std::string::npos);
}

// The hook is a plain function and cannot capture, so the step that should fail is handed to it
// through this variable.
FileFault g_failAt;
int FailAt(FileFault point, const char*) { return point == g_failAt; }

TEST(JanssonFiles, FailedDumpKeepsTheOldFile)
{
    TempFolder dir;
    const std::string path = dir / "config.json";
    WriteFile(path, "{\"old\": 1}");
    json_t* doc = jansson_pack("{s:s}", "new", "value");

    // The separate codes let a caller tell an open failure from a sync or rename failure.
    struct Fault {
        FileFault at;
        int result;
    } faults[] = {{FILE_FAULT_OPEN_WRITE, -2}, {FILE_FAULT_SYNC, -4}, {FILE_FAULT_RENAME, -5}};
    for (const Fault& f : faults) {
        g_failAt = f.at;
        File_SetFaultHook(FailAt);
        EXPECT_EQ(jansson_dump_file(doc, path.c_str(), JSON_INDENT(1)), f.result);
        // The hook comes off before the file is read back, so the old content is checked with
        // normal file access.
        File_SetFaultHook(nullptr);
        EXPECT_EQ(ReadFile(path), "{\"old\": 1}");
    }

    // A value the library will not write (a bare number without JSON_ENCODE_ANY).
    json_t* number = jansson_integer(5);
    EXPECT_EQ(jansson_dump_file(number, path.c_str(), 0), -3);
    EXPECT_EQ(jansson_dump_file(nullptr, path.c_str(), 0), -3);
    EXPECT_EQ(ReadFile(path), "{\"old\": 1}");
    EXPECT_EQ(jansson_dump_file(number, path.c_str(), JSON_ENCODE_ANY), 0);
    EXPECT_EQ(ReadFile(path), "5");
    jansson_decref(number);

    EXPECT_LT(jansson_dump_file(doc, (dir / "no/such/folder.json").c_str(), 0), 0);
    EXPECT_EQ(jansson_dump_file(doc, nullptr, 0), -1);
    // Neither the failed saves nor the successful one may leave a temporary file beside
    // config.json.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename(), "config.json");
    jansson_decref(doc);
}

} // namespace
