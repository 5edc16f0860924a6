/*
 * Holds the state machine of a single alarm and its conversion from and to JSON. A definition is
 * built from JSON, then AlarmDefinition_Evaluate is called repeatedly with a rising clock; it
 * refreshes the state from the condition tree, runs the delay, and raises or ends the alarm.
 * Signing and blocking only set flags, which take effect at the next evaluation. Changes worth
 * storing set the dirty mark, which stays until the owner has saved the file form and clears it.
 */
#include "services/AlarmDefinition.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"

#include <cstring>

namespace {

// NULL is copied as "", so a NULL result can only mean that memory ran out.
char* Copy(const char* text)
{
    if (text == nullptr)
        text = "";
    size_t n = strlen(text);
    char* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (copy != nullptr)
        memcpy(copy, text, n + 1);
    return copy;
}

// Replaces an owned text when the member is a string; false only when
// memory ran out (the old text stays).
bool ReplaceText(char** field, const json_t* object, const char* name)
{
    const json_t* member = jansson_object_get(object, name);
    if (!jansson_is_string(member))
        return true;
    // The copy is made before the old text is freed, so a failure leaves the field with a valid
    // text.
    char* copy = Copy(jansson_string_value(member));
    if (copy == nullptr)
        return false;
    WAllocator_Free(*field);
    *field = copy;
    return true;
}

// A new tree from a "conditions" object; NULL when absent or refused.
AlarmConditionGroup* Tree(const json_t* object)
{
    // The name occurs at two levels: this member is the root group object, and the array of
    // elements is the "conditions" member inside it.
    const json_t* conditions = jansson_object_get(object, "conditions");
    AlarmConditionGroup* group = nullptr;
    if (jansson_is_object(conditions) && AlarmConditionGroup_Create(conditions, &group) == 0)
        return group;
    return nullptr;
}

// Sets the member; false when the value could not be made or set.
bool Set(json_t* object, const char* name, json_t* value)
{
    // jansson_object_set_new takes over the value on failure too, so callers never release it
    // themselves.
    return value != nullptr && jansson_object_set_new(object, name, value) == 0;
}

// Both forms share one member list; full adds the run-time values state and alarming. The && chain
// stops at the first failure, so later values are not even created, and the partial object is
// released as a whole.
json_t* Build(const AlarmDefinition* d, bool full)
{
    if (d == nullptr)
        return nullptr;
    json_t* o = jansson_object();
    if (o == nullptr)
        return nullptr;
    bool ok = Set(o, "id", jansson_string(d->id)) && Set(o, "dynamic", jansson_boolean(d->dynamic)) &&
              Set(o, "priority", jansson_integer(d->priority)) && Set(o, "title", jansson_string(d->title ? d->title : "")) &&
              Set(o, "description", jansson_string(d->description ? d->description : "")) &&
              Set(o, "delay", jansson_integer(d->delay)) && Set(o, "eval_interval", jansson_integer(d->eval_interval));
    if (ok && full)
        ok = Set(o, "state", jansson_boolean(d->state)) && Set(o, "alarming", jansson_boolean(d->alarming));
    ok = ok && Set(o, "signed", jansson_boolean(d->isSigned)) && Set(o, "blocked", jansson_boolean(d->blocked)) &&
         Set(o, "counter", jansson_integer(d->counter));
    if (ok && d->conditions != nullptr)
        ok = Set(o, "conditions", AlarmConditionGroup_ToJSON(d->conditions));
    if (!ok) {
        jansson_decref(o);
        return nullptr;
    }
    return o;
}

} // namespace

int AlarmDefinition_Create(const json_t* object, AlarmDefinition** out)
{
    if (object == nullptr || out == nullptr)
        return -1;
    *out = nullptr;
    auto* d = static_cast<AlarmDefinition*>(WAllocator_Calloc(sizeof(AlarmDefinition)));
    if (d == nullptr)
        return -2;
    const char* id = JSON_getString(object, "id", nullptr, nullptr);
    // Declared outside the branch because id may point into it until the copy below is made.
    uuid fresh;
    if (id == nullptr) {
        uuid_Generate(&fresh);
        id = fresh.text;
    }
    d->id = Copy(id);
    d->title = Copy(JSON_getString(object, "title", "", nullptr));
    d->description = Copy(JSON_getString(object, "description", "", nullptr));
    // The record came zeroed, so AlarmDefinition_Dispose finds a NULL tree here and can free a
    // half-built definition.
    if (d->id == nullptr || d->title == nullptr || d->description == nullptr) {
        AlarmDefinition_Dispose(d);
        return -3;
    }
    // The numbers saturate at their fields' limits: a large value from a
    // command never wraps into a small delay or priority.
    d->dynamic = JSON_getBool(object, "dynamic", 0, nullptr);
    d->priority = JSON_getUInt8(object, "priority", 0, nullptr);
    d->delay = JSON_getUInt32(object, "delay", 0, nullptr);
    d->eval_interval = JSON_getUInt32(object, "eval_interval", 1000, nullptr);
    d->isSigned = JSON_getBool(object, "signed", 0, nullptr);
    d->blocked = JSON_getBool(object, "blocked", 0, nullptr);
    d->counter = JSON_getUInt32(object, "counter", 0, nullptr);
    // A missing or refused tree does not fail the creation; evaluation then leaves the state as it
    // is. The state, alarming and nextEvaluation fields are not read from JSON and start at 0, so
    // a loaded alarm starts unraised and is due at once.
    d->conditions = Tree(object);
    *out = d;
    return 0;
}

void AlarmDefinition_Dispose(AlarmDefinition* definition)
{
    if (definition == nullptr)
        return;
    WAllocator_Free(definition->id);
    WAllocator_Free(definition->title);
    WAllocator_Free(definition->description);
    AlarmConditionGroup_Dispose(definition->conditions);
    WAllocator_Free(definition);
}

// With delay 2500 and evaluations at 10000, 11000, 12000 and 13000, a state that is true
// throughout starts the delay at 10000 and raises at 13000, the first step at or after 12500. Even
// with delay 0 the raise takes two steps, one to start the delay and one to find it over.
void AlarmDefinition_Evaluate(AlarmDefinition* d, uint64_t now)
{
    if (d == nullptr)
        return;
    if (!d->dynamic && d->conditions != nullptr)
        d->state = (uint8_t)AlarmConditionGroup_Evaluate(d->conditions);
    if (d->alarming && d->isSigned) {
        // A signed alarm ends once the state is false. The signature is dropped with it, so the
        // next raise has to be signed again.
        if (!d->state) {
            d->alarming = 0;
            d->isSigned = 0;
            d->delayRunning = 0;
            d->dirty = 1;
        }
    } else if (d->alarming) {
        // An unsigned alarm stays raised although its condition has gone.
        if (!d->state)
            d->delayRunning = 0;
    } else if (d->state) {
        if (d->blocked) {
            // The delay does not run while blocked, so unblocking starts a full delay instead of
            // raising at once.
            d->delayRunning = 0;
        } else if (!d->delayRunning) {
            d->delayStart = now;
            d->delayRunning = 1;
        } else if (now >= d->delayStart + d->delay) {
            d->alarming = 1;
            d->delayRunning = 0;
            d->counter++;
            d->dirty = 1;
        }
    } else {
        // A state that turns false before the delay is over loses the time already counted.
        d->delayRunning = 0;
    }
    // Counted from now and not from the previous due time, so a late call is not followed by a
    // burst of catch-up steps. An interval of 0 makes the alarm due at each pass.
    d->nextEvaluation = now + d->eval_interval;
}

void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t state)
{
    if (definition != nullptr)
        definition->state = state ? 1 : 0;
}

int AlarmDefinition_Sign(AlarmDefinition* definition)
{
    if (definition == nullptr)
        return -1;
    if (!definition->alarming)
        return -2;
    // The alarm stays raised; the next evaluation that finds the state false ends it.
    definition->isSigned = 1;
    definition->counter = 0;
    definition->dirty = 1;
    return 0;
}

int AlarmDefinition_Unsign(AlarmDefinition* definition)
{
    if (definition == nullptr)
        return -1;
    definition->isSigned = 0;
    definition->dirty = 1;
    return 0;
}

int AlarmDefinition_Block(AlarmDefinition* definition)
{
    if (definition == nullptr)
        return -1;
    definition->blocked = 1;
    definition->dirty = 1;
    return 0;
}

int AlarmDefinition_Unblock(AlarmDefinition* definition)
{
    if (definition == nullptr)
        return -1;
    definition->blocked = 0;
    definition->dirty = 1;
    return 0;
}

int AlarmDefinition_UpdateFromJSON(AlarmDefinition* d, const json_t* object)
{
    if (d == nullptr || object == nullptr)
        return -1;
    if (d->dynamic)
        return -2;
    ReplaceText(&d->title, object, "title");
    ReplaceText(&d->description, object, "description");
    // The current value is the default: a member of the wrong type changes nothing.
    d->priority = JSON_getUInt8(object, "priority", d->priority, nullptr);
    d->delay = JSON_getUInt32(object, "delay", d->delay, nullptr);
    // Takes effect after the next evaluation, since the due time already set is kept. A new delay,
    // in contrast, applies at once to a delay that is running.
    d->eval_interval = JSON_getUInt32(object, "eval_interval", d->eval_interval, nullptr);
    d->isSigned = JSON_getBool(object, "signed", d->isSigned, nullptr);
    d->blocked = JSON_getBool(object, "blocked", d->blocked, nullptr);
    d->counter = JSON_getUInt32(object, "counter", d->counter, nullptr);
    // Only an object replaces the tree; null or an array leaves the old one in place.
    if (jansson_is_object(jansson_object_get(object, "conditions"))) {
        AlarmConditionGroup_Dispose(d->conditions);
        d->conditions = Tree(object);
    }
    d->dirty = 1;
    return 0;
}

// The text still belongs to the definition and is valid until that is disposed.
const char* AlarmDefinition_GetID(const AlarmDefinition* definition) { return definition ? definition->id : nullptr; }
int AlarmDefinition_IsDynamic(const AlarmDefinition* definition) { return definition ? definition->dynamic : 0; }
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition)
{
    return definition ? definition->nextEvaluation : 0;
}
int AlarmDefinition_IsDirty(const AlarmDefinition* definition) { return definition ? definition->dirty : 0; }
void AlarmDefinition_ClearDirty(AlarmDefinition* definition)
{
    if (definition != nullptr)
        definition->dirty = 0;
}

json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition) { return Build(definition, true); }
json_t* AlarmDefinition_ToFileJSON(const AlarmDefinition* definition) { return Build(definition, false); }

json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition)
{
    if (definition == nullptr)
        return nullptr;
    json_t* o = jansson_object();
    if (o == nullptr)
        return nullptr;
    if (!Set(o, "id", jansson_string(definition->id)) || !Set(o, "title", jansson_string(definition->title))) {
        jansson_decref(o);
        return nullptr;
    }
    return o;
}
