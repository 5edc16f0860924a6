// OfwBuild: makes an I/O board firmware file ".ofw" (tools/OfwImage.h) for
// trying the board updater by hand and in tests.
//
//   OfwBuild OUT.ofw [--model VCIO] [--model-id 3] [--release develop]
//            [--version 7] [--build production] [--size 4096] [--line 255]
//            [--bad digest|hashed-long|hashed-short|count|into-trailer|cut]
//
// The payload is SIZE pseudo-random bytes in lines of at most LINE bytes.
// Prints the file's MD5 as 32 hex digits (the "hash" of a list entry) and
// the trailer's length and check.
#include "OfwImage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: OfwBuild OUT.ofw [--model M] [--model-id N] [--release R] [--version V] "
                        "[--build B] [--size BYTES] [--line N] [--bad KIND]\n");
        return 2;
    }
    std::string out = argv[1];
    OfwImage defaults;
    std::string model = defaults.model, release = defaults.release, build = defaults.build, bad;
    unsigned long modelId = defaults.modelId, version = defaults.version, size = 4096, line = 255;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "--model")
            model = v;
        else if (opt == "--model-id")
            modelId = strtoul(v, nullptr, 10);
        else if (opt == "--release")
            release = v;
        else if (opt == "--version")
            version = strtoul(v, nullptr, 10);
        else if (opt == "--build")
            build = v;
        else if (opt == "--size")
            size = strtoul(v, nullptr, 10);
        else if (opt == "--line")
            line = strtoul(v, nullptr, 10);
        else if (opt == "--bad")
            bad = v;
        else {
            fprintf(stderr, "OfwBuild: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (line == 0 || line > 255 || modelId > 255 || size > 64ul * 1024 * 1024) {
        fprintf(stderr, "OfwBuild: --line 1..255, --model-id 0..255, --size at most 64 MiB\n");
        return 2;
    }
    OfwImage image = OfwImage::Sample(size, line);
    image.model = model;
    image.release = release;
    image.build = build;
    image.modelId = (uint8_t)modelId;
    image.version = (uint32_t)version;
    if (bad == "digest")
        image.wrongDigest = true;
    else if (bad == "hashed-long")
        image.hashedDelta = 1;
    else if (bad == "hashed-short")
        image.hashedDelta = -11;
    else if (bad == "count")
        image.lineCountDelta = 1;
    else if (bad == "into-trailer")
        image.lineIntoTrailer = true;
    else if (bad == "cut")
        image.cut = 4;
    else if (!bad.empty()) {
        fprintf(stderr, "OfwBuild: unknown --bad %s\n", bad.c_str());
        return 2;
    }
    std::vector<uint8_t> bytes = image.Build();
    FILE* f = fopen(out.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror("OfwBuild");
        return 1;
    }
    printf("%s %zu bytes, %zu lines, length %zu, check %u, md5 %s\n", out.c_str(), bytes.size(), image.lines.size(),
           image.Payload().size(), (unsigned)image.Check(), OfwImage::FileHash(bytes).c_str());
    return 0;
}
