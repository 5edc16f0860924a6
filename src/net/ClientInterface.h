#pragma once
#include <cstddef>
#include <cstdint>

// One byte-stream transport as the HTTP client drives it: the operations of
// a TCPClient or a TLSClient behind one record, so that the request's state
// machine does not care which it has (tests and fuzz targets give it one of
// their own).
//   connect  0 ready, 2 in progress, 3 failed
//   read     bytes, 0 nothing yet, -1 error
//   write    bytes, 0 would block, -1 error, -2 fatal before any byte (a
//            certificate or name that did not verify)
//   ended    1 once the peer has ended the stream (TCP close or TLS
//            close-notify), so that a body that runs to the close is known
//            to be complete
struct ClientInterface {
    void* context;
    int (*connect)(void* context, uint64_t now);
    int (*read)(void* context, void* buffer, size_t size);
    int (*write)(void* context, const void* data, size_t length);
    int (*ended)(void* context);
    void (*disconnect)(void* context);
    void (*dispose)(void* context); // frees the context
};

// A TCPClient / TLSClient (with the CA bundle) for host and port behind the
// record: 0, -1 no memory.
int TCPClient_Interface_InitializePtr(const char* host, uint16_t port, ClientInterface* out);
int TLSClient_Interface_InitializePtr(const char* host, uint16_t port, const char* caBundle, ClientInterface* out);
void TCPClient_Interface_DisposePtr(ClientInterface* iface);
void TLSClient_Interface_DisposePtr(ClientInterface* iface);
void ClientInterface_Dispose(ClientInterface* iface); // through its dispose operation; clears the record
