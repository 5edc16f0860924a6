// ctest-labels: native
#include "devices/MBS.h"
#include "devices/ModbusMasterRegistry.h"
#include "devices/ModbusSlaveDevice.h"
#include "devices/ModbusVAPP.h"
#include "support/CaptureStdout.h"
#include "support/FakeModbusEngine.h"
#include "support/ModbusDeviceFixture.h"

#include <sys/wait.h>

namespace {

using fakeengine::Bytes;
using fakeengine::Frame;
using fakeengine::Hex;

class ModbusSlaveDeviceTest : public ModbusDeviceFixture {};

// Direction 0 points are sent to the engine for outside masters to read; direction 1 points take
// what those masters write. The sizes 8 and 50 come back in the mapping part of the start-up log
// line.
const char* kSlaveData = R"J({"type": "slave", "tcp_bind": "127.0.0.1", "tcp_port": 15021, "nb_bits": 8,
  "nb_registers": 50, "points": [
    {"name": "Published", "type": 10, "direction": 0, "value": "FLOAT(12.5)", "combine": "float32_be",
     "registers": [{"function": 3, "address": 10}, {"function": 3, "address": 11}]},
    {"name": "Lamp", "type": 9, "direction": 0, "value": "BOOL(true)", "modbus_function": 1, "modbus_address": 2},
    {"name": "Written", "type": 7, "direction": 1, "combine": "int32_be",
     "registers": [{"function": 3, "address": 20}, {"function": 3, "address": 21}]},
    {"name": "Coil", "type": 9, "direction": 1, "modbus_function": 1, "modbus_address": 4}
  ]})J";

TEST_F(ModbusSlaveDeviceTest, PublishesInputPointsAndTakesExternalWrites)
{
    Bytes connected = Frame(6, {0, 1});
    // A type 8 frame carries the function, a two-byte address, a two-byte count and then the data,
    // high byte first. Here registers 20 and 21 get 0xFFFF and 0xFFFE, which int32_be reads as -2.
    Bytes write = Frame(8, {3, 0, 20, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE});
    Bytes coil = Frame(8, {1, 0, 4, 0, 1, 0, 1});
    Bytes toInput = Frame(8, {3, 0, 10, 0, 1, 0, 0}); // an input point takes nothing from outside
    // The script has to be set before the device starts its engine. The four frames go out in one
    // send.
    fakeengine::Script("listen;accept;sleep:200;send:" + Hex(connected) + Hex(write) + Hex(coil) + Hex(toInput) + ";recv");
    CaptureStdout out;
    VirtualDevice* device = CreateMBS("Slave", kSlaveData);
    ASSERT_NE(device, nullptr);
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)device->handle;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, ModbusDeviceKind_Slave);
    EXPECT_STREQ(record->daemon.name, "slave:127.0.0.1:15021");
    ASSERT_TRUE(fakeengine::BringUp(&record->daemon));
    // Kept because the pid is still needed to look up the recorded bytes and the process state
    // once the engine is gone.
    int pid = record->daemon.pid;
    // Waits on the coil because its write is sent after the one for 'Written'; once it is 1, both
    // have been taken. Gives up after 100 passes of about 10 ms.
    for (int i = 0; i < 100 && Point(device, "Coil")->current.data.boolean != 1; i++) {
        ModbusDaemon_Work(&record->daemon, Now());
        usleep(10000);
    }
    std::string log = out.Stop();
    EXPECT_NE(log.find("ModbusSlaveDevice: Initialized on slave:127.0.0.1:15021 (4 points, mapping: 8 coils, 0 ibits, 50 regs, 0 iregs)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ModbusSlaveDevice(slave:127.0.0.1:15021): Daemon ready — pushing 4 point(s)"), std::string::npos);
    EXPECT_NE(log.find("ModbusSlaveDevice(slave:127.0.0.1:15021): External master connected"), std::string::npos);
    EXPECT_NE(log.find("ModbusSlaveDevice: Received message type 8"), std::string::npos);
    EXPECT_NE(log.find("ModbusSlaveDevice: Received write for 'Written' fc=3 addr=21"), std::string::npos) << log;
    EXPECT_EQ(Point(device, "Written")->current.data.i32, -2);
    EXPECT_EQ(Point(device, "Written")->changed, 1) << "published for connected points";
    EXPECT_EQ(Point(device, "Coil")->current.data.boolean, 1);
    EXPECT_FLOAT_EQ(Point(device, "Published")->current.data.f32, 12.5f);

    // What the engine must have received: a type 7 frame per register of the direction 0 points.
    // 12.5 is 0x41480000, so register 10 gets 0x4148 and register 11 gets 0x0000. The two points
    // written from outside are not sent back.
    Bytes expected;
    // The engine's record keeps growing, so later frames are appended and the whole sequence is
    // compared again.
    auto add = [&](const Bytes& f) { expected.insert(expected.end(), f.begin(), f.end()); };
    add(Frame(7, {3, 0, 10, 0, 1, 0x41, 0x48}));
    add(Frame(7, {3, 0, 11, 0, 1, 0x00, 0x00}));
    add(Frame(7, {1, 0, 2, 0, 1, 0x00, 0x01}));
    EXPECT_EQ(Hex(fakeengine::Received(rec, pid, expected.size())), Hex(expected));

    // Nothing changed: the work pass sends nothing; a change is sent once.
    CaptureStdout quiet;
    ModbusVAPP_Work(&app, Now());
    ComValue v;
    ComValue_SetFloat(&v, -1.0f, 1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(Point(device, "Published"), &v), 0);
    // The first pass sends the change and the second must find nothing left to send. Both
    // registers go out again, although register 11 is 0x0000 as before: -1.0 is 0xBF800000.
    ModbusVAPP_Work(&app, Now());
    ModbusVAPP_Work(&app, Now());
    quiet.Stop();
    add(Frame(7, {3, 0, 10, 0, 1, 0xBF, 0x80}));
    add(Frame(7, {3, 0, 11, 0, 1, 0x00, 0x00}));
    EXPECT_EQ(Hex(fakeengine::Received(rec, pid, expected.size())), Hex(expected));

    // The engine lost: the external master flag goes.
    kill(pid, SIGKILL);
    // State Z means the engine has died but has not been collected yet, so the work pass below is
    // the one to notice the loss.
    for (int i = 0; i < 200 && fakeengine::ProcessState(pid) != 'Z'; i++)
        usleep(10000);
    CaptureStdout lost;
    ModbusDaemon_Work(&record->daemon, Now());
    EXPECT_NE(lost.Stop().find("ModbusSlaveDevice(slave:127.0.0.1:15021): Daemon lost"), std::string::npos);
    EXPECT_EQ(record->externalMaster, 0);
}

TEST_F(ModbusSlaveDeviceTest, NeedsTheRegistry)
{
    CaptureStdout out;
    // Stopping the app takes the registry away, which is the condition under test.
    ModbusVAPP_Stop(&app, 0);
    ASSERT_EQ(g_ModbusMasterRegistry, nullptr);
    VirtualDevice device;
    memset(&device, 0, sizeof device);
    json_t* data = jsontext::Parse(R"J({"type": "slave", "port": "/dev/ttyS1"})J");
    // The -2 from the failed initialization comes through the create call unchanged, and the
    // device is left without a handle.
    EXPECT_EQ(MBS_Create(nullptr, nullptr, data, &device), -2);
    jansson_decref(data);
    std::string log = out.Stop();
    EXPECT_NE(log.find("ModbusSlaveDevice: g_ModbusMasterRegistry is NULL — call InitializeGlobal first"), std::string::npos);
    EXPECT_NE(log.find("ModbusSlaveDevice_Create: _Initialize failed: -2"), std::string::npos);
    EXPECT_EQ(device.handle, nullptr);
    CaptureStdout again;
    // Starts the app again after the deliberate stop, so the test does not end with the registry
    // missing.
    ASSERT_EQ(ModbusVAPP_Start(&app), 0);
}

} // namespace
