/*
 * Packs sixteen bool inputs into one word and shows it as text. Logics_16Bitstate_GetInputPtr
 * hands out the address of a pointer slot per input, and Logics_16Bitstate_Work reads through
 * those slots. The text is rebuilt only when the word changes, and once at initialization, so the
 * output is complete before the first pass.
 */
#include "logics/Logics16Bitstate.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>
#include <cstring>

constexpr int kBits = 16;

struct Logics16Bitstate {
    LogicsBlock* block;
    const uint8_t* bits[kBits]; // "Bit1" .. "Bit16"
    wString output;
    // The word that output currently shows. Both must change together, because Work skips
    // rendering when the word is equal.
    uint16_t word;
};

static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_STRING, "Output", offsetof(Logics16Bitstate, output)}};

// Sixteen digits and fifteen commas.
static void Logics16Bitstate_Render(Logics16Bitstate* self)
{
    // 32 bytes: digits at even places, commas at odd ones, and the NUL in the last. Bit 0 comes
    // first, so the word 5 gives "1,0,1,0," and so on.
    char text[2 * kBits];
    for (int i = 0; i < kBits; i++) {
        text[2 * i] = (self->word >> i) & 1u ? '1' : '0';
        text[2 * i + 1] = i + 1 < kBits ? ',' : '\0';
    }
    wString_Set(&self->output, text);
}

int Logics_16Bitstate_Initialize(LogicsBlock* block, void** object)
{
    Logics16Bitstate* self = Logics_NewObject<Logics16Bitstate>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->output, 8) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    Logics16Bitstate_Render(self);
    // wString_Set's result is not looked at, so a text that was not stored shows up here as a
    // length other than 31.
    if (self->output.length != 2 * kBits - 1) {
        Logics_16Bitstate_Dispose(self);
        return -1;
    }
    Logics_Install(block, Logics_16Bitstate_GetOutputPtr, Logics_16Bitstate_GetInputPtr, Logics_16Bitstate_Work,
                   Logics_16Bitstate_Dispose);
    *object = self;
    return 0;
}

int Logics_16Bitstate_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// "Bit" and then one or two decimal digits naming 1 .. 16, nothing else: a
// sign, a leading zero, a space or trailing text would let a number reader
// accept a name the program never meant, and no index may leave the array.
int Logics_16Bitstate_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    if (object == nullptr || kind == nullptr || name == nullptr || strcmp(kind, LOGICS_KIND_BOOL) != 0 ||
        strncmp(name, "Bit", 3) != 0)
        return 0;
    const char* digits = name + 3;
    size_t n = strlen(digits);
    if (n < 1 || n > 2 || digits[0] < '1' || digits[0] > '9' || (n == 2 && (digits[1] < '0' || digits[1] > '9')))
        return 0;
    // "Bit16" gives 1 * 10 + 6 = 16 and slot bits[15]; "Bit17" passes the digit test but is
    // refused by the range below.
    int number = n == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
    if (number < 1 || number > kBits)
        return 0;
    // With out NULL the call only tells whether the port exists.
    if (out != nullptr)
        *out = &((Logics16Bitstate*)object)->bits[number - 1];
    return 1;
}

void Logics_16Bitstate_Work(void* object, double, int)
{
    Logics16Bitstate* self = (Logics16Bitstate*)object;
    uint16_t word = 0;
    for (int i = 0; i < kBits; i++)
        if (Logics_IsTrue(self->bits[i]))
            word = (uint16_t)(word | (1u << i));
    if (word == self->word)
        return;
    self->word = word;
    Logics16Bitstate_Render(self);
}

void Logics_16Bitstate_Dispose(void* object)
{
    Logics16Bitstate* self = (Logics16Bitstate*)object;
    wString_Dispose(&self->output);
    WAllocator_Free(self);
}
