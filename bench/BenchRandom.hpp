// Reproducible random numbers for the benchmarks' generated material (splitmix64): the
// same seed gives the same corpus on every platform, unlike the standard distributions.
// Plain value type; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tindra_bench {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int integer(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    bool chance(double p) { return uniform() < p; }
    double white() { return 2.0 * uniform() - 1.0; }
    // Box-Muller from two uniforms.
    double gauss()
    {
        const double u = std::max(uniform(), 1e-12), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.14159265358979323846 * v);
    }

private:
    uint64_t state_;
};

} // namespace tindra_bench
