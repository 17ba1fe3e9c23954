#pragma once

#include <cstddef>
#include <cstdint>

// The test binary's global operator new fails where a test tells it to, the
// way it does when memory runs short: by size, or one allocation by its
// number.

// Allocations larger than `limit` fail; SIZE_MAX for none.
void SetAllocationLimit(size_t limit);

// Starts counting allocations from 0: the one numbered `n` (1 is the next)
// fails, the ones before and after it don't; 0 fails none.
void FailAllocation(uint64_t n);

// Allocations since the last FailAllocation().
uint64_t AllocationCount();

// Limits allocations by size while it lives.
struct MemoryShort {
  explicit MemoryShort(size_t limit) { SetAllocationLimit(limit); }
  MemoryShort(const MemoryShort&) = delete;
  MemoryShort& operator=(const MemoryShort&) = delete;
  ~MemoryShort() { SetAllocationLimit(SIZE_MAX); }
};
