#include "logics/LogicsAnalogInput.h"

// Both tables strictly increase, so the first pair that brackets the value is
// the only one; a value between no pair (NaN) takes the upper end, as the
// board's own firmware does. The block itself sends NaN down its no-value
// path before it gets here.
template <typename T, size_t N>
static float Logics_AnalogInput_Lookup(const T (&table)[N], float ohms, float first, float step)
{
    const float last = first + step * (float)(N - 1);
    if (ohms <= (float)table[0])
        return first;
    if (ohms >= (float)table[N - 1])
        return last;
    for (size_t i = 0; i + 1 < N; i++) {
        const float low = (float)table[i], high = (float)table[i + 1];
        if (low <= ohms && ohms <= high)
            return first + step * (float)i + (ohms - low) / (high - low) * step;
    }
    return last;
}

float Logics_AnalogInput_PT1000_Lookup(float ohms)
{
    return Logics_AnalogInput_Lookup(Logics_AnalogInput_PT1000_LookupTable, ohms, -50.0f, 1.0f);
}

float Logics_AnalogInput_NI_1000_LG_Lookup(float ohms)
{
    return Logics_AnalogInput_Lookup(Logics_AnalogInput_NI_1000_LG_LookupTable, ohms, -50.0f, 5.0f);
}
