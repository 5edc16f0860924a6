#pragma once
// The project's own HTTP(S) peer on 127.0.0.1 at a port the kernel picks.
// Usable in-process (a test calls Step() between worker steps; nothing
// blocks) and as the program HttpPeer. It records the request (head and a
// Content-Length body) and then either plays byte pieces, each after its
// delay, and closes or goes silent; or serves a file with Content-Length
// or chunked. Its TLS is the project's TLSServer.
#include "net/TCPServer.h"
#include "net/TLSServer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

class HttpPeer {
public:
    struct Piece {
        std::string bytes;
        int delayMs; // after the previous piece (or the request)
    };
    enum End { Close, Silent };

    std::vector<Piece> pieces;
    End end = Close;
    std::string request;     // what arrived: head and body
    bool requestDone = false;
    int accepted = 0;

    HttpPeer() = default;
    ~HttpPeer() { Stop(); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // TLS when certificate and key are given.
    bool Start(const char* certificate = nullptr, const char* key = nullptr)
    {
        tls_ = certificate != nullptr;
        if (tls_) {
            if (TLSServer_Initialize(&tlsServer_, 1, this) != 0 ||
                TLSServer_SetCertificate(&tlsServer_, certificate, key) != 0 ||
                TLSServer_ListenOn(&tlsServer_, INADDR_LOOPBACK, 0, OnTLS) != 0)
                return false;
            port_ = tlsServer_.port;
        } else {
            if (TCPServer_Initialize(&tcpServer_, 1, this) != 0 ||
                TCPServer_ListenOn(&tcpServer_, INADDR_LOOPBACK, 0, OnTCP) != 0)
                return false;
            port_ = tcpServer_.port;
        }
        started_ = true;
        return true;
    }
    void Stop()
    {
        Drop();
        if (started_) {
            if (tls_)
                TLSServer_Dispose(&tlsServer_);
            else
                TCPServer_Dispose(&tcpServer_);
        }
        started_ = false;
    }
    uint16_t port() const { return port_; }

    // A whole response from a file's content: Content-Length, or chunked in
    // pieces of chunkSize.
    void ServeBody(const std::string& body, bool chunked, size_t chunkSize = 4096)
    {
        pieces.clear();
        if (!chunked) {
            pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 0});
            return;
        }
        std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += chunkSize) {
            size_t n = std::min(chunkSize, body.size() - at);
            char size[32];
            snprintf(size, sizeof(size), "%zx\r\n", n);
            out += size + body.substr(at, n) + "\r\n";
        }
        out += "0\r\n\r\n";
        pieces.push_back({out, 0});
    }

    // One step: accept, read the request, write what is due. True while the
    // exchange is not over.
    bool Step()
    {
        if (!started_)
            return false;
        if (!HasConnection()) {
            if (tls_)
                TLSServer_Work(&tlsServer_);
            else
                TCPServer_Work(&tcpServer_);
            if (!HasConnection())
                return true;
        }
        char buffer[16384];
        for (int i = 0; i < 64 && !requestDone; i++) {
            int n = Read(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            request.append(buffer, (size_t)n);
            CheckRequestDone();
        }
        if (!requestDone)
            return true;
        if (playStart_ == 0)
            playStart_ = NowMS();
        while (next_ < pieces.size() || outAt_ < out_.size()) {
            if (outAt_ >= out_.size()) {
                due_ += (uint64_t)pieces[next_].delayMs;
                if (NowMS() < playStart_ + due_) {
                    due_ -= (uint64_t)pieces[next_].delayMs;
                    return true;
                }
                out_ = pieces[next_++].bytes;
                outAt_ = 0;
            }
            int w = Write(out_.data() + outAt_, std::min<size_t>(out_.size() - outAt_, 65536));
            if (w <= 0)
                return true;
            outAt_ += (size_t)w;
        }
        if (end == Close)
            Drop();
        finished_ = true;
        return false;
    }
    bool finished() const { return finished_; }
    // Ready for the next exchange on the same listening socket: the last
    // request and the playing position are forgotten, the pieces kept.
    void Again()
    {
        Drop();
        request.clear();
        requestDone = false;
        finished_ = false;
        next_ = 0;
        playStart_ = 0;
        due_ = 0;
        out_.clear();
        outAt_ = 0;
    }

private:
    static uint64_t NowMS()
    {
        return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int OnTCP(Socket* s, void* user)
    {
        HttpPeer* self = (HttpPeer*)user;
        if (self->tcp_ != nullptr || self->finished_)
            return 1;
        self->tcp_ = s;
        self->accepted++;
        return 0;
    }
    static int OnTLS(TLSServer_Connection* c, void* user)
    {
        HttpPeer* self = (HttpPeer*)user;
        if (self->tlsConn_ != nullptr || self->finished_)
            return 1;
        self->tlsConn_ = c;
        self->accepted++;
        return 0;
    }
    bool HasConnection() const { return tcp_ != nullptr || tlsConn_ != nullptr; }
    int Read(char* b, size_t n)
    {
        return tls_ ? TLSServer_Connection_Read(tlsConn_, b, n) : Socket_Read(tcp_, b, n);
    }
    int Write(const char* b, size_t n)
    {
        return tls_ ? TLSServer_Connection_Write(tlsConn_, b, n) : Socket_Write(tcp_, b, n);
    }
    void Drop()
    {
        if (tcp_ != nullptr)
            Socket_DisposePtr(&tcp_);
        if (tlsConn_ != nullptr)
            TLSServer_Connection_DisposePtr(&tlsConn_);
    }
    void CheckRequestDone()
    {
        size_t head = request.find("\r\n\r\n");
        if (head == std::string::npos)
            return;
        size_t length = 0;
        std::string lower = request.substr(0, head);
        for (char& c : lower)
            c = (char)tolower((unsigned char)c);
        size_t at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos)
            length = (size_t)strtoul(lower.c_str() + at + 17, nullptr, 10);
        requestDone = request.size() >= head + 4 + length;
    }

    bool tls_ = false;
    bool started_ = false;
    bool finished_ = false;
    uint16_t port_ = 0;
    TCPServer tcpServer_{};
    TLSServer tlsServer_{};
    Socket* tcp_ = nullptr;
    TLSServer_Connection* tlsConn_ = nullptr;
    size_t next_ = 0;
    uint64_t playStart_ = 0;
    uint64_t due_ = 0;
    std::string out_;
    size_t outAt_ = 0; // written so far of out_
};
