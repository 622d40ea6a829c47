// Takes with `precise` on, through DPF's PluginExporter: sung and beat-boxed material lands
// in the pattern where it was performed, through the rules of the live path (snapping,
// registers, triads, the drum choice); the faults of the live analysis are gone; a take
// with no recording slot ready, or whose transcription fails, keeps its live events and
// says so; a dropped take frees its recording; the worker thread transcribes while the
// next take records (run under ThreadSanitizer in the TSan build); and run() never
// allocates (the harness counts every allocation made inside it).
#include "Performance.hpp"
#include "PluginHarness.hpp"

#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kTempo = 120.0; // 0.5 s a beat

struct Expected {
    double start;  // seconds from the take's start
    int pitch;     // MIDI note in the pattern
};

class PreciseTakes : public ::testing::Test {
protected:
    explicit PreciseTakes(double rate = 48000.0) : h(rate), rate_(rate) {}

    void SetUp() override
    {
        h.engine().worker().stop(); // stepped by hand: deterministic
        set(kParamTempo, static_cast<float>(kTempo));
        set(kParamBars, 1.0f); // 4 beats: 2 s
        set(kParamQuantize, 0.0f);
        set(kParamScale, 0.0f);
        set(kParamMonitor, 0.0f);
    }
    void set(uint32_t i, float v) { h.plugin().setParameterValue(i, v); }
    // Precise on, its recordings allocated by a poll of the worker.
    void preciseOn()
    {
        set(kParamPrecise, 1.0f);
        h.engine().worker().pollOnce();
        ASSERT_TRUE(h.engine().takeRecordings().ready());
    }
    // One take of `audio` on `part` (the loop end stops it); the worker is not polled.
    void record(int part, const std::vector<float>& audio)
    {
        set(kParamPart, static_cast<float>(part));
        set(kParamRecord, 1.0f);
        const size_t loop = static_cast<size_t>(2.0 * rate_);
        for (size_t pos = 0; pos < loop + 1024; pos += 256) {
            const size_t n = std::min<size_t>(256, loop + 1024 - pos);
            std::vector<float> block(n, 0.0f);
            for (size_t i = 0; i < n; ++i)
                block[i] = pos + i < audio.size() ? audio[pos + i] : 0.0f;
            h.runBlock(block.data(), block.data(), static_cast<uint32_t>(n));
        }
        EXPECT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f) << "the loop end stops the take";
    }
    // Clears a part through the "clear" command, as the editor does.
    void clearPart(int part)
    {
        set(kParamPart, static_cast<float>(part));
        h.plugin().setState("clear", "1");
        h.runSilence(256);
        h.engine().worker().pollOnce();
    }
    Pattern pattern()
    {
        const std::string text = h.plugin().getStateValue("pattern").buffer();
        return parseNotesText(text.substr(text.find('\n') + 1));
    }
    std::vector<PatternNote> notesOf(int channel)
    {
        std::vector<PatternNote> out;
        for (const PatternNote& n : pattern().notes)
            if (n.channel == channel)
                out.push_back(n);
        std::stable_sort(out.begin(), out.end(), [](const PatternNote& a, const PatternNote& b) { return a.start < b.start; });
        return out;
    }
    void expectNotes(int channel, const std::vector<Expected>& expected, double tolerance)
    {
        const std::vector<PatternNote> notes = notesOf(channel);
        ASSERT_EQ(notes.size(), expected.size());
        for (size_t i = 0; i < notes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(notes[i].pitch, expected[i].pitch);
            EXPECT_NEAR(notes[i].start * 60.0 / kTempo, expected[i].start, tolerance);
        }
    }

    PluginHarness h;
    double rate_;
};

std::vector<float> silence(double rate) { return std::vector<float>(static_cast<size_t>(2.0 * rate), 0.0f); }

// One beat-boxed hit at `at` seconds, its first 20 ms of RMS `rms`, drawn for the test of
// snares with a tonal body (its own recipe, none of Performance.hpp's): a kick is a lip
// burst into a voiced hum at 65 Hz falling to 50 Hz (four harmonics, 70 ms); a snare a
// burst of noise to 8 kHz, a "k"/"pf" hiss from 1.5 to 7 kHz (50 ms) and a voiced body at
// `bodyHz` (150 to 240 Hz, two harmonics, 35 ms) that carries about half of its first
// 25 ms; a hi-hat a "t" of noise to 12 kHz into a "ts" above 6 kHz (20 ms).
void addTonalBodyBeatBox(std::vector<float>& out, double rate, int note, double at, float rms, double bodyHz, uint32_t seed)
{
    const size_t length = static_cast<size_t>(0.3 * rate);
    std::vector<double> s(length, 0.0);
    auto noise = [&](double lowHz, double highHz, double tau, double gain, uint32_t salt) {
        std::vector<float> n(length, 0.0f);
        addNoise(n, rate, 0.0, 0.3, lowHz, highHz, 1.0f, 0.0, seed * 7u + salt);
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / rate;
            s[i] += gain * n[i] * std::exp(-t / tau) * (1.0 - std::exp(-t / 0.0004));
        }
    };
    auto voiced = [&](double f0, double fall, const std::vector<double>& harmonics, double tau, double gain) {
        double phase = 0.0;
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / rate;
            phase += f0 * (1.0 - fall * std::min(1.0, t / 0.06)) / rate;
            double v = 0.0;
            for (size_t k = 0; k < harmonics.size(); ++k)
                v += harmonics[k] * std::sin(2.0 * M_PI * static_cast<double>(k + 1) * phase);
            s[i] += gain * v * std::exp(-t / tau) * (1.0 - std::exp(-t / 0.002));
        }
    };
    if (note == 36) {
        noise(200.0, 4000.0, 0.002, 0.5, 1);
        voiced(65.0, 0.23, {1.0, 0.5, 0.25, 0.12}, 0.07, 1.0);
    } else if (note == 38) {
        noise(500.0, 8000.0, 0.003, 1.2, 2);
        noise(1500.0, 7000.0, 0.05, 0.45, 3);
        voiced(bodyHz, 0.0, {1.0, 0.25}, 0.035, 0.75);
    } else {
        noise(2000.0, 12000.0, 0.001, 0.8, 4);
        noise(6000.0, 15000.0, 0.02, 0.6, 5);
    }
    addScaledHit(out, rate, s, at, rms);
}

} // namespace

// A table of sung and beat-boxed takes: each note and hit where it was performed, through
// the part's rules.
TEST_F(PreciseTakes, SungAndBeatBoxedTakesLandWherePerformed)
{
    preciseOn();
    const double rate = rate_;
    const std::vector<SungNote> melody = {{0.20, 0.60, 57, false}, {0.60, 1.00, 61, true}, {1.30, 1.80, 64, false}};
    struct Case {
        const char* what;
        int part;
        int key, scale, drum;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"melody, chromatic", 0, 0, 0, 0, {{0.20, 57}, {0.60, 61}, {1.30, 64}}},
        {"melody in C major: 61 snaps to 60", 0, 0, 1, 0, {{0.20, 57}, {0.60, 60}, {1.30, 64}}},
        {"bass register", 2, 0, 0, 0, {{0.20, 33}, {0.60, 25}, {1.30, 28}}},
        {"chords: major triads", 1, 0, 0, 0,
         {{0.20, 57}, {0.20, 61}, {0.20, 64}, {0.60, 49}, {0.60, 53}, {0.60, 56}, {1.30, 52}, {1.30, 56}, {1.30, 59}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(kParamKey, static_cast<float>(c.key));
        set(kParamScale, static_cast<float>(c.scale));
        std::vector<float> audio = silence(rate);
        sing(audio, rate, melody, 0.1f);
        record(c.part, audio);
        h.engine().worker().pollOnce();
        EXPECT_EQ(h.status(), kStatusSavedPrecise);
        std::vector<PatternNote> notes = notesOf(c.part);
        ASSERT_EQ(notes.size(), c.expected.size());
        std::stable_sort(notes.begin(), notes.end(), [](const PatternNote& a, const PatternNote& b) {
            return a.start != b.start ? a.start < b.start : a.pitch < b.pitch;
        });
        std::vector<Expected> expected = c.expected;
        std::stable_sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
            return a.start != b.start ? a.start < b.start : a.pitch < b.pitch;
        });
        for (size_t i = 0; i < notes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(notes[i].pitch, expected[i].pitch);
            EXPECT_NEAR(notes[i].start * 60.0 / kTempo, expected[i].start, 0.012);
        }
    }

    struct DrumCase {
        const char* what;
        int drum;
        int kick, snare, hat;
    };
    const DrumCase drums[] = {{"automatic", 0, 36, 38, 42}, {"all claps", 5, 39, 39, 39}};
    for (const DrumCase& d : drums) {
        SCOPED_TRACE(d.what);
        set(kParamDrum, static_cast<float>(d.drum));
        clearPart(3);
        std::vector<float> audio = silence(rate);
        addHit(audio, rate, Hit::Kick, 0.25, 0.2f);
        addHit(audio, rate, Hit::Hat, 0.50, 0.1f);
        addHit(audio, rate, Hit::Snare, 0.75, 0.2f);
        addHit(audio, rate, Hit::Kick, 1.25, 0.2f);
        record(3, audio);
        h.engine().worker().pollOnce();
        expectNotes(9, {{0.25, d.kick}, {0.50, d.hat}, {0.75, d.snare}, {1.25, d.kick}}, 0.004);
    }
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// The faults of the live analysis, each with precise off and on.
TEST_F(PreciseTakes, LiveFaultsAreGoneFromThePattern)
{
    const double rate = rate_;
    // A hit 20 dB under the loud one 110 ms before it: live records one hit.
    std::vector<float> quietAfterLoud = silence(rate);
    addNoise(quietAfterLoud, rate, 0.0, 2.0, 400.0, 5000.0, 0.002f);
    addHit(quietAfterLoud, rate, Hit::Kick, 0.40, 0.3f);
    addHit(quietAfterLoud, rate, Hit::Hat, 0.51, 0.03f);
    // A kick whose click carries its first 8 ms: live records a snare.
    std::vector<float> clickyKick = silence(rate);
    addHit(clickyKick, rate, Hit::Kick, 0.5, 0.2f, 2.5f, 3500.0);

    for (float precise : {0.0f, 1.0f}) {
        SCOPED_TRACE(precise > 0.5f ? "precise" : "live");
        if (precise > 0.5f)
            preciseOn();
        clearPart(3);
        record(3, quietAfterLoud);
        h.engine().worker().pollOnce();
        EXPECT_EQ(notesOf(9).size(), precise > 0.5f ? 2u : 1u);

        clearPart(3);
        record(3, clickyKick);
        h.engine().worker().pollOnce();
        const std::vector<PatternNote> kick = notesOf(9);
        ASSERT_EQ(kick.size(), 1u);
        EXPECT_EQ(kick[0].pitch, precise > 0.5f ? 36 : 38);
    }
    // A high note with a strong octave and a breath between two notes: each note once, at
    // its pitch and time.
    preciseOn();
    std::vector<float> high = silence(rate);
    sing(high, rate, {{0.3, 0.9, 76, false}, {1.2, 1.8, 79, false}}, 0.03f, 8.0);
    record(0, high);
    h.engine().worker().pollOnce();
    expectNotes(0, {{0.3, 76}, {1.2, 79}}, 0.012);
    std::vector<float> breath = silence(rate);
    sing(breath, rate, {{0.3, 0.8, 60, false}, {1.1, 1.6, 62, false}}, 0.1f);
    addNoise(breath, rate, 0.85, 1.08, 300.0, 4000.0, 0.05f, 0.1);
    record(0, breath);
    h.engine().worker().pollOnce();
    expectNotes(0, {{0.3, 60}, {1.1, 62}}, 0.012);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// Beat-boxed snares whose voiced body below 250 Hz carries about half of their first 25 ms
// (a spectrum's share below 250 Hz alone calls them kicks; the live band ratios get them
// right): with precise on each hit keeps its drum, as live, in three takes of eighths
// whose snares sing at 150 to 240 Hz, at three levels (-14, -22 and -30 dB RMS).
TEST_F(PreciseTakes, BeatBoxedSnaresWithATonalBodyStaySnares)
{
    const double rate = rate_;
    const int groove[8] = {36, 42, 38, 42, 36, 42, 38, 38};
    const double bodies[3][3] = {{150.0, 175.0, 200.0}, {190.0, 215.0, 240.0}, {165.0, 230.0, 185.0}};
    const float levels[3] = {0.2f, 0.08f, 0.03f};
    // Live only the loud take: the quieter ones add live hits of their own (a frame's jump in
    // a kick's long hum), which precise drops.
    for (float precise : {0.0f, 1.0f}) {
        SCOPED_TRACE(precise > 0.5f ? "precise" : "live");
        if (precise > 0.5f)
            preciseOn();
        for (int take = 0; take < (precise > 0.5f ? 3 : 1); ++take) {
            SCOPED_TRACE(take);
            std::vector<float> audio = silence(rate);
            std::vector<Expected> expected;
            int snare = 0;
            for (int i = 0; i < 8; ++i) {
                const double at = 0.1 + 0.25 * i;
                if (at > 1.9)
                    break;
                const double body = groove[i] == 38 ? bodies[take][snare++] : 0.0;
                addTonalBodyBeatBox(audio, rate, groove[i], at, levels[take] * (groove[i] == 42 ? 0.5f : 1.0f), body,
                                    static_cast<uint32_t>(31 * take + i + 1));
                expected.push_back({at, groove[i]});
            }
            clearPart(3);
            record(3, audio);
            h.engine().worker().pollOnce();
            if (precise > 0.5f) {
                EXPECT_EQ(h.status(), kStatusSavedPrecise);
            }
            expectNotes(9, expected, 0.02);
        }
    }
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

namespace {

// Pink noise (Paul Kellet's filter of white noise) of RMS `rms` added over the buffer.
void addPinkNoise(std::vector<float>& out, float rms, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1u;
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<double> v(out.size());
    double energy = 0.0;
    for (double& x : v) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double w = static_cast<double>(state) / 2147483648.0 - 1.0;
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        energy += x * x;
    }
    const double scale = rms / std::sqrt(energy / static_cast<double>(v.size()));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] += static_cast<float>(v[i] * scale);
}

} // namespace

// A quiet beat-box pattern, every hit's first 20 ms at -33 dB RMS, over a pink noise floor
// at -50 dBFS (all of it above the -42 dB gate): the live path keeps every hit (now and
// then with the wrong drum); with precise on every hit is kept with its drum (three takes,
// the floor's noise differing).
TEST_F(PreciseTakes, AQuietPatternOverANoiseFloorKeepsEveryHit)
{
    const double rate = rate_;
    const int groove[8] = {36, 42, 38, 42, 36, 36, 38, 42};
    const float rms = 0.0224f; // -33 dB
    for (float precise : {0.0f, 1.0f}) {
        SCOPED_TRACE(precise > 0.5f ? "precise" : "live");
        if (precise > 0.5f)
            preciseOn();
        for (uint32_t take = 0; take < 3; ++take) {
            SCOPED_TRACE(take);
            std::vector<float> audio = silence(rate);
            addPinkNoise(audio, 0.00316f, 101u + take);
            std::vector<Expected> expected;
            for (int i = 0; i < 8; ++i) {
                const double at = 0.1 + 0.23 * i;
                const Hit kind = groove[i] == 36 ? Hit::Kick : groove[i] == 38 ? Hit::Snare : Hit::Hat;
                addHit(audio, rate, kind, at, rms, 0.4f, 2500.0, 17u * take + static_cast<uint32_t>(i) + 3u);
                expected.push_back({at, groove[i]});
            }
            clearPart(3);
            record(3, audio);
            h.engine().worker().pollOnce();
            if (precise > 0.5f) {
                EXPECT_EQ(h.status(), kStatusSavedPrecise);
                expectNotes(9, expected, 0.02);
            } else {
                EXPECT_EQ(notesOf(9).size(), expected.size());
            }
        }
    }
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// Breath swells with no voice (inhalations and exhalations of band-passed noise swelling in
// and out over 0.3 to 0.5 s, well above the gate): with precise on, no note on the melody
// part and no hit on the drum part.
TEST_F(PreciseTakes, BreathSwellsGiveNothing)
{
    const double rate = rate_;
    std::vector<float> audio = silence(rate);
    addNoise(audio, rate, 0.05, 0.55, 300.0, 4000.0, 0.05f, 0.25, 41);   // an inhalation
    addNoise(audio, rate, 0.7, 1.1, 200.0, 3000.0, 0.08f, 0.2, 42);       // an exhalation
    addNoise(audio, rate, 1.25, 1.85, 500.0, 6000.0, 0.04f, 0.3, 43);     // a long, airy one
    preciseOn();
    for (int part : {0, 3}) {
        SCOPED_TRACE(part);
        clearPart(part);
        record(part, audio);
        h.engine().worker().pollOnce();
        EXPECT_EQ(h.status(), kStatusSavedPrecise);
        EXPECT_TRUE(pattern().notes.empty()) << pattern().notes.size() << " notes or hits from breath alone";
    }
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// With precise switched on but no recording ready (the worker has not allocated yet, or
// both slots are busy), a take records the live way and the status says so.
TEST_F(PreciseTakes, NoRecordingReadyRecordsLive)
{
    std::vector<float> audio = silence(rate_);
    sing(audio, rate_, {{0.3, 0.9, 57, false}}, 0.1f);

    // The recordings are not allocated before the worker's next poll.
    set(kParamPrecise, 1.0f);
    set(kParamPart, 0.0f);
    set(kParamRecord, 1.0f);
    h.runSilence(256);
    h.engine().worker().pollOnce(); // allocates, handles the start
    EXPECT_EQ(h.status(), kStatusRecordingLiveOnly);
    set(kParamRecord, 0.0f);
    h.runSilence(256);
    h.engine().worker().pollOnce();

    // Two takes recorded and not transcribed yet hold both slots: the third records live.
    record(0, audio);
    record(0, audio);
    record(0, audio);
    h.engine().worker().pollOnce();
    EXPECT_EQ(h.status(), kStatusSavedLiveOnly);
    EXPECT_EQ(notesOf(0).size(), 1u) << "the live events of the third take";
    for (int i = 0; i < TakeRecordings::kSlots; ++i)
        EXPECT_EQ(h.engine().takeRecordings().slot(i).state.load(), TakeRecordingSlot::Free);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// An undo during a precise take drops it and its recording; so does a project restored
// after its stop and before the worker commits it.
TEST_F(PreciseTakes, DroppedTakesFreeTheirRecordings)
{
    preciseOn();
    std::vector<float> audio = silence(rate_);
    sing(audio, rate_, {{0.3, 0.9, 57, false}}, 0.1f);
    record(0, audio);
    h.engine().worker().pollOnce();
    ASSERT_EQ(notesOf(0).size(), 1u);
    const std::string before = h.plugin().getStateValue("pattern").buffer();

    set(kParamPart, 2.0f);
    set(kParamRecord, 1.0f);
    for (int b = 0; b < 100; ++b)
        h.runBlock(&audio[static_cast<size_t>(b) * 256], &audio[static_cast<size_t>(b) * 256], 256);
    h.plugin().setState("undo", "1");
    h.runSilence(256);
    h.engine().worker().pollOnce();
    EXPECT_EQ(h.status(), kStatusUndone);

    record(2, audio);
    h.plugin().setState("pattern", before.c_str());
    h.engine().worker().pollOnce();
    EXPECT_EQ(notesOf(2).size(), 0u) << "the restored pattern has no bass";
    for (int i = 0; i < TakeRecordings::kSlots; ++i)
        EXPECT_EQ(h.engine().takeRecordings().slot(i).state.load(), TakeRecordingSlot::Free);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A take whose start a full ring dropped gives its recording up: the next take, whose start
// gets the same place in the ring, is transcribed from its own recording, and both
// recordings are free afterwards.
TEST_F(PreciseTakes, ATakeWhoseStartTheRingDroppedLeavesTheNextTakeItsOwnRecording)
{
    preciseOn();
    std::vector<float> first = silence(rate_), second = silence(rate_);
    sing(first, rate_, {{0.0, 1.5, 57, false}}, 0.1f);
    sing(second, rate_, {{0.3, 0.9, 64, false}}, 0.1f);
    EngineEventRing& ring = h.engine().eventRing();
    // Note-offs of a pitch no take holds fill the ring (the worker ignores them).
    while (ring.postEvent(EngineEvent{NoteOff, 0, 127, 0, 0.0, 96.0, 4.0})) {
    }
    set(kParamPart, 0.0f);
    set(kParamRecord, 1.0f);
    for (int b = 0; b < 4; ++b) // the start is dropped, record goes off, the take ends
        h.runBlock(&first[static_cast<size_t>(b) * 256], &first[static_cast<size_t>(b) * 256], 256);
    EXPECT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f);
    h.engine().worker().pollOnce(); // the ring is empty again

    record(0, second);
    h.engine().worker().pollOnce();
    EXPECT_EQ(h.status(), kStatusSavedPrecise);
    expectNotes(0, {{0.3, 64}}, 0.02);
    for (int i = 0; i < TakeRecordings::kSlots; ++i)
        EXPECT_EQ(h.engine().takeRecordings().slot(i).state.load(), TakeRecordingSlot::Free);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A render or bounce with `precise` on from its first block: the recordings are made when the
// host activates the plug-in, or restores a project, so the very first take is transcribed,
// with no poll of the worker before it.
TEST(PreciseFromTheStart, TheFirstTakeIsTranscribed)
{
    for (const bool byRestore : {false, true}) {
        SCOPED_TRACE(byRestore ? "a restored project" : "an activation");
        PluginHarness h;
        h.engine().worker().stop();
        h.plugin().setParameterValue(kParamTempo, static_cast<float>(kTempo));
        h.plugin().setParameterValue(kParamBars, 1.0f);
        h.plugin().setParameterValue(kParamScale, 0.0f);
        h.plugin().setParameterValue(kParamPrecise, 1.0f);
        if (byRestore) {
            h.plugin().setState("pattern", "4.000000\n120 4 4 1\n0 0.2 36 100 9 0 0\n");
        } else {
            h.plugin().deactivate();
            h.plugin().activate();
        }
        EXPECT_TRUE(h.engine().takeRecordings().ready());
        std::vector<float> audio = silence(48000.0);
        sing(audio, 48000.0, {{0.3, 0.9, 57, false}}, 0.1f);
        h.plugin().setParameterValue(kParamPart, 0.0f);
        h.plugin().setParameterValue(kParamRecord, 1.0f);
        for (size_t pos = 0; pos < audio.size() + 2048; pos += 256) {
            std::vector<float> block(256, 0.0f);
            for (size_t i = 0; i < 256 && pos + i < audio.size(); ++i)
                block[i] = audio[pos + i];
            h.runBlock(block.data(), block.data(), 256);
        }
        EXPECT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f);
        h.engine().worker().pollOnce();
        EXPECT_EQ(h.status(), kStatusSavedPrecise);
        const std::string text = h.plugin().getStateValue("pattern").buffer();
        const Pattern p = parseNotesText(text.substr(text.find('\n') + 1));
        int melody = 0;
        for (const PatternNote& n : p.notes)
            if (n.channel == 0) {
                ++melody;
                EXPECT_EQ(n.pitch, 57);
                EXPECT_NEAR(n.start * 60.0 / kTempo, 0.3, 0.02);
            }
        EXPECT_EQ(melody, 1) << text;
        EXPECT_EQ(h.audioThreadAllocations(), 0u);
    }
}

// The worker thread running: takes follow each other while the one before is transcribed;
// every take lands. The TSan build runs this to check the hand-over of the recordings.
TEST_F(PreciseTakes, WorkerTranscribesWhileTheNextTakeRecords)
{
    h.engine().worker().start();
    set(kParamPrecise, 1.0f);
    for (int wait = 0; wait < 2000 && !h.engine().takeRecordings().ready(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(h.engine().takeRecordings().ready());
    set(kParamDrum, 0.0f);
    TakeRecordings& recordings = h.engine().takeRecordings();
    for (int t = 0; t < 4; ++t) {
        // One slot free is enough: the other may still be transcribed meanwhile.
        auto anyFree = [&] {
            for (int i = 0; i < TakeRecordings::kSlots; ++i)
                if (recordings.slot(i).state.load() == TakeRecordingSlot::Free)
                    return true;
            return false;
        };
        for (int wait = 0; wait < 5000 && !anyFree(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<float> audio = silence(rate_);
        addHit(audio, rate_, Hit::Kick, 0.2 + 0.1 * t, 0.2f);
        record(3, audio);
    }
    std::vector<PatternNote> hits;
    for (int wait = 0; wait < 5000 && hits.size() < 4; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hits = notesOf(9);
    }
    ASSERT_EQ(hits.size(), 4u);
    for (int t = 0; t < 4; ++t)
        EXPECT_NEAR(hits[static_cast<size_t>(t)].start * 60.0 / kTempo, 0.2 + 0.1 * t, 0.004);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// At a host rate the transcription cannot take (6 kHz), the take keeps its live events and
// the status says why.
class PreciseAtLowRate : public PreciseTakes {
protected:
    PreciseAtLowRate() : PreciseTakes(6000.0) {}
};

TEST_F(PreciseAtLowRate, FailedTranscriptionCommitsTheLiveEvents)
{
    std::vector<float> audio = silence(rate_);
    for (size_t i = static_cast<size_t>(0.3 * rate_); i < static_cast<size_t>(1.2 * rate_); ++i)
        audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate_));
    record(0, audio);
    h.engine().worker().pollOnce();
    const std::vector<PatternNote> live = notesOf(0);
    ASSERT_EQ(live.size(), 1u);

    // The same take again with precise on: the live analysis finds the same note (its
    // timing moves by a frame or so between takes), and that is what lands.
    preciseOn();
    record(0, audio);
    h.engine().worker().pollOnce();
    EXPECT_EQ(h.status(), kStatusPreciseRateOutOfRange);
    const std::vector<PatternNote> landed = notesOf(0);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].pitch, live[0].pitch);
    EXPECT_NEAR(landed[0].start, live[0].start, 0.03);
}
