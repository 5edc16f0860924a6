/*
 * Keeps the open schedules in one owned list and works them from a state machine task. A schedule
 * is opened through a lookup by uuid text, so a text already in the list does not open a second
 * one. Each run of the task passes its time to the schedules in list order. Disposal deletes the
 * task before it frees what the task walks.
 */
#include "services/wSchedulesV2.h"

#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"

#include <cstring>

wSchedulesV2* g_wSchedulesV2 = nullptr;

int wSchedulesV2_InitializeGlobal(void)
{
    if (g_wSchedulesV2 != nullptr)
        return 1;
    return wSchedulesV2_Initialize(wSchedulesV2_Folder, &g_wSchedulesV2);
}

int wSchedulesV2_Initialize(const char* folder, wSchedulesV2** out)
{
    if (out == nullptr || folder == nullptr)
        return -1;
    *out = nullptr;
    auto* set = static_cast<wSchedulesV2*>(WAllocator_Calloc(sizeof(wSchedulesV2)));
    if (set == nullptr)
        return -1;
    LinkedList_Initialize(&set->schedules);
    if (wString_Initialize(&set->folder, 16) != 0 || wString_Set(&set->folder, folder) != 0) {
        wString_Dispose(&set->folder);
        WAllocator_Free(set);
        return -1;
    }
    // The set is the task's context, which wSchedulesV2_Work casts back. From here on a failure
    // must also undo the task, or it would run on a freed set.
    set->task = StateMachineWorker_CreateTask(set, wSchedulesV2_Work, "wSchedulesV2", nullptr);
    if (set->task == nullptr) {
        wString_Dispose(&set->folder);
        WAllocator_Free(set);
        return -2;
    }
    if (Folder_Create(folder) < 0) {
        StateMachineWorker_DeleteTask(set->task);
        wString_Dispose(&set->folder);
        WAllocator_Free(set);
        return -3;
    }
    *out = set;
    return 0;
}

int wSchedulesV2_GetSchedule(const wSchedulesV2* set, const char* uuidText, wScheduleV2** out)
{
    // The match is exact and case-sensitive, and a null text finds nothing.
    for (LinkedListNode* node = set->schedules.head; node != nullptr && uuidText != nullptr; node = node->next) {
        auto* s = static_cast<wScheduleV2*>(node->item);
        if (strcmp(s->id.text, uuidText) == 0) {
            if (out != nullptr)
                *out = s;
            return 0;
        }
    }
    return 1;
}

int wSchedulesV2_OpenOrCreate(wSchedulesV2* set, const char* uuidText, const char* name,
                              const char (*outputNames)[wScheduleV2_OutputNameMax + 1], wScheduleV2** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (set == nullptr)
        return -1;
    wScheduleV2* found = nullptr;
    // An open schedule is handed back as it is: name and outputNames are not applied to it.
    if (wSchedulesV2_GetSchedule(set, uuidText, &found) == 0) {
        if (out != nullptr)
            *out = found;
        return 1;
    }
    wScheduleV2* s = nullptr;
    if (wScheduleV2_Initialize(set, uuidText, name, outputNames, &s) != 0)
        return -1;
    // The list owns the schedule only once the add succeeds, so a failed add disposes it here.
    if (LinkedList_AddLast(&set->schedules, s) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    if (out != nullptr)
        *out = s;
    return 0;
}

void wSchedulesV2_RemoveSchedule(wSchedulesV2* set, wScheduleV2* schedule)
{
    if (set == nullptr || schedule == nullptr)
        return;
    // Only what the list gave up is disposed, so a pointer that is not in this set is left alone.
    if (LinkedList_Remove(&set->schedules, schedule) != nullptr)
        wScheduleV2_Dispose(schedule);
}

void wSchedulesV2_WorkSet(wSchedulesV2* set, uint64_t now)
{
    for (LinkedListNode* node = set->schedules.head; node != nullptr; node = node->next)
        wScheduleV2_Work(static_cast<wScheduleV2*>(node->item), now);
}

void wSchedulesV2_Work(StateMachineWorkerTask* task, uint64_t now)
{
    if (task != nullptr && task->context != nullptr)
        wSchedulesV2_WorkSet(static_cast<wSchedulesV2*>(task->context), now);
}

void wSchedulesV2_Dispose(wSchedulesV2* set)
{
    if (set == nullptr)
        return;
    // The task's context is this set, so the task goes before the schedules and the set are freed.
    if (set->task != nullptr)
        StateMachineWorker_DeleteTask(set->task);
    while (set->schedules.count > 0)
        wScheduleV2_Dispose(static_cast<wScheduleV2*>(LinkedList_RemoveFirst(&set->schedules)));
    LinkedList_Dispose(&set->schedules);
    wString_Dispose(&set->folder);
    WAllocator_Free(set);
}

void wSchedulesV2_DisposeGlobal(void)
{
    wSchedulesV2_Dispose(g_wSchedulesV2);
    g_wSchedulesV2 = nullptr;
}
