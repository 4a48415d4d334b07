#pragma once

#include <cstddef>

namespace velk::test
{
// Counts the heap allocations made by the calling thread between construction and count().
// Works only in programs that link velk_alloc_counter, which replaces the global operator new.
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();
    std::size_t count() const;

private:
    std::size_t start;
};

// Allocations by the calling thread since it started.
std::size_t allocationsOnThisThread();
}
