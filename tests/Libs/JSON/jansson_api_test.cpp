#include "Libs/JSON/jansson_api.h"

#include "foundation/WAllocator.h"

#include <gtest/gtest.h>
#include <string>

namespace {

const int g_jansson = jansson_InitializeGlobal();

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
}

// The settings files are written with indentation 1 and compared by people
// and by digests: the text must stay exactly this.
TEST(JanssonApi, DumpTexts)
{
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
    jansson_object_foreach_safe(o, tmp, key, value)
    {
        if (std::string(key) == "alpha")
            jansson_object_del(o, key);
    }
    EXPECT_EQ(Dump(o, JSON_COMPACT), R"({"zeta":0,"mid":2})");
    jansson_decref(o);
}

} // namespace
