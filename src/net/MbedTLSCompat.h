#pragma once
// The few Mbed TLS calls that differ between the 2.28 line (Debian 12, the
// development machines) and the 3.6 line (the target). Every other call the
// TLS modules make has one form in both; no version test lives elsewhere.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <psa/crypto.h>
#endif

// 3.x seeds its PSA core before any TLS work: 0 ok, -1 failed.
inline int VornTLS_CryptoInit(void)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return psa_crypto_init() == PSA_SUCCESS ? 0 : -1;
#else
    return 0;
#endif
}

// Key parsing takes a random source in 3.x (for blinding); 2.28 has none.
inline int VornTLS_ParseKeyFile(mbedtls_pk_context* key, const char* path, mbedtls_ctr_drbg_context* drbg)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_keyfile(key, path, NULL, mbedtls_ctr_drbg_random, drbg);
#else
    (void)drbg;
    return mbedtls_pk_parse_keyfile(key, path, NULL);
#endif
}

inline int VornTLS_ParseKey(mbedtls_pk_context* key, const unsigned char* bytes, size_t length,
                            mbedtls_ctr_drbg_context* drbg)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_key(key, bytes, length, NULL, 0, mbedtls_ctr_drbg_random, drbg);
#else
    (void)drbg;
    return mbedtls_pk_parse_key(key, bytes, length, NULL, 0);
#endif
}

inline void VornTLS_SetMinimumTLS12(mbedtls_ssl_config* config)
{
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_ssl_conf_min_tls_version(config, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// "Call again later": the want results, and 3.6's report of a TLS 1.3
// session ticket, which carries no application data.
inline bool VornTLS_IsAgain(int result)
{
    if (result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE)
        return true;
#if defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
    if (result == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
        return true;
#endif
    return false;
}
