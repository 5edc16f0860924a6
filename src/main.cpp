#include "core/Args.h"
#include "core/Daemon.h"
#include "core/VornController.h"
#include "foundation/LeakMonitor.h"
#include "foundation/LeakTracker.h"
#include "foundation/wrintf.h"
#include "services/OTAInstall.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Executes the program file again with the original arguments. Returns only
// when that failed; a service manager must then see a failed exit.
static int Main_Restart(char** argv)
{
    fflush(stdout);
    fflush(stderr);
    Daemon_RestoreSignals();
    const char* self = Args_ProgramPath();
    if (self[0] != '\0') {
        execv(self, argv);
        // A new program that does not even execute: the old one goes back
        // in place and runs instead.
        if (OTAInstall_ExecFailed(self) == 1)
            execv(self, argv);
    }
    wrintf("execv failed, falling back to exit\r\n");
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv)
{
    // Every log line is written when it ends, whatever the output is: on a
    // pipe (a service manager, "| tee") stdout would otherwise be fully
    // buffered, the lines would come in 4 KB bursts, and a process killed
    // outright would lose the last ones, which tell why.
    setvbuf(stdout, NULL, _IOLBF, 0);
    Args_Init(argc, argv);

    if (Args_Exist("daemon")) {
        DaemonConfig config = {};
        config.name = "VornCore";
        config.timeoutMS = 0;
        config.init = [](void*) { VornController_Init(); };
        config.work = [](void*) { return VornController_DaemonWork(); };
        config.dispose = [](void*) { VornController_Dispose(); };
        config.replaced = [](void*) { return VornController_WorkerReplaced(); };
        int r = Daemon_Init(config);
        if (r < 0) {
            wrintf("Daemon_Init: Failed to initialize daemon\r\n");
            return 1;
        }
        Daemon_Dispose();
        if (r == 1)
            return Main_Restart(argv);
        if (r == 2) {
            wrintf("Daemon requested a clean shutdown, exiting\r\n");
            Args_Dispose();
            return 0;
        }
        Args_Dispose();
        return 0;
    }

    VornController_Init();
    VornController_Console();
    int reboot = VornController_RebootNow();
    VornController_Dispose();
    if (reboot) {
        wrintf("Rebooting now...\r\n");
        return Main_Restart(argv);
    }
    Args_Dispose();
    // Everything the program made is released by now: the final report
    // shows what a module failed to give back.
    LeakMonitor_Dispose();
    LeakTracker_Dispose();
    return 0;
}
