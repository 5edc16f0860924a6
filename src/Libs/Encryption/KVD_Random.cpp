#include "Libs/Encryption/KVD_Random.h"

// This file includes tommath.h and no LibTomCrypt header: tomcrypt.h
// redefines the mp_ names as macros over its math descriptor.
#include <bsd/stdlib.h>
#include <tommath.h>

int s_read_KVD_ChosenRandomFunc(void* buffer, size_t length)
{
    if (buffer != NULL && length > 0)
        arc4random_buf(buffer, length);
    return 0;
}

int s_mp_rand_platform(void* buffer, size_t length)
{
    return s_read_KVD_ChosenRandomFunc(buffer, length);
}

// mp_rand_source wants libtommath's own result type.
static mp_err KVD_Random_MathSource(void* buffer, size_t length)
{
    return s_mp_rand_platform(buffer, length) == 0 ? MP_OKAY : MP_ERR;
}

void KVD_Random_InstallMathSource(void)
{
    mp_rand_source(KVD_Random_MathSource);
}
