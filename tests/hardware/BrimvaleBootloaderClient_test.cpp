/*
 * Plays the board and the clock for a bootloader client. Heartbeats and answers go in through
 * Board, Work runs the state machine, and Next takes the message the client wants to send, which
 * can itself move the state on. They share one client, one board record and the fake clock, so
 * time stands still until a test adds to FakeClock::monoMS. Image tests fill the record with
 * ReadyFor, put a file at the client's path with WriteLocal and enter at the Parse state, which
 * leaves the network out. The plain TESTs check the text and list parsers from tables.
 */
#include "hardware/BrimvaleBootloaderClient.h"

#include "OfwImage.h"
#include "com/ComMessage.h"
#include "foundation/CRC.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A loopback address, so a request that Work starts stays on this machine. The path is the one
// BaseURL appends to a bare host name.
constexpr const char* kBase = "https://127.0.0.1:9/VornController/firmware2";

// Builds a heartbeat body: three lead bytes, the model with its NUL, two more bytes and the
// version. Mode 2 adds the target and the release with its NUL. Heartbeat(2, "VCIO", 6, 9,
// "develop") is 3 + 5 + 2 + 4 + 4 + 8 = 26 bytes; in mode 1 it would end after 14.
std::vector<uint8_t> Heartbeat(uint8_t mode, const std::string& model, uint32_t version, uint32_t target,
                               const std::string& release, uint8_t modelId = 3, uint8_t beta = 0)
{
    std::vector<uint8_t> b = {1, mode, modelId};
    // Byte by byte: g++ 12 at -O2 misreads range inserts into a small vector.
    for (char c : model)
        b.push_back((uint8_t)c);
    b.push_back(0);
    b.push_back(1);
    b.push_back(beta);
    // High byte first: version 6 goes out as 00 00 00 06.
    for (int k = 3; k >= 0; k--)
        b.push_back((uint8_t)(version >> (8 * k)));
    // A board in its bootloader, mode 1, sends neither target nor release, so those two arguments
    // are dropped for it.
    if (mode == 2) {
        for (int k = 3; k >= 0; k--)
            b.push_back((uint8_t)(target >> (8 * k)));
        for (char c : release)
            b.push_back((uint8_t)c);
        b.push_back(0);
    }
    return b;
}

// The client keeps a pointer to info and fills it from heartbeats, so tests read the board's
// record there and also write it directly to skip the heartbeat.
class UpdaterTest : public ::testing::Test {
protected:
    // The record is cleared before Make because the client is handed its address. If an ASSERT
    // fails here, the test body is skipped but TearDown still runs, which is why client starts as
    // null.
    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        FakeClock::monoMS = 1000000;
        FakeClock::Install();
        BrimvaleBootloader_HWInfo_Clear(&info);
        Make(kBase);
    }
    void TearDown() override
    {
        // The client goes first, while the fake clock is still installed and while info and
        // folder, destroyed after TearDown, still exist.
        BrimvaleBootloaderClient_Dispose(client);
        FakeClock::Remove();
    }
    // Replaces the client with a new one, which resets its state and target but not info; a test
    // that needs a blank record clears it itself. An empty base stands for updates with no
    // endpoint.
    void Make(const char* base)
    {
        BrimvaleBootloaderClient_Dispose(client);
        // The old pointer is dropped before Initialize, so that a failure there cannot leave
        // TearDown disposing of the same client a second time.
        client = nullptr;
        ASSERT_EQ(BrimvaleBootloaderClient_Initialize("HW", base, nullptr, nullptr, &info, &client), 0);
    }
    // Delivers one message from the board, stamped with the current fake time. The client may
    // change state inside this call, so tests can check State right after it without a Work.
    void Board(const char* method, const std::vector<uint8_t>& body = {})
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
        ComMessage_SetMethodString(&m, method);
        ComValue_SetString(&m.function, "BRV-BTL", 0);
        // An empty vector may have a null data pointer, so a message without a body skips the
        // copy.
        if (!body.empty())
            Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        BrimvaleBootloaderClient_MessageReceived(client, &m, FakeClock::monoMS);
        ComMessage_Dispose(&m);
    }
    // The next message to the board: its method, or "" for none.
    std::string Next(std::vector<uint8_t>* body = nullptr)
    {
        // The body is written into the fixture's storage, which the next call uses again, so the
        // bytes are copied out before returning. When nothing is to be sent, the caller's body
        // keeps its old content; look at the returned method first.
        ComMessage m;
        ComMessage_Clear(&m);
        Buffer_Set(&m.body, storage, sizeof storage);
        if (BrimvaleBootloaderClient_NextMessage(client, &m, FakeClock::monoMS) != 1)
            return "";
        if (body != nullptr)
            body->assign(m.body.m_Data, m.body.m_Data + m.body.m_DataSize);
        // Checked on each message taken here, so any test that uses Next also covers the speed
        // flag.
        EXPECT_EQ(m.highSpeed, 1);
        return m.method.data.string;
    }
    void Work() { BrimvaleBootloaderClient_Work(client, FakeClock::monoMS); }
    int State() const { return client->state; }
    // The board the sample images are made for (model "VCIO", id 3,
    // release "develop", production), wanting version 7.
    void ReadyFor(const OfwImage&)
    {
        // These values are fixed and do not follow the image. That is what makes the mismatch
        // cases work: an image spoiled to model "VCIX" still meets a board that calls itself
        // "VCIO".
        info.mode = 2;
        info.modelId = 3;
        snprintf(info.modelName, sizeof info.modelName, "%s", "VCIO");
        snprintf(info.fwRelease, sizeof info.fwRelease, "%s", "develop");
        // Target 0 asks for the newest version, so the exact version wanted has to be given to the
        // client below.
        info.fwTarget = 0;
        info.fwVersion = 6;
        // Set directly, as no heartbeat or list has been handled to choose it. An image stating
        // version 8 is refused against this 7.
        client->targetVersion = 7;
    }
    // Asked of the client at each call, so fill in the record and the target version before using
    // it.
    std::string LocalPath() { return BrimvaleBootloaderClient_GetOWFPath(client); }
    // Puts the bytes where the client looks for a downloaded file, replacing what was there.
    void WriteLocal(const std::vector<uint8_t>& bytes)
    {
        FILE* f = fopen(LocalPath().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // A failed stat for whatever reason counts as absent.
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // Declared first and so destroyed last, after the other members.
    TempFolder folder;
    BrimvaleBootloader_HWInfo info{};
    BrimvaleBootloaderClient* client = nullptr;
    // The largest body Next can receive is 500 bytes.
    uint8_t storage[500];
};

TEST(BrimvaleBootloaderTexts, NamesURLsAndSafeTexts)
{
    // A name is plain decimal digits and ".ofw". 4294967295 is the largest 32-bit value; one more
    // is refused rather than wrapped to 0. Signs are refused too, although the C number parsers
    // would accept them.
    struct Name {
        const char* name;
        int ok;
        uint32_t version;
    } names[] = {
        {"12.ofw", 1, 12},        {"0.ofw", 1, 0},  {"4294967295.ofw", 1, 4294967295u},
        {"4294967296.ofw", 0, 0}, {"-5.ofw", 0, 0}, {"+7.ofw", 0, 0},
        {"12a.ofw", 0, 0},        {".ofw", 0, 0},   {"12.bin", 0, 0},
    };
    for (const Name& n : names) {
        // No case expects 99, so a success that forgets to store the version shows up. After a
        // refusal the value is not checked.
        uint32_t v = 99;
        EXPECT_EQ(BrimvaleBootloaderClient_ParseName(n.name, &v), n.ok) << n.name;
        if (n.ok) {
            EXPECT_EQ(v, n.version) << n.name;
        }
    }
    // A bare host gets https and the firmware path, and a trailing slash is not doubled. Plain
    // http, a blank, a space in the host or port 0 give an empty base, which the heartbeat cases
    // use as "endpoint off".
    struct Url {
        const char* endpoint;
        const char* base;
    } urls[] = {
        {"fw.example.test", "https://fw.example.test/VornController/firmware2"},
        {"localhost:8443", "https://localhost:8443/VornController/firmware2"},
        {"https://localhost:8443", "https://localhost:8443/VornController/firmware2"},
        {"https://localhost:8443/", "https://localhost:8443/VornController/firmware2"},
        {"http://localhost:8080", ""},
        {"", ""},
        {"bad host", ""},
        {"localhost:0", ""},
    };
    for (const Url& u : urls) {
        char out[600];
        BrimvaleBootloaderClient_BaseURL(u.endpoint, out, sizeof out);
        EXPECT_STREQ(out, u.base) << u.endpoint;
    }
    // Letters, digits, dots, underscores and dashes may pass; a slash, a line end, a leading dot
    // or an empty text may not. The maximum is inclusive and leaves out the NUL: the last text has
    // 17 characters against 16.
    struct Text {
        const char* text;
        size_t max;
        int ok;
    } texts[] = {
        {"VCIO", 32, 1}, {"a.b_c-d", 32, 1}, {"../x", 32, 0}, {"a/b", 32, 0},
        {"x\r\nHost: y", 32, 0}, {".hidden", 32, 0}, {"", 32, 0}, {"develop", 16, 1},
        {"abcdefghijklmnopq", 16, 0},
    };
    for (const Text& t : texts)
        EXPECT_EQ(BrimvaleBootloaderClient_IsSafeText(t.text, t.max), t.ok) << t.text;
}

// Gives a new client one heartbeat per case and checks the state after the message and again after
// one Work. State 3 is Starting; from there an exact target and "newest" part ways, to 6 and to 1.
TEST_F(UpdaterTest, HeartbeatsStartWhatTheTargetAsksFor)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> heartbeat;
        bool endpointOff;
        int afterHeartbeat;
        int afterWork;
        // What info holds afterwards. A model with forbidden characters starts nothing, yet its
        // record is taken and the release reads "develop". A model or release too long for its
        // field leaves the release empty. In bootloader mode the heartbeat has no release and
        // "stable" is filled in.
        const char* release;
    } cases[] = {
        {"target 1: updates off", Heartbeat(2, "VCIO", 6, 1, "develop"), false, 0, 0, "develop"},
        {"target equal to the firmware", Heartbeat(2, "VCIO", 6, 6, "develop"), false, 0, 0, "develop"},
        {"another exact target", Heartbeat(2, "VCIO", 6, 9, "develop"), false, 3, 6, "develop"},
        {"newest", Heartbeat(2, "VCIO", 6, 0, "develop"), false, 3, 1, "develop"},
        {"bootloader mode", Heartbeat(1, "VCIO", 6, 0, ""), false, 3, 1, "stable"},
        {"endpoint off", Heartbeat(2, "VCIO", 6, 9, "develop"), true, 0, 0, "develop"},
        {"model ../x", Heartbeat(2, "../x", 6, 9, "develop"), false, 0, 0, "develop"},
        {"model a/b", Heartbeat(2, "a/b", 6, 9, "develop"), false, 0, 0, "develop"},
        {"model with a line end", Heartbeat(2, "x\r\nHost: y", 6, 9, "develop"), false, 0, 0, "develop"},
        {"33-character model", Heartbeat(2, std::string(33, 'm'), 6, 9, "develop"), false, 0, 0, ""},
        {"17-character release", Heartbeat(2, "VCIO", 6, 9, std::string(17, 'r')), false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // info outlives the client, so without this the release of the case before would still be
        // there and could hide a record that was not taken.
        BrimvaleBootloader_HWInfo_Clear(&info);
        Make(c.endpointOff ? "" : kBase);
        CaptureStdout out;
        Board("Heartbeat", c.heartbeat);
        EXPECT_EQ(State(), c.afterHeartbeat) << c.what;
        // Work runs just for the cases that started. The next state would otherwise depend on more
        // than the heartbeat.
        if (c.afterHeartbeat == 3) {
            Work();
            EXPECT_EQ(State(), c.afterWork) << c.what;
        }
        out.Stop();
        EXPECT_STREQ(info.fwRelease, c.release) << c.what;
        // A refused heartbeat must not leave a target version behind for a later step to pick up.
        if (c.afterHeartbeat == 0 && c.afterWork == 0) {
            EXPECT_EQ(client->targetVersion, 0u) << c.what << ": nothing started";
        }
    }
    // Seen from HW, the model "../x" would land at x beside the folder.
    struct stat st;
    EXPECT_NE(stat("x", &st), 0) << "nothing outside HW";
}

// Result 0 means a version was found, 1 that the list holds no usable file, -2 that "list" is
// missing or not an array, and -1 that the text is not JSON. In the first case 12 beats 3, and 20
// is passed over because it is a directory.
TEST(BrimvaleBootloaderList, TheNewestFileAboveZero)
{
    // 32 hex digits for 16 bytes, with the second half in upper case. The first byte 01 and the
    // last byte EF therefore cover both spellings.
    const std::string hash = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        std::string body;
        int result;
        uint32_t version;
        // An unreadable hash such as "xyz" does not rule the file out; version 5 is still chosen,
        // without a digest. An entry without "dir" is passed over, and so is version 0, though
        // "0.ofw" is a valid name.
        int hasDigest;
    } cases[] = {
        {"{\"list\":[{\"name\":\"3.ofw\",\"dir\":false},{\"name\":\"12.ofw\",\"dir\":false,\"hash\":\"" + hash +
             "\"},{\"name\":\"20.ofw\",\"dir\":true}]}",
         0, 12, 1},
        {"{\"list\":[{\"name\":\"5.ofw\",\"dir\":false,\"hash\":\"xyz\"}]}", 0, 5, 0},
        {"{\"list\":[{\"name\":\"-5.ofw\",\"dir\":false},{\"name\":\"+7.ofw\",\"dir\":false},{\"name\":\"12a.ofw\","
         "\"dir\":false},{\"name\":\"0.ofw\",\"dir\":false},{\"name\":\"9.bin\",\"dir\":false},{\"name\":\"ofw\",\"dir\":false}]}",
         1, 0, 0},
        {"{\"list\":[{\"name\":\"8.ofw\"}]}", 1, 0, 0},
        {"{\"files\":[]}", -2, 0, 0},
        {"{\"list\":{}}", -2, 0, 0},
        {"not json", -1, 0, 0},
    };
    for (const Case& c : cases) {
        // The version and the digest flag start at values no case expects, which proves that
        // ParseList also sets them to 0 when it fails.
        uint32_t version = 99;
        uint8_t digest[16] = {};
        int has = 9;
        EXPECT_EQ(BrimvaleBootloaderClient_ParseList(c.body.c_str(), c.body.size(), &version, digest, &has), c.result)
            << c.body;
        EXPECT_EQ(version, c.version) << c.body;
        EXPECT_EQ(has, c.hasDigest) << c.body;
        if (c.hasDigest) {
            EXPECT_EQ(digest[0], 0x01);
            EXPECT_EQ(digest[15], 0xEF);
        }
    }
}

// Feeds Parse one image per case. A bad one must end in ERROR with its file removed and nothing
// queued for the board, since an Erase would already cost the board its firmware.
TEST_F(UpdaterTest, BadImagesAreRefusedBeforeErase)
{
    struct Case {
        const char* what;
        // Changes the image's settings before Build writes the file, so each fault is built in
        // rather than patched into finished bytes. A plain function pointer is enough because the
        // lambdas capture nothing.
        void (*spoil)(OfwImage&);
        size_t pad;   // bytes appended to the file
    } cases[] = {
        {"good", [](OfwImage&) {}, 0},
        {"wrong digest", [](OfwImage& i) { i.wrongDigest = true; }, 0},
        {"cut in the head", [](OfwImage& i) { i.cut = 2000; }, 0},
        {"cut in the lines", [](OfwImage& i) { i.cut = 300; }, 0},
        {"cut in the trailer", [](OfwImage& i) { i.cut = 4; }, 0},
        {"hashed size past the end", [](OfwImage& i) { i.hashedDelta = 1; }, 0},
        {"hashed size short of the trailer", [](OfwImage& i) { i.hashedDelta = -11; }, 0},
        {"one line more stated", [](OfwImage& i) { i.lineCountDelta = 1; }, 0},
        {"one line fewer stated", [](OfwImage& i) { i.lineCountDelta = -1; }, 0},
        {"a line into the trailer", [](OfwImage& i) { i.lineIntoTrailer = true; }, 0},
        {"release", [](OfwImage& i) { i.release = "stable"; }, 0},
        {"model", [](OfwImage& i) { i.model = "VCIX"; }, 0},
        {"model id", [](OfwImage& i) { i.modelId = 4; }, 0},
        {"build", [](OfwImage& i) { i.build = "beta"; }, 0},
        {"another version", [](OfwImage& i) { i.version = 8; }, 0},
        {"over 4 MiB", [](OfwImage&) {}, 4u * 1024u * 1024u},
    };
    for (const Case& c : cases) {
        // A new sample for each case keeps one fault from carrying over into the next.
        OfwImage image = OfwImage::Sample(1000);
        c.spoil(image);
        ReadyFor(image);
        std::vector<uint8_t> bytes = image.Build();
        // In the last case 4194304 zero bytes follow a good image, so the file is over 4 MiB
        // whatever the image's own size.
        bytes.resize(bytes.size() + c.pad, 0);
        WriteLocal(bytes);
        BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Parse);
        // Marks the file as just downloaded, which makes a failure final. With 0 the client would
        // fetch the file again, as the next test shows.
        client->freshDownload = 1;
        CaptureStdout out;
        Work();
        std::string log = out.Stop();
        // Compared as a std::string, because == on two char pointers would compare addresses.
        bool good = std::string(c.what) == "good";
        EXPECT_EQ(State(), good ? BrimvaleBootloaderClient_State_Erase : BrimvaleBootloaderClient_State_ERROR)
            << c.what << "\n" << log;
        EXPECT_EQ(Exists(LocalPath()), good) << c.what;
        if (!good) {
            EXPECT_NE(log.find("Removing file and downloading it again."), std::string::npos) << c.what;
            // Asking for the next message shows that the refusal came before anything could be
            // sent.
            EXPECT_EQ(Next(), "") << c.what << ": no Erase";
        } else {
            EXPECT_EQ(Next(), "Erase");
        }
        // The same client serves the next case, so it is put back to Idle by hand.
        BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Idle);
    }
}

// The counterpart of the refusals above: the same wrong digest in a file that was already on disk
// leads to a download instead of an error. As a downloaded file that fails ends in ERROR, this
// cannot go round in a loop.
TEST_F(UpdaterTest, AnOlderLocalFileThatFailsIsDownloadedOnceMore)
{
    OfwImage image = OfwImage::Sample(600);
    image.wrongDigest = true;
    ReadyFor(image);
    WriteLocal(image.Build());
    BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Parse);
    client->freshDownload = 0;
    CaptureStdout out;
    Work();
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_DownloadFirmware);
    EXPECT_FALSE(Exists(LocalPath()));
}

// The board's side in the test: takes every line it is sent.
struct FakeBoard {
    std::vector<uint8_t> flash;
    std::string last;
};

// Plays a whole update, from Erase through the lines and Verify to the restart, with the board
// answering at once. Collecting the data of each Program message shows that no line is left out,
// repeated or out of order.
TEST_F(UpdaterTest, AProgrammingPassWritesEveryLineOnceAndEndsIdle)
{
    OfwImage image = OfwImage::Sample(2000);
    ReadyFor(image);
    WriteLocal(image.Build());
    BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Parse);
    CaptureStdout out;
    Work();
    ASSERT_EQ(State(), BrimvaleBootloaderClient_State_Erase);
    std::vector<uint8_t> flash;
    std::vector<uint8_t> body;
    std::string verify;
    size_t programs = 0;
    // One round is Work, the message, the answer and 10 ms. That is well below the 500 ms resend
    // time, so a repeated line would be an error and not a resend. The limit of 100 rounds ends
    // the loop if the client gets stuck.
    for (int step = 0; step < 100 && State() != BrimvaleBootloaderClient_State_Restarting; step++) {
        Work();
        std::string sent = Next(&body);
        if (sent == "Erase") {
            Board("Erased");
        } else if (sent == "Program") {
            programs++;
            ASSERT_GE(body.size(), 5u);
            // Byte 4 holds the number of data bytes, which start at byte 5. The size check below
            // makes the copy into flash exact.
            uint8_t n = body[4];
            ASSERT_EQ(body.size(), 5u + n);
            flash.insert(flash.end(), body.begin() + 5, body.end());
            Board("Programmed");
        } else if (sent == "Verify") {
            verify.assign(body.begin(), body.end());
            Board("Verified");
        }
        // "Reboot" gets no answer. Taking it with Next moves the state to Restarting, which ends
        // the loop.
        FakeClock::monoMS += 10;
    }
    ASSERT_EQ(State(), BrimvaleBootloaderClient_State_Restarting) << out.Stop();
    EXPECT_EQ(flash, image.Payload()) << "every line once, in order";
    EXPECT_EQ(programs, image.lines.size());
    // The body was kept in a string of plain chars; as unsigned bytes it compares directly with
    // the expected values.
    std::vector<uint8_t> trailer(verify.begin(), verify.end());
    uint16_t check = image.Check();
    // After the first four bytes comes the size, high byte first: 2000 is 0x07D0. The image's
    // 16-bit check follows in the same order.
    const std::vector<uint8_t> expected = {0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x07, 0xD0,
                                           (uint8_t)(check >> 8), (uint8_t)check};
    EXPECT_EQ(trailer, expected);
    EXPECT_EQ(client->programTries, 0u) << "verified resets the tries";
    // No heartbeat arrives here, so the restart ends by time alone.
    FakeClock::monoMS += BRIMVALEBOOTLOADERCLIENT_STEP_MS;
    Work();
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle);
    out.Stop();
}

// Until the board link's settings are in step, a board in its firmware
// reports its own defaults: nothing starts on them. A board in its
// bootloader is updated at once.
TEST_F(UpdaterTest, HeartbeatsInTheFirmwareWaitForTheSettingsInStep)
{
    CaptureStdout out;
    // Set by hand, since a new client already acts on a mode 2 heartbeat, as the table of
    // heartbeats shows.
    client->settingsInStep = 0;
    Board("Heartbeat", Heartbeat(2, "VCIO", 6, 0, "stable"));
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle);
    EXPECT_EQ(std::string(info.modelName), "VCIO") << "the record is still taken";
    // The same client with the flag still 0: mode 1 starts the update regardless.
    Board("Heartbeat", Heartbeat(1, "VCIO", 6, 0, ""));
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Starting);
    // The client is in Starting by now, so the last check needs a new one.
    Make(kBase);
    client->settingsInStep = 1;
    Board("Heartbeat", Heartbeat(2, "VCIO", 6, 0, "develop"));
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Starting) << out.Stop();
}

// "Reboot" has no answer and is sent again every 500 ms; each one restarts
// the board. Once the board reports its firmware running the wait is over.
TEST_F(UpdaterTest, TheBoardBackInItsFirmwareEndsTheReboots)
{
    // ReadyFor takes its values from no image, so this small sample just fills the parameter.
    ReadyFor(OfwImage::Sample(10));
    CaptureStdout out;
    BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Restart);
    // Taking the message is what moves Restart on to Restarting.
    EXPECT_EQ(Next(), "Reboot");
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Restarting);
    FakeClock::monoMS += BRIMVALEBOOTLOADERCLIENT_RESEND_MS;
    Board("Heartbeat", Heartbeat(1, "VCIO", 6, 0, ""));
    EXPECT_EQ(Next(), "Reboot") << "still in the bootloader: sent again";
    // Target and version are both 7, so this heartbeat ends the wait without starting another
    // update.
    Board("Heartbeat", Heartbeat(2, "VCIO", 7, 7, "develop"));
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle);
    // 40 rounds of 500 ms cover 20 seconds of silence.
    for (int i = 0; i < 40; i++) {
        FakeClock::monoMS += BRIMVALEBOOTLOADERCLIENT_RESEND_MS;
        Work();
        EXPECT_EQ(Next(), "") << "no reboot after the board is back";
    }
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle) << out.Stop();
}

// The resend time and the step's time limit run side by side. A resend repeats the same line but
// does not extend the limit, which counts from the first sending.
TEST_F(UpdaterTest, ALostAnswerIsResentAndSilenceEndsInErrorFive)
{
    OfwImage image = OfwImage::Sample(600);
    ReadyFor(image);
    WriteLocal(image.Build());
    BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Parse);
    CaptureStdout out;
    Work();
    ASSERT_EQ(Next(), "Erase");
    Board("Erased");
    Work();
    // Program means a line is waiting; Next sends it and moves the state to Programing, where the
    // answer is awaited.
    ASSERT_EQ(State(), BrimvaleBootloaderClient_State_Program);
    std::vector<uint8_t> first, again;
    ASSERT_EQ(Next(&first), "Program");
    FakeClock::monoMS += 499;
    EXPECT_EQ(Next(), "") << "not before 500 ms";
    FakeClock::monoMS += 1;
    ASSERT_EQ(Next(&again), "Program");
    EXPECT_EQ(again, first) << "the same line again";
    // 499 + 1 have passed, so this brings the total to one millisecond short of the step limit.
    // The single millisecond further down reaches it.
    FakeClock::monoMS += BRIMVALEBOOTLOADERCLIENT_STEP_MS - 501;
    Work();
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Programing);
    FakeClock::monoMS += 1;
    Work();
    EXPECT_EQ(client->errorCode, BrimvaleBootloaderClient_Error_Timeout);
    // The timeout sets the error code in one Work, and the next Work moves on to waiting it out.
    // After another step's time the client is idle and can begin again.
    Work();
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_ERRORWAIT);
    FakeClock::monoMS += BRIMVALEBOOTLOADERCLIENT_STEP_MS;
    Work();
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle);
}

// Each pass is given up after the erase, so no Verified resets the count. Four passes reach
// Program with programTries at 1 to 4; the fifth halts instead, which limits how often a board
// that does not verify is erased.
TEST_F(UpdaterTest, TheFifthInitProgramHalts)
{
    OfwImage image = OfwImage::Sample(300);
    ReadyFor(image);
    WriteLocal(image.Build());
    CaptureStdout out;
    for (int attempt = 1; attempt <= 5; attempt++) {
        BrimvaleBootloaderClient_SetState(client, BrimvaleBootloaderClient_State_Parse);
        Work();
        ASSERT_EQ(Next(), "Erase") << attempt;
        Board("Erased");
        Work();
        if (attempt == 5) {
            EXPECT_EQ(State(), BrimvaleBootloaderClient_State_SPRCHALT);
            break;
        }
        EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Program) << attempt;
        EXPECT_EQ(client->programTries, (uint32_t)attempt);
    }
    // From Idle this same heartbeat would start an update.
    Board("Heartbeat", Heartbeat(1, "VCIO", 6, 0, ""));
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_SPRCHALT) << "stays until the program restarts";
}

// An answer counts just in the state that waits for it, so a late or unknown one leaves an idle
// client alone.
TEST_F(UpdaterTest, AnswersOutsideTheirStateAreIgnored)
{
    CaptureStdout out;
    for (const char* m : {"Erased", "Programmed", "Verified", "Unknown"}) {
        Board(m);
        EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle) << m;
    }
    Board("Heartbeat", {2, 2, 3});   // version 2
    // The message carried model id 3. It was refused for its version, so the cleared record still
    // says 0.
    EXPECT_EQ(info.modelId, 0);
    std::vector<uint8_t> cut = Heartbeat(2, "VCIO", 6, 9, "develop");
    // 26 bytes become 22: the release loses "lop" and its NUL. The model before it was complete,
    // yet it is not recorded either.
    cut.resize(cut.size() - 4);
    Board("Heartbeat", cut);
    EXPECT_EQ(State(), BrimvaleBootloaderClient_State_Idle) << "half a heartbeat changes nothing";
    EXPECT_EQ(info.modelName[0], '\0');
}

// Starting a client clears out partial downloads, named with a leading dot and ending in ".part".
TEST_F(UpdaterTest, CutDownloadsAreRemovedAtStart)
{
    FILE* f = fopen("HW/.VCIO_v3_stable_develop_7.ofw.0a0b0c0d.part", "wb");
    ASSERT_NE(f, nullptr);
    fputs("half", f);
    fclose(f);
    // Left at zero bytes, and still kept: being empty does not make it a cut download.
    f = fopen("HW/VCIO_v3_stable_develop_6.ofw", "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    CaptureStdout out;
    Make(kBase);
    EXPECT_FALSE(Exists("HW/.VCIO_v3_stable_develop_7.ofw.0a0b0c0d.part"));
    EXPECT_TRUE(Exists("HW/VCIO_v3_stable_develop_6.ofw")) << "a whole file stays";
}

} // namespace
