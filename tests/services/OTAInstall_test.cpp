// Installing a downloaded program beside a stand-in in a temporary folder,
// confirming it and taking it back; the install marker's text.
#include "services/OTAInstall.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/MD5.h"
#include "support/CaptureStdout.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat looks at the name itself, so even a link whose target is missing counts as existing.
// ExpectUntouched relies on this to notice a link left at ".new".
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Masking with 07777 drops the file type and keeps the permission bits, so a regular file with
// mode 0751 gives exactly 0751. A missing file gives 0, which fails the comparisons made here.
mode_t Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void Digest(const std::string& bytes, uint8_t out[16])
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes.data(), bytes.size());
    MD5_Final(out, &ctx);
}

class OTAInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        jansson_InitializeGlobal();
        program_ = folder_.path() + "/VornController";
        textfile::Write(program_, kOld);
        // 0751 differs from the 0600 that PutNew gives the download, so a later 0751 on the new
        // program can only have been set by the install.
        ASSERT_EQ(chmod(program_.c_str(), 0751), 0);
    }
    void PutNew(const std::string& bytes)
    {
        textfile::Write(program_ + ".new", bytes);
        chmod((program_ + ".new").c_str(), 0600);
    }
    // The digest is taken from the announced bytes and not from the ".new" file, so a test can let
    // the two disagree. The capture lasts until the return, which keeps the install's log lines
    // off the test's output.
    int Install(const std::string& announced, uint32_t version = 132305)
    {
        uint8_t md5[16];
        Digest(announced, md5);
        CaptureStdout quiet;
        return OTAInstall_Install(program_.c_str(), md5, version);
    }
    // A refused install must also remove the ".new" file: besides the old bytes and mode, none of
    // the three names an install works with may remain.
    void ExpectUntouched()
    {
        EXPECT_EQ(textfile::Read(program_), kOld);
        EXPECT_EQ(Mode(program_), 0751u);
        EXPECT_FALSE(Exists(program_ + ".new"));
        EXPECT_FALSE(Exists(program_ + ".old"));
        EXPECT_FALSE(Exists(OTAINSTALL_MARKER_FILE));
    }
    static constexpr const char* kOld = "#!/bin/sh\necho old program\n";
    static constexpr const char* kNew = "#!/bin/sh\necho new program\n";
    TempFolder folder_;
    std::string program_;
};

TEST_F(OTAInstallTest, AMatchingImageReplacesTheProgramKeepsTheOldOneAndWritesTheMarker)
{
    PutNew(kNew);
    ASSERT_EQ(Install(kNew), 0);
    EXPECT_EQ(textfile::Read(program_), kNew);
    EXPECT_EQ(Mode(program_), 0751u) << "the program's own mode, set without a shell";
    EXPECT_EQ(textfile::Read(program_ + ".old"), kOld);
    EXPECT_FALSE(Exists(program_ + ".new"));
    OTAInstallMarker marker{};
    ASSERT_EQ(OTAInstall_ReadMarker(&marker), 0);
    EXPECT_EQ(marker.version, 132305u);
    uint8_t md5[16];
    Digest(kNew, md5);
    EXPECT_EQ(memcmp(marker.md5, md5, 16), 0);

    // Came up and reported: the old file and the marker go.
    CaptureStdout quiet;
    EXPECT_EQ(OTAInstall_Confirm(program_.c_str()), 0);
    EXPECT_FALSE(Exists(program_ + ".old"));
    EXPECT_FALSE(Exists(OTAINSTALL_MARKER_FILE));
    // A second confirmation finds no marker and returns 1 instead of 0. It must leave the program
    // alone, as the next line checks.
    EXPECT_EQ(OTAInstall_Confirm(program_.c_str()), 1);
    EXPECT_EQ(textfile::Read(program_), kNew);
}

TEST_F(OTAInstallTest, AnyFailureBeforeTheRenameLeavesTheProgramByteForByte)
{
    // Altered after the download was checked: the second check catches it.
    PutNew(kNew);
    // The file now holds kNew plus eight more bytes while Install announces the digest of kNew
    // alone, so the digests differ and the result is -2.
    textfile::Write(program_ + ".new", std::string(kNew) + "tampered");
    EXPECT_EQ(Install(kNew), -2);
    ExpectUntouched();
    // Nothing downloaded at all.
    EXPECT_EQ(Install(kNew), -2);
    ExpectUntouched();
    // A link planted as ".new" is not followed.
    textfile::Write("elsewhere", kNew);
    // The link's target holds exactly the announced bytes, so a digest check that followed the
    // link would pass; -2 therefore shows the link itself was refused. "elsewhere" was written by
    // its relative name, so the working directory has to be the temporary folder.
    ASSERT_EQ(symlink((folder_.path() + "/elsewhere").c_str(), (program_ + ".new").c_str()), 0);
    EXPECT_EQ(Install(kNew), -2);
    ExpectUntouched();
    EXPECT_EQ(textfile::Read("elsewhere"), kNew);
    // An all-zero version is no install.
    PutNew(kNew);
    // Image and digest match here, which leaves the version 0 as the only reason to refuse. The
    // code is -1 rather than -2, yet the download is removed all the same.
    EXPECT_EQ(Install(kNew, 0), -1);
    EXPECT_EQ(textfile::Read(program_), kOld);
    EXPECT_FALSE(Exists(program_ + ".new"));
}

TEST_F(OTAInstallTest, RollbackPutsTheOldProgramBackAndRemembersTheVersion)
{
    PutNew(kNew);
    ASSERT_EQ(Install(kNew), 0);
    CaptureStdout out;
    EXPECT_EQ(OTAInstall_WorkerReplaced(program_.c_str()), 0);
    EXPECT_EQ(OTAInstall_WorkerReplaced(program_.c_str()), 0);
    EXPECT_EQ(textfile::Read(program_), kNew) << "two replaced workers are not yet a failed program";
    // The replacements add up over separate calls: the first and second return 0, the third
    // returns 1 and moves ".old" back over the program.
    EXPECT_EQ(OTAInstall_WorkerReplaced(program_.c_str()), 1);
    std::string log = out.Stop();
    EXPECT_NE(log.find("the previous program is back in place"), std::string::npos) << log;
    EXPECT_EQ(textfile::Read(program_), kOld);
    EXPECT_FALSE(Exists(program_ + ".old"));
    EXPECT_FALSE(Exists(OTAINSTALL_MARKER_FILE));
    EXPECT_EQ(OTAInstall_SkippedVersion(), 132305u);
    // Without a marker nothing is counted or taken back.
    CaptureStdout quiet;
    // Five calls are more than the three that trigger a rollback, so a count kept without a marker
    // would show up here.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(OTAInstall_WorkerReplaced(program_.c_str()), 0);
    EXPECT_EQ(OTAInstall_ExecFailed(program_.c_str()), 0);
    EXPECT_EQ(textfile::Read(program_), kOld);
    EXPECT_EQ(OTAInstall_SetSkipped(0), 0);
    EXPECT_EQ(OTAInstall_SkippedVersion(), 0u);
}

TEST_F(OTAInstallTest, AFailedExecTakesTheNewProgramBackAtOnce)
{
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, "\x7fELF" would read the E as part of the escape.
    PutNew("\x7f" "ELF but not really");
    ASSERT_EQ(Install("\x7f" "ELF but not really", 132306), 0);
    CaptureStdout quiet;
    // One failed exec is enough, unlike replaced workers, of which it takes three.
    EXPECT_EQ(OTAInstall_ExecFailed(program_.c_str()), 1);
    EXPECT_EQ(textfile::Read(program_), kOld);
    EXPECT_EQ(OTAInstall_SkippedVersion(), 132306u);
}

TEST_F(OTAInstallTest, AProgramReportingAnotherVersionIsRemembered)
{
    PutNew(kNew);
    ASSERT_EQ(Install(kNew, 132305), 0);
    CaptureStdout quiet;
    EXPECT_EQ(OTAInstall_CheckRunningVersion(132305), 0);
    EXPECT_EQ(OTAInstall_SkippedVersion(), 0u);
    // The marker says 132305 and the program reports 132304. The version remembered is the
    // marker's, since that is the one a later check could fetch again.
    EXPECT_EQ(OTAInstall_CheckRunningVersion(132304), 1);
    EXPECT_EQ(OTAInstall_SkippedVersion(), 132305u);
}

TEST(OTAInstallMarker, ParsesOnlyAWholeMarker)
{
    // Result -1 stands for text that is no JSON object, -2 for a bad version and -3 for a bad
    // digest. 4294967295 is the largest version 32 bits hold; one more would wrap to 0. The digest
    // with colons is 32 characters long (11 pairs and 10 colons), so a length check alone would
    // let it pass.
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {R"({"version": 132305, "md5": "00112233445566778899aabbccddeeff"})", 0},
        {R"({"version": 4294967295, "md5": "00112233445566778899AABBCCDDEEFF"})", 0},
        {R"({"version": 4294967296, "md5": "00112233445566778899aabbccddeeff"})", -2},
        {R"({"version": 0, "md5": "00112233445566778899aabbccddeeff"})", -2},
        {R"({"version": -1, "md5": "00112233445566778899aabbccddeeff"})", -2},
        {R"({"version": "132305", "md5": "00112233445566778899aabbccddeeff"})", -2},
        {R"({"version": 132305, "md5": "00112233445566778899aabbccddeef"})", -3},
        {R"({"version": 132305, "md5": "00:11:22:33:44:55:66:77:88:99:aa"})", -3},
        {R"({"version": 132305, "md5": "00112233445566778899aabbccddeefg"})", -3},
        {R"({"version": 132305})", -3},
        {R"([1, 2])", -1},
        {"", -1},
        {"{\"version\": 1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OTAInstallMarker m{};
        EXPECT_EQ(OTAInstall_ParseMarker(c.text, strlen(c.text), &m), c.result);
    }
    OTAInstallMarker m{};
    const char* text = R"({"version": 7, "md5": "000102030405060708090a0b0c0d0e0f"})";
    ASSERT_EQ(OTAInstall_ParseMarker(text, strlen(text), &m), 0);
    // Sixteen different bytes show that the order is kept: the pair "0a" at position 10 must
    // become the value 10 at index 10.
    const uint8_t expected[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(m.version, 7u);
    EXPECT_EQ(memcmp(m.md5, expected, 16), 0);
}

} // namespace
