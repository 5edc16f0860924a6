#include "services/ChronoDB.h"

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kQuarter = 900000;               // 15 minutes
constexpr uint64_t kNov2025 = 1761955200000ull;     // 2025-11-01 00:00:00 UTC
constexpr uint64_t kJan2025 = 1735689600000ull;     // 2025-01-01 00:00:00 UTC
constexpr uint64_t kJun2999 = 32485190400000ull;    // 2999-06-01 00:00:00 UTC
constexpr uint64_t kYearSlots = 365 * 96;
const char kId[] = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
const char kPath[] = "cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb";
const char kBadPath[] = "cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb.bad";
const uint8_t kIdBytes[16] = {0x7f, 0xbc, 0x3e, 0x1b, 0x9d, 0x57, 0x4d, 0x80,
                              0x91, 0x3b, 0x83, 0xb6, 0xbc, 0x44, 0x40, 0x69};

typedef std::vector<uint8_t> Bytes;

// The file as plain fread sees it.
Bytes ReadBytes(const char* path)
{
    Bytes v;
    FILE* f = fopen(path, "rbe");
    if (f == nullptr)
        return v;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

void WriteBytes(const char* path, const Bytes& bytes)
{
    FILE* f = fopen(path, "wbe");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

bool Exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

int64_t FileSize(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (int64_t)st.st_size : -1;
}

// CRC-16/X-25 written out bit by bit, independent of the code under test.
uint16_t X25(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
    }
    return (uint16_t)~crc;
}

uint64_t BE64(const Bytes& b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++)
        v = (v << 8) | b[at + i];
    return v;
}

void PutBE64(Bytes& b, size_t at, uint64_t v)
{
    for (size_t i = 0; i < 8; i++)
        b[at + i] = (uint8_t)(v >> (56 - 8 * i));
}

void FixCrc(Bytes& h)
{
    uint16_t crc = X25(h.data() + 1, 49);
    h[50] = (uint8_t)(crc >> 8);
    h[51] = (uint8_t)crc;
}

// A header as the file format says, built byte by byte in the test.
Bytes Header(uint8_t version, const uint8_t id[16], uint64_t start, uint64_t end, uint64_t interval, uint8_t type,
             const char* unit)
{
    Bytes h(52, 0);
    h[0] = version;
    memcpy(h.data() + 1, id, 16);
    PutBE64(h, 17, start);
    PutBE64(h, 25, end);
    PutBE64(h, 33, interval);
    h[41] = type;
    memcpy(h.data() + 42, unit, strnlen(unit, 8));
    FixCrc(h);
    return h;
}

ComValue Float(float f)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    return v;
}

ComValue Double(double d)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetDouble(&v, d, 1);
    return v;
}

ComValue UInt32(uint32_t u)
{
    ComValue v;
    ComValue_SetUInt32(&v, u);
    return v;
}

ComValue Bool(int b)
{
    ComValue v;
    ComValue_SetBool(&v, b);
    return v;
}

class ChronoDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        FakeClock::wallMS = kNov2025 + 3 * kQuarter + 1234;
        FakeClock::Install();
    }
    void TearDown() override
    {
        File_SetFaultHook(nullptr);
        FakeClock::Remove();
    }

    // A new FLOAT store of 15-minute slots from start.
    void NewStore(ChronoDB* db, const char* id, uint64_t start, uint8_t type = ComValue_Type_FLOAT,
                  uint64_t interval = kQuarter)
    {
        ASSERT_EQ(ChronoDB_Initialize(db, NULL, id), 1);
        ASSERT_EQ(ChronoDB_Create(db, start, interval, type), 0);
    }

    TempFolder tmp;
};

// The layout's own examples, one store of each kind, step by step.
TEST_F(ChronoDBTest, LayoutExamples)
{
    const char* boolId = "00000000-0000-4000-8000-000000000b01";
    const std::string boolPath = std::string("cdb/") + boolId + ".cdb";
    ChronoDB stores[2];
    NewStore(&stores[0], kId, kNov2025);
    NewStore(&stores[1], boolId, kNov2025, ComValue_Type_BOOL);

    enum Op { SET, GET };
    struct Step {
        const char* what;
        int store;           // 0 FLOAT, 1 BOOL
        Op op;
        int64_t at;          // ms from start
        ComValue value;      // set: the value; get: the one expected
        int flag;            // set: force; get: search back
        int result;
        int64_t after;       // the time on return, from start
        std::vector<std::pair<size_t, uint8_t>> bytes; // file bytes after the step
    };
    const int64_t q = (int64_t)kQuarter;
    const Step steps[] = {
        // 02:15 is slot 9: block 1, slot 1 in it; value at 52 + 34 + 4.
        {"a price at 02:15, force", 0, SET, 9 * q, Float(1.25f), 1, 0, 9 * q,
         {{90, 0x3F}, {91, 0xA0}, {92, 0x00}, {93, 0x00}, {118, 0x02}, {119, 0x00}}},
        {"the same price again, force", 0, SET, 9 * q + 60000, Float(1.25f), 1, 1, 9 * q, {{90, 0x3F}, {118, 0x02}}},
        {"another price, no force", 0, SET, 9 * q + 1, Float(7.5f), 0, 2, 9 * q, {{90, 0x3F}, {91, 0xA0}}},
        {"the first price stays", 0, GET, 9 * q + 5, Float(1.25f), 0, 0, 9 * q, {}},
        {"a DOUBLE into the FLOAT store", 0, SET, 10 * q, Double(2.5), 0, 0, 10 * q,
         {{94, 0x40}, {95, 0x20}, {96, 0x00}, {118, 0x06}}},
        {"reads back as FLOAT", 0, GET, 10 * q, Float(2.5f), 0, 0, 10 * q, {}},
        {"a UI32 is refused", 0, SET, 11 * q, UInt32(7), 1, -1, 11 * q, {{118, 0x06}}},
        {"1 ms before start, set", 0, SET, -1, Float(1), 1, -3, -1, {}},
        {"1 ms before start, get", 0, GET, -1, Float(0), 0, -4, -1, {}},
        {"past the end, no search back", 0, GET, 40 * q, Float(0), 0, -3, 40 * q, {}},
        {"past the end, last slot empty", 0, GET, 40 * q, Float(0), 1, -3, 40 * q, {}},
        {"the block's last slot", 0, SET, 15 * q, Float(3.0f), 1, 0, 15 * q, {{118, 0x86}}},
        {"past the end, found", 0, GET, 40 * q + 7, Float(3.0f), 1, 0, 15 * q, {}},
        {"an empty slot inside the file", 0, GET, 12 * q, Float(0), 1, -3, 12 * q, {}},
        {"BOOL slot 0", 1, SET, 0, Bool(1), 1, 0, 0, {{52, 0x01}, {53, 0x01}, {54, 0x00}}},
        {"BOOL slot 3 keeps slot 0", 1, SET, 3 * q, Bool(1), 1, 0, 3 * q, {{52, 0x09}, {53, 0x09}}},
        {"BOOL slot 0 cleared", 1, SET, 0, Bool(0), 1, 0, 0, {{52, 0x08}, {53, 0x09}}},
        {"BOOL slot 0 reads false", 1, GET, 0, Bool(0), 0, 0, 0, {}},
        {"BOOL slot 3 reads true", 1, GET, 3 * q + 9, Bool(1), 0, 0, 3 * q, {}},
        {"BOOL slot 1 empty", 1, GET, q, Bool(0), 0, -3, q, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ChronoDB* db = &stores[s.store];
        uint64_t t = (uint64_t)((int64_t)kNov2025 + s.at);
        CaptureStdout out;
        ComValue got;
        ComValue_Clear(&got);
        int r = s.op == SET ? ChronoDB_SetValue(db, &t, &s.value, s.flag) : ChronoDB_GetValue(db, &t, &got, s.flag);
        std::string log = out.Stop();
        EXPECT_EQ(r, s.result);
        EXPECT_EQ((int64_t)(t - kNov2025), s.after);
        if (s.op == GET && r == 0) {
            EXPECT_EQ(got.type, s.value.type);
            EXPECT_EQ(ComValue_Compare(&got, &s.value), 0) << ComValue_ToString(&got);
        }
        if (s.result == -1) {
            EXPECT_NE(log.find("UI32 != FLOAT\r\n"), std::string::npos) << log;
        }
        Bytes file = ReadBytes(s.store == 0 ? kPath : boolPath.c_str());
        for (const auto& [offset, byte] : s.bytes) {
            ASSERT_LT(offset, file.size());
            EXPECT_EQ(file[offset], byte) << "offset " << offset;
        }
    }
    // The place of 02:15 as ChronoDB_Calculate gives it.
    ChronoDBSlot slot;
    ASSERT_EQ(ChronoDB_Calculate(&stores[0], kNov2025 + 9 * kQuarter + 1, &slot), 0);
    EXPECT_EQ(slot.number, 9u);
    EXPECT_EQ(slot.offset, 9 * kQuarter);
    EXPECT_EQ(slot.block, 1u);
    EXPECT_EQ(slot.slot, 1);
    EXPECT_EQ(slot.blockOffset, 86u);
    EXPECT_EQ(slot.valueOffset, 90u);
    EXPECT_EQ(slot.flagOffset0, 118u);
    EXPECT_EQ(slot.flagOffset1, 119u);
    EXPECT_EQ(ChronoDB_Calculate(&stores[0], kNov2025 - 1, &slot), -1);
    ChronoDB_Dispose(&stores[0]);
    ChronoDB_Dispose(&stores[1]);
}

TEST_F(ChronoDBTest, HeaderFieldByField)
{
    ChronoDB db;
    // Time 0 is now, truncated to the interval: 00:45 of the clock's day.
    NewStore(&db, "7FBC3E1B-9D57-4D80-913B-83B6BC444069", 0);
    EXPECT_STREQ(db.path.text, kPath); // the parsed uuid's own text names the file
    ASSERT_EQ(ChronoDB_SetUnit(&db, "öre/kWh"), 0);
    EXPECT_EQ(strlen("öre/kWh"), 8u);
    EXPECT_STREQ(db.header.unit, "öre/kWh");

    const uint64_t start = kNov2025 + 3 * kQuarter;
    Bytes h = ReadBytes(kPath);
    ASSERT_EQ(h.size(), 52u);
    EXPECT_EQ(h[0], 2);
    EXPECT_EQ(Bytes(h.begin() + 1, h.begin() + 17), Bytes(kIdBytes, kIdBytes + 16));
    EXPECT_EQ(BE64(h, 17), start);
    EXPECT_EQ(BE64(h, 25), start); // no whole block yet
    EXPECT_EQ(BE64(h, 33), kQuarter);
    EXPECT_EQ(h[41], ComValue_Type_FLOAT);
    const uint8_t unit[8] = {0xC3, 0xB6, 'r', 'e', '/', 'k', 'W', 'h'};
    EXPECT_EQ(Bytes(h.begin() + 42, h.begin() + 50), Bytes(unit, unit + 8));
    uint16_t crc = X25(h.data() + 1, 49);
    EXPECT_EQ(h[50], crc >> 8);
    EXPECT_EQ(h[51], crc & 0xFF);
    EXPECT_EQ(db.header.crc, crc);
    EXPECT_EQ(h, Header(2, kIdBytes, start, start, kQuarter, ComValue_Type_FLOAT, "öre/kWh"));

    // Appends leave the header alone; WriteHeader recomputes end from the size.
    uint64_t t = start + 17 * kQuarter;
    ComValue v = Float(42.0f);
    ASSERT_EQ(ChronoDB_SetValue(&db, &t, &v, 0), 0);
    Bytes after = ReadBytes(kPath);
    ASSERT_EQ(after.size(), 52u + 3 * 34);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 52), h);
    EXPECT_EQ(ChronoDB_GetEndTime(&db), start + 24 * kQuarter);
    ASSERT_EQ(ChronoDB_WriteHeader(&db), 0);
    EXPECT_EQ(BE64(ReadBytes(kPath), 25), start + 24 * kQuarter);

    uint8_t mem[52];
    EXPECT_EQ(ChronoDB_WriteHeaderToMemory(&db, mem, 51), -1);
    ASSERT_EQ(ChronoDB_WriteHeaderToMemory(&db, mem, 52), 52);
    Bytes now = ReadBytes(kPath);
    EXPECT_EQ(Bytes(mem, mem + 52), Bytes(now.begin(), now.begin() + 52));
    Buffer buf;
    ASSERT_EQ(Buffer_Allocate(&buf, 8, 1), 0);
    ASSERT_EQ(Buffer_AddUInt8(&buf, 0xEE), 0);
    ASSERT_EQ(ChronoDB_ExportHeaderToBuffer(&db, &buf), 0);
    ASSERT_EQ(buf.m_DataSize, 53u);
    EXPECT_EQ(Bytes(buf.m_Data + 1, buf.m_Data + 53), Bytes(mem, mem + 52));
    Buffer_Free(&buf);

    // A longer unit keeps its first 8 bytes; memory stays terminated.
    ASSERT_EQ(ChronoDB_SetUnit(&db, "kWh per square metre"), 0);
    EXPECT_STREQ(db.header.unit, "kWh per ");
    after = ReadBytes(kPath);
    EXPECT_EQ(Bytes(after.begin() + 42, after.begin() + 50), Bytes({'k', 'W', 'h', ' ', 'p', 'e', 'r', ' '}));
    ChronoDB_Dispose(&db);

    // Reopened, the header is the same, the unit without a NUL in the file.
    ASSERT_EQ(ChronoDB_Initialize(&db, NULL, kId), 0);
    EXPECT_EQ(db.header.start, start);
    EXPECT_EQ(db.header.interval, kQuarter);
    EXPECT_EQ(db.header.version, 2);
    EXPECT_STREQ(db.header.unit, "kWh per ");
    ComValue got;
    t = start + 17 * kQuarter + 5;
    ASSERT_EQ(ChronoDB_GetValue(&db, &t, &got, 0), 0);
    EXPECT_FLOAT_EQ(got.data.f32, 42.0f);
    ChronoDB_Dispose(&db);
}

// A year at 15 minutes, written sparsely: the file is the header and the
// blocks up to the last write, gaps zero-filled, and every slot reads back
// as written or empty.
TEST_F(ChronoDBTest, SparseYearGapsAndGrowth)
{
    ChronoDB db;
    NewStore(&db, kId, kJan2025);
    std::vector<bool> written(kYearSlots, false);
    for (uint64_t day : {0, 100, 200})
        for (uint64_t s = 0; s < 96; s++)
            written[day * 96 + s] = true;
    for (uint64_t day = 0; day < 365; day++)
        written[day * 96 + 48] = true;
    written[kYearSlots - 1] = true;
    {
        CaptureStdout quiet;
        for (uint64_t n = 0; n < kYearSlots; n++) {
            if (!written[n])
                continue;
            uint64_t t = kJan2025 + n * kQuarter;
            ComValue v = Float((float)n);
            ASSERT_EQ(ChronoDB_SetValue(&db, &t, &v, 0), 0) << n;
        }
    }
    const uint64_t blocks = kYearSlots / 8;
    EXPECT_EQ(FileSize(kPath), (int64_t)(52 + blocks * 34));
    EXPECT_EQ(ChronoDB_GetEndTime(&db), kJan2025 + blocks * 8 * kQuarter);
    EXPECT_EQ(ChronoDB_GetEndTime(&db), kJan2025 + 365ull * 86400000);

    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "open" : "reopened");
        for (uint64_t n = 0; n < kYearSlots + 20; n++) {
            for (int back = 0; back < 2; back++) {
                uint64_t t = kJan2025 + n * kQuarter + 77;
                ComValue got;
                int r = ChronoDB_GetValue(&db, &t, &got, back);
                if (n >= kYearSlots && back) {
                    // Past the end: the last slot, which holds a value.
                    ASSERT_EQ(r, 0) << n;
                    ASSERT_EQ(t, kJan2025 + (kYearSlots - 1) * kQuarter);
                    ASSERT_EQ(got.data.f32, (float)(kYearSlots - 1));
                } else if (n < kYearSlots && written[n]) {
                    ASSERT_EQ(r, 0) << n;
                    ASSERT_EQ(t, kJan2025 + n * kQuarter);
                    ASSERT_EQ(got.type, ComValue_Type_FLOAT);
                    ASSERT_EQ(got.data.f32, (float)n);
                } else {
                    ASSERT_EQ(r, -3) << n << " back " << back;
                }
            }
        }
        ChronoDB_Dispose(&db);
        ASSERT_EQ(ChronoDB_Initialize(&db, NULL, kId), 0);
    }

    // A price stamped in 2999 would zero-fill about 145 MB: refused, logged
    // with its time, nothing written.
    CaptureStdout out;
    uint64_t far = kJun2999;
    ComValue v = Float(1.0f);
    EXPECT_EQ(ChronoDB_SetValue(&db, &far, &v, 1), -4);
    std::string log = out.Stop();
    EXPECT_NE(log.find(std::to_string(kJun2999)), std::string::npos) << log;
    EXPECT_EQ(FileSize(kPath), (int64_t)(52 + blocks * 34));
    // Within the limit and in the file: still written.
    uint64_t t = kJan2025 + 101 * kQuarter;
    EXPECT_EQ(ChronoDB_SetValue(&db, &t, &v, 0), 0);
    ChronoDB_Dispose(&db);
}

// Interval 1 and a time near 2^64: no offset wraps into the file.
TEST_F(ChronoDBTest, NoTimeWrapsAnOffset)
{
    ChronoDB db;
    NewStore(&db, kId, 1000, ComValue_Type_DOUBLE, 1);
    ComValue v = Double(9.5);
    for (uint64_t far : {UINT64_MAX, UINT64_MAX - 7, (uint64_t)1 << 63, 1000 + (CHRONODB_MAX_FILE_BYTES / 66) * 8 + 8}) {
        SCOPED_TRACE(far);
        uint64_t t = far;
        CaptureStdout quiet;
        EXPECT_EQ(ChronoDB_SetValue(&db, &t, &v, 1), -4);
        EXPECT_EQ(FileSize(kPath), 52);
        ChronoDBSlot slot;
        if (far > ((uint64_t)1 << 62)) {
            EXPECT_EQ(ChronoDB_Calculate(&db, far, &slot), -2);
        }
        ComValue got;
        t = far;
        EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 0), -3);
        EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 1), -4); // nothing to search back to
    }
    // The last block that fits the limit is still written.
    uint64_t last = 1000 + ((CHRONODB_MAX_FILE_BYTES - 52) / 66) * 8 - 1;
    uint64_t t = last;
    {
        CaptureStdout quiet;
        EXPECT_EQ(ChronoDB_SetValue(&db, &t, &v, 1), 0);
    }
    EXPECT_LE(FileSize(kPath), (int64_t)CHRONODB_MAX_FILE_BYTES);
    ComValue got;
    t = UINT64_MAX;
    EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 1), 0); // at once, not 2^64 steps
    EXPECT_EQ(t, last);
    ChronoDB_Dispose(&db);
}

// Searching back never walks the time one interval at a time, and ends
// when start is below the interval.
TEST_F(ChronoDBTest, SearchBackEnds)
{
    FakeClock::wallMS = 500; // Create with 0 takes now: start 0
    ChronoDB db;
    NewStore(&db, kId, 0, ComValue_Type_UI16, 1000);
    EXPECT_EQ(db.header.start, 0u);
    ComValue got;
    uint64_t t = 5000;
    EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 1), -4); // empty file: below start, no wrap
    t = UINT64_MAX;
    EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 1), -4);
    ComValue v;
    ComValue_SetUInt16(&v, 0xBEEF);
    t = 2000;
    {
        CaptureStdout quiet;
        ASSERT_EQ(ChronoDB_SetValue(&db, &t, &v, 0), 0);
    }
    t = UINT64_MAX;
    EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 1), -3); // slot 7 of block 0 is empty
    t = 7999;
    {
        CaptureStdout quiet;
        ASSERT_EQ(ChronoDB_SetValue(&db, &t, &v, 0), 0);
    }
    EXPECT_EQ(t, 7000u);
    t = UINT64_MAX;
    ASSERT_EQ(ChronoDB_GetValue(&db, &t, &got, 1), 0);
    EXPECT_EQ(t, 7000u);
    EXPECT_EQ(got.data.ui16, 0xBEEF);
    Bytes file = ReadBytes(kPath);
    ASSERT_EQ(file.size(), 52u + 18);
    const Bytes block = {0, 0, 0, 0, 0xBE, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xEF, 0x84, 0x00};
    EXPECT_EQ(Bytes(file.begin() + 52, file.end()), block);
    ChronoDB_Dispose(&db);
}

struct Refusal {
    const char* what;
    Bytes content;
    const char* logged;
};

// A store's file with one block of values behind a valid header.
Bytes StoreFile(Bytes header)
{
    Bytes block(34, 0);
    block[4] = 0x3F;
    block[5] = 0x80; // slot 1: 1.0
    block[32] = 0x02;
    header.insert(header.end(), block.begin(), block.end());
    return header;
}

std::vector<Refusal> Refusals()
{
    const Bytes good = Header(2, kIdBytes, kNov2025, kNov2025, kQuarter, ComValue_Type_FLOAT, "öre/kWh");
    std::vector<Refusal> cases;
    const struct {
        const char* field;
        size_t offset;
    } fields[] = {{"uuid", 1},     {"uuid end", 16}, {"start", 17}, {"end", 25},      {"interval", 33},
                  {"type", 41},    {"unit", 42},     {"unit end", 49}, {"crc high", 50}, {"crc low", 51}};
    for (const auto& f : fields) {
        Bytes h = good;
        h[f.offset] ^= 0x10;
        cases.push_back({f.field, StoreFile(h), "crc error: "});
    }
    Bytes h = good;
    h[0] = 3;
    cases.push_back({"version 3", StoreFile(h), "ChronoDB version missmatch! 3 != 2\r\n"});
    cases.push_back({"interval 0", StoreFile(Header(2, kIdBytes, kNov2025, kNov2025, 0, ComValue_Type_FLOAT, "")),
                     "ChronoDB interval is 0\r\n"});
    cases.push_back({"type 18", StoreFile(Header(2, kIdBytes, kNov2025, kNov2025, kQuarter, 18, "")),
                     "ChronoDB unknown value type 18\r\n"});
    uint8_t other[16];
    memcpy(other, kIdBytes, 16);
    other[15] ^= 1;
    cases.push_back({"a foreign uuid",
                     StoreFile(Header(2, other, kNov2025, kNov2025, kQuarter, ComValue_Type_FLOAT, "")),
                     "ChronoDB header uuid 7fbc3e1b-9d57-4d80-913b-83b6bc444068 is not the file's "
                     "7fbc3e1b-9d57-4d80-913b-83b6bc444069\r\n"});
    cases.push_back({"51 bytes", Bytes(good.begin(), good.begin() + 51), "FileEEPROM_Read: 51\r\n"});
    std::string text = "timestamp,price\n2025-11-01 00:00,41.5\n2025-11-01 00:15,40.25\n";
    cases.push_back({"a text file", Bytes(text.begin(), text.end()), "ChronoDB version missmatch! 116 != 2\r\n"});
    return cases;
}

TEST_F(ChronoDBTest, RefusedFilesAreKeptAside)
{
    ASSERT_EQ(mkdir("cdb", 0777), 0);
    WriteBytes(kBadPath, Bytes(3, 0xAB)); // an older refused file, replaced
    for (const Refusal& c : Refusals()) {
        SCOPED_TRACE(c.what);
        WriteBytes(kPath, c.content);
        ChronoDB db;
        CaptureStdout out;
        EXPECT_EQ(ChronoDB_Initialize(&db, NULL, kId), -4);
        // Nothing is written through a refused store.
        EXPECT_EQ(ChronoDB_Create(&db, kNov2025, kQuarter, ComValue_Type_FLOAT), -1);
        std::string log = out.Stop();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("ChronoDB Kept refused file cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb as "
                           "cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb.bad"),
                  std::string::npos)
            << log;
        ChronoDB_Dispose(&db);
        EXPECT_EQ(ReadBytes(kBadPath), c.content);
        EXPECT_FALSE(Exists(kPath));

        // The caller starts a new store in its place.
        CaptureStdout quiet;
        ASSERT_EQ(ChronoDB_Initialize(&db, NULL, kId), 1);
        ASSERT_EQ(ChronoDB_Create(&db, kNov2025, kQuarter, ComValue_Type_FLOAT), 0);
        ChronoDB_Dispose(&db);
        EXPECT_EQ(FileSize(kPath), 52);
        EXPECT_EQ(ReadBytes(kBadPath), c.content);
    }

    // The same through InitializePtr: nothing is kept.
    WriteBytes(kPath, Refusals()[0].content);
    ChronoDB* p = NULL;
    {
        CaptureStdout out;
        EXPECT_EQ(ChronoDB_InitializePtr(NULL, kId, &p), -2);
        EXPECT_NE(out.Stop().find("ChronoDB_Initialize: -4\r\n"), std::string::npos);
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ReadBytes(kBadPath), Refusals()[0].content);
}

TEST_F(ChronoDBTest, RefusedFileStaysWhenItCanNotBeMoved)
{
    ASSERT_EQ(mkdir("cdb", 0777), 0);
    ASSERT_EQ(mkdir(kBadPath, 0777), 0);
    WriteBytes((std::string(kBadPath) + "/keep").c_str(), Bytes(1, 1)); // a folder in the way
    const Bytes content = Refusals()[4].content;
    WriteBytes(kPath, content);
    ChronoDB db;
    CaptureStdout out;
    EXPECT_EQ(ChronoDB_Initialize(&db, NULL, kId), -4);
    EXPECT_EQ(ChronoDB_Create(&db, kNov2025, kQuarter, ComValue_Type_FLOAT), -1);
    uint64_t t = kNov2025;
    ComValue v = Float(1);
    EXPECT_LT(ChronoDB_SetValue(&db, &t, &v, 1), 0);
    EXPECT_LT(ChronoDB_WriteHeader(&db), 0);
    ChronoDB_Dispose(&db);
    std::string log = out.Stop();
    EXPECT_NE(log.find("ChronoDB Left refused file cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb as it is (-3): it "
                       "can not be set aside\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadBytes(kPath), content);
}

TEST_F(ChronoDBTest, OlderVersionsLoad)
{
    ASSERT_EQ(mkdir("cdb", 0777), 0);
    for (uint8_t version : {0, 1, 2}) {
        SCOPED_TRACE((int)version);
        const Bytes content = StoreFile(Header(version, kIdBytes, kNov2025, 0, kQuarter, ComValue_Type_FLOAT, "SEK"));
        WriteBytes(kPath, content);
        ChronoDB db;
        CaptureStdout quiet;
        ASSERT_EQ(ChronoDB_Initialize(&db, NULL, kId), 0);
        EXPECT_EQ(db.header.version, version);
        EXPECT_EQ(db.header.end, kNov2025 + 8 * kQuarter); // from the size, not the field
        EXPECT_STREQ(db.header.unit, "SEK");
        ComValue got;
        uint64_t t = kNov2025 + kQuarter;
        EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 0), 0);
        EXPECT_EQ(got.data.f32, 1.0f);
        t = kNov2025;
        EXPECT_EQ(ChronoDB_GetValue(&db, &t, &got, 0), -3);
        ChronoDB_Dispose(&db);
        EXPECT_EQ(ReadBytes(kPath), content);
    }
}

// Power cuts: every write and sync of FileEEPROM in turn fails, and so does
// everything after it, as if the power went there. The file then opens with
// every earlier record whole; the new one is absent or whole.
struct Cut {
    static inline int calls = 0;
    static inline int failFrom = -1;
    static int Hook(FileFault point, const char* path)
    {
        if ((point != FILE_FAULT_EEPROM_WRITE && point != FILE_FAULT_EEPROM_SYNC) || strstr(path, ".cdb") == nullptr)
            return 0;
        return calls++ >= failFrom;
    }
};

TEST_F(ChronoDBTest, PowerCutLosesAtMostTheRecordBeingWritten)
{
    struct Case {
        const char* what;
        uint64_t slot;
        float value;
        float before; // the value held before, 0 for none
    };
    const Case cases[] = {
        {"append into a new block past a gap", 21, 5.5f, 0},
        {"append into a used block", 2, 6.5f, 0},
        {"forced overwrite", 1, 7.5f, 2.0f},
    };
    const float earlier[] = {1.0f, 2.0f}; // slots 0 and 1
    for (const Case& c : cases) {
        int reachedWhole = 0, reachedAbsent = 0;
        for (int k = 0;; k++) {
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(k));
            remove(kPath);
            ChronoDB db;
            {
                CaptureStdout quiet;
                NewStore(&db, kId, kNov2025);
                for (uint64_t s = 0; s < 2; s++) {
                    uint64_t t = kNov2025 + s * kQuarter;
                    ComValue v = Float(earlier[s]);
                    ASSERT_EQ(ChronoDB_SetValue(&db, &t, &v, 0), 0);
                }
                ChronoDB_Dispose(&db);
                ASSERT_EQ(ChronoDB_Initialize(&db, NULL, kId), 0);
                Cut::calls = 0;
                Cut::failFrom = k;
                File_SetFaultHook(Cut::Hook);
                uint64_t t = kNov2025 + c.slot * kQuarter;
                ComValue v = Float(c.value);
                ChronoDB_SetValue(&db, &t, &v, 1);
                ChronoDB_Dispose(&db);
                File_SetFaultHook(nullptr);
            }
            bool done = Cut::calls <= k; // the append never reached the cut
            ChronoDB again;
            CaptureStdout quiet;
            ASSERT_EQ(ChronoDB_Initialize(&again, NULL, kId), 0);
            for (uint64_t s = 0; s < 2; s++) {
                if (s == c.slot)
                    continue;
                uint64_t t = kNov2025 + s * kQuarter;
                ComValue got;
                ASSERT_EQ(ChronoDB_GetValue(&again, &t, &got, 0), 0) << s;
                EXPECT_EQ(got.data.f32, earlier[s]);
            }
            uint64_t t = kNov2025 + c.slot * kQuarter;
            ComValue got;
            int r = ChronoDB_GetValue(&again, &t, &got, 0);
            if (r == 0) {
                EXPECT_TRUE(got.data.f32 == c.value || (c.before != 0 && got.data.f32 == c.before)) << got.data.f32;
                reachedWhole += got.data.f32 == c.value;
            } else {
                EXPECT_EQ(r, -3);
                reachedAbsent++;
            }
            ChronoDB_Dispose(&again);
            if (done) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(got.data.f32, c.value);
                break;
            }
            ASSERT_LT(k, 20);
        }
        EXPECT_GT(reachedWhole, 0) << c.what;
        EXPECT_GT(reachedAbsent, 0) << c.what;
    }
}

TEST_F(ChronoDBTest, PrintShowsHeaderAndGrowth)
{
    ChronoDB db;
    NewStore(&db, kId, kNov2025 + 4321);
    ASSERT_EQ(ChronoDB_SetUnit(&db, "öre/kWh"), 0);
    CaptureStdout out;
    ChronoDB_Print(&db);
    std::string log = out.Stop();
    for (const char* line :
         {"---------------ChronoDB_Header---------------\r\n", "version: 2\r\n",
          "uuid: 7fbc3e1b-9d57-4d80-913b-83b6bc444069\r\n",
          "startTime (UTC): 2025-11-01 00:00:00.0 (1761955200000)\r\n",
          "endTime (UTC): 2025-11-01 00:00:00 (1761955200000)\r\n", "interval: 900000ms\r\n",
          "type: FLOAT (32 bits)\r\n", "unit: öre/kWh\r\n", "--------------------Stats--------------------\r\n",
          "FileSize:   52.00 bytes\r\n", "Accumulates 0.04 bits/second\r\n", "Accumulates 2.27 bits/minute\r\n",
          "Accumulates 17.00 bytes/hour\r\n", "Accumulates 408.00 bytes/day\r\n", "Accumulates 2.79 kB/week\r\n",
          "Accumulates 12.35 kB/month\r\n", "Accumulates 145.43 kB/year\r\n",
          "---------------------------------------------\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find("crc: " + std::to_string(db.header.crc) + "\r\n"), std::string::npos);
    ChronoDB_Dispose(&db);

    const struct {
        double bits;
        double value;
        const char* unit;
    } units[] = {{0, 0, "bits"},           {7, 7, "bits"},      {8, 1, "bytes"},
                 {8191, 1023.875, "bytes"}, {8192, 1, "kB"},    {8.0 * 1048576, 1, "MB"},
                 {8.0 * 1073741824, 1, "GB"}, {8.0 * 3 * 1073741824, 3, "GB"}};
    for (const auto& u : units) {
        double v = -1;
        EXPECT_STREQ(ChronoDB_BitsToPrint(u.bits, &v), u.unit) << u.bits;
        EXPECT_DOUBLE_EQ(v, u.value) << u.bits;
    }
}

TEST_F(ChronoDBTest, OpeningCreatingAndRemoving)
{
    ChronoDB db;
    // A uuid text that does not parse is refused, never replaced.
    for (const char* bad : {"", "spotprice", "7fbc3e1b-9d57-4d80-913b-83b6bc44406", "7fbc3e1b-9d57-4d80-913b-83b6bc44406x",
                            "7fbc3e1b-9d57-4d80-913b-83b6bc444069-more", "../../etc/passwd"}) {
        SCOPED_TRACE(bad);
        CaptureStdout quiet;
        EXPECT_EQ(ChronoDB_Initialize(&db, NULL, bad), -2);
        ChronoDB_Dispose(&db);
    }
    EXPECT_TRUE(Folder_isEmpty("cdb"));

    // None given: a new random uuid names the file.
    {
        CaptureStdout out;
        ASSERT_EQ(ChronoDB_Initialize(&db, "series/a", NULL), 1);
        std::string expected = std::string("ChronoDB Created file series/a/") + db.id.text + ".cdb\r\n";
        EXPECT_NE(out.Stop().find(expected), std::string::npos);
    }
    EXPECT_TRUE(Exists((std::string("series/a/") + db.id.text + ".cdb").c_str()));
    EXPECT_EQ(ChronoDB_Create(&db, kNov2025, 0, ComValue_Type_FLOAT), -2); // interval 0
    EXPECT_EQ(ChronoDB_Create(&db, kNov2025, kQuarter, 18), -3);
    EXPECT_EQ(FileSize((std::string("series/a/") + db.id.text + ".cdb").c_str()), 0);
    ChronoDB_Dispose(&db);

    // No folder: the working directory.
    ASSERT_EQ(ChronoDB_Initialize(&db, "", kId), 1);
    EXPECT_STREQ(db.path.text, "7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb");
    // A header that can not be formatted: the end time is start, no wrap.
    Cut::calls = 0;
    Cut::failFrom = 0;
    File_SetFaultHook(Cut::Hook);
    {
        CaptureStdout out;
        EXPECT_EQ(ChronoDB_Create(&db, kNov2025, kQuarter, ComValue_Type_FLOAT), -1);
        EXPECT_NE(out.Stop().find("FileEEPROM_Format: -2\r\n"), std::string::npos);
    }
    File_SetFaultHook(nullptr);
    EXPECT_EQ(ChronoDB_GetEndTime(&db), kNov2025);
    EXPECT_EQ(ChronoDB_GetMinEndTime(&db), kNov2025);
    ASSERT_EQ(ChronoDB_Create(&db, kNov2025, kQuarter, ComValue_Type_FLOAT), 0);
    {
        CaptureStdout out;
        ChronoDB_Sync(&db);
        EXPECT_NE(out.Stop().find("ChronoDB Syncing to disk...\r\n"), std::string::npos);
    }
    {
        CaptureStdout out;
        EXPECT_EQ(ChronoDB_Delete(&db), 0);
        EXPECT_NE(out.Stop().find("ChronoDB Removed file 7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb\r\n"),
                  std::string::npos);
    }
    EXPECT_FALSE(Exists("7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb"));
    {
        CaptureStdout out;
        EXPECT_EQ(ChronoDB_Delete(&db), -1);
        EXPECT_NE(out.Stop().find("ChronoDB Failed to remove file 7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb\r\n"),
                  std::string::npos);
    }
    ChronoDB_Dispose(&db);

    ChronoDB* p = NULL;
    ASSERT_EQ(ChronoDB_InitializePtr(NULL, kId, &p), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ChronoDB_Create(p, kNov2025, kQuarter, ComValue_Type_UI8), 0);
    ChronoDB_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
    ChronoDB_DisposePtr(&p);
    ASSERT_EQ(ChronoDB_InitializePtr(NULL, kId, &p), 0);
    EXPECT_EQ(p->header.type, ComValue_Type_UI8);
    ChronoDB_DisposePtr(&p);
}

TEST_F(ChronoDBTest, StringAndBufferStoresStayUnwritable)
{
    for (uint8_t type : {ComValue_Type_STRING, ComValue_Type_BUFFER}) {
        SCOPED_TRACE((int)type);
        remove(kPath);
        ChronoDB db;
        NewStore(&db, kId, kNov2025, type);
        ComValue v;
        ComValue_Clear(&v);
        if (type == ComValue_Type_STRING)
            ComValue_SetString(&v, "cheap", 0);
        else
            ComValue_SetBuffer(&v, (const uint8_t*)"\x01\x02", 2);
        uint64_t t = kNov2025;
        CaptureStdout out;
        EXPECT_EQ(ChronoDB_SetValue(&db, &t, &v, 1), -4);
        std::string log = out.Stop();
        EXPECT_NE(log.find("ComValue_WriteToBuffer: -2\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("ChronoDB_WriteValue: -5\r\n"), std::string::npos) << log;
        EXPECT_EQ(FileSize(kPath), 52);
        ChronoDB_Dispose(&db);
    }
}

TEST_F(ChronoDBTest, ExportAndTimeHelpers)
{
    ChronoDB src;
    NewStore(&src, kId, kNov2025);
    ASSERT_EQ(ChronoDB_SetUnit(&src, "SEK"), 0);
    {
        CaptureStdout quiet;
        for (uint64_t n = 0; n < 16; n += 4) { // 00:00, 01:00, 02:00, 03:00
            uint64_t t = kNov2025 + n * kQuarter;
            ComValue v = Float((float)n);
            ASSERT_EQ(ChronoDB_SetValue(&src, &t, &v, 0), 0);
        }
    }
    ChronoDB dst;
    ASSERT_EQ(ChronoDB_Initialize(&dst, NULL, "00000000-0000-4000-8000-00000000e001"), 1);
    {
        CaptureStdout quiet;
        EXPECT_EQ(ChronoDB_Export(&src, kNov2025 + 16 * kQuarter, kNov2025 + 40 * kQuarter, 3600000, &dst), -1);
        EXPECT_EQ(ChronoDB_Export(&src, kNov2025, UINT64_MAX, 0, &dst), -2);
        ASSERT_EQ(ChronoDB_Export(&src, kNov2025 + 5, UINT64_MAX, 3600000, &dst), 0);
    }
    EXPECT_EQ(dst.header.start, kNov2025);
    EXPECT_EQ(dst.header.interval, 3600000u);
    EXPECT_STREQ(dst.header.unit, "SEK");
    for (uint64_t h = 0; h < 4; h++) {
        uint64_t t = kNov2025 + h * 3600000;
        ComValue got;
        ASSERT_EQ(ChronoDB_GetValue(&dst, &t, &got, 0), 0) << h;
        EXPECT_EQ(got.data.f32, (float)(h * 4));
    }
    ChronoDB_Dispose(&dst);

    // 2 whole blocks: below 7, the minimum end is start; at 9 it is 2 back.
    EXPECT_EQ(ChronoDB_GetMinEndTime(&src), kNov2025);
    {
        CaptureStdout quiet;
        uint64_t t = kNov2025 + 71 * kQuarter;
        ComValue v = Float(1);
        ASSERT_EQ(ChronoDB_SetValue(&src, &t, &v, 0), 0);
    }
    EXPECT_EQ(ChronoDB_GetEndTime(&src), kNov2025 + 72 * kQuarter);
    EXPECT_EQ(ChronoDB_GetMinEndTime(&src), kNov2025 + 16 * kQuarter);
    // Now is 00:45:01.234: the next slot starts 898766 ms later.
    EXPECT_EQ(ChronoDB_GetNextMonTime(&src, 1000), 1000 + kQuarter - 1234);
    ChronoDB_Dispose(&src);

    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    const struct {
        uint64_t seconds;
        int utc;
        const char* line;
    } times[] = {{1751371200, 0, "summer: (DST)2025-07-01 14:00:00\r\n"},
                 {1761955200, 0, "winter: (NO)2025-11-01 01:00:00\r\n"},
                 {1761955200, 1, "utc: (NO)2025-11-01 00:00:00\r\n"}};
    const char* labels[] = {"summer", "winter", "utc"};
    for (size_t i = 0; i < 3; i++) {
        CaptureStdout out;
        ChronoDB_PrintTime(labels[i], times[i].seconds, times[i].utc);
        EXPECT_NE(out.Stop().find(times[i].line), std::string::npos) << times[i].line;
    }
    unsetenv("TZ");
    tzset();
}

} // namespace
