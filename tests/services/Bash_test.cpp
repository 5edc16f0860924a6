// ctest-labels: native
// The remote shell in-process: real commands through /bin/sh, their output
// gathered over task passes on an injected clock, answers caught at the
// module's answer seam.
#include "services/Bash.h"

#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/JsonText.h"
#include "support/TempFolder.h"
#include "support/TrustedSigner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Answered {
    int code;
    std::string reply;
    json_t* json;
};
std::vector<Answered> g_answers;

void RecordAnswer(wComSession*, ComMessage*, int code, json_t* reply)
{
    g_answers.push_back({code, reply != nullptr ? jsontext::Compact(reply) : "", reply});
}

// Processes of the group that still run (zombies waiting for their reaper
// do not count), after up to a second for the kill to land.
int AliveInGroup(pid_t group)
{
    int alive = 0;
    for (int tries = 0; tries < 100; tries++) {
        alive = 0;
        DIR* dir = opendir("/proc");
        while (dir != nullptr) {
            struct dirent* e = readdir(dir);
            if (e == nullptr)
                break;
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
                state != 'Z' && state != 'X')
                alive++;
        }
        if (dir != nullptr)
            closedir(dir);
        if (alive == 0)
            break;
        usleep(10000);
    }
    return alive;
}

uint64_t RealMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Answer {
    int result;
    std::string reply;
};

class BashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        jansson_InitializeGlobal();
        FakeClock::monoMS = 1000000;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        signer_ = std::make_unique<TrustedSigner>();
        ASSERT_TRUE(signer_->ok);
        g_answers.clear();
        Bash_SetAnswer(RecordAnswer);
        CaptureStdout quiet;
        ASSERT_EQ(Bash_Init(), 0);
        EXPECT_EQ(Bash_Init(), 1);
    }
    void TearDown() override
    {
        {
            CaptureStdout quiet;
            Bash_Dispose();
            StateMachineWorker_Dispose();
        }
        for (Answered& a : g_answers)
            jansson_decref(a.json);
        g_answers.clear();
        Bash_SetAnswer(nullptr);
        Bash_SetStart(nullptr);
        signer_.reset();
        FakeClock::Remove();
    }
    // A request as the session hands it over; id tells requests apart.
    Answer Command(const char* method, json_t* body, bool trusted = true, uint32_t id = 1)
    {
        ComMessage m{};
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        m.content = ComMessage_Content_JSON;
        ComMessage_SetMethodString(&m, method);
        ComValue_SetUInt32(&m.id, id);
        ComValue_SetString(&m.src, "cloud", 0);
        if (trusted) {
            m.cryptography.AES_Decrypted = 1;
            m.cryptography.RSA_Signed = 1;
            TrustedSigner::Stamp(&m, 1);
        }
        json_t* reply = nullptr;
        int r = Bash_JSONMessageReceived(g_Bash, &m, body, &reply, FakeClock::monoMS);
        Answer a{r, reply != nullptr ? jsontext::Compact(reply) : ""};
        jansson_decref(reply);
        jansson_decref(body);
        ComMessage_Dispose(&m);
        return a;
    }
    static json_t* Cmd(const std::string& cmd) { return jansson_pack("{s:s}", "cmd", cmd.c_str()); }
    // Task passes, the clock 10 ms on each, until an answer came (real time bounded).
    static bool RunUntilAnswered(size_t count = 1, uint64_t ms = 10000)
    {
        uint64_t end = RealMS() + ms;
        while (g_answers.size() < count && RealMS() < end) {
            Bash_TaskFunc(g_Bash->task, FakeClock::monoMS);
            usleep(1000);
        }
        return g_answers.size() >= count;
    }
    // Runs one command to its answer; the log of the whole exchange in *log.
    Answered Run(const std::string& cmd, std::string* log = nullptr)
    {
        CaptureStdout out;
        Answer a = Command("run", Cmd(cmd));
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.reply, "");
        bool done = RunUntilAnswered();
        std::string text = out.Stop();
        if (log != nullptr)
            *log = text;
        EXPECT_TRUE(done) << text;
        return done ? g_answers.back() : Answered{-99, "", nullptr};
    }
    TempFolder folder_;
    std::unique_ptr<TrustedSigner> signer_;
};

TEST_F(BashTest, CommandsAndTheirAnswers)
{
    struct Case {
        const char* cmd;
        int code;
        const char* reply;
    } cases[] = {
        {"echo hi", 0, R"({"status":"ok","output":"hi\n"})"},
        {"true", 0, R"({"status":"ok","output":""})"},
        {"echo out; echo err >&2; exit 3", 0, R"({"status":"ok","output":"out\n"})"},
        {"cat", 0, R"({"status":"ok","output":""})"}, // stdin is /dev/null, not the unit's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        g_answers.clear();
        Answered a = Run(c.cmd);
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.reply, c.reply);
    }
    g_answers.clear();
    Answered big = Run("head -c 5000 /dev/zero | tr '\\0' a");
    const char* out = jansson_string_value(jansson_object_get(big.json, "output"));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), std::string(5000, 'a')) << "whole";
    EXPECT_EQ(jansson_object_get(big.json, "truncated"), nullptr);

    // Answered at once, without a child.
    CaptureStdout quiet;
    Answer status = Command("status", jansson_object());
    EXPECT_EQ(status.result, 1);
    EXPECT_EQ(status.reply, R"({"status":"ok"})");
    Answer missing = Command("run", jansson_object());
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ(missing.reply, R"({"error":"Missing 'cmd' parameter"})");
    Answer number = Command("run", jansson_pack("{s:i}", "cmd", 5));
    EXPECT_EQ(number.result, 1);
    Answer other = Command("format", jansson_object());
    EXPECT_EQ(other.result, 0);
    EXPECT_EQ(other.reply, "");
    EXPECT_EQ(g_Bash->run.pid, 0);
}

TEST_F(BashTest, OutputIsCappedAndAlwaysPacks)
{
    Answered big = Run("head -c 100000 /dev/zero | tr '\\0' b");
    EXPECT_EQ(big.code, 0);
    json_t* output = jansson_object_get(big.json, "output");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(jansson_string_length(output), BASH_OUTPUT_MAX);
    EXPECT_EQ(jansson_object_get(big.json, "truncated"), jansson_true());

    g_answers.clear();
    Answered bytes = Run("printf '\\377\\000\\303'");
    EXPECT_EQ(bytes.code, 0);
    output = jansson_object_get(bytes.json, "output");
    ASSERT_NE(output, nullptr);
    const std::string expected = "\xEF\xBF\xBD" + std::string(1, '\0') + "\xEF\xBF\xBD";
    EXPECT_EQ(std::string(jansson_string_value(output), jansson_string_length(output)), expected);
}

TEST_F(BashTest, ALongCommandTimesOutAndItsGroupIsGone)
{
    CaptureStdout out;
    ASSERT_EQ(Command("run", Cmd("sleep 60 & sleep 60")).result, 0);
    pid_t pid = g_Bash->run.pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getpgid(pid), pid) << "its own process group";
    usleep(100000);
    // A second command, and the repeat of the running one.
    Answer second = Command("run", Cmd("echo other"), true, 2);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.reply, R"({"error":"Failed to run command"})");
    Answer repeat = Command("run", Cmd("sleep 60 & sleep 60"), true, 1);
    EXPECT_EQ(repeat.result, 0);
    EXPECT_EQ(repeat.reply, "");
    FakeClock::monoMS += 7999;
    Bash_TaskFunc(g_Bash->task, FakeClock::monoMS);
    EXPECT_TRUE(g_answers.empty());
    FakeClock::monoMS += 1;
    Bash_TaskFunc(g_Bash->task, FakeClock::monoMS);
    out.Stop();
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].code, 1);
    EXPECT_EQ(g_answers[0].reply, R"({"error":"Command timed out"})");
    EXPECT_EQ(AliveInGroup(pid), 0) << "no process of the group is left";
    EXPECT_EQ(g_Bash->run.pid, 0);
    // The next one runs.
    g_answers.clear();
    EXPECT_EQ(Run("echo again").reply, R"({"status":"ok","output":"again\n"})");
}

TEST_F(BashTest, TheChildInheritsNoDescriptorAndNoSignalState)
{
    struct sigaction saved;
    sigaction(SIGPIPE, nullptr, &saved);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &old);
    int leaked = open("/dev/null", O_RDONLY); // no close-on-exec on purpose
    ASSERT_GE(leaked, 0);
    ASSERT_GE(dup2(leaked, 57), 0);
    Answered a = Run("ls /proc/self/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status");
    close(57);
    close(leaked);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &saved, nullptr);
    const char* text = jansson_string_value(jansson_object_get(a.json, "output"));
    ASSERT_NE(text, nullptr);
    // ls itself holds the folder it lists as 3.
    EXPECT_EQ(std::string(text), "0\n1\n2\n3\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(BashTest, OnlyAnAuthenticatedPeerRunsAndNothingOfTheCommandIsLogged)
{
    CaptureStdout out;
    Answer refused = Command("run", Cmd("touch touched-by-bash"), false);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.reply, "");
    Answer status = Command("status", jansson_object(), false);
    EXPECT_EQ(status.result, -1);
    EXPECT_EQ(g_Bash->run.pid, 0);
    usleep(50000);
    struct stat st;
    EXPECT_NE(stat("touched-by-bash", &st), 0);
    std::string log = out.Stop();
    EXPECT_NE(log.find("Bash: Received message not decrypted!"), std::string::npos) << log;
    EXPECT_EQ(log.find("touched-by-bash"), std::string::npos) << log;

    std::string runLog;
    Answered a = Run("echo VORN-MARKER-7461; echo VORN-MARKER-7461 >&2", &runLog);
    EXPECT_EQ(a.reply, R"({"status":"ok","output":"VORN-MARKER-7461\n"})");
    EXPECT_EQ(runLog.find("VORN-MARKER-7461"), std::string::npos) << runLog;
    EXPECT_NE(runLog.find("17 bytes of output"), std::string::npos) << runLog;
}

TEST_F(BashTest, DisposeEndsARunningCommand)
{
    CaptureStdout out;
    ASSERT_EQ(Command("run", Cmd("sleep 60")).result, 0);
    pid_t pid = g_Bash->run.pid;
    ASSERT_GT(pid, 0);
    Bash_Dispose();
    EXPECT_EQ(g_Bash, nullptr);
    EXPECT_EQ(AliveInGroup(pid), 0);
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(Bash_Init(), 0);
}

pid_t FailingStart(const char*, int*) { return -1; }

TEST_F(BashTest, ACommandThatCannotStartIsAnsweredAtOnce)
{
    Bash_SetStart(FailingStart);
    CaptureStdout quiet;
    Answer a = Command("run", Cmd("echo hi"));
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.reply, R"({"error":"Failed to run command"})");
    EXPECT_EQ(g_Bash->run.pid, 0);
}

} // namespace
