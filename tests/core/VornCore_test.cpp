/*
 * Runs the core module against real files in a temporary folder and checks what it returns, prints
 * and leaves on disk. Most checks go through the one global record g_VornCore, which the fixtures
 * clear and give an identity before a configuration is read; the start tests let VornCore_Init
 * build it instead. Requests are first handed straight to the JSON handler with chosen decryption
 * flags, and near the end they travel as real messages over a byte pipe between a peer stack and
 * the started core. Record, TZ variable, clock and fault hook are shared by the whole process, so
 * tests put back or overwrite what they change.
 */
#include "core/VornCore.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/LeakTracker.h"
#include "foundation/SystemTime.h"
#include "foundation/LeakMonitor.h"
#include "foundation/StringBuffer.h"
#include "foundation/WAllocator.h"
#include "net/CurlGlobal.h"
#include "net/NTPClient.h"
#include "net/SimpleHTTPClient.h"
#include "net/Vorn_DNSClient.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/TrustedSigner.h"

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// These six bytes become the last group of the identity: 02 42 ac 11 00 02 gives 0242ac110002 in
// kMacId.
const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
const char* const kMacId = "a3d1e733-0000-0000-0000-0242ac110002";

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any error, not
// just a missing entry, is reported as absent.
bool Exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Counts matches that do not overlap, since the search resumes behind the last match: "aa" is
// found once in "aaa". The part must not be empty, because an empty one matches at the same place
// again and the loop would not end.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// JSON_ENCODE_ANY lets a bare value be dumped too, which the handler's plain text replies such as
// "Unknown method" need. The dumped text belongs to the caller, so it is copied into the string
// and then given back to the allocator.
std::string Dump(const json_t* value)
{
    char* text = jansson_dumps(value, JSON_ENCODE_ANY);
    std::string s = text != nullptr ? text : "<null>";
    WAllocator_Free(text);
    return s;
}

// The default file for the fake MAC, with the network it was given.
std::string DefaultText(const std::string& network)
{
    // The tests compare this text byte for byte, so key order, the one-space indent and the
    // absence of a newline after the closing brace all matter.
    return std::string("{\n") + " \"version\": 1,\n" + " \"id\": \"" + kMacId + "\",\n" + " \"network\": \"" +
           network + "\",\n" + " \"name\": \"KPX01\",\n" + " \"location\": null,\n" + " \"area\": 4,\n" +
           " \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\"\n" + "}";
}

// Takes the network out of a saved file, because it differs from one default file to the next and
// can't be a constant. The pattern insists on a 4 at the start of the third group, the version
// digit of a random UUID; anything else yields "<no network>", which then fails the caller's
// comparison.
std::string NetworkOf(const std::string& fileText)
{
    std::smatch m;
    std::regex re("\"network\": \"(UUID\\([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\))\"");
    return std::regex_search(fileText, m, re) ? m[1].str() : std::string("<no network>");
}

// A core record as the start leaves it before the configuration is read:
// identity known, nothing else.
class CoreFixture : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp early, so neither jansson nor the record is prepared without a
    // folder.
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        jansson_InitializeGlobal();
        Fresh(kMac);
    }
    void TearDown() override { ReleaseConfig(); }

    // Gives up the reference held by the record. The pointer is cleared as well, so that calling
    // this from Fresh and again from TearDown doesn't release the same object twice.
    static void ReleaseConfig()
    {
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = nullptr;
    }
    // Imitates a new start of the unit within one process. The configuration must be released
    // before the memset, which would otherwise wipe the last pointer to it. Flags such as
    // timezoneSet and the reboot fields return to zero, while files in the folder stay for the
    // next read.
    static void Fresh(const uint8_t* mac)
    {
        ReleaseConfig();
        memset(&g_VornCore, 0, sizeof(g_VornCore));
        VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
    }
    // Reads the configuration as the start does; gives what it printed.
    static std::string ReadConfig()
    {
        CaptureStdout out;
        VornCore_ReadConfig(nullptr);
        return out.Stop();
    }

    // Members are destroyed after TearDown has run, so the configuration is released while the
    // folder object still exists.
    TempFolder folder_;
    TrustedSigner signer_;
};

} // namespace

// ---- identity ---------------------------------------------------------------------

TEST(VornCoreIdentity, FromTheMacOrTheHardwareType)
{
    // With a MAC, the six bytes fill the last group. Without one, the first and last groups are
    // those of the type reported by the Hardware method, a3d1e733-06cb-4741-8570-15393e262402, and
    // the groups between them are zero in both cases.
    struct Case {
        const uint8_t* mac;
        const char* text;
        uint8_t packed[16];
    } cases[] = {
        {kMac, kMacId, {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
        {nullptr,
         "a3d1e733-0000-0000-0000-15393e262402",
         {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x15, 0x39, 0x3e, 0x26, 0x24, 0x02}},
    };
    for (const Case& c : cases) {
        ComID id;
        // Room for the 36 characters of the text form and its terminator.
        char text[37];
        VornCore_MakeIdentity(c.mac, &id, text);
        EXPECT_STREQ(text, c.text);
        // The packed form holds the bytes in the order they are read in the text, so a3d1e733
        // starts with 0xa3 on any host.
        uint8_t packed[16];
        ComID_Pack(&id, packed);
        EXPECT_EQ(0, memcmp(packed, c.packed, sizeof(packed))) << c.text;
        // The text is the identity's own text form, which parses back.
        ComID back;
        // ComID_Parse and ComID_Compare report success and equality with 1, whereas the VornCore
        // functions in these tests report success with 0.
        ASSERT_EQ(ComID_Parse(text, &back), 1);
        EXPECT_EQ(ComID_Compare(&back, &id), 1);
    }
}

// ---- configuration ------------------------------------------------------------------

TEST_F(CoreFixture, MissingConfigGetsTheDefaultText)
{
    // The read has to come first: it creates the file from which the network for the expected text
    // is then taken.
    std::string printed = ReadConfig();
    std::string text = textfile::Read("config.json");
    std::string network = NetworkOf(text);
    EXPECT_EQ(text, DefaultText(network));
    // The record must hold the same network as the file, or the unit would change its network at
    // the next start.
    EXPECT_EQ(ComValue_ToString(&g_VornCore.network), network);
    EXPECT_NE(printed.find("Writing config to file..."), std::string::npos);
    EXPECT_EQ(printed.find("Warning!"), std::string::npos) << printed;
    // A missing file is an ordinary case. The ".bad" copy is made for a file that exists but does
    // not load.
    EXPECT_FALSE(Exists("config.json.bad"));

    // The next start keeps that network and writes nothing.
    Fresh(kMac);
    // Fresh wiped the network from the record, so the value compared below can only have come from
    // the file.
    printed = ReadConfig();
    EXPECT_EQ(printed.find("Writing config"), std::string::npos) << printed;
    EXPECT_EQ(textfile::Read("config.json"), text);
    EXPECT_EQ(ComValue_ToString(&g_VornCore.network), network);
}

TEST_F(CoreFixture, ForeignIdIsCorrectedOnceAndKeptCorrected)
{
    // Creates the default file for kMac, which the other unit then finds as a foreign one.
    ReadConfig();
    std::string original = textfile::Read("config.json");
    std::string network = NetworkOf(original);
    // The same folder on a unit with another MAC.
    const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    Fresh(other);
    std::string printed = ReadConfig();
    EXPECT_EQ(Count(printed, "Warning! Device ID in config.json does not match the current device ID!"), 1u);
    std::string text = textfile::Read("config.json");
    std::string expected = DefaultText(network);
    // Just the id changes. The network in the expected text is the one of the first unit, so a
    // folder moved to another unit keeps its network.
    expected.replace(expected.find(kMacId), strlen(kMacId), "a3d1e733-0000-0000-0000-001122334455");
    EXPECT_EQ(text, expected);

    Fresh(other);
    printed = ReadConfig();
    // The corrected id was saved by the read before, so the same unit now finds a match and has
    // nothing to warn about.
    EXPECT_EQ(Count(printed, "Warning!"), 0u) << printed;
}

TEST_F(CoreFixture, RepairsOfOtherwiseGoodFiles)
{
    // The expected texts show that a repair keeps the order of the keys and unknown ones such as
    // mail, and re-indents the file. An empty rights value is filled in place, a missing one goes
    // to the end. Other defaults are not added: the second file has no version, name or area and
    // gets none.
    struct Case {
        const char* name;
        const char* file;      // written before the read
        const char* warning;   // printed once, or nullptr for none
        const char* expected;  // the file afterwards
    } cases[] = {
        {"empty rights are refilled",
         R"J({"version": 1, "id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)", "rights": "", "mail": "a@b"})J",
         nullptr,
         "{\n \"version\": 1,\n \"id\": \"a3d1e733-0000-0000-0000-0242ac110002\",\n"
         " \"network\": \"UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)\",\n"
         " \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\",\n \"mail\": \"a@b\"\n}"},
        {"missing rights are added at the end",
         R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)"})J",
         nullptr,
         "{\n \"id\": \"a3d1e733-0000-0000-0000-0242ac110002\",\n"
         " \"network\": \"UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)\",\n"
         " \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\"\n}"},
        {"an invalid network is reported and saved unchanged",
         R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "garbage", "rights": "x"})J",
         "Warning! Not a valid network id! (-2)",
         "{\n \"id\": \"a3d1e733-0000-0000-0000-0242ac110002\",\n \"network\": \"garbage\",\n \"rights\": \"x\"\n}"},
        {"a missing network is reported",
         R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "rights": "x"})J",
         "Warning! Not a valid network id! (-1)",
         "{\n \"id\": \"a3d1e733-0000-0000-0000-0242ac110002\",\n \"rights\": \"x\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the record between cases, so that no network or configuration of the case before
        // can stand in for what this file lacks.
        Fresh(kMac);
        textfile::Write("config.json", c.file);
        std::string printed = ReadConfig();
        // The refill of rights is silent, so those cases must print no warning of any kind. In the
        // network cases the number tells the kinds apart: -1 for a missing entry, -2 for one that
        // does not parse to an id.
        if (c.warning != nullptr)
            EXPECT_EQ(Count(printed, c.warning), 1u) << printed;
        else
            EXPECT_EQ(Count(printed, "Warning!"), 0u) << printed;
        EXPECT_EQ(textfile::Read("config.json"), c.expected);
        // Each of these files is written back, including the ones whose network was only reported;
        // there the content stays and just the layout changes.
        EXPECT_NE(printed.find("Writing config to file..."), std::string::npos);
        EXPECT_FALSE(Exists("config.json.bad"));
    }
}

TEST_F(CoreFixture, InvalidNetworkLeavesTheValueAsParsingLeftIt)
{
    textfile::Write("config.json", R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UI8(7)", "rights": "x"})J");
    ReadConfig();
    // "UI8(7)" is a well-formed value of another type, so parsing succeeds and the number remains
    // in the record although it is no network id.
    EXPECT_STREQ(ComValue_ToString(&g_VornCore.network), "UI8(7)");
    Fresh(kMac);
    textfile::Write("config.json", R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UUID(zz)", "rights": "x"})J");
    ReadConfig();
    // "UUID(zz)" can't be parsed at all, which leaves a value without a type. Code that uses the
    // network therefore has to expect both outcomes after a warning.
    EXPECT_EQ(g_VornCore.network.type, ComValue_Type_NONE);
}

TEST_F(CoreFixture, AFileThatDoesNotLoadIsKeptAsBad)
{
    // The third text is valid JSON, which shows that parsing alone is not enough: the top level
    // has to be an object.
    const char* damaged[] = {
        "{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-02", // cut short by a power failure
        "",                                                     // empty
        "[1, 2, 3]",                                            // JSON, but no object
        "\x01\x02\xff\xfe",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        Fresh(kMac);
        remove("config.json.bad");
        // The log outlives a round. Without this removal the last check of the loop would be
        // satisfied by the line of the round before.
        remove("vorn.log");
        textfile::Write("config.json", text);
        std::string printed = ReadConfig();
        // The damaged bytes must survive unchanged under the new name, the empty file included,
        // before the default takes the old name.
        EXPECT_EQ(textfile::Read("config.json.bad"), text);
        std::string fresh = textfile::Read("config.json");
        EXPECT_EQ(fresh, DefaultText(NetworkOf(fresh)));
        EXPECT_NE(printed.find("keeping it as config.json.bad"), std::string::npos) << printed;
        EXPECT_NE(textfile::Read("vorn.log").find("kept as config.json.bad"), std::string::npos);
    }
}

TEST_F(CoreFixture, AFailedSaveLeavesTheOldFileWhole)
{
    // The foreign id forces a correction and with it a save, which is the step that is made to
    // fail.
    textfile::Write("config.json", R"J({"id": "someone else", "network": "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)"})J");
    std::string before = textfile::Read("config.json");
    // The hook answers 1 at the point that is to fail and 0 elsewhere. It stays in force for later
    // file operations until it is set back to nullptr, so it has to go before the write below can
    // succeed.
    File_SetFaultHook([](FileFault point, const char*) { return point == FILE_FAULT_RENAME ? 1 : 0; });
    std::string printed = ReadConfig();
    File_SetFaultHook(nullptr);
    EXPECT_NE(printed.find("jansson_dump_file: -5"), std::string::npos) << printed;
    // The failure comes at the rename, after the new content was produced. The old file must still
    // be there byte for byte.
    EXPECT_EQ(textfile::Read("config.json"), before);
    // A null argument writes the configuration already held in the record. The id had been
    // corrected in memory even though its save failed, so this write brings it to the file.
    EXPECT_EQ(VornCore_WriteConfig(nullptr), 0);
    EXPECT_NE(textfile::Read("config.json").find(kMacId), std::string::npos);
}

TEST_F(CoreFixture, WriteAndUpdate)
{
    {
        // Without a loaded configuration there is nothing to merge into, so even an empty object
        // is refused. The inner scope ends this capture before ReadConfig opens its own.
        CaptureStdout out;
        json_t* empty = jansson_object();
        EXPECT_EQ(VornCore_UpdateConfig(empty), -1);
        jansson_decref(empty);
        EXPECT_NE(out.Stop().find("VornCore_UpdateConfig: _Config is NULL"), std::string::npos);
    }
    ReadConfig();
    // Covers three kinds of merge at once: name replaces a text, location replaces the default
    // null with an object, and firmware is a new key.
    json_t* update = jansson_loads(R"J({"name": "Hall", "firmware": {"channel": "beta"}, "location": {"lat": 59.5}})J", 0,
                                   nullptr);
    ASSERT_NE(update, nullptr);
    CaptureStdout out;
    EXPECT_EQ(VornCore_UpdateConfig(update), 0);
    // The two updates name different members of the same objects. Both must be there afterwards,
    // so nested objects are merged member by member and not replaced as a whole: lat from the
    // first update and lon from the second end up side by side.
    json_t* second = jansson_loads(R"J({"firmware": {"version": 132305}, "location": {"lon": 18.25}})J", 0, nullptr);
    EXPECT_EQ(VornCore_UpdateConfig(second), 0);
    std::string printed = out.Stop();
    jansson_decref(update);
    jansson_decref(second);
    EXPECT_NE(printed.find("Original: {\"version\": 1,"), std::string::npos);
    EXPECT_NE(printed.find("Update: {\"firmware\": {\"version\": 132305}"), std::string::npos);

    std::string text = textfile::Read("config.json");
    std::string network = NetworkOf(text);
    // Keys that existed keep their place, so name and location stay near the top, while firmware
    // was added and follows rights.
    EXPECT_EQ(text, std::string("{\n \"version\": 1,\n \"id\": \"") + kMacId + "\",\n \"network\": \"" + network +
                        "\",\n \"name\": \"Hall\",\n \"location\": {\n  \"lat\": 59.5,\n  \"lon\": 18.25\n },\n"
                        " \"area\": 4,\n \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\",\n"
                        " \"firmware\": {\n  \"channel\": \"beta\",\n  \"version\": 132305\n }\n}");

    // An update that is no object changes nothing and says so.
    json_t* array = jansson_loads("[1]", 0, nullptr);
    // A refused update must leave the file alone, which the comparison with the earlier text
    // shows.
    EXPECT_EQ(VornCore_UpdateConfig(array), -3);
    jansson_decref(array);
    EXPECT_EQ(textfile::Read("config.json"), text);
    json_t* number = jansson_integer(5);
    // A value that is no object is refused as well, and the record keeps its old object. Accepting
    // the number would leave later lookups by key without an object to search.
    EXPECT_EQ(VornCore_WriteConfig(number), -1);
    jansson_decref(number);
    EXPECT_TRUE(jansson_is_object(g_VornCore.config));
}

TEST_F(CoreFixture, ReadConfigGivesItsOwnReference)
{
    // The caller receives the same object, not a copy, with a reference of its own that it has to
    // release. Changes made through this pointer would therefore show up in the core's
    // configuration.
    json_t* a = nullptr;
    EXPECT_EQ(VornCore_ReadConfig(&a), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, g_VornCore.config);
    jansson_decref(a);
    // Still held by the core after the caller let go.
    EXPECT_STREQ(JSON_getString(g_VornCore.config, "name", "", nullptr), "KPX01");
}

// ---- the "Core" session's methods -----------------------------------------------------------

namespace {

// Stands in for the session layer: it builds a message as if it had been received and calls the
// handler directly. It owns the message and the parsed body and releases both in its destructor,
// so an object of this type must not be copied.
struct Request {
    ComMessage message;
    json_t* json = nullptr;
    Request(const char* method, const char* body, int decrypted)
    {
        ComMessage_Initialize(&message, ComMessage_Type_Request, -1);
        message.content = ComMessage_Content_JSON;
        if (method != nullptr)
            ComMessage_SetMethodString(&message, method);
        if (body != nullptr) {
            // The handler is given the message and its parsed body separately, so the body is
            // stored as text first and then read back. Without a body json stays null.
            Buffer_AddString(&message.body, body);
            json = ComMessage_ReadJSON(&message);
        }
        // Codes 1 and 3 set the AES flag, 2 and 4 the RSA flag, while 0 and 5 set neither.
        message.cryptography.AES_Decrypted = decrypted == 1 || decrypted == 3;
        message.cryptography.RSA_Decrypted = decrypted == 2 || decrypted == 4;
        // The stamp is 1 for codes 1, 2 and 5, 2 for code 4 and 0 for codes 0 and 3. Code 4 thus
        // gives a message that was decrypted but carries a stamp other than 1, and code 5 the
        // reverse: stamp 1 without decryption.
        TrustedSigner::Stamp(&message, decrypted == 1 || decrypted == 2 || decrypted == 5 ? 1 : decrypted == 4 ? 2 : 0);
    }
    ~Request()
    {
        if (json != nullptr)
            jansson_decref(json);
        ComMessage_Dispose(&message);
    }
    // The handler's result and its reply as text ("" for none).
    int Call(std::string* reply)
    {
        // The handler hands over a reference in out when it has a reply. It is turned into text
        // and released here, so callers deal with a string alone. Both a refusal without reply and
        // an empty reply text would look like "".
        json_t* out = nullptr;
        int result = VornCore_JSONMessageReceived(&g_VornCore, &message, json, &out, 0);
        *reply = out != nullptr ? Dump(out) : "";
        if (out != nullptr)
            jansson_decref(out);
        return result;
    }
};

} // namespace

TEST_F(CoreFixture, CoreMethods)
{
    textfile::Write("config.json", R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)", "name": "Hall", "location": "Roof", "rights": "r"})J");
    ReadConfig();
    // Taken before any request, to serve both as the expected reply of Read and as proof at the
    // end that nothing was altered.
    const std::string whole = Dump(g_VornCore.config);
    const char* hardware = R"J({"name": "Hall", "hardware": {"type": "a3d1e733-06cb-4741-8570-15393e262402", "revision": 0, "pro": false}, "firmware": {"version": 132304, "ota": false, "channel": "stable"}, "connection": {"cloud": false, "wifi": false}})J";
    // Discover and Hardware answer whatever the flags are. Read gives the whole configuration just
    // for codes 1 and 2, so decryption and the signer's validation are both required. A refusal is
    // -1 without a reply, while an unknown method is -1 with a text. Names are case-sensitive:
    // "read" is unknown. A permitted Write is left to later tests because it would alter the
    // stored data.
    struct Case {
        const char* method;
        // 0 plain; validated by a trusted signer and 1 AES-, 2 RSA-decrypted;
        // 3 AES-decrypted unsigned; 4 RSA-decrypted, signed by an untrusted
        // key; 5 validated but not decrypted
        int decrypted;
        int result;
        std::string reply;
    } cases[] = {
        {"Discover", 0, 0, R"J({"name": "Hall", "location": "Roof"})J"},
        {"Hardware", 0, 0, hardware},
        {"Hardware", 1, 0, hardware},
        {"Read", 1, 0, whole},
        {"Read", 2, 0, whole},
        {"Read", 0, -1, ""},
        {"Write", 0, -1, ""},
        {"Discover", 3, 0, R"J({"name": "Hall", "location": "Roof"})J"},
        {"Hardware", 4, 0, hardware},
        {"Read", 3, -1, ""},
        {"Read", 4, -1, ""},
        {"Read", 5, -1, ""},
        {"Write", 3, -1, ""},
        {"Write", 4, -1, ""},
        {"Write", 5, -1, ""},
        {"Reboot", 1, -1, "\"Unknown method\""},
        {"read", 1, -1, "\"Unknown method\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.decrypted));
        // Each request carries a new name in its body, so a Write that got through would be
        // visible in the stored configuration.
        Request r(c.method, R"J({"name": "Intruder"})J", c.decrypted);
        std::string reply;
        CaptureStdout out;
        EXPECT_EQ(r.Call(&reply), c.result);
        std::string printed = out.Stop();
        EXPECT_EQ(reply, c.reply);
        // The handler prints method and body before it decides, so the line must appear for
        // refused requests too.
        EXPECT_NE(printed.find(std::string("VornCore_JSONMessageReceived(") + c.method + "): {\"name\": \"Intruder\"}"),
                  std::string::npos)
            << printed;
    }
    // Nothing above changed the stored configuration.
    EXPECT_EQ(Dump(g_VornCore.config), whole);
    EXPECT_EQ(textfile::Read("config.json").find("Intruder"), std::string::npos);
}

TEST_F(CoreFixture, DiscoverAndHardwareDefaults)
{
    // The file lacks a name, and its location is an object where Discover wants a text.
    textfile::Write("config.json", R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)", "rights": "r", "location": {"lat": 1}, "firmware": {"channel": "beta"}})J");
    ReadConfig();
    std::string reply;
    Request discover("Discover", "{}", 0);
    EXPECT_EQ(discover.Call(&reply), 0);
    // A location of the wrong type gives an empty text and not the object. The name falls back to
    // "No name" here but to "Vorn Device" in the Hardware reply, so the two defaults are separate.
    EXPECT_EQ(reply, R"J({"name": "No name", "location": ""})J");
    Request hardware("Hardware", "{}", 0);
    EXPECT_EQ(hardware.Call(&reply), 0);
    EXPECT_NE(reply.find(R"J("name": "Vorn Device")J"), std::string::npos) << reply;
    // The channel comes from the configuration when it is set there; CoreMethods shows "stable"
    // for a file without it.
    EXPECT_NE(reply.find(R"J("channel": "beta")J"), std::string::npos) << reply;
}

TEST_F(CoreFixture, MethodThatIsNoTextGetsNoReply)
{
    ReadConfig();
    // Code 1 meets the conditions for Read and Write, so the refusal has to come from the method
    // being a number and not from missing decryption.
    Request r(nullptr, "{}", 1);
    ComValue_SetUInt8(&r.message.method, 1);
    std::string reply;
    EXPECT_EQ(r.Call(&reply), -1);
    EXPECT_EQ(reply, "");
    json_t* out = nullptr;
    // Null pointers for record, message and body must end in the same -1, with out left untouched.
    EXPECT_EQ(VornCore_JSONMessageReceived(nullptr, nullptr, nullptr, &out, 0), -1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(CoreFixture, WriteOfATimeZone)
{
    ReadConfig();
    // Starts from a known zone that differs from the one in the request, so a Write that fails to
    // apply it can't pass by chance.
    setenv("TZ", "UTC0", 1);
    Request r("Write", R"J({"timezone": {"TZ": "EST5EDT,M3.2.0,M11.1.0"}, "name": "Cellar"})J", 1);
    std::string reply;
    CaptureStdout out;
    EXPECT_EQ(r.Call(&reply), 0);
    std::string printed = out.Stop();
    EXPECT_STREQ(getenv("TZ"), "EST5EDT,M3.2.0,M11.1.0");
    // The flag tells the cycle that a zone is in place. If it stayed 0, the next VornCore_Work
    // would set the zone once more.
    EXPECT_EQ(g_VornCore.timezoneSet, 1);
    // A successful Write replies with the complete configuration after the merge and not just with
    // the changed keys.
    EXPECT_EQ(reply, Dump(g_VornCore.config));
    EXPECT_NE(reply.find(R"J("timezone": {"TZ": "EST5EDT,M3.2.0,M11.1.0"})J"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"J("name": "Cellar")J"), std::string::npos);
    std::string text = textfile::Read("config.json");
    EXPECT_NE(text.find("\"timezone\": {\n  \"TZ\": \"EST5EDT,M3.2.0,M11.1.0\"\n }"), std::string::npos) << text;
    EXPECT_NE(printed.find("New: {"), std::string::npos);
    // Local time follows at once: 2024-01-03 12:00 UTC is 07:00 in New York.
    time_t t = 1704283200;
    struct tm parts;
    // EST5EDT is five hours behind UTC, and in January the summer rule from March to November
    // doesn't apply, so 12 - 5 = 7. POSIX does not oblige localtime_r to look at TZ again, so
    // changing the variable alone might not be enough for this hour.
    localtime_r(&t, &parts);
    EXPECT_EQ(parts.tm_hour, 7);
}

TEST_F(CoreFixture, WriteAppliesOnlyABoundedTextTimeZone)
{
    ReadConfig();
    // Valid JSON text, but longer than the setter takes as a zone.
    std::string longZone(200, 'A');
    // Each Write succeeds with 0: the value is stored as it is, and only its use as a time zone is
    // refused. That is why the cycle has to check the stored value again, which the end of this
    // test covers.
    struct Case {
        std::string body;
        int result;
    } cases[] = {
        {R"J({"timezone": {"TZ": ")J" + longZone + R"J("}})J", 0},
        {R"J({"timezone": {"TZ": 3}})J", 0},
        {R"J({"timezone": {"TZ": ""}})J", 0},
        {R"J({"timezone": "UTC0"})J", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Set anew for each case, so a zone that slipped through in one round can't hide behind or
        // spoil the next.
        setenv("TZ", "UTC0", 1);
        Request r("Write", c.body.c_str(), 1);
        // Makes sure the body was parsed. Otherwise the zone would stay unchanged merely because
        // the handler got no JSON.
        ASSERT_NE(r.json, nullptr);
        std::string reply;
        CaptureStdout out;
        EXPECT_EQ(r.Call(&reply), c.result);
        out.Stop();
        EXPECT_STREQ(getenv("TZ"), "UTC0");
    }
    // A text with a NUL inside is not the text it seems.
    CaptureStdout quiet;
    // The length reaches past the NUL at index 3, so a reader of C strings would see just "CET"
    // while the length says 17. The setter compares the two views and refuses; the same zone with
    // its real length of 3 is accepted.
    EXPECT_EQ(VornCore_SetTimezone("CET\0:/etc/passwd", 17), -1);
    EXPECT_EQ(VornCore_SetTimezone("CET", 3), 0);
    quiet.Stop();
    EXPECT_STREQ(getenv("TZ"), "CET");

    // The first cycle of a later start does not take the stored long text either.
    json_t* update = jansson_loads((R"J({"timezone": {"TZ": ")J" + longZone + R"J("}})J").c_str(), 0, nullptr);
    ASSERT_EQ(VornCore_UpdateConfig(update), 0);
    jansson_decref(update);
    // Imitates a later start, which has the long text in its configuration but no zone set yet. TZ
    // still holds "CET" here, so the default checked below must have been set by the cycle.
    g_VornCore.timezoneSet = 0;
    CaptureStdout out;
    VornCore_Work();
    std::string printed = out.Stop();
    EXPECT_STREQ(getenv("TZ"), VORNCORE_DEFAULT_TIMEZONE);
    EXPECT_NE(printed.find("Setting timezone to " VORNCORE_DEFAULT_TIMEZONE), std::string::npos);
}

TEST_F(CoreFixture, WriteThatCannotBeSavedReportsIt)
{
    ReadConfig();
    std::string before = textfile::Read("config.json");
    // This time the fault is at the sync, which for the file on disk must have the same outcome as
    // a failed rename: the old content stays.
    File_SetFaultHook([](FileFault point, const char*) { return point == FILE_FAULT_SYNC ? 1 : 0; });
    Request r("Write", R"J({"name": "Lost"})J", 1);
    std::string reply;
    CaptureStdout out;
    int result = r.Call(&reply);
    std::string printed = out.Stop();
    File_SetFaultHook(nullptr);
    // The save's -2 is passed on as the handler's result and the reply names the failed step, so
    // the sender learns that the change was not stored.
    EXPECT_EQ(result, -2);
    EXPECT_EQ(reply, "\"VornCore_WriteConfig failed\"");
    EXPECT_NE(printed.find("VornCore_UpdateConfig: -2"), std::string::npos);
    EXPECT_EQ(textfile::Read("config.json"), before);
}

// ---- the cycle: time zone, OTA check, reboot countdown ------------------------------------------

class CoreCycle : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        // The clock is set before it is installed, so no reading through it sees an earlier value.
        // The tests then move time by hand, which makes the intervals exact.
        FakeClock::monoMS = 5000000;
        FakeClock::Install();
    }
    void TearDown() override
    {
        // Undoes the set-up in reverse: the real clock is back before the base fixture releases
        // the configuration.
        FakeClock::Remove();
        CoreFixture::TearDown();
    }
};

TEST_F(CoreCycle, FirstCycleSetsTheConfiguredTimeZoneOnce)
{
    // A missing zone and one that is no text are treated alike: both lead to the default.
    struct Case {
        const char* file;
        const char* tz;
    } cases[] = {
        {R"J({"timezone": {"TZ": "UTC0"}})J", "UTC0"},
        {R"J({"name": "x"})J", VORNCORE_DEFAULT_TIMEZONE},
        {R"J({"timezone": {"TZ": 5}})J", VORNCORE_DEFAULT_TIMEZONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Fresh(kMac);
        textfile::Write("config.json", c.file);
        ReadConfig();
        // A zone that occurs in no case, so the check fails if the cycle leaves TZ alone.
        setenv("TZ", "JST-9", 1);
        CaptureStdout out;
        VornCore_Work();
        // The second cycle must do nothing about the zone; the count of one printed line below
        // depends on it.
        VornCore_Work();
        std::string printed = out.Stop();
        EXPECT_STREQ(getenv("TZ"), c.tz);
        EXPECT_EQ(g_VornCore.timezoneSet, 1);
        EXPECT_EQ(Count(printed, std::string("Setting timezone to ") + c.tz + "\r\n\r\n"), 1u) << printed;
    }
}

TEST_F(CoreCycle, OTACheckOnce30SecondsAfterStart)
{
    ReadConfig();
    // Fresh left this field at zero, since VornCore_Init did not run here, so the test sets the
    // due time itself.
    g_VornCore.firstOTACheck = FakeClock::monoMS + VORNCORE_OTA_CHECK_DELAY_MS;
    // Works first and moves the clock afterwards, so step i runs at 100 * i ms. The 300 steps
    // cover 0 to 29,900 ms, and the next run begins at exactly 30,000 ms, where the check is due.
    auto run = [](int steps) { // steps of 100 ms
        CaptureStdout out;
        for (int i = 0; i < steps; i++) {
            VornCore_Work();
            FakeClock::monoMS += 100;
        }
        return out.Stop();
    };
    std::string before = run(300); // up to 29.9 s
    std::string after = run(100);
    EXPECT_EQ(Count(before, "Checking for OTA updates..."), 0u);
    // This run goes on for 99 more steps after the check became due, which shows that otaCheckDone
    // keeps it from being repeated.
    EXPECT_EQ(Count(after, "Checking for OTA updates..."), 1u);
    EXPECT_EQ(Count(after, "VornCore_UpdateCloudClientData"), 1u);
    EXPECT_EQ(g_VornCore.otaCheckDone, 1);
}

TEST_F(CoreCycle, RebootCountdownPrintsAtMostOncePerSecond)
{
    ReadConfig();
    VornCore_Work(); // the first cycle's time zone
    const uint64_t start = FakeClock::monoMS;
    // The first argument is a delay; the record stores it as an absolute time on the monotonic
    // clock.
    VornCore_Reboot(3500, VORNCORE_REBOOT_FIRST_START);
    EXPECT_EQ(g_VornCore.rebootDeadline, start + 3500);
    CaptureStdout out;
    uint64_t setAt = 0;
    // Cycles every 50 ms, far more often than the countdown may print. The condition on setAt
    // keeps the first time at which rebootNow was seen.
    for (uint64_t t = 0; t <= 4000; t += 50) {
        FakeClock::monoMS = start + t;
        VornCore_Work();
        if (g_VornCore.rebootNow && setAt == 0)
            setAt = t;
    }
    std::string printed = out.Stop();
    EXPECT_EQ(setAt, 3500u);
    // Lines are due at 0, 1000, 2000 and 3000 ms, with 3500, 2500, 1500 and 500 ms left. The next
    // would fall at 4000 ms, but the deadline at 3500 ms comes first.
    EXPECT_EQ(Count(printed, "Rebooting in "), 4u) << printed;
    EXPECT_NE(printed.find("Rebooting in 3500 ms (reason: 2)..."), std::string::npos);
    EXPECT_NE(printed.find("Rebooting in 500 ms (reason: 2)..."), std::string::npos);

    // A later call replaces the deadline; cycles many times a millisecond
    // still print once per second.
    g_VornCore.rebootNow = 0;
    VornCore_Reboot(4000, VORNCORE_REBOOT_PROGRAM_REPLACED);
    CaptureStdout again;
    for (int i = 0; i < 1000; i++) {
        // The clock moves 1 ms in every tenth cycle, so 1000 cycles last 100 ms. That leaves room
        // for a single line and keeps the new deadline of 4000 ms far away.
        FakeClock::monoMS += (i % 10 == 0) ? 1 : 0;
        VornCore_Work();
    }
    printed = again.Stop();
    EXPECT_EQ(Count(printed, "Rebooting in "), 1u) << printed;
    EXPECT_NE(printed.find("(reason: 3)"), std::string::npos);
    EXPECT_EQ(g_VornCore.rebootNow, 0);
}

// ---- start and stop -----------------------------------------------------------------------------

TEST(VornCoreStart, FirstStartInAnEmptyFolder)
{
    // Uses no fixture, because VornCore_Init has to build the record and the folders itself.
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    CaptureStdout out;
    EXPECT_EQ(VornCore_Init(kMac), 0);
    std::string printed = out.Stop();
    // The number in brackets is the version in one integer: 2 * 65536 + 4 * 256 + 208 = 132304.
    EXPECT_NE(printed.find("Initializing VornCore v2.4.208 (132304)"), std::string::npos);
    EXPECT_STREQ(g_VornCore.idText, kMacId);
    EXPECT_STREQ(File_GetDeviceIdentifier(), kMacId);
    // A start counts as the first when it had to make the "certs" folder. It then schedules a
    // reboot, whose reason and deadline are checked next.
    EXPECT_EQ(g_VornCore.firstStart, 1);
    EXPECT_EQ(g_VornCore.rebootReason, VORNCORE_REBOOT_FIRST_START);
    EXPECT_NE(g_VornCore.rebootDeadline, 0u);
    EXPECT_TRUE(Exists("tmp"));
    EXPECT_TRUE(Exists("certs"));
    std::string text = textfile::Read("config.json");
    EXPECT_EQ(text, DefaultText(NetworkOf(text)));
    std::string log = textfile::Read("vorn.log");
    // regex_match has to cover the whole text, so the log must consist of exactly this line, ended
    // by CR and LF.
    EXPECT_TRUE(std::regex_match(log, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - Initializing VornCore "
                                                 "v2\\.4\\.208 \\(132304\\)\r\n")))
        << log;
    VornCore_Dispose();
    EXPECT_EQ(g_VornCore.config, nullptr);

    // The start after the restart is no first start.
    CaptureStdout second;
    VornCore_Init(kMac);
    second.Stop();
    EXPECT_EQ(g_VornCore.firstStart, 0);
    // With "certs" already there no reboot is planned; otherwise the unit would restart after each
    // start.
    EXPECT_EQ(g_VornCore.rebootDeadline, 0u);
    EXPECT_EQ(textfile::Read("config.json"), text);
    VornCore_Dispose();
}

// The figure includes "." and ".." and the descriptor opened for the listing itself. These are the
// same in each call, so only the difference between two counts means anything. Without
// /proc/self/fd the result is 0.
int OpenDescriptorCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Blocks allocated and not yet freed, from the running totals. Like the descriptor count it is
// meant for comparing two moments.
int32_t OutstandingBlocks()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return c->totalAllocCalls - c->totalFreeCalls;
}

// The network clients start on their endpoints (with the ports given there)
// and the shut-down leaves no task, descriptor or allocation of theirs.
TEST(VornCoreStart, NetworkClientsStartOnTheirEndpointsAndLeaveNothingBehind)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // Each entry is a host with a port. The DNS entry is an address and the NTP entry a host name,
    // so both forms are covered.
    textfile::Write("endpoints.json", "{\"dns\": \"127.0.0.1:5353\", \"ntp\": \"localhost:1123\"}");
    Folder_Create("certs"); // no first start
    CaptureStdout warm;
    VornCore_Init(kMac); // first run: keys and config made, one-time allocations done
    VornCore_Dispose();
    warm.Stop();
    // The baselines are taken after one full start and stop. Taken earlier, they would count the
    // allocations that are made once and kept as leaks of the second run.
    int descriptors = OpenDescriptorCount();
    int32_t blocks = OutstandingBlocks();

    CaptureStdout out;
    VornCore_Init(kMac);
    std::string printed = out.Stop();
    EXPECT_NE(printed.find("Vorn_DNSClient_Initialize(127.0.0.1, port 5353): 0"), std::string::npos) << printed;
    EXPECT_NE(printed.find("NTPClient_InitializeGlobal: 0 (server localhost, port 1123)"), std::string::npos);
    ASSERT_NE(g_Vorn_DNSClient, nullptr);
    EXPECT_EQ(g_Vorn_DNSClient->port, 5353);
    // The address as a number in host order: 0x7F is 127, followed by 0, 0 and 1.
    EXPECT_EQ(g_Vorn_DNSClient->resolver, 0x7F000001u);
    ASSERT_NE(g_NTPClient, nullptr);
    EXPECT_EQ(g_NTPClient->task, nullptr); // no request: no task
    // The resolver socket, and the wake-up pair of the pump's multi handle
    // in builds with libcurl.
    EXPECT_EQ(OpenDescriptorCount(), descriptors + 1 + (g_CurlGlobal.ready ? 2 : 0));
    // Leaves a query pending in the resolver, so that the shut-down has an entry to dispose of.
    // The printed line checked below names it.
    uint32_t address = 0;
    EXPECT_EQ(Vorn_DNSClient_Resolve("cloud.test", &address, SystemMonotonicMS(NULL)), 1); // to 127.0.0.1:5353
    // An HTTP request still running at shut-down ends without its callback.
    SimpleHTTPClient_Config request = {};
    snprintf(request.url, sizeof(request.url), "http://127.0.0.1:9/never");
    ASSERT_EQ(SimpleHTTPClient_GET(&request), 0);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 1);

    CaptureStdout quiet;
    VornCore_Dispose();
    std::string disposed = quiet.Stop();
    EXPECT_NE(disposed.find("Vorn_DNSClient dispose entry \"cloud.test\""), std::string::npos);
    EXPECT_EQ(g_Vorn_DNSClient, nullptr);
    EXPECT_EQ(g_NTPClient, nullptr);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    // Clients stop asynchronous work through tasks, so an empty task list, next to the null
    // pointers above, shows that none of it can run after the shut-down.
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(OutstandingBlocks(), blocks);
}

// Returns the permission bits including set-id and sticky. A missing file gives 0, so comparing
// with 0 also tells whether the file exists.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The unit's stored pair unlocks with its passphrase file and signs what
// its public file verifies.
void ExpectUsableDeviceKeys()
{
    // An ASSERT that fails here ends just this helper; the calling test goes on and is marked as
    // failed.
    ComPrivateKey* priv = NULL;
    ComPublicKey* pub = NULL;
    CaptureStdout quiet;
    ASSERT_EQ(ComPrivateKey_InitializePtr(kMacId, &priv), 1);
    ASSERT_EQ(ComPublicKey_InitializePtr(kMacId, &pub), 1);
    EXPECT_TRUE(ComPrivateKey_IsLocked(priv));
    EXPECT_EQ(priv->keySize, ComKey_Size_1024);
    // The key was found locked, so it can't sign until it is unlocked. No passphrase is passed,
    // which leaves the stored passphrase file as its source.
    ComKey* usable = ComPrivateKey_SoftUnlock(priv, NULL);
    quiet.Stop();
    ASSERT_NE(usable, nullptr);
    const uint8_t data[] = "core";
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    // Holds the size of the buffer going in and the length of the signature coming out, which the
    // verification then uses.
    uint32_t length = sizeof(signature);
    ASSERT_EQ(ComKey_CreateSignature(usable, data, sizeof(data), signature, &length), 0);
    EXPECT_EQ(ComKey_VerifySignature(pub->key, data, sizeof(data), signature, length), 0);
    EXPECT_STREQ(pub->mail, "");
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
}

TEST(VornCoreStart, FirstStartMakesTheDeviceKeysAndTheNextStartKeepsThem)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string pwd = std::string(kMacId) + ".pwd";
    const std::string priv = std::string("certs/") + kMacId + ".private";
    const std::string pub = std::string("certs/") + kMacId + ".public";
    // With no mask in force, the modes checked below are the ones the files were created with.
    // Under a common mask such as 077, a file created too openly would pass unnoticed. The old
    // mask is restored once the core has stopped.
    mode_t old = umask(0);
    CaptureStdout out;
    VornCore_Init(kMac);
    std::string printed = out.Stop();
    VornCore_Dispose();
    umask(old);

    std::string passphrase = textfile::Read(pwd);
    ASSERT_EQ(passphrase.size(), 64u);
    for (char c : passphrase)
        EXPECT_NE(strchr(ComPrivateKey_CharacterSet, c), nullptr) << c;
    EXPECT_EQ(ModeOf(pwd), 0600u);
    EXPECT_EQ(ModeOf(priv), 0600u);
    // The public file needs no particular mode; this merely proves that it exists.
    EXPECT_NE(ModeOf(pub), 0u);
    // A result of 0 means that no stored key was found, which is what makes this start create a
    // pair. The second start prints 1 and must not write a key.
    EXPECT_NE(printed.find("ComPrivateKey_InitializePtr(" + std::string(kMacId) + "): 0"), std::string::npos);
    EXPECT_NE(printed.find("lock_type: AES_256_CBC"), std::string::npos);
    // The passphrase must appear neither in the output nor in the log. The size check above
    // matters here, since searching for an empty text would always succeed at position 0.
    EXPECT_EQ(printed.find(passphrase), std::string::npos);
    EXPECT_EQ(textfile::Read("vorn.log").find(passphrase), std::string::npos);
    ExpectUsableDeviceKeys();

    const std::string privBytes = textfile::Read(priv), pubBytes = textfile::Read(pub);
    CaptureStdout second;
    VornCore_Init(kMac);
    printed = second.Stop();
    VornCore_Dispose();
    EXPECT_NE(printed.find("ComPrivateKey_InitializePtr(" + std::string(kMacId) + "): 1"), std::string::npos);
    EXPECT_EQ(printed.find("Writing private key"), std::string::npos);
    EXPECT_EQ(textfile::Read(priv), privBytes);
    EXPECT_EQ(textfile::Read(pub), pubBytes);
    EXPECT_EQ(textfile::Read(pwd), passphrase);

    // Asked again with the key stored, nothing changes, and a lost
    // passphrase file is not replaced by one that would not fit the key.
    unlink(pwd.c_str());
    CaptureStdout third;
    EXPECT_EQ(VornCore_GenerateKeys(), -2);
    printed = third.Stop();
    EXPECT_NE(printed.find("Private key already exists for ID: " + std::string(kMacId)), std::string::npos);
    EXPECT_FALSE(Exists(pwd.c_str()));
    EXPECT_EQ(textfile::Read(priv), privBytes);
}

// A private key file that does not load keeps its bytes as ".bad"; the new
// pair reuses the passphrase file and replaces the orphaned public key.
TEST(VornCoreStart, AnUnreadablePrivateKeyIsKeptAsBadBeforeANewPair)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string pwd = std::string(kMacId) + ".pwd";
    const std::string priv = std::string("certs/") + kMacId + ".private";
    const std::string pub = std::string("certs/") + kMacId + ".public";
    CaptureStdout first;
    VornCore_Init(kMac);
    VornCore_Dispose();
    first.Stop();
    std::string passphrase = textfile::Read(pwd);
    std::string cut = textfile::Read(priv);
    // Half of a real key file, as an interrupted write might leave it.
    cut.resize(cut.size() / 2);
    textfile::Write(priv, cut);
    std::string oldPublic = textfile::Read(pub);

    CaptureStdout second;
    VornCore_Init(kMac);
    std::string printed = second.Stop();
    VornCore_Dispose();
    EXPECT_EQ(textfile::Read(priv + ".bad"), cut);
    // The old public key no longer has a private counterpart, so it moves aside together with the
    // damaged file and the new pair takes both names.
    EXPECT_EQ(textfile::Read(pub + ".bad"), oldPublic);
    EXPECT_NE(printed.find("Using existing password from file: " + pwd), std::string::npos);
    EXPECT_EQ(textfile::Read(pwd), passphrase);
    EXPECT_NE(textfile::Read(pub), oldPublic);
    EXPECT_EQ(printed.find(passphrase), std::string::npos);
    // The new pair has to work with the old passphrase file, which was read again and not
    // replaced.
    ExpectUsableDeviceKeys();
}

TEST(VornCoreStart, NoFirstStartWhenCertsCannotBeMade)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // A plain file under that name makes it impossible to create the folder.
    textfile::Write("certs", "a file in the way");
    CaptureStdout out;
    VornCore_Init(nullptr);
    std::string printed = out.Stop();
    // A first start ends in a planned reboot. If a failed creation counted as one, the unit would
    // restart again and again for as long as the file is in the way.
    EXPECT_EQ(g_VornCore.firstStart, 0);
    EXPECT_EQ(g_VornCore.rebootDeadline, 0u);
    EXPECT_NE(printed.find("\"certs\" could not be created"), std::string::npos);
    EXPECT_STREQ(g_VornCore.idText, "a3d1e733-0000-0000-0000-15393e262402");
    VornCore_Dispose();
}

// ---- log, files, small operations ------------------------------------------------------------------

TEST_F(CoreFixture, LogLines)
{
    // Seven and a half seconds after 12:00:00 UTC; the expected line shows :07, so the fraction is
    // dropped and not rounded. The expected text is in UTC, whatever zone an earlier test left in
    // TZ.
    FakeClock::wallMS = 1704283207500ull;
    FakeClock::Install();
    // An argument in the shared text buffer is printed as it was, and what
    // the caller keeps there survives the call.
    snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s", "shared text");
    VornCore_Log("value %s %d", g_StringBuffer, 7);
    EXPECT_STREQ(g_StringBuffer, "shared text");
    std::string longText(5000, 'x');
    VornCore_Log("%s", longText.c_str());
    FakeClock::Remove();

    std::string log = textfile::Read("vorn.log");
    const std::string first = "2024-01-03 12:00:07 - value shared text 7\r\n";
    // Has to be an ASSERT: substr below throws when the log is shorter than its first line.
    ASSERT_EQ(log.substr(0, first.size()), first);
    std::string second = log.substr(first.size());
    // 22 characters for date, time and " - ", 4000 for the message and 2 for the line end make
    // 4024. The cut applies to the message only, so a long line still ends properly and the next
    // one starts on its own line.
    EXPECT_EQ(second.size(), 22u + 4000u + 2u); // the message cut to 4000 characters
    EXPECT_EQ(second.substr(0, 22), "2024-01-03 12:00:07 - ");
    EXPECT_EQ(second.substr(second.size() - 4), "xx\r\n");
}

TEST_F(CoreFixture, WriteStringToPath)
{
    // The last argument chooses between adding to the file, which also creates it, and replacing
    // its content with 0. Missing folders are not created, hence the -1 at the end.
    EXPECT_EQ(File_WriteStringToPath("f.txt", "one", 1), 0);
    EXPECT_EQ(File_WriteStringToPath("f.txt", "two", 1), 0);
    EXPECT_EQ(textfile::Read("f.txt"), "onetwo");
    EXPECT_EQ(File_WriteStringToPath("f.txt", "three", 0), 0);
    EXPECT_EQ(textfile::Read("f.txt"), "three");
    EXPECT_EQ(File_WriteStringToPath("no/such/folder/f.txt", "x", 1), -1);
}

TEST(VornCoreSmall, ButtonSlot)
{
    // Just the addresses matter: the slot stores a handle and compares it.
    int a = 0, b = 0;
    g_VornCore.button = nullptr;
    // The steps build on each other, so their order counts. A null handle gives -1. Everything
    // that doesn't fit the slot's state gives -2: releasing from an empty slot, registering while
    // it is taken, even by the same handle, and releasing a handle that is not the one held.
    struct Step {
        int (*op)(void*);
        void* handle;
        int result;
    } steps[] = {
        {VornCore_RegisterButton, nullptr, -1}, {VornCore_UnregisterButton, &a, -2},
        {VornCore_RegisterButton, &a, 0},       {VornCore_RegisterButton, &b, -2},
        {VornCore_RegisterButton, &a, -2},      {VornCore_UnregisterButton, &b, -2},
        {VornCore_UnregisterButton, nullptr, -1}, {VornCore_UnregisterButton, &a, 0},
        {VornCore_RegisterButton, &b, 0},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.op(s.handle), s.result);
    EXPECT_EQ(g_VornCore.button, &b);
    // The slot points at a local variable, which must not stay in the global record after this
    // test.
    g_VornCore.button = nullptr;
}

TEST_F(CoreFixture, SpawnWithoutCoreSessionFailsCleanly)
{
    ComValue channel;
    ComValue_SetString(&channel, "Services", 0);
    // Deliberately starts as some non-null pointer, so the null seen at the end has to have been
    // stored by the call. The test never follows it.
    wComSession* session = reinterpret_cast<wComSession*>(&channel);
    CaptureStdout out;
    // Fresh zeroed the record, so there is no core session from which another could be made.
    EXPECT_EQ(VornCore_SpawnSession(&channel, "ad12608c-d1be-4e02-bdfc-3ba71151f3c6", &session),
              VORNCORE_SPAWN_NO_SESSION);
    EXPECT_NE(out.Stop().find("VornCore_SpawnSession(STRING(Services)): no core session"), std::string::npos);
    EXPECT_EQ(session, nullptr);
}

TEST_F(CoreFixture, CentralDataFromTheConfiguration)
{
    textfile::Write("config.json", R"J({"id": "a3d1e733-0000-0000-0000-0242ac110002", "network": "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)", "name": "Hall", "location": {"lat": 59.5}, "rights": "r", "mail": "m@x"})J");
    ReadConfig();
    json_t* data = jansson_object();
    // Preset to show what a fill does to an existing entry: the configuration has a location, so
    // this text must be replaced.
    jansson_object_set_new(data, "location", jansson_string("kept when the config has none"));
    ASSERT_EQ(VornCore_FillCentralData(data), 0);
    EXPECT_STREQ(JSON_getString(data, "network", "", nullptr), "UUID(0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b)");
    EXPECT_STREQ(JSON_getString(data, "name", "", nullptr), "Hall");
    EXPECT_STREQ(JSON_getString(data, "mail", "", nullptr), "m@x");
    EXPECT_STREQ(JSON_getString(data, "rights", "", nullptr), "r");
    EXPECT_EQ(JSON_getInt(data, "firmware", 0, nullptr), 132304);
    // The fallback of -1 differs from the expected 0, so the check also proves that the key is
    // present.
    EXPECT_EQ(JSON_getInt(data, "publicIP", -1, nullptr), 0);
    EXPECT_DOUBLE_EQ(JSON_getDouble(data, "location/lat", 0, nullptr), 59.5);
    // A copy: changing the central data leaves the configuration alone.
    jansson_object_set_new(JSON_getObject(data, "location"), "lat", jansson_integer(0));
    EXPECT_DOUBLE_EQ(JSON_getDouble(g_VornCore.config, "location/lat", 0, nullptr), 59.5);
    char ips[1024];
    // The addresses depend on the machine, so the result decides which branch is checked: with at
    // least one the entry must equal the collected text, with none the key must be missing
    // altogether.
    int count = VornCore_CollectLocalIPs(ips, sizeof(ips));
    json_t* local = jansson_object_get(data, "localIPs");
    if (count > 0) {
        ASSERT_NE(local, nullptr);
        EXPECT_STREQ(jansson_string_value(local), ips);
        EXPECT_EQ(std::string(ips).find("127.0.0.1"), std::string::npos);
    } else {
        EXPECT_EQ(local, nullptr);
    }
    jansson_decref(data);

    json_t* none = jansson_array();
    // An array can't take named entries and is refused.
    EXPECT_EQ(VornCore_FillCentralData(none), -1);
    jansson_decref(none);
}

TEST(VornCoreSmall, LocalAddressesThatDoNotFitAreLeftOut)
{
    char big[1024];
    int count = VornCore_CollectLocalIPs(big, sizeof(big));
    // On such a machine the checks below would pass without having tested anything, so the test is
    // skipped instead.
    if (count == 0)
        GTEST_SKIP() << "no IPv4 address besides loopback";
    char tiny[4];
    EXPECT_EQ(VornCore_CollectLocalIPs(tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "");
}

TEST(VornCoreSmall, LeakMonitorNotificationLine)
{
    // Zeroed, so task is null in the first call and must be printed as the word NULL; the second
    // call gives it a name.
    LeakMonitorNotification n = {};
    n.severity = 40;
    n.outstanding = 12;
    n.rate = 1.5f;
    n.secondsToExhaustion = 655360;
    CaptureStdout out;
    VornCore_LeakMonitorCallback(&n);
    n.task = "Apps";
    VornCore_LeakMonitorCallback(&n);
    std::string printed = out.Stop();
    EXPECT_NE(printed.find("LeakMonitor Notification: severity=40, outstanding=12, bytes/sec=1.50, "
                           "est_time_to_oom=655360 sec, task=NULL\r\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("task=Apps\r\n"), std::string::npos);
}

TEST(VornCoreSmall, FactoryResetRemovesNothing)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    textfile::Write("keep.txt", "x");
    CaptureStdout out;
    EXPECT_EQ(VormCore_FactoryReset(), 0);
    out.Stop();
    EXPECT_TRUE(Exists("keep.txt"));
    VornCore_Shutdown();
    EXPECT_EQ(g_VornCore.shutdown, 1);
    // The record is shared by the whole process, so a flag left at 1 would reach the tests that
    // follow.
    g_VornCore.shutdown = 0;
}

// ---- the core's sessions through real messages ------------------------------------------------

#include "apps/Apps.h"
#include "support/BytePipe.h"
#include "wcom/Bridge.h"
#include "wcom/BridgeHandler.h"
#include "wcom/BridgeInterface.h"
#include "wcom/DataLink.h"
#include "wcom/wComDevice.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComTransport.h"

namespace {

// The started core with a test port on MainBus whose network layer sits on
// a byte pipe, and a peer stack (link, network, transport, a device) on the
// other end that sends JSON requests to the unit.
class CoreOverTheWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        FakeClock::Install();
        // Set to now_, the counter that Run continues from, so the clock and the times passed to
        // the layers agree from the first step.
        FakeClock::monoMS = now_;
        CaptureStdout quiet;
        ASSERT_EQ(VornCore_Init(kMac), 0);
        ASSERT_NE(g_BusHandler, nullptr);
        ASSERT_NE(g_VornCore.coreSession, nullptr);
        ASSERT_EQ(Bridge_CreateInterface(g_BusHandler->mainBus, "Test", 0, &port_), 0);
        // The unit's side of the pipe: link and network under the port.
        DataLink_Initialize(&unitLink_);
        DataLinkCarrier ca = pipe_.a.Carrier(false);
        DataLink_Setup(&unitLink_, &ca);
        wComNetwork_Initialize(&unitNet_);
        // In both stacks a layer's funcOut points to the layer above, with one function to fetch
        // the next outgoing message and one to pass up a received one. On the unit's side the
        // chain is link, network, port, so what arrives on the pipe ends up on the main bus.
        unitLink_.funcOut = {0, &unitNet_, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        unitNet_.funcIn = {0, nullptr, DataLink_GetMaxSize};
        unitNet_.funcOut = {0, port_, BridgeInterface_NextMessageFn, BridgeInterface_MessageReceivedFn, nullptr};
        // The size limit is asked for in the other direction: the port asks the network layer, and
        // the network layer asks the link.
        port_->lower = {0, &unitNet_, wComNetwork_GetMaxSizeFn};
        // The peer.
        DataLink_Initialize(&peerLink_);
        DataLinkCarrier cb = pipe_.b.Carrier(false);
        DataLink_Setup(&peerLink_, &cb);
        wComNetwork_Initialize(&peerNet_);
        wComTransport_Initialize(&peerTransport_);
        peerLink_.funcOut = {0, &peerNet_, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        peerNet_.funcIn = {0, nullptr, DataLink_GetMaxSize};
        // The peer has a transport on top where the unit has the port, since it sends requests of
        // its own and has to match the responses to them.
        peerNet_.funcOut = {0, &peerTransport_, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
        peerTransport_.funcIn = {0, &peerNet_, wComNetwork_GetMaxSizeFn};
        ComValue peerAddress;
        ComValue_SetUInt8(&peerAddress, 42);
        ASSERT_EQ(wComTransport_CreateDevice(&peerTransport_, &peerAddress, nullptr, &peer_), 0);
    }
    void TearDown() override
    {
        CaptureStdout quiet;
        // The peer's transport goes first, while the layers it is connected to still exist, and
        // the core goes after both links. The fake clock is removed last because the disposals may
        // still read the time.
        wComTransport_Dispose(&peerTransport_);
        DataLink_Dispose(&peerLink_);
        DataLink_Dispose(&unitLink_);
        VornCore_Dispose();
        FakeClock::Remove();
    }
    // Moves both sides forward one millisecond at a time. In each step the unit's link and bus
    // work before the peer's link and transport. Since now_ is kept between calls, time never runs
    // backwards from one request to the next.
    void Run(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; i++) {
            now_++;
            FakeClock::monoMS = now_;
            DataLink_Work(&unitLink_, now_);
            BridgeHandler_Work(now_);
            DataLink_Work(&peerLink_, now_);
            wComTransport_Work(&peerTransport_, now_);
        }
    }
    struct Answer {
        std::string body;
        int responses = 0;
        // Receives the events of the sent message, with owner pointing to the Answer. Other events
        // than a response are ignored, so a request that goes unanswered leaves responses at 0 and
        // the body empty.
        static int On(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t)
        {
            Answer* a = static_cast<Answer*>(owner);
            if (event == ComMessage_Event_RESPONSE) {
                a->responses++;
                // Copied by length and not as a C string, so the terminator sent with the body
                // stays part of it.
                a->body.assign((const char*)other->body.m_ReadPtr, other->body.m_Unread);
            }
            return 0;
        }
    };
    // A JSON Request to the unit on function "Core" and the channel; the
    // answer's body and what the unit printed meanwhile.
    Answer Ask(const ComValue* channel, const char* method, const char* json, uint8_t cryptoBits = 0,
               std::string* log = nullptr)
    {
        // The callback keeps a pointer to this local object, so the message must be finished
        // before Ask returns.
        Answer answer;
        ComMessage* m = nullptr;
        EXPECT_EQ(wComDevice_CreateMessage(peer_, ComMessage_Type_Request, -1, &m), 0);
        ComID_ToComValue(&g_VornCore.id, &m->dst);
        ComValue_SetString(&m->function, "Core", 0);
        // Without a channel the request goes to the core's own session; a channel selects
        // "Services" or an app.
        if (channel != nullptr)
            m->channel = *channel;
        ComMessage_SetMethodString(m, method);
        m->content = ComMessage_Content_JSON;
        // The terminating NUL is sent as part of the body.
        Buffer_AddBuffer(&m->body, json, (uint32_t)strlen(json) + 1);
        // One bit for each flag: 1 for signed, 2 for RSA-encrypted and 4 for AES-encrypted, so 7
        // sets all three. The default of 0 sends a plain request.
        m->cryptography.RSA_Signed = cryptoBits & 1;
        m->cryptography.RSA_Encrypted = (cryptoBits >> 1) & 1;
        m->cryptography.AES_Encrypted = (cryptoBits >> 2) & 1;
        ComMessage_SetCallback(m, Answer::On, &answer);
        EXPECT_EQ(wComDevice_SendMessage(peer_, m, 1500, 1), 0);
        CaptureStdout out;
        // Longer than the 1500 passed to the send, so a request without an answer also comes to
        // its end within this run.
        Run(1600);
        std::string printed = out.Stop();
        if (log != nullptr)
            *log = printed;
        return answer;
    }
    // Adds the terminator that replies carry, so that whole bodies can be compared with ==.
    static std::string J(const char* text) { return std::string(text) + std::string(1, '\0'); }

    TempFolder folder_;
    uint64_t now_ = 200000;
    BytePipe pipe_;
    BridgeInterface* port_ = nullptr;
    DataLink unitLink_, peerLink_;
    wComNetwork unitNet_, peerNet_;
    wComTransport peerTransport_;
    wComDevice* peer_ = nullptr;
};

ComValue Text(const char* s)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetString(&v, s, 0);
    return v;
}

} // namespace

TEST_F(CoreOverTheWire, CoreDiscoverAndHardwareAnswer)
{
    Answer discover = Ask(nullptr, "Discover", "{}");
    EXPECT_EQ(discover.responses, 1);
    // rfind with position 0 looks at the very start alone, which makes it a test for a prefix. The
    // handler's result arrives as "code" and its reply as "data".
    EXPECT_EQ(discover.body.rfind("{\"code\":0,\"data\":{", 0), 0u) << discover.body;
    EXPECT_NE(discover.body.find("\"name\":"), std::string::npos);
    EXPECT_EQ(discover.body.back(), '\0');
    Answer hardware = Ask(nullptr, "Hardware", "{}");
    EXPECT_EQ(hardware.body.rfind("{\"code\":0,\"data\":{", 0), 0u) << hardware.body;
    EXPECT_NE(hardware.body.find("\"version\":132304"), std::string::npos) << hardware.body;
}

TEST_F(CoreOverTheWire, ReadAndWriteRefusedWithoutEncryption)
{
    std::string before = textfile::Read("config.json");
    // The handler's refusal without a reply becomes a body with just the code. The sender still
    // gets an answer and doesn't have to wait for a timeout.
    EXPECT_EQ(Ask(nullptr, "Read", "{}").body, J("{\"code\":-1}"));
    EXPECT_EQ(Ask(nullptr, "Write", "{\"name\":\"Taken over\"}").body, J("{\"code\":-1}"));
    EXPECT_EQ(textfile::Read("config.json"), before);
}

TEST_F(CoreOverTheWire, ServicesAndAppSessions)
{
    ComValue services = Text("Services");
    // Discover answers here too, with empty data, while the other methods tried on this channel
    // are refused when sent in plain form.
    EXPECT_EQ(Ask(&services, "Discover", "{}").body, J("{\"code\":0,\"data\":{}}"));
    EXPECT_EQ(Ask(&services, "list", "{}").body, J("{\"code\":-1}"));
    App* app = nullptr;
    {
        CaptureStdout quiet;
        // Registering creates the app's session and its configuration file, which is read below to
        // show that the refused requests do not alter it.
        ASSERT_EQ(Apps_Register("5d2a4b1c-9e8f-4a7b-8c6d-1e2f3a4b5c6d", "Probe", "", 0, &app), 0);
    }
    ASSERT_NE(app, nullptr);
    ASSERT_NE(app->session, nullptr);
    std::string appConfig = textfile::Read("apps/5d2a4b1c-9e8f-4a7b-8c6d-1e2f3a4b5c6d/config.json");
    EXPECT_EQ(Ask(&services, "enable", "{\"id\":\"5d2a4b1c-9e8f-4a7b-8c6d-1e2f3a4b5c6d\"}").body, J("{\"code\":-1}"));
    ComValue appChannel;
    // An app's session is addressed by the app's id as a UUID value, not by its name.
    ComValue_SetUUID(&appChannel, app->id.bytes);
    EXPECT_EQ(Ask(&appChannel, "read_config", "{}").body, J("{\"code\":-1}"));
    EXPECT_EQ(textfile::Read("apps/5d2a4b1c-9e8f-4a7b-8c6d-1e2f3a4b5c6d/config.json"), appConfig);
}

TEST_F(CoreOverTheWire, EveryCryptoBitSetReachesNoHandler)
{
    std::string log;
    Answer a = Ask(nullptr, "Read", "{}", 7, &log);
    EXPECT_EQ(a.responses, 0);
    // Signed, RSA- and AES-encrypted at once decrypts to nothing.
    EXPECT_NE(log.find("wComSession_DecryptMessage: -"), std::string::npos);
    // The handler prints this line for refused requests as well, so its absence shows that the
    // message was dropped before it got that far.
    EXPECT_EQ(log.find("VornCore_JSONMessageReceived("), std::string::npos);
}
