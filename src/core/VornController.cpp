#include "core/VornController.h"

#include "apps/Apps.h"
#include "core/Args.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "devices/ModbusVAPP.h"
#include "devices/PellixVAPP.h"
#include "foundation/LeakMonitor.h"
#include "foundation/LeakTracker.h"
#include "foundation/wrintf.h"
#include "hardware/HardwareVAPP.h"
#include "logics/LogicsVAPP.h"
#include "net/SimpleHTTPClient.h"
#include "services/Alarms.h"
#include "services/Bash.h"
#include "services/DisplaysVAPP.h"
#include "services/OTA.h"
#include "services/OTAInstall.h"
#include "services/WebHookVAPP.h"
#include "services/wSchedulesV2.h"
#include "virtual/VirtualManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

App* g_VornController = NULL;

int VornController_DefaultRouteInterface(const char* routeFile, char name[16])
{
    FILE* f = fopen(routeFile, "re");
    if (f == NULL)
        return -1;
    char line[256];
    int first = 1;
    int result = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] != '\n') {
            // Longer than the buffer: the rest is not a line of its own.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (first) {
            first = 0; // the column header
            continue;
        }
        char iface[16];
        unsigned long destination = 1;
        int used = 0;
        if (sscanf(line, "%15s%n %lx", iface, &used, &destination) != 2)
            continue;
        // A name of more than 15 characters is no interface name; without
        // this its 16th character onwards would be read as the destination.
        if (line[used] != ' ' && line[used] != '\t')
            continue;
        if (destination == 0) {
            memcpy(name, iface, sizeof iface);
            result = 0;
            break;
        }
    }
    fclose(f);
    return result;
}

int get_default_route_interface(char name[16]) { return VornController_DefaultRouteInterface("/proc/net/route", name); }

int get_mac_address(const char* interfaceName, uint8_t mac[6])
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // Cut to the kernel's 15 characters; the rest of the name stays zero.
    memcpy(ifr.ifr_name, interfaceName, strnlen(interfaceName, IFNAMSIZ - 1));
    int r = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (r != 0)
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int get_mac_default_route(uint8_t mac[6])
{
    char name[16];
    if (get_default_route_interface(name) != 0)
        return -1;
    return get_mac_address(name, mac);
}

int kbhit(void)
{
    struct termios saved, raw;
    int haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    if (flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    int c = getchar();
    if (haveTerminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, flags);
    if (c == EOF) {
        clearerr(stdin); // "no key yet" and end of input both read as EOF
        return 0;
    }
    ungetc(c, stdin);
    return 1;
}

int VornController_Init(void)
{
    uint8_t mac[6];
    if (get_mac_default_route(mac) != 0) {
        wrintf("Failed to get MAC from default route interface.\r\n");
        exit(1);
    }
    // The core brings up the worker loop, the JSON allocator and the App
    // registry that the controller registers itself with below.
    VornCore_Init(mac);
    int bash = Bash_Init();
    if (bash != 0)
        wrintf("Bash_Init: %i\r\n", bash);
    wrintf("VornController_Init\r\n");
    int r = Apps_Register(VORNCONTROLLER_APP_ID, "VornController", "5881095", 1, &g_VornController);
    if (r != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", r);
        return -1;
    }
    g_VornController->start = VornController_Start;
    g_VornController->work = VornController_Work;
    g_VornController->stop = VornController_Stop;
    if (g_OTA != NULL) {
        g_OTA->start = VornController_OTAStart;
        g_OTA->stop = VornController_OTAStop;
    }
    return 0;
}

// ---- self-replacement -------------------------------------------------------------------

// The running download's identity: its user pointer, which stop cancels by.
static uint8_t s_otaDownload;
static uint8_t s_otaMD5[16];

int VornController_OTAStart(const char* url, const uint8_t md5[16])
{
    static const uint8_t zero[16] = {0};
    // Only a download whose digest matched may ever replace the program.
    if (url == NULL || md5 == NULL || memcmp(md5, zero, 16) == 0) {
        wrintf("VornController_OTAStart: refused an image without a digest\r\n");
        return -1;
    }
    if (strncmp(url, "https://", 8) != 0) {
        wrintf("VornController_OTAStart: refused an image address that is not https\r\n");
        return -1;
    }
    const char* program = Args_ProgramPath();
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    if (strlen(url) >= sizeof(config.url) || OTAInstall_NewPath(program, config.localFile, sizeof(config.localFile)) != 0) {
        wrintf("VornController_OTAStart: no place for the download\r\n");
        return -1;
    }
    memcpy(config.url, url, strlen(url) + 1);
    config.callback = VornController_OTAStartCallback;
    config.user = &s_otaDownload;
    config.timeout = VORNCONTROLLER_OTA_TIMEOUT_MS;
    memcpy(config.md5, md5, 16);
    memcpy(s_otaMD5, md5, 16);
    // Whatever an earlier attempt left there is no checked download.
    unlink(config.localFile);
    int r = SimpleHTTPClient_DOWNLOAD(&config);
    if (r != 0) {
        wrintf("VornController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i\r\n", r);
        return -1;
    }
    return 0;
}

int VornController_OTAStop(void)
{
    SimpleHTTPClient_CancelByUser(&s_otaDownload);
    // A download complete but not yet handed over is no install either.
    char newPath[OTAINSTALL_PATH_SIZE];
    if (OTAInstall_NewPath(Args_ProgramPath(), newPath, sizeof(newPath)) == 0)
        unlink(newPath);
    return 0;
}

void VornController_OTAStartCallback(void* user, int error, SimpleHTTPClient* client)
{
    (void)client;
    if (user != &s_otaDownload)
        return;
    const char* program = Args_ProgramPath();
    if (error != 0) {
        wrintf("OTA_CheckLatestCallback: HTTP error\r\n");
        char newPath[OTAINSTALL_PATH_SIZE];
        if (OTAInstall_NewPath(program, newPath, sizeof(newPath)) == 0)
            unlink(newPath);
        OTA_StartFailed();
        return;
    }
    wrintf(">>>>>>>>>>>>>>>>>>>VornController_OTAStartCallback: Download completed<<<<<<<<<<<<<<<<<<<\r\n");
    uint32_t version = g_OTA != NULL ? g_OTA->targetVersion : 0;
    int r = OTAInstall_Install(program, s_otaMD5, version);
    if (r != 0) {
        wrintf("VornController_OTAStartCallback: OTAInstall_Install: %i\r\n", r);
        OTA_StartFailed();
        return;
    }
    VornCore_Reboot(VORNCONTROLLER_OTA_REBOOT_MS, VORNCORE_REBOOT_PROGRAM_REPLACED);
}

int VornController_WorkerReplaced(void) { return OTAInstall_WorkerReplaced(Args_ProgramPath()); }

int VornController_Start(void*)
{
    // In this order, each result printed and none stopping the sequence:
    // Alarms_Initialize, VirtualManager_Initialize,
    // and the registrations of the application modules DisplaysVAPP_Initialize,
    // HardwareVAPP_Initialize, LogicsVAPP_Initialize, WebHookVAPP_Initialize,
    // PellixVAPP_Initialize (its port the "pellix" endpoint, off in a
    // development build) and ModbusVAPP_Initialize, each
    // added here by the module that brings it. The registry starts each of
    // them that is enabled in the same turn.
    wrintf("Alarms_Initialize: %i\r\n", Alarms_Initialize());
    wrintf("VirtualManager_Initialize: %i\r\n", VirtualManager_Initialize());
    wrintf("DisplaysVAPP_Initialize: %i\r\n", DisplaysVAPP_Initialize());
    wrintf("HardwareVAPP_Initialize: %i\r\n", HardwareVAPP_Initialize());
    wrintf("LogicsVAPP_Initialize: %i\r\n", LogicsVAPP_Initialize());
    wrintf("WebHookVAPP_Initialize: %i\r\n", WebHookVAPP_Initialize());
    wrintf("PellixVAPP_Initialize: %i\r\n", PellixVAPP_Initialize(Endpoints_Get()->pellixTty));
    wrintf("ModbusVAPP_Initialize: %i\r\n", ModbusVAPP_Initialize());
    return 0;
}

void VornController_Work(void*, uint64_t) {}

int VornController_Stop(void*, int)
{
    // LogicsVAPP_Dispose goes first with its module, then the schedule set
    // (it comes up with the first schedule block, so no block may still hold
    // one of its schedules), the point database and Alarms_Dispose last; the
    // other application modules are Apps of their own and the registry stops
    // them. The Modbus App is taken out of the registry here (its stop
    // releases the engines while the point database still holds its
    // devices); the next start registers it again.
    // First: its programs hold points of the point database's devices.
    LogicsVAPP_Dispose();
    ModbusVAPP_Dispose();
    // Its devices' points live in the point database, which goes next.
    PellixVAPP_Dispose();
    // The board link's peripherals hold points of the device "IO" too.
    HardwareVAPP_Dispose();
    wSchedulesV2_DisposeGlobal();
    VirtualManager_Dispose();
    // Last: its final save reads nothing of the point database.
    Alarms_Dispose();
    return 0;
}

int VornController_RebootNow(void) { return g_VornCore.rebootNow ? 1 : 0; }

static void VornController_Cycle(void) { VornCore_Work(); }

int VornController_DaemonWork(void)
{
    VornController_Cycle();
    return VornController_RebootNow() ? 2 : 0;
}

void VornController_Dispose(void)
{
    wrintf("VornController_Dispose\r\n");
    Bash_Dispose();
    // The core disposes the App registry, and the controller's App with it.
    VornCore_Dispose();
    g_VornController = NULL;
}

void VornController_Console(void)
{
    for (;;) {
        VornController_Cycle();
        int reboot = VornController_RebootNow();
        if (reboot)
            wrintf("Rebooting...\r\n");
        if (kbhit()) {
            int c = getchar();
            if (c == 'q')
                break;
            switch (c) {
            case 'c':
                fflush(stdout); // the shell writes to the same terminal
                if (system("clear") != 0) {
                    // no terminal type known: nothing cleared
                }
                break;
            case 'l': LeakMonitor_DumpActive(); break;
            case 't': LeakTracker_DumpStats(); break;
            case 's': StateMachineWorker_ToggleStats(); break;
            default: break;
            }
        }
        if (reboot)
            break;
    }
}
