// What every part of the take transcription uses: numbers of the recording read safely,
// medians and percentiles, mean squares and moving power envelopes, the decimation to the
// pitch analysis rate, the 1 ms powers of a signal.
//
// Threads: plain functions of their arguments; any thread. Those returning or filling a
// vector allocate; none blocks except on memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace DISTRHO {
namespace transcriber {

constexpr double kPi = 3.14159265358979323846;

// A recording's sample, 0 when it is not finite.
inline float finiteOrZero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

inline double powerOfDb(double db) noexcept { return std::pow(10.0, db / 10.0); }

inline double hzOfPitch(double pitch) { return 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0); }

// The middle value (the upper one of an even count); reorders `v`. 0 when empty.
float median(std::vector<float>& v);

// The value at share `q` (0..1) of the sorted values; reorders `v`. 0 when empty.
float percentile(std::vector<float>& v, double q);

// Mean square of samples [a, b), clamped to the recording.
double meanSquare(const float* x, size_t n, double a, double b);

// Low-pass (windowed sinc, Blackman) and keep every factor-th sample. Allocates.
std::vector<float> decimate(const float* x, size_t n, int factor);

// Centred moving mean of x^2 over `width` samples, for t = a, a + step, ...  < b.
struct Envelope {
    double first = 0.0; // sample of values[0]
    double step = 1.0;
    std::vector<float> values;
    double timeOf(size_t i) const { return first + step * static_cast<double>(i); }
};

// The envelope of x between samples a and b. Allocates.
Envelope envelopeOver(const float* x, size_t n, double a, double b, double width, double step);

// Mean squares of a signal in 1 ms blocks, and the mean of those around a moment: the
// level of a pitch frame (the gate) and of a held note.
class BlockPowers {
public:
    // Allocates. `x` holds `n` samples at `rate`.
    BlockPowers(const float* x, size_t n, double rate);

    // The mean of the blocks from `seconds - halfWidth` to `seconds + halfWidth`.
    float around(double seconds, double halfWidth) const;

    const std::vector<float>& blocks() const { return power_; }

private:
    std::vector<float> power_;
};

} // namespace transcriber
} // namespace DISTRHO
