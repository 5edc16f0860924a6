// A TLS echo peer on 127.0.0.1 built on the project's own TLSServer: it
// prints "port <n>" and sends every byte it receives back, one connection
// at a time, until killed.
// Usage: TLSEchoServer <certificate.pem> <key.pem> [port]   (port 0 or none: the kernel's pick)
#include "net/TLSServer.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static TLSServer_Connection* s_connection = NULL;

static int OnConnection(TLSServer_Connection* connection, void*)
{
    if (s_connection != NULL)
        return 1; // one at a time
    s_connection = connection;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s certificate key [port]\n", argv[0]);
        return 2;
    }
    TLSServer server;
    if (TLSServer_Initialize(&server, 1, NULL) != 0 || TLSServer_SetCertificate(&server, argv[1], argv[2]) != 0 ||
        TLSServer_ListenOn(&server, INADDR_LOOPBACK, (uint16_t)(argc > 3 ? atoi(argv[3]) : 0), OnConnection) != 0)
        return 1;
    printf("port %u\n", (unsigned)server.port);
    fflush(stdout);
    for (;;) {
        TLSServer_Work(&server);
        if (s_connection != NULL) {
            unsigned char buffer[16384];
            int n = TLSServer_Connection_Read(s_connection, buffer, sizeof(buffer));
            if (n > 0) {
                for (int sent = 0; sent < n;) {
                    int w = TLSServer_Connection_Write(s_connection, buffer + sent, (size_t)(n - sent));
                    if (w < 0)
                        break;
                    sent += w;
                }
            } else if (n < 0) {
                TLSServer_Connection_DisposePtr(&s_connection);
            }
        }
        usleep(200);
    }
}
