/*
 * Runs a polled TLS listener that shares one configuration, certificate and key among its
 * connections. A certificate must be loaded before listening, which builds the configuration and
 * then binds. Each work step accepts at most one socket, wraps it in a session, tries a first
 * handshake step and offers the connection to the callback. The handshake may still be unfinished
 * then, so connection reads and writes continue it. Sessions point into the server's
 * configuration, so connections have to be disposed before the server.
 */
#include "net/TLSServer.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SocketOwner.h"

#include <cstring>

static constexpr int kInternalError = -0x6C00; // MBEDTLS_ERR_SSL_INTERNAL_ERROR in both lines

// The context is the Socket itself, not the connection. A full send buffer (0) asks the library to
// call again, while a negative result is turned into a fatal error.
static int tlsserver_bio_send(void* context, const unsigned char* data, size_t length)
{
    Socket* socket = (Socket*)context;
    int n = Socket_Write(socket, data, length);
    if (n > 0)
        return n;
    return n == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : kInternalError;
}

static int tlsserver_bio_recv(void* context, unsigned char* buffer, size_t size)
{
    Socket* socket = (Socket*)context;
    int n = Socket_Read(socket, buffer, size);
    if (n > 0)
        return n;
    // Only peerClosed separates "no data yet" from the end of the stream; both arrive as 0.
    if (n == 0)
        // A client that has gone ends the connection instead of waiting.
        return socket->peerClosed ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
    return kInternalError;
}

int TLSServer_Initialize(TLSServer* server, int reuse, void* user)
{
    memset(server, 0, sizeof(*server));
    // Set before anything can fail, because TLSServer_Dispose would otherwise close descriptor 0.
    server->fd = -1;
    server->user = user;
    mbedtls_ssl_config_init(&server->config);
    mbedtls_ctr_drbg_init(&server->drbg);
    mbedtls_entropy_init(&server->entropy);
    mbedtls_x509_crt_init(&server->certificate);
    mbedtls_pk_init(&server->key);
    // Set before the listener is opened, so that the failure path below frees the objects just
    // initialised.
    server->initialized = 1;
    server->fd = SocketOwner_OpenListener(reuse);
    if (server->fd < 0) {
        // Releases only the record's contents; the memory belongs to the caller, which is
        // SocketOwner_InitializePtr for allocated servers.
        TLSServer_Dispose(server);
        return -1;
    }
    return 0;
}

int TLSServer_InitializePtr(int reuse, void* user, TLSServer** out)
{
    return SocketOwner_InitializePtr(out, TLSServer_Initialize, reuse, user, "TLSServer_Initialize");
}

// Seeded once; 3.x also needs it before a key is parsed.
static int TLSServer_Seed(TLSServer* server)
{
    // Loading a certificate and listening both call this, in whichever order, and only the first
    // success does the work. After a failure seeded stays 0, so the next call tries again.
    if (server->seeded)
        return 0;
    static const char personal[] = "tlsserver";
    int result = VornTLS_CryptoInit();
    if (result == 0)
        result = mbedtls_ctr_drbg_seed(&server->drbg, mbedtls_entropy_func, &server->entropy,
                                       (const unsigned char*)personal, 9);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_ctr_drbg_seed failed: %d\r\n", result);
        return result;
    }
    server->seeded = 1;
    return 0;
}

int TLSServer_SetCertificate(TLSServer* server, const char* certificateFile, const char* keyFile)
{
    // The result is not checked here: listening calls it again and refuses to start without a
    // seed.
    TLSServer_Seed(server);
    int result = mbedtls_x509_crt_parse_file(&server->certificate, certificateFile);
    // Stricter than a CA bundle: a positive result, meaning some certificates were skipped, is a
    // failure as well.
    if (result != 0) {
        wrintf("TLSServer: mbedtls_x509_crt_parse_file failed: %d\r\n", result);
        return -1;
    }
    // The generator is passed along because the key parser of Mbed TLS 3.x takes a random source.
    result = VornTLS_ParseKeyFile(&server->key, keyFile, &server->drbg);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_pk_parse_keyfile failed: %d\r\n", result);
        return -2;
    }
    // Reached only when both files were parsed, so listening cannot start with a certificate that
    // lacks its key.
    server->certificateLoaded = 1;
    return 0;
}

int TLSServer_SetCertificateData(TLSServer* server, const uint8_t* certificate, size_t certificateLength,
                                 const uint8_t* key, size_t keyLength)
{
    TLSServer_Seed(server);
    // The library takes DER or PEM here; for PEM the length has to include the terminating zero
    // byte. The same holds for the key below.
    int result = mbedtls_x509_crt_parse(&server->certificate, certificate, certificateLength);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_x509_crt_parse failed: %d\r\n", result);
        return -1;
    }
    result = VornTLS_ParseKey(&server->key, key, keyLength, &server->drbg);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_pk_parse_key failed: %d\r\n", result);
        return -2;
    }
    server->certificateLoaded = 1;
    return 0;
}

int TLSServer_Listen(TLSServer* server, uint16_t port, TLSServer_Callback callback)
{
    return TLSServer_ListenOn(server, INADDR_ANY, port, callback);
}

int TLSServer_ListenOn(TLSServer* server, uint32_t address, uint16_t port, TLSServer_Callback callback)
{
    wrintf("TLSServer_Listen(%u);\r\n", (unsigned)port);
    // The failures before the bind, -1 to -4, leave the listening socket open, so a caller can
    // correct the cause, such as a missing certificate, and listen again on the same record.
    if (TLSServer_Seed(server) != 0)
        return -1;
    if (!server->certificateLoaded) {
        wrintf("TLSServer: certificate not loaded\r\n");
        return -2;
    }
    // Starts from an empty configuration on every attempt, since conf_own_cert adds to a list and
    // a repeated call would otherwise pile up entries.
    mbedtls_ssl_config_free(&server->config);
    mbedtls_ssl_config_init(&server->config);
    // Must precede the settings below, which it would overwrite.
    int result = mbedtls_ssl_config_defaults(&server->config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_ssl_config_defaults failed: %d\r\n", result);
        return -3;
    }
    mbedtls_ssl_conf_rng(&server->config, mbedtls_ctr_drbg_random, &server->drbg);
    VornTLS_SetMinimumTLS12(&server->config);
    mbedtls_ssl_conf_authmode(&server->config, MBEDTLS_SSL_VERIFY_NONE); // no client certificate is asked for
    // Stores pointers, not copies: certificate and key must stay in place as long as the
    // configuration is used.
    result = mbedtls_ssl_conf_own_cert(&server->config, &server->certificate, &server->key);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_ssl_conf_own_cert failed: %d\r\n", result);
        return -4;
    }
    int listening = SocketOwner_Listen(server->fd, address, port, &server->address);
    if (listening != 0) {
        TLSServer_Disconnect(server);
        // Moves the bind and listen failures clear of the codes used above: -1 becomes -5 and -2
        // becomes -6. By then the listener is closed, so a later attempt on this record ends in
        // -5.
        return listening == -1 ? -5 : -6;
    }
    // Holds the kernel's choice when port 0 was asked; address keeps the 0.
    server->port = Socket_LocalPort(server->fd);
    server->callback = callback;
    return 0;
}

// One handshake step: 0 done (or done before), 2 again, -1 failed.
static int TLSServer_Connection_Handshake(TLSServer_Connection* connection)
{
    // Lets reads and writes call this every time at no cost once the handshake is over.
    if (connection->handshakeDone)
        return 0;
    int result = mbedtls_ssl_handshake(&connection->ssl);
    if (result == 0) {
        connection->handshakeDone = 1;
        return 0;
    }
    // The messages still to come need another call; the session remembers how far it got.
    if (VornTLS_IsAgain(result))
        return 2;
    wrintf("TLSServer: mbedtls_ssl_handshake failed: %d\r\n", result);
    return -1;
}

void TLSServer_Work(TLSServer* server)
{
    if (server == NULL || server->fd < 0)
        return;
    Socket* socket = SocketOwner_Accept(server->fd, "TLSServer ");
    if (socket == NULL)
        return;
    TLSServer_Connection* connection = (TLSServer_Connection*)WAllocator_Calloc(sizeof(TLSServer_Connection));
    // No connection owns the socket yet, so it is freed directly.
    if (connection == NULL) {
        Socket_DisposePtr(&socket);
        return;
    }
    // From here the connection owns the socket, and disposing the connection releases both.
    connection->socket = socket;
    mbedtls_ssl_init(&connection->ssl);
    // The session keeps a pointer to the server's configuration rather than a copy.
    int result = mbedtls_ssl_setup(&connection->ssl, &server->config);
    if (result != 0) {
        wrintf("TLSServer: mbedtls_ssl_setup failed: %d\r\n", result);
        TLSServer_Connection_DisposePtr(&connection);
        return;
    }
    mbedtls_ssl_set_bio(&connection->ssl, socket, tlsserver_bio_send, tlsserver_bio_recv, NULL);
    // Only a definite failure drops the connection. A new client's first message has often not
    // arrived yet, which gives 2, and the connection still goes to the callback.
    if (TLSServer_Connection_Handshake(connection) < 0) {
        TLSServer_Connection_DisposePtr(&connection);
        return;
    }
    // The callback gives 0 to keep the connection and must then dispose it later. Any other value,
    // or no callback, disposes it now.
    int kept = server->callback != NULL ? server->callback(connection, server->user) : 1;
    if (kept != 0)
        TLSServer_Connection_DisposePtr(&connection);
}

int TLSServer_Connection_Read(TLSServer_Connection* connection, void* buffer, size_t size)
{
    if (connection == NULL || connection->socket == NULL)
        return -1;
    int step = TLSServer_Connection_Handshake(connection);
    // An unfinished handshake looks like "no data yet" to the caller, who simply polls again; a
    // failed one gives -1.
    if (step != 0)
        return step < 0 ? -1 : 0;
    int n = mbedtls_ssl_read(&connection->ssl, (unsigned char*)buffer, size);
    return VornTLS_IsAgain(n) ? 0 : n;
}

int TLSServer_Connection_Write(TLSServer_Connection* connection, const void* data, size_t length)
{
    if (connection == NULL || connection->socket == NULL)
        return -1;
    // A server that speaks first moves its handshake on here too.
    int step = TLSServer_Connection_Handshake(connection);
    if (step != 0)
        return step < 0 ? -1 : 0;
    // Can accept less than length. After a 0 from here the library expects the same data and
    // length again, because a record may be partly sent.
    int n = mbedtls_ssl_write(&connection->ssl, (const unsigned char*)data, length);
    return VornTLS_IsAgain(n) ? 0 : n;
}

void TLSServer_Connection_Disconnect(TLSServer_Connection* connection)
{
    if (connection == NULL)
        return;
    // Without a finished handshake the alert is skipped. It has to go before the socket is freed,
    // since the send callback uses that socket.
    if (connection->socket != NULL && connection->handshakeDone)
        mbedtls_ssl_close_notify(&connection->ssl);
    Socket_DisposePtr(&connection->socket);
}

void TLSServer_Connection_Dispose(TLSServer_Connection* connection)
{
    if (connection == NULL)
        return;
    // The alert needs a live session, so this comes before mbedtls_ssl_free.
    TLSServer_Connection_Disconnect(connection);
    mbedtls_ssl_free(&connection->ssl);
}

void TLSServer_Connection_DisposePtr(TLSServer_Connection** connection)
{
    SocketOwner_DisposePtr(connection, TLSServer_Connection_Dispose);
}

void TLSServer_Disconnect(TLSServer* server)
{
    // Stops new connections only; those already handed out go on using the configuration, which
    // stays until TLSServer_Dispose.
    if (server != NULL)
        SocketOwner_CloseListener(&server->fd);
}

void TLSServer_Dispose(TLSServer* server)
{
    if (server == NULL)
        return;
    TLSServer_Disconnect(server);
    if (server->initialized) {
        mbedtls_ssl_config_free(&server->config);
        mbedtls_ctr_drbg_free(&server->drbg);
        mbedtls_entropy_free(&server->entropy);
        mbedtls_x509_crt_free(&server->certificate);
        mbedtls_pk_free(&server->key);
        // Makes a second dispose harmless, for example after a failed initialise that has already
        // cleaned up.
        server->initialized = 0;
    }
}

void TLSServer_DisposePtr(TLSServer** server)
{
    SocketOwner_DisposePtr(server, TLSServer_Dispose);
}
