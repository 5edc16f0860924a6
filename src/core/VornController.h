#pragma once
#include <cstdint>

struct App;
struct SimpleHTTPClient;

// The controller program around the core: its start and end, the foreground
// console and the MAC address of the default-route interface, which gives
// the device its identity.

// The init callback. No MAC address: prints the reason and ends the process
// with exit code 1 before anything else starts. 0 ok.
// Registers the controller as the first App.
int VornController_Init(void);
// The controller's App, registered by VornController_Init; NULL before and
// after. Its settings file is "apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json".
constexpr const char* VORNCONTROLLER_APP_ID = "b3c99a29-8a48-4cd1-8236-475447509b44";
extern App* g_VornController;
// The App's operations. Its start brings up the application modules, which
// register their own Apps; its stop ends the modules that are no App.
int VornController_Start(void* user);
void VornController_Work(void* user, uint64_t now);
int VornController_Stop(void* user, int reason);

// The work callback in daemon mode: one cycle of the loop; 2 when a reboot
// is due (the supervisor then restarts the program), else 0.
int VornController_DaemonWork(void);
void VornController_Dispose(void);
// The foreground console: cycles the loop and serves the keys ('q' quit,
// 'c' clear the screen, 's' task statistics, 'l' leaks, 't' allocation
// statistics) until 'q' or a due reboot ends it.
void VornController_Console(void);
// 1 once a reboot is due: the caller disposes and executes the program again.
int VornController_RebootNow(void);

// The firmware-update backend's start and stop. Start downloads the image
// at url (https only) to "<program>.new" beside the running file; the HTTP
// client puts it there only complete and of digest md5 (all zero is
// refused). The callback installs it (OTAInstall_Install) and restarts the
// program 4000 ms later with reason 3; a failure returns g_OTA to idle. 0
// started, -1 refused or not started. Stop cancels the download (no
// callback, no install): 0.
constexpr uint64_t VORNCONTROLLER_OTA_TIMEOUT_MS = 30000;
constexpr uint64_t VORNCONTROLLER_OTA_REBOOT_MS = 4000;
int VornController_OTAStart(const char* url, const uint8_t md5[16]);
int VornController_OTAStop(void);
void VornController_OTAStartCallback(void* user, int error, SimpleHTTPClient* client);
// The supervisor's hook for a worker it replaces: 1 when the new program is
// taken back and the program must restart, else 0.
int VornController_WorkerReplaced(void);

// The interface of the first route with destination 0 in the routing table
// (a "/proc/net/route" format file), at most 15 characters. 0 ok, -1 none.
int VornController_DefaultRouteInterface(const char* routeFile, char name[16]);
int get_default_route_interface(char name[16]);            // of "/proc/net/route"; 0 ok, -1
int get_mac_address(const char* interfaceName, uint8_t mac[6]); // 0 ok, -1
int get_mac_default_route(uint8_t mac[6]);                 // 0 ok, -1
// 1 when a key waits on standard input (it stays unread), else 0.
int kbhit(void);
