#pragma once
#include <cstddef>
#include <cstdint>

// The external endpoints of the unit: resolver, cloud host, time server,
// key-service certificate address, firmware list, prices, weather, CA bundle,
// and the serial devices of the I/O board and the Pellix network. They are
// settings: "endpoints.json" in the working folder (every member optional, each a text), else the build
// default, which is loopback or off (an empty text). A development tree
// therefore never talks to any other address unless that file says so.

struct Endpoints {
    char dns[32];        // IPv4 address text of the resolver, optionally ":port"
    char cloud[256];     // cloud server host
    char ntp[256];       // time server host, optionally ":port"
    char keyCert[512];   // URL of the key service's certificate, "" = off
    char firmware[512];  // URL of the firmware list, "" = off
    char prices[256];    // spot-price host, "" = off
    char weather[256];   // weather API host, "" = off
    char caBundle[512];  // CA bundle file
    char boardTty[256];  // serial device of the I/O board, "" = off
    char pellixTty[256]; // serial device of the Pellix network, "" = off
};

// Reads "endpoints.json" (or path) over the build defaults: 0 file read,
// 1 no file (defaults in force), -1 bad content (logged; defaults in force).
// A member of the wrong kind or length, a resolver that is not an IPv4
// address, or a "dns" or "ntp" port that is not 1..65535, makes the whole
// file count as bad so that half a setting never applies.
int Endpoints_Load(const char* path);
const Endpoints* Endpoints_Get(void);    // the endpoints in force
void Endpoints_Log(void);                // one line per endpoint
void Endpoints_Reset(void);              // back to the build defaults

// "host" or "host:port" (decimal 1..65535): 0 with the host in host (size
// bytes) and the port, defaultPort when none is given; -1 an empty host, a
// bad port, or a host that does not fit (host is "" then).
int Endpoints_SplitHostPort(const char* text, char* host, size_t size, uint16_t* port, uint16_t defaultPort);
