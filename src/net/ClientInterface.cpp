/*
 * Fills a ClientInterface record with functions that take the untyped context back to a TCPClient
 * or a TLSIface, so that a caller drives plain and encrypted streams with the same calls. The TCP
 * functions pass straight through; the TLS ones also turn Mbed TLS error codes into the record's
 * small set of results and remember whether the stream has ended and whether data went out. An
 * initializer clears the record first and fills it only once the client exists.
 */
#include "net/ClientInterface.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/TCPClient.h"
#include "net/TLSClient.h"

#include <cstring>

// ---- TCP ---------------------------------------------------------------------------

static int TCPIface_Connect(void* c, uint64_t now) { return TCPClient_Connect((TCPClient*)c, now); }
static int TCPIface_Read(void* c, void* b, size_t n) { return TCPClient_Read((TCPClient*)c, b, n); }
static int TCPIface_Write(void* c, const void* d, size_t n) { return TCPClient_Write((TCPClient*)c, d, n); }
static int TCPIface_Ended(void* c) { return TCPClient_PeerClosed((TCPClient*)c); }
static void TCPIface_Disconnect(void* c) { TCPClient_Disconnect((TCPClient*)c); }
static void TCPIface_Dispose(void* c)
{
    // The dispose call wants the address of a pointer; this local copy serves, and
    // ClientInterface_Dispose clears the one in the record.
    TCPClient* client = (TCPClient*)c;
    TCPClient_DisposePtr(&client);
}

int TCPClient_Interface_InitializePtr(const char* host, uint16_t port, ClientInterface* out)
{
    memset(out, 0, sizeof(*out));
    TCPClient* client = NULL;
    if (TCPClient_InitializePtr(host, port, &client) != 0)
        return -1;
    out->context = client;
    out->connect = TCPIface_Connect;
    out->read = TCPIface_Read;
    out->write = TCPIface_Write;
    out->ended = TCPIface_Ended;
    out->disconnect = TCPIface_Disconnect;
    out->dispose = TCPIface_Dispose;
    return 0;
}

void TCPClient_Interface_DisposePtr(ClientInterface* iface)
{
    ClientInterface_Dispose(iface);
}

// ---- TLS ---------------------------------------------------------------------------

struct TLSIface {
    TLSClient client;
    uint8_t ended;
    uint8_t wrote; // a byte of application data went out
};

static int TLSIface_Connect(void* c, uint64_t now) { return TLSClient_Connect(&((TLSIface*)c)->client, now); }

static int TLSIface_Read(void* c, void* b, size_t n)
{
    TLSIface* t = (TLSIface*)c;
    // After the end the TLS client is not read again. A result of 0 also means "nothing yet", so
    // the caller tells the two apart through ended.
    if (t->ended)
        return 0;
    int r = TLSClient_Read(&t->client, b, n);
    if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
        t->ended = 1;
        return 0;
    }
    return r < 0 ? -1 : r;
}

static int TLSIface_Write(void* c, const void* d, size_t n)
{
    TLSIface* t = (TLSIface*)c;
    int r = TLSClient_Write(&t->client, d, n);
    // 0 means the write would block and proves nothing; only a positive count shows that the
    // handshake is over.
    if (r > 0)
        t->wrote = 1;
    if (r >= 0)
        return r;
    // A TLS error is never transient: before any byte went out it is the
    // handshake's (an untrusted certificate, a wrong name) and is logged
    // with the verification's reason.
    if (!t->wrote) {
        char reason[256];
        TLSClient_VerifyReason(&t->client, reason, sizeof(reason));
        // Mbed TLS codes are negative and are printed as positive hex: a failed certificate
        // verification, -0x2700, appears as "-0x2700".
        wrintf("TLSClient: handshake failed: -0x%04x%s%s\r\n", (unsigned)-r, reason[0] != '\0' ? ": " : "", reason);
        return -2;
    }
    return -1;
}

static int TLSIface_Ended(void* c) { return ((TLSIface*)c)->ended; }
static void TLSIface_Disconnect(void* c) { TLSClient_Disconnect(&((TLSIface*)c)->client); }
static void TLSIface_Dispose(void* c)
{
    TLSIface* t = (TLSIface*)c;
    TLSClient_Dispose(&t->client);
    WAllocator_Free(t);
}

int TLSClient_Interface_InitializePtr(const char* host, uint16_t port, const char* caBundle, ClientInterface* out)
{
    memset(out, 0, sizeof(*out));
    TLSIface* t = (TLSIface*)WAllocator_Calloc(sizeof(TLSIface));
    if (t == NULL)
        return -1;
    // The || stops at the first failure, so the CA bundle is set only on an initialized client.
    if (TLSClient_Initialize(&t->client, host, port) != 0 || TLSClient_SetCABundle(&t->client, caBundle) != 0) {
        TLSClient_Dispose(&t->client);
        WAllocator_Free(t);
        return -1;
    }
    out->context = t;
    out->connect = TLSIface_Connect;
    out->read = TLSIface_Read;
    out->write = TLSIface_Write;
    out->ended = TLSIface_Ended;
    out->disconnect = TLSIface_Disconnect;
    out->dispose = TLSIface_Dispose;
    return 0;
}

void TLSClient_Interface_DisposePtr(ClientInterface* iface)
{
    ClientInterface_Dispose(iface);
}

void ClientInterface_Dispose(ClientInterface* iface)
{
    if (iface == NULL)
        return;
    // A cleared record has neither pointer, so a second dispose, or one after a failed
    // initializer, makes no call.
    if (iface->dispose != NULL && iface->context != NULL)
        iface->dispose(iface->context);
    memset(iface, 0, sizeof(*iface));
}
