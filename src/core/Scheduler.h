#pragma once
#include "core/StateMachineWorker.h"
#include "foundation/LinkedList.h"

#include <cstdint>

// Timed callbacks, one-shot or repeating, on the monotonic or the wall
// clock, optionally aligned to the calendar grid, served by the one worker
// task "Scheduler".

enum : uint8_t {
    SCHEDULER_WALLCLOCK = 1 << 0, // wall clock instead of the monotonic clock
    SCHEDULER_REPEAT = 1 << 1,
    SCHEDULER_ALIGNED = 1 << 2,   // due times on the calendar grid of the interval
};

// callback(context, monotonic now, wall now, next due); next due 0 means the
// job ends after this call.
typedef void (*ScheduledJob_Callback)(void* context, uint64_t now, uint64_t wall, uint64_t nextDue);

struct ScheduledJob {
    void* context; // first field: the identity used for lookup and removal
    ScheduledJob_Callback callback;
    uint64_t interval; // ms
    uint64_t nextDue;  // ms on the job's clock; 0 finished
    uint8_t flags;
    uint8_t removed;   // removed while the jobs were being served
};

struct Scheduler {
    StateMachineWorkerTask* task;
    LinkedList jobs; // of ScheduledJob, owned
    uint8_t serving; // inside Scheduler_Work's walk
};

extern Scheduler* g_Scheduler;

int Scheduler_Initialize(void); // 0; 1 exists already; -1 no memory; -2 task not created
// A new job at the end of the list (the scheduler is created when missing);
// NULL when memory is short.
ScheduledJob* Scheduler_New(void* context, ScheduledJob_Callback callback, uint64_t interval, uint8_t flags);
int Scheduler_Remove(void* context);  // 0 removed; 1 none had that context. Safe inside a callback.
ScheduledJob* Scheduler_Get(void* context);
// The next due time on the grid of the interval (second, minute, hour, day,
// week or 30 days, counted from the clock's zero); 0 for an interval of 0 or
// above 30 days.
uint64_t Scheduler_Align(uint64_t now, uint64_t interval);
void Scheduler_Work(StateMachineWorkerTask* task, uint64_t now);
void Scheduler_Dispose(void); // deletes the task, frees every job and the record
