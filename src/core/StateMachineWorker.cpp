/*
 * Drives cooperative tasks from one global worker, one step per call of StateMachineWorker_Work. A
 * step runs the priority list, gives one ordinary task its turn through a cursor, and then sleeps;
 * when the cursor runs off the end, a full pass is done, which feeds both the throttle and the
 * statistics. Deleting a task only marks it, and the loop unlinks and frees it when it gets there,
 * so nodes held by a running step stay valid. Initialize must come before tasks are created,
 * because it resets both lists. Nothing here locks, so all calls belong on the thread that steps
 * the worker.
 */
#include "core/StateMachineWorker.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Zeroed at program start, so StateMachineWorker_IsRunning gives 0 before the first Initialize.
StateMachineWorker g_StateMachineWorker;

static void StateMachineWorker_PlatformSleep(uint32_t us) { usleep(us); }
static long StateMachineWorker_PlatformClock(void) { return (long)clock(); }
static void StateMachineWorker_PlatformClear(void)
{
    fflush(stdout); // the shell's output must follow ours, not overtake it
    if (system("clear") != 0) {
        // no terminal to clear; the statistics still print
    }
}

// Kept apart from the worker record: neither Initialize nor Dispose touches the hooks, so replaced
// ones stay until the next SetHooks.
static StateMachineWorkerHooks s_hooks = {StateMachineWorker_PlatformSleep, StateMachineWorker_PlatformClock,
                                          StateMachineWorker_PlatformClear};

// Each member falls back on its own, so a caller may replace just the sleep and keep the
// platform's clock and screen.
void StateMachineWorker_SetHooks(const StateMachineWorkerHooks* hooks)
{
    s_hooks.sleepMicroseconds = (hooks != NULL && hooks->sleepMicroseconds != NULL)
                                    ? hooks->sleepMicroseconds
                                    : StateMachineWorker_PlatformSleep;
    s_hooks.processorClock =
        (hooks != NULL && hooks->processorClock != NULL) ? hooks->processorClock : StateMachineWorker_PlatformClock;
    s_hooks.clearScreen =
        (hooks != NULL && hooks->clearScreen != NULL) ? hooks->clearScreen : StateMachineWorker_PlatformClear;
}

int StateMachineWorker_Initialize(void)
{
    StateMachineWorker* w = &g_StateMachineWorker;
    LinkedList_Initialize(&w->tasks);
    LinkedList_Initialize(&w->prios);
    w->cursor = NULL;
    w->collect = 0;
    w->print = 0;
    w->steps = 0;
    w->passes = 0;
    w->passesPerSecond = 0;
    w->stepsPerSecond = 0;
    w->avgSteps = 0;
    w->avgSamples = 0;
    w->avgSum = 0;
    w->totalTicks = 0;
    w->stopped = 0;
    w->running = 1;
    w->nextId = 0;
    memset(&w->throttle, 0, sizeof w->throttle);
    w->nextStatsSecond = SystemMonotonic() + 1;
    memset(&w->text, 0, sizeof w->text);
    return wString_Initialize(&w->text, 1024);
}

void StateMachineWorker_SetThrottle(int enabled, int target, int tolerance, uint32_t step, uint64_t period)
{
    StateMachineWorkerThrottle* t = &g_StateMachineWorker.throttle;
    // Clearing first leaves a disabled throttle all zero and drops the passes counted under the
    // earlier settings.
    memset(t, 0, sizeof *t);
    // A period of 0 would divide by zero at the first check.
    if (!enabled || period == 0)
        return;
    t->enabled = 1;
    t->target = target;
    t->tolerance = tolerance;
    t->step = step;
    t->period = period;
    t->nextCheck = SystemMonotonicMS(NULL) + period;
    t->sleep = 100;
}

static StateMachineWorkerTask* StateMachineWorker_NewTask(void* context, StateMachineWorkerTask_Fn fn)
{
    StateMachineWorkerTask* task = (StateMachineWorkerTask*)WAllocator_Calloc(sizeof(StateMachineWorkerTask));
    if (task == NULL)
        return NULL;
    // The zeroed record already means not deleted, not suspended and no wake time, so the task is
    // ready for its first turn.
    task->context = context;
    task->context2 = context;
    task->fn = fn;
    return task;
}

static void StateMachineWorker_FreeTask(StateMachineWorkerTask* task)
{
    wString_Dispose(&task->name);
    WAllocator_Free(task);
}

// r carries the first failure past the remaining steps, so one cleanup serves them all. Name "A"
// with subname "b" gives "A/b".
StateMachineWorkerTask* StateMachineWorker_CreateTask(void* context, StateMachineWorkerTask_Fn fn, const char* name,
                                                      const char* subname)
{
    StateMachineWorkerTask* task = StateMachineWorker_NewTask(context, fn);
    if (task == NULL)
        return NULL;
    int r = wString_Initialize(&task->name, 32);
    if (r == 0 && name != NULL)
        r = wString_Put(&task->name, name);
    if (r == 0 && subname != NULL && subname[0] != '\0') {
        r = wString_Put(&task->name, "/");
        if (r == 0)
            r = wString_Put(&task->name, subname);
    }
    if (r != 0 || LinkedList_AddLast(&g_StateMachineWorker.tasks, task) != 0) {
        StateMachineWorker_FreeTask(task);
        return NULL;
    }
    // Given only after the task is listed, so a failed creation uses up no id.
    task->id = g_StateMachineWorker.nextId++;
    return task;
}

StateMachineWorkerTask* StateMachineWorker_CreatePrio(void* context, StateMachineWorkerTask_Fn fn)
{
    StateMachineWorkerTask* task = StateMachineWorker_NewTask(context, fn);
    if (task == NULL)
        return NULL;
    // The name stays empty; it is initialized so that StateMachineWorker_FreeTask can treat both
    // kinds of task alike.
    if (wString_Initialize(&task->name, 1) != 0 || LinkedList_AddLast(&g_StateMachineWorker.prios, task) != 0) {
        StateMachineWorker_FreeTask(task);
        return NULL;
    }
    task->id = g_StateMachineWorker.nextId++;
    return task;
}

// Leaves wakeAt alone: a wake time set earlier and not yet reached can still end this suspension.
void StateMachineWorker_SuspendTask(StateMachineWorkerTask* task, uint64_t ms)
{
    if (task == NULL)
        return;
    task->suspendedUntil = ms > 0 ? SystemMonotonicMS(NULL) + ms : StateMachineWorker_Forever;
}

void StateMachineWorker_SuspendTaskUntil(StateMachineWorkerTask* task, uint64_t wallMS)
{
    if (task == NULL)
        return;
    // A wallMS of 0 counts as no wake time, so the task then sleeps until it is resumed.
    task->wakeAt = wallMS;
    task->suspendedUntil = StateMachineWorker_Forever;
}

void StateMachineWorker_ResumeTask(StateMachineWorkerTask* task)
{
    if (task == NULL || task->suspendedUntil == 0)
        return;
    task->suspendedUntil = 0;
    task->wakeAt = 0;
}

// Works for a suspended task too, since the loop tests the mark before the suspension. The memory
// is held until the loop gets there or the worker is disposed.
void StateMachineWorker_DeleteTask(StateMachineWorkerTask* task)
{
    if (task != NULL)
        task->deleted = 1;
}

void StateMachineWorker_Abort(StateMachineWorkerTask* task) { StateMachineWorker_DeleteTask(task); }

// Suspension is not looked at here, so suspending a priority task does not stop it. A task that
// the last one adds during its call is first met in the next step, because next was already taken.
static void StateMachineWorker_RunPrios(uint64_t now)
{
    LinkedList* prios = &g_StateMachineWorker.prios;
    LinkedListNode* node = prios->head;
    while (node != NULL) {
        // Taken before the call: the task may mark itself deleted, and only
        // this loop ever unlinks a node.
        LinkedListNode* next = node->next;
        StateMachineWorkerTask* task = (StateMachineWorkerTask*)node->item;
        if (task->deleted) {
            LinkedList_Remove(prios, task);
            StateMachineWorker_FreeTask(task);
        } else {
            task->fn(task, now);
        }
        node = next;
    }
}

// Counts full passes and corrects the sleep once per period. With target 100, tolerance 5, step 10
// and a period of 1000 ms, 108 passes lengthen the sleep from 100 to 110 µs, 93 shorten it to 90,
// and 95 to 105 leave it as it is.
static void StateMachineWorker_AdjustThrottle(uint64_t now, int passComplete)
{
    StateMachineWorkerThrottle* t = &g_StateMachineWorker.throttle;
    if (passComplete)
        t->passes++;
    if (now < t->nextCheck)
        return;
    // Counted from now and not from the missed time, so a late check is not followed by a burst of
    // further ones.
    t->nextCheck = now + t->period;
    t->atMinimum = 0;
    float rate = (float)t->passes / (float)((double)t->period / 1000.0);
    t->passes = 0;
    if (fabs((double)rate - (double)t->target) <= (double)t->tolerance)
        return;
    if ((double)rate >= (double)t->target) {
        // More sleep per step means fewer passes per second, so a rate that is too high adds a
        // step.
        t->sleep += t->step;
    } else if (t->sleep < 11 || t->sleep <= t->step) {
        // Taking a step off would go below the floor or wrap the unsigned sleep.
        t->atMinimum = 1;
    } else {
        t->sleep -= t->step;
    }
}

// Turns the counters gathered since the last call into rates and percentages, builds the text, and
// starts the next period. It runs at the end of a pass, when each listed task has had its turn.
static void StateMachineWorker_BuildStats(void)
{
    StateMachineWorker* w = &g_StateMachineWorker;
    w->passesPerSecond = w->passes;
    w->stepsPerSecond = w->steps;
    w->avgSum += w->stepsPerSecond;
    w->avgSamples++;
    // The average comes from separate blocks of eleven samples, so avgSteps holds still until the
    // next block is full.
    if (w->avgSamples >= 11) {
        w->avgSteps = (uint32_t)(w->avgSum / w->avgSamples);
        if (w->avgSteps == 0)
            w->avgSteps = 1; // 0 means "no average yet"
        w->avgSum = 0;
        w->avgSamples = 0;
    }
    w->steps = 0;
    w->passes = 0;

    wString* s = &w->text;
    wString_Clear(s);
    wString_sprintf(s, "Main: %u/s                   \r\n", w->stepsPerSecond);
    if (w->avgSteps == 0)
        wString_Put(s, "Avg: ?/s                   \r\n");
    else
        wString_sprintf(s, "Avg: %u/s                   \r\n", w->avgSteps);
    if (w->throttle.enabled)
        wString_sprintf(s, "Throttling: %i (%2.3fms)\r\n", w->throttle.target, (double)w->throttle.sleep / 1000.0);
    else
        wString_Put(s, "Throttling: OFF\r\n");
    wString_sprintf(s, "---------------- Tasks (%u/s) ----------------\r\n", w->passesPerSecond);
    wString_Put(s, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

    double sumAct = 0, sumAvg = 0, sumMax = 0;
    for (LinkedListNode* n = w->tasks.head; n != NULL; n = n->next) {
        StateMachineWorkerTask* t = (StateMachineWorkerTask*)n->item;
        // A task with 30 of 120 ticks shows 25 percent. Only ordinary tasks are timed, so the
        // share ignores priority tasks; a total of 0 is kept out of the division.
        t->act = (t->ticks != 0 && w->totalTicks != 0) ? (float)((double)t->ticks / (double)w->totalTicks * 100.0)
                                                       : 0.0f;
        // max rises at once with a new peak, while windowMax follows the current window alone.
        // After 60 samples windowMax replaces max, so a peak from an older window fades out. avg
        // stays 0 until the first window is full.
        if (t->act > t->max)
            t->max = t->act;
        if (t->act > t->windowMax)
            t->windowMax = t->act;
        t->sum += t->act;
        t->samples++;
        if (t->samples >= 60) {
            t->avg = t->sum / (float)t->samples;
            t->sum = 0;
            t->samples = 0;
            t->max = t->windowMax;
            t->windowMax = t->act;
        }
        const char* name = t->name.length > 0 ? t->name.text : "NoName";
        wString_sprintf(s, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", t->id, (double)t->act, (double)t->avg,
                        (double)t->max, name);
        // Cleared together with totalTicks below; keeping either one would mix two periods in the
        // next percentage.
        t->ticks = 0;
        sumAct += t->act;
        sumAvg += t->avg;
        sumMax += t->max;
    }

    if (w->print) {
        wString_sprintf(s, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", sumAct, sumAvg, sumMax);
        wString_Put(s, "----------------------------------------------\r\n");
        s_hooks.clearScreen();
        // Not a log line: a screen that may pass the log line's length limit.
        printf("%s\r\n", s->text);
    }
    w->totalTicks = 0;
    w->nextStatsSecond = SystemMonotonic() + 1;
}

uint64_t StateMachineWorker_Work(const uint64_t* nowIn)
{
    StateMachineWorker* w = &g_StateMachineWorker;
    if (w->stopped)
        return 0;
    uint64_t now = nowIn != NULL ? *nowIn : SystemMonotonicMS(NULL);
    uint64_t wall = SystemTimeMS(NULL);

    // Comes before the check for ordinary tasks, so priority tasks run even when the other list is
    // empty.
    StateMachineWorker_RunPrios(now);

    if (w->cursor == NULL)
        w->cursor = w->tasks.head;
    // With no ordinary task the step ends here, without sleep, throttle check or statistics.
    if (w->cursor == NULL)
        return now;

    LinkedListNode* node = w->cursor;
    // Moved on before the task runs or is freed, because its node may be gone afterwards. With
    // three tasks the third step leaves the cursor NULL, which marks the pass as complete; the
    // next step starts at the head again.
    w->cursor = node->next;
    const int passComplete = w->cursor == NULL;
    StateMachineWorkerTask* task = (StateMachineWorkerTask*)node->item;

    // Freeing a task takes up the whole turn; the following task waits for the next step.
    if (task->deleted) {
        LinkedList_Remove(&w->tasks, task);
        StateMachineWorker_FreeTask(task);
    } else {
        // Either clock can end the suspension: the monotonic one on reaching its limit, the wall
        // clock only once it is past wakeAt. Both fields are cleared so that an old wake time
        // cannot cut a later suspension short.
        if (task->suspendedUntil != 0 &&
            (now >= task->suspendedUntil || (task->wakeAt != 0 && wall > task->wakeAt))) {
            task->suspendedUntil = 0;
            task->wakeAt = 0;
        }
        // A task still suspended has used up its turn.
        if (task->suspendedUntil == 0) {
            if (w->collect) {
                // Unsigned difference: a wrap of the clock between the two
                // readings still gives the ticks used.
                unsigned long before = (unsigned long)s_hooks.processorClock();
                task->fn(task, now);
                long used = (long)((unsigned long)s_hooks.processorClock() - before);
                // The task may have deleted itself: its record lives until the
                // loop meets the mark.
                task->ticks += (int)used;
                w->totalTicks += used;
            } else {
                task->fn(task, now);
            }
        }
    }

    // Adjusted before sleeping, so a corrected sleep already applies to this step.
    if (w->throttle.enabled)
        StateMachineWorker_AdjustThrottle(now, passComplete);
    s_hooks.sleepMicroseconds(w->throttle.enabled ? w->throttle.sleep : 0);

    if (w->collect) {
        w->steps++;
        if (passComplete) {
            w->passes++;
            // Tested only at the end of a pass, so a period lasts until the first full pass after
            // the second is over.
            if (SystemMonotonic() >= w->nextStatsSecond)
                StateMachineWorker_BuildStats();
        }
    }
    return now;
}

void StateMachineWorker_EnableStats(void)
{
    // Cleared before the message is written, otherwise the message would be wiped at once.
    s_hooks.clearScreen();
    wrintf("StateMachineWorker stats enabled!\r\n");
    g_StateMachineWorker.collect = 1;
    g_StateMachineWorker.print = 1;
}

void StateMachineWorker_DisableStats(void)
{
    g_StateMachineWorker.collect = 0;
    g_StateMachineWorker.print = 0;
    s_hooks.clearScreen();
    wrintf("StateMachineWorker stats disabled!\r\n");
}

void StateMachineWorker_ToggleStats(void)
{
    if (g_StateMachineWorker.collect)
        StateMachineWorker_DisableStats();
    else
        StateMachineWorker_EnableStats();
}

// Frees marked and unmarked tasks alike and makes later Work calls return 0. Call it from outside
// a task, since the running step goes on using the list nodes after a callback returns.
void StateMachineWorker_Dispose(void)
{
    StateMachineWorker* w = &g_StateMachineWorker;
    wString_Dispose(&w->text);
    void* task;
    while ((task = LinkedList_RemoveFirst(&w->tasks)) != NULL)
        StateMachineWorker_FreeTask((StateMachineWorkerTask*)task);
    while ((task = LinkedList_RemoveFirst(&w->prios)) != NULL)
        StateMachineWorker_FreeTask((StateMachineWorkerTask*)task);
    LinkedList_Dispose(&w->tasks);
    LinkedList_Dispose(&w->prios);
    // Its node went with the list; a later Initialize starts again from the head.
    w->cursor = NULL;
    w->stopped = 1;
    w->running = 0;
}

int StateMachineWorker_IsRunning(void)
{
    return g_StateMachineWorker.running;
}

// running is tested first, so the lists are not searched once disposed. A task that is marked
// deleted but not yet freed still counts as listed.
int StateMachineWorker_HasTask(const StateMachineWorkerTask* task)
{
    return task != NULL && g_StateMachineWorker.running &&
           (LinkedList_IndexOf(&g_StateMachineWorker.tasks, task) >= 0 ||
            LinkedList_IndexOf(&g_StateMachineWorker.prios, task) >= 0);
}
