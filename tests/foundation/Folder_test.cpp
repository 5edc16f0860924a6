/*
 * Tests the folder helpers: path resolution, name checks, creation, iteration, recursive removal
 * and copying, and their log lines. The first two tests work on text alone; the others use a
 * fixture that adds a temporary folder and sets a device identifier, so that key files count as
 * protected. Removal reports 1 when it had to spare such a file, and then the folder holding it
 * stays. Links get special attention, because following one could reach files outside the tree or
 * never end.
 */
#include "foundation/Folder.h"

#include "foundation/File.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kDevice = "a3d1e733-06cb-4741-8570-15393e262402";

// The parent folder must already exist. A failed ASSERT returns from this helper only, so the
// calling test carries on.
void Put(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

// Looks at the entry itself, so a dangling link still counts as present.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        // File_Remove and the folder removals consult this shared identifier, so it is set before
        // each test body and cleared afterwards.
        File_SetDeviceIdentifier(kDevice);
    }
    void TearDown() override { File_SetDeviceIdentifier(NULL); }
    TempFolder tmp;
};

TEST(FolderPath, ResolvesRunsOfSlashesAndRefusesWhatDoesNotFit)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The longest path that is accepted. The limit applies to the collapsed result: 600 slashes
    // and 1022 letters are 1622 characters going in, but 1 + 1022 = 1023 coming out.
    const std::string fits(1023, 'a');
    const Case cases[] = {
        {"apps//x///config.json", "apps/x/config.json"},
        {"config.json", "config.json"},
        {"", ""},
        {"///", "/"},
        {"./certs//a", "./certs/a"},
        {"certs/", "certs/"},
        {fits, fits},
        {fits + "b", ""},                                          // one too many: refused, not cut
        {std::string(600, '/') + std::string(1022, 'c'), "/" + std::string(1022, 'c')}, // fits once collapsed
    };
    for (const Case& c : cases) {
        // The result lives in a shared buffer that the next call overwrites, so it is copied into
        // a string at once.
        EXPECT_EQ(std::string(Folder_GetFullPath(c.in.c_str())), c.out) << c.in.substr(0, 40);
        char own[FOLDER_PATH_SIZE];
        int r = Folder_ResolvePath(c.in.c_str(), own, sizeof own);
        EXPECT_EQ(std::string(own), c.out);
        // Both a refused path and an empty one leave an empty result; only the code tells them
        // apart, -2 against 0.
        EXPECT_EQ(r, c.out.empty() && !c.in.empty() ? -2 : 0);
    }
    // NULL leaves the buffer; a buffer resolved into itself stays right.
    Folder_GetFullPath("a//b");
    EXPECT_STREQ(Folder_GetFullPath(NULL), "a/b");
    EXPECT_STREQ(Folder_GetFullPath(Folder_GetFullPath("x//y//z")), "x/y/z");
    // A null argument returns the shared buffer without touching it, which lets the test plant raw
    // text for the in-place collapse.
    strcpy(Folder_GetFullPath(NULL), "p///q");
    Folder_RemoveDoubleSlashes();
    EXPECT_STREQ(Folder_GetFullPath(NULL), "p/q");
}

TEST(FolderPath, ComponentCheck)
{
    struct Case {
        std::string name;
        int safe;
    };
    // Only one and two dots are special, so three dots pass as a name. The limit is 255
    // characters, and the explicit length of 3 keeps the zero byte inside one of the names.
    const Case cases[] = {
        {"", 0}, {".", 0}, {"..", 0}, {"a/b", 0}, {"/", 0}, {"../x", 0}, {std::string("a\0b", 3), 0},
        {std::string(256, 'n'), 0},
        {"abc", 1}, {"...", 1}, {".hidden", 1}, {"a3d1e733-06cb-4741-8570-15393e262402.json", 1},
        {std::string(255, 'n'), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Folder_IsSafeComponentEx(c.name.data(), c.name.size()), c.safe) << c.name.substr(0, 20);
        // The variant without a length would stop at the embedded zero and see just the harmless
        // part in front of it, so such a name is left out here.
        if (c.name.find('\0') == std::string::npos) {
            EXPECT_EQ(Folder_IsSafeComponent(c.name.c_str()), c.safe) << c.name.substr(0, 20);
        }
    }
    EXPECT_EQ(Folder_IsSafeComponent(NULL), 0);
}

TEST_F(FolderTest, CreateAndExistenceResults)
{
    EXPECT_EQ(Folder_Exists("d"), 0);
    EXPECT_EQ(Folder_Create("d"), 0);
    // An existing folder gives 1, not an error, so callers can tell created from already there.
    EXPECT_EQ(Folder_Create("d"), 1);
    EXPECT_EQ(Folder_Exists("d"), 1);
    EXPECT_EQ(Folder_isEmpty("d"), 1);
    // A folder that does not exist counts as empty, so this result alone does not prove that it is
    // there.
    EXPECT_EQ(Folder_isEmpty("missing"), 1);
    Put("d/f", "x");
    EXPECT_EQ(Folder_isEmpty("d"), 0);
    // A file in the folder's place is not a folder that is already there.
    EXPECT_EQ(Folder_Create("d/f"), -1);
    EXPECT_EQ(Folder_Create("no/parent"), -1);

    EXPECT_EQ(Folder_CreateRecursive("a//b/c/"), 0);
    EXPECT_EQ(Folder_Exists("a/b/c"), 1);
    // Unlike Folder_Create, the recursive form gives 0 when the whole path already exists.
    EXPECT_EQ(Folder_CreateRecursive("a/b/c"), 0);
    EXPECT_EQ(Folder_CreateRecursive(""), -1);
    EXPECT_EQ(Folder_CreateRecursive(NULL), -1);
    // The file d/f stands where a folder is needed, which fails during creation with -2; empty,
    // null and overlong paths give -1.
    EXPECT_EQ(Folder_CreateRecursive("d/f/g"), -2);
    EXPECT_EQ(Folder_CreateRecursive(std::string(1100, 'x').c_str()), -1);
}

TEST_F(FolderTest, IterationListsEveryEntryWithItsKind)
{
    ASSERT_EQ(Folder_Create("top"), 0);
    ASSERT_EQ(Folder_Create("top/sub"), 0);
    Put("top/file", "1");
    ASSERT_EQ(symlink("sub", "top/link"), 0);

    FolderIterator it;
    ASSERT_EQ(Folder_Open(&it, "top//"), 0);
    std::set<std::string> seen;
    FolderItem item;
    // The order of use: ask HasNext, read the current item, then advance. Reading does not advance
    // by itself.
    for (; Folder_HasNext(&it); Folder_Next(&it)) {
        ASSERT_EQ(Folder_ReadItem(&it, &item), 0);
        seen.insert(item.name);
        // The folder was opened with two trailing slashes, yet the item paths contain one.
        EXPECT_EQ(std::string(item.path), std::string("top/") + item.name);
        // For C strings this compares addresses, so relativePath has to point at the same text as
        // path, not merely at an equal one.
        EXPECT_EQ(item.relativePath, item.path);
        std::string n = item.name;
        if (n == "sub") {
            EXPECT_TRUE(item.isDirectory && !item.isRegularFile && !item.isLink);
        } else if (n == "file") {
            EXPECT_TRUE(!item.isDirectory && item.isRegularFile && !item.isLink);
        } else if (n == "link") {
            // The kind comes from the link's target, so a link to a folder is reported as both.
            // Code that descends must look at isLink too.
            EXPECT_TRUE(item.isDirectory && item.isLink);
        }
    }
    EXPECT_EQ(Folder_Next(&it), -1);
    EXPECT_EQ(Folder_ReadItem(&it, &item), -1);
    Folder_Close(&it);
    Folder_Close(NULL);
    // A set, since directory order is not fixed. The dot entries are listed as well, so a
    // recursive caller has to skip them.
    EXPECT_EQ(seen, (std::set<std::string>{".", "..", "sub", "file", "link"}));

    EXPECT_EQ(Folder_Open(&it, ""), -1);
    EXPECT_EQ(Folder_Open(&it, "missing"), -1);
    // After a failed Open the iterator is still in a state that ends a loop at once.
    EXPECT_EQ(Folder_HasNext(&it), 0);
}

TEST_F(FolderTest, RemoveAndRemoveAllResults)
{
    ASSERT_EQ(Folder_CreateRecursive("t/a/b"), 0);
    Put("t/x", "1");
    Put("t/a/y", "2");
    Put("t/a/b/z", "3");
    EXPECT_EQ(Folder_RemoveAll("t"), 0);
    // RemoveAll empties the folder but keeps it; Remove takes the folder away too.
    EXPECT_TRUE(Exists("t"));
    EXPECT_EQ(Folder_isEmpty("t"), 1);
    Put("t/again", "4");
    EXPECT_EQ(Folder_Remove("t"), 0);
    EXPECT_FALSE(Exists("t"));

    // A missing folder is an error for Remove, but RemoveAll has nothing to do and gives 0.
    EXPECT_EQ(Folder_Remove("t"), -2);
    EXPECT_EQ(Folder_RemoveAll(""), 0);
    EXPECT_EQ(Folder_RemoveAll("missing"), 0);
    EXPECT_EQ(Folder_RemoveAll(NULL), 0);
}

// The key files sit in "certs" and the passphrase file in the working
// directory; every spelling of a removal must spare them.
TEST_F(FolderTest, ProtectedFilesSurviveEverySpelling)
{
    const std::string device = std::string(kDevice);
    const std::string service = FILE_KEY_SERVICE_IDENTIFIER;
    // The last entry has another folder and another ending, which shows that protection goes by
    // the identifier in the name and not by a fixed list of paths.
    const std::string keep[] = {
        "certs/" + device + ".public",
        "certs/" + device + ".private",
        "certs/" + service + ".public",
        device + ".pass",
        "apps/deep/" + device + ".copy",
    };
    // The absolute spelling of the first kept file, to show that a leading path does not defeat
    // the check.
    const std::string absolute = tmp.path() + "/certs/" + device + ".public";
    const std::string fileSpellings[] = {
        "certs/" + device + ".public", "./certs/" + device + ".public", "certs//" + device + ".public",
        ".//certs///" + device + ".public", absolute, "./" + device + ".pass", "apps/deep/" + device + ".copy",
    };
    struct FolderCall {
        const char* path;
        const char* swept; // an unprotected file the call removes
    };
    const FolderCall folderCalls[] = {
        {"certs", "certs/other.pem"}, {"./certs", "certs/other.pem"}, {"certs/", "certs/other.pem"},
        {".//certs", "certs/other.pem"}, {".", "certs/other.pem"}, {"./", "apps/deep/other"},
        {"apps", "apps/deep/other"},
    };

    // Puts back the full set of files. It is called before each folder removal because the
    // previous one swept the unprotected files away.
    auto plant = [&] {
        Folder_CreateRecursive("certs");
        Folder_CreateRecursive("apps/deep");
        for (const std::string& k : keep)
            Put(k, "secret");
        Put("certs/other.pem", "x");
        Put("apps/deep/other", "x");
    };
    plant();
    for (const std::string& s : fileSpellings)
        EXPECT_EQ(File_Remove(s.c_str()), 1) << s;
    for (const FolderCall& c : folderCalls) {
        plant();
        // The sweep must go on past a spared file: the result is 1, yet the unprotected neighbour
        // is gone.
        EXPECT_EQ(Folder_Remove(c.path), 1) << c.path;
        EXPECT_FALSE(Exists(c.swept)) << c.path;
        plant();
        EXPECT_EQ(Folder_RemoveAll(c.path), 1) << c.path;
        EXPECT_FALSE(Exists(c.swept)) << c.path;
    }
    for (const std::string& k : keep)
        EXPECT_TRUE(Exists(k)) << k;

    // A name that merely starts like some other identifier is not protected.
    Put("certs/53455256-0000-0000-0000-000000000000.public", "x");
    EXPECT_EQ(File_Remove("certs/53455256-0000-0000-0000-000000000000.public"), 0);
}

TEST_F(FolderTest, LinksAreUnlinkedNeverEntered)
{
    ASSERT_EQ(Folder_Create("outside"), 0);
    Put("outside/precious", "data");
    ASSERT_EQ(Folder_CreateRecursive("inside/sub"), 0);
    const std::string target = tmp.path() + "/outside";
    ASSERT_EQ(symlink(target.c_str(), "inside/link"), 0);
    ASSERT_EQ(symlink("../outside/precious", "inside/sub/filelink"), 0);
    ASSERT_EQ(symlink(target.c_str(), "toplink"), 0);

    EXPECT_EQ(Folder_Remove("inside"), 0);
    EXPECT_FALSE(Exists("inside"));
    // The link leads to a folder that is not empty, yet nothing behind it is removed; the next
    // call takes away the link itself.
    EXPECT_EQ(Folder_RemoveAll("toplink"), 0);
    EXPECT_EQ(Folder_Remove("toplink"), 0);
    EXPECT_FALSE(Exists("toplink"));
    EXPECT_TRUE(Exists("outside/precious"));
}

TEST_F(FolderTest, CopyTree)
{
    ASSERT_EQ(Folder_CreateRecursive("src/a"), 0);
    Put("src/one", "1");
    Put("src/a/two", "22");
    ASSERT_EQ(symlink("..", "src/a/up"), 0); // entering it would never end

    EXPECT_EQ(Folder_Copy("src", "dst"), 0);
    char* one = File_LoadString("dst/one");
    char* two = File_LoadString("dst/a/two");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(one, "1");
    EXPECT_STREQ(two, "22");
    WAllocator_Free(one);
    WAllocator_Free(two);
    // A link to a folder is left out of the copy without making it fail.
    EXPECT_FALSE(Exists("dst/a/up"));

    // An existing destination subfolder ends the copy.
    EXPECT_EQ(Folder_Copy("src", "dst"), -1);
}

// An entry that cannot be copied ends the copy with the code of its level.
TEST_F(FolderTest, CopyFailures)
{
    struct Case {
        const char* broken; // a dangling link planted in the source
        int result;
    };
    // A dangling link has no folder behind it, so it is treated as a file entry and fails with -3.
    // One level down, the caller sees only that its recursive copy failed, which is -2.
    const Case cases[] = {
        {"src/gone", -3},     // a file entry that does not copy
        {"src/a/gone", -2},   // the same one folder down fails the recursive copy
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Folder_CreateRecursive("src/a"), 0);
        Put("src/a/two", "22");
        ASSERT_EQ(symlink("nowhere", c.broken), 0);
        EXPECT_EQ(Folder_Copy("src", "dst"), c.result) << c.broken;
        // Both trees have to go before the next round: symlink needs a clean source, and a
        // leftover destination would end the copy early with a different code.
        ASSERT_EQ(Folder_Remove("src"), 0);
        Folder_Remove("dst");
    }
}

// The folder log lines keep their exact texts and line ends.
TEST_F(FolderTest, LogLines)
{
    const std::string prefix = "2024-01-03 12:00:07: "; // the injected wall clock
    auto lines = [&](std::initializer_list<std::string> texts) {
        std::string out;
        for (const std::string& t : texts)
            out += prefix + t + "\r\n";
        return out;
    };
    const std::string key = std::string("certs/") + kDevice + ".public";
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string expected;
    };
    // The cases depend on their order, as the second create expects the folder made by the first.
    // In the failing create, the mkdir line shows the collapsed path while the result line shows
    // the path as it was passed.
    const Case cases[] = {
        {"create", [] { Folder_Create("d"); }, lines({"Folder_Create(d): 0"})},
        {"create again", [] { Folder_Create("d"); }, lines({"Folder_Create(d): 1"})},
        {"create without a parent", [] { Folder_Create("no//parent"); },
         lines({"mkdir(no/parent) failed: " + std::to_string(ENOENT), "Folder_Create(no//parent): -1"})},
        {"remove", [] { Folder_Remove("d"); }, lines({"Removing file: \"d/f\"", "Removing folder: \"d\""})},
        {"remove sparing a key", [] { Folder_Remove("certs"); },
         lines({"Preserving device specific file: \"" + key + "\"",
                "Preserved device specific file(s) in folder certs. Will not remove folder."})},
    };
    ASSERT_EQ(Folder_Create("certs"), 0);
    Put(key, "k");
    FakeClock::Install();
    {
        // The allocator announces itself on its first use, which is not one of these lines.
        CaptureStdout quiet;
        // Uses the allocator once with the output captured apart, so its first-use line does not
        // appear in a case's log.
        WAllocator_Free(WAllocator_Alloc(1));
    }
    for (const Case& c : cases) {
        // The file can be planted only now, because d does not exist until the first case has run.
        // The match is on the case's label, so the two texts have to change together.
        if (std::string(c.what) == "remove")
            Put("d/f", "x");
        CaptureStdout capture;
        c.act();
        EXPECT_EQ(capture.Stop(), c.expected) << c.what;
    }
    FakeClock::Remove();
    EXPECT_TRUE(Exists(key));
}

TEST_F(FolderTest, MoveAndRename)
{
    ASSERT_EQ(Folder_Create("m"), 0);
    Put("m/f", "x");
    EXPECT_EQ(Folder_Move("m", "n"), 0);
    EXPECT_TRUE(Exists("n/f"));
    EXPECT_EQ(Folder_Rename("n", "o"), 0);
    EXPECT_TRUE(Exists("o/f"));
    // The folder was renamed to o just before, so the old name no longer leads anywhere.
    EXPECT_EQ(Folder_Rename("n", "p"), -1);
    EXPECT_EQ(Folder_Move(NULL, "p"), -1);
}

// A path one character too long must not reach the file its first 1023
// characters name.
TEST_F(FolderTest, OverlongPathNeverNamesTheCutFile)
{
    std::string dir;
    // One name may not be longer than 255 characters, so the length is built from nested folders:
    // 5 times 201 characters with the slash makes 1005.
    for (int i = 0; i < 5; i++) {
        dir += std::string(200, (char)('a' + i)) + "/";
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    }
    // 1023 - 1005 leaves 18 letters for the file name, which brings the path exactly to the limit.
    std::string file = dir + std::string(1023 - dir.size(), 'f');
    ASSERT_EQ(file.size(), 1023u);
    Put(file, "keep");
    const std::string longer = file + "g";

    EXPECT_EQ(File_Remove(longer.c_str()), -1);
    FILE* f = NULL;
    // Mode w would empty the shorter file if the path were cut, and the content check at the end
    // would show it.
    EXPECT_EQ(File_Open(&f, longer.c_str(), "w"), -1);
    EXPECT_EQ(f, nullptr);
    // The source does not exist either; what matters is that the destination's shorter namesake is
    // neither renamed nor overwritten.
    EXPECT_EQ(File_Copy("nothing", longer.c_str()), -1);
    EXPECT_EQ(Folder_Create(longer.c_str()), -1);
    char* text = File_LoadString(file.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "keep");
    WAllocator_Free(text);
}

} // namespace
