// The allocation guard used around the audio cycle must itself catch allocations, by
// whatever entry point they are made, and only those of the thread it watches.
#include "AllocationGuard.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tindra_test::ScopedAllocationCheck;

namespace {
// Keeps the compiler from eliding an allocation whose result is otherwise unused.
void* volatile gSink = nullptr;

// Over-aligned like the engine's voice lanes and event ring.
struct alignas(64) WideLane {
    // Sixteen floats make 64 bytes, exactly one alignment unit, so the struct has no padding.
    float values[16];
};

void* viaMalloc() { return std::malloc(48); }
void* viaCalloc() { return std::calloc(3, 16); }
// With a null block realloc acts as malloc, so this is one allocation and no free.
void* viaRealloc() { return std::realloc(nullptr, 48); }
void* viaReallocarray() { return reallocarray(nullptr, 3, 16); }
void* viaPosixMemalign()
{
    // posix_memalign reports failure by its return code, so that is turned into the null the test
    // checks for.
    void* p = nullptr;
    return posix_memalign(&p, 64, 48) == 0 ? p : nullptr;
}
// The size is a multiple of the alignment, as C11 asks of aligned_alloc.
void* viaAlignedAlloc() { return aligned_alloc(64, 128); }
void* viaMemalign() { return memalign(64, 48); }
void* viaValloc() { return valloc(48); }
void* viaPvalloc() { return pvalloc(48); }

struct CEntryPoint {
    const char* name;
    void* (*allocate)();
};
// The test releases each block with std::free and expects exactly one allocation per call, so a
// new entry must satisfy both.
const CEntryPoint kCEntryPoints[] = {
    {"malloc", viaMalloc},        {"calloc", viaCalloc},   {"realloc", viaRealloc},
    {"reallocarray", viaReallocarray}, {"posix_memalign", viaPosixMemalign}, {"aligned_alloc", viaAlignedAlloc},
    {"memalign", viaMemalign},    {"valloc", viaValloc},   {"pvalloc", viaPvalloc},
};
} // namespace

TEST(AllocationGuard, CatchesNewDeleteAndContainerGrowth)
{
    ScopedAllocationCheck check;
    EXPECT_EQ(check.counts().allocations, 0u);
    {
        // The int, the vector's first element and a string too long for the short-string buffer
        // make the three allocations expected below. Only the int has been freed by then, since v
        // and s are still alive.
        auto p = std::make_unique<int>(3);
        gSink = p.get();
    }
    std::vector<int> v;
    v.push_back(1);
    std::string s(100, 'x');
    EXPECT_GE(check.counts().allocations, 3u);
    EXPECT_GE(check.counts().frees, 1u);
}

TEST(AllocationGuard, CatchesOverAlignedNewAndVectorsOfAlignedElements)
{
    // With a smaller alignment the ordinary operators would be chosen, and the cases below would
    // pass without touching the aligned ones.
    static_assert(alignof(WideLane) > __STDCPP_DEFAULT_NEW_ALIGNMENT__, "needs the std::align_val_t forms");
    {
        ScopedAllocationCheck check;
        {
            // The inner scope destroys the object before the counts are read, so the matching free
            // is included.
            auto lane = std::make_unique<WideLane>();
            gSink = lane.get();
        }
        EXPECT_EQ(check.counts().allocations, 1u) << "aligned operator new";
        EXPECT_EQ(check.counts().frees, 1u) << "aligned operator delete";
    }
    {
        ScopedAllocationCheck check;
        {
            auto lanes = std::make_unique<WideLane[]>(4);
            gSink = lanes.get();
        }
        EXPECT_EQ(check.counts().allocations, 1u) << "aligned operator new[]";
        EXPECT_EQ(check.counts().frees, 1u) << "aligned operator delete[]";
    }
    {
        ScopedAllocationCheck check;
        {
            WideLane* lane = new (std::nothrow) WideLane();
            gSink = lane;
            delete lane;
        }
        EXPECT_EQ(check.counts().allocations, 1u) << "aligned nothrow operator new";
        EXPECT_EQ(check.counts().frees, 1u);
    }
    {
        ScopedAllocationCheck check;
        {
            // Growing one element at a time forces several reallocations: capacities 1, 2, 4 and 8
            // would make four. The lower bound leaves room for other growth policies, while frees
            // must match exactly once the vector is gone.
            std::vector<WideLane> lanes;
            for (int i = 0; i < 5; ++i)
                lanes.push_back(WideLane{});
            gSink = lanes.data();
        }
        EXPECT_GE(check.counts().allocations, 3u) << "a growing vector of aligned elements";
        EXPECT_EQ(check.counts().frees, check.counts().allocations);
    }
}

TEST(AllocationGuard, CatchesEveryCLibraryEntryPoint)
{
    for (const CEntryPoint& entry : kCEntryPoints) {
        // A fresh check for each entry lets the counts be exact and pins a failure on the named
        // function.
        ScopedAllocationCheck check;
        gSink = entry.allocate();
        ASSERT_NE(gSink, nullptr) << entry.name;
        EXPECT_EQ(check.counts().allocations, 1u) << entry.name;
        std::free(gSink);
        EXPECT_EQ(check.counts().frees, 1u) << entry.name;
    }
    // Growing a block in place or by moving it is an allocation too.
    void* p = std::malloc(16);
    // Started after the malloc above, so that only the realloc from 16 bytes to 1 MiB can satisfy
    // the expectation.
    ScopedAllocationCheck check;
    gSink = std::realloc(p, 1 << 20);
    EXPECT_GE(check.counts().allocations, 1u) << "realloc of a live block";
    std::free(gSink);
}

TEST(AllocationGuard, CountsOnlyTheWatchedThread)
{
    // Another thread allocates and frees while this one is watched and waits for it.
    ScopedAllocationCheck check;
    std::atomic<int> otherAllocations{0};
    // Holds the other thread back until the starting counts are taken, so all its work falls
    // inside the compared span.
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        // Every round allocates three times, through aligned new, a vector and malloc.
        // otherAllocations counts rounds, not allocations.
        for (int i = 0; i < 100; ++i) {
            auto lane = std::make_unique<WideLane>();
            gSink = lane.get();
            std::vector<int> v(1000);
            gSink = std::malloc(32);
            std::free(gSink);
            otherAllocations.fetch_add(1);
        }
    });
    const tindra_test::AllocationCounts atStart = check.counts(); // the thread object itself allocated here
    go.store(true);
    // Waits by spinning instead of joining, so that whatever join() does on this thread stays out
    // of the two comparisons. The other thread may still be freeing its last objects here, which
    // must not show either.
    while (otherAllocations.load() < 100)
        std::this_thread::yield();
    EXPECT_EQ(check.counts().allocations, atStart.allocations);
    EXPECT_EQ(check.counts().frees, atStart.frees);
    other.join();
    EXPECT_EQ(otherAllocations.load(), 100);

    // An allocation on this thread after the other's is still seen.
    gSink = std::malloc(8);
    std::free(gSink);
    EXPECT_EQ(check.counts().allocations, atStart.allocations + 1);
}

TEST(AllocationGuard, NestedChecksEachSeeTheirOwnSpan)
{
    // The outer check sees one allocation of its own and one made under the inner check, two in
    // all. The inner one must start from zero without resetting the outer count or stopping it
    // when it ends.
    ScopedAllocationCheck outer;
    gSink = std::malloc(8);
    std::free(gSink);
    {
        ScopedAllocationCheck inner;
        EXPECT_EQ(inner.counts().allocations, 0u);
        gSink = aligned_alloc(32, 64);
        std::free(gSink);
        EXPECT_EQ(inner.counts().allocations, 1u);
    }
    EXPECT_EQ(outer.counts().allocations, 2u);
    EXPECT_EQ(outer.counts().frees, 2u);
}
