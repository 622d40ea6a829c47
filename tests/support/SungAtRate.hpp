// Sung notes as a microphone delivers them at any host rate, low ones included.
#pragma once

#include "Performance.hpp"

#include <cmath>
#include <vector>

namespace tindra_test {

// `seconds` of the notes of sing() at `rate`. sing() gives the voice harmonics up to 5 kHz
// whatever the rate; below 10 kHz they would fold back under the Nyquist frequency as
// tones no voice has, so there the notes are sung at twice the rate, low-passed (windowed
// sinc, Blackman, cut at 0.45 of the host rate) and every other sample is kept.
inline std::vector<float> sungAt(double rate, const std::vector<SungNote>& notes, float amplitude, double seconds)
{
    const size_t frames = static_cast<size_t>(seconds * rate);
    if (rate >= 10000.0) {
        std::vector<float> out(frames, 0.0f);
        sing(out, rate, notes, amplitude);
        return out;
    }
    std::vector<float> twice(2 * frames, 0.0f);
    sing(twice, 2.0 * rate, notes, amplitude);
    constexpr int kHalf = 64;
    const double cutoff = 0.45 / 2.0; // cycles per sample of the doubled rate
    std::vector<double> taps(2 * kHalf + 1);
    double sum = 0.0;
    for (int k = -kHalf; k <= kHalf; ++k) {
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * k) / (M_PI * k);
        const double blackman = 0.42 + 0.5 * std::cos(M_PI * k / kHalf) + 0.08 * std::cos(2.0 * M_PI * k / kHalf);
        taps[static_cast<size_t>(k + kHalf)] = sinc * blackman;
        sum += sinc * blackman;
    }
    std::vector<float> out(frames, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        double acc = 0.0;
        for (int k = -kHalf; k <= kHalf; ++k) {
            const long j = 2 * static_cast<long>(i) + k;
            if (j >= 0 && j < static_cast<long>(twice.size()))
                acc += taps[static_cast<size_t>(k + kHalf)] * twice[static_cast<size_t>(j)];
        }
        out[i] = static_cast<float>(acc / sum);
    }
    return out;
}

} // namespace tindra_test
