#pragma once
#include "com/ComValue.h"

// One test of a point value against a reference in an alarm's condition
// tree: "point" (a point address, the device's uuid text '.' point name),
// "operator" and "value" (the reference as a "TYPE(value)" text). The value
// is read from the point database at each evaluation. Owned by its group.
typedef struct json_t json_t;

enum AlarmConditionOperator : int {
    AlarmConditionOperator_Greater = 0,      // ">"
    AlarmConditionOperator_Less = 1,         // "<"
    AlarmConditionOperator_Equal = 2,        // "==": |a - r| < 0.0001
    AlarmConditionOperator_NotEqual = 3,     // "!="
    AlarmConditionOperator_GreaterEqual = 4, // ">="
    AlarmConditionOperator_LessEqual = 5,    // "<="
};
extern const char* const AlarmConditionOperator_Str[6];
// The operator of a text; any other text (or none) reads as "==".
int AlarmConditionOperator_Parse(const char* text);

struct AlarmConditionLeaf {
    char* point;        // owned address text
    int op;             // AlarmConditionOperator
    ComValue reference;
};

// 0 and a new leaf; -1 no object or out pointer; -2 "point", "operator" or
// "value" missing or not a string; -3 the value text does not parse; -4 no
// memory. Nothing is left allocated on failure.
int AlarmConditionLeaf_Create(const json_t* object, AlarmConditionLeaf** out);
// 1 true, 0 false: a point that is not found (or no leaf) is false.
int AlarmConditionLeaf_Evaluate(AlarmConditionLeaf* leaf);
// {"point", "operator", "value"} owned by the caller; NULL for no leaf or no memory.
json_t* AlarmConditionLeaf_ToJSON(const AlarmConditionLeaf* leaf);
void AlarmConditionLeaf_Dispose(AlarmConditionLeaf* leaf); // frees the address and the leaf; NULL ignored
