/*
 * Runs a TLS client over a non-blocking socket by giving Mbed TLS callbacks that read and write
 * through that socket. The connect step seeds the random generator, loads the CA bundle, resolves
 * the host, opens a socket and configures a session, and it may have to be called several times.
 * Reads and writes work only in the ready state, and they also carry the handshake. Seed and CA
 * chain outlive a disconnect, while socket, session and configuration are renewed for each
 * connection.
 */
#include "net/TLSClient.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SocketOwner.h"
#include "net/Vorn_DNSClient.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

static constexpr int kInternalError = -0x6C00; // MBEDTLS_ERR_SSL_INTERNAL_ERROR in both lines

// 1 when the socket has a pending error or its status cannot be read.
static int tlsclient_tcp_connected(const Socket* socket)
{
    int error = Socket_PendingError(socket);
    return error != 0 ? 1 : 0;
}

// Translates Socket_Write for Mbed TLS: a positive count passes through, and 0 becomes WANT_WRITE,
// because the library must be told to call again instead of seeing 0 bytes sent.
static int tlsclient_bio_send(void* context, const unsigned char* data, size_t length)
{
    TLSClient* client = (TLSClient*)context;
    int n = Socket_Write(client->socket, data, length);
    if (n > 0)
        return n;
    if (n == 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    return tlsclient_tcp_connected(client->socket) ? MBEDTLS_ERR_SSL_WANT_WRITE : kInternalError;
}

// Translates Socket_Read for Mbed TLS. A result of 0 has two meanings, and peerClosed tells them
// apart: set, the library gets 0 as end of stream; clear, it gets WANT_READ and tries again later.
static int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t size)
{
    TLSClient* client = (TLSClient*)context;
    int n = Socket_Read(client->socket, buffer, size);
    if (n > 0)
        return n;
    if (n == 0)
        // The peer's end of stream is the end of the connection, not "again".
        return client->socket->peerClosed ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
    return tlsclient_tcp_connected(client->socket) ? MBEDTLS_ERR_SSL_WANT_READ : kInternalError;
}

static void TLSClient_InitObjects(TLSClient* client)
{
    mbedtls_ssl_init(&client->ssl);
    mbedtls_ssl_config_init(&client->config);
    mbedtls_ctr_drbg_init(&client->drbg);
    mbedtls_entropy_init(&client->entropy);
    mbedtls_x509_crt_init(&client->ca);
    // Tells TLSClient_Dispose that the five objects above may be freed.
    client->initialized = 1;
}

int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port)
{
    memset(client, 0, sizeof(*client));
    // Runs before the library objects are set up, so on failure there is nothing of theirs to free
    // and initialized stays 0.
    if (SocketOwner_InitializeHost(&client->host, host) != 0)
        return -1;
    client->port = port;
    client->state = TLSCLIENT_STATE_NEW;
    TLSClient_InitObjects(client);
    return 0;
}

int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out)
{
    *out = NULL;
    TLSClient* client = (TLSClient*)WAllocator_Calloc(sizeof(TLSClient));
    if (client == NULL)
        return -1;
    // Unlike the shared SocketOwner_InitializePtr, this gives -1 for a failed initialise as well
    // as for no memory, and logs neither.
    if (TLSClient_Initialize(client, host, port) != 0) {
        WAllocator_Free(client);
        return -1;
    }
    *out = client;
    return 0;
}

int TLSClient_SetCABundle(TLSClient* client, const char* path)
{
    // The limit leaves room for the terminator: 255 characters plus the zero byte fill the
    // 256-byte array exactly, so snprintf never cuts a path short. The file itself is not opened
    // until TLSClient_Connect, and a path set after the bundle has been loaded is not read.
    if (client == NULL || path == NULL || strlen(path) > TLSCLIENT_CA_PATH_MAX)
        return -1;
    snprintf(client->caBundle, sizeof(client->caBundle), "%s", path);
    return 0;
}

// Sets the lasting failure state and gives the connect step's code 3, so each error branch can
// return it directly.
static int TLSClient_Fail(TLSClient* client)
{
    client->state = TLSCLIENT_STATE_FAILED;
    return 3;
}

int TLSClient_Connect(TLSClient* client, uint64_t now)
{
    if (client == NULL)
        return 3;
    if (client->state == TLSCLIENT_STATE_READY)
        return 0;
    // A failure sticks: further steps give 3 without trying anything, until TLSClient_Disconnect
    // changes the state.
    if (client->state == TLSCLIENT_STATE_FAILED)
        return 3;
    // Done once per record. The generator is not freed on reconnect, so its seed stays good for
    // later sessions.
    if (!client->seeded) {
        static const char personal[] = "tlsclient";
        int crypto = VornTLS_CryptoInit();
        // The crypto setup has to succeed first; its error code is passed on and logged in place
        // of a seed error. The length 9 counts the letters of the personal string without its
        // terminator.
        int seeded = crypto != 0 ? crypto
                                 : mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy,
                                                         (const unsigned char*)personal, 9);
        if (seeded != 0) {
            wrintf("TLSClient: mbedtls_ctr_drbg_seed failed: %d\n", seeded);
            return TLSClient_Fail(client);
        }
        client->seeded = 1;
    }
    // Loaded once, because parsing appends to the chain: a second pass would add every certificate
    // again.
    if (!client->caLoaded) {
        if (client->caBundle[0] == '\0') {
            wrintf("TLSClient: CA bundle path not set.\n");
            return TLSClient_Fail(client);
        }
        // A positive result counts certificates that were skipped: the rest
        // of a system bundle is still usable.
        int parsed = mbedtls_x509_crt_parse_file(&client->ca, client->caBundle);
        if (parsed < 0) {
            wrintf("TLSClient: mbedtls_x509_crt_parse_file failed: %d\n", parsed);
            return TLSClient_Fail(client);
        }
        client->caLoaded = 1;
    }
    uint32_t address = 0;
    int resolved = Vorn_DNSClient_Resolve(client->host.text, &address, now);
    if (resolved == 1) {
        client->state = TLSCLIENT_STATE_WAITING;
        return 2;
    }
    // 2 and 3 both deliver an address; any remaining value is a failure.
    if (resolved != 2 && resolved != 3) {
        wrintf("TLSClient: DNS resolve failed: %i\n", resolved);
        return TLSClient_Fail(client);
    }
    // A socket left by an earlier step or connection is freed before a new one takes its place.
    Socket_DisposePtr(&client->socket);
    int opened = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, SOCKET_NONE, &client->socket);
    if (opened != 0) {
        wrintf("TLSClient: Socket_InitializePtr failed: %d\n", opened);
        return TLSClient_Fail(client);
    }
    if (tlsclient_tcp_connected(client->socket)) {
        wrintf("TLSClient: Socket not connected, waiting for connection...\n");
        client->state = TLSCLIENT_STATE_WAITING;
        return 2;
    }

    // A reconnect starts from fresh objects: a configuration is set up once.
    mbedtls_ssl_free(&client->ssl);
    // The session goes first because it points into the configuration. On a first connect both
    // hold only what TLSClient_InitObjects set up, which may be freed too.
    mbedtls_ssl_init(&client->ssl);
    mbedtls_ssl_config_free(&client->config);
    mbedtls_ssl_config_init(&client->config);
    // The defaults must come before the settings below, since they would overwrite the
    // verification mode and the minimum version.
    int result = mbedtls_ssl_config_defaults(&client->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0) {
        wrintf("TLSClient: mbedtls_ssl_config_defaults failed: %d\n", result);
        return TLSClient_Fail(client);
    }
    // With this mode the handshake itself fails when the server's certificate does not verify
    // against the CA chain.
    mbedtls_ssl_conf_authmode(&client->config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&client->config, mbedtls_ctr_drbg_random, &client->drbg);
    mbedtls_ssl_conf_ca_chain(&client->config, &client->ca, NULL);
    VornTLS_SetMinimumTLS12(&client->config);
    // The session keeps a pointer to the configuration, which keeps pointers to the generator and
    // the CA chain. All live inside the client, so the record must not be moved or copied while
    // connected.
    result = mbedtls_ssl_setup(&client->ssl, &client->config);
    if (result != 0) {
        wrintf("TLSClient: mbedtls_ssl_setup failed: %d\n", result);
        return TLSClient_Fail(client);
    }
    // Sets the name the certificate is checked against, and the one sent to the server in the
    // handshake.
    result = mbedtls_ssl_set_hostname(&client->ssl, client->host.text);
    if (result != 0) {
        wrintf("TLSClient: mbedtls_ssl_set_hostname failed: %d\n", result);
        return TLSClient_Fail(client);
    }
    // The context is the client, not the socket, so the callbacks look up client->socket on each
    // call.
    mbedtls_ssl_set_bio(&client->ssl, client, tlsclient_bio_send, tlsclient_bio_recv, NULL);
    // Ready means the session is set up; no handshake message has been exchanged yet.
    client->state = TLSCLIENT_STATE_READY;
    return 0;
}

int TLSClient_Read(TLSClient* client, void* buffer, size_t size)
{
    if (client == NULL || client->socket == NULL || client->state != TLSCLIENT_STATE_READY)
        return -1;
    int n = mbedtls_ssl_read(&client->ssl, (unsigned char*)buffer, size);
    // Want-read and want-write become 0, so a caller polls again on 0 and treats negative values
    // as the end. During the handshake, reads can give 0 even though data was exchanged.
    return VornTLS_IsAgain(n) ? 0 : n;
}

int TLSClient_Write(TLSClient* client, const void* data, size_t length)
{
    if (client == NULL || client->socket == NULL || client->state != TLSCLIENT_STATE_READY)
        return -1;
    // May take fewer bytes than length, so the caller sends the rest itself. After a 0, Mbed TLS
    // expects the next call to have the same data and length, because a record may be partly sent.
    int n = mbedtls_ssl_write(&client->ssl, (const unsigned char*)data, length);
    return VornTLS_IsAgain(n) ? 0 : n;
}

void TLSClient_VerifyReason(const TLSClient* client, char* text, size_t size)
{
    // Even the empty result needs one byte for its terminator.
    if (size == 0)
        return;
    text[0] = '\0';
    if (client == NULL || client->state != TLSCLIENT_STATE_READY)
        return;
    uint32_t flags = mbedtls_ssl_get_verify_result(&client->ssl);
    // All bits set is the library's value for a result that is not available, for instance before
    // the handshake got that far.
    if (flags == 0 || flags == (uint32_t)-1)
        return;
    // Gives the text length, or a negative code when the buffer is too small, in which case the
    // loop below does not run. Example: "A\nB\n" gives 4; the first line feed has text after it
    // and becomes ';', the last one ends the string, leaving "A;B".
    int n = mbedtls_x509_crt_verify_info(text, size, "", flags);
    // One line: the library ends each reason with a line feed.
    for (int i = 0; i < n && (size_t)i < size && text[i] != '\0'; i++)
        if (text[i] == '\n')
            text[i] = (text[i + 1] != '\0') ? ';' : '\0';
}

int TLSClient_Disconnect(TLSClient* client)
{
    if (client == NULL)
        return 1;
    // The closing alert goes out through client->socket, so it must precede the disposal below. It
    // is tried once and its result ignored, so disconnecting does not wait for the peer.
    if (client->socket != NULL && client->state == TLSCLIENT_STATE_READY)
        mbedtls_ssl_close_notify(&client->ssl);
    Socket_DisposePtr(&client->socket);
    client->state = TLSCLIENT_STATE_DISCONNECTED;
    return 1;
}

void TLSClient_Dispose(TLSClient* client)
{
    if (client == NULL)
        return;
    // Must come before the library objects are freed, as it may still send through the session.
    TLSClient_Disconnect(client);
    if (client->initialized) {
        mbedtls_ssl_free(&client->ssl);
        mbedtls_ssl_config_free(&client->config);
        mbedtls_ctr_drbg_free(&client->drbg);
        mbedtls_entropy_free(&client->entropy);
        mbedtls_x509_crt_free(&client->ca);
    }
    wString_Dispose(&client->host);
    // Clears initialized as well, so the library objects are not freed a second time.
    memset(client, 0, sizeof(*client));
}

void TLSClient_DisposePtr(TLSClient** client)
{
    SocketOwner_DisposePtr(client, TLSClient_Dispose);
}
