// ctest-labels: native
// The engine program tools/ModbusDaemon under its supervisor, against
// libmodbus peers on 127.0.0.1.
#include "devices/MBS.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusMasterRegistry.h"
#include "devices/ModbusSlaveDevice.h"
#include "devices/ModbusVAPP.h"
#include "support/CaptureStdout.h"
#include "support/FakeModbusEngine.h"
#include "support/ModbusTestServer.h"
#include "support/PtyPair.h"
#include "support/VirtualFixture.h"

#include <csignal>
#include <functional>
#include <sys/wait.h>

namespace {

// Runs the built engine executable as a real child process and drives its supervisor by hand.
// These tests call the Work functions through RunUntil, so they have to wait there for a
// supervisor or a point to move on, while the engine process runs on its own. That is why a
// condition given to RunUntil may make a blocking Modbus call to the engine and still get its
// answer.
class ModbusEngineTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        // The path is written after the clearing and before ModbusVAPP_Start, which gets the
        // struct with all other fields zero.
        memset(&app, 0, sizeof app);
        std::string engine = procs::BuildDir() + "/ModbusDaemon";
        // A missing or non-executable engine stops the test here with its path, instead of showing
        // up later as a timeout.
        ASSERT_EQ(access(engine.c_str(), X_OK), 0) << engine;
        // The extra byte copies the terminating null as well.
        memcpy(app.daemonPath, engine.c_str(), engine.size() + 1);
        CaptureStdout out;
        ASSERT_EQ(ModbusVAPP_Start(&app), 0);
    }
    void TearDown() override
    {
        CaptureStdout out;
        ModbusVAPP_Stop(&app, 0);
        out.Stop();
        VirtualFixture::TearDown();
        int status = 0;
        // A positive result would be the pid of a child that has exited but was not waited for.
        // WNOHANG keeps the check from blocking, and -1 means there are no children.
        EXPECT_LE(waitpid(-1, &status, WNOHANG), 0) << "no engine left unreaped";
    }
    // Pastes data into the document unquoted, so it has to be a complete JSON value, and name must
    // need no escaping. Gives nullptr when the manager refuses the device.
    VirtualDevice* CreateMBS(const std::string& name, const std::string& data)
    {
        std::string doc = "{\"name\": \"" + name + "\", \"model\": \"MBS\", \"data\": " + data + "}";
        json_t* d = jsontext::Parse(doc.c_str());
        VirtualDevice* device = nullptr;
        int r = VirtualManager_CreateDevice("MBS", d, &device);
        // Drops the reference from Parse whether or not the creation succeeded.
        jansson_decref(d);
        return r == 0 ? device : nullptr;
    }
    // Runs the supervisor, the App's work and the point database until done
    // says so (bounded, real time; the fake monotonic clock moves along).
    bool RunUntil(ModbusDaemon* daemon, const std::function<bool()>& done, int ms = 15000)
    {
        // Bounded by the wall clock: a peer's call inside done may block.
        struct timespec start, t;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &t);
            // The nanosecond part may be negative and still comes out right: from 1.9 s to 2.1 s
            // it is 1000 - 800 = 200 ms. The limit is tested between rounds, so a blocking
            // condition can overrun it by its own duration.
            if ((t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000 > ms)
                return false;
            // The supervisor works before the App, and Pass comes before the condition, so done
            // sees the results of a whole round. At least one round precedes the first check, even
            // for a condition that already holds.
            ModbusDaemon_Work(daemon, Now());
            ModbusVAPP_Work(&app, Now());
            Advance(5);
            Pass();
            if (done())
                return true;
            // Real time has to pass too, since the engine and the peers do not follow the fake
            // clock.
            usleep(5000);
        }
    }
    // Port 0 in the zeroed address lets the kernel pick a port, and getsockname reads the number
    // back. The socket is closed so that the engine can bind that port itself.
    static int FreePort()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr*)&addr, sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, (struct sockaddr*)&addr, &len);
        close(fd);
        return ntohs(addr.sin_port);
    }
    ModbusVAPP app;
};

TEST_F(ModbusEngineTest, MasterPollsWritesLosesTheServerAndSurvivesAKill)
{
    ModbusTestServer server;
    ASSERT_TRUE(server.Start());
    server.SetRegister(100, 0x4148); // 12.5 as float32_be
    server.SetRegister(101, 0x0000);
    server.SetRegister(5, 0xFFFF);
    server.SetRegister(7, 0xFFFF);   // int32_le over 6/7: 0xFFFFFFFE = -2
    server.SetRegister(6, 0xFFFE);
    std::string data = R"J({"type": "master", "tcp_host": "127.0.0.1", "tcp_port": )J" + std::to_string(server.port()) +
                       R"J(, "slave_id": 1, "points": [
        {"name": "Temp", "type": 10, "direction": 1, "combine": "float32_be", "poll_interval": 0,
         "registers": [{"function": 3, "address": 100}, {"function": 3, "address": 101}]},
        {"name": "Raw", "type": 2, "direction": 1, "poll_interval": 0, "modbus_address": 5},
        {"name": "Signed", "type": 7, "direction": 1, "combine": "int32_le", "poll_interval": 0,
         "registers": [{"function": 3, "address": 6}, {"function": 3, "address": 7}]},
        {"name": "Setpoint", "type": 2, "direction": 0, "modbus_address": 200},
        {"name": "Relay", "type": 9, "direction": 0, "modbus_function": 1, "modbus_address": 3}]})J";
    CaptureStdout out;
    VirtualDevice* device = CreateMBS("Meter", data);
    ASSERT_NE(device, nullptr);
    // The only master device so far, hence the first line in the registry. The pointer is
    // borrowed.
    ModbusMaster* line = g_ModbusMasterRegistry->masters[0];
    ComValue v;
    ComValue_SetUInt16(&v, 300);
    // Both outgoing values are handed over before the first round, so they have to be kept until
    // the engine can take them.
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "Setpoint"), &v), 0);
    ComValue on;
    ComValue_SetBool(&on, 1);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "Relay"), &on), 0);
    bool polled = RunUntil(&line->daemon, [&] {
        // 12.5 has an exact float32 form (0x41480000 is 1.5625 * 2^3), so comparing with == is
        // sound. All five conditions must hold in the same round, which covers polls and writes
        // together.
        return Point(device, "Temp")->current.data.f32 == 12.5f && Point(device, "Raw")->current.data.ui16 == 65535 &&
               Point(device, "Signed")->current.data.i32 == -2 && server.Register(200) == 300 && server.Coil(3) == 1;
    });
    std::string log = out.Stop();
    ASSERT_TRUE(polled) << log;
    EXPECT_NE(log.find("ModbusDaemon(127.0.0.1:" + std::to_string(server.port()) + "): Ready"), std::string::npos);
    EXPECT_NE(log.find("ModbusMasterDevice: slave_id=1 is now ONLINE"), std::string::npos);
    // A changed register reaches the point.
    server.SetRegister(5, 42);
    CaptureStdout again;
    EXPECT_TRUE(RunUntil(&line->daemon, [&] { return Point(device, "Raw")->current.data.ui16 == 42; }));

    // The server goes: errors and offline; it comes back: online.
    int port = server.port();
    server.Stop();
    ModbusMasterDevice* record = (ModbusMasterDevice*)device->handle;
    EXPECT_TRUE(RunUntil(&line->daemon, [&] { return record->online == 0; }));
    ASSERT_TRUE(server.Start(port));
    // 43 differs from the 42 read before the stop, so the condition below cannot be met by a stale
    // value.
    server.SetRegister(5, 43);
    EXPECT_TRUE(RunUntil(&line->daemon, [&] { return record->online == 1 && Point(device, "Raw")->current.data.ui16 == 43; }));

    // The engine killed: restarted, subscribed again, the pending write arrives.
    int pid = line->daemon.pid;
    // No round runs between the kill and the new setpoint, so 301 is given while the supervisor
    // has not yet dealt with the death.
    kill(pid, SIGKILL);
    ComValue_SetUInt16(&v, 301);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "Setpoint"), &v), 0);
    server.SetRegister(5, 44);
    EXPECT_TRUE(RunUntil(&line->daemon, [&] {
        // A new pid alone would only prove a restart. The 301 in the server proves the pending
        // write, and the 44 in the point proves that polling was subscribed again.
        return line->daemon.pid != pid && line->daemon.state == ModbusDaemonState_Ready && server.Register(200) == 301 &&
               Point(device, "Raw")->current.data.ui16 == 44;
    }));
    log = again.Stop();
    EXPECT_NE(log.find("ModbusMasterDevice: Error slave_id=1"), std::string::npos);
    EXPECT_NE(log.find("ModbusMasterDevice: slave_id=1 is now OFFLINE"), std::string::npos);
    // Whichever the supervisor noticed first: the death or the closed socket.
    EXPECT_NE(log.find("Dead. Restarting in 2000ms (attempt 1)"), std::string::npos) << log;
}

TEST_F(ModbusEngineTest, SlaveServesAnExternalMaster)
{
    // Chosen in advance because the slave's configuration and the client both need the same
    // number.
    int port = FreePort();
    // The fixed id lets the connection below name its target as id and point name.
    json_t* testDoc = jsontext::Parse(Document("6a1e7f3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b", "Sink",
                                               R"J([{"name": "In", "type": 2, "direction": 0}])J")
                                          .c_str());
    VirtualDevice* sink = nullptr;
    ASSERT_EQ(VirtualManager_CreateDevice("TEST", testDoc, &sink), 0);
    jansson_decref(testDoc);
    // Direction 0 publishes the point's value to the master, and direction 1 takes what the master
    // writes. Both addresses, 10 and 20, lie within the 64 registers.
    std::string data = R"J({"type": "slave", "tcp_bind": "127.0.0.1", "tcp_port": )J" + std::to_string(port) +
                       R"J(, "nb_bits": 8, "nb_registers": 64, "points": [
        {"name": "Pub", "type": 2, "direction": 0, "value": "UI16(1234)", "modbus_address": 10},
        {"name": "Wr", "type": 2, "direction": 1, "modbus_address": 20}]})J";
    CaptureStdout out;
    VirtualDevice* device = CreateMBS("Slave", data);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(VirtualDevice_ConnectPoint(device, "Wr", "6a1e7f3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b.In"), 0);
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)device->handle;
    ASSERT_TRUE(RunUntil(&record->daemon, [&] { return ModbusDaemon_IsReady(&record->daemon) == 1; }));
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    ASSERT_NE(client, nullptr);
    modbus_set_slave(client, 1);
    // Keeps a connection that succeeded, so later rounds only repeat the read until the published
    // value has reached the engine.
    bool connected = false;
    uint16_t reg = 0;
    ASSERT_TRUE(RunUntil(&record->daemon, [&] {
        if (!connected)
            connected = modbus_connect(client) == 0;
        return connected && modbus_read_registers(client, 10, 1, &reg) == 1 && reg == 1234;
    }));
    // Sent outside RunUntil: the engine acknowledges the write by itself, and the point learns of
    // it in the rounds that follow.
    ASSERT_EQ(modbus_write_register(client, 20, 77), 1);
    EXPECT_TRUE(RunUntil(&record->daemon, [&] {
        // Checks both hops, from the engine to the slave's point and from there over the
        // connection to the sink.
        return Point(device, "Wr")->current.data.ui16 == 77 && Point(sink, "In")->received.data.ui16 == 77;
    }));
    // A published change is read by the master.
    ComValue v;
    ComValue_SetUInt16(&v, 4321);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "Pub"), &v), 0);
    EXPECT_TRUE(RunUntil(&record->daemon, [&] { return modbus_read_registers(client, 10, 1, &reg) == 1 && reg == 4321; }));
    modbus_close(client);
    modbus_free(client);
    // The flag clears only when the supervisor has handled the engine's notice, so it needs
    // further rounds after the close.
    EXPECT_TRUE(RunUntil(&record->daemon, [&] { return record->externalMaster == 0; }));
    std::string log = out.Stop();
    EXPECT_NE(log.find("External master connected"), std::string::npos) << log;
    EXPECT_NE(log.find("External master disconnected"), std::string::npos);
    // The line reports fc=3 although modbus_write_register sends function 6.
    EXPECT_NE(log.find("ModbusSlaveDevice: Received write for 'Wr' fc=3 addr=20"), std::string::npos);
}

// RTU on a pseudo-terminal pair: the engine opens the named end as its
// serial port, the test's libmodbus RTU context works on the other
// descriptor.
TEST_F(ModbusEngineTest, RtuMasterAndSlaveOnAPty)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Raw from the start (held open, never read): a request that arrives
    // before the engine sets its modes is neither echoed nor held for a line.
    ASSERT_GE(pty.OpenSlave(), 0);
    // The device name is a placeholder that is not opened, because modbus_connect is never called
    // on this context; modbus_set_socket supplies the descriptor.
    modbus_t* peer = modbus_new_rtu("/dev/null", 19200, 'N', 8, 1);
    ASSERT_NE(peer, nullptr);
    if (modbus_set_socket(peer, pty.master()) != 0) {
        modbus_free(peer);
        GTEST_SKIP() << "libmodbus takes no pseudo-terminal descriptor";
    }
    // Eight coils and 32 holding registers, enough for addresses 4 and 9 used below.
    modbus_mapping_t* map = modbus_mapping_new(8, 0, 32, 0);
    map->tab_registers[4] = 0x1234;
    modbus_set_slave(peer, 3);
    // 20 ms bounds modbus_receive, which runs inside the RunUntil condition and would otherwise
    // hold up the supervisor.
    modbus_set_indication_timeout(peer, 0, 20000);
    modbus_set_byte_timeout(peer, 0, 100000);
    std::string data = "{\"type\": \"master\", \"port\": \"" + pty.slavePath() +
                       R"J(", "baud": 19200, "slave_id": 3, "points": [
        {"name": "R", "type": 2, "direction": 1, "poll_interval": 50, "modbus_address": 4},
        {"name": "W", "type": 2, "direction": 0, "modbus_address": 9}]})J";
    CaptureStdout out;
    VirtualDevice* device = CreateMBS("RtuMeter", data);
    ASSERT_NE(device, nullptr);
    ComValue v;
    ComValue_SetUInt16(&v, 555);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "W"), &v), 0);
    ModbusMaster* line = g_ModbusMasterRegistry->masters[0];
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    bool served = RunUntil(&line->daemon, [&] {
        struct pollfd p = {pty.master(), POLLIN, 0};
        // Polls with no wait, so a round without a request goes straight on to the check.
        if (poll(&p, 1, 0) > 0) {
            int rc = modbus_receive(peer, query);
            // Zero is a request to be ignored, such as one for another slave, and -1 an error;
            // neither gets a reply.
            if (rc > 0)
                modbus_reply(peer, query, rc, map);
        }
        return Point(device, "R")->current.data.ui16 == 0x1234 && map->tab_registers[9] == 555;
    });
    std::string log = out.Stop();
    EXPECT_TRUE(served) << log;
    CaptureStdout quiet;
    // Stopping and starting the App ends the master's engine before the slave's is created.
    ModbusVAPP_Stop(&app, 0);
    ASSERT_EQ(ModbusVAPP_Start(&app), 0);
    quiet.Stop();

    // The engine as the slave on a fresh pty (nothing left over from the
    // master's exchange), the test as its master.
    PtyPair pty2;
    ASSERT_TRUE(pty2.ok());
    ASSERT_GE(pty2.OpenSlave(), 0);
    modbus_set_socket(peer, pty2.master());
    // The slave configuration below gives no slave_id, and the engine answers as 1.
    modbus_set_slave(peer, 1);
    // Each request gives up after 200 ms, so the rounds go on while the engine is not yet
    // answering.
    modbus_set_response_timeout(peer, 0, 200000);
    modbus_set_byte_timeout(peer, 0, 100000);
    data = "{\"type\": \"slave\", \"port\": \"" + pty2.slavePath() +
           R"J(", "baud": 19200, "nb_registers": 16, "points": [
        {"name": "Pub", "type": 2, "direction": 0, "value": "UI16(999)", "modbus_address": 2},
        {"name": "Got", "type": 2, "direction": 1, "modbus_address": 3}]})J";
    CaptureStdout out2;
    VirtualDevice* slave = CreateMBS("RtuSlave", data);
    ASSERT_NE(slave, nullptr);
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)slave->handle;
    ASSERT_TRUE(RunUntil(&record->daemon, [&] { return ModbusDaemon_IsReady(&record->daemon) == 1; }));
    uint16_t reg = 0;
    bool wrote = false;
    bool ok = RunUntil(&record->daemon, [&] {
        // Discards late bytes of a request that timed out, which would otherwise be taken for the
        // next reply.
        modbus_flush(peer);
        // Once 999 has been read, later rounds skip the read and go on to the write.
        if (reg != 999 && (modbus_read_registers(peer, 2, 1, &reg) != 1 || reg != 999))
            return false;
        // Repeated until acknowledged, then not sent again while the value travels to the point.
        if (!wrote)
            wrote = modbus_write_register(peer, 3, 4242) == 1;
        return wrote && Point(slave, "Got")->current.data.ui16 == 4242;
    });
    log = out2.Stop();
    EXPECT_TRUE(ok) << log;
    modbus_mapping_free(map);
    modbus_set_socket(peer, -1); // the pair closes its own descriptor
    modbus_free(peer);
}

} // namespace
