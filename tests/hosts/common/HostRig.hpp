// Pieces shared by the test programs of our VST3 and CLAP hosts: the signal a rig feeds
// the plug-in, the host's song (transport) it hands over, a take recorded the way a
// musician records one (on the plug-in's own loop, or waiting for the song's bar with
// "Seguir host"), and the check that a tone is what the plug-in plays. Test thread only;
// allocates.
#pragma once

#include "HostChecks.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tindra_host {

constexpr double kG3 = 195.997718; // MIDI 55: in the default key and scale (C minor)

// The buffers of one stereo block: the inputs carry a sine of toneHz at 0.3 (silence
// while toneHz is 0) that continues from block to block; the outputs are filled with 7.0,
// which the plug-in must overwrite. With `phrases` given, the tone sounds only within them,
// to the frame, each as a sung-like tone: its phase from 0 at its first frame, a 3 ms
// raised-cosine fade in and out (the tone whose dating tests/plugin/test_note_timing.cpp
// measures).
class ToneBlock {
public:
    // Frames [from, until) of the input stream, counted as toneFrame counts them.
    struct Phrase {
        int64_t from = 0;
        int64_t until = 0;
    };

    explicit ToneBlock(size_t capacity)
    {
        for (auto& v : buffers)
            v.assign(capacity, 0.0f);
    }

    // The next `frames` samples of the tone into the inputs; the outputs reset to 7.0.
    void fill(size_t frames, double rate)
    {
        for (size_t i = 0; i < frames; ++i) {
            const float s = toneHz > 0.0 ? static_cast<float>(0.3 * toneAt(toneFrame, rate)) : 0.0f;
            buffers[0][i] = s;
            buffers[1][i] = s;
            buffers[2][i] = 7.0f;
            buffers[3][i] = 7.0f;
            ++toneFrame;
        }
    }

    const float* inLeft() const { return buffers[0].data(); }
    const float* outLeft() const { return buffers[2].data(); }
    std::array<const float*, 2> ins() const { return {buffers[0].data(), buffers[1].data()}; }
    std::array<float*, 2> outs() { return {buffers[2].data(), buffers[3].data()}; }

    double toneHz = 0.0;
    int64_t toneFrame = 0;
    std::vector<Phrase> phrases; // empty: the tone sounds all along

private:
    // The tone's unit-amplitude value at input frame n.
    double toneAt(int64_t n, double rate) const
    {
        constexpr double kPi = 3.14159265358979323846;
        if (phrases.empty())
            return std::sin(2.0 * kPi * toneHz * static_cast<double>(n) / rate);
        for (const Phrase& p : phrases) {
            if (n < p.from || n >= p.until)
                continue;
            const double t = static_cast<double>(n - p.from) / rate;
            const double left = static_cast<double>(p.until - n) / rate;
            const double fade = 0.003;
            double envelope = 1.0;
            if (t < fade)
                envelope = 0.5 - 0.5 * std::cos(kPi * t / fade);
            else if (left < fade)
                envelope = 0.5 - 0.5 * std::cos(kPi * left / fade);
            return envelope * std::sin(2.0 * kPi * toneHz * t);
        }
        return 0.0;
    }

    std::array<std::vector<float>, 4> buffers;
};

// The host's transport as a rig hands it to the plug-in with every block (each format in
// its own terms: a VST3 process context, a CLAP transport event): a song in quarter notes
// at a tempo and in a meter, moving on with each block while it plays.
struct Song {
    bool given = false;          // false: no transport at all goes with the blocks
    bool playing = true;
    bool tempoValid = true;      // the host flags its tempo
    double bpm = 120.0;          // also passed when not flagged: a plug-in must not use it then
    bool positionValid = true;   // the host flags its song position
    double quarters = 0.0;       // at the next block's first sample
    int numerator = 4;
    int denominator = 4;

    void advance(int64_t frames, double rate)
    {
        if (given && playing)
            quarters += static_cast<double>(frames) * bpm / (60.0 * rate);
    }
    // Quarters per bar, and the song's bar count from 0, in its meter.
    double quartersPerBar() const { return numerator * 4.0 / denominator; }
};

// The song's phase within a one-bar (four-quarter) loop, in per cent, as "Posicion" shows it.
inline double songPosition(double quarters)
{
    return (quarters - std::floor(quarters / 4.0) * 4.0) / 4.0 * 100.0;
}

// The largest difference between the "Posicion" the plug-in reports after each of `blocks`
// blocks and what expected(song quarters after the block, frames since the first block)
// says, over a one-bar loop playing with "Seguir host" on; 1e9 when it reported in fewer
// than half the blocks. Rig: set, block, reported, song, frames.
template <class Rig, class Expected>
double positionError(Rig& rig, int blocks, Expected expected)
{
    rig.set(DISTRHO::kParamHostSync, 1);
    rig.set(DISTRHO::kParamBars, 1);
    rig.set(DISTRHO::kParamPlay, 1);
    double worst = 0.0;
    int reports = 0;
    const int64_t start = rig.frames;
    for (int b = 0; b < blocks; ++b) {
        rig.block();
        double v = 0.0;
        if (!rig.reported(DISTRHO::kParamPosition, v))
            continue;
        ++reports;
        const double off = std::fabs(v - expected(rig.song.quarters, rig.frames - start));
        worst = std::max(worst, std::min(off, 100.0 - off)); // 100 % is the next pass's 0
    }
    return reports > blocks / 2 ? worst : 1e9;
}

struct SongTakeResult {
    // Song quarters at the start and at the end of the first block after which the plug-in
    // reported `recording` 1: the take began within it (a value the plug-in changes goes
    // out with the block in which it changed).
    double recordingFrom = -1.0;
    double recordingTo = -1.0;
    double endedAt = -1.0; // song quarters at the end of the block whose report ended it
};

// "Seguir host" on, a one-bar loop, quantize 0, `precise` as given: the song rolls to
// `armAt`, where "Grabar capa" goes on. G3 is sung over each [from, until) of `sung`, in song
// quarters, from the first sample at or past `from` (the song moves steadily with the
// frames, so that sample is known in advance). Runs until the plug-in reports the take over
// (at most 12 quarters). Nothing here reads the plug-in's "Posicion".
template <class Rig>
SongTakeResult songTake(Rig& rig, double armAt, const std::vector<std::pair<double, double>>& sung, bool precise)
{
    SongTakeResult r;
    const double songAtStart = rig.song.quarters;
    const int64_t frameAtStart = rig.toneFrame;
    const double framesPerQuarter = 60.0 * rig.rate / rig.song.bpm;
    const auto firstFrameAt = [&](double quarters) {
        return frameAtStart + static_cast<int64_t>(std::ceil((quarters - songAtStart) * framesPerQuarter - 1e-6));
    };
    rig.phrases.clear();
    for (const auto& [from, until] : sung)
        rig.phrases.push_back({firstFrameAt(from), firstFrameAt(until)});
    rig.toneHz = kG3;

    rig.set(DISTRHO::kParamHostSync, 1);
    rig.set(DISTRHO::kParamBars, 1);
    rig.set(DISTRHO::kParamQuantize, 0);
    rig.set(DISTRHO::kParamPrecise, precise ? 1 : 0);
    rig.block();
    // The plug-in's worker (every 10 ms) allocates the recordings precise takes need.
    if (precise)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (rig.song.quarters < armAt)
        rig.block();
    rig.set(DISTRHO::kParamRecord, 1);
    while (rig.song.quarters < armAt + 12.0) {
        const double before = rig.song.quarters;
        rig.block();
        double recording = 0.0;
        const bool told = rig.reported(DISTRHO::kParamRecording, recording);
        if (r.recordingFrom < 0.0 && told && recording > 0.5) {
            r.recordingFrom = before;
            r.recordingTo = rig.song.quarters;
        }
        if (r.recordingFrom >= 0.0 && told && recording < 0.5) {
            r.endedAt = rig.song.quarters;
            break;
        }
    }
    rig.toneHz = 0.0;
    rig.phrases.clear();
    return r;
}

// What each format's host may say about its song, and what the plug-in's loop must do
// then with "Seguir host" on: follow the song's quarters (whatever the meter, before the
// song's start too), or run its own position at the host's tempo (transport stopped) or at
// its own 96 BPM (no tempo flagged, none in range, no transport at all).
struct SongCase {
    const char* what;
    Song song;
    bool followsSong; // else the own position at ownTempo
    double ownTempo;
};

inline std::vector<SongCase> songCases()
{
    auto song = [](bool playing, bool tempoValid, double bpm, double quarters, int num, int den) {
        Song s;
        s.given = true;
        s.playing = playing;
        s.tempoValid = tempoValid;
        s.bpm = bpm;
        s.quarters = quarters;
        s.numerator = num;
        s.denominator = den;
        return s;
    };
    return {
        {"4/4 rolling from beat 2.5", song(true, true, 120.0, 2.5, 4, 4), true, 0.0},
        {"7/8 rolling: the quarter count, not DPF's bars", song(true, true, 120.0, 2.5, 7, 8), true, 0.0},
        {"6/8 from a count-in before the song's start", song(true, true, 120.0, -1.5, 6, 8), true, 0.0},
        {"3/4 at 87.5 BPM", song(true, true, 87.5, 30.25, 3, 4), true, 0.0},
        {"no tempo flagged (its field says 150): own 96 BPM", song(true, false, 150.0, 2.5, 4, 4), false, 96.0},
        {"250 BPM, out of range: own 96 BPM", song(true, true, 250.0, 2.5, 4, 4), false, 96.0},
        {"stopped at 150 BPM: the host's tempo, own position", song(false, true, 150.0, 2.5, 4, 4), false, 150.0},
        {"no transport at all: own 96 BPM", Song{}, false, 96.0},
    };
}

// Every song case on a fresh instance from makeRig() (a unique_ptr to a started rig).
template <class MakeRig>
void expectTheLoopToFollowTheSong(MakeRig makeRig)
{
    for (const SongCase& c : songCases()) {
        SCOPED_TRACE(c.what);
        auto rig = makeRig();
        ASSERT_TRUE(rig->inst.ok() && rig->started) << rig->inst.error();
        rig->song = c.song;
        const double rate = rig->rate;
        const double error = positionError(*rig, 300, [&](double quarters, int64_t frames) {
            return c.followsSong ? songPosition(quarters)
                                 : songPosition(static_cast<double>(frames) * c.ownTempo / (60.0 * rate));
        });
        EXPECT_LT(error, 0.01) << "per cent of the loop";
    }
}

// A take armed mid-bar (song quarter 5.3) waits for the next bar of the loop, quarter 8,
// which the song (rolling from quarter 1 at the first frame, 120 BPM at 48 kHz) reaches at
// frame 168000 exactly: 7 quarters of 24000 frames, 64 frames into a block of 256. G3 is
// sung from that very frame for a beat and a half, and again over quarters 10 to 11. The
// take must begin on that downbeat, measured without the plug-in's "Posicion" (which reads
// the same for any start within the loop): `recording` comes on with the block holding
// quarter 8 (a start 192 frames, 4 ms, late falls in the next block); the note sung on the
// downbeat is stored on beat 0 of the take, the second one on beat 2; the take records one
// loop (a start before the downbeat would end it at once). Live and with precise
// transcription, in 4/4 and in 7/8 (the loop counts quarters).
//
// Where the notes must land, a beat being 500 ms: the live path dates a note-on within 2 ms
// of where this tone begins (NoteTiming in tests/plugin/test_note_timing.cpp), so 0.005
// beat; it dates a note at the downbeat there even when the take started after it. The
// precise transcription dates a sung onset within 12 ms (TakeTranscriber in
// tests/unit/test_take_transcriber.cpp), so 0.025 beat; its recording begins at the take's
// start, so there the note on the downbeat lands no earlier than the take began.
template <class MakeRig>
void expectATakeArmedMidBarToStartOnTheNextLoopStart(MakeRig makeRig)
{
    for (const bool precise : {false, true}) {
        for (const int denominator : {4, 8}) {
            SCOPED_TRACE(testing::Message() << "meter 7/" << denominator << (precise ? ", precise" : ", live"));
            auto rig = makeRig();
            ASSERT_TRUE(rig->inst.ok() && rig->started) << rig->inst.error();
            rig->song.given = true;
            rig->song.quarters = 1.0;
            rig->song.numerator = 7;
            rig->song.denominator = denominator;
            const SongTakeResult take = songTake(*rig, 5.3, {{8.0, 9.5}, {10.0, 11.0}}, precise);
            const double sample = rig->song.bpm / (60.0 * rig->rate); // quarters
            EXPECT_LE(take.recordingFrom, 8.0) << "recording came on a block or more after the downbeat";
            EXPECT_GT(take.recordingTo, 8.0) << "recording came on before the downbeat";
            EXPECT_GE(take.endedAt, 12.0);
            EXPECT_LE(take.endedAt, 12.0 + rig->blockSize * sample + 1e-9);
            DpfState state = waitForPattern(rig->inst);
            ParsedPattern pattern = parsePattern(state.states["pattern"]);
            ASSERT_TRUE(pattern.ok) << state.states["pattern"];
            EXPECT_EQ(pattern.loopLine, "4.000000");
            EXPECT_EQ(pattern.tempo, 120.0);
            std::sort(pattern.notes.begin(), pattern.notes.end(),
                      [](const PatternNote& a, const PatternNote& b) { return a.start < b.start; });
            ASSERT_EQ(pattern.notes.size(), 2u) << state.states["pattern"];
            const double tolerance = precise ? 0.025 : 0.005;
            EXPECT_EQ(pattern.notes[0].pitch, 55);
            EXPECT_NEAR(pattern.notes[0].start, 0.0, tolerance) << "the note sung on the downbeat";
            EXPECT_NEAR(pattern.notes[0].length, 1.5, 0.1);
            EXPECT_EQ(pattern.notes[1].pitch, 55);
            EXPECT_NEAR(pattern.notes[1].start, 2.0, tolerance) << "the note sung on the take's beat 2";
            EXPECT_NEAR(pattern.notes[1].length, 1.0, 0.1);
            EXPECT_EQ(state.parameters.at("host_sync"), "1");
            EXPECT_EQ(state.parameters.at("precise"), precise ? "1" : "0");
        }
    }
}

// The bytes of a file (empty when it cannot be read).
inline std::string readBinaryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A state saved by the build before host sync (tests/hosts/saved), loaded into a fresh
// instance: the same pattern and every parameter value it held, host sync off; and with
// a host rolling at 90 BPM the loop keeps the state's own 120 BPM.
template <class MakeRig, class Load>
void expectAnOldStateToLoadIntact(MakeRig makeRig, const std::string& path, Load load)
{
    const std::string saved = readBinaryFile(path);
    ASSERT_FALSE(saved.empty()) << "cannot read " << path;
    const DpfState old = parseDpfState(saved);
    ASSERT_TRUE(old.terminated);
    ASSERT_EQ(old.parameters.count("host_sync"), 0u) << "made before host sync existed";
    ASSERT_FALSE(old.states.at("pattern").empty());

    auto rig = makeRig();
    ASSERT_TRUE(rig->inst.ok() && rig->started) << rig->inst.error();
    ASSERT_TRUE(load(rig->inst, saved));
    rig->block();
    const DpfState now = parseDpfState(rig->inst.saveState());
    EXPECT_EQ(now.states.at("pattern"), old.states.at("pattern"));
    for (const auto& [symbol, value] : old.parameters)
        EXPECT_EQ(now.parameters.at(symbol), value) << symbol;
    EXPECT_EQ(now.parameters.at("host_sync"), "0");

    rig->song.given = true;
    rig->song.bpm = 90.0;
    rig->song.quarters = 3.0;
    rig->set(DISTRHO::kParamPlay, 1);
    double worst = 0.0;
    int reports = 0;
    const int64_t start = rig->frames;
    for (int b = 0; b < 200; ++b) {
        rig->block();
        double v = 0.0;
        if (!rig->reported(DISTRHO::kParamPosition, v))
            continue;
        ++reports;
        const double own = songPosition(static_cast<double>(rig->frames - start) * 120.0 / (60.0 * rig->rate));
        const double off = std::fabs(v - own);
        worst = std::max(worst, std::min(off, 100.0 - off));
    }
    EXPECT_GT(reports, 100);
    EXPECT_LT(worst, 0.01) << "the loop of a state saved before host sync follows a host";
}

struct TakeResult {
    bool recordingReportedOn = false;
    int64_t recordingOffAfter = -1; // frames from the take start to the end of the block reporting recording 0
    int64_t recordOffAfter = -1;    // ... to the end of the block reporting record 0
    double maxPosition = -1.0;
};

// Sets a one-bar loop at 120 BPM (2 s), sings G3 and switches record on; then processes
// until the plug-in has reported both `recording` and `record` back to 0, at most 3 s of
// audio. processBlock(framesIntoTake) processes one block and returns whether the host
// can read its reports (false for a block processed without an output list).
// Rig: set(index, plain), block(), reported(index, plain&), frames, rate, toneHz.
template <class Rig, class ProcessBlock>
TakeResult recordTake(Rig& rig, ProcessBlock processBlock)
{
    TakeResult r;
    rig.set(DISTRHO::kParamBars, 1);
    rig.set(DISTRHO::kParamTempo, 120);
    rig.block();
    rig.toneHz = kG3;
    for (int i = 0; i < 8; ++i)
        rig.block();

    rig.set(DISTRHO::kParamRecord, 1);
    const int64_t start = rig.frames;
    rig.block();
    double v = 0.0;
    r.recordingReportedOn = rig.reported(DISTRHO::kParamRecording, v) && v > 0.5;

    while (rig.frames - start < static_cast<int64_t>(3.0 * rig.rate)) {
        if (!processBlock(rig.frames - start))
            continue;
        if (rig.reported(DISTRHO::kParamPosition, v))
            r.maxPosition = std::max(r.maxPosition, v);
        if (r.recordingOffAfter < 0 && rig.reported(DISTRHO::kParamRecording, v) && v < 0.5)
            r.recordingOffAfter = rig.frames - start;
        if (r.recordOffAfter < 0 && rig.reported(DISTRHO::kParamRecord, v) && v < 0.5)
            r.recordOffAfter = rig.frames - start;
        if (r.recordingOffAfter >= 0 && r.recordOffAfter >= 0)
            break;
    }
    return r;
}

template <class Rig>
TakeResult recordTake(Rig& rig)
{
    return recordTake(rig, [&rig](int64_t) {
        rig.block();
        return true;
    });
}

// Whether heard[from, to) plays `freq`: clearly present, and four times stronger than
// a semitone above it.
inline ::testing::AssertionResult toneHeard(const std::vector<float>& heard, size_t from, size_t to, double freq,
                                            double rate)
{
    const double atNote = goertzelAmplitude(heard, from, to, freq, rate);
    const double beside = goertzelAmplitude(heard, from, to, freq * 1.06, rate);
    if (atNote > 0.005 && atNote > 4.0 * beside)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "amplitude at " << freq << " Hz " << atNote << ", a semitone above "
                                         << beside;
}

} // namespace tindra_host
