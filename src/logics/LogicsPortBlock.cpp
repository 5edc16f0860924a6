/*
 * Builds the JSON definitions from which published ports get their device points. The three input
 * builders read the block's own constants, turn the starting value into text by way of a ComValue
 * and mark the point with direction 0. The output builder works only from its arguments, carries
 * no starting value and marks direction 1. Callers hand the result on to
 * VirtualDevice_CreatePoint, after checking it for NULL.
 */
#include "logics/LogicsPortBlock.h"

// The "value" of a point definition: the text form of the constant.
static json_t* LogicsPortBlock_ValueText(const ComValue* value) { return jansson_string(ComValue_ToString(value)); }

json_t* LogicsInputPort_BoolDefinition(LogicsBlock* block, const char* name, const char* description)
{
    // "Pulse" chooses both texts together: set, the point gets pulse BOOL(True) with default
    // BOOL(False); clear, both read NONE().
    uint8_t pulse = Logics_ConstantBool(block, "Pulse", 0);
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetBool(&value, Logics_ConstantBool(block, "Value", 0));
    // The "o" in the format hands the new "value" string over to the object, so it is not released
    // here.
    return jansson_pack("{s:s, s:i, s:i, s:s, s:s, s:o, s:s}", "name", name, "direction", 0, "type",
                        (int)ComValue_Type_BOOL, "pulse", pulse ? "BOOL(True)" : "NONE()", "default",
                        pulse ? "BOOL(False)" : "NONE()", "value", LogicsPortBlock_ValueText(&value), "description",
                        description);
}

json_t* LogicsInputPort_DecDefinition(LogicsBlock* block, const char* name, const char* description)
{
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetDouble(&value, Logics_ConstantDec(block, "Value", 0.0), 1);
    return jansson_pack("{s:s, s:i, s:i, s:o, s:s, s:s}", "name", name, "direction", 0, "type",
                        (int)ComValue_Type_DOUBLE, "value", LogicsPortBlock_ValueText(&value), "unit",
                        LogicsPort_ConstantText(block, "Unit", ""), "description", description);
}

json_t* LogicsInputPort_StringDefinition(LogicsBlock* block, const char* name, const char* description)
{
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetString(&value, LogicsPort_ConstantText(block, "Value", ""), 1);
    return jansson_pack("{s:s, s:i, s:i, s:o, s:s}", "name", name, "direction", 0, "type", (int)ComValue_Type_STRING,
                        "value", LogicsPortBlock_ValueText(&value), "description", description);
}

json_t* LogicsOutputPort_Definition(const char* name, const char* description, int type, const char* unit)
{
    json_t* definition =
        jansson_pack("{s:s, s:i, s:i, s:s}", "name", name, "direction", 1, "type", type, "description", description);
    // Unit is added separately because NULL means a point without that key, while an empty text
    // still writes it.
    if (definition != nullptr && unit != nullptr)
        jansson_object_set_new(definition, "unit", jansson_string(unit));
    return definition;
}
