#pragma once
// The board link in one process: g_Hardware as Master on "hardware.dat" of
// the test's folder, with the point database and injected clocks, and the
// board simulator's engine (a Slave on "board.dat") on the other end of an
// in-memory pipe. Tests step both ends themselves at the fake now.
#include "BoardSimEngine.h"
#include "core/VornCore.h"
#include "foundation/FileEEPROM.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/Peripheral.h"
#include "support/BytePipe.h"
#include "support/MemoryStore.h"
#include "support/VirtualFixture.h"
#include "wcom/wComLink.h"

#include <functional>
#include <string>

class BoardLinkFixture : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0b, 0x0a, 0x0d};
        VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
    }
    void TearDown() override
    {
        StopMaster();
        board.Stop();
        VirtualFixture::TearDown();
    }

    // 0, or the step that failed. With memoryStore the records live in
    // memory (a test can make its writes fail), else in "hardware.dat".
    int StartMaster(MemoryStore* memoryStore = nullptr)
    {
        if (memoryStore != nullptr) {
            memoryStore->Attach(&memory);
        } else {
            if (FileEEPROM_Initialize(&store, "hardware.dat") < 0)
                return -1;
            storeOpen = true;
            HardwareMemory_Initialize(&memory, &store, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
        }
        if (HWFS_Initialize(&fs, &memory) != 0)
            return -2;
        mounted = true;
        wComLink_Initialize(&link, &pipe.a, nullptr, BytePipe::End::Read, BytePipe::End::Write, nullptr);
        return Hardware_InitializeGlobal(HardwareRole_Master, &link, &fs) == 0 ? 0 : -3;
    }
    void StopMaster()
    {
        Hardware_DisposeGlobal();
        if (mounted)
            HWFS_Dispose(&fs);
        mounted = false;
        if (storeOpen)
            FileEEPROM_Dispose(&store);
        storeOpen = false;
    }
    bool StartBoard(const std::vector<BoardSimEngine::Definition>* definitions = nullptr)
    {
        return board.Start(&pipe.b, BytePipe::End::Read, BytePipe::End::Write, nullptr, nullptr, definitions);
    }

    // Both ends and the point database, one step of ms.
    void Step(uint64_t ms = 10)
    {
        Advance(ms);
        if (g_Hardware != nullptr) {
            wComLink_Work(&link, Now());
            Hardware_Work(g_Hardware, Now());
        }
        board.Work(Now());
        Pass();
    }
    // Steps until done() holds or ms pass; whether it held.
    bool RunUntil(const std::function<bool()>& done, uint64_t ms, uint64_t step = 10)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            if (done())
                return true;
            Step(step);
        }
        return done();
    }
    void Run(uint64_t ms, uint64_t step = 10)
    {
        for (uint64_t t = 0; t < ms; t += step)
            Step(step);
    }
    // Settings and every record in step on both ends.
    bool Synced()
    {
        Hardware* h = g_Hardware;
        if (h == nullptr || !h->synced || !board.AllSynced())
            return false;
        if (h->peripherals.count != board.hardware()->peripherals.count || h->peripherals.count == 0)
            return false;
        for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next)
            if (((Peripheral*)n->item)->syncState != PeripheralSync_Done)
                return false;
        return true;
    }
    // A request of the other end as the link would hand it up.
    static void Request(ComMessage* m, const char* method, uint16_t id = 7)
    {
        ComMessage_Initialize(m, ComMessage_Type_Request, -1);
        m->proto = ComMessage_ProtoType_WCOM;
        ComMessage_SetMethodString(m, method);
        ComValue_SetUInt16(&m->id, id);
        uint8_t peer[16] = {0xB0, 0xA2, 0xD0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
        ComValue_SetUUID(&m->src, peer);
    }
    static void SettingsBody(ComMessage* m, uint64_t saveTime, uint16_t count, const char* release = "develop")
    {
        HardwareSettings s{};
        s.saveTime = saveTime;
        s.peripheralCount = count;
        snprintf(s.fwRelease, sizeof s.fwRelease, "%s", release);
        Hardware_WriteBuffer(&m->body, &s);
    }
    // The newest answer the hardware queued, or NULL.
    static ComMessage* LastAnswer(Hardware* h)
    {
        ComMessage* found = nullptr;
        for (LinkedListNode* n = h->transport.queue.head; n != nullptr; n = n->next) {
            ComMessage* m = (ComMessage*)n->item;
            if (m->type == ComMessage_Type_Response && m->state == ComMessage_State_ENQUEUED)
                found = m;
        }
        return found;
    }
    // The bytes of a file of the master's block store.
    std::vector<uint8_t> StoredFile(const char* path)
    {
        std::vector<uint8_t> bytes;
        int h = HWFS_Open(&fs, path, "r");
        if (h < 0)
            return bytes;
        uint8_t chunk[128];
        int n;
        while ((n = HWFS_Read(&fs, h, chunk, sizeof chunk)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        HWFS_Close(&fs, h);
        return bytes;
    }
    VirtualDevice* IODevice()
    {
        VirtualDevice* d = nullptr;
        return VirtualManager_GetDeviceByID(g_VornCore.idText, &d) == 0 ? d : nullptr;
    }

    BytePipe pipe;
    FileEEPROM store{};
    HardwareMemory memory{};
    HWFS fs{};
    wComLink link{};
    bool storeOpen = false;
    bool mounted = false;
    BoardSimEngine board{"board.dat"};
};
