// Offline render of one loop pass: tempo limits, frame counts, event timing,
// note-off handling, the cut at the loop end, output stage and determinism.
#include "export/BeatRender.hpp"

#include "AllocationGuard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

using namespace DISTRHO;

namespace {

constexpr float kUnity[4] = {1.0f, 1.0f, 1.0f, 1.0f};

PatternNote note(double start, double length, int pitch, int channel, int velocity = 100)
{
    return PatternNote{start, length, pitch, velocity, channel, 0, 0};
}

PatternSnapshot snapshotOf(std::vector<PatternNote> notes, double loopBeats = 16.0)
{
    Pattern pattern;
    pattern.notes = std::move(notes);
    return std::move(*buildSnapshot(std::move(pattern), loopBeats));
}

RenderedAudio render(const PatternSnapshot& snapshot, double tempo = 96.0, const float* gains = kUnity,
                     int sound = 0, int kit = 0)
{
    return renderBeat(snapshot, sound, kit, gains, tempo, 48000.0);
}

std::string renderMessage(const PatternSnapshot& snapshot, double tempo, const float* gains = kUnity)
{
    try {
        render(snapshot, tempo, gains);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Index of the first frame whose left sample is not zero, or -1.
long firstSoundingFrame(const RenderedAudio& audio)
{
    for (size_t i = 0; i < audio.samples.size(); i += 2)
        if (audio.samples[i] != 0.0f)
            return static_cast<long>(i / 2);
    return -1;
}

float peak(const RenderedAudio& audio, size_t fromFrame = 0, size_t toFrame = SIZE_MAX)
{
    float result = 0.0f;
    for (size_t i = 2 * fromFrame; i < audio.samples.size() && i < 2 * toFrame; ++i)
        result = std::max(result, std::fabs(audio.samples[i]));
    return result;
}

// A busy pattern on all four parts.
PatternSnapshot densePattern(double loopBeats)
{
    std::vector<PatternNote> notes;
    const int drums[] = {36, 42, 38, 42, 46, 39, 45, 56, 70, 37};
    for (int step = 0; step < static_cast<int>(loopBeats * 4); ++step) {
        const double t = 0.25 * step;
        notes.push_back(note(t, 0.25, drums[step % 10], 9, 90 + step % 30));
        if (step % 2 == 0)
            notes.push_back(note(t, 0.5, 60 + step % 12, 0));
        if (step % 4 == 0)
            for (int k : {48, 52, 55})
                notes.push_back(note(t, 1.0, k + step % 5, 1, 80));
        if (step % 2 == 1)
            notes.push_back(note(t, 0.5, 28 + step % 7, 2, 110));
    }
    return snapshotOf(std::move(notes), loopBeats);
}

} // namespace

TEST(BeatRender, TempoLimits)
{
    const PatternSnapshot snapshot = snapshotOf({note(0.0, 1.0, 36, 9)}, 4.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double tempo;
        const char* expected;
    } cases[] = {
        {49.9, "Tempo no valido."}, {220.1, "Tempo no valido."}, {nan, "Tempo no valido."},
        {inf, "Tempo no valido."},  {-inf, "Tempo no valido."},  {50.0, ""},
        {220.0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(renderMessage(snapshot, c.tempo), c.expected) << "tempo " << c.tempo;
}

TEST(BeatRender, FrameCounts)
{
    const struct {
        double loopBeats, tempo, sampleRate;
        size_t frames;
        uint32_t rate;
    } cases[] = {
        {16.0, 96.0, 48000.0, 480000, 48000},
        {4.0, 220.0, 48000.0, 52364, 48000},    // 52 363.6 rounded
        {32.0, 50.0, 48000.0, 1843200, 48000},  // the longest loop
        {4.0, 97.0, 48000.0, 118763, 48000},    // 118 762.9 rounded
        {4.0, 120.0, 44100.9, 88202, 44100},    // rate truncated, count from the exact rate
    };
    for (const auto& c : cases) {
        const PatternSnapshot snapshot = snapshotOf({note(0.0, 1.0, 42, 9)}, c.loopBeats);
        const RenderedAudio audio = renderBeat(snapshot, 0, 0, kUnity, c.tempo, c.sampleRate);
        EXPECT_EQ(audio.samples.size(), 2 * c.frames) << c.loopBeats << " beats at " << c.tempo;
        EXPECT_EQ(audio.sampleRate, c.rate);
    }
}

// An event at time t is handled at the first frame i with i * tempo / (48000 * 60) >= t.
TEST(BeatRender, EventsStartAtTheirFirstFrame)
{
    const struct {
        double time, tempo;
        long frame;  // from exact integer arithmetic: ceil(t * 2 880 000 / tempo)
    } cases[] = {
        {0.0, 96.0, 0},
        {0.25, 96.0, 7500},    // lands exactly on a frame
        {1.0, 97.0, 29691},    // 29 690.7
        {2.5, 133.0, 54136},   // 54 135.3
        {3.0, 220.0, 39273},   // 39 272.7
        {15.75, 50.0, 907200}, // exactly on a frame
    };
    for (const auto& c : cases) {
        // A kick sounds from its very first sample (its noise click).
        const RenderedAudio audio = render(snapshotOf({note(c.time, 0.5, 36, 9)}), c.tempo);
        EXPECT_EQ(firstSoundingFrame(audio), c.frame) << "time " << c.time << " at " << c.tempo;
    }
}

TEST(BeatRender, NoteOffsReleaseMelodicVoicesOnly)
{
    // Melody note of one beat (frames 0..30000 at 96 BPM) against one of three beats,
    // in the slowly decaying timbre 3.
    const RenderedAudio shortNote = render(snapshotOf({note(0.0, 1.0, 60, 0)}), 96.0, kUnity, 3);
    const RenderedAudio longNote = render(snapshotOf({note(0.0, 3.0, 60, 0)}), 96.0, kUnity, 3);
    // Identical until the note-off.
    EXPECT_EQ(std::memcmp(shortNote.samples.data(), longNote.samples.data(), 2 * 30000 * sizeof(float)), 0);
    // Half a second after it the released note is gone, the held one still sounds.
    EXPECT_EQ(peak(shortNote, 54000, 60000), 0.0f);
    EXPECT_GT(peak(longNote, 54000, 60000), 0.01f);

    // Drum note-offs are not passed on: the hit's length makes no difference.
    const RenderedAudio shortHit = render(snapshotOf({note(0.0, 0.01, 46, 9)}));
    const RenderedAudio longHit = render(snapshotOf({note(0.0, 2.0, 46, 9)}));
    EXPECT_EQ(shortHit.samples, longHit.samples);
    EXPECT_GT(peak(shortHit, 30000, 40000), 0.0f);  // the open hi-hat rings past 0.01 beat
}

TEST(BeatRender, CutAtTheLoopEndWithNoWrapAround)
{
    // A hit just before the end and a note that runs to the end (its note-off is never
    // handled), with a kick marking where the note starts.
    const RenderedAudio audio
        = render(snapshotOf({note(15.9, 0.1, 36, 9), note(14.0, 2.0, 72, 0), note(14.0, 0.5, 36, 9)}));
    ASSERT_EQ(audio.samples.size(), 2u * 480000u);
    EXPECT_NE(audio.samples[audio.samples.size() - 1], 0.0f);
    // Nothing of the loop's end is carried to its start.
    EXPECT_EQ(firstSoundingFrame(audio), 14 * 30000);
}

TEST(BeatRender, StereoEqualAndBoundedBySoftClip)
{
    const float loud[4] = {20.0f, 20.0f, 20.0f, 20.0f};
    const RenderedAudio audio = render(densePattern(8.0), 140.0, loud);
    float largest = 0.0f;
    for (size_t i = 0; i < audio.samples.size(); i += 2) {
        ASSERT_EQ(audio.samples[i], audio.samples[i + 1]) << "frame " << i / 2;
        ASSERT_LE(std::fabs(audio.samples[i]), 0.98f) << "frame " << i / 2;
        largest = std::max(largest, std::fabs(audio.samples[i]));
    }
    EXPECT_GT(largest, 0.95f) << "the pattern should drive the output into the clipper";
}

TEST(BeatRender, RepeatRendersAreBitIdentical)
{
    const PatternSnapshot snapshot = densePattern(16.0);
    const float gains[4] = {0.8f, 0.5f, 0.9f, 1.1f};
    const RenderedAudio first = renderBeat(snapshot, 2, 1, gains, 123.0, 48000.0);
    const RenderedAudio second = renderBeat(snapshot, 2, 1, gains, 123.0, 48000.0);
    ASSERT_EQ(first.samples.size(), second.samples.size());
    EXPECT_EQ(std::memcmp(first.samples.data(), second.samples.data(), first.samples.size() * sizeof(float)), 0);
    EXPECT_GT(peak(first), 0.1f);
}

TEST(BeatRender, PartGainsApplyPerPartAndMinus60DecibelsStaysAudible)
{
    const PatternSnapshot melody = snapshotOf({note(0.0, 2.0, 64, 0), note(4.0, 2.0, 67, 0)});
    const float otherParts[4] = {0.0f, 1.0f, 1.0f, 1.0f};
    EXPECT_EQ(peak(render(melody, 96.0, otherParts)), 0.0f);

    // -60 dB and -40 dB: both audible, and in the clipper's nearly linear range a tenth apart.
    const float minus60[4] = {0.001f, 0.0f, 0.0f, 0.0f};
    const float minus40[4] = {0.01f, 0.0f, 0.0f, 0.0f};
    const RenderedAudio quiet = render(melody, 96.0, minus60);
    const RenderedAudio louder = render(melody, 96.0, minus40);
    EXPECT_GT(peak(quiet), 1e-5f);
    EXPECT_NEAR(peak(quiet) / peak(louder), 0.1f, 1e-3f);
}

TEST(BeatRender, NonFiniteOutputFails)
{
    const float nanGain[4] = {std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f, 1.0f};
    EXPECT_EQ(renderMessage(snapshotOf({note(1.0, 1.0, 60, 0)}), 96.0, nanGain), "Audio no valido.");
    // A silent part's gain is never used.
    EXPECT_EQ(renderMessage(snapshotOf({note(1.0, 1.0, 36, 9)}), 96.0, nanGain), "");
}

TEST(BeatRender, AllocatesOnlyTheSampleBuffer)
{
    const PatternSnapshot snapshot = densePattern(4.0);
    tindra_test::ScopedAllocationCheck check;
    const RenderedAudio audio = render(snapshot);
    EXPECT_EQ(check.counts().allocations, 1u);
    EXPECT_EQ(audio.samples.size(), 2u * 120000u);
}

TEST(BeatRender, EmptySnapshotRendersSilence)
{
    const RenderedAudio audio = render(snapshotOf({}, 4.0), 120.0);
    EXPECT_EQ(audio.samples.size(), 2u * 96000u);
    EXPECT_EQ(peak(audio), 0.0f);
}
