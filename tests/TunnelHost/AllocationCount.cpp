/*
 * Replaces the global operator new and delete so that a test can count allocations. The news go
 * through two helpers, which add to one shared total while the calling thread's flag is on; the
 * deletes never lower it.
 */
#include "tests/TunnelHost/AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace veltrune::testing {
namespace {

std::atomic<std::uint64_t> counted{0};
// A constant-initialised flag per thread: reading it inside operator new allocates nothing.
thread_local bool counting = false;

void* allocate(std::size_t size) {
  if (counting) counted.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (counting) counted.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a non-zero multiple of the alignment.
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  // For example, 100 bytes at alignment 64 become 128.
  if (void* p = std::aligned_alloc(align, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void countAllocationsOnThisThread(bool on) { counting = on; }
std::uint64_t countedAllocations() { return counted.load(std::memory_order_relaxed); }

}  // namespace veltrune::testing

// The library's other forms (arrays, nothrow) call these.
void* operator new(std::size_t size) { return veltrune::testing::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return veltrune::testing::allocateAligned(size, alignment);
}
// free takes memory from malloc and aligned_alloc alike.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
