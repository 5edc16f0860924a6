#pragma once
// The field side of a Pellix network (tests and tools/PellixSim): its own
// wCom stack (DataLink, network layer, transport) on a descriptor (the master end of a pty whose
// slave the controller opens), with one wCom device per simulated field
// device. Everything the devices receive is recorded with its time.
#include "com/ComID.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/Buffer.h"
#include "wcom/DataLink.h"
#include "wcom/wComDevice.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComTransport.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

struct PellixPeerMessage {
    uint64_t time;
    int device;              // index of the receiving field device
    uint32_t type;
    std::string method;
    std::vector<uint8_t> body;
};

class PellixPeer {
public:
    // A field device id: deviceType "PLX1", type 1 (a device), the index.
    static ComID DeviceId(uint16_t index)
    {
        ComID id;
        ComID_Clear(&id);
        memcpy(id.deviceType, "PLX1", 4);
        id.index = index;
        id.type = 1;
        uint8_t mac[6] = {0x02, 0x50, 0x58, 0x00, (uint8_t)(index >> 8), (uint8_t)index};
        memcpy(id.deviceID, mac, 6);
        return id;
    }
    // A peripheral id of a device: type 2, BOOL, the writable flag when asked.
    static ComID PeripheralId(uint16_t index, bool writable)
    {
        ComID id = DeviceId(0x100);
        id.index = index;
        id.type = 2;
        id.valueType = ComValue_Type_BOOL;
        id.S1 = writable ? COMID_S1_WRITABLE : 0;
        return id;
    }
    static ComValue Value(const ComID& id)
    {
        ComValue v;
        ComValue_Clear(&v);
        ComID_ToComValue(&id, &v);
        return v;
    }
    static ComValue Bool(int b)
    {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetBool(&v, b);
        return v;
    }
    static ComValue Text(const char* s)
    {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetString(&v, s, 1);
        return v;
    }

    explicit PellixPeer(int fd) : fd_(fd)
    {
        DataLink_Initialize(&link);
        wComNetwork_Initialize(&network);
        wComTransport_Initialize(&transport);
        DataLinkCarrier c = {&fd_, nullptr, ReadFd, WriteFd, nullptr, nullptr, nullptr};
        DataLink_Setup(&link, &c);
        link.funcOut = {0, &network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        network.funcOut = {0, &transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
        network.funcIn = {0, &link, DataLink_GetMaxSize};
        transport.funcIn = {0, &network, wComNetwork_GetMaxSizeFn};
    }
    ~PellixPeer()
    {
        wComTransport_Dispose(&transport);
        DataLink_Dispose(&link);
        wComNetwork_Dispose(&network);
    }
    PellixPeer(const PellixPeer&) = delete;
    PellixPeer& operator=(const PellixPeer&) = delete;

    // A field device with this address (any value: a spoofer may use a
    // STRING) and its function and channel. Its index.
    int AddDevice(const ComValue& address, const ComValue& function, const ComValue& channel)
    {
        auto d = std::make_unique<Device>();
        d->peer = this;
        d->index = (int)devices.size();
        d->function = function;
        d->channel = channel;
        wComTransport_CreateDevice(&transport, &address, nullptr, &d->device);
        d->device->owner = {0, d.get(), nullptr, Received, nullptr};
        devices.push_back(std::move(d));
        return (int)devices.size() - 1;
    }

    void Work(uint64_t now)
    {
        now_ = now;
        DataLink_Work(&link, now);
        wComTransport_Work(&transport, now);
    }

    // A message from field device i to the controller (dst), with the
    // device's function and channel unless bare (the "Bind" form).
    ComMessage* Create(int i, uint32_t type, const char* method, const ComValue& dst, bool bare = false)
    {
        ComMessage* m = nullptr;
        if (wComDevice_CreateMessage(devices[i]->device, type, -1, &m) != 0 || m == nullptr)
            return nullptr;
        ComMessage_SetMethodString(m, method);
        m->dst = dst;
        if (bare) {
            ComValue_Clear(&m->network);
        } else {
            m->function = devices[i]->function;
            m->channel = devices[i]->channel;
        }
        return m;
    }
    bool Send(int i, ComMessage* m, uint64_t timeout = 1000, int tries = 1)
    {
        if (m == nullptr)
            return false;
        if (m->type == ComMessage_Type_Request)
            ComMessage_SetCallback(m, AnswerCallback, devices[i].get());
        if (wComDevice_SendMessage(devices[i]->device, m, timeout, tries) != 0) {
            wComDevice_DestroyMessage(devices[i]->device, m);
            return false;
        }
        return true;
    }
    // "Peripheral": 01, packed id, 01 01, local, remote.
    bool SendPeripheral(int i, const ComValue& dst, const ComID& id, const ComValue& local, const ComValue& remote)
    {
        ComMessage* m = Create(i, ComMessage_Type_UnAck, "Peripheral", dst);
        if (m == nullptr)
            return false;
        uint8_t packed[COMID_PACKED_SIZE];
        ComID_Pack(&id, packed);
        Buffer_AddUInt8(&m->body, 1);
        Buffer_AddBuffer(&m->body, packed, sizeof packed);
        Buffer_AddUInt8(&m->body, 1);
        Buffer_AddUInt8(&m->body, 1);
        ComValue l = local, r = remote;
        ComMessage_WriteValue(m, &l);
        ComMessage_WriteValue(m, &r);
        return Send(i, m);
    }
    // Any body under a method of the device's function and channel.
    bool SendRaw(int i, const ComValue& dst, uint32_t type, const char* method, const std::vector<uint8_t>& body,
                 bool bare = false)
    {
        ComMessage* m = Create(i, type, method, dst, bare);
        if (m == nullptr)
            return false;
        Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
        return Send(i, m);
    }
    // "Bind": 01, function, channel; no network, function or channel fields.
    bool SendBind(int i, const ComValue& dst)
    {
        ComMessage* m = Create(i, ComMessage_Type_Request, "Bind", dst, true);
        if (m == nullptr)
            return false;
        Buffer_AddUInt8(&m->body, 1);
        ComMessage_WriteValue(m, &devices[i]->function);
        ComMessage_WriteValue(m, &devices[i]->channel);
        return Send(i, m, 1000, 1);
    }

    std::vector<PellixPeerMessage> Received(const char* method) const
    {
        std::vector<PellixPeerMessage> out;
        for (const PellixPeerMessage& m : received)
            if (m.method == method)
                out.push_back(m);
        return out;
    }

    struct Device {
        PellixPeer* peer;
        int index;
        wComDevice* device;
        ComValue function;
        ComValue channel;
    };

    DataLink link;
    wComNetwork network;
    wComTransport transport;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<PellixPeerMessage> received;   // requests, UnAcks and answers
    std::vector<PellixPeerMessage> answers;    // answers to this side's requests

private:
    static int ReadFd(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        ssize_t n = read(*static_cast<int*>(ctx), buffer, capacity);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) ? 0 : -1;
        return (int)n;
    }
    static int WriteFd(void* ctx, const uint8_t* bytes, uint32_t count)
    {
        ssize_t n = write(*static_cast<int*>(ctx), bytes, count);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) ? 0 : -1;
        return (int)n;
    }
    static PellixPeerMessage Record(const Device* d, ComMessage* m)
    {
        PellixPeerMessage r;
        r.time = d->peer->now_;
        r.device = d->index;
        r.type = m->type;
        r.method = m->method.type == ComValue_Type_STRING ? m->method.data.string : "";
        uint32_t n = m->body.m_Unread;
        r.body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + n);
        return r;
    }
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Device* d = static_cast<Device*>(ctx);
        d->peer->received.push_back(Record(d, m));
        return 1;
    }
    static int AnswerCallback(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t)
    {
        if (event != ComMessage_Event_RESPONSE || other == nullptr)
            return 0;
        Device* d = static_cast<Device*>(owner);
        d->peer->answers.push_back(Record(d, other));
        return 1;
    }

    int fd_;
    uint64_t now_ = 0;
};
