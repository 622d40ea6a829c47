// Where recorded notes land: the note-on and note-off times a take receives, against the
// moment the tone really started, changed pitch or stopped. The plug-in is driven
// through DPF's PluginExporter with its worker stopped, so the test reads the take's
// events straight from the ring.
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;
constexpr double kTempo = 96.0; // the default tempo
constexpr uint32_t kBlock = 256;

double secondsOf(double beats) { return beats * 60.0 / kTempo; }

// A sung-like tone: sine with a 3 ms raised-cosine fade in and out, following a pitch
// that glides (raised cosine) from one frequency to the next at given times. Silence
// before `start` and after `stop` (seconds from the take start).
struct Step {
    double at;        // glide start, s
    double glide;     // glide length, s
    double frequency; // after the glide
};

std::vector<float> tone(double start, double stop, double frequency, const std::vector<Step>& steps, double seconds,
                        float noise = 0.0f)
{
    std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
    Noise hiss(7);
    for (float& v : out)
        v = noise * hiss.next();
    double phase = 0.0;
    const double fade = 0.003;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        if (t < start || t >= stop)
            continue;
        double note = 69.0 + 12.0 * std::log2(frequency / 440.0);
        for (const Step& s : steps) {
            const double target = 69.0 + 12.0 * std::log2(s.frequency / 440.0);
            if (t >= s.at + s.glide)
                note = target;
            else if (t >= s.at)
                note += (target - note) * (0.5 - 0.5 * std::cos(M_PI * (t - s.at) / s.glide));
        }
        phase += 2.0 * M_PI * 440.0 * std::pow(2.0, (note - 69.0) / 12.0) / kRate;
        double env = 1.0;
        if (t - start < fade)
            env = 0.5 - 0.5 * std::cos(M_PI * (t - start) / fade);
        else if (stop - t < fade)
            env = 0.5 - 0.5 * std::cos(M_PI * (stop - t) / fade);
        out[i] += static_cast<float>(0.3 * env * std::sin(phase));
    }
    return out;
}

struct Take {
    PluginHarness h;
    std::vector<EngineEvent> events;

    explicit Take(int part)
    {
        h.engine().worker().stop();
        h.plugin().setParameterValue(kParamPart, static_cast<float>(part));
        h.plugin().setParameterValue(kParamScale, 0.0f);
    }
    void record(const std::vector<float>& audio)
    {
        h.plugin().setParameterValue(kParamRecord, 1.0f);
        for (size_t pos = 0; pos < audio.size(); pos += kBlock) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, audio.size() - pos));
            h.runBlock(&audio[pos], &audio[pos], n);
        }
        h.engine().eventRing().drainEvents([this](const EngineEvent& e) { events.push_back(e); });
    }
    // Records the audio, ends the take there (record off) and lets the worker commit it:
    // the notes the pattern holds, in start order.
    std::vector<PatternNote> recordAndCommit(const std::vector<float>& audio)
    {
        h.plugin().setParameterValue(kParamQuantize, 0.0f);
        h.plugin().setParameterValue(kParamRecord, 1.0f);
        for (size_t pos = 0; pos < audio.size(); pos += kBlock) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, audio.size() - pos));
            h.runBlock(&audio[pos], &audio[pos], n);
        }
        h.plugin().setParameterValue(kParamRecord, 0.0f);
        h.runSilence(0);
        h.engine().worker().pollOnce();
        const PatternSnapshot* s = h.engine().patternStore().snapshots.current();
        std::vector<PatternNote> notes = s != nullptr ? s->pattern.notes : std::vector<PatternNote>{};
        std::stable_sort(notes.begin(), notes.end(),
                         [](const PatternNote& a, const PatternNote& b) { return a.start < b.start; });
        return notes;
    }
    std::vector<EngineEvent> of(int32_t kind) const
    {
        std::vector<EngineEvent> out;
        for (const EngineEvent& e : events)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
};

} // namespace

// Note-ons land within a few milliseconds of the true onset, in the melody part from
// silence (low and middle voice), after a glide to a new note, and for a chord, whose
// three notes all take the onset of its root. Tolerances: 2 ms from silence, 16 ms after
// a glide (a pure tone shows its departure about 12 ms earlier than the sung corpus of
// the onset_timing benchmark, for which the lag is set). With a fixed 32 ms taken off the
// trigger these land 4 ms early (440 Hz), 20 ms late (110 Hz) and 45 to 50 ms late
// (glides).
TEST(NoteTiming, NoteOnsLandWhereTheToneBegan)
{
    struct Case {
        const char* what;
        int part;
        double frequency;
        std::vector<Step> steps;
        std::vector<int> pitches; // note-ons expected, in order
        std::vector<double> onsets; // true onsets, s
        double tolerance;         // s
        float noise = 0.0f;       // peak of white noise under the whole take
    };
    const Case cases[] = {
        {"110 Hz from silence", 0, 110.0, {}, {45}, {0.5}, 0.002},
        {"440 Hz from silence", 0, 440.0, {}, {69}, {0.5}, 0.002},
        // Noise at about -35 dBFS, above the -42 dB gate: the rise is taken 6 dB over it.
        {"110 Hz out of noise above the gate", 0, 110.0, {}, {45}, {0.5}, 0.002, 0.03f},
        {"legato 220 to 247 Hz with a 30 ms glide", 0, 220.0, {{0.9, 0.030, 246.94}}, {57, 59}, {0.5, 0.9}, 0.016},
        {"legato 330 to 294 Hz with a 20 ms glide", 0, 329.63, {{0.9, 0.020, 293.66}}, {64, 62}, {0.5, 0.9}, 0.016},
        {"chord on 110 Hz from silence", 1, 110.0, {}, {57, 61, 64}, {0.5, 0.5, 0.5}, 0.002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Take take(c.part);
        // Every recorded note, lengths included: a glide's passing notes are not recorded,
        // each note ends where the next one starts or where the tone stopped (1.4 s).
        const auto notes = take.recordAndCommit(tone(0.5, 1.4, c.frequency, c.steps, 1.8, c.noise));
        ASSERT_EQ(notes.size(), c.pitches.size());
        for (size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].pitch, c.pitches[i]);
            EXPECT_NEAR(secondsOf(notes[i].start), c.onsets[i], c.tolerance) << "note " << i;
            const bool chordTone = c.part == 1;
            const double end = chordTone || i + 1 == notes.size() ? secondsOf(1.4 * kTempo / 60.0)
                                                                  : secondsOf(notes[i + 1].start);
            // In noise the end is found where the level fell back to the noise: 12 ms.
            EXPECT_NEAR(secondsOf(notes[i].start + notes[i].length), end, c.noise > 0.0f ? 0.012 : 0.004)
                << "note " << i << " ends";
        }
        EXPECT_EQ(take.h.audioThreadAllocations(), 0u);
    }
}

// A slide records the note it leaves and the note it reaches, and no passing note shorter
// than the 80 ms a note needs to count as sung: no sliver, no overlap (one chord or note
// at a time), each ending where the next begins, the last dated where the pitch arrived
// near its target. Cromatica scale, "Ajustar ritmo" 0, 120 BPM, one bar: A3 held 0.6 s,
// a slide up to A4, A4 held 0.8 s. The melody and the bass record exactly two notes; the
// chords (A again, an octave folds into their register) may keep one passing chord that
// held long enough to be sung.
TEST(NoteTiming, ASlideRecordsTheNotesItJoinsWithoutSlivers)
{
    struct Case { const char* what; int part; double slide; size_t tones; int risesBy; bool exactlyTwo; };
    const Case cases[] = {
        {"melody, 400 ms slide", 0, 0.4, 1, 12, true},
        {"chords, 250 ms slide", 1, 0.25, 3, 0, false},
        {"bass, 400 ms slide", 2, 0.4, 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Take take(c.part);
        take.h.plugin().setParameterValue(kParamTempo, 120.0f);
        take.h.plugin().setParameterValue(kParamBars, 1.0f);
        const double held = 0.6, reached = 0.6 + c.slide, stop = reached + 0.8;
        const auto notes = take.recordAndCommit(tone(0.05, stop, 220.0, {{held, c.slide, 440.0}}, stop + 0.15));
        const double secondsPerBeat = 0.5;
        ASSERT_EQ(notes.size() % c.tones, 0u);
        const size_t groups = notes.size() / c.tones;
        if (c.exactlyTwo) {
            EXPECT_EQ(groups, 2u);
        }
        ASSERT_GE(groups, 2u);
        for (size_t g = 0; g < groups; ++g) {
            const PatternNote& n = notes[g * c.tones];
            for (size_t t = 1; t < c.tones; ++t) {
                EXPECT_EQ(notes[g * c.tones + t].start, n.start) << "one triad";
                EXPECT_EQ(notes[g * c.tones + t].length, n.length) << "one triad";
            }
            EXPECT_GE(n.length * secondsPerBeat, 0.04) << "no sliver: note " << n.pitch << " at " << n.start;
            if (g + 1 < groups) {
                EXPECT_NEAR(n.start + n.length, notes[(g + 1) * c.tones].start, 1e-9) << "ends where the next begins";
            }
        }
        const PatternNote& first = notes.front();
        const PatternNote& last = notes[(groups - 1) * c.tones];
        EXPECT_EQ(last.pitch - first.pitch, c.risesBy);
        EXPECT_NEAR(first.start * secondsPerBeat, 0.05, 0.002);
        EXPECT_GT(last.start * secondsPerBeat, held);
        EXPECT_LT(last.start * secondsPerBeat, held + c.slide * 0.6);
        EXPECT_NEAR((last.start + last.length) * secondsPerBeat, stop, 0.004);
        EXPECT_EQ(take.h.audioThreadAllocations(), 0u);
    }
}

// A note ends where the tone stopped (within 4 ms), not four unvoiced frames (32 ms
// and more) later; a note
// left by a glide ends exactly where the next one starts, never before its own start.
TEST(NoteTiming, NoteOffsLandWhereTheToneStoppedOrMovedOn)
{
    {
        SCOPED_TRACE("220 Hz stopping at 1.2 s");
        Take take(0);
        take.record(tone(0.5, 1.2, 220.0, {}, 1.6));
        const auto offs = take.of(NoteOff);
        ASSERT_EQ(offs.size(), 1u);
        EXPECT_NEAR(secondsOf(offs[0].time), 1.2, 0.004);
    }
    {
        SCOPED_TRACE("chord on 110 Hz stopping at 1.2 s");
        Take take(1);
        take.record(tone(0.5, 1.2, 110.0, {}, 1.6));
        const auto offs = take.of(NoteOff);
        ASSERT_EQ(offs.size(), 3u);
        for (const EngineEvent& e : offs)
            EXPECT_NEAR(secondsOf(e.time), 1.2, 0.004);
    }
    {
        SCOPED_TRACE("legato 220 to 247 Hz at 0.9 s");
        Take take(0);
        take.record(tone(0.5, 1.4, 220.0, {{0.9, 0.030, 246.94}}, 1.8));
        // Every note-off posted by a new note carries that note's time, and no note ends
        // before it started.
        double lastOn = 0.0;
        int offs = 0;
        for (size_t i = 1; i < take.events.size(); ++i) {
            const EngineEvent& e = take.events[i];
            if (e.kind == NoteOn)
                lastOn = e.time;
            if (e.kind == NoteOff && i + 1 < take.events.size() && take.events[i + 1].kind == NoteOn) {
                EXPECT_NEAR(e.time, take.events[i + 1].time, 1e-9);
                EXPECT_GE(e.time, lastOn - 1e-9);
                ++offs;
            }
        }
        EXPECT_GE(offs, 1);
        const auto ons = take.of(NoteOn);
        ASSERT_GE(ons.size(), 2u);
        EXPECT_NEAR(secondsOf(ons.back().time), 0.9, 0.016);
    }
}
