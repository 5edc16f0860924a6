#pragma once

// The one-per-process set-up of LibTomCrypt for the unit's cryptography:
// libtommath as big-number provider (drawing its random digits from
// KVD_Random), the Yarrow generator seeded from arc4random_buf, and the
// SHA-1 hash registered. The state is made once and never released.
//
// Every ComKey_Initialize and key-file constructor calls it first; the AES
// wrapper and the signatures register the further algorithms they use.

// 0 ready (also when done before); -1 the generator did not register or
// start; -2 the hash did not register. A failed set-up is tried again by
// the next call. Logs "KVD_RSA_InitializeLib" on the attempt that sets up.
int KVD_RSA_InitializeLib(void);

// The shared generator and hash indexes are declared in KVD_TomCrypt.h
// (LibTomCrypt types), for the modules of this folder only.
