// What lands in the pattern, live (precise 0) against precise transcription (precise 1),
// on material from independent families of generators written for this benchmark alone:
// none of its recipes is onset_timing's (on whose material the transcriber was tuned).
//
// Families
//  Voices (melody part), each sung in four register bands (E2-B2, C3-B3, C4-B4, C5-C6),
//  in five conditions (clean; breath noise 20 dB under the voice; a small, a medium and a
//  large room from an 8-line feedback delay network with early reflections), phrases
//  detached (each note from silence, gaps of 40 to 150 ms, repeated pitches allowed) or
//  legato (glides of 15 to 60 ms), with scoops, delayed vibrato and drift:
//   V1 glottal: a Rosenberg glottal pulse (differentiated) through five cascaded formants
//      of five vowels (one vowel per note, formants gliding between notes);
//   V2 additive: 40 harmonics (up to 7 kHz) with a spectral tilt of 6 to 12 dB per octave,
//      random phases, each harmonic's level wandering by 3 dB, a fundamental 0 to 12 dB
//      weak;
//   V3 pulse: a band-limited pulse train (closed-form Dirichlet kernel) through a one-pole
//      glottal tilt and a parallel bank of four band-pass formants of another vowel set
//      (with a nasal murmur), a random vocal-tract length, aspiration noise on the
//      glottal cycle.
//  Drums (drum part), kick, snare and hi-hat (open and closed) on 8th or 16th grids at 85
//  to 135 BPM, ghost notes 20 dB under the loud hit that follows them and quiet hits 20 dB
//  under the loud hit just before, both within 200 ms; four conditions: clean, breath
//  (steady breath noise at -41 dBFS, loud hits peaking at -10 to -3 dBFS, and inhalation
//  swells in the gaps of 300 ms or more), room (a small
//  or medium network room), quiet (every hit peaking at -30 dBFS over pink noise at
//  -50 dBFS, each hit's first 8 ms at least -40 dBFS, so above the -42 dB gate):
//   A electronic: kicks a sine with a pitch drop (half with a click), snares a weak sine
//      body and high-passed noise, hats high-passed noise;
//   B modal: kicks three damped resonators struck by a beater pulse (half with a click),
//      snares two or three shell modes (half with a strong body below 250 Hz) with
//      band-passed wire noise and a click, hats six inharmonic square waves band-passed;
//   C noise: kicks low-passed noise, snares band-passed noise of random edges and decays
//      or a rim (a few ms of noise through a ring at 0.8 to 1.5 kHz), hats high-passed
//      noise of random edges, open and closed;
//   D beat-boxed: kicks a lip burst and a voiced hum body, snares "k", "pf", "psh" shaped
//      noises after a burst, half of them with a voiced tonal body below 250 Hz, hats "t",
//      "ts" and open "tss".
//  Material that must give nothing (a melody take and a drum take of each): breath swells
//  (slow inhalations and exhalations, no voice), mains hum at 50 or 60 Hz with harmonics
//  and a buzz, fan noise (broadband and a wavering blade tone), steady pink noise.
//
// Held out, fixed before any result of this program was seen:
//  - the held-out set (--heldout, the default) is every family at seeds 2001, 2002, 2003;
//    drum family D and voice family V3 appear ONLY there;
//  - the tuning set (--tuning) is drum families A, B, C and voice families V1, V2 at seeds
//    1001, 1002, 1003 (and the material that must give nothing at those seeds).
//  Whoever tunes the transcriber looks at --tuning only; --heldout is read to report.
//
// Every take is recorded through the real plug-in class (DPF's PluginExporter, as a host
// drives it) with quantize 0 and the chromatic scale, once with `precise` 0 and once
// with 1; the part's notes are read back from the committed pattern. A recorded note
// matches a sung one of the same MIDI pitch starting within 50 ms; a recorded hit matches
// the nearest performed hit within 50 ms, whatever the drum; the class is right when the
// automatic choice gave the performed drum's note (kick 36, snare 38, closed hi-hat 42;
// an open hi-hat is a hi-hat, a rim a snare); a class's accuracy is over the found hits
// of that drum (a missed hit counts against the hit F only).
//
// Prints, live > precise: note F per family and per register-by-condition cell, then per
// cell, register, condition and articulation the counts, precision, recall, F, onset
// |error| median and 90th percentile and end |error| median; hit F, onset |error| median
// and p90 and quiet hits found per condition, and per family the F and the accuracy of
// each class; notes and hits on the material that must give nothing.
// Every scored cell has a minimum number of sung notes or performed hits (full run, --small
// halves them): 50 sung notes per register-by-condition cell and 20 per family in it; 600
// hits per drum condition; 30 hits of each class per drum family; 60 quiet hits; three
// takes of each material that must give nothing. A cell under its minimum is an error
// (exit status 2), whatever else the run shows.
//
// Usage: precise_families [--heldout | --tuning] [--small] [--check] [--dump] [--features]
//   --small    one take per seed, family and cell instead of two (the ctest; a few minutes)
//   --check    exit with status 1 unless, on the held-out set with precise on: note F >= 95
//              over all and >= 85 in every register-by-condition cell; onset |error| median
//              <= 5 ms and p90 <= 15 ms; end |error| median <= 20 ms; hit F >= 97 in every
//              condition; each class >= 97 % in every family; quiet hits (every one 20 dB
//              under a neighbour within 200 ms) found >= 80 %; no note and no hit on
//              breath swells, hum, fan and pink noise
//   --dump     one line per missed, extra or matched note and hit
//   --features the tuning set's drum takes only, straight through TakeTranscriber (the
//              samples the plug-in records): per performed hit the transcriber matched,
//              "family condition seed take class", HitClassifier's features and, after
//              a #, the recipe (the input of tools/fit_hit_classes.py); refuses --heldout
#include "BenchRandom.hpp"
#include "DistrhoPluginInternal.hpp"
#include "dsp/TakeTranscriber.hpp"
#include "dsp/transcriber/HitClasses.hpp"
#include "plugin/TindraPlugin.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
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
constexpr uint32_t kBlock = 256;
constexpr double kMatchSeconds = 0.05;
constexpr int kVoiceTempo = 120;
constexpr int kBars = 8;
constexpr double kVoiceSeconds = kBars * 4 * 60.0 / kVoiceTempo; // 16 s

const uint64_t kHeldOutSeeds[] = {2001, 2002, 2003};
const uint64_t kTuningSeeds[] = {1001, 1002, 1003};

// splitmix64 (BenchRandom.hpp), seeded per take from a key of the seed and the take's place.
using tindra_bench::Random;

Random takeRandom(uint64_t seed, int kind, int family, int a, int b, int take)
{
    Random mix(seed * 0x100000001B3ull);
    uint64_t key = mix.next();
    for (int v : {kind, family, a, b, take}) {
        Random step(key ^ static_cast<uint64_t>(v + 7919));
        key = step.next();
    }
    return Random(key);
}

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// ---------------------------------------------------------------------------------------
// Filters

// RBJ biquad, direct form I.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    enum Kind { LowPass, HighPass, BandPass };
    static Biquad make(Kind kind, double f, double q)
    {
        f = std::min(f, 0.45 * kRate);
        const double w = 2.0 * kPi * f / kRate, c = std::cos(w), alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
        Biquad s;
        if (kind == LowPass) {
            s.b0 = (1.0 - c) / 2.0 / a0;
            s.b1 = (1.0 - c) / a0;
            s.b2 = s.b0;
        } else if (kind == HighPass) {
            s.b0 = (1.0 + c) / 2.0 / a0;
            s.b1 = -(1.0 + c) / a0;
            s.b2 = s.b0;
        } else {
            s.b0 = alpha / a0;
            s.b1 = 0.0;
            s.b2 = -alpha / a0;
        }
        s.a1 = -2.0 * c / a0;
        s.a2 = (1.0 - alpha) / a0;
        return s;
    }
    double step(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Two-pole resonator with unity gain at DC (a formant of a cascade).
struct Formant {
    double a1 = 0, a2 = 0, g = 1, y1 = 0, y2 = 0;
    void set(double f, double bw)
    {
        const double r = std::exp(-kPi * bw / kRate);
        a1 = 2.0 * r * std::cos(2.0 * kPi * f / kRate);
        a2 = -r * r;
        g = 1.0 - a1 - a2;
    }
    double step(double x)
    {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A struck mode: a decaying sinusoid driven by its input.
struct Mode {
    double a1 = 0, a2 = 0, y1 = 0, y2 = 0;
    void set(double f, double decaySeconds)
    {
        const double r = std::exp(-1.0 / (decaySeconds * kRate));
        a1 = 2.0 * r * std::cos(2.0 * kPi * f / kRate);
        a2 = -r * r;
    }
    double step(double x)
    {
        const double y = x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Pink noise (Kellet's refined filter of white noise), unit-ish RMS.
class PinkNoise {
public:
    double step(Random& rng)
    {
        const double w = rng.white();
        b_[0] = 0.99886 * b_[0] + w * 0.0555179;
        b_[1] = 0.99332 * b_[1] + w * 0.0750759;
        b_[2] = 0.96900 * b_[2] + w * 0.1538520;
        b_[3] = 0.86650 * b_[3] + w * 0.3104856;
        b_[4] = 0.55000 * b_[4] + w * 0.5329522;
        b_[5] = -0.7616 * b_[5] - w * 0.0168980;
        const double out = b_[0] + b_[1] + b_[2] + b_[3] + b_[4] + b_[5] + b_[6] + w * 0.5362;
        b_[6] = w * 0.115926;
        return out * 0.2;
    }

private:
    double b_[7] = {};
};

void normalise(std::vector<double>& x, double rms)
{
    double s = 0.0;
    for (double v : x)
        s += v * v;
    const double now = std::sqrt(s / static_cast<double>(std::max<size_t>(x.size(), 1)));
    for (double& v : x)
        v *= rms / std::max(now, 1e-12);
}

// ---------------------------------------------------------------------------------------
// Rooms: an 8-line feedback delay network (Hadamard mixing, one-pole damping in each line)
// after six early reflections; the wet sound added to the dry one.
enum RoomSize { SmallRoom, MediumRoom, LargeRoom };

void addRoom(std::vector<float>& audio, RoomSize size, Random& rng)
{
    struct Shape {
        double shortestMs, longestMs, rt60, wetDb, earlyMs;
    };
    const Shape shapes[3] = {{5.3, 13.0, 0.35, -9.0, 9.0}, {11.0, 29.0, 0.8, -6.0, 18.0}, {23.0, 61.0, 1.6, -4.0, 32.0}};
    const Shape& s = shapes[size];
    constexpr int kLines = 8;
    std::array<std::vector<double>, kLines> lines;
    std::array<size_t, kLines> at{};
    std::array<double, kLines> gain{}, damp{};
    for (int l = 0; l < kLines; ++l) {
        const double ms = s.shortestMs * std::pow(s.longestMs / s.shortestMs, l / 7.0) * rng.range(0.97, 1.03);
        const size_t length = static_cast<size_t>(ms * kRate / 1000.0) | 1u;
        lines[static_cast<size_t>(l)].assign(length, 0.0);
        gain[static_cast<size_t>(l)] = std::pow(0.001, static_cast<double>(length) / (s.rt60 * kRate));
    }
    double taps[6], tapGain[6];
    for (int k = 0; k < 6; ++k) {
        taps[k] = rng.range(2.0, s.earlyMs) * kRate / 1000.0;
        tapGain[k] = rng.range(0.25, 0.6) * (rng.chance(0.5) ? 1.0 : -1.0);
    }
    const size_t earlyLength = static_cast<size_t>(s.earlyMs * kRate / 1000.0) + 2;
    std::vector<double> early(earlyLength, 0.0);
    size_t earlyAt = 0;
    const double wet = dbToGain(s.wetDb);
    for (float& sample : audio) {
        const double x = sample;
        early[earlyAt] = x;
        double reflections = 0.0;
        for (int k = 0; k < 6; ++k) {
            const size_t back = static_cast<size_t>(taps[k]);
            reflections += tapGain[k] * early[(earlyAt + earlyLength - back) % earlyLength];
        }
        earlyAt = (earlyAt + 1) % earlyLength;
        double out[kLines];
        for (int l = 0; l < kLines; ++l) {
            const auto& line = lines[static_cast<size_t>(l)];
            const double y = line[at[static_cast<size_t>(l)]];
            damp[static_cast<size_t>(l)] += (y - damp[static_cast<size_t>(l)]) * 0.55;
            out[l] = damp[static_cast<size_t>(l)] * gain[static_cast<size_t>(l)];
        }
        // Fast Hadamard transform of the eight outputs, normalised.
        for (int h = 1; h < kLines; h *= 2)
            for (int i = 0; i < kLines; i += 2 * h)
                for (int j = i; j < i + h; ++j) {
                    const double a = out[j], b = out[j + h];
                    out[j] = a + b;
                    out[j + h] = a - b;
                }
        double tail = 0.0;
        for (int l = 0; l < kLines; ++l) {
            auto& line = lines[static_cast<size_t>(l)];
            tail += line[at[static_cast<size_t>(l)]];
            line[at[static_cast<size_t>(l)]] = out[l] / std::sqrt(static_cast<double>(kLines)) + (l % 2 == 0 ? 1.0 : -1.0) * 0.35 * reflections;
            at[static_cast<size_t>(l)] = (at[static_cast<size_t>(l)] + 1) % line.size();
        }
        sample = static_cast<float>(x + wet * (reflections + 0.5 * tail));
    }
}

// ---------------------------------------------------------------------------------------
// Voices

constexpr int kVoiceFamilies = 3;
const char* const kVoiceFamilyNames[kVoiceFamilies] = {"V1 glottal", "V2 additive", "V3 pulse"};
constexpr int kRegisters = 4;
struct RegisterBand {
    const char* name;
    int low, high; // MIDI notes sung, inclusive
    bool highVoice; // a female or child voice's formants
};
const RegisterBand kRegisterBands[kRegisters] = {
    {"E2-B2", 40, 47, false}, {"C3-B3", 48, 59, false}, {"C4-B4", 60, 71, true}, {"C5-C6", 72, 84, true}};
constexpr int kVoiceConditions = 5;
const char* const kVoiceConditionNames[kVoiceConditions] = {"clean", "breath 20 dB", "room small", "room medium", "room large"};

struct SungNote {
    double onset; // s: the attack's start, or the start of the glide into it
    double end;   // s: silence after the release, or the start of the glide out of it
    int pitch;
    bool legato;  // entered by a glide from the note before
};

// Formants (Hz) of five vowels for V1, low and high voices: F1..F5.
const double kCascadeVowels[2][5][5] = {
    {{660, 1720, 2410, 3400, 4300}, {490, 1350, 1690, 3300, 4200}, {520, 1190, 2390, 3500, 4400},
     {570, 840, 2410, 3300, 4250}, {390, 1990, 2550, 3600, 4500}},
    {{860, 2050, 2850, 4000, 4900}, {500, 1640, 1960, 3900, 4800}, {760, 1400, 2780, 4100, 5000},
     {590, 920, 2710, 3900, 4800}, {430, 2480, 3070, 4200, 5100}}};
// V3's parallel formants (frequency Hz, bandwidth Hz, gain) of five vowels, a nasal murmur among them.
const double kParallelVowels[5][4][3] = {
    {{300, 70, 1.0}, {870, 90, 0.35}, {2240, 140, 0.12}, {3300, 200, 0.05}},
    {{270, 60, 1.0}, {2290, 110, 0.25}, {3010, 150, 0.18}, {3700, 220, 0.06}},
    {{730, 90, 1.0}, {1090, 100, 0.6}, {2440, 130, 0.15}, {3400, 200, 0.05}},
    {{250, 50, 1.0}, {1000, 200, 0.08}, {2200, 250, 0.06}, {3200, 300, 0.03}},
    {{450, 70, 1.0}, {750, 80, 0.55}, {2600, 150, 0.08}, {3500, 220, 0.03}}};

struct Plan {
    std::vector<SungNote> notes;
    // Per note: vowel index and the phrase it belongs to.
    std::vector<int> vowel, phrase;
    std::vector<double> phraseStart, phraseEnd, phraseGainDb;
    std::vector<double> attack, release; // per note (used for notes from silence and before silence)
};

// The notes of a take: phrases detached or legato, 0.3 to 0.8 s apart, the last one ending
// at least 0.8 s before the loop's end.
Plan planTake(Random& rng, const RegisterBand& reg, double seconds)
{
    Plan plan;
    double t = rng.range(0.25, 0.6);
    int phrase = 0;
    while (t < seconds - 3.5) {
        const bool legato = rng.chance(0.5);
        const int count = rng.integer(2, 5);
        int pitch = rng.integer(reg.low, reg.high);
        plan.phraseStart.push_back(t);
        plan.phraseGainDb.push_back(rng.range(-26.0, -10.0));
        for (int k = 0; k < count; ++k) {
            if (k > 0) {
                int next = pitch;
                if (legato || !rng.chance(0.2)) {
                    do
                        next = pitch + (rng.chance(0.5) ? 1 : -1) * rng.integer(1, 7);
                    while (next < reg.low || next > reg.high);
                }
                pitch = next;
            }
            SungNote note{};
            note.pitch = pitch;
            note.legato = legato && k > 0;
            const double attack = rng.range(0.008, 0.04), release = rng.range(0.02, 0.06);
            if (note.legato) {
                // The glide into this note starts where the previous note ends.
                note.onset = plan.notes.back().end;
                t = note.onset + rng.range(0.015, 0.06) + rng.range(0.18, 0.6);
            } else {
                if (k > 0)
                    t += rng.range(0.04, 0.15); // the silence between detached notes
                note.onset = t;
                t += rng.range(0.18, 0.6);
            }
            note.end = t; // the release or the next glide starts here; detached: release added below
            plan.notes.push_back(note);
            plan.vowel.push_back(rng.integer(0, 4));
            plan.phrase.push_back(phrase);
            plan.attack.push_back(attack);
            plan.release.push_back(release);
            if (!legato || k == count - 1) {
                plan.notes.back().end = t + release;
                t += release;
            }
        }
        plan.phraseEnd.push_back(t);
        ++phrase;
        t += rng.range(0.3, 0.8);
    }
    return plan;
}

// The pitch (fractional MIDI, before vibrato) and the loudness envelope of the plan at a
// time; returns the note sounding (or -1).
struct Contour {
    double pitch = 0.0;
    double envelope = 0.0;
    int note = -1;
};

Contour contourAt(const Plan& plan, const std::vector<double>& glides, double time)
{
    Contour c;
    for (size_t i = 0; i < plan.notes.size(); ++i) {
        const SungNote& n = plan.notes[i];
        const bool lastOfLegato = i + 1 >= plan.notes.size() || !plan.notes[i + 1].legato;
        if (time < n.onset || time >= n.end)
            continue;
        c.note = static_cast<int>(i);
        c.pitch = n.pitch;
        c.envelope = 1.0;
        if (n.legato) {
            const double g = (time - n.onset) / glides[i];
            if (g < 1.0) {
                const double shape = 0.5 - 0.5 * std::cos(kPi * g);
                c.pitch = plan.notes[i - 1].pitch + (n.pitch - plan.notes[i - 1].pitch) * shape;
            }
        } else {
            const double since = time - n.onset;
            if (since < plan.attack[i])
                c.envelope = 0.5 - 0.5 * std::cos(kPi * since / plan.attack[i]);
            // A scoop: from 40 cents flat to the pitch in the first 60 ms.
            if (since < 0.06)
                c.pitch -= 0.4 * (1.0 - since / 0.06);
        }
        if (lastOfLegato) {
            const double until = n.end - time;
            if (until < plan.release[i])
                c.envelope *= 0.5 - 0.5 * std::cos(kPi * until / plan.release[i]);
        }
        return c;
    }
    return c;
}

// One take of a voice family: the plan rendered, then the condition applied.
std::vector<float> singTake(Random& rng, int family, const RegisterBand& reg, int condition, std::vector<SungNote>& sung)
{
    const Plan plan = planTake(rng, reg, kVoiceSeconds);
    std::vector<double> glides(plan.notes.size(), 0.0);
    for (size_t i = 0; i < plan.notes.size(); ++i)
        if (plan.notes[i].legato)
            glides[i] = std::min(rng.range(0.015, 0.06), 0.5 * (plan.notes[i].end - plan.notes[i].onset));
    const size_t count = static_cast<size_t>(kVoiceSeconds * kRate);
    std::vector<float> audio(count, 0.0f);

    // Voice settings of the take.
    const double vibratoRate = rng.range(4.2, 6.8), vibratoCents = rng.range(0.0, 40.0);
    const double tilt = rng.range(1.0, 2.0);         // V2: amplitude ~ k^-tilt
    const double weakFundamental = dbToGain(-rng.range(0.0, 12.0));
    const double tract = rng.range(0.9, 1.15);       // V3: formant scale
    const double glottalPole = rng.range(300.0, 800.0);
    const int hi = reg.highVoice ? 1 : 0;
    std::array<double, 40> harmonicPhase{}, harmonicWander{}, harmonicTarget{};
    for (size_t k = 0; k < harmonicPhase.size(); ++k) {
        harmonicPhase[k] = rng.range(0.0, 2.0 * kPi);
        harmonicWander[k] = 1.0;
        harmonicTarget[k] = 1.0;
    }

    for (size_t p = 0; p < plan.phraseStart.size(); ++p) {
        const size_t first = static_cast<size_t>(plan.phraseStart[p] * kRate);
        const size_t last = std::min(count, static_cast<size_t>(plan.phraseEnd[p] * kRate) + 1);
        std::vector<double> voice(last - first, 0.0);
        Formant cascade[5];
        Biquad parallel[4];
        double parallelGain[4] = {};
        int vowelSet = -1;
        double phase = rng.uniform(), drift = 0.0, driftTarget = 0.0, previousFlow = 0.0, tiltState = 0.0;
        std::array<double, 5> formantNow{};
        bool formantsSet = false;
        double energy = 0.0;
        size_t sounding = 0;
        for (size_t i = first; i < last; ++i) {
            const double time = static_cast<double>(i) / kRate;
            const Contour c = contourAt(plan, glides, time);
            if (c.note < 0 || plan.phrase[static_cast<size_t>(c.note)] != static_cast<int>(p)) {
                // Between detached notes: the filters ring down on silence.
                for (Formant& f : cascade)
                    f.step(0.0);
                continue;
            }
            const double sinceNote = time - plan.notes[static_cast<size_t>(c.note)].onset;
            if ((i & 511u) == 0) {
                driftTarget = rng.range(-12.0, 12.0);
                for (size_t k = 0; k < harmonicTarget.size(); ++k)
                    harmonicTarget[k] = dbToGain(rng.range(-3.0, 3.0));
            }
            drift += (driftTarget - drift) * 0.0004;
            const double vibrato = vibratoCents * std::min(1.0, std::max(0.0, (sinceNote - 0.15) / 0.2))
                                   * std::sin(2.0 * kPi * vibratoRate * time);
            const double f0 = 440.0 * std::pow(2.0, (c.pitch + (vibrato + drift) / 100.0 - 69.0) / 12.0);
            const double dt = f0 / kRate;
            phase += dt;
            if (phase >= 1.0)
                phase -= 1.0;
            const int vowel = plan.vowel[static_cast<size_t>(c.note)];
            double v = 0.0;
            if (family == 0) {
                // Rosenberg glottal flow: rise over 40 % of the period, fall over 16 %;
                // its derivative (the radiated pressure) through the cascade.
                const double tp = 0.4, tn = 0.16;
                double flow = 0.0;
                if (phase < tp)
                    flow = 0.5 * (1.0 - std::cos(kPi * phase / tp));
                else if (phase < tp + tn)
                    flow = std::cos(kPi * (phase - tp) / (2.0 * tn));
                const double source = (flow - previousFlow) * kRate / f0 * 0.05;
                previousFlow = flow;
                for (int k = 0; k < 5; ++k) {
                    const double target = kCascadeVowels[hi][vowel][k];
                    formantNow[static_cast<size_t>(k)] = formantsSet ? formantNow[static_cast<size_t>(k)] + (target - formantNow[static_cast<size_t>(k)]) * 0.0008 : target;
                }
                formantsSet = true;
                if ((i & 15u) == 0)
                    for (int k = 0; k < 5; ++k)
                        cascade[k].set(formantNow[static_cast<size_t>(k)], 60.0 + 25.0 * k);
                v = source;
                for (Formant& f : cascade)
                    v = f.step(v);
            } else if (family == 1) {
                // Additive: harmonics below 7 kHz, tilted, each wandering by 3 dB.
                const std::complex<double> z = std::polar(1.0, 2.0 * kPi * phase);
                std::complex<double> zk = z;
                for (size_t k = 0; k < harmonicPhase.size(); ++k) {
                    const double hz = f0 * static_cast<double>(k + 1);
                    if (hz > 7000.0)
                        break;
                    harmonicWander[k] += (harmonicTarget[k] - harmonicWander[k]) * 0.0005;
                    const double amplitude = std::pow(static_cast<double>(k + 1), -tilt) * harmonicWander[k] * (k == 0 ? weakFundamental : 1.0);
                    v += amplitude * (zk.imag() * std::cos(harmonicPhase[k]) + zk.real() * std::sin(harmonicPhase[k]));
                    zk *= z;
                }
            } else {
                // Band-limited pulse (harmonics below 6 kHz), glottal tilt, parallel formants,
                // aspiration on the open phase.
                const int m = std::max(1, static_cast<int>(6000.0 / f0));
                const double denominator = std::sin(kPi * phase);
                double pulse = std::fabs(denominator) < 1e-9 ? 1.0
                                                              : std::sin((2.0 * m + 1.0) * kPi * phase) / ((2.0 * m + 1.0) * denominator);
                pulse -= 1.0 / (2.0 * m + 1.0);
                tiltState += (pulse - tiltState) * (1.0 - std::exp(-2.0 * kPi * glottalPole / kRate));
                const double aspiration = rng.white() * 0.03 * (0.5 + 0.5 * std::cos(2.0 * kPi * phase));
                if (vowel != vowelSet) {
                    for (int k = 0; k < 4; ++k) {
                        const double* f = kParallelVowels[vowel][k];
                        const double hz = f[0] * tract * (reg.highVoice ? 1.15 : 1.0);
                        parallel[k] = Biquad::make(Biquad::BandPass, hz, hz / f[1]);
                        parallelGain[k] = f[2];
                    }
                    vowelSet = vowel;
                }
                const double source = tiltState + aspiration;
                for (int k = 0; k < 4; ++k)
                    v += parallelGain[k] * parallel[k].step(source) * (k % 2 == 0 ? 1.0 : -1.0);
            }
            v *= c.envelope;
            voice[i - first] = v;
            if (c.envelope >= 0.999) {
                energy += v * v;
                ++sounding;
            }
        }
        const double rms = std::sqrt(energy / static_cast<double>(std::max<size_t>(sounding, 1)));
        const double scale = dbToGain(plan.phraseGainDb[p]) / std::max(rms, 1e-9);
        for (size_t i = first; i < last; ++i)
            audio[i] += static_cast<float>(voice[i - first] * scale);
    }
    sung = plan.notes;

    if (condition == 1) {
        // Breath: white noise shaped by a broad band-pass and a high-pass, breathing slowly,
        // 20 dB under the voice's RMS over its notes.
        double energy = 0.0;
        size_t n = 0;
        for (const SungNote& s : sung)
            for (size_t i = static_cast<size_t>(s.onset * kRate); i < static_cast<size_t>(s.end * kRate) && i < count; ++i) {
                energy += static_cast<double>(audio[i]) * audio[i];
                ++n;
            }
        const double voiceRms = std::sqrt(energy / static_cast<double>(std::max<size_t>(n, 1)));
        std::vector<double> noise(count);
        Biquad band = Biquad::make(Biquad::BandPass, 1500.0, 0.5), high = Biquad::make(Biquad::HighPass, 300.0, 0.7);
        const double rate = rng.range(0.2, 0.4);
        for (size_t i = 0; i < count; ++i)
            noise[i] = high.step(band.step(rng.white())) * dbToGain(3.0 * std::sin(2.0 * kPi * rate * static_cast<double>(i) / kRate));
        normalise(noise, voiceRms * dbToGain(-20.0));
        for (size_t i = 0; i < count; ++i)
            audio[i] += static_cast<float>(noise[i]);
    } else if (condition >= 2) {
        addRoom(audio, static_cast<RoomSize>(condition - 2), rng);
    }
    return audio;
}

// ---------------------------------------------------------------------------------------
// Drums

enum HitClass { Kick = 1, Snare = 2, Hat = 3 };
const char* const kClassNames[4] = {"", "kick", "snare", "hat"};
const int kClassNotes[4] = {0, 36, 38, 42};
constexpr int kDrumFamilies = 4;
const char* const kDrumFamilyNames[kDrumFamilies] = {"A electronic", "B modal", "C noise", "D beat-boxed"};
constexpr int kDrumConditions = 4;
const char* const kDrumConditionNames[kDrumConditions] = {"clean", "breath", "room", "quiet -30 dBFS"};

struct PerformedHit {
    double time;
    int cls;
    double peakDb;
    bool quiet; // 20 dB under a neighbour within 200 ms
    const char* recipe;
};

// Scales a sound so that its peak is `peakDb` dBFS.
void setPeak(std::vector<double>& s, double peakDb)
{
    double peak = 0.0;
    for (double v : s)
        peak = std::max(peak, std::fabs(v));
    for (double& v : s)
        v *= dbToGain(peakDb) / std::max(peak, 1e-12);
}

double headRmsDb(const std::vector<double>& s, double seconds)
{
    const size_t n = std::min(s.size(), static_cast<size_t>(seconds * kRate));
    double e = 0.0;
    for (size_t i = 0; i < n; ++i)
        e += s[i] * s[i];
    return 10.0 * std::log10(e / static_cast<double>(std::max<size_t>(n, 1)) + 1e-30);
}

// Noise through a chain of sections (unit RMS before its envelope), decaying, with an
// attack: its amplitude at the start is comparable with a unit sinusoid's.
std::vector<double> shapedNoise(Random& rng, size_t length, std::vector<Biquad> chain, double decay, double attack = 0.0005)
{
    std::vector<double> out(length);
    for (size_t i = 0; i < length; ++i) {
        double v = rng.white();
        for (Biquad& b : chain)
            v = b.step(v);
        out[i] = v;
    }
    normalise(out, 1.0);
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] *= (t < attack ? t / attack : 1.0) * std::exp(-t / decay);
    }
    return out;
}

void mixInto(std::vector<double>& s, const std::vector<double>& add, double gain)
{
    for (size_t i = 0; i < s.size() && i < add.size(); ++i)
        s[i] += gain * add[i];
}

// A voiced hum (beat-boxed bodies): a pulse train at f0 (falling by `fall` semitones)
// through a low resonance, decaying.
std::vector<double> voicedHum(Random& rng, size_t length, double f0, double fall, double resonance, double decay, double hold)
{
    std::vector<double> out(length, 0.0);
    Formant low, low2;
    low.set(resonance, 80.0);
    low2.set(resonance * 1.1, 120.0);
    double phase = rng.uniform();
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f = f0 * std::pow(2.0, -fall * std::min(1.0, t / 0.08) / 12.0);
        phase += f / kRate;
        double pulse = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            pulse = 1.0;
        }
        out[i] = low2.step(low.step(pulse * 20.0));
    }
    normalise(out, 1.0); // unit RMS while held, then the envelope
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] *= (t < 0.004 ? t / 0.004 : 1.0) * (t < hold ? 1.0 : std::exp(-(t - hold) / decay));
    }
    return out;
}

// One drum sound of a family and class; its recipe's name in `recipe`. Unscaled.
std::vector<double> drumSound(Random& rng, int family, int cls, const char*& recipe)
{
    const size_t length = static_cast<size_t>(0.6 * kRate);
    std::vector<double> s(length, 0.0);
    using B = Biquad;
    if (family == 0) { // A electronic
        if (cls == Kick) {
            const double f0 = rng.range(140.0, 220.0), f1 = rng.range(42.0, 60.0), tp = rng.range(0.015, 0.04), decay = rng.range(0.08, 0.25);
            double phase = 0.0;
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / kRate;
                phase += 2.0 * kPi * (f1 + (f0 - f1) * std::exp(-t / tp)) / kRate;
                s[i] = std::sin(phase) * std::exp(-t / decay) * std::min(1.0, t / 0.0005);
            }
            recipe = "sine drop";
            if (rng.chance(0.5)) {
                mixInto(s, shapedNoise(rng, length, {B::make(B::HighPass, 2000.0, 0.7)}, 0.0015), rng.range(0.3, 0.7));
                recipe = "sine drop + click";
            }
        } else if (cls == Snare) {
            double phase = 0.0;
            const double f = rng.range(180.0, 240.0);
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / kRate;
                phase += 2.0 * kPi * f / kRate;
                s[i] = 0.3 * std::sin(phase) * std::exp(-t / 0.06);
            }
            mixInto(s, shapedNoise(rng, length, {B::make(B::HighPass, 1000.0, 0.7), B::make(B::LowPass, 7000.0, 0.7)}, rng.range(0.08, 0.18)), 1.0);
            recipe = "weak body + noise";
        } else {
            const bool open = rng.chance(0.3);
            s = shapedNoise(rng, length, {B::make(B::HighPass, 8000.0, 0.7), B::make(B::HighPass, 8000.0, 0.7)},
                            open ? rng.range(0.2, 0.4) : rng.range(0.02, 0.05));
            recipe = open ? "open hat" : "closed hat";
        }
    } else if (family == 1) { // B modal
        if (cls == Kick) {
            Mode modes[3];
            modes[0].set(rng.range(48.0, 60.0), 0.15);
            modes[1].set(rng.range(85.0, 110.0), 0.09);
            modes[2].set(rng.range(140.0, 180.0), 0.05);
            const double beater = rng.range(0.002, 0.004);
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / kRate;
                const double x = t < beater ? std::sin(kPi * t / beater) : 0.0;
                s[i] = modes[0].step(x) + 0.6 * modes[1].step(x) + 0.35 * modes[2].step(x);
            }
            setPeak(s, 0.0);
            recipe = "modes";
            if (rng.chance(0.5)) {
                mixInto(s, shapedNoise(rng, length, {B::make(B::BandPass, 4000.0, 0.8)}, 0.003), rng.range(1.0, 2.0));
                recipe = "modes + beater click";
            }
        } else if (cls == Snare) {
            const bool strongBody = rng.chance(0.5);
            Mode shell[3];
            shell[0].set(rng.range(160.0, 240.0), 0.08);
            shell[1].set(rng.range(300.0, 380.0), 0.05);
            shell[2].set(rng.range(420.0, 520.0), 0.04);
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / kRate;
                const double x = t < 0.002 ? std::sin(kPi * t / 0.002) : 0.0;
                s[i] = shell[0].step(x) + 0.5 * shell[1].step(x) + 0.3 * shell[2].step(x);
            }
            setPeak(s, 20.0 * std::log10(strongBody ? rng.range(1.0, 1.6) : rng.range(0.35, 0.6)));
            mixInto(s, shapedNoise(rng, length, {B::make(B::HighPass, 1500.0, 0.7), B::make(B::LowPass, 7000.0, 0.7)}, rng.range(0.1, 0.2), 0.001), 1.0);
            mixInto(s, shapedNoise(rng, length, {B::make(B::BandPass, 3000.0, 1.0)}, 0.002), 0.8);
            recipe = strongBody ? "shell body < 250 Hz + wires" : "light shell + wires";
        } else {
            const bool open = rng.chance(0.3);
            const double ratios[6] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
            const double scale = rng.range(1.0, 1.4);
            double phases[6] = {};
            B band1 = B::make(B::BandPass, 9000.0, 0.9), band2 = B::make(B::HighPass, 7000.0, 0.7);
            const double decay = open ? rng.range(0.25, 0.5) : rng.range(0.03, 0.06);
            for (size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / kRate;
                double v = 0.0;
                for (int k = 0; k < 6; ++k) {
                    phases[k] += ratios[k] * scale / kRate;
                    phases[k] -= std::floor(phases[k]);
                    v += phases[k] < 0.5 ? 1.0 : -1.0;
                }
                s[i] = band2.step(band1.step(v)) * std::exp(-t / decay) * std::min(1.0, t / 0.0005);
            }
            recipe = open ? "metal open" : "metal closed";
        }
    } else if (family == 2) { // C noise only
        if (cls == Kick) {
            const double cutoff = rng.range(100.0, 150.0);
            s = shapedNoise(rng, length, {B::make(B::LowPass, cutoff, 0.9), B::make(B::LowPass, cutoff, 0.9)}, rng.range(0.06, 0.12), 0.002);
            recipe = "low noise";
        } else if (cls == Snare) {
            if (rng.chance(0.3)) {
                s = shapedNoise(rng, length, {B::make(B::BandPass, rng.range(1500.0, 5000.0), 1.2)}, rng.range(0.004, 0.008));
                Mode ring;
                ring.set(rng.range(800.0, 1500.0), 0.015);
                std::vector<double> r(length);
                for (size_t i = 0; i < length; ++i)
                    r[i] = ring.step(i < 48 ? s[i] : 0.0);
                setPeak(r, 0.0);
                mixInto(s, r, 0.7);
                recipe = "rim";
            } else {
                const double lo = rng.range(300.0, 1200.0), hi = rng.range(2500.0, 7000.0);
                s = shapedNoise(rng, length, {B::make(B::HighPass, lo, 0.7), B::make(B::LowPass, hi, 0.7)}, rng.range(0.05, 0.2));
                recipe = "band noise";
            }
        } else {
            const bool open = rng.chance(0.3);
            const double lo = rng.range(5000.0, 8000.0);
            s = shapedNoise(rng, length, {B::make(B::HighPass, lo, 0.7), B::make(B::HighPass, lo, 0.7)},
                            open ? rng.range(0.15, 0.4) : rng.range(0.01, 0.04));
            recipe = open ? "open noise hat" : "closed noise hat";
        }
    } else { // D beat-boxed
        const std::vector<double> burst = shapedNoise(rng, length, {B::make(B::LowPass, 3000.0, 0.7)}, rng.range(0.001, 0.003), 0.0002);
        if (cls == Kick) {
            const bool hard = rng.chance(0.5);
            s = voicedHum(rng, length, rng.range(55.0, 110.0), rng.range(0.0, 4.0), rng.range(150.0, 250.0), rng.range(0.04, 0.1), rng.range(0.02, 0.06));
            mixInto(s, burst, hard ? rng.range(1.5, 3.0) : rng.range(0.4, 0.9));
            recipe = hard ? "p + hum" : "b + hum";
        } else if (cls == Snare) {
            const int kind = rng.integer(0, 2);
            if (kind == 0)
                s = shapedNoise(rng, length, {B::make(B::BandPass, rng.range(2000.0, 5000.0), 1.0)}, rng.range(0.015, 0.03), 0.0005);
            else if (kind == 1)
                s = shapedNoise(rng, length, {B::make(B::HighPass, 1000.0, 0.7), B::make(B::LowPass, 7000.0, 0.7)}, rng.range(0.04, 0.08), 0.002);
            else
                s = shapedNoise(rng, length, {B::make(B::HighPass, 1500.0, 0.7), B::make(B::LowPass, 7000.0, 0.7)}, rng.range(0.08, 0.15), 0.004);
            mixInto(s, burst, rng.range(0.5, 1.2));
            static const char* const plain[3] = {"k", "pf", "psh"};
            static const char* const bodied[3] = {"k + body < 250 Hz", "pf + body < 250 Hz", "psh + body < 250 Hz"};
            recipe = plain[kind];
            if (rng.chance(0.5)) {
                // A tonal body under 250 Hz, about as strong as the noise in the first 25 ms.
                const std::vector<double> body = voicedHum(rng, length, rng.range(120.0, 230.0), rng.range(0.0, 2.0), rng.range(180.0, 240.0),
                                                           rng.range(0.03, 0.06), rng.range(0.02, 0.05));
                const double noiseHead = headRmsDb(s, 0.025), bodyHead = headRmsDb(body, 0.025);
                mixInto(s, body, dbToGain(noiseHead - bodyHead + rng.range(-2.0, 3.0)));
                recipe = bodied[kind];
            }
        } else {
            const int kind = rng.integer(0, 2);
            if (kind == 0)
                s = shapedNoise(rng, length, {B::make(B::HighPass, 6000.0, 0.7), B::make(B::LowPass, 12000.0, 0.7)}, rng.range(0.005, 0.015));
            else if (kind == 1)
                s = shapedNoise(rng, length, {B::make(B::HighPass, 4000.0, 0.7), B::make(B::LowPass, 12000.0, 0.7)}, rng.range(0.025, 0.05), 0.002);
            else
                s = shapedNoise(rng, length, {B::make(B::HighPass, 5000.0, 0.7), B::make(B::LowPass, 14000.0, 0.7)}, rng.range(0.1, 0.25), 0.003);
            static const char* const names[3] = {"t", "ts", "tss open"};
            recipe = names[kind];
        }
    }
    return s;
}

// A drum take: a one-bar groove varied from bar to bar on an 8th or 16th grid, one sound
// per slot; ghost notes before backbeats and quiet hits after loud ones, 20 dB under.
std::vector<float> drumTake(Random& rng, int family, int condition, int tempo, std::vector<PerformedHit>& hits)
{
    const double seconds = kBars * 4 * 60.0 / tempo;
    const size_t count = static_cast<size_t>(seconds * kRate);
    std::vector<float> audio(count, 0.0f);
    const int grid = rng.chance(0.5) ? 4 : 2;
    const double slot = 60.0 / tempo / grid;
    const int slots = 4 * grid;
    std::vector<int> groove(static_cast<size_t>(slots), 0);
    for (int s = 0; s < slots; ++s) {
        if (s == 0)
            groove[static_cast<size_t>(s)] = Kick;
        else if (s == grid || s == 3 * grid)
            groove[static_cast<size_t>(s)] = Snare;
        else if (s == 2 * grid)
            groove[static_cast<size_t>(s)] = rng.chance(0.8) ? Kick : Hat;
        else
            groove[static_cast<size_t>(s)] = rng.chance(0.2) ? Kick : (rng.chance(0.75) ? Hat : 0);
    }
    const bool quietTake = condition == 3;
    struct Planned {
        double time;
        int cls;
        double peakDb;
        bool quiet;
    };
    std::vector<Planned> planned;
    for (int bar = 0; bar < kBars; ++bar)
        for (int s = 0; s < slots; ++s) {
            int cls = groove[static_cast<size_t>(s)];
            if (rng.chance(0.1))
                cls = rng.integer(0, 3); // a variation
            const double time = 0.06 + (bar * slots + s) * slot + rng.range(-0.006, 0.006);
            if (time > seconds - 0.35)
                continue;
            // A ghost note on the slot before a backbeat (16ths only), 20 dB under it.
            const bool beforeBackbeat = grid == 4 && (s == grid - 1 || s == 3 * grid - 1);
            if (!quietTake && beforeBackbeat && rng.chance(0.35)) {
                planned.push_back({time, Snare, 0.0, true});
                continue;
            }
            if (cls == 0)
                continue;
            double peak = quietTake ? -30.0 : rng.range(-10.0, -3.0) - (cls == Hat ? 4.0 : 0.0);
            bool quiet = false;
            // A quiet hit right after a loud one (within 200 ms), 20 dB under it.
            if (!quietTake && !planned.empty() && !planned.back().quiet && time - planned.back().time <= 0.2 && rng.chance(0.15)) {
                peak = planned.back().peakDb - 20.0;
                quiet = true;
            }
            planned.push_back({time, cls, peak, quiet});
        }
    // Ghost notes take their level from the hit after them, when that one is loud and
    // within 200 ms; otherwise they are left out.
    for (size_t i = 0; i < planned.size();) {
        if (planned[i].quiet && planned[i].peakDb == 0.0) {
            if (i + 1 < planned.size() && !planned[i + 1].quiet && planned[i + 1].time - planned[i].time <= 0.2) {
                planned[i].peakDb = planned[i + 1].peakDb - 20.0;
            } else {
                planned.erase(planned.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
        }
        ++i;
    }

    for (size_t i = 0; i < planned.size(); ++i) {
        const Planned& p = planned[i];
        const char* recipe = "";
        std::vector<double> sound = drumSound(rng, family, p.cls, recipe);
        setPeak(sound, p.peakDb);
        // Every hit's first 8 ms at least -40 dBFS: above the -42 dB gate.
        const double head = headRmsDb(sound, 0.008);
        if (head < -40.0)
            for (double& v : sound)
                v *= dbToGain(-40.0 - head);
        const size_t at = static_cast<size_t>(p.time * kRate);
        for (size_t k = 0; k < sound.size() && at + k < count; ++k)
            audio[at + k] += static_cast<float>(sound[k]);
        hits.push_back({p.time, p.cls, p.peakDb, p.quiet, recipe});
    }

    if (condition == 1) {
        // Steady breath 35 dB under the loud hits, and a swell in every gap of 300 ms or more.
        Biquad band = Biquad::make(Biquad::BandPass, 1200.0, 0.6);
        std::vector<double> noise(count);
        for (size_t i = 0; i < count; ++i)
            noise[i] = band.step(rng.white());
        normalise(noise, dbToGain(-6.0 - 35.0));
        for (size_t i = 0; i < count; ++i)
            audio[i] += static_cast<float>(noise[i]);
        for (size_t h = 0; h + 1 < hits.size(); ++h) {
            const double gap = hits[h + 1].time - hits[h].time;
            if (gap < 0.3)
                continue;
            const double length = gap - 0.15;
            const size_t start = static_cast<size_t>((hits[h].time + 0.08) * kRate);
            const size_t n = static_cast<size_t>(length * kRate);
            Biquad air = Biquad::make(Biquad::BandPass, rng.range(600.0, 1800.0), 0.8);
            const double peak = dbToGain(rng.range(-34.0, -26.0));
            for (size_t i = 0; i < n && start + i < count; ++i) {
                const double x = static_cast<double>(i) / static_cast<double>(n);
                audio[start + i] += static_cast<float>(air.step(rng.white()) * 3.0 * peak * std::pow(std::sin(kPi * x), 3.0));
            }
        }
    } else if (condition == 2) {
        addRoom(audio, rng.chance(0.5) ? SmallRoom : MediumRoom, rng);
    } else if (condition == 3) {
        PinkNoise pink;
        std::vector<double> floor(count);
        for (size_t i = 0; i < count; ++i)
            floor[i] = pink.step(rng);
        normalise(floor, dbToGain(-50.0));
        for (size_t i = 0; i < count; ++i)
            audio[i] += static_cast<float>(floor[i]);
    }
    return audio;
}

// ---------------------------------------------------------------------------------------
// Material that must give nothing

constexpr int kNothingKinds = 5;
const char* const kNothingNames[kNothingKinds] = {"breath swells", "hum 50 Hz", "hum 60 Hz", "fan", "pink noise"};

std::vector<float> nothingTake(Random& rng, int kind)
{
    const size_t count = static_cast<size_t>(kVoiceSeconds * kRate);
    std::vector<float> audio(count, 0.0f);
    if (kind == 0) {
        // Inhalations and exhalations: slow swells of coloured noise, no voice, over a
        // faint room noise.
        PinkNoise pink;
        for (size_t i = 0; i < count; ++i)
            audio[i] = static_cast<float>(pink.step(rng) * dbToGain(-62.0));
        double t = rng.range(0.2, 0.8);
        while (t < kVoiceSeconds - 2.0) {
            const bool inhale = rng.chance(0.5);
            const double length = rng.range(0.8, 1.6);
            const double peak = dbToGain(rng.range(-32.0, -22.0));
            Biquad a = Biquad::make(Biquad::BandPass, inhale ? rng.range(1500.0, 3000.0) : rng.range(500.0, 1200.0), inhale ? 1.5 : 0.7);
            Biquad b = Biquad::make(Biquad::HighPass, 200.0, 0.7);
            const size_t start = static_cast<size_t>(t * kRate), n = static_cast<size_t>(length * kRate);
            const double rise = inhale ? 0.6 : 0.3; // share of the swell spent rising
            for (size_t i = 0; i < n && start + i < count; ++i) {
                const double x = static_cast<double>(i) / static_cast<double>(n);
                const double env = x < rise ? std::sin(0.5 * kPi * x / rise) : std::cos(0.5 * kPi * (x - rise) / (1.0 - rise));
                audio[start + i] += static_cast<float>(b.step(a.step(rng.white())) * 2.5 * peak * env * env);
            }
            t += length + rng.range(0.3, 1.2);
        }
    } else if (kind == 1 || kind == 2) {
        // Mains hum with harmonics and a rectifier's buzz, wandering slowly in level.
        const double f = (kind == 1 ? 50.0 : 60.0) + rng.range(-0.2, 0.2);
        const double level = dbToGain(rng.range(-35.0, -25.0));
        double gains[10], phases[10];
        for (int k = 0; k < 10; ++k) {
            gains[k] = (k % 2 == 0 ? 1.0 : rng.range(0.2, 0.6)) / (1.0 + 0.5 * k);
            phases[k] = rng.range(0.0, 2.0 * kPi);
        }
        for (size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            double v = 0.0;
            for (int k = 0; k < 10; ++k)
                v += gains[k] * std::sin(2.0 * kPi * f * (k + 1) * t + phases[k]);
            audio[i] = static_cast<float>(v * level * 0.5 * (1.0 + 0.1 * std::sin(2.0 * kPi * 0.13 * t)));
        }
    } else if (kind == 3) {
        // A fan: broadband noise, low-passed, and a blade tone wavering by 1 %.
        Biquad lp = Biquad::make(Biquad::LowPass, rng.range(1500.0, 4000.0), 0.7);
        PinkNoise pink;
        std::vector<double> noise(count);
        for (size_t i = 0; i < count; ++i)
            noise[i] = lp.step(pink.step(rng));
        normalise(noise, dbToGain(rng.range(-40.0, -30.0)));
        const double blade = rng.range(80.0, 200.0), toneGain = dbToGain(rng.range(-10.0, -6.0)) * rng.range(0.7, 1.0);
        double rms = 0.0;
        for (double v : noise)
            rms += v * v;
        rms = std::sqrt(rms / static_cast<double>(count));
        double phase = 0.0;
        for (size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            phase += 2.0 * kPi * blade * (1.0 + 0.01 * std::sin(2.0 * kPi * 0.7 * t)) / kRate;
            const double tone = std::sin(phase) + 0.4 * std::sin(2.0 * phase + 1.0) + 0.2 * std::sin(3.0 * phase + 2.0);
            audio[i] = static_cast<float>(noise[i] + tone * rms * toneGain);
        }
    } else {
        PinkNoise pink;
        std::vector<double> noise(count);
        for (size_t i = 0; i < count; ++i)
            noise[i] = pink.step(rng);
        normalise(noise, dbToGain(rng.range(-40.0, -30.0)));
        for (size_t i = 0; i < count; ++i)
            audio[i] = static_cast<float>(noise[i]);
    }
    return audio;
}

// ---------------------------------------------------------------------------------------
// Recording through the plug-in

struct RecordedNote {
    double start, end;
    int pitch;
};

// The plug-in as a host drives it, with `precise` off (live) or on; the worker is stopped
// and stepped by hand so that every take is committed (and, with precise on,
// transcribed) before its notes are read.
class Recorder {
public:
    explicit Recorder(bool precise)
    {
        d_nextBufferSize = kBlock;
        d_nextSampleRate = kRate;
        d_nextCanRequestParameterValueChanges = true;
        plugin_ = std::make_unique<PluginExporter>(nullptr, nullptr, [](void*, uint32_t, float) { return true; }, nullptr);
        plugin_->activate();
        engine().worker().stop();
        plugin_->setParameterValue(kParamScale, 0.0f);
        plugin_->setParameterValue(kParamQuantize, 0.0f);
        plugin_->setParameterValue(kParamMonitor, 0.0f);
        plugin_->setParameterValue(kParamPrecise, precise ? 1.0f : 0.0f);
        engine().worker().pollOnce(); // with precise on, allocates the recordings
        silence_.assign(kBlock, 0.0f);
        out0_.assign(kBlock, 0.0f);
        out1_.assign(kBlock, 0.0f);
    }

    // One take of `audio` (one loop of kBars bars at `tempo`) on `part`; that part's notes
    // in the committed pattern, in seconds from the take's start, by start.
    std::vector<RecordedNote> take(const std::vector<float>& audio, int part, int tempo)
    {
        plugin_->setParameterValue(kParamPart, static_cast<float>(part));
        plugin_->setParameterValue(kParamTempo, static_cast<float>(tempo));
        plugin_->setParameterValue(kParamBars, static_cast<float>(kBars));
        plugin_->setState("clear", "1"); // each take starts from an empty pattern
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
    TindraEngine& engine() { return static_cast<TindraPlugin*>(plugin_->getInstancePointer())->engine(); }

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

double fScore(int matched, int truth, int recorded)
{
    const double p = recorded > 0 ? 100.0 * matched / recorded : 100.0;
    const double r = truth > 0 ? 100.0 * matched / truth : 100.0;
    return p + r > 0.0 ? 2.0 * p * r / (p + r) : 0.0;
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
    double f() const { return fScore(matched, sung, recorded); }
};

struct HitScore {
    std::vector<double> onset;
    int performed = 0, recorded = 0, matched = 0, quiet = 0, quietFound = 0;
    int classCount[4] = {}, classFound[4] = {}, classRight[4] = {}; // performed, of them found, of those given their drum
    void add(const HitScore& o)
    {
        onset.insert(onset.end(), o.onset.begin(), o.onset.end());
        performed += o.performed;
        recorded += o.recorded;
        matched += o.matched;
        quiet += o.quiet;
        quietFound += o.quietFound;
        for (int c = 1; c <= 3; ++c) {
            classCount[c] += o.classCount[c];
            classFound[c] += o.classFound[c];
            classRight[c] += o.classRight[c];
        }
    }
    double f() const { return fScore(matched, performed, recorded); }
    double quietShare() const { return quiet > 0 ? 100.0 * quietFound / quiet : NAN; }
    // Of the found hits of drum c, the share given their own drum (a missed hit counts in
    // the hit F, not here).
    double classShare(int c) const { return classFound[c] > 0 ? 100.0 * classRight[c] / classFound[c] : NAN; }
};

// Sung and recorded notes matched by pitch and nearest start within 50 ms; the sung notes
// entered by a glide and those from silence are also scored apart.
void scoreNotes(const std::vector<SungNote>& sung, const std::vector<RecordedNote>& recorded, NoteScore& all, NoteScore& attacks,
                NoteScore& legatos, const char* where, bool dump)
{
    std::vector<bool> used(recorded.size(), false);
    std::vector<int> kindOf(recorded.size(), -1); // 1 legato, 0 from silence
    all.recorded += static_cast<int>(recorded.size());
    for (const SungNote& s : sung) {
        NoteScore& kind = s.legato ? legatos : attacks;
        ++all.sung;
        ++kind.sung;
        int best = -1;
        for (size_t r = 0; r < recorded.size(); ++r) {
            if (used[r] || recorded[r].pitch != s.pitch || std::fabs(recorded[r].start - s.onset) > kMatchSeconds)
                continue;
            if (best < 0 || std::fabs(recorded[r].start - s.onset) < std::fabs(recorded[static_cast<size_t>(best)].start - s.onset))
                best = static_cast<int>(r);
        }
        if (best < 0) {
            if (dump)
                std::printf("%s missed %d at %.3f-%.3f %s\n", where, s.pitch, s.onset, s.end, s.legato ? "legato" : "attack");
            continue;
        }
        used[static_cast<size_t>(best)] = true;
        kindOf[static_cast<size_t>(best)] = s.legato ? 1 : 0;
        const RecordedNote& r = recorded[static_cast<size_t>(best)];
        for (NoteScore* score : {&all, &kind}) {
            ++score->matched;
            score->onset.push_back(std::fabs(r.start - s.onset));
            score->end.push_back(std::fabs(r.end - s.end));
        }
        if (dump)
            std::printf("%s note %d %s at %.3f: onset %+.1f ms, end %+.1f ms\n", where, s.pitch, s.legato ? "legato" : "attack", s.onset,
                        1000.0 * (r.start - s.onset), 1000.0 * (r.end - s.end));
    }
    // Every recorded note counts in the kind of the sung note it matched, or else of the
    // sung note whose onset is nearest.
    for (size_t r = 0; r < recorded.size(); ++r) {
        if (kindOf[r] < 0) {
            if (dump)
                std::printf("%s extra %d at %.3f-%.3f\n", where, recorded[r].pitch, recorded[r].start, recorded[r].end);
            const SungNote* nearest = nullptr;
            for (const SungNote& s : sung)
                if (nearest == nullptr || std::fabs(s.onset - recorded[r].start) < std::fabs(nearest->onset - recorded[r].start))
                    nearest = &s;
            kindOf[r] = nearest != nullptr && nearest->legato ? 1 : 0;
        }
        ++(kindOf[r] == 1 ? legatos : attacks).recorded;
    }
}

// Performed and recorded hits matched by nearest time within 50 ms, whatever the drum.
void scoreHits(const std::vector<PerformedHit>& performed, const std::vector<RecordedNote>& recorded, HitScore& score, const char* where,
               bool dump)
{
    std::vector<bool> used(recorded.size(), false);
    score.recorded += static_cast<int>(recorded.size());
    for (const PerformedHit& h : performed) {
        ++score.performed;
        if (h.quiet)
            ++score.quiet;
        ++score.classCount[h.cls];
        int best = -1;
        for (size_t r = 0; r < recorded.size(); ++r) {
            if (used[r] || std::fabs(recorded[r].start - h.time) > kMatchSeconds)
                continue;
            if (best < 0 || std::fabs(recorded[r].start - h.time) < std::fabs(recorded[static_cast<size_t>(best)].start - h.time))
                best = static_cast<int>(r);
        }
        if (best < 0) {
            if (dump)
                std::printf("%s missed %s (%s) at %.3f, peak %.1f dBFS%s\n", where, kClassNames[h.cls], h.recipe, h.time, h.peakDb,
                            h.quiet ? ", quiet" : "");
            continue;
        }
        used[static_cast<size_t>(best)] = true;
        ++score.matched;
        if (h.quiet)
            ++score.quietFound;
        const RecordedNote& r = recorded[static_cast<size_t>(best)];
        ++score.classFound[h.cls];
        if (r.pitch == kClassNotes[h.cls])
            ++score.classRight[h.cls];
        score.onset.push_back(std::fabs(r.start - h.time));
        if (dump)
            std::printf("%s %s (%s) at %.3f, peak %.1f dBFS%s: %+.1f ms, drum %d\n", where, kClassNames[h.cls], h.recipe, h.time, h.peakDb,
                        h.quiet ? ", quiet" : "", 1000.0 * (r.start - h.time), r.pitch);
    }
    for (size_t r = 0; r < recorded.size(); ++r)
        if (!used[r] && dump)
            std::printf("%s extra drum %d at %.3f\n", where, recorded[r].pitch, recorded[r].start);
}

// Minimum counts of a scored cell (sung notes, performed hits).
struct Minimums {
    int notesPerCell, notesPerFamilyCell, hitsPerCondition, hitsPerClassAndFamily, quietHits, nothingTakes;
};

bool enough(int have, int minimum, const char* what, bool& ok)
{
    if (have < minimum) {
        std::printf("ERROR: %s has %d, under its minimum of %d\n", what, have, minimum);
        ok = false;
    }
    return have >= minimum;
}

std::string ms(double seconds)
{
    char text[16];
    if (std::isnan(seconds))
        std::snprintf(text, sizeof(text), "  -  ");
    else
        std::snprintf(text, sizeof(text), "%5.1f", 1000.0 * seconds);
    return text;
}

std::string pct(double v)
{
    char text[16];
    if (std::isnan(v))
        std::snprintf(text, sizeof(text), "  -  ");
    else
        std::snprintf(text, sizeof(text), "%5.1f", v);
    return text;
}

void printNoteRow(const char* name, const NoteScore& a, const NoteScore& b)
{
    std::printf("%-26s %5d %5d>%-5d %5.1f>%-5.1f %5.1f>%-5.1f %5.1f>%-5.1f %s>%s %s>%s %s>%s\n", name, a.sung, a.recorded, b.recorded,
                a.precision(), b.precision(), a.recall(), b.recall(), a.f(), b.f(), ms(quantile(a.onset, 0.5)).c_str(),
                ms(quantile(b.onset, 0.5)).c_str(), ms(quantile(a.onset, 0.9)).c_str(), ms(quantile(b.onset, 0.9)).c_str(),
                ms(quantile(a.end, 0.5)).c_str(), ms(quantile(b.end, 0.5)).c_str());
}

void printHitRow(const char* name, const HitScore& a, const HitScore& b)
{
    std::printf("%-16s %5d %5d>%-5d %5.1f>%-5.1f %s>%s %s>%s %4d %s>%s %s>%s %s>%s %s>%s\n", name, a.performed, a.recorded, b.recorded,
                a.f(), b.f(), ms(quantile(a.onset, 0.5)).c_str(), ms(quantile(b.onset, 0.5)).c_str(), ms(quantile(a.onset, 0.9)).c_str(),
                ms(quantile(b.onset, 0.9)).c_str(), a.quiet, pct(a.quietShare()).c_str(), pct(b.quietShare()).c_str(),
                pct(a.classShare(Kick)).c_str(), pct(b.classShare(Kick)).c_str(), pct(a.classShare(Snare)).c_str(),
                pct(b.classShare(Snare)).c_str(), pct(a.classShare(Hat)).c_str(), pct(b.classShare(Hat)).c_str());
}

} // namespace

// --features: the tuning set's drum takes (families A, B, C), each straight through the
// transcriber; per performed hit matched within 50 ms (nearest first, as scoreHits), its
// family, condition, seed, take, true class and HitClassifier's features.
int dumpFeatures(int takesPerSeed)
{
    TakeTranscriber transcriber;
    RealFft fft(transcriber::kClassFftSize);
    transcriber::HitClassifier classifier(fft);
    std::vector<transcriber::LiveHit> liveHits;
    TranscriptionSettings settings;
    settings.sampleRate = kRate;
    settings.drums = true;
    std::printf("# family condition seed take class");
    for (int i = 0; i < transcriber::kHitFeatureCount; ++i)
        std::printf(" f%d", i);
    std::printf("\n");
    for (int fam = 0; fam < kDrumFamilies - 1; ++fam)
        for (int c = 0; c < kDrumConditions; ++c)
            for (int s = 0; s < 3; ++s)
                for (int t = 0; t < takesPerSeed; ++t) {
                    Random rng = takeRandom(kTuningSeeds[s], 2, fam, 0, c, t);
                    const int tempo = rng.integer(85, 135);
                    std::vector<PerformedHit> performed;
                    const std::vector<float> audio = drumTake(rng, fam, c, tempo, performed);
                    const Transcription found = transcriber.transcribe(audio.data(), audio.size(), settings);
                    transcriber::findLiveHits(audio.data(), audio.size(), kRate, settings.gateDb, liveHits);
                    std::vector<bool> used(found.hits.size(), false);
                    for (const PerformedHit& h : performed) {
                        int best = -1;
                        for (size_t r = 0; r < found.hits.size(); ++r) {
                            const double d = std::fabs(found.hits[r].time - h.time);
                            if (!used[r] && d <= kMatchSeconds && (best < 0 || d < std::fabs(found.hits[static_cast<size_t>(best)].time - h.time)))
                                best = static_cast<int>(r);
                        }
                        if (best < 0)
                            continue;
                        used[static_cast<size_t>(best)] = true;
                        const double onset = found.hits[static_cast<size_t>(best)].time * kRate;
                        float f[transcriber::kHitFeatureCount];
                        if (!classifier.features(audio.data(), audio.size(), kRate, onset,
                                                 transcriber::liveClassAt(liveHits, onset, kRate), f))
                            continue;
                        std::printf("%d %d %llu %d %d", fam, c, static_cast<unsigned long long>(kTuningSeeds[s]), t, h.cls);
                        for (float v : f)
                            std::printf(" %.6g", static_cast<double>(v));
                        std::printf(" # %s\n", h.recipe);
                    }
                }
    return 0;
}

int main(int argc, char** argv)
{
    bool heldOut = true, small = false, check = false, dump = false, features = false, setNamed = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--heldout") == 0)
            heldOut = setNamed = true;
        else if (std::strcmp(argv[i], "--tuning") == 0) {
            heldOut = false;
            setNamed = true;
        } else if (std::strcmp(argv[i], "--features") == 0)
            features = true;
        else if (std::strcmp(argv[i], "--small") == 0)
            small = true;
        else if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--dump") == 0)
            dump = true;
        else {
            std::fprintf(stderr, "usage: %s [--heldout | --tuning] [--small] [--check] [--dump] [--features]\n", argv[0]);
            return 2;
        }
    }
    if (features) {
        if (heldOut && setNamed) {
            std::fprintf(stderr, "%s: --features reads the tuning set only\n", argv[0]);
            return 2;
        }
        return dumpFeatures(small ? 1 : 2);
    }
    const uint64_t* seeds = heldOut ? kHeldOutSeeds : kTuningSeeds;
    constexpr int kSeeds = 3;
    const int takesPerSeed = small ? 1 : 2;
    // Voice families V1, V2 (and V3 held out); drum families A, B, C (and D held out).
    const int voiceFamilies = heldOut ? kVoiceFamilies : kVoiceFamilies - 1;
    const int drumFamilies = heldOut ? kDrumFamilies : kDrumFamilies - 1;
    const Minimums minimums{small ? 25 : 50, small ? 10 : 20, small ? 300 : 600, small ? 15 : 30, small ? 30 : 60, kSeeds};
    const auto started = std::chrono::steady_clock::now();
    std::printf("precise_families: %s set (seeds %llu-%llu), %d take(s) per seed, family and cell; live > precise\n",
                heldOut ? "HELD-OUT" : "tuning", static_cast<unsigned long long>(seeds[0]), static_cast<unsigned long long>(seeds[kSeeds - 1]),
                takesPerSeed);
    Recorder live(false), precise(true);
    bool valid = true;

    // --- Sung notes.
    NoteScore cell[kVoiceFamilies][kRegisters][kVoiceConditions][2];
    NoteScore attacks[2], legatos[2];
    for (int fam = 0; fam < voiceFamilies; ++fam)
        for (int r = 0; r < kRegisters; ++r)
            for (int c = 0; c < kVoiceConditions; ++c)
                for (int s = 0; s < kSeeds; ++s)
                    for (int t = 0; t < takesPerSeed; ++t) {
                        Random rng = takeRandom(seeds[s], 1, fam, r, c, t);
                        std::vector<SungNote> sung;
                        const std::vector<float> audio = singTake(rng, fam, kRegisterBands[r], c, sung);
                        for (int m = 0; m < 2; ++m) {
                            char where[128];
                            std::snprintf(where, sizeof(where), "[%s %s %s %s seed %llu take %d]", m == 0 ? "live" : "precise",
                                          kVoiceFamilyNames[fam], kRegisterBands[r].name, kVoiceConditionNames[c],
                                          static_cast<unsigned long long>(seeds[s]), t);
                            scoreNotes(sung, (m == 0 ? live : precise).take(audio, 0, kVoiceTempo), cell[fam][r][c][m], attacks[m], legatos[m],
                                       where, dump);
                        }
                    }

    std::printf("\nNote F per family, register (rows) and condition (columns), live>precise\n");
    for (int fam = 0; fam < voiceFamilies; ++fam) {
        std::printf("%-12s", kVoiceFamilyNames[fam]);
        for (int c = 0; c < kVoiceConditions; ++c)
            std::printf(" %13s", kVoiceConditionNames[c]);
        std::printf(" %13s\n", "all");
        NoteScore famAll[2];
        for (int r = 0; r < kRegisters; ++r) {
            std::printf("  %-10s", kRegisterBands[r].name);
            NoteScore rowAll[2];
            for (int c = 0; c < kVoiceConditions; ++c) {
                std::printf("   %5.1f>%-5.1f", cell[fam][r][c][0].f(), cell[fam][r][c][1].f());
                char what[96];
                std::snprintf(what, sizeof(what), "note cell %s %s %s", kVoiceFamilyNames[fam], kRegisterBands[r].name, kVoiceConditionNames[c]);
                enough(cell[fam][r][c][0].sung, minimums.notesPerFamilyCell, what, valid);
                for (int m = 0; m < 2; ++m) {
                    rowAll[m].add(cell[fam][r][c][m]);
                    famAll[m].add(cell[fam][r][c][m]);
                }
            }
            std::printf("   %5.1f>%-5.1f\n", rowAll[0].f(), rowAll[1].f());
        }
        std::printf("  %-10s %5d sung, F %5.1f>%-5.1f\n", "all", famAll[0].sung, famAll[0].f(), famAll[1].f());
    }

    std::printf("\nNotes pooled over the families, live>precise\n");
    std::printf("%-26s %5s %11s %11s %11s %11s %11s %11s %11s\n", "notes", "sung", "recorded", "precision", "recall", "F", "|on| med ms",
                "|on| p90 ms", "|end| med ms");
    NoteScore pooled[kRegisters][kVoiceConditions][2], perRegister[kRegisters][2], perCondition[kVoiceConditions][2], notesAll[2];
    for (int r = 0; r < kRegisters; ++r)
        for (int c = 0; c < kVoiceConditions; ++c) {
            for (int fam = 0; fam < voiceFamilies; ++fam)
                for (int m = 0; m < 2; ++m)
                    pooled[r][c][m].add(cell[fam][r][c][m]);
            char name[64];
            std::snprintf(name, sizeof(name), "%s, %s", kRegisterBands[r].name, kVoiceConditionNames[c]);
            printNoteRow(name, pooled[r][c][0], pooled[r][c][1]);
            char what[96];
            std::snprintf(what, sizeof(what), "note cell %s", name);
            enough(pooled[r][c][0].sung, minimums.notesPerCell, what, valid);
            for (int m = 0; m < 2; ++m) {
                perRegister[r][m].add(pooled[r][c][m]);
                perCondition[c][m].add(pooled[r][c][m]);
                notesAll[m].add(pooled[r][c][m]);
            }
        }
    for (int r = 0; r < kRegisters; ++r)
        printNoteRow(kRegisterBands[r].name, perRegister[r][0], perRegister[r][1]);
    for (int c = 0; c < kVoiceConditions; ++c)
        printNoteRow(kVoiceConditionNames[c], perCondition[c][0], perCondition[c][1]);
    printNoteRow("from silence", attacks[0], attacks[1]);
    printNoteRow("legato changes", legatos[0], legatos[1]);
    printNoteRow("all", notesAll[0], notesAll[1]);

    // --- Drum hits.
    HitScore hits[kDrumFamilies][kDrumConditions][2];
    for (int fam = 0; fam < drumFamilies; ++fam)
        for (int c = 0; c < kDrumConditions; ++c)
            for (int s = 0; s < kSeeds; ++s)
                for (int t = 0; t < takesPerSeed; ++t) {
                    Random rng = takeRandom(seeds[s], 2, fam, 0, c, t);
                    const int tempo = rng.integer(85, 135);
                    std::vector<PerformedHit> performed;
                    const std::vector<float> audio = drumTake(rng, fam, c, tempo, performed);
                    for (int m = 0; m < 2; ++m) {
                        char where[128];
                        std::snprintf(where, sizeof(where), "[%s %s %s seed %llu take %d, %d BPM]", m == 0 ? "live" : "precise",
                                      kDrumFamilyNames[fam], kDrumConditionNames[c], static_cast<unsigned long long>(seeds[s]), t, tempo);
                        scoreHits(performed, (m == 0 ? live : precise).take(audio, 3, tempo), hits[fam][c][m], where, dump);
                    }
                }
    std::printf("\nDrum hits, live>precise (class columns: share of the found hits given their own drum)\n");
    std::printf("%-16s %5s %11s %11s %11s %11s %4s %11s %11s %11s %11s\n", "hits", "done", "recorded", "F", "|on| med ms", "|on| p90 ms",
                "quiet", "quiet found", "kick ok", "snare ok", "hat ok");
    HitScore perDrumCondition[kDrumConditions][2], perDrumFamily[kDrumFamilies][2], hitsAll[2];
    for (int c = 0; c < kDrumConditions; ++c) {
        for (int fam = 0; fam < drumFamilies; ++fam)
            for (int m = 0; m < 2; ++m) {
                perDrumCondition[c][m].add(hits[fam][c][m]);
                perDrumFamily[fam][m].add(hits[fam][c][m]);
                hitsAll[m].add(hits[fam][c][m]);
            }
        printHitRow(kDrumConditionNames[c], perDrumCondition[c][0], perDrumCondition[c][1]);
        char what[96];
        std::snprintf(what, sizeof(what), "hit condition %s", kDrumConditionNames[c]);
        enough(perDrumCondition[c][0].performed, minimums.hitsPerCondition, what, valid);
    }
    for (int fam = 0; fam < drumFamilies; ++fam) {
        printHitRow(kDrumFamilyNames[fam], perDrumFamily[fam][0], perDrumFamily[fam][1]);
        for (int cls = 1; cls <= 3; ++cls) {
            char what[96];
            std::snprintf(what, sizeof(what), "%s hits of %s", kClassNames[cls], kDrumFamilyNames[fam]);
            enough(perDrumFamily[fam][0].classCount[cls], minimums.hitsPerClassAndFamily, what, valid);
        }
    }
    printHitRow("all", hitsAll[0], hitsAll[1]);
    enough(hitsAll[0].quiet, minimums.quietHits, "quiet hits", valid);
    std::printf("\nHit F per family (rows) and condition (columns), live>precise\n%-14s", "");
    for (int c = 0; c < kDrumConditions; ++c)
        std::printf(" %15s", kDrumConditionNames[c]);
    std::printf("\n");
    for (int fam = 0; fam < drumFamilies; ++fam) {
        std::printf("%-14s", kDrumFamilyNames[fam]);
        for (int c = 0; c < kDrumConditions; ++c)
            std::printf("     %5.1f>%-5.1f", hits[fam][c][0].f(), hits[fam][c][1].f());
        std::printf("\n");
    }

    // --- Material that must give nothing.
    std::printf("\nNothing to find, live>precise: notes of a melody take, hits of a drum take (%d takes of %.0f s each)\n", kSeeds,
                kVoiceSeconds);
    int nothingPrecise = 0;
    for (int k = 0; k < kNothingKinds; ++k) {
        int counts[2][2] = {};
        int takes = 0;
        for (int s = 0; s < kSeeds; ++s) {
            Random rng = takeRandom(seeds[s], 3, k, 0, 0, 0);
            const std::vector<float> audio = nothingTake(rng, k);
            ++takes;
            for (int m = 0; m < 2; ++m) {
                Recorder& recorder = m == 0 ? live : precise;
                const std::vector<RecordedNote> notes = recorder.take(audio, 0, kVoiceTempo);
                const std::vector<RecordedNote> drums = recorder.take(audio, 3, kVoiceTempo);
                counts[m][0] += static_cast<int>(notes.size());
                counts[m][1] += static_cast<int>(drums.size());
                if (dump) {
                    for (const RecordedNote& n : notes)
                        std::printf("[%s %s seed %llu] note %d at %.3f-%.3f\n", m ? "precise" : "live", kNothingNames[k],
                                    static_cast<unsigned long long>(seeds[s]), n.pitch, n.start, n.end);
                    for (const RecordedNote& n : drums)
                        std::printf("[%s %s seed %llu] drum %d at %.3f\n", m ? "precise" : "live", kNothingNames[k],
                                    static_cast<unsigned long long>(seeds[s]), n.pitch, n.start);
                }
            }
        }
        std::printf("%-14s notes %3d > %-3d hits %3d > %-3d\n", kNothingNames[k], counts[0][0], counts[1][0], counts[0][1], counts[1][1]);
        enough(takes, minimums.nothingTakes, kNothingNames[k], valid);
        nothingPrecise += counts[1][0] + counts[1][1];
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\n%.0f s of wall time\n", elapsed);

    if (!valid) {
        std::printf("ERROR: a scored cell is under its minimum count; the figures above do not judge anything\n");
        return 2;
    }
    if (!check)
        return 0;
    bool ok = true;
    auto require = [&](bool condition, const std::string& what) {
        if (!condition) {
            std::printf("target missed: %s\n", what.c_str());
            ok = false;
        }
    };
    require(heldOut, "--check judges the held-out set only");
    require(notesAll[1].f() >= 95.0, "note F over all >= 95");
    for (int r = 0; r < kRegisters; ++r)
        for (int c = 0; c < kVoiceConditions; ++c)
            require(pooled[r][c][1].f() >= 85.0,
                    std::string("note F >= 85 in ") + kRegisterBands[r].name + ", " + kVoiceConditionNames[c]);
    require(quantile(notesAll[1].onset, 0.5) <= 0.005, "onset |error| median <= 5 ms");
    require(quantile(notesAll[1].onset, 0.9) <= 0.015, "onset |error| p90 <= 15 ms");
    require(quantile(notesAll[1].end, 0.5) <= 0.020, "end |error| median <= 20 ms");
    for (int c = 0; c < kDrumConditions; ++c)
        require(perDrumCondition[c][1].f() >= 97.0, std::string("hit F >= 97 in ") + kDrumConditionNames[c]);
    for (int fam = 0; fam < drumFamilies; ++fam)
        for (int cls = 1; cls <= 3; ++cls)
            require(perDrumFamily[fam][1].classShare(cls) >= 97.0,
                    std::string(kClassNames[cls]) + " >= 97 % in " + kDrumFamilyNames[fam]);
    require(hitsAll[1].quietShare() >= 80.0, "quiet hits found >= 80 %");
    require(nothingPrecise == 0, "no note and no hit on breath swells, hum, fan and pink noise");
    std::printf("%s\n", ok ? "targets met" : "targets NOT met");
    return ok ? 0 : 1;
}
