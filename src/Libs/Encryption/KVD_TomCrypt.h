#pragma once
// LibTomCrypt as this system uses it: libtommath is its big-number provider
// (LTM_DESC makes ltm_desc visible), so KVD_RSA_InitializeLib can set
// ltc_mp = ltm_desc. Included only by the .cpp files of this folder:
// tomcrypt.h brings function-like macros (mp_init, MIN, byte, ...) that must
// not reach the rest of the system, and it clashes with tommath.h.
#ifndef LTM_DESC
#define LTM_DESC
#endif
#include <tomcrypt.h>

// Kept by KVD_RSA.cpp, valid after KVD_RSA_InitializeLib gave 0: the shared
// Yarrow state (owned there, never freed), its index and that of "sha1".
prng_state* KVD_RSA_GetPRNG(void);
int KVD_RSA_GetPRNGIndex(void);
int KVD_RSA_GetSHA1Index(void);
