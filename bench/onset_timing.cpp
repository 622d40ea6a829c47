// Timing of recorded notes against sung ones.
//
// Generates its own sung material with known note times (a seeded generator: a
// band-limited glottal-like source through vowel formants, phrases of notes from silence
// joined by legato changes with 20 to 40 ms portamento, light vibrato and pitch jitter),
// in four registers from 65 to 800 Hz and three conditions (clean, breath noise at 20 dB
// SNR, room reverb). Every take is recorded through the real plug-in class (DPF's
// PluginExporter, as a host drives it) on the melody part with quantize 0; the committed
// notes are matched with the sung ones by pitch and nearest start.
//
// Prints per register and condition: the notes sung and recorded, the median and 90th
// percentile of recorded-minus-sung onset (signed median, |error| median and p90), the
// same for note ends, and the count of missed and extra notes (a recorded note matches a
// sung one of the same pitch starting within 150 ms of it).
//
// Usage: onset_timing [--takes N] [--seed S] [--check] [--dump]
//   --takes N  takes of 16 s per register and condition (default 4)
//   --check    exit with status 1 unless |onset error| median <= 10 ms and p90 <= 25 ms
//              over all, and no register's median above 15 ms
//   --dump     one line per sung note (for looking into single cases)
#include "DistrhoPluginInternal.hpp"
#include "plugin/TindraPlugin.hpp"

#include <algorithm>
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
constexpr double kTempo = 120.0;
constexpr int kBars = 8;
constexpr double kTakeSeconds = kBars * 4 * 60.0 / kTempo; // 16 s
constexpr uint32_t kBlock = 256;

// Reproducible random numbers (splitmix64): the same seed gives the same corpus on every
// platform, unlike the standard distributions.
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
    double gauss()
    {
        const double u = std::max(uniform(), 1e-12), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
    }

private:
    uint64_t state_;
};

struct Register {
    const char* name;
    int lowNote, highNote; // MIDI notes sung, inclusive
};
// 65..131 Hz, 131..262 Hz, 262..523 Hz, 523..784 Hz.
const Register kRegisters[] = {
    {"65-130 Hz", 36, 48}, {"130-260 Hz", 48, 60}, {"260-520 Hz", 60, 72}, {"520-800 Hz", 72, 79}};
const char* const kConditions[] = {"clean", "breath 20 dB", "reverb"};

struct Vowel {
    double f[3], bw[3], gain[3];
};
// Formant frequencies, bandwidths and relative gains of five vowels (an average adult voice).
const Vowel kVowels[] = {
    {{800, 1150, 2900}, {80, 90, 120}, {1.0, 0.5, 0.12}},  // a
    {{400, 1600, 2700}, {60, 80, 120}, {1.0, 0.35, 0.12}}, // e
    {{300, 2200, 3000}, {50, 90, 120}, {1.0, 0.2, 0.1}},   // i
    {{450, 800, 2830}, {70, 80, 100}, {1.0, 0.6, 0.05}},   // o
    {{325, 700, 2530}, {50, 60, 170}, {1.0, 0.3, 0.03}},   // u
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
double singPhrase(Random& rng, const Register& reg, double start, std::vector<float>& out,
                  std::vector<SungNote>& notes)
{
    const int count = rng.integer(1, 4);
    const Vowel& vowel = kVowels[rng.integer(0, 4)];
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
        s.pitch = pitches[n];
        s.legato = n > 0;
        const double glide = n > 0 ? glides[n - 1] : 0.0;
        t += glide + lengths[n];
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
    for (size_t i = first; i < last; ++i) {
        const double time = static_cast<double>(i) / kRate;
        // Which note or glide is sounding.
        double note = pitches.back();
        for (int n = count - 1; n >= 0; --n) {
            if (time >= notes[notes.size() - count + n].onset) {
                note = pitches[n];
                if (n > 0) {
                    const double g0 = notes[notes.size() - count + n].onset;
                    const double g = (time - g0) / glides[n - 1];
                    if (g < 1.0) {
                        const double shape = 0.5 - 0.5 * std::cos(kPi * g);
                        note = pitches[n - 1] + (pitches[n] - pitches[n - 1]) * shape;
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
    const double rms = std::sqrt(energy / std::max<size_t>(sustained, 1));
    const double scale = std::pow(10.0, gainDb / 20.0) / std::max(rms, 1e-9);
    for (size_t i = first; i < last; ++i)
        out[i] += static_cast<float>(voice[i - first] * scale);
    return phraseEnd;
}

// Breath: band-limited noise (about 400 Hz to 5 kHz), continuous, `snrDb` below the
// voice's RMS over its sounding stretches.
void addBreath(Random& rng, std::vector<float>& audio, const std::vector<SungNote>& notes, double snrDb)
{
    double energy = 0.0;
    size_t n = 0;
    for (const SungNote& s : notes)
        for (size_t i = static_cast<size_t>(s.onset * kRate); i < static_cast<size_t>(s.end * kRate) && i < audio.size(); ++i) {
            energy += static_cast<double>(audio[i]) * audio[i];
            ++n;
        }
    const double voiceRms = std::sqrt(energy / std::max<size_t>(n, 1));
    std::vector<double> noise(audio.size());
    double lp = 0.0, hp = 0.0, noiseEnergy = 0.0;
    for (size_t i = 0; i < audio.size(); ++i) {
        const double w = rng.uniform() * 2.0 - 1.0;
        lp += (w - lp) * 0.48;   // about 5 kHz
        hp += (lp - hp) * 0.05;  // about 400 Hz
        noise[i] = lp - hp;
        noiseEnergy += noise[i] * noise[i];
    }
    const double noiseRms = std::sqrt(noiseEnergy / std::max<size_t>(audio.size(), 1));
    const double scale = voiceRms * std::pow(10.0, -snrDb / 20.0) / std::max(noiseRms, 1e-12);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] += static_cast<float>(noise[i] * scale);
}

// A small room: four feedback combs and two all-passes (Schroeder), reverberation time
// about 0.6 s, its tail 6 dB under the dry voice.
void addReverb(std::vector<float>& audio)
{
    const int combDelays[4] = {1557, 1617, 1491, 1422};
    const int allpassDelays[2] = {225, 556};
    const double feedback = 0.80;
    std::vector<std::vector<double>> combs(4), allpasses(2);
    for (int c = 0; c < 4; ++c)
        combs[c].assign(static_cast<size_t>(combDelays[c]), 0.0);
    for (int a = 0; a < 2; ++a)
        allpasses[a].assign(static_cast<size_t>(allpassDelays[a]), 0.0);
    size_t ci[4] = {0, 0, 0, 0}, ai[2] = {0, 0};
    double damp[4] = {0, 0, 0, 0};
    for (float& sample : audio) {
        const double x = sample;
        double wet = 0.0;
        for (int c = 0; c < 4; ++c) {
            const double y = combs[c][ci[c]];
            damp[c] += (y - damp[c]) * 0.6;
            combs[c][ci[c]] = x + damp[c] * feedback;
            ci[c] = (ci[c] + 1) % combs[c].size();
            wet += y;
        }
        wet *= 0.25;
        for (int a = 0; a < 2; ++a) {
            const double b = allpasses[a][ai[a]];
            allpasses[a][ai[a]] = wet + b * 0.5;
            wet = b - wet * 0.5;
            ai[a] = (ai[a] + 1) % allpasses[a].size();
        }
        sample = static_cast<float>(x + 0.5 * wet);
    }
}

// One take's sung material: phrases separated by 0.25 to 0.7 s of silence, the last one
// ending at least 0.6 s before the loop end.
std::vector<float> singTake(Random& rng, const Register& reg, int condition, std::vector<SungNote>& notes)
{
    std::vector<float> audio(static_cast<size_t>(kTakeSeconds * kRate), 0.0f);
    double t = rng.range(0.2, 0.5);
    while (t < kTakeSeconds - 3.4) {
        t = singPhrase(rng, reg, t, audio, notes);
        t += rng.range(0.25, 0.7);
    }
    if (condition == 1)
        addBreath(rng, audio, notes, 20.0);
    else if (condition == 2)
        addReverb(audio);
    return audio;
}

struct RecordedNote {
    double start, end;
    int pitch;
};

// The plug-in as a host drives it; the worker is stopped and stepped by hand so every
// take is committed before its notes are read.
class Recorder {
public:
    Recorder()
    {
        d_nextBufferSize = kBlock;
        d_nextSampleRate = kRate;
        d_nextCanRequestParameterValueChanges = true;
        plugin_ = std::make_unique<PluginExporter>(nullptr, nullptr, [](void*, uint32_t, float) { return true; },
                                                   nullptr);
        plugin_->activate();
        engine().worker().stop();
        plugin_->setParameterValue(kParamPart, 0.0f);
        plugin_->setParameterValue(kParamScale, 0.0f);
        plugin_->setParameterValue(kParamQuantize, 0.0f);
        plugin_->setParameterValue(kParamTempo, static_cast<float>(kTempo));
        plugin_->setParameterValue(kParamBars, static_cast<float>(kBars));
        plugin_->setParameterValue(kParamMonitor, 0.0f);
        silence_.assign(kBlock, 0.0f);
        out0_.assign(kBlock, 0.0f);
        out1_.assign(kBlock, 0.0f);
    }

    TindraEngine& engine()
    {
        return static_cast<TindraPlugin*>(plugin_->getInstancePointer())->engine();
    }

    std::vector<RecordedNote> take(const std::vector<float>& audio)
    {
        for (int b = 0; b < 40; ++b)
            run(silence_.data(), kBlock);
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
            if (n.channel == 0)
                notes.push_back({n.start * 60.0 / kTempo, (n.start + n.length) * 60.0 / kTempo, n.pitch});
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

struct Cell {
    std::vector<double> onset, end; // seconds, recorded minus sung
    int sung = 0, recorded = 0, missed = 0, extra = 0;
    void add(const Cell& o)
    {
        onset.insert(onset.end(), o.onset.begin(), o.onset.end());
        end.insert(end.end(), o.end.begin(), o.end.end());
        sung += o.sung;
        recorded += o.recorded;
        missed += o.missed;
        extra += o.extra;
    }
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

std::vector<double> absolute(std::vector<double> v)
{
    for (double& x : v)
        x = std::fabs(x);
    return v;
}

// Sung and recorded notes of one take matched by pitch and nearest start (within 150 ms).
void score(const std::vector<SungNote>& sung, std::vector<RecordedNote> recorded, Cell& cell, bool dump,
           const char* where)
{
    std::vector<bool> used(recorded.size(), false);
    cell.recorded += static_cast<int>(recorded.size());
    for (const SungNote& s : sung) {
        ++cell.sung;
        int best = -1;
        for (size_t r = 0; r < recorded.size(); ++r) {
            if (used[r] || recorded[r].pitch != s.pitch || std::fabs(recorded[r].start - s.onset) > 0.15)
                continue;
            if (best < 0 || std::fabs(recorded[r].start - s.onset) < std::fabs(recorded[static_cast<size_t>(best)].start - s.onset))
                best = static_cast<int>(r);
        }
        if (best < 0) {
            ++cell.missed;
            if (dump)
                std::printf("%s missed pitch %d at %.3f %s\n", where, s.pitch, s.onset, s.legato ? "legato" : "attack");
            continue;
        }
        used[static_cast<size_t>(best)] = true;
        const RecordedNote& r = recorded[static_cast<size_t>(best)];
        cell.onset.push_back(r.start - s.onset);
        cell.end.push_back(r.end - s.end);
        if (dump)
            std::printf("%s note %d %s at %.3f: onset %+.1f ms, end %+.1f ms\n", where, s.pitch,
                        s.legato ? "legato" : "attack", s.onset, 1000.0 * (r.start - s.onset), 1000.0 * (r.end - s.end));
    }
    for (size_t r = 0; r < recorded.size(); ++r)
        if (!used[r]) {
            ++cell.extra;
            if (dump)
                std::printf("%s extra pitch %d at %.3f\n", where, recorded[r].pitch, recorded[r].start);
        }
}

void printRow(const char* reg, const char* cond, const Cell& c)
{
    std::printf("%-11s %-13s %5d %5d %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %6d %5d\n", reg, cond, c.sung, c.recorded,
                1000.0 * quantile(c.onset, 0.5), 1000.0 * quantile(absolute(c.onset), 0.5),
                1000.0 * quantile(absolute(c.onset), 0.9), 1000.0 * quantile(c.end, 0.5),
                1000.0 * quantile(absolute(c.end), 0.5), 1000.0 * quantile(absolute(c.end), 0.9), c.missed, c.extra);
}

} // namespace

int main(int argc, char** argv)
{
    int takes = 4;
    uint64_t seed = 20261216;
    bool check = false, dump = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--takes") == 0 && i + 1 < argc)
            takes = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else if (std::strcmp(argv[i], "--dump") == 0)
            dump = true;
        else {
            std::fprintf(stderr, "usage: %s [--takes N] [--seed S] [--check] [--dump]\n", argv[0]);
            return 2;
        }
    }

    std::printf("Recorded minus sung, ms: %d take(s) of %.0f s per register and condition, seed %llu\n", takes,
                kTakeSeconds, static_cast<unsigned long long>(seed));
    std::printf("%-11s %-13s %5s %5s %8s %8s %8s %8s %8s %8s %6s %5s\n", "register", "condition", "sung", "rec", "on med",
                "|on|med", "|on|p90", "end med", "|end|med", "|end|p90", "missed", "extra");
    Cell all;
    Cell perRegister[4];
    Cell perCondition[3];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            Cell cell;
            Recorder recorder;
            for (int t = 0; t < takes; ++t) {
                Random rng(seed * 1000003ull + static_cast<uint64_t>(r * 100 + c * 10 + t));
                std::vector<SungNote> sung;
                const std::vector<float> audio = singTake(rng, kRegisters[r], c, sung);
                char where[64];
                std::snprintf(where, sizeof(where), "[%s, %s, take %d]", kRegisters[r].name, kConditions[c], t);
                score(sung, recorder.take(audio), cell, dump, where);
            }
            printRow(kRegisters[r].name, kConditions[c], cell);
            perRegister[r].add(cell);
            perCondition[c].add(cell);
            all.add(cell);
        }
    }
    for (int r = 0; r < 4; ++r)
        printRow(kRegisters[r].name, "all", perRegister[r]);
    for (int c = 0; c < 3; ++c)
        printRow("all", kConditions[c], perCondition[c]);
    printRow("all", "all", all);

    if (!check)
        return 0;
    bool ok = quantile(absolute(all.onset), 0.5) <= 0.010 && quantile(absolute(all.onset), 0.9) <= 0.025;
    for (const Cell& c : perRegister)
        ok = ok && quantile(absolute(c.onset), 0.5) <= 0.015;
    std::printf("%s\n", ok ? "targets met" : "targets NOT met");
    return ok ? 0 : 1;
}
