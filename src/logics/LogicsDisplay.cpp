/*
 * Keeps one copied registry that callers reach by pointer, so a later install changes what they
 * already hold.
 */
#include "logics/LogicsDisplay.h"

static LogicsDisplayRegistry s_registry;
static bool s_installed = false;

void LogicsDisplay_Install(const LogicsDisplayRegistry* registry)
{
    s_installed = registry != nullptr;
    if (registry != nullptr)
        s_registry = *registry;
}

const LogicsDisplayRegistry* LogicsDisplay_Get(void) { return s_installed ? &s_registry : nullptr; }
