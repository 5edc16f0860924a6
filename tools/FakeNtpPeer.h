#pragma once
// A fake SNTP server on 127.0.0.1 at a port the kernel picks. Usable
// in-process (a test calls Step() between client steps) and as the program
// FakeNTPServer. It checks each request (48 bytes, mode 3) and answers with
// the script's replies in order, each shaped by its variant; a good reply
// copies the request's transmit field into its originate field, says mode
// 4, stratum 2 and carries the script's transmit seconds with a random
// fraction.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class FakeNtpPeer {
public:
    enum Variant { Good, Short47, Long49, Mode3, Stratum0, Stratum16, Leap3, Transmit0, WrongOriginate, Silent };

    FakeNtpPeer() = default;
    ~FakeNtpPeer() { Stop(); }
    FakeNtpPeer(const FakeNtpPeer&) = delete;
    FakeNtpPeer& operator=(const FakeNtpPeer&) = delete;

    bool Start()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, (struct sockaddr*)&a, sizeof(a)) != 0)
            return false;
        socklen_t l = sizeof(a);
        getsockname(fd_, (struct sockaddr*)&a, &l);
        port_ = ntohs(a.sin_port);
        return true;
    }
    void Stop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    uint32_t seconds = 3913056000u;          // 2024-01-01 00:00:00 UTC
    std::vector<Variant> script = {Good};    // replies to every request
    int requests = 0;                        // requests seen
    int badRequests = 0;                     // not 48 bytes or not mode 3
    std::vector<uint8_t> lastRequest;

    int Step()
    {
        int n = 0;
        for (;;) {
            uint8_t q[512];
            struct sockaddr_in from;
            socklen_t fl = sizeof(from);
            ssize_t got = recvfrom(fd_, q, sizeof(q), 0, (struct sockaddr*)&from, &fl);
            if (got <= 0)
                return n;
            n++;
            requests++;
            lastRequest.assign(q, q + got);
            if (got != 48 || (q[0] & 7) != 3) {
                badRequests++;
                continue;
            }
            for (Variant v : script)
                Reply(q, v, from);
        }
    }

private:
    void Reply(const uint8_t* q, Variant v, const struct sockaddr_in& to)
    {
        if (v == Silent)
            return;
        uint8_t a[49];
        memset(a, 0, sizeof(a));
        a[0] = 0x24; // LI 0, version 4, mode 4
        a[1] = 2;
        memcpy(a + 24, q + 40, 8);
        uint32_t s = seconds;
        a[40] = (uint8_t)(s >> 24);
        a[41] = (uint8_t)(s >> 16);
        a[42] = (uint8_t)(s >> 8);
        a[43] = (uint8_t)s;
        for (int i = 44; i < 48; i++)
            a[i] = (uint8_t)rand();
        size_t length = 48;
        switch (v) {
        case Short47: length = 47; break;
        case Long49: length = 49; break;
        case Mode3: a[0] = 0x23; break;
        case Stratum0: a[1] = 0; break;
        case Stratum16: a[1] = 16; break;
        case Leap3: a[0] = 0xE4; break;
        case Transmit0: memset(a + 40, 0, 4); break;
        case WrongOriginate: a[24] ^= 0xFF; break;
        default: break;
        }
        sendto(fd_, a, length, 0, (const struct sockaddr*)&to, sizeof(to));
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};
