/*
 * Maps an input to an output along a curve of points, interpolating between neighbours and holding
 * the end values outside. Initialize parses the curve text "x>y;x>y" into a list, and AddPoint
 * keeps that list in strictly rising x. Work relies on this order to find the two points around
 * the input in one walk and to divide by their distance. A curve with any faulty piece is marked
 * invalid as a whole, and Work then reports an error instead of mapping.
 */
#include "logics/LogicsAnalogScaler.h"

#include "foundation/LinkedList.h"
#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

struct LogicsAnalogScaler {
    LogicsBlock* block;
    const double* input;
    double output;
    uint8_t error;
    uint8_t saturatedHigh;
    uint8_t saturatedLow;
    wString curve;
    LinkedList points; // of LogicsAnalogScalerPoint, owned
    // Set once from the parse result; Work turns it into "Error".
    uint8_t invalid;
};

static constexpr LogicsPort kInputs[] = {{LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogScaler, input)}};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsAnalogScaler, output)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsAnalogScaler, error)},
    {LOGICS_KIND_BOOL, "SaturatedHigh", offsetof(LogicsAnalogScaler, saturatedHigh)},
    {LOGICS_KIND_BOOL, "SaturatedLow", offsetof(LogicsAnalogScaler, saturatedLow)},
};

// Returns 0 when added, 1 when a point with this x exists (the first one stays) and -1 when memory
// is exhausted. x must not be NaN, since it compares as neither equal nor greater and would be put
// last.
int Logics_AnalogScaler_AddPoint(LinkedList* points, double x, double y)
{
    LinkedListNode* node = LinkedList_GetFirstNode(points);
    for (; node != nullptr; node = node->next) {
        const LogicsAnalogScalerPoint* p = (const LogicsAnalogScalerPoint*)node->item;
        if (p->x == x)
            return 1;
        // The first larger x is where the new point goes in front; if the walk ends without one,
        // the point belongs at the end.
        if (p->x > x)
            break;
    }
    LogicsAnalogScalerPoint* point = (LogicsAnalogScalerPoint*)WAllocator_Alloc(sizeof(LogicsAnalogScalerPoint));
    if (point == nullptr)
        return -1;
    point->x = x;
    point->y = y;
    int r = node != nullptr ? LinkedList_InsertBefore(points, node, point) : LinkedList_AddLast(points, point);
    // The list has not taken the point over, so it is still ours to free.
    if (r != 0) {
        WAllocator_Free(point);
        return -1;
    }
    return 0;
}

// Returns 0 for a good curve, 1 for an invalid one and -1 when memory is exhausted. Points read so
// far stay in the list in each case, so the caller has to clear it. Parsing goes on after a bad
// piece.
int Logics_AnalogScaler_Parse(LinkedList* points, const char* text)
{
    int invalid = 0;
    const char* piece = text != nullptr ? text : "";
    while (*piece != '\0') {
        const char* end = strchr(piece, ';');
        size_t n = end != nullptr ? (size_t)(end - piece) : strlen(piece);
        // Empty pieces, as in "0>0;;10>100" or after a last semicolon, are skipped and do not make
        // the curve invalid.
        if (n > 0) {
            // Each piece is read alone, so a number never runs into the next.
            char small[128];
            // Up to 127 characters fit the stack buffer with their terminator; longer pieces go to
            // the heap and are freed right after the scan, ahead of every exit below.
            char* copy = n < sizeof small ? small : (char*)WAllocator_Alloc(n + 1);
            if (copy == nullptr)
                return -1;
            memcpy(copy, piece, n);
            copy[n] = '\0';
            double x = 0;
            double y = 0;
            int read = sscanf(copy, "%lf>%lf", &x, &y);
            if (copy != small)
                WAllocator_Free(copy);
            // NaN would break the order of the points, infinities the interpolation.
            if (read != 2 || !std::isfinite(x) || !std::isfinite(y)) {
                invalid = 1;
            } else {
                int r = Logics_AnalogScaler_AddPoint(points, x, y);
                if (r < 0)
                    return -1;
                // A repeated x would leave two y values for one input, so it spoils the curve even
                // when both y are the same.
                if (r == 1)
                    invalid = 1;
            }
        }
        // Stops on the semicolon or on the end of the text; only a semicolon is stepped over, so
        // the loop never runs past the terminator.
        piece += n;
        if (*piece == ';')
            piece++;
    }
    // A curve without a single point maps nothing.
    if (points->count == 0)
        invalid = 1;
    return invalid;
}

// Frees the points but leaves the list itself usable.
void Logics_AnalogScaler_Clear(LinkedList* points)
{
    while (points->count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(points));
}

// The list is lent: it belongs to the block object and is gone after Dispose.
const LinkedList* Logics_AnalogScaler_GetPoints(const void* object)
{
    return object != nullptr ? &((const LogicsAnalogScaler*)object)->points : nullptr;
}

int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** object)
{
    LogicsAnalogScaler* self = Logics_NewObject<LogicsAnalogScaler>(block);
    if (self == nullptr)
        return -1;
    // Must come before the first failure exit, because Dispose walks this list.
    LinkedList_Initialize(&self->points);
    const char* text = "";
    LogicsBlock_GetConstant_STRING(block, "Curve", &text);
    if (wString_Initialize(&self->curve, 8) != 0 || wString_Set(&self->curve, text) != 0) {
        Logics_AnalogScaler_Dispose(self);
        return -1;
    }
    int r = Logics_AnalogScaler_Parse(&self->points, self->curve.text);
    if (r < 0) {
        Logics_AnalogScaler_Dispose(self);
        return -1;
    }
    // An invalid curve does not fail the setup: the block is still created and shows the fault
    // through "Error".
    self->invalid = r == 1 ? 1 : 0;
    Logics_Install(block, Logics_AnalogScaler_GetOutputPtr, Logics_AnalogScaler_GetInputPtr, Logics_AnalogScaler_Work,
                   Logics_AnalogScaler_Dispose);
    *object = self;
    return 0;
}

int Logics_AnalogScaler_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_AnalogScaler_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_AnalogScaler_Work(void* object, double, int)
{
    LogicsAnalogScaler* self = (LogicsAnalogScaler*)object;
    if (self->input == nullptr)
        return;
    if (self->invalid) {
        self->error = 1;
        return;
    }
    double x = *self->input;
    // NaN has no place on the curve, so all outputs, the flags included, keep their last values.
    if (std::isnan(x))
        return;
    self->error = 0;
    self->saturatedHigh = 0;
    self->saturatedLow = 0;
    const LogicsAnalogScalerPoint* lower = nullptr;
    const LogicsAnalogScalerPoint* upper = nullptr;
    for (LinkedListNode* node = LinkedList_GetFirstNode(&self->points); node != nullptr; node = node->next) {
        const LogicsAnalogScalerPoint* p = (const LogicsAnalogScalerPoint*)node->item;
        // Ends with lower.x < x <= upper.x, where either may be missing. An input equal to a point
        // makes that point the upper one.
        if (p->x >= x) {
            upper = p;
            break;
        }
        lower = p;
    }
    if (lower != nullptr && upper != nullptr) {
        // For the curve "0>0;10>100" an input of 4 gives 100 * (4 / 10) + 0 = 40. The divisor
        // cannot be 0, as no two points share an x.
        self->output = (upper->y - lower->y) * ((x - lower->x) / (upper->x - lower->x)) + lower->y;
    } else if (lower != nullptr) {
        // Past the last point: with the same curve, 12 gives 100 and sets "SaturatedHigh", while
        // exactly 10 still takes the branch above without the flag.
        self->output = lower->y;
        self->saturatedHigh = 1;
    } else if (upper != nullptr) {
        self->output = upper->y;
        // An input right on the first point also lands here, having no lower neighbour, but it is
        // within the curve and not saturated.
        self->saturatedLow = x != upper->x ? 1 : 0;
    }
}

void Logics_AnalogScaler_Dispose(void* object)
{
    LogicsAnalogScaler* self = (LogicsAnalogScaler*)object;
    // The points are freed first, since the list is emptied by taking them out one by one.
    Logics_AnalogScaler_Clear(&self->points);
    LinkedList_Dispose(&self->points);
    wString_Dispose(&self->curve);
    WAllocator_Free(self);
}
