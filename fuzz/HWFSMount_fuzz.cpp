// A block store image as "hardware.dat" could hold it after any damage: the
// input is the image (cut to whole 64-byte blocks, at most 32768 bytes). It
// is mounted, every file is read, a peripheral record is written under
// "/PIO", and after a second mount the record reads back unless the store
// was full. Every store access stays inside the image, and every operation
// takes a bounded number of block reads.
#include "hardware/HWFS.h"
#include "hardware/HardwareMemory.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Image {
    std::vector<uint8_t> bytes;
    uint64_t reads = 0;
};

int ImageRead(void* context, uint32_t address, void* buffer, uint32_t length)
{
    Image* image = static_cast<Image*>(context);
    Check((uint64_t)address + length <= image->bytes.size());
    image->reads++;
    memcpy(buffer, image->bytes.data() + address, length);
    return 0;
}

int ImageWrite(void* context, uint32_t address, const void* data, uint32_t length)
{
    Image* image = static_cast<Image*>(context);
    Check((uint64_t)address + length <= image->bytes.size());
    memcpy(image->bytes.data() + address, data, length);
    return 0;
}

// One operation's block reads: the mount reads each block a few times, a
// file operation walks one chain; nothing comes near this.
constexpr uint64_t kReadLimit = 20000;

void ReadEveryFile(HWFS* fs, Image* image)
{
    for (int e = 0; e < HWFS_ENTRIES; e++) {
        if (fs->table[e].kind != HWFS_KIND_FILE)
            continue;
        const char* path = HWFS_GetPathFromTableIndex(fs, e);
        if (path == NULL)
            continue;
        char copy[HWFS_PATH_SIZE];
        memcpy(copy, path, strlen(path) + 1);
        uint64_t before = image->reads;
        int h = HWFS_Open(fs, copy, "r");
        if (h < 0)
            continue;
        uint8_t buffer[512];
        int n;
        while ((n = HWFS_Read(fs, h, buffer, sizeof(buffer))) > 0)
            Check(n <= (int)sizeof(buffer));
        Check(HWFS_Close(fs, h) == 0);
        Check(image->reads - before < kReadLimit);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    size_t n = size > 32768 ? 32768 : size - size % 64;
    Image image;
    image.bytes.assign(data, data + n);
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &image, (uint32_t)n, ImageRead, ImageWrite);
    HWFS fs;
    if (HWFS_Initialize(&fs, &memory) != 0) {
        // Only a store too small for the table can fail to be formatted.
        Check(n < 43 * 64);
        return 0;
    }
    Check(image.reads < kReadLimit * 4);
    ReadEveryFile(&fs, &image);

    uint8_t record[80];
    for (size_t i = 0; i < sizeof(record); i++)
        record[i] = (uint8_t)(i * 7 + n);
    bool written = false;
    int h = HWFS_Open(&fs, "/PIO/7.pio", "w");
    if (h >= 0) {
        int w = HWFS_Write(&fs, h, record, sizeof(record));
        int error = errno;
        int c = HWFS_Close(&fs, h);
        written = w == 0 && c == 0;
        if (w != 0)
            Check(error == HWFS_ERROR_OUT_OF_SPACE || error == HWFS_ERROR_INVALID_BLOCK_TYPE ||
                  error == HWFS_ERROR_IO_READ);
    } else {
        int error = errno;
        Check(error == HWFS_ERROR_OUT_OF_SPACE || error == HWFS_ERROR_OUT_OF_TABLE ||
              error == HWFS_ERROR_FILE_OPEN || error == HWFS_ERROR_IO_READ ||
              error == HWFS_ERROR_INVALID_BLOCK_TYPE);
    }
    HWFS_Dispose(&fs);

    Check(HWFS_Initialize(&fs, &memory) == 0);
    ReadEveryFile(&fs, &image);
    if (written) {
        h = HWFS_Open(&fs, "/PIO/7.pio", "r");
        Check(h >= 0);
        uint8_t back[sizeof(record) + 1];
        Check(HWFS_Read(&fs, h, back, sizeof(back)) == (int)sizeof(record));
        Check(memcmp(back, record, sizeof(record)) == 0);
        Check(HWFS_Close(&fs, h) == 0);
    }
    HWFS_Dispose(&fs);
    return 0;
}
