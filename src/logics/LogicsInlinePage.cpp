/*
 * Runs a nested program inside one block of an outer program and lends its port blocks to the
 * outer wiring. Initialize only creates the page; the nested program is built by the first Work
 * that finds the page enabled, and dropped by the first that finds it disabled. Both changes
 * reconnect the outer program, because the port lookups answer from the nested program and their
 * results change with it. The nested pointer is the shared state: null means there is nothing to
 * run and only the page's own ports can be found.
 */
#include "logics/LogicsInlinePage.h"

#include "logics/LogicsPortBlock.h"

struct LogicsInlinePage {
    LogicsBlock* block;
    const uint8_t* pageEnable; // "PageEnable"
    uint8_t pageEnabled;       // "PageEnabled"
    uint8_t pageError;         // "PageError"
    uint8_t refused;           // the last build was refused: tried again on the next pulse only
    LogicsApp* nested;
};

static constexpr LogicsPort kInputs[] = {{LOGICS_KIND_BOOL, "PageEnable", offsetof(LogicsInlinePage, pageEnable)}};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "PageEnabled", offsetof(LogicsInlinePage, pageEnabled)},
    {LOGICS_KIND_BOOL, "PageError", offsetof(LogicsInlinePage, pageError)},
};

int Logics_InlinePage_Initialize(LogicsBlock* block, void** object)
{
    LogicsInlinePage* self = Logics_NewObject<LogicsInlinePage>(block);
    if (self == nullptr)
        return -1;
    // Used while "PageEnable" is not wired; once it is, Work overwrites this each cycle.
    self->pageEnabled = Logics_ConstantBool(block, "Enabled", 1);
    Logics_Install(block, Logics_InlinePage_GetOutputPtr, Logics_InlinePage_GetInputPtr, Logics_InlinePage_Work,
                   Logics_InlinePage_Dispose);
    *object = self;
    return 0;
}

int Logics_InlinePage_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    LogicsInlinePage* self = (LogicsInlinePage*)object;
    if (self == nullptr || kind == nullptr || name == nullptr)
        return 0;
    wrintf("Logics_InlinePage_GetOutputPtr(%p, %s, %s)\r\n", object, kind, name);
    // The page's own ports are tried first, so a nested port block with the same kind and name as
    // one of them cannot be reached from outside.
    if (Logics_FindPort(kOutputs, object, kind, name, out) == 1)
        return 1;
    // Before the build and while the page is disabled a nested name finds nothing. That is not
    // final: the reconnect after a build gives it another chance.
    if (self->nested == nullptr)
        return 0;
    void* port = nullptr;
    // The kind selects the block type to search for, so a bool output and a decimal output may
    // share a name without being confused. An unknown kind leaves port null and ends as not found.
    if (strcmp(kind, LOGICS_KIND_BOOL) == 0) {
        port = LogicsApp_GetBlockByTypeAndName(self->nested, LOGICS_TYPE_BOOLEANOUTPUT, name);
        if (port != nullptr)
            port = LogicsOutputPort_Value<LogicsPortBool>(port);
    } else if (strcmp(kind, LOGICS_KIND_DEC) == 0) {
        port = LogicsApp_GetBlockByTypeAndName(self->nested, LOGICS_TYPE_DECIMALOUTPUT, name);
        if (port != nullptr)
            port = LogicsOutputPort_Value<LogicsPortDec>(port);
    } else if (strcmp(kind, LOGICS_KIND_STRING) == 0) {
        port = LogicsApp_GetBlockByTypeAndName(self->nested, LOGICS_TYPE_STRINGOUTPUT, name);
        if (port != nullptr)
            port = LogicsOutputPort_Value<LogicsPortString>(port);
    }
    if (port == nullptr)
        return 0;
    if (out != nullptr)
        *out = port;
    return 1;
}

int Logics_InlinePage_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    LogicsInlinePage* self = (LogicsInlinePage*)object;
    if (self == nullptr || kind == nullptr || name == nullptr)
        return 0;
    wrintf("Logics_InlinePage_GetInputPtr(%p, %s, %s)\r\n", object, kind, name);
    if (Logics_FindPort(kInputs, object, kind, name, out) == 1)
        return 1;
    if (self->nested == nullptr) {
        wrintf("Logics_InlinePage_GetInputPtr: App is NULL\r\n");
        return 0;
    }
    void* port = nullptr;
    if (strcmp(kind, LOGICS_KIND_BOOL) == 0) {
        wrintf("Searching for BooleanInput %s\r\n", name);
        port = LogicsApp_GetBlockByTypeAndName(self->nested, LOGICS_TYPE_BOOLEANINPUT, name);
        if (port != nullptr)
            port = LogicsInputPort_PageSlot<LogicsPortBool>(port);
    } else if (strcmp(kind, LOGICS_KIND_DEC) == 0) {
        port = LogicsApp_GetBlockByTypeAndName(self->nested, LOGICS_TYPE_DECIMALINPUT, name);
        if (port != nullptr)
            port = LogicsInputPort_PageSlot<LogicsPortDec>(port);
    } else if (strcmp(kind, LOGICS_KIND_STRING) == 0) {
        port = LogicsApp_GetBlockByTypeAndName(self->nested, LOGICS_TYPE_STRINGINPUT, name);
        if (port != nullptr)
            port = LogicsInputPort_PageSlot<LogicsPortString>(port);
    }
    if (port == nullptr)
        return 0;
    if (out != nullptr)
        *out = port;
    return 1;
}

// On failure nested stays null, so Work calls this again next cycle. Missing page data is cheap to
// test and is checked every time; only a refused program sets the flag that holds further tries
// back until a pulse of 0 or more.
static void Logics_InlinePage_Build(LogicsInlinePage* self, int pulse)
{
    json_t* pageData = jansson_object_get(self->block->json, "pageData");
    if (!jansson_is_object(pageData)) {
        self->pageError = 1;
        return;
    }
    // Each try reads the program again and logs why it was refused: once
    // per pulse, not on every cycle.
    if (self->refused && pulse < 0)
        return;
    LogicsApp* outer = self->block->application;
    const char* name = nullptr;
    LogicsBlock_GetConstant_STRING(self->block, "Name", &name);
    LogicsApp* nested = nullptr;
    if (LogicsApp_Initialize(outer != nullptr ? outer->owner : nullptr, nullptr, pageData, outer, name, &nested) != 0) {
        self->pageError = 1;
        self->refused = 1;
        return;
    }
    // Must be stored before the reconnect below, since the port lookups search the nested program
    // through this pointer.
    self->nested = nested;
    self->pageError = 0;
    self->refused = 0;
    // Wires to and from the page's ports resolve now.
    LogicsApp_ConnectBlocks(outer);
}

void Logics_InlinePage_Work(void* object, double now, int pulse)
{
    LogicsInlinePage* self = (LogicsInlinePage*)object;
    if (self->pageEnable != nullptr)
        self->pageEnabled = *self->pageEnable;
    if (self->pageEnabled != 1) {
        // Tears down once: further disabled cycles find nested null and skip the reconnect of the
        // whole outer program.
        if (self->nested != nullptr) {
            LogicsApp_Dispose(&self->nested);
            // Outer inputs that read page outputs become unconnected.
            LogicsApp_ConnectBlocks(self->block->application);
        }
        return;
    }
    if (self->nested == nullptr)
        Logics_InlinePage_Build(self, pulse);
    // A program built just above already runs in this same cycle, with the outer time and pulse.
    if (self->nested != nullptr)
        LogicsApp_Work(self->nested, now, pulse);
}

void Logics_InlinePage_Dispose(void* object)
{
    LogicsInlinePage* self = (LogicsInlinePage*)object;
    if (self == nullptr)
        return;
    // The nested program goes first, because the page object holds the only pointer to it used
    // here.
    LogicsApp_Dispose(&self->nested);
    WAllocator_Free(self);
}
