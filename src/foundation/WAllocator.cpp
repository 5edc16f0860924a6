#include "foundation/WAllocator.h"

#include "foundation/LeakTracker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The tracker skips its own frames and the allocator's: the functions that
// report an allocation stay real calls so the first recorded frame is the
// allocating caller.

__attribute__((noinline)) void* WAllocator_Alloc(size_t size)
{
    void* block = malloc(size);
    if (block != NULL)
        LeakTracker_OnAlloc(block, size);
    return block;
}

void WAllocator_Free(void* block)
{
    if (block == NULL)
        return;
    LeakTracker_OnFree(block);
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

__attribute__((noinline)) void* lt_malloc(size_t size)
{
    void* block = malloc(size);
    if (block != NULL)
        LeakTracker_OnAlloc(block, size);
    return block;
}

__attribute__((noinline)) void* lt_calloc(size_t count, size_t size)
{
    if (size != 0 && count > (size_t)-1 / size)
        return NULL;
    void* block = calloc(count, size);
    if (block != NULL)
        LeakTracker_OnAlloc(block, count * size);
    return block;
}

__attribute__((noinline)) void* lt_realloc(void* block, size_t size)
{
    // The old block is released only once the platform gave it up: a failed
    // resize leaves it live. To the tracker its address is only a key; the
    // empty asm tells the compiler the key is no use of the freed block.
    uintptr_t old = (uintptr_t)block;
    asm("" : "+r"(old));
    void* resized = realloc(block, size);
    if (old != 0 && (resized != NULL || size == 0))
        LeakTracker_OnFree((void*)old);
    if (resized != NULL)
        LeakTracker_OnAlloc(resized, size);
    return resized;
}

void lt_free(void* block)
{
    if (block == NULL)
        return;
    LeakTracker_OnFree(block);
    free(block);
}
