#pragma once
#include "hardware/HWFS.h"

// A command shell over an HWFS for looking into a store by hand
// (tools/HwfsShell runs it on a store file); the program never starts it.
// Commands: format, ls [-a], cd PATH, mkdir PATH, open PATH [MODE], write
// TEXT, read [N], seek N, fill BYTE COUNT, offset, size, block, delete,
// file, directory, close, free, q / quit / exit. Paths not starting with
// '/' are taken from the current directory. Output goes to standard output.
struct HWFS_GUI {
    HWFS* fs;            // not owned
    int directory;       // handle of the current directory
    int file;            // handle of the open file, -1 none
    uint8_t running;     // 0 once q, quit or exit ran
};

// Opens "/" as the current directory. 0; -1 "Root not found".
int HWFS_NewGUI(HWFS_GUI* gui, HWFS* fs);
void HWFS_GUI_Dispose(HWFS_GUI* gui);  // closes the shell's handles
// Splits line in place at spaces outside double quotes (the quotes are
// dropped; a line end ends the line). Up to max words into words; their count.
int HWFS_GUI_ParseWords(char* line, char** words, int max);
// Runs one command line (changed in place). 0 done; 1 the shell ends;
// -1 the command failed (its message is printed).
int HWFS_GUI_RunCommand(HWFS_GUI* gui, char* line);
// The entries below a directory entry, one a line.
void HWFS_LS(HWFS* fs, int directory);
// Every entry as an indented tree from the root.
void HWFS_TableList(HWFS* fs);
void HWFS_TableListImpl(HWFS* fs, int entry, int depth);
