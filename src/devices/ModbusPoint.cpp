/*
 * Converts between Modbus registers and point values, and reads point definitions from JSON. When
 * reading, Combine joins a point's last register words into one number by its combine mode, then
 * applies scale and offset; when writing, DecomposeFromComValue undoes the scaling and splits the
 * number into words again. The two must mirror each other in word order and signedness, or a value
 * written would read back changed. ReadDefinitions fills the ModbusPoint array that FindRegister,
 * AllReceived and MarkInputsPending later search, test and flag.
 */
#include "devices/ModbusPoint.h"

#include "foundation/Memory.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualPoint.h"

#include <cmath>
#include <cstring>

namespace {

struct ModbusCombineEntry {
    const char* text;
    int32_t mode;
    int32_t registers;
};

// Pairs each configuration text with its mode and the registers it spans. A new mode also needs
// its place in IsLittle, NaturalType and the switches of Combine and DecomposeFromComValue, which
// otherwise treat it as big-endian, FLOAT and raw16.
constexpr ModbusCombineEntry kModbusCombines[] = {
    {"raw16", ModbusCombine_Raw16, 1},          {"raw16s", ModbusCombine_Raw16s, 1},
    {"uint32_be", ModbusCombine_UInt32BE, 2},   {"uint32_le", ModbusCombine_UInt32LE, 2},
    {"int32_be", ModbusCombine_Int32BE, 2},     {"int32_le", ModbusCombine_Int32LE, 2},
    {"float32_be", ModbusCombine_Float32BE, 2}, {"float32_le", ModbusCombine_Float32LE, 2},
    {"uint64_be", ModbusCombine_UInt64BE, 4},   {"uint64_le", ModbusCombine_UInt64LE, 4},
    {"int64_be", ModbusCombine_Int64BE, 4},     {"int64_le", ModbusCombine_Int64LE, 4},
    {"float64_be", ModbusCombine_Float64BE, 4}, {"float64_le", ModbusCombine_Float64LE, 4},
};

// NULL for a mode outside the table; the callers then answer as for raw16, which matches the
// default branches of the conversions.
const ModbusCombineEntry* ModbusCombine_Find(int32_t mode)
{
    for (const ModbusCombineEntry& e : kModbusCombines)
        if (e.mode == mode)
            return &e;
    return NULL;
}

// Little means word order only: the lowest register holds the least significant word. The bytes
// inside a register are never swapped.
bool ModbusCombine_IsLittle(int32_t mode)
{
    return mode == ModbusCombine_UInt32LE || mode == ModbusCombine_Int32LE || mode == ModbusCombine_Float32LE ||
           mode == ModbusCombine_UInt64LE || mode == ModbusCombine_Int64LE || mode == ModbusCombine_Float64LE;
}

// With registers 0x0001 and 0x0002, big gives 0x00010002 (65538) and little gives 0x00020001
// (131073). The cast before the shift keeps the high word in unsigned 32-bit arithmetic.
uint32_t ModbusCombine_Assemble32(const uint16_t r[4], bool little)
{
    return little ? ((uint32_t)r[1] << 16) | r[0] : ((uint32_t)r[0] << 16) | r[1];
}

// Inverse of Assemble32. Only r[0] and r[1] are written, so the caller must have cleared the other
// two.
void ModbusCombine_Decompose32(uint32_t number, bool little, uint16_t r[4])
{
    uint16_t high = (uint16_t)(number >> 16);
    uint16_t low = (uint16_t)(number & 0xFFFFu);
    r[0] = little ? low : high;
    r[1] = little ? high : low;
}

// The bit patterns of IEEE 754 numbers, without type punning.
uint32_t ModbusCombine_FloatBits(float f)
{
    uint32_t bits = 0;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}
float ModbusCombine_BitsFloat(uint32_t bits)
{
    float f = 0;
    memcpy(&f, &bits, sizeof f);
    return f;
}
uint64_t ModbusCombine_DoubleBits(double d)
{
    uint64_t bits = 0;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}
double ModbusCombine_BitsDouble(uint64_t bits)
{
    double d = 0;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// False only for exactly scale 1 and offset 0; the integer modes then skip double arithmetic and
// keep every bit.
bool ModbusPoint_IsScaled(const ModbusPoint* point)
{
    return point->scale != 1.0f || point->offset != 0.0f;
}

// Zero counts as 1, so Unscale never divides by zero. This also covers a tiny configured scale
// that becomes 0 when narrowed to float.
double ModbusPoint_Scale(const ModbusPoint* point)
{
    return point->scale == 0.0f ? 1.0 : (double)point->scale;
}

// (value - offset) / scale for writing; rounding happens in the callers.
double ModbusPoint_Unscale(const ModbusPoint* point, double value)
{
    return (value - (double)point->offset) / ModbusPoint_Scale(point);
}

// Rounded to nearest (halves away from zero), NaN 0, saturated to the range.
int64_t ModbusPoint_RoundSigned(double d, int64_t min, int64_t max)
{
    return Memory_DoubleToInt64(std::round(d), min, max);
}
uint64_t ModbusPoint_RoundUnsigned(double d, uint64_t max)
{
    return Memory_DoubleToUInt64(std::round(d), max);
}

// The type used when the caller asks for none. The 64-bit modes get types of their own because a
// float carries only 24 significant bits.
uint8_t ModbusCombine_NaturalType(int32_t mode)
{
    switch (mode) {
    case ModbusCombine_UInt64BE:
    case ModbusCombine_UInt64LE: return ComValue_Type_UI64;
    case ModbusCombine_Int64BE:
    case ModbusCombine_Int64LE: return ComValue_Type_I64;
    case ModbusCombine_Float64BE:
    case ModbusCombine_Float64LE: return ComValue_Type_DOUBLE;
    default: return ComValue_Type_FLOAT;
    }
}

} // namespace

// The match is exact and case-sensitive. A missing text means raw16 silently, while an unknown one
// is logged first.
int32_t ModbusCombine_Parse(const char* text)
{
    if (text == NULL)
        return ModbusCombine_Raw16;
    for (const ModbusCombineEntry& e : kModbusCombines)
        if (strcmp(e.text, text) == 0)
            return e.mode;
    wrintf("ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16\n", text);
    return ModbusCombine_Raw16;
}

int32_t ModbusCombine_RegisterCount(int32_t mode)
{
    const ModbusCombineEntry* e = ModbusCombine_Find(mode);
    return e != NULL ? e->registers : 1;
}

const char* ModbusCombine_ToString(int32_t mode)
{
    const ModbusCombineEntry* e = ModbusCombine_Find(mode);
    return e != NULL ? e->text : "raw16";
}

// Takes the most significant word first and shifts it up as the others follow. Registers 1, 2, 3,
// 4 give 0x0001000200030004 in big order and 0x0004000300020001 in little order.
uint64_t ModbusPoint_Assemble64(const uint16_t registers[4], int littleEndian)
{
    uint64_t number = 0;
    for (int i = 0; i < 4; i++) {
        uint16_t r = littleEndian ? registers[3 - i] : registers[i];
        number = (number << 16) | r;
    }
    return number;
}

// Inverse of Assemble64: i = 0 takes bits 48 to 63, which land in registers[0] for big order and
// registers[3] for little.
void ModbusPoint_Decompose64(uint64_t number, int littleEndian, uint16_t registers[4])
{
    for (int i = 0; i < 4; i++) {
        uint16_t part = (uint16_t)((number >> (48 - 16 * i)) & 0xFFFFu);
        registers[littleEndian ? 3 - i : i] = part;
    }
}

// Works from the last received words without checking that they have all arrived; AllReceived
// answers that. A type of ComValue_Type_NONE picks the mode's natural type.
int ModbusPoint_Combine(const ModbusPoint* point, uint8_t type, ComValue* out)
{
    if (point == NULL || out == NULL)
        return -1;
    uint16_t r[4] = {0, 0, 0, 0};
    // Clamped to the four words of r. Words the point does not have stay 0, so a float32_be point
    // with one register reads its low word as 0.
    int count = point->registerCount < 0 ? 0 : point->registerCount > 4 ? 4 : point->registerCount;
    for (int i = 0; i < count; i++)
        r[i] = point->registers[i].last;
    int32_t mode = point->combine;
    bool little = ModbusCombine_IsLittle(mode);
    double scale = ModbusPoint_Scale(point);
    double offset = (double)point->offset;
    if (type == ComValue_Type_NONE)
        type = ModbusCombine_NaturalType(mode);
    ComValue_Clear(out);
    out->type = type;

    double number = 0;
    switch (mode) {
    // The int16_t cast carries the sign: 0xFFFE is -2 here but 65534 as raw16. With scale 0.5 and
    // offset 10 these become 9 and 32777.
    case ModbusCombine_Raw16s: number = (double)(int16_t)r[0]; break;
    case ModbusCombine_UInt32BE:
    case ModbusCombine_UInt32LE: number = (double)ModbusCombine_Assemble32(r, little); break;
    case ModbusCombine_Int32BE:
    case ModbusCombine_Int32LE: number = (double)(int32_t)ModbusCombine_Assemble32(r, little); break;
    case ModbusCombine_Float32BE:
    case ModbusCombine_Float32LE: number = (double)ModbusCombine_BitsFloat(ModbusCombine_Assemble32(r, little)); break;
    case ModbusCombine_UInt64BE:
    case ModbusCombine_UInt64LE:
    case ModbusCombine_Int64BE:
    case ModbusCombine_Int64LE: {
        uint64_t bits = ModbusPoint_Assemble64(r, little);
        bool isSigned = mode == ModbusCombine_Int64BE || mode == ModbusCombine_Int64LE;
        // Unscaled 64-bit integers bypass the double: 9007199254740993 (2^53 + 1) would otherwise
        // come out as 9007199254740992.
        if (!ModbusPoint_IsScaled(point)) {
            // Exact: a double would drop the low bits of a counter above 2^53.
            ComValue whole;
            if (isSigned)
                ComValue_SetInt64(&whole, (int64_t)bits);
            else
                ComValue_SetUInt64(&whole, bits);
            if (type == whole.type) {
                *out = whole;
                return 0;
            }
            // The wanted type differs from the whole number's own, so a conversion is tried. If it
            // fails, out is cleared and its type set again before the double path below takes
            // over.
            if (ComValue_SetSmart(out, &whole) == 0) {
                ComValue_GetSize(out);
                return 0;
            }
            ComValue_Clear(out);
            out->type = type;
        }
        number = isSigned ? (double)(int64_t)bits : (double)bits;
        break;
    }
    case ModbusCombine_Float64BE:
    case ModbusCombine_Float64LE: number = ModbusCombine_BitsDouble(ModbusPoint_Assemble64(r, little)); break;
    default: number = (double)r[0]; break;
    }
    // All modes meet here except the exact 64-bit case, which has returned already. Scale is
    // applied before offset; Unscale reverses that order.
    ComValue_SetDouble(out, number * scale + offset, 0);
    ComValue_GetSize(out);
    return 0;
}

// Combines into the type the point's current value has, or into the mode's natural type when no
// virtual point is attached.
int ModbusPoint_CombineToComValue(const ModbusPoint* point, ComValue* out)
{
    if (point == NULL || out == NULL)
        return -1;
    uint8_t type = point->point != NULL ? point->point->current.type : (uint8_t)ComValue_Type_NONE;
    return ModbusPoint_Combine(point, type, out);
}

// Fills all four registers, clearing them first, so those beyond the mode's width are 0. How many
// are meaningful follows from the combine mode, not from registerCount.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint* point, const ComValue* value, uint16_t registers[4])
{
    if (point == NULL || value == NULL || registers == NULL)
        return -1;
    for (int i = 0; i < 4; i++)
        registers[i] = 0;
    int32_t mode = point->combine;
    bool little = ModbusCombine_IsLittle(mode);
    bool scaled = ModbusPoint_IsScaled(point);
    double d = ComValue_ToDouble(value);
    switch (mode) {
    case ModbusCombine_UInt32BE:
    case ModbusCombine_UInt32LE: {
        // Scaled values are rounded and held to the 32-bit range before the cast, so the cast
        // loses nothing. Unscaled ones are converted straight from the ComValue.
        uint32_t n = scaled ? (uint32_t)ModbusPoint_RoundUnsigned(ModbusPoint_Unscale(point, d), UINT32_MAX)
                            : ComValue_ToUInt32(value);
        ModbusCombine_Decompose32(n, little, registers);
        break;
    }
    case ModbusCombine_Int32BE:
    case ModbusCombine_Int32LE: {
        // With offset 10 and scale 0.5, writing 9 gives (9 - 10) / 0.5 = -2, which is 0xFFFFFFFE,
        // or the words 0xFFFF and 0xFFFE in big order.
        int32_t n = scaled ? (int32_t)ModbusPoint_RoundSigned(ModbusPoint_Unscale(point, d), INT32_MIN, INT32_MAX)
                           : ComValue_ToInt32(value);
        ModbusCombine_Decompose32((uint32_t)n, little, registers);
        break;
    }
    case ModbusCombine_Float32BE:
    case ModbusCombine_Float32LE:
        // Floating modes are not rounded to whole numbers; with scale 1 and offset 0 Unscale
        // returns the value itself.
        ModbusCombine_Decompose32(ModbusCombine_FloatBits((float)ModbusPoint_Unscale(point, d)), little, registers);
        break;
    case ModbusCombine_UInt64BE:
    case ModbusCombine_UInt64LE: {
        // The unscaled branch must not go through d, since a double cannot hold every 64-bit
        // integer.
        uint64_t n = scaled ? ModbusPoint_RoundUnsigned(ModbusPoint_Unscale(point, d), UINT64_MAX) : ComValue_ToUInt64(value);
        ModbusPoint_Decompose64(n, little, registers);
        break;
    }
    case ModbusCombine_Int64BE:
    case ModbusCombine_Int64LE: {
        int64_t n = scaled ? ModbusPoint_RoundSigned(ModbusPoint_Unscale(point, d), INT64_MIN, INT64_MAX)
                           : ComValue_ToInt64(value);
        ModbusPoint_Decompose64((uint64_t)n, little, registers);
        break;
    }
    case ModbusCombine_Float64BE:
    case ModbusCombine_Float64LE:
        ModbusPoint_Decompose64(ModbusCombine_DoubleBits(ModbusPoint_Unscale(point, d)), little, registers);
        break;
    default:
        // raw16 and raw16s: through 64 bits, then the low 16 bits, so a
        // negative value is its two's complement and nothing overflows.
        registers[0] = (uint16_t)((uint64_t)ModbusPoint_RoundSigned(ModbusPoint_Unscale(point, d), INT64_MIN, INT64_MAX) & 0xFFFFu);
        break;
    }
    return 0;
}

// Function and address must both match. The first hit in array order wins, and *reg is set only
// then, so the caller must test the result for NULL before using it.
ModbusPoint* ModbusPoint_FindRegister(ModbusPoint* points, int count, uint8_t function, uint32_t address, int* reg)
{
    for (int i = 0; i < count; i++) {
        ModbusPoint* p = &points[i];
        for (int k = 0; k < p->registerCount; k++)
            if (p->registers[k].function == function && p->registers[k].address == address) {
                *reg = k;
                return p;
            }
    }
    return NULL;
}

// One missing register is enough for 0, which lets a caller hold back a multi-register value until
// no word is absent.
int ModbusPoint_AllReceived(const ModbusPoint* point)
{
    for (int k = 0; k < point->registerCount; k++)
        if (!point->registers[k].received)
            return 0;
    return 1;
}

// Touches only points with a virtual point whose direction is input; the pending flag of the
// others keeps its value.
void ModbusPoint_MarkInputsPending(ModbusPoint* points, int count)
{
    for (int i = 0; i < count; i++)
        if (points[i].point != NULL && points[i].point->direction == VirtualPointDirection_Input)
            points[i].pending = 1;
}

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "virtual/VirtualDevice.h"

namespace {

// 1 when the member is absent or an integer inside [low, high] (stored to
// *out), else 0.
int ModbusPoint_ReadNumber(json_t* object, const char* key, int64_t low, int64_t high, int64_t def, int64_t* out)
{
    json_t* v = jansson_object_get(object, key);
    if (v == NULL) {
        *out = def;
        return 1;
    }
    if (!jansson_is_number(v))
        return 0;
    double d = jansson_number_value(v);
    // Written as a negated test so that NaN, which fails both comparisons, is refused too.
    if (!(d >= (double)low && d <= (double)high))
        return 0;
    *out = Memory_DoubleToInt64(d, low, high);
    return 1;
}

} // namespace

// Logs a refusal under the caller's kind and leaves *out as it was. Both bounds and the default
// are int32_t, so the narrowing cast loses nothing.
int ModbusPoint_ReadSetting(json_t* data, const char* key, int32_t low, int32_t high, int32_t def, int32_t* out,
                            const char* kind)
{
    int64_t value = 0;
    if (!ModbusPoint_ReadNumber(data, key, low, high, def, &value)) {
        wrintf("%s: '%s' outside %d..%d\n", kind, key, low, high);
        return 0;
    }
    *out = (int32_t)value;
    return 1;
}

// Returns how many points were filled, 0 when "points" is absent or not an array, and -1 at the
// first entry with a number out of range. Entries without a name, or whose virtual point cannot be
// created, are skipped and reading goes on.
int ModbusPoint_ReadDefinitions(VirtualDevice* device, json_t* data, ModbusPoint* points, int max, const char* kind,
                                int master)
{
    json_t* list = jansson_object_get(data, "points");
    int count = 0;
    if (list == NULL || !jansson_is_array(list))
        return 0;
    for (size_t i = 0; i < jansson_array_size(list); i++) {
        json_t* entry = jansson_array_get(list, i);
        if (entry == NULL)
            break;
        if (count >= max) {
            wrintf("%s: Max points reached\n", kind);
            break;
        }
        const char* name = jansson_is_object(entry) ? JSON_getString(entry, "name", NULL, NULL) : NULL;
        if (name == NULL)
            continue;
        // Every number is checked before the point exists, so a refused
        // definition leaves nothing behind.
        int64_t function = 0, address = 0, poll = 0;
        bool ok = ModbusPoint_ReadNumber(entry, "modbus_function", 1, 255, 3, &function) &&
                  ModbusPoint_ReadNumber(entry, "modbus_address", 0, 65535, 0, &address) &&
                  ModbusPoint_ReadNumber(entry, "poll_interval", 0, INT32_MAX, MODBUSPOINT_POLL_MS, &poll);
        json_t* regs = jansson_object_get(entry, "registers");
        if (regs != NULL && !jansson_is_array(regs))
            ok = false;
        // Checks only as many registers as the filling loop below will store; later ones are never
        // read.
        for (size_t r = 0; ok && regs != NULL && r < jansson_array_size(regs) && r < MODBUSPOINT_REGISTERS; r++) {
            json_t* reg = jansson_array_get(regs, r);
            int64_t f = 0, a = 0;
            ok = jansson_is_object(reg) && ModbusPoint_ReadNumber(reg, "function", 1, 255, 3, &f) &&
                 ModbusPoint_ReadNumber(reg, "address", 0, 65535, 0, &a);
        }
        if (!ok) {
            wrintf("%s: Point '%s' holds a number outside its field\n", kind, name);
            return -1;
        }
        // The slot is claimed only by count++ at the end. After a failed CreatePoint the next
        // entry clears and reuses it, so the filled points stay contiguous.
        ModbusPoint* p = &points[count];
        memset(p, 0, sizeof *p);
        // CreatePoint gets a deep copy, separate from the entry that data still holds.
        int r = VirtualDevice_CreatePoint(device, jansson_deep_copy(entry), &p->point);
        if (r != 0 || p->point == NULL) {
            wrintf("%s: CreatePoint(%s) failed: %d\n", kind, name, r);
            continue;
        }
        p->combine = ModbusCombine_Parse(JSON_getString(entry, "combine", NULL, NULL));
        double scale = JSON_getDouble(entry, "scale", 1.0, NULL);
        // NaN is the only value unequal to itself, so scale == scale filters it out. Zero and NaN
        // both become 1.
        p->scale = scale == 0.0 || !(scale == scale) ? 1.0f : (float)scale;
        double offset = JSON_getDouble(entry, "offset", 0.0, NULL);
        p->offset = offset == offset ? (float)offset : 0.0f;
        // Only a master has a poll interval; for other devices it is 0 whatever the definition
        // says.
        p->pollInterval = master ? (uint32_t)poll : 0;
        int n = 0;
        for (size_t k = 0; regs != NULL && k < jansson_array_size(regs); k++) {
            if (n >= MODBUSPOINT_REGISTERS) {
                wrintf("%s: Max registers per point reached for '%s'\n", kind, name);
                break;
            }
            json_t* reg = jansson_array_get(regs, k);
            int64_t f = 3, a = 0;
            // The results can be ignored because the same entries passed the same checks above.
            ModbusPoint_ReadNumber(reg, "function", 1, 255, 3, &f);
            ModbusPoint_ReadNumber(reg, "address", 0, 65535, 0, &a);
            p->registers[n].function = (uint8_t)f;
            p->registers[n].address = (uint16_t)a;
            n++;
        }
        // Without a usable "registers" list the point gets a single register from modbus_function
        // and modbus_address, so each stored point has at least one.
        if (n == 0) {
            p->registers[0].function = (uint8_t)function;
            p->registers[0].address = (uint16_t)address;
            n = 1;
        }
        p->registerCount = n;
        int expected = ModbusCombine_RegisterCount(p->combine);
        // A mismatch is only logged and the point is kept. Combine reads missing words as 0 and
        // ignores surplus ones, though AllReceived still waits for those.
        if (expected != n)
            wrintf(master ? "%s: Point '%s' combine mode expects %d registers but got %d\n"
                          : "%s: Point '%s' combine mode expects %d register(s) but got %d\n",
                   kind, name, expected, n);
        count++;
    }
    return count;
}
