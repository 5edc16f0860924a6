// Runs the HWFS command shell on a block store file, as the I/O board link
// keeps it ("hardware.dat", 32768 bytes):
//   HwfsShell hardware.dat
// A new or short file is formatted. Type "ls", "mkdir /PIO", "open
// /PIO/1.pio w", "write text", "close", "quit".
#include "foundation/FileEEPROM.h"
#include "hardware/HWFS.h"
#include "hardware/HWFS_GUI.h"
#include "hardware/HardwareMemory.h"

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s STOREFILE\n", argv[0]);
        return 2;
    }
    FileEEPROM store;
    if (FileEEPROM_Initialize(&store, argv[1]) < 0) {
        fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        FileEEPROM_Dispose(&store);
        return 1;
    }
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &store, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
    HardwareMemory_SetSync(&memory, _FileEEPROM_Sync);
    HWFS fs;
    int status = 0;
    if (HWFS_Initialize(&fs, &memory) != 0) {
        int error = errno;
        fprintf(stderr, "HWFS_Initialize: %s\n", HWFS_Error_String(error));
        status = 1;
    } else {
        HWFS_GUI gui;
        if (HWFS_NewGUI(&gui, &fs) != 0) {
            int error = errno;
            fprintf(stderr, "HWFS_NewGUI: %s\n", HWFS_Error_String(error));
            status = 1;
        } else {
            char line[512];
            while (gui.running) {
                const char* here = HWFS_GetPath(&fs, gui.directory);
                printf("%s> ", here != NULL ? here : "?");
                fflush(stdout);
                if (fgets(line, sizeof line, stdin) == NULL)
                    break;
                HWFS_GUI_RunCommand(&gui, line);
            }
            HWFS_GUI_Dispose(&gui);
        }
        HWFS_Dispose(&fs);
    }
    FileEEPROM_Dispose(&store);
    return status;
}
