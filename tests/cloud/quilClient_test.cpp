// The file-transfer client's entries, answers and requests. The service
// side is B of two stacks with a validated encrypted session; uploads
// themselves are tested against the HTTP peer in quilClientUpload_test.
#include "cloud/quilClient.h"

#include "cloud/CloudClientSession.h"
#include "foundation/Buffer.h"
#include "foundation/Hex.h"
#include "foundation/MD5.h"
#include "foundation/WAllocator.h"
#include "net/SimpleHTTPClient.h"
#include "support/CaptureStdout.h"
#include "support/EncryptedStacks.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The two keys share no byte, so a test that finds one where the other belongs fails. kReadHex and
// kWriteHex below spell the same bytes and must be changed together with them.
const uint8_t kRead[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kWrite[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const char* const kReadHex = "101112131415161718191a1b1c1d1e1f";
const char* const kWriteHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Lays out the body the way the client reads it: version, code, URL, NUL, read key, write key. The
// trailing parameters leave out or shorten parts to make malformed answers. readBytes and
// writeBytes may be at most 16, the length of the key arrays. AnswerBody(1, 1, "x", true, 16, 0)
// gives 1 + 1 + 1 + 1 + 16 = 20 bytes.
std::vector<uint8_t> AnswerBody(uint8_t version, int8_t code, const std::string& url, bool nul = true,
                                size_t readBytes = 16, size_t writeBytes = 16)
{
    // A negative code travels as its two's complement byte: -3 becomes 0xfd.
    std::vector<uint8_t> b = {version, (uint8_t)code};
    for (char ch : url)
        b.push_back((uint8_t)ch);
    if (nul)
        b.push_back(0);
    for (size_t i = 0; i < readBytes; i++)
        b.push_back(kRead[i]);
    for (size_t i = 0; i < writeBytes; i++)
        b.push_back(kWrite[i]);
    return b;
}

// A response handed straight to quilClientFile_req_callback, with no session involved. The
// decrypted mark is therefore set by hand; with aes false the message looks like one that came in
// plain.
struct Answer {
    ComMessage m;
    explicit Answer(const std::vector<uint8_t>& body, bool aes = true)
    {
        ComMessage_Initialize(&m, ComMessage_Type_Response, -1);
        if (!body.empty())
            Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        m.cryptography.AES_Decrypted = aes ? 1 : 0;
    }
    ~Answer() { ComMessage_Dispose(&m); }
};

// The log, shown with QUIL_VERBOSE set; ends the client so no test leaves
// it to the next.
struct Quiet {
    // Null when QUIL_VERBOSE is set; output then goes to the terminal and Log() stays empty.
    std::unique_ptr<CaptureStdout> capture{getenv("QUIL_VERBOSE") ? nullptr : new CaptureStdout()};
    std::string log;
    // Stopping the capture is the way to read it, so a new one is started at once for what
    // follows. The text accumulates: a search also sees lines from earlier steps of the same test.
    std::string Log()
    {
        if (capture != nullptr) {
            log += capture->Stop();
            capture.reset(new CaptureStdout());
        }
        return log;
    }
    // Runs before the members go, so what disposal prints is still captured. Handles are declared
    // after Quiet and are already out of scope here, while disposal writes to handles still
    // attached; each test must close its handles or dispose the client itself before it ends.
    ~Quiet() { quilClient_Dispose(); }
};

// A file of n bytes; sparse when sparse is set.
bool MakeFile(const char* path, int64_t n, bool sparse = false)
{
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    if (sparse) {
        // Sets the length without writing data, so a file of more than 4 GiB costs next to no time
        // or disk space where the file system supports holes.
        ok = ftruncate(fd, (off_t)n) == 0;
    } else {
        std::string chunk(65536, 'q');
        // Writes 64 KiB at a time: 10485761 bytes are 160 full chunks and one of a single byte. A
        // short write counts as failure, so left can go down by the size asked for.
        for (int64_t left = n; ok && left > 0;) {
            size_t w = (size_t)std::min<int64_t>(left, (int64_t)chunk.size());
            ok = write(fd, chunk.data(), w) == (ssize_t)w;
            left -= (int64_t)w;
        }
    }
    close(fd);
    return ok;
}

} // namespace

// Calls the request callback directly for each answer, then steps the client once. A malformed
// body fails in the callback itself, while the URL's address is only judged when the next step
// tries to start the upload: the "ftp" answer is first SendAccepted and then Error. Failed leads
// to a retry, Error does not leave its state in that step.
TEST(quilClient, AnswersOfTheServiceMoveTheEntry)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    textfile::Write("page.json", "{\"a\":1}");
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        bool aes;
        // What the callback returns: 1 when the answer was used up, even if it was a bad one.
        int result;
        quilClientFile_State after;     // right after the answer
        quilClientFile_State worked;    // after one step
    };
    // The write key is only required with code 0, which is why "not needed" passes with none. The
    // short keys are one byte under 16, so a length check that is off by one shows up.
    const Case cases[] = {
        {"upload", AnswerBody(1, 0, "http://127.0.0.1:8000/f/a"), true, 1, quilClientFile_State_SendAccepted,
         quilClientFile_State_Sending},
        {"not needed", AnswerBody(1, 1, "http://127.0.0.1:8000/f/a", true, 16, 0), true, 1,
         quilClientFile_State_SendNotNeeded, quilClientFile_State_Done},
        {"refused", AnswerBody(1, 2, "x"), true, 1, quilClientFile_State_Failed, quilClientFile_State_Restart},
        {"refused, negative", AnswerBody(1, -3, "x"), true, 1, quilClientFile_State_Failed,
         quilClientFile_State_Restart},
        {"version 2", AnswerBody(2, 0, "http://127.0.0.1/f/a"), true, 1, quilClientFile_State_Failed,
         quilClientFile_State_Restart},
        {"URL without NUL", AnswerBody(1, 0, "http://127.0.0.1/f/a", false, 0, 0), true, 1,
         quilClientFile_State_Failed, quilClientFile_State_Restart},
        {"short read key", AnswerBody(1, 1, "http://127.0.0.1/f/a", true, 15, 0), true, 1,
         quilClientFile_State_Failed, quilClientFile_State_Restart},
        {"short write key", AnswerBody(1, 0, "http://127.0.0.1/f/a", true, 16, 15), true, 1,
         quilClientFile_State_Failed, quilClientFile_State_Restart},
        {"no code", {1}, true, 1, quilClientFile_State_Failed, quilClientFile_State_Restart},
        {"empty", {}, true, 1, quilClientFile_State_Failed, quilClientFile_State_Restart},
        {"ftp", AnswerBody(1, 0, "ftp://x/y"), true, 1, quilClientFile_State_SendAccepted,
         quilClientFile_State_Error},
        {"no host", AnswerBody(1, 0, "http:///f/a"), true, 1, quilClientFile_State_SendAccepted,
         quilClientFile_State_Error},
        {"no address", AnswerBody(1, 0, "nothing"), true, 1, quilClientFile_State_SendAccepted,
         quilClientFile_State_Error},
        {"plain", AnswerBody(1, 0, "http://127.0.0.1/f/a"), false, QUILCLIENT_ANSWER_KEEP_WAITING,
         quilClientFile_State_SendRequested, quilClientFile_State_SendRequested},
    };
    // No override: the "upload" case starts a request with the real transport, and only the
    // entry's state is checked here, not the transfer.
    SimpleHTTPClient_SetTransport(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quilClientHandle h{};
        ASSERT_EQ(quilClient_OpenFile("page.json", &h), 0);
        quilClientFile* f = h.file;
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->state, quilClientFile_State_Send);
        // The client has no session in this test, so the step cannot send "req"; the state that
        // sending leaves is set by hand.
        f->state = quilClientFile_State_SendRequested;
        Answer a(c.body, c.aes);
        EXPECT_EQ(quilClientFile_req_callback(f, ComMessage_Event_RESPONSE, nullptr, &a.m, 5000), c.result);
        EXPECT_EQ(f->state, c.after);
        quilClient_Step(g_quilClient, 5000);
        EXPECT_EQ(f->state, c.worked);
        if (c.worked == quilClientFile_State_Done) {
            // The download URL keeps the service's port 8000 and carries the read key, whereas the
            // upload address drops the port and carries the write key.
            std::string url = quilClientFile_GetURL(f, 0);
            EXPECT_EQ(url, std::string("http://127.0.0.1:8000/f/a?key=") + kReadHex);
        }
        if (c.worked == quilClientFile_State_Restart) {
            // Again from Send, 5000 ms later.
            quilClient_Step(g_quilClient, 9999);
            // The failure was handled at 5000, so the retry is due at 5000 + 5000 = 10000: 9999 is
            // still too early and 10000 itself is enough.
            EXPECT_EQ(f->state, quilClientFile_State_Restart);
            quilClient_Step(g_quilClient, 10000);
            EXPECT_EQ(f->state, quilClientFile_State_Send);
        }
        if (c.worked == quilClientFile_State_Error) {
            // The address must be refused before a request is made for it.
            EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
        }
        // Ends the request that "upload" left running before its entry is disposed, so the next
        // case starts with none.
        SimpleHTTPClient_DisposeAll();
        quilClient_CloseFile(&h);
        quilClient_Dispose();
    }
    // Neither the write key nor a URL carrying it was ever logged.
    std::string log = quiet.Log();
    EXPECT_EQ(log.find(kWriteHex), std::string::npos);
    EXPECT_NE(log.find("Failed to request a quilTransfer! Server returned errorcode: 2"), std::string::npos);
}

TEST(quilClient, UploadAddressKeepsSchemeAndDropsThePort)
{
    struct Case {
        const char* url;
        int result;
        const char* address;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8000/f/a", 0, "http://127.0.0.1/f/a?key="},
        {"https://localhost:8443/f/a", 0, "https://localhost/f/a?key="},
        {"HTTPS://localhost/f/a?x=1#frag", 0, "https://localhost/f/a?key="},
        {"http://user:pw@127.0.0.1/f", 0, "http://127.0.0.1/f?key="},
        {"ftp://x/y", -1, nullptr},
        {"http:///f/a", -1, nullptr},
        {"no address at all", -1, nullptr},
        {"", -1, nullptr},
    };
    // A plain capture rather than Quiet: this test makes no client, and the log checks at the end
    // need the text even with QUIL_VERBOSE set.
    CaptureStdout quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        char out[512] = {};
        EXPECT_EQ(quilClientFile_UploadAddress(c.url, kWrite, out, sizeof out), c.result);
        if (c.address != nullptr) {
            EXPECT_EQ(std::string(out), std::string(c.address) + kWriteHex);
        }
    }
    std::string log = quiet.Stop();
    // One case has a password in its URL. The log must show it masked, which also proves that the
    // line was printed at all.
    EXPECT_EQ(log.find("pw"), std::string::npos);
    EXPECT_NE(log.find("password: ******"), std::string::npos);
    EXPECT_EQ(log.find(kWriteHex), std::string::npos);
}

// The cap is inclusive: a file of exactly QUILCLIENT_MAX_SIZE gets an entry, one byte more does
// not. A refused file leaves its handle null and no entry behind, unlike a missing file, which
// does get an entry.
TEST(quilClient, SizesAreCheckedOnTheWholeSize)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    ASSERT_TRUE(MakeFile("cap", QUILCLIENT_MAX_SIZE));
    ASSERT_TRUE(MakeFile("over", QUILCLIENT_MAX_SIZE + 1));
    // 4 GiB + 1 narrowed to 32 bits would be 1 byte.
    ASSERT_TRUE(MakeFile("huge", (int64_t)1 << 32 | 1, true));
    quilClientHandle a{}, b{}, c{};
    EXPECT_EQ(quilClient_OpenFile("cap", &a), 0);
    ASSERT_NE(a.file, nullptr);
    EXPECT_EQ(a.file->size, QUILCLIENT_MAX_SIZE);
    EXPECT_EQ(quilClient_OpenFile("over", &b), -1);
    EXPECT_EQ(b.file, nullptr);
    EXPECT_EQ(quilClient_OpenFile("huge", &c), -1);
    EXPECT_EQ(g_quilClient->files.count, 1);
    quilClientFile* none = nullptr;
    // GetFile answers 1 for a path without an entry and 0 for one that has it.
    EXPECT_EQ(quilClient_GetFile("over", &none), 1);
    quilClient_CloseFile(&a);
}

// Entries are shared by path and counted by their handles. Closing the last handle does not free
// the entry; a later step does, once its time-out is due and it is not Sending.
TEST(quilClient, HandlesKeepTheEntryAndTimeOutsEndIt)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    textfile::Write("f", "x");
    quilClientHandle a{}, b{};
    ASSERT_EQ(quilClient_OpenFile("f", &a), 0);
    ASSERT_EQ(quilClient_OpenFile("f", &b), 0);
    EXPECT_EQ(a.file, b.file);
    EXPECT_EQ(g_quilClient->files.count, 1);
    EXPECT_EQ(a.file->handles.count, 2);
    // Kept because closing a handle nulls its file pointer. It stays valid until the step that
    // times the entry out.
    quilClientFile* f = a.file;
    quilClient_CloseFile(&a);
    EXPECT_EQ(a.file, nullptr);
    EXPECT_EQ(g_quilClient->files.count, 1);
    EXPECT_EQ(quilClient_GetFile("f", nullptr), 0);

    // With a handle nothing times out.
    quilClient_Step(g_quilClient, 1000);   // arms the time-out at 11000
    quilClient_Step(g_quilClient, 50000);
    EXPECT_EQ(quilClient_GetFile("f", nullptr), 0);

    // Without handles: Sending is pushed on by 10 s each time.
    quilClient_CloseFile(&b);
    f->state = quilClientFile_State_Sending;
    // With 0 here the step at 60000 sets 60000 + 10000 = 70000. At 70000 the entry is due, but a
    // running upload gets another 10 s, to 80000, instead of being ended.
    f->timeout = 0;
    quilClient_Step(g_quilClient, 60000);
    EXPECT_EQ(f->timeout, 70000u);
    quilClient_Step(g_quilClient, 70000);
    EXPECT_EQ(f->timeout, 80000u);
    EXPECT_EQ(quilClient_GetFile("f", nullptr), 0);
    EXPECT_NE(quiet.Log().find("Pushed quilFile timeout 10 seconds forward!"), std::string::npos);
    // Any other state times out, and the entry goes.
    f->state = quilClientFile_State_Error;
    // 80000 is exactly the time-out, so due includes the moment itself. The entry is freed in this
    // step and f must not be used after it.
    quilClient_Step(g_quilClient, 80000);
    EXPECT_EQ(quilClient_GetFile("f", nullptr), 1);
    EXPECT_EQ(g_quilClient->files.count, 0);

    // 11 entries at most; a path not there is kept as NoLocalFile.
    std::vector<quilClientHandle> handles(12);
    for (int i = 0; i < 11; i++) {
        std::string path = "missing" + std::to_string(i);
        ASSERT_EQ(quilClient_OpenFile(path.c_str(), &handles[i]), 0) << i;
        EXPECT_EQ(handles[i].file->state, quilClientFile_State_NoLocalFile);
        EXPECT_EQ(quilClientFile_Send(handles[i].file), -2);
    }
    // The caller sees -1; the -2 for a full table comes from the entry's own initialization and
    // shows only in the log.
    EXPECT_EQ(quilClient_OpenFile("the twelfth", &handles[11]), -1);
    EXPECT_NE(quiet.Log().find("quilClientFile_InitializePtr: -2"), std::string::npos);
    // A missing file that appears is sent.
    textfile::Write("missing3", "now");
    // The step looks again for the file of a NoLocalFile entry. It stops at Send because there is
    // no session to ask through.
    quilClient_Step(g_quilClient, 90000);
    EXPECT_EQ(handles[3].file->state, quilClientFile_State_Send);
    // Disposing the client lets go of the handles still attached.
    quilClient_Dispose();
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(handles[i].file, nullptr);
}

// An entry that ended in Error times out and goes while its "req" is still
// queued: the REMOVED that follows must not reach it (ASan).
TEST(quilClient, EntryGoneBeforeItsRequestIsRemoved)
{
    EncryptedStacks es;
    ASSERT_TRUE(es.ok);
    Quiet quiet;
    ASSERT_TRUE(es.Establish());
    textfile::Write("f", "content");
    // The client only borrows this record; it has to stay alive for as long as
    // g_quilClient->session points to it.
    CloudClientSession record{1, nullptr, es.client};
    ASSERT_EQ(quilClient_Initialize(), 0);
    g_quilClient->session = &record;
    quilClientHandle h{};
    ASSERT_EQ(quilClient_OpenFile("f", &h), 0);
    quilClientFile* f = h.file;
    quilClient_Step(g_quilClient, es.st.now);
    ASSERT_EQ(f->state, quilClientFile_State_SendRequested);
    // B never answers; an error ends it, the time-out disposes it.
    quilClientFile_req_callback(f, ComMessage_Event_ERROR, nullptr, nullptr, es.st.now);
    EXPECT_EQ(f->state, quilClientFile_State_Error);
    // An entry with a handle never times out, so the handle has to go first.
    quilClient_CloseFile(&h);
    // A time long past, which makes the entry due at the next step. The request is still queued in
    // the client's session then.
    f->timeout = 1;
    quilClient_Step(g_quilClient, es.st.now);
    EXPECT_EQ(g_quilClient->files.count, 0);
    es.st.Run(20000);   // the request's tries run out and it is removed
    // record is declared after quiet and so is gone when quiet's destructor disposes the client;
    // the pointer to it must be cleared before that.
    g_quilClient->session = nullptr;
}

namespace {

// The service on B: records "req" bodies and answers each with the next
// scripted body through the session it came on.
struct FileService {
    wComSession* server = nullptr;
    std::vector<std::vector<uint8_t>> requests;
    // One flag for each entry of requests, at the same index: whether that request arrived
    // encrypted.
    std::vector<bool> aes;
    std::vector<std::vector<uint8_t>> answers;
    // Index of the next answer to give. Once the answers are used up the service is silent, so a
    // test can let a request time out first and add an answer later.
    size_t next = 0;

    // The session keeps this object's address as its context, so the service must not be moved or
    // destroyed while messages can still arrive.
    void Install(wComSession* s)
    {
        server = s;
        s->owner.context = this;
        s->owner.received = Received;
    }
    static int Received(void* context, ComMessage* m, uint64_t now)
    {
        (void)now;
        FileService* f = (FileService*)context;
        // 0 leaves the message unhandled; only requests named "req" are taken.
        if (m->method.type != ComValue_Type_STRING || strcmp(m->method.data.string, "req") != 0 ||
            m->type != ComMessage_Type_Request)
            return 0;
        f->requests.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        f->aes.push_back(m->cryptography.AES_Decrypted != 0);
        if (f->next >= f->answers.size())
            return 1;   // silence
        ComMessage* a = nullptr;
        if (wComSession_CreateResponseMessage(f->server, -1, m, &a) != 0 || a == nullptr)
            return 1;
        // Clears whatever the new response starts with, so that it carries exactly the scripted
        // bytes.
        Buffer_Reset(&a->body);
        const std::vector<uint8_t>& body = f->answers[f->next++];
        if (!body.empty())
            Buffer_AddBuffer(&a->body, body.data(), (uint32_t)body.size());
        // Only a message that could not be sent is still ours to destroy; after a successful send
        // the session has it.
        if (wComSession_SendMessage(f->server, a, 1000, 1, nullptr, nullptr) != 0)
            wComSession_DestroyMessage(f->server, a);
        return 1;
    }
};

} // namespace

// Through a real encrypted session: "req" describes the file (size, MD5,
// path) and never crosses the wire in clear; silence makes the entry ask
// again; the service's "not needed" ends it with the read key's URL.
TEST(quilClient, RequestThroughTheEncryptedSession)
{
    EncryptedStacks es;
    ASSERT_TRUE(es.ok);
    Quiet quiet;
    FileService service;
    service.Install(es.server);
    ASSERT_TRUE(es.Establish());
    const std::string content = "display descriptor bytes\x01\x02";
    textfile::Write("page.json", content);
    CloudClientSession record{1, nullptr, es.client};
    ASSERT_EQ(quilClient_Initialize(), 0);
    g_quilClient->session = &record;

    quilClientHandle h{};
    ASSERT_EQ(quilClient_OpenFile("page.json", &h), 0);
    quilClientFile* f = h.file;
    // Silence: the tries run out, SendTimeout, then Send once more.
    for (int i = 0; i < 60 && f->state != quilClientFile_State_SendTimeout; i++) {
        // Each round sends or checks at the stack's current time and then lets 100 ms pass, for at
        // most 60 * 100 = 6000 ms.
        quilClient_Step(g_quilClient, es.st.now);
        es.st.Run(100);
    }
    ASSERT_EQ(f->state, quilClientFile_State_SendTimeout);
    // At least one, not exactly one: the same request may be delivered again on a later try.
    ASSERT_GE(service.requests.size(), 1u);
    // A time-out goes back to Send in a single step, without the 5000 ms pause that follows a
    // failed answer.
    quilClient_Step(g_quilClient, es.st.now);
    EXPECT_EQ(f->state, quilClientFile_State_Send);

    service.answers.push_back(AnswerBody(1, 1, "https://files.example/f/p", true, 16, 0));
    // More requests than this afterwards prove that the entry asked anew, and did not finish on an
    // old request.
    size_t before = service.requests.size();
    for (int i = 0; i < 40 && f->state != quilClientFile_State_Done; i++) {
        quilClient_Step(g_quilClient, es.st.now);
        es.st.Run(50);
    }
    ASSERT_EQ(f->state, quilClientFile_State_Done);
    ASSERT_GT(service.requests.size(), before);

    // The size takes four bytes, high byte first: the 26 bytes of content give 00 00 00 1a. The
    // cast to one byte holds only while the content is shorter than 256 bytes.
    std::vector<uint8_t> expected = {1, 0, 0, 0, (uint8_t)content.size(), 1};
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, content.data(), content.size());
    uint8_t md5[16];
    MD5_Final(md5, &ctx);
    for (uint8_t byte : md5)
        expected.push_back(byte);
    // An array and not a pointer, so the loop copies the closing NUL too, which the request must
    // contain. The whole body is 6 + 16 + 10 = 32 bytes.
    const char path[] = "page.json";
    for (char ch : path)
        expected.push_back((uint8_t)ch);
    EXPECT_EQ(service.requests.back(), expected);
    for (bool a : service.aes)
        EXPECT_TRUE(a);
    EXPECT_EQ(std::string(quilClientFile_GetURL(f, 0)), std::string("https://files.example/f/p?key=") + kReadHex);
    // The path travels to the service and the URL comes back, so the two searches cover both
    // directions.
    EXPECT_EQ(es.Wire().find("page.json"), std::string::npos);
    EXPECT_EQ(es.Wire().find("files.example"), std::string::npos);

    quilClient_CloseFile(&h);
    quilClient_Dispose();
}

// A file that grows past the cap after its entry was made is not offered
// to the service: the Send step and quilClientFile_Send both end in Error.
TEST(quilClient, GrownPastTheCapBeforeSendIsAnError)
{
    EncryptedStacks es;
    ASSERT_TRUE(es.ok);
    Quiet quiet;
    FileService service;
    service.Install(es.server);
    ASSERT_TRUE(es.Establish());
    ASSERT_TRUE(MakeFile("cap", QUILCLIENT_MAX_SIZE));
    CloudClientSession record{1, nullptr, es.client};
    ASSERT_EQ(quilClient_Initialize(), 0);
    g_quilClient->session = &record;
    quilClientHandle h{};
    ASSERT_EQ(quilClient_OpenFile("cap", &h), 0);
    quilClientFile* f = h.file;
    ASSERT_EQ(f->state, quilClientFile_State_Send);
    // The entry was made with the size at the cap; only a fresh look at the file in the Send step
    // can notice the change.
    ASSERT_EQ(truncate("cap", QUILCLIENT_MAX_SIZE + 1), 0);
    quilClient_Step(g_quilClient, es.st.now);
    EXPECT_EQ(f->state, quilClientFile_State_Error);
    // Gives a request time to arrive, without which the empty list would prove nothing.
    es.st.Run(200);
    EXPECT_TRUE(service.requests.empty());

    // Back at the cap it may go again; grown once more, Send refuses it.
    ASSERT_EQ(truncate("cap", QUILCLIENT_MAX_SIZE), 0);
    EXPECT_EQ(quilClientFile_Send(f), 0);
    EXPECT_EQ(f->state, quilClientFile_State_Send);
    // Moves the entry out of Send, so that the Error below can only come from quilClientFile_Send.
    f->state = quilClientFile_State_Done;
    ASSERT_EQ(truncate("cap", (off_t)1 << 32 | 1), 0);
    // 4 GiB + 1 would pass as 1 byte if the size were cut to 32 bits. Too large is -3, while a
    // missing file is -2.
    EXPECT_EQ(quilClientFile_Send(f), -3);
    EXPECT_EQ(f->state, quilClientFile_State_Error);
    quilClient_Step(g_quilClient, es.st.now);
    es.st.Run(200);
    EXPECT_TRUE(service.requests.empty());
    quilClient_CloseFile(&h);
    quilClient_Dispose();
    unlink("cap");
}

// A plain answer from around the session is ignored: the entry keeps
// waiting and takes the real one.
TEST(quilClient, PlainAnswerIsIgnored)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    textfile::Write("f", "x");
    quilClientHandle h{};
    ASSERT_EQ(quilClient_OpenFile("f", &h), 0);
    quilClientFile* f = h.file;
    f->state = quilClientFile_State_SendRequested;
    Answer plain(AnswerBody(1, 1, "http://evil/f"), false);
    // 3 is QUILCLIENT_ANSWER_KEEP_WAITING: the request stays open for another answer.
    EXPECT_EQ(quilClientFile_req_callback(f, ComMessage_Event_RESPONSE, nullptr, &plain.m, 1), 3);
    EXPECT_EQ(f->state, quilClientFile_State_SendRequested);
    // Nothing of the plain answer may be stored, or a later URL could be made from it.
    EXPECT_EQ(f->url.length, 0u);
    Answer real(AnswerBody(1, 1, "http://127.0.0.1/f"), true);
    EXPECT_EQ(quilClientFile_req_callback(f, ComMessage_Event_RESPONSE, nullptr, &real.m, 1), 1);
    EXPECT_EQ(f->state, quilClientFile_State_SendNotNeeded);
    // Time-out of the request: SendTimeout, then Send.
    f->state = quilClientFile_State_SendRequested;
    // A time-out comes without a message, so the callback must decide on the event before it reads
    // one.
    EXPECT_EQ(quilClientFile_req_callback(f, ComMessage_Event_TIMEOUT, nullptr, nullptr, 1), 0);
    EXPECT_EQ(f->state, quilClientFile_State_SendTimeout);
    quilClient_CloseFile(&h);
}
