// ctest-labels: native
// A running logic program's display uploaded end to end. The program runs in
// a scratch folder inside a network namespace of the test's own (a default
// route on its veth gives it the interface it takes its identity from;
// nothing leaves the namespace). In the same namespace the fake cloud runs
// in-process with its signer and the file-sharing service (its public record
// in the unit's "certs"), and the HTTP peer stands in for the file store on
// 127.0.0.1:80: the client drops the port the service names. A LOGIC device
// with a "display" is placed before the start. The signer's "GetList" lists
// it, "GetDisplay" polled gives 1, 2 (the store held back), then 0 with a URL
// whose read key fetches exactly the descriptor from the store (a second
// display the service has already: 1, then 0 with no upload); a first
// "req" answer sent in clear around the session is not taken; unsigned
// commands get -1; the write key is in no log line; 'q' leaves nothing
// allocated.
#include "FakeCloudPeer.h"
#include "HttpPeer.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/Auth_Client.h"
#include "core/StateMachineWorker.h"
#include "foundation/uuid.h"
#include "support/CaptureStdout.h"
#include "support/NetNamespaces.h"
#include "support/ProgramChild.h"
#include "support/ProgramFiles.h"
#include "support/Processes.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using programfiles::Exists;
using programfiles::Read;
using programfiles::Write;

constexpr const char* kChannel = "UUID(383375b8-09c4-4b0e-8add-ace43cf7e2b6)";
constexpr const char* kSigner = "5d15b1a7-0000-4000-8000-00000000d15b";

std::string Hex(const std::array<uint8_t, 16>& key)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : key) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string Tail(const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

class DisplaysProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns_.Ready())
            GTEST_SKIP() << netns::kSkip;
        // The program takes its identity from the interface of the default route.
        ASSERT_TRUE(netns::Ip({"-n", ns_.Name(0), "route", "add", "default", "dev", "va"}));
        ASSERT_TRUE(here_.ok());
        unit_ = here_.path() + "/unit";
        ASSERT_EQ(mkdir(unit_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((unit_ + "/certs").c_str(), 0700), 0); // not a first start
        ASSERT_EQ(mkdir((unit_ + "/virtual").c_str(), 0700), 0);
        // The in-process fake's wCom layers log through the same printer.
        quiet_.reset(getenv("DISPLAYS_VERBOSE") ? nullptr : new CaptureStdout());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ready_ = true;
    }
    void TearDown() override
    {
        program_.Kill();
        for (const std::string& path : {descriptor_, second_})
            if (!path.empty())
                unlink(path.c_str());
        fake_.Stop();
        store_.Stop();
        if (ready_) {
            Auth_Client_DisposeGlobal();
            StateMachineWorker_Dispose();
        }
        // Failure messages went into the capture too: shown with what led to them.
        if (quiet_ != nullptr && HasFailure())
            fprintf(stderr, "%s\n", Tail(quiet_->Stop()).c_str());
        quiet_.reset();
    }

    // Steps the fake and (unless held) the store until done() or ms have passed.
    bool Pump(const std::function<bool()>& done, uint64_t ms)
    {
        uint64_t end = procs::NowMS() + ms;
        while (!done()) {
            if (procs::NowMS() >= end)
                return false;
            fake_.Step(procs::NowMS());
            if (!Held())
                store_.Step();
            usleep(500);
        }
        return true;
    }
    // While holding, the store is held from the first "req" answered
    // through the session until Sending was seen (at most 5 s): the PUT
    // waits in its backlog.
    bool Held()
    {
        if (!holding_ || std::none_of(fake_.fileRequests.begin(), fake_.fileRequests.end(),
                                      [](const FakeCloudPeer::FileRequest& r) { return !r.reply.clear; }))
            return false;
        if (heldSince_ == 0)
            heldSince_ = procs::NowMS();
        return procs::NowMS() < heldSince_ + 5000;
    }
    enum Sender { Signer, NoKey, Clear };
    // A request to the display session from the signer, from the identity
    // of no key (encrypted, unsigned) or in clear; the answer ("" when none
    // came) and its crypto bits.
    std::string Ask(Sender from, const std::string& method, const std::string& json, uint8_t* crypto = nullptr)
    {
        const char* m = method.c_str();
        const char* j = json.c_str();
        int i = from == Signer  ? fake_.SignedRequest(m, j, network_.c_str(), address_.c_str(), kChannel)
                : from == NoKey ? fake_.UnsignedRequest(m, j, network_.c_str(), address_.c_str(), kChannel)
                                : fake_.CoreRequest(m, j, network_.c_str(), address_.c_str(), kChannel);
        if (i < 0)
            return "";
        Pump([&] { return fake_.answers[i].answered || fake_.answers[i].timedOut; }, 15000);
        if (crypto != nullptr)
            *crypto = fake_.answers[i].crypto;
        return fake_.answers[i].text;
    }
    // GET of target from the store on 127.0.0.1:80 of the namespace: the
    // whole response.
    std::string Get(const std::string& target)
    {
        int fd = -1;
        {
            netns::InSide inside(ns_, 0);
            if (!inside.ok())
                return "";
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        if (fd < 0)
            return "";
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::string response;
        if (connect(fd, (sockaddr*)&a, sizeof a) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            bool closed = false;
            Pump(
                [&] {
                    char b[4096];
                    ssize_t n = recv(fd, b, sizeof b, 0);
                    if (n > 0)
                        response.append(b, (size_t)n);
                    closed = n == 0;
                    return closed;
                },
                5000);
        }
        close(fd);
        return response;
    }

    netns::Pair ns_;
    TempFolder here_;      // the fake's folder: "certs" with the unit's and the signer's keys
    std::string unit_;     // the program's folder
    std::string network_, address_, descriptor_, second_;
    FakeCloudPeer fake_;
    HttpPeer store_;
    bool holding_ = false;
    uint64_t heldSince_ = 0;
    bool ready_ = false;
    std::unique_ptr<CaptureStdout> quiet_;
    ProgramChild program_;
};

} // namespace

TEST_F(DisplaysProgram, UploadsARunningProgramsDisplayEndToEnd)
{
    // ---- the peers, listening inside the namespace ----
    {
        netns::InSide inside(ns_, 0);
        ASSERT_TRUE(inside.ok());
        ASSERT_TRUE(fake_.Start());
        ASSERT_TRUE(store_.Start(nullptr, nullptr, 80));
    }
    ASSERT_TRUE(fake_.EnableFileService());
    ASSERT_TRUE(fake_.MakeSigner(kSigner));
    uuid device, other;
    uuid_Generate(&device);
    uuid_Generate(&other);
    const std::string id = device.text;
    const std::string id2 = other.text;
    descriptor_ = "/tmp/" + id + ".json";
    second_ = "/tmp/" + id2 + ".json";
    // The service's URL names a port; the upload and the store use 80.
    fake_.fileDefault.url = "http://127.0.0.1:8000/files/" + id + ".json";
    const std::string readHex = Hex(fake_.fileDefault.readKey);
    const std::string writeHex = Hex(fake_.fileDefault.writeKey);
    store_.ServeFiles(writeHex, readHex);
    // The first "req" is answered around the encrypted session, in clear,
    // with an address and keys of its own: the unit must not take them.
    FakeCloudPeer::FileReply hostile = fake_.fileDefault;
    hostile.clear = true;
    hostile.url = "http://127.0.0.1:8000/hostile/" + id + ".json";
    hostile.readKey.fill(0x5a);
    hostile.writeKey.fill(0xa5);
    fake_.fileScript.push_back(hostile);

    // ---- the unit's folder: trust, endpoint and a LOGIC device with a display ----
    std::vector<uint8_t> record = fake_.FileServicePublicRecord();
    ASSERT_FALSE(record.empty());
    Write(unit_ + "/certs/" + FakeCloudPeer::kFileServiceId + ".public", std::string(record.begin(), record.end()));
    const std::string signerKey = std::string("certs/") + kSigner + ".public";
    ASSERT_TRUE(Exists(here_.path() + "/" + signerKey));
    Write(unit_ + "/" + signerKey, Read(here_.path() + "/" + signerKey));
    Write(unit_ + "/endpoints.json", "{\"cloud\": \"127.0.0.1:" + std::to_string(fake_.port()) + "\"}");
    auto place = [&](const std::string& uuid, const std::string& name, const char* block) {
        Write(unit_ + "/virtual/" + uuid + ".LOGIC",
              "{\"id\": \"" + uuid + "\", \"name\": \"" + name + "\", \"model\": \"LOGIC\", \"data\": {\"version\": 4, "
              "\"file\": {\"uuid\": \"" + uuid + "\", \"name\": \"" + name + "\", \"display\": {\"list\": [{\"widget\": "
              "\"gauge\", \"point\": \"Level\"}]}, \"block\": [{\"id\": 1, \"type\": 4, \"uuid\": \"" + block +
              "\", \"constant\": {\"Scope\": 3, \"Name\": \"Level\"}}]}}}");
    };
    place(id, "Panel", "6c0f1d2e-0000-4000-8000-0000000d1501");
    place(id2, "Second", "6c0f1d2e-0000-4000-8000-0000000d1502");

    {
        netns::InSide inside(ns_, 0);
        ASSERT_TRUE(inside.ok());
        ASSERT_TRUE(program_.Start(unit_, procs::BuildDir() + "/VornController", {}, here_.path() + "/unit.txt"));
    }
    // The fake verifies the unit's signed "Encrypt" and encrypts to it: the
    // unit's public key in the fake's "certs" before its first message.
    ASSERT_TRUE(procs::WaitUntil(
        [&] {
            json_t* config = jansson_loads(Read(unit_ + "/config.json").c_str(), 0, nullptr);
            const char* n = jansson_string_value(jansson_object_get(config, "network"));
            const char* a = jansson_string_value(jansson_object_get(config, "id"));
            if (n != nullptr && a != nullptr) {
                network_ = n;
                address_ = std::string("UUID(") + a + ")";
            }
            jansson_decref(config);
            return !address_.empty() && Exists(unit_ + "/certs/" + address_.substr(5, 36) + ".public");
        },
        20000))
        << Tail(program_.Output());
    const std::string unitKey = "certs/" + address_.substr(5, 36) + ".public";
    Write(here_.path() + "/" + unitKey, Read(unit_ + "/" + unitKey));
    ASSERT_TRUE(Pump([&] { return !fake_.heartbeats.empty(); }, 30000)) << Tail(program_.Output());

    // ---- listed once the programs' first passes registered them ----
    std::string list;
    uint8_t crypto = 0;
    json_t* data = nullptr;
    uint64_t end = procs::NowMS() + 20000;
    while (procs::NowMS() < end) {
        list = Ask(Signer, "GetList", "{}", &crypto);
        json_t* answer = jansson_loads(list.c_str(), 0, nullptr);
        json_t* apps = jansson_object_get(jansson_object_get(answer, "data"), "apps");
        if (jansson_array_size(apps) == 2) {
            data = jansson_incref(jansson_object_get(answer, "data"));
            jansson_decref(answer);
            break;
        }
        jansson_decref(answer);
        Pump([] { return false; }, 300);
    }
    ASSERT_NE(data, nullptr) << list << "\n" << Tail(program_.Output());
    EXPECT_EQ(crypto, 8) << "the answer came AES-encrypted";
    // In the order the programs registered: the one of each uuid, named after its program.
    std::map<std::string, std::string> paths;
    json_t* apps = jansson_object_get(data, "apps");
    for (size_t i = 0; i < jansson_array_size(apps); i++) {
        json_t* entry = jansson_array_get(apps, i);
        const char* u = jansson_string_value(jansson_object_get(entry, "uuid"));
        const char* path = jansson_string_value(jansson_object_get(entry, "path"));
        if (u != nullptr && path != nullptr)
            paths[u] = path;
    }
    EXPECT_EQ(paths, (std::map<std::string, std::string>{{id, "Panel"}, {id2, "Second"}})) << list;
    EXPECT_STREQ(jansson_string_value(jansson_object_get(data, "uuid")), address_.substr(5, 36).c_str()) << list;
    const std::string hash = jansson_string_value(jansson_object_get(data, "hash")) != nullptr
                                 ? jansson_string_value(jansson_object_get(data, "hash"))
                                 : "";
    jansson_decref(data);
    // The same list again: unchanged, not sent.
    EXPECT_EQ(Ask(Signer, "GetList", "{\"hash\": \"" + hash + "\"}"), "{\"code\":1}");

    // ---- unsigned or in clear: refused, nothing written ----
    const std::string which = "{\"uuid\": \"" + id + "\"}";
    for (Sender from : {NoKey, Clear}) {
        EXPECT_EQ(Ask(from, "GetList", "{}"), "{\"code\":-1}");
        EXPECT_EQ(Ask(from, "GetDisplay", which), "{\"code\":-1}");
    }
    EXPECT_FALSE(Exists(descriptor_));
    EXPECT_TRUE(fake_.fileRequests.empty());

    // ---- "GetDisplay" polled: 1, 2 while the store is held, then 0 ----
    std::vector<int> codes;
    std::string written, last;
    holding_ = true;
    end = procs::NowMS() + 30000;
    while (procs::NowMS() < end) {
        last = Ask(Signer, "GetDisplay", which);
        json_t* answer = jansson_loads(last.c_str(), 0, nullptr);
        json_t* c = jansson_object_get(answer, "code");
        int code = jansson_is_integer(c) ? (int)jansson_integer_value(c) : -100;
        jansson_decref(answer);
        if (codes.empty() && code == 1) {
            written = Read(descriptor_);
            struct stat st;
            EXPECT_TRUE(lstat(descriptor_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600)
                << "a file of the unit's own, readable by it only";
        }
        if (codes.empty() || codes.back() != code)
            codes.push_back(code);
        if (code == 2)
            holding_ = false;
        if (code <= 0)
            break;
        Pump([] { return false; }, 100);
    }
    holding_ = false;
    // Between the PUT's end and the client's next step the upload reads
    // Sent, which "GetDisplay" reports as still to come (1).
    if (codes.size() == 4 && codes[2] == 1)
        codes.erase(codes.begin() + 2);
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 0})) << last << "\n" << Tail(program_.Output());
    const std::string url = "http://127.0.0.1:8000/files/" + id + ".json?key=" + readHex;
    EXPECT_EQ(last, "{\"code\":0,\"data\":{\"version\":1,\"state\":14,\"url\":\"" + url + "\"}}");

    // The descriptor as the program wrote it: its display with what it added.
    json_t* written_json = jansson_loads(written.c_str(), 0, nullptr);
    ASSERT_NE(written_json, nullptr) << written;
    EXPECT_STREQ(jansson_string_value(jansson_object_get(written_json, "uuid")), id.c_str());
    EXPECT_STREQ(jansson_string_value(jansson_object_get(written_json, "network")), network_.substr(5, 36).c_str())
        << written;
    EXPECT_EQ(jansson_array_size(jansson_object_get(written_json, "list")), 1u) << written;
    jansson_decref(written_json);
    EXPECT_FALSE(Exists(descriptor_)) << "removed once uploaded";

    // The clear answer was ignored: the "req" timed out and was made again
    // through the encrypted session, stating the size and MD5 of what the
    // store then received: one PUT with the session's write key, port
    // dropped, nothing where the clear answer pointed.
    ASSERT_EQ(fake_.fileRequests.size(), 2u);
    for (const FakeCloudPeer::FileRequest& r : fake_.fileRequests) {
        EXPECT_TRUE(r.aes);
        EXPECT_EQ(r.path, descriptor_);
    }
    EXPECT_NE(program_.Output().find("quilClientFile_req_callback: plain answer ignored"), std::string::npos);
    ASSERT_EQ(store_.puts.size(), 1u);
    EXPECT_EQ(store_.puts[0].path, "/files/" + id + ".json");
    EXPECT_EQ(store_.puts[0].key, writeHex);
    EXPECT_EQ(store_.puts[0].status, 200);
    EXPECT_EQ(store_.puts[0].body, written);
    EXPECT_EQ(fake_.CheckUpload(1, store_.puts[0].body), "");

    // The URL's read key fetches exactly the descriptor from the store.
    std::string response = Get("/files/" + id + ".json?key=" + readHex);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.1 200 OK") << response;
    size_t head = response.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << response;
    EXPECT_EQ(response.substr(head + 4), written);

    // ---- the other display: the service has it already (code 1) ----
    FakeCloudPeer::FileReply notNeeded = fake_.fileDefault;
    notNeeded.code = 1;
    notNeeded.url = "http://127.0.0.1:8000/files/" + id2 + ".json";
    notNeeded.readKey.fill(0x33);
    fake_.fileScript.push_back(notNeeded);
    const std::string which2 = "{\"uuid\": \"" + id2 + "\"}";
    codes.clear();
    end = procs::NowMS() + 15000;
    while (procs::NowMS() < end) {
        last = Ask(Signer, "GetDisplay", which2);
        json_t* answer = jansson_loads(last.c_str(), 0, nullptr);
        json_t* c = jansson_object_get(answer, "code");
        int code = jansson_is_integer(c) ? (int)jansson_integer_value(c) : -100;
        jansson_decref(answer);
        if (codes.empty() || codes.back() != code)
            codes.push_back(code);
        if (code <= 0)
            break;
        Pump([] { return false; }, 100);
    }
    EXPECT_EQ(codes, (std::vector<int>{1, 0})) << last;
    EXPECT_EQ(last, "{\"code\":0,\"data\":{\"version\":1,\"state\":14,\"url\":\"http://127.0.0.1:8000/files/" + id2 +
                        ".json?key=" + std::string(32, '3') + "\"}}");
    ASSERT_EQ(fake_.fileRequests.size(), 3u);
    EXPECT_EQ(fake_.fileRequests[2].path, second_);
    EXPECT_EQ(store_.puts.size(), 1u) << "nothing uploaded";
    EXPECT_FALSE(Exists(second_));

    // ---- the exit ----
    ASSERT_TRUE(program_.Send("q"));
    int status = procs::WaitExit(program_.pid, 20000);
    EXPECT_EQ(status, 0);
    if (status != -1)
        program_.pid = 0;
    std::string out = program_.Output();
    EXPECT_NE(out.find("Estimated leaked:     0 bytes"), std::string::npos) << Tail(out);
    // The write key in no line of the program, on screen or in its log file.
    EXPECT_EQ(out.find(writeHex), std::string::npos);
    EXPECT_EQ(Read(unit_ + "/vorn.log").find(writeHex), std::string::npos);
    EXPECT_NE(out.find("quilClientFile_PostCallback: Uploading file \"" + descriptor_ +
                       "\" to URL: \"http://127.0.0.1/files/" + id + ".json\""),
              std::string::npos)
        << Tail(out);
}
