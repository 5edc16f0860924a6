// The Modbus engine: one process per Modbus line, started and supervised by
// the controller's Modbus App. It listens on the Unix socket named last on
// its command line, accepts one connection and exchanges frames on it (one
// type byte, a big-endian u16 payload length, the payload); it ends on
// SIGTERM or when that connection closes. The Modbus work is libmodbus's.
//
//   ModbusDaemon --master PORT BAUD PARITY DATA STOP SOCKET
//   ModbusDaemon --master --tcp HOST PORT SOCKET
//   ModbusDaemon --slave PORT BAUD PARITY DATA STOP COILS INPUTS REGS IREGS SOCKET
//   ModbusDaemon --slave --tcp BIND PORT COILS INPUTS REGS IREGS SOCKET
//
// Master: each subscription (frame 1, removed by 2) is read at its interval
// (0: every round), one request each; values go back as frame 4, failures
// as frame 5 with libmodbus's errno (exception codes included), a slave's
// online state as frame 6 when it changes; frame 3 writes by function 5, 6,
// 15 or 16. A TCP server that cannot be reached is tried again once a second.
// Slave: a register map of the given sizes, unit id 1; frame 7 sets values
// in the table of its function (1 coils, 2 discrete inputs, 3 holding
// registers, 4 input registers); an external master's writes come back as
// frame 8 naming the table as points do (1 coils, 3 holding registers); a
// TCP master's connect and close as frame 6 {0, 1} and {0, 0}.
#include <modbus/modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The signal handler only sets this flag. The wait loops test it between bounded polls, so a
// signal that lands just before a poll is still noticed when that poll times out.
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }

// Longest frame that can be held whole: 3 header bytes and a payload of up to 4093.
constexpr int kBuffer = 4096;

// Receive state of the control socket, kept between calls because a frame may arrive in pieces.
// The first count bytes of buffer are not yet consumed and begin at a frame header, unless skip
// says how many bytes of an oversized frame are still to be thrown away.
struct Link {
    int fd = -1;
    uint8_t buffer[kBuffer];
    int count = 0;
    uint32_t skip = 0;
};

// Milliseconds on the monotonic clock, so setting the wall clock neither delays nor hurries the
// times in due and nextConnect.
uint64_t NowMS()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Big-endian, as on the wire: the bytes 0x01 0x2C give 300.
uint16_t Get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }
void Put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)(x & 0xFF));
}
void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    Put16(v, (uint16_t)(x >> 16));
    Put16(v, (uint16_t)(x & 0xFFFF));
}

// Repeats send until all n bytes are out, since a stream socket may take only part. The accepted
// socket is blocking, so this waits while the controller does not read. After false, part of the
// data may already have gone.
bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Puts header and payload in one buffer and sends them together. The length field has 16 bits, so
// a payload must stay below 65536 bytes. Callers ignore the result: a closed connection is noticed
// by ReadFrames.
bool SendFrame(Link& link, uint8_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f = {type};
    Put16(f, (uint16_t)payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return SendAll(link.fd, f.data(), f.size());
}

int Listen(const char* path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating zero, which the copy below includes.
    if (strlen(path) >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the controller's one connection; -1 on SIGTERM.
int AcceptOne(int listener)
{
    while (!g_stop) {
        struct pollfd p = {listener, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r > 0) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                return fd;
        }
    }
    return -1;
}

// Reads what the control socket holds and hands out every complete frame.
// false when the controller closed it (or it failed).
template <typename Handler>
bool ReadFrames(Link& link, Handler handle)
{
    for (;;) {
        // There is room for at least one byte here: frames over 4096 bytes are skipped, so an
        // incomplete one kept in the buffer is shorter than that. A zero size would make recv
        // return 0, which reads as a closed connection.
        ssize_t n = recv(link.fd, link.buffer + link.count, (size_t)(kBuffer - link.count), MSG_DONTWAIT);
        if (n == 0)
            return false;
        // An empty socket is the normal way out of the loop. An interrupted call also counts as
        // open, and the caller's next poll comes back for the rest.
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        link.count += (int)n;
        int pos = 0;
        for (;;) {
            // Discards an oversized frame across as many reads as it takes. What follows it in the
            // buffer is then parsed as the next header.
            if (link.skip > 0) {
                uint32_t take = (uint32_t)(link.count - pos) < link.skip ? (uint32_t)(link.count - pos) : link.skip;
                pos += (int)take;
                link.skip -= take;
                if (link.skip > 0)
                    break;
                continue;
            }
            if (link.count - pos < 3)
                break;
            uint16_t length = Get16(link.buffer + pos + 1);
            if (length > kBuffer - 3) {
                // pos still stands on the header, so its 3 bytes are skipped too. A length of 5000
                // gives 5003; with 4096 bytes buffered, 907 remain to be dropped from later reads.
                link.skip = 3u + length;
                continue;
            }
            if (link.count - pos < 3 + length)
                break;
            // The payload pointer leads into the link's buffer and holds only during the call, as
            // the memmove below overwrites that space.
            handle(link.buffer[pos], link.buffer + pos + 3, length);
            pos += 3 + length;
        }
        memmove(link.buffer, link.buffer + pos, (size_t)(link.count - pos));
        link.count -= pos;
    }
}

// ---- master ----

struct Subscription {
    // Slave, function and address together identify a subscription; MasterFrame keeps at most one
    // for each combination.
    uint8_t slave;
    uint8_t function;
    uint16_t address;
    uint32_t interval;
    // NowMS time of the next read. A new subscription starts with 0 and so is read in the first
    // round that has a connection.
    uint64_t due;
};

// State of the master loop. The context is borrowed from main, which frees it after RunMaster
// returns.
struct Master {
    modbus_t* ctx = nullptr;
    bool tcp = false;
    bool connected = false;
    // Earliest time of the next connection attempt; 0 lets the first one happen at once.
    uint64_t nextConnect = 0;
    std::vector<Subscription> subs;
    int online[256]; // -1 unknown, 0 offline, 1 online
    Link link;
};

bool IsConnectionError(int e)
{
    return e == ECONNRESET || e == EPIPE || e == EBADF || e == ENOTCONN || e == ECONNREFUSED || e == ECONNABORTED ||
           e == ENOTSOCK;
}

// Sends frame 6 only when the state differs from the last one sent. Since the start value is -1,
// the first result for a slave is reported whether good or bad.
void Status(Master& m, uint8_t slave, int online)
{
    if (m.online[slave] == online)
        return;
    m.online[slave] = online;
    SendFrame(m.link, 6, {slave, (uint8_t)(online ? 1 : 0)});
}

void Error(Master& m, uint8_t slave, uint8_t function, uint16_t address, int code)
{
    std::vector<uint8_t> p = {slave, function};
    Put16(p, address);
    Put32(p, (uint32_t)code);
    SendFrame(m.link, 5, p);
}

// Reports a failed request and updates the slave's state. libmodbus numbers its own errors from
// MODBUS_ENOBASE up, exception answers among them, while system errors such as ETIMEDOUT lie below
// it.
void Failed(Master& m, uint8_t slave, uint8_t function, uint16_t address, int code)
{
    Error(m, slave, function, address, code);
    // An exception answer means the slave is there; anything else does not.
    if (code < (int)MODBUS_ENOBASE)
        Status(m, slave, 0);
    else
        Status(m, slave, 1);
    if (IsConnectionError(code) || code == ETIMEDOUT) {
        // A broken TCP connection is closed, and RunMaster opens a new one after a second.
        // Otherwise the line stays open and pending input is flushed, so that a late answer is not
        // taken for the reply to the next request.
        if (m.tcp && IsConnectionError(code)) {
            modbus_close(m.ctx);
            m.connected = false;
            m.nextConnect = NowMS() + 1000;
        } else {
            modbus_flush(m.ctx);
        }
    }
}

// Reads one value and reports it, or hands the error to Failed. The context must be connected.
// libmodbus returns the number of items read, so anything but 1 is a failure.
void Poll(Master& m, Subscription& s)
{
    modbus_set_slave(m.ctx, s.slave);
    uint16_t value = 0;
    int r = -1;
    switch (s.function) {
    case 1:
    case 2: {
        uint8_t bit = 0;
        r = s.function == 1 ? modbus_read_bits(m.ctx, s.address, 1, &bit) : modbus_read_input_bits(m.ctx, s.address, 1, &bit);
        value = bit ? 1 : 0;
        break;
    }
    case 3: r = modbus_read_registers(m.ctx, s.address, 1, &value); break;
    case 4: r = modbus_read_input_registers(m.ctx, s.address, 1, &value); break;
    // r stays -1, so an unsupported function is reported like a slave's "illegal function"
    // exception, without a request on the line.
    default: errno = EMBXILFUN; break;
    }
    if (r != 1) {
        Failed(m, s.slave, s.function, s.address, errno);
        return;
    }
    Status(m, s.slave, 1);
    std::vector<uint8_t> p = {s.slave, s.function};
    Put16(p, s.address);
    Put16(p, 1);
    Put16(p, value);
    SendFrame(m.link, 4, p);
}

// The payload is slave, function, address and count, then count values of 16 bits each. Success
// sends nothing back; a failure goes out as frame 5.
void MasterWrite(Master& m, const uint8_t* p, uint16_t length)
{
    if (length < 6)
        return;
    uint8_t slave = p[0], function = p[1];
    // The count is cut to the values really present: a 10-byte payload that claims 10 values holds
    // (10 - 6) / 2 = 2.
    uint16_t address = Get16(p + 2), count = Get16(p + 4);
    if (count > (length - 6) / 2)
        count = (uint16_t)((length - 6) / 2);
    if (count == 0)
        return;
    std::vector<uint16_t> values(count);
    for (uint16_t i = 0; i < count; i++)
        values[i] = Get16(p + 6 + 2 * i);
    // A write without a connection is reported and dropped, not queued, and the slave's online
    // state stays as it was.
    if (!m.connected) {
        Error(m, slave, function, address, ENOTCONN);
        return;
    }
    modbus_set_slave(m.ctx, slave);
    // libmodbus returns the number of items written: 1 for functions 5 and 6, which use only the
    // first value, and count for 15 and 16.
    int r = -1, expected = 1;
    switch (function) {
    case 5: r = modbus_write_bit(m.ctx, address, values[0] != 0 ? 1 : 0); break;
    case 6: r = modbus_write_register(m.ctx, address, values[0]); break;
    case 15: {
        std::vector<uint8_t> bits(count);
        for (uint16_t i = 0; i < count; i++)
            bits[i] = values[i] != 0 ? 1 : 0;
        r = modbus_write_bits(m.ctx, address, count, bits.data());
        expected = count;
        break;
    }
    case 16:
        r = modbus_write_registers(m.ctx, address, count, values.data());
        expected = count;
        break;
    default: errno = EMBXILFUN; break;
    }
    if (r != expected)
        Failed(m, slave, function, address, errno);
}

// Changes the subscription list. It runs from ReadFrames, before the round in RunMaster walks the
// list, so no reference held there is invalidated.
void MasterFrame(Master& m, uint8_t type, const uint8_t* p, uint16_t length)
{
    if (type == 1 && length >= 10) {
        // The interval starts at byte 6; bytes 4 and 5 are not used.
        Subscription s{p[0], p[1], Get16(p + 2), Get32(p + 6), 0};
        for (Subscription& old : m.subs)
            if (old.slave == s.slave && old.function == s.function && old.address == s.address) {
                // due is kept, so a new interval counts from the read already planned: going from
                // 60000 to 1000 ms takes effect only after that read.
                old.interval = s.interval;
                return;
            }
        m.subs.push_back(s);
    } else if (type == 2 && length >= 6) {
        for (size_t i = 0; i < m.subs.size(); i++)
            if (m.subs[i].slave == p[0] && m.subs[i].function == p[1] && m.subs[i].address == Get16(p + 2)) {
                m.subs.erase(m.subs.begin() + (long)i);
                break;
            }
    } else if (type == 3) {
        MasterWrite(m, p, length);
    }
}

// Each pass connects if needed, waits for control frames or the next due time, then reads what is
// due. It ends on a stop signal or when the controller closes its socket.
int RunMaster(modbus_t* ctx, bool tcp, int control)
{
    Master m;
    m.ctx = ctx;
    m.tcp = tcp;
    m.link.fd = control;
    for (int& o : m.online)
        o = -1;
    // Half a second, given as seconds and microseconds. It limits how long a silent slave holds up
    // the others and the control socket.
    modbus_set_response_timeout(ctx, 0, 500000);
    while (!g_stop) {
        uint64_t now = NowMS();
        if (!m.connected && now >= m.nextConnect) {
            if (modbus_connect(ctx) == 0) {
                m.connected = true;
            } else {
                m.nextConnect = now + 1000;
                // One error is sent per slave: Status sets it offline, so its other subscriptions
                // and later failed attempts stay quiet.
                for (Subscription& s : m.subs)
                    if (m.online[s.slave] != 0) {
                        Error(m, s.slave, s.function, s.address, errno);
                        Status(m, s.slave, 0);
                    }
            }
        }
        // The control socket is read between requests; with interval 0 a
        // round never waits.
        int wait = 100;
        if (m.connected)
            for (const Subscription& s : m.subs) {
                // Signed, because due may have passed. With now at 1200, due 1250 gives a wait of
                // 50 and due 1150 gives -50, which becomes 0.
                int64_t left = (int64_t)s.due - (int64_t)now;
                if (left < wait)
                    wait = left < 0 ? 0 : (int)left;
            }
        struct pollfd p = {control, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r > 0 && !ReadFrames(m.link, [&](uint8_t type, const uint8_t* payload, uint16_t length) {
                MasterFrame(m, type, payload, length);
            }))
            break;
        // The poll may have waited, so the time is taken again; otherwise reads that came due
        // meanwhile would be put off by a round.
        now = NowMS();
        // Poll can lose the connection through Failed, so it is checked before every request.
        for (size_t i = 0; m.connected && i < m.subs.size() && !g_stop; i++) {
            Subscription& s = m.subs[i];
            if (now < s.due)
                continue;
            // Counted from this round rather than from the old due time, so missed reads are not
            // caught up in a burst. With interval 0 the subscription is due again next round,
            // after the others have had their turn.
            s.due = now + s.interval;
            Poll(m, s);
        }
    }
    if (m.connected)
        modbus_close(ctx);
    return 0;
}

// ---- slave ----

struct Slave {
    // Both pointers are borrowed from main, which frees them after the run function returns.
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    Link link;
};

// The payload is table, address and count, then 16-bit values. As in MasterWrite, the count is cut
// to the values present: 9 bytes hold (9 - 5) / 2 = 2.
void SlaveSet(Slave& s, const uint8_t* p, uint16_t length)
{
    if (length < 5)
        return;
    uint8_t function = p[0];
    uint16_t address = Get16(p + 1), count = Get16(p + 3);
    if (count > (length - 5) / 2)
        count = (uint16_t)((length - 5) / 2);
    for (uint16_t i = 0; i < count; i++) {
        // 32 bits wide so that address 65535 plus 1 is 65536 and fails the range checks, instead
        // of wrapping to 0. Values outside the table are dropped one by one.
        uint32_t a = (uint32_t)address + i;
        uint16_t v = Get16(p + 5 + 2 * i);
        switch (function) {
        case 1:
            if (a < (uint32_t)s.map->nb_bits)
                s.map->tab_bits[a] = v != 0 ? 1 : 0;
            break;
        case 2:
            if (a < (uint32_t)s.map->nb_input_bits)
                s.map->tab_input_bits[a] = v != 0 ? 1 : 0;
            break;
        case 3:
            if (a < (uint32_t)s.map->nb_registers)
                s.map->tab_registers[a] = v;
            break;
        case 4:
            if (a < (uint32_t)s.map->nb_input_registers)
                s.map->tab_input_registers[a] = v;
            break;
        default: break;
        }
    }
}

// After the reply to a write request: what the map holds now, as frame 8.
void ReportWrite(Slave& s, const uint8_t* query, int headerLength)
{
    // The function code follows the header, whose length differs between TCP and RTU, and the
    // address comes right after it. Values are taken from the map, not the query, since function
    // 15 packs its coils as bits.
    uint8_t fc = query[headerLength];
    uint16_t address = Get16(query + headerLength + 1);
    uint16_t count = 1;
    uint8_t table = 0;
    switch (fc) {
    case 5: table = 1; break;
    case 6: table = 3; break;
    case 15:
        table = 1;
        count = Get16(query + headerLength + 3);
        break;
    case 16:
        table = 3;
        count = Get16(query + headerLength + 3);
        break;
    default: return;
    }
    std::vector<uint8_t> p = {table};
    Put16(p, address);
    std::vector<uint8_t> values;
    // Counts the values collected up to the first address outside the map. This is the count sent,
    // and with 0 no frame goes out.
    uint16_t n = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint32_t a = (uint32_t)address + i;
        if (table == 1 && a < (uint32_t)s.map->nb_bits)
            Put16(values, s.map->tab_bits[a]);
        else if (table == 3 && a < (uint32_t)s.map->nb_registers)
            Put16(values, s.map->tab_registers[a]);
        else
            break;
        n++;
    }
    if (n == 0)
        return;
    Put16(p, n);
    p.insert(p.end(), values.begin(), values.end());
    SendFrame(s.link, 8, p);
}

// Serves one request on fd; false when the master's connection ended.
bool Serve(Slave& s)
{
    // The TCP limit is larger than the RTU one, so the buffer serves both kinds of line.
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int rc = modbus_receive(s.ctx, query);
    if (rc == 0)
        return true; // not for us
    // A timeout or a damaged request spoils only that request, so the connection is kept. Other
    // errors end it.
    if (rc < 0)
        return errno == ETIMEDOUT || errno == EMBBADCRC || errno == EMBBADDATA;
    if (modbus_reply(s.ctx, query, rc, s.map) < 0)
        return errno != EPIPE && errno != ECONNRESET && errno != EBADF;
    // Must follow modbus_reply, which is what stores the written values in the map.
    ReportWrite(s, query, modbus_get_header_length(s.ctx));
    return true;
}

// Waits up to wait milliseconds for control data and applies frame 7; other types are ignored. A
// timeout or an interrupted poll returns true, so false means that the controller is gone.
bool ControlStep(Slave& s, int wait)
{
    struct pollfd p = {s.link.fd, POLLIN, 0};
    if (poll(&p, 1, wait) > 0)
        return ReadFrames(s.link, [&](uint8_t type, const uint8_t* payload, uint16_t length) {
            if (type == 7)
                SlaveSet(s, payload, length);
        });
    return true;
}

// Serves one TCP master at a time. The outer loop waits for a master, the inner one serves it, and
// both handle control frames, so values can be set while no master is connected.
int RunSlaveTCP(Slave& s)
{
    int server = modbus_tcp_pi_listen(s.ctx, 1);
    if (server < 0) {
        fprintf(stderr, "ModbusDaemon: listen failed: %s\n", modbus_strerror(errno));
        return 1;
    }
    while (!g_stop) {
        struct pollfd p[2] = {{s.link.fd, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0)
            continue;
        if (p[0].revents != 0 && !ControlStep(s, 0))
            break;
        if (p[1].revents == 0)
            continue;
        int listener = server;
        if (modbus_tcp_pi_accept(s.ctx, &listener) < 0)
            continue;
        int client = modbus_get_socket(s.ctx);
        SendFrame(s.link, 6, {0, 1});
        // Carries the reason out of the inner loop: if the controller left, the outer loop must
        // end too, but only after the client has been closed.
        bool controlOpen = true;
        while (!g_stop) {
            struct pollfd q[2] = {{s.link.fd, POLLIN, 0}, {client, POLLIN, 0}};
            if (poll(q, 2, 200) <= 0)
                continue;
            if (q[0].revents != 0 && !(controlOpen = ControlStep(s, 0)))
                break;
            if (q[1].revents != 0 && !Serve(s))
                break;
        }
        close(client);
        // The context still holds the descriptor just closed. Clearing it keeps later libmodbus
        // calls from using a number the system may have given to something else.
        modbus_set_socket(s.ctx, -1);
        SendFrame(s.link, 6, {0, 0});
        if (!controlOpen)
            break;
    }
    close(server);
    return 0;
}

int RunSlaveRTU(Slave& s)
{
    // Until the serial port opens, ControlStep serves as the pause of up to a second between
    // attempts, so values set meanwhile already reach the map.
    while (!g_stop && modbus_connect(s.ctx) != 0) {
        if (!ControlStep(s, 1000))
            return 0;
    }
    int fd = modbus_get_socket(s.ctx);
    while (!g_stop) {
        struct pollfd q[2] = {{s.link.fd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(q, 2, 200) <= 0)
            continue;
        if (q[0].revents != 0 && !ControlStep(s, 0))
            break;
        // The result of Serve is not used: a serial line has no master connection that could end,
        // so the port stays open until the loop does.
        if (q[1].revents != 0)
            Serve(s);
    }
    modbus_close(s.ctx);
    return 0;
}

int Usage()
{
    fprintf(stderr, "usage: ModbusDaemon --master PORT BAUD PARITY DATA STOP SOCKET\n"
                    "       ModbusDaemon --master --tcp HOST PORT SOCKET\n"
                    "       ModbusDaemon --slave PORT BAUD PARITY DATA STOP COILS INPUTS REGS IREGS SOCKET\n"
                    "       ModbusDaemon --slave --tcp BIND PORT COILS INPUTS REGS IREGS SOCKET\n");
    return 2;
}

// A number of the command line inside [low, high], else -1.
long Number(const char* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Rejects overflow, text without digits and trailing characters such as "12x". As -1 reports
    // the error, low must not be negative.
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return -1;
    return v;
}

} // namespace

// Arguments, context and map are settled before Listen, so the socket file appears only once the
// daemon can accept its controller.
int main(int argc, char** argv)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerm; // no SA_RESTART: blocking calls end with EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a closed connection then fails with EPIPE, which IsConnectionError and Serve look
    // for, instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    if (argc < 2)
        return Usage();
    bool master = strcmp(argv[1], "--master") == 0;
    bool slave = strcmp(argv[1], "--slave") == 0;
    bool tcp = argc > 2 && strcmp(argv[2], "--tcp") == 0;
    // The exact argc for each form, program name included: "--master --tcp HOST PORT SOCKET" makes
    // 6. 0 marks an unknown mode. The fixed argv indexes below rely on this check.
    int expected = master ? (tcp ? 6 : 8) : slave ? (tcp ? 10 : 12) : 0;
    if (expected == 0 || argc != expected)
        return Usage();
    const char* socketPath = argv[argc - 1];
    modbus_t* ctx = nullptr;
    int next = 0;
    if (tcp) {
        if (Number(argv[4], 1, 65535) < 0)
            return Usage();
        ctx = modbus_new_tcp_pi(argv[3], argv[4]);
        // Index of the first table size in a slave's arguments; a master does not use it.
        next = 5;
    } else {
        long baud = Number(argv[3], 1, 4000000), data = Number(argv[5], 5, 8), stop = Number(argv[6], 1, 2);
        char parity = argv[4][0];
        if (baud < 0 || data < 0 || stop < 0 || argv[4][1] != '\0' || (parity != 'N' && parity != 'E' && parity != 'O'))
            return Usage();
        ctx = modbus_new_rtu(argv[2], (int)baud, parity, (int)data, (int)stop);
        next = 7;
    }
    if (ctx == nullptr) {
        fprintf(stderr, "ModbusDaemon: %s\n", modbus_strerror(errno));
        return 1;
    }
    // Stays null for a master; modbus_mapping_free accepts that.
    modbus_mapping_t* map = nullptr;
    if (slave) {
        long sizes[4];
        for (int i = 0; i < 4; i++)
            if ((sizes[i] = Number(argv[next + i], 0, 65536)) < 0) {
                modbus_free(ctx);
                return Usage();
            }
        map = modbus_mapping_new((int)sizes[0], (int)sizes[1], (int)sizes[2], (int)sizes[3]);
        if (map == nullptr) {
            modbus_free(ctx);
            return 1;
        }
        // The command line names no unit id: the slave answers as 1.
        modbus_set_slave(ctx, 1);
    }
    int listener = Listen(socketPath);
    if (listener < 0) {
        fprintf(stderr, "ModbusDaemon: cannot listen on %s: %s\n", socketPath, strerror(errno));
        modbus_mapping_free(map);
        modbus_free(ctx);
        return 1;
    }
    int control = AcceptOne(listener);
    // Only one controller is served, so the listener is closed as soon as the wait ends. If a
    // signal ended it, control is -1 and the cleanup below runs with exit code 0.
    close(listener);
    int rc = 0;
    if (control >= 0) {
        if (master) {
            rc = RunMaster(ctx, tcp, control);
        } else {
            Slave s;
            s.ctx = ctx;
            s.map = map;
            s.link.fd = control;
            rc = tcp ? RunSlaveTCP(s) : RunSlaveRTU(s);
        }
        close(control);
    }
    unlink(socketPath);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return rc;
}
