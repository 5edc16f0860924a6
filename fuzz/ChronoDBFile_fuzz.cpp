// A time-series file as it may lie on the flash after a power cut, a failing
// flash or a newer program: the input is the ".cdb" file. Bit 0 of the first
// byte puts a valid CRC into the header, so the checks behind it are reached;
// bit 1 names the file after the header's own uuid. The store either refuses
// the file, which then lies byte for byte in "<uuid>.cdb.bad" with nothing
// written in its place, or loads it: reads around its end with and without
// search back, writes within two blocks of the end, prints, and opens again
// with the header bytes unchanged. Never a crash, a leak or a hang.
#include "FuzzSupport.h"
#include "foundation/CRC.h"
#include "foundation/uuid.h"
#include "services/ChronoDB.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

static const char kId[] = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
// Every value write syncs: a folder in memory keeps the runs fast.
static char s_shmFolder[] = "/dev/shm/vorn-chronodb-fuzz-XXXXXX";
static char s_tmpFolder[] = "/tmp/vorn-chronodb-fuzz-XXXXXX";

static void WriteFile(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    Fuzz_Check(f != NULL);
    Fuzz_Check(content.empty() || fwrite(content.data(), 1, content.size(), f) == content.size());
    Fuzz_Check(fclose(f) == 0);
}

static bool ReadFile(const std::string& path, std::string* text)
{
    text->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    fclose(f);
    return true;
}

static uint64_t Add(uint64_t a, int64_t steps, uint64_t interval)
{
    if (steps >= 0) {
        uint64_t d = (uint64_t)steps;
        if (interval != 0 && d > UINT64_MAX / interval)
            return UINT64_MAX;
        return a > UINT64_MAX - d * interval ? UINT64_MAX : a + d * interval;
    }
    uint64_t d = (uint64_t)(-steps);
    if (interval != 0 && d > UINT64_MAX / interval)
        return 0;
    return a < d * interval ? 0 : a - d * interval;
}

// A value of the store's own type from the input's bytes.
static ComValue ValueOf(uint8_t type, const std::string& content, size_t salt)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    for (size_t i = 0; i < sizeof(v.data.bytes) && !content.empty(); i++)
        v.data.bytes[i] = (uint8_t)content[(i + salt * 7) % content.size()];
    if (type == ComValue_Type_BOOL)
        v.data.boolean &= 1;
    if (type == ComValue_Type_BUFFER)
        v.size = (uint8_t)(v.data.bytes[0] % (COMVALUE_BUFFER_MAX + 1));
    else
        ComValue_GetSize(&v);
    return v;
}

static void CheckLoaded(ChronoDB* db, const std::string& content)
{
    const uint64_t start = db->header.start;
    const uint64_t interval = db->header.interval;
    const uint64_t end = ChronoDB_GetEndTime(db);
    Fuzz_Check(end >= start);
    for (int64_t k = -3; k <= 3; k++) {
        for (int back = 0; back < 2; back++) {
            uint64_t asked = Add(end, k, interval);
            uint64_t t = asked;
            ComValue got;
            int r = ChronoDB_GetValue(db, &t, &got, back);
            Fuzz_Check(r == 0 || r == -1 || r == -3 || r == -4);
            if (r == 0)
                Fuzz_Check(t >= start && t <= asked && got.type == db->header.type);
            else
                Fuzz_Check(t == asked);
        }
    }
    const int64_t steps[] = {-9, -1, 0, 5, 15};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        uint64_t t = Add(end, steps[i], interval);
        if (t == 0)
            continue; // 0 would mean now
        ComValue v = ValueOf(db->header.type, content, i);
        int force = (int)(i & 1);
        int r = ChronoDB_SetValue(db, &t, &v, force);
        Fuzz_Check(r >= -4 && r <= 2);
        if (r == 0) {
            uint64_t back = t;
            ComValue got;
            Fuzz_Check(ChronoDB_GetValue(db, &back, &got, 0) == 0 && back == t);
            Fuzz_Check(ComValue_Compare(&got, &v) == 0);
        }
    }
    ChronoDB_Print(db);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Fuzz_EnterScratchFolder(access("/dev/shm", W_OK) == 0 ? s_shmFolder : s_tmpFolder), 1);
    (void)ready;
    if (size == 0)
        return 0;
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    const uint8_t steer = data[0];
    std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((steer & 1) && content.size() >= CHRONODB_HEADER_SIZE) {
        uint16_t crc = crc16(0xFFFF, content.data() + 1, 49);
        content[50] = (char)(crc >> 8);
        content[51] = (char)crc;
    }
    char id[37];
    memcpy(id, kId, sizeof id);
    if ((steer & 2) && content.size() >= 17)
        uuid_ToString(reinterpret_cast<const uint8_t*>(content.data() + 1), id);
    const std::string path = std::string("cdb/") + id + ".cdb";
    const std::string bad = path + ".bad";
    Fuzz_Check(access("cdb", F_OK) == 0 || mkdir("cdb", 0777) == 0);
    remove(path.c_str());
    remove(bad.c_str());
    WriteFile(path, content);

    ChronoDB db;
    int r = ChronoDB_Initialize(&db, "cdb", id);
    Fuzz_Check(r == 0 || r == 1 || r == -4);
    std::string after;
    if (r == -4) {
        // Nothing reaches a refused file, nor its place.
        ChronoDB_Create(&db, 0, 900000, ComValue_Type_FLOAT);
        ChronoDB_WriteHeader(&db);
        ChronoDB_Dispose(&db);
        Fuzz_Check(ReadFile(bad, &after) && after == content);
        Fuzz_Check(access(path.c_str(), F_OK) != 0);
    } else if (r == 1) {
        Fuzz_Check(content.empty());
        ChronoDB_Dispose(&db);
    } else {
        Fuzz_Check(content.size() >= CHRONODB_HEADER_SIZE);
        CheckLoaded(&db, content);
        ChronoDB_Dispose(&db);
        Fuzz_Check(ChronoDB_Initialize(&db, "cdb", id) == 0);
        ChronoDB_Dispose(&db);
        Fuzz_Check(ReadFile(path, &after) && after.size() >= CHRONODB_HEADER_SIZE);
        Fuzz_Check(after.compare(0, CHRONODB_HEADER_SIZE, content, 0, CHRONODB_HEADER_SIZE) == 0);
        Fuzz_Check(access(bad.c_str(), F_OK) != 0);
    }
    remove(path.c_str());
    remove(bad.c_str());
    return 0;
}
