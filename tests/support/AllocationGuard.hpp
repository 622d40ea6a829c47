// Counts heap allocations and frees made by the calling thread while a
// ScopedAllocationCheck is alive. Used to prove the audio cycle allocates nothing.
// operator new/delete are always intercepted; malloc/free/calloc/realloc too in
// builds without a sanitizer (the sanitizers own those symbols).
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

// True when malloc/free themselves are intercepted (not only operator new/delete).
bool mallocIsIntercepted();

} // namespace tindra_test
