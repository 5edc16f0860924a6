// ctest-labels: native
// The Pellix network on a pseudo-terminal: the controller's stack opens the
// slave end as its serial port, the field side (tools/PellixPeer.h)
// runs its own stack on the master end. Injected monotonic and wall clocks.
#include "Libs/JSON/JSON.h"
#include "core/Endpoints.h"
#include "core/VornCore.h"
#include "devices/Pellix.h"
#include "devices/PellixDevice.h"
#include "devices/PellixPeripheral.h"
#include "foundation/Folder.h"
#include "support/CaptureStdout.h"
#include "PellixPeer.h"
#include "support/PtyPair.h"
#include "support/VirtualFixture.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the whole content as bytes. A file that can't be opened gives "<missing>" and an empty
// one gives "", so a comparison with expected text tells the two apart.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return f ? s.str() : std::string("<missing>");
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Converts a copy, so the caller's const id stays as it is whatever ComID_ToString does through
// its pointer.
std::string IdText(const ComID& id)
{
    ComID copy = id;
    return ComID_ToString(&copy);
}

std::string ValueText(const ComValue& v) { return ComValue_ToString(&v); }

class PellixTest : public VirtualFixture {
protected:
    // The identity has to be made before controller is filled, since controller is derived from
    // g_VornCore.id. The network id must stand in g_VornCore before Start, because the tests
    // compare Bind answers and loaded devices with it. The folder path is relative to the working
    // directory.
    void SetUp() override
    {
        VirtualFixture::SetUp();
        ASSERT_TRUE(pty.ok());
        uint8_t mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
        char text[37];
        VornCore_MakeIdentity(mac, &g_VornCore.id, text);
        // Byte 6 (0x40) and byte 8 (0x80) carry the version 4 and variant bits of a UUID.
        uint8_t net[16] = {0x6e, 0x65, 0x74, 0x77, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
        ComValue_SetUUID(&g_VornCore.network, net);
        ComID_ToComValue(&g_VornCore.id, &controller);
        mkdir("Pellix", 0700);
    }
    // The network goes first, as its devices point to virtual devices of the base fixture.
    // Clearing the global network id keeps it from reaching the next test in the same process.
    void TearDown() override
    {
        Stop();
        ComValue_Clear(&g_VornCore.network);
        VirtualFixture::TearDown();
    }
    // The stack reads its folder during this call, so device files have to be written before it. A
    // failed assertion returns from Start only; the calling test goes on.
    void Start()
    {
        ASSERT_EQ(Pellix_InitializePtr("Pellix", pty.slavePath().c_str(), 0, Now(), &net), 0);
    }
    // Also runs when there is nothing left to dispose of: TearDown calls it after tests that
    // stopped the network themselves, and after tests that did not start it, where net is still
    // null.
    void Stop()
    {
        Pellix_DisposePtr(&net);
    }
    // Steps both sides (and the point database) for ms in 5 ms steps.
    void Run(uint64_t ms)
    {
        // Order within a step: clock, controller, field side, points. Bytes the field side writes
        // in one step are read by the controller in the next at the earliest, 5 ms later. The step
        // count rounds up: Run(7) takes two steps and moves the clock by 10 ms.
        for (uint64_t t = 0; t < ms; t += 5) {
            Advance(5);
            Pellix_Work(net, Now());
            peer.Work(Now());
            VirtualManager_Work(Now());
        }
    }
    // Returns the handle that the peer's send calls take. Handles count from 0 in the order of
    // adding, while the device indexes used here start at 1; BindTable relies on index = field +
    // 1.
    int AddField(uint16_t index, const char* function = "Light", uint8_t channel = 1)
    {
        ComValue ch;
        ComValue_Clear(&ch);
        ComValue_SetUInt8(&ch, channel);
        return peer.AddDevice(PellixPeer::Value(PellixPeer::DeviceId(index)), PellixPeer::Text(function), ch);
    }
    // Builds the text of a device file. The function name is wrapped in STRING(...), while
    // peripherals is inserted as it stands and must be a JSON array, such as "[" + Peripheral(...)
    // + "]". A power of 1 loads as constant power.
    static std::string MasterFile(uint16_t index, const std::string& peripherals = "[]", int power = 1,
                                  const char* function = "Light")
    {
        return std::string("{\"version\": 1, \"type\": \"master\", \"function\": \"STRING(") + function +
               ")\", \"channel\": \"UI8(1)\", \"power\": " + std::to_string(power) + ", \"remote\": \"" +
               ValueText(PellixPeer::Value(PellixPeer::DeviceId(index))) + "\", \"peripherals\": " + peripherals +
               "}";
    }
    // The file is named after the device's id text, the same text MasterFile writes under
    // "remote".
    static std::string FileName(uint16_t index)
    {
        return "Pellix/" + ValueText(PellixPeer::Value(PellixPeer::DeviceId(index))) + ".json";
    }
    // One entry for MasterFile's array. local and remote are value texts such as BOOL(True). Equal
    // texts make a settled peripheral, differing ones make the controller resend it about once a
    // second.
    static std::string Peripheral(uint16_t index, bool writable, const char* local, const char* remote)
    {
        return "{\"id\": \"" + IdText(PellixPeer::PeripheralId(index, writable)) + "\", \"local\": \"" + local +
               "\", \"remote\": \"" + remote + "\"}";
    }
    PellixDevice* Device(uint16_t index)
    {
        ComID id = PellixPeer::DeviceId(index);
        return Pellix_GetDevice(net, &id);
    }
    // Gives null for an id the device does not have. The device itself should be loaded, since the
    // result of Device() is passed on unchecked.
    PellixPeripheral* Find(uint16_t device, uint16_t index, bool writable)
    {
        ComID id = PellixPeer::PeripheralId(index, writable);
        return PellixDevice_GetPeripheral(Device(device), &id);
    }
    // The "Peripheral" messages the field side got: their id texts.
    std::vector<std::string> SentIds()
    {
        // Body byte 0 is a lead byte and bytes 1 to 16 are the packed id, so 17 bytes are the
        // least that can be unpacked. Other bodies are left out. The order of the messages is
        // kept, which the rotation test depends on.
        std::vector<std::string> out;
        for (const PellixPeerMessage& m : peer.Received("Peripheral")) {
            ComID id;
            if (m.body.size() >= 17 && ComID_Unpack(m.body.data() + 1, &id) == 1)
                out.push_back(IdText(id));
        }
        return out;
    }

    // pty must stay declared before peer: members are initialised in declaration order, and peer
    // takes pty.master() in its initialiser.
    PtyPair pty;
    PellixPeer peer{pty.master()};
    Pellix* net = nullptr;
    ComValue controller;
};

// ---- "Bind" -------------------------------------------------------------------

TEST_F(PellixTest, BindTable)
{
    // A Bind is answered only while the window is open and the source is a UUID. The answer is 01,
    // then 0 for a new or 1 for a known device, then the network id. Binding a known device again
    // must not add a second file.
    struct Case {
        const char* name;
        bool open;
        bool knownFirst;      // bound once before
        bool uuidSource;
        bool answered;
        int8_t known;         // the answer's second byte
        bool fileMade;
    };
    const Case cases[] = {
        {"window closed", false, false, true, false, 0, false},
        {"new device", true, false, true, true, 0, true},
        {"known device", true, true, true, true, 1, true},
        {"not a UUID src", true, false, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        // The peer outlives the cases: old answers are dropped, but its devices stay. Device
        // indexes therefore go up, with 1 in the first row and 2 in the second.
        peer.answers.clear();
        int field = c.uuidSource ? AddField((uint16_t)(peer.devices.size() + 1))
                                 : peer.AddDevice(PellixPeer::Text("spoof/../../x"), PellixPeer::Text("Light"),
                                                  PellixPeer::Bool(1));
        // The window is 60 s of the injected clock, far more than the 2 s that the two runs of the
        // known-device row take together.
        if (c.open)
            Pellix_ListenForDevices(net, 60000, Now());
        if (c.knownFirst) {
            // This first Bind makes the device known. Its answer is cleared, so the single answer
            // counted below belongs to the second Bind.
            ASSERT_TRUE(peer.SendBind(field, controller));
            Run(500);
            peer.answers.clear();
        }
        ASSERT_TRUE(peer.SendBind(field, controller));
        Run(1500);
        ASSERT_EQ(peer.answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            const std::vector<uint8_t>& body = peer.answers[0].body;
            ASSERT_GE(body.size(), 3u);
            EXPECT_EQ(body[0], 0x01);
            EXPECT_EQ(body[1], (uint8_t)c.known);
            Buffer b;
            // Lays the buffer over the answer without its two lead bytes. Both counters are set to
            // that length by hand, so the reader finds the bytes as unread data.
            Buffer_Set(&b, (void*)(body.data() + 2), (uint32_t)body.size() - 2);
            b.m_DataSize = b.m_Unread = (uint32_t)body.size() - 2;
            ComValue network;
            ASSERT_EQ(Buffer_ReadComValue(&b, &network), 0);
            EXPECT_EQ(ValueText(network), ValueText(g_VornCore.network));
        }
        int files = 0;
        FolderIterator it;
        if (Folder_Open(&it, "Pellix") == 0) {
            for (; Folder_HasNext(&it); Folder_Next(&it))
                files++;
            Folder_Close(&it);
        }
        // A folder without files is expected to count 2, its "." and ".." entries. If the folder
        // does not open, files stays 0 and the check fails with -2.
        EXPECT_EQ(files - 2, c.fileMade ? 1 : 0);
        if (c.fileMade) {
            uint16_t index = (uint16_t)(field + 1);
            std::string text = ReadFile(FileName(index));
            json_t* doc = jsontext::Parse(text.c_str());
            ASSERT_NE(doc, nullptr) << text;
            EXPECT_EQ(JSON_getInt(doc, "version", 0, nullptr), 1);
            EXPECT_STREQ(JSON_getString(doc, "type", "", nullptr), "master");
            EXPECT_STREQ(JSON_getString(doc, "function", "", nullptr), "STRING(Light)");
            EXPECT_STREQ(JSON_getString(doc, "channel", "", nullptr), "UI8(1)");
            // The fallback -1 differs from the expected 0, so a missing "power" key fails here
            // instead of passing as 0.
            EXPECT_EQ(JSON_getInt(doc, "power", -1, nullptr), 0);
            EXPECT_EQ(JSON_getString(doc, "remote", "", nullptr),
                      ValueText(PellixPeer::Value(PellixPeer::DeviceId(index))));
            EXPECT_TRUE(jansson_is_array(jansson_object_get(doc, "peripherals")));
            jansson_decref(doc);
            EXPECT_NE(Device(index), nullptr);
        }
        // The network is stopped before its files are deleted. A file left behind would be loaded
        // by the next row's Start and counted there.
        Stop();
        // Fresh folder for the next case.
        FolderIterator it2;
        if (Folder_Open(&it2, "Pellix") == 0) {
            FolderItem item;
            for (; Folder_HasNext(&it2); Folder_Next(&it2))
                if (Folder_ReadItem(&it2, &item) == 0 && item.isRegularFile)
                    unlink(item.path);
            Folder_Close(&it2);
        }
    }
}

TEST_F(PellixTest, NoPortIsTheBuildSettingAndTheLineIs9600_8N1)
{
    Endpoints_Reset();
    EXPECT_STREQ(Endpoints_Get()->pellixTty, VORN_DEFAULT_PELLIX_TTY);
    CaptureStdout out;
    Pellix* bare = nullptr;
    // An empty port text is no error: creation returns 0, hasPort is 0, and a step and the
    // disposal must still work. The log is read after all three calls, so the message may come
    // from any of them.
    ASSERT_EQ(Pellix_InitializePtr("Pellix", "", 0, Now(), &bare), 0);
    EXPECT_EQ(bare->hasPort, 0);
    Pellix_Work(bare, Now());
    Pellix_DisposePtr(&bare);
    EXPECT_NE(out.Stop().find("no serial port configured"), std::string::npos);

    Start();
    EXPECT_EQ(Serial_GetBaudRate(&net->serial), 9600u);
    EXPECT_EQ(net->serial.parity, 'N');
    EXPECT_EQ(net->serial.dataBits, 8);
    EXPECT_EQ(net->serial.stopBits, 1);
    // The line settings can be read right after Start, but the port need not be open yet, so open
    // is checked only after ten steps.
    Run(50);
    EXPECT_EQ(net->serial.open, 1);
}

TEST_F(PellixTest, APortThatDoesNotOpenIsLoggedOncePerOutage)
{
    CaptureStdout out;
    Pellix* n = nullptr;
    ASSERT_EQ(Pellix_InitializePtr("Pellix", "/nonexistent/tty", 0, Now(), &n), 0);
    // 2000 steps of 5 ms make 10 s without a port. Creation succeeds all the same, and the message
    // has to appear exactly once over the whole time, not once per attempt.
    for (int i = 0; i < 2000; i++) {
        Advance(5);
        Pellix_Work(n, Now());
    }
    Pellix_DisposePtr(&n);
    std::string text = out.Stop();
    size_t first = text.find("does not open");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("does not open", first + 1), std::string::npos);
}

// ---- Loading --------------------------------------------------------------------

TEST_F(PellixTest, LoadingTable)
{
    // A row lists the files to write and the indexes of the devices that must be loaded from them.
    // Rejected files count as much as good ones: after 200 ms of work their text must still be
    // what was written, damaged or not.
    const std::string master = MasterFile(1, "[" + Peripheral(1, true, "BOOL(True)", "BOOL(True)") + "]");
    const std::string slave = "{\"version\": 1, \"type\": \"slave\", \"function\": \"STRING(Light)\", "
                              "\"channel\": \"UI8(2)\", \"network\": \"" +
                              ValueText(g_VornCore.network) + "\", \"remote\": \"" +
                              ValueText(PellixPeer::Value(PellixPeer::DeviceId(2))) + "\", \"peripherals\": []}";
    struct File {
        std::string path;
        std::string text;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::vector<uint16_t> loaded;   // device indexes expected
    };
    mkdir("Pellix/sub", 0700);
    // In the duplicate row both files name device 1 under "remote", so one device is loaded and
    // both files stay. The .json.bad row holds a valid master text, so only its name can keep it
    // out.
    const std::vector<Case> cases = {
        {"empty folder", {}, {}},
        {"master and slave", {{FileName(1), master}, {FileName(2), slave}}, {1, 2}},
        {"damaged", {{FileName(3), "{\"version\": 1, \"type\": \"mas"}}, {}},
        {"no remote, no id in the name", {{"Pellix/plain.json", "{\"version\": 1, \"type\": \"master\"}"}}, {}},
        {"no type", {{FileName(4), "{\"version\": 1, \"remote\": \"" +
                                        ValueText(PellixPeer::Value(PellixPeer::DeviceId(4))) + "\"}"}},
         {}},
        {"duplicate id", {{FileName(1), master}, {"Pellix/copy.json", master}}, {1}},
        {"in a subfolder", {{"Pellix/sub/x.json", MasterFile(5)}}, {5}},
        {".json.bad is no device file", {{FileName(6) + ".bad", MasterFile(6)}}, {}},
        {"function that does not parse", {{FileName(7), "{\"version\": 1, \"type\": \"master\", \"function\": \"X\","
                                                        " \"channel\": \"UI8(1)\", \"remote\": \"" +
                                                            ValueText(PellixPeer::Value(PellixPeer::DeviceId(7))) +
                                                            "\"}"}},
         {}},
    };
    // The target "." is resolved from the folder holding the link, so Pellix/loop is Pellix
    // itself, and following it would meet the same files again at each level.
    symlink(".", "Pellix/loop");   // a link loop: never entered
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const File& f : c.files)
            WriteFile(f.path, f.text);
        Start();
        EXPECT_EQ(net->devices.count, (int32_t)c.loaded.size());
        for (uint16_t i : c.loaded)
            EXPECT_NE(Device(i), nullptr) << i;
        Run(200);
        // The files are compared after Stop, so a write during disposal would show as well.
        Stop();
        for (const File& f : c.files)
            EXPECT_EQ(ReadFile(f.path), f.text) << f.path;
        for (const File& f : c.files)
            unlink(f.path.c_str());
    }
    // Type and id come from the file.
    WriteFile(FileName(1), master);
    // Master and slave are loaded together here. net->device must end up with the network id that
    // g_VornCore and the slave's file share.
    WriteFile(FileName(2), slave);
    Start();
    ASSERT_NE(Device(1), nullptr);
    ASSERT_NE(Device(2), nullptr);
    EXPECT_EQ(Device(1)->type, (uint32_t)PellixDevice_Type_Master);
    EXPECT_EQ(Device(1)->power, (uint32_t)PellixDevice_Power_Constant);
    EXPECT_EQ(Device(2)->type, (uint32_t)PellixDevice_Type_Slave);
    EXPECT_EQ(ValueText(net->device->network), ValueText(g_VornCore.network));
    EXPECT_EQ(Device(1)->peripherals.count, 1);
}

// ---- Timeline -------------------------------------------------------------------

TEST_F(PellixTest, DifferingValuesEverySecondUntilEqualThenEveryMinute)
{
    // Local True against remote False leaves the peripheral unsettled from the start. One message
    // a second gives about 5 in 5 s; the bounds 4 and 6 allow for where the first one falls.
    WriteFile(FileName(1), MasterFile(1, "[" + Peripheral(1, true, "BOOL(True)", "BOOL(False)") + "]"));
    int field = AddField(1);
    Start();
    Run(5000);
    size_t differing = peer.Received("Peripheral").size();
    EXPECT_GE(differing, 4u);
    EXPECT_LE(differing, 6u);
    // The device takes the value and answers with equal values.
    ComID id = PellixPeer::PeripheralId(1, true);
    // The first value is the device's own and becomes remote on the controller, the second is the
    // controller's value as the device knows it. With True in both, the two sides agree.
    ASSERT_TRUE(peer.SendPeripheral(field, controller, id, PellixPeer::Bool(1), PellixPeer::Bool(1)));
    Run(1500);
    peer.received.clear();
    // At one message a minute, 125 s hold two or three, depending on where the first falls. The
    // 1.5 s before the clearing keep leftovers of the one-second rhythm out of the count. The gap
    // may exceed 60 s by 100 ms, which is 20 steps.
    Run(125000);
    size_t equal = peer.Received("Peripheral").size();
    EXPECT_GE(equal, 2u);
    EXPECT_LE(equal, 3u);
    std::vector<PellixPeerMessage> sent = peer.Received("Peripheral");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_GE(sent[1].time - sent[0].time, 60000u);
    EXPECT_LE(sent[1].time - sent[0].time, 60100u);
    // Body: 01, packed id, 01 01, local BOOL(True), remote BOOL(True).
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    // The body is 1 + 16 + 6 = 23 bytes long, with the local value at bytes 19 and 20 and the
    // remote value at 21 and 22. In the tail, 09 marks a BOOL and the 01 after it is True.
    std::vector<uint8_t> expected = {0x01};
    expected.insert(expected.end(), packed, packed + 16);
    const std::vector<uint8_t> tail = {0x01, 0x01, 0x09, 0x01, 0x09, 0x01};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(sent[0].body, expected);
}

TEST_F(PellixTest, AMasterWithLocalNoneAdoptsAndANewPeripheralIsSavedAtOnce)
{
    // The file lists no peripherals, so id 7 is unknown until its message arrives. The message
    // carries True as the device's own value and False as its view of the controller. Local has no
    // value yet and takes the True, so both sides read True and no False is pushed to the device.
    WriteFile(FileName(1), MasterFile(1));
    int field = AddField(1);
    Start();
    Run(100);
    ComID id = PellixPeer::PeripheralId(7, false);
    ASSERT_TRUE(peer.SendPeripheral(field, controller, id, PellixPeer::Bool(1), PellixPeer::Bool(0)));
    Run(300);
    PellixPeripheral* p = Find(1, 7, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ValueText(p->local), "BOOL(True)");
    EXPECT_EQ(ValueText(p->remote), "BOOL(True)");
    // Only 300 ms after the message the new id must be in the file. The second search pins the
    // layout: one space before "version".
    std::string text = ReadFile(FileName(1));
    EXPECT_NE(text.find(IdText(id)), std::string::npos) << text;
    EXPECT_NE(text.find("\n \"version\": 1"), std::string::npos) << "indent 1: " << text;
}

TEST_F(PellixTest, OneDuePeripheralPerStepInRotation)
{
    // Three unsettled peripherals compete for the line and must take turns. In a fixed rotation
    // message i has the id of message i - 3, so message 3 repeats message 0, while the first three
    // ids differ. Six messages, two full rounds, are the least the test accepts.
    WriteFile(FileName(1), MasterFile(1, "[" + Peripheral(1, true, "BOOL(True)", "BOOL(False)") + ", " +
                                             Peripheral(2, true, "BOOL(True)", "BOOL(False)") + ", " +
                                             Peripheral(3, true, "BOOL(True)", "BOOL(False)") + "]"));
    AddField(1);
    Start();
    Run(4000);
    std::vector<std::string> ids = SentIds();
    ASSERT_GE(ids.size(), 6u);
    for (size_t i = 3; i < ids.size(); i++)
        EXPECT_EQ(ids[i], ids[i - 3]) << i;
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST_F(PellixTest, SavesAreSpacedBy60sOfMonotonicTimeAlsoWithTheWallClockSteppedBack)
{
    // Times on the monotonic clock: the first save lands within 0.1 s, the second change comes at
    // 5.1 s, the file still has the old value at 35.1 s and has the new one at 65.1 s. Measured on
    // the wall clock, set back by 3,600,000 ms, 60 s would not have passed by then.
    WriteFile(FileName(1), MasterFile(1, "[" + Peripheral(1, true, "BOOL(False)", "BOOL(False)") + "]"));
    int field = AddField(1);
    Start();
    ComID id = PellixPeer::PeripheralId(1, true);
    PellixPeripheral* p = Find(1, 1, true);
    ASSERT_NE(p, nullptr);
    // First change: written at once (no save yet).
    ComValue on = PellixPeer::Bool(1), off = PellixPeer::Bool(0);
    PellixPeripheral_SetLocalValue(p, &on);
    Run(100);
    EXPECT_NE(ReadFile(FileName(1)).find("\"local\": \"BOOL(True)\""), std::string::npos);
    // A second change within 60 s waits, even with the wall clock an hour back.
    Run(5000);
    FakeClock::wallMS -= 3600000;
    PellixPeripheral_SetLocalValue(p, &off);
    Run(30000);
    EXPECT_NE(ReadFile(FileName(1)).find("\"local\": \"BOOL(True)\""), std::string::npos);
    Run(30000);
    EXPECT_NE(ReadFile(FileName(1)).find("\"local\": \"BOOL(False)\""), std::string::npos);
    (void)field;
    (void)id;
}

TEST_F(PellixTest, HeartbeatsOnlyForASlaveOnConstantPowerAndARequestIsAnswered)
{
    // min and max bound the beats seen in 35 s. One about every 10 s gives 3, or 4 if the first
    // falls near the start. Power 2 stands for battery.
    struct Case {
        const char* name;
        const char* type;
        int power;
        size_t min, max;
    };
    const Case cases[] = {
        {"slave constant", "slave", 1, 3, 4},
        {"slave battery", "slave", 2, 0, 0},
        {"master constant", "master", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string remote = ValueText(PellixPeer::Value(PellixPeer::DeviceId(1)));
        // Unlike MasterFile, this text has a "network" key and no "peripherals" key; the device
        // must load without the latter.
        std::string text = std::string("{\"version\": 1, \"type\": \"") + c.type +
                           "\", \"function\": \"STRING(Light)\", \"channel\": \"UI8(1)\", \"network\": \"" +
                           ValueText(g_VornCore.network) + "\", \"power\": " + std::to_string(c.power) +
                           ", \"remote\": \"" + remote + "\"}";
        WriteFile(FileName(1), text);
        // The peer keeps its devices between rows, so adding device 1 again would enter the same
        // id twice.
        if (peer.devices.empty())
            AddField(1);
        peer.received.clear();
        Start();
        ASSERT_NE(Device(1), nullptr);
        Run(35000);
        size_t beats = peer.Received("Heartbeat").size();
        EXPECT_GE(beats, c.min);
        EXPECT_LE(beats, c.max);
        Stop();
        unlink(FileName(1).c_str());
    }
    WriteFile(FileName(1), MasterFile(1));
    Start();
    peer.answers.clear();
    // Handle 0 is the device added in the first row. The controller sends no beats of its own for
    // a master, but it still answers the device's request with the single byte 01 and sets
    // lastHeartbeat.
    ASSERT_TRUE(peer.SendRaw(0, controller, ComMessage_Type_Request, "Heartbeat", {0x01}));
    Run(500);
    ASSERT_EQ(peer.answers.size(), 1u);
    EXPECT_EQ(peer.answers[0].body, std::vector<uint8_t>({0x01}));
    EXPECT_GT(Device(1)->lastHeartbeat, 0u);
}

TEST_F(PellixTest, AConnectedBoolInputOverridesLocalOnEveryStep)
{
    // The peripheral starts settled on False. Once its point "Output" is connected to the source's
    // "Out", the source's True has to become the local value without a call to
    // PellixPeripheral_SetLocalValue.
    WriteFile(FileName(1), MasterFile(1, "[" + Peripheral(1, true, "BOOL(False)", "BOOL(False)") + "]"));
    AddField(1);
    VirtualDevice* source = Create(Document("aaaaaaaa-1111-4222-8333-444444444444", "Source",
                                            R"J([{"name": "Out", "type": 9, "direction": 1}])J"));
    ASSERT_NE(source, nullptr);
    Start();
    PellixPeripheral* p = Find(1, 1, true);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->point, nullptr);
    ASSERT_EQ(VirtualDevice_ConnectPoint(Device(1)->virtualDevice, "Output", "aaaaaaaa-1111-4222-8333-444444444444.Out"),
              0);
    ComValue on = PellixPeer::Bool(1), off = PellixPeer::Bool(0);
    VirtualPoint_SetValue(Point(source, "Out"), &on);
    Run(2500);
    EXPECT_EQ(ValueText(p->local), "BOOL(True)");
    // Set by hand while connected: the point's value wins at the next step.
    PellixPeripheral_SetLocalValue(p, &off);
    // The source does not change in these ten steps, so a point read only on change would leave
    // the False in place.
    Run(50);
    EXPECT_EQ(ValueText(p->local), "BOOL(True)");
}

// ---- Bad input from the field ----------------------------------------------------

TEST_F(PellixTest, BadModesCreateSaveAndSetNothing)
{
    // The file starts with one settled peripheral, and the bad messages name a second one. A
    // message that got through would raise the count to 2 or make Find(1, 2, true) return
    // something.
    const std::string file = MasterFile(1, "[" + Peripheral(1, true, "BOOL(False)", "BOOL(False)") + "]");
    WriteFile(FileName(1), file);
    int field = AddField(1);
    int spoofer = AddField(9);   // another address, same function and channel
    Start();
    Run(200);
    ComID known = PellixPeer::PeripheralId(1, true);
    ComID fresh = PellixPeer::PeripheralId(2, true);
    uint8_t packed[16];
    ComID_Pack(&fresh, packed);
    std::vector<uint8_t> goodHead = {0x01};
    goodHead.insert(goodHead.end(), packed, packed + 16);
    // head is taken by value, so goodHead serves several rows unchanged.
    auto with = [&](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<uint8_t> badId = goodHead;
    // Position 9 of the body is byte 8 of the id, because the lead byte comes first.
    badId[9] = 0x01;   // byte 8 of the packed id must be 0
    struct Case {
        const char* name;
        int from;
        std::vector<uint8_t> body;
    };
    // The cut value stops after the type byte 09, and the marker row has 2 in place of the second
    // 1. The spoofed row has a well-formed body; what rules it out is a sender that the controller
    // has not loaded.
    const std::vector<Case> cases = {
        {"first byte not 1", field, with({0x02, packed[0]}, {})},
        {"id that does not unpack", field, with(badId, {0x01, 0x01, 0x09, 0x01, 0x09, 0x01})},
        {"cut value", field, with(goodHead, {0x01, 0x01, 0x09})},
        {"markers not 1 1", field, with(goodHead, {0x01, 0x02, 0x09, 0x01, 0x09, 0x01})},
        {"not BOOL", field, with(goodHead, {0x01, 0x01, 0x01, 0x05, 0x01, 0x05})},
        {"spoofed src", spoofer, with(goodHead, {0x01, 0x01, 0x09, 0x01, 0x09, 0x01})},
        {"empty body", field, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.SendRaw(c.from, controller, ComMessage_Type_UnAck, "Peripheral", c.body));
        Run(300);
        EXPECT_EQ(Device(1)->peripherals.count, 1);
        EXPECT_EQ(Find(1, 2, true), nullptr);
    }
    // Garbage and a damaged frame on the line.
    std::vector<uint8_t> garbage(300);
    // Since 37 is odd, the first 256 entries take each byte value once: i = 0 gives 11, i = 7
    // gives 270, stored as 14. Whatever bytes the framing uses are therefore among them.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = (uint8_t)(i * 37 + 11);
    ASSERT_TRUE(PtyPair::WriteAll(pty.master(), garbage));
    Run(300);
    // A spoofed value for the known peripheral changes nothing either.
    ASSERT_TRUE(peer.SendPeripheral(spoofer, controller, known, PellixPeer::Bool(1), PellixPeer::Bool(1)));
    Run(300);
    EXPECT_EQ(ValueText(Find(1, 1, true)->remote), "BOOL(False)");
    // 61 s is past the 60 s spacing of saves, so a change still waiting to be saved would be in
    // the file by now. The text must match to the byte, and the sender with index 9 must not have
    // become a device.
    Run(61000);
    EXPECT_EQ(ReadFile(FileName(1)), file);
    EXPECT_EQ(Device(9), nullptr);
}

TEST_F(PellixTest, AFloodOfNewIdsStopsAt32PeripheralsLoggedOnce)
{
    // Ids 100 to 139 are 40 new peripherals: 32 are kept and 8 dropped, yet the log line may come
    // only once. Capturing begins after Start, so only output of the flood is searched.
    WriteFile(FileName(1), MasterFile(1));
    int field = AddField(1);
    Start();
    CaptureStdout out;
    for (uint16_t i = 0; i < 40; i++) {
        ASSERT_TRUE(peer.SendPeripheral(field, controller, PellixPeer::PeripheralId((uint16_t)(100 + i), true),
                                        PellixPeer::Bool(1), PellixPeer::Bool(1)));
        Run(60);
    }
    Run(500);
    std::string text = out.Stop();
    EXPECT_EQ(Device(1)->peripherals.count, 32);
    size_t first = text.find("new ids are dropped");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("new ids are dropped", first + 1), std::string::npos);
}

TEST_F(PellixTest, TwoDevicesOfOneFunctionAndChannelEachReachTheirOwnDevice)
{
    // Both devices have function Light and channel 1, so only their ids tell them apart.
    // Peripheral 1 comes from the first and 2 from the second, and a mix-up would show as a
    // peripheral under the wrong device.
    WriteFile(FileName(1), MasterFile(1));
    WriteFile(FileName(2), MasterFile(2));
    int a = AddField(1), b = AddField(2);
    Start();
    ASSERT_EQ(net->devices.count, 2);
    ASSERT_TRUE(peer.SendPeripheral(a, controller, PellixPeer::PeripheralId(1, true), PellixPeer::Bool(1),
                                    PellixPeer::Bool(1)));
    ASSERT_TRUE(peer.SendPeripheral(b, controller, PellixPeer::PeripheralId(2, true), PellixPeer::Bool(0),
                                    PellixPeer::Bool(0)));
    Run(500);
    EXPECT_NE(Find(1, 1, true), nullptr);
    EXPECT_EQ(Find(1, 2, true), nullptr);
    EXPECT_NE(Find(2, 2, true), nullptr);
    EXPECT_EQ(Find(2, 1, true), nullptr);
    // And the answers go back to the device they belong to.
    Run(1500);
    for (const PellixPeerMessage& m : peer.Received("Peripheral")) {
        ComID id;
        ASSERT_EQ(ComID_Unpack(m.body.data() + 1, &id), 1);
        // Peripheral and device index are the same number here, so the id alone shows whether a
        // message reached the right field device.
        EXPECT_EQ(id.index, m.device == a ? 1 : 2);
    }
}

// ---- Points -------------------------------------------------------------------------

TEST_F(PellixTest, PeripheralsAreBoolPointsNamedInLearnedOrder)
{
    // Points are named in the order in which peripherals are learned: the first becomes "Output",
    // the second "Output2". The run between the two sends fixes that order.
    WriteFile(FileName(1), MasterFile(1));
    int field = AddField(1);
    Start();
    PellixDevice* d = Device(1);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->virtualDevice, nullptr);
    EXPECT_STREQ(d->virtualDevice->model->name, "process");
    // A read-only peripheral on "Output" shows the device's value.
    ASSERT_TRUE(peer.SendPeripheral(field, controller, PellixPeer::PeripheralId(1, false), PellixPeer::Bool(1),
                                    PellixPeer::Bool(0)));
    Run(300);
    VirtualPoint* output = Point(d->virtualDevice, "Output");
    ASSERT_NE(output, nullptr);
    // The direction follows the writable flag: 1 for this read-only peripheral, 0 for the writable
    // one below.
    EXPECT_EQ(output->direction, 1);
    EXPECT_EQ(Text(output->current), "BOOL(True)");
    // A writable second peripheral on "Output2" drives its device.
    ASSERT_TRUE(peer.SendPeripheral(field, controller, PellixPeer::PeripheralId(2, true), PellixPeer::Bool(0),
                                    PellixPeer::Bool(0)));
    Run(1500);
    VirtualPoint* output2 = Point(d->virtualDevice, "Output2");
    ASSERT_NE(output2, nullptr);
    EXPECT_EQ(output2->direction, 0);
    // Earlier messages are dropped, so a True found below was sent after the point received its
    // value.
    peer.received.clear();
    ComValue on = PellixPeer::Bool(1);
    EXPECT_EQ(VirtualPoint_ReceivedValue(output2, &on), 0);
    Run(300);
    bool driven = false;
    ComID id2 = PellixPeer::PeripheralId(2, true);
    for (const PellixPeerMessage& m : peer.Received("Peripheral")) {
        ComID id;
        // The size check keeps bytes 19 and 20 in range; they hold the local value, 09 for BOOL
        // and 01 for True. The flag only gathers, so one matching message is enough.
        if (ComID_Unpack(m.body.data() + 1, &id) == 1 && ComID_Compare(&id, &id2) && m.body.size() >= 22)
            driven = driven || (m.body[19] == 0x09 && m.body[20] == 0x01);
    }
    EXPECT_TRUE(driven);
    // The read-only one, settled, is resent only every minute.
    ASSERT_TRUE(peer.SendPeripheral(field, controller, PellixPeer::PeripheralId(1, false), PellixPeer::Bool(1),
                                    PellixPeer::Bool(1)));
    ASSERT_TRUE(peer.SendPeripheral(field, controller, id2, PellixPeer::Bool(1), PellixPeer::Bool(1)));
    Run(2000);
    peer.received.clear();
    Run(61000);
    // The limit allows one message for each of the two settled peripherals.
    EXPECT_LE(peer.Received("Peripheral").size(), 2u);
    // Disable and enable: the same points, none added.
    int32_t points = d->virtualDevice->points.count;
    Stop();
    Start();
    // The old d belonged to the network that Stop disposed of, so it has to be fetched again. An
    // unchanged count, with each peripheral back on its former name, shows that loading reuses
    // points instead of adding some.
    d = Device(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->virtualDevice->points.count, points);
    EXPECT_EQ(Find(1, 1, false)->point, Point(d->virtualDevice, "Output"));
    EXPECT_EQ(Find(1, 2, true)->point, Point(d->virtualDevice, "Output2"));
}

}   // namespace
