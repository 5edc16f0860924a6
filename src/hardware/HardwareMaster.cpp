/*
 * Drives the controller's end of the board link from a priority task, answers "Discover" on a
 * cloud session and compares clocks at a fixed interval. Initialize opens the session, schedules
 * the clock check and then creates the task, whose callback runs Work. The clock check has two
 * halves: the scheduler job sends an NTP request, and the callback weighs board, system and NTP
 * time when the answer comes. One master pointer is the context of job, task, session and NTP
 * request, so the object must stay in place while they can still call back.
 */
#include "hardware/HardwareMaster.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "com/ComMessage.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/TimeText.h"
#include "core/VornCore.h"
#include "foundation/Buffer.h"
#include "foundation/SystemTime.h"
#include "foundation/wrintf.h"
#include "hardware/Hardware.h"
#include "hardware/Peripheral.h"
#include "net/NTPClient.h"
#include "wcom/wComLink.h"
#include "wcom/wComSession.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

static void HardwareMaster_Task(StateMachineWorkerTask* task, uint64_t now)
{
    HardwareMaster_Work((HardwareMaster*)task->context, now);
}

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware, wComLink* link)
{
    // Zeroing first leaves session and task NULL, so Dispose can tell what was really created.
    memset(master, 0, sizeof *master);
    master->hardware = hardware;
    master->link = link;
    int result = 0;
    if (g_CloudNetwork != nullptr) {
        ComValue function, channel;
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_SetString(&function, "Hardware", 0);
        ComValue_SetUInt8(&channel, 1);
        // The inner session is tested as well because the message handler is attached to it, not
        // to the cloud wrapper.
        if (CloudClientNetwork_OpenSession(g_CloudNetwork, &function, &channel, nullptr, &master->session) == 0 &&
            master->session != nullptr && master->session->session != nullptr) {
            CloudClientSession_SetUtilizer(master->session, HARDWAREMASTER_SESSION_TYPE);
            master->session->session->owner.context = master;
            master->session->session->owner.received = HardwareMaster_MessageReceived;
        } else {
            master->session = nullptr;
            result = -1;
        }
    } else {
        // A missing cloud link is recorded but does not stop the set-up: the board link and the
        // clock check work without it.
        result = -1;
    }
    // A failure here is only logged and does not change the result.
    if (Scheduler_New(master, HardwareMaster_SchedulerTask, HARDWAREMASTER_CLOCK_CHECK_MS, SCHEDULER_REPEAT) == nullptr)
        wrintf("HardwareMaster: the hourly clock check was not scheduled\r\n");
    master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Task);
    // This overrides an earlier -1, since without the task nothing polls the board.
    if (master->task == nullptr)
        return -2;
    return result;
}

void HardwareMaster_Dispose(HardwareMaster* master)
{
    if (master == nullptr)
        return;
    // The job is identified by the same master pointer that Scheduler_New received as its context.
    Scheduler_Remove(master);
    if (master->task != nullptr)
        StateMachineWorker_DeleteTask(master->task);
    master->task = nullptr;
    // One session per start: a disable and enable must not leave one behind.
    if (master->session != nullptr) {
        // The session is closed only while the network it was opened on is still the global one;
        // otherwise just the pointer is dropped.
        if (g_CloudNetwork != nullptr && master->session->network == g_CloudNetwork)
            CloudClientNetwork_CloseSession(g_CloudNetwork, master->session);
        master->session = nullptr;
    }
    master->hardware = nullptr;
    master->link = nullptr;
}

void HardwareMaster_Work(HardwareMaster* master, uint64_t now)
{
    // The comparison with g_Hardware stops the cycle once the global object was disposed or
    // replaced, so a stale pointer is not stepped. The link is not polled then either.
    if (master == nullptr || master->hardware == nullptr || master->hardware != g_Hardware)
        return;
    if (master->link != nullptr)
        wComLink_Work(master->link, now);
    Hardware_Work(master->hardware, now);
}

void HardwareMaster_SchedulerTask(void* context, uint64_t, uint64_t, uint64_t)
{
    // The printed number is only the result of starting the request; the time itself arrives in
    // the callback, with master passed along as context.
    wrintf("NTPClient_Get: %i\r\n", NTPClient_Get(nullptr, context, HardwareMaster_NTP_Callback));
}

// Subtracts the smaller from the larger because the values are unsigned: 3 and 5 give 2, where 3 -
// 5 would wrap to a huge number.
static uint64_t HardwareMaster_Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

static const char* HardwareMaster_TimeText(uint64_t ms, char* buffer, size_t size)
{
    return ms_time_to_string(nullptr, ms, 1, buffer, size);
}

void HardwareMaster_NTP_Callback(NTPClient*, uint64_t, int error, void* context, uint64_t ntpTime)
{
    HardwareMaster* master = (HardwareMaster*)context;
    // Read from the global rather than from master, because the hardware may have gone between the
    // request and its answer.
    Hardware* h = g_Hardware;
    if (h == nullptr)
        return;
    Peripheral* rtc = Hardware_SearchPeripheralByName(h, HARDWAREMASTER_RTC);
    if (rtc == nullptr) {
        wrintf("NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n");
        return;
    }
    char text[64];
    ComValue board;
    ComValue_Clear(&board);
    int haveBoard = Peripheral_GetValue(rtc, ComValue_Type_UI64, &board, 1) == 0;
    uint64_t boardTime = haveBoard ? board.data.ui64 : 0;
    if (haveBoard) {
        wrintf("Remote time: %s\r\n", HardwareMaster_TimeText(boardTime, text, sizeof text));
        // A board clock that NTP shows wrong (a lost battery reads 1970) must
        // not set the system clock; NTP corrects the board below instead.
        int boardWrong = error == 0 && HardwareMaster_Distance(boardTime, ntpTime) > HARDWAREMASTER_CLOCK_TOLERANCE_MS;
        // Example: system 100000, board 105000, NTP 104000. Board and NTP are 1000 apart, so the
        // board counts as right; system and board are 5000 apart, so the system takes 105000. If
        // NTP failed, boardWrong is 0 and the board alone can set the system clock.
        if (!boardWrong && HardwareMaster_Distance(SystemTimeMS(nullptr), boardTime) > HARDWAREMASTER_CLOCK_TOLERANCE_MS) {
            SetSystemTimeMS(&boardTime);
            wrintf("RTC: Synced local time to remote time\r\n");
        }
    }
    // Placed after the board comparison so that a failed NTP request still lets the board correct
    // the system clock; from here on ntpTime is needed.
    if (error != 0)
        return;
    wrintf("NTP time: %s\r\n", HardwareMaster_TimeText(ntpTime, text, sizeof text));
    // The limit is inclusive: a difference of exactly 4000 ms leaves the board alone, 4001
    // rewrites it. Without a board reading there is nothing to compare and NTP is written straight
    // away.
    if (haveBoard && HardwareMaster_Distance(ntpTime, boardTime) <= HARDWAREMASTER_CLOCK_TOLERANCE_MS)
        return;
    // Ownership is held just for this one write, with master as the owner's mark; the release
    // below must pass the same pointer.
    if (Peripheral_TakeOwnership(rtc, nullptr, master) < 0) {
        wrintf("Failed to take ownership of RTC!\r\n");
        return;
    }
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUInt64(&v, ntpTime);
    Peripheral_SetValue(rtc, &v);
    wrintf("RTC: Synced remote time to NTP time\r\n");
    Peripheral_ReleaseOwnership(rtc, nullptr, master);
}

static void HardwareMaster_ConfigText(const char* key, char* out, size_t size)
{
    // The text stays empty when there is no configuration, the key is absent or its value is
    // neither string nor integer. An integer 12 becomes "12", and longer text is cut to size - 1
    // characters.
    out[0] = '\0';
    json_t* v = g_VornCore.config != nullptr ? jansson_object_get(g_VornCore.config, key) : nullptr;
    if (jansson_is_string(v))
        snprintf(out, size, "%s", jansson_string_value(v));
    else if (jansson_is_integer(v))
        snprintf(out, size, "%" PRId64, (int64_t)jansson_integer_value(v));
}

int HardwareMaster_MessageReceived(void* context, ComMessage* m, uint64_t)
{
    HardwareMaster* master = (HardwareMaster*)context;
    if (master == nullptr || m == nullptr)
        return 0;
    // The type is checked before strcmp because the string member is meaningful only for a string
    // method.
    if (m->method.type != ComValue_Type_STRING || strcmp(m->method.data.string, "Discover") != 0) {
        ComMessage_Print("HardwareMaster_MessageReceived", m);
        return 0;
    }
    // The body must begin with a byte of value 1. Anything else is dropped without an answer, yet
    // still reported as taken.
    uint8_t marker = 0;
    if (Buffer_ReadUInt8(&m->body, &marker) != 0 || marker != 1)
        return 1;
    if (master->session == nullptr || master->session->session == nullptr)
        return 1;
    wComSession* s = master->session->session;
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(s, -1, m, &a) != 0 || a == nullptr) {
        wrintf("Failed to create reponse message!\r\n");
        return 1;
    }
    char name[256], area[256];
    HardwareMaster_ConfigText("name", name, sizeof name);
    HardwareMaster_ConfigText("area", area, sizeof area);
    uint8_t identifier[16];
    // Zeros stand in when there is no hardware, so the answer keeps its layout: the byte 1, 16
    // identifier bytes, name, area.
    memset(identifier, 0, sizeof identifier);
    if (g_Hardware != nullptr)
        memcpy(identifier, g_Hardware->identifier, sizeof identifier);
    // The results are OR-ed so that one failed append leaves e non-zero, and a partly filled
    // answer is then not sent.
    int e = Buffer_AddUInt8(&a->body, 1);
    e |= Buffer_AddBuffer(&a->body, identifier, sizeof identifier);
    e |= Buffer_AddString(&a->body, name);
    e |= Buffer_AddString(&a->body, area);
    int r = e != 0 ? -1 : wComSession_SendMessage(s, a, 1000, 1, nullptr, nullptr);
    if (r != 0) {
        wrintf("wComSession_SendMessage: %i\r\n", r);
        // Reached both when building and when sending failed; the answer is still ours in these
        // cases and has to be destroyed here.
        wComSession_DestroyMessage(s, a);
    }
    return 1;
}
