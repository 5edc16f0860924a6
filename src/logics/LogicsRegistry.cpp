/*
 * Finds the function that creates a block from its type number. Two tables answer: the constant
 * one with the built-in types, and a small changeable one of overrides that is searched first, so
 * an override hides a built-in type of the same number without altering it. GetInitialize is a
 * thin layer over Find; SetOverride adds, replaces or removes an override, and ClearOverrides
 * drops them all. The override table is shared by the whole program and used without a lock, so
 * changes must not run at the same time as lookups.
 */
#include "logics/LogicsRegistry.h"

#include "logics/Logics16Bitstate.h"
#include "logics/LogicsAlarm.h"
#include "logics/LogicsAnalogAlarm.h"
#include "logics/LogicsAND.h"
#include "logics/LogicsAdvancedSchedule.h"
#include "logics/LogicsAnalogInput.h"
#include "logics/LogicsAnalogOutput.h"
#include "logics/LogicsDigitalInput.h"
#include "logics/LogicsDigitalOutput.h"
#include "logics/LogicsInternalDigtalOutput.h"
#include "logics/LogicsRGB.h"
#include "logics/LogicsAnalogFilter.h"
#include "logics/LogicsAnalogScaler.h"
#include "logics/LogicsAverage.h"
#include "logics/LogicsBinaryAlarm.h"
#include "logics/LogicsBinarySequencer.h"
#include "logics/LogicsBooleanInput.h"
#include "logics/LogicsBooleanOutput.h"
#include "logics/LogicsConstant.h"
#include "logics/LogicsConverter.h"
#include "logics/LogicsDamper.h"
#include "logics/LogicsDecimalInput.h"
#include "logics/LogicsDecimalOutput.h"
#include "logics/LogicsDecimalSelector.h"
#include "logics/LogicsDewpoint.h"
#include "logics/LogicsDimmer.h"
#include "logics/LogicsHand0Auto.h"
#include "logics/LogicsIf.h"
#include "logics/LogicsIncreaseDecrease.h"
#include "logics/LogicsInlinePage.h"
#include "logics/LogicsInstantaneousCounter.h"
#include "logics/LogicsInverter.h"
#include "logics/LogicsMath.h"
#include "logics/LogicsMax.h"
#include "logics/LogicsMemory.h"
#include "logics/LogicsMin.h"
#include "logics/LogicsMinOnMinOff.h"
#include "logics/LogicsMoldRisk.h"
#include "logics/LogicsMultiStage.h"
#include "logics/LogicsNOT.h"
#include "logics/LogicsOR.h"
#include "logics/LogicsOnOff.h"
#include "logics/LogicsPIDRegulator.h"
#include "logics/LogicsPWM.h"
#include "logics/LogicsPreheatPlanner.h"
#include "logics/LogicsPulseCounter.h"
#include "logics/LogicsPulser.h"
#include "logics/LogicsQZBBokning.h"
#include "logics/LogicsSecondsToString.h"
#include "logics/LogicsSequencer.h"
#include "logics/LogicsSerialCarrier.h"
#include "logics/LogicsSineWave.h"
#include "logics/LogicsSolar.h"
#include "logics/LogicsSpan.h"
#include "logics/LogicsSpotprice.h"
#include "logics/LogicsSpotpriceDisplacement.h"
#include "logics/LogicsSpotpriceSelector.h"
#include "logics/LogicsStringConcat.h"
#include "logics/LogicsStringInput.h"
#include "logics/LogicsStringOutput.h"
#include "logics/LogicsStringSelector.h"
#include "logics/LogicsSystemMonotonic.h"
#include "logics/LogicsSystemTime.h"
#include "logics/LogicsTCPCarrier.h"
#include "logics/LogicsThermostat.h"
#include "logics/LogicsTimeCounter.h"
#include "logics/LogicsTimeSinceBoot.h"
#include "logics/LogicsTimeSinceStart.h"
#include "logics/LogicsTimeToString.h"
#include "logics/LogicsTimer.h"
#include "logics/LogicsToggleSwitch.h"
#include "logics/LogicsUDPDataLink.h"
#include "logics/LogicsWeather.h"
#include "logics/LogicsXOR.h"
#include "logics/LogicswComDataLink.h"
#include "logics/LogicswComNetwork.h"

#include <array>

// Block types register here as they are built: their Initialize replaces the
// NULL of their number.
const LogicsBlockTypeEntry g_LogicsBlockTypes[LOGICS_BLOCK_TYPE_COUNT] = {
    {0, "InlinePage", Logics_InlinePage_Initialize},
    {2, "BooleanInput", Logics_BooleanInput_Initialize},
    {3, "BooleanOutput", Logics_BooleanOutput_Initialize},
    {4, "DecimalInput", Logics_DecimalInput_Initialize},
    {5, "DecimalOutput", Logics_DecimalOutput_Initialize},
    {6, "StringInput", Logics_StringInput_Initialize},
    {7, "StringOutput", Logics_StringOutput_Initialize},
    {101, "DigitalInput", Logics_DigitalInput_Initialize},
    {102, "AnalogInput", Logics_AnalogInput_Initialize},
    {103, "DigitalOutput", Logics_DigitalOutput_Initialize},
    {104, "AnalogOutput", Logics_AnalogOutput_Initialize},
    {105, "RGB", Logics_RGB_Initialize},
    {106, "InternalDigtalOutput", Logics_InternalDigtalOutput_Initialize},
    {201, "AND", Logics_AND_Initialize},
    {202, "OR", Logics_OR_Initialize},
    {203, "XOR", Logics_XOR_Initialize},
    {204, "NOT", Logics_NOT_Initialize},
    {301, "ToggleSwitch", Logics_ToggleSwitch_Initialize},
    {302, "DecimalSelector", Logics_DecimalSelector_Initialize},
    {303, "StringSelector", Logics_StringSelector_Initialize},
    {304, "Inverter", Logics_Inverter_Initialize},
    {305, "BinaryAlarm", Logics_BinaryAlarm_Initialize},
    {306, "BinarySequencer", Logics_BinarySequencer_Initialize},
    {307, "Dimmer", Logics_Dimmer_Initialize},
    {308, "OnOff", Logics_OnOff_Initialize},
    {309, "16Bitstate", Logics_16Bitstate_Initialize},
    {310, "Sequencer", Logics_Sequencer_Initialize},
    {311, "Hand0Auto", Logics_Hand0Auto_Initialize},
    {501, "SecondsToString", Logics_SecondsToString_Initialize},
    {502, "Alarm", Logics_Alarm_Initialize},
    {503, "Converter", Logics_Converter_Initialize},
    {504, "TimeToString", Logics_TimeToString_Initialize},
    {505, "Memory", Logics_Memory_Initialize},
    {506, "StringConcat", Logics_StringConcat_Initialize},
    {601, "Timer", Logics_Timer_Initialize},
    {602, "Pulser", Logics_Pulser_Initialize},
    {603, "SystemTime", Logics_SystemTime_Initialize},
    {604, "SystemMonotonic", Logics_SystemMonotonic_Initialize},
    {606, "PWM", Logics_PWM_Initialize},
    {607, "IncreaseDecrease", Logics_IncreaseDecrease_Initialize},
    {608, "QZBBokning", Logics_QZBBokning_Initialize},
    {609, "Solar", Logics_Solar_Initialize},
    {610, "MultiStage", Logics_MultiStage_Initialize},
    {611, "TimeCounter", Logics_TimeCounter_Initialize},
    {612, "TimeSinceBoot", Logics_TimeSinceBoot_Initialize},
    {613, "TimeSinceStart", Logics_TimeSinceStart_Initialize},
    {614, "MinOnMinOff", Logics_MinOnMinOff_Initialize},
    {615, "PreheatPlanner", Logics_PreheatPlanner_Initialize},
    {701, "Math", Logics_Math_Initialize},
    {702, "If", Logics_If_Initialize},
    {703, "Span", Logics_Span_Initialize},
    {704, "Min", Logics_Min_Initialize},
    {705, "Max", Logics_Max_Initialize},
    {706, "PulseCounter", Logics_PulseCounter_Initialize},
    {707, "Dewpoint", Logics_Dewpoint_Initialize},
    {708, "Constant", Logics_Constant_Initialize},
    {709, "Damper", Logics_Damper_Initialize},
    {710, "AnalogScaler", Logics_AnalogScaler_Initialize},
    {711, "Average", Logics_Average_Initialize},
    {712, "InstantaneousCounter", Logics_InstantaneousCounter_Initialize},
    {713, "SineWave", Logics_SineWave_Initialize},
    {714, "AnalogFilter", Logics_AnalogFilter_Initialize},
    {801, "AdvancedSchedule", Logics_AdvancedSchedule_Initialize},
    {1001, "Thermostat", Logics_Thermostat_Initialize},
    {1003, "PIDRegulator", Logics_PIDRegulator_Initialize},
    {1101, "SerialCarrier", Logics_SerialCarrier_Initialize},
    {1102, "TCPCarrier", Logics_TCPCarrier_Initialize},
    {1112, "wComDataLink", Logics_wComDataLink_Initialize},
    {1114, "UDPDataLink", Logics_UDPDataLink_Initialize},
    {1121, "wComNetwork", Logics_wComNetwork_Initialize},
    {1303, "AnalogAlarm", Logics_AnalogAlarm_Initialize},
    {1304, "MoldRisk", Logics_MoldRisk_Initialize},
    {1401, "Spotprice", Logics_Spotprice_Initialize},
    {1402, "SpotpriceDisplacement", Logics_SpotpriceDisplacement_Initialize},
    {1403, "SpotpriceSelector", Logics_SpotpriceSelector_Initialize},
    {1601, "Weather", Logics_Weather_Initialize},
};

namespace {
// Limits how many different numbers can be overridden at once; setting the same number again
// reuses its slot.
constexpr size_t kOverrides = 16;
// The live entries are the first s_overrideCount, without gaps and with no number twice, since
// SetOverride looks for the number before it appends. Their order carries no meaning and changes
// on removal.
std::array<LogicsBlockTypeEntry, kOverrides> s_overrides{};
size_t s_overrideCount = 0;
} // namespace

// Gives the entry itself, or null for an unknown number. A result that points into the override
// table is good only until the overrides change: a removal can move another type into that slot,
// and a later SetOverride can overwrite it. Look the number up again rather than keeping the
// pointer.
const LogicsBlockTypeEntry* LogicsRegistry_Find(uint32_t number)
{
    for (size_t i = 0; i < s_overrideCount; i++)
        if (s_overrides[i].number == number)
            return &s_overrides[i];
    // The first match wins, so a number should stand in the table once. Should the array be larger
    // than its list of entries, the rest is zero-filled and carries number 0; a lookup of 0 still
    // finds "InlinePage", because that entry comes first.
    for (const LogicsBlockTypeEntry& e : g_LogicsBlockTypes)
        if (e.number == number)
            return &e;
    return nullptr;
}

// Null has two meanings here: the number is unknown, or its entry has no Initialize. A caller that
// must tell them apart has to use LogicsRegistry_Find. Either way the result must be checked
// before it is called.
LogicsBlock_InitializeFn LogicsRegistry_GetInitialize(uint32_t number)
{
    const LogicsBlockTypeEntry* e = LogicsRegistry_Find(number);
    return e != nullptr ? e->initialize : nullptr;
}

// A function sets or replaces the override for number, null removes it. The number need not be in
// the built-in table, so this can also add a type that does not exist there. Gives 0, or -1 when a
// new number finds all 16 slots taken.
int LogicsRegistry_SetOverride(uint32_t number, const char* name, LogicsBlock_InitializeFn initialize)
{
    for (size_t i = 0; i < s_overrideCount; i++) {
        if (s_overrides[i].number != number)
            continue;
        if (initialize == nullptr) {
            // Fills the gap with the last entry instead of shifting the rest. With 602, 608 and
            // 105 stored, removing 602 lowers the count to 2 and copies 105 into slot 0, leaving
            // 105 and 608. If the removed entry is itself the last, it is copied onto itself and
            // merely falls outside the count. The loop must end here, as the table has changed
            // under it. From now on the number finds its built-in type again, if it has one.
            s_overrides[i] = s_overrides[--s_overrideCount];
            return 0;
        }
        // Replaced in its own slot, so this works with a full table too and the count stays the
        // same.
        s_overrides[i] = LogicsBlockTypeEntry{number, name, initialize};
        return 0;
    }
    // Removing what was not overridden counts as success. This has to come before the check for
    // space, or such a removal would give -1 whenever the table is full.
    if (initialize == nullptr)
        return 0;
    // Nothing has been changed at this point, so after -1 the earlier overrides all remain in
    // force.
    if (s_overrideCount >= kOverrides)
        return -1;
    // The count is both the index of the first free slot and, once raised, the new number of
    // entries.
    s_overrides[s_overrideCount++] = LogicsBlockTypeEntry{number, name, initialize};
    return 0;
}

// Resetting the count is enough: the old entries stay in the array, but both searches stop at the
// count, and later overrides write over them. Lookups then see only the built-in types.
void LogicsRegistry_ClearOverrides(void) { s_overrideCount = 0; }
