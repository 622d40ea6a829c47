// What lands in the pattern against what was performed, live (before) and with the
// precise transcription (after).
//
// Generates its own material with known truth (seeded, the same on every platform):
//  - sung melodies: a band-limited glottal-like source through vowel formants (adult
//    male formants below 260 Hz, female ones above), phrases of notes from silence joined
//    by legato changes with 20 to 40 ms portamento, light vibrato and pitch jitter, in four
//    registers from 65 to 800 Hz and four conditions: clean, breath noise at 20 dB and
//    at 10 dB SNR, room reverb;
//  - beat-box: kicks ("b", "p", "bm"), snares ("k", "pf", "psh") and hi-hats ("t", "ts",
//    "tss") on 8th or 16th grids at 80 to 140 BPM, levels over 20 dB, some hits 20 dB
//    under the hit just before them, human timing; clean, with breath (steady noise and
//    inhalations between hits) and in a room;
//  - material that must give nothing: breath noise with inhalations, 50 Hz and 60 Hz
//    mains hum; and a sung bass around 100 Hz over each hum, which must still be found.
// Every take is recorded through the real plug-in class (DPF's PluginExporter, as a host
// drives it) with quantize 0 and the chromatic scale, once with `precise` 0 and once
// with 1.
//
// Prints, before -> after: notes sung and recorded, precision, recall and F (a recorded
// note matches a sung one of the same pitch starting within 50 ms), the onset |error|
// median and 90th percentile and the end |error| median of matched notes; hits performed
// and recorded, precision, recall and F (within 50 ms), the share found of hits 20 dB
// under the one before (all of them, and those that stand clear), the share of each class given its own drum, the hit onset |error|
// median; notes and hits on the material that must give none; and the CPU time of
// transcribing the longest loop (32 beats at 50 BPM).
//
// Usage: onset_timing [--takes N] [--seed S] [--check] [--dump] [--fast]
//   --takes N  takes per register and condition (default 4); beat-box takes per condition
//              are 2 N
//   --seed S   the generator's seed; the default is held out from the tuning seeds (1-3)
//   --check    exit with status 1 unless the precise targets are met: note F >= 92 over
//              all and >= 80 in every condition, onset |error| median <= 5 ms and p90 <=
//              15 ms, end |error| median <= 20 ms, hit F >= 96 in every condition, quiet
//              hits after loud ones that stand clear of everything else sounding in
//              their first 10 ms found >= 90 %, every class >= 95 %, nothing on noise
//              and hum, the bass over hum found (F >= 80), the longest loop transcribed in
//              at most 1 s of CPU time; and the live timing (onset |error| median <= 10 ms,
//              p90 <= 25 ms over clean, breath 20 dB and reverb) holds
//   --dump     one line per missed, extra or matched note and hit
//   --fast     also records every live sung take with `fast` 1 and prints, after the sung
//              notes, note F, onset |error| median and p90 and end |error| median of the
//              live takes with fast 0 > fast 1 on the same material (nothing else changes:
//              --check still judges the takes with fast 0)
#include "BenchRandom.hpp"
#include "DistrhoPluginInternal.hpp"
#include "dsp/TakeTranscriber.hpp"
#include "plugin/TindraPlugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTempo = 120.0;
constexpr int kBars = 8;
constexpr double kTakeSeconds = kBars * 4 * 60.0 / kTempo; // 16 s
constexpr uint32_t kBlock = 256;
constexpr double kMatchSeconds = 0.05;

using tindra_bench::Random;

// ---------------------------------------------------------------------------------------
// Sung material

struct Register {
    const char* name;
    int lowNote, highNote; // MIDI notes sung, inclusive
    bool female;
};
// 65..131 Hz, 131..262 Hz, 262..523 Hz, 523..784 Hz.
const Register kRegisters[] = {{"65-130 Hz", 36, 48, false},
                               {"130-260 Hz", 48, 60, false},
                               {"260-520 Hz", 60, 72, true},
                               {"520-800 Hz", 72, 79, true}};
const Register kBassOverHum = {"bass 100 Hz", 41, 46, false};
constexpr int kConditionCount = 4;
const char* const kConditions[kConditionCount] = {"clean", "breath 20 dB", "breath 10 dB", "reverb"};

struct Vowel {
    double f[3], bw[3], gain[3];
};
// Formant frequencies, bandwidths and relative gains of five vowels.
const Vowel kMaleVowels[] = {
    {{800, 1150, 2900}, {80, 90, 120}, {1.0, 0.5, 0.12}},  // a
    {{400, 1600, 2700}, {60, 80, 120}, {1.0, 0.35, 0.12}}, // e
    {{300, 2200, 3000}, {50, 90, 120}, {1.0, 0.2, 0.1}},   // i
    {{450, 800, 2830}, {70, 80, 100}, {1.0, 0.6, 0.05}},   // o
    {{325, 700, 2530}, {50, 60, 170}, {1.0, 0.3, 0.03}},   // u
};
const Vowel kFemaleVowels[] = {
    {{850, 1220, 2810}, {90, 100, 130}, {1.0, 0.5, 0.12}}, // a
    {{610, 2330, 2990}, {70, 90, 130}, {1.0, 0.3, 0.1}},   // e
    {{310, 2790, 3310}, {60, 100, 130}, {1.0, 0.15, 0.1}}, // i
    {{590, 920, 2710}, {80, 90, 110}, {1.0, 0.6, 0.05}},   // o
    {{370, 950, 2670}, {60, 70, 170}, {1.0, 0.3, 0.03}},   // u
};

struct SungNote {
    double onset; // s from the take start: attack start, or the start of the glide into it
    double end;   // s: the voice fell silent, or the glide out of it began
    int pitch;
    bool legato;  // reached by a glide from the previous note
};

// Two-pole resonator (constant peak gain) at one formant.
struct Resonator {
    double a1 = 0, a2 = 0, b0 = 0, y1 = 0, y2 = 0;
    void set(double f, double bw)
    {
        const double r = std::exp(-kPi * bw / kRate);
        a1 = 2.0 * r * std::cos(2.0 * kPi * f / kRate);
        a2 = -r * r;
        b0 = 1.0 - r;
    }
    double step(double x)
    {
        const double y = b0 * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

inline double polyBlep(double t, double dt)
{
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

// One phrase: notes from silence, joined by glides; written into `out` from `start`.
// Returns the phrase's end in seconds.
double singPhrase(Random& rng, const Register& reg, double start, std::vector<float>& out, std::vector<SungNote>& notes)
{
    const int count = rng.integer(1, 4);
    const Vowel& vowel = reg.female ? kFemaleVowels[rng.integer(0, 4)] : kMaleVowels[rng.integer(0, 4)];
    const double attack = rng.range(0.005, 0.025);
    const double release = rng.range(0.02, 0.05);
    const double gainDb = rng.range(-24.0, -12.0);

    // Pitch plan: the notes, their lengths and the glides between them.
    std::vector<int> pitches;
    std::vector<double> lengths, glides;
    int pitch = rng.integer(reg.lowNote, reg.highNote);
    for (int n = 0; n < count; ++n) {
        if (n > 0) {
            int next;
            do {
                next = pitch + (rng.integer(0, 1) ? 1 : -1) * rng.integer(1, 5);
            } while (next < reg.lowNote || next > reg.highNote);
            pitch = next;
            glides.push_back(rng.range(0.020, 0.040));
        }
        pitches.push_back(pitch);
        lengths.push_back(rng.range(0.25, 0.6));
    }

    // Note times: a glide begins where the previous note's length ends.
    double t = start;
    for (int n = 0; n < count; ++n) {
        SungNote s{};
        s.onset = t;
        s.pitch = pitches[static_cast<size_t>(n)];
        s.legato = n > 0;
        const double glide = n > 0 ? glides[static_cast<size_t>(n - 1)] : 0.0;
        t += glide + lengths[static_cast<size_t>(n)];
        s.end = n + 1 < count ? t : t + release;
        notes.push_back(s);
    }
    const double phraseEnd = t + release;

    Resonator formants[3];
    for (int i = 0; i < 3; ++i)
        formants[i].set(vowel.f[i], vowel.bw[i]);
    double phase = rng.uniform(), tilt = 0.0, jitter = 0.0;
    const double vibratoRate = rng.range(4.5, 6.0), vibratoCents = rng.range(10.0, 25.0);
    const double vibratoPhase = rng.range(0.0, 2.0 * kPi);

    const size_t first = static_cast<size_t>(start * kRate);
    const size_t last = std::min(out.size(), static_cast<size_t>(phraseEnd * kRate) + 1);
    std::vector<double> voice(last - first, 0.0);
    double energy = 0.0;
    size_t sustained = 0;
    const size_t base = notes.size() - static_cast<size_t>(count);
    for (size_t i = first; i < last; ++i) {
        const double time = static_cast<double>(i) / kRate;
        // Which note or glide is sounding.
        double note = pitches.back();
        for (int n = count - 1; n >= 0; --n) {
            if (time >= notes[base + static_cast<size_t>(n)].onset) {
                note = pitches[static_cast<size_t>(n)];
                if (n > 0) {
                    const double g0 = notes[base + static_cast<size_t>(n)].onset;
                    const double g = (time - g0) / glides[static_cast<size_t>(n - 1)];
                    if (g < 1.0) {
                        const double shape = 0.5 - 0.5 * std::cos(kPi * g);
                        note = pitches[static_cast<size_t>(n - 1)]
                               + (pitches[static_cast<size_t>(n)] - pitches[static_cast<size_t>(n - 1)]) * shape;
                    }
                }
                break;
            }
        }
        jitter += (-jitter * 0.002 + rng.gauss() * 2.0) / 48.0; // slow random wander, cents
        const double cents = vibratoCents * std::sin(2.0 * kPi * vibratoRate * (time - start) + vibratoPhase) + jitter;
        const double f0 = 440.0 * std::pow(2.0, (note - 69.0 + cents / 100.0) / 12.0);
        const double dt = f0 / kRate;
        phase += dt;
        if (phase >= 1.0)
            phase -= 1.0;
        const double saw = 2.0 * phase - 1.0 - polyBlep(phase, dt);
        tilt += (saw - tilt) * 0.15; // a gentler slope than the sawtooth's alone
        double v = 0.0;
        for (int k = 0; k < 3; ++k)
            v += vowel.gain[k] * formants[k].step(tilt);

        double env = 1.0;
        const double since = time - start, until = phraseEnd - time;
        if (since < attack)
            env = 0.5 - 0.5 * std::cos(kPi * since / attack);
        else if (until < release)
            env = until <= 0.0 ? 0.0 : 0.5 - 0.5 * std::cos(kPi * until / release);
        else {
            energy += v * v;
            ++sustained;
        }
        voice[i - first] = v * env;
    }
    const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(sustained, 1)));
    const double scale = std::pow(10.0, gainDb / 20.0) / std::max(rms, 1e-9);
    for (size_t i = first; i < last; ++i)
        out[i] += static_cast<float>(voice[i - first] * scale);
    return phraseEnd;
}

// Band-limited noise (about 400 Hz to 5 kHz) of unit RMS.
std::vector<double> breathNoise(Random& rng, size_t count)
{
    std::vector<double> noise(count);
    double lp = 0.0, hp = 0.0, energy = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double w = rng.uniform() * 2.0 - 1.0;
        lp += (w - lp) * 0.48;  // about 5 kHz
        hp += (lp - hp) * 0.05; // about 400 Hz
        noise[i] = lp - hp;
        energy += noise[i] * noise[i];
    }
    const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(count, 1)));
    for (double& v : noise)
        v /= std::max(rms, 1e-12);
    return noise;
}

// Breath: continuous noise `snrDb` below the voice's RMS over its sounding stretches.
void addBreath(Random& rng, std::vector<float>& audio, const std::vector<SungNote>& notes, double snrDb)
{
    double energy = 0.0;
    size_t n = 0;
    for (const SungNote& s : notes)
        for (size_t i = static_cast<size_t>(s.onset * kRate); i < static_cast<size_t>(s.end * kRate) && i < audio.size(); ++i) {
            energy += static_cast<double>(audio[i]) * audio[i];
            ++n;
        }
    const double voiceRms = std::sqrt(energy / static_cast<double>(std::max<size_t>(n, 1)));
    const std::vector<double> noise = breathNoise(rng, audio.size());
    const double scale = voiceRms * std::pow(10.0, -snrDb / 20.0);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] += static_cast<float>(noise[i] * scale);
}

// A small room: eight damped feedback combs (25 to 36 ms) and four all-passes in series
// (Freeverb's layout, its delays scaled to 48 kHz), reverberation time about 0.6 s, the
// tail 6 dB under the dry sound. Eight combs of spread lengths give a dense tail, as a
// room does; a few equal-length combs would repeat every hit as a train of echoes.
void addReverb(std::vector<float>& audio)
{
    const int combDelays[8] = {1215, 1293, 1390, 1476, 1548, 1623, 1695, 1760};
    const int allpassDelays[4] = {605, 480, 371, 245};
    std::vector<std::vector<double>> combs(8), allpasses(4);
    double feedback[8];
    for (int c = 0; c < 8; ++c) {
        combs[static_cast<size_t>(c)].assign(static_cast<size_t>(combDelays[c]), 0.0);
        // -60 dB after 0.6 s: g^(0.6 s / delay) = 0.001.
        feedback[c] = std::pow(0.001, combDelays[c] / (0.6 * kRate));
    }
    for (int a = 0; a < 4; ++a)
        allpasses[static_cast<size_t>(a)].assign(static_cast<size_t>(allpassDelays[a]), 0.0);
    size_t ci[8] = {}, ai[4] = {};
    double damp[8] = {};
    for (float& sample : audio) {
        const double x = sample;
        double wet = 0.0;
        for (int c = 0; c < 8; ++c) {
            auto& comb = combs[static_cast<size_t>(c)];
            const double y = comb[ci[c]];
            damp[c] += (y - damp[c]) * 0.6;
            comb[ci[c]] = x + damp[c] * feedback[c];
            ci[c] = (ci[c] + 1) % comb.size();
            wet += y;
        }
        wet *= 0.125;
        for (int a = 0; a < 4; ++a) {
            auto& allpass = allpasses[static_cast<size_t>(a)];
            const double b = allpass[ai[a]];
            allpass[ai[a]] = wet + b * 0.5;
            wet = b - wet * 0.5;
            ai[a] = (ai[a] + 1) % allpass.size();
        }
        sample = static_cast<float>(x + 0.5 * wet);
    }
}

// One take's sung material: phrases separated by 0.25 to 0.7 s of silence, the last one
// ending at least 0.6 s before the loop end.
std::vector<float> singTake(Random& rng, const Register& reg, int condition, double seconds, std::vector<SungNote>& notes)
{
    std::vector<float> audio(static_cast<size_t>(seconds * kRate), 0.0f);
    double t = rng.range(0.2, 0.5);
    while (t < seconds - 3.4) {
        t = singPhrase(rng, reg, t, audio, notes);
        t += rng.range(0.25, 0.7);
    }
    if (condition == 1)
        addBreath(rng, audio, notes, 20.0);
    else if (condition == 2)
        addBreath(rng, audio, notes, 10.0);
    else if (condition == 3)
        addReverb(audio);
    return audio;
}

// ---------------------------------------------------------------------------------------
// Beat-box material

enum HitClass { Kick = 1, Snare = 2, Hat = 3 };
const char* const kClassNames[4] = {"", "kick", "snare", "hat"};
const int kClassNotes[4] = {0, 36, 38, 42};
constexpr int kDrumConditionCount = 3;
const char* const kDrumConditions[kDrumConditionCount] = {"clean", "breath", "reverb"};

struct PerformedHit {
    double time;
    int cls;
    double levelDb;
    bool quietAfterLoud; // 20 dB under the hit just before it, at most 200 ms earlier
    double overOthersDb; // its first 10 ms against everything else sounding there, dB
};

// Second-order sections (RBJ), transposed direct form II.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    static Biquad make(bool high, double f)
    {
        const double w = 2.0 * kPi * f / kRate, c = std::cos(w), alpha = std::sin(w) / (2.0 * 0.7071);
        const double a0 = 1.0 + alpha;
        Biquad q;
        q.b0 = (high ? (1.0 + c) : (1.0 - c)) / 2.0 / a0;
        q.b1 = (high ? -(1.0 + c) : (1.0 - c)) / a0;
        q.b2 = q.b0;
        q.a1 = -2.0 * c / a0;
        q.a2 = (1.0 - alpha) / a0;
        return q;
    }
    double step(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Noise between lo and hi Hz (two sections each side), unit RMS over its length.
std::vector<double> bandNoise(Random& rng, size_t count, double lo, double hi)
{
    Biquad h1 = Biquad::make(true, lo), h2 = Biquad::make(true, lo), l1 = Biquad::make(false, hi), l2 = Biquad::make(false, hi);
    std::vector<double> out(count);
    double energy = 0.0;
    for (size_t i = 0; i < count; ++i) {
        out[i] = l2.step(l1.step(h2.step(h1.step(rng.uniform() * 2.0 - 1.0))));
        energy += out[i] * out[i];
    }
    const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(count, 1)));
    for (double& v : out)
        v /= std::max(rms, 1e-12);
    return out;
}

// One beat-box sound of a class and variant (0..2), scaled so that its first 20 ms have
// the given RMS level.
std::vector<double> beatboxSound(Random& rng, int cls, int variant, double levelDb)
{
    const size_t length = static_cast<size_t>(0.5 * kRate);
    std::vector<double> s(length, 0.0);
    auto addNoise = [&](double lo, double hi, double tau, double gain, double attack) {
        const std::vector<double> noise = bandNoise(rng, length, lo, hi);
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double rise = t < attack ? 0.5 - 0.5 * std::cos(kPi * t / attack) : 1.0;
            s[i] += gain * noise[i] * rise * std::exp(-t / tau);
        }
    };
    auto addTone = [&](double fStart, double fEnd, double sweepTau, double tau, double gain) {
        double phase = 0.0;
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double f = fEnd + (fStart - fEnd) * std::exp(-t / sweepTau);
            phase += 2.0 * kPi * f / kRate;
            const double rise = 1.0 - std::exp(-t / 0.001);
            s[i] += gain * std::sin(phase) * rise * std::exp(-t / tau);
        }
    };
    if (cls == Kick) {
        if (variant == 0) { // "b": a lip burst into a falling low thump
            addTone(rng.range(100, 160), rng.range(45, 65), rng.range(0.01, 0.025), rng.range(0.035, 0.06), 1.0);
            addNoise(100, 2000, 0.003, rng.range(0.3, 0.6), 0.0005);
        } else if (variant == 1) { // "p": a harder burst, a shorter thump
            addTone(rng.range(110, 170), rng.range(50, 70), rng.range(0.008, 0.02), rng.range(0.025, 0.04), 1.0);
            addNoise(100, 3500, 0.004, rng.range(0.6, 1.0), 0.0005);
            addNoise(300, 1500, 0.015, 0.3, 0.001);
        } else { // "bm": a hummed, longer low tone
            addTone(rng.range(90, 120), rng.range(65, 85), rng.range(0.015, 0.03), rng.range(0.08, 0.12), 1.0);
            addNoise(100, 2000, 0.003, rng.range(0.15, 0.3), 0.0005);
        }
    } else if (cls == Snare) {
        if (variant == 0) { // "k": a click in the middle of the range
            addNoise(1500, 4500, rng.range(0.012, 0.02), 1.0, 0.0005);
            addTone(rng.range(220, 320), rng.range(200, 280), 0.01, 0.012, 0.3);
        } else if (variant == 1) { // "pf": a burst of broad noise with a body
            addNoise(500, 6000, rng.range(0.04, 0.06), 1.0, 0.001);
            addTone(rng.range(150, 220), rng.range(140, 200), 0.02, 0.02, rng.range(0.4, 0.7) * 0.5);
        } else { // "psh": a longer hiss in the middle
            addNoise(1500, 8000, rng.range(0.06, 0.09), 1.0, 0.003);
        }
    } else {
        if (variant == 0) // "t": a short tick of high noise
            addNoise(6000, 14000, rng.range(0.008, 0.015), 1.0, 0.0005);
        else if (variant == 1) // "ts"
            addNoise(4500, 12000, rng.range(0.025, 0.04), 1.0, 0.001);
        else // "tss": open
            addNoise(5500, 14000, rng.range(0.08, 0.12), 1.0, 0.001);
    }
    double energy = 0.0;
    const size_t head = static_cast<size_t>(0.02 * kRate);
    for (size_t i = 0; i < head; ++i)
        energy += s[i] * s[i];
    const double scale = std::pow(10.0, levelDb / 20.0) / std::max(std::sqrt(energy / head), 1e-12);
    for (double& v : s)
        v *= scale;
    return s;
}

// A beat-box take: a grid of 8ths or 16ths at `tempo`, kicks on beats 1 and 3, snares on 2
// and 4, hi-hats (and now and then a kick or snare) between them, one pass of `bars` bars.
std::vector<float> beatboxTake(Random& rng, int condition, double tempo, int bars, std::vector<PerformedHit>& hits)
{
    const double seconds = bars * 4 * 60.0 / tempo;
    std::vector<float> audio(static_cast<size_t>(seconds * kRate), 0.0f);
    const int grid = rng.integer(0, 1) != 0 ? 4 : 2;
    const double slot = 60.0 / tempo / grid;
    const double base = rng.range(-12.0, -6.0);
    int main[4] = {0, rng.integer(0, 2), rng.integer(0, 2), rng.integer(0, 2)};
    const double offset = 0.05;
    std::vector<std::vector<double>> sounds;
    for (int s = 0; s < bars * 4 * grid; ++s) {
        const bool onBeat = s % grid == 0;
        const int beat = (s / grid) % 4;
        int cls = 0;
        const double r = rng.uniform();
        if (onBeat && (beat == 0 || beat == 2))
            cls = r < 0.9 ? Kick : 0;
        else if (onBeat)
            cls = r < 0.9 ? Snare : 0;
        else if (r < (grid == 2 ? 0.8 : 0.55))
            cls = Hat;
        else if (r < (grid == 2 ? 0.9 : 0.67))
            cls = Kick;
        else if (r < (grid == 2 ? 0.93 : 0.72))
            cls = Snare;
        if (cls == 0)
            continue;
        const double time = offset + s * slot + rng.range(-0.005, 0.005);
        if (time > seconds - 0.3)
            break;
        PerformedHit hit{time, cls, base + rng.range(-6.0, 0.0), false, 0.0};
        if (!hits.empty() && !hits.back().quietAfterLoud && time - hits.back().time <= 0.2 && rng.uniform() < 0.2) {
            hit.levelDb = hits.back().levelDb - 20.0;
            hit.quietAfterLoud = true;
        }
        const int variant = rng.uniform() < 0.8 ? main[cls] : rng.integer(0, 2);
        const std::vector<double> sound = beatboxSound(rng, cls, variant, hit.levelDb);
        const size_t at = static_cast<size_t>(time * kRate);
        for (size_t i = 0; i < sound.size() && at + i < audio.size(); ++i)
            audio[at + i] += static_cast<float>(sound[i]);
        hits.push_back(hit);
        sounds.push_back(sound);
    }
    if (condition == 1) {
        // Steady breath 35 dB under the base level, and an inhalation in each gap of 350 ms or more.
        const std::vector<double> noise = breathNoise(rng, audio.size());
        const double gain = std::pow(10.0, (base - 35.0) / 20.0);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] += static_cast<float>(noise[i] * gain);
        for (size_t h = 0; h + 1 < hits.size(); ++h) {
            const double gap = hits[h + 1].time - hits[h].time;
            if (gap < 0.35)
                continue;
            const double length = std::min(0.3, gap - 0.2);
            const double start = hits[h].time + 0.5 * (gap - length);
            const std::vector<double> air = bandNoise(rng, static_cast<size_t>(length * kRate), 300.0, 3000.0);
            const double peak = std::pow(10.0, (base - 18.0) / 20.0);
            for (size_t i = 0; i < air.size(); ++i) {
                const double swell = std::sin(kPi * static_cast<double>(i) / static_cast<double>(air.size()));
                const size_t at = static_cast<size_t>(start * kRate) + i;
                if (at < audio.size())
                    audio[at] += static_cast<float>(air[i] * peak * swell * swell);
            }
        }
    } else if (condition == 2) {
        addReverb(audio);
    }
    // How far each hit stands over everything else sounding in its first 10 ms: the other
    // hits, their reverberation, breath. A hit under that is masked: no transcription can
    // tell it from what covers it.
    const size_t head = static_cast<size_t>(0.01 * kRate);
    for (size_t h = 0; h < hits.size(); ++h) {
        const size_t at = static_cast<size_t>(hits[h].time * kRate);
        double own = 0.0, others = 0.0;
        for (size_t i = 0; i < head && at + i < audio.size(); ++i) {
            const double mine = sounds[h][i];
            own += mine * mine;
            others += (audio[at + i] - mine) * (audio[at + i] - mine);
        }
        hits[h].overOthersDb = 10.0 * std::log10((own + 1e-30) / (others + 1e-30));
    }
    return audio;
}

// ---------------------------------------------------------------------------------------
// Material that must give nothing

// Breath noise with inhalations, no voice.
std::vector<float> breathOnly(Random& rng, double seconds)
{
    std::vector<float> audio(static_cast<size_t>(seconds * kRate), 0.0f);
    const std::vector<double> noise = breathNoise(rng, audio.size());
    const double gain = std::pow(10.0, -38.0 / 20.0);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<float>(noise[i] * gain);
    for (double t = rng.range(0.3, 1.0); t < seconds - 1.0; t += rng.range(1.2, 2.5)) {
        const double length = rng.range(0.15, 0.4);
        const std::vector<double> air = bandNoise(rng, static_cast<size_t>(length * kRate), 300.0, 3000.0);
        const double peak = std::pow(10.0, rng.range(-30.0, -20.0) / 20.0);
        for (size_t i = 0; i < air.size(); ++i) {
            const double swell = std::sin(kPi * static_cast<double>(i) / static_cast<double>(air.size()));
            const size_t at = static_cast<size_t>(t * kRate) + i;
            if (at < audio.size())
                audio[at] += static_cast<float>(air[i] * peak * swell * swell);
        }
    }
    return audio;
}

// Mains hum: six harmonics of 50 or 60 Hz (slightly off), RMS -30 dB.
void addHum(Random& rng, std::vector<float>& audio, double mains)
{
    const double f = mains + rng.range(-0.05, 0.05);
    const double gains[6] = {1.0, 0.5, 0.35, 0.2, 0.12, 0.08};
    double phases[6], energy = 0.0;
    for (double& p : phases)
        p = rng.range(0.0, 2.0 * kPi);
    for (double g : gains)
        energy += 0.5 * g * g;
    const double scale = std::pow(10.0, -30.0 / 20.0) / std::sqrt(energy);
    for (size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        for (int k = 0; k < 6; ++k)
            v += gains[k] * std::sin(2.0 * kPi * f * (k + 1) * t + phases[k]);
        audio[i] += static_cast<float>(v * scale);
    }
}

// ---------------------------------------------------------------------------------------
// Recording through the plug-in

struct RecordedNote {
    double start, end;
    int pitch;
};

// The plug-in as a host drives it, with `precise` off (live) or on; the worker is stopped
// and stepped by hand so every take is committed (and, with precise on, transcribed)
// before its notes are read.
class Recorder {
public:
    // `fast` switches the live answer to the fast pitch analysis (melody, chords, bass).
    explicit Recorder(bool precise, bool fast = false)
    {
        d_nextBufferSize = kBlock;
        d_nextSampleRate = kRate;
        d_nextCanRequestParameterValueChanges = true;
        plugin_ = std::make_unique<PluginExporter>(nullptr, nullptr, [](void*, uint32_t, float) { return true; },
                                                   nullptr);
        plugin_->activate();
        engine().worker().stop();
        plugin_->setParameterValue(kParamScale, 0.0f);
        plugin_->setParameterValue(kParamQuantize, 0.0f);
        plugin_->setParameterValue(kParamMonitor, 0.0f);
        plugin_->setParameterValue(kParamPrecise, precise ? 1.0f : 0.0f);
        if (fast)
            plugin_->setParameterValue(kParamFast, 1.0f);
        engine().worker().pollOnce(); // with precise on, allocates the recordings
        silence_.assign(kBlock, 0.0f);
        out0_.assign(kBlock, 0.0f);
        out1_.assign(kBlock, 0.0f);
    }

    TindraEngine& engine() { return static_cast<TindraPlugin*>(plugin_->getInstancePointer())->engine(); }

    // One take of `audio` (one loop of `bars` bars at `tempo`) on `part`; the notes of
    // that part in the committed pattern, in seconds.
    std::vector<RecordedNote> take(const std::vector<float>& audio, int part, double tempo, int bars)
    {
        plugin_->setParameterValue(kParamPart, static_cast<float>(part));
        plugin_->setParameterValue(kParamTempo, static_cast<float>(tempo));
        plugin_->setParameterValue(kParamBars, static_cast<float>(bars));
        // Drum takes add to the drums there: each take starts from an empty part.
        plugin_->setState("clear", "1");
        for (int b = 0; b < 40; ++b)
            run(silence_.data(), kBlock);
        engine().worker().pollOnce();
        plugin_->setParameterValue(kParamRecord, 1.0f);
        for (size_t pos = 0; pos < audio.size(); pos += kBlock)
            run(&audio[pos], static_cast<uint32_t>(std::min<size_t>(kBlock, audio.size() - pos)));
        for (int b = 0; b < 40; ++b) // the loop end has passed: the take is over
            run(silence_.data(), kBlock);
        plugin_->setParameterValue(kParamRecord, 0.0f);
        run(silence_.data(), kBlock);
        engine().worker().pollOnce();

        std::vector<RecordedNote> notes;
        const PatternSnapshot* snapshot = engine().patternStore().snapshots.current();
        if (snapshot == nullptr)
            return notes;
        for (const PatternNote& n : snapshot->pattern.notes)
            if (partOfChannel(n.channel) == part)
                notes.push_back({n.start * 60.0 / tempo, (n.start + n.length) * 60.0 / tempo, n.pitch});
        std::sort(notes.begin(), notes.end(), [](const RecordedNote& a, const RecordedNote& b) { return a.start < b.start; });
        return notes;
    }

private:
    void run(const float* in, uint32_t frames)
    {
        const float* ins[2] = {in, in};
        float* outs[2] = {out0_.data(), out1_.data()};
        plugin_->run(ins, outs, frames);
    }

    std::unique_ptr<PluginExporter> plugin_;
    std::vector<float> silence_, out0_, out1_;
};

// ---------------------------------------------------------------------------------------
// Scores

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t i = static_cast<size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1.0 - f) + v[i + 1] * f : v[i];
}

struct NoteScore {
    std::vector<double> onset, end; // |recorded - sung|, seconds
    int sung = 0, recorded = 0, matched = 0;
    void add(const NoteScore& o)
    {
        onset.insert(onset.end(), o.onset.begin(), o.onset.end());
        end.insert(end.end(), o.end.begin(), o.end.end());
        sung += o.sung;
        recorded += o.recorded;
        matched += o.matched;
    }
    double precision() const { return recorded > 0 ? 100.0 * matched / recorded : 100.0; }
    double recall() const { return sung > 0 ? 100.0 * matched / sung : 100.0; }
    double f() const
    {
        const double p = precision(), r = recall();
        return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
    }
};

struct HitScore {
    std::vector<double> onset;
    int performed = 0, recorded = 0, matched = 0, quiet = 0, quietFound = 0, quietClear = 0, quietClearFound = 0;
    int classCount[4] = {}, classRight[4] = {};
    void add(const HitScore& o)
    {
        onset.insert(onset.end(), o.onset.begin(), o.onset.end());
        performed += o.performed;
        recorded += o.recorded;
        matched += o.matched;
        quiet += o.quiet;
        quietFound += o.quietFound;
        quietClear += o.quietClear;
        quietClearFound += o.quietClearFound;
        for (int c = 1; c <= 3; ++c) {
            classCount[c] += o.classCount[c];
            classRight[c] += o.classRight[c];
        }
    }
    double precision() const { return recorded > 0 ? 100.0 * matched / recorded : 100.0; }
    double recall() const { return performed > 0 ? 100.0 * matched / performed : 100.0; }
    double f() const
    {
        const double p = precision(), r = recall();
        return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
    }
    double quietShare() const { return quiet > 0 ? 100.0 * quietFound / quiet : 100.0; }
    // Of the quiet hits that stand over everything else sounding in their first 10 ms.
    double quietClearShare() const { return quietClear > 0 ? 100.0 * quietClearFound / quietClear : 100.0; }
    double classShare(int c) const { return classCount[c] > 0 ? 100.0 * classRight[c] / classCount[c] : 100.0; }
};

// Sung and recorded notes matched by pitch and nearest start, within 50 ms.
void scoreNotes(const std::vector<SungNote>& sung, const std::vector<RecordedNote>& recorded, NoteScore& score, bool dump,
                const char* where)
{
    std::vector<bool> used(recorded.size(), false);
    score.recorded += static_cast<int>(recorded.size());
    for (const SungNote& s : sung) {
        ++score.sung;
        int best = -1;
        for (size_t r = 0; r < recorded.size(); ++r) {
            if (used[r] || recorded[r].pitch != s.pitch || std::fabs(recorded[r].start - s.onset) > kMatchSeconds)
                continue;
            if (best < 0 || std::fabs(recorded[r].start - s.onset) < std::fabs(recorded[static_cast<size_t>(best)].start - s.onset))
                best = static_cast<int>(r);
        }
        if (best < 0) {
            if (dump)
                std::printf("%s missed pitch %d at %.3f-%.3f %s\n", where, s.pitch, s.onset, s.end, s.legato ? "legato" : "attack");
            continue;
        }
        used[static_cast<size_t>(best)] = true;
        ++score.matched;
        const RecordedNote& r = recorded[static_cast<size_t>(best)];
        score.onset.push_back(std::fabs(r.start - s.onset));
        score.end.push_back(std::fabs(r.end - s.end));
        if (dump)
            std::printf("%s note %d %s at %.3f: onset %+.1f ms, end %+.1f ms\n", where, s.pitch, s.legato ? "legato" : "attack",
                        s.onset, 1000.0 * (r.start - s.onset), 1000.0 * (r.end - s.end));
    }
    for (size_t r = 0; r < recorded.size(); ++r)
        if (!used[r] && dump)
            std::printf("%s extra pitch %d at %.3f-%.3f\n", where, recorded[r].pitch, recorded[r].start, recorded[r].end);
}

// Performed and recorded hits matched by nearest time within 50 ms, whatever the drum.
void scoreHits(const std::vector<PerformedHit>& performed, const std::vector<RecordedNote>& recorded, HitScore& score,
               bool dump, const char* where)
{
    std::vector<bool> used(recorded.size(), false);
    score.recorded += static_cast<int>(recorded.size());
    for (const PerformedHit& h : performed) {
        ++score.performed;
        if (h.quietAfterLoud)
            ++score.quiet;
        if (h.quietAfterLoud && h.overOthersDb >= 0.0)
            ++score.quietClear;
        int best = -1;
        for (size_t r = 0; r < recorded.size(); ++r) {
            if (used[r] || std::fabs(recorded[r].start - h.time) > kMatchSeconds)
                continue;
            if (best < 0 || std::fabs(recorded[r].start - h.time) < std::fabs(recorded[static_cast<size_t>(best)].start - h.time))
                best = static_cast<int>(r);
        }
        if (best < 0) {
            if (dump)
                std::printf("%s missed %s at %.3f (%.1f dB, %+.1f dB over the others%s)\n", where, kClassNames[h.cls], h.time,
                            h.levelDb, h.overOthersDb, h.quietAfterLoud ? ", quiet after loud" : "");
            continue;
        }
        used[static_cast<size_t>(best)] = true;
        ++score.matched;
        if (h.quietAfterLoud)
            ++score.quietFound;
        if (h.quietAfterLoud && h.overOthersDb >= 0.0)
            ++score.quietClearFound;
        const RecordedNote& r = recorded[static_cast<size_t>(best)];
        ++score.classCount[h.cls];
        if (r.pitch == kClassNotes[h.cls])
            ++score.classRight[h.cls];
        score.onset.push_back(std::fabs(r.start - h.time));
        if (dump)
            std::printf("%s %s at %.3f (%.1f dB, %+.1f dB over the others%s): %+.1f ms, drum %d\n", where, kClassNames[h.cls],
                        h.time, h.levelDb, h.overOthersDb, h.quietAfterLoud ? ", quiet after loud" : "", 1000.0 * (r.start - h.time),
                        r.pitch);
    }
    for (size_t r = 0; r < recorded.size(); ++r)
        if (!used[r] && dump)
            std::printf("%s extra drum %d at %.3f\n", where, recorded[r].pitch, recorded[r].start);
}

void printNoteRow(const char* name, const NoteScore& a, const NoteScore& b)
{
    std::printf("%-22s %5d %5d>%-5d %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f %6.1f>%-5.1f %6.1f>%-5.1f %6.1f>%-5.1f\n", name,
                a.sung, a.recorded, b.recorded, a.precision(), b.precision(), a.recall(), b.recall(), a.f(), b.f(),
                1000.0 * quantile(a.onset, 0.5), 1000.0 * quantile(b.onset, 0.5), 1000.0 * quantile(a.onset, 0.9),
                1000.0 * quantile(b.onset, 0.9), 1000.0 * quantile(a.end, 0.5), 1000.0 * quantile(b.end, 0.5));
}

void printHitRow(const char* name, const HitScore& a, const HitScore& b)
{
    std::printf("%-10s %5d %5d>%-5d %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f "
                "%5.1f>%-5.1f %5.1f>%-5.1f\n",
                name, a.performed, a.recorded, b.recorded, a.precision(), b.precision(), a.recall(), b.recall(), a.f(), b.f(),
                a.quietShare(), b.quietShare(), a.quietClearShare(), b.quietClearShare(), a.classShare(Kick), b.classShare(Kick), a.classShare(Snare),
                b.classShare(Snare), a.classShare(Hat), b.classShare(Hat), 1000.0 * quantile(a.onset, 0.5),
                1000.0 * quantile(b.onset, 0.5));
}

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

} // namespace

int main(int argc, char** argv)
{
    int takes = 4;
    uint64_t seed = 20261216;
    bool check = false, dump = false, fast = false;
    int onlyRegister = -1, onlyCondition = -1;
    std::string only; // "notes", "hits", "nothing", "cost" or empty for everything
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--takes") == 0 && i + 1 < argc)
            takes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--dump") == 0)
            dump = true;
        else if (std::strcmp(argv[i], "--fast") == 0)
            fast = true;
        else if (std::strcmp(argv[i], "--cell") == 0 && i + 2 < argc) {
            onlyRegister = std::atoi(argv[++i]);
            onlyCondition = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--takes N] [--seed S] [--check] [--dump] [--fast]\n", argv[0]);
            return 2;
        }
    }
    Recorder live(false), precise(true);
    std::unique_ptr<Recorder> liveFast = fast ? std::make_unique<Recorder>(false, true) : nullptr;
    auto rngFor = [&](int kind, int a, int b, int t) {
        return Random(seed * 1000003ull + static_cast<uint64_t>(kind * 100000 + a * 1000 + b * 100 + t));
    };

    // --- Sung notes.
    std::printf("Sung notes, live > precise: %d take(s) of %.0f s per register and condition, seed %llu\n", takes,
                kTakeSeconds, static_cast<unsigned long long>(seed));
    std::printf("%-22s %5s %11s %11s %11s %11s %12s %12s %12s\n", "notes", "sung", "recorded", "precision", "recall", "F",
                "|on| med ms", "|on| p90 ms", "|end| med ms");
    NoteScore all[2], perCondition[kConditionCount][2], perRegister[4][2], liveTiming;
    // With --fast: the live takes with fast 0 [0] and fast 1 [1].
    NoteScore fastCell[4][kConditionCount][2], fastRegister[4][2], fastCondition[kConditionCount][2], fastAll[2];
    for (int r = 0; r < 4 && (only.empty() || only == "notes"); ++r) {
        for (int c = 0; c < kConditionCount; ++c) {
            if ((onlyRegister >= 0 && r != onlyRegister) || (onlyCondition >= 0 && c != onlyCondition))
                continue;
            NoteScore cell[2];
            for (int t = 0; t < takes; ++t) {
                Random rng = rngFor(1, r, c, t);
                std::vector<SungNote> sung;
                const std::vector<float> audio = singTake(rng, kRegisters[r], c, kTakeSeconds, sung);
                char where[96];
                for (int m = 0; m < 2; ++m) {
                    std::snprintf(where, sizeof(where), "[%s %s, %s, take %d]", m == 0 ? "live" : "precise", kRegisters[r].name,
                                  kConditions[c], t);
                    scoreNotes(sung, (m == 0 ? live : precise).take(audio, 0, kTempo, kBars), cell[m], dump, where);
                }
                if (liveFast) {
                    std::snprintf(where, sizeof(where), "[live fast %s, %s, take %d]", kRegisters[r].name, kConditions[c], t);
                    scoreNotes(sung, liveFast->take(audio, 0, kTempo, kBars), fastCell[r][c][1], dump, where);
                }
            }
            if (liveFast)
                fastCell[r][c][0] = cell[0];
            char name[64];
            std::snprintf(name, sizeof(name), "%s, %s", kRegisters[r].name, kConditions[c]);
            printNoteRow(name, cell[0], cell[1]);
            for (int m = 0; m < 2; ++m) {
                perCondition[c][m].add(cell[m]);
                perRegister[r][m].add(cell[m]);
                all[m].add(cell[m]);
            }
            if (c != 2)
                liveTiming.add(cell[0]);
        }
    }
    for (int r = 0; r < 4; ++r)
        printNoteRow(kRegisters[r].name, perRegister[r][0], perRegister[r][1]);
    for (int c = 0; c < kConditionCount; ++c)
        printNoteRow(kConditions[c], perCondition[c][0], perCondition[c][1]);
    printNoteRow("all", all[0], all[1]);

    if (fast && (only.empty() || only == "notes")) {
        std::printf("\nSung notes, live takes with fast 0 > fast 1 (same material)\n");
        std::printf("%-22s %5s %11s %11s %11s %11s %12s %12s %12s\n", "notes", "sung", "recorded", "precision", "recall", "F",
                    "|on| med ms", "|on| p90 ms", "|end| med ms");
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < kConditionCount; ++c) {
                if ((onlyRegister >= 0 && r != onlyRegister) || (onlyCondition >= 0 && c != onlyCondition))
                    continue;
                char name[64];
                std::snprintf(name, sizeof(name), "%s, %s", kRegisters[r].name, kConditions[c]);
                printNoteRow(name, fastCell[r][c][0], fastCell[r][c][1]);
                for (int m = 0; m < 2; ++m) {
                    fastRegister[r][m].add(fastCell[r][c][m]);
                    fastCondition[c][m].add(fastCell[r][c][m]);
                    fastAll[m].add(fastCell[r][c][m]);
                }
            }
        for (int r = 0; r < 4; ++r)
            printNoteRow(kRegisters[r].name, fastRegister[r][0], fastRegister[r][1]);
        for (int c = 0; c < kConditionCount; ++c)
            printNoteRow(kConditions[c], fastCondition[c][0], fastCondition[c][1]);
        printNoteRow("all", fastAll[0], fastAll[1]);
    }

    // --- Beat-box hits.
    std::printf("\nBeat-box hits, live > precise: %d take(s) per condition, 80-140 BPM, 8 bars\n", 2 * takes);
    std::printf("%-10s %5s %11s %11s %11s %11s %11s %11s %11s %11s %11s %11s\n", "hits", "done", "recorded", "precision", "recall",
                "F", "quiet found", "q. clear", "kick ok", "snare ok", "hat ok", "|on| med ms");
    HitScore hitAll[2], hitPerCondition[kDrumConditionCount][2];
    for (int c = 0; c < kDrumConditionCount && (only.empty() || only == "hits"); ++c) {
        if (onlyCondition >= 0 && c != onlyCondition)
            continue;
        for (int t = 0; t < 2 * takes; ++t) {
            Random rng = rngFor(2, 0, c, t);
            const int tempo = rng.integer(80, 140);
            std::vector<PerformedHit> hits;
            const std::vector<float> audio = beatboxTake(rng, c, tempo, kBars, hits);
            char where[96];
            for (int m = 0; m < 2; ++m) {
                std::snprintf(where, sizeof(where), "[%s beat-box %s, take %d, %d BPM]", m == 0 ? "live" : "precise",
                              kDrumConditions[c], t, tempo);
                scoreHits(hits, (m == 0 ? live : precise).take(audio, 3, tempo, kBars), hitPerCondition[c][m], dump, where);
            }
        }
        printHitRow(kDrumConditions[c], hitPerCondition[c][0], hitPerCondition[c][1]);
        for (int m = 0; m < 2; ++m)
            hitAll[m].add(hitPerCondition[c][m]);
    }
    printHitRow("all", hitAll[0], hitAll[1]);

    // --- Material that must give nothing, and the bass over hum.
    std::printf("\nNothing to find, live > precise: notes (melody take) and hits (drum take)\n");
    int nothingPrecise = 0;
    NoteScore bass[2];
    for (int k = 0; k < 3 && (only.empty() || only == "nothing"); ++k) {
        const char* names[3] = {"breath only", "hum 50 Hz", "hum 60 Hz"};
        int counts[2][2] = {};
        for (int t = 0; t < takes; ++t) {
            Random rng = rngFor(3, k, 0, t);
            std::vector<float> audio = k == 0 ? breathOnly(rng, kTakeSeconds) : std::vector<float>(static_cast<size_t>(kTakeSeconds * kRate), 0.0f);
            if (k > 0)
                addHum(rng, audio, k == 1 ? 50.0 : 60.0);
            for (int m = 0; m < 2; ++m) {
                Recorder& recorder = m == 0 ? live : precise;
                const auto notes = recorder.take(audio, 0, kTempo, kBars);
                const auto drums = recorder.take(audio, 3, kTempo, kBars);
                counts[m][0] += static_cast<int>(notes.size());
                counts[m][1] += static_cast<int>(drums.size());
                if (dump)
                    for (const auto& n : notes)
                        std::printf("[%s %s] note %d at %.3f-%.3f\n", m ? "precise" : "live", names[k], n.pitch, n.start, n.end);
            }
            if (k > 0) {
                Random voice = rngFor(4, k, 0, t);
                std::vector<SungNote> sung;
                std::vector<float> sungAudio = singTake(voice, kBassOverHum, 0, kTakeSeconds, sung);
                addHum(rng, sungAudio, k == 1 ? 50.0 : 60.0);
                char where[96];
                for (int m = 0; m < 2; ++m) {
                    std::snprintf(where, sizeof(where), "[%s bass over %s, take %d]", m ? "precise" : "live", names[k], t);
                    scoreNotes(sung, (m == 0 ? live : precise).take(sungAudio, 0, kTempo, kBars), bass[m], dump, where);
                }
            }
        }
        std::printf("%-12s notes %d > %d, hits %d > %d (%d takes of %.0f s)\n", names[k], counts[0][0], counts[1][0],
                    counts[0][1], counts[1][1], takes, kTakeSeconds);
        nothingPrecise += counts[1][0] + counts[1][1];
    }
    printNoteRow("bass 100 Hz over hum", bass[0], bass[1]);

    // --- Cost of the longest loop: 32 beats at 50 BPM.
    double cpu[2] = {0.0, 0.0};
    if (only.empty() || only == "cost") {
        const double seconds = 32 * 60.0 / 50.0;
        Random rng = rngFor(5, 0, 0, 0);
        std::vector<SungNote> sung;
        const std::vector<float> melody = singTake(rng, kRegisters[1], 0, seconds, sung);
        std::vector<PerformedHit> hits;
        const std::vector<float> beat = beatboxTake(rng, 0, 50.0, 8, hits);
        TakeTranscriber transcriber;
        for (int m = 0; m < 2; ++m) {
            const std::vector<float>& audio = m == 0 ? melody : beat;
            TranscriptionSettings settings;
            settings.sampleRate = kRate;
            settings.drums = m == 1;
            const double start = threadSeconds();
            const Transcription result = transcriber.transcribe(audio.data(), audio.size(), settings);
            cpu[m] = threadSeconds() - start;
            (void)result;
        }
        std::printf("\nLongest loop (%.1f s at 48 kHz): melody transcribed in %.3f s CPU (%.1f ms per s of audio), "
                    "beat-box in %.3f s (%.1f ms per s)\n",
                    seconds, cpu[0], 1000.0 * cpu[0] / seconds, cpu[1], 1000.0 * cpu[1] / seconds);
    }

    if (!check)
        return 0;
    bool ok = true;
    auto require = [&](bool condition, const char* what) {
        if (!condition) {
            std::printf("target missed: %s\n", what);
            ok = false;
        }
    };
    require(all[1].f() >= 92.0, "note F over all >= 92");
    for (int c = 0; c < kConditionCount; ++c)
        require(perCondition[c][1].f() >= 80.0, "note F in every condition >= 80");
    require(quantile(all[1].onset, 0.5) <= 0.005, "onset |error| median <= 5 ms");
    require(quantile(all[1].onset, 0.9) <= 0.015, "onset |error| p90 <= 15 ms");
    require(quantile(all[1].end, 0.5) <= 0.020, "end |error| median <= 20 ms");
    for (int c = 0; c < kDrumConditionCount; ++c)
        require(hitPerCondition[c][1].f() >= 96.0, "hit F in every condition >= 96");
    require(hitAll[1].quietClearShare() >= 90.0, "quiet hits after loud ones, standing over what else sounds, found >= 90 %");
    for (int c = 1; c <= 3; ++c)
        require(hitAll[1].classShare(c) >= 95.0, "every class >= 95 %");
    require(nothingPrecise == 0, "no note or hit on breath and hum");
    require(bass[1].f() >= 80.0, "the bass over hum found (F >= 80)");
    require(cpu[0] <= 1.0 && cpu[1] <= 1.0, "the longest loop transcribed in <= 1 s CPU");
    require(quantile(liveTiming.onset, 0.5) <= 0.010 && quantile(liveTiming.onset, 0.9) <= 0.025,
            "live onset |error| median <= 10 ms and p90 <= 25 ms");
    std::printf("%s\n", ok ? "targets met" : "targets NOT met");
    return ok ? 0 : 1;
}
