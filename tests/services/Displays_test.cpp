// The display registry called directly: registration, the list and its
// digest, the start page, the upload of one descriptor through the
// file-transfer client, and the one authentication check on every method.
#include "services/Displays.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/quilClient.h"
#include "com/ComMessage.h"
#include "core/VornCore.h"
#include "foundation/File.h"
#include "foundation/uuid.h"
#include "support/CaptureStdout.h"
#include "support/JsonText.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/TrustedSigner.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test builds its own registry over the global unit state and takes it down again. The
// destructor body runs before the members are destroyed, so the registry and the upload client are
// gone while the folder and the signer still exist. The pointer d is a copy of g_Displays taken
// once and goes stale as soon as a test disposes the registry.
struct Fixture {
    TempFolder folder;
    std::unique_ptr<CaptureStdout> quiet{getenv("DISPLAYS_VERBOSE") ? nullptr : new CaptureStdout()};
    TrustedSigner signer;
    Displays* d = nullptr;
    Fixture()
    {
        snprintf(g_VornCore.idText, sizeof g_VornCore.idText, "%s", "a3d1e733-0000-0000-0000-0a0b0c0d0e0f");
        // The area is a number here, while GetList is expected to answer "area":"" next to
        // "name":"Unit": a value that is not a string is sent as an empty one.
        g_VornCore.config = jsontext::Parse("{\"name\":\"Unit\",\"area\":5}");
        Displays_InitializeGlobal();
        d = g_Displays;
    }
    ~Fixture()
    {
        // Forced, because several tests end with descriptors still registered, and
        // Displays_DisposeGlobal would then return 1 and keep the registry for the next test. It
        // also has to cope with g_Displays being null already, as after the stop test.
        Displays_DisposeForce();
        quilClient_Dispose();
        jansson_decref(g_VornCore.config);
        g_VornCore.config = nullptr;
    }
    // A command as the session hands it over: authenticated unless told.
    int Ask(const char* method, const char* body, json_t** reply, bool authenticated = true)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComValue_SetString(&m.method, method, 0);
        if (authenticated) {
            m.cryptography.AES_Decrypted = 1;
            // Both marks are needed: the sender table further down has AES set without a
            // signature, and that message is refused. Signer 1 is the one the registry accepts.
            TrustedSigner::Stamp(&m, 1);
        }
        json_t* b = jsontext::Parse(body);
        // The message and the body are released right after the call, so only the reply outlives
        // it. The caller starts it as null and owns the reference it gets.
        int r = Displays_JSONMessageReceived(d, &m, b, reply, 0);
        jansson_decref(b);
        ComMessage_Dispose(&m);
        return r;
    }
    std::string AskText(const char* method, const char* body, int* code)
    {
        json_t* reply = nullptr;
        *code = Ask(method, body, &reply);
        std::string text = jsontext::Compact(reply);
        jansson_decref(reply);
        return text;
    }
};

std::string NewUuid()
{
    uuid u;
    uuid_Generate(&u);
    return u.text;
}

// Returns a reference the caller must release. There is no icon, and "extra" is a field the list
// does not know: GetList answers "icon":"" and drops "extra", while the uploaded file carries the
// whole object.
json_t* Descriptor(const std::string& id, const char* path = "p")
{
    json_t* j = jansson_pack("{s:s, s:s, s:s, s:b, s:i, s:s}", "uuid", id.c_str(), "path", path, "description", "d",
                             "editable", 1, "time", 7, "extra", "x");
    return j;
}

} // namespace

TEST(Displays, RegistrationByCanonicalUuidOnly)
{
    Fixture fx;
    ASSERT_NE(fx.d, nullptr);
    std::string id = NewUuid();
    std::string upper = id;
    for (char& c : upper)
        c = (char)toupper((unsigned char)c);
    struct Case {
        const char* what;
        json_t* descriptor;
        int result;
    };
    json_t* first = Descriptor(id, "first");
    json_t* second = Descriptor(id, "second");
    // The order matters, since all cases run against one registry: "same uuid" gives 1 only
    // because "new" went in before it. The table owns the descriptors until the loop that releases
    // them.
    const Case cases[] = {
        {"new", first, 0},
        {"same uuid", second, 1},
        {"no uuid", jsontext::Parse("{\"path\":\"x\"}"), -1},
        {"uuid a number", jsontext::Parse("{\"uuid\":5}"), -1},
        {"path in the uuid", jsontext::Parse("{\"uuid\":\"../../etc/passwd\"}"), -1},
        {"upper case", Descriptor(upper), -1},
        {"uuid with a tail", Descriptor(id + "/x"), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Displays_RegisterDisplay(fx.d, c.descriptor), c.result) << c.what;
    }
    EXPECT_EQ(fx.d->displays.count, 1);
    // Compares the pointer, not the content: the second descriptor of the same uuid must not have
    // replaced the first.
    EXPECT_EQ(Displays_GetDisplay(fx.d, id.c_str()), first);
    for (const Case& c : cases)
        jansson_decref(c.descriptor);
    // The registry's reference keeps it alive; unregistering by another
    // object of that uuid drops it.
    json_t* other = Descriptor(id);
    Displays_UnregisterDisplay(fx.d, other);
    jansson_decref(other);
    EXPECT_EQ(fx.d->displays.count, 0);
    Displays_UnregisterDisplay(fx.d, other == nullptr ? nullptr : nullptr);
    Displays_UnregisterDisplay(nullptr, nullptr);
}

TEST(Displays, ListIsSentOnlyWhenItChanged)
{
    Fixture fx;
    json_t* a = Descriptor("11111111-2222-4333-8444-555555555555");
    ASSERT_EQ(Displays_RegisterDisplay(fx.d, a), 0);
    int code = 0;
    std::string list = fx.AskText("GetList", "{}", &code);
    EXPECT_EQ(code, 0);
    size_t at = list.find("\"hash\":\"");
    ASSERT_NE(at, std::string::npos) << list;
    // The marker "hash":" is 8 characters long, so the 32 digits of the digest start at at + 8.
    std::string hash = list.substr(at + 8, 32);
    // The digest is taken from the reply itself, so this fixes every field and its order but not
    // the digest's value.
    EXPECT_EQ(list, "{\"uuid\":\"a3d1e733-0000-0000-0000-0a0b0c0d0e0f\",\"name\":\"Unit\",\"area\":\"\",\"apps\":[{\"uuid\":"
                    "\"11111111-2222-4333-8444-555555555555\",\"path\":\"p\",\"description\":\"d\",\"icon\":\"\","
                    "\"editable\":true,\"time\":7}],\"hash\":\"" +
                        hash + "\"}");
    // A caller that sends back the current digest gets code 1 and no list. After the next
    // registration the same digest is outdated, so the full list comes with code 0 and a new
    // digest.
    EXPECT_EQ(fx.AskText("GetList", ("{\"hash\":\"" + hash + "\"}").c_str(), &code), "<none>");
    EXPECT_EQ(code, 1);
    json_t* b = Descriptor("21111111-2222-4333-8444-555555555555");
    ASSERT_EQ(Displays_RegisterDisplay(fx.d, b), 0);
    list = fx.AskText("GetList", ("{\"hash\":\"" + hash + "\"}").c_str(), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(list.find(hash), std::string::npos);
    EXPECT_NE(list.find("21111111-2222-4333-8444-555555555555"), std::string::npos);
    jansson_decref(a);
    jansson_decref(b);
}

TEST(Displays, EveryMethodOnlyForAnAuthenticatedSender)
{
    Fixture fx;
    textfile::Write(DISPLAYS_STARTPAGE, "{\"old\": 1}");
    // Registered so that GetDisplay would find it: the -1 below then comes from the sender check
    // and not from an unknown uuid.
    json_t* a = Descriptor("11111111-2222-4333-8444-555555555555");
    ASSERT_EQ(Displays_RegisterDisplay(fx.d, a), 0);
    struct Sender {
        const char* what;
        uint8_t rsa, aes;
        int signer;
    };
    const Sender senders[] = {
        {"plain", 0, 0, 0},
        {"RSA-decrypted, unsigned", 1, 0, 0},
        {"untrusted signer", 0, 1, 2},
        {"AES after an unvalidated Encrypt", 0, 1, 0},
    };
    const char* methods[] = {"Discover", "GetList", "SetStartpage", "GetDisplay", "GetStartpage"};
    for (const Sender& s : senders) {
        for (const char* method : methods) {
            ComMessage m;
            ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
            ComValue_SetString(&m.method, method, 0);
            m.cryptography.RSA_Decrypted = s.rsa;
            m.cryptography.AES_Decrypted = s.aes;
            TrustedSigner::Stamp(&m, s.signer);
            // One body serves all five methods: the uuid is what GetDisplay looks up, and the
            // whole object is what SetStartpage would store, so a write that slipped through would
            // change the file.
            json_t* body = jsontext::Parse("{\"uuid\":\"11111111-2222-4333-8444-555555555555\",\"new\":2}");
            json_t* reply = nullptr;
            EXPECT_EQ(Displays_JSONMessageReceived(fx.d, &m, body, &reply, 0), -1) << s.what << " " << method;
            EXPECT_EQ(reply, nullptr);
            jansson_decref(body);
            ComMessage_Dispose(&m);
        }
    }
    EXPECT_EQ(textfile::Read(DISPLAYS_STARTPAGE), "{\"old\": 1}");
    EXPECT_EQ(access("/tmp/11111111-2222-4333-8444-555555555555.json", F_OK), -1);
    // A refused GetStartpage must leave no upload entry. Without a client the lookup gives -1,
    // with one it gives 1 for an unknown path; 0 would mean the entry exists.
    EXPECT_EQ(quilClient_GetFile(DISPLAYS_STARTPAGE, nullptr), g_quilClient == nullptr ? -1 : 1);
    int code = 0;
    EXPECT_EQ(fx.AskText("Discover", "{}", &code), "{\"uuid\":\"a3d1e733-0000-0000-0000-0a0b0c0d0e0f\"}");
    jansson_decref(a);
}

namespace {
// Lets every step of the file write pass except the final rename, so the new content is written
// but never takes the old file's place.
int FailRename(FileFault point, const char*)
{
    return point == FILE_FAULT_RENAME;
}
} // namespace

TEST(Displays, StartPageIsRewrittenWholeOrNotAtAll)
{
    Fixture fx;
    int code = 0;
    EXPECT_EQ(fx.AskText("SetStartpage", "{\"w\":[1,2]}", &code), "{}");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(textfile::Read(DISPLAYS_STARTPAGE), "{\n \"w\": [\n  1,\n  2\n ]\n}");
    File_SetFaultHook(FailRename);
    EXPECT_EQ(fx.AskText("SetStartpage", "{\"new\":1}", &code), "{}");
    // The hook is global, so it is cleared before anything else can write a file.
    File_SetFaultHook(nullptr);
    // The reply is "{}" on success and on failure alike; only the code tells them apart.
    EXPECT_EQ(code, -2);
    EXPECT_EQ(textfile::Read(DISPLAYS_STARTPAGE), "{\n \"w\": [\n  1,\n  2\n ]\n}");
    // The start page's upload handle is closed again: its entry can expire.
    EXPECT_EQ(fx.AskText("GetStartpage", "{}", &code), "<none>");
    EXPECT_EQ(code, 0);
    quilClientFile* f = nullptr;
    ASSERT_EQ(quilClient_GetFile(DISPLAYS_STARTPAGE, &f), 0);
    EXPECT_EQ(f->handles.count, 0);
    // No upload finishes in this test, so the entry is moved to Done by hand. Before that
    // GetStartpage answers 0 without a reply; now it gives the url.
    f->state = quilClientFile_State_Done;
    wString_Set(&f->url, "http://127.0.0.1/s");
    std::string done = fx.AskText("GetStartpage", "{}", &code);
    EXPECT_EQ(done, "{\"version\":1,\"url\":\"http://127.0.0.1/s?key=00000000000000000000000000000000\"}");
}

TEST(Displays, GetDisplayWritesOnlyItsOwnFileAndReportsTheUpload)
{
    Fixture fx;
    std::string id = NewUuid();
    std::string path = "/tmp/" + id + ".json";
    json_t* a = Descriptor(id);
    ASSERT_EQ(Displays_RegisterDisplay(fx.d, a), 0);
    int code = 0;
    EXPECT_EQ(fx.AskText("GetDisplay", "{\"uuid\":\"21111111-2222-4333-8444-555555555555\"}", &code), "<none>");
    EXPECT_EQ(code, -1);

    // A link planted at the name: removed, its target untouched.
    textfile::Write("target", "keep me");
    char target[1024];
    // A relative link target is resolved from the link's own folder, here /tmp, so the link needs
    // the absolute path.
    ASSERT_NE(realpath("target", target), nullptr);
    ASSERT_EQ(symlink(target, path.c_str()), 0);
    std::string body = "{\"uuid\":\"" + id + "\"}";
    EXPECT_EQ(fx.AskText("GetDisplay", body.c_str(), &code), "{\"version\":1,\"state\":1}");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(textfile::Read("target"), "keep me");
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report a
    // regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(textfile::Read(path), jsontext::Compact(a));

    // The upload's states as the client moves them.
    quilClientFile* f = nullptr;
    ASSERT_EQ(quilClient_GetFile(path.c_str(), &f), 0);
    EXPECT_EQ(f->handles.count, 0);
    f->state = quilClientFile_State_Sending;
    f->progress = 50.0f;
    // The code sums up the state: 1 for a fresh entry, 2 while sending, -3 after an error, 0 when
    // done. Progress is sent only while sending, the url only when done.
    EXPECT_EQ(fx.AskText("GetDisplay", body.c_str(), &code), "{\"version\":1,\"state\":8,\"progress\":50.0}");
    EXPECT_EQ(code, 2);
    f->state = quilClientFile_State_Error;
    EXPECT_EQ(fx.AskText("GetDisplay", body.c_str(), &code), "{\"version\":1,\"state\":13}");
    EXPECT_EQ(code, -3);
    f->state = quilClientFile_State_Done;
    wString_Set(&f->url, "http://127.0.0.1/f/d");
    // The last of the 16 key bytes must appear as the last two of the 32 hex digits, which shows
    // the byte order in the url.
    f->readKey[15] = 0xee;
    EXPECT_EQ(fx.AskText("GetDisplay", body.c_str(), &code),
              "{\"version\":1,\"state\":14,\"url\":\"http://127.0.0.1/f/d?key=000000000000000000000000000000ee\"}");
    EXPECT_EQ(code, 0);
    // Once the upload is reported as done, the local copy is deleted.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);

    // A file planted before a new entry opens is not what gets uploaded.
    quilClient_Dispose();
    textfile::Write(path, "planted");
    EXPECT_EQ(fx.AskText("GetDisplay", body.c_str(), &code), "{\"version\":1,\"state\":1}");
    EXPECT_EQ(textfile::Read(path), jsontext::Compact(a));
    // This upload never reaches Done, so the test removes the file from /tmp itself.
    unlink(path.c_str());
    jansson_decref(a);
}

TEST(Displays, StopWhileRegisteredKeepsTheRegistry)
{
    Fixture fx;
    json_t* a = Descriptor("11111111-2222-4333-8444-555555555555");
    ASSERT_EQ(Displays_RegisterDisplay(fx.d, a), 0);
    // Returns 1 and keeps the registry while a descriptor is registered, and the initialization
    // after it returns 1 for the one that exists. Only once the count is back to 0 does the same
    // call return 0 and clear g_Displays.
    EXPECT_EQ(Displays_DisposeGlobal(), 1);
    EXPECT_EQ(g_Displays, fx.d);
    EXPECT_EQ(Displays_InitializeGlobal(), 1);
    EXPECT_EQ(g_Displays, fx.d);
    EXPECT_EQ(fx.d->displays.count, 1);
    Displays_UnregisterDisplay(fx.d, a);
    EXPECT_EQ(Displays_DisposeGlobal(), 0);
    EXPECT_EQ(g_Displays, nullptr);
    jansson_decref(a);
}
