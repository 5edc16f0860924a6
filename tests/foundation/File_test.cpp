/*
 * Tests the file helpers: stdio wrappers, big-endian typed values, hashing, renaming, copying with
 * a backup, removal that spares key files, and atomic rewriting. Small local helpers use plain
 * system calls to plant and inspect files, so a fault in the tested functions cannot hide itself.
 * The fixture gives each test a temporary folder and a known umask, and afterwards clears the
 * fault hook and device identifier, which outlive a single test. Failure paths are reached by
 * arming a hook that makes a chosen step fail on a chosen call.
 */
#include "foundation/File.h"

#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// 36 characters long; the protection test appends one more to get an identifier that is refused.
const char* kDevice = "a3d1e733-06cb-4741-8570-15393e262402";

// Creates or truncates a file. The mode counts only when the file is new, and the umask still
// applies to it. A failed ASSERT leaves only this helper, not the calling test.
void Put(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

// The file's bytes, or "<missing>".
std::string Get(const std::string& path)
{
    // A missing file gives a marker text, not an empty string, so the tests can tell it from an
    // empty file.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links and returns the permission bits without the file type. A missing file gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Asks the descriptor itself whether it would be closed when the process executes another program.
bool CloseOnExec(FILE* f)
{
    int flags = fcntl(fileno(f), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Failure injection: the step of kind `point` fails on its `after`-th call
// (counted from 0).
struct Injected {
    // Static state, because the hook is a plain function that receives no context pointer.
    static inline FileFault point;
    static inline int after = -1;
    static inline int calls = 0;
    static int Hook(FileFault p, const char*)
    {
        // Steps of another kind pass without being counted, so the number refers to the armed kind
        // alone.
        if (p != point)
            return 0;
        // The counter moves after the comparison: with after = 1 the first call compares 0 and
        // passes, the second compares 1 and fails. Later calls pass again, so one arming causes
        // one failure.
        return calls++ == after ? 1 : 0;
    }
    // Resets the counter along with the target, so calls made under an earlier arming do not shift
    // the failing step.
    static void Arm(FileFault p, int n)
    {
        point = p;
        after = n;
        calls = 0;
        File_SetFaultHook(Hook);
    }
};

class FileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    // Runs even after a fatal failure in the test body, so an armed hook, an identifier or a
    // changed umask does not leak into the next test.
    void TearDown() override
    {
        File_SetFaultHook(NULL);
        File_SetDeviceIdentifier(NULL);
        umask(saved);
    }
    TempFolder tmp;
    // umask returns the previous mask, so this one call both sets 022 and saves what TearDown
    // restores. The expected modes, such as 0644, depend on it.
    mode_t saved = umask(022);
};

TEST_F(FileTest, ReadWriteAndSizes)
{
    FILE* f = NULL;
    EXPECT_EQ(File_Open(&f, "missing", "r"), -1);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(File_Open(&f, "a.bin", "w+b"), 0);
    EXPECT_TRUE(CloseOnExec(f));
    EXPECT_EQ(File_WriteAll(f, "hello world", 11), 11);
    // The terminating zero is written too: 2 + 1 = 3 bytes, which brings the file to 11 + 3 = 14.
    EXPECT_EQ(File_WriteString(f, "xy"), 3);
    EXPECT_EQ(File_WriteString(f, NULL), -1);
    EXPECT_EQ(File_GetSize(f), 14);
    EXPECT_EQ(ftello(f), 0); // left at the start

    char buf[32] = {};
    EXPECT_EQ(File_ReadAll(f, buf, 5), 5); // max below the size reads exactly max
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(File_ReadAll(f, NULL, 5), 1);
    EXPECT_EQ(File_ReadAll(f, buf, sizeof buf), 14);
    // The explicit length keeps the final zero byte, which a comparison of C strings would not
    // see.
    EXPECT_EQ(std::string(buf, 14), std::string("hello world" "xy\0", 14));

    ASSERT_EQ(File_SetPosition(f, 6), 0);
    // Offset 6 is the w of world. The earlier read left a space in buf[5], so the string
    // comparison holds only if ReadString ends the text itself.
    EXPECT_EQ(File_ReadString(f, buf, 5), 5);
    EXPECT_STREQ(buf, "world");
    ASSERT_EQ(File_SetPosition(f, 14), 0);
    EXPECT_EQ(File_ReadString(f, buf, 4), -1);
    // Cleared first, so that the -7 can only come from this read at the end of the file.
    errno = 0;
    EXPECT_EQ(File_Read(f, buf, 4), 0);
    EXPECT_EQ(errno, -7);
    EXPECT_EQ(File_Close(f), 0);
    EXPECT_EQ(File_Close(NULL), 0);

    char* text = File_LoadString("a.bin");
    ASSERT_NE(text, nullptr);
    // The file ends with the zero byte written by File_WriteString, so the text stops there. The
    // caller owns the result and gives it back to WAllocator_Free.
    EXPECT_STREQ(text, "hello worldxy");
    WAllocator_Free(text);
    Put("empty", "");
    text = File_LoadString("empty");
    ASSERT_NE(text, nullptr);
    // An empty file loads as an empty string that still has to be freed; null is kept for a file
    // that cannot be loaded.
    EXPECT_STREQ(text, "");
    WAllocator_Free(text);
    EXPECT_EQ(File_LoadString("missing"), nullptr);

    ASSERT_EQ(File_Open(&f, "empty", "rb"), 0);
    EXPECT_EQ(File_ReadAll(f, buf, sizeof buf), 0);
    File_Close(f);
}

// Offsets past 4 GiB, which a 32-bit long cannot hold.
TEST_F(FileTest, SixtyFourBitOffsets)
{
    // The cast comes before the shift, because 5 << 30 = 5368709120 does not fit in a 32-bit int.
    const int64_t big = (int64_t)5 << 30;
    FILE* f = NULL;
    ASSERT_EQ(File_Open(&f, "sparse", "w+b"), 0);
    // Extends the file without writing its contents. Where the file system refuses, the test is
    // skipped instead of failing.
    if (ftruncate(fileno(f), (off_t)big) != 0) {
        File_Close(f);
        GTEST_SKIP() << "no sparse files of 5 GiB here";
    }
    EXPECT_EQ(File_GetSize(f), big);
    ASSERT_EQ(File_SetPosition(f, big - 1), 0);
    // This lands on the last existing byte, so the size checked below has to stay the same.
    EXPECT_EQ(File_WriteUInt8(f, 0x5A), 1);
    ASSERT_EQ(File_SetPosition(f, big - 1), 0);
    uint8_t v = 0;
    EXPECT_EQ(File_ReadUInt8(f, &v), 1);
    EXPECT_EQ(v, 0x5A);
    EXPECT_EQ(File_GetSize(f), big);
    File_Close(f);
}

TEST_F(FileTest, TypedValuesAreBigEndianBytes)
{
    FILE* f = NULL;
    ASSERT_EQ(File_Open(&f, "typed", "wb"), 0);
    EXPECT_EQ(File_WriteUInt8(f, 0xA1), 1);
    EXPECT_EQ(File_WriteInt8(f, -2), 1);
    EXPECT_EQ(File_WriteUInt16(f, 0x1234), 2);
    EXPECT_EQ(File_WriteInt16(f, -2), 2);
    EXPECT_EQ(File_WriteUInt32(f, 0x89ABCDEFu), 4);
    EXPECT_EQ(File_WriteInt32(f, -16), 4);
    EXPECT_EQ(File_WriteUInt64(f, 0x0102030405060708ull), 8);
    EXPECT_EQ(File_WriteInt64(f, -3), 8);
    EXPECT_EQ(File_WriteFloat(f, 1.5f), 4);
    EXPECT_EQ(File_WriteDouble(f, -2.25), 8);
    File_Close(f);

    // The values in the order written, most significant byte first: -16 as four bytes is FF FF FF
    // F0, 1.5f is 3F C0 00 00 and -2.25 starts with C0 02. The widths add up to 42 bytes.
    const uint8_t expected[] = {
        0xA1, 0xFE, 0x12, 0x34, 0xFF, 0xFE, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0xF0,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFD, 0x3F, 0xC0, 0x00, 0x00, 0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    // Comparing raw bytes pins the order on disk. Writing and reading back alone would also pass
    // if both directions used the host's order.
    EXPECT_EQ(Get("typed"), std::string((const char*)expected, sizeof expected));

    ASSERT_EQ(File_Open(&f, "typed", "rb"), 0);
    uint8_t u8; int8_t i8; uint16_t u16; int16_t i16; uint32_t u32; int32_t i32;
    uint64_t u64; int64_t i64; float fl; double db;
    EXPECT_EQ(File_ReadUInt8(f, &u8), 1);
    EXPECT_EQ(File_ReadInt8(f, &i8), 1);
    EXPECT_EQ(File_ReadUInt16(f, &u16), 2);
    EXPECT_EQ(File_ReadInt16(f, &i16), 2);
    EXPECT_EQ(File_ReadUInt32(f, &u32), 4);
    EXPECT_EQ(File_ReadInt32(f, &i32), 4);
    EXPECT_EQ(File_ReadUInt64(f, &u64), 8);
    EXPECT_EQ(File_ReadInt64(f, &i64), 8);
    EXPECT_EQ(File_ReadFloat(f, &fl), 4);
    EXPECT_EQ(File_ReadDouble(f, &db), 8);
    EXPECT_EQ(u8, 0xA1); EXPECT_EQ(i8, -2); EXPECT_EQ(u16, 0x1234); EXPECT_EQ(i16, -2);
    EXPECT_EQ(u32, 0x89ABCDEFu); EXPECT_EQ(i32, -16); EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_EQ(i64, -3); EXPECT_EQ(fl, 1.5f); EXPECT_EQ(db, -2.25);
    // Past the end the whole value is not there.
    EXPECT_EQ(File_ReadUInt16(f, &u16), -1);
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(u16, 0x1234);
    File_Close(f);
}

TEST_F(FileTest, HashAndValidate)
{
    // The expected 16-byte digest for the content abc, also used below as a digest that must not
    // match the long file.
    const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    Put("abc", "abc");
    Put("long", std::string(10000, 'a')); // more than one 8192-byte piece
    uint8_t digest[16];
    EXPECT_EQ(File_Hash(NULL, "abc", digest), 0);
    EXPECT_EQ(memcmp(digest, abc, 16), 0);
    // With neither an open file nor a path there is nothing to hash, which has its own code apart
    // from a path that does not open.
    EXPECT_EQ(File_Hash(NULL, NULL, digest), -1);
    EXPECT_EQ(File_Hash(NULL, "missing", digest), -2);

    FILE* f = NULL;
    ASSERT_EQ(File_Open(&f, "long", "rb"), 0);
    // Starts away from the beginning, to show that hashing puts the caller's position back.
    ASSERT_EQ(File_SetPosition(f, 1234), 0);
    EXPECT_EQ(File_Hash(f, NULL, digest), 0);
    EXPECT_EQ(ftello(f), 1234);
    // The expected digest may come as hex text, in either letter case, or as raw bytes. One wrong
    // digit or a shortened text has to fail.
    EXPECT_EQ(File_Validate(f, NULL, "0d0c9c4db6953fee9e03f528cafd7d3e"), 0);
    EXPECT_EQ(File_Validate(f, NULL, "0D0C9C4DB6953FEE9E03F528CAFD7D3E"), 0);
    EXPECT_NE(File_Validate(f, NULL, "0d0c9c4db6953fee9e03f528cafd7d3f"), 0);
    EXPECT_NE(File_Validate(f, NULL, "0d0c"), 0);
    EXPECT_NE(File_Validate(f, abc, NULL), 0);
    File_Close(f);
    ASSERT_EQ(File_Open(&f, "abc", "rb"), 0);
    EXPECT_EQ(File_Validate(f, abc, NULL), 0);
    File_Close(f);
    EXPECT_EQ(File_Validate(NULL, abc, NULL), -1);
}

TEST_F(FileTest, RenameMoveAndRemoveResults)
{
    Put("a", "1");
    EXPECT_EQ(File_Rename("a", "b"), 0);
    EXPECT_EQ(Get("b"), "1");
    // The source has already moved to b, so a second rename finds nothing.
    EXPECT_EQ(File_Rename("a", "c"), -1);
    // Moving does not create the destination's folder; the same move succeeds once the folder
    // exists.
    EXPECT_EQ(File_Move("b", "sub/c"), -1);
    ASSERT_EQ(mkdir("sub", 0777), 0);
    EXPECT_EQ(File_Move("b", "sub//c"), 0);
    EXPECT_EQ(Get("sub/c"), "1");

    EXPECT_EQ(File_Remove("sub/c"), 0);
    EXPECT_FALSE(Exists("sub/c"));
    EXPECT_EQ(File_Remove("sub/c"), -1);
    EXPECT_EQ(File_Remove(NULL), -1);

    Put("x", "1");
    EXPECT_EQ(File_Executable("x"), 0);
    // The mode is replaced, not added to: the read bits that 0644 gave to group and others are
    // gone.
    EXPECT_EQ(ModeOf("x"), 0700u);
    EXPECT_EQ(File_Executable("missing"), -1);
}

TEST_F(FileTest, ProtectionFollowsTheDeviceIdentifier)
{
    const std::string deviceKey = std::string("certs/") + kDevice + ".public";
    ASSERT_EQ(mkdir("certs", 0777), 0);
    EXPECT_EQ(File_GetDeviceIdentifier(), nullptr); // no identifier yet
    Put(deviceKey, "k");
    // While no identifier is set, the same name is an ordinary file and can be removed.
    EXPECT_EQ(File_IsProtected(deviceKey.c_str()), 0);
    EXPECT_EQ(File_Remove(deviceKey.c_str()), 0);

    ASSERT_EQ(File_SetDeviceIdentifier(kDevice), 0);
    EXPECT_STREQ(File_GetDeviceIdentifier(), kDevice);
    // One character too many is refused, and the identifier set before stays in force.
    EXPECT_EQ(File_SetDeviceIdentifier("a3d1e733-06cb-4741-8570-15393e262402X"), -1);
    EXPECT_STREQ(File_GetDeviceIdentifier(), kDevice);
    Put(deviceKey, "k");
    // The result 1 means that the file was spared, as distinct from 0 for removed and -1 for
    // failed.
    EXPECT_EQ(File_Remove(deviceKey.c_str()), 1);
    EXPECT_EQ(Get(deviceKey), "k");
    // A symbolic link named after a key file is spared like the file.
    ASSERT_EQ(symlink("elsewhere", (std::string(kDevice) + ".pass").c_str()), 0);
    EXPECT_EQ(File_Remove((std::string(kDevice) + ".pass").c_str()), 1);

    ASSERT_EQ(File_SetDeviceIdentifier(NULL), 0);
    EXPECT_EQ(File_GetDeviceIdentifier(), nullptr);
    // The service identifier is joined in as a string literal. Its key stays protected even though
    // the device identifier has just been cleared.
    const std::string serviceKey = "certs/" FILE_KEY_SERVICE_IDENTIFIER ".public";
    Put(serviceKey, "s");
    EXPECT_EQ(File_Remove(serviceKey.c_str()), 1);
}

TEST_F(FileTest, CopyKeepsThePreviousDestinationAsBackup)
{
    Put("src", "new content");
    EXPECT_EQ(File_Copy("missing", "dst"), -1);
    EXPECT_FALSE(Exists("dst"));

    // Without a previous destination there is nothing to back up, so no dst.tmp appears.
    EXPECT_EQ(File_Copy("src", "dst"), 0);
    EXPECT_EQ(Get("dst"), "new content");
    EXPECT_FALSE(Exists("dst.tmp"));

    Put("dst", "old");
    EXPECT_EQ(File_Copy("src", "dst"), 0);
    EXPECT_EQ(Get("dst"), "new content");
    // The replaced content stays in dst.tmp after a successful copy; it is not cleaned up.
    EXPECT_EQ(Get("dst.tmp"), "old");

    Put("empty", "");
    EXPECT_EQ(File_Copy("empty", "e2"), 0);
    EXPECT_EQ(Get("e2"), "");
}

TEST_F(FileTest, FailedCopyLeavesTheOldDestination)
{
    Put("src", "new content");
    // The destination cannot be opened for writing.
    Put("dst", "old");
    // By the time the destination is opened, the old one has been renamed to dst.tmp. The checks
    // below show that it is moved back.
    Injected::Arm(FILE_FAULT_OPEN_WRITE, 0);
    EXPECT_EQ(File_Copy("src", "dst"), -2);
    File_SetFaultHook(NULL);
    EXPECT_EQ(Get("dst"), "old");
    EXPECT_FALSE(Exists("dst.tmp"));

    // The source cannot be read (a folder opens but gives no bytes; the
    // entry inside gives it a size on every file system).
    ASSERT_EQ(mkdir("folder", 0777), 0);
    Put("folder/inside", "x");
    EXPECT_EQ(File_Copy("folder", "dst"), -4);
    EXPECT_EQ(Get("dst"), "old");
    EXPECT_FALSE(Exists("dst.tmp"));

    // The backup cannot be made: overwriting would lose the only copy.
    ASSERT_EQ(mkdir("dst.tmp", 0777), 0);
    // A regular file cannot be renamed onto a folder, so this blocks the backup step without the
    // hook.
    Put("dst.tmp/inside", "x");
    EXPECT_EQ(File_Copy("src", "dst"), -2);
    EXPECT_EQ(Get("dst"), "old");
}

// The log lines are what a field engineer greps for: their texts, quotes
// and line ends stay exactly as they are.
TEST_F(FileTest, LogLines)
{
    const std::string prefix = "2024-01-03 12:00:07: "; // the injected wall clock
    // Builds the expected output: each text gets the clock prefix in front and a carriage return
    // and line feed behind.
    auto lines = [&](std::initializer_list<std::string> texts) {
        std::string out;
        for (const std::string& t : texts)
            out += prefix + t + "\r\n";
        return out;
    };
    // Takes the system's own wording for the error, so the test does not depend on how the C
    // library phrases it.
    const std::string missing = std::string("Rename failed: ") + strerror(ENOENT);
    const std::string key = std::string("certs/") + kDevice + ".public";
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string expected;
    };
    // The order matters, since each case works on what earlier ones left: sub/a becomes sub/b and
    // is then removed, and fresh is created before it is overwritten. On the first copy the backup
    // rename fails because fresh is not there yet; that is logged, but the copy goes on.
    const Case cases[] = {
        {"rename with both resolved paths", [] { File_Rename("sub//a", "sub///b"); },
         lines({"Renaming file: \"sub/a\" to \"sub/b\""})},
        {"failed rename", [] { File_Rename("sub/none", "sub/c"); },
         lines({"Renaming file: \"sub/none\" to \"sub/c\"", missing})},
        {"remove", [] { File_Remove("sub/b"); }, lines({"Removing file: \"sub/b\""})},
        {"protected remove", [&] { File_Remove(key.c_str()); },
         lines({"Preserving device specific file: \"" + key + "\""})},
        {"copy onto a new destination", [] { File_Copy("src", "fresh"); },
         lines({"Renaming file: \"fresh\" to \"fresh.tmp\"", missing, "Copying file: \"src\" to \"fresh\""})},
        {"copy onto an old destination", [] { File_Copy("src", "fresh"); },
         lines({"Renaming file: \"fresh\" to \"fresh.tmp\"", "Copying file: \"src\" to \"fresh\""})},
        {"copy of an unreadable source", [] { File_Copy("folder", "fresh"); },
         lines({"Renaming file: \"fresh\" to \"fresh.tmp\"", "Copying file: \"folder\" to \"fresh\"",
                "Read from file \"folder\" failed! (-1)",
                "File_Copy failed, attempting to remove incomplete destination file: \"fresh\"",
                "Renaming file: \"fresh.tmp\" to \"fresh\""})},
    };
    ASSERT_EQ(mkdir("sub", 0777), 0);
    ASSERT_EQ(mkdir("certs", 0777), 0);
    ASSERT_EQ(mkdir("folder", 0777), 0);
    Put("folder/inside", "x");
    Put("sub/a", "1");
    Put("src", "content");
    Put(key, "k");
    ASSERT_EQ(File_SetDeviceIdentifier(kDevice), 0);
    FakeClock::Install();
    {
        // The allocator announces itself on its first use, which is not one of these lines.
        CaptureStdout quiet;
        WAllocator_Free(WAllocator_Alloc(1));
    }
    for (const Case& c : cases) {
        CaptureStdout capture;
        c.act();
        EXPECT_EQ(capture.Stop(), c.expected) << c.what;
    }
    FakeClock::Remove();
    // The last case failed while reading a folder, so this is the restored backup of the earlier
    // good copy.
    EXPECT_EQ(Get("fresh"), "content");
}

TEST_F(FileTest, AtomicRewrite)
{
    EXPECT_EQ(File_WriteAtomic("state.json", "{\"a\":1}", 7), 0);
    EXPECT_EQ(Get("state.json"), "{\"a\":1}");
    // 0666 with the umask 022 taken away gives 0644.
    EXPECT_EQ(ModeOf("state.json"), 0644u);
    EXPECT_EQ(File_WriteAtomic("state.json", "{}", 2), 0);
    EXPECT_EQ(Get("state.json"), "{}");
    EXPECT_EQ(File_WriteAtomic("state.json", "", 0), 0);
    EXPECT_EQ(Get("state.json"), "");
    EXPECT_FALSE(Exists("state.json.part"));

    ASSERT_EQ(mkdir("dev", 0777), 0);
    EXPECT_EQ(File_WriteAtomic("dev//d.json", "x", 1), 0);
    EXPECT_EQ(Get("dev/d.json"), "x");
    // A missing folder is reported as a failed open, -2, while a null or overlong path is rejected
    // as an argument with -1.
    EXPECT_EQ(File_WriteAtomic("nofolder/d.json", "x", 1), -2);
    EXPECT_EQ(File_WriteAtomic(NULL, "x", 1), -1);
    EXPECT_EQ(File_WriteAtomic(std::string(1100, 'l').c_str(), "x", 1), -1);

    // An existing file keeps its permission bits.
    ASSERT_EQ(chmod("dev/d.json", 0640), 0);
    EXPECT_EQ(File_WriteAtomic("dev/d.json", "y", 1), 0);
    EXPECT_EQ(ModeOf("dev/d.json"), 0640u);

    // A leftover temporary that is a link is replaced, never followed.
    Put("victim", "untouched");
    ASSERT_EQ(symlink("victim", "dev/d.json.part"), 0);
    EXPECT_EQ(File_WriteAtomic("dev/d.json", "z", 1), 0);
    EXPECT_EQ(Get("dev/d.json"), "z");
    EXPECT_EQ(Get("victim"), "untouched");
}

// Whatever step fails, the target holds exactly the old content and no
// temporary file is left behind.
TEST_F(FileTest, FailedRewriteLeavesTheOldContent)
{
    // The two contents differ in both length and letter, so a cut or mixed result could not pass
    // for the old one.
    const std::string old(5000, 'o');
    const std::string fresh(10000, 'n');
    struct Case {
        FileFault point;
        int after;
        int result;
    };
    // The 10000 bytes go out in pieces of 4096, 4096 and 1808, so counts 0, 1 and 2 fail the
    // first, middle and last write. Opening, writing, syncing and renaming each have their own
    // result code.
    const Case cases[] = {
        {FILE_FAULT_OPEN_WRITE, 0, -2},
        {FILE_FAULT_WRITE, 0, -3},
        {FILE_FAULT_WRITE, 1, -3}, // midway: 4096 bytes already written
        {FILE_FAULT_WRITE, 2, -3},
        {FILE_FAULT_SYNC, 0, -4},
        {FILE_FAULT_RENAME, 0, -5},
    };
    for (const Case& c : cases) {
        Put("settings.json", old);
        Injected::Arm(c.point, c.after);
        EXPECT_EQ(File_WriteAtomic("settings.json", fresh.data(), fresh.size()), c.result)
            << c.point << "/" << c.after;
        // Disarmed before the checks, so the hook does not stay installed between cases.
        File_SetFaultHook(NULL);
        EXPECT_EQ(Get("settings.json"), old) << c.point << "/" << c.after;
        EXPECT_FALSE(Exists("settings.json.part"));
    }
    // A new target that fails is simply not there.
    Injected::Arm(FILE_FAULT_WRITE, 1);
    EXPECT_EQ(File_WriteAtomic("new.json", fresh.data(), fresh.size()), -3);
    EXPECT_FALSE(Exists("new.json"));
}

TEST_F(FileTest, AtomicRewriteWithAWriter)
{
    // Static members of a local struct serve as plain callbacks. One leaves partial output before
    // failing, the other writes the text passed as its context.
    struct Half {
        static int Fail(FILE* f, void*)
        {
            fputs("partial", f);
            return -1;
        }
        static int Ok(FILE* f, void* ctx)
        {
            return fputs((const char*)ctx, f) >= 0 ? 0 : -1;
        }
    };
    Put("dev.json", "old");
    // A callback that reports failure gives the same -3 as a failed write, and its partial text
    // must not reach the target.
    EXPECT_EQ(File_WriteAtomicWith("dev.json", Half::Fail, NULL, 0), -3);
    EXPECT_EQ(Get("dev.json"), "old");
    EXPECT_EQ(File_WriteAtomicWith("dev.json", Half::Ok, (void*)"new", 0), 0);
    EXPECT_EQ(Get("dev.json"), "new");
    EXPECT_EQ(File_WriteAtomicWith("dev.json", NULL, NULL, 0), -1);
}

TEST_F(FileTest, SecretsAreOwnerOnlyWhateverTheUmask)
{
    // With nothing masked, the 0600 below has to come from the function itself. TearDown puts the
    // old umask back.
    umask(0);
    FILE* f = NULL;
    ASSERT_EQ(File_OpenSecret(&f, "key.pass", "w"), 0);
    EXPECT_TRUE(CloseOnExec(f));
    EXPECT_EQ(ModeOf("key.pass"), 0600u);
    fputs("passphrase", f);
    File_Close(f);
    EXPECT_EQ(Get("key.pass"), "passphrase");

    // An existing secret is read whatever its mode, and tightened once written.
    Put("loose.pem", "pem", 0644);
    ASSERT_EQ(chmod("loose.pem", 0644), 0);
    ASSERT_EQ(File_OpenSecret(&f, "loose.pem", "r"), 0);
    char buf[8] = {};
    EXPECT_EQ(File_ReadString(f, buf, 3), 3);
    EXPECT_STREQ(buf, "pem");
    File_Close(f);
    EXPECT_EQ(ModeOf("loose.pem"), 0644u);
    // Nothing is written here: opening for append is already enough to narrow the mode, whereas
    // the read above left it alone.
    ASSERT_EQ(File_OpenSecret(&f, "loose.pem", "ab"), 0);
    File_Close(f);
    EXPECT_EQ(ModeOf("loose.pem"), 0600u);
    EXPECT_EQ(File_OpenSecret(&f, "missing", "r"), -1);
    EXPECT_EQ(File_OpenSecret(&f, "x", "q"), -1);

    EXPECT_EQ(File_WriteAtomicEx("private.pem", "KEY", 3, FILE_ATOMIC_SECRET), 0);
    EXPECT_EQ(ModeOf("private.pem"), 0600u);
    // Loosened on purpose. An ordinary rewrite would keep 0644, but the secret flag has to win
    // over the existing mode.
    ASSERT_EQ(chmod("private.pem", 0644), 0);
    EXPECT_EQ(File_WriteAtomicEx("private.pem", "KEY2", 4, FILE_ATOMIC_SECRET), 0);
    EXPECT_EQ(ModeOf("private.pem"), 0600u);
    EXPECT_EQ(Get("private.pem"), "KEY2");
    EXPECT_EQ(File_WriteAtomic("plain.json", "{}", 2), 0);
    // The counterpart: without the flag a new file gets the full 0666 under this umask.
    EXPECT_EQ(ModeOf("plain.json"), 0666u);
}

} // namespace
