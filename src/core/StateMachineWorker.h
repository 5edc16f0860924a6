#pragma once
#include "foundation/LinkedList.h"
#include "foundation/wString.h"

#include <cstdint>

// The one cooperative scheduler: every piece of work of the system is a task
// of g_StateMachineWorker, run on the thread that calls StateMachineWorker_Work.
// Priority tasks run on every step; ordinary (named) tasks run one per step,
// in turn, and may be suspended. A task returns quickly and keeps its own
// state in its context.
//
// A throttle sleeps on every step that served an ordinary task and adjusts
// the sleep once per period so that the ordinary tasks get about the target
// number of full passes per second.

struct StateMachineWorkerTask;
typedef void (*StateMachineWorkerTask_Fn)(StateMachineWorkerTask* task, uint64_t now);

// Suspended-until value of a task suspended until resumed or woken.
constexpr uint64_t StateMachineWorker_Forever = UINT64_MAX;

// Owned by the worker: created by CreateTask/CreatePrio, freed by the loop
// after DeleteTask (or by Dispose). Callers keep the handle, never the memory.
struct StateMachineWorkerTask {
    void* context;        // first field: every callback reads its context here
    void* context2;       // the same context again
    uint8_t deleted;      // set by DeleteTask; the loop unlinks and frees the task
    StateMachineWorkerTask_Fn fn;
    uint64_t suspendedUntil; // monotonic ms; 0 running; StateMachineWorker_Forever until resumed
    uint64_t wakeAt;         // wall-clock ms since 1970 that ends a suspension; 0 none
    int ticks;               // processor-clock ticks used in the current second
    wString name;            // name or name/subname; empty for priority tasks
    uint32_t id;
    // Statistics, in percent of all tasks' processor time.
    float act;       // last second
    float max;       // highest of the last 60-second window
    float windowMax; // highest of the current window
    float avg;       // average of the last 60-second window
    float sum;       // of the current window
    uint32_t samples;
};

struct StateMachineWorkerThrottle {
    uint8_t enabled;
    uint8_t atMinimum; // the last check wanted less sleep than the floor allows
    int target;        // passes per second
    uint64_t period;   // ms between checks
    int tolerance;     // passes per second
    uint32_t step;     // µs added or taken off per check
    uint64_t nextCheck; // monotonic ms
    uint32_t passes;    // full passes since the last check
    uint32_t sleep;     // µs slept on every step
};

struct StateMachineWorker {
    LinkedList tasks;       // ordinary tasks, in turn order
    LinkedList prios;       // priority tasks
    LinkedListNode* cursor; // node of the next ordinary task; NULL: start at the head

    uint8_t collect; // statistics collected
    uint8_t print;   // statistics printed once per second
    uint32_t steps;  // of the current second
    uint32_t passes; // of the current second
    uint32_t nextStatsSecond; // monotonic seconds
    uint32_t passesPerSecond;
    uint32_t stepsPerSecond;
    uint32_t avgSteps;   // 11-sample average of steps per second; 0 none yet
    uint32_t avgSamples;
    uint64_t avgSum;
    int64_t totalTicks;  // of all tasks in the current second
    wString text;        // the statistics text

    uint8_t stopped; // set by Dispose
    uint8_t running; // set by Initialize, cleared by Dispose
    uint32_t nextId; // shared by both kinds of task
    StateMachineWorkerThrottle throttle;
};

extern StateMachineWorker g_StateMachineWorker;

// Empty lists, throttle off, statistics cleared. 0 ok, -1 no memory.
int StateMachineWorker_Initialize(void);
// enabled 0 or a period of 0 switches the throttle off (all fields zero).
// Otherwise the next check is one period from now and the sleep starts at
// 100 µs. The core uses (1, 100, 5, 10, 1000).
void StateMachineWorker_SetThrottle(int enabled, int target, int tolerance, uint32_t step, uint64_t period);
// A new ordinary task at the end of the turn order, named name, or
// name/subname when subname is not empty; NULL when memory is short.
StateMachineWorkerTask* StateMachineWorker_CreateTask(void* context, StateMachineWorkerTask_Fn fn,
                                                      const char* name, const char* subname);
// A new priority task (no name); NULL when memory is short.
StateMachineWorkerTask* StateMachineWorker_CreatePrio(void* context, StateMachineWorkerTask_Fn fn);
// ms > 0: until monotonic now + ms; 0: until resumed or its wake-at time.
void StateMachineWorker_SuspendTask(StateMachineWorkerTask* task, uint64_t ms);
// Until the wall clock is strictly later than wallMS (or resumed).
void StateMachineWorker_SuspendTaskUntil(StateMachineWorkerTask* task, uint64_t wallMS);
void StateMachineWorker_ResumeTask(StateMachineWorkerTask* task);
// Marks the task; the loop frees it when it next meets it and never calls it
// again. The caller forgets the handle at once. A task may delete itself.
void StateMachineWorker_DeleteTask(StateMachineWorkerTask* task);
void StateMachineWorker_Abort(StateMachineWorkerTask* task);
// One step: every priority task, then the next ordinary task, then the
// throttle's sleep. now NULL reads the monotonic clock. Gives the monotonic
// ms the step used, or 0 when the worker is stopped.
uint64_t StateMachineWorker_Work(const uint64_t* now);
void StateMachineWorker_EnableStats(void);
void StateMachineWorker_DisableStats(void);
void StateMachineWorker_ToggleStats(void);
// Frees every task and the text; task handles held elsewhere are invalid.
void StateMachineWorker_Dispose(void);
// 1 between Initialize and Dispose: a module that makes its task on demand
// makes it only then, and lets go of it only while it is still listed.
int StateMachineWorker_IsRunning(void);
int StateMachineWorker_HasTask(const StateMachineWorkerTask* task);

// The platform pieces the loop uses, replaceable so that tests inject them.
// A NULL member keeps the platform's own.
struct StateMachineWorkerHooks {
    void (*sleepMicroseconds)(uint32_t us); // usleep
    long (*processorClock)(void);           // clock()
    void (*clearScreen)(void);              // the shell command "clear"
};
void StateMachineWorker_SetHooks(const StateMachineWorkerHooks* hooks); // NULL: platform's own
