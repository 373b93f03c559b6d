#pragma once
// Counts the allocations (operator new, every form) made on the threads that ask for it. The
// binary that links AllocationCount.cpp replaces the global operator new and delete with ones that
// count and then use malloc; link it into a test binary of its own.

#include <cstdint>

namespace veltrune::testing {

// Starts or stops counting the calling thread's allocations.
void countAllocationsOnThisThread(bool counting);
// Allocations made so far on counting threads, all of them together.
std::uint64_t countedAllocations();

}  // namespace veltrune::testing
