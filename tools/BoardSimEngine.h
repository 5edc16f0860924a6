#pragma once
// The I/O board's side of the board link, for tools/BoardSim, the tests and
// the benchmark: a Slave Hardware on a block store file of its own, its
// wComLink on byte-stream callbacks the caller gives (a pty's master end, an
// in-memory pipe). Its records come from Peripheral_Setup: on a fresh store
// the default set (every peripheral type and the names "INT/RTC",
// "INT/Logo", "INT/Knob", "INT/A5V_OUT_ENABLE"); a later start loads what
// the store holds. "INT/RTC" reads the wall clock (plus the offset the
// controller set). It can misbehave on request: silence, garbage bytes,
// damaged frame checks, a reset at the next "Peripheral" request, records
// the controller must refuse (type 11, a huge count), and "UTC" only when
// told to send it.
//
// Its bootloader side answers the firmware updater (function "BRV-BTL"):
// heartbeats in mode 2 (target and release from its settings) or 1;
// "Erase" enters the bootloader and clears the flash, "Program" appends
// its line (a repeat of the last line, the same progress and bytes, is
// answered again, not appended), "Verify" is answered only when the flash
// matches length and CRC-16/X-25, "Reboot" returns to mode 2 with the
// version given for after the reboot. Answers can be dropped or repeated,
// and the n-th command can be the one the power or the line cuts.
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/Buffer.h"
#include "foundation/CRC.h"
#include "foundation/FileEEPROM.h"
#include "foundation/SystemTime.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/Peripheral.h"
#include "wcom/wComLink.h"
#include "wcom/wComSession.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

class BoardSimEngine {
public:
    struct Definition {
        uint8_t type;
        uint8_t channel;
        uint8_t direction;
        const char* name;
    };

    typedef int (*ReadFn)(void* context, uint8_t* buffer, uint32_t capacity);
    typedef int (*WriteFn)(void* context, const uint8_t* bytes, uint32_t count);
    typedef int (*ConnectFn)(void* context);
    typedef void (*CloseFn)(void* context);

    // Every type once, both RGB lights, the clock and the switch.
    static std::vector<Definition> Defaults()
    {
        return {
            {PeripheralType_None, 0, PeripheralDirection_Input, "None"},
            {PeripheralType_Buffer, 0, PeripheralDirection_Input, "Buffer"},
            {PeripheralType_DigitalInput, 1, PeripheralDirection_Input, "DI1"},
            {PeripheralType_DigitalOutput, 1, PeripheralDirection_Output, "DO1"},
            {PeripheralType_Bool, 0, PeripheralDirection_Output, "INT/A5V_OUT_ENABLE"},
            {PeripheralType_AnalogInput, 1, PeripheralDirection_Input, "AI1"},
            {PeripheralType_AnalogOutput, 1, PeripheralDirection_Output, "AO1"},
            {PeripheralType_Float, 0, PeripheralDirection_Input, "Float"},
            {PeripheralType_Data, 0, PeripheralDirection_Output, "Data"},
            {PeripheralType_RGB, 1, PeripheralDirection_Output, "INT/Logo"},
            {PeripheralType_RGB, 2, PeripheralDirection_Output, "INT/Knob"},
            {PeripheralType_RTC, 0, PeripheralDirection_Input, "INT/RTC"},
        };
    }

    explicit BoardSimEngine(std::string storePath) : path_(std::move(storePath)) {}
    ~BoardSimEngine() { Stop(); }
    BoardSimEngine(const BoardSimEngine&) = delete;
    BoardSimEngine& operator=(const BoardSimEngine&) = delete;

    // Called for every output whose value the controller changed.
    std::function<void(Peripheral*, const ComValue&)> onOutput;
    // Called for every message the board receives (before it is handled).
    std::function<void(ComMessage*)> onMessage;

    // Opens the store and builds the Slave. definitions: used on a store
    // that holds no peripherals yet (NULL: Defaults()). False on failure.
    bool Start(void* context, ReadFn read, WriteFn write, ConnectFn connect = nullptr, CloseFn close = nullptr,
               const std::vector<Definition>* definitions = nullptr)
    {
        Stop();
        context_ = context;
        read_ = read;
        write_ = write;
        connect_ = connect;
        close_ = close;
        if (definitions != nullptr)
            definitions_ = *definitions;
        else if (definitions_.empty())
            definitions_ = Defaults();
        return Build();
    }

    void Stop()
    {
        if (hardware_ != nullptr)
            Hardware_DisposePtr(&hardware_);
        if (mounted_)
            HWFS_Dispose(&fs_);
        mounted_ = false;
        if (storeOpen_)
            FileEEPROM_Dispose(&store_);
        storeOpen_ = false;
        outputs_.clear();
    }

    // The board restarts: everything is rebuilt from the store.
    bool Reset()
    {
        Stop();
        resets++;
        return Build();
    }

    void Work(uint64_t now)
    {
        if (resetPending_) {
            resetPending_ = false;
            Reset();
        }
        if (hardware_ == nullptr)
            return;
        if (now < silentUntil_)
            return;
        UpdateClock();
        Heartbeat(now);
        wComLink_Work(&link_, now);
        Hardware_Work(hardware_, now);
        ReportOutputs();
    }

    Hardware* hardware() { return hardware_; }
    wComLink* link() { return &link_; }
    Peripheral* Get(uint16_t id) { return Hardware_GetPeripheral(hardware_, id); }
    Peripheral* ByName(const char* name) { return Hardware_SearchPeripheralByName(hardware_, name); }

    // An input of the board takes a value (sent at once).
    bool SetInput(uint16_t id, const ComValue& value)
    {
        Peripheral* p = Get(id);
        if (p == nullptr)
            return false;
        Peripheral_SetValue(p, &value);
        return true;
    }
    // A value text such as "BOOL(1)" or "FLOAT(21.5)".
    bool SetInputText(uint16_t id, const char* text)
    {
        ComValue v;
        ComValue_Clear(&v);
        if (ComValue_Parse(text, &v) <= 0)
            return false;
        return SetInput(id, v);
    }

    // Defines (or redefines) a record; an id equal to the count adds one.
    // The controller learns it through the board's own requests.
    int Define(uint16_t id, const Definition& d)
    {
        if (hardware_ == nullptr)
            return -1;
        Peripheral* p = Get(id);
        if (p == nullptr) {
            if (id != (uint16_t)hardware_->peripherals.count)
                return -2;
            if (Peripheral_InitializePtr(hardware_, id, &p) < 0 || p == nullptr)
                return -3;
        }
        int r = Peripheral_Setup(p, d.channel, d.type, d.direction, d.name);
        if (r != 0)
            return r;
        Hardware_ConfigurePeripherals(hardware_);
        hardware_->synced = 0;
        return 0;
    }

    // Misbehaviour.
    void Silence(uint64_t now, uint64_t ms) { silentUntil_ = now + ms; }
    bool Garbage(uint32_t n, uint32_t seed = 1)
    {
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; i++) {
            seed = seed * 1103515245u + 12345u;
            // Never a mode byte: garbage must not start a frame by luck.
            uint8_t b = (uint8_t)(seed >> 16);
            bytes[i] = (b == 0xFF || b == 0xAA || b == 0xAB || b == 0xAC) ? 0x00 : b;
        }
        return RawWrite(bytes.data(), n);
    }
    void CorruptHeaders(uint32_t frames) { corruptHeaders_ = frames; }
    void CorruptBodies(uint32_t frames) { corruptBodies_ = frames; }
    void ResetAtNextPeripheral() { resetAtPeripheral_ = true; }
    // A record of an invalid type, newer than anything, pushed to the controller.
    bool CraftType11(uint16_t id)
    {
        Peripheral* p = Get(id);
        if (p == nullptr)
            return false;
        p->record.type = 11;
        p->record.saveTime = SystemTimeMS(nullptr) + 1000;
        p->syncState = PeripheralSync_Needed;
        return true;
    }
    // The bootloader side.
    struct Bootloader {
        uint8_t mode = 2;          // 1 bootloader, 2 firmware
        uint8_t modelId = 3;
        std::string model = "VCIO";
        uint8_t hwVersion = 1;
        uint8_t beta = 0;
        uint32_t version = 6;      // running firmware
        uint32_t nextVersion = 7;  // what "Reboot" brings up
        std::vector<uint8_t> flash;
        uint64_t heartbeatMs = 0;  // 0: no heartbeats
        uint64_t nextHeartbeat = 0;
        int64_t dropAnswer = -1;   // the answer of this number (0 first) is not sent
        int64_t repeatAnswer = -1; // the answer of this number is sent twice
        uint64_t answers = 0;
        uint32_t erases = 0, programs = 0, verifies = 0, reboots = 0, verified = 0;
        uint32_t boots = 0;        // reboots that left the bootloader for the firmware
        float lastProgress = -1;
        std::vector<uint8_t> lastLine;
        // The bootloader command of this number (0 first: Erase, Program,
        // Verify or Reboot) never arrives: the power or the line goes first.
        // cut is set for the owner to act on (tools/BoardSim ends or closes
        // its pty); nothing is answered.
        int64_t cutAt = -1;
        uint64_t commands = 0;
        bool cut = false;
    } boot;
    // Restarts in the bootloader with the flash as it is (a power cut).
    bool RestartInBootloader()
    {
        boot.mode = 1;
        boot.lastProgress = -1;
        return Reset();
    }

    // A settings record with this count and a newer SaveTime, pushed.
    void CraftCount(uint16_t count)
    {
        if (hardware_ == nullptr)
            return;
        hardware_->settings.peripheralCount = count;
        hardware_->settings.saveTime = SystemTimeMS(nullptr) + 1000;
        hardware_->synced = 0;
    }
    // The wall-clock "UTC" service (form 2, u64 ms).
    bool SendUTC(uint64_t ms)
    {
        if (hardware_ == nullptr)
            return false;
        ComMessage* m = nullptr;
        if (wComTransport_CreateMessage(&hardware_->transport, ComMessage_Type_Service, -1, &m) != 0 || m == nullptr)
            return false;
        m->proto = ComMessage_ProtoType_WCOM;
        ComMessage_SetMethodString(m, "UTC");
        if (Buffer_AddUInt8(&m->body, 2) != 0 || Buffer_AddUInt64(&m->body, ms) != 0 ||
            wComTransport_SendMessage(&hardware_->transport, m, 1000, 0) != 0) {
            wComTransport_DestroyMessage(&hardware_->transport, m);
            return false;
        }
        return true;
    }
    // "INT/RTC" follows the wall clock plus this offset.
    int64_t clockOffset = 0;
    bool clockFromWall = true;
    uint32_t resets = 0;
    uint32_t corruptedFrames = 0;

    // True once the settings and every record are in step with the other end.
    bool AllSynced()
    {
        if (hardware_ == nullptr || !hardware_->synced)
            return false;
        for (LinkedListNode* n = hardware_->peripherals.head; n != nullptr; n = n->next)
            if (((Peripheral*)n->item)->syncState != PeripheralSync_Done)
                return false;
        return true;
    }

private:
    bool Build()
    {
        if (FileEEPROM_Initialize(&store_, path_.c_str()) < 0) {
            FileEEPROM_Dispose(&store_);
            return false;
        }
        storeOpen_ = true;
        HardwareMemory_Initialize(&memory_, &store_, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
        HardwareMemory_SetSync(&memory_, _FileEEPROM_Sync);
        if (HWFS_Initialize(&fs_, &memory_) != 0)
            return false;
        mounted_ = true;
        wComLink_Initialize(&link_, this, connect_ != nullptr ? Connect : nullptr, Read, Write,
                            close_ != nullptr ? Close : nullptr);
        if (Hardware_InitializePtr(HardwareRole_Slave, &link_, &fs_, &hardware_) != 0)
            return false;
        // The board's messages pass here first: the engine watches and can
        // misbehave before the Slave handles them.
        hardware_->session->owner.context = this;
        hardware_->session->owner.received = Received;
        hardware_->transport.funcOut = {0, this, Next, Received, nullptr};
        uint16_t stored = hardware_->settings.peripheralCount;
        for (uint16_t id = 0; id < stored; id++) {
            Peripheral* p = nullptr;
            Peripheral_InitializePtr(hardware_, id, &p);
        }
        if (stored == 0) {
            for (size_t i = 0; i < definitions_.size(); i++) {
                Peripheral* p = nullptr;
                if (Peripheral_InitializePtr(hardware_, (uint16_t)i, &p) < 0 || p == nullptr)
                    break;
                const Definition& d = definitions_[i];
                Peripheral_Setup(p, d.channel, d.type, d.direction, d.name);
                // Defined before any controller saw them: nothing to push.
                p->syncState = PeripheralSync_Done;
            }
        }
        Hardware_ConfigurePeripherals(hardware_);
        for (LinkedListNode* n = hardware_->peripherals.head; n != nullptr; n = n->next) {
            Peripheral* p = (Peripheral*)n->item;
            p->value.type = Peripheral_IsValidType(p->record.type) ? Peripheral_ComValueType[p->record.type] : 0;
        }
        return true;
    }

    static int Next(void* context, ComMessage* m, uint64_t now)
    {
        BoardSimEngine* e = (BoardSimEngine*)context;
        return e->resetPending_ ? 0 : Hardware_NextMessage(e->hardware_, m, now);
    }

    static int Received(void* context, ComMessage* m, uint64_t now)
    {
        BoardSimEngine* e = (BoardSimEngine*)context;
        if (e->onMessage)
            e->onMessage(m);
        if (e->resetAtPeripheral_ && m->method.type == ComValue_Type_STRING &&
            strcmp(m->method.data.string, "Peripheral") == 0) {
            // Gone before it could answer; the rebuild waits for the next
            // work step (this call runs inside the Slave's transport).
            e->resetAtPeripheral_ = false;
            e->resetPending_ = true;
            return 0;
        }
        if (e->resetPending_)
            return 0;
        bool boot = (m->function.type == ComValue_Type_STRING && strcmp(m->function.data.string, "BRV-BTL") == 0) ||
                    (m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, "Reboot") == 0);
        if (boot) {
            e->Bootload(m);
            return 0;
        }
        return Hardware_MessageReceived(e->hardware_, m, now);
    }

    bool SendBoot(const char* method, const std::vector<uint8_t>& body)
    {
        ComMessage* m = nullptr;
        if (hardware_ == nullptr ||
            wComTransport_CreateMessage(&hardware_->transport, ComMessage_Type_NONE, -1, &m) != 0 || m == nullptr)
            return false;
        m->proto = ComMessage_ProtoType_WCOM;
        ComMessage_SetMethodString(m, method);
        ComValue_SetString(&m->function, "BRV-BTL", 0);
        ComValue_SetString(&m->channel, "BTL", 0);
        if ((!body.empty() && Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size()) != 0) ||
            wComTransport_SendMessage(&hardware_->transport, m, 1000, 0) != 0) {
            wComTransport_DestroyMessage(&hardware_->transport, m);
            return false;
        }
        return true;
    }
    void Answer(const char* method)
    {
        uint64_t n = boot.answers++;
        if ((int64_t)n == boot.dropAnswer)
            return;
        SendBoot(method, {});
        if ((int64_t)n == boot.repeatAnswer)
            SendBoot(method, {});
    }
    void Heartbeat(uint64_t now)
    {
        if (boot.heartbeatMs == 0 || now < boot.nextHeartbeat || hardware_ == nullptr)
            return;
        boot.nextHeartbeat = now + boot.heartbeatMs;
        std::vector<uint8_t> b = {1, boot.mode, boot.modelId};
        // Byte by byte: g++ 12 at -O2 misreads range inserts into a small vector.
        for (char c : boot.model)
            b.push_back((uint8_t)c);
        b.push_back(0);
        b.push_back(boot.hwVersion);
        b.push_back(boot.beta);
        for (int k = 3; k >= 0; k--)
            b.push_back((uint8_t)(boot.version >> (8 * k)));
        if (boot.mode == 2) {
            for (int k = 3; k >= 0; k--)
                b.push_back((uint8_t)(hardware_->settings.fwTarget >> (8 * k)));
            for (const char* r = hardware_->settings.fwRelease; *r != '\0'; r++)
                b.push_back((uint8_t)*r);
            b.push_back(0);
        }
        SendBoot("Heartbeat", b);
    }
    void Bootload(ComMessage* m)
    {
        const char* method = m->method.type == ComValue_Type_STRING ? m->method.data.string : "";
        Buffer* body = &m->body;
        bool command = strcmp(method, "Erase") == 0 || strcmp(method, "Program") == 0 ||
                       strcmp(method, "Verify") == 0 || strcmp(method, "Reboot") == 0;
        if (command && (int64_t)boot.commands++ == boot.cutAt)
            boot.cut = true;
        if (boot.cut)
            return;
        if (strcmp(method, "Erase") == 0) {
            boot.erases++;
            boot.mode = 1;
            boot.flash.clear();
            boot.lastProgress = -1;
            boot.lastLine.clear();
            Answer("Erased");
        } else if (strcmp(method, "Program") == 0) {
            float progress = 0;
            uint8_t n = 0;
            if (Buffer_ReadFloat(body, &progress) != 0 || Buffer_ReadUInt8(body, &n) != 0 || body->m_Unread < n)
                return;
            std::vector<uint8_t> line(n);
            Buffer_ReadBuffer(body, line.data(), n);
            boot.programs++;
            // A line sent again because its answer was lost is not written twice.
            if (!(progress == boot.lastProgress && line == boot.lastLine))
                boot.flash.insert(boot.flash.end(), line.begin(), line.end());
            boot.lastProgress = progress;
            boot.lastLine = line;
            Answer("Programmed");
        } else if (strcmp(method, "Verify") == 0) {
            uint32_t start = 0, length = 0;
            uint16_t check = 0;
            boot.verifies++;
            if (Buffer_ReadUInt32(body, &start) != 0 || Buffer_ReadUInt32(body, &length) != 0 ||
                Buffer_ReadUInt16(body, &check) != 0)
                return;
            if (length == boot.flash.size() && crc16(0xFFFF, boot.flash.data(), boot.flash.size()) == check) {
                boot.verified++;
                Answer("Verified");
            }
        } else if (strcmp(method, "Reboot") == 0) {
            boot.reboots++;
            if (boot.mode == 1) {
                boot.mode = 2;
                boot.version = boot.nextVersion;
                boot.boots++;
            }
            boot.nextHeartbeat = 0;
        }
    }

    void UpdateClock()
    {
        Peripheral* rtc = ByName("INT/RTC");
        if (rtc == nullptr)
            return;
        uint64_t wall = SystemTimeMS(nullptr);
        // The controller sets the board clock through this peripheral: a
        // received time far from the own one moves it.
        if (rtc->received.type == ComValue_Type_UI64) {
            uint64_t own = (uint64_t)((int64_t)wall + clockOffset);
            uint64_t got = rtc->received.data.ui64;
            if ((got > own ? got - own : own - got) > 4000)
                clockOffset = (int64_t)got - (int64_t)wall;
            ComValue_Clear(&rtc->received);
        }
        if (!clockFromWall)
            return;
        uint64_t now = (uint64_t)((int64_t)wall + clockOffset);
        // One reading a second: each new one is sent at once.
        if (rtc->value.type == ComValue_Type_UI64 && rtc->value.data.ui64 / 1000 == now / 1000)
            return;
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetUInt64(&v, now);
        Peripheral_SetValue(rtc, &v);
    }

    void ReportOutputs()
    {
        for (LinkedListNode* n = hardware_->peripherals.head; n != nullptr; n = n->next) {
            Peripheral* p = (Peripheral*)n->item;
            if (p->record.direction != PeripheralDirection_Output)
                continue;
            ComValue& last = outputs_[p->id];
            if (last.type == p->value.type && ComValue_Compare(&last, &p->value) == 0)
                continue;
            last = p->value;
            if (onOutput)
                onOutput(p, p->value);
        }
    }

    bool RawWrite(const uint8_t* bytes, uint32_t n)
    {
        uint32_t done = 0;
        for (int tries = 0; done < n && tries < 1000; tries++) {
            int r = write_(context_, bytes + done, n - done);
            if (r < 0)
                return false;
            done += (uint32_t)r;
        }
        return done == n;
    }

    static int Connect(void* context) { return ((BoardSimEngine*)context)->connect_(((BoardSimEngine*)context)->context_); }
    static void Close(void* context) { ((BoardSimEngine*)context)->close_(((BoardSimEngine*)context)->context_); }
    static int Read(void* context, uint8_t* buffer, uint32_t capacity)
    {
        BoardSimEngine* e = (BoardSimEngine*)context;
        return e->read_(e->context_, buffer, capacity);
    }
    // Damages the header check (byte 3) or the body check (the last byte)
    // of the next data frames when asked; the link writes a frame from its
    // own buffer, so the chunk's place in it is known.
    static int Write(void* context, const uint8_t* bytes, uint32_t count)
    {
        BoardSimEngine* e = (BoardSimEngine*)context;
        wComLink_Buffer* tx = &e->link_.tx;
        const uint8_t* start = tx->storage;
        if (bytes < start || bytes >= start + sizeof tx->storage)
            return e->write_(e->context_, bytes, count);
        uint32_t offset = (uint32_t)(bytes - start);
        if (offset == 0) {
            e->damageAt_ = 0xFFFFFFFFu;
            if (tx->mode == 0xFF && e->corruptHeaders_ > 0) {
                e->damageAt_ = 3;
                e->corruptHeaders_--;
                e->corruptedFrames++;
            } else if (tx->mode == 0xFF && e->corruptBodies_ > 0 && tx->length > 7) {
                e->damageAt_ = (uint32_t)tx->length - 1;
                e->corruptBodies_--;
                e->corruptedFrames++;
            }
        }
        if (e->damageAt_ < offset || e->damageAt_ >= offset + count)
            return e->write_(e->context_, bytes, count);
        std::vector<uint8_t> copy(bytes, bytes + count);
        copy[e->damageAt_ - offset] ^= 0x5A;
        return e->write_(e->context_, copy.data(), count);
    }

    std::string path_;
    void* context_ = nullptr;
    ReadFn read_ = nullptr;
    WriteFn write_ = nullptr;
    ConnectFn connect_ = nullptr;
    CloseFn close_ = nullptr;
    std::vector<Definition> definitions_;
    FileEEPROM store_{};
    HardwareMemory memory_{};
    HWFS fs_{};
    wComLink link_{};
    Hardware* hardware_ = nullptr;
    bool storeOpen_ = false;
    bool mounted_ = false;
    bool resetAtPeripheral_ = false;
    bool resetPending_ = false;
    uint64_t silentUntil_ = 0;
    uint32_t corruptHeaders_ = 0;
    uint32_t corruptBodies_ = 0;
    uint32_t damageAt_ = 0xFFFFFFFFu;
    std::map<uint16_t, ComValue> outputs_;
};
