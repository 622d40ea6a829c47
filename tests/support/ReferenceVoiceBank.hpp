// Reference model of the synthesizer voices: every envelope, oscillator and filter
// written out literally with std::sin, std::exp and std::tanh, one voice after the
// other in slot order. Slow (tens of nanoseconds per voice and sample); kept only to
// check VoiceBank, which evaluates the same sound with vectorised polynomials and
// recurrences, and to measure the gain in the benchmark.
#pragma once

#include "dsp/VoiceBank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tindra_test {

// Evaluates up to kVoiceCount voices straight from their formulas and adds them into one mono
// sample per call. startVoice fills a slot; releaseVoices, chokeHats and releaseAll only mark
// voices, and the fade, the freeing of slots and the advance of phase and age happen in
// renderSamplePrecise. The noise generator is shared by the voices and keeps its state between
// notes, so the output depends on which slots are active and on the order they are visited.
class ReferenceVoiceBank {
public:
    explicit ReferenceVoiceBank(double sampleRate = 48000.0) : sampleRate_(sampleRate)
    {
        for (auto& v : voices_)
            v = DISTRHO::SynthVoice{};
    }

    // Sounding voices carry on at the same pitch, since phase is kept in cycles and age in
    // seconds.
    void setSampleRate(double sampleRate) { sampleRate_ = sampleRate; }

    void startVoice(int part, int note, int velocity, int sound, int kit)
    {
        // Choked hats stay active while they fade, so their slots are not free for the new hit.
        // Choking comes first, or the new voice would be released along with them.
        if (part == 3 && (note == 42 || note == 46))
            chokeHats();

        int slot = -1;
        for (int i = 0; i < DISTRHO::kVoiceCount && slot < 0; ++i)
            if (!voices_[i].active)
                slot = i;
        // With every slot busy the oldest voice is cut off and replaced, whether or not it is
        // releasing. Equal ages go to the lowest slot.
        if (slot < 0) {
            slot = 0;
            for (int i = 1; i < DISTRHO::kVoiceCount; ++i)
                if (voices_[i].age > voices_[slot].age)
                    slot = i;
        }

        DISTRHO::SynthVoice& v = voices_[slot];
        v.active = true;
        v.releasing = false;
        v.part = part;
        v.note = note;
        v.sound = sound;
        v.kit = kit;
        v.phase = v.phase2 = v.age = v.noiseLowpass = 0.0;
        v.frequency = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        // Velocity 0 counts as 1 and gives 1/127, about 0.008, still above the 0.0001 at which
        // rendering frees a voice.
        v.amplitude = std::min(std::max(velocity, 1), 127) / 127.0;
    }

    void releaseVoices(int part, int note)
    {
        for (auto& v : voices_)
            if (v.active && v.part == part && v.note == note)
                v.releasing = true;
    }

    void chokeHats()
    {
        for (auto& v : voices_)
            if (v.active && v.part == 3 && (v.note == 42 || v.note == 46))
                v.releasing = true;
    }

    void releaseAll()
    {
        // Idle slots are marked too, without effect: rendering skips them and startVoice clears
        // the flag.
        for (auto& v : voices_)
            v.releasing = true;
    }

    void cutAll()
    {
        // Silences at once, with no fade. The noise state is left where it was.
        for (auto& v : voices_)
            v.active = false;
    }

    // The sum of all active voices in double precision; advances them one sample.
    double renderSamplePrecise(const float partGains[4])
    {
        const double sr = sampleRate_;
        const double twoPi = 2.0 * kPi;
        double sum = 0.0;

        for (auto& v : voices_) {
            if (!v.active)
                continue;
            const double t = v.age;
            const double p = v.phase;
            const double F = v.frequency;
            double E = 0.0, W = 0.0, f = F, releaseTime = 0.035;

            if (v.part == 0 || v.part == 1) {
                const int sound = (v.sound == 0 || v.sound == 1 || v.sound == 2) ? v.sound : 3;
                static constexpr double A[4] = {0.003, 0.003, 0.06, 0.003};
                static constexpr double R[4] = {3.2, 1.3, 0.18, 0.18};
                static constexpr double L[4] = {0.3, 0.19, 0.12, 0.25};
                static constexpr double rel[4] = {0.035, 0.035, 0.18, 0.035};
                static constexpr int k[4] = {2, 3, 4, 6};
                static constexpr double h[4] = {1.0, 1.0 / 4.0, 1.0 / 9.0, 1.0 / 16.0};
                releaseTime = rel[sound];

                W = std::sin(twoPi * p);
                // An offset in cycles, not radians, because it is added inside the factor twoPi.
                // It swings by up to a quarter cycle at the start and fades with exp(-5t).
                const double m = sound == 0 ? 0.25 * std::sin(twoPi * p) * std::exp(-5.0 * t) : 0.0;
                // Partials at or above 0.43 of the sample rate are left out to avoid aliasing. At
                // 48 kHz the limit is 20640 Hz: for note 108 (4186 Hz) multiples 2, 3 and 4 stay
                // and 6, at 25116 Hz, is dropped.
                for (int j = 0; j < 4; ++j)
                    if (0.43 * sr > k[j] * F)
                        W += L[sound] * h[j] * std::sin(twoPi * (k[j] * p + m));
                // phase2 runs 1.003 times as fast as phase, so at 440 Hz the two beat about 1.3
                // times a second.
                if (sound == 2)
                    W = 0.7 * W + 0.3 * std::sin(twoPi * v.phase2);
                W *= v.part == 0 ? 0.25 : 0.14;
                E = std::min(t / A[sound], 1.0) * std::exp(-R[sound] * t);
            } else if (v.part == 2) {
                releaseTime = 0.07;
                E = std::exp(-0.8 * t) * (1.0 - std::exp(-600.0 * t));
                W = 0.4 * std::tanh(1.5 * (std::sin(twoPi * p) + 0.16 * std::sin(4.0 * kPi * p)
                                           + 0.06 * std::sin(6.0 * kPi * p)));
            } else {
                releaseTime = v.sound == 2 ? 0.18 : 0.035;
                // Each active drum voice draws one value per sample, even for note 56, which uses
                // none. Skipping a draw would shift the noise of every later voice and sample. The
                // state starts nonzero and xorshift then never reaches zero.
                uint32_t x = noiseState_;
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                noiseState_ = x;
                const double n = noiseState_ * (1.0 / 2147483648.0) - 1.0;
                // One-pole low-pass at 2200 Hz, with a coefficient of about 0.25 at 48 kHz.
                // Subtracting it from the noise leaves the high-passed part in b.
                v.noiseLowpass += (n - v.noiseLowpass) * (1.0 - std::exp(-twoPi * 2200.0 / sr));
                const double b = n - v.noiseLowpass;
                const int K = (v.kit == 1 || v.kit == 2) ? v.kit : 0;

                switch (v.note) {
                case 36:
                    E = std::exp(-(K == 1 ? 15.0 : 9.0) * t);
                    // The pitch falls from 155 Hz to 55 Hz for kits 0 and 1, and from 148 Hz to 48
                    // Hz for kit 2.
                    f = 100.0 * std::exp(-45.0 * t) + (K == 2 ? 48.0 : 55.0);
                    W = 0.72 * std::sin(twoPi * p) + 0.1 * n * std::exp(-500.0 * t);
                    break;
                case 37:
                    E = std::exp(-110.0 * t);
                    f = 1700.0;
                    W = 0.23 * b + 0.4 * std::sin(twoPi * p);
                    break;
                case 38:
                    E = std::exp(-(K == 1 ? 24.0 : 15.0) * t);
                    f = 180.0;
                    W = 0.65 * b + 0.28 * std::exp(-30.0 * t) * std::sin(twoPi * p);
                    break;
                case 39: {
                    const double d = K == 1 ? 25.0 : 14.0;
                    // Three short bursts start at 0, 12 and 25 ms, then a half-level tail at 28
                    // ms. A burst has dropped to about 0.08 when the second begins, so the hits
                    // stay distinct.
                    E = std::exp(-210.0 * t);
                    if (t >= 0.012)
                        E += std::exp(-210.0 * (t - 0.012));
                    if (t >= 0.025)
                        E += std::exp(-210.0 * (t - 0.025));
                    if (t >= 0.028)
                        E += 0.5 * std::exp(-d * (t - 0.028));
                    f = 1000.0;
                    W = 0.36 * b;
                    break;
                }
                case 45:
                    E = std::exp(-12.0 * t);
                    f = 65.0 * std::exp(-25.0 * t) + 110.0;
                    W = 0.55 * std::sin(twoPi * p) + 0.05 * n;
                    break;
                case 46:
                    E = std::exp(-7.0 * t);
                    f = 6000.0;
                    W = 0.34 * b;
                    break;
                case 56:
                    E = std::exp(-18.0 * t);
                    f = 540.0;
                    // p wraps at 1, so the second square restarts with each cycle of the first:
                    // high up to p = 0.338, low up to 0.676, then high again.
                    W = (std::sin(twoPi * p) >= 0.0 ? 0.22 : -0.22)
                        + (std::sin(twoPi * 1.48 * p) >= 0.0 ? 0.16 : -0.16);
                    break;
                case 70:
                    E = std::exp(-28.0 * t);
                    f = 6000.0;
                    W = 0.22 * b;
                    break;
                default:
                    // Note 42 lands here, as does any drum note without a case of its own.
                    E = std::exp(-(K == 2 ? 30.0 : 65.0) * t);
                    f = 6000.0;
                    W = 0.34 * b;
                    break;
                }
            }

            // The amplitude itself shrinks by a factor e per releaseTime. From 1.0 it takes about
            // 9.2 of them to reach 0.0001, or 0.32 s at 0.035.
            if (v.releasing)
                v.amplitude *= std::exp(-1.0 / (sr * releaseTime));
            // The envelope test waits for 0.1 s because the attacks of parts 0 to 2 start at E =
            // 0, which would end a voice on its first sample. A voice freed here still adds this
            // sample below.
            if (v.amplitude < 0.0001 || (t > 0.1 && E < 0.00005) || (v.part == 3 && t > 1.5))
                v.active = false;
            sum += E * W * v.amplitude * partGains[v.part];

            // Adding f / sr each sample keeps the phase continuous while f sweeps. Wrapping to
            // 0..1 preserves precision in long notes.
            v.phase += f / sr;
            v.phase -= std::floor(v.phase);
            v.phase2 += 1.003 * f / sr;
            v.phase2 -= std::floor(v.phase2);
            v.age += 1.0 / sr;
        }
        return sum;
    }

    float renderSample(const float partGains[4]) { return static_cast<float>(renderSamplePrecise(partGains)); }

    int activeCount() const
    {
        int n = 0;
        for (const auto& v : voices_)
            n += v.active ? 1 : 0;
        return n;
    }

    // Returns a copy; slot must lie in 0..kVoiceCount - 1, as it is not checked.
    DISTRHO::SynthVoice voice(int slot) const { return voices_[slot]; }
    uint32_t noiseState() const { return noiseState_; }
    double sampleRate() const { return sampleRate_; }

private:
    static constexpr double kPi = 3.14159265358979323846;

    std::array<DISTRHO::SynthVoice, DISTRHO::kVoiceCount> voices_;
    double sampleRate_;
    uint32_t noiseState_ = 0x87654321u;
};

} // namespace tindra_test
