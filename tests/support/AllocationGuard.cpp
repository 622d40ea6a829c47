/*
 * Counts the calling thread's heap allocations and frees while at least one ScopedAllocationCheck
 * is alive on it. The preprocessor picks one of two ways to see them: hooks registered with a
 * sanitizer runtime, or replacements for the C allocation functions and the operator new and
 * delete family. Both end in noteAllocation and noteFree, which bump thread-local totals. A guard
 * saves those totals when built, and counts() returns how far they have moved since.
 */
#include "AllocationGuard.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define TINDRA_GUARD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The __has_feature test is nested rather than joined with && because a compiler without that
// macro could not parse the call, even after a false defined().
#define TINDRA_GUARD_TSAN 1
#endif
#endif
#ifndef TINDRA_GUARD_TSAN
#define TINDRA_GUARD_TSAN 0
#endif

#if defined(__SANITIZE_ADDRESS__) || TINDRA_GUARD_TSAN
#define TINDRA_GUARD_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TINDRA_GUARD_HOOKS 1
#endif
#endif
#ifndef TINDRA_GUARD_HOOKS
#define TINDRA_GUARD_HOOKS 0
#endif

namespace {
// Thread-local: initial-exec TLS of the executable, so reading them allocates nothing,
// which matters because they are touched from inside the allocator.
thread_local int tDepth = 0;
// Running totals that are never reset. Guards only compare them with their own snapshots, so
// nested guards don't disturb each other.
thread_local uint64_t tAllocations = 0;
thread_local uint64_t tFrees = 0;

inline void noteAllocation() noexcept
{
    if (tDepth > 0)
        ++tAllocations;
}
inline void noteFree(const void* p) noexcept
{
    // Freeing null releases nothing, so it is not counted.
    if (tDepth > 0 && p != nullptr)
        ++tFrees;
}
} // namespace

#if TINDRA_GUARD_HOOKS
// The sanitizer runtime calls these on the allocating (or freeing) thread for every
// user allocation: malloc and friends, every operator new, aligned or not.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
namespace {
void mallocHook(const volatile void*, size_t) { noteAllocation(); }
void freeHook(const volatile void* p) { noteFree(const_cast<const void*>(p)); }
// Initialising this constant is what registers the hooks, during static initialisation; its value
// is not read afterwards.
[[maybe_unused]] const int gHooksInstalled = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
} // namespace

#if TINDRA_GUARD_TSAN
// ThreadSanitizer runs the hooks from its malloc, calloc, realloc, free and operator new
// interceptors only: the aligned C entry points are counted here and handed on to its
// interceptors, which keep the allocations known to it (the matching free runs the hook).
extern "C" {
int __interceptor_posix_memalign(void**, size_t, size_t);
void* __interceptor_aligned_alloc(size_t, size_t);
void* __interceptor_memalign(size_t, size_t);
void* __interceptor_valloc(size_t);
void* __interceptor_pvalloc(size_t);

int posix_memalign(void** out, size_t alignment, size_t n)
{
    noteAllocation();
    return __interceptor_posix_memalign(out, alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n)
{
    noteAllocation();
    return __interceptor_aligned_alloc(alignment, n);
}
void* memalign(size_t alignment, size_t n)
{
    noteAllocation();
    return __interceptor_memalign(alignment, n);
}
void* valloc(size_t n)
{
    noteAllocation();
    return __interceptor_valloc(n);
}
void* pvalloc(size_t n)
{
    noteAllocation();
    return __interceptor_pvalloc(n);
}
}
#endif
#else
// No sanitizer: the guard itself is the C library's allocator front, forwarding to
// glibc's own entry points (__libc_*), which glibc exports for exactly this use.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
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
// Counts as one allocation and no free, even when the block moves or p is null.
void* realloc(void* p, size_t n)
{
    noteAllocation();
    return __libc_realloc(p, n);
}
void* reallocarray(void* p, size_t count, size_t size)
{
    noteAllocation();
    size_t bytes = 0;
    // The product must be checked before use: with a 64-bit size_t, 2^61 elements of 16 bytes
    // would wrap to 0. On overflow p is left untouched and still belongs to the caller, though the
    // attempt has already been counted.
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Calls the C library directly, since going through realloc above would count the request
    // twice.
    return __libc_realloc(p, bytes);
}
void free(void* p)
{
    noteFree(p);
    __libc_free(p);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    noteAllocation();
    // The alignment must be a power of two and a multiple of the pointer size. With 8-byte
    // pointers, 24 passes the first test but fails the second (24 & 23 is 16), and 4 fails the
    // first. Zero passes both, hence the third test.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    // A local result keeps *out unchanged on failure; errors are reported through the return
    // value.
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t n)
{
    noteAllocation();
    return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n)
{
    noteAllocation();
    return __libc_memalign(alignment, n);
}
void* valloc(size_t n)
{
    noteAllocation();
    return __libc_valloc(n);
}
void* pvalloc(size_t n)
{
    noteAllocation();
    return __libc_pvalloc(n);
}
}

namespace {
void* countedNew(size_t n, bool nothrow)
{
    noteAllocation();
    // A zero-byte request becomes one byte, so a null result can only mean failure. Calling
    // __libc_malloc rather than malloc keeps this at one count.
    void* p = __libc_malloc(n == 0 ? 1 : n);
    if (p == nullptr && !nothrow)
        throw std::bad_alloc();
    return p;
}
void* countedAlignedNew(size_t n, std::align_val_t alignment, bool nothrow)
{
    noteAllocation();
    void* p = __libc_memalign(static_cast<size_t>(alignment), n == 0 ? 1 : n);
    if (p == nullptr && !nothrow)
        throw std::bad_alloc();
    return p;
}
// Serves every delete form, because glibc's free accepts blocks from both __libc_malloc and
// __libc_memalign. Size and alignment arguments can therefore be dropped.
void countedDelete(void* p) noexcept
{
    noteFree(p);
    __libc_free(p);
}
} // namespace

void* operator new(size_t n) { return countedNew(n, false); }
void* operator new[](size_t n) { return countedNew(n, false); }
// Passing true matters here: an exception leaving a noexcept function would terminate the program.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedNew(n, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedNew(n, true); }
void* operator new(size_t n, std::align_val_t a) { return countedAlignedNew(n, a, false); }
void* operator new[](size_t n, std::align_val_t a) { return countedAlignedNew(n, a, false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return countedAlignedNew(n, a, true); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return countedAlignedNew(n, a, true); }

void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t) noexcept { countedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedDelete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedDelete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { countedDelete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedDelete(p); }
#endif

namespace tindra_test {

ScopedAllocationCheck::ScopedAllocationCheck()
{
    start_.allocations = tAllocations;
    start_.frees = tFrees;
    ++tDepth;
}

// Counting continues if an outer guard is still alive. The depth is thread-local, so a guard has
// to be destroyed on the thread that built it.
ScopedAllocationCheck::~ScopedAllocationCheck() { --tDepth; }

AllocationCounts ScopedAllocationCheck::counts() const
{
    // If the total was 7 at construction and is 10 now, this gives 3. Nothing is reset, so it can
    // be called repeatedly, but it reads the calling thread's totals and is meaningful only on the
    // guard's own thread.
    return {tAllocations - start_.allocations, tFrees - start_.frees};
}

} // namespace tindra_test
