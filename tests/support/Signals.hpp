// Deterministic test signals: voice-like tones and beat-box-like bursts.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tindra_test {

inline std::vector<float> sine(double frequency, float amplitude, double sampleRate, size_t frames, double phase = 0.0)
{
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(phase + 2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate));
    return out;
}

inline double midiToHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Amplitude of the component at `frequency` in a Hann-windowed block of n samples
// (a single-bin DFT): a sine of amplitude A at that frequency reads about A.
template <typename Sample>
double toneAmplitude(const Sample* x, size_t n, double frequency, double sampleRate)
{
    const double w = 2.0 * M_PI * frequency / sampleRate;
    double re = 0.0, im = 0.0, windowSum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        re += static_cast<double>(x[i]) * hann * std::cos(w * static_cast<double>(i));
        im -= static_cast<double>(x[i]) * hann * std::sin(w * static_cast<double>(i));
        windowSum += hann;
    }
    return 2.0 * std::hypot(re, im) / windowSum;
}

// xorshift white noise in -1..1, reproducible.
class Noise {
public:
    explicit Noise(uint32_t seed = 12345) : state_(seed) {}
    float next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(state_ * (1.0 / 2147483648.0) - 1.0);
    }

private:
    uint32_t state_;
};

enum class Burst { Hiss, Thump, Snap };

// One beat-box-like burst of `frames` samples followed by nothing: hiss is white noise
// differentiated twice (energy far above 3 kHz), thump a decaying 60 Hz sine, snap a
// decaying 1 kHz tone (neither band dominates).
inline std::vector<float> burst(Burst kind, float amplitude, double sampleRate, size_t frames, uint32_t seed = 99)
{
    std::vector<float> out(frames);
    Noise noise(seed);
    float prev1 = 0.0f, prev2 = 0.0f;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const float env = static_cast<float>(std::exp(-t * 12.0));
        float v = 0.0f;
        switch (kind) {
        case Burst::Hiss: {
            const float n = noise.next();
            v = 0.25f * (n - 2.0f * prev1 + prev2);
            prev2 = prev1;
            prev1 = n;
            break;
        }
        case Burst::Thump:
            v = static_cast<float>(std::sin(2.0 * M_PI * 60.0 * t));
            break;
        case Burst::Snap:
            v = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * t));
            break;
        }
        out[i] = amplitude * env * v;
    }
    return out;
}

// A room: four parallel combs (decay time about `seconds`) and two all-passes, mixed in at
// `wet` over the dry signal.
inline void addRoom(std::vector<float>& audio, double rate, double seconds, float wet)
{
    const double combMs[] = {29.7, 37.1, 41.1, 43.7};
    std::vector<float> out(audio.size(), 0.0f);
    for (double ms : combMs) {
        const size_t d = static_cast<size_t>(ms * rate / 1000.0);
        const float g = static_cast<float>(std::pow(10.0, -3.0 * ms / 1000.0 / seconds));
        std::vector<float> y(audio.size(), 0.0f);
        for (size_t i = 0; i < audio.size(); ++i) {
            y[i] = audio[i] + (i >= d ? g * y[i - d] : 0.0f);
            out[i] += 0.25f * y[i];
        }
    }
    for (double ms : {5.0, 1.7}) {
        const size_t d = static_cast<size_t>(ms * rate / 1000.0);
        std::vector<float> y(out.size(), 0.0f);
        for (size_t i = 0; i < out.size(); ++i)
            y[i] = -0.7f * out[i] + (i >= d ? out[i - d] + 0.7f * y[i - d] : 0.0f);
        out = y;
    }
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] += wet * out[i];
}

} // namespace tindra_test
