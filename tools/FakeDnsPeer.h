#pragma once
// A fake DNS resolver on 127.0.0.1 at a port the kernel picks, answering A
// queries from a script of names and addresses. Usable in-process (a test
// calls Step() between client steps; nothing blocks) and as the program
// FakeDNSServer. Answers echo the id and the question, carry the flags
// 0x8180 and name their owner with a pointer to offset 12.
//
// Modes shape every answer:
//   Normal       the A record
//   CnameFirst   a CNAME to "real.<name>", then the A record owned by it
//   BadRdlength  the A record with an RDLENGTH that runs past the datagram
//   Silent       queries are read and never answered
//   Forged       first forged answers (from another port, a wrong id, QR
//                clear, another question), then the real one
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class FakeDnsPeer {
public:
    enum Mode { Normal, CnameFirst, BadRdlength, Silent, Forged };

    FakeDnsPeer() = default;
    ~FakeDnsPeer() { Stop(); }
    FakeDnsPeer(const FakeDnsPeer&) = delete;
    FakeDnsPeer& operator=(const FakeDnsPeer&) = delete;

    bool Start()
    {
        fd_ = Open(&port_);
        forger_ = Open(nullptr);
        return fd_ >= 0 && forger_ >= 0;
    }
    void Stop()
    {
        if (fd_ >= 0)
            close(fd_);
        if (forger_ >= 0)
            close(forger_);
        fd_ = forger_ = -1;
    }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    void Add(const std::string& name, const char* ipv4) { addresses_[Lower(name)] = ipv4; }
    Mode mode = Normal;
    int32_t ttl = 300;
    std::vector<std::string> asked;        // question names, in order
    std::vector<std::vector<uint8_t>> raw; // the queries as received

    // Answers every query waiting on the socket; the number read.
    int Step()
    {
        int n = 0;
        for (;;) {
            uint8_t q[2048];
            struct sockaddr_in from;
            socklen_t fl = sizeof(from);
            ssize_t got = recvfrom(fd_, q, sizeof(q), 0, (struct sockaddr*)&from, &fl);
            if (got <= 0)
                return n;
            n++;
            raw.emplace_back(q, q + got);
            Answer(q, (size_t)got, from);
        }
    }

private:
    static std::string Lower(std::string s)
    {
        for (char& c : s)
            c = (char)tolower((unsigned char)c);
        return s;
    }
    static int Open(uint16_t* port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        socklen_t l = sizeof(a);
        getsockname(fd, (struct sockaddr*)&a, &l);
        if (port != nullptr)
            *port = ntohs(a.sin_port);
        return fd;
    }
    static void Put16(std::vector<uint8_t>& v, uint16_t x)
    {
        v.push_back((uint8_t)(x >> 8));
        v.push_back((uint8_t)x);
    }
    static void Put32(std::vector<uint8_t>& v, uint32_t x)
    {
        Put16(v, (uint16_t)(x >> 16));
        Put16(v, (uint16_t)x);
    }
    // The question's name and its end, read plainly (queries never compress).
    static bool QuestionName(const uint8_t* q, size_t n, std::string* name, size_t* end)
    {
        size_t at = 12;
        name->clear();
        while (at < n && q[at] != 0) {
            size_t l = q[at];
            if (l > 63 || at + 1 + l > n)
                return false;
            if (!name->empty())
                *name += '.';
            name->append((const char*)q + at + 1, l);
            at += 1 + l;
        }
        if (at + 5 > n)
            return false;
        *end = at + 5;
        return true;
    }
    void Send(int fd, const std::vector<uint8_t>& v, const struct sockaddr_in& to)
    {
        sendto(fd, v.data(), v.size(), 0, (const struct sockaddr*)&to, sizeof(to));
    }
    void Answer(const uint8_t* q, size_t n, const struct sockaddr_in& from)
    {
        std::string name;
        size_t end = 0;
        if (n < 12 || !QuestionName(q, n, &name, &end))
            return;
        asked.push_back(name);
        if (mode == Silent)
            return;
        auto found = addresses_.find(Lower(name));
        struct in_addr ip;
        ip.s_addr = 0;
        if (found != addresses_.end())
            inet_pton(AF_INET, found->second.c_str(), &ip);
        uint32_t address = ntohl(ip.s_addr);
        bool known = found != addresses_.end();

        auto build = [&](uint16_t id, uint16_t flags, const uint8_t* question, size_t qlen) {
            std::vector<uint8_t> v;
            Put16(v, id);
            Put16(v, flags);
            Put16(v, 1);
            uint16_t an = !known ? 0 : mode == CnameFirst ? 2 : 1;
            Put16(v, an);
            Put16(v, 0);
            Put16(v, 0);
            v.insert(v.end(), question, question + qlen);
            if (!known)
                return v;
            if (mode == CnameFirst) {
                Put16(v, 0xC00C);
                Put16(v, 5);
                Put16(v, 1);
                Put32(v, (uint32_t)ttl);
                Put16(v, 7); // "real" + pointer to the question's name
                size_t target = v.size();
                v.push_back(4);
                v.insert(v.end(), {'r', 'e', 'a', 'l'});
                Put16(v, 0xC00C);
                Put16(v, (uint16_t)(0xC000 | target));
            } else {
                Put16(v, 0xC00C);
            }
            Put16(v, 1);
            Put16(v, 1);
            Put32(v, (uint32_t)ttl);
            Put16(v, mode == BadRdlength ? 200 : 4);
            Put32(v, address);
            return v;
        };
        uint16_t id = (uint16_t)(q[0] << 8 | q[1]);
        const uint8_t* question = q + 12;
        size_t qlen = end - 12;
        if (mode == Forged) {
            Send(forger_, build(id, 0x8180, question, qlen), from);                 // another port
            Send(fd_, build((uint16_t)(id ^ 0x5a5a), 0x8180, question, qlen), from); // wrong id
            Send(fd_, build(id, 0x0180, question, qlen), from);                      // QR clear
            std::vector<uint8_t> other(question, question + qlen);
            if (other.size() > 1)
                other[1] = (uint8_t)(other[1] == 'z' ? 'y' : 'z');                  // another name
            Send(fd_, build(id, 0x8180, other.data(), other.size()), from);
        }
        Send(fd_, build(id, 0x8180, question, qlen), from);
    }

    int fd_ = -1;
    int forger_ = -1;
    uint16_t port_ = 0;
    std::map<std::string, std::string> addresses_;
};
