#include "Libs/JSON/jansson_api.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"

#include <bsd/stdlib.h>
#include <cstdint>

static bool g_jansson_initialized = false;

int jansson_InitializeGlobal(void)
{
    if (g_jansson_initialized)
        return 1;
    g_jansson_initialized = true;
    jansson_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    // The library keeps the first seed it is given (and seeds itself when an
    // object is made first). A seed of the time alone can be guessed by
    // whoever sends JSON, so random bytes are mixed in; 0 would make the
    // library pick its own seed, which is as good.
    uint32_t seed = (uint32_t)SystemTimeMS(NULL) ^ arc4random();
    jansson_object_seed(seed);
    return 0;
}
