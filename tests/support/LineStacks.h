#pragma once
// The two ends of a logic program's line blocks in tests: LineUpper is the
// layer above a network layer (a queue of messages to send and a record of
// the bodies that arrive), PeerStack the project's own link and network
// layer on the far end of a descriptor (pty master or accepted socket).
#include "com/ComMessage.h"
#include "wcom/wComLink.h"
#include "wcom/wComNetwork.h"

#include <cerrno>
#include <deque>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct LineUpper {
    std::deque<std::pair<ComMessage, std::vector<uint8_t>>> outgoing;
    std::vector<std::vector<uint8_t>> received;

    // An UnAck message of function 9 with body, or a "UTC" service setting ms.
    void Queue(const std::vector<uint8_t>& body, bool utc = false)
    {
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = utc ? ComMessage_Type_Service : ComMessage_Type_UnAck;
        if (utc)
            ComValue_SetString(&m.method, "UTC", 0);
        else
            ComValue_SetUInt32(&m.function, 9);
        outgoing.emplace_back(m, body);
    }
    static std::vector<uint8_t> Utc(uint64_t ms)
    {
        std::vector<uint8_t> b = {2};
        for (int i = 7; i >= 0; i--)
            b.push_back((uint8_t)(ms >> (8 * i)));
        return b;
    }
    static int Next(void* ctx, ComMessage* m, uint64_t)
    {
        LineUpper* u = static_cast<LineUpper*>(ctx);
        if (u->outgoing.empty())
            return 0;
        ComMessage& h = u->outgoing.front().first;
        m->type = h.type;
        m->function = h.function;
        m->method = h.method;
        const std::vector<uint8_t>& body = u->outgoing.front().second;
        if (!body.empty() && Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()) != 0)
            return 0;
        u->outgoing.pop_front();
        return 1;
    }
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        static_cast<LineUpper*>(ctx)->received.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return 1;
    }
    bool Got(const std::vector<uint8_t>& body) const
    {
        for (const auto& r : received)
            if (r == body)
                return true;
        return false;
    }
    wComFuncOut Func() { return wComFuncOut{0, this, Next, Received, nullptr}; }
};

// The network body (header and body) that a network layer builds for the
// next message of upper, so a test can frame it itself.
inline std::vector<uint8_t> LineUpper_NetworkBody(LineUpper* upper)
{
    wComNetwork net;
    wComNetwork_Initialize(&net);
    net.funcOut = upper->Func();
    static uint8_t storage[500];
    ComMessage m;
    ComMessage_Clear(&m);
    m.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&m.body, storage, sizeof storage);
    std::vector<uint8_t> out;
    if (wComNetwork_NextMessage(&net, &m, 0) == 1)
        out.assign(storage, storage + m.body.m_DataSize);
    return out;
}

struct PeerStack {
    int fd = -1;
    wComLink link;
    wComNetwork net;
    LineUpper up;

    // Connected at once (no connect callback); the descriptor stays the caller's.
    void Start(int descriptor)
    {
        fd = descriptor;
        wComLink_Initialize(&link, &fd, nullptr, Read, Write, nullptr);
        wComNetwork_Initialize(&net);
        net.funcOut = up.Func();
        net.funcIn = {0, &link, wComLink_GetMaxSizeFn};
        link.funcOut = {0, &net, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
    }
    void Work(uint64_t now) { wComLink_Work(&link, now); }

    // Works on terminals and sockets alike; a gone peer is -1, never SIGPIPE.
    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        ssize_t n = read(*static_cast<int*>(ctx), buffer, capacity);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return (int)n;
    }
    static int Write(void* ctx, const uint8_t* bytes, uint32_t count)
    {
        int fd = *static_cast<int*>(ctx);
        ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, bytes, count);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return (int)n;
    }
};
