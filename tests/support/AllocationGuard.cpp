#include "AllocationGuard.hpp"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TINDRA_GUARD_MALLOC 0
#else
#define TINDRA_GUARD_MALLOC 1
#endif

namespace {
thread_local int tDepth = 0;
thread_local uint64_t tAllocations = 0;
thread_local uint64_t tFrees = 0;

inline void noteAllocation() noexcept { if (tDepth > 0) ++tAllocations; }
inline void noteFree(void* p) noexcept { if (tDepth > 0 && p != nullptr) ++tFrees; }
} // namespace

#if TINDRA_GUARD_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n)
{
    noteAllocation();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
    noteAllocation();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
    noteAllocation();
    return __libc_realloc(p, n);
}
void free(void* p)
{
    noteFree(p);
    __libc_free(p);
}
}
#define TINDRA_RAW_ALLOC(n) __libc_malloc(n)
#define TINDRA_RAW_FREE(p) __libc_free(p)
#else
#define TINDRA_RAW_ALLOC(n) std::malloc(n)
#define TINDRA_RAW_FREE(p) std::free(p)
#endif

void* operator new(size_t n)
{
    noteAllocation();
    void* p = TINDRA_RAW_ALLOC(n == 0 ? 1 : n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return TINDRA_RAW_ALLOC(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept
{
    noteFree(p);
    TINDRA_RAW_FREE(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace tindra_test {

ScopedAllocationCheck::ScopedAllocationCheck()
{
    start_.allocations = tAllocations;
    start_.frees = tFrees;
    ++tDepth;
}

ScopedAllocationCheck::~ScopedAllocationCheck() { --tDepth; }

AllocationCounts ScopedAllocationCheck::counts() const
{
    return {tAllocations - start_.allocations, tFrees - start_.frees};
}

bool mallocIsIntercepted() { return TINDRA_GUARD_MALLOC != 0; }

} // namespace tindra_test
