#pragma once
#include "services/AlarmConditionGroup.h"

#include <cstdint>

// One alarm: a condition tree over point values that must hold for a delay
// before the alarm rises; it stays raised until an operator has signed it
// and the condition no longer holds. Blocking stops new raises without
// touching a raised alarm. The alarm manager owns the definitions, loads and
// saves their files and calls the evaluation on its task.
typedef struct json_t json_t;

struct AlarmDefinition {
    char* id;                        // owned; key and stem of the file name
    uint8_t dynamic;                 // state set from outside, never from the tree
    uint8_t priority;
    char* title;                     // owned, "" when none
    char* description;               // owned, "" when none
    uint32_t delay;                  // ms the state must stay true before the alarm rises
    uint32_t eval_interval;          // ms from one evaluation to the next
    uint8_t state;                   // last result of the tree
    uint8_t alarming;
    uint8_t isSigned;                // an operator acknowledged the alarm ("signed")
    uint8_t blocked;
    uint32_t counter;                // raises since the last signing
    AlarmConditionGroup* conditions; // owned, may be NULL
    uint64_t nextEvaluation;         // monotonic ms
    uint64_t delayStart;             // monotonic ms
    uint8_t delayRunning;
    uint8_t dirty;                   // awaits saving
};

// Reads a definition from its JSON (file or command form); members of the
// wrong type count as missing. 0 and the new definition; -1 no object or out
// pointer; -2 no memory for the record; -3 no memory for a text. Nothing is
// left allocated on failure.
int AlarmDefinition_Create(const json_t* object, AlarmDefinition** out);
void AlarmDefinition_Dispose(AlarmDefinition* definition); // frees everything; NULL ignored
// One step of the state machine at the monotonic now; sets the next
// evaluation time.
void AlarmDefinition_Evaluate(AlarmDefinition* definition, uint64_t now);
void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t state); // no dirty mark
int AlarmDefinition_Sign(AlarmDefinition* definition);    // 0; -1 none given; -2 not alarming
int AlarmDefinition_Unsign(AlarmDefinition* definition);  // 0; -1 none given
int AlarmDefinition_Block(AlarmDefinition* definition);   // 0; -1 none given
int AlarmDefinition_Unblock(AlarmDefinition* definition); // 0; -1 none given
// Changes only the members present. 0; -1 missing argument; -2 dynamic.
int AlarmDefinition_UpdateFromJSON(AlarmDefinition* definition, const json_t* object);

const char* AlarmDefinition_GetID(const AlarmDefinition* definition);          // NULL for none
int AlarmDefinition_IsDynamic(const AlarmDefinition* definition);              // 0 for none
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition);   // 0 for none
int AlarmDefinition_IsDirty(const AlarmDefinition* definition);                // 0 for none
void AlarmDefinition_ClearDirty(AlarmDefinition* definition);

// New JSON objects owned by the caller; NULL for no definition or no memory.
json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition);     // the full view
json_t* AlarmDefinition_ToFileJSON(const AlarmDefinition* definition); // the stored form
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition); // {"id", "title"}
