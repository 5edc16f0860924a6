/*
 * Runs timed callbacks from one list, served by a single task of the state machine worker. A job
 * carries its next due time on the clock its flags select; each pass calls the jobs that are due
 * and moves or ends them. Removal during a pass only marks the job, since the pass still holds its
 * list node. The worker must be initialized before the first job is made, and Scheduler_Dispose
 * must run before the worker's own Dispose, because it marks a task that the latter frees.
 */
#include "core/Scheduler.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

Scheduler* g_Scheduler = NULL;

int Scheduler_Initialize(void)
{
    if (g_Scheduler != NULL)
        return 1;
    Scheduler* s = (Scheduler*)WAllocator_Calloc(sizeof(Scheduler));
    if (s == NULL)
        return -1;
    LinkedList_Initialize(&s->jobs);
    s->task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", NULL);
    if (s->task == NULL) {
        WAllocator_Free(s);
        return -2;
    }
    g_Scheduler = s;
    return 0;
}

// Takes the smallest grid period that holds the interval and steps through it from the period's
// start. With 15 minutes the period is an hour, so 10:07 gives 10:15. The result is always later
// than now.
uint64_t Scheduler_Align(uint64_t now, uint64_t interval)
{
    static const uint64_t kGrid[] = {1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull};
    if (interval == 0 || interval >= (1ull << 32))
        return 0;
    uint64_t period = 0;
    for (uint64_t p : kGrid) {
        if (p >= interval) {
            period = p;
            break;
        }
    }
    if (period == 0)
        return 0;
    uint64_t r = now % period;
    // An interval that does not divide the period is cut at its end: 7 s at second 57 gives a step
    // of 63 s, which becomes 60, and the count restarts with the minute.
    uint64_t step = interval * (r / interval + 1);
    return now - r + (step < period ? step : period);
}

ScheduledJob* Scheduler_New(void* context, ScheduledJob_Callback callback, uint64_t interval, uint8_t flags)
{
    if (g_Scheduler == NULL && Scheduler_Initialize() < 0)
        return NULL;
    ScheduledJob* job = (ScheduledJob*)WAllocator_Calloc(sizeof(ScheduledJob));
    if (job == NULL)
        return NULL;
    job->context = context;
    job->callback = callback;
    job->interval = interval;
    job->flags = flags;
    // Must pick the clock by the same flag as Scheduler_Work, or the due time would be compared
    // with a different time base.
    uint64_t clock = (flags & SCHEDULER_WALLCLOCK) ? SystemTimeMS(NULL) : SystemMonotonicMS(NULL);
    job->nextDue = (flags & SCHEDULER_ALIGNED) ? Scheduler_Align(clock, interval) : clock + interval;
    if (LinkedList_AddLast(&g_Scheduler->jobs, job) != 0) {
        WAllocator_Free(job);
        return NULL;
    }
    return job;
}

// Contexts need not be unique: the oldest unmarked job wins, so Scheduler_Remove takes one job per
// call. Skipping marked jobs lets a callback remove its job and register the same context again.
static ScheduledJob* Scheduler_Find(void* context)
{
    if (g_Scheduler == NULL)
        return NULL;
    for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Scheduler->jobs); n != NULL; n = n->next) {
        ScheduledJob* job = (ScheduledJob*)n->item;
        if (job->context == context && !job->removed)
            return job;
    }
    return NULL;
}

ScheduledJob* Scheduler_Get(void* context) { return Scheduler_Find(context); }

static void Scheduler_Free(ScheduledJob* job)
{
    LinkedList_Remove(&g_Scheduler->jobs, job);
    WAllocator_Free(job);
}

int Scheduler_Remove(void* context)
{
    ScheduledJob* job = Scheduler_Find(context);
    if (job == NULL)
        return 1;
    // The walk of Scheduler_Work holds list nodes: a job removed from inside
    // a callback is only marked and freed when the walk ends.
    if (g_Scheduler->serving)
        job->removed = 1;
    else
        Scheduler_Free(job);
    return 0;
}

void Scheduler_Work(StateMachineWorkerTask* task, uint64_t now)
{
    if (g_Scheduler == NULL || task->context != g_Scheduler) {
        wrintf("Scheduler_Work: Invalid StateMachineTask context!\r\n");
        return;
    }
    uint64_t wall = SystemTimeMS(NULL);
    g_Scheduler->serving = 1;
    ScheduledJob* finished = NULL;
    for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Scheduler->jobs); n != NULL; n = n->next) {
        ScheduledJob* job = (ScheduledJob*)n->item;
        if (job->removed)
            continue;
        uint64_t clock = (job->flags & SCHEDULER_WALLCLOCK) ? wall : now;
        if (clock < job->nextDue)
            continue;
        uint64_t following = 0;
        if (job->flags & SCHEDULER_REPEAT) {
            // Not aligned: one interval after the previous due time, so a job
            // that fell behind catches up by one interval per pass.
            following = (job->flags & SCHEDULER_ALIGNED) ? Scheduler_Align(clock, job->interval)
                                                         : job->nextDue + job->interval;
        }
        // Stored before the call and read again after it, so a callback that changes nextDue
        // through the job's pointer decides whether and when the job runs again.
        job->nextDue = following;
        job->callback(job->context, now, wall, following);
        if (job->nextDue == 0) {
            finished = job;
            break; // the remaining jobs wait for the next pass
        }
    }
    g_Scheduler->serving = 0;
    // A finished job that its own callback also removed is left to the sweep below; freeing it
    // here as well would free it twice.
    if (finished != NULL && !finished->removed)
        Scheduler_Free(finished);
    LinkedListNode* n = LinkedList_GetFirstNode(&g_Scheduler->jobs);
    while (n != NULL) {
        ScheduledJob* job = (ScheduledJob*)n->item;
        n = n->next;
        if (job->removed)
            Scheduler_Free(job);
    }
}

// The task is only marked here; the worker frees it on its next turn without calling it, so the
// freed scheduler is not reached through its context. Not to be called from a job's callback, as
// Scheduler_Work goes on using the record.
void Scheduler_Dispose(void)
{
    if (g_Scheduler == NULL)
        return;
    StateMachineWorker_DeleteTask(g_Scheduler->task);
    void* job;
    while ((job = LinkedList_RemoveFirst(&g_Scheduler->jobs)) != NULL)
        WAllocator_Free(job);
    LinkedList_Dispose(&g_Scheduler->jobs);
    WAllocator_Free(g_Scheduler);
    g_Scheduler = NULL;
}
