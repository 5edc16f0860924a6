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
// The platform's resize, not reported to the tracker: only for blocks the
// tracker never saw (a tracked block would stay recorded at its old address).
void* wRealloc(void* block, size_t size);

// Drop-in forms of the platform's four functions that report to the tracker,
// for code that expects their exact signatures (library allocation hooks).
void* lt_malloc(size_t size);
void* lt_calloc(size_t count, size_t size);          // NULL when count*size overflows
// A failed resize leaves the old block live and tracked.
void* lt_realloc(void* block, size_t size);
void  lt_free(void* block);
