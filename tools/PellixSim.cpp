// PellixSim: simulated Pellix field devices on a pseudo-terminal, for trying
// the controller's Pellix network by hand and in tests.
//
//   PellixSim script.json
//
// Prints "PellixSim: slave <path>", the serial device to give the
// controller (scripts/run port=<path>), and keeps the pty usable across the
// controller's reconnects. The script names the devices:
//
//   {"devices": [{"index": 1, "function": "Light", "channel": 1,
//                 "type": "master", "power": 1,
//                 "peripherals": [{"index": 1, "writable": false, "value": false}]}]}
//
// A device's address is the id "504c5831-<index>-0100-0000-0250580000<index>"
// (as a UUID value); a peripheral's id is built the same way with its own
// index, type 2, BOOL and the writable flag. A writable peripheral takes the
// controller's value; a read-only one keeps its own and sends it.
//
// Commands on stdin, one a line:
//   set D P 0|1     switch peripheral P of device D (by position, from 1)
//   toggle D P
//   bind D          send "Bind" for device D
//   mode NAME       a bad mode once: garbage, damaged, silence (5 s),
//                   badfirst, badid, cut, spoof, flood, bindbad, nonbool
//   quit
// stdout reports what arrived ("RX <device> <method> ...").
#include "PellixPeer.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "foundation/SystemTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct SimPeripheral {
    ComID id;
    bool writable;
    ComValue local;    // this device's value
    ComValue remote;   // its copy of the controller's value
};

struct SimDevice {
    int field;   // index in the peer
    std::vector<SimPeripheral> peripherals;
    uint64_t nextSend = 0;
};

PellixPeer* g_peer = nullptr;
std::vector<SimDevice> g_devices;
ComValue g_none;

std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

void SendState(SimDevice& d, SimPeripheral& p)
{
    g_peer->SendPeripheral(d.field, g_none, p.id, p.local, p.remote);
    printf("TX %d Peripheral %s local=%s remote=%s\n", d.field + 1, ComID_ToString(&p.id), Text(p.local).c_str(),
           Text(p.remote).c_str());
}

// What the controller sent: its local is this side's remote; a writable
// peripheral takes it as its own value.
void Handle(const PellixPeerMessage& m)
{
    printf("RX %d %s %zu bytes\n", m.device + 1, m.method.empty() ? "-" : m.method.c_str(), m.body.size());
    if (m.method != "Peripheral" || m.body.size() < 20)
        return;
    ComID id;
    if (ComID_Unpack(m.body.data() + 1, &id) != 1)
        return;
    Buffer b;
    Buffer_Set(&b, (void*)(m.body.data() + 19), (uint32_t)m.body.size() - 19);
    b.m_DataSize = b.m_Unread = (uint32_t)m.body.size() - 19;
    ComValue hisLocal, hisRemote;
    if (Buffer_ReadComValue(&b, &hisLocal) != 0 || Buffer_ReadComValue(&b, &hisRemote) != 0)
        return;
    for (SimDevice& d : g_devices) {
        if (d.field != m.device)
            continue;
        for (SimPeripheral& p : d.peripherals) {
            if (!ComID_Compare(&p.id, &id))
                continue;
            printf("   %s controller local=%s remote=%s\n", ComID_ToString(&id), Text(hisLocal).c_str(),
                   Text(hisRemote).c_str());
            p.remote = hisLocal;
            if (p.writable && hisLocal.type == ComValue_Type_BOOL && ComValue_Compare(&p.local, &hisLocal) != 0) {
                p.local = hisLocal;
                printf("   switched to %s by the controller\n", Text(p.local).c_str());
            }
            if (hisRemote.type != p.local.type || ComValue_Compare(&hisRemote, &p.local) != 0)
                SendState(d, p);
        }
    }
}

std::vector<uint8_t> Body(const ComID& id, const std::vector<uint8_t>& tail)
{
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    // Built byte by byte: g++ 12 at -O2 misreads inserts into a one-byte
    // vector as out of bounds.
    std::vector<uint8_t> b(1 + 16 + tail.size());
    b[0] = 0x01;
    memcpy(b.data() + 1, packed, 16);
    for (size_t i = 0; i < tail.size(); i++)
        b[17 + i] = tail[i];
    return b;
}

uint64_t g_silenceEnd = 0;

void Mode(const std::string& name, int masterFd, uint64_t now)
{
    if (g_devices.empty())
        return;
    int f = g_devices[0].field;
    ComID fresh = PellixPeer::PeripheralId(0x7000, true);
    const std::vector<uint8_t> ok = {0x01, 0x01, 0x09, 0x01, 0x09, 0x01};
    if (name == "garbage") {
        std::vector<uint8_t> g(200);
        for (size_t i = 0; i < g.size(); i++)
            g[i] = (uint8_t)(i * 37 + 11);
        (void)!write(masterFd, g.data(), g.size());
    } else if (name == "damaged") {
        // A data frame whose body CRC is wrong.
        const uint8_t frame[] = {0xFF, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0xDE, 0xAD};
        (void)!write(masterFd, frame, sizeof frame);
    } else if (name == "silence") {
        g_silenceEnd = now + 5000;
    } else if (name == "badfirst") {
        std::vector<uint8_t> b = Body(fresh, ok);
        b[0] = 2;
        g_peer->SendRaw(f, g_none, ComMessage_Type_UnAck, "Peripheral", b);
    } else if (name == "badid") {
        std::vector<uint8_t> b = Body(fresh, ok);
        b[9] = 1;
        g_peer->SendRaw(f, g_none, ComMessage_Type_UnAck, "Peripheral", b);
    } else if (name == "cut") {
        g_peer->SendRaw(f, g_none, ComMessage_Type_UnAck, "Peripheral", Body(fresh, {0x01, 0x01, 0x09}));
    } else if (name == "nonbool") {
        g_peer->SendRaw(f, g_none, ComMessage_Type_UnAck, "Peripheral", Body(fresh, {0x01, 0x01, 0x01, 0x05, 0x01, 0x05}));
    } else if (name == "spoof") {
        g_peer->SendRaw((int)g_peer->devices.size() - 1, g_none, ComMessage_Type_UnAck, "Peripheral", Body(fresh, ok));
    } else if (name == "flood") {
        for (uint16_t i = 0; i < 40; i++)
            g_peer->SendPeripheral(f, g_none, PellixPeer::PeripheralId((uint16_t)(0x7100 + i), true),
                                   PellixPeer::Bool(1), PellixPeer::Bool(1));
    } else if (name == "bindbad") {
        g_peer->SendBind((int)g_peer->devices.size() - 1, g_none);
    } else {
        printf("unknown mode %s\n", name.c_str());
        return;
    }
    printf("mode %s sent\n", name.c_str());
}

void Command(const std::string& line, int masterFd, uint64_t now, bool* quit)
{
    char word[32] = {0}, name[32] = {0};
    int d = 0, p = 0, v = 0;
    if (sscanf(line.c_str(), "%31s", word) != 1)
        return;
    std::string w = word;
    if (w == "quit") {
        *quit = true;
    } else if ((w == "set" && sscanf(line.c_str(), "%*s %d %d %d", &d, &p, &v) == 3) ||
               (w == "toggle" && sscanf(line.c_str(), "%*s %d %d", &d, &p) == 2)) {
        if (d < 1 || d > (int)g_devices.size() || p < 1 || p > (int)g_devices[d - 1].peripherals.size()) {
            printf("no such peripheral\n");
            return;
        }
        SimPeripheral& sp = g_devices[d - 1].peripherals[p - 1];
        if (w == "toggle")
            v = ComValue_ToBool(&sp.local) ? 0 : 1;
        sp.local = PellixPeer::Bool(v);
        printf("device %d peripheral %d now %s\n", d, p, Text(sp.local).c_str());
        SendState(g_devices[d - 1], sp);
    } else if (w == "bind" && sscanf(line.c_str(), "%*s %d", &d) == 1 && d >= 1 && d <= (int)g_devices.size()) {
        g_peer->SendBind(g_devices[d - 1].field, g_none);
        printf("bind sent\n");
    } else if (w == "mode" && sscanf(line.c_str(), "%*s %31s", name) == 1) {
        Mode(name, masterFd, now);
    } else {
        printf("commands: set D P 0|1, toggle D P, bind D, mode NAME, quit\n");
    }
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: PellixSim script.json\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    jansson_InitializeGlobal();
    json_error_t error;
    json_t* script = jansson_load_file(argv[1], 0, &error);
    json_t* list = script != nullptr ? jansson_object_get(script, "devices") : nullptr;
    if (!jansson_is_array(list)) {
        fprintf(stderr, "PellixSim: %s has no \"devices\" array\n", argv[1]);
        return 2;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("PellixSim: pty");
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    const char* slavePath = ptsname(master);
    // Held open (raw) for the whole run: the controller closes its end on
    // every link time-out, and without another holder the pty would hang up.
    int holder = open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (holder >= 0 && tcgetattr(holder, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(holder, TCSANOW, &t);
    }
    ComValue_Clear(&g_none);
    PellixPeer peer(master);
    g_peer = &peer;
    for (size_t i = 0; i < jansson_array_size(list); i++) {
        json_t* e = jansson_array_get(list, i);
        uint16_t index = (uint16_t)JSON_getInt(e, "index", (int32_t)i + 1, nullptr);
        ComValue channel;
        ComValue_Clear(&channel);
        ComValue_SetUInt8(&channel, (uint8_t)JSON_getInt(e, "channel", 1, nullptr));
        SimDevice d;
        d.field = peer.AddDevice(PellixPeer::Value(PellixPeer::DeviceId(index)),
                                 PellixPeer::Text(JSON_getString(e, "function", "Light", nullptr)), channel);
        json_t* ps = jansson_object_get(e, "peripherals");
        for (size_t k = 0; jansson_is_array(ps) && k < jansson_array_size(ps); k++) {
            json_t* pe = jansson_array_get(ps, k);
            SimPeripheral p;
            p.writable = JSON_getBool(pe, "writable", 0, nullptr) != 0;
            p.id = PellixPeer::PeripheralId((uint16_t)(index * 0x100 + JSON_getInt(pe, "index", (int32_t)k + 1, nullptr)),
                                            p.writable);
            p.local = PellixPeer::Bool(JSON_getBool(pe, "value", 0, nullptr));
            ComValue_Clear(&p.remote);
            d.peripherals.push_back(p);
        }
        printf("PellixSim: device %d %s, %zu peripherals\n", (int)i + 1,
               Text(PellixPeer::Value(PellixPeer::DeviceId(index))).c_str(), d.peripherals.size());
        g_devices.push_back(d);
    }
    // The spoofer: another address that borrows the first device's function
    // and channel.
    if (!g_devices.empty())
        peer.AddDevice(PellixPeer::Text("spoofer"), peer.devices[0]->function, peer.devices[0]->channel);
    jansson_decref(script);
    printf("PellixSim: slave %s\n", slavePath);

    std::string line;
    bool quit = false;
    size_t seen = 0;
    while (!quit) {
        uint64_t now = SystemMonotonicMS(nullptr);
        if (now >= g_silenceEnd)
            peer.Work(now);
        while (seen < peer.received.size())
            Handle(peer.received[seen++]);
        for (SimDevice& d : g_devices) {
            if (now < d.nextSend)
                continue;
            d.nextSend = now + 5000;
            for (SimPeripheral& p : d.peripherals)
                SendState(d, p);
        }
        pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, 5) > 0) {
            char c;
            ssize_t n = read(0, &c, 1);
            if (n <= 0) {
                // End of input: keep simulating until killed.
                close(0);
                open("/dev/null", O_RDONLY);
                continue;
            }
            if (c == '\n') {
                Command(line, master, now, &quit);
                line.clear();
            } else {
                line += c;
            }
        }
    }
    if (holder >= 0)
        close(holder);
    close(master);
    return 0;
}
