#pragma once
#include "foundation/wString.h"
#include "net/MbedTLSCompat.h"
#include "net/Socket.h"

#include <cstdint>

// A TLS client over a non-blocking Socket, driven by Mbed TLS through the
// system's own send and receive callbacks. Connect is a step function; the
// handshake runs inside the first reads and writes. The server is always
// verified against the CA bundle and the host name: there is no way to
// switch that off.

enum {
    TLSCLIENT_STATE_FAILED = -1,
    TLSCLIENT_STATE_NEW = 0,
    TLSCLIENT_STATE_WAITING = 1, // for the resolver or the connection
    TLSCLIENT_STATE_READY = 3,
    TLSCLIENT_STATE_DISCONNECTED = 4,
};

constexpr size_t TLSCLIENT_CA_PATH_MAX = 255;

struct TLSClient {
    wString host;
    uint16_t port;
    int state; // TLSCLIENT_STATE_
    char caBundle[TLSCLIENT_CA_PATH_MAX + 1];
    Socket* socket; // owned
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ca;
    uint8_t seeded;
    uint8_t caLoaded;
    uint8_t initialized; // the library objects are initialised (and must be freed)
};

// Host, port, state 0, no CA path, library objects initialised: 0, -1 the
// host string could not be made.
int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port);
// Zero-filled allocation and initialise: 0, -1 on any failure.
int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out);
// Stores the CA bundle path: 0, -1 NULL or longer than 255 characters.
int TLSClient_SetCABundle(TLSClient* client, const char* path);
// Step: 0 ready (the handshake follows in reads and writes), 2 in progress,
// 3 failed (state -1: not retried; its user disposes it).
int TLSClient_Connect(TLSClient* client, uint64_t now);
// Bytes, 0 for "again", or the library's negative code; a peer's close
// reads as MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY or, without close-notify, as
// MBEDTLS_ERR_SSL_CONN_EOF. -1 without a connection.
int TLSClient_Read(TLSClient* client, void* buffer, size_t size);
int TLSClient_Write(TLSClient* client, const void* data, size_t length);
// The certificate check's failure as text ("" when it passed or did not run).
void TLSClient_VerifyReason(const TLSClient* client, char* text, size_t size);
int TLSClient_Disconnect(TLSClient* client); // close-notify, frees the socket, state 4; gives 1
void TLSClient_Dispose(TLSClient* client);   // also frees the library objects and the host; zeroes the record
void TLSClient_DisposePtr(TLSClient** client);
