#pragma once
// One side of a link plus network stack over any byte stream, with either
// link kind, a sender that offers queued messages and a receiver that
// records what arrives; and a run of random messages through two sides.
#include "wcom/DataLink.h"
#include "wcom/MessageGen.h"
#include "wcom/wComLink.h"
#include "wcom/wComNetwork.h"

#include <cstring>
#include <deque>
#include <random>
#include <vector>

enum class LinkKind { Data, wCom };

struct ReceivedMessage {
    ComMessage header;   // body cleared: the link's view is gone after the call
    std::vector<uint8_t> body;
};

struct StackSide {
    LinkKind kind = LinkKind::Data;
    DataLink dataLink;
    wComLink comLink;
    wComNetwork network;
    std::deque<std::pair<ComMessage, std::vector<uint8_t>>> outgoing;
    std::vector<ReceivedMessage> received;

    void Init(LinkKind k, void* context, int (*read)(void*, uint8_t*, uint32_t), int (*write)(void*, const uint8_t*, uint32_t))
    {
        kind = k;
        wComNetwork_Initialize(&network);
        network.funcOut = {0, this, Next, Received, nullptr};
        if (kind == LinkKind::Data) {
            DataLink_Initialize(&dataLink);
            DataLinkCarrier c{};
            c.context = context;
            c.read = read;
            c.write = write;
            DataLink_Setup(&dataLink, &c);
            dataLink.funcOut = {0, &network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
            network.funcIn = {0, nullptr, DataLink_GetMaxSize};
        } else {
            wComLink_Initialize(&comLink, context, nullptr, read, write, nullptr);
            comLink.funcOut = {0, &network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
            network.funcIn = {0, &comLink, wComLink_GetMaxSizeFn};
        }
    }
    void Dispose()
    {
        if (kind == LinkKind::Data)
            DataLink_Dispose(&dataLink);
        else
            wComLink_Dispose(&comLink);
        wComNetwork_Dispose(&network);
    }
    void Work(uint64_t now)
    {
        if (kind == LinkKind::Data)
            DataLink_Work(&dataLink, now);
        else
            wComLink_Work(&comLink, now);
    }
    static int Next(void* ctx, ComMessage* m, uint64_t)
    {
        StackSide* s = static_cast<StackSide*>(ctx);
        if (s->outgoing.empty())
            return 0;
        ComMessage_Set(m, &s->outgoing.front().first);
        const std::vector<uint8_t>& body = s->outgoing.front().second;
        if (!body.empty() && Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()) != 0)
            return 0;
        s->outgoing.pop_front();
        return 1;
    }
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        StackSide* s = static_cast<StackSide*>(ctx);
        ReceivedMessage r;
        r.header = *m;
        memset(&r.header.body, 0, sizeof r.header.body);
        r.body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        s->received.push_back(r);
        return 1;
    }
};

// A random message whose body starts with its index (u32, big-endian) and
// fills a random part of what the stack can carry.
inline std::pair<ComMessage, std::vector<uint8_t>> RandomMessage(std::mt19937& rng, wComNetwork* network, uint32_t index)
{
    ComMessage m;
    ComMessage_Clear(&m);
    RandomHeader(rng, &m);
    int max = wComNetwork_GetMaxSize(network, &m);
    uint32_t n = 4 + (max > 4 ? (uint32_t)(rng() % (uint32_t)(max - 3)) : 0);
    if (rng() % 3 != 0 && n > 40)
        n = 4 + n % 37;   // mostly short bodies, so many messages fit a run
    std::vector<uint8_t> body(n);
    body[0] = (uint8_t)(index >> 24);
    body[1] = (uint8_t)(index >> 16);
    body[2] = (uint8_t)(index >> 8);
    body[3] = (uint8_t)index;
    for (uint32_t i = 4; i < n; i++)
        body[i] = (uint8_t)rng();
    return {m, body};
}

inline uint32_t IndexOf(const std::vector<uint8_t>& body)
{
    return body.size() < 4 ? 0xFFFFFFFFu : ((uint32_t)body[0] << 24 | (uint32_t)body[1] << 16 | (uint32_t)body[2] << 8 | body[3]);
}
