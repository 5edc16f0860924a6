#pragma once
#include <cstddef>

// The system's only allocation functions. Every block is reported to the
// leak tracker; memory a function returns is freed by its caller with
// WAllocator_Free.
void* WAllocator_Alloc(size_t size);                 // block or NULL
void  WAllocator_Free(void* block);                  // NULL is ignored
void* WAllocator_Calloc(size_t size);                // zero-filled block or NULL
// 0 unchanged (oldLen >= newLen) or grown; -1 no memory, *block unchanged.
int   WAllocator_Realloc(void** block, size_t oldLen, size_t newLen);

void* wAlloc(size_t size);
void* wCalloc(size_t count, size_t size);            // NULL when count*size overflows
void  wFree(void* block);
void* wRealloc(void* block, size_t size);            // platform resize, untracked
