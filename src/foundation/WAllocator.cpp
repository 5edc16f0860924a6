#include "foundation/WAllocator.h"

#include <cstdlib>
#include <cstring>

// Plain platform allocation until the leak tracker reports every block.
void* WAllocator_Alloc(size_t size) { return malloc(size); }

void WAllocator_Free(void* block)
{
    if (block != NULL)
        free(block);
}

void* WAllocator_Calloc(size_t size)
{
    void* block = WAllocator_Alloc(size);
    if (block != NULL)
        memset(block, 0, size);
    return block;
}

int WAllocator_Realloc(void** block, size_t oldLen, size_t newLen)
{
    if (oldLen >= newLen)
        return 0;
    void* grown = WAllocator_Alloc(newLen);
    if (grown == NULL)
        return -1;
    if (*block != NULL && oldLen > 0)
        memcpy(grown, *block, oldLen);
    WAllocator_Free(*block);
    *block = grown;
    return 0;
}

void* wAlloc(size_t size) { return WAllocator_Alloc(size); }

void* wCalloc(size_t count, size_t size)
{
    if (size != 0 && count > (size_t)-1 / size)
        return NULL;
    return WAllocator_Calloc(count * size);
}

void wFree(void* block) { WAllocator_Free(block); }

void* wRealloc(void* block, size_t size) { return realloc(block, size); }
