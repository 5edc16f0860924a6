#pragma once
#include <cstddef>

// The unit's one source of secret random bytes: salts, IVs, passphrases,
// session keys and the seed of the key generator all come from here, never
// from foundation/Random.h.

// Fills length bytes from arc4random_buf (libbsd; the kernel's generator
// behind a ChaCha20 stream). NULL with length 0 does nothing. Always 0.
int s_read_KVD_ChosenRandomFunc(void* buffer, size_t length);

// libtommath's random source (Miller-Rabin bases while making primes):
// forwards to s_read_KVD_ChosenRandomFunc. 0. The library's own internal
// symbol of that name can not be replaced, so this one is installed with
// mp_rand_source by KVD_Random_InstallMathSource.
int s_mp_rand_platform(void* buffer, size_t length);
// Makes libtommath draw its random digits through s_mp_rand_platform.
// Idempotent; called by KVD_RSA_InitializeLib.
void KVD_Random_InstallMathSource(void);
