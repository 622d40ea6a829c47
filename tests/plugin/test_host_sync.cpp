// The loop clock seen through DPF's PluginExporter, with a host transport simulated by
// DPF's own time position (PluginExporter::setTimePosition, as every format's wrapper
// hands it over).
//
// OwnClock: with "Seguir host" off the plug-in must do exactly what the build before host
// sync did. A fixed session (a stored pattern played, a take armed during playback, the
// take committed, playback again, blocks of many sizes) is traced block by block (the
// position, recording, record and play values, the output level) and compared with
// tests/golden/own_clock_trace.txt, written by the build at caa5d9c, before host sync
// existed. Set TINDRA_WRITE_GOLDEN=1 to write the file from the current build instead.
//
// HostSync: with "Seguir host" on, the host's tempo is followed, the loop lines up with the
// song's bars, locates and cycle jumps move it without stuck notes, a take armed mid-bar
// starts at the next loop start and records its notes at the right beats (live and with
// precise transcription), a change of the
// host's tempo ends a take, and jumps, transport changes and clock switches drop one.
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include "pattern/LayerWorker.hpp"
#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;

const char* const kTracePattern = "4.000000\n100 4 4 6\n"
                                  "0 0.2 36 110 9 0 0\n"
                                  "1 0.2 38 100 9 1 0\n"
                                  "2 0.2 36 110 9 2 0\n"
                                  "3 0.2 38 100 9 3 0\n"
                                  "0.5 1.5 67 96 0 4 0\n"
                                  "2 2 48 90 2 5 0\n";

// One line per block: block number, frames, the position, recording, record and play values
// after it, the left output's root mean square. Then the pattern text at the end.
struct Trace {
    std::vector<std::string> blocks;
    std::string pattern;
};

// Called before each block with the block's number and its frame count: lets a test
// add what a host would hand the plug-in there (a transport) without changing the session.
using BeforeBlock = std::function<void(PluginHarness&, int block, uint32_t frames)>;

// The fixed session. The worker is stepped by hand at fixed blocks, so the pattern is
// published at the same sample in every run.
Trace ownClockSession(const BeforeBlock& beforeBlock)
{
    PluginHarness h(kRate, 1024);
    h.engine().worker().stop();
    auto& p = h.plugin();
    p.setParameterValue(kParamBars, 1.0f);
    p.setParameterValue(kParamTempo, 100.0f);
    p.setParameterValue(kParamScale, 0.0f);
    p.setState("pattern", kTracePattern);
    h.engine().worker().pollOnce();

    // Block sizes that cross the loop end at many offsets, and a cycle without frames.
    const uint32_t sizes[] = {256, 1, 333, 0, 1024, 17, 512, 480};
    const std::vector<float> tone = sine(midiToHz(57.0), 0.4f, kRate, 1024 * 200);
    size_t toneAt = 0;
    Trace trace;
    for (int b = 0; b < 1400; ++b) {
        const uint32_t frames = sizes[b % 8];
        if (b == 10)
            p.setParameterValue(kParamPlay, 1.0f);
        if (b == 300) // a take armed while the pattern plays: play goes off, the loop restarts
            p.setParameterValue(kParamRecord, 1.0f);
        if (b == 800) // the take has ended by now: commit it
            h.engine().worker().pollOnce();
        if (b == 900)
            p.setParameterValue(kParamPlay, 1.0f);
        if (b == 1200)
            p.setParameterValue(kParamPlay, 0.0f);
        if (b == 1250)
            p.setParameterValue(kParamPlay, 1.0f);
        if (beforeBlock)
            beforeBlock(h, b, frames);
        const bool singing = b >= 320 && b < 700;
        std::vector<float> input(frames, 0.0f);
        if (singing)
            for (uint32_t i = 0; i < frames; ++i)
                input[i] = tone[(toneAt++) % tone.size()];
        h.runBlock(input.data(), input.data(), frames);
        double sum = 0.0;
        for (uint32_t i = 0; i < frames; ++i)
            sum += static_cast<double>(h.output(0)[i]) * h.output(0)[i];
        char line[160];
        std::snprintf(line, sizeof(line), "%d %u %.9g %.9g %.9g %.9g %.9g", b, frames, p.getParameterValue(kParamPosition),
                      p.getParameterValue(kParamRecording), p.getParameterValue(kParamRecord),
                      p.getParameterValue(kParamPlay), frames > 0 ? std::sqrt(sum / frames) : 0.0);
        trace.blocks.push_back(line);
    }
    h.engine().worker().pollOnce();
    trace.pattern = h.instance().getStateString("pattern");
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
    return trace;
}

std::string goldenPath()
{
    return std::string(TINDRA_SOURCE_DIR) + "/tests/golden/own_clock_trace.txt";
}

std::string textOf(const Trace& t)
{
    std::string out;
    for (const std::string& line : t.blocks)
        out += line + "\n";
    out += "pattern\n" + t.pattern;
    return out;
}

// Compares a trace with the golden text: the block lines' first six fields exactly, the
// output level within a relative 1e-5 (a machine whose voice kernel differs may round
// otherwise), the pattern text exactly.
void expectMatchesGolden(const Trace& trace, const std::string& what)
{
    std::ifstream in(goldenPath());
    ASSERT_TRUE(in) << goldenPath();
    std::stringstream all;
    all << in.rdbuf();
    const std::string golden = all.str();
    const size_t split = golden.find("pattern\n");
    ASSERT_NE(split, std::string::npos);
    std::istringstream lines(golden.substr(0, split));
    std::string line;
    size_t index = 0;
    int mismatches = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(index, trace.blocks.size()) << what;
        std::istringstream want(line), got(trace.blocks[index]);
        std::string w[7], g[7];
        for (int k = 0; k < 7; ++k) {
            want >> w[k];
            got >> g[k];
        }
        bool same = true;
        for (int k = 0; k < 6; ++k)
            same = same && w[k] == g[k];
        const double lw = std::atof(w[6].c_str()), lg = std::atof(g[6].c_str());
        same = same && std::fabs(lw - lg) <= 1e-5 * std::max(std::fabs(lw), 1e-9);
        if (!same && ++mismatches <= 5)
            ADD_FAILURE() << what << ": block " << index << "\n  expected " << line << "\n  got      "
                          << trace.blocks[index];
        ++index;
    }
    EXPECT_EQ(index, trace.blocks.size()) << what;
    EXPECT_EQ(mismatches, 0) << what;
    EXPECT_EQ(trace.pattern, golden.substr(split + 8)) << what;
}

} // namespace

TEST(OwnClock, MatchesTheTraceOfTheBuildBeforeHostSync)
{
    const Trace trace = ownClockSession(nullptr);
    ASSERT_NE(trace.pattern.find("\n100 4 4 "), std::string::npos) << "the take committed at tempo 100";
    if (std::getenv("TINDRA_WRITE_GOLDEN") != nullptr) {
        std::ofstream(goldenPath(), std::ios::binary) << textOf(trace);
        GTEST_SKIP() << "wrote " << goldenPath();
    }
    expectMatchesGolden(trace, "no transport");
}

// Sync off: a host transport doing anything at all (rolling at another tempo, locating,
// stopping) changes nothing; and sync on with a host that gives no tempo runs the same
// loop (only the status line says why).
TEST(OwnClock, AHostTransportChangesNothingWhileSyncIsOffOrHasNoTempo)
{
    struct Case {
        const char* what;
        bool sync;
        bool tempoValid;
    };
    const Case cases[] = {
        {"sync off, a host rolling at 150 BPM with locates and stops", false, true},
        {"sync on, a host without a tempo", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double song = 3.7;
        const Trace trace = ownClockSession([&](PluginHarness& h, int block, uint32_t frames) {
            if (block == 0)
                h.plugin().setParameterValue(kParamHostSync, c.sync ? 1.0f : 0.0f);
            TimePosition pos;
            pos.playing = !(block >= 600 && block < 650);
            pos.bbt.valid = true;
            pos.bbt.beatsPerMinute = 150.0;
            pos.song.tempoValid = c.tempoValid;
            pos.song.quartersPerMinute = 150.0;
            pos.song.positionValid = true;
            if (block == 500 || block == 1100)
                song = 41.25; // a locate
            pos.song.quarters = song;
            h.plugin().setTimePosition(pos);
            if (pos.playing)
                song += frames * 150.0 / (60.0 * kRate);
        });
        expectMatchesGolden(trace, c.what);
    }
}

namespace {

// A host with a transport: every block carries the song's tempo, state and position,
// which move on by the block's frames while the transport rolls. The worker is stepped by
// hand (step()), so events, statuses and commits happen at known points.
struct SongHost {
    explicit SongHost(double rate = kRate, uint32_t block = 512)
        : h(rate, block), rate(rate)
    {
        h.engine().worker().stop();
        set(kParamHostSync, 1.0f);
    }

    void set(uint32_t index, float value) { h.plugin().setParameterValue(index, value); }
    float get(uint32_t index) { return h.plugin().getParameterValue(index); }
    void step() { h.engine().worker().pollOnce(); }
    std::string status()
    {
        step();
        return h.status();
    }
    std::string pattern()
    {
        step();
        return h.instance().getStateString("pattern");
    }
    double samplesPerQuarter() const { return 60.0 * rate / bpm; }

    // One block of `frames` samples of `input` (silence when null) at the current song.
    void block(uint32_t frames, const float* input = nullptr)
    {
        TimePosition pos;
        pos.playing = playing;
        pos.bbt.valid = tempoValid;
        pos.bbt.beatsPerMinute = tempoValid ? bpm : 120.0;
        pos.song.tempoValid = tempoValid;
        pos.song.quartersPerMinute = bpm;
        pos.song.positionValid = positionValid;
        pos.song.quarters = song;
        h.plugin().setTimePosition(pos);
        h.runBlock(input, input, frames);
        if (playing)
            song += frames / samplesPerQuarter();
    }
    // Blocks of `frames` until the song reaches `quarters` (the last block ends there exactly).
    void rollTo(double quarters, uint32_t frames = 512)
    {
        while (song < quarters - 1e-12) {
            const double left = (quarters - song) * samplesPerQuarter();
            block(static_cast<uint32_t>(std::min<double>(frames, std::ceil(left - 1e-6))));
        }
    }

    PluginHarness h;
    double rate;
    double bpm = 120.0;
    bool tempoValid = true;
    bool playing = true;
    bool positionValid = true;
    double song = 0.0;
};

// A one-bar pattern text with one note per (start, length, pitch, channel).
std::string patternText(double loopBeats, const std::vector<std::tuple<double, double, int, int>>& notes)
{
    char head[64];
    std::snprintf(head, sizeof(head), "%.6f\n120 4 4 %zu\n", loopBeats, notes.size());
    std::string text = head;
    int index = 0;
    for (const auto& [start, length, pitch, channel] : notes) {
        char line[96];
        std::snprintf(line, sizeof(line), "%.6f %.6f %d 100 %d %d 0\n", start, length, pitch, channel, index++);
        text += line;
    }
    return text;
}

bool soundingPatternVoice(SongHost& s, int pitch)
{
    for (int slot = 0; slot < kVoiceCount; ++slot) {
        const SynthVoice v = s.h.engine().patternVoices().voice(slot);
        if (v.active && !v.releasing && v.note == pitch)
            return true;
    }
    return false;
}

std::string followingStatus(const char* tempo)
{
    return std::string(kStatusFollowingPrefix) + tempo + " BPM.";
}

} // namespace

TEST(HostSync, TheLoopRunsAtTheHostsTempoWithinItsRange)
{
    struct Case {
        const char* what;
        bool sync, tempoValid;
        double hostBpm;
        double loopBpm;  // the tempo the loop must run at
        std::string status;
        const char* infoTempo; // third number of the info text's second line, or null
    };
    const Case cases[] = {
        {"sync off", false, true, 120.0, 96.0, kStatusStart, nullptr},
        {"120 BPM followed", true, true, 120.0, 120.0, followingStatus("120"), "120"},
        {"50 BPM followed", true, true, 50.0, 50.0, followingStatus("50"), "50"},
        {"220 BPM followed", true, true, 220.0, 220.0, followingStatus("220"), "220"},
        {"97.5 BPM followed", true, true, 97.5, 97.5, followingStatus("97.5"), "97.5"},
        {"no tempo from the host", true, false, 120.0, 96.0, kStatusHostTempoMissing, nullptr},
        {"49.5 BPM is too slow", true, true, 49.5, 96.0,
         std::string(kStatusHostTempoOutOfRangePrefix) + "49.5" + kStatusHostTempoOutOfRangeSuffix, nullptr},
        {"250 BPM is too fast", true, true, 250.0, 96.0,
         std::string(kStatusHostTempoOutOfRangePrefix) + "250" + kStatusHostTempoOutOfRangeSuffix, nullptr},
    };
    for (const bool rolling : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (rolling ? ", transport rolling" : ", transport stopped"));
            SongHost s;
            s.set(kParamHostSync, c.sync ? 1.0f : 0.0f);
            s.set(kParamBars, 1.0f);
            s.set(kParamPlay, 1.0f);
            s.bpm = c.hostBpm;
            s.tempoValid = c.tempoValid;
            s.playing = rolling;
            s.song = 2.0;
            // Half a second: the loop's own position moves by loopBpm / 120 quarters; with the
            // song's clock it is the song's phase within the bar.
            for (int b = 0; b < 50; ++b)
                s.block(480);
            const bool songClock = rolling && c.loopBpm == c.hostBpm && c.sync;
            const double quarters = songClock ? std::fmod(s.song, 4.0) : 24000.0 * c.loopBpm / (60.0 * kRate);
            EXPECT_NEAR(s.get(kParamPosition), quarters / 4.0 * 100.0, 1e-3);
            EXPECT_EQ(s.status(), c.status);
            const std::string info = s.h.instance().getStateString("info");
            const std::string second = info.substr(info.find('\n') + 1);
            EXPECT_EQ(second, c.infoTempo ? std::string("4 0 ") + c.infoTempo : std::string("4 0"));
            EXPECT_EQ(s.h.audioThreadAllocations(), 0u);
        }
    }
}

// The status line tells of a change in how the host's tempo is used: an activation (a host
// restarting its audio, a new buffer size) changes nothing there and brings no old news back.
TEST(HostSync, AnActivationBringsNoOldTempoNewsBack)
{
    SongHost s;
    s.set(kParamBars, 1.0f);
    for (int b = 0; b < 10; ++b)
        s.block(480);
    EXPECT_EQ(s.status(), followingStatus("120"));
    s.h.plugin().setState("pattern", patternText(4.0, {{0.0, 1.0, 60, 0}}).c_str());
    s.set(kParamPart, 0.0f);
    s.h.plugin().setState("clear", "1");
    for (int b = 0; b < 10; ++b)
        s.block(480);
    EXPECT_EQ(s.status(), "Capa borrada. Puedes deshacer.");
    s.h.plugin().deactivate();
    s.h.plugin().activate();
    for (int b = 0; b < 10; ++b)
        s.block(480);
    EXPECT_EQ(s.status(), "Capa borrada. Puedes deshacer.");
    // A real change is news again.
    s.bpm = 97.5;
    for (int b = 0; b < 10; ++b)
        s.block(480);
    s.tempoValid = false;
    for (int b = 0; b < 10; ++b)
        s.block(480);
    EXPECT_EQ(s.status(), kStatusHostTempoMissing);
}

// The song at 120 BPM rolls from the middle of its third bar; a four-bar pattern has one
// drum hit, on its beat 0. The hit must sound on song bars 5 and 9 (quarters 16 and 32),
// to the sample, at any rate and block size: measured in the output audio.
TEST(HostSync, ThePatternsFirstBeatFallsOnTheSongsBarLines)
{
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const uint32_t frames : {64u, 333u, 1024u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << frames);
            SongHost s(rate, frames);
            s.set(kParamLive, 0.0f);
            s.h.plugin().setState("pattern", patternText(16.0, {{0.0, 0.2, 37, 9}}).c_str());
            s.step();
            s.set(kParamPlay, 1.0f);
            s.song = 9.3;
            std::vector<float> heard;
            std::vector<double> positionError;
            while (s.song < 34.0) {
                s.block(frames);
                heard.insert(heard.end(), s.h.output(0).begin(), s.h.output(0).begin() + frames);
                const double off = std::fabs(s.get(kParamPosition) - std::fmod(s.song, 16.0) / 16.0 * 100.0);
            positionError.push_back(std::min(off, 100.0 - off)); // 100 % is the next pass's 0
            }
            // Onsets: the first sound after at least a quarter of silence.
            std::vector<size_t> onsets;
            size_t quiet = 0;
            for (size_t i = 0; i < heard.size(); ++i) {
                if (std::fabs(heard[i]) > 1e-6f) {
                    if (quiet >= static_cast<size_t>(rate / 4))
                        onsets.push_back(i);
                    quiet = 0;
                } else {
                    ++quiet;
                }
            }
            const double perQuarter = s.samplesPerQuarter();
            ASSERT_EQ(onsets.size(), 2u);
            for (size_t k = 0; k < 2; ++k) {
                // The first sample at or after the bar line (song quarter 16 or 32).
                const double barLine = std::ceil((16.0 * (k + 1) - 9.3) * perQuarter - 1e-6);
                EXPECT_NEAR(static_cast<double>(onsets[k]), barLine, 1.0) << "hit " << k;
            }
            EXPECT_LT(*std::max_element(positionError.begin(), positionError.end()), 1e-3);
            EXPECT_EQ(s.h.audioThreadAllocations(), 0u);
        }
    }
}

// A locate and a cycle jump in the middle of the loop: the voices of the old place let go,
// the pattern plays on from the new place (its next note sounds when its time comes), and
// a host cycle of whole loops is no break at all.
TEST(HostSync, ALocateOrACycleJumpMovesTheLoopAndLeavesNoNoteHanging)
{
    SongHost s;
    s.set(kParamLive, 0.0f);
    s.set(kParamSound, 2.0f); // pads: they ring while held
    s.h.plugin().setState("pattern", patternText(16.0, {{0.0, 6.0, 60, 0}, {9.0, 2.0, 64, 0}, {12.0, 3.0, 67, 0}})
                                             .c_str());
    s.step();
    s.set(kParamPlay, 1.0f);
    s.song = 0.0;
    s.rollTo(3.0);
    EXPECT_TRUE(soundingPatternVoice(s, 60));

    // Locate to 8.5 (song bar 3): 60 lets go, 64 comes in at 9.
    s.song = 8.5;
    s.block(64);
    EXPECT_FALSE(soundingPatternVoice(s, 60)) << "the note of the old place hangs";
    EXPECT_NEAR(s.get(kParamPosition), std::fmod(s.song, 16.0) / 16.0 * 100.0, 1e-3);
    s.rollTo(9.1);
    EXPECT_TRUE(soundingPatternVoice(s, 64));

    // A host cycle back by ten quarters (not whole loops): to 0.5, where nothing starts.
    s.song -= 10.0;
    s.block(64);
    EXPECT_FALSE(soundingPatternVoice(s, 64));
    EXPECT_FALSE(soundingPatternVoice(s, 60)) << "60 began before 0.5: it waits for the next pass";
    s.rollTo(9.1);
    EXPECT_TRUE(soundingPatternVoice(s, 64)) << "the pattern plays on from the new place";

    // A host cycle of one whole loop, while 67 sounds: no break, 67 goes on.
    s.rollTo(12.5);
    ASSERT_TRUE(soundingPatternVoice(s, 67));
    s.song -= 16.0;
    s.block(64);
    EXPECT_TRUE(soundingPatternVoice(s, 67)) << "a cycle of whole loops broke the loop";
    EXPECT_EQ(s.h.audioThreadAllocations(), 0u);
}

// One bar at 120 BPM (a loop start every 4 quarters). "Grabar capa" is pressed somewhere in
// the song; G3 is sung one beat after the loop start the take must begin at, for a beat and
// a half. The take waits (status, record on, recording off), starts there, lasts one loop,
// and its note lands on beat 1.
TEST(HostSync, ATakeArmedMidBarStartsAtTheNextLoopStartAndLandsOnItsBeats)
{
    struct Case {
        const char* what;
        double armed;     // song quarter at which record comes on
        double takeStart; // the loop start it must begin at
        bool waits;
    };
    const double ms = 0.002; // quarters per millisecond at 120 BPM
    const Case cases[] = {
        {"armed mid-bar: the next loop start", 5.3, 8.0, true},
        {"armed just before a loop start", 7.9, 8.0, true},
        {"armed 30 ms after a loop start: that one", 8.0 + 30 * ms, 8.0, false},
        {"armed 80 ms after a loop start: the next one", 8.0 + 80 * ms, 12.0, true},
    };
    // Live, and with precise transcription (whose recording begins where the song's loop
    // start put the take).
    for (float precise : {0.0f, 1.0f})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(precise > 0.5f ? "precise" : "live");
        SongHost s(kRate, 256);
        s.set(kParamBars, 1.0f);
        s.set(kParamScale, 0.0f);
        s.set(kParamQuantize, 0.0f);
        s.set(kParamPrecise, precise);
        s.step();
        s.song = 1.0;
        s.rollTo(c.armed);
        s.set(kParamRecord, 1.0f);
        // G3 from one beat after the take's start, for one and a half beats.
        const double perQuarter = s.samplesPerQuarter();
        const auto toneStart = static_cast<size_t>(std::llround((c.takeStart + 1.0 - s.song) * perQuarter));
        const size_t toneLength = static_cast<size_t>(1.5 * perQuarter);
        const std::vector<float> g3 = sine(midiToHz(55.0), 0.4f, kRate, toneLength);
        size_t at = 0;
        bool sawWaiting = false;
        double startedAt = -1.0, endedAt = -1.0;
        while (s.song < c.takeStart + 4.5) {
            std::vector<float> in(256, 0.0f);
            for (size_t i = 0; i < 256; ++i, ++at)
                if (at >= toneStart && at < toneStart + toneLength)
                    in[i] = g3[at - toneStart];
            const double songBefore = s.song;
            s.block(256, in.data());
            if (s.get(kParamRecording) > 0.5f && startedAt < 0.0) {
                // The position at the block's end tells where in the block the take began.
                startedAt = s.song - s.get(kParamPosition) / 100.0 * 4.0;
                if (c.waits) {
                    EXPECT_LE(songBefore, c.takeStart + 1e-9) << "the take began before its loop start";
                }
            }
            if (startedAt >= 0.0 && endedAt < 0.0 && s.get(kParamRecording) < 0.5f)
                endedAt = s.song;
            if (startedAt < 0.0 && s.status() == kStatusWaitingLoopStart) {
                sawWaiting = true;
                EXPECT_EQ(s.get(kParamRecord), 1.0f) << "the record button stays armed while waiting";
            }
        }
        EXPECT_EQ(sawWaiting, c.waits);
        EXPECT_NEAR(startedAt, c.takeStart, 1.0 / perQuarter);
        EXPECT_GE(endedAt, c.takeStart + 4.0);
        EXPECT_LT(endedAt, c.takeStart + 4.0 + 256.0 / perQuarter + 1e-9) << "one loop, then record goes off";
        EXPECT_EQ(s.get(kParamRecord), 0.0f);
        const Pattern p = parseNotesText(s.pattern().substr(s.pattern().find('\n') + 1));
        ASSERT_EQ(p.notes.size(), 1u) << s.pattern();
        EXPECT_EQ(p.notes[0].pitch, 55);
        EXPECT_NEAR(p.notes[0].start, 1.0, 0.01) << "the note sung on the take's second beat";
        EXPECT_NEAR(p.notes[0].length, 1.5, 0.1);
        EXPECT_EQ(p.tempo, 120.0);
        EXPECT_EQ(s.h.audioThreadAllocations(), 0u);
    }
}

// A take at the host's 120 BPM: the host's tempo moves mid-take. More than 0.01 BPM ends
// the take as a change of `tempo` does (what was sung so far is committed, `record` goes off
// and is reported); less does not.
TEST(HostSync, AChangeOfTheHostsTempoEndsATake)
{
    for (const double changed : {120.005, 120.02, 126.0}) {
        SCOPED_TRACE(testing::Message() << "the host goes to " << changed << " BPM");
        SongHost s(kRate, 256);
        s.set(kParamBars, 1.0f);
        s.set(kParamScale, 0.0f);
        s.set(kParamQuantize, 0.0f);
        s.song = 4.0;
        s.set(kParamRecord, 1.0f);
        const std::vector<float> g3 = sine(midiToHz(55.0), 0.4f, kRate, 48000 * 3);
        size_t at = 0;
        bool changedYet = false;
        while (s.song < 8.5) {
            if (!changedYet && s.song >= 6.0) {
                s.bpm = changed;
                changedYet = true;
            }
            s.block(256, &g3[at]);
            at += 256;
            if (s.get(kParamRecording) < 0.5f)
                break;
        }
        const bool ends = changed - 120.0 > 0.01;
        s.block(0);
        EXPECT_EQ(s.get(kParamRecord), 0.0f);
        EXPECT_NE(std::find(s.h.requests().begin(), s.h.requests().end(), HostRequest{kParamRecord, 0.0f}),
                  s.h.requests().end())
            << "the host is told record went off";
        EXPECT_EQ(s.status(), kStatusLayerSaved);
        const Pattern p = parseNotesText(s.pattern().substr(s.pattern().find('\n') + 1));
        ASSERT_FALSE(p.notes.empty());
        const double end = p.notes.back().start + p.notes.back().length;
        if (ends)
            EXPECT_NEAR(end, 2.0, 0.05) << "the take ended where the tempo changed";
        else
            EXPECT_NEAR(end, 4.0, 1e-9) << "the take ran to the loop end: " << s.pattern();
    }
}

// A take at the song's loop start with a melody already stored: whatever moves the song
// or the clock under it drops it (nothing committed, the old melody kept, `record` off and
// reported, the status says why), except a host cycle of whole loops.
TEST(HostSync, JumpsTransportChangesAndClockSwitchesDropATake)
{
    struct Case {
        const char* what;
        std::function<void(SongHost&)> act;
        const char* status;
    };
    const Case cases[] = {
        {"a locate", [](SongHost& s) { s.song = 13.25; }, kStatusDroppedByJump},
        {"a cycle of one and a half loops", [](SongHost& s) { s.song -= 6.0; }, kStatusDroppedByJump},
        {"the transport stops", [](SongHost& s) { s.playing = false; }, kStatusDroppedByTransport},
        {"the host stops giving its position", [](SongHost& s) { s.positionValid = false; }, kStatusDroppedByTransport},
        {"Seguir host switched off", [](SongHost& s) { s.set(kParamHostSync, 0.0f); }, kStatusDroppedByClockSwitch},
        {"the host's tempo leaves the range", [](SongHost& s) { s.bpm = 240.0; }, kStatusDroppedByClockSwitch},
        {"the host stops giving its tempo", [](SongHost& s) { s.tempoValid = false; }, kStatusDroppedByClockSwitch},
        {"the host's tempo, by less than 0.01 BPM: the take goes on", [](SongHost& s) { s.bpm = 120.008; },
         kStatusLayerSaved},
        {"a cycle of two whole loops: no break", [](SongHost& s) { s.song -= 8.0; }, kStatusLayerSaved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SongHost s(kRate, 256);
        s.set(kParamScale, 0.0f);
        s.h.plugin().setState("pattern", patternText(4.0, {{0.5, 1.0, 72, 0}}).c_str());
        const std::string stored = s.pattern();
        s.song = 8.0;
        s.set(kParamRecord, 1.0f);
        const std::vector<float> g3 = sine(midiToHz(55.0), 0.4f, kRate, 48000 * 4);
        size_t at = 0;
        s.rollTo(9.0);
        ASSERT_EQ(s.get(kParamRecording), 1.0f);
        bool acted = false;
        while (at + 256 <= g3.size()) {
            if (!acted && s.song >= 10.0) {
                c.act(s);
                acted = true;
            }
            s.block(256, &g3[at]);
            at += 256;
            if (s.get(kParamRecording) < 0.5f)
                break;
        }
        s.block(0);
        EXPECT_EQ(s.get(kParamRecord), 0.0f);
        EXPECT_NE(std::find(s.h.requests().begin(), s.h.requests().end(), HostRequest{kParamRecord, 0.0f}),
                  s.h.requests().end());
        EXPECT_EQ(s.status(), c.status);
        const std::string after = s.pattern();
        if (std::string(c.status) == kStatusLayerSaved)
            EXPECT_NE(after.find(" 55 "), std::string::npos) << "the take was committed: " << after;
        else
            EXPECT_EQ(after, stored) << "a dropped take changed the pattern";
        EXPECT_EQ(s.h.audioThreadAllocations(), 0u);
    }
}

// Waiting takes that cannot start: a host cycle that holds no loop start says so and keeps
// waiting; a transport that stops, or `record` switched off, ends the wait.
TEST(HostSync, AWaitingTakeThatCannotStart)
{
    {
        SCOPED_TRACE("a cycle from 5 to 7 in one-bar loops");
        SongHost s(kRate, 480);
        s.set(kParamBars, 1.0f);
        s.song = 5.0;
        s.set(kParamRecord, 1.0f);
        for (int lap = 0; lap < 3; ++lap) {
            s.song = 5.0;
            s.rollTo(7.0, 480);
            EXPECT_EQ(s.get(kParamRecording), 0.0f);
        }
        s.song = 5.0;
        s.block(480);
        EXPECT_EQ(s.status(), kStatusNoLoopStartInCycle);
        EXPECT_EQ(s.get(kParamRecord), 1.0f) << "still armed: a longer cycle would start it";
        s.rollTo(8.5);
        EXPECT_EQ(s.get(kParamRecording), 1.0f) << "past the cycle, the loop start is reached";
    }
    {
        SCOPED_TRACE("the transport stops while the take waits");
        SongHost s(kRate, 480);
        s.set(kParamBars, 1.0f);
        s.song = 5.0;
        s.set(kParamRecord, 1.0f);
        s.rollTo(6.0);
        EXPECT_EQ(s.status(), kStatusWaitingLoopStart);
        s.playing = false;
        s.block(480);
        EXPECT_EQ(s.get(kParamRecord), 0.0f);
        EXPECT_EQ(s.status(), kStatusWaitStopped);
        s.block(0);
        EXPECT_NE(std::find(s.h.requests().begin(), s.h.requests().end(), HostRequest{kParamRecord, 0.0f}),
                  s.h.requests().end());
    }
    {
        SCOPED_TRACE("record switched off while the take waits");
        SongHost s(kRate, 480);
        s.set(kParamBars, 1.0f);
        s.song = 5.0;
        s.set(kParamRecord, 1.0f);
        s.rollTo(6.0);
        s.set(kParamRecord, 0.0f);
        s.rollTo(9.0);
        EXPECT_EQ(s.status(), kStatusWaitCancelled);
        EXPECT_EQ(s.get(kParamRecording), 0.0f);
        EXPECT_EQ(s.pattern(), "");
    }
}
