// ctest-labels: native
#include "devices/MBS.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusMasterRegistry.h"
#include "devices/ModbusVAPP.h"
#include "support/CaptureStdout.h"
#include "support/FakeModbusEngine.h"
#include "support/ModbusDeviceFixture.h"

#include <cerrno>
#include <sys/wait.h>

namespace {

using fakeengine::Bytes;
using fakeengine::Frame;
using fakeengine::Hex;

// Tests the master side without the real engine: a scripted fake sends prepared frames and records
// what it receives, or stays silent while a test passes messages straight to
// ModbusMaster_OnMessage. The script has to be set before the device is created.
class ModbusMasterDeviceTest : public ModbusDeviceFixture {
protected:
    // Gives a borrowed pointer to the line at that place in the registry; it must not be used
    // after the registry is disposed.
    ModbusMaster* Line(int i = 0) { return g_ModbusMasterRegistry->masters[i]; }
};

// Three polled points (direction 1) and two written ones (direction 0). Count and Raw leave out
// poll_interval to show the default, which the expected subscriptions give as 1000.
const char* kMasterData = R"J({"type": "master", "tcp_host": "127.0.0.1", "tcp_port": 15020, "slave_id": 7,
  "points": [
    {"name": "Temp", "type": 10, "direction": 1, "combine": "float32_be", "poll_interval": 500,
     "registers": [{"function": 3, "address": 100}, {"function": 3, "address": 101}]},
    {"name": "Count", "type": 3, "direction": 1, "combine": "uint32_be",
     "registers": [{"function": 4, "address": 0}, {"function": 4, "address": 1}]},
    {"name": "Raw", "type": 2, "direction": 1, "modbus_function": 3, "modbus_address": 5},
    {"name": "Setpoint", "type": 10, "direction": 0, "scale": 0.1, "modbus_function": 3, "modbus_address": 200},
    {"name": "Relay", "type": 9, "direction": 0, "modbus_function": 1, "modbus_address": 3}
  ]})J";

TEST_F(ModbusMasterDeviceTest, SubscribesPollsAndWrites)
{
    // The engine answers with register values once the supervisor is there.
    Bytes values = Frame(4, {7, 3, 0, 100, 0, 2, 0x41, 0x48, 0x00, 0x00});     // 12.5 over 100/101
    // 0x01000001 is 16777217, the first whole number a float32 cannot hold. Combining through a
    // float would give 16777216 and fail the check.
    Bytes count = Frame(4, {7, 4, 0, 0, 0, 2, 0x01, 0x00, 0x00, 0x01});       // 2^24 + 1
    Bytes raw = Frame(4, {7, 3, 0, 5, 0, 1, 0xFF, 0xFF});
    // Slave 9 has no device on this line, so the frame must be logged and dropped.
    Bytes unknown = Frame(4, {9, 3, 0, 5, 0, 1, 0, 1});
    // The payload of a type 4 frame is slave, function, address, count and then the values, with
    // the high byte first. All four frames go out in one send, so the supervisor has to split them
    // itself.
    fakeengine::Script("listen;accept;sleep:200;send:" + Hex(values) + Hex(count) + Hex(raw) + Hex(unknown) + ";recv");
    CaptureStdout out;
    VirtualDevice* device = CreateMBS("Meter", kMasterData);
    ASSERT_NE(device, nullptr);
    ModbusMaster* line = Line();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line->name, "127.0.0.1:15020");
    ASSERT_TRUE(fakeengine::BringUp(&line->daemon));
    // Needed to pick this engine's recording in Received.
    int pid = line->daemon.pid;
    VirtualPoint* temp = Point(device, "Temp");
    VirtualPoint* cnt = Point(device, "Count");
    VirtualPoint* rawp = Point(device, "Raw");
    // Waits about a second at most. Raw comes after Temp and Count in the stream, so once it shows
    // 65535 both of them have been handled.
    for (int i = 0; i < 100 && ComValue_ToDouble(&rawp->current) != 65535; i++) {
        ModbusDaemon_Work(&line->daemon, Now());
        usleep(10000);
    }
    ModbusVAPP_Work(&app, Now()); // writes both input points (first read)
    std::string log = out.Stop();
    EXPECT_EQ(temp->current.type, ComValue_Type_FLOAT);
    EXPECT_FLOAT_EQ(temp->current.data.f32, 12.5f);
    EXPECT_EQ(cnt->current.data.ui32, 16777217u);
    EXPECT_EQ(rawp->current.data.ui16, 65535);
    EXPECT_NE(log.find("ModbusMasterDevice: Initialized slave_id=7 on 127.0.0.1:15020 (5 points)"), std::string::npos) << log;
    EXPECT_NE(log.find("ModbusMaster(127.0.0.1:15020): Daemon ready — re-subscribing 1 slave(s)"), std::string::npos);
    EXPECT_NE(log.find("ModbusMaster(127.0.0.1:15020): Value for unknown slave_id=9"), std::string::npos);
    EXPECT_NE(log.find("ModbusMasterDevice: slave_id=7 is now ONLINE"), std::string::npos);
    EXPECT_NE(log.find("ModbusMasterDevice: Write slave_id=7 point='Setpoint' (1 regs)"), std::string::npos) << log;

    // Grows through the test, because each comparison covers the recording from its beginning.
    Bytes expected;
    auto add = [&](const Bytes& f) { expected.insert(expected.end(), f.begin(), f.end()); };
    // Subscriptions of the output points, one per register, their intervals.
    add(Frame(1, {7, 3, 0, 100, 0, 1, 0, 0, 0x01, 0xF4}));
    // A point of two registers gives two subscriptions of one register each. The last four bytes
    // are the interval: 0x01F4 is 500.
    add(Frame(1, {7, 3, 0, 101, 0, 1, 0, 0, 0x01, 0xF4}));
    // 0x03E8 is 1000, the interval used when the point names none.
    add(Frame(1, {7, 4, 0, 0, 0, 1, 0, 0, 0x03, 0xE8}));
    add(Frame(1, {7, 4, 0, 1, 0, 1, 0, 0, 0x03, 0xE8}));
    add(Frame(1, {7, 3, 0, 5, 0, 1, 0, 0, 0x03, 0xE8}));
    // The input points' first values: function 3 written by 6, 1 by 5.
    add(Frame(3, {7, 6, 0, 200, 0, 1, 0, 0}));
    add(Frame(3, {7, 5, 0, 3, 0, 1, 0, 0}));
    std::string in = fakeengine::Received(rec, pid, expected.size());
    EXPECT_EQ(Hex(in), Hex(expected));

    // A changed input point is written once, scaled and rounded.
    ComValue v;
    ComValue_SetFloat(&v, 21.46f, 1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(Point(device, "Setpoint"), &v), 0);
    ComValue on;
    ComValue_SetBool(&on, 1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(Point(device, "Relay"), &on), 0);
    CaptureStdout out2;
    ModbusVAPP_Work(&app, Now());
    // Finds both points unchanged, so only one frame for each is added to the expected stream.
    ModbusVAPP_Work(&app, Now());
    out2.Stop();
    // The value is divided by the scale before rounding: 21.46 / 0.1 = 214.6, sent as 215 or 0xD7.
    add(Frame(3, {7, 6, 0, 200, 0, 1, 0x00, 0xD7})); // 214.6 -> 215
    add(Frame(3, {7, 5, 0, 3, 0, 1, 0, 1}));
    in = fakeengine::Received(rec, pid, expected.size());
    EXPECT_EQ(Hex(in), Hex(expected));
}

TEST_F(ModbusMasterDeviceTest, ErrorsAndStatusSetTheOnlineFlag)
{
    // The fake engine sends nothing, so the online flag changes only through the messages passed
    // in below.
    fakeengine::Script("pause");
    CaptureStdout out;
    VirtualDevice* device = CreateMBS("Meter", kMasterData);
    ASSERT_NE(device, nullptr);
    ModbusMasterDevice* record = (ModbusMasterDevice*)device->handle;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, ModbusDeviceKind_Master);
    EXPECT_EQ(record->online, 0);
    ModbusMaster* line = Line();
    // Type 6 with a payload of two bytes: the slave id and its status, 1 for online and 2 for
    // offline.
    ModbusDaemonHeader h{6, 2};
    const uint8_t on[2] = {7, 1};
    ModbusMaster_OnMessage(&h, on, line);
    EXPECT_EQ(record->online, 1);
    // Derived from ETIMEDOUT so that it differs from it whatever number the platform uses.
    int32_t other = ETIMEDOUT + 1;
    // Slave, function, a two-byte address and the code in four bytes, high byte first.
    uint8_t err[8] = {7, 3, 0, 100, (uint8_t)(other >> 24), (uint8_t)(other >> 16), (uint8_t)(other >> 8), (uint8_t)other};
    h = {5, 8};
    ModbusMaster_OnMessage(&h, err, line);
    EXPECT_EQ(record->online, 1) << "any other code only logs";
    // Only the code changes, so the flag going to 0 is due to ETIMEDOUT alone.
    err[4] = (uint8_t)(ETIMEDOUT >> 24);
    err[5] = (uint8_t)(ETIMEDOUT >> 16);
    err[6] = (uint8_t)(ETIMEDOUT >> 8);
    err[7] = (uint8_t)ETIMEDOUT;
    ModbusMaster_OnMessage(&h, err, line);
    EXPECT_EQ(record->online, 0);
    h = {6, 2};
    const uint8_t off[2] = {7, 2};
    // Sets the device online again first; otherwise the offline status would find it already
    // offline and prove nothing.
    ModbusMaster_OnMessage(&h, on, line);
    ModbusMaster_OnMessage(&h, off, line);
    // The length is 0, so the buffer passed along holds no payload for this message.
    h = {9, 0};
    ModbusMaster_OnMessage(&h, on, line);
    std::string log = out.Stop();
    EXPECT_NE(log.find("Error slave_id=7 fc=3 addr=100 code=" + std::to_string(other)), std::string::npos) << log;
    EXPECT_NE(log.find("ModbusMasterDevice: slave_id=7 is now OFFLINE"), std::string::npos);
    EXPECT_NE(log.find("ModbusMaster(127.0.0.1:15020): Unknown message type 9"), std::string::npos);
    EXPECT_EQ(record->online, 0);
}

TEST_F(ModbusMasterDeviceTest, LinesAreSharedCappedAndChecked)
{
    fakeengine::Script("pause");
    CaptureStdout out;
    // The %d is filled in by snprintf to put two slave ids on the same serial port.
    const std::string rtu = R"J({"type": "master", "port": "/dev/ttyS1", "baud": 19200, "slave_id": %d, "points": []})J";
    char buf[256];
    snprintf(buf, sizeof buf, rtu.c_str(), 1);
    ASSERT_NE(CreateMBS("A", buf), nullptr);
    snprintf(buf, sizeof buf, rtu.c_str(), 2);
    ASSERT_NE(CreateMBS("B", buf), nullptr);
    // One port means one line and one engine, with both devices as its slaves.
    EXPECT_EQ(g_ModbusMasterRegistry->count, 1);
    EXPECT_EQ(Line()->slaveCount, 2);
    EXPECT_STREQ(Line()->daemon.socketPath, "tmp/modbus_master_ttyS1.sock");
    // Seven TCP lines join the serial one and fill the registry's eight places.
    for (int i = 2; i <= 8; i++) {
        std::string data = R"J({"type": "master", "tcp_host": "127.0.0.1", "tcp_port": )J" + std::to_string(15000 + i) + "}";
        ASSERT_NE(CreateMBS("T" + std::to_string(i), data), nullptr) << i;
    }
    EXPECT_EQ(g_ModbusMasterRegistry->count, 8);
    int r = 0;
    EXPECT_EQ(CreateMBS("Ninth", R"J({"type": "master", "tcp_host": "127.0.0.1", "tcp_port": 16000})J", &r), nullptr);
    EXPECT_NE(r, 0);
    // A host that would make a path outside "tmp" is refused; nothing is removed.
    ASSERT_EQ(mkdir("victim", 0700), 0);
    // Named after the last part of the host and the port used below, so a socket path built from
    // them unchecked could reach it.
    FILE* f = fopen("victim/x_502.sock", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Without free places the refusals below could come from the limit instead of the checks.
    ModbusMasterRegistry_Dispose(g_ModbusMasterRegistry); // room for more lines
    CaptureStdout inner;
    EXPECT_EQ(ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "../victim/x", 502), nullptr);
    EXPECT_EQ(CreateMBS("Slash", R"J({"type": "master", "tcp_host": "a/b", "points": []})J", &r), nullptr);
    EXPECT_EQ(CreateMBS("Opt", R"J({"type": "master", "tcp_host": "-x", "points": []})J", &r), nullptr);
    EXPECT_EQ(CreateMBS("Port", R"J({"type": "master", "port": "/dev/../x y", "points": []})J", &r), nullptr);
    // A slave id takes one byte in the frames, so 300 does not fit.
    EXPECT_EQ(CreateMBS("Id", R"J({"type": "master", "port": "/dev/ttyS2", "slave_id": 300, "points": []})J", &r), nullptr);
    // Register addresses have 16 bits, so 70000 is above the highest, 65535.
    EXPECT_EQ(CreateMBS("Addr", R"J({"type": "master", "port": "/dev/ttyS2",
        "points": [{"name": "P", "modbus_address": 70000}]})J", &r), nullptr);
    std::string log = inner.Stop();
    // The file still exists, so the refusal came before anything was removed at that path.
    EXPECT_EQ(access("victim/x_502.sock", F_OK), 0);
    EXPECT_NE(log.find("ModbusMasterDevice_Create: _Initialize failed: -3"), std::string::npos) << log;
    EXPECT_NE(log.find("Point 'P' holds a number outside its field"), std::string::npos) << log;
    log = out.Stop();
    EXPECT_NE(log.find("ModbusMasterRegistry: Reusing master for /dev/ttyS1"), std::string::npos);
    EXPECT_NE(log.find("ModbusMasterRegistry: Max masters reached"), std::string::npos);
    // The master devices whose lines were disposed above hold none now.
    VirtualDevice* a = nullptr;
    ASSERT_EQ(VirtualManager_GetDeviceByName("A", &a), 0);
    // The device outlives its line, so the disposal has to clear this pointer or it would dangle.
    EXPECT_EQ(((ModbusMasterDevice*)a->handle)->line, nullptr);
}

TEST_F(ModbusMasterDeviceTest, CreateChecksTheKindAndTheRegisters)
{
    // A configuration that must be refused and the log text that must explain why.
    struct Case {
        const char* data;
        const char* line;
    };
    const Case cases[] = {
        {R"J({"points": []})J", "MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')"},
        {R"J({"type": "gateway"})J", "MBS_Create: unknown type 'gateway' (expected 'master' or 'slave')"},
        {R"J({"type": "master"})J", "ModbusMasterDevice: Config must have 'port' (RTU) or 'tcp_host' (TCP)"},
        {R"J({"type": "slave"})J", "ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)"},
    };
    for (const Case& c : cases) {
        // A capture for each case, so a message from an earlier one cannot satisfy the search.
        CaptureStdout out;
        int r = 0;
        EXPECT_EQ(CreateMBS("X", c.data, &r), nullptr) << c.data;
        EXPECT_NE(out.Stop().find(c.line), std::string::npos) << c.data;
    }
    fakeengine::Script("pause");
    CaptureStdout out;
    // No slave_id or function is given, so the frames below address the defaults, slave 1 and
    // function 3.
    VirtualDevice* d = CreateMBS("M", R"J({"type": "master", "port": "/dev/ttyS4", "points": [
        {"name": "One", "type": 3, "direction": 1, "combine": "uint32_be", "modbus_address": 9},
        {"name": "Five", "type": 3, "direction": 1, "combine": "uint64_be", "registers": [
          {"address": 1}, {"address": 2}, {"address": 3}, {"address": 4}, {"address": 5}]},
        {"direction": 1},
        {"name": "Zero", "type": 2, "direction": 1, "scale": 0}]})J");
    std::string log = out.Stop();
    ASSERT_NE(d, nullptr);
    EXPECT_NE(log.find("ModbusMasterDevice: Point 'One' combine mode expects 2 registers but got 1"), std::string::npos) << log;
    EXPECT_NE(log.find("ModbusMasterDevice: Max registers per point reached for 'Five'"), std::string::npos);
    ModbusMasterDevice* m = (ModbusMasterDevice*)d->handle;
    // Four entries but three points: the one without a name is skipped, which puts Zero at index
    // 2.
    ASSERT_EQ(m->pointCount, 3);
    EXPECT_EQ(m->points[0].registerCount, 1);
    // A lone modbus_address becomes a list of one register.
    EXPECT_EQ(m->points[0].registers[0].address, 9);
    // The fifth register is dropped and the point is kept with the first four.
    EXPECT_EQ(m->points[1].registerCount, 4);
    // A scale of 0 is replaced by 1, as written values are divided by it.
    EXPECT_EQ(m->points[2].scale, 1.0f);
    // One value of the short point combines with r1 = 0.
    ModbusDaemonHeader h{4, 8};
    const uint8_t v[8] = {1, 3, 0, 9, 0, 1, 0, 2};
    ModbusMaster_OnMessage(&h, v, Line());
    // The value is the high word and the absent register counts as 0: 2 * 65536 = 131072.
    EXPECT_EQ(Point(d, "One")->current.data.ui32, 131072u);
    // A frame that claims more values than it holds reads only what is there.
    const uint8_t longer[8] = {1, 3, 0, 9, 0x7F, 0xFF, 0, 3};
    ModbusMaster_OnMessage(&h, longer, Line());
    EXPECT_EQ(Point(d, "One")->current.data.ui32, 196608u);
}

} // namespace
