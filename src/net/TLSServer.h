#pragma once
#include "net/MbedTLSCompat.h"
#include "net/Socket.h"

#include <cstdint>
#include <netinet/in.h>

// A listening TLS server that accepts at most one connection per work step,
// starts its handshake and hands it to the callback. The callback gives 0
// when it has taken the connection over (it disposes it later with
// TLSServer_Connection_DisposePtr); any other value makes the server close
// it at once. No client certificate is asked for.

struct TLSServer_Connection {
    Socket* socket; // owned
    mbedtls_ssl_context ssl;
    uint8_t handshakeDone;
};

typedef int (*TLSServer_Callback)(TLSServer_Connection* connection, void* user);

struct TLSServer {
    int fd;                     // listening descriptor; -1 none
    struct sockaddr_in address; // listening address
    uint16_t port;              // the bound port (the kernel's pick when 0 was asked)
    void* user;
    TLSServer_Callback callback;
    mbedtls_ssl_config config;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt certificate;
    mbedtls_pk_context key;
    uint8_t seeded;
    uint8_t certificateLoaded;
    uint8_t initialized; // the library objects are initialised (and must be freed)
};

// As TCPServer_Initialize, plus the library objects: 0, -1 no socket.
int TLSServer_Initialize(TLSServer* server, int reuse, void* user);
// 0 ok; -1 no memory; -2 initialising failed (logged).
int TLSServer_InitializePtr(int reuse, void* user, TLSServer** out);
// Own certificate (chain) and key without password, from files: 0; -1 the
// certificate, -2 the key did not parse (logged with the library's code).
int TLSServer_SetCertificate(TLSServer* server, const char* certificateFile, const char* keyFile);
// The same from memory (PEM texts include their terminating NUL in the length).
int TLSServer_SetCertificateData(TLSServer* server, const uint8_t* certificate, size_t certificateLength,
                                 const uint8_t* key, size_t keyLength);
// Any local address: 0; -1 seeding failed, -2 no certificate, -3 config
// defaults, -4 own certificate, -5 bind, -6 listen (the socket is closed on
// -5 and -6).
int TLSServer_Listen(TLSServer* server, uint16_t port, TLSServer_Callback callback);
// The same on one IPv4 address (host order); port 0 lets the kernel pick.
int TLSServer_ListenOn(TLSServer* server, uint32_t address, uint16_t port, TLSServer_Callback callback);
void TLSServer_Work(TLSServer* server); // accepts at most one connection

// Until the handshake is done one handshake step comes first (again: 0,
// failure: -1). Then bytes, 0 for "again", or the library's negative code.
int TLSServer_Connection_Read(TLSServer_Connection* connection, void* buffer, size_t size);
// The same for writing; 0 while the handshake is not done.
int TLSServer_Connection_Write(TLSServer_Connection* connection, const void* data, size_t length);
void TLSServer_Connection_Disconnect(TLSServer_Connection* connection); // close-notify, frees the socket
void TLSServer_Connection_Dispose(TLSServer_Connection* connection);    // also frees the SSL context
void TLSServer_Connection_DisposePtr(TLSServer_Connection** connection);

void TLSServer_Disconnect(TLSServer* server); // closes the listening socket
void TLSServer_Dispose(TLSServer* server);    // also frees the library objects
void TLSServer_DisposePtr(TLSServer** server);
