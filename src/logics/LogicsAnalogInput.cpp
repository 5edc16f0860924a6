#include "logics/LogicsAnalogInput.h"

#include "foundation/SystemTime.h"
#include "hardware/PeripheralTypes.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsPeripheral.h"

#include <cmath>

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

struct LogicsAnalogInput {
    LogicsBlock* block;
    double output;
    double raw;
    uint8_t overriden;
    uint8_t error;
    wString description;
    uint32_t channel;
    uint32_t sensorType;
    uint32_t measurementType;
    LogicsPeripheralRef peripheral;
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsAnalogInput, output)},
    {LOGICS_KIND_DEC, "Raw", offsetof(LogicsAnalogInput, raw)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsAnalogInput, overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsAnalogInput, error)},
};

int Logics_AnalogInput_Initialize(LogicsBlock* block, void** object)
{
    LogicsAnalogInput* self = LogicsPeripheral_NewObject<LogicsAnalogInput>(block, 0);
    if (self == nullptr)
        return -1;
    uint32_t sensor = 0;
    LogicsBlock_GetConstant_ENUM(block, "SensorType", &sensor);
    self->sensorType = sensor < 22 ? sensor : 0;
    self->measurementType = Logics_AIN_STYPE_TO_MTYPE[self->sensorType];
    Logics_Install(block, Logics_AnalogInput_GetOutputPtr, Logics_AnalogInput_GetInputPtr, Logics_AnalogInput_Work,
                   Logics_AnalogInput_Dispose);
    *object = self;
    return 0;
}

int Logics_AnalogInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_AnalogInput_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

static double Logics_AnalogInput_Convert(uint32_t sensorType, double raw)
{
    switch (sensorType) {
    case 3:
        return Logics_AnalogInput_PT1000_Lookup((float)raw);
    case 5:
        return (float)raw * 50.0f / 10.0f; // 0-10 V as 0-50
    case 6:
        return (float)raw * 100.0f / 10.0f; // 0-10 V as 0-100
    case 7:
        return Logics_AnalogInput_NI_1000_LG_Lookup((float)raw);
    default:
        return raw;
    }
}

// The board measures as the record's measurement type says: a different one
// is written into the record and the record sent again. Its SaveTime must
// end up newer than the board's, or the board's older-typed record would
// win the sync and the block would write it again every round: before the
// first time sync the wall clock can be behind the stamp already there.
static void Logics_AnalogInput_SetMeasurement(LogicsAnalogInput* self, Peripheral* p,
                                              Peripheral_AnalogInput* parameters)
{
    if (parameters->measurementType == (uint8_t)self->measurementType)
        return;
    parameters->measurementType = (uint8_t)self->measurementType;
    uint64_t now = SystemTimeMS(nullptr);
    p->record.saveTime = now > p->record.saveTime ? now : p->record.saveTime + 1;
    int r = Peripheral_Save(p);
    if (r != 0)
        wrintf("Logics_AnalogInput: peripheral %u not saved: %i\r\n", (unsigned)p->id, r);
    p->syncState = PeripheralSync_Needed;
}

void Logics_AnalogInput_Work(void* object, double, int)
{
    LogicsAnalogInput* self = (LogicsAnalogInput*)object;
    Peripheral* p = nullptr;
    int r = LogicsPeripheral_GetOnChannel(&self->peripheral, PeripheralType_AnalogInput, self->channel,
                                          PeripheralDirection_Input, self, &p);
    if (r == LogicsPeripheral_Refused) {
        self->error = 1;
        return;
    }
    Peripheral_AnalogInput* parameters =
        r == LogicsPeripheral_Held
            ? (Peripheral_AnalogInput*)LogicsPeripheral_Parameters(p, PeripheralType_AnalogInput)
            : nullptr;
    if (parameters != nullptr)
        Logics_AnalogInput_SetMeasurement(self, p, parameters);
    // A NaN reading is no reading (the PT1000 lookup would make it 119 °C).
    double raw = parameters != nullptr && ComValue_IsNumber(&p->received) ? ComValue_ToDouble(&p->received) : NAN;
    if (std::isnan(raw)) {
        self->output = 0.0;
        self->raw = 0.0;
        self->error = 1;
        return;
    }
    self->raw = raw;
    self->output = Logics_AnalogInput_Convert(self->sensorType, raw);
    self->error = 0;
}

void Logics_AnalogInput_Dispose(void* object) { LogicsPeripheral_DisposeObject<LogicsAnalogInput>(object); }
