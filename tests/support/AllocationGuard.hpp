// Counts heap allocations and frees made by the calling thread while a
// ScopedAllocationCheck is alive. Used to prove the audio cycle allocates nothing.
//
// Every allocation entry point of the C and C++ libraries is seen: operator new and
// delete in all their forms (array, nothrow, sized, std::align_val_t), malloc, calloc,
// realloc, reallocarray, free, posix_memalign, aligned_alloc, memalign, valloc and
// pvalloc. Without a sanitizer the guard replaces these functions and forwards to the
// C library; under AddressSanitizer or ThreadSanitizer, which own them, it counts
// through the sanitizer's allocation hooks (and, under ThreadSanitizer, whose hooks miss
// the aligned C entry points, through wrappers of those). Counts are per thread: another
// thread's allocations never show.
#pragma once

#include <cstdint>

namespace tindra_test {

struct AllocationCounts {
    uint64_t allocations = 0;
    uint64_t frees = 0;
};

class ScopedAllocationCheck {
public:
    ScopedAllocationCheck();
    ~ScopedAllocationCheck();
    ScopedAllocationCheck(const ScopedAllocationCheck&) = delete;
    ScopedAllocationCheck& operator=(const ScopedAllocationCheck&) = delete;

    // What this thread allocated and freed since construction.
    AllocationCounts counts() const;

private:
    AllocationCounts start_;
};

} // namespace tindra_test
