/*
 * Checks how command line arguments become a list of names and values, and how the path of the
 * running program is found. Args_Init fills the global g_Args, and Args_Read, Args_Exist and
 * Args_Get search it by name. Because that list is shared, the fixture for these tests empties it
 * after each one. A second fixture builds a temporary folder with files of different kinds to test
 * the search through PATH.
 */
#include "core/Args.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Entry {
    std::string name;
    // Points at the text held by the list entry, so it must not be used after the next Args_Init
    // or Args_Dispose.
    const char* value; // nullptr: no value
};

// Walks the linked list from its head, so the indexes used in the tests are the order of
// insertion.
std::vector<Entry> Listed()
{
    std::vector<Entry> out;
    for (LinkedListNode* n = g_Args.entries.head; n != nullptr; n = n->next) {
        ArgsEntry* e = (ArgsEntry*)n->item;
        out.push_back({e->name, e->value});
    }
    return out;
}

class ArgsTest : public ::testing::Test {
protected:
    void TearDown() override { Args_Dispose(); }
};

// The first '=' splits the argument, and only without one does the first ':' do so: a:b=c gives
// the name "a:b". An argument with neither has no value, which differs from the empty value of
// "k=". Args_Read returns "" for both, so only the entry itself shows the difference.
TEST_F(ArgsTest, SplitsEachArgument)
{
    struct Case {
        const char* arg;
        const char* name;
        const char* value; // nullptr: a name without value
    };
    const Case cases[] = {
        {"port=/dev/ttyUSB1", "port", "/dev/ttyUSB1"},
        {"a:b=c", "a:b", "c"}, // '=' wins; the ':' stays in the name
        {"x:y", "x", "y"},
        {"k=", "k", ""},
        {"daemon", "daemon", nullptr},
        {"a=b=c", "a", "b=c"},
        {"u:v:w", "u", "v:w"},
        {"=v", "", "v"},
        {":", "", ""},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const char* argv[] = {"./VornController", c.arg};
        ASSERT_EQ(Args_Init(2, argv), 0);
        std::vector<Entry> e = Listed();
        // The program path entry and argv[0] come first, so the argument under test is at index 2.
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[2].name, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(e[2].value, nullptr);
        } else {
            ASSERT_NE(e[2].value, nullptr);
            EXPECT_STREQ(e[2].value, c.value);
        }
        EXPECT_EQ(Args_Exist(c.name), 1);
        EXPECT_STREQ(Args_Read(c.name), c.value != nullptr ? c.value : "");
        // The same pointer is expected, so Args_Get hands out the list's own entry and not a copy.
        EXPECT_EQ(Args_Get(c.name), (ArgsEntry*)g_Args.entries.tail->item);
    }
}

TEST_F(ArgsTest, ListStartsWithTheProgramAndKeepsTheOrder)
{
    // argv[0] is listed whole even when it holds a ':' or '='.
    const char* argv[] = {"/opt/a:b/VornController", "daemon", "port=1", "port=2"};
    ASSERT_EQ(Args_Init(4, argv), 0);
    std::vector<Entry> e = Listed();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].name, "app_path");
    EXPECT_STREQ(e[0].value, "/opt/a:b/VornController");
    EXPECT_EQ(e[1].name, "/opt/a:b/VornController");
    EXPECT_EQ(e[1].value, nullptr);
    EXPECT_EQ(e[2].name, "daemon");
    EXPECT_STREQ(Args_Read("port"), "1") << "the first entry of a name wins";
    EXPECT_STREQ(Args_Read("app_path"), "/opt/a:b/VornController");

    EXPECT_EQ(Args_Exist("daemon"), 1);
    // Names must match in full; neither a shorter nor a longer name finds the entry.
    EXPECT_EQ(Args_Exist("daemo"), 0);
    EXPECT_EQ(Args_Exist("daemons"), 0);
    EXPECT_STREQ(Args_Read("missing"), "");
    EXPECT_EQ(Args_Get("missing"), nullptr);
    EXPECT_EQ(Args_Get(nullptr), nullptr);
}

TEST_F(ArgsTest, NoArgumentsGiveTheDefaultProgramPath)
{
    ASSERT_EQ(Args_Init(0, nullptr), 0);
    std::vector<Entry> e = Listed();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name, "app_path");
    EXPECT_STREQ(e[0].value, "./VornController");

    // A count of 1 with a null argv[0] has to fall back to the default path as well.
    const char* argv[] = {nullptr};
    ASSERT_EQ(Args_Init(1, argv), 0);
    EXPECT_STREQ(Args_Read("app_path"), "./VornController");
}

TEST_F(ArgsTest, ArgumentStringsAreCopiedAndLeftAlone)
{
    // The arguments are writable arrays, so a split done in place, with a NUL written over the
    // '=', would be seen here.
    char a0[] = "./VornController";
    char a1[] = "port=/dev/ttyS0";
    char a2[] = "x:y";
    const char* argv[] = {a0, a1, a2};
    ASSERT_EQ(Args_Init(3, argv), 0);
    EXPECT_STREQ(a1, "port=/dev/ttyS0");
    EXPECT_STREQ(a2, "x:y");
    a1[0] = 'P';
    EXPECT_EQ(Args_Exist("port"), 1) << "entries are copies";
    // A second Init replaces the list instead of appending to it.
    ASSERT_EQ(Args_Init(3, argv), 0);
    EXPECT_EQ(Listed().size(), 4u);
    EXPECT_EQ(Args_Exist("port"), 0);
    // The second Args_Init reads the changed text "Port=...", and the lookup respects case.
    EXPECT_EQ(Args_Exist("Port"), 1);
    Args_Dispose();
    EXPECT_EQ(g_Args.entries.count, 0);
    EXPECT_STREQ(Args_Read("Port"), "");
}

TEST_F(ArgsTest, AddCopiesNameAndValue)
{
    std::string name = "mode", value = "fast";
    EXPECT_EQ(Args_Add(name.c_str(), value.c_str()), 0);
    EXPECT_EQ(Args_Add("flag", nullptr), 0);
    EXPECT_EQ(Args_Add(nullptr, "x"), -1);
    // Overwrites both source strings after the call; the lookup below works only if the entry
    // holds its own copies.
    name[0] = value[0] = '_';
    EXPECT_STREQ(Args_Read("mode"), "fast");
    EXPECT_EQ(Args_Exist("flag"), 1);
    EXPECT_STREQ(Args_Read("flag"), "");
}

// Sets up an executable, a plain file, a folder and a link to the executable, and returns to the
// original working folder before removing them, since the tests change it.
class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn-args-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The temporary folder may be reached through a link, while the resolver returns real
        // paths, so the expected paths have to start from the real one.
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        dir_ = real;
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        Make("prog", 0755);
        Make("data", 0644);
        ASSERT_EQ(mkdir((dir_ + "/tool").c_str(), 0755), 0);
        ASSERT_EQ(symlink("prog", (dir_ + "/link").c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(cwd_), 0);
        for (const char* f : {"prog", "data", "link"})
            unlink((dir_ + "/" + f).c_str());
        // rmdir removes only empty folders, so the files have to go first.
        rmdir((dir_ + "/tool").c_str());
        rmdir(dir_.c_str());
    }
    void Make(const char* name, mode_t mode)
    {
        int fd = open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
        close(fd);
        // The mode given to open is reduced by the process umask, so it is set again to get
        // exactly the requested bits.
        chmod((dir_ + "/" + name).c_str(), mode);
    }
    std::string dir_;
    char cwd_[PATH_MAX];
};

// A bare name is looked up in each PATH entry in turn and must be an executable regular file:
// "tool" has its execute bits set but is a folder, so it fails. A name with a slash skips PATH.
// The link resolves to the file behind it.
TEST_F(ResolveTest, FindsTheProgramLikeExec)
{
    struct Case {
        const char* argv0;
        std::string path;
        bool inDir; // run from inside the folder
        int result;
        std::string expect; // relative to the folder
    };
    const std::string d = dir_;
    const Case cases[] = {
        {"prog", "/nonexistent:" + d, false, 0, "prog"},
        {"prog", d + "/tool:" + d, false, 0, "prog"},
        {"link", d, false, 0, "prog"},
        {"data", d, false, -1, ""},
        {"tool", d, false, -1, ""},
        {"missing", d, false, -1, ""},
        {"prog", "/nonexistent", true, -1, ""},
        {"prog", "/nonexistent:", true, 0, "prog"}, // an empty entry is the working folder
        {"./prog", "/nonexistent", true, 0, "prog"},
        {"prog", "", true, 0, "prog"},
        {"", d, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argv0) + " in PATH " + c.path);
        // The working folder is set for every row, because an empty PATH entry or "./prog" depends
        // on it.
        ASSERT_EQ(chdir(c.inDir ? dir_.c_str() : cwd_), 0);
        char out[PATH_MAX] = "unchanged";
        EXPECT_EQ(Args_ResolveProgram(c.argv0, c.path.c_str(), out, sizeof out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), d + "/" + c.expect);
        }
    }
    // Climbs out of the folder and back in, so the path is valid but holds a "..". PATH may be
    // null in the call below because the name contains a slash.
    std::string relative = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/prog";
    char out[PATH_MAX];
    EXPECT_EQ(Args_ResolveProgram(relative.c_str(), nullptr, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), d + "/prog") << "an absolute result without '..'";
    // Too small for the resolved path, which gives -2 and not the -1 of a program that wasn't
    // found.
    char small[8];
    EXPECT_EQ(Args_ResolveProgram("prog", dir_.c_str(), small, sizeof small), -2);
}

TEST_F(ResolveTest, ProgramPathIsAbsoluteAndSurvivesAChangeOfFolder)
{
    const char* argv[] = {"some-name-not-in-path"};
    ASSERT_EQ(Args_Init(1, argv), 0);
    std::string path = Args_ProgramPath();
    // Changing the folder after the path was taken would make a relative path fail in the checks
    // below.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
    // This fixture's TearDown only restores the folder, so the argument list is emptied here.
    Args_Dispose();
}

} // namespace
