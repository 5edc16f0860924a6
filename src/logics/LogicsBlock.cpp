/*
 * Builds a block from its JSON object, forwards port lookups and Work calls to the operations its
 * type installed, and serves that type's reads of constants and stored values.
 * LogicsBlock_Initialize fills the header first and runs the type's Initialize last, since that
 * code may already read constants. Stored values live in one JSON document per block, loaded on
 * first use and marked dirty by a set. LogicsBlock_Work writes it when due, and
 * LogicsBlock_Dispose writes whatever is still pending.
 */
#include "logics/LogicsBlock.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsConnection.h"
#include "logics/LogicsRegistry.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

static json_t* LogicsBlock_Member(json_t* json, const char* key, int array)
{
    // The jansson type tests are false for NULL, so an absent key and a value of the wrong type
    // both end as nullptr.
    json_t* value = jansson_object_get(json, key);
    if (array ? jansson_is_array(value) : jansson_is_object(value))
        return value;
    return nullptr;
}

int LogicsBlock_Initialize(LogicsApp* application, json_t* json, LogicsBlock** out)
{
    if (out == nullptr)
        return -2;
    LogicsBlock* block = (LogicsBlock*)WAllocator_Calloc(sizeof(LogicsBlock));
    if (block == nullptr)
        return -1;
    block->application = application;
    block->json = json;
    block->input = LogicsBlock_Member(json, "input", 1);
    block->constant = LogicsBlock_Member(json, "constant", 0);
    block->persistent = LogicsBlock_Member(json, "persistent", 0);

    // "id" and "type" must be integers of the unsigned 32-bit range; the
    // path getters would saturate -1 to block 0.
    int ok = LogicsConnection_ReadUInt32(json, "id", &block->id) == 0;
    // The read stands left of && so that type is parsed even when id was refused; the log line
    // below prints both. A refused number prints as the 0 left by the zeroed allocation.
    ok = LogicsConnection_ReadUInt32(json, "type", &block->type) == 0 && ok;
    if (ok) {
        if (application != nullptr && application->templateImport) {
            uuid_Generate(&block->blockUuid);
            // The new uuid goes back into the document, so the program and the name of the storage
            // file agree.
            ok = jansson_object_set_new(json, "uuid", jansson_string(block->blockUuid.text)) == 0;
        } else {
            // A uuid that does not parse would name one storage file shared by
            // every such block; only the parsed uuid's own text names a file.
            const char* text = jansson_string_value(jansson_object_get(json, "uuid"));
            ok = text != nullptr && uuid_Parse(&block->blockUuid, text) == 0;
        }
    }
    if (ok) {
        // Settings must be in place before the type's Initialize runs, because
        // LogicsBlock_GetConstant consults them for persistent constants.
        block->settings = LogicsApp_GetBlockSettings(application, block->blockUuid.text);
        LogicsBlock_InitializeFn initialize = LogicsRegistry_GetInitialize(block->type);
        ok = initialize != nullptr && initialize(block, &block->object) == 0;
    }
    wrintf("%s block type #%u as blockID #%u into %p\r\n", ok ? "Loaded" : "Failed to load", block->type, block->id,
           (void*)block);
    if (!ok) {
        // A failing Initialize may or may not have left an object and a Dispose behind, so both
        // are tested. *out stays untouched on failure.
        if (block->object != nullptr && block->Dispose != nullptr)
            block->Dispose(block->object);
        WAllocator_Free(block);
        return -2;
    }
    *out = block;
    return 0;
}

static int LogicsBlock_WriteStorage(LogicsBlock* block)
{
    return LogicsApp_SetBlockStorage(block->application, block->blockUuid.text, block->storage);
}

void LogicsBlock_Work(LogicsBlock* block, double now, int pulse)
{
    if (block == nullptr)
        return;
    // This stands before the divider test, so a pulse the divider skips can still write. With an
    // interval of 60, a write at 100 makes the next ordinary one due at 160; nextSave starts at 0,
    // so the first change does not wait.
    if (block->storage != nullptr && (block->saveNow || (block->dirty && block->nextSave <= now))) {
        block->nextSave = now + (block->application != nullptr ? block->application->storageInterval : 60.0);
        // The flags survive a failed write: a dirty document is tried again after the interval,
        // one with saveNow set at the next call.
        if (LogicsBlock_WriteStorage(block) == 0) {
            block->dirty = 0;
            block->saveNow = 0;
        }
    }
    // With divider 4, pulses 0, 4 and 8 run and 5 is skipped, as is every negative pulse. The test
    // for above 0 also keeps the modulo from dividing by zero.
    if (block->divider > 0 && (pulse < 0 || pulse % block->divider != 0))
        return;
    if (block->Work != nullptr && block->object != nullptr)
        block->Work(block->object, now, pulse);
}

int LogicsBlock_GetOutput(LogicsBlock* block, const char* kind, const char* name, void** out)
{
    if (block == nullptr || block->object == nullptr || block->GetOutputPtr == nullptr)
        return 0;
    return block->GetOutputPtr(block->object, kind, name, out) == 1 ? 1 : 0;
}

int LogicsBlock_GetInput(LogicsBlock* block, const char* kind, const char* name, void** out)
{
    if (block == nullptr || block->object == nullptr || block->GetInputPtr == nullptr)
        return 0;
    return block->GetInputPtr(block->object, kind, name, out) == 1 ? 1 : 0;
}

void LogicsBlock_Dispose(LogicsBlock** blockPtr)
{
    if (blockPtr == nullptr || *blockPtr == nullptr)
        return;
    LogicsBlock* block = *blockPtr;
    // A stop, a commit or a restart must not lose up to one storage interval
    // of counters and latches.
    if (block->storage != nullptr && (block->dirty || block->saveNow) && LogicsBlock_WriteStorage(block) != 0)
        wrintf("LogicsBlock_Dispose(%s): storage not written\r\n", block->blockUuid.text);
    // The type's object goes before the header, as it holds a back reference to it.
    if (block->object != nullptr && block->Dispose != nullptr)
        block->Dispose(block->object);
    block->object = nullptr;
    jansson_decrefp(&block->storage);
    WAllocator_Free(block);
    *blockPtr = nullptr;
}

int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out)
{
    if (block == nullptr || name == nullptr)
        return 0;
    // A name present in "persistent" never falls through to "constant". With a default of 5 and a
    // user value of 7 the result is 7 at level 3; without a settings "data" object it is 5 at
    // level 2.
    json_t* value = block->persistent != nullptr ? jansson_object_get(block->persistent, name) : nullptr;
    if (value != nullptr) {
        json_t* data = block->settings != nullptr ? jansson_object_get(block->settings, "data") : nullptr;
        if (!jansson_is_object(data)) {
            if (out != nullptr)
                *out = value;
            return 2;
        }
        // With user settings every persistent constant comes from them: a
        // name they lack counts as missing, not as the program's default.
        json_t* user = jansson_object_get(data, name);
        if (user == nullptr)
            return 0;
        if (out != nullptr)
            *out = user;
        return 3;
    }
    value = block->constant != nullptr ? jansson_object_get(block->constant, name) : nullptr;
    if (value == nullptr)
        return 0;
    if (out != nullptr)
        *out = value;
    return 1;
}

int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out)
{
    json_t* value = nullptr;
    int level = LogicsBlock_GetConstant(block, name, &value);
    if (level == 0 || out == nullptr)
        return 0;
    if (jansson_is_integer(value)) {
        *out = (double)jansson_integer_value(value);
    } else if (jansson_is_real(value)) {
        *out = jansson_real_value(value);
    } else if (jansson_is_string(value)) {
        const char* text = jansson_string_value(value);
        char* end = nullptr;
        // strtod skips leading blanks by itself, so a text such as " 5" has to be refused here.
        if (text[0] == '\0' || text[0] == ' ' || text[0] == '\t' || text[0] == '\n')
            return 0;
        double d = strtod(text, &end);
        // The whole text must be consumed: "12.5" passes, "12.5 kW" does not. The length
        // comparison also refuses a text with an embedded NUL, where strtod stops early at what
        // looks like the end.
        if (end == text || *end != '\0' || (size_t)(end - text) != jansson_string_length(value))
            return 0;
        *out = d;
    } else {
        return 0;
    }
    return level;
}

int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, uint8_t* out)
{
    json_t* value = nullptr;
    int level = LogicsBlock_GetConstant(block, name, &value);
    if (level == 0 || out == nullptr)
        return 0;
    // Texts are not converted here, so the string "true" counts as not found, unlike numeric texts
    // in the double reader.
    if (jansson_is_boolean(value))
        *out = jansson_is_true(value) ? 1 : 0;
    else if (jansson_is_integer(value))
        *out = jansson_integer_value(value) > 0 ? 1 : 0;
    else if (jansson_is_real(value))
        *out = jansson_real_value(value) > 0.0 ? 1 : 0;
    else
        return 0;
    return level;
}

int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out)
{
    json_t* value = nullptr;
    int level = LogicsBlock_GetConstant(block, name, &value);
    if (level == 0 || out == nullptr || !jansson_is_string(value))
        return 0;
    *out = jansson_string_value(value);
    return level;
}

int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, uint32_t* out)
{
    json_t* value = nullptr;
    int level = LogicsBlock_GetConstant(block, name, &value);
    if (level == 0 || out == nullptr)
        return 0;
    if (jansson_is_integer(value)) {
        // The range is checked in the wide type before the cast, so nothing wraps: -3 gives 0 and
        // 5000000000 gives 4294967295.
        json_int_t v = jansson_integer_value(value);
        *out = v < 0 ? 0u : (v > (json_int_t)UINT32_MAX ? UINT32_MAX : (uint32_t)v);
    } else if (jansson_is_real(value)) {
        *out = (uint32_t)Memory_DoubleToUInt64(jansson_real_value(value), UINT32_MAX);
    } else {
        return 0;
    }
    return level;
}

int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out)
{
    if (block == nullptr || key == nullptr)
        return -1;
    // A load that yields nothing leaves storage null, so the next call asks the application again.
    if (block->storage == nullptr)
        block->storage = LogicsApp_GetBlockStorage(block->application, block->blockUuid.text);
    if (block->storage == nullptr)
        return -1;
    json_t* value = jansson_object_get(block->storage, key);
    if (value == nullptr)
        return -2;
    if (out != nullptr)
        *out = value;
    return 0;
}

int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t saveNow)
{
    if (block == nullptr || key == nullptr) {
        // The caller has given its reference away even when the call is refused, so each early
        // exit must release it.
        jansson_decref(value);
        return -1;
    }
    if (block->storage == nullptr)
        block->storage = LogicsApp_GetBlockStorage(block->application, block->blockUuid.text);
    // An empty document is made only after loading was tried; otherwise the keys already stored
    // would be lost at the next write.
    if (block->storage == nullptr)
        block->storage = jansson_object();
    if (block->storage == nullptr) {
        jansson_decref(value);
        return -1;
    }
    // jansson_object_set_new takes over the reference on failure too, so a decref here would
    // release it twice.
    if (jansson_object_set_new(block->storage, key, value) != 0)
        return -1;
    block->dirty = 1;
    block->saveNow = saveNow;
    return 0;
}
