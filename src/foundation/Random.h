#pragma once
#include <cstddef>
#include <cstdint>

// Small random values for jitter, test data and identifiers that need not
// be secret. Keys, passphrases and session secrets never come from here:
// they use the cryptographic random source.

// min + rand() mod (max - min): the result stays below max; min == max gives
// min. The platform generator is seeded once, from the monotonic clock.
uint8_t getRandomUInt8(uint8_t min, uint8_t max);
uint16_t getRandomUInt16(uint16_t min, uint16_t max);
// min when max == min, 0.0 when max < min, else a value in [min, max).
// Does not seed the generator.
double getRandomFloat(double min, double max);

// n bytes from successive random uuids, bytes 0 to 14 of each. Bytes 6 and
// 8 of a uuid carry its fixed version and variant bits, so every 15-byte
// run holds 6 bits that are not random.
int generateRandom(void* bytes, size_t n); // 0
int Random_Buffer(void* bytes, size_t n);  // each byte the low 8 bits of one rand(); 0
// An 8-byte identifier from generateRandom, never all zeros.
void GenerateUniqueID(uint8_t id[8]);

// The monotonic ms at which the generator was seeded, 0 before (tests).
uint64_t Random_SeededAt(void);
