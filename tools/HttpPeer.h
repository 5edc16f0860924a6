#pragma once
// The project's own HTTP(S) peer on 127.0.0.1 at a port the kernel picks
// (or a given one: Start(certificate, key, 80)). Usable in-process (a test
// calls Step() between worker steps; nothing blocks) and as the program
// HttpPeer. It records the request (head and a Content-Length body) and then
// either plays byte pieces, each after its delay, and closes or goes silent;
// or serves a file with Content-Length or chunked. Its TLS is the project's
// TLSServer.
//
// File-service mode, ServeFiles(writeHex, readHex): the peer stands in for
// the cloud's file store and answers every exchange, one connection after
// another, from the request itself (Step() stays true):
//   PUT /p?key=<writeHex>  putStatus ("200 OK" unless set); the body is
//                          stored as the file at /p
//   PUT with another key   403, nothing stored
//   GET /p?key=<readHex>   200 with the stored file
//   GET /p, another key    403; a path never stored: 404
// Every PUT is recorded in `puts` (path, key, body, status answered), every
// GET in `gets` (path, key, status); `files` maps a path to its stored body.
//
// Folder mode, folder set: the peer serves that folder, one exchange after
// the other: a GET's path (its query left off) names a file below the
// folder; a folder asked with "?json=true" answers its listing {"list":
// [{"name", "dir", "hash" (MD5 of a file, 32 hex digits)}]}, as a firmware
// server lists its images. Every exchange is recorded in served ("GET
// /path?query 200"). The first holds answers of a file whose name ends in
// holdSuffix stop after holdBytes body bytes, wait holdMs, and close: a cut
// (0 ms) or stalled download.
#include "foundation/MD5.h"
#include "net/TCPServer.h"
#include "net/TLSServer.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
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

    // File-service mode (see the top of this file).
    struct Exchange {
        std::string path;   // the request target up to '?'
        std::string key;    // the query's "key" value
        std::string body;   // PUT only
        int status;         // the status answered
    };
    std::vector<Exchange> puts;
    std::vector<Exchange> gets;
    std::map<std::string, std::string> files;
    std::string putStatus = "200 OK";

    // Folder mode (see the top of this file).
    std::string folder;
    std::vector<std::string> served;
    std::string holdSuffix = ".ofw";
    int holds = 0;
    size_t holdBytes = 0;
    int holdMs = 0;

    // TLS when certificate and key are given; port 0: the kernel picks.
    bool Start(const char* certificate = nullptr, const char* key = nullptr, uint16_t port = 0)
    {
        tls_ = certificate != nullptr;
        if (tls_) {
            if (TLSServer_Initialize(&tlsServer_, 1, this) != 0 ||
                TLSServer_SetCertificate(&tlsServer_, certificate, key) != 0 ||
                TLSServer_ListenOn(&tlsServer_, INADDR_LOOPBACK, port, OnTLS) != 0)
                return false;
            port_ = tlsServer_.port;
        } else {
            if (TCPServer_Initialize(&tcpServer_, 1, this) != 0 ||
                TCPServer_ListenOn(&tcpServer_, INADDR_LOOPBACK, port, OnTCP) != 0)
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

    void ServeFiles(const std::string& writeHex, const std::string& readHex)
    {
        fileService_ = true;
        writeHex_ = writeHex;
        readHex_ = readHex;
    }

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
            if (n < 0 || (n == 0 && PeerClosed())) {
                // A file service outlives a client that gave up (a refused
                // certificate, a cancelled upload): ready for the next one.
                if (fileService_ || !folder.empty())
                    Again();
                break;
            }
            if (n == 0)
                break;
            request.append(buffer, (size_t)n);
            CheckRequestDone();
        }
        if (!requestDone)
            return true;
        if (fileService_ && playStart_ == 0)
            AnswerFromFiles();
        if (!folder.empty() && playStart_ == 0)
            AnswerFromFolder();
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
                if (out_.empty())
                    continue; // a pause only
            }
            int w = Write(out_.data() + outAt_, std::min<size_t>(out_.size() - outAt_, 65536));
            if (w <= 0)
                return true;
            outAt_ += (size_t)w;
        }
        if (end == Close)
            Drop();
        finished_ = true;
        if (fileService_ || !folder.empty()) {
            Again();
            return true;
        }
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
    static bool ReadFile(const std::string& path, std::string* out)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    static std::string Md5Hex(const std::string& bytes)
    {
        uint8_t digest[16];
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, bytes.data(), bytes.size());
        MD5_Final(digest, &ctx);
        static const char hex[] = "0123456789abcdef";
        std::string s;
        for (uint8_t b : digest) {
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s;
    }
    static std::string Answer(int code, const std::string& body)
    {
        const char* reason = code == 200 ? "OK" : code == 404 ? "Not Found" : "Bad Request";
        return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    // The answer to the request in hand, from the folder. Paths with ".."
    // segments, '%' or '\\' are refused: nothing outside the folder is served.
    void AnswerFromFolder()
    {
        end = Close;
        pieces.clear();
        std::string line = request.substr(0, request.find("\r\n"));
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') != std::string::npos ? target.substr(target.find('?') + 1) : "";
        int code = 404;
        bool bad = line.compare(0, 4, "GET ") != 0 || path.empty() || path[0] != '/' ||
                   path.find_first_of("%\\") != std::string::npos || ("/" + path + "/").find("/../") != std::string::npos;
        std::string local = folder + path;
        std::string hold;
        struct stat st;
        if (bad) {
            code = 400;
            pieces.push_back({Answer(code, ""), 0});
        } else if (stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && query == "json=true") {
            std::vector<std::string> names;
            if (DIR* d = opendir(local.c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.')
                        names.push_back(e->d_name);
                closedir(d);
            }
            std::sort(names.begin(), names.end());
            std::string list = "{\"list\": [";
            for (size_t i = 0; i < names.size(); i++) {
                std::string item = local + "/" + names[i], bytes;
                struct stat is;
                bool dir = stat(item.c_str(), &is) == 0 && S_ISDIR(is.st_mode);
                list += std::string(i > 0 ? ", " : "") + "{\"name\": \"" + names[i] + "\", \"dir\": " +
                        (dir ? "true" : "false");
                if (!dir && ReadFile(item, &bytes))
                    list += ", \"hash\": \"" + Md5Hex(bytes) + "\"";
                list += "}";
            }
            list += "]}";
            code = 200;
            pieces.push_back({Answer(code, list), 0});
        } else if (std::string body; stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadFile(local, &body)) {
            code = 200;
            if (holds > 0 && path.size() >= holdSuffix.size() &&
                path.compare(path.size() - holdSuffix.size(), holdSuffix.size(), holdSuffix) == 0) {
                holds--;
                hold = " held";
                std::string whole = Answer(code, body);
                size_t head = whole.size() - body.size();
                pieces.push_back({whole.substr(0, head + std::min(holdBytes, body.size())), 0});
                pieces.push_back({"", holdMs});
            } else {
                pieces.push_back({Answer(code, body), 0});
            }
        } else {
            pieces.push_back({Answer(code, ""), 0});
        }
        served.push_back("GET " + target + " " + std::to_string(code) + hold);
    }
    static uint64_t NowMS()
    {
        return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // The answer to the request that arrived, from the stored files.
    void AnswerFromFiles()
    {
        size_t lineEnd = request.find("\r\n");
        std::string line = request.substr(0, lineEnd);
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        std::string method = line.substr(0, sp1);
        std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = target.find('?');
        Exchange x{target.substr(0, q), "", "", 0};
        if (q != std::string::npos) {
            std::string query = "&" + target.substr(q + 1);
            size_t k = query.find("&key=");
            if (k != std::string::npos)
                x.key = query.substr(k + 5, query.find('&', k + 1) - (k + 5));
        }
        std::string status, body;
        if (method == "PUT") {
            x.body = request.substr(request.find("\r\n\r\n") + 4);
            if (x.key == writeHex_) {
                status = putStatus;
                files[x.path] = x.body;
            } else {
                status = "403 Forbidden";
            }
            x.status = atoi(status.c_str());
            puts.push_back(x);
        } else {
            auto it = files.find(x.path);
            if (method != "GET" || it == files.end()) {
                status = "404 Not Found";
            } else if (x.key != readHex_) {
                status = "403 Forbidden";
            } else {
                status = "200 OK";
                body = it->second;
            }
            x.status = atoi(status.c_str());
            gets.push_back(x);
        }
        pieces = {{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body,
                   0}};
        end = Close;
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
    bool PeerClosed() const
    {
        const Socket* s = tls_ ? (tlsConn_ != nullptr ? tlsConn_->socket : nullptr) : tcp_;
        return s == nullptr || s->peerClosed;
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
    bool fileService_ = false;
    std::string writeHex_, readHex_;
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
