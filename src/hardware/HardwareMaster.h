#pragma once
#include <cstdint>

// The controller's side of the board link: the priority task that polls
// the link and steps the Hardware object on every cycle of the worker loop,
// the session "Hardware" on the cloud link (its "Discover"), and the hourly
// check of the board's clock against NTP.

struct CloudClientSession;
struct ComMessage;
struct Hardware;
struct NTPClient;
struct StateMachineWorkerTask;
struct wComLink;

constexpr const char* HARDWAREMASTER_SESSION_TYPE = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
constexpr uint64_t HARDWAREMASTER_CLOCK_CHECK_MS = 3600000;
constexpr uint64_t HARDWAREMASTER_CLOCK_TOLERANCE_MS = 4000;
constexpr const char* HARDWAREMASTER_RTC = "INT/RTC";

struct HardwareMaster {
    Hardware* hardware;            // g_Hardware when it was made, else NULL
    CloudClientSession* session;   // on the core cloud network; NULL without a cloud link
    StateMachineWorkerTask* task;
    wComLink* link;                // polled by the task; NULL while the board link is off
};

// 0; -1 session not created (the rest works); -2 task not created.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware, wComLink* link);
// Removes the hourly job, deletes the task, closes the cloud session.
void HardwareMaster_Dispose(HardwareMaster* master);
// One cycle: the link (when on), then the Hardware object.
void HardwareMaster_Work(HardwareMaster* master, uint64_t now);
// The hourly job: asks the NTP client for the time.
void HardwareMaster_SchedulerTask(void* master, uint64_t now, uint64_t wall, uint64_t nextDue);
// The clock check with the NTP answer (error 0: ntpTime valid). The board
// clock ("INT/RTC", received UI64) sets the system clock when they differ
// by more than 4000 ms, unless NTP shows the board clock itself wrong; then
// NTP sets the board clock (through ownership), as it does when the board
// sent no new reading.
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t now, int error, void* master, uint64_t ntpTime);
// The cloud session's handler: "Discover" answered, anything else printed. 1 or 0.
int HardwareMaster_MessageReceived(void* master, ComMessage* message, uint64_t now);
