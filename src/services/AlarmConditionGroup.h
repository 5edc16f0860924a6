#pragma once
#include "foundation/LinkedList.h"
#include "services/AlarmConditionLeaf.h"

#include <cstdint>

// A node of an alarm's condition tree: AND or OR over an ordered list of
// elements, each a nested group or a leaf. A group owns its whole subtree.
typedef struct json_t json_t;

enum AlarmConditionLogic : int {
    AlarmConditionLogic_AND = 0,
    AlarmConditionLogic_OR = 1,
};

struct AlarmConditionItem {
    uint32_t isGroup; // 1: ptr is an AlarmConditionGroup; 0: an AlarmConditionLeaf
    void* ptr;
};

struct AlarmConditionGroup {
    int logic;        // AlarmConditionLogic
    LinkedList items; // AlarmConditionItem*
};

// Builds {"logic": text, "conditions": [elements]}: "logic" equal to "AND"
// in any case is AND, every other text OR; an element with a "logic" member
// is a nested group, any other a leaf; refused elements are dropped. 0 and
// the group (also when every element was dropped); -1 missing argument;
// -2 "logic" is not a string; -3 "conditions" missing or not an array;
// -4 no memory for the group.
int AlarmConditionGroup_Create(const json_t* object, AlarmConditionGroup** out);
// 1 true, 0 false; a missing or empty group is false. Elements are
// evaluated in order only until the answer is known.
int AlarmConditionGroup_Evaluate(AlarmConditionGroup* group);
// {"logic": "AND"/"OR", "conditions": [...]} owned by the caller; NULL for no group or no memory.
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group);
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group); // frees the subtree; NULL ignored
