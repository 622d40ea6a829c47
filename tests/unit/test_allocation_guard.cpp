// The allocation guard used around the audio cycle must itself catch allocations.
#include "AllocationGuard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tindra_test::ScopedAllocationCheck;

namespace {
// Keeps the compiler from eliding an allocation whose result is otherwise unused.
void* volatile gSink = nullptr;
} // namespace

TEST(AllocationGuard, CatchesNewDeleteAndContainerGrowth)
{
    ScopedAllocationCheck check;
    EXPECT_EQ(check.counts().allocations, 0u);
    {
        auto p = std::make_unique<int>(3);
        gSink = p.get();
    }
    std::vector<int> v;
    v.push_back(1);
    std::string s(100, 'x');
    EXPECT_GE(check.counts().allocations, 3u);
    EXPECT_GE(check.counts().frees, 1u);
}

TEST(AllocationGuard, CatchesMallocWhereInterceptedAndOnlyThisThread)
{
    ScopedAllocationCheck check;
    std::thread other([] { std::vector<int> v(1000); (void)v; });
    other.join();
    const uint64_t afterThread = check.counts().allocations;
    void* p = std::malloc(64);
    gSink = p;
    std::free(gSink);
    if (tindra_test::mallocIsIntercepted()) {
        EXPECT_EQ(check.counts().allocations, afterThread + 1);
    }
    // Allocations of another thread are not charged to this one (the thread object itself
    // may allocate on this thread, which is why the count is taken after the join).
    ScopedAllocationCheck fresh;
    std::thread again([] { std::vector<int> v(1000); (void)v; });
    const uint64_t before = fresh.counts().allocations;
    again.join();
    EXPECT_EQ(fresh.counts().allocations, before);
}
