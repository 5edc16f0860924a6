/*
 * Checks a small file system both through its own calls and by the raw bytes in its store. The
 * store is 512 blocks of 64 bytes: block 0 starts it, 1 to 42 hold the table with three entries
 * each, and data begins at 43. Entry, DataPayload and Block build the bytes a block must have,
 * while Put and Get move whole files. The damage and power cut tests work on copies of one
 * prepared image, mount the result and compare it with the known records and blocks.
 */
#include "hardware/HWFS.h"

#include "foundation/FileEEPROM.h"
#include "support/CaptureStdout.h"
#include "support/MemoryStore.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable test data that depends on the seed and the position: Record(1, n) starts with 38, 49,
// 60. Bytes 56 apart differ by 104, so two data blocks read in the wrong order do not compare
// equal.
Bytes Record(uint8_t seed, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed * 37 + i * 11 + 1);
    return b;
}

// A file system on an in-memory store, mounted by Mount.
struct Fs {
    MemoryStore store;
    HardwareMemory memory = {};
    HWFS fs = {};
    bool mounted = false;
    // The first constructor starts from the store's initial bytes, the second from a copy of an
    // image, which the caller can go on comparing against.
    explicit Fs(size_t size = 32768) : store(size) {}
    explicit Fs(const Bytes& image) : store(image.size()) { store.bytes = image; }
    ~Fs() { Unmount(); }
    int Mount()
    {
        // Mounting again drops what was held in memory and reads the store anew, so it serves as a
        // restart in the tests.
        Unmount();
        store.Attach(&memory);
        int r = HWFS_Initialize(&fs, &memory);
        // Remembered so that Unmount does not dispose of a file system whose mount failed, or
        // dispose of one twice.
        mounted = r == 0;
        return r;
    }
    void Unmount()
    {
        if (mounted)
            HWFS_Dispose(&fs);
        mounted = false;
    }
    HWFS* operator->() { return &fs; }
    HWFS* get() { return &fs; }
};

// Writes the whole record: true when open, write and close all succeeded.
bool Put(HWFS* fs, const char* path, const Bytes& data)
{
    int h = HWFS_Open(fs, path, "w");
    if (h < 0)
        return false;
    // An empty record is created by opening and closing alone.
    bool ok = data.empty() || HWFS_Write(fs, h, data.data(), (uint32_t)data.size()) == 0;
    // Close stands first in the condition, so the handle is given back even after a failed write.
    return HWFS_Close(fs, h) == 0 && ok;
}

struct Got {
    int error = 0;  // the HWFSError of a failed open or read, 0 when read whole
    Bytes bytes;
};

// Reads a whole file and keeps the reason when that fails. An empty file gives error 0 and no
// bytes, which a caller can tell from a missing one by the error.
Got Get(HWFS* fs, const char* path)
{
    Got g;
    int h = HWFS_Open(fs, path, "r");
    if (h < 0) {
        // Taken at once, before another call can change errno.
        g.error = errno;
        return g;
    }
    int64_t size = HWFS_GetSize(fs, h);
    g.bytes.resize((size_t)size);
    if (size > 0) {
        int n = HWFS_Read(fs, h, g.bytes.data(), (uint32_t)size);
        if (n != size) {
            // A short read sets no errno and is recorded as -1. The bytes are dropped, so a
            // partial read cannot pass for the record.
            g.error = n < 0 ? errno : -1;
            g.bytes.clear();
        }
    }
    HWFS_Close(fs, h);
    return g;
}

// A table entry of 17 bytes: kind (1 directory, 2 file), parent entry, first block, eight name
// bytes padded with zeros, and size, numbers high byte first. Entry(2, 1, 44, "0.pio", 80) begins
// 02 00 01 00 2C and ends 00 00 00 50.
Bytes Entry(uint8_t kind, uint16_t parent, uint16_t first, const char* name, uint32_t size)
{
    Bytes e = {kind, (uint8_t)(parent >> 8), (uint8_t)parent, (uint8_t)(first >> 8), (uint8_t)first};
    for (size_t i = 0; i < 8; i++)
        e.push_back(i < strlen(name) ? (uint8_t)name[i] : 0);
    for (int s = 24; s >= 0; s -= 8)
        e.push_back((uint8_t)(size >> s));
    return e;
}

// A whole block as the store must hold it: magic, flags, payload, check.
Bytes Block(uint8_t flags, const Bytes& payload)
{
    // Three lead bytes and the two check bytes at 62 and 63 leave 59 for the payload; what it does
    // not fill stays zero. Flags are 0x60 for a block in use and 0x40 for a free one. The check
    // covers the rest, so sealing comes last.
    Bytes b(64, 0);
    b[0] = 0x56;
    b[1] = 0x43;
    b[2] = flags;
    std::copy(payload.begin(), payload.end(), b.begin() + 3);
    TestSealBlock(b.data());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Data of one block: the type byte 3, the next block and up to 56 bytes, as 59 - 3 = 56. A next of
// 0 ends the chain, which is unambiguous because block 0 is the start block.
Bytes DataPayload(uint16_t next, const Bytes& data, size_t from, size_t n)
{
    Bytes p = {3, (uint8_t)(next >> 8), (uint8_t)next};
    p.insert(p.end(), data.begin() + (long)from, data.begin() + (long)(from + n));
    return p;
}

// Mounting a blank store formats it. Table blocks are marked as in use even while they hold no
// entry, so the data allocator leaves them alone.
TEST(HWFSTest, ZeroStoreIsFormattedInTheBoardLayout)
{
    Fs f;
    CaptureStdout out;
    ASSERT_EQ(f.Mount(), 0);
    EXPECT_NE(out.Stop().find("formatting"), std::string::npos);
    // The version 1, then the magic 0x564F524E high byte first, the two values read back from the
    // mounted file system below.
    EXPECT_EQ(f.store.BlockBytes(0), Block(0x60, {0x01, 0x56, 0x4F, 0x52, 0x4E}));
    EXPECT_EQ(f.store.BlockBytes(1), Block(0x60, Entry(1, 0, 0, "/", 0)));
    for (uint32_t t = 2; t <= 42; t++) {
        EXPECT_EQ(f.store.BlockBytes(t), Block(0x60, {})) << t;
    }
    // ASSERT stops at the first wrong block instead of reporting hundreds.
    for (uint32_t b = 43; b < 512; b++)
        ASSERT_EQ(f.store.BlockBytes(b), Block(0x40, {})) << b;
    EXPECT_EQ(f->version, 1);
    EXPECT_EQ(f->magic, 0x564F524Eu);
    EXPECT_EQ(f->table[0].kind, 1);
    EXPECT_STREQ(f->table[0].name, "/");
    // 512 blocks less the 43 for start and table.
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&f.memory), 469u);

    // A healthy store mounts without a single write.
    uint64_t writes = f.store.writes;
    // A mount that wrote without need would wear the store and add another moment at which a power
    // cut matters.
    ASSERT_EQ(f.Mount(), 0);
    EXPECT_EQ(f.store.writes, writes);
}

// Pins down the exact bytes on the store, so a change in field order, block choice or padding
// shows even if the code still reads its own files.
TEST(HWFSTest, RecordsLandInTheBoardLayout)
{
    Fs f;
    ASSERT_EQ(f.Mount(), 0);
    ASSERT_EQ(HWFS_MakeDir(f.get(), "/PIO"), 0);
    Bytes device = Record(1, 32), pio = Record(2, 80);
    ASSERT_TRUE(Put(f.get(), "device", device));
    ASSERT_TRUE(Put(f.get(), "/PIO/0.pio", pio));

    // The root, PIO and device fill the three places of block 1, so the next entry opens block 2.
    // PIO has first block 0 because a directory takes no data block.
    EXPECT_EQ(f.store.BlockBytes(1),
              Block(0x60, Cat({Entry(1, 0, 0, "/", 0), Entry(1, 0, 0, "PIO", 0), Entry(2, 0, 43, "device", 32)})));
    // Parent 1 is the table index of PIO, not a block number.
    EXPECT_EQ(f.store.BlockBytes(2), Block(0x60, Entry(2, 1, 44, "0.pio", 80)));
    EXPECT_EQ(f.store.BlockBytes(43), Block(0x60, DataPayload(0, device, 0, 32)));
    // 80 bytes split into 56 in block 44 and 24 in block 45, linked by the next field.
    EXPECT_EQ(f.store.BlockBytes(44), Block(0x60, DataPayload(45, pio, 0, 56)));
    EXPECT_EQ(f.store.BlockBytes(45), Block(0x60, DataPayload(0, pio, 56, 24)));

    // An 8-character name fills its field without a NUL.
    ASSERT_TRUE(Put(f.get(), "/PIO/9999.pio", Record(3, 1)));
    EXPECT_EQ(f.store.BlockBytes(2),
              Block(0x60, Cat({Entry(2, 1, 44, "0.pio", 80), Entry(2, 1, 46, "9999.pio", 1)})));

    // After a new mount the records have to come from the store.
    ASSERT_EQ(f.Mount(), 0);
    EXPECT_EQ(Get(f.get(), "/device").bytes, device);
    // A missing leading slash, a doubled one and a trailing one all lead to the same file.
    EXPECT_EQ(Get(f.get(), "PIO//0.pio/").bytes, pio);
    int h = HWFS_Open(f.get(), "/PIO/0.pio", "r");
    ASSERT_GE(h, 0);
    EXPECT_STREQ(HWFS_GetPath(f.get(), h), "/PIO/0.pio");
    EXPECT_STREQ(HWFS_GetParentPath(f.get(), h), "/PIO");
    EXPECT_STREQ(HWFS_GetName(f.get(), h), "0.pio");
    EXPECT_EQ(HWFS_GetStartBlock(f.get(), h), 44);
    EXPECT_EQ(HWFS_IsRoot(f.get(), h), 0);
    EXPECT_EQ(HWFS_Close(f.get(), h), 0);
    EXPECT_STREQ(HWFS_GetPathFromTableIndex(f.get(), 0), "/");
}

// Each case gets a newly formatted file system with /PIO in entry 1, so cases cannot affect one
// another, and the entry numbers they expect start at 2.
TEST(HWFSTest, EdgeCases)
{
    struct Case {
        const char* what;
        std::function<void(HWFS*, HardwareMemory*)> run;
    };
    const Case cases[] = {
        {"a 9-character component is too long",
         [](HWFS* fs, HardwareMemory*) {
             EXPECT_TRUE(Put(fs, "/PIO/9999.pio", Record(1, 4)));
             // "10000.pio" has nine characters and the name field eight. It is refused for reading
             // too, instead of being cut short and matched with another name.
             EXPECT_EQ(HWFS_Open(fs, "/PIO/10000.pio", "w"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
             EXPECT_EQ(HWFS_Open(fs, "/PIO/10000.pio", "r"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
         }},
        {"57 bytes take two blocks and read back as 57",
         [](HWFS* fs, HardwareMemory* m) {
             uint32_t free = HardwareMemory_CountFreeBlocks(m);
             EXPECT_TRUE(Put(fs, "x", Record(2, 57)));
             // One byte more than the 56 of a block takes a second block, and the read must stop
             // at the size rather than at the block's end.
             EXPECT_EQ(HardwareMemory_CountFreeBlocks(m), free - 2);
             int h = HWFS_Open(fs, "x", "r");
             uint8_t buf[100];
             EXPECT_EQ(HWFS_Read(fs, h, buf, 100), 57);
             EXPECT_EQ(Bytes(buf, buf + 57), Record(2, 57));
             // At the end a read fails with an error of its own; it does not return 0.
             EXPECT_EQ(HWFS_Read(fs, h, buf, 100), -1);
             EXPECT_EQ(errno, HWFS_ERROR_END_OF_FILE);
             HWFS_Close(fs, h);
         }},
        {"one writer, readers beside it",
         [](HWFS* fs, HardwareMemory*) {
             int w = HWFS_Open(fs, "x", "w");
             EXPECT_GE(w, 0);
             // A second writer is refused for "w" and "a" alike, while a reader may join. Reading
             // and writing are then bound to the mode of the handle.
             EXPECT_EQ(HWFS_Open(fs, "x", "w"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_FILE_OPEN);
             EXPECT_EQ(HWFS_Open(fs, "x", "a"), -1);
             int r = HWFS_Open(fs, "x", "r");
             EXPECT_GE(r, 0);
             uint8_t b;
             EXPECT_EQ(HWFS_Read(fs, w, &b, 1), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
             EXPECT_EQ(HWFS_Write(fs, r, "z", 1), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
             EXPECT_EQ(HWFS_Write(fs, w, "abc", 3), 0);
             EXPECT_EQ(HWFS_Read(fs, r, &b, 1), 1); // the reader sees the new chain
             EXPECT_EQ(b, 'a');
             HWFS_Close(fs, w);
             HWFS_Close(fs, r);
         }},
        {"the 17th open has no slot; slots are handed out from 15 down",
         [](HWFS* fs, HardwareMemory*) {
             // Directories can be opened many times over, which fills the 16 slots without making
             // files.
             std::vector<int> h;
             for (int i = 0; i < 16; i++)
                 h.push_back(HWFS_Open(fs, "/", "d"));
             EXPECT_EQ(h.front(), 15);
             EXPECT_EQ(h.back(), 0);
             // The slot is looked for before the entry is made; otherwise a failed open would
             // leave an empty file behind.
             EXPECT_EQ(HWFS_Open(fs, "/new", "w"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_TOO_MANY_FILES);
             for (int x : h)
                 HWFS_Close(fs, x);
             EXPECT_EQ(HWFS_Open(fs, "/new", "r"), -1); // nothing was made
             EXPECT_EQ(errno, HWFS_ERROR_NO_SUCH_FILE);
         }},
        {"a full table",
         [](HWFS* fs, HardwareMemory*) {
             // Fills the table from the entry after /PIO, so each returned index must equal the
             // loop counter.
             for (int i = 2; i < HWFS_ENTRIES; i++) // 0 the root, 1 /PIO
                 ASSERT_EQ(HWFS_Make(fs, 0, std::to_string(i).c_str(), 0), i);
             EXPECT_EQ(HWFS_Make(fs, 0, "more", 0), -3);
             EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_TABLE);
             EXPECT_EQ(HWFS_Open(fs, "/more", "w"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_TABLE);
         }},
        {"make: parent and name",
         [](HWFS* fs, HardwareMemory*) {
             // Make tells its refusals apart by value: -1 for the parent, -2 for the name, -3 for
             // a full table. Open gives -1 for each, and errno holds the reason.
             EXPECT_EQ(HWFS_Make(fs, -1, "a", 0), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_PARENT);
             EXPECT_EQ(HWFS_Make(fs, HWFS_ENTRIES, "a", 0), -1);
             EXPECT_EQ(HWFS_Make(fs, 0, "123456789", 0), -2);
             EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
         }},
        {"modes and paths",
         [](HWFS* fs, HardwareMemory*) {
             EXPECT_EQ(HWFS_Open(fs, "x", "z"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_MODE);
             EXPECT_EQ(HWFS_Open(fs, "x", nullptr), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_MODE);
             EXPECT_EQ(HWFS_Open(fs, "", "w"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_PATH);
             EXPECT_EQ(HWFS_Open(fs, nullptr, "r"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_PATH);
             EXPECT_EQ(HWFS_Open(fs, "/missing", "r"), -1);
             EXPECT_EQ(errno, HWFS_ERROR_NO_SUCH_FILE);
             EXPECT_EQ(HWFS_MakeDir(fs, "/a/b/c"), 0);
             // The missing parents are made on the way: a is entry 2, b is 3 and c is 4. The
             // second search starts at a, so "b" is found relative to it.
             EXPECT_EQ(HWFS_TableFindPath(fs, 0, "/a/b/c", 0, 1), 4);
             EXPECT_EQ(HWFS_TableFindPath(fs, 2, "b", 0, 1), 3);
         }},
        {"seek stops at the end",
         [](HWFS* fs, HardwareMemory*) {
             EXPECT_TRUE(Put(fs, "x", Record(3, 100)));
             int h = HWFS_Open(fs, "x", "r");
             // Offset 60 lies in the second block, at byte 4 of its data, so the seek has to
             // follow the chain.
             EXPECT_EQ(HWFS_Seek(fs, h, 60), 0);
             uint8_t b;
             EXPECT_EQ(HWFS_Read(fs, h, &b, 1), 1);
             EXPECT_EQ(b, Record(3, 100)[60]);
             EXPECT_EQ(HWFS_Seek(fs, h, 0xFFFFFFFFu), -1); // no wrap
             EXPECT_EQ(errno, HWFS_ERROR_END_OF_FILE);
             // The failed seek leaves the offset at the file's end, 100.
             EXPECT_EQ(HWFS_GetOffset(fs, h), 100);
             HWFS_Close(fs, h);
             int d = HWFS_Open(fs, "/", "d");
             EXPECT_EQ(HWFS_Seek(fs, d, 0), -1);
             EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
             EXPECT_EQ(HWFS_IsRoot(fs, d), 1);
             HWFS_Close(fs, d);
         }},
        {"more than the store holds is refused before any write",
         [](HWFS* fs, HardwareMemory* m) {
             // 469 blocks hold 26264 bytes; this is one more than even an empty store could take.
             Bytes big(469 * 56 + 1, 7);
             int h = HWFS_Open(fs, "x", "w");
             uint32_t free = HardwareMemory_CountFreeBlocks(m);
             EXPECT_EQ(HWFS_Write(fs, h, big.data(), (uint32_t)big.size()), -1);
             EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);
             EXPECT_EQ(HardwareMemory_CountFreeBlocks(m), free);
             EXPECT_EQ(HWFS_Close(fs, h), 0);
         }},
        {"running out of blocks midway keeps the size at what was written",
         [](HWFS* fs, HardwareMemory* m) {
             // y holds one of the 469 blocks, so the write below passes the check on total
             // capacity but runs out on the way. x then takes the remaining 468 blocks, and its
             // size counts 467 full ones, 26152 bytes, which must read back.
             EXPECT_TRUE(Put(fs, "y", Record(1, 10)));
             Bytes big = Record(2, 469 * 56);
             int h = HWFS_Open(fs, "x", "w");
             EXPECT_EQ(HWFS_Write(fs, h, big.data(), (uint32_t)big.size()), -1);
             EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);
             EXPECT_EQ(HardwareMemory_CountFreeBlocks(m), 0u);
             EXPECT_EQ(HWFS_GetSize(fs, h), 467 * 56);
             EXPECT_EQ(HWFS_Close(fs, h), 0);
             EXPECT_EQ(Get(fs, "x").bytes, Bytes(big.begin(), big.begin() + 467 * 56));
             EXPECT_EQ(Get(fs, "y").bytes, Record(1, 10));
         }},
        {"fill and append across blocks",
         [](HWFS* fs, HardwareMemory*) {
             int h = HWFS_Open(fs, "x", "w");
             // 100 bytes end 44 bytes into the second block. The append has to fill the 12 bytes
             // left there before it takes new blocks.
             EXPECT_EQ(HWFS_Fill(fs, h, 'A', 100), 0);
             EXPECT_EQ(HWFS_GetSize(fs, h), 100);
             HWFS_Close(fs, h);
             h = HWFS_Open(fs, "x", "a");
             EXPECT_EQ(HWFS_GetOffset(fs, h), 100);
             EXPECT_EQ(HWFS_Write(fs, h, Record(4, 200).data(), 200), 0);
             HWFS_Close(fs, h);
             Bytes expect(100, 'A');
             Bytes tail = Record(4, 200);
             expect.insert(expect.end(), tail.begin(), tail.end());
             EXPECT_EQ(Get(fs, "x").bytes, expect);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fs f;
        ASSERT_EQ(f.Mount(), 0);
        ASSERT_EQ(HWFS_MakeDir(f.get(), "/PIO"), 0);
        c.run(f.get(), &f.memory);
    }
}

// The image the damage cases start from: device in 43, 0.pio in 44-45,
// 1.pio in 46-47, 2.pio (150 bytes) in 48-50; entries 2-5.
Bytes BaseImage()
{
    // Checked with EXPECT because ASSERT returns without a value and cannot be used here. The
    // order of the calls decides the entry and block numbers, which the damage cases name
    // outright.
    Fs f;
    EXPECT_EQ(f.Mount(), 0);
    EXPECT_EQ(HWFS_MakeDir(f.get(), "/PIO"), 0);
    EXPECT_TRUE(Put(f.get(), "device", Record(1, 32)));
    EXPECT_TRUE(Put(f.get(), "/PIO/0.pio", Record(2, 80)));
    EXPECT_TRUE(Put(f.get(), "/PIO/1.pio", Record(3, 80)));
    EXPECT_TRUE(Put(f.get(), "/PIO/2.pio", Record(4, 150)));
    return f.store.bytes;
}

// The same contents as BaseImage writes; change both together.
const std::vector<std::pair<const char*, Bytes>> kBaseRecords = {
    {"/device", Record(1, 32)},
    {"/PIO/0.pio", Record(2, 80)},
    {"/PIO/1.pio", Record(3, 80)},
    {"/PIO/2.pio", Record(4, 150)},
};

void SetNext(Bytes& image, uint32_t block, uint16_t next)
{
    // Bytes 4 and 5 follow the three lead bytes and the type byte. Sealing the block again makes
    // the wrong link the sole fault; otherwise the check would fail first and hide it.
    image[block * 64 + 4] = (uint8_t)(next >> 8);
    image[block * 64 + 5] = (uint8_t)next;
    TestSealBlock(image.data() + block * 64);
}

// Changes a byte of the entry (offset within its 17 bytes) and reseals.
void SetEntryBytes(Bytes& image, int entry, int offset, const Bytes& value)
{
    uint32_t block = 1 + entry / 3;
    // Three lead bytes, then 17 per entry. Entry 4 is the second in block 2 and starts at 128 + 3
    // + 17 = 148. Within it the kind is at 0, the parent at 1, the first block at 3 and the size
    // at 13.
    size_t at = block * 64 + 3 + (entry % 3) * 17 + offset;
    std::copy(value.begin(), value.end(), image.begin() + (long)at);
    TestSealBlock(image.data() + block * 64);
}

// Flips a byte of the block so that its check no longer matches.
void Flip(Bytes& image, uint32_t block, size_t at)
{
    uint8_t* b = image.data() + block * 64;
    uint16_t stored = (uint16_t)(b[62] << 8 | b[63]);
    // Two different blocks can share a check value, so values are tried until the check really
    // changes. A try that fails is undone by the same XOR.
    for (int v = 1; v < 256; v++) {
        b[at] ^= (uint8_t)v;
        if (TestBlockCheck(b, 62) != stored)
            return;
        b[at] ^= (uint8_t)v;
    }
    ADD_FAILURE() << "no flip changes the check";
}

// Each case damages one place of the image. The mount must still succeed, the records named as
// lost must give the stated error, and the others must read back whole.
TEST(HWFSTest, DamagedImagesGiveDefinedErrorsAndTouchNothingElse)
{
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::vector<const char*> lost;  // records that no longer read
        int error;                      // their error
        // Blocks outside this set must equal the damaged image byte for byte. An entry with bad
        // fields is therefore counted as free without its table block being rewritten.
        std::set<uint32_t> changed;     // blocks the mount and reads may change
        const char* logged;             // what the mount says about it
    };
    // A broken link cuts off what follows it, and the mount clears those blocks: with 49 pointing
    // back to 48, block 50 is left over. A bad entry loses its whole chain, 46 and 47. A size of
    // 200 in a two-block chain is not noticed by the mount; it fails when the read reaches the
    // chain's end.
    const Case cases[] = {
        {"a flipped data byte", [](Bytes& i) { Flip(i, 46, 20); }, {"/PIO/1.pio"}, HWFS_ERROR_IO_READ, {47}, "cleared 1 data blocks"},
        {"a chain loop", [](Bytes& i) { SetNext(i, 49, 48); }, {"/PIO/2.pio"}, HWFS_ERROR_INVALID_BLOCK_TYPE, {50}, "cleared 1 data blocks"},
        {"a next into the table", [](Bytes& i) { SetNext(i, 46, 5); }, {"/PIO/1.pio"}, HWFS_ERROR_INVALID_BLOCK_TYPE,
         {47}, "cleared 1 data blocks"},
        {"a next past the end", [](Bytes& i) { SetNext(i, 46, 600); }, {"/PIO/1.pio"},
         HWFS_ERROR_INVALID_BLOCK_TYPE, {47}, "cleared 1 data blocks"},
        {"a size past its chain", [](Bytes& i) { SetEntryBytes(i, 4, 13, {0, 0, 0, 200}); }, {"/PIO/1.pio"},
         HWFS_ERROR_INVALID_BLOCK_TYPE, {}, nullptr},
        {"an unknown kind", [](Bytes& i) { SetEntryBytes(i, 4, 0, {7}); }, {"/PIO/1.pio"},
         HWFS_ERROR_NO_SUCH_FILE, {46, 47}, "counted as free"},
        {"a parent outside the table", [](Bytes& i) { SetEntryBytes(i, 4, 1, {0x01, 0x2C}); }, {"/PIO/1.pio"},
         HWFS_ERROR_NO_SUCH_FILE, {46, 47}, "counted as free"},
        {"a first block in the table", [](Bytes& i) { SetEntryBytes(i, 4, 3, {0, 20}); }, {"/PIO/1.pio"},
         HWFS_ERROR_NO_SUCH_FILE, {46, 47}, "counted as free"},
        {"a first block past the end", [](Bytes& i) { SetEntryBytes(i, 4, 3, {0x02, 0x58}); }, {"/PIO/1.pio"},
         HWFS_ERROR_NO_SUCH_FILE, {46, 47}, "counted as free"},
        {"a size beyond the store", [](Bytes& i) { SetEntryBytes(i, 4, 13, {0, 0, 0x75, 0x30}); }, {"/PIO/1.pio"},
         HWFS_ERROR_NO_SUCH_FILE, {46, 47}, "counted as free"},
        {"a damaged table block", [](Bytes& i) { Flip(i, 2, 30); }, {"/PIO/0.pio", "/PIO/1.pio", "/PIO/2.pio"},
         HWFS_ERROR_NO_SUCH_FILE, {2, 44, 45, 46, 47, 48, 49, 50}, "entries 3-5 are lost"},
        {"a damaged root entry", [](Bytes& i) { SetEntryBytes(i, 0, 0, {2}); }, {}, 0, {1}, "root entry restored"},
    };
    const Bytes base = BaseImage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = base;
        c.damage(image);
        // The store works on a copy, and image stays as the reference for the comparison below.
        Fs f(image);
        CaptureStdout log;
        int mounted = f.Mount();
        std::string text = log.Stop();
        ASSERT_EQ(mounted, 0);
        for (const auto& [path, bytes] : kBaseRecords) {
            bool lost = std::find_if(c.lost.begin(), c.lost.end(),
                                     [&](const char* p) { return strcmp(p, path) == 0; }) != c.lost.end();
            uint64_t reads = f.store.reads;
            Got g = Get(f.get(), path);
            // Limits the block reads for each record, so a looped chain cannot keep the reader
            // going round.
            EXPECT_LT(f.store.reads - reads, 50u) << path;
            if (lost) {
                EXPECT_EQ(g.error, c.error) << path;
            } else {
                EXPECT_EQ(g.error, 0) << path;
                EXPECT_EQ(g.bytes, bytes) << path;
            }
        }
        for (uint32_t b = 0; b < 512; b++)
            if (c.changed.count(b) == 0) {
                EXPECT_EQ(f.store.BlockBytes(b), Bytes(image.begin() + b * 64, image.begin() + b * 64 + 64)) << b;
            }

        // Every lost record can be written again; nothing else changes.
        Bytes before = f.store.bytes;
        for (const char* path : c.lost) {
            // 100 bytes need two blocks, so a wrongly kept chain or free mark would make the new
            // file collide with an old one.
            ASSERT_TRUE(Put(f.get(), path, Record(9, 100))) << path;
            EXPECT_EQ(Get(f.get(), path).bytes, Record(9, 100)) << path;
        }
        // 5 and 20 are table blocks that bad links pointed to, and 44 and 45 belong to 0.pio. The
        // damaged table block is left out because there 0.pio is itself lost and its blocks may be
        // used again.
        for (uint32_t b : {5u, 20u, 44u, 45u})
            if (strcmp(c.what, "a damaged table block") != 0) {
                EXPECT_EQ(f.store.BlockBytes(b), Bytes(before.begin() + b * 64, before.begin() + b * 64 + 64)) << b;
            }
        for (const auto& [path, bytes] : kBaseRecords)
            if (std::find_if(c.lost.begin(), c.lost.end(), [&](const char* p) { return strcmp(p, path) == 0; }) ==
                c.lost.end()) {
                EXPECT_EQ(Get(f.get(), path).bytes, bytes) << path;
            }
        // Mounting once more proves that the repaired state is in the store and not just in
        // memory.
        ASSERT_EQ(f.Mount(), 0);
        for (const char* path : c.lost) {
            EXPECT_EQ(Get(f.get(), path).bytes, Record(9, 100)) << path;
        }
        if (c.logged != nullptr) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        }
    }
}

// Runs each call with each bad handle. -1 and 16 lie just outside the 16 slots; 3 is a valid slot
// with nothing open in it and gives a different error.
TEST(HWFSTest, BadHandlesAreRefused)
{
    Fs f;
    ASSERT_EQ(f.Mount(), 0);
    uint8_t b = 0;
    struct Op {
        const char* name;
        std::function<bool(HWFS*, int)> fails;  // true when it gave -1 / NULL
    };
    const Op ops[] = {
        {"Read", [&](HWFS* fs, int h) { return HWFS_Read(fs, h, &b, 1) == -1; }},
        {"Write", [&](HWFS* fs, int h) { return HWFS_Write(fs, h, &b, 1) == -1; }},
        {"Fill", [](HWFS* fs, int h) { return HWFS_Fill(fs, h, 0, 1) == -1; }},
        {"Seek", [](HWFS* fs, int h) { return HWFS_Seek(fs, h, 0) == -1; }},
        {"Close", [](HWFS* fs, int h) { return HWFS_Close(fs, h) == -1; }},
        {"Delete", [](HWFS* fs, int h) { return HWFS_Delete(fs, h) == -1; }},
        {"GetSize", [](HWFS* fs, int h) { return HWFS_GetSize(fs, h) == -1; }},
        {"GetOffset", [](HWFS* fs, int h) { return HWFS_GetOffset(fs, h) == -1; }},
        {"GetStartBlock", [](HWFS* fs, int h) { return HWFS_GetStartBlock(fs, h) == -1; }},
        {"GetName", [](HWFS* fs, int h) { return HWFS_GetName(fs, h) == nullptr; }},
        {"GetPath", [](HWFS* fs, int h) { return HWFS_GetPath(fs, h) == nullptr; }},
        {"GetParentPath", [](HWFS* fs, int h) { return HWFS_GetParentPath(fs, h) == nullptr; }},
        {"IsRoot", [](HWFS* fs, int h) { return HWFS_IsRoot(fs, h) == -1; }},
    };
    struct Handle {
        int h;
        int error;
    };
    const Handle handles[] = {{-1, HWFS_ERROR_INDEX_OUT_OF_RANGE},
                              {16, HWFS_ERROR_INDEX_OUT_OF_RANGE},
                              {-100000, HWFS_ERROR_INDEX_OUT_OF_RANGE},
                              {3, HWFS_ERROR_INVALID_OPERATION}};
    for (const Op& op : ops)
        for (const Handle& h : handles) {
            // Cleared so that the error of the call before cannot satisfy the check.
            errno = 0;
            EXPECT_TRUE(op.fails(f.get(), h.h)) << op.name << " " << h.h;
            EXPECT_EQ(errno, h.error) << op.name << " " << h.h;
        }
    EXPECT_EQ(HWFS_GetPathFromTableIndex(f.get(), -1), nullptr);
    EXPECT_EQ(HWFS_GetPathFromTableIndex(f.get(), HWFS_ENTRIES), nullptr);
    EXPECT_EQ(errno, HWFS_ERROR_INDEX_OUT_OF_RANGE);
}

// A file without data has first block 0, which is also the number of the start block. An append
// must take a data block before it writes, or it would overwrite block 0.
TEST(HWFSTest, AppendToAMissingFileLeavesTheStartBlockAlone)
{
    Fs f;
    ASSERT_EQ(f.Mount(), 0);
    Bytes start = f.store.BlockBytes(0);
    int h = HWFS_Open(f.get(), "/log", "a");
    ASSERT_GE(h, 0);
    EXPECT_GE(HWFS_GetStartBlock(f.get(), h), 43);
    ASSERT_EQ(HWFS_Write(f.get(), h, "hello", 5), 0);
    ASSERT_EQ(HWFS_Close(f.get(), h), 0);
    EXPECT_EQ(f.store.BlockBytes(0), start);
    ASSERT_EQ(f.Mount(), 0);
    EXPECT_EQ(Get(f.get(), "/log").bytes, Bytes({'h', 'e', 'l', 'l', 'o'}));
    // An entry made without blocks gets them on its first append.
    ASSERT_GE(HWFS_Make(f.get(), 0, "empty", 0), 0);
    h = HWFS_Open(f.get(), "/empty", "a");
    ASSERT_EQ(HWFS_Write(f.get(), h, "x", 1), 0);
    ASSERT_EQ(HWFS_Close(f.get(), h), 0);
    EXPECT_EQ(f.store.BlockBytes(0), start);
    EXPECT_EQ(Get(f.get(), "/empty").bytes, Bytes({'x'}));
}

TEST(HWFSTest, PathsBeyondTheTextBufferFailWhole)
{
    Fs f;
    ASSERT_EQ(f.Mount(), 0);
    std::string path;
    int depth = 0;
    // Each level adds 9 characters, so the loop stops at 28 levels and 252 characters; a 29th
    // would make 261. As each directory takes the next entry, depth is also the index of the
    // deepest one.
    while (path.size() + 9 <= 256) {
        path += "/abcdefgh";
        depth++;
    }
    ASSERT_EQ(HWFS_MakeDir(f.get(), path.c_str()), 0);
    EXPECT_STREQ(HWFS_GetPathFromTableIndex(f.get(), depth), path.c_str());
    // The directory itself can be made. What fails is putting its path into text, and that gives
    // null rather than a shortened path.
    ASSERT_EQ(HWFS_MakeDir(f.get(), (path + "/abcdefgh").c_str()), 0);
    EXPECT_EQ(HWFS_GetPathFromTableIndex(f.get(), depth + 1), nullptr);
    EXPECT_EQ(errno, HWFS_ERROR_NAME_TOO_LONG);
    // A parent loop in a damaged table ends at the table's size.
    f->table[5].parent = 6;
    f->table[6].parent = 5;
    EXPECT_EQ(HWFS_GetPathFromTableIndex(f.get(), 5), nullptr);
}

TEST(HWFSTest, DeleteKeepsTheRootAndDirectoriesWithChildren)
{
    Fs f;
    ASSERT_EQ(f.Mount(), 0);
    ASSERT_EQ(HWFS_MakeDir(f.get(), "/PIO/sub"), 0);
    ASSERT_TRUE(Put(f.get(), "/PIO/1.pio", Record(1, 80)));
    uint32_t free = HardwareMemory_CountFreeBlocks(&f.memory);
    struct Case {
        const char* path;
        const char* mode;
        int result;
    };
    // The order matters: /PIO is refused while it has children, and goes once the file and sub are
    // deleted. A handle opened for reading may not delete.
    const Case cases[] = {
        {"/", "d", -1},          {"/PIO", "d", -1},    {"/PIO/1.pio", "r", -1},
        {"/PIO/1.pio", "a", 0},  {"/PIO/sub", "d", 0}, {"/PIO", "d", 0},
    };
    for (const Case& c : cases) {
        int h = HWFS_Open(f.get(), c.path, c.mode);
        ASSERT_GE(h, 0) << c.path;
        EXPECT_EQ(HWFS_Delete(f.get(), h), c.result) << c.path << " " << c.mode;
        // A refused delete leaves the handle open, so it is closed here. After a successful one
        // there is no handle left to close.
        if (c.result != 0) {
            EXPECT_EQ(errno, HWFS_ERROR_INVALID_OPERATION);
            HWFS_Close(f.get(), h);
        }
    }
    // The 80-byte file gives back its two blocks; the directories had none.
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&f.memory), free + 2);
    ASSERT_EQ(f.Mount(), 0);
    EXPECT_EQ(HWFS_TableFindPath(f.get(), 0, "/PIO", 0, 1), -1);
    EXPECT_EQ(f->table[0].kind, HWFS_KIND_DIRECTORY);
    for (int i = 1; i < HWFS_ENTRIES; i++) {
        EXPECT_EQ(f->table[i].kind, HWFS_KIND_FREE) << i;
    }
}

// The codes travel in errno, so values of the operating system such as EOVERFLOW can arrive here
// and must get a text as well.
TEST(HWFSTest, ErrorTexts)
{
    struct Case {
        int error;
        const char* text;
    };
    const Case cases[] = {{0, "OK"},
                          {3, "No such file or directory"},
                          {11, "IO read error"},
                          {16, "Invalid block type"},
                          {21, "Index out of range"},
                          {22, "Unknown HWFS error"},
                          {-1, "Unknown HWFS error"},
                          {EOVERFLOW, "Unknown HWFS error"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(HWFS_Error_String(c.error), c.text) << c.error;
    }
}

// Compares the whole store, so the rewritten files have to end in the same blocks and entries,
// with no leftover in a free block.
TEST(HWFSTest, AnUnchangedRewriteStaysInItsBlocks)
{
    Fs f(BaseImage());
    ASSERT_EQ(f.Mount(), 0);
    Bytes before = f.store.bytes;
    for (const auto& [path, bytes] : kBaseRecords)
        ASSERT_TRUE(Put(f.get(), path, bytes));
    EXPECT_EQ(f.store.bytes, before);
}

// A power cut at every store write of an update: the next mount works,
// the other records read back, the touched one is whole old, whole new or
// empty, and finishing the update gives the very image of an uncut one.
TEST(HWFSTest, PowerCutAtEveryStoreWrite)
{
    struct Op {
        const char* what;
        const char* path;
        Bytes oldBytes;  // empty: absent
        Bytes newBytes;  // empty: absent
        std::function<void(HWFS*)> run;
    };
    // 32 + 90 = 122 bytes, so the append grows device from one block to three.
    Bytes grown = Record(1, 32);
    Bytes more = Record(7, 90);
    grown.insert(grown.end(), more.begin(), more.end());
    const Op ops[] = {
        {"rewrite", "/PIO/1.pio", Record(3, 80), Record(8, 150),
         [](HWFS* fs) { Put(fs, "/PIO/1.pio", Record(8, 150)); }},
        {"create", "/PIO/3.pio", {}, Record(5, 80), [](HWFS* fs) { Put(fs, "/PIO/3.pio", Record(5, 80)); }},
        {"append", "/device", Record(1, 32), grown,
         [more](HWFS* fs) {
             int h = HWFS_Open(fs, "/device", "a");
             if (h >= 0) {
                 HWFS_Write(fs, h, more.data(), (uint32_t)more.size());
                 HWFS_Close(fs, h);
             }
         }},
        {"delete", "/PIO/2.pio", Record(4, 150), {},
         [](HWFS* fs) {
             // Opened with "a", because a read handle may not delete and "w" would open the file
             // for rewriting.
             int h = HWFS_Open(fs, "/PIO/2.pio", "a");
             if (h >= 0 && HWFS_Delete(fs, h) != 0)
                 HWFS_Close(fs, h);
         }},
    };
    const Bytes base = BaseImage();
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        Fs healthy(base);
        ASSERT_EQ(healthy.Mount(), 0);
        // Counted after the mount, so total covers the update alone. Its finished store is the
        // image that each interrupted run must reach in the end.
        uint64_t first = healthy.store.writes;
        op.run(healthy.get());
        uint64_t total = healthy.store.writes - first;
        ASSERT_GT(total, 0u);
        const Bytes want = healthy.store.bytes;

        // Both ends are included: cutting at 0 loses the whole update, and cutting at total lets
        // it finish.
        for (uint64_t k = 0; k <= total; k++) {
            SCOPED_TRACE("cut at write " + std::to_string(k));
            Fs cut(base);
            ASSERT_EQ(cut.Mount(), 0);
            // Set relative to the writes so far, so that the cut falls within the update. The
            // results of the calls in run are ignored, as they are expected to fail.
            cut.store.failFrom = (int64_t)(cut.store.writes + k);
            op.run(cut.get());

            // A new file system on the bytes that reached the store, with nothing kept from
            // memory, as after losing power.
            Fs after(cut.store.bytes);
            ASSERT_EQ(after.Mount(), 0);
            for (const auto& [path, bytes] : kBaseRecords)
                if (strcmp(path, op.path) != 0) {
                    EXPECT_EQ(Get(after.get(), path).bytes, bytes) << path;
                }
            Got g = Get(after.get(), op.path);
            // A missing file and an empty one both count: an update may be cut after the old
            // content is gone and before the new size is stored.
            bool absent = g.error == HWFS_ERROR_NO_SUCH_FILE || (g.error == 0 && g.bytes.empty());
            bool isOld = g.error == 0 && !op.oldBytes.empty() && g.bytes == op.oldBytes;
            bool isNew = g.error == 0 && !op.newBytes.empty() && g.bytes == op.newBytes;
            EXPECT_TRUE(absent || isOld || isNew) << "error " << g.error << ", " << g.bytes.size() << " bytes";

            // Finishing the update lands on the uncut image, blocks and all.
            if (!isNew && !(absent && op.newBytes.empty())) {
                // If device came back empty, appending again would give just the 90 new bytes, so
                // the full 122 are written instead. With the old 32 bytes in place the append can
                // be repeated.
                if (strcmp(op.what, "append") == 0 && !isOld)
                    Put(after.get(), op.path, op.newBytes);
                else
                    op.run(after.get());
            }
            EXPECT_EQ(after.store.bytes, want);
        }
    }
}

TEST(HWFSTest, StoreFileReopensAndShortFilesMount)
{
    TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    // Opens the file, mounts it, runs the body and closes both again. Each call therefore sees
    // just what the one before left on disk.
    auto mountFile = [](const char* path, const std::function<void(HWFS*)>& body) {
        FileEEPROM store;
        ASSERT_GE(FileEEPROM_Initialize(&store, path), 0);
        HardwareMemory memory;
        HardwareMemory_Initialize(&memory, &store, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
        HardwareMemory_SetSync(&memory, _FileEEPROM_Sync);
        HWFS fs;
        ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
        body(&fs);
        // The file system goes before the store it writes through.
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&store);
    };
    mountFile("hardware.dat", [](HWFS* fs) {
        ASSERT_EQ(HWFS_MakeDir(fs, "/PIO"), 0);
        ASSERT_TRUE(Put(fs, "device", Record(1, 32)));
        ASSERT_TRUE(Put(fs, "/PIO/0.pio", Record(2, 80)));
    });
    FILE* f = fopen("hardware.dat", "rbe");
    ASSERT_NE(f, nullptr);
    fseek(f, 0, SEEK_END);
    // 512 blocks of 64 bytes: the file has its full length although few blocks hold data.
    EXPECT_EQ(ftell(f), 32768);
    fclose(f);
    mountFile("hardware.dat", [](HWFS* fs) {
        EXPECT_EQ(Get(fs, "/device").bytes, Record(1, 32));
        EXPECT_EQ(Get(fs, "/PIO/0.pio").bytes, Record(2, 80));
    });

    // A file cut short after the table: the table still mounts, the cut
    // data reads as free blocks, new records go where the old ones were.
    ASSERT_EQ(truncate("hardware.dat", 43 * 64 + 10), 0);
    mountFile("hardware.dat", [](HWFS* fs) {
        // The cut kept blocks 0 to 42 and ten bytes of block 43. The entry for device is still
        // there but its data is not, so the test asks for some error without naming it.
        EXPECT_NE(Get(fs, "/device").error, 0);
        ASSERT_TRUE(Put(fs, "device", Record(3, 32)));
        EXPECT_EQ(Get(fs, "/device").bytes, Record(3, 32));
    });
    // Cut inside the start block, and empty: formatted.
    for (off_t size : {10, 0}) {
        ASSERT_EQ(truncate("hardware.dat", size), 0);
        mountFile("hardware.dat", [](HWFS* fs) {
            // With the start block gone the table is not believed, and the record is missing
            // rather than unreadable.
            EXPECT_EQ(Get(fs, "/device").error, HWFS_ERROR_NO_SUCH_FILE);
            EXPECT_EQ(fs->table[0].kind, HWFS_KIND_DIRECTORY);
            ASSERT_TRUE(Put(fs, "device", Record(4, 32)));
        });
    }
    // Reads what the last round wrote, so a store grown from an empty file also survives being
    // reopened.
    mountFile("hardware.dat", [](HWFS* fs) { EXPECT_EQ(Get(fs, "/device").bytes, Record(4, 32)); });
}

TEST(HWFSTest, StoresTooSmallForTheTableDoNotMount)
{
    // 42 blocks are one short of the 43 that start and table need.
    for (size_t size : {size_t(0), size_t(64), size_t(42 * 64)}) {
        Fs f(size);
        EXPECT_EQ(f.Mount(), -1) << size;
    }
    // A valid start block does not make a one-block store mountable.
    Fs one(BaseImage());
    // Cut after construction, which leaves the valid start block and nothing of the table.
    one.store.bytes.resize(64);
    EXPECT_EQ(one.Mount(), -1);
    EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);

    Fs f(43 * 64); // the table and no data block
    ASSERT_EQ(f.Mount(), 0);
    // The mount succeeds with no block to give out. Opening for "w" already needs a first block,
    // so it fails before any write.
    EXPECT_EQ(HWFS_Open(f.get(), "x", "w"), -1);
    EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);
}

} // namespace
