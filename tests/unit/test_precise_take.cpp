// The events of a transcribed take: the rules of the live path applied to sung notes and
// hits (live, snapping, registers, triads, drum choice, velocities), in time order.
#include "dsp/LiveNotes.hpp"
#include "pattern/PreciseTake.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace DISTRHO;

namespace {

// The part of an event these tables compare. Times are computed from seconds, so they match within
// 1e-9 beat instead of exactly.
struct Ev {
    int32_t kind, note;
    double beats;
    bool operator==(const Ev& o) const { return kind == o.kind && note == o.note && std::abs(beats - o.beats) < 1e-9; }
};

// Runs the conversion and reduces each event to an Ev. The fields that must equal the settings on
// every event are checked here, so the tables need not repeat them; a mismatch is recorded and the
// list is still returned.
std::vector<Ev> eventsOf(const Transcription& t, const TakeSettings& s)
{
    std::vector<EngineEvent> events;
    preciseTakeEvents(t, s, events);
    std::vector<Ev> out;
    for (const EngineEvent& e : events) {
        EXPECT_EQ(e.part, s.part);
        EXPECT_EQ(e.tempo, s.tempo);
        EXPECT_EQ(e.loopBeats, s.loopBeats);
        out.push_back({e.kind, e.note, e.time});
    }
    return out;
}

} // namespace

TEST(PreciseTake, NotesThroughTheLiveRules)
{
    // At 120 BPM a second is two beats. The third note is sung on from the second without
    // a break; in C major it snaps to the same note.
    Transcription t;
    // Start and end in seconds, then a fractional pitch: the first note, 0.25 to 0.75 s at 57.2,
    // becomes note 57 from beat 0.5 to 1.5.
    t.notes = {{0.25, 0.75, 57.2f, 0.1f}, {0.75, 1.0, 61.1f, 0.1f}, {1.0, 1.5, 60.4f, 0.1f}, {2.0, 2.5, 64.0f, 0.1f}};
    struct Case {
        const char* what;
        int part, key, scale;
        bool live;
        std::vector<Ev> expected;
    };
    // In C major 61.1 snaps to 60 and joins the touching 60.4 into one note from 1.5 to 3. The
    // bass folds into the octave from 24, so 57 gives 24 + 9 = 33. Chord roots fold into 48 to 59,
    // so 64 becomes 52 with 55 and 59 above it. Where one note ends as another begins, the
    // note-off comes first.
    const Case cases[] = {
        {"melody, chromatic", 0, 0, 0, true,
         {{NoteOn, 57, 0.5}, {NoteOff, 57, 1.5}, {NoteOn, 61, 1.5}, {NoteOff, 61, 2.0}, {NoteOn, 60, 2.0}, {NoteOff, 60, 3.0},
          {NoteOn, 64, 4.0}, {NoteOff, 64, 5.0}}},
        {"melody in C major: 61 and 60 are one note", 0, 0, 1, true,
         {{NoteOn, 57, 0.5}, {NoteOff, 57, 1.5}, {NoteOn, 60, 1.5}, {NoteOff, 60, 3.0}, {NoteOn, 64, 4.0}, {NoteOff, 64, 5.0}}},
        {"bass register", 2, 0, 0, true,
         {{NoteOn, 33, 0.5}, {NoteOff, 33, 1.5}, {NoteOn, 25, 1.5}, {NoteOff, 25, 2.0}, {NoteOn, 24, 2.0}, {NoteOff, 24, 3.0},
          {NoteOn, 28, 4.0}, {NoteOff, 28, 5.0}}},
        {"chords in A minor", 1, 9, 2, true,
         {{NoteOn, 57, 0.5}, {NoteOn, 60, 0.5}, {NoteOn, 64, 0.5}, {NoteOff, 57, 1.5}, {NoteOff, 60, 1.5}, {NoteOff, 64, 1.5},
          {NoteOn, 48, 1.5}, {NoteOn, 52, 1.5}, {NoteOn, 55, 1.5}, {NoteOff, 48, 3.0}, {NoteOff, 52, 3.0}, {NoteOff, 55, 3.0},
          {NoteOn, 52, 4.0}, {NoteOn, 55, 4.0}, {NoteOn, 59, 4.0}, {NoteOff, 52, 5.0}, {NoteOff, 55, 5.0}, {NoteOff, 59, 5.0}}},
        {"live off records nothing", 0, 0, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TakeSettings s;
        s.part = c.part;
        s.key = c.key;
        s.scale = c.scale;
        s.live = c.live;
        s.tempo = 120.0;
        // The last note ends at beat 5, well inside this loop.
        s.loopBeats = 8.0;
        EXPECT_EQ(eventsOf(t, s), c.expected);
    }
}

TEST(PreciseTake, HitsThroughTheDrumChoiceAndVelocities)
{
    Transcription t;
    t.hits = {{0.5, 1, 0.2f}, {0.75, 3, 0.02f}, {1.0, 2, 0.1f}};
    struct Case {
        int drum;
        int notes[3];
    };
    // Drum 0 lets the kind of each hit choose its note: 1 gives 36, 3 gives 42 and 2 gives 38. Any
    // other choice puts all three hits on its own note.
    const Case cases[] = {{0, {36, 42, 38}}, {1, {36, 36, 36}}, {5, {39, 39, 39}}, {9, {56, 56, 56}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drum);
        TakeSettings s;
        s.part = 3;
        s.drum = c.drum;
        s.sensitivity = 70.0f;
        // At 60 BPM a beat lasts one second, so event times can be compared directly with hit
        // times.
        s.tempo = 60.0;
        std::vector<EngineEvent> events;
        preciseTakeEvents(t, s, events);
        // The loop indexes three events, so a wrong count has to stop the test first.
        ASSERT_EQ(events.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i].kind, DrumHit);
            EXPECT_EQ(events[i].note, c.notes[i]);
            EXPECT_DOUBLE_EQ(events[i].time, t.hits[i].time);
            // The expected value comes from drumHitVelocity itself: this checks that sensitivity
            // and level reach it, not the curve it applies.
            EXPECT_EQ(events[i].velocity, drumHitVelocity(70.0f, t.hits[i].level));
        }
    }
}
