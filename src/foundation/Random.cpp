#include "foundation/Random.h"

#include "foundation/SystemTime.h"

#include <cstdlib>
#include <cstring>
#include <uuid/uuid.h>

namespace {

uint64_t s_SeededAt;

void Seed()
{
    if (s_SeededAt != 0)
        return;
    uint64_t now = SystemMonotonicMS(NULL);
    srand((unsigned)(now & 0xFFFFFFFFu));
    // A clock still at 0 must not make every call seed again.
    s_SeededAt = now != 0 ? now : 1;
}

// span may be negative (max < min); % then keeps the sign of rand(), so the
// result is defined and, as before, truncated to the caller's width.
int Draw(int min, int max)
{
    Seed();
    int span = max - min;
    if (span == 0)
        return min;
    return min + rand() % span;
}

} // namespace

uint8_t getRandomUInt8(uint8_t min, uint8_t max) { return (uint8_t)Draw(min, max); }

uint16_t getRandomUInt16(uint16_t min, uint16_t max) { return (uint16_t)Draw(min, max); }

double getRandomFloat(double min, double max)
{
    if (max == min)
        return min;
    if (max < min)
        return 0.0;
    return min + (double)rand() * (1.0 / 2147483648.0) * (max - min);
}

int generateRandom(void* bytes, size_t n)
{
    uint8_t* out = (uint8_t*)bytes;
    while (n > 0) {
        uuid_t u;
        uuid_generate_random(u);
        size_t take = n < 15 ? n : 15;
        memcpy(out, u, take);
        out += take;
        n -= take;
    }
    return 0;
}

int Random_Buffer(void* bytes, size_t n)
{
    uint8_t* out = (uint8_t*)bytes;
    for (size_t i = 0; i < n; i++)
        out[i] = (uint8_t)(rand() & 0xFF);
    return 0;
}

void GenerateUniqueID(uint8_t id[8])
{
    // Random bytes throughout: the monotonic clock's high word is 0 for the
    // first 49 days of uptime, and multiplying bytes by it gives zeros.
    static const uint8_t zero[8] = {0};
    do
        generateRandom(id, 8);
    while (memcmp(id, zero, 8) == 0);
}

uint64_t Random_SeededAt(void) { return s_SeededAt; }
