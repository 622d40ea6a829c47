// Sum of a[i] * b[i] for i < n with eight independent accumulators: the products pipeline
// and pair up in vector registers. The order of the additions is fixed (the same result
// on every call for the same inputs); for doubles widened from floats the products are
// exact and only that order differs from a single running sum, by a few units in the
// last place. Any thread; no allocation.
#pragma once

namespace DISTRHO {

template <typename T>
inline T dotProduct(const T* a, const T* b, int n) noexcept
{
    T s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
        s4 += a[i + 4] * b[i + 4];
        s5 += a[i + 5] * b[i + 5];
        s6 += a[i + 6] * b[i + 6];
        s7 += a[i + 7] * b[i + 7];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

} // namespace DISTRHO
