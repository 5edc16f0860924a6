#pragma once
#include "foundation/LinkedList.h"

#include <cstddef>

// The command line as a list of name/value entries. An argument "name=value"
// (or, without '=', "name:value") gives a name and a value; any other
// argument is a name without value. The first entry is "app_path" with the
// program path. Names and values are copies: the process's own argument
// strings stay as they were, so a restart runs with exactly the same ones.

struct ArgsEntry {
    char* name;
    char* value; // NULL: the argument had no value
    // name and value texts follow in the same allocation
};

struct Args {
    LinkedList entries; // of ArgsEntry, owned
    char empty;         // the "" given for absent values
};

extern Args g_Args;

// Empties the list, then adds "app_path" (argv[0], or "./VornController" when
// there is none), argv[0] as a name without value, and every further argument.
// Also resolves the absolute path of the running program (Args_ProgramPath).
// 0 ok, -1 out of memory (the entries added so far stay listed).
int Args_Init(int argc, const char* const* argv);
int Args_Add(const char* name, const char* value); // copies both; 0 ok, -1 no name, -2 out of memory
int Args_Exist(const char* name);                  // 1 an entry has exactly that name, else 0
const char* Args_Read(const char* name);           // value of the first such entry, else ""
ArgsEntry* Args_Get(const char* name);             // first such entry, or NULL
void Args_Dispose(void);                           // frees every entry

// The running program's file as an absolute path, resolved by Args_Init
// before anything could change the working folder or replace the file; ""
// when it could not be resolved. A restart executes this path.
const char* Args_ProgramPath(void);
// Names another file as the program (an absolute path): what a restart
// executes and a firmware update replaces, e.g. a test's stand-in beside
// its scratch folder. 0; -1 not absolute or too long (nothing changed).
int Args_SetProgramPath(const char* path);
// Resolves a program name the way execvp finds it: a name holding '/' is
// taken relative to the working folder, any other is looked up in the
// ':'-separated folders of pathEnv (empty entries mean the working folder).
// 0 ok (absolute, symbolic links resolved, in out), -1 not found or not an
// executable file, -2 out too small.
int Args_ResolveProgram(const char* argv0, const char* pathEnv, char* out, size_t size);
