#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic: some tests allocate on threads of their own.
std::atomic<size_t> allocationLimit{SIZE_MAX};
std::atomic<uint64_t> allocationCount{0};
std::atomic<uint64_t> failingAllocation{0};

}  // namespace

void SetAllocationLimit(size_t limit) { allocationLimit = limit; }

void FailAllocation(uint64_t n) {
  allocationCount = 0;
  failingAllocation = n;
}

uint64_t AllocationCount() { return allocationCount; }

// Every other form (arrays, nothrow) comes here through the standard
// library's own.
void* operator new(size_t size) {
  if (++allocationCount == failingAllocation) throw std::bad_alloc();
  if (size > allocationLimit) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
