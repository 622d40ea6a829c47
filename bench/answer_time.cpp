// How soon the live synthesizer answers the voice, read from the plug-in's output audio as
// a listener hears it, with `fast` 0 and 1 side by side on the same material.
//
// The plug-in class is driven through DPF's PluginExporter as a host drives it, in blocks
// of 64 frames at 48 kHz with no host buffer, `monitor` 0 (the output holds only the
// synth), the chromatic scale (the expected note is the sung note), `quantize` 0 and no
// take. Sung material plays on part 0 (the melody keeps the sung octave), beat-box hits on
// part 3. A fresh plug-in plays each stream of material.
//
// Material, generated with known truth (splitmix64 seeded explicitly, no standard
// distributions, so every platform makes the same corpus):
//  - three voice-source families, taken in turn phrase by phrase: (0) a Rosenberg glottal
//    pulse (its flow derivative) through a cascade of four unity-gain formant resonators
//    with aspiration in the open phase; (1) additive harmonics with a spectral tilt, a
//    vowel envelope, random phases and per-harmonic amplitude jitter, the 2nd harmonic
//    1.4 to 2.5 times the fundamental, a breathy onset (noise 20 to 80 ms before voicing)
//    on most of its phrases; (2) a band-limited pulse or sawtooth (polyBLEP) through a
//    parallel bank of four band-pass formants of other vowel data, with breathiness.
//    Creaky first periods (3 to 8 periods of irregular length and level) start some
//    notes of every family, half of family 1's phrases;
//  - vowels a, e, i, o, u, male formants in the two low bands, female in the two high;
//  - register bands E2-D#3, E3-D#4, E4-D#5, E5-C6, each with its target, two periods of
//    its lowest note + 6 ms;
//  - conditions: clean, breath noise at 20 dB and at 10 dB SNR (against the voice's RMS),
//    a room (early reflections and a four-line feedback delay network, 0.4 to 0.8 s);
//  - phrases of 1 to 4 notes: the first from silence (voice rise 5 to 30 ms), the others
//    legato (portamento 20 to 40 ms, steps of 1 to 7 semitones up and down); vibrato of
//    +-50 cents at 5 to 6 Hz on 30 % of the notes (from 80 ms into the note), quick notes
//    of 60 ms on 15 %; peaks between -20 and -6 dBFS; 0.6 to 0.9 s of silence between
//    phrases (1 to 1.3 s in the room);
//  - beat-box hits (kicks, snares, hi-hats, clicks) 0.9 to 1.3 s apart, clean, with
//    breath at 20 dB SNR and in the room;
//  - noise only: breath with inhalations, fan noise, 50 Hz and 60 Hz mains hum with five
//    harmonics.
//
// What is read from the output (the synth's sound counts from -60 dBFS, |sample| >= 0.001):
//  - from silence: from the sample where the voice's voicing begins (after a breathy
//    onset's noise) to the first output sample at -60 dBFS; searched from 20 ms before the
//    breath noise, so a sound set off by the noise counts (negative). A note whose last
//    100 ms before that were not silent is left out (counted as "not silent");
//  - legato change: from the glide's first sample to the moment the synth sounds the new
//    note, and from the moment the generated voice is within 50 cents of the new note. The
//    synth's note is read by an NSDF pitch reader on the output: lags on a grid of at
//    most 12 cents (every sample below 150 samples) over the band's notes +-14 semitones,
//    each lag over a window of three periods of its own pitch, a reading every 0.5 ms
//    where the output's RMS over the last 5 ms is at least -66 dBFS. A reading names the
//    pitch of the shortest-lag local NSDF maximum within 0.9 of the highest, with
//    parabolic refinement, when that highest is at least 0.8 (its clarity) and no shorter
//    maximum reaches 0.5 (two notes sounding together, a release under a new note, peak at
//    their common period: such a reading names nothing). The new note sounds at the first
//    run of 3 readings naming it; its time stamp is the end of the first reading's window
//    minus this reader's own delay on that note, measured at start-up on the synth's own
//    voices (VoiceBank, melody timbre 0, velocity 90) switched at a known sample from notes
//    1 to 5 semitones away (the median over the steps; printed per band). Where the output
//    fell silent after the glide began, the new note is taken at its rise instead;
//  - hits: from the hit's first sample to the first output sample at -60 dBFS;
//  - wrong-pitch sounds: runs of at least 2 readings (the minimum reading: three periods of
//    the pitch + 0.5 ms) of clarity 0.95 or more within 25 cents of one note that is more
//    than 50 cents from every note sung then. Sung then: the nearest semitone of the
//    generated voice's pitch at any moment from 150 ms before to 20 ms after the reading
//    (passing notes of a glide and vibrato's peaks included), and each sung note (its
//    centre pitch) from 20 ms before its start to 150 ms after its end (400 ms after a
//    phrase's last note: the release tail), so a late answer is lateness, not a wrong
//    pitch; extra notes that follow a glide or a vibrato show in the live notes per sung
//    note instead. Runs of one wrong note at most 5 ms apart count once.
//    A voice that glides to a corrected pitch later is read the same way: its first pitch
//    counts where it was wrong. Clarity 0.95 and 25 cents keep the blend of an old note's
//    release and a new note (an in-between pitch for a few ms) from counting; a wrong
//    note sounding as loud as a right one at the same time is not counted either;
//  - octave errors: such a run 12 or 24 semitones off the sung note between its start and
//    40 ms after the first run of 3 readings naming it (to its end when none);
//  - live notes per sung note: note starts read from the output (a rise after 20 ms of
//    silence, and every change of the held note between runs of at least 6 such readings
//    with no silence between) over the notes sung; a re-attack at the same pitch without
//    silence between is not seen;
//  - noise only: every rise of the output after 20 ms of silence, and the time sounding.
//
// Seeds, fixed before anything was tuned: the held-out seeds 1001, 1002, 1003 give every
// report and --check by default; the tuning seeds 1 to 5 (--tuning) are the only ones to
// tune on. Each stream's generator is seeded from the seed, the kind of material, band,
// condition and index.
//
// Usage: answer_time [--small] [--tuning] [--seed S] [--phrases N] [--cell B C] [--check]
//                    [--dump] [--trace T0 T1] [--fast-only]
//   --small      a small run for CI: 8 phrases per stream instead of 24, 8 hits per stream
//                instead of 20, 4 s of each noise instead of 8; the 3 held-out seeds
//   --tuning     the tuning seeds 1..5 instead of the held-out ones
//   --seed S     this seed only (debugging; repeatable)
//   --phrases N  phrases per band, condition and seed
//   --cell B C   sung material of band B (0..3) and condition C (0..3) only
//   --check      exit with status 1 when a target is missed with fast=1 (printing which):
//                from silence median <= 12 ms and p90 <= 20 ms over all and, per band,
//                median <= the band's target; legato median <= 15 ms and p90 <= 25 ms after
//                the voice is within 50 cents; hits median and p90 no slower than fast=0
//                + 0.5 ms; wrong-pitch sounds <= 1 per 50 sung notes on clean and on 20 dB
//                material (each over all bands); octave errors <= 1 per 100 notes and live
//                notes <= 1.05 per sung note over all material; nothing sounding on breath,
//                fan or hum; at least 10 answered notes from silence and 10 legato changes
//                in every band and condition, 10 hits in every hit condition
//   --dump       one line per sung note, hit, wrong sound and change of held note, and the
//                voices the engine started or retuned (read from its voice bank, only to
//                check the reader: no score uses them)
//   --trace T0 T1  every pitch reading between T0 and T1 s of each sung stream
//   --fast-only  only fast=1 on the sung and noise material (hits still run both modes,
//                their check compares them)
#include "BenchRandom.hpp"
#include "DistrhoPluginInternal.hpp"
#include "dsp/VoiceBank.hpp"
#include "plugin/TindraPlugin.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kBlock = 64;
constexpr float kSoundThreshold = 0.001f; // -60 dBFS
constexpr size_t kSilenceForOnset = 960;  // 20 ms below the threshold before a rise counts
constexpr int kHop = 24;                  // 0.5 ms between pitch readings
constexpr double kClarity = 0.8;          // least NSDF maximum of a reading
constexpr double kClearClarity = 0.95;    // least NSDF maximum of a wrong, octave-off or held reading
constexpr double kMixture = 0.5;          // a shorter-lag maximum this high makes a reading a mixture
constexpr double kSteady = 0.25;          // semitones from its note of a wrong, octave-off or held reading
constexpr double kReadingFloor = 2.5e-7;  // least mean square of the output over the last 5 ms
constexpr long kGateWindow = 240;         // (-66 dBFS RMS) for any reading
constexpr double kPeakShare = 0.9;        // shortest-lag maximum within this share of the highest
constexpr int kAnswerRun = 3;             // readings naming the new note
constexpr int kWrongRun = 2;              // readings of a wrong or octave-off note
constexpr int kHeldRun = 6;               // readings of a held note (live-note count)
constexpr double kAllowBefore = 0.02;     // s a sung note is allowed before its start
constexpr double kAllowAfter = 0.15;      // s after its end (the next note glides in)
constexpr double kAllowAfterLast = 0.4;   // s after the end of a phrase's last note (release tail)

const uint64_t kHeldOutSeeds[] = {1001, 1002, 1003};
const uint64_t kTuningSeeds[] = {1, 2, 3, 4, 5};

using tindra_bench::Random;

double midiHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }
size_t toSample(double seconds) { return seconds <= 0.0 ? 0 : static_cast<size_t>(std::llround(seconds * kRate)); }

// ---------------------------------------------------------------------------------------
// Register bands and conditions

struct Band {
    const char* name;
    int low, high; // MIDI notes sung, inclusive
    bool female;
    double targetMs() const { return 2000.0 / midiHz(low) + 6.0; }
};
const Band kBands[] = {{"E2-D#3", 40, 51, false}, {"E3-D#4", 52, 63, false}, {"E4-D#5", 64, 75, true}, {"E5-C6", 76, 84, true}};
constexpr int kBandCount = 4;
constexpr int kConditionCount = 4;
const char* const kConditions[kConditionCount] = {"clean", "breath 20 dB", "breath 10 dB", "room"};
constexpr int kHitConditionCount = 3;
const char* const kHitConditions[kHitConditionCount] = {"clean", "breath 20 dB", "room"};
constexpr int kNoiseKinds = 4;
const char* const kNoiseNames[kNoiseKinds] = {"breath", "fan", "hum 50 Hz", "hum 60 Hz"};
constexpr int kFamilyCount = 3;
const char* const kFamilyNames[kFamilyCount] = {"glottal", "additive", "pulse"};

// ---------------------------------------------------------------------------------------
// Filters

// Klatt's two-pole resonator: unity gain at 0 Hz, so a cascade shapes a vowel.
struct Resonator {
    double a = 0, b = 0, c = 0, y1 = 0, y2 = 0;
    void set(double f, double bw)
    {
        c = -std::exp(-2.0 * kPi * bw / kRate);
        b = 2.0 * std::exp(-kPi * bw / kRate) * std::cos(2.0 * kPi * f / kRate);
        a = 1.0 - b - c;
    }
    double step(double x)
    {
        const double y = a * x + b * y1 + c * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// RBJ second-order sections, transposed direct form II.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    enum Kind { LowPass, HighPass, BandPass };
    static Biquad make(Kind kind, double f, double q)
    {
        const double w = 2.0 * kPi * std::min(f, 0.45 * kRate) / kRate, cw = std::cos(w), alpha = std::sin(w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        Biquad s;
        if (kind == LowPass) {
            s.b0 = (1.0 - cw) / 2.0 / a0;
            s.b1 = (1.0 - cw) / a0;
            s.b2 = s.b0;
        } else if (kind == HighPass) {
            s.b0 = (1.0 + cw) / 2.0 / a0;
            s.b1 = -(1.0 + cw) / a0;
            s.b2 = s.b0;
        } else { // constant 0 dB peak
            s.b0 = alpha / a0;
            s.b1 = 0.0;
            s.b2 = -alpha / a0;
        }
        s.a1 = -2.0 * cw / a0;
        s.a2 = (1.0 - alpha) / a0;
        return s;
    }
    double step(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// White noise between lo and hi Hz (two sections each side), unit RMS over its length.
std::vector<double> bandNoise(Random& rng, size_t count, double lo, double hi)
{
    Biquad h1 = Biquad::make(Biquad::HighPass, lo, 0.7071), h2 = h1;
    Biquad l1 = Biquad::make(Biquad::LowPass, hi, 0.7071), l2 = l1;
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

// ---------------------------------------------------------------------------------------
// Vowels

struct Formants {
    double f[4], bw[4];
};
// Cascade set (families 0 and 1): a, e, i, o, u.
const Formants kCascadeMale[5] = {
    {{730, 1090, 2440, 3400}, {90, 110, 160, 250}}, {{530, 1840, 2480, 3500}, {70, 100, 160, 250}},
    {{270, 2290, 3010, 3700}, {60, 100, 170, 250}}, {{570, 840, 2410, 3400}, {80, 90, 160, 250}},
    {{300, 870, 2240, 3300}, {60, 80, 160, 250}}};
const Formants kCascadeFemale[5] = {
    {{850, 1220, 2810, 3900}, {100, 120, 170, 250}}, {{600, 2300, 2990, 4000}, {80, 120, 170, 250}},
    {{310, 2790, 3310, 4200}, {70, 120, 180, 250}},  {{600, 900, 2700, 3800}, {90, 100, 170, 250}},
    {{370, 950, 2670, 3700}, {70, 90, 170, 250}}};
// Parallel set (family 2), other measurements of the same vowels, with gains in dB.
struct ParallelFormants {
    double f[4], gainDb[4];
};
const ParallelFormants kParallelMale[5] = {
    {{768, 1333, 2522, 3687}, {0, -4, -16, -24}}, {{580, 1799, 2605, 3677}, {0, -8, -14, -22}},
    {{342, 2322, 3000, 3657}, {0, -16, -12, -20}}, {{497, 910, 2459, 3384}, {0, -2, -22, -28}},
    {{378, 997, 2343, 3357}, {0, -8, -26, -30}}};
const ParallelFormants kParallelFemale[5] = {
    {{936, 1551, 2815, 4299}, {0, -4, -16, -24}}, {{731, 2058, 2979, 4294}, {0, -8, -14, -22}},
    {{437, 2761, 3372, 4352}, {0, -16, -12, -20}}, {{555, 1035, 2828, 4108}, {0, -2, -22, -28}},
    {{459, 1105, 2735, 4115}, {0, -8, -26, -30}}};

// Spectral envelope of a cascade vowel at f (family 1 weighs its harmonics with it).
double vowelEnvelope(const Formants& v, double f)
{
    double g = 1.0;
    for (int k = 0; k < 4; ++k) {
        const double d = v.f[k] * v.f[k] - f * f;
        g *= v.f[k] * v.f[k] / std::sqrt(d * d + (f * v.bw[k]) * (f * v.bw[k]));
    }
    return g;
}

// ---------------------------------------------------------------------------------------
// Sung material

struct SungNote {
    int note = 0;
    int family = 0;
    int phrase = 0;
    bool legato = false, quick = false, vibrato = false, creak = false, breathy = false;
    double noiseStart = 0; // s: a breathy onset's noise begins (== start without one)
    double start = 0;      // s: voicing begins (from silence) or the glide into it begins
    double w50 = 0;        // s: the voice is first within 50 cents of the note
    double end = 0;        // s: the next glide begins, or the voice has faded out
};

struct Stream {
    std::vector<float> audio;
    std::vector<SungNote> notes;
    std::vector<float> pitchMs; // generated pitch (MIDI) in each ms while voiced, else -1
    std::vector<double> hits; // s: first sample of each hit
    std::vector<int> hitClass;
};

// One phrase of `family` from `start` (s) into `voice`; returns its end in seconds.
double singPhrase(Random& rng, const Band& band, int family, int phraseIndex, double start, std::vector<double>& voice,
                  std::vector<SungNote>& notes, std::vector<float>& pitchMs)
{
    const int count = rng.chance(0.1) ? 1 : rng.integer(2, 4);
    const int vowel = rng.integer(0, 4);
    const double rise = rng.range(0.005, 0.030), release = rng.range(0.020, 0.050);
    const double peakDb = rng.range(-20.0, -6.0);
    const bool breathy = family == 1 && rng.chance(0.7);
    const double pre = breathy ? rng.range(0.020, 0.080) : 0.0;

    std::vector<SungNote> plan(static_cast<size_t>(count));
    std::vector<double> held(plan.size()), glide(plan.size(), 0.0), gainDb(plan.size()), dip(plan.size(), 0.0);
    int pitch = rng.integer(band.low, band.high);
    for (int n = 0; n < count; ++n) {
        SungNote& s = plan[static_cast<size_t>(n)];
        if (n > 0) {
            int next = pitch;
            do {
                const int step = rng.integer(1, 7);
                next = pitch + (rng.chance(0.5) ? step : -step);
            } while (next < band.low || next > band.high);
            pitch = next;
            glide[static_cast<size_t>(n)] = rng.range(0.020, 0.040);
            dip[static_cast<size_t>(n)] = rng.range(0.0, 0.3);
        }
        s.note = pitch;
        s.family = family;
        s.phrase = phraseIndex;
        s.legato = n > 0;
        s.quick = rng.chance(0.15);
        s.vibrato = !s.quick && rng.chance(0.3);
        s.creak = n == 0 ? rng.chance(family == 1 ? 0.5 : 0.2) : rng.chance(0.1);
        s.breathy = n == 0 && breathy;
        held[static_cast<size_t>(n)] = s.quick ? 0.060 : rng.range(0.22, 0.55);
        gainDb[static_cast<size_t>(n)] = rng.range(-3.0, 3.0);
    }
    // Times: the pre-noise, voicing, then each glide where the previous note's hold ends.
    const double voicing = start + pre;
    std::vector<double> glideEnd(plan.size()), holdEnd(plan.size());
    double t = voicing;
    for (size_t n = 0; n < plan.size(); ++n) {
        plan[n].noiseStart = n == 0 ? start : t;
        plan[n].start = t;
        glideEnd[n] = t + glide[n];
        holdEnd[n] = glideEnd[n] + held[n];
        t = holdEnd[n];
    }
    const double voiceEnd = t, phraseEnd = t + release;
    for (size_t n = 0; n < plan.size(); ++n)
        plan[n].end = n + 1 < plan.size() ? plan[n + 1].start : phraseEnd;

    // Per-sample pitch (MIDI) and voicing amplitude.
    const size_t first = toSample(start), last = toSample(phraseEnd) + 1;
    const size_t length = last - first;
    std::vector<double> pitchTrack(length), amp(length, 0.0);
    std::vector<bool> creakStart(length, false);
    const double vibRate = rng.range(5.0, 6.0), vibPhase = rng.range(0.0, 2.0 * kPi);
    double jitter = 0.0, jitterTarget = 0.0;
    std::vector<bool> w50Found(plan.size(), false);
    for (size_t i = 0; i < length; ++i) {
        const double time = static_cast<double>(first + i) / kRate;
        size_t n = 0;
        while (n + 1 < plan.size() && time >= plan[n + 1].start)
            ++n;
        double p = plan[n].note;
        double g = std::pow(10.0, gainDb[n] / 20.0);
        if (n > 0 && time < glideEnd[n]) {
            const double x = (time - plan[n].start) / glide[n];
            const double shape = 0.5 - 0.5 * std::cos(kPi * x);
            p = plan[n - 1].note + (plan[n].note - plan[n - 1].note) * shape;
            g = std::pow(10.0, (gainDb[n - 1] + (gainDb[n] - gainDb[n - 1]) * x) / 20.0) * (1.0 - dip[n] * std::sin(kPi * x));
        }
        if (plan[n].vibrato) {
            const double since = time - glideEnd[n] - 0.08;
            if (since > 0.0)
                p += 0.5 * std::min(1.0, since / 0.1) * std::sin(2.0 * kPi * vibRate * since + vibPhase);
        }
        if (i % 48 == 0)
            jitterTarget = 0.98 * jitterTarget + 0.012 * rng.gauss(); // about 6 cents
        jitter += (jitterTarget - jitter) * 0.01;
        p += jitter;
        pitchTrack[i] = p;
        if (!w50Found[n] && time >= plan[n].start && std::fabs(p - plan[n].note) <= 0.5) {
            w50Found[n] = true;
            plan[n].w50 = time;
        }
        if (time >= voicing) {
            double env = 1.0;
            if (time < voicing + rise)
                env = 0.5 - 0.5 * std::cos(kPi * (time - voicing) / rise);
            else if (time >= voiceEnd)
                env = time >= phraseEnd ? 0.0 : 0.5 + 0.5 * std::cos(kPi * (time - voiceEnd) / release);
            amp[i] = env * g;
        }
    }
    for (size_t i = 0; i < length; ++i) {
        const size_t ms = (first + i) / 48;
        if (amp[i] > 0.0 && ms < pitchMs.size())
            pitchMs[ms] = static_cast<float>(pitchTrack[i]);
    }
    for (size_t n = 0; n < plan.size(); ++n) {
        if (!w50Found[n])
            plan[n].w50 = glideEnd[n];
        if (plan[n].creak) {
            const size_t at = toSample(plan[n].start);
            if (at >= first && at < last)
                creakStart[at - first] = true;
        }
    }

    // The source, period by period: creaky periods change length and level.
    std::vector<double> out(length, 0.0);
    const bool female = band.female;
    const Formants& cascade = female ? kCascadeFemale[vowel] : kCascadeMale[vowel];
    const ParallelFormants& parallel = female ? kParallelFemale[vowel] : kParallelMale[vowel];
    Resonator chain[4];
    for (int k = 0; k < 4; ++k)
        chain[k].set(cascade.f[k], cascade.bw[k] * rng.range(0.85, 1.2));
    Biquad bank[4];
    double bankGain[4];
    for (int k = 0; k < 4; ++k) {
        const double bw = 50.0 + 0.06 * parallel.f[k];
        bank[k] = Biquad::make(Biquad::BandPass, parallel.f[k], parallel.f[k] / bw);
        bankGain[k] = std::pow(10.0, parallel.gainDb[k] / 20.0);
    }
    const double openQuotient = rng.range(0.5, 0.7);
    const double tp = 0.65 * openQuotient, tn = 0.35 * openQuotient;
    const bool saw = rng.chance(0.5);
    const double width = rng.range(0.3, 0.5);
    const double tiltCoef = rng.range(0.3, 0.6);
    const double h2Boost = rng.range(1.4, 2.5), slopeDb = rng.range(-14.0, -8.0);
    constexpr int kMaxHarmonics = 48;
    double harmPhase[kMaxHarmonics + 1], harmJitter[kMaxHarmonics + 1], harmAmp[kMaxHarmonics + 1];
    for (int k = 0; k <= kMaxHarmonics; ++k) {
        harmPhase[k] = rng.range(0.0, 2.0 * kPi);
        harmJitter[k] = 0.0;
        harmAmp[k] = 0.0;
    }
    int harmonics = 1;
    double phase = rng.uniform(), factor = 1.0, periodAmp = 1.0, flowBefore = 0.0, tilt = 0.0;
    int creakLeft = 0;
    const double breathiness = family == 2 ? rng.range(0.02, 0.06) : 0.03;
    for (size_t i = 0; i < length; ++i) {
        if (creakStart[i])
            creakLeft = rng.integer(3, 8);
        const double f0 = midiHz(pitchTrack[i]);
        const double dt = f0 / kRate / factor;
        phase += dt;
        if (phase >= 1.0) {
            phase -= 1.0;
            if (creakLeft > 0) {
                --creakLeft;
                factor = rng.range(0.7, 1.4);
                periodAmp = rng.range(0.25, 1.0);
            } else {
                factor = 1.0;
                periodAmp = 1.0;
            }
        }
        const double noise = rng.uniform() * 2.0 - 1.0;
        double v = 0.0;
        if (family == 0) {
            double flow = 0.0;
            if (phase < tp)
                flow = 0.5 - 0.5 * std::cos(kPi * phase / tp);
            else if (phase < tp + tn)
                flow = std::cos(0.5 * kPi * (phase - tp) / tn);
            const double source = (flow - flowBefore) * periodAmp + noise * breathiness * 0.05 * (flow > 0.0 ? 1.0 : 0.3);
            flowBefore = flow;
            v = source * amp[i];
            for (Resonator& r : chain)
                v = r.step(v);
        } else if (family == 1) {
            if (i % 32 == 0) {
                harmonics = std::max(1, std::min(kMaxHarmonics, static_cast<int>(5500.0 / f0)));
                for (int k = 1; k <= harmonics; ++k) {
                    harmJitter[k] = 0.97 * harmJitter[k] + 0.05 * rng.gauss();
                    harmAmp[k] = std::pow(10.0, slopeDb * std::log2(static_cast<double>(k)) / 20.0)
                                 * vowelEnvelope(cascade, k * f0) * std::max(0.2, 1.0 + harmJitter[k]);
                }
                if (harmonics >= 2)
                    harmAmp[1] = harmAmp[2] / h2Boost;
            }
            for (int k = 1; k <= harmonics; ++k)
                v += harmAmp[k] * std::sin(2.0 * kPi * k * phase + harmPhase[k]);
            v *= periodAmp * amp[i];
        } else {
            const double pdt = std::min(dt, 0.5);
            double s = 2.0 * phase - 1.0 - polyBlep(phase, pdt);
            if (!saw) {
                double shifted = phase + 1.0 - width;
                if (shifted >= 1.0)
                    shifted -= 1.0;
                s -= 2.0 * shifted - 1.0 - polyBlep(shifted, pdt);
            }
            tilt += (s * periodAmp + noise * breathiness - tilt) * tiltCoef;
            const double x = tilt * amp[i];
            for (int k = 0; k < 4; ++k)
                v += bankGain[k] * bank[k].step(x);
        }
        out[i] = v;
    }
    // A breathy onset: noise before voicing and fading 30 ms into it, 6 to 14 dB under
    // the voice.
    double energy = 0.0;
    size_t voiced = 0;
    for (size_t i = 0; i < length; ++i)
        if (amp[i] > 0.5) {
            energy += out[i] * out[i];
            ++voiced;
        }
    const double voiceRms = std::sqrt(energy / static_cast<double>(std::max<size_t>(voiced, 1)));
    if (breathy) {
        const size_t noiseLength = toSample(pre + 0.06);
        const std::vector<double> air = bandNoise(rng, noiseLength, 600.0, 5000.0);
        const double level = voiceRms * std::pow(10.0, -rng.range(6.0, 14.0) / 20.0);
        for (size_t i = 0; i < noiseLength && i < length; ++i) {
            const double time = static_cast<double>(i) / kRate;
            double env = time < 0.5 * pre ? 0.5 - 0.5 * std::cos(kPi * time / (0.5 * pre)) : 1.0;
            if (time > pre)
                env = std::exp(-(time - pre) / 0.01);
            out[i] += air[i] * level * env;
        }
    }
    double peak = 0.0;
    for (double v : out)
        peak = std::max(peak, std::fabs(v));
    const double scale = std::pow(10.0, peakDb / 20.0) / std::max(peak, 1e-12);
    for (size_t i = 0; i < length && first + i < voice.size(); ++i)
        voice[first + i] += out[i] * scale;
    notes.insert(notes.end(), plan.begin(), plan.end());
    return phraseEnd;
}

// Continuous breath noise `snrDb` under the RMS of the sung stretches, breathing slowly.
void addBreath(Random& rng, std::vector<double>& audio, const std::vector<SungNote>& notes, double snrDb)
{
    double energy = 0.0;
    size_t n = 0;
    for (const SungNote& s : notes)
        for (size_t i = toSample(s.start); i < toSample(s.end) && i < audio.size(); ++i) {
            energy += audio[i] * audio[i];
            ++n;
        }
    const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(n, 1)));
    const std::vector<double> noise = bandNoise(rng, audio.size(), 300.0, 5000.0);
    const double rate = rng.range(0.2, 0.4), phase = rng.range(0.0, 2.0 * kPi);
    const double gain = rms * std::pow(10.0, -snrDb / 20.0);
    for (size_t i = 0; i < audio.size(); ++i) {
        const double swell = 1.0 + 0.3 * std::sin(2.0 * kPi * rate * static_cast<double>(i) / kRate + phase);
        audio[i] += noise[i] * gain * swell;
    }
}

// A room: six early reflections (5 to 30 ms) and a four-line feedback delay network
// (Hadamard feedback, damped, reverberation time 0.4 to 0.8 s), wet 8 dB under the dry.
void addRoom(Random& rng, std::vector<double>& audio)
{
    const std::vector<double> dry = audio;
    double tapDelay[6], tapGain[6];
    for (int k = 0; k < 6; ++k) {
        tapDelay[k] = rng.range(0.005, 0.030);
        tapGain[k] = rng.range(0.15, 0.45) * (k % 2 ? -1.0 : 1.0);
    }
    for (int k = 0; k < 6; ++k) {
        const size_t d = toSample(tapDelay[k]);
        for (size_t i = d; i < audio.size(); ++i)
            audio[i] += tapGain[k] * dry[i - d];
    }
    const double rt = rng.range(0.4, 0.8);
    const int base[4] = {1153, 1327, 1559, 1801};
    std::vector<double> lines[4];
    size_t pos[4] = {};
    double feedback[4], damp[4] = {};
    for (int k = 0; k < 4; ++k) {
        const size_t d = static_cast<size_t>(base[k] * rng.range(0.9, 1.1));
        lines[k].assign(d, 0.0);
        feedback[k] = std::pow(10.0, -3.0 * static_cast<double>(d) / (rt * kRate));
    }
    const double wet = std::pow(10.0, -8.0 / 20.0);
    for (size_t i = 0; i < audio.size(); ++i) {
        double y[4];
        for (int k = 0; k < 4; ++k) {
            y[k] = lines[k][pos[k]];
            damp[k] += (y[k] - damp[k]) * 0.5;
        }
        const double h[4] = {0.5 * (damp[0] + damp[1] + damp[2] + damp[3]), 0.5 * (damp[0] - damp[1] + damp[2] - damp[3]),
                             0.5 * (damp[0] + damp[1] - damp[2] - damp[3]), 0.5 * (damp[0] - damp[1] - damp[2] + damp[3])};
        for (int k = 0; k < 4; ++k) {
            lines[k][pos[k]] = dry[i] + feedback[k] * h[k];
            pos[k] = (pos[k] + 1) % lines[k].size();
        }
        audio[i] += wet * 0.5 * (y[0] + y[1] + y[2] + y[3]);
    }
}

std::vector<float> toFloat(const std::vector<double>& v)
{
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<float>(v[i]);
    return out;
}

Stream singStream(Random& rng, const Band& band, int condition, int phrases)
{
    Stream s;
    std::vector<double> voice(toSample(phrases * 3.2 + 1.0), 0.0);
    s.pitchMs.assign(voice.size() / 48 + 1, -1.0f);
    double t = rng.range(0.3, 0.5);
    const int familyOffset = rng.integer(0, kFamilyCount - 1);
    for (int p = 0; p < phrases; ++p) {
        t = singPhrase(rng, band, (p + familyOffset) % kFamilyCount, p, t, voice, s.notes, s.pitchMs);
        t += rng.range(0.6, 0.9) + (condition == 3 ? 0.4 : 0.0);
    }
    voice.resize(std::min(voice.size(), toSample(t)));
    if (condition == 1 || condition == 2)
        addBreath(rng, voice, s.notes, condition == 1 ? 20.0 : 10.0);
    else if (condition == 3)
        addRoom(rng, voice);
    s.audio = toFloat(voice);
    return s;
}

// ---------------------------------------------------------------------------------------
// Beat-box hits and noise-only material

std::vector<double> hitSound(Random& rng, int cls)
{
    const size_t length = toSample(0.4);
    std::vector<double> s(length, 0.0);
    auto noise = [&](double lo, double hi, double tau, double gain, double attack) {
        const std::vector<double> n = bandNoise(rng, length, lo, hi);
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double up = t < attack ? t / attack : 1.0;
            s[i] += gain * n[i] * up * std::exp(-t / tau);
        }
    };
    auto tone = [&](double from, double to, double sweep, double tau, double gain) {
        double phase = 0.0;
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / kRate;
            phase += 2.0 * kPi * (to + (from - to) * std::exp(-t / sweep)) / kRate;
            s[i] += gain * std::sin(phase) * (1.0 - std::exp(-t / 0.0008)) * std::exp(-t / tau);
        }
    };
    switch (cls) {
    case 0: // kick: a lip burst into a falling thump
        tone(rng.range(110, 180), rng.range(45, 65), rng.range(0.008, 0.025), rng.range(0.03, 0.09), 1.0);
        noise(100, 2500, 0.003, rng.range(0.2, 0.7), rng.range(0.0003, 0.002));
        break;
    case 1: // snare: broad noise with a body
        noise(rng.range(600, 1500), rng.range(5000, 8000), rng.range(0.03, 0.09), 1.0, rng.range(0.0005, 0.003));
        tone(rng.range(180, 260), rng.range(160, 220), 0.02, 0.025, rng.range(0.1, 0.4));
        break;
    case 2: // hi-hat: high noise, closed or open
        noise(rng.range(5000, 7000), 15000, rng.chance(0.7) ? rng.range(0.008, 0.03) : rng.range(0.06, 0.12), 1.0,
              rng.range(0.0003, 0.002));
        break;
    default: // click: a short "k" in the middle
        noise(1500, 4500, rng.range(0.008, 0.02), 1.0, 0.0004);
        break;
    }
    double peak = 0.0;
    for (double v : s)
        peak = std::max(peak, std::fabs(v));
    const double scale = std::pow(10.0, rng.range(-20.0, -6.0) / 20.0) / std::max(peak, 1e-12);
    for (double& v : s)
        v *= scale;
    return s;
}

Stream hitStream(Random& rng, int condition, int count)
{
    Stream s;
    std::vector<double> audio(toSample(count * 1.3 + 1.0), 0.0);
    double t = rng.range(0.3, 0.5);
    double energy = 0.0;
    size_t n = 0;
    for (int h = 0; h < count; ++h) {
        const int cls = rng.integer(0, 3);
        const std::vector<double> sound = hitSound(rng, cls);
        const size_t at = toSample(t);
        for (size_t i = 0; i < sound.size() && at + i < audio.size(); ++i) {
            audio[at + i] += sound[i];
            if (i < toSample(0.05)) {
                energy += sound[i] * sound[i];
                ++n;
            }
        }
        s.hits.push_back(static_cast<double>(at) / kRate);
        s.hitClass.push_back(cls);
        t += rng.range(0.9, 1.3);
    }
    audio.resize(std::min(audio.size(), toSample(t)));
    if (condition == 1) {
        const std::vector<double> noise = bandNoise(rng, audio.size(), 300.0, 5000.0);
        const double gain = std::sqrt(energy / static_cast<double>(std::max<size_t>(n, 1))) * std::pow(10.0, -20.0 / 20.0);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] += noise[i] * gain;
    } else if (condition == 2) {
        addRoom(rng, audio);
    }
    s.audio = toFloat(audio);
    return s;
}

Stream noiseStream(Random& rng, int kind, double seconds)
{
    Stream s;
    std::vector<double> audio(toSample(seconds), 0.0);
    if (kind == 0) { // breath: steady, with inhalations up to -30..-22 dBFS
        const std::vector<double> noise = bandNoise(rng, audio.size(), 300.0, 5000.0);
        const double gain = std::pow(10.0, rng.range(-50.0, -44.0) / 20.0);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = noise[i] * gain;
        for (double t = rng.range(0.3, 0.8); t < seconds - 0.6; t += rng.range(1.0, 2.0)) {
            const std::vector<double> air = bandNoise(rng, toSample(rng.range(0.2, 0.5)), 300.0, 3000.0);
            const double peak = std::pow(10.0, rng.range(-30.0, -22.0) / 20.0);
            for (size_t i = 0; i < air.size() && toSample(t) + i < audio.size(); ++i) {
                const double swell = std::sin(kPi * static_cast<double>(i) / static_cast<double>(air.size()));
                audio[toSample(t) + i] += air[i] * peak * swell * swell / 3.0;
            }
        }
    } else if (kind == 1) { // fan: broad noise falling with frequency, a weak blade tone
        const std::vector<double> noise = bandNoise(rng, audio.size(), 40.0, 3000.0);
        const double gain = std::pow(10.0, rng.range(-48.0, -42.0) / 20.0);
        const double blade = rng.range(90.0, 160.0), bladePhase = rng.range(0.0, 2.0 * kPi);
        Biquad tilt = Biquad::make(Biquad::LowPass, 800.0, 0.5);
        for (size_t i = 0; i < audio.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            audio[i] = gain * (tilt.step(noise[i]) + 0.1 * std::sin(2.0 * kPi * blade * t + bladePhase));
        }
    } else { // mains hum, six harmonics, -30 dB RMS
        const double f = (kind == 2 ? 50.0 : 60.0) + rng.range(-0.05, 0.05);
        const double gains[6] = {1.0, 0.5, 0.35, 0.2, 0.12, 0.08};
        double phases[6], energy = 0.0;
        for (int k = 0; k < 6; ++k) {
            phases[k] = rng.range(0.0, 2.0 * kPi);
            energy += 0.5 * gains[k] * gains[k];
        }
        const double scale = std::pow(10.0, -30.0 / 20.0) / std::sqrt(energy);
        for (size_t i = 0; i < audio.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            for (int k = 0; k < 6; ++k)
                audio[i] += scale * gains[k] * std::sin(2.0 * kPi * f * (k + 1) * t + phases[k]);
        }
    }
    s.audio = toFloat(audio);
    return s;
}

// ---------------------------------------------------------------------------------------
// The plug-in as a host drives it, live, no take

struct VoiceStart {
    double time; // s
    int note;
    int from;    // the note a retuned voice played before, or -1 for a start
};

// Plays `input` (mono, on both input channels) through a fresh plug-in on `part` with
// `fast` 0 or 1; returns output channel 0, sample for sample with the input. With `starts`,
// also lists the live voices the engine started or retuned (at the end of the block that
// retuned them) (only to check the reader in --dump; no score uses it).
std::vector<float> play(const std::vector<float>& input, int part, int fast, std::vector<VoiceStart>* starts = nullptr)
{
    d_nextBufferSize = kBlock;
    d_nextSampleRate = kRate;
    d_nextCanRequestParameterValueChanges = true;
    PluginExporter plugin(nullptr, nullptr, [](void*, uint32_t, float) { return true; }, nullptr);
    plugin.activate();
    static_cast<TindraPlugin*>(plugin.getInstancePointer())->engine().worker().stop();
    plugin.setParameterValue(kParamScale, 0.0f);
    plugin.setParameterValue(kParamQuantize, 0.0f);
    plugin.setParameterValue(kParamMonitor, 0.0f);
    plugin.setParameterValue(kParamPrecise, 0.0f);
    plugin.setParameterValue(kParamPart, static_cast<float>(part));
    plugin.setParameterValue(kParamFast, static_cast<float>(fast));
    std::vector<float> out(input.size(), 0.0f), scratch(kBlock, 0.0f), silence(kBlock, 0.0f);
    for (int b = 0; b < 20; ++b) {
        const float* ins[2] = {silence.data(), silence.data()};
        float* outs[2] = {scratch.data(), scratch.data() /* channel 1 is not read */};
        plugin.run(ins, outs, kBlock);
    }
    std::vector<float> right(kBlock);
    int lastNote[kVoiceCount];
    std::fill(std::begin(lastNote), std::end(lastNote), -1);
    for (size_t pos = 0; pos < input.size(); pos += kBlock) {
        const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(kBlock, input.size() - pos));
        const float* ins[2] = {&input[pos], &input[pos]};
        float* outs[2] = {&out[pos], right.data()};
        plugin.run(ins, outs, frames);
        if (starts == nullptr)
            continue;
        const VoiceBank& bank = static_cast<TindraPlugin*>(plugin.getInstancePointer())->engine().liveVoices();
        for (int v = 0; v < kVoiceCount; ++v) {
            const SynthVoice voice = bank.voice(v);
            if (voice.active && voice.age * kRate <= frames + 0.5)
                starts->push_back({static_cast<double>(pos + frames) / kRate - voice.age, voice.note, -1});
            else if (voice.active && voice.part == part && voice.note != lastNote[v] && lastNote[v] >= 0)
                starts->push_back({static_cast<double>(pos + frames) / kRate, voice.note, lastNote[v]});
            lastNote[v] = voice.active ? voice.note : -1;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Output pitch reader

struct Reading {
    float clarity = 0.0f; // highest NSDF maximum; 0 when nothing sounds
    float midi = -1.0f;   // pitch read, MIDI; -1 when none
};

// NSDF over a fixed grid of lags, each over three periods of its own pitch, kept as running
// sums sample by sample; a reading every kHop samples (reading k ends at sample
// (k + 1) kHop - 1).
class PitchReader {
public:
    PitchReader(int lowNote, int highNote)
    {
        const int shortest = std::max(2, static_cast<int>(kRate / midiHz(highNote)) - 1);
        const int longest = static_cast<int>(kRate / midiHz(lowNote)) + 2;
        for (int lag = shortest; lag <= longest; lag += std::max(1, lag / 150))
            lags_.push_back(lag);
        lags_.push_back(lags_.back() + std::max(1L, lags_.back() / 150));
    }

    std::vector<Reading> read(const std::vector<float>& y) const
    {
        const size_t count = lags_.size();
        std::vector<double> prefix(y.size() + 1, 0.0); // sum of squares before each sample
        for (size_t i = 0; i < y.size(); ++i)
            prefix[i + 1] = prefix[i] + static_cast<double>(y[i]) * y[i];
        auto energy = [&](long from, long to) { // samples [from, to)
            from = std::max(from, 0L);
            to = std::max(to, 0L);
            return from >= to ? 0.0 : prefix[static_cast<size_t>(to)] - prefix[static_cast<size_t>(from)];
        };
        // The output behind zeros as long as the longest window and its lag.
        const long pad = 4 * lags_.back();
        std::vector<double> padded(static_cast<size_t>(pad) + y.size(), 0.0);
        for (size_t i = 0; i < y.size(); ++i)
            padded[static_cast<size_t>(pad) + i] = y[i];
        std::vector<double> sums(count, 0.0), nsdf(count, 0.0);
        std::vector<Reading> readings(y.size() / kHop);
        for (size_t i = 0; i < y.size(); ++i) {
            const long n = static_cast<long>(i);
            const double* p = padded.data() + pad + n;
            const double x = *p;
            for (size_t l = 0; l < count; ++l) {
                const long lag = lags_[l], window = 3 * lag;
                sums[l] += x * p[-lag] - p[-window] * p[-window - lag];
            }
            if ((i + 1) % kHop != 0)
                continue;
            Reading& r = readings[(i + 1) / kHop - 1];
            // One level gate for every lag (a gate per window would leave only the long
            // lags, which reach back into louder sound, as the output fades).
            if (energy(n + 1 - kGateWindow, n + 1) < kReadingFloor * kGateWindow)
                continue;
            double highest = 0.0;
            for (size_t l = 0; l < count; ++l) {
                const long lag = lags_[l], window = 3 * lag;
                const double e = energy(n + 1 - window, n + 1) + energy(n + 1 - window - lag, n + 1 - lag);
                nsdf[l] = e > 1e-20 ? 2.0 * sums[l] / e : 0.0;
            }
            for (size_t l = 1; l + 1 < count; ++l)
                if (nsdf[l] > nsdf[l - 1] && nsdf[l] >= nsdf[l + 1])
                    highest = std::max(highest, nsdf[l]);
            r.clarity = static_cast<float>(highest);
            if (highest < kClarity)
                continue;
            for (size_t l = 1; l + 1 < count; ++l) {
                if (!(nsdf[l] > nsdf[l - 1] && nsdf[l] >= nsdf[l + 1] && nsdf[l] >= kPeakShare * highest))
                    continue;
                // Vertex of the parabola through the three neighbouring lags (unevenly spaced).
                const double x0 = lags_[l - 1], x1 = lags_[l], x2 = lags_[l + 1];
                const double y0 = nsdf[l - 1], y1 = nsdf[l], y2 = nsdf[l + 1];
                const double d = (x0 - x1) * (x0 - x2) * (x1 - x2);
                const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) / d;
                const double b = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / d;
                const double lag = a < 0.0 ? std::min(std::max(-b / (2.0 * a), x0), x2) : x1;
                r.midi = static_cast<float>(69.0 + 12.0 * std::log2(kRate / lag / 440.0));
                // Two notes sounding together (a release under a new note) peak at their
                // common period; their own lags show as shorter maxima under the highest.
                for (size_t m = 1; m < l; ++m)
                    if (nsdf[m] > nsdf[m - 1] && nsdf[m] >= nsdf[m + 1] && nsdf[m] >= kMixture)
                        r.midi = -1.0f;
                break;
            }
        }
        return readings;
    }

private:
    std::vector<long> lags_;
};

inline size_t readingEnd(size_t k) { return (k + 1) * kHop - 1; }

struct Run {
    int note;
    size_t first, last; // reading indices
};

// Runs of consecutive readings naming one note (nearest semitone) with at least `least`
// readings, each of clarity `clarity` or more and within `steady` semitones of the note.
std::vector<Run> runsOf(const std::vector<Reading>& readings, int least, double clarity, double steady = 0.5)
{
    auto noteOf = [&](size_t k) {
        const long note = std::lround(readings[k].midi);
        return readings[k].midi < 0.0f || readings[k].clarity < clarity || std::fabs(readings[k].midi - note) > steady
                   ? -1
                   : static_cast<int>(note);
    };
    std::vector<Run> runs;
    for (size_t k = 0; k < readings.size();) {
        const int note = noteOf(k);
        size_t e = k + 1;
        while (e < readings.size() && note >= 0 && noteOf(e) == note)
            ++e;
        if (note >= 0 && static_cast<int>(e - k) >= least)
            runs.push_back({note, k, e - 1});
        k = e;
    }
    return runs;
}

// The reader's own delay (samples) in naming a note of the synth's melody voice switched
// from another at a known sample, per note: what the time stamp of a new note subtracts.
struct ReaderCalibration {
    double delay[128] = {};
    double least = 1e9, most = 0.0, median = 0.0;
    int wrongRuns = 0, unnamed = 0;
};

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

ReaderCalibration calibrate(const Band& band, const PitchReader& reader)
{
    ReaderCalibration cal;
    const int steps[6] = {-5, -2, -1, 1, 2, 5};
    const float gains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float outputGain = std::pow(10.0f, -9.0f / 20.0f);
    const size_t switchAt = toSample(0.2), length = toSample(0.35);
    std::vector<double> all;
    for (int note = band.low; note <= band.high; ++note) {
        std::vector<double> delays;
        for (int step : steps) {
            VoiceBank bank(kRate);
            std::vector<float> y(length);
            bank.startVoice(0, note + step, 90, 0, 0);
            for (size_t i = 0; i < length; ++i) {
                if (i == switchAt) {
                    bank.releaseVoices(0, note + step);
                    bank.startVoice(0, note, 90, 0, 0);
                }
                y[i] = softClip(bank.renderSample(gains) * outputGain);
            }
            const std::vector<Reading> readings = reader.read(y);
            bool named = false;
            for (const Run& r : runsOf(readings, kAnswerRun, kClarity))
                if (!named && r.note == note && readingEnd(r.first) >= switchAt) {
                    delays.push_back(static_cast<double>(readingEnd(r.first)) - static_cast<double>(switchAt));
                    named = true;
                }
            if (!named)
                ++cal.unnamed;
            for (const Run& r : runsOf(readings, kWrongRun, kClearClarity, kSteady))
                if (r.note != note && r.note != note + step)
                    ++cal.wrongRuns;
        }
        cal.delay[note] = delays.empty() ? 0.0 : quantile(delays, 0.5);
        all.insert(all.end(), delays.begin(), delays.end());
        cal.least = std::min(cal.least, cal.delay[note]);
        cal.most = std::max(cal.most, cal.delay[note]);
    }
    cal.median = quantile(all, 0.5);
    return cal;
}

// ---------------------------------------------------------------------------------------
// Scores

struct NoteScore {
    std::vector<double> silence, legato, legatoW50; // ms
    std::vector<double> silenceFamily[kFamilyCount];
    std::vector<double> silenceOnset[3]; // plain, breathy, creaky starts
    int sung = 0, detached = 0, changes = 0, missedDetached = 0, missedChanges = 0, notSilent = 0;
    int wrong = 0, octave = 0, starts = 0;
    void add(const NoteScore& o)
    {
        silence.insert(silence.end(), o.silence.begin(), o.silence.end());
        legato.insert(legato.end(), o.legato.begin(), o.legato.end());
        legatoW50.insert(legatoW50.end(), o.legatoW50.begin(), o.legatoW50.end());
        for (int f = 0; f < kFamilyCount; ++f)
            silenceFamily[f].insert(silenceFamily[f].end(), o.silenceFamily[f].begin(), o.silenceFamily[f].end());
        for (int k = 0; k < 3; ++k)
            silenceOnset[k].insert(silenceOnset[k].end(), o.silenceOnset[k].begin(), o.silenceOnset[k].end());
        sung += o.sung;
        detached += o.detached;
        changes += o.changes;
        missedDetached += o.missedDetached;
        missedChanges += o.missedChanges;
        notSilent += o.notSilent;
        wrong += o.wrong;
        octave += o.octave;
        starts += o.starts;
    }
    double wrongPer50() const { return sung > 0 ? 50.0 * wrong / sung : 0.0; }
    double octavePer100() const { return sung > 0 ? 100.0 * octave / sung : 0.0; }
    double livePerSung() const { return sung > 0 ? static_cast<double>(starts) / sung : 0.0; }
};

struct HitScore {
    std::vector<double> answer; // ms
    int hits = 0, missed = 0, notSilent = 0;
    void add(const HitScore& o)
    {
        answer.insert(answer.end(), o.answer.begin(), o.answer.end());
        hits += o.hits;
        missed += o.missed;
        notSilent += o.notSilent;
    }
};

bool loud(const std::vector<float>& y, size_t i) { return std::fabs(y[i]) >= kSoundThreshold; }

// First sample at or above the threshold in [from, to), or SIZE_MAX.
size_t firstSound(const std::vector<float>& y, size_t from, size_t to)
{
    for (size_t i = from; i < std::min(to, y.size()); ++i)
        if (loud(y, i))
            return i;
    return SIZE_MAX;
}

bool silentBetween(const std::vector<float>& y, size_t from, size_t to) { return firstSound(y, from, to) == SIZE_MAX; }

// Rises of the output after at least 20 ms of silence.
std::vector<size_t> onsetsOf(const std::vector<float>& y)
{
    std::vector<size_t> onsets;
    size_t quiet = kSilenceForOnset;
    for (size_t i = 0; i < y.size(); ++i) {
        if (loud(y, i)) {
            if (quiet >= kSilenceForOnset)
                onsets.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

bool octaveOff(int read, int sung) { return read != sung && (read - sung) % 12 == 0 && std::abs(read - sung) <= 24; }

double gTraceFrom = -1.0, gTraceTo = -1.0; // --trace: readings printed in this span (s)

void scoreNotes(const Stream& s, const std::vector<float>& y, const PitchReader& reader, const ReaderCalibration& cal,
                NoteScore& score, bool dump, const char* where)
{
    const std::vector<Reading> readings = reader.read(y);
    for (size_t k = 0; k < readings.size(); ++k) {
        const double t = static_cast<double>(readingEnd(k)) / kRate;
        if (t >= gTraceFrom && t <= gTraceTo) {
            float peak = 0.0f;
            for (size_t i = readingEnd(k) + 1 - kHop; i <= readingEnd(k); ++i)
                peak = std::max(peak, std::fabs(y[i]));
            std::printf("%s %.4f clarity %.3f midi %.2f peak %.1f dB\n", where, t, readings[k].clarity, readings[k].midi,
                        20.0 * std::log10(std::max(peak, 1e-9f)));
        }
    }
    const std::vector<Run> answerRuns = runsOf(readings, kAnswerRun, kClarity);
    const std::vector<Run> wrongRuns = runsOf(readings, kWrongRun, kClearClarity, kSteady);
    const std::vector<Run> heldRuns = runsOf(readings, kHeldRun, kClearClarity, kSteady);
    const std::vector<size_t> onsets = onsetsOf(y);
    const std::vector<SungNote>& notes = s.notes;

    // Live notes: rises after silence, and changes of the held note with no silence between.
    int starts = static_cast<int>(onsets.size());
    int held = -1;
    size_t onsetIndex = 0, lastEnd = 0;
    for (const Run& r : heldRuns) {
        const size_t begin = readingEnd(r.first);
        while (onsetIndex < onsets.size() && onsets[onsetIndex] <= begin) {
            if (onsets[onsetIndex] > lastEnd)
                held = -1;
            ++onsetIndex;
        }
        if (held >= 0 && r.note != held) {
            ++starts;
            if (dump)
                std::printf("%s change of held note %d -> %d at %.3f\n", where, held, r.note, static_cast<double>(begin) / kRate);
        }
        held = r.note;
        lastEnd = readingEnd(r.last);
    }
    score.starts += starts;

    // Wrong-pitch sounds: runs of readings of one note far from every sung note allowed at
    // their time; runs of one note at most 5 ms (10 readings) apart count once.
    std::vector<double> allowedUntil(notes.size());
    for (size_t i = 0; i < notes.size(); ++i) {
        const bool last = i + 1 == notes.size() || notes[i + 1].phrase != notes[i].phrase;
        allowedUntil[i] = notes[i].end + (last ? kAllowAfterLast : kAllowAfter);
    }
    std::vector<int> wrongAt(readings.size(), -1);
    std::vector<long> lastSung(128, -1000000);
    long sweptMs = 0;
    for (size_t k = 0; k < readings.size(); ++k) {
        if (readings[k].midi < 0.0f || readings[k].clarity < kClearClarity
            || std::fabs(readings[k].midi - std::lround(readings[k].midi)) > kSteady)
            continue;
        const double t = static_cast<double>(readingEnd(k)) / kRate;
        bool right = false;
        for (size_t i = 0; i < notes.size() && !right; ++i)
            right = t >= notes[i].start - kAllowBefore && t <= allowedUntil[i] && std::fabs(readings[k].midi - notes[i].note) <= 0.5;
        // The nearest semitone of the voice's pitch at any moment from 150 ms before to 20 ms
        // after (passing notes of a glide, vibrato's peaks) is sung too: the latest ms each
        // semitone was sung up to 20 ms ahead, swept forward with the readings.
        const long now = static_cast<long>(t * 1000.0);
        for (; sweptMs <= now + static_cast<long>(kAllowBefore * 1000.0) && sweptMs < static_cast<long>(s.pitchMs.size()); ++sweptMs) {
            const float p = s.pitchMs[static_cast<size_t>(sweptMs)];
            if (p >= 0.0f && p < 127.5f)
                lastSung[static_cast<size_t>(std::lround(p))] = sweptMs;
        }
        const long read = std::lround(readings[k].midi);
        if (!right && read >= 0 && read < 128 && lastSung[static_cast<size_t>(read)] >= now - static_cast<long>(kAllowAfter * 1000.0))
            right = std::fabs(readings[k].midi - static_cast<float>(read)) <= 0.5f;
        if (!right)
            wrongAt[k] = static_cast<int>(std::lround(readings[k].midi));
    }
    int wrongCount = 0, lastWrongNote = -1;
    size_t lastWrongEnd = 0;
    for (size_t k = 0; k < wrongAt.size();) {
        size_t e = k + 1;
        while (e < wrongAt.size() && wrongAt[k] >= 0 && wrongAt[e] == wrongAt[k])
            ++e;
        if (wrongAt[k] >= 0 && static_cast<int>(e - k) >= kWrongRun) {
            if (!(wrongAt[k] == lastWrongNote && k <= lastWrongEnd + 10)) {
                ++wrongCount;
                if (dump)
                    std::printf("%s wrong pitch %.2f at %.3f\n", where, readings[k].midi, static_cast<double>(readingEnd(k)) / kRate);
            }
            lastWrongNote = wrongAt[k];
            lastWrongEnd = e - 1;
        }
        k = e;
    }
    score.wrong += wrongCount;

    for (size_t i = 0; i < notes.size(); ++i) {
        const SungNote& n = notes[i];
        ++score.sung;
        const size_t start = toSample(n.start), end = toSample(n.end);
        size_t searchTo = end + toSample(kAllowAfter);
        if (i + 2 < notes.size() && notes[i + 2].phrase == n.phrase)
            searchTo = std::min(searchTo, toSample(notes[i + 2].start));
        const size_t searchFrom = n.legato ? start : toSample(n.noiseStart - kAllowBefore);
        size_t firstRight = SIZE_MAX;
        for (const Run& r : answerRuns)
            if (r.note == n.note && readingEnd(r.first) >= searchFrom && readingEnd(r.first) < searchTo) {
                firstRight = readingEnd(r.first);
                break;
            }
        double answerMs = NAN, w50Ms = NAN;
        if (!n.legato) {
            ++score.detached;
            if (!silentBetween(y, searchFrom >= toSample(0.1) ? searchFrom - toSample(0.1) : 0, searchFrom)) {
                ++score.notSilent;
                if (dump)
                    std::printf("%s note %d from silence at %.3f: output not silent before it\n", where, n.note, n.start);
            } else {
                const size_t sound = firstSound(y, searchFrom, searchTo);
                if (sound == SIZE_MAX) {
                    ++score.missedDetached;
                } else {
                    answerMs = 1000.0 * (static_cast<double>(sound) - static_cast<double>(start)) / kRate;
                    score.silence.push_back(answerMs);
                    score.silenceFamily[n.family].push_back(answerMs);
                    score.silenceOnset[n.creak ? 2 : n.breathy ? 1 : 0].push_back(answerMs);
                }
            }
        } else {
            ++score.changes;
            if (firstRight == SIZE_MAX) {
                ++score.missedChanges;
            } else {
                double at = static_cast<double>(firstRight) - cal.delay[n.note];
                // The output fell silent after the glide began: the new note came with its rise.
                for (size_t o : onsets)
                    if (o > start && o <= firstRight)
                        at = static_cast<double>(o);
                answerMs = 1000.0 * (at - static_cast<double>(start)) / kRate;
                w50Ms = 1000.0 * (at / kRate - n.w50);
                score.legato.push_back(answerMs);
                score.legatoW50.push_back(w50Ms);
            }
        }
        // Octave errors at the note's start.
        const size_t octaveTo = firstRight == SIZE_MAX ? searchTo : std::min(searchTo, firstRight + toSample(0.04));
        bool octave = false;
        for (const Run& r : wrongRuns)
            if (readingEnd(r.first) >= searchFrom && readingEnd(r.first) < octaveTo && octaveOff(r.note, n.note))
                octave = true;
        if (octave)
            ++score.octave;
        if (dump)
            std::printf("%s note %d %s%s%s%s%s %s at %.3f (within 50 c at %.3f): answer %s%.1f ms%s, after within 50 c %.1f ms%s\n",
                        where, n.note, n.legato ? "legato" : "from silence", n.quick ? " quick" : "", n.vibrato ? " vibrato" : "",
                        n.creak ? " creak" : "", n.breathy ? " breathy" : "", kFamilyNames[n.family], n.start, n.w50,
                        std::isnan(answerMs) ? "none " : "", std::isnan(answerMs) ? 0.0 : answerMs,
                        firstRight == SIZE_MAX ? ", note never named" : "", std::isnan(w50Ms) ? 0.0 : w50Ms,
                        octave ? ", OCTAVE" : "");
    }
}

void scoreHits(const Stream& s, const std::vector<float>& y, HitScore& score, bool dump, const char* where)
{
    for (size_t h = 0; h < s.hits.size(); ++h) {
        ++score.hits;
        const size_t start = toSample(s.hits[h]);
        const size_t from = start - toSample(0.005);
        if (!silentBetween(y, from - toSample(0.1), from)) {
            ++score.notSilent;
            continue;
        }
        const size_t sound = firstSound(y, from, start + toSample(0.15));
        if (sound == SIZE_MAX) {
            ++score.missed;
            if (dump)
                std::printf("%s hit %d at %.3f: no sound\n", where, s.hitClass[h], s.hits[h]);
            continue;
        }
        const double ms = 1000.0 * (static_cast<double>(sound) - static_cast<double>(start)) / kRate;
        score.answer.push_back(ms);
        if (dump)
            std::printf("%s hit %d at %.3f: %.2f ms\n", where, s.hitClass[h], s.hits[h], ms);
    }
}

// ---------------------------------------------------------------------------------------
// Report

void printValue(double v)
{
    if (std::isnan(v))
        std::printf(" %6s", "-");
    else
        std::printf(" %6.1f", v);
}

void printNoteBlock(const NoteScore& s, bool run)
{
    if (!run) {
        std::printf(" %66s", "(not run)");
        return;
    }
    std::printf(" %4d", static_cast<int>(s.silence.size()));
    printValue(quantile(s.silence, 0.5));
    printValue(quantile(s.silence, 0.9));
    std::printf(" %4d", static_cast<int>(s.legato.size()));
    printValue(quantile(s.legato, 0.5));
    printValue(quantile(s.legato, 0.9));
    printValue(quantile(s.legatoW50, 0.5));
    printValue(quantile(s.legatoW50, 0.9));
    std::printf(" %5.2f %5.2f %5.2f %3d", s.wrongPer50(), s.octavePer100(), s.livePerSung(), s.missedDetached + s.missedChanges);
}

void printNoteRow(const char* name, int sung, const NoteScore m[2], const bool run[2])
{
    std::printf("%-22s %4d |", name, sung);
    printNoteBlock(m[0], run[0]);
    std::printf(" |");
    printNoteBlock(m[1], run[1]);
    std::printf("\n");
}

void printMachine(const char* band, const char* condition, int fast, const NoteScore& s)
{
    std::printf("answer_time band=\"%s\" condition=\"%s\" fast=%d sung=%d silence_n=%d silence_med_ms=%.2f silence_p90_ms=%.2f "
                "legato_n=%d legato_med_ms=%.2f legato_p90_ms=%.2f w50_med_ms=%.2f w50_p90_ms=%.2f wrong_per50=%.3f "
                "octave_per100=%.3f live_per_sung=%.3f missed_silence=%d missed_legato=%d not_silent=%d\n",
                band, condition, fast, s.sung, static_cast<int>(s.silence.size()), quantile(s.silence, 0.5),
                quantile(s.silence, 0.9), static_cast<int>(s.legato.size()), quantile(s.legato, 0.5), quantile(s.legato, 0.9),
                quantile(s.legatoW50, 0.5), quantile(s.legatoW50, 0.9), s.wrongPer50(), s.octavePer100(), s.livePerSung(),
                s.missedDetached, s.missedChanges, s.notSilent);
}

} // namespace

int main(int argc, char** argv)
{
    bool small = false, tuning = false, check = false, dump = false, fastOnly = false;
    int phrases = -1, onlyBand = -1, onlyCondition = -1;
    std::vector<uint64_t> seeds;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0)
            small = true;
        else if (std::strcmp(argv[i], "--tuning") == 0)
            tuning = true;
        else if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--dump") == 0)
            dump = true;
        else if (std::strcmp(argv[i], "--fast-only") == 0)
            fastOnly = true;
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seeds.push_back(std::strtoull(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--cell") == 0 && i + 2 < argc) {
            onlyBand = std::atoi(argv[++i]);
            onlyCondition = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--trace") == 0 && i + 2 < argc) {
            gTraceFrom = std::atof(argv[++i]);
            gTraceTo = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--phrases") == 0 && i + 1 < argc)
            phrases = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: %s [--small] [--tuning] [--seed S] [--phrases N] [--cell B C] [--check] [--dump] "
                         "[--trace T0 T1] [--fast-only]\n",
                         argv[0]);
            return 2;
        }
    }
    if (seeds.empty()) {
        if (tuning)
            seeds.assign(std::begin(kTuningSeeds), std::end(kTuningSeeds));
        else
            seeds.assign(std::begin(kHeldOutSeeds), std::end(kHeldOutSeeds));
    }
    if (phrases < 0)
        phrases = small ? 8 : 24;
    const int hitsPerStream = small ? 8 : 20;
    const double noiseSeconds = small ? 4.0 : 8.0;
    const bool run[2] = {!fastOnly, true};
    const auto began = std::chrono::steady_clock::now();

    std::string seedText;
    for (uint64_t s : seeds)
        seedText += (seedText.empty() ? "" : ",") + std::to_string(s);
    std::printf("Answer time of the live synth, read from the output (part 0 for notes, 3 for hits; 48 kHz, blocks of %u,\n"
                "sound from -60 dBFS). Seeds %s (%s), %d phrases per band, condition and seed.\n\n",
                kBlock, seedText.c_str(), tuning ? "tuning" : (seeds.size() == 1 ? "chosen" : "held out"), phrases);

    auto rngFor = [](uint64_t seed, int kind, int a, int b) {
        return Random(seed * 1000003ull + static_cast<uint64_t>(kind * 100000 + a * 1000 + b * 100));
    };

    // --- The reader's own delay, per band, on the synth's voices switched at a known sample.
    std::vector<PitchReader> readers;
    std::vector<ReaderCalibration> calibrations;
    std::printf("Pitch reader delay on known switches (subtracted from the new note's stamp):\n");
    for (int b = 0; b < kBandCount; ++b) {
        readers.emplace_back(kBands[b].low - 14, kBands[b].high + 14);
        calibrations.push_back(calibrate(kBands[b], readers.back()));
        const ReaderCalibration& c = calibrations.back();
        std::printf("  %-7s median %.2f ms (per note %.2f to %.2f ms), switches not named %d, wrong runs %d\n", kBands[b].name,
                    1000.0 * c.median / kRate, 1000.0 * c.least / kRate, 1000.0 * c.most / kRate, c.unnamed, c.wrongRuns);
    }

    // --- Sung notes.
    NoteScore cell[kBandCount][kConditionCount][2];
    for (int b = 0; b < kBandCount; ++b)
        for (int c = 0; c < kConditionCount; ++c)
            for (uint64_t seed : seeds) {
                if ((onlyBand >= 0 && b != onlyBand) || (onlyCondition >= 0 && c != onlyCondition))
                    continue;
                Random rng = rngFor(seed, 1, b, c);
                const Stream s = singStream(rng, kBands[b], c, phrases);
                for (int m = 0; m < 2; ++m) {
                    if (!run[m])
                        continue;
                    char where[96];
                    std::snprintf(where, sizeof(where), "[fast %d %s %s seed %llu]", m, kBands[b].name, kConditions[c],
                                  static_cast<unsigned long long>(seed));
                    std::vector<VoiceStart> starts;
                    const std::vector<float> y = play(s.audio, 0, m, dump ? &starts : nullptr);
                    for (const VoiceStart& v : starts) {
                        if (v.from < 0)
                            std::printf("%s engine started note %d at %.3f\n", where, v.note, v.time);
                        else
                            std::printf("%s engine retuned note %d to %d by %.3f\n", where, v.from, v.note, v.time);
                    }
                    scoreNotes(s, y, readers[static_cast<size_t>(b)], calibrations[static_cast<size_t>(b)],
                               cell[b][c][m], dump, where);
                }
            }

    std::printf("\nSung notes: answers in ms, median and p90 (legato: after the glide starts, and after the voice is\n"
                "within 50 cents); wrong-pitch sounds per 50 notes, octave errors per 100, live notes per sung note,\n"
                "notes never answered.\n");
    std::printf("%-22s %4s | %-66s | %-66s\n", "", "", "fast 0", "fast 1");
    const char* header = " sil#  s.med  s.p90 leg#  l.med  l.p90 w.med  w.p90  wr50 oc100  live mis";
    std::printf("%-22s %4s |%s |%s\n", "band, condition", "sung", header, header);
    NoteScore perBand[kBandCount][2], perCondition[kConditionCount][2], all[2];
    for (int b = 0; b < kBandCount; ++b)
        for (int c = 0; c < kConditionCount; ++c) {
            char name[64];
            std::snprintf(name, sizeof(name), "%s %s", kBands[b].name, kConditions[c]);
            printNoteRow(name, cell[b][c][1].sung, cell[b][c], run);
            for (int m = 0; m < 2; ++m) {
                perBand[b][m].add(cell[b][c][m]);
                perCondition[c][m].add(cell[b][c][m]);
                all[m].add(cell[b][c][m]);
            }
        }
    for (int b = 0; b < kBandCount; ++b) {
        char name[64];
        std::snprintf(name, sizeof(name), "%s (target %.1f)", kBands[b].name, kBands[b].targetMs());
        printNoteRow(name, perBand[b][1].sung, perBand[b], run);
    }
    for (int c = 0; c < kConditionCount; ++c)
        printNoteRow(kConditions[c], perCondition[c][1].sung, perCondition[c], run);
    printNoteRow("all", all[1].sung, all, run);
    std::printf("\nFrom silence per voice family, median / p90 ms (fast 0 | fast 1):");
    for (int f = 0; f < kFamilyCount; ++f)
        std::printf("  %s %.1f / %.1f | %.1f / %.1f", kFamilyNames[f], quantile(all[0].silenceFamily[f], 0.5),
                    quantile(all[0].silenceFamily[f], 0.9), quantile(all[1].silenceFamily[f], 0.5),
                    quantile(all[1].silenceFamily[f], 0.9));
    std::printf("\nFrom silence per start, median / p90 ms (fast 0 | fast 1):");
    const char* const onsetNames[3] = {"plain", "breathy", "creaky"};
    for (int k = 0; k < 3; ++k)
        std::printf("  %s (%d) %.1f / %.1f | %.1f / %.1f", onsetNames[k], static_cast<int>(all[1].silenceOnset[k].size()),
                    quantile(all[0].silenceOnset[k], 0.5), quantile(all[0].silenceOnset[k], 0.9),
                    quantile(all[1].silenceOnset[k], 0.5), quantile(all[1].silenceOnset[k], 0.9));
    std::printf("\nNotes from silence left out (output not silent before them): fast 0 %d, fast 1 %d\n", all[0].notSilent,
                all[1].notSilent);

    // --- Hits (both modes always: the check compares them).
    std::printf("\nBeat-box hits on part 3, answer in ms (fast 0 | fast 1)\n");
    std::printf("%-14s %5s | %6s %6s %4s | %6s %6s %4s\n", "condition", "hits", "med", "p90", "miss", "med", "p90", "miss");
    HitScore hitCell[kHitConditionCount][2], hitAll[2];
    for (int c = 0; c < kHitConditionCount; ++c) {
        for (uint64_t seed : seeds) {
            Random rng = rngFor(seed, 2, 0, c);
            const Stream s = hitStream(rng, c, hitsPerStream);
            for (int m = 0; m < 2; ++m) {
                char where[96];
                std::snprintf(where, sizeof(where), "[fast %d hits %s seed %llu]", m, kHitConditions[c],
                              static_cast<unsigned long long>(seed));
                scoreHits(s, play(s.audio, 3, m), hitCell[c][m], dump, where);
            }
        }
        std::printf("%-14s %5d | %6.2f %6.2f %4d | %6.2f %6.2f %4d\n", kHitConditions[c], hitCell[c][0].hits,
                    quantile(hitCell[c][0].answer, 0.5), quantile(hitCell[c][0].answer, 0.9), hitCell[c][0].missed,
                    quantile(hitCell[c][1].answer, 0.5), quantile(hitCell[c][1].answer, 0.9), hitCell[c][1].missed);
        for (int m = 0; m < 2; ++m)
            hitAll[m].add(hitCell[c][m]);
    }
    std::printf("%-14s %5d | %6.2f %6.2f %4d | %6.2f %6.2f %4d\n", "all", hitAll[0].hits, quantile(hitAll[0].answer, 0.5),
                quantile(hitAll[0].answer, 0.9), hitAll[0].missed, quantile(hitAll[1].answer, 0.5),
                quantile(hitAll[1].answer, 0.9), hitAll[1].missed);

    // --- Noise only, on the melody part.
    std::printf("\nNoise only on part 0: sounds (rises after silence) and ms sounding (fast 0 | fast 1)\n");
    int noiseSounds[kNoiseKinds][2] = {}, noiseTotal[2] = {};
    double noiseMs[kNoiseKinds][2] = {};
    for (int k = 0; k < kNoiseKinds; ++k) {
        for (uint64_t seed : seeds) {
            Random rng = rngFor(seed, 3, k, 0);
            const Stream s = noiseStream(rng, k, noiseSeconds);
            for (int m = 0; m < 2; ++m) {
                if (!run[m])
                    continue;
                const std::vector<float> y = play(s.audio, 0, m);
                const std::vector<size_t> onsets = onsetsOf(y);
                size_t sounding = 0;
                for (size_t i = 0; i < y.size(); ++i)
                    sounding += loud(y, i) ? 1 : 0;
                noiseSounds[k][m] += static_cast<int>(onsets.size());
                noiseTotal[m] += static_cast<int>(onsets.size());
                noiseMs[k][m] += 1000.0 * static_cast<double>(sounding) / kRate;
                if (dump)
                    for (size_t o : onsets)
                        std::printf("[fast %d %s seed %llu] sound at %.3f\n", m, kNoiseNames[k], static_cast<unsigned long long>(seed),
                                    static_cast<double>(o) / kRate);
            }
        }
        std::printf("%-12s %.0f s: %4d sounds %8.1f ms | %4d sounds %8.1f ms\n", kNoiseNames[k],
                    noiseSeconds * static_cast<double>(seeds.size()), noiseSounds[k][0], noiseMs[k][0], noiseSounds[k][1],
                    noiseMs[k][1]);
    }

    std::printf("\n");
    for (int b = 0; b < kBandCount; ++b)
        for (int c = 0; c < kConditionCount; ++c)
            for (int m = 0; m < 2; ++m)
                if (run[m])
                    printMachine(kBands[b].name, kConditions[c], m, cell[b][c][m]);
    for (int m = 0; m < 2; ++m)
        if (run[m])
            printMachine("all", "all", m, all[m]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("\nRun time %.1f s\n", seconds);

    if (!check)
        return 0;
    bool ok = true;
    auto require = [&](bool condition, const std::string& what) {
        if (!condition) {
            std::printf("target missed (fast 1): %s\n", what.c_str());
            ok = false;
        }
    };
    char text[160];
    const NoteScore& fast = all[1];
    std::snprintf(text, sizeof(text), "from silence median %.1f <= 12 ms and p90 %.1f <= 20 ms over all",
                  quantile(fast.silence, 0.5), quantile(fast.silence, 0.9));
    require(quantile(fast.silence, 0.5) <= 12.0 && quantile(fast.silence, 0.9) <= 20.0, text);
    for (int b = 0; b < kBandCount; ++b) {
        const double med = quantile(perBand[b][1].silence, 0.5);
        std::snprintf(text, sizeof(text), "%s from silence median %.1f <= %.1f ms", kBands[b].name, med, kBands[b].targetMs());
        require(med <= kBands[b].targetMs(), text);
    }
    std::snprintf(text, sizeof(text), "legato median %.1f <= 15 ms and p90 %.1f <= 25 ms after the voice is within 50 cents",
                  quantile(fast.legatoW50, 0.5), quantile(fast.legatoW50, 0.9));
    require(quantile(fast.legatoW50, 0.5) <= 15.0 && quantile(fast.legatoW50, 0.9) <= 25.0, text);
    std::snprintf(text, sizeof(text), "hits median %.2f and p90 %.2f ms no slower than fast 0 (%.2f, %.2f) + 0.5 ms",
                  quantile(hitAll[1].answer, 0.5), quantile(hitAll[1].answer, 0.9), quantile(hitAll[0].answer, 0.5),
                  quantile(hitAll[0].answer, 0.9));
    require(quantile(hitAll[1].answer, 0.5) <= quantile(hitAll[0].answer, 0.5) + 0.5
                && quantile(hitAll[1].answer, 0.9) <= quantile(hitAll[0].answer, 0.9) + 0.5,
            text);
    for (int c = 0; c < 2; ++c) {
        std::snprintf(text, sizeof(text), "wrong-pitch sounds on %s material %.2f <= 1 per 50 notes", kConditions[c],
                      perCondition[c][1].wrongPer50());
        require(perCondition[c][1].wrongPer50() <= 1.0, text);
    }
    std::snprintf(text, sizeof(text), "octave errors %.2f <= 1 per 100 notes", fast.octavePer100());
    require(fast.octavePer100() <= 1.0, text);
    std::snprintf(text, sizeof(text), "live notes %.3f <= 1.05 per sung note", fast.livePerSung());
    require(fast.livePerSung() <= 1.05, text);
    for (int k = 0; k < kNoiseKinds; ++k) {
        std::snprintf(text, sizeof(text), "nothing sounding on %s (%d sounds)", kNoiseNames[k], noiseSounds[k][1]);
        require(noiseSounds[k][1] == 0 && noiseMs[k][1] == 0.0, text);
    }
    constexpr int kLeast = 10;
    for (int b = 0; b < kBandCount; ++b)
        for (int c = 0; c < kConditionCount; ++c) {
            const NoteScore& s = cell[b][c][1];
            std::snprintf(text, sizeof(text), "%s %s: at least %d answers from silence (%d) and %d legato (%d)", kBands[b].name,
                          kConditions[c], kLeast, static_cast<int>(s.silence.size()), kLeast, static_cast<int>(s.legato.size()));
            require(static_cast<int>(s.silence.size()) >= kLeast && static_cast<int>(s.legato.size()) >= kLeast, text);
        }
    for (int c = 0; c < kHitConditionCount; ++c) {
        std::snprintf(text, sizeof(text), "hits %s: at least %d answers (%d)", kHitConditions[c], kLeast,
                      static_cast<int>(hitCell[c][1].answer.size()));
        require(static_cast<int>(hitCell[c][1].answer.size()) >= kLeast, text);
    }
    std::printf("%s\n", ok ? "targets met" : "targets NOT met");
    return ok ? 0 : 1;
}
