/*
 * Sets up LibTomCrypt's big-number maths, a seeded Yarrow generator and SHA-1 in one static state,
 * then hands out that generator and the two table indexes. The set-up has to return 0 before the
 * getters' results are used.
 */
#include "Libs/Encryption/KVD_RSA.h"

#include "Libs/Encryption/KVD_Random.h"
#include "Libs/Encryption/KVD_TomCrypt.h"
#include "foundation/wrintf.h"

#include <cstring>

namespace {

struct KVD_RSA_State {
    int initialized;
    prng_state prng;
    int prngIndex;
    int sha1Index;
};

KVD_RSA_State s_RSA;

} // namespace

int KVD_RSA_InitializeLib(void)
{
    if (s_RSA.initialized)
        return 0;
    wrintf("KVD_RSA_InitializeLib\r\n");
    ltc_mp = ltm_desc;
    KVD_Random_InstallMathSource();
    // Clears what a failed earlier attempt left behind.
    memset(&s_RSA, 0, sizeof(s_RSA));

    if (register_prng(&yarrow_desc) == -1)
        return -1;
    if (register_hash(&sha1_desc) == -1)
        return -2;
    s_RSA.prngIndex = find_prng("yarrow");
    s_RSA.sha1Index = find_hash("sha1");
    if (s_RSA.prngIndex < 0)
        return -1;
    if (s_RSA.sha1Index < 0)
        return -2;

    unsigned char seed[16];
    s_read_KVD_ChosenRandomFunc(seed, sizeof(seed));
    int result = yarrow_start(&s_RSA.prng);
    if (result == CRYPT_OK)
        result = yarrow_add_entropy(seed, (unsigned long)sizeof(seed), &s_RSA.prng);
    if (result == CRYPT_OK)
        result = yarrow_ready(&s_RSA.prng);
    // Wiped before the result is looked at, so the failure path is covered too.
    zeromem(seed, sizeof(seed));
    if (result != CRYPT_OK) {
        wrintf("KVD_RSA_InitializeLib: yarrow: %i\r\n", result);
        zeromem(&s_RSA.prng, sizeof(s_RSA.prng));
        return -1;
    }
    // Set last, so a return on any earlier error lets the next call try again.
    s_RSA.initialized = 1;
    return 0;
}

prng_state* KVD_RSA_GetPRNG(void)
{
    return &s_RSA.prng;
}

int KVD_RSA_GetPRNGIndex(void)
{
    return s_RSA.prngIndex;
}

int KVD_RSA_GetSHA1Index(void)
{
    return s_RSA.sha1Index;
}
