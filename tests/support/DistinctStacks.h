#pragma once
// Allocations from as many distinct call stacks as a test needs. The way
// down to the allocation spells a number bit by bit as a chain of calls
// through one of two functions, one frame per bit, so number k of `levels`
// bits allocates from its own stack (up to 2^levels stacks). With 12 levels
// the chain fits the 16 frames the leak tracker keeps.
#include <cstddef>

namespace DistinctStacks {

using AllocFn = void* (*)(size_t size);

void* StepZero(unsigned bits, int levels, AllocFn alloc, size_t size);
void* StepOne(unsigned bits, int levels, AllocFn alloc, size_t size);

__attribute__((always_inline)) inline void* Next(unsigned bits, int levels, AllocFn alloc, size_t size)
{
    if (levels == 0)
        return alloc(size);
    if (bits & 1u)
        return StepOne(bits >> 1, levels - 1, alloc, size);
    return StepZero(bits >> 1, levels - 1, alloc, size);
}

// The two steps differ in their marker so that no optimiser folds them into
// one function, and the marker after the call keeps each a real frame.
__attribute__((noinline)) inline void* StepZero(unsigned bits, int levels, AllocFn alloc, size_t size)
{
    void* block = Next(bits, levels, alloc, size);
    asm volatile("# step zero" ::: "memory");
    return block;
}

__attribute__((noinline)) inline void* StepOne(unsigned bits, int levels, AllocFn alloc, size_t size)
{
    void* block = Next(bits, levels, alloc, size);
    asm volatile("# step one" ::: "memory");
    return block;
}

// Allocates size bytes with alloc from stack number k of 2^levels.
__attribute__((noinline)) inline void* AllocFrom(unsigned k, int levels, AllocFn alloc, size_t size)
{
    void* block = StepZero(k, levels, alloc, size);
    asm volatile("" ::: "memory");
    return block;
}

} // namespace DistinctStacks
