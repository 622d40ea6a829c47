// Pattern model: snapshot validation and playback list, and the hazard-pointer
// publication with deferred reclamation.
#include "pattern/Pattern.hpp"
#include "pattern/SnapshotExchange.hpp"

#include "AllocationGuard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

using namespace DISTRHO;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

PatternNote note(double start, double length, int pitch = 60, int velocity = 100, int channel = 0)
{
    return PatternNote{start, length, pitch, velocity, channel, 77, 0};
}

Pattern patternOf(std::vector<PatternNote> notes)
{
    Pattern pattern;
    pattern.notes = std::move(notes);
    return pattern;
}

// The build's failure message, or "" when it built.
std::string buildMessage(const Pattern& pattern, double loopBeats)
{
    try {
        buildSnapshot(pattern, loopBeats);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

} // namespace

TEST(BuildSnapshot, PatternLimits)
{
    const struct {
        size_t notes;
        double loopBeats;
        const char* expected;
    } cases[] = {
        {0, 16.0, ""},
        {2048, 16.0, ""},
        {2049, 16.0, "Patron fuera de limites."},
        {1, 4.0, ""},
        {1, 32.0, ""},
        {1, 3.999, "Patron fuera de limites."},
        {1, 32.001, "Patron fuera de limites."},
        {1, kNaN, "Patron fuera de limites."},
        {1, kInf, "Patron fuera de limites."},
        // The limits are checked before any note: an invalid note does not change the message.
        {2049, 3.0, "Patron fuera de limites."},
    };
    for (const auto& c : cases) {
        Pattern pattern;
        for (size_t i = 0; i < c.notes; ++i)
            pattern.notes.push_back(note(static_cast<double>(i % 16) * 0.25, 0.25));
        EXPECT_EQ(buildMessage(pattern, c.loopBeats), c.expected) << c.notes << " notes, loop " << c.loopBeats;
    }
}

TEST(BuildSnapshot, NoteValidation)
{
    const struct {
        PatternNote note;
        const char* expected;
    } cases[] = {
        {note(0.0, 1.0), ""},
        {note(15.999, 1.0), ""},
        {note(16.0, 1.0), "Nota invalida."},
        {note(-0.001, 1.0), "Nota invalida."},
        {note(kNaN, 1.0), "Nota invalida."},
        {note(0.0, kInf), "Nota invalida."},
        {note(0.0, 0.0), "Nota invalida."},
        {note(0.0, -1.0), "Nota invalida."},
        {note(0.0, 1.0, 0, 1), ""},
        {note(0.0, 1.0, 127, 127), ""},
        {note(0.0, 1.0, 60, 0), "Nota invalida."},
        {note(0.0, 1.0, 60, 128), "Nota invalida."},
        {note(0.0, 1.0, -1, 100), "Nota invalida."},
        {note(0.0, 1.0, 128, 100), "Nota invalida."},
        {note(0.0, 1.0, 60, 100, 42), ""},
        {note(0.0, 1.0, 60, 100, -5), ""},
    };
    for (const auto& c : cases) {
        // A good note first: a failure anywhere discards the whole build.
        const Pattern pattern = patternOf({note(1.0, 1.0), c.note});
        EXPECT_EQ(buildMessage(pattern, 16.0), c.expected)
            << "start " << c.note.start << " length " << c.note.length << " pitch " << c.note.pitch << " velocity "
            << c.note.velocity << " channel " << c.note.channel;
    }
}

TEST(BuildSnapshot, ChannelsMapToParts)
{
    const int channels[] = {-5, 0, 1, 2, 3, 8, 9, 10, 15, 42};
    const int parts[] = {0, 0, 1, 2, 2, 2, 3, 2, 2, 2};
    for (size_t i = 0; i < std::size(channels); ++i)
        EXPECT_EQ(partOfChannel(channels[i]), parts[i]) << "channel " << channels[i];
    for (int part = 0; part < 4; ++part)
        EXPECT_EQ(partOfChannel(channelOfPart(part)), part);
    EXPECT_EQ(channelOfPart(3), 9);

    const auto snapshot = buildSnapshot(patternOf({note(0.0, 1.0, 60, 100, 42), note(2.0, 1.0, 61, 100, -5)}), 4.0);
    ASSERT_EQ(snapshot->events.size(), 4u);
    for (const PatternEvent& event : snapshot->events)
        EXPECT_EQ(event.part, event.pitch == 60 ? 2 : 0) << "pitch " << event.pitch;
    // The channel itself is stored unchanged.
    EXPECT_EQ(snapshot->pattern.notes[0].channel, 42);
    EXPECT_EQ(snapshot->pattern.notes[1].channel, -5);
}

TEST(BuildSnapshot, ClipsToLoopEndAndOrdersNoteOffFirst)
{
    Pattern pattern = patternOf({
        note(15.5, 3.0, 40),          // runs past the loop end
        note(1.0, 1.0, 50, 90, 9),    // starts where the next one ends
        note(0.0, 1.0, 52, 80, 1),
    });
    pattern.tempo = 96.0;
    pattern.beatsPerBar = 7;
    pattern.beatUnit = 8;
    const auto snapshot = buildSnapshot(pattern, 16.0);

    // The caller's pattern is a copy and stays as it was.
    EXPECT_EQ(pattern.notes[0].length, 3.0);
    EXPECT_EQ(pattern.notes[0].index, 77u);

    const Pattern& stored = snapshot->pattern;
    EXPECT_EQ(stored.tempo, 96.0);
    EXPECT_EQ(stored.beatsPerBar, 7);
    EXPECT_EQ(stored.beatUnit, 8);
    EXPECT_EQ(snapshot->loopBeats, 16.0);
    ASSERT_EQ(stored.notes.size(), 3u);
    EXPECT_EQ(stored.notes[0].length, 0.5);
    // Insertion order is kept; only the index is renumbered.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(stored.notes[i].index, i);
    EXPECT_EQ(stored.notes[1].pitch, 50);

    const struct {
        double time;
        int pitch;
        int velocity;
        bool on;
        int part;
    } expected[] = {
        {0.0, 52, 80, true, 1}, {1.0, 52, 0, false, 1}, {1.0, 50, 90, true, 3},
        {2.0, 50, 0, false, 3}, {15.5, 40, 100, true, 0}, {16.0, 40, 0, false, 0},
    };
    ASSERT_EQ(snapshot->events.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const PatternEvent& e = snapshot->events[i];
        EXPECT_EQ(e.time, expected[i].time) << i;
        EXPECT_EQ(e.pitch, expected[i].pitch) << i;
        EXPECT_EQ(e.velocity, expected[i].velocity) << i;
        EXPECT_EQ(e.isNoteOn, expected[i].on) << i;
        EXPECT_EQ(e.part, expected[i].part) << i;
    }
}

TEST(BuildSnapshot, EmptyPatternHasNoEvents)
{
    const auto snapshot = buildSnapshot(Pattern{}, 4.0);
    EXPECT_TRUE(snapshot->events.empty());
    EXPECT_TRUE(snapshot->pattern.notes.empty());
    EXPECT_EQ(snapshot->pattern.tempo, 100.0);
    EXPECT_EQ(snapshot->loopBeats, 4.0);
}

// Property over random patterns: the playback list is two events per note, sorted by
// time with note-offs first at equal times, and every note is there with its clipped end.
// No note-off of a pitch falls inside a later note of that pitch.
TEST(BuildSnapshot, RandomPatternsGiveSortedCompleteEvents)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round) {
        const double loopBeats = 4.0 * static_cast<double>(1 + rng() % 8);
        Pattern pattern;
        const size_t count = rng() % 300;
        for (size_t i = 0; i < count; ++i) {
            // Starts and lengths on a sixteenth grid so that many times coincide.
            const double start = 0.25 * static_cast<double>(rng() % static_cast<unsigned>(loopBeats * 4));
            const double length = 0.25 * static_cast<double>(1 + rng() % 8);
            pattern.notes.push_back(note(start, length, static_cast<int>(rng() % 128), 1 + static_cast<int>(rng() % 127),
                                         static_cast<int>(rng() % 12)));
        }
        const auto snapshot = buildSnapshot(pattern, loopBeats);
        const auto& events = snapshot->events;
        ASSERT_EQ(events.size(), 2 * count);
        for (size_t i = 1; i < events.size(); ++i) {
            ASSERT_LE(events[i - 1].time, events[i].time);
            if (events[i - 1].time == events[i].time) {
                ASSERT_FALSE(events[i - 1].isNoteOn && !events[i].isNoteOn) << "note-on before note-off at " << events[i].time;
            }
        }
        // Each note's on and off appear in the list (as a multiset count). A note's off comes
        // at its end, or earlier at the next later start of its part and pitch (a playback
        // note-off silences every voice of the pitch); notes sharing a start end together.
        const auto& all = snapshot->pattern.notes;
        for (const PatternNote& n : all) {
            ASSERT_LE(n.start + n.length, loopBeats);
            double end = n.start + n.length;
            double nextStart = loopBeats + 1.0;
            for (const PatternNote& o : all) {
                if (o.pitch != n.pitch || partOfChannel(o.channel) != partOfChannel(n.channel))
                    continue;
                if (o.start == n.start)
                    end = std::max(end, o.start + o.length);
                else if (o.start > n.start)
                    nextStart = std::min(nextStart, o.start);
            }
            end = std::min(end, nextStart);
            size_t ons = 0, offs = 0;
            for (const PatternEvent& e : events) {
                if (e.pitch != n.pitch || e.part != partOfChannel(n.channel))
                    continue;
                ons += e.isNoteOn && e.time == n.start && e.velocity == n.velocity;
                offs += !e.isNoteOn && e.time == end && e.velocity == 0;
            }
            ASSERT_GE(ons, 1u);
            ASSERT_GE(offs, 1u);
        }
    }
}

// ---------------------------------------------------------------------------
// Publication and reclamation, with a snapshot type that counts its live objects.

namespace {

std::atomic<int> gLiveSnapshots{0};

struct CountedSnapshot {
    explicit CountedSnapshot(PatternSnapshot s) : snapshot(std::move(s)) { gLiveSnapshots.fetch_add(1); }
    ~CountedSnapshot() { gLiveSnapshots.fetch_sub(1); }
    CountedSnapshot(const CountedSnapshot&) = delete;
    CountedSnapshot& operator=(const CountedSnapshot&) = delete;
    PatternSnapshot snapshot;
};

std::unique_ptr<CountedSnapshot> counted(int id, int notes = 1)
{
    Pattern pattern;
    pattern.tempo = 50.0 + id % 150;
    for (int i = 0; i < notes; ++i)
        pattern.notes.push_back(note(0.25 * i, 0.25, id % 128, 1 + id % 127));
    return std::make_unique<CountedSnapshot>(std::move(*buildSnapshot(pattern, 32.0)));
}

class SnapshotExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { gLiveSnapshots = 0; }
    void TearDown() override { EXPECT_EQ(gLiveSnapshots.load(), 0) << "snapshots leaked or freed twice"; }
};

} // namespace

TEST_F(SnapshotExchangeTest, AnnouncedSnapshotSurvivesItsReplacement)
{
    {
        SnapshotExchangeOf<CountedSnapshot> exchange;
        EXPECT_EQ(exchange.acquire(), nullptr);
        exchange.release();

        exchange.publishSnapshot(counted(1));
        const CountedSnapshot* first = exchange.current();
        ASSERT_NE(first, nullptr);

        const CountedSnapshot* held = nullptr;
        {
            tindra_test::ScopedAllocationCheck noAllocation;
            held = exchange.acquire();
            const auto counts = noAllocation.counts();
            EXPECT_EQ(counts.allocations, 0u);
            EXPECT_EQ(counts.frees, 0u);
        }
        EXPECT_EQ(held, first);

        // Replaced while announced: kept, and still readable.
        exchange.publishSnapshot(counted(2));
        EXPECT_EQ(gLiveSnapshots.load(), 2);
        EXPECT_EQ(exchange.retiredCount(), 1u);
        EXPECT_EQ(held->snapshot.pattern.notes[0].pitch, 1);

        // Still announced at the next publication: still kept; the unannounced one goes.
        exchange.publishSnapshot(counted(3));
        EXPECT_EQ(gLiveSnapshots.load(), 2);
        EXPECT_EQ(exchange.retiredCount(), 1u);

        // The audio thread moves on: the next publication frees it.
        exchange.release();
        EXPECT_EQ(gLiveSnapshots.load(), 2);
        exchange.publishSnapshot(counted(4));
        EXPECT_EQ(gLiveSnapshots.load(), 1);
        EXPECT_EQ(exchange.retiredCount(), 0u);

        // A reader on the newest snapshot keeps only that one alive.
        EXPECT_EQ(exchange.acquire(), exchange.current());
        exchange.publishSnapshot(counted(5));
        EXPECT_EQ(gLiveSnapshots.load(), 2);
        exchange.release();
    }
    // Destruction frees the current and the retired snapshots (checked in TearDown).
}

TEST(SnapshotExchangeOfPatterns, PublishesPatternSnapshots)
{
    SnapshotExchange exchange;
    EXPECT_EQ(exchange.current(), nullptr);
    exchange.publishSnapshot(buildSnapshot(patternOf({note(0.0, 1.0)}), 16.0));
    const PatternSnapshot* snapshot = exchange.acquire();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->events.size(), 2u);
    exchange.release();
}

// One audio-like reader and one publisher at full speed. The reader checks that every
// snapshot it holds is whole; ASan reports a read of a freed snapshot, TSan a race.
TEST_F(SnapshotExchangeTest, ReaderAndPublisherRunConcurrently)
{
    constexpr int kPublications = 3000;
    {
        SnapshotExchangeOf<CountedSnapshot> exchange;
        std::atomic<bool> done{false};
        std::atomic<int> badReads{0};
        std::atomic<long> reads{0};

        std::thread reader([&] {
            while (!done.load(std::memory_order_acquire)) {
                const CountedSnapshot* held = exchange.acquire();
                if (held != nullptr) {
                    const PatternSnapshot& s = held->snapshot;
                    const int pitch = s.pattern.notes.front().pitch;
                    bool whole = s.events.size() == 2 * s.pattern.notes.size();
                    for (const PatternEvent& e : s.events)
                        whole = whole && e.pitch == pitch;
                    if (!whole)
                        badReads.fetch_add(1);
                    reads.fetch_add(1, std::memory_order_relaxed);
                }
                exchange.release();
            }
        });

        size_t mostRetired = 0;
        for (int i = 0; i < kPublications; ++i) {
            exchange.publishSnapshot(counted(i, 1 + i % 40));
            mostRetired = std::max(mostRetired, exchange.retiredCount());
            // Snapshots alive: the current one plus at most the one the reader holds.
            EXPECT_LE(gLiveSnapshots.load(), 2);
        }
        // Let the reader see the final snapshot at least once.
        const long readsBefore = reads.load();
        while (reads.load() < readsBefore + 10)
            std::this_thread::yield();
        done.store(true, std::memory_order_release);
        reader.join();

        EXPECT_EQ(badReads.load(), 0);
        EXPECT_LE(mostRetired, 1u);
    }
}
