/*
 * Supplies the numeric routines the analysis steps share: order statistics, energy averages and
 * rate reduction. Routines that take raw samples read each one through finiteOrZero, so a NaN or
 * infinity counts as silence instead of spoiling a sum. Positions are fractional sample indices,
 * except in BlockPowers::around, which takes seconds. BlockPowers fills its table once through
 * meanSquare; later queries average table entries without touching the signal.
 */
#include "dsp/transcriber/Shared.hpp"

#include <algorithm>
#include <cstdint>

namespace DISTRHO {
namespace transcriber {

float median(std::vector<float>& v)
{
    if (v.empty())
        return 0.0f;
    const size_t mid = v.size() / 2;
    // Only the element at `mid` needs its sorted place, so a full sort is avoided; four values
    // give index 2, the third smallest.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    return v[mid];
}

float percentile(std::vector<float>& v, double q)
{
    if (v.empty())
        return 0.0f;
    // q = 1 would index one past the end, hence the min. Ten values at q = 0.25 give 2.5, so index
    // 2.
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

double meanSquare(const float* x, size_t n, double a, double b)
{
    // Rounds outwards to whole samples: 2.3 to 4.1 covers samples 2, 3 and 4. Negatives are
    // clamped before the cast, which is undefined for them.
    const size_t i0 = static_cast<size_t>(std::max(0.0, std::floor(a)));
    const size_t i1 = std::min(n, static_cast<size_t>(std::max(0.0, std::ceil(b))));
    if (i1 <= i0)
        return 0.0;
    double s = 0.0;
    for (size_t i = i0; i < i1; ++i) {
        const double v = finiteOrZero(x[i]);
        s += v * v;
    }
    return s / static_cast<double>(i1 - i0);
}

std::vector<float> decimate(const float* x, size_t n, int factor)
{
    // `factor` must be at least 1. A remainder is dropped: 10 samples by 3 give 3.
    std::vector<float> out(n / static_cast<size_t>(factor));
    if (factor == 1) {
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = finiteOrZero(x[i]);
        return out;
    }
    const int half = 8 * factor;
    // Below the new Nyquist limit of 0.5 / factor, leaving room for the filter's roll-off: 0.105
    // against 0.125 for factor 4.
    const double cutoff = 0.42 / factor; // cycles per input sample
    std::vector<float> taps(static_cast<size_t>(2 * half + 1));
    double sum = 0.0;
    for (int k = -half; k <= half; ++k) {
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * k) / (kPi * k);
        const double phase = static_cast<double>(k + half) / (2.0 * half);
        const double blackman = 0.42 - 0.5 * std::cos(2.0 * kPi * phase) + 0.08 * std::cos(4.0 * kPi * phase);
        taps[static_cast<size_t>(k + half)] = static_cast<float>(sinc * blackman);
        sum += sinc * blackman;
    }
    // Unit tap sum keeps a constant signal at its level.
    for (float& t : taps)
        t = static_cast<float>(t / sum);
    for (size_t j = 0; j < out.size(); ++j) {
        const long centre = static_cast<long>(j) * factor;
        float acc = 0.0f;
        // Where the whole filter fits, no per-sample bounds test is needed; near the ends, missing
        // samples count as zero.
        if (centre - half >= 0 && centre + half < static_cast<long>(n)) {
            const float* p = x + centre - half;
            for (int k = 0; k <= 2 * half; ++k)
                acc += taps[static_cast<size_t>(k)] * finiteOrZero(p[k]);
        } else {
            for (int k = -half; k <= half; ++k) {
                const long i = centre + k;
                if (i >= 0 && i < static_cast<long>(n))
                    acc += taps[static_cast<size_t>(k + half)] * finiteOrZero(x[i]);
            }
        }
        out[j] = acc;
    }
    return out;
}

Envelope envelopeOver(const float* x, size_t n, double a, double b, double width, double step)
{
    Envelope e;
    e.first = a;
    e.step = step;
    if (b <= a)
        return e;
    const size_t lo = static_cast<size_t>(std::max(0.0, std::floor(a - width)));
    const size_t hi = std::min(n, static_cast<size_t>(std::max(0.0, std::ceil(b + width))) + 1);
    // Running sums of squares make each window's total one subtraction, whatever its width.
    std::vector<double> prefix(hi - lo + 1, 0.0);
    for (size_t i = lo; i < hi; ++i) {
        const double v = finiteOrZero(x[i]);
        prefix[i - lo + 1] = prefix[i - lo] + v * v;
    }
    const size_t count = static_cast<size_t>((b - a) / step) + 1;
    e.values.resize(count);
    for (size_t k = 0; k < count; ++k) {
        const double t = a + step * static_cast<double>(k);
        // Width 5 at t = 10 covers samples 7 to 11. Clamped windows divide by the samples they
        // still hold.
        double s0 = std::floor(t - 0.5 * width), s1 = s0 + std::max(1.0, std::round(width));
        s0 = std::min(std::max(s0, static_cast<double>(lo)), static_cast<double>(hi));
        s1 = std::min(std::max(s1, static_cast<double>(lo)), static_cast<double>(hi));
        const size_t i0 = static_cast<size_t>(s0) - lo, i1 = static_cast<size_t>(s1) - lo;
        e.values[k] = i1 > i0 ? static_cast<float>((prefix[i1] - prefix[i0]) / static_cast<double>(i1 - i0)) : 0.0f;
    }
    return e;
}

BlockPowers::BlockPowers(const float* x, size_t n, double rate)
{
    const size_t blockLength = std::max<size_t>(1, static_cast<size_t>(std::lround(rate / 1000.0)));
    // Rounds up so a partial last block is kept; meanSquare divides it by its real length.
    power_.assign((n + blockLength - 1) / blockLength, 0.0f);
    for (size_t b = 0; b < power_.size(); ++b)
        power_[b] = static_cast<float>(meanSquare(x, n, static_cast<double>(b * blockLength), static_cast<double>((b + 1) * blockLength)));
}

float BlockPowers::around(double seconds, double halfWidth) const
{
    // Block indices are milliseconds: 0.0105 s ± 0.002 s averages blocks 8 to 12.
    const long b0 = std::max(0L, static_cast<long>(std::floor((seconds - halfWidth) * 1000.0)));
    const long b1 = std::min(static_cast<long>(power_.size()), static_cast<long>(std::ceil((seconds + halfWidth) * 1000.0)));
    double s = 0.0;
    for (long b = b0; b < b1; ++b)
        s += power_[static_cast<size_t>(b)];
    return b1 > b0 ? static_cast<float>(s / static_cast<double>(b1 - b0)) : 0.0f;
}

} // namespace transcriber
} // namespace DISTRHO
