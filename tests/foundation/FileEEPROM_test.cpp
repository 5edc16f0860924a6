/*
 * Checks a store kept in a single file, through its own calls and by reading the file's bytes
 * behind its back. Each test builds a fresh fixture whose temporary folder receives the relative
 * file names. A store goes through Initialize, then Write, Read and Format, then Dispose, with
 * Close and Open in between where reopening matters. The numeric results are part of what is
 * tested: 1 for a newly created file, 0 for an existing one, negative for failure. The last test
 * compares captured log output under a fixed clock.
 */
#include "foundation/FileEEPROM.h"

#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Reads through stdio instead of the store, so the tests compare what really reached the file. A
// file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> Bytes(const char* path)
{
    std::vector<uint8_t> v;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr)
        return v;
    // An int, because EOF has to stay distinct from a data byte of 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF)
        v.push_back((uint8_t)c);
    fclose(f);
    return v;
}

class FileEEPROMTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    TempFolder tmp;
};

TEST_F(FileEEPROMTest, ReadsZerosPastWhatWasWritten)
{
    FileEEPROM s;
    ASSERT_EQ(FileEEPROM_Initialize(&s, "store.bin"), 1);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // Writing at 100 into an empty store fills the gap first: 100 zeros plus 6 bytes make a size
    // of 106.
    EXPECT_EQ(FileEEPROM_Write(&s, 100, data, 6), 6);
    EXPECT_EQ(s.size, 106u);

    // No Flush or Close comes before this, so Write itself must have brought the bytes to the
    // file.
    std::vector<uint8_t> file = Bytes("store.bin");
    ASSERT_EQ(file.size(), 106u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 100), std::vector<uint8_t>(100, 0));

    uint8_t buf[16];
    // The 0xAA fill proves that zeros found later were put there by Read.
    memset(buf, 0xAA, sizeof buf);
    // Offsets 95 to 99 lie in the zero gap, and 100 to 104 give the first five data bytes.
    EXPECT_EQ(FileEEPROM_Read(&s, 95, buf, 10), 10);
    const uint8_t around[10] = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(memcmp(buf, around, 10), 0);

    // Across the end: the count stops there and the rest of buf is zero.
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(FileEEPROM_Read(&s, 103, buf, 8), 3);
    const uint8_t tail[8] = {4, 5, 6, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf, tail, 8), 0);

    // At or beyond the end: nothing, a zeroed buffer.
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(FileEEPROM_Read(&s, 106, buf, 8), -2);
    EXPECT_EQ(memcmp(buf, std::vector<uint8_t>(8, 0).data(), 8), 0);
    EXPECT_EQ(FileEEPROM_Read(&s, 1000000, buf, 8), -2);

    // NULL data writes zeros.
    EXPECT_EQ(FileEEPROM_Write(&s, 101, NULL, 40), 40);
    // 101 + 40 = 141, so the zero write both overwrites old data and grows the store, while offset
    // 100 keeps its 1.
    EXPECT_EQ(s.size, 141u);
    EXPECT_EQ(FileEEPROM_Read(&s, 100, buf, 3), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], 0);
    FileEEPROM_Dispose(&s);
    EXPECT_EQ(s.path, nullptr);
}

TEST_F(FileEEPROMTest, PersistsAcrossReopen)
{
    FileEEPROM* s = NULL;
    ASSERT_EQ(FileEEPROM_InitializePtr("chrono//db.bin", &s), -2); // no such folder
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(mkdir("chrono", 0777), 0);
    ASSERT_EQ(FileEEPROM_InitializePtr("chrono//db.bin", &s), 1);
    const uint8_t header[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(FileEEPROM_Write(s, 0, header, 4), 4);
    EXPECT_EQ(FileEEPROM_Flush(s), 0);

    FileEEPROM_Close(s);
    EXPECT_EQ(s->file, nullptr);
    uint8_t buf[4] = {};
    // After Close the structure still exists, but Read, Write and Format all answer -1 until Open
    // succeeds.
    EXPECT_EQ(FileEEPROM_Read(s, 0, buf, 4), -1);
    EXPECT_EQ(FileEEPROM_Write(s, 0, header, 4), -1);
    EXPECT_EQ(FileEEPROM_Format(s, 0, 4), -1);
    EXPECT_EQ(FileEEPROM_Open(s), 0);
    EXPECT_EQ(FileEEPROM_Open(s), 0); // already open
    EXPECT_EQ(s->size, 4u);
    // DisposePtr clears the caller's pointer, which is why the second call, now on a null pointer,
    // has to be accepted.
    FileEEPROM_DisposePtr(&s);
    EXPECT_EQ(s, nullptr);
    FileEEPROM_DisposePtr(&s);

    FileEEPROM again;
    // The result is 0, not 1, since the file is already there; one slash names the same file as
    // the doubled one above.
    ASSERT_EQ(FileEEPROM_Initialize(&again, "chrono/db.bin"), 0);
    EXPECT_EQ(FileEEPROM_Read(&again, 0, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, header, 4), 0);
    FileEEPROM_Dispose(&again);

    // A folder in the file's place does not open, and is not replaced.
    FileEEPROM bad;
    EXPECT_EQ(FileEEPROM_Initialize(&bad, "chrono"), -2);
    FileEEPROM_Dispose(&bad);
}

TEST_F(FileEEPROMTest, FormatKeepsWhatLiesBeyondIt)
{
    FileEEPROM s;
    ASSERT_EQ(FileEEPROM_Initialize(&s, "hw.bin"), 1);
    EXPECT_EQ(FileEEPROM_Format(&s, 0, 52), 0);
    EXPECT_EQ(s.size, 52u);
    EXPECT_EQ(Bytes("hw.bin"), std::vector<uint8_t>(52, 0));

    std::vector<uint8_t> data(200);
    // Values run from 1 to 200, so no byte is zero beforehand and a formatted block stands out.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i + 1);
    ASSERT_EQ(FileEEPROM_Write(&s, 0, data.data(), 200), 200);

    // Formatting one block in the middle must not make the store forget
    // the blocks after it: a later write further on would zero them.
    EXPECT_EQ(FileEEPROM_Format(&s, 10, 5), 0);
    EXPECT_EQ(s.size, 200u);
    const uint8_t more[2] = {0xF0, 0xF1};
    ASSERT_EQ(FileEEPROM_Write(&s, 150, more, 2), 2);
    // Only offsets 10 to 14 and 150 to 151 may differ from the first write.
    std::vector<uint8_t> expected = data;
    std::fill(expected.begin() + 10, expected.begin() + 15, 0);
    expected[150] = 0xF0;
    expected[151] = 0xF1;
    EXPECT_EQ(Bytes("hw.bin"), expected);

    // Past the end a format grows the store.
    EXPECT_EQ(FileEEPROM_Format(&s, 200, 10), 0);
    EXPECT_EQ(s.size, 210u);
    EXPECT_EQ(Bytes("hw.bin").size(), 210u);
    FileEEPROM_Dispose(&s);
}

// The store's log lines keep their exact texts and line ends.
TEST_F(FileEEPROMTest, LogLines)
{
    const std::string prefix = "2024-01-03 12:00:07: "; // the injected wall clock
    auto lines = [&](std::initializer_list<std::string> texts) {
        std::string out;
        for (const std::string& t : texts)
            out += prefix + t + "\r\n";
        return out;
    };
    FileEEPROM s;
    FileEEPROM missing;
    const uint8_t data[3] = {1, 2, 3};
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string expected;
    };
    // The cases run in this order and share the store: the second needs the first to have created
    // it, and the third closes what the second reopened. They are only stored here, so the folder
    // can still be made below.
    const Case cases[] = {
        {"new store", [&] { FileEEPROM_Initialize(&s, "db//s.bin"); },
         lines({"FileEEPROM_Open: db/s.bin", "FileEEPROM_Open(db/s.bin): Size 0 bytes"})},
        {"reopen with data", [&] { FileEEPROM_Write(&s, 0, data, 3); FileEEPROM_Close(&s); FileEEPROM_Open(&s); },
         lines({"FileEEPROM_Open: db/s.bin", "FileEEPROM_Open(db/s.bin): Size 3 bytes"})},
        {"write while closed", [&] { FileEEPROM_Close(&s); FileEEPROM_Write(&s, 0, data, 3); },
         lines({"FileEEPROM_Write failed: File not opened!"})},
        {"no folder", [&] { FileEEPROM_Initialize(&missing, "none/s.bin"); },
         lines({"FileEEPROM_Open: none/s.bin", "Failed to open none/s.bin"})},
    };
    ASSERT_EQ(mkdir("db", 0777), 0);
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
    FileEEPROM_Dispose(&s);
    FileEEPROM_Dispose(&missing);
}

} // namespace
