// What the board updater reads is outside input: the board's heartbeat, the
// firmware list from the server and the downloaded ".ofw". The first byte
// picks the way in: 0 a heartbeat, 1 a list body, 2 a ".ofw" file that is
// parsed and, when taken, programmed against a board that answers every
// command. No crash, leak or read outside the buffer; a taken file programs
// exactly its stated lines.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "hardware/BrimvaleBootloaderClient.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

static char s_folder[] = "/tmp/vorn-boardfirmware-fuzz-XXXXXX";

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL);   // every step logs
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
}

static void Board(BrimvaleBootloaderClient* c, const char* method, const uint8_t* body, size_t size, uint64_t now)
{
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    ComMessage_SetMethodString(&m, method);
    ComValue_SetString(&m.function, "BRV-BTL", 0);
    if (size > 0)
        Buffer_AddBuffer(&m.body, body, (uint32_t)size);
    BrimvaleBootloaderClient_MessageReceived(c, &m, now);
    ComMessage_Dispose(&m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    if (size < 1)
        return 0;
    BrimvaleBootloader_HWInfo info;
    BrimvaleBootloader_HWInfo_Clear(&info);
    info.mode = 2;
    info.modelId = 3;
    strcpy(info.modelName, "VCIO");
    strcpy(info.fwRelease, "develop");
    BrimvaleBootloaderClient* c = nullptr;
    Fuzz_Check(BrimvaleBootloaderClient_Initialize("HW", "https://127.0.0.1:9/VornController/firmware2", nullptr,
                                                   nullptr, &info, &c) == 0);
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    switch (data[0] % 3) {
    case 0:
        // The heartbeat alone: the states it may start need the network.
        Board(c, "Heartbeat", body, length, 1000);
        Fuzz_Check(strlen(info.modelName) <= 32 && strlen(info.fwRelease) <= 16);
        break;
    case 1: {
        uint32_t version = 0;
        uint8_t digest[16];
        int has = 0;
        BrimvaleBootloaderClient_ParseList((const char*)body, length, &version, digest, &has);
        break;
    }
    default: {
        c->targetVersion = 7;
        const char* path = BrimvaleBootloaderClient_GetOWFPath(c);
        Fuzz_Check(path != nullptr);
        FILE* f = fopen(path, "wb");
        Fuzz_Check(f != nullptr);
        if (length > 0)
            fwrite(body, 1, length, f);
        fclose(f);
        BrimvaleBootloaderClient_SetState(c, BrimvaleBootloaderClient_State_Parse);
        uint64_t now = 1000;
        BrimvaleBootloaderClient_Work(c, now);
        if (c->state != BrimvaleBootloaderClient_State_Erase)
            break;
        uint32_t programs = 0;
        uint8_t storage[500];
        for (int step = 0; step < 100000 && c->state != BrimvaleBootloaderClient_State_Restarting &&
                           c->state != BrimvaleBootloaderClient_State_ERROR;
             step++) {
            BrimvaleBootloaderClient_Work(c, now);
            ComMessage m;
            ComMessage_Clear(&m);
            Buffer_Set(&m.body, storage, sizeof storage);
            if (BrimvaleBootloaderClient_NextMessage(c, &m, now) == 1) {
                const char* method = m.method.data.string;
                if (strcmp(method, "Erase") == 0) {
                    Board(c, "Erased", nullptr, 0, now);
                } else if (strcmp(method, "Program") == 0) {
                    programs++;
                    Board(c, "Programmed", nullptr, 0, now);
                } else if (strcmp(method, "Verify") == 0) {
                    Board(c, "Verified", nullptr, 0, now);
                }
            }
            now += 1;
        }
        Fuzz_Check(c->state == BrimvaleBootloaderClient_State_Restarting);
        Fuzz_Check(programs == c->lineCount);
        break;
    }
    }
    BrimvaleBootloaderClient_Dispose(c);
    return 0;
}
