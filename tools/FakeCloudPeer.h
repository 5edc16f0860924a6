#pragma once
// A fake cloud service on 127.0.0.1, built on the unit's own wCom layers:
// one accepted TCP connection carries link frames into a network layer and a
// transport holding the service's "Central" device (address and network as
// the unit expects them). It answers heartbeats, takes the central data and
// sends JSON requests to the unit's session "Core". Usable in-process (a
// test calls Step(now) between the unit's steps; nothing blocks) and as the
// program FakeCloud. A newer connection replaces the current one, so the
// unit's reconnects are served; Close() drops the connection, Stop() also
// the listening socket (Start() on the same port again serves a restart).
//
// It checks what the unit sends itself: a heartbeat is a Request "Heartbeat"
// to the Central address on the default network with exactly 17 body bytes
// starting with 1; anything else is counted in badHeartbeats.
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/Buffer.h"
#include "foundation/MD5.h"
#include "wcom/DataLink.h"
#include "wcom/wComDevice.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class FakeCloudPeer {
public:
    struct Heartbeat {
        uint64_t at = 0;              // the peer's now when it arrived
        std::vector<uint8_t> body;
        std::string network, src;     // as ComValue texts
    };
    struct Answer {
        std::string method;
        bool answered = false;
        bool timedOut = false;
        uint8_t crypto = 0;           // bits: 1 signed, 2 RSA, 4 AES of the answer
        std::string text;             // the answer's body text
    };

    FakeCloudPeer() = default;
    ~FakeCloudPeer() { Stop(); }
    FakeCloudPeer(const FakeCloudPeer&) = delete;
    FakeCloudPeer& operator=(const FakeCloudPeer&) = delete;

    // Listens on 127.0.0.1:port (0: the kernel picks); false when it cannot.
    bool Start(uint16_t port = 0)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_ < 0)
            return false;
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(listen_, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(listen_, 8) != 0) {
            close(listen_);
            listen_ = -1;
            return false;
        }
        socklen_t l = sizeof(a);
        getsockname(listen_, (struct sockaddr*)&a, &l);
        port_ = ntohs(a.sin_port);
        return true;
    }
    void Stop()
    {
        Close();
        if (listen_ >= 0)
            close(listen_);
        listen_ = -1;
    }
    // Drops the current connection and its stack.
    void Close()
    {
        if (stackUp_) {
            // The transport frees its devices but not their sessions.
            if (central_ != nullptr && centralDevice_ != nullptr)
                wComDevice_DestroySession(centralDevice_, central_);
            if (core_ != nullptr && coreDevice_ != nullptr)
                wComDevice_DestroySession(coreDevice_, core_);
            centralDevice_ = coreDevice_ = nullptr;
            wComTransport_Dispose(&transport_);
            DataLink_Dispose(&link_);
            wComNetwork_Dispose(&network_);
            stackUp_ = false;
        }
        central_ = nullptr;
        core_ = nullptr;
        if (conn_ >= 0)
            close(conn_);
        conn_ = -1;
    }
    // Stops and forgets everything it recorded and was told.
    void Reset()
    {
        Stop();
        answerFirst = 1;
        answerSendData = 0;
        answerHeartbeats = true;
        accepted = badHeartbeats = badData = 0;
        heartbeats.clear();
        data.clear();
        dataDigests.clear();
        answers.clear();
        pending_.clear();
        unitAddress.clear();
    }
    uint16_t port() const { return port_; }
    bool connected() const { return conn_ >= 0; }

    // The answer's third byte: 1 asks the unit for its central data.
    uint8_t answerFirst = 1;
    uint8_t answerSendData = 0;
    bool answerHeartbeats = true;

    int accepted = 0;
    std::vector<Heartbeat> heartbeats;
    int badHeartbeats = 0;
    std::vector<std::string> data;        // central data texts received
    std::vector<std::vector<uint8_t>> dataDigests;
    int badData = 0;
    std::vector<Answer> answers;          // of the Core requests, in order
    std::string unitAddress;              // src of the unit's heartbeats

    // Accepts, reads, writes, retries; the now is the peer's own time base.
    void Step(uint64_t now)
    {
        now_ = now;
        Accept();
        if (!stackUp_)
            return;
        DataLink_Work(&link_, now);
        wComTransport_Work(&transport_, now);
    }

    // A JSON request on the unit's session "Core" of network (a ComValue
    // text) to the unit's address; the answer lands in answers[index].
    // -1 no connection or the message failed.
    // channel (a ComValue text, e.g. "STRING(OTA)") addresses a module
    // session spawned below "Core"; NULL the session "Core" itself.
    int CoreRequest(const char* method, const char* json, const char* network, const char* unit,
                    const char* channel = nullptr)
    {
        if (!stackUp_)
            return -1;
        if (core_ == nullptr && OpenCore(network) != 0)
            return -1;
        ComValue dst;
        ComValue_Clear(&dst);
        if (ComValue_Parse(unit, &dst) <= 0)
            return -1;
        json_t* doc = jansson_loads(json, 0, nullptr);
        ComMessage* m = nullptr;
        if (wComSession_CreateJSONMessage(core_, &dst, ComMessage_Type_Request, method, doc, &m) != 0)
            return -1;
        if (channel != nullptr && ComValue_Parse(channel, &m->channel) <= 0) {
            wComSession_DestroyMessage(core_, m);
            return -1;
        }
        answers.push_back(Answer{method, false, false, 0, ""});
        pending_.push_back(Pending{this, answers.size() - 1});
        if (wComSession_SendMessage(core_, m, 5000, 1, CoreAnswer, &pending_.back()) != 0) {
            wComSession_DestroyMessage(core_, m);
            answers.pop_back();
            pending_.pop_back();
            return -1;
        }
        return (int)answers.size() - 1;
    }

    // A "UTC" service message of form 2 (u64 ms since 1970).
    int SendUTC(uint64_t ms)
    {
        if (!stackUp_)
            return -1;
        ComMessage* m = nullptr;
        if (wComTransport_CreateMessage(&transport_, ComMessage_Type_Service, -1, &m) != 0 || m == nullptr)
            return -1;
        ComValue_SetString(&m->method, "UTC", 0);
        Buffer_AddUInt8(&m->body, 2);
        Buffer_AddUInt64(&m->body, ms);
        wComTransport_SendMessageAt(&transport_, m, 1000, 1, now_);
        return 0;
    }

    // Raw bytes on the connection (garbage, a half frame).
    int WriteRaw(const uint8_t* bytes, size_t n)
    {
        if (conn_ < 0)
            return -1;
        size_t done = 0;
        while (done < n) {
            ssize_t w = send(conn_, bytes + done, n - done, MSG_NOSIGNAL);
            if (w > 0)
                done += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
            else
                usleep(1000);
        }
        return 0;
    }

    static std::string DigestOf(const std::string& text)
    {
        uint8_t d[16];
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, text.data(), text.size());
        MD5_Final(d, &ctx);
        return std::string((const char*)d, 16);
    }

private:
    struct Pending {
        FakeCloudPeer* peer;
        size_t index;
    };

    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    uint64_t now_ = 0;
    bool stackUp_ = false;
    DataLink link_{};
    wComNetwork network_{};
    wComTransport transport_{};
    wComDevice* centralDevice_ = nullptr;
    wComSession* central_ = nullptr;
    wComDevice* coreDevice_ = nullptr;
    wComSession* core_ = nullptr;
    std::deque<Pending> pending_;   // stable addresses: each is a callback owner

    void Accept()
    {
        if (listen_ < 0)
            return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Close();   // a newer connection replaces the old one
        conn_ = fd;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        accepted++;
        Build();
    }

    void Build()
    {
        wComNetwork_Initialize(&network_);
        wComTransport_Initialize(&transport_);
        DataLink_Initialize(&link_);
        DataLinkCarrier c{};
        c.context = this;
        c.read = Read;
        c.write = Write;
        DataLink_Setup(&link_, &c);
        link_.funcOut = {0, &network_, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        network_.funcIn = {0, nullptr, DataLink_GetMaxSize};
        network_.funcOut = {0, &transport_, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
        transport_.funcIn = {0, &network_, wComNetwork_GetMaxSizeFn};
        stackUp_ = true;
        ComValue address, net, function, channel;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_Parse("UUID(53455256-0000-0000-0000-345a606ee010)", &address);
        ComValue_Parse("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)", &net);
        ComValue_SetString(&function, "Central", 0);
        ComValue_SetUInt8(&channel, 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &centralDevice_) != 0)
            return;
        if (wComDevice_CreateSession(centralDevice_, nullptr, &function, &channel, nullptr, &central_) != 0) {
            central_ = nullptr;
            return;
        }
        central_->owner.context = this;
        central_->owner.received = CentralReceived;
    }

    int OpenCore(const char* network)
    {
        ComValue address, net, function;
        ComValue_Clear(&address);
        ComValue_Clear(&net);
        ComValue_Clear(&function);
        ComValue_Parse("UUID(53455256-0000-0000-0000-000000c0de01)", &address);
        if (ComValue_Parse(network, &net) <= 0)
            return -1;
        ComValue_SetString(&function, "Core", 0);
        if (wComTransport_CreateDevice(&transport_, &address, &net, &coreDevice_) != 0)
            return -1;
        if (wComDevice_CreateSession(coreDevice_, nullptr, &function, nullptr, nullptr, &core_) != 0) {
            core_ = nullptr;
            return -1;
        }
        return 0;
    }

    static int CoreAnswer(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
    {
        (void)message;
        (void)now;
        Pending* p = (Pending*)owner;
        Answer& a = p->peer->answers[p->index];
        if (event == ComMessage_Event_RESPONSE && answer != nullptr) {
            a.answered = true;
            a.crypto = (answer->cryptography.RSA_Signed ? 1 : 0) | (answer->cryptography.RSA_Encrypted ? 2 : 0) |
                       (answer->cryptography.AES_Encrypted ? 4 : 0);
            const Buffer* b = &answer->body;
            const char* bytes = (const char*)b->m_ReadPtr;
            size_t n = b->m_Unread;
            while (n > 0 && bytes[n - 1] == '\0')
                n--;
            a.text.assign(bytes, n);
        } else if (event == ComMessage_Event_TIMEOUT) {
            a.timedOut = true;
        }
        return 0;
    }

    static bool IsMethod(const ComMessage* m, const char* name)
    {
        return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
    }

    static int CentralReceived(void* context, ComMessage* m, uint64_t now)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        const uint8_t* bytes = m->body.m_ReadPtr;
        uint32_t size = m->body.m_Unread;
        if (IsMethod(m, "Heartbeat")) {
            Heartbeat h;
            h.at = now;
            h.body.assign(bytes, bytes + size);
            h.network = ComValue_ToString(&m->network);
            h.src = ComValue_ToString(&m->src);
            p->unitAddress = h.src;
            bool good = m->type == ComMessage_Type_Request && size == 17 && bytes[0] == 1 &&
                        h.network == "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
            if (!good)
                p->badHeartbeats++;
            p->heartbeats.push_back(h);
            if (good && p->answerHeartbeats) {
                ComMessage* a = nullptr;
                if (wComSession_CreateResponseMessage(p->central_, 3, m, &a) == 0 && a != nullptr) {
                    Buffer_AddUInt8(&a->body, p->answerFirst);
                    Buffer_AddUInt8(&a->body, 0);
                    Buffer_AddUInt8(&a->body, p->answerSendData);
                    if (wComSession_SendMessage(p->central_, a, 1000, 1, nullptr, nullptr) != 0)
                        wComSession_DestroyMessage(p->central_, a);
                }
            }
            return 1;
        }
        if (IsMethod(m, "Data")) {
            // byte 1, 16 bytes digest, the text and its NUL
            if (m->type != ComMessage_Type_Ack || size < 18 || bytes[0] != 1 || bytes[size - 1] != '\0') {
                p->badData++;
                return 1;
            }
            p->dataDigests.push_back(std::vector<uint8_t>(bytes + 1, bytes + 17));
            p->data.push_back(std::string((const char*)bytes + 17, size - 18));
            return 1;
        }
        return 0;
    }

    static int Read(void* context, uint8_t* buffer, uint32_t capacity)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        if (p->conn_ < 0)
            return 0;
        ssize_t n = recv(p->conn_, buffer, capacity, 0);
        return n > 0 ? (int)n : 0;
    }
    static int Write(void* context, const uint8_t* bytes, uint32_t count)
    {
        FakeCloudPeer* p = (FakeCloudPeer*)context;
        if (p->conn_ < 0)
            return 0;
        ssize_t n = send(p->conn_, bytes, count, MSG_NOSIGNAL);
        return n > 0 ? (int)n : 0;
    }
};
