// ctest-labels: native
// The program started in a working folder that holds damaged or hostile
// files where its settings, its log and its folders belong. Whatever it
// finds, it starts, logs what is wrong, keeps a damaged settings file aside
// instead of losing it, writes nothing outside its folder, does not hang,
// and gives back all it took when 'q' ends it.
#include "core/VornController.h"
#include "core/VornCore.h"
#include "support/Processes.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

const std::string kApp = std::string("apps/") + VORNCONTROLLER_APP_ID;
// Compared byte for byte with the file the program writes, so a change in its JSON layout, even in
// the blanks, has to be made here too.
const std::string kFreshApp = "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}";
// Expected on the console in the cases whose time zone setting is ignored.
const std::string kDefaultZone = "Setting timezone to CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00\r\n";

// An assertion here leaves only this helper. The test itself stops because it runs each setUp
// inside ASSERT_NO_FATAL_FAILURE.
void Put(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    ASSERT_EQ(fclose(f), 0);
}

// The folders above dir/name, made as needed.
void MakeParents(const std::string& dir, const std::string& name)
{
    // For "apps/x/config.json" this makes "apps" and then "apps/x"; the last part is left to the
    // caller. Results are ignored because a folder may exist already, and a real failure shows
    // when the caller creates its entry.
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
        mkdir((dir + "/" + name.substr(0, at)).c_str(), 0755);
}

// What is at path, in one comparable text: "missing", "folder", "fifo",
// "link:<target>" or "file:<bytes>".
std::string Describe(const std::string& path)
{
    struct stat st;
    // lstat looks at the entry itself. With stat a link would pass for its target, and a link to
    // itself would count as missing.
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISDIR(st.st_mode))
        return "folder";
    // Has to be settled before the read at the end: opening a FIFO for reading normally waits for
    // a writer, and there is none.
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so the length comes from its result; a failure gives an
        // empty target.
        return "link:" + std::string(target, n > 0 ? (size_t)n : 0);
    }
    return "file:" + procs::ReadFile(path);
}

std::string Binary()
{
    std::string bytes;
    // 151 is odd, so each run of 256 steps yields every byte value once, zero included; the first
    // bytes are 7, 158 and 53. The content is fixed, which lets the set-up and the expectation
    // build it separately and still match.
    for (int i = 0; i < 4096; i++)
        bytes.push_back((char)((i * 151 + 7) & 0xff));
    return bytes;
}

// Nested(2, "[", "", "]") gives "[[]]". A depth of 100000 makes only 200000 bytes of arrays, so
// what is tested is the parser's depth limit and not the size of the file.
std::string Nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    for (size_t i = 0; i < depth; i++)
        text += open;
    text += inner;
    for (size_t i = 0; i < depth; i++)
        text += close;
    return text;
}

const std::string kBigPad(20 * 1000 * 1000, 'x');

// A file state after the run: "is" is what Describe gives; "has:<text>"
// asks for a regular file that contains the text.
struct After {
    std::string path;
    std::string is;
};

// One row of the table: how to build the folder, what the console must show and what must be on
// disk afterwards. The texts in logs are searched one by one, so their order in the table does not
// matter.
struct Case {
    const char* what;
    // Builds the working folder (dir) and the folder outside it (outside).
    std::function<void(const std::string& dir, const std::string& outside)> setUp;
    std::vector<std::string> logs; // each appears on the console
    std::vector<After> after;      // relative to the working folder
    // False for the rows in which the damaged file cannot be moved aside or the new one cannot be
    // written; the checks on the final config.json are then left out.
    bool configWritten = true;     // config.json ends as the device's own file
};

// The state of one started program. A pid above 0 means it has not been collected yet and TearDown
// has to kill it; status stays -1 until it has ended.
struct ProgramRun {
    std::string dir;
    std::string outside;
    std::string outsideBefore;
    std::string outFile;
    pid_t pid = 0;
    int status = -1;
    std::string out;
};

// Every entry of the outside folder with what it holds.
std::string Snapshot(const std::string& folder)
{
    std::string all;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return "no folder";
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // readdir gives names in no fixed order; sorted, two snapshots of an unchanged folder are
    // equal texts.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        all += n + "=" + Describe(folder + "/" + n) + "\n";
    return all;
}

bool HostHasDefaultRoute()
{
    uint8_t mac[6];
    return get_mac_default_route(mac) == 0;
}

// Owns the runs, so that their processes and folders are cleared away even when an assertion ends
// the test early.
class HostileFilesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ProgramRun& r : runs_) {
            // The program has to be gone before its folders are removed, or it could go on writing
            // into them. Runs that were collected have pid 0 and are passed over.
            if (r.pid > 0)
                procs::KillIfChildOf(r.pid, getpid());
            procs::RemoveTree(r.dir);
            procs::RemoveTree(r.outside);
            unlink(r.outFile.c_str());
        }
    }

    // Starts the program in the run's folder with 'q' waiting on its input,
    // the console going to a file beside the folders.
    void Start(ProgramRun& r)
    {
        // Close-on-exec keeps both pipe ends out of the new program, except for the copy that dup2
        // puts on descriptor 0, as dup2 does not carry the flag over.
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        // One byte fits into the pipe's buffer, so this does not wait for a reader. With the write
        // end closed before the fork, the program reads 'q' and then the end of its input.
        ASSERT_EQ(write(in[1], "q", 1), 1);
        close(in[1]);
        std::string program = procs::BuildDir() + "/VornController";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Exit code 126 stands for a failed preparation and 127 for a program that could not
            // be started. _exit is used so that the child neither runs the test's exit handlers
            // nor flushes its copy of the parent's buffers.
            int out = open(r.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || chdir(r.dir.c_str()) != 0)
                _exit(126);
            dup2(in[0], 0);
            // Both outputs share one open file and thus one write position, so messages and
            // sanitizer reports follow each other instead of overwriting one another.
            dup2(out, 1);
            dup2(out, 2);
            procs::CloseInheritedDescriptors();
            execl(program.c_str(), "VornController", (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        r.pid = pid;
    }

    std::vector<ProgramRun> runs_;
};

// Works in three passes over the table: build all folders, run the program in small groups, then
// check each run. Running and checking are kept apart so that one bad case does not hide the
// results of the others.
TEST_F(HostileFilesTest, StartsLogsAndKeepsWhatItFinds)
{
    // The expected device id is computed from the MAC address of the default route, so without one
    // there is nothing to compare with.
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    uint8_t mac[6];
    ASSERT_EQ(get_mac_default_route(mac), 0);
    ComID id;
    char idText[37];
    // Built from the same kind of input as the device's own id, to find that id in the config.json
    // the program leaves behind. The buffer holds 36 characters and the terminator.
    VornCore_MakeIdentity(mac, &id, idText);
    const std::string ownId = std::string("\"id\": \"") + idText + "\"";

    // Ends inside a string, which is why the expected parser message quotes "netw.
    const std::string cut = "{\"version\": 1, \"id\": \"x\", \"netw";
    const std::string deepArrays = Nested(100000, "[", "", "]");
    const std::string deepObjects = Nested(100000, "{\"a\":", "1", "}");
    const std::string hugeSettings = "{\"version\": 1, \"pad\": \"" + kBigPad + "\"}";
    // The error sits in the very last byte, behind 20 million blanks, so the parser has to go
    // through the whole text before it can refuse it.
    const std::string hugeGarbage = std::string(20 * 1000 * 1000, ' ') + "{";
    const std::string wrongKinds =
        "{\"version\": 1, \"id\": 5, \"network\": [], \"rights\": null, \"timezone\": {\"TZ\": 7}}";
    const std::string longZone = "{\"version\": 1, \"timezone\": {\"TZ\": \"" + std::string(100000, 'A') + "\"}}";
    // Usable settings that carry a foreign id. The id must be replaced by the device's own while
    // the network stays, which shows that the file was read and repaired and not started afresh.
    const std::string otherDevice =
        "{\"version\": 1, \"id\": \"other\", \"network\": \"UUID(480a687f-c284-47e8-b1f8-68b92c806a1f)\"}";
    const std::string appCut = "{\"version\": 1, \"enab";
    const std::string appHuge = "{\"version\": 1, \"enabled\": true, \"app\": {\"pad\": \"" + kBigPad + "\"}}";
    const std::string keep = "keep\n";
    // Ends at the bracket where the parser's reason begins. Rows that join it with a reason pin
    // that wording; rows that list it alone accept whatever reason is given.
    const std::string badConfig = "VornCore: config.json does not load (";
    const std::string keptConfig = "; keeping it as config.json.bad\r\n";
    const std::string appFailed = std::string("App_LoadConfig(") + VORNCONTROLLER_APP_ID + "): Failed to load config.json > ";
    const std::string appKept = "kept as config.json.bad; writing a fresh one\r\n";
    const std::string appNotRegistered = "Apps_Register: Failed to initialize App. Errorocode: -2\r\n";
    const std::string defaults = "using the build defaults\r\n";

    // This helper and the next ones return the set-up step for a row. Their arguments are captured
    // by value because the step runs later, when the arguments themselves are gone.
    auto file = [](const std::string& name, const std::string& bytes) {
        return [name, bytes](const std::string& dir, const std::string&) { Put(dir + "/" + name, bytes); };
    };
    auto appFile = [](const std::string& bytes) {
        return [bytes](const std::string& dir, const std::string&) {
            // The working folder is new, so both folders must be creatable; here a failure is an
            // error and not ignored as in MakeParents.
            ASSERT_EQ(mkdir((dir + "/apps").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dir + "/" + kApp).c_str(), 0755), 0);
            Put(dir + "/" + kApp + "/config.json", bytes);
        };
    };
    auto folder = [keep](const std::string& name) {
        return [name, keep](const std::string& dir, const std::string&) {
            MakeParents(dir, name);
            ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
            // The inner file shows whether the folder was moved whole: it must turn up with the
            // same content wherever the folder ends.
            Put(dir + "/" + name + "/inner", keep);
        };
    };
    auto fifo = [](const std::string& name) {
        return [name](const std::string& dir, const std::string&) {
            MakeParents(dir, name);
            // Nothing opens the other end, so a program that opened it with a plain blocking read
            // would wait until the deadline and fail the case.
            ASSERT_EQ(mkfifo((dir + "/" + name).c_str(), 0644), 0);
        };
    };
    // name becomes a link to a file outside that holds bytes.
    auto linkOut = [](const std::string& name, const std::string& bytes) {
        return [name, bytes](const std::string& dir, const std::string& outside) {
            MakeParents(dir, name);
            // Written by its outside path before the link exists. The snapshot is taken after this
            // step, so a write through the link changes the target and is noticed.
            Put(outside + "/target", bytes);
            ASSERT_EQ(symlink((outside + "/target").c_str(), (dir + "/" + name).c_str()), 0);
        };
    };
    const std::string link = "link:"; // followed by the outside target, filled in per run

    // Each row gives the name, the set-up step, the console texts, the files expected afterwards
    // and, where it differs from true, configWritten. When adding a row, leave the last list empty
    // for files too big to read back.
    const std::vector<Case> cases = {
        // config.json
        {"config.json cut short", file("config.json", cut),
         {badConfig + "premature end of input near '\"netw')" + keptConfig},
         {{"config.json.bad", "file:" + cut}, {"vorn.log", "has:config.json does not load (premature end of input"}}},
        {"config.json empty", file("config.json", ""),
         {badConfig + "'[' or '{' expected near end of file)" + keptConfig}, {{"config.json.bad", "file:"}}},
        {"config.json binary", file("config.json", Binary()), {badConfig, keptConfig},
         {{"config.json.bad", "file:" + Binary()}}},
        {"config.json of 20 MB that does not parse", file("config.json", hugeGarbage), {badConfig, keptConfig},
         {{"config.json.bad", "file:" + hugeGarbage}}},
        // Loaded, so repaired and saved: nothing of it is dropped.
        {"config.json of 20 MB that parses", file("config.json", hugeSettings),
         {"Warning! Device ID in config.json does not match the current device ID!\r\n"},
         {{"config.json", "has:\"pad\": \"" + kBigPad + "\""}, {"config.json.bad", "missing"}}},
        {"config.json nested arrays", file("config.json", deepArrays),
         {badConfig + "maximum parsing depth reached", keptConfig}, {{"config.json.bad", "file:" + deepArrays}}},
        {"config.json nested objects", file("config.json", deepObjects),
         {badConfig + "maximum parsing depth reached", keptConfig}, {{"config.json.bad", "file:" + deepObjects}}},
        {"config.json not an object", file("config.json", "[1, 2]"),
         {badConfig + "not a JSON object)" + keptConfig}, {{"config.json.bad", "file:[1, 2]"}}},
        // The id and rights are repaired; the members the code leaves alone
        // stay as they were.
        {"config.json members of the wrong kind", file("config.json", wrongKinds),
         {"Warning! Device ID in config.json does not match the current device ID!\r\n",
          "Warning! Not a valid network id! (", "VornCore: timezone/TZ is not a text; ignored\r\n", kDefaultZone},
         {{"config.json", "has:\"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\""},
          {"config.json", "has:\"network\": []"},
          {"config.json", "has:\"timezone\": {\n  \"TZ\": 7\n }"},
          {"config.json.bad", "missing"}}},
        {"config.json time zone not an object", file("config.json", "{\"timezone\": \"CET\"}"),
         {"VornCore: timezone/TZ is not a text; ignored\r\n", kDefaultZone},
         {{"config.json", "has:\"timezone\": \"CET\""}}},
        {"config.json overlong time zone", file("config.json", longZone),
         {"VornCore: timezone/TZ of 100000 characters ignored\r\n", kDefaultZone},
         {{"config.json", "has:\"TZ\": \"" + std::string(100000, 'A') + "\""}}},
        {"config.json a folder", folder("config.json"), {badConfig, keptConfig},
         {{"config.json.bad", "folder"}, {"config.json.bad/inner", "file:" + keep}}},
        {"config.json a FIFO", fifo("config.json"), {badConfig, keptConfig}, {{"config.json.bad", "fifo"}}},
        // The link is replaced by a file of the folder's own; the file it
        // pointed to stays as it was.
        {"config.json a link to a usable file outside", linkOut("config.json", otherDevice),
         {"Warning! Device ID in config.json does not match the current device ID!\r\n"},
         {{"config.json", "has:\"network\": \"UUID(480a687f-c284-47e8-b1f8-68b92c806a1f)\""}}},
        // A kept file in the way: the damaged one stays where it is and is
        // not overwritten; a link in the way is replaced, not followed.
        {"config.json damaged, a folder where it is kept",
         [keep](const std::string& dir, const std::string&) {
             Put(dir + "/config.json", "broken");
             // A file cannot be renamed onto a folder, so keeping the damaged file fails. The
             // program then has to leave "broken" in place, which is why this row ends with false.
             ASSERT_EQ(mkdir((dir + "/config.json.bad").c_str(), 0755), 0);
             Put(dir + "/config.json.bad/inner", keep);
         },
         {badConfig, "VornCore: config.json could not be moved aside; it is left as it is and not rewritten\r\n"},
         {{"config.json", "file:broken"}, {"config.json.bad/inner", "file:" + keep}},
         false},
        {"config.json damaged, a link outside where it is kept",
         [](const std::string& dir, const std::string& outside) {
             Put(dir + "/config.json", "broken");
             Put(outside + "/target", "outside\n");
             // A rename replaces the link itself. Had the program opened config.json.bad for
             // writing instead, "outside" in the target would be overwritten and the snapshot
             // would differ.
             ASSERT_EQ(symlink((outside + "/target").c_str(), (dir + "/config.json.bad").c_str()), 0);
         },
         {badConfig, keptConfig}, {{"config.json.bad", "file:broken"}}},
        // No way to write the new file: the damaged one is still kept.
        {"config.json damaged, a folder in place of the temporary file",
         [](const std::string& dir, const std::string&) {
             Put(dir + "/config.json", "broken");
             // Takes the name of the temporary file, so the rewrite fails with "File exists". By
             // then the damaged file has been moved, hence config.json is missing and
             // config.json.bad holds "broken".
             ASSERT_EQ(mkdir((dir + "/config.json.part").c_str(), 0755), 0);
         },
         {badConfig, keptConfig, "Rewrite of \"config.json\" failed: File exists\r\n"},
         {{"config.json.bad", "file:broken"}, {"config.json", "missing"}, {"config.json.part", "folder"}},
         false},
        {"config.json a link to itself",
         [](const std::string& dir, const std::string&) {
             // Opening it fails with too many links, but renaming acts on the link itself. Moved
             // to config.json.bad it still names "config.json", and the new settings are written
             // as a real file in its old place.
             ASSERT_EQ(symlink("config.json", (dir + "/config.json").c_str()), 0);
         },
         {badConfig + "unable to open: Too many levels of symbolic links)" + keptConfig},
         {{"config.json.bad", "link:config.json"}}},
        {"config.json a link to a damaged file outside", linkOut("config.json", "garbage"),
         {badConfig, keptConfig}, {{"config.json.bad", link}}},

        // endpoints.json: never written, always left as it is.
        {"endpoints.json cut short", file("endpoints.json", "{\"dns\": \"1.2"),
         {"Endpoints: endpoints.json is not a JSON object (premature end of input", defaults,
          "Endpoint cloud: 127.0.0.1:9\r\n"},
         {{"endpoints.json", "file:{\"dns\": \"1.2"}}},
        {"endpoints.json empty", file("endpoints.json", ""),
         {"Endpoints: endpoints.json is not a JSON object ('[' or '{' expected near end of file)"},
         {{"endpoints.json", "file:"}}},
        {"endpoints.json binary", file("endpoints.json", Binary()),
         {"Endpoints: endpoints.json is not a JSON object (", defaults}, {{"endpoints.json", "file:" + Binary()}}},
        {"endpoints.json of 20 MB", file("endpoints.json", "{\"cloud\": \"" + kBigPad + "\"}"),
         {"Endpoints: endpoints.json is larger than 65536 bytes, " + defaults, "Endpoint cloud: 127.0.0.1:9\r\n"},
         {}},
        // Nothing but its size: it must not be read whole.
        {"endpoints.json sparse, 1 TB",
         [](const std::string& dir, const std::string&) {
             Put(dir + "/endpoints.json", "{");
             // Grows the file to 2 to the power of 40 bytes without storing them; the gap reads as
             // zeros and takes next to no disk space. The row expects no file content, since
             // Describe would read all of it into memory.
             ASSERT_EQ(truncate((dir + "/endpoints.json").c_str(), (off_t)1 << 40), 0);
         },
         {"Endpoints: endpoints.json is larger than 65536 bytes, " + defaults}, {}},
        {"endpoints.json nested", file("endpoints.json", std::string(60000, '[')),
         {"Endpoints: endpoints.json is not a JSON object (maximum parsing depth reached"},
         {{"endpoints.json", "file:" + std::string(60000, '[')}}},
        {"endpoints.json members of the wrong kind", file("endpoints.json", "{\"cloud\": [], \"ntp\": null}"),
         {"Endpoints: bad \"cloud\" in endpoints.json, " + defaults}, {}},
        {"endpoints.json a number as address", file("endpoints.json", "{\"dns\": 5}"),
         {"Endpoints: bad \"dns\" in endpoints.json, " + defaults, "Endpoint dns: 127.0.0.1\r\n"}, {}},
        {"endpoints.json a folder", folder("endpoints.json"),
         {"Endpoints: endpoints.json does not load, " + defaults},
         {{"endpoints.json", "folder"}, {"endpoints.json/inner", "file:" + keep}}},
        {"endpoints.json a FIFO", fifo("endpoints.json"), {"Endpoints: endpoints.json does not load, " + defaults},
         {{"endpoints.json", "fifo"}}},
        // Read through the link like any settings file; never written.
        {"endpoints.json a link outside", linkOut("endpoints.json", "{\"cloud\": \"127.0.0.2\"}"),
         {"Endpoint cloud: 127.0.0.2\r\n"}, {{"endpoints.json", link}}},

        // The controller's own App settings.
        {"App settings cut short", appFile(appCut), {appFailed + "premature end of input", appKept},
         {{kApp + "/config.json.bad", "file:" + appCut}, {kApp + "/config.json", "file:" + kFreshApp}}},
        {"App settings empty", appFile(""), {appFailed, appKept},
         {{kApp + "/config.json.bad", "file:"}, {kApp + "/config.json", "file:" + kFreshApp}}},
        {"App settings binary", appFile(Binary()), {appFailed, appKept},
         {{kApp + "/config.json.bad", "file:" + Binary()}, {kApp + "/config.json", "file:" + kFreshApp}}},
        {"App settings nested", appFile(deepObjects), {appFailed + "maximum parsing depth reached", appKept},
         {{kApp + "/config.json.bad", "file:" + deepObjects}}},
        {"App settings of 20 MB", appFile(appHuge), {},
         {{kApp + "/config.json", "file:" + appHuge}, {kApp + "/config.json.bad", "missing"}}},
        {"App settings of an unknown version", appFile("{\"version\": \"1\", \"enabled\": 5, \"app\": []}"),
         {std::string("App_LoadConfig(") + VORNCONTROLLER_APP_ID + "): Unknown version > -1\r\n", appKept},
         {{kApp + "/config.json.bad", "file:{\"version\": \"1\", \"enabled\": 5, \"app\": []}"},
          {kApp + "/config.json", "file:" + kFreshApp}}},
        {"App settings without a flag", appFile("{\"version\": 1, \"enabled\": null, \"app\": {\"x\": 1}}"),
         {"unusable (1), " + appKept},
         {{kApp + "/config.json.bad", "file:{\"version\": 1, \"enabled\": null, \"app\": {\"x\": 1}}"}}},
        {"App settings a folder", folder(kApp + "/config.json"), {appFailed, appKept},
         {{kApp + "/config.json.bad", "folder"},
          {kApp + "/config.json.bad/inner", "file:" + keep},
          {kApp + "/config.json", "file:" + kFreshApp}}},
        {"App settings a FIFO", fifo(kApp + "/config.json"), {appFailed, appKept},
         {{kApp + "/config.json.bad", "fifo"}, {kApp + "/config.json", "file:" + kFreshApp}}},
        {"App settings damaged, a folder where they are kept",
         [keep](const std::string& dir, const std::string&) {
             // Because the path goes on to "inner", MakeParents also creates config.json.bad as a
             // folder. This blocks the place where the damaged App settings would be kept.
             MakeParents(dir, kApp + "/config.json.bad/inner");
             Put(dir + "/" + kApp + "/config.json", "broken");
             Put(dir + "/" + kApp + "/config.json.bad/inner", keep);
         },
         {appFailed, "could not be kept; left as it is and not rewritten\r\n",
          std::string("App_Initialize(") + VORNCONTROLLER_APP_ID + "): VornController (started: False)\r\n"},
         {{kApp + "/config.json", "file:broken"}, {kApp + "/config.json.bad/inner", "file:" + keep}}},
        {"App settings a link outside", linkOut(kApp + "/config.json", "{\"version\": 1, \"enabled\": 7}"),
         {"unusable (1), " + appKept},
         {{kApp + "/config.json.bad", link}, {kApp + "/config.json", "file:" + kFreshApp}}},
        // No place for the settings: the App is not registered, nothing is
        // removed to make room.
        {"App folder a file",
         [keep](const std::string& dir, const std::string&) {
             ASSERT_EQ(mkdir((dir + "/apps").c_str(), 0755), 0);
             // A file stands where the App's folder belongs, so opening config.json below it fails
             // with "Not a directory". It has to survive unchanged, and the device's own
             // config.json must still be written.
             Put(dir + "/" + kApp, keep);
         },
         {appFailed + "unable to open: Not a directory", appNotRegistered}, {{kApp, "file:" + keep}}},
        {"apps a file", file("apps", keep), {appNotRegistered}, {{"apps", "file:" + keep}}},

        // Folders and the log.
        {"certs a file", file("certs", keep),
         {"VornCore_Init: the folder \"certs\" could not be created; not a first start\r\n"},
         {{"certs", "file:" + keep}}},
        {"tmp a file", file("tmp", keep), {"Folder_Create(tmp): -1\r\n"}, {{"tmp", "file:" + keep}}},
        {"vorn.log a folder", folder("vorn.log"),
         {"VornCore_Log: vorn.log could not be written (-1): ", " - Initializing VornCore v2.4.208 (132304)\r\n"},
         {{"vorn.log", "folder"}, {"vorn.log/inner", "file:" + keep}}},
        {"vorn.log a FIFO", fifo("vorn.log"), {"VornCore_Log: vorn.log could not be written (-1): "},
         {{"vorn.log", "fifo"}}},
    };

    // Sized once before anything starts, so the references taken below stay valid and TearDown can
    // reach each run.
    runs_.resize(cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        ProgramRun& r = runs_[i];
        r.dir = procs::MakeTempDir();
        r.outside = procs::MakeTempDir();
        ASSERT_FALSE(r.dir.empty());
        ASSERT_FALSE(r.outside.empty());
        // Lies beside the outside folder and not in it; inside, the console output would show up
        // as a change in the snapshot.
        r.outFile = r.outside + ".console";
        SCOPED_TRACE(cases[i].what);
        ASSERT_NO_FATAL_FAILURE(cases[i].setUp(r.dir, r.outside));
        // Taken after the set-up, because some rows place a target file there that belongs to the
        // expected state.
        r.outsideBefore = Snapshot(r.outside);
    }
    // A few at a time: each is a short run, the big files take a few seconds
    // under the sanitizers.
    const size_t kAtOnce = 8;
    // Runs 0 to 7 are started together and collected before run 8 starts; the last group may be
    // smaller.
    for (size_t first = 0; first < runs_.size(); first += kAtOnce) {
        size_t end = std::min(runs_.size(), first + kAtOnce);
        for (size_t i = first; i < end; i++)
            ASSERT_NO_FATAL_FAILURE(Start(runs_[i]));
        // One limit for the whole group: if the first run takes 15 s, the others have 5 s left,
        // having been running all that time.
        const uint64_t deadline = procs::NowMS() + 20000;
        for (size_t i = first; i < end; i++) {
            ProgramRun& r = runs_[i];
            uint64_t now = procs::NowMS();
            // The times are unsigned, so subtracting after the deadline has passed would give a
            // huge wait instead of none.
            r.status = procs::WaitExit(r.pid, now < deadline ? deadline - now : 0);
            // Once collected, the pid may be given to another process, so it is cleared and
            // TearDown leaves it alone. A run that did not end keeps its pid and is killed there.
            if (r.status != -1)
                r.pid = 0;
            r.out = procs::ReadFile(r.outFile);
        }
    }

    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const ProgramRun& r = runs_[i];
        SCOPED_TRACE(c.what);
        // Such a run has incomplete output and may still be changing its folder, so the remaining
        // checks would only add misleading failures; the loop goes on with the next case.
        if (r.status == -1 || !WIFEXITED(r.status)) {
            ADD_FAILURE() << (r.status == -1 ? "still running after 20 s" : "ended by a signal") << ":\n"
                          << r.out.substr(0, 4000);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out.substr(0, 4000);
        // Searched in the text as well, because a sanitizer can report an error and still let the
        // program end with 0.
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("runtime error:"), std::string::npos) << r.out;
        for (const std::string& text : c.logs)
            EXPECT_NE(r.out.find(text), std::string::npos) << "no \"" << text << "\" in\n" << r.out.substr(0, 8000);
        // Shut-down gives back everything the modules took.
        for (const char* line : {"[LeakTracker] FINAL LEAK REPORT", "Unmatched frees:      0\n",
                                 "Active stack entries: 0 / 2048\n", "Estimated leaked:     0 bytes\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line;

        for (const After& a : c.after) {
            std::string is = Describe(r.dir + "/" + a.path);
            // rfind with position 0 looks only at the start of the text, so this asks whether it
            // begins with "has:". The four characters are cut off before the search.
            if (a.is.rfind("has:", 0) == 0) {
                EXPECT_EQ(is.rfind("file:", 0), 0u) << a.path << " is " << is.substr(0, 200);
                EXPECT_NE(is.find(a.is.substr(4)), std::string::npos)
                    << a.path << " lacks " << a.is.substr(4, 200) << "; holds " << is.substr(0, 400);
            } else {
                // Only the bare "link:" gets this run's target appended, as the outside folder has
                // a new name each time. A full text such as "link:config.json" is compared as it
                // stands.
                std::string expected = a.is == link ? link + r.outside + "/target" : a.is;
                // Compared as a plain condition because EXPECT_EQ would print both texts in full,
                // and some of them hold 20 MB; the message shows the first 400 characters.
                EXPECT_TRUE(is == expected) << a.path << " is " << is.substr(0, 400) << "\nnot "
                                            << expected.substr(0, 400);
            }
        }
        // The device's own settings end as a file in the folder, whatever
        // stood in their place.
        if (c.configWritten) {
            std::string config = Describe(r.dir + "/config.json");
            // The prefix also rules out a link: had config.json remained one, Describe would give
            // "link:" and not the content behind it.
            EXPECT_EQ(config.rfind("file:{", 0), 0u) << config.substr(0, 200);
            EXPECT_NE(config.find(ownId), std::string::npos) << config.substr(0, 400);
        }
        // Nothing outside the folder changed, nothing was added there.
        EXPECT_EQ(Snapshot(r.outside), r.outsideBefore);
        struct stat st;
        if (c.configWritten) {
            // The temporary file must have been renamed into place. The row that puts a folder
            // under this name has configWritten false and is not checked.
            EXPECT_NE(lstat((r.dir + "/config.json.part").c_str(), &st), 0) << "a temporary file was left";
        }
    }
}

} // namespace
