// ctest-labels: native
// The booking block against a booking peer on 127.0.0.1 (plain HTTP, one
// exchange per connection as the service answers), on injected clocks: the
// request bytes, the poll pace, replies into outputs, the heat table, bad
// answers that keep the booking, and a block disposed mid-request.
#include "logics/LogicsQZBBokning.h"

#include "net/wHTTPClient.h"
#include "support/LogicsRig.h"
#include "support/Loopback.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

constexpr uint32_t kQZBBokning = 608;
constexpr const char* kRoom = "3f2c1b0a-9d8e-4f7a-8b6c-5d4e3f2a1b0c";

// Reads the steady clock, which moves on by itself; FakeClock stands still during Exchange and so
// cannot bound a wait there.
uint64_t RealMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Ok(const std::string& body, const char* status = "200 OK")
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Accepts connection after connection; each gets the request read whole,
// then the reply (and a close) unless the peer is silent.
class BookingPeer {
public:
    BookingPeer()
    {
        listener_ = Loopback_Listen(&port_);
        if (listener_ >= 0)
            fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    }
    ~BookingPeer()
    {
        if (conn_ >= 0)
            close(conn_);
        if (listener_ >= 0)
            close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    // Moves one connection on by as much as is ready, without waiting, since it shares a thread
    // with the block's loop. A further client is accepted only after Drop has set conn_ back to
    // -1.
    void Step()
    {
        if (conn_ < 0) {
            // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so the
            // flag is given again; without it the read below could stall the test.
            conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (conn_ < 0)
                return;
            current_.clear();
            answered_ = false;
        }
        char buffer[4096];
        ssize_t n = read(conn_, buffer, sizeof buffer);
        if (n > 0)
            current_.append(buffer, (size_t)n);
        // EAGAIN is no end and goes on to the completeness check. A read of 0 means the client
        // closed, which is how a connection left open by silent is let go.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Drop();
            return;
        }
        // answered_ stops a silent connection, which stays open over many steps, from recording
        // its request again at each one.
        if (answered_ || !Complete())
            return;
        requests.push_back(current_);
        answered_ = true;
        if (silent)
            return;
        size_t done = 0;
        // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that
        // has already closed into an error return instead of a SIGPIPE that would end the test
        // process.
        while (done < reply.size()) {
            ssize_t w = send(conn_, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            done += (size_t)w;
        }
        Drop();
    }
    std::string reply;
    bool silent = false;
    std::vector<std::string> requests;

private:
    // A request is whole once the bytes after the blank line reach Content-Length; the 16 skips
    // "Content-Length: ". The header counts only if found before the blank line, and without it
    // the length is 0.
    bool Complete() const
    {
        size_t head = current_.find("\r\n\r\n");
        if (head == std::string::npos)
            return false;
        size_t at = current_.find("Content-Length: ");
        size_t length = at != std::string::npos && at < head ? strtoul(current_.c_str() + at + 16, nullptr, 10) : 0;
        return current_.size() >= head + 4 + length;
    }
    void Drop()
    {
        close(conn_);
        conn_ = -1;
    }
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    std::string current_;
    bool answered_ = false;
};

class Booking : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer.ok());
        FakeClock::wallMS = 1704283207000ull;
        FakeClock::monoMS = 1000000ull;
    }
    // Tests also call this midway to swap in a new rig, so it must cope with a null rig and leave
    // it null. The order matters: the app is disposed, the worker then runs while the rig still
    // exists, and only then is the rig freed.
    void TearDown() override
    {
        if (rig != nullptr) {
            CaptureStdout quiet;
            LogicsApp_Dispose(&rig->app);
            for (int i = 0; i < 5; i++)
                StateMachineWorker_Work(nullptr);   // the client's dispose is acted on
        }
        rig.reset();
    }
    // extra is pasted in just before the closing brace, so it has to begin with a comma.
    std::string Constants(const std::string& extra = "") const
    {
        return R"({"Address": "127.0.0.1", "Port": )" + std::to_string(peer.port()) +
               R"(, "URL": "/booking/next", "UUID": ")" + kRoom + "\"" + extra + "}";
    }
    LogicsRig& Make(const std::string& constants)
    {
        rig = std::make_unique<LogicsRig>(std::vector<RigBlock>{{1, kQZBBokning, constants}}, std::vector<RigWire>{});
        EXPECT_EQ(rig->Build(), 0);
        return *rig;
    }
    // The values all differ, so NextSetpoint tells which input was chosen.
    void Inputs()
    {
        rig->FeedDec(1, "SetpHigh", 20);
        rig->FeedDec(1, "SetpLow", 15);
        rig->FeedDec(1, "SetpClean", 10);
        for (int i = 1; i <= 5; i++)
            rig->FeedDec(1, ("Setpoint" + std::to_string(i)).c_str(), i);
        rig->FeedDec(1, "SetpMax", 21);
    }
    uint32_t Wall() const { return (uint32_t)(FakeClock::wallMS / 1000); }
    // Whole seconds on both clocks, a pulse pass and a few loop steps at each;
    // the peer serves what arrives in real time.
    void Seconds(int n)
    {
        for (int i = 0; i < n; i++) {
            FakeClock::wallMS += 1000;
            FakeClock::monoMS += 1000;
            Pass();
        }
    }
    void Pass()
    {
        rig->Capture([&] {
            // The block runs before the worker and the peer, so a reply arriving in this pass
            // shows in the outputs at the next one at the earliest. Step takes seconds, the worker
            // milliseconds, both from monoMS.
            rig->Step((double)FakeClock::monoMS / 1000.0, 1);
            for (int k = 0; k < 3; k++) {
                uint64_t ms = FakeClock::monoMS;
                StateMachineWorker_Work(&ms);
                peer.Step();
            }
        });
    }
    // Real-time steps of loop and peer (clocks still) until the exchange is over.
    void Exchange(size_t requests)
    {
        // requests is the total recorded so far, not the number of new ones. The limit of 3 real
        // seconds turns a missing request into a failed count in the caller instead of a hang.
        uint64_t end = RealMS() + 3000;
        while (RealMS() < end && peer.requests.size() < requests)
            Pass(), usleep(200);
        // The peer records a request before the client has read the reply, so these further passes
        // let the block take it in. With the clocks still, they cannot bring on a time-out or the
        // next poll.
        for (int i = 0; i < 40; i++)
            Pass(), usleep(200);
    }
    // A reply as the block takes it after a 2xx status; outputs on the next pass.
    void Take(const std::string& body)
    {
        rig->Capture([&] { Logics_QZBBokning_TakeReply(rig->Block(1)->object, body.data(), body.size()); });
        Pass();
    }
    // Both times are offsets in seconds from Wall() at the moment of this call, negative for the
    // past. heat and title are pasted as raw JSON, which is why the default title brings its own
    // quotes; null leaves the key out.
    std::string Reply(int64_t startIn, int64_t endIn, const char* heat = nullptr, const char* title = "\"Möte\"")
    {
        std::string r = "{\"success\":0";
        if (title != nullptr)
            r += std::string(",\"title\":") + title;
        r += ",\"start\":" + std::to_string(Wall() + startIn) + ",\"end\":" + std::to_string(Wall() + endIn);
        if (heat != nullptr)
            r += std::string(",\"heat\":") + heat;
        return r + "}";
    }

    // Declared before rig, so it outlives it: members are destroyed in reverse order.
    BookingPeer peer;
    std::unique_ptr<LogicsRig> rig;
};

} // namespace

TEST_F(Booking, RequestIsExactAndABookingAheadSelectsItsSetpoint)
{
    LogicsRig& r = Make(Constants());
    Inputs();
    EXPECT_EQ(r.Str(1, "NextTitle"), "");
    Seconds(1);
    EXPECT_EQ(r.Str(1, "NextTitle"), "Ingen bokning");
    EXPECT_EQ(r.Dec(1, "TimeToStart"), 4294967295.0);
    EXPECT_TRUE(peer.requests.empty());
    // The times are fixed now, one second before the poll, so 601 s ahead here is the 600 s
    // checked in TimeToStart.
    peer.reply = Ok(Reply(600 + 1, 3600, "22"));   // 10 minutes ahead of the poll second
    Seconds(1);   // 2 s after creation
    Exchange(1);
    ASSERT_EQ(peer.requests.size(), 1u);
    const std::string body = std::string("{\"method\":\"getNext\",\"uuid\":\"") + kRoom + "\"}";
    EXPECT_EQ(peer.requests[0], "POST /booking/next HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\n"
                                "User-Agent: DRUV wHTTPClient\r\n"
                                "Connection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                "\r\n" + body);
    EXPECT_NE(r.log.find("Logics_QZBBokning_Post: \"" + body + "\"\r\n"), std::string::npos);
    Pass();
    EXPECT_EQ(r.Bool(1, "HasBooking"), 1);
    EXPECT_EQ(r.Bool(1, "Active"), 0);
    EXPECT_EQ(r.Dec(1, "TimeToStart"), 600.0);
    EXPECT_EQ(r.Dec(1, "NextSetpoint"), 21.0);   // 22 held to SetpMax
    EXPECT_EQ(r.Str(1, "InfoText"), "Bokad om: 10m 0s");
    EXPECT_EQ(r.Str(1, "NextTitle"), "Möte");
}

TEST_F(Booking, PollsTwoSecondsInThenEveryIntervalAndTenSecondsAfterAFailedStart)
{
    {
        LogicsRig& r = Make(Constants(R"(, "UpdateInterval": 30)"));
        (void)r;
        peer.reply = Ok(R"({"success":1})");
        Seconds(2);
        Exchange(1);
        EXPECT_EQ(peer.requests.size(), 1u);
        // The first poll fell at 2 s, so with an interval of 30 the next is due at 32 s; at 31 s
        // the count is still 1.
        Seconds(29);
        EXPECT_EQ(peer.requests.size(), 1u);
        Seconds(1);
        Exchange(2);
        EXPECT_EQ(peer.requests.size(), 2u);
    }
    TearDown();
    {
        // A path with a blank is refused before anything is sent: tried again 10 s later.
        LogicsRig& r = Make(R"({"Address": "127.0.0.1", "Port": 9, "URL": "/a b", "UUID": ")" + std::string(kRoom) + "\"}");
        Seconds(2);
        auto posts = [&] {
            size_t n = 0;
            for (size_t at = r.log.find("Logics_QZBBokning: wHTTPClient_POST: -1"); at != std::string::npos;
                 at = r.log.find("Logics_QZBBokning: wHTTPClient_POST: -1", at + 1))
                n++;
            return n;
        };
        EXPECT_EQ(posts(), 1u);
        // The start refused at 2 s is repeated at 12 s, so 11 s must still show one.
        Seconds(9);
        EXPECT_EQ(posts(), 1u);
        Seconds(1);
        EXPECT_EQ(posts(), 2u);
    }
    TearDown();
    {
        // No "UUID": a warning at every poll, nothing sent.
        LogicsRig& r = Make(R"({"Address": "127.0.0.1", "Port": )" + std::to_string(peer.port()) + R"(, "UpdateInterval": 5})");
        peer.requests.clear();
        // An interval of 5 puts polls at 2 s and 7 s, which makes two warnings within 8 s.
        Seconds(8);
        EXPECT_TRUE(peer.requests.empty());
        size_t n = 0;
        for (size_t at = r.log.find("Warning! No Schedule-UUID set for Logics_QZBBokning!\r\n"); at != std::string::npos;
             at = r.log.find("Warning! No Schedule-UUID set", at + 1))
            n++;
        EXPECT_EQ(n, 2u);
    }
}

TEST_F(Booking, TheHeatTableOfABookingAhead)
{
    struct Case {
        // -1 picks SetpLow, -3 SetpClean, and -4 to -8 pick Setpoint1 to Setpoint5, so -6 gives
        // Setpoint3. An unconnected choice falls back to SetpHigh, as do 0, -2, -9 and a missing
        // heat. A positive value is the setpoint itself, held to SetpMax: 19 stays, 22 becomes 21.
        const char* heat;
        bool inputs;   // SetpLow, SetpClean and Setpoint1..5 wired
        double setpoint;
    } cases[] = {
        {"-1", true, 15}, {"-3", true, 10}, {"-4", true, 1}, {"-5", true, 2}, {"-6", true, 3}, {"-7", true, 4},
        {"-8", true, 5}, {"-1", false, 20}, {"-3", false, 20}, {"-4", false, 20}, {"-8", false, 20},
        {"22", true, 21}, {"19", true, 19}, {"0", true, 20}, {"-9", true, 20}, {"-2", true, 20}, {nullptr, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.heat != nullptr ? c.heat : "absent") + (c.inputs ? " wired" : " unwired"));
        // The unwired cases need inputs that were never fed, so each case gets a new block.
        TearDown();
        Make(Constants());
        rig->FeedDec(1, "SetpHigh", 20);
        rig->FeedDec(1, "SetpMax", 21);
        if (c.inputs) {
            rig->FeedDec(1, "SetpLow", 15);
            rig->FeedDec(1, "SetpClean", 10);
            for (int i = 1; i <= 5; i++)
                rig->FeedDec(1, ("Setpoint" + std::to_string(i)).c_str(), i);
        }
        Take(Reply(600, 3600, c.heat));
        EXPECT_EQ(rig->Dec(1, "NextSetpoint"), c.setpoint);
    }
    // Without SetpHigh no setpoint is chosen at all.
    TearDown();
    Make(Constants());
    // SetpLow is fed and -1 asks for it, so the 0 comes from the missing SetpHigh alone.
    rig->FeedDec(1, "SetpLow", 15);
    Take(Reply(600, 3600, "-1"));
    EXPECT_EQ(rig->Dec(1, "NextSetpoint"), 0.0);
}

TEST_F(Booking, RunningOverAndNoBooking)
{
    LogicsRig& r = Make(Constants());
    Inputs();
    // Began 60 s ago and ends in 90 s, so it is running. With no title in the reply, NextTitle
    // falls back to "Extern bokning".
    Take(Reply(-60, 90, "-1", nullptr));
    EXPECT_EQ(r.Bool(1, "HasBooking"), 1);
    EXPECT_EQ(r.Bool(1, "Active"), 1);
    EXPECT_EQ(r.Dec(1, "TimeToStart"), 0.0);
    EXPECT_EQ(r.Dec(1, "TimeToEnd"), 90.0);
    EXPECT_EQ(r.Str(1, "NextTitle"), "Extern bokning");
    EXPECT_EQ(r.Str(1, "InfoText"), "Avslutas om 1m 30s");
    // One second past the end, on the wall clock alone: the booking lapses without a new reply,
    // and NextSetpoint goes from SetpLow back to SetpHigh.
    FakeClock::wallMS += 91000;
    Pass();
    EXPECT_EQ(r.Bool(1, "HasBooking"), 0);
    EXPECT_EQ(r.Bool(1, "Active"), 0);
    EXPECT_EQ(r.Dec(1, "NextSetpoint"), 20.0);
    EXPECT_EQ(r.Str(1, "InfoText"), "");
    EXPECT_EQ(r.Str(1, "NextTitle"), "Ingen bokning");
    Take(Reply(600, 900));
    EXPECT_EQ(r.Bool(1, "HasBooking"), 1);
    // success 1 drops a booking that is still ahead, and the title sent with it is ignored.
    Take(R"({"success":1,"title":"x"})");
    EXPECT_EQ(r.Bool(1, "HasBooking"), 0);
    EXPECT_EQ(r.Dec(1, "TimeToStart"), 4294967295.0);
    EXPECT_EQ(r.Str(1, "NextTitle"), "Ingen bokning");
}

TEST_F(Booking, BadAnswersKeepTheBooking)
{
    LogicsRig& r = Make(Constants(R"(, "UpdateInterval": 30)"));
    Inputs();
    Take(Reply(600, 3600, "-3"));
    // Kept as an absolute time, since the wall clock moves on in the second half. That adds 113 s
    // in all, well short of 600, so the booking stays ahead throughout.
    const uint32_t start = Wall() + 600;
    ASSERT_EQ(r.Dec(1, "TimeToStart"), 600.0);
    auto kept = [&] {
        EXPECT_EQ(r.Bool(1, "HasBooking"), 1);
        EXPECT_EQ(r.Dec(1, "TimeToStart"), (double)(start - Wall()));
        EXPECT_EQ(r.Dec(1, "NextSetpoint"), 10.0);
        EXPECT_EQ(r.Str(1, "NextTitle"), "Möte");
    };
    struct Case {
        const char* name;
        std::string body;
        const char* said;
    } replies[] = {
        {"not JSON", "<html>", "JSON error: "},
        {"no success", R"({"title":"Other","start":1,"end":2})", "without \"success\""},
        {"success 2", R"({"success":2,"title":"Other"})", "Server responded with error: 2"},
        {"no end", R"({"success":0,"title":"Other","start":1704283300})",
         "Server responded with no \"start\"-node or no \"end\"-node!"},
        {"no start", R"({"success":0,"title":"Other","end":1704283300})", "no \"start\"-node"},
    };
    for (const Case& c : replies) {
        SCOPED_TRACE(c.name);
        size_t before = r.log.size();
        Take(c.body);
        EXPECT_NE(r.log.find(c.said, before), std::string::npos) << r.log.substr(before);
        kept();
    }
    // Over the wire: a 500 with a good body, a cut body, silence.
    struct Wire {
        const char* name;
        // The cut body promises 300 bytes and the peer closes long before that; it is reported
        // with the same time-out status as silence, but without the 20 s having to pass.
        std::string reply;
        bool silent;
        const char* said;
    } wires[] = {
        {"status 500", Ok(Reply(60, 120), "500 Internal Server Error"), false, "Server responded with status 500"},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + Reply(60, 120), false,
         "Logics_QZBBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n"},
        {"silence", "", true, "Logics_QZBBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n"},
    };
    // Runs on over all the wire cases, as Exchange wants the total. peer.reply is still empty at
    // the first poll, so that one is answered by a bare close.
    size_t requests = 0;
    Seconds(2);   // the first poll
    Exchange(++requests);
    for (const Wire& w : wires) {
        SCOPED_TRACE(w.name);
        size_t before = r.log.size();
        peer.reply = w.reply;
        peer.silent = w.silent;
        // These polls fall at 32, 62 and 92 s. The silent one needs 21 s more, to 113 s, still
        // before the next poll at 122 s.
        Seconds(30);
        Exchange(++requests);
        if (w.silent)
            Seconds(21);   // the request's 20 s run out
        Pass();
        kept();
        EXPECT_NE(r.log.find(w.said, before), std::string::npos) << r.log.substr(before);
    }
}

TEST_F(Booking, AQuoteInTheUuidStillMakesValidJSON)
{
    // Once the constants are parsed the UUID holds real quotes. Pasted unescaped into the body, it
    // would close its string and add a second "method".
    LogicsRig& r = Make(R"({"Address": "127.0.0.1", "Port": )" + std::to_string(peer.port()) +
                        R"(, "URL": "/b", "UUID": "room\",\"method\":\"drop"})");
    (void)r;
    peer.reply = Ok(R"({"success":1})");
    Seconds(2);
    Exchange(1);
    ASSERT_EQ(peer.requests.size(), 1u);
    std::string body = peer.requests[0].substr(peer.requests[0].find("\r\n\r\n") + 4);
    json_error_t error;
    json_t* doc = jansson_loads(body.c_str(), 0, &error);
    ASSERT_NE(doc, nullptr) << body;
    // The count alone would not show an unescaped UUID: of two equal keys jansson keeps the last,
    // which also leaves two members. The values checked next tell the cases apart.
    EXPECT_EQ(jansson_object_size(doc), 2u);
    EXPECT_STREQ(jansson_string_value(jansson_object_get(doc, "method")), "getNext");
    EXPECT_STREQ(jansson_string_value(jansson_object_get(doc, "uuid")), "room\",\"method\":\"drop");
    jansson_decref(doc);
}

TEST_F(Booking, ABlockDisposedMidRequestHearsNothing)
{
    Make(Constants());
    peer.silent = true;
    Seconds(2);
    // Waits until the peer has the whole request, so the dispose below falls while the reply is
    // still awaited.
    Exchange(1);
    ASSERT_EQ(peer.requests.size(), 1u);
    {
        CaptureStdout quiet;
        LogicsApp_Dispose(&rig->app);
        // Only the worker runs here, not the peer, so the connection stays unanswered for 30 s,
        // beyond the request's 20 s. A late call into the disposed block would come in this loop.
        for (int i = 0; i < 30; i++) {
            FakeClock::monoMS += 1000;   // past the request's time-out
            uint64_t ms = FakeClock::monoMS;
            StateMachineWorker_Work(&ms);
        }
    }
}
