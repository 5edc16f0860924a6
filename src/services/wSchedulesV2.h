#pragma once
#include "foundation/LinkedList.h"
#include "foundation/wString.h"
#include "services/wScheduleV2.h"

#include <cstdint>

// The schedule set g_wSchedulesV2: the open schedules, worked in list order
// by the task "wSchedulesV2". The first schedule block brings it up; the
// controller's stop takes it down.
struct StateMachineWorkerTask;

constexpr const char* wSchedulesV2_Folder = "wSchedules";

struct wSchedulesV2 {
    wString folder;           // the folder of the files
    LinkedList schedules;     // wScheduleV2*, owned
    StateMachineWorkerTask* task;
};

extern wSchedulesV2* g_wSchedulesV2;

// 1 when the set exists; else wSchedulesV2_Initialize("wSchedules") into g_wSchedulesV2.
int wSchedulesV2_InitializeGlobal(void);
// 0; -1 no memory; -2 the task cannot be created; -3 the folder cannot be created.
int wSchedulesV2_Initialize(const char* folder, wSchedulesV2** out);
// 1 the schedule with this uuid text is open already (*out = it); 0 opened
// and added; -1 failed (a file that did not load stays as it was).
int wSchedulesV2_OpenOrCreate(wSchedulesV2* set, const char* uuidText, const char* name,
                              const char (*outputNames)[wScheduleV2_OutputNameMax + 1], wScheduleV2** out);
int wSchedulesV2_GetSchedule(const wSchedulesV2* set, const char* uuidText, wScheduleV2** out); // 0 found; 1 none
// Unlinks and disposes the schedule; its files stay.
void wSchedulesV2_RemoveSchedule(wSchedulesV2* set, wScheduleV2* schedule);
// The task: works every open schedule in list order.
void wSchedulesV2_Work(StateMachineWorkerTask* task, uint64_t now);
// Works the set's schedules at now (the task's body).
void wSchedulesV2_WorkSet(wSchedulesV2* set, uint64_t now);
// Deletes the task, disposes every schedule (without saving) and frees the set.
void wSchedulesV2_Dispose(wSchedulesV2* set);
void wSchedulesV2_DisposeGlobal(void);
