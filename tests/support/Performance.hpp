// Sung and beat-boxed test material with known truth: voice-like notes (a band-limited
// sawtooth with light vibrato, attacks and releases, legato glides between notes), breath
// noise, mains hum, and beat-box hits (kick, snare, closed hi-hat). Deterministic: the
// same arguments give the same samples on every platform.
#pragma once

#include "Signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tindra_test {

struct SungNote {
    double start, end; // seconds; a legato note starts where the glide into it starts
    int pitch;
    bool legato;       // reached by a 30 ms glide from the note before
};

// Voice-like notes into `out` (mono, `rate`): a sawtooth band-limited to 5 kHz with
// harmonic amplitudes 1/k, 15 cent vibrato at 5.5 Hz, raised-cosine attacks of `attack`
// seconds (10 ms unless told) and 25 ms releases, and `secondHarmonic` extra gain on
// harmonic 2 (1 keeps the 1/k slope). Amplitude is the peak of the fundamental.
inline void sing(std::vector<float>& out, double rate, const std::vector<SungNote>& notes, float amplitude,
                 double secondHarmonic = 1.0, double attack = 0.01)
{
    const double glide = 0.03, release = 0.025;
    for (size_t n = 0; n < notes.size(); ++n) {
        if (notes[n].legato)
            continue; // drawn with the phrase that leads into it
        size_t last = n;
        while (last + 1 < notes.size() && notes[last + 1].legato)
            ++last;
        const double from = notes[n].start, to = notes[last].end;
        double phase = 0.0;
        for (size_t i = static_cast<size_t>(from * rate); i < std::min(out.size(), static_cast<size_t>((to + release) * rate)); ++i) {
            const double t = static_cast<double>(i) / rate;
            double pitch = notes[n].pitch;
            for (size_t k = n + 1; k <= last; ++k)
                if (t >= notes[k].start) {
                    const double g = std::min(1.0, (t - notes[k].start) / glide);
                    pitch = notes[k - 1].pitch + (notes[k].pitch - notes[k - 1].pitch) * (0.5 - 0.5 * std::cos(M_PI * g));
                }
            const double f0 = midiToHz(pitch + 0.15 * std::sin(2.0 * M_PI * 5.5 * (t - from)));
            phase += f0 / rate;
            double v = 0.0;
            for (int h = 1; h * f0 < 5000.0; ++h)
                v += (h == 2 ? secondHarmonic : 1.0) * std::sin(2.0 * M_PI * h * phase) / h;
            double env = 1.0;
            if (t - from < attack)
                env = 0.5 - 0.5 * std::cos(M_PI * (t - from) / attack);
            else if (t > to)
                env = 0.5 + 0.5 * std::cos(M_PI * std::min(1.0, (t - to) / release));
            out[i] += static_cast<float>(amplitude * env * v);
        }
    }
}

// Band-limited noise (two one-pole high-passes and low-passes) of the given RMS added to
// [from, to) seconds, with a raised-cosine swell over `swell` seconds at both ends.
inline void addNoise(std::vector<float>& out, double rate, double from, double to, double lowHz, double highHz, float rms,
                     double swell = 0.0, uint32_t seed = 7)
{
    Noise noise(seed);
    const double a = 1.0 - std::exp(-2.0 * M_PI * highHz / rate), b = 1.0 - std::exp(-2.0 * M_PI * lowHz / rate);
    double lp1 = 0.0, lp2 = 0.0, hp1 = 0.0, hp2 = 0.0;
    std::vector<double> v;
    for (size_t i = static_cast<size_t>(from * rate); i < std::min(out.size(), static_cast<size_t>(to * rate)); ++i) {
        lp1 += (noise.next() - lp1) * a;
        lp2 += (lp1 - lp2) * a;
        hp1 += (lp2 - hp1) * b;
        const double h1 = lp2 - hp1;
        hp2 += (h1 - hp2) * b;
        v.push_back(h1 - hp2);
    }
    double energy = 0.0;
    for (double s : v)
        energy += s * s;
    const double scale = rms / std::sqrt(std::max(energy / std::max<size_t>(v.size(), 1), 1e-30));
    const size_t first = static_cast<size_t>(from * rate);
    for (size_t k = 0; k < v.size(); ++k) {
        const double t = static_cast<double>(k) / rate, left = (to - from) - t;
        double env = 1.0;
        if (swell > 0.0)
            env = std::min({1.0, 0.5 - 0.5 * std::cos(M_PI * std::min(1.0, t / swell)), 0.5 - 0.5 * std::cos(M_PI * std::min(1.0, left / swell))});
        out[first + k] += static_cast<float>(v[k] * scale * env);
    }
}

// Mains hum: six harmonics of `mains` Hz with falling levels, RMS `rms`, over the whole buffer.
inline void addHum(std::vector<float>& out, double rate, double mains, float rms)
{
    const double gains[6] = {1.0, 0.5, 0.35, 0.2, 0.12, 0.08};
    double energy = 0.0;
    for (double g : gains)
        energy += 0.5 * g * g;
    for (size_t i = 0; i < out.size(); ++i) {
        double v = 0.0;
        for (int k = 0; k < 6; ++k)
            v += gains[k] * std::sin(2.0 * M_PI * mains * (k + 1) * static_cast<double>(i) / rate + k);
        out[i] += static_cast<float>(rms * v / std::sqrt(energy));
    }
}

// Adds the drawn hit `s` at `at` seconds, scaled so that its first 20 ms have RMS `rms`.
inline void addScaledHit(std::vector<float>& out, double rate, const std::vector<double>& s, double at, float rms)
{
    double energy = 0.0;
    const size_t head = std::min(s.size(), static_cast<size_t>(0.02 * rate));
    for (size_t i = 0; i < head; ++i)
        energy += s[i] * s[i];
    const double scale = rms / std::sqrt(energy / static_cast<double>(head));
    const size_t first = static_cast<size_t>(at * rate);
    for (size_t i = 0; i < s.size() && first + i < out.size(); ++i)
        out[first + i] += static_cast<float>(s[i] * scale);
}

enum class Hit { Kick, Snare, Hat };

// One beat-box hit at `at` seconds whose first 20 ms have RMS `rms`: a kick is a lip click
// (noise to `clickHz`, 3 ms) into a low thump falling from 130 to 55 Hz (45 ms); a snare a
// burst of noise from 1 to 6 kHz (40 ms) with a 180 Hz body; a hi-hat noise above 6 kHz
// (12 ms).
inline void addHit(std::vector<float>& out, double rate, Hit kind, double at, float rms, float click = 0.4f,
                   double clickHz = 2500.0, uint32_t seed = 11)
{
    const size_t length = static_cast<size_t>(0.4 * rate);
    std::vector<double> s(length, 0.0);
    std::vector<float> noise(length, 0.0f);
    auto band = [&](double lowHz, double highHz) {
        std::fill(noise.begin(), noise.end(), 0.0f);
        addNoise(noise, rate, 0.0, 0.4, lowHz, highHz, 1.0f, 0.0, seed);
    };
    double phase = 0.0;
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double rise = 1.0 - std::exp(-t / 0.0007);
        if (kind == Hit::Kick) {
            phase += (55.0 + 75.0 * std::exp(-t / 0.015)) / rate;
            s[i] = std::sin(2.0 * M_PI * phase) * std::exp(-t / 0.045) * rise;
        } else if (kind == Hit::Snare) {
            phase += 180.0 / rate;
            s[i] = 0.4 * std::sin(2.0 * M_PI * phase) * std::exp(-t / 0.02) * rise;
        }
    }
    if (kind == Hit::Kick)
        band(100.0, clickHz);
    else if (kind == Hit::Snare)
        band(1000.0, 6000.0);
    else
        band(6000.0, 16000.0);
    const double tau = kind == Hit::Kick ? 0.003 : kind == Hit::Snare ? 0.04 : 0.012;
    const double gain = kind == Hit::Kick ? click : 1.0;
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        s[i] += gain * noise[i] * std::exp(-t / tau) * (1.0 - std::exp(-t / 0.0005));
    }
    addScaledHit(out, rate, s, at, rms);
}

} // namespace tindra_test
