// The loop clock on its own: which tempo and position source each host report gives,
// the song's phase within the loop, jumps against the tempo's own course (and a host
// cycle of whole loops that is none), small drifts followed without replaying the loop,
// and where a take waiting for the song's loop start begins.
#include "plugin/engine/LoopClock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;

HostTransport rolling(double bpm, double song)
{
    HostTransport t;
    t.tempoValid = true;
    t.quartersPerMinute = bpm;
    t.playing = true;
    t.positionValid = true;
    t.songQuarters = song;
    return t;
}

// Quarters a cycle of `frames` moves the song at `bpm`.
double quartersOf(uint32_t frames, double bpm)
{
    return frames * bpm / (60.0 * kRate);
}

} // namespace

TEST(LoopClock, TheSourceAndTempoFollowWhatTheHostSays)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        bool follow, tempoValid;
        double bpm;
        bool playing, positionValid;
        double song;
        ClockSource source;
        HostTempoUse use;
        double tempo;
    };
    const Case cases[] = {
        {"sync off: own tempo whatever the host says", false, true, 120, true, true, 3, ClockSource::Own,
         HostTempoUse::NotAsked, 96},
        {"rolling with tempo and position: the song", true, true, 120, true, true, 3, ClockSource::Host,
         HostTempoUse::Followed, 120},
        {"stopped: the host's tempo, own position", true, true, 120, false, true, 3, ClockSource::HostTempo,
         HostTempoUse::Followed, 120},
        {"rolling without a position: own position", true, true, 120, true, false, 3, ClockSource::HostTempo,
         HostTempoUse::Followed, 120},
        {"a position that is not a number", true, true, 120, true, true, nan, ClockSource::HostTempo,
         HostTempoUse::Followed, 120},
        {"no tempo from the host", true, false, 120, true, true, 3, ClockSource::Own, HostTempoUse::Missing, 96},
        {"50 BPM is followed", true, true, 50, true, true, 3, ClockSource::Host, HostTempoUse::Followed, 50},
        {"220 BPM is followed", true, true, 220, true, true, 3, ClockSource::Host, HostTempoUse::Followed, 220},
        {"49.9 BPM is not", true, true, 49.9, true, true, 3, ClockSource::Own, HostTempoUse::OutOfRange, 96},
        {"220.1 BPM is not", true, true, 220.1, true, true, 3, ClockSource::Own, HostTempoUse::OutOfRange, 96},
        {"a tempo that is not a number", true, true, nan, true, true, 3, ClockSource::Own, HostTempoUse::Missing, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopClock clock(kRate);
        HostTransport t = rolling(c.bpm, c.song);
        t.tempoValid = c.tempoValid;
        t.playing = c.playing;
        t.positionValid = c.positionValid;
        const ClockCycle cycle = clock.beginCycle(&t, c.follow, 96.0, 16.0, 256);
        EXPECT_EQ(cycle.source, c.source);
        EXPECT_EQ(cycle.tempoUse, c.use);
        EXPECT_EQ(cycle.tempo, c.tempo);
        EXPECT_EQ(clock.beatsPerSample(), c.tempo / (kRate * 60.0));
        EXPECT_FALSE(cycle.sourceChanged) << "nothing to compare with on the first cycle";
        if (c.source == ClockSource::Host)
            EXPECT_DOUBLE_EQ(clock.position(), 3.0);
        else
            EXPECT_EQ(clock.position(), 0.0);
    }
    // No report at all (a host without transport information) with sync on.
    LoopClock clock(kRate);
    EXPECT_EQ(clock.beginCycle(nullptr, true, 96.0, 16.0, 256).tempoUse, HostTempoUse::Missing);
}

TEST(LoopClock, ThePositionIsTheSongsQuartersModuloTheLoop)
{
    struct Case {
        double song, loop, position;
    };
    const Case cases[] = {
        {0.0, 16.0, 0.0},        {9.25, 16.0, 9.25},  {16.0, 16.0, 0.0},       {37.5, 16.0, 5.5},
        {37.5, 4.0, 1.5},        {-1.0, 4.0, 3.0},    {-0.0000000001, 4.0, 0.0}, // a hair before a loop start is at it
        {31.9999999999, 8.0, 0.0}, {1000004.0, 32.0, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "song " << c.song << " loop " << c.loop);
        LoopClock clock(kRate);
        const HostTransport t = rolling(120.0, c.song);
        const ClockCycle cycle = clock.beginCycle(&t, true, 96.0, c.loop, 256);
        EXPECT_TRUE(cycle.repositioned);
        EXPECT_NEAR(clock.position(), c.position, 1e-9);
        EXPECT_GE(clock.position(), 0.0);
        EXPECT_LT(clock.position(), c.loop);
    }
}

// The song moving as its tempo takes it is no jump, whatever the block sizes; a locate, or
// a cycle wrap that is not a whole number of loops, is one; a cycle of whole loops is not.
TEST(LoopClock, JumpsAreBreaksOfTheLoopPhaseBeyondOneCycle)
{
    struct Case {
        const char* what;
        double next; // the song at the second cycle; the first starts at 10 and lasts 512 frames at 120 BPM
        double loop;
        bool jumped;
    };
    const double step = quartersOf(512, 120.0); // 0.0213 quarters
    const Case cases[] = {
        {"straight on", 10.0 + step, 16.0, false},
        {"a little late: less than one cycle", 10.0 + 1.9 * step, 16.0, false},
        {"a little early", 10.0 + 0.1 * step, 16.0, false},
        {"more than one cycle ahead", 10.0 + 2.1 * step, 16.0, true},
        {"a locate forwards", 14.0, 16.0, true},
        {"a locate backwards", 3.0, 16.0, true},
        {"a cycle of one loop back", 10.0 + step - 16.0, 16.0, false},
        {"a cycle of three loops back", 10.0 + step - 48.0, 16.0, false},
        {"a cycle of one and a half loops back", 10.0 + step - 24.0, 16.0, true},
        {"a cycle of two one-bar loops", 10.0 + step - 8.0, 4.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopClock clock(kRate);
        HostTransport t = rolling(120.0, 10.0);
        clock.beginCycle(&t, true, 96.0, c.loop, 512);
        for (int i = 0; i < 512; ++i)
            clock.advance();
        t.songQuarters = c.next;
        const ClockCycle cycle = clock.beginCycle(&t, true, 96.0, c.loop, 512);
        EXPECT_EQ(cycle.jumped, c.jumped);
        EXPECT_EQ(cycle.repositioned, c.jumped);
        EXPECT_FALSE(cycle.sourceChanged);
        // Either way the position is the song's phase now.
        const double phase = c.next - std::floor(c.next / c.loop) * c.loop;
        EXPECT_NEAR(clock.position(), phase, 1e-9);
    }
}

TEST(LoopClock, ASmallDriftIsFollowedWithoutReplayingTheLoop)
{
    struct Case {
        const char* what;
        double own;  // the clock's own position when the next cycle starts
        double song; // the song's phase the host reports for it, where the tempo took the song
        double expected;
        bool wrapped;
    };
    const Case cases[] = {
        {"the song slightly ahead", 6.0, 6.004, 6.004, false},
        {"the song slightly behind", 6.0, 5.996, 5.996, false},
        {"ahead over the loop end", 15.998, 0.002, 0.002, true},
        {"behind the loop end after the clock wrapped: it waits at the start", 0.001, 15.999, 0.0, false},
        {"a nanobeat: the clock's own count stands", 6.0, 6.0 + 1e-10, 6.0, false},
        {"half a tick of 1/1920 quarter (host rounding): a sixteenth of the way", 6.0, 6.0 + 0.5 / 1920.0,
         6.0 + 0.5 / 1920.0 / 16.0, false},
        {"two ticks back: still rounding", 6.0, 6.0 - 2.0 / 1920.0, 6.0 - 2.0 / 1920.0 / 16.0, false},
        {"three ticks off: followed at once", 6.0, 6.0 + 3.0 / 1920.0, 6.0 + 3.0 / 1920.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopClock clock(kRate);
        // The first cycle ends exactly where the host's next report says the song is.
        const double next = 48.0 + c.song;
        HostTransport t = rolling(120.0, next - quartersOf(256, 120.0));
        clock.beginCycle(&t, true, 96.0, 16.0, 256);
        clock.setPosition(c.own);
        t.songQuarters = next;
        const ClockCycle cycle = clock.beginCycle(&t, true, 96.0, 16.0, 256);
        EXPECT_FALSE(cycle.jumped);
        EXPECT_FALSE(cycle.repositioned);
        EXPECT_EQ(cycle.wrapped, c.wrapped);
        EXPECT_NEAR(clock.position(), c.expected, 1e-12);
    }
}

TEST(LoopClock, WrapsKeepTheSongsPhaseOnlyOnTheSongsClock)
{
    LoopClock own(kRate);
    own.beginCycle(nullptr, false, 96.0, 4.0, 256);
    own.setPosition(4.0003);
    own.wrap(4.0);
    EXPECT_EQ(own.position(), 0.0) << "the own clock starts every pass at 0, as it always did";

    LoopClock song(kRate);
    const HostTransport t = rolling(120.0, 3.0);
    song.beginCycle(&t, true, 96.0, 4.0, 256);
    song.setPosition(4.0003);
    song.wrap(4.0);
    EXPECT_NEAR(song.position(), 0.0003, 1e-12);
}

TEST(LoopClock, AWaitingTakeStartsAtTheSongsNextLoopStart)
{
    // 120 BPM at 48 kHz: 24000 samples per quarter, 96000 per one-bar loop.
    struct Case {
        const char* what;
        double song;   // at the cycle's first sample
        double loop;   // the take's loop
        uint32_t frames;
        uint32_t start; // frames when none in this cycle
        bool justPast;
    };
    const double perSample = quartersOf(1, 120.0);
    const Case cases[] = {
        {"on a loop start", 8.0, 4.0, 512, 0, true},
        {"a hair before one is at it", 8.0 - 1e-12, 4.0, 512, 0, true},
        {"10 samples before", 8.0 - 10 * perSample, 4.0, 512, 10, false},
        {"10.5 samples before: the next whole sample", 8.0 - 10.5 * perSample, 4.0, 512, 11, false},
        {"after the end of this cycle", 8.0 - 600 * perSample, 4.0, 512, 512, false},
        {"mid-bar, long loop", 9.3, 16.0, 1024, 1024, false},
        {"49 ms after a loop start", 16.0 + 0.049 * 2.0, 16.0, 256, 256, true},
        {"51 ms after it", 16.0 + 0.051 * 2.0, 16.0, 256, 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopClock clock(kRate);
        const HostTransport t = rolling(120.0, c.song);
        clock.beginCycle(&t, true, 96.0, c.loop, c.frames);
        EXPECT_EQ(clock.nextLoopStartSample(c.loop, c.frames), c.start);
        EXPECT_EQ(clock.justPastLoopStart(c.loop), c.justPast);
        if (c.start < c.frames) {
            const double phase = clock.songPhaseAt(c.start, c.loop);
            EXPECT_GE(phase, 0.0);
            EXPECT_LT(phase, perSample) << "the take begins within one sample of its loop start";
        }
    }
    // The own clock never waits for the song.
    LoopClock own(kRate);
    HostTransport stopped = rolling(120.0, 7.99);
    stopped.playing = false;
    own.beginCycle(&stopped, true, 96.0, 4.0, 512);
    EXPECT_EQ(own.nextLoopStartSample(4.0, 512), 512u);
    EXPECT_FALSE(own.justPastLoopStart(4.0));
}

TEST(LoopClock, AHostCycleWithoutALoopStartIsReportedOnce)
{
    struct Case {
        const char* what;
        double from, to; // the cycle: the song runs from `from` up to `to` and jumps back
        bool reported;
    };
    const Case cases[] = {
        {"a cycle inside one loop", 5.0, 7.0, true},
        {"a cycle over a loop start", 6.0, 9.0, false},
        {"a cycle ending on a loop start", 5.0, 8.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopClock clock(kRate);
        const uint32_t frames = 480; // 0.02 quarters at 120 BPM
        HostTransport t = rolling(120.0, c.from);
        clock.beginCycle(&t, true, 96.0, 4.0, frames);
        clock.beginWait(4.0);
        int reports = 0;
        for (int lap = 0; lap < 3; ++lap) {
            for (double song = c.from + (lap == 0 ? quartersOf(frames, 120.0) : 0.0); song < c.to;
                 song += quartersOf(frames, 120.0)) {
                t.songQuarters = song;
                reports += clock.beginCycle(&t, true, 96.0, 4.0, frames).waitHasNoLoopStart ? 1 : 0;
            }
            t.songQuarters = c.from; // the host's cycle jumps back
            reports += clock.beginCycle(&t, true, 96.0, 4.0, frames).waitHasNoLoopStart ? 1 : 0;
        }
        EXPECT_EQ(reports, c.reported ? 1 : 0);
    }
}

TEST(LoopClock, SourceChangesAreReportedAgainstThePreviousCycle)
{
    LoopClock clock(kRate);
    HostTransport t = rolling(120.0, 4.0);
    t.playing = false;
    ClockCycle c = clock.beginCycle(&t, true, 96.0, 16.0, 256);
    EXPECT_EQ(c.source, ClockSource::HostTempo);
    t.playing = true;
    c = clock.beginCycle(&t, true, 96.0, 16.0, 256);
    EXPECT_TRUE(c.sourceChanged);
    EXPECT_EQ(c.previousSource, ClockSource::HostTempo);
    EXPECT_TRUE(c.repositioned) << "the song's clock takes over at the song's phase";
    c = clock.beginCycle(&t, false, 96.0, 16.0, 256);
    EXPECT_TRUE(c.sourceChanged);
    EXPECT_EQ(c.previousSource, ClockSource::Host);
    EXPECT_EQ(c.source, ClockSource::Own);
    EXPECT_TRUE(c.tempoUseChanged);
    clock.reset(kRate);
    c = clock.beginCycle(&t, true, 96.0, 16.0, 256);
    EXPECT_FALSE(c.sourceChanged) << "after a reset there is nothing to compare with";
}

// A host that rounds its song position to ticks (Ardour: 1/1920 quarter, to the nearest):
// locked on a report 5 samples off, the loop settles on the exact song within a sample in
// a second of 1024-frame cycles and stays there; it never jumps.
TEST(LoopClock, AHostRoundingToTicksIsAveragedOut)
{
    LoopClock clock(kRate);
    const double perSample = quartersOf(1, 120.0);
    const uint32_t frames = 1024;
    double song = 8.0 + 5 * perSample; // exact; the report is rounded
    auto report = [&] { return std::round(song * 1920.0) / 1920.0; };
    HostTransport t = rolling(120.0, 8.0); // the lock: a report 5 samples behind
    clock.beginCycle(&t, true, 96.0, 16.0, frames);
    song = 8.0;
    double worstAfterASecond = 0.0;
    for (int cycle = 1; cycle < 400; ++cycle) {
        for (uint32_t i = 0; i < frames; ++i)
            clock.advance();
        song += frames * perSample;
        t.songQuarters = report();
        const ClockCycle c = clock.beginCycle(&t, true, 96.0, 16.0, frames);
        ASSERT_FALSE(c.jumped) << cycle;
        const double off = std::remainder(clock.position() - song, 16.0) / perSample;
        if (cycle * frames >= kRate)
            worstAfterASecond = std::max(worstAfterASecond, std::fabs(off));
    }
    EXPECT_LT(worstAfterASecond, 1.0) << "samples off the song";
}
