// The audio cycle through DPF's PluginExporter: live notes from a sung tone, drum hits
// from beat-box bursts, takes on the plug-in's own loop clock, pattern playback, bypass
// and monitor, and real-time safety (no allocation inside run()).
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

// Sample rate assumed by the sample counts below: at 96 BPM a beat is 48000 * 60 / 96 = 30000
// samples.
constexpr double kRate = 48000.0;
constexpr uint32_t kFrame = 384; // one analysis frame at 48 kHz

// A plug-in whose worker is stopped, so the test reads the take's events from the ring.
struct Recorder {
    PluginHarness h;
    std::vector<EngineEvent> events;
    Recorder() { h.engine().worker().stop(); }
    void set(uint32_t index, float value) { h.plugin().setParameterValue(index, value); }
    float get(uint32_t index) { return h.plugin().getParameterValue(index); }
    // Appends to what earlier calls collected, so `events` holds the whole take in order. Nothing
    // shows up there until this is called.
    void drain()
    {
        h.engine().eventRing().drainEvents([this](const EngineEvent& e) { events.push_back(e); });
    }
    // Plays the signal as consecutive run() cycles, the same samples on both channels. The last
    // block is cut to what remains: 123840 samples in blocks of 500 end with one of 340. With the
    // default block, each cycle is exactly one analysis frame.
    void feed(const std::vector<float>& signal, uint32_t block = kFrame)
    {
        for (size_t pos = 0; pos < signal.size(); pos += block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, signal.size() - pos));
            h.runBlock(&signal[pos], &signal[pos], n);
        }
    }
    // Keeps arrival order and duplicates, so comparing the result with a list also checks how many
    // events came and in which order.
    std::vector<int> pitchesOf(int32_t kind) const
    {
        std::vector<int> out;
        for (const EngineEvent& e : events)
            if (e.kind == kind)
                out.push_back(e.note);
        return out;
    }
};

// `n` must be above zero and at most v.size(): zero would divide 0 by 0 and give NaN.
double rms(const std::vector<float>& v, uint32_t n)
{
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i)
        sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / n);
}

std::vector<float> silence(size_t n) { return std::vector<float>(n, 0.0f); }

} // namespace

// Each block is one analysis frame, so the parameters can be read after every frame. The expected
// note follows the plug-in's own confidence reading instead of a fixed frame number, since the
// first frames of a tone need not count as voiced.
TEST(LivePlaying, SteadyToneStartsTheNoteAtTheThirdVoicedFrame)
{
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live on" : "live off");
        Recorder r;
        // Scale 0 is chromatic, so 220 Hz stays at MIDI note 57 (69 - 12, one octave below 440 Hz)
        // whatever the key.
        r.set(kParamScale, 0.0f);
        r.set(kParamLive, live ? 1.0f : 0.0f);
        const auto tone = sine(220.0, 0.5f, kRate, kFrame * 30);
        int voiced = 0;
        double synthEnergy = 0.0;
        for (size_t b = 0; b < 30; ++b) {
            r.h.runBlock(&tone[b * kFrame], &tone[b * kFrame], kFrame);
            if (r.get(kParamConfidence) > 82.0f)
                ++voiced;
            // -1 means no note. The count includes the block just run, so the note must appear in
            // the same cycle that brings the third voiced frame, neither earlier nor later.
            ASSERT_EQ(r.get(kParamDetected), (live && voiced >= 3) ? 57.0f : -1.0f) << "block " << b;
            synthEnergy += rms(r.h.output(0), kFrame);
        }
        // Without this bound the loop above would also pass if no frame were ever voiced, because
        // it would then expect -1 throughout.
        EXPECT_GE(voiced, 20) << "the tone must be analysed as voiced";
        if (live)
            EXPECT_GT(synthEnergy, 0.1) << "the synthesizer must sound";
        else
            EXPECT_EQ(synthEnergy, 0.0) << "monitor 0 and no voice: exact silence";

        // Silence releases the note at the fourth unvoiced frame.
        const auto quiet = silence(kFrame);
        // Three silent frames still hold the note, so a short dropout does not cut it; the fourth
        // returns the reading to -1. With live off it is -1 from the start.
        for (int f = 1; f <= 4; ++f) {
            r.h.runBlock(quiet.data(), quiet.data(), kFrame);
            EXPECT_EQ(r.get(kParamDetected), (live && f < 4) ? 57.0f : -1.0f) << "silent frame " << f;
        }
        EXPECT_EQ(r.h.audioThreadAllocations(), 0u);
    }
}

TEST(LivePlaying, NotesAreSnappedToKeyScaleAndRegister)
{
    // `sung` is a MIDI note number, turned into a frequency for the tone. `detected` is the
    // snapped note moved to the part's register, and `pitches` are the note-ons it must cause. For
    // B4 (71) in A minor as a chord, the root moves to 59 and the chord takes scale notes: 59, 62,
    // 65.
    struct Case { const char* what; int part, key, scale; double sung; int detected; std::vector<int> pitches; };
    const Case cases[] = {
        {"C major: C# goes down to C", 0, 0, 1, 61, 60, {60}},
        {"C minor: A goes down to G#", 0, 0, 2, 57, 56, {56}},
        {"A minor chord on B", 1, 9, 2, 71, 59, {59, 62, 65}},
        {"chromatic chord on D", 1, 0, 0, 62, 50, {50, 54, 57}},
        {"bass register from A3", 2, 0, 0, 57, 33, {33}},
        {"bass register from A5", 2, 0, 0, 81, 33, {33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        r.set(kParamPart, static_cast<float>(c.part));
        r.set(kParamKey, static_cast<float>(c.key));
        r.set(kParamScale, static_cast<float>(c.scale));
        r.set(kParamRecord, 1.0f);
        // Twenty frames leave room after the onset, which is heard at the end of the tenth. That
        // is sample 3839, or 0.1280 beats; less 32 ms (0.0512 beats), the note-on is dated near
        // beat 0.0768.
        r.feed(sine(midiToHz(c.sung), 0.4f, kRate, kFrame * 20));
        EXPECT_EQ(r.get(kParamDetected), static_cast<float>(c.detected));
        r.drain();
        // Has to stop the test here, because front() on an empty vector is undefined.
        ASSERT_FALSE(r.events.empty());
        EXPECT_EQ(r.events.front().kind, RecordStart);
        // Comparing the full list also rules out a second onset while the tone holds steady.
        EXPECT_EQ(r.pitchesOf(NoteOn), c.pitches);
        for (const EngineEvent& e : r.events)
            if (e.kind == NoteOn) {
                EXPECT_EQ(e.part, c.part);
                EXPECT_GE(e.velocity, 40);
                EXPECT_LE(e.velocity, 120);
                // The tone is above the gate from the first analysed sample, so the frames
                // show no rise to date it by: the note-on falls back to 32 ms before the
                // moment it was heard (the third voiced frame ends at sample 10 * 384 - 1).
                EXPECT_NEAR(e.time, (10.0 * kFrame - 1.0) * 96.0 / (kRate * 60.0) - 96.0 * 0.032 / 60.0, 1e-9);
            }
        EXPECT_EQ(r.h.audioThreadAllocations(), 0u);
    }
}

TEST(LivePlaying, ChangingThePartRestartsTheToneAsBass)
{
    Recorder r;
    r.set(kParamScale, 0.0f);
    const auto tone = sine(220.0, 0.4f, kRate, kFrame * 40);
    r.feed(std::vector<float>(tone.begin(), tone.begin() + kFrame * 20));
    EXPECT_EQ(r.get(kParamDetected), 57.0f);
    r.set(kParamPart, 2.0f);
    // Continues the tone at the very sample where the first feed ended, so the wave has no jump
    // and only the part change can restart the note.
    std::vector<float> rest(tone.begin() + kFrame * 20, tone.begin() + kFrame * 23);
    r.feed(rest);
    // The same A, two octaves lower: 57 - 24 = 33.
    EXPECT_EQ(r.get(kParamDetected), 33.0f) << "within three frames";
}

// Drum 0 picks the sound from the burst's spectrum. Choices 1 to 9 fix the note whatever the burst
// is, which is why the kick case uses a hiss and the snare case a thump.
TEST(DrumHits, BurstsBecomeDrumsByBandOrByChoice)
{
    struct Case { const char* what; int drum; Burst burst; int note; };
    const Case cases[] = {
        {"automatic: hiss", 0, Burst::Hiss, 42},    {"automatic: thump", 0, Burst::Thump, 36},
        {"automatic: other", 0, Burst::Snap, 38},   {"kick", 1, Burst::Hiss, 36},
        {"snare", 2, Burst::Thump, 38},             {"closed hat", 3, Burst::Snap, 42},
        {"open hat", 4, Burst::Snap, 46},           {"clap", 5, Burst::Snap, 39},
        {"rim", 6, Burst::Snap, 37},                {"tom", 7, Burst::Snap, 45},
        {"shaker", 8, Burst::Snap, 70},             {"cowbell", 9, Burst::Snap, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        r.set(kParamPart, 3.0f);
        r.set(kParamDrum, static_cast<float>(c.drum));
        r.set(kParamRecord, 1.0f);
        r.feed(silence(kFrame * 10));
        // Hits start 26 frames apart, 9984 samples or 208 ms, and the silence between them lets
        // each burst count as a new rise. The last argument differs for each hit.
        for (int hit = 0; hit < 3; ++hit) {
            r.feed(burst(c.burst, 0.5f, kRate, kFrame * 6, 7 + hit));
            r.feed(silence(kFrame * 20));
        }
        // Read after 20 silent frames: the drum reading stays, unlike a sung note, which is gone
        // after four.
        EXPECT_EQ(r.get(kParamDetected), static_cast<float>(c.note));
        r.drain();
        const std::vector<int> hits = r.pitchesOf(DrumHit);
        // Exactly three entries: a burst six frames long must not trigger twice.
        EXPECT_EQ(hits, std::vector<int>(3, c.note));
        EXPECT_TRUE(r.pitchesOf(NoteOn).empty()) << "no pitch handling in the drum part";
        EXPECT_EQ(r.h.audioThreadAllocations(), 0u);
    }
}

TEST(DrumHits, VelocityFollowsSensitivity)
{
    // Two takes of the same burst at different sensitivities: both velocities must come
    // from one frame level L as trunc((sensitivity * 10 + 500) * L).
    const float sensitivities[2] = {20.0f, 60.0f};
    int velocity[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        Recorder r;
        r.set(kParamPart, 3.0f);
        r.set(kParamDrum, 2.0f);
        r.set(kParamSensitivity, sensitivities[i]);
        r.set(kParamRecord, 1.0f);
        r.feed(silence(kFrame * 4));
        // The low amplitude keeps both velocities off their limits; a clamped value would say
        // nothing about the frame level.
        r.feed(burst(Burst::Snap, 0.08f, kRate, kFrame * 6));
        r.drain();
        for (const EngineEvent& e : r.events)
            if (e.kind == DrumHit)
                velocity[i] = e.velocity;
    }
    ASSERT_GT(velocity[0], 35) << "above the velocity floor for this check";
    ASSERT_LT(velocity[1], 120) << "below the velocity ceiling for this check";
    // Truncation means a velocity v with factor k allows any level from v / k up to, but not
    // including, (v + 1) / k. The factors are 20 * 10 + 500 = 700 and 60 * 10 + 500 = 1100. A
    // level of 0.075 gives 52 and 82, hence the ranges 0.0743 to 0.0757 and 0.0745 to 0.0755. They
    // overlap, so one level explains both.
    const double lowA = velocity[0] / 700.0, highA = (velocity[0] + 1) / 700.0;
    const double lowB = velocity[1] / 1100.0, highB = (velocity[1] + 1) / 1100.0;
    EXPECT_LT(std::max(lowA, lowB), std::min(highA, highB)) << velocity[0] << " and " << velocity[1];
}

TEST(Takes, OneTakeRecordsExactlyOneLoopAndStopsTheTransport)
{
    Recorder r;
    r.set(kParamBars, 1.0f);  // 4 beats at 96 BPM: 2.5 s
    r.set(kParamScale, 0.0f);
    r.set(kParamPart, 1.0f);  // chords: three held notes at the loop end
    r.set(kParamRecord, 1.0f);
    // Drops reports made so far, so the count below covers only the take.
    r.h.requests().clear();
    // 4 * 60 / 96 * 48000 = 120000 samples, which is 240 blocks of 500, so the loop ends on a
    // block edge. The ten extra frames supply the later cycles in which the switch is reported,
    // with the tone still sounding.
    const size_t loopFrames = static_cast<size_t>(4.0 * 60.0 / 96.0 * kRate);
    r.feed(sine(220.0, 0.4f, kRate, loopFrames + 10 * kFrame), 500);

    EXPECT_EQ(r.get(kParamRecord), 0.0f);
    EXPECT_EQ(r.get(kParamRecording), 0.0f);
    EXPECT_EQ(r.get(kParamPosition), 0.0f) << "transport stopped and rewound";
    // The switch reaches the host at the next cycle, once.
    ASSERT_EQ(r.h.requests().size(), 1u);
    EXPECT_EQ(r.h.requests()[0], (HostRequest{kParamRecord, 0.0f}));

    r.drain();
    // A start, three note-offs and a stop are the least a valid take holds. This also keeps `n -
    // 4` below from wrapping around.
    ASSERT_GE(r.events.size(), 5u);
    const EngineEvent& start = r.events.front();
    EXPECT_EQ(start.kind, RecordStart);
    EXPECT_EQ(start.part, 1);
    EXPECT_EQ(start.time, 0.0);
    EXPECT_EQ(start.tempo, 96.0);
    EXPECT_EQ(start.loopBeats, 4.0);
    // The tone outlasts the loop, so a stop in last place also shows that nothing is recorded
    // after the take.
    const EngineEvent& stop = r.events.back();
    EXPECT_EQ(stop.kind, RecordStop);
    EXPECT_EQ(stop.time, 4.0);
    // The held chord ends with three note-offs right before the stop.
    const size_t n = r.events.size();
    std::vector<int> offs;
    for (size_t i = n - 4; i < n - 1; ++i) {
        EXPECT_EQ(r.events[i].kind, NoteOff);
        EXPECT_GE(r.events[i].time, 4.0);
        offs.push_back(r.events[i].note);
    }
    EXPECT_EQ(offs, (std::vector<int>{57, 61, 64})); // A major triad in the chord register
    for (const EngineEvent& e : r.events) {
        EXPECT_EQ(e.tempo, 96.0);
        EXPECT_EQ(e.loopBeats, 4.0);
        EXPECT_GE(e.time, 0.0);
    }
    EXPECT_EQ(r.h.audioThreadAllocations(), 0u);
}

TEST(Takes, RecordSwitchedOffEndsTheTakeAtThePosition)
{
    Recorder r;
    r.set(kParamRecord, 1.0f);
    r.feed(silence(48000));
    r.set(kParamRecord, 0.0f);
    // A cycle without frames lets the plug-in act on the switch while the clock stands still, so
    // the stop is dated at 48000 samples, beat 1.6.
    r.h.runSilence(0);
    r.drain();
    // Silence plays no notes, so only the start and the stop remain.
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].kind, RecordStop);
    EXPECT_NEAR(r.events[1].time, 48000 * 96.0 / (kRate * 60.0), 1e-9);
}

namespace {
// A one-bar pattern: a closed hi-hat at beat 0 (it dies away within 0.1 s) and a chord
// note from beat 1.
const char* kHatThenChord = "4.000000\n96 4 4 2\n1 2 60 100 1 0 0\n0 0.2 42 100 9 1 0\n";
} // namespace

TEST(Takes, TheRecordedPartIsSilentWhileDrumsKeepPlaying)
{
    // The pattern's chord note is on channel 1, so only a take on part 1 silences it. A take on
    // part 3, the drums, mutes neither the chord nor the hat.
    struct Case { int part; bool chordHeard; };
    const Case cases[] = {{1, false}, {0, true}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "take on part " << c.part);
        Recorder r;
        r.set(kParamLive, 0.0f); // only the pattern sounds
        r.h.plugin().setState("pattern", kHatThenChord);
        r.set(kParamPart, static_cast<float>(c.part));
        r.set(kParamRecord, 1.0f);
        r.h.runSilence(4800);
        const double hat = rms(r.h.output(0), 4800);
        // 4800 + 27600 = 32400 samples is beat 1.08. The next block runs to beat 1.24, well inside
        // the chord note, and the hat has died away by then.
        r.feed(silence(27600), 4600); // up to beat 1.08
        r.h.runSilence(4800);
        const double chord = rms(r.h.output(0), 4800);
        EXPECT_GT(hat, 1e-3) << "drums keep playing during every take";
        EXPECT_EQ(chord > 1e-4, c.chordHeard) << chord;
        EXPECT_EQ(r.h.audioThreadAllocations(), 0u);
    }
}

TEST(Transport, BypassPassesInputThroughAndFreezesTheLoop)
{
    PluginHarness h;
    h.plugin().setParameterValue(kParamPlay, 1.0f);
    h.plugin().setParameterValue(kParamMonitor, 50.0f);
    // Moves the loop off zero first, so that the zero read under bypass shows a real rewind.
    h.runSilence(4800);
    const float position = h.plugin().getParameterValue(kParamPosition);
    EXPECT_GT(position, 0.0f);
    h.plugin().setParameterValue(kParamBypass, 1.0f);
    h.plugin().setParameterValue(kParamRecord, 1.0f);
    auto left = sine(220.0, 0.5f, kRate, 4096);
    auto right = sine(330.0, 0.25f, kRate, 4096);
    // Bypass must hand on even these values unchanged. That is why the outputs are compared with
    // memcmp: a NaN never equals itself under ==. The monitor at 50 would also show up as a
    // changed level.
    left[10] = std::numeric_limits<float>::quiet_NaN();
    right[20] = std::numeric_limits<float>::infinity();
    h.runBlock(left.data(), right.data(), 4096);
    EXPECT_EQ(0, std::memcmp(h.output(0).data(), left.data(), 4096 * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(h.output(1).data(), right.data(), 4096 * sizeof(float)));
    EXPECT_EQ(h.plugin().getParameterValue(kParamRecording), 0.0f);
    EXPECT_EQ(h.plugin().getParameterValue(kParamPosition), 0.0f) << "bypass stops the transport";
    EXPECT_GT(h.plugin().getParameterValue(kParamConfidence), 80.0f) << "analysis keeps running";
    EXPECT_GT(h.plugin().getParameterValue(kParamInputPeak), -10.0f);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

TEST(Transport, NonFiniteInputIsSilenceOutsideBypass)
{
    PluginHarness h;
    // Full monitor sends the input to the output, where a NaN let through would fail the
    // comparison with zero.
    h.plugin().setParameterValue(kParamMonitor, 100.0f);
    std::vector<float> in(1024, std::numeric_limits<float>::quiet_NaN());
    h.runBlock(in.data(), in.data(), 1024);
    for (uint32_t i = 0; i < 1024; ++i)
        ASSERT_EQ(h.output(0)[i], 0.0f);
    EXPECT_NEAR(h.plugin().getParameterValue(kParamInputPeak), -90.0f, 0.01f);
}

TEST(Transport, ZeroFrameCycleStillReportsAndMeters)
{
    Recorder r;
    r.set(kParamPlay, 1.0f);
    r.set(kParamRecord, 1.0f); // switches play off: reported
    r.h.runSilence(0);
    // Only `play` is reported, as the plug-in changed it by itself; `record` was set from outside
    // and is not echoed. The take has begun as well, although no audio time has passed.
    EXPECT_EQ(r.h.requests(), (std::vector<HostRequest>{{kParamPlay, 0.0f}}));
    EXPECT_EQ(r.get(kParamRecording), 1.0f);
    EXPECT_EQ(r.get(kParamPosition), 0.0f);
    EXPECT_NEAR(r.get(kParamInputPeak), -90.0f, 0.01f);
    r.drain();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, RecordStart);
}

// A pattern published while the loop plays never moves the loop clock: the position goes
// on, the voices whose notes are gone are released, and the new pattern's notes ahead of
// the position play in this very pass.
TEST(Transport, PositionGoesOnWhenANewSnapshotIsPublished)
{
    PluginHarness h;
    h.engine().worker().stop();
    h.plugin().setParameterValue(kParamLive, 0.0f);
    h.plugin().setState("pattern", "16.000000\n96 4 4 1\n0 16 48 100 2 0 0\n");
    h.plugin().setParameterValue(kParamPlay, 1.0f);
    for (int beat = 0; beat < 4; ++beat)
        h.runSilence(30000); // 1 beat = 30000 samples at 96 BPM
    // Position is a percentage of the loop: 4 of 16 beats is 25.
    EXPECT_NEAR(h.plugin().getParameterValue(kParamPosition), 25.0f, 1e-3f);
    const double bass = toneAmplitude(h.output(0).data(), 8192, midiToHz(48), kRate);
    EXPECT_GT(bass, 1e-2) << "the bass note sounds";
    // A new pattern whose note lies ahead, at beat 5: the bass note is gone from it.
    h.plugin().setState("pattern", "16.000000\n96 4 4 1\n5 1 52 100 2 0 0\n");
    // 512 samples are 0.0171 beats, so the position should read 4.0171 / 16, about 25.107. A clock
    // restarted by the new pattern would read about 0.107.
    h.runSilence(512);
    EXPECT_NEAR(h.plugin().getParameterValue(kParamPosition), (4.0 + 512 * 96.0 / (kRate * 60.0)) / 16.0 * 100.0, 1e-4)
        << "the clock went on";
    h.runSilence(20000); // to beat 4.68: the released bass has faded
    // Measures only the last 8192 samples of the block, after the release has had time to fade.
    EXPECT_LT(toneAmplitude(h.output(0).data() + 20000 - 8192, 8192, midiToHz(48), kRate), bass * 0.01);
    h.runSilence(20000); // to beat 5.35: the new note sounds in this pass
    // The window covers beats 5.08 to 5.35, entirely after the new note's start at beat 5.
    EXPECT_GT(toneAmplitude(h.output(0).data() + 20000 - 8192, 8192, midiToHz(52), kRate), 1e-2);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// The worker is left running here, so restores, worker and audio cycles overlap.
TEST(Transport, SnapshotsPublishedFromAnotherThreadWhilePlaying)
{
    PluginHarness h;
    h.plugin().setParameterValue(kParamPlay, 1.0f);
    h.plugin().setParameterValue(kParamBars, 1.0f);
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        int i = 0;
        while (!done.load()) {
            // Start beat, pitch and channel change with each round, so voices keep losing their
            // notes: round 5 puts pitch 45 at beat 1 on channel 2.
            const std::string text = "4.000000\n96 4 4 2\n" + std::to_string(i % 4) + " 0.5 " + std::to_string(40 + i % 20) +
                                     " 100 " + std::to_string(i % 3) + " 0 0\n0.25 0.1 38 90 9 1 0\n";
            h.plugin().setState("pattern", text.c_str());
            ++i;
            std::this_thread::yield();
        }
    });
    // 400 * 256 = 102400 samples, about 3.4 beats, so the run stays within one pass of the 4-beat
    // loop.
    for (int b = 0; b < 400; ++b) {
        h.runSilence(256);
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_TRUE(std::isfinite(h.output(0)[i]) && std::fabs(h.output(0)[i]) <= 0.98f);
    }
    // Must come before join(), which would otherwise wait forever for the publisher's loop.
    done = true;
    publisher.join();
    // The publisher builds strings all the while; only allocations on the audio thread inside
    // run() count.
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}
