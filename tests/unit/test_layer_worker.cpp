// The layer worker stepped by hand: takes become layers, timing correction, note closing
// rules, limits, undo and clear, and their status lines.
#include "pattern/LayerWorker.hpp"
#include "pattern/PluginState.hpp"

#include <cstdio>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

class Worker : public ::testing::Test {
protected:
    ParameterStore params;
    EngineEventRing ring{params.atomicValue(kParamRecord), params.reportMask()};
    PatternStore store;
    LayerWorker worker{ring, store, params};

    // As in the plug-in: the state calls stamp requests with this ring's posted count.
    Worker() { store.eventRing = &ring; }

    void post(int32_t kind, int32_t part, int32_t note, int32_t velocity, double time, double loopBeats = 16.0)
    {
        ASSERT_TRUE(ring.postEvent(EngineEvent{kind, part, note, velocity, time, 96.0, loopBeats}));
    }
    // One whole take: start, the given events, stop at the loop end.
    void take(int part, const std::vector<EngineEvent>& events, double loopBeats = 16.0)
    {
        post(RecordStart, part, 0, 0, 0.0, loopBeats);
        for (EngineEvent e : events) {
            e.tempo = 96.0;
            e.loopBeats = loopBeats;
            ASSERT_TRUE(ring.postEvent(e));
        }
        post(RecordStop, part, 0, 0, loopBeats, loopBeats);
        worker.pollOnce();
    }
    const std::vector<PatternNote>& notes()
    {
        const PatternSnapshot* s = store.snapshots.current();
        static const std::vector<PatternNote> none;
        return s != nullptr ? s->pattern.notes : none;
    }
    std::string patternText() { return getPluginState(store, params, "pattern"); }
    std::string status() { return store.statusText; }
    void command(const char* key)
    {
        setPluginState(store, params, key, "1");
    }
};

EngineEvent ev(int32_t kind, int32_t note, int32_t velocity, double time, int32_t part = 0)
{
    return EngineEvent{kind, part, note, velocity, time, 96.0, 16.0};
}

} // namespace

TEST_F(Worker, TimingCorrectionMovesStartsTowardTheSixteenth)
{
    struct Case { float quantize; double start; double expected; };
    const Case cases[] = {
        {0.0f, 1.13, 1.13},   {100.0f, 1.13, 1.25},  {100.0f, 1.12, 1.0},
        {100.0f, 15.99, 16.0 - 1.0 / 960.0},          {50.0f, 1.13, 1.19},
        {100.0f, 0.1, 0.0},   {100.0f, 2.375, 2.5},  // halves away from zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quantize << "% from " << c.start);
        params.exchange(kParamQuantize, c.quantize);
        take(0, {ev(NoteOn, 60, 90, c.start), ev(NoteOff, 60, 0, std::min(c.start + 0.005, 16.0))});
        ASSERT_EQ(notes().size(), 1u);
        EXPECT_NEAR(notes()[0].start, c.expected, 1e-12);
        EXPECT_EQ(status(), "Capa guardada. Elige otra parte para continuar.");
    }
}

TEST_F(Worker, NoteClosingRules)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {
                ev(NoteOn, 60, 100, 1.0), ev(NoteOn, 60, 80, 2.0),  // reopening closes the open note first
                ev(NoteOff, 60, 0, 3.0),
                ev(NoteOn, 62, 90, 4.0), ev(NoteOff, 62, 0, 4.0),   // shorter than a tick
                ev(NoteOff, 64, 0, 5.0),                            // never opened: ignored
                ev(NoteOn, 128, 90, 5.0),                           // out of range: ignored
                ev(NoteOn, 65, 70, 15.0),                           // still held at the loop end
                ev(NoteOn, 67, 60, 16.5),                           // at or after the loop end
            });
    struct Expect { double start, length; int pitch, velocity; };
    const Expect expected[] = {
        {1.0, 1.0, 60, 100}, {2.0, 1.0, 60, 80}, {4.0, 1.0 / 960.0, 62, 90},
        {15.0, 1.0, 65, 70}, {16.0 - 1.0 / 960.0, 1.0 / 960.0, 67, 60},
    };
    ASSERT_EQ(notes().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(notes()[i].start, expected[i].start, 1e-12);
        EXPECT_NEAR(notes()[i].length, expected[i].length, 1e-12);
        EXPECT_EQ(notes()[i].pitch, expected[i].pitch);
        EXPECT_EQ(notes()[i].velocity, expected[i].velocity);
        EXPECT_EQ(notes()[i].channel, 0);
        EXPECT_EQ(notes()[i].index, i);
        EXPECT_EQ(notes()[i].group, 0u);
    }
}

// A note-on that continues its note (a legato change the fast tracker withdrew): the latest
// note of its pitch goes on from its own start and velocity when it ended right there;
// otherwise (a gap, another pitch in between only, no such note) a note starts as usual.
TEST_F(Worker, AContinuedNoteGoesOnWhereItEnded)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {
                ev(NoteOn, 60, 100, 1.0), ev(NoteOff, 60, 0, 2.0),
                ev(NoteOn, 62, 90, 2.0), ev(NoteOff, 62, kOffDropsNote, 2.0),  // the change, withdrawn
                ev(NoteOn, 60, 70 | kOnContinuesNote, 2.0), ev(NoteOff, 60, 0, 3.0),
                ev(NoteOn, 64, 80, 4.0), ev(NoteOff, 64, 0, 5.0),
                ev(NoteOn, 64, 50 | kOnContinuesNote, 5.5), ev(NoteOff, 64, 0, 6.0), // a gap: a new note
                ev(NoteOn, 65, 40 | kOnContinuesNote, 7.0), ev(NoteOff, 65, 0, 8.0), // none before: a new note
            });
    struct Expect { double start, length; int pitch, velocity; };
    const Expect expected[] = {{1.0, 2.0, 60, 100}, {4.0, 1.0, 64, 80}, {5.5, 0.5, 64, 50}, {7.0, 1.0, 65, 40}};
    ASSERT_EQ(notes().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(notes()[i].start, expected[i].start, 1e-12);
        EXPECT_NEAR(notes()[i].length, expected[i].length, 1e-12);
        EXPECT_EQ(notes()[i].pitch, expected[i].pitch);
        EXPECT_EQ(notes()[i].velocity, expected[i].velocity);
    }
}

TEST_F(Worker, DrumTakesAddAndRecorrectOtherPartsReplace)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 57, 90, 0.0), ev(NoteOff, 57, 0, 1.0)});
    take(3, {ev(DrumHit, 36, 100, 1.1, 3), ev(DrumHit, 42, 90, 15.9, 3), ev(DrumHit, 38, 90, 10.0, 3)});
    ASSERT_EQ(notes().size(), 4u);
    EXPECT_NEAR(notes()[1].start, 1.1, 1e-12);
    EXPECT_NEAR(notes()[1].length, 0.2, 1e-12);
    EXPECT_NEAR(notes()[2].length, 0.1, 1e-12) << "a hit 0.1 beat before the end";
    EXPECT_EQ(notes()[1].channel, 9);

    // A second drum take keeps the hits and corrects them all.
    params.exchange(kParamQuantize, 50.0f);
    take(3, {ev(DrumHit, 39, 80, 4.2, 3)});
    ASSERT_EQ(notes().size(), 5u);
    EXPECT_EQ(notes()[0].pitch, 57) << "melody untouched";
    EXPECT_NEAR(notes()[0].start, 0.0, 1e-12);
    EXPECT_NEAR(notes()[1].start, 1.05, 1e-12);
    EXPECT_NEAR(notes()[2].start, 15.95, 1e-12);
    EXPECT_NEAR(notes()[2].length, 0.05, 1e-12) << "moved later, then cut at the loop end";
    EXPECT_NEAR(notes()[3].start, 10.0, 1e-12);
    EXPECT_NEAR(notes()[4].start, 4.225, 1e-12);

    // A melody take that records nothing still removes the earlier melody and commits.
    take(0, {});
    ASSERT_EQ(notes().size(), 4u);
    for (const PatternNote& n : notes())
        EXPECT_EQ(n.channel, 9);
    EXPECT_EQ(status(), "Capa guardada. Elige otra parte para continuar.");
}

TEST_F(Worker, RecordingStatusAndStopWithoutStart)
{
    post(RecordStart, 1, 0, 0, 0.0);
    worker.pollOnce();
    EXPECT_EQ(status(), "Grabando: bateria suma golpes; las otras partes reemplazan su capa.");
    post(RecordStop, 1, 0, 0, 16.0);
    worker.pollOnce();
    ASSERT_NE(store.snapshots.current(), nullptr);
    EXPECT_EQ(patternText(), "16.000000\n96 4 4 0\n");
    // A stop without a start commits the last working notes unchanged.
    take(1, {ev(NoteOn, 50, 90, 0.0, 1), ev(NoteOff, 50, 0, 2.0, 1)});
    const std::string before = patternText();
    post(RecordStop, 1, 0, 0, 16.0);
    worker.pollOnce();
    EXPECT_EQ(patternText(), before);
}

TEST_F(Worker, NoteCapOfATake)
{
    post(RecordStart, 3, 0, 0, 0.0);
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 1000; ++i)
            post(DrumHit, 3, 36, 100, (batch * 1000 + i) * 0.005);
        worker.pollOnce();
    }
    post(RecordStop, 3, 0, 0, 16.0);
    worker.pollOnce();
    EXPECT_EQ(notes().size(), 2048u);
    EXPECT_EQ(status(), "Capa guardada. Elige otra parte para continuar.");
}

TEST_F(Worker, OverflowedTakeIsCommittedWithAWarning)
{
    params.exchange(kParamRecord, 1.0f);
    ring.clearOverflowed();
    post(RecordStart, 3, 0, 0, 0.0);
    for (uint32_t i = 1; i < kEventRingSize - 1; ++i)
        post(DrumHit, 3, 38, 90, i * 0.003);
    EXPECT_FALSE(ring.postEvent(EngineEvent{DrumHit, 3, 38, 90, 15.0, 96.0, 16.0}));
    EXPECT_EQ(params.get(kParamRecord), 0.0f);
    // The stop takes the slot kept for it: the worker need not drain first. It carries the
    // overflow of its take, as the audio cycle posts it.
    EXPECT_TRUE(ring.postEvent(EngineEvent{RecordStop, 3, kStopOverflowed, 0, 15.0, 96.0, 16.0}));
    worker.pollOnce();
    EXPECT_EQ(notes().size(), 2048u);
    EXPECT_EQ(status(), "Capacidad de grabacion superada; revisa la capa.");
}

TEST_F(Worker, UndoTogglesAndClearCanBeUndone)
{
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(store.snapshots.current(), nullptr) << "nothing saved: nothing happens";
    EXPECT_EQ(status(), "Activa monitorizacion de entrada en la pista del microfono. Volumen de escucha moderado.");

    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 60, 90, 0.0), ev(NoteOff, 60, 0, 1.0)});
    const std::string melody = patternText();
    take(2, {ev(NoteOn, 36, 90, 2.0, 2), ev(NoteOff, 36, 0, 3.0, 2)});
    const std::string both = patternText();

    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), melody);
    EXPECT_EQ(status(), "Ultimo cambio deshecho.");
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), both) << "a second undo restores the state before the first";

    params.exchange(kParamPart, 2.0f);
    command("clear");
    worker.pollOnce();
    EXPECT_EQ(patternText(), melody);
    EXPECT_EQ(status(), "Capa borrada. Puedes deshacer.");
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), both);

    // Undo then clear within one poll, in that order: undo brings back the melody-only
    // pattern, then the melody is cleared.
    params.exchange(kParamPart, 0.0f);
    command("undo");
    command("clear");
    worker.pollOnce();
    EXPECT_EQ(patternText(), "16.000000\n96 4 4 0\n");
    EXPECT_EQ(status(), "Capa borrada. Puedes deshacer.");

    // Undo pressed twice while the worker is busy is one undo, also when events that are no
    // take boundary (the host clock's news) were posted between the presses.
    command("undo"); // back to the melody
    worker.pollOnce();
    ASSERT_EQ(patternText(), melody);
    command("undo");
    post(SyncStatus, 0, kSyncFollowing, 0, 120.0);
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), "16.000000\n96 4 4 0\n") << "one undo: the clear is undone once";
}

TEST_F(Worker, UndoBeforeAnySnapshotRestoresAnEmptyLoopOfTheBars)
{
    params.exchange(kParamBars, 2.0f);
    take(0, {ev(NoteOn, 60, 90, 0.0, 0), ev(NoteOff, 60, 0, 1.0, 0)}, 8.0);
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), "8.000000\n100 4 4 0\n");
}

TEST_F(Worker, FailedCommitKeepsEverything)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 60, 90, 12.0), ev(NoteOff, 60, 0, 13.0)});
    const std::string before = patternText();
    // A take over a loop the pattern cannot hold (only a corrupt event carries one).
    take(1, {ev(NoteOn, 50, 90, 1.0, 1), ev(NoteOff, 50, 0, 2.0, 1)}, 64.0);
    EXPECT_EQ(status(), "Patron fuera de limites.");
    EXPECT_EQ(patternText(), before);
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), "16.000000\n100 4 4 0\n") << "the undo slot still holds the state before the first take";
}

// After the loop was shortened, a take lands: notes of the longer loop that start at or
// after the new end are left out (drum hits included, instead of piling up on the last
// tick), the rest are clipped to the loop, and one undo brings the longer pattern back.
TEST_F(Worker, ShorterLoopTakeLeavesOutLaterNotesAndUndoBringsThemBack)
{
    struct Case { int part; std::vector<EngineEvent> events; size_t newNotes; };
    const Case cases[] = {
        {2, {ev(NoteOn, 31, 90, 1.0, 2), ev(NoteOff, 31, 0, 2.0, 2)}, 1},
        {3, {ev(DrumHit, 38, 90, 1.0, 3)}, 1},
        {0, {}, 0}, // an empty melody take still replaces the melody and lands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "part " << c.part);
        params.exchange(kParamQuantize, 100.0f);
        setPluginState(store, params, "pattern",
                       "32.000000\n96 4 4 4\n"
                       "2 1 60 90 0 0 0\n"    // melody inside the new loop: kept
                       "6 4 62 90 0 0 0\n"    // melody across the new end: clipped to 2 beats
                       "20 2 64 90 0 0 0\n"   // melody after the new end: left out
                       "24 0.2 36 100 9 0 0\n"); // a kick after the new end: left out
        const std::string longer = patternText();
        take(c.part, c.events, 8.0);
        EXPECT_EQ(status(), "Capa guardada. Las notas fuera del bucle mas corto se han quitado; DESHACER las recupera.");
        const PatternSnapshot* s = store.snapshots.current();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->loopBeats, 8.0);
        size_t kept = 0;
        for (const PatternNote& n : s->pattern.notes) {
            EXPECT_LT(n.start, 8.0);
            EXPECT_LE(n.start + n.length, 8.0);
            if (partOfChannel(n.channel) != c.part)
                ++kept;
        }
        EXPECT_EQ(kept, c.part == 0 ? 0u : 2u) << "melody at 2 and 6 kept unless the take replaced the melody";
        EXPECT_EQ(s->pattern.notes.size(), kept + c.newNotes);
        command("undo");
        worker.pollOnce();
        EXPECT_EQ(patternText(), longer) << "one undo brings back the longer pattern whole";
    }
}

// Undo, clear and a restored pattern end a running take and discard it, whichever the
// worker handles first within one poll: the take's RecordStop (posted after the request)
// or the command. A take that ended before the request commits, and the command then
// applies to it.
TEST_F(Worker, CommandsDuringATakeDiscardItInEitherOrder)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.0)});
    const std::string melody = patternText();
    take(2, {ev(NoteOn, 36, 90, 1.0, 2), ev(NoteOff, 36, 0, 2.0, 2)});
    const std::string both = patternText();

    struct Case { const char* command; bool stopBeforeRequest; std::string expected; const char* status; };
    const Case cases[] = {
        // The request comes while the take runs; its RecordStop is posted afterwards.
        {"undo", false, melody, "Ultimo cambio deshecho."},
        {"clear", false, "16.000000\n96 4 4 1\n1 1 36 90 2 0 0\n", "Capa borrada. Puedes deshacer."},
        // The take had already ended (its RecordStop posted) when the request came: the
        // take lands, then undo takes it back.
        {"undo", true, both, "Ultimo cambio deshecho."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << (c.stopBeforeRequest ? " after the stop" : " during the take"));
        setPluginState(store, params, "pattern", both.c_str());
        worker.pollOnce();
        params.exchange(kParamPart, 0.0f);
        post(RecordStart, 0, 0, 0, 0.0);
        post(NoteOn, 0, 64, 90, 0.5);
        worker.pollOnce(); // the take runs
        if (c.stopBeforeRequest)
            post(RecordStop, 0, 0, 0, 16.0);
        command(c.command);
        if (!c.stopBeforeRequest)
            post(RecordStop, 0, 0, 0, 3.0); // the audio thread ends the take: record went off
        worker.pollOnce(); // RecordStop first, then the command, in one poll
        EXPECT_EQ(patternText(), c.expected);
        EXPECT_EQ(status(), c.status);
    }

    // A restored pattern is not a command of the worker: the dropped take says so.
    setPluginState(store, params, "pattern", melody.c_str());
    worker.pollOnce();
    post(RecordStart, 0, 0, 0, 0.0);
    post(NoteOn, 0, 64, 90, 0.5);
    worker.pollOnce();
    setPluginState(store, params, "pattern", both.c_str());
    post(RecordStop, 0, 0, 0, 3.0);
    worker.pollOnce();
    EXPECT_EQ(patternText(), both);
    EXPECT_EQ(status(), "Toma descartada.");

    // A request with no take running touches no later take.
    command("undo");
    worker.pollOnce();
    take(1, {ev(NoteOn, 50, 90, 1.0, 1), ev(NoteOff, 50, 0, 2.0, 1)});
    EXPECT_EQ(status(), "Capa guardada. Elige otra parte para continuar.");
}

// A RecordStop without its RecordStart commits nothing: the pattern, the undo slot and
// the status stay as they were.
TEST_F(Worker, RecordStopWithoutItsStartCommitsNothing)
{
    params.exchange(kParamQuantize, 0.0f);
    post(RecordStop, 0, 0, 0, 16.0);
    worker.pollOnce();
    EXPECT_EQ(store.snapshots.current(), nullptr);
    EXPECT_FALSE(store.undoAvailable);

    take(0, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.0)});
    const std::string melody = patternText();
    store.statusText = "otro";
    post(RecordStop, 0, 0, 0, 16.0);
    worker.pollOnce();
    EXPECT_EQ(patternText(), melody);
    EXPECT_EQ(status(), "otro");
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), "16.000000\n100 4 4 0\n") << "the undo slot still holds the state before the take";
}

// A melody note re-sung within a few milliseconds: the earlier note ends where the later
// starts; notes that timing correction puts on one start become one note.
TEST_F(Worker, SamePitchNotesNeverOverlapAfterTheCommit)
{
    struct Case { float quantize; std::vector<EngineEvent> events; std::string expected; };
    const Case cases[] = {
        // Note-off of the first note after the second's (earlier, compensated) note-on.
        {0.0f, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.05), ev(NoteOn, 60, 80, 2.0), ev(NoteOff, 60, 0, 3.0)},
         "16.000000\n96 4 4 2\n1 1 60 90 0 0 0\n2 1 60 80 0 1 0\n"},
        // Timing correction moves both starts onto beat 2: one note, the longer and louder.
        {100.0f, {ev(NoteOn, 60, 70, 1.9), ev(NoteOff, 60, 0, 2.05), ev(NoteOn, 60, 90, 2.05), ev(NoteOff, 60, 0, 3.0)},
         "16.000000\n96 4 4 1\n2 0.95 60 90 0 0 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quantize " << c.quantize);
        params.exchange(kParamQuantize, c.quantize);
        take(0, c.events);
        EXPECT_EQ(patternText(), c.expected);
    }
}

// Commands and take boundaries take effect in the order they happened, whichever order
// the worker finds them in within one poll: a command made before a take started applies
// before it (the take lands on the changed pattern); one made after the take's stop
// applies after its commit.
TEST_F(Worker, CommandsAndTakeStartsInTheOrderTheyHappened)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.0)});
    take(2, {ev(NoteOn, 36, 90, 1.0, 2), ev(NoteOff, 36, 0, 2.0, 2)});
    const std::string both = patternText();

    struct Case { const char* what; const char* command; bool commandFirst; std::string expected; const char* status; };
    const Case cases[] = {
        // Clear of the melody, then a chord take starts: the take keeps the clear.
        {"clear, then a take", "clear", true, "16.000000\n96 4 4 2\n1 1 38 90 2 0 0\n1 1 52 90 1 1 0\n",
         "Capa guardada. Elige otra parte para continuar."},
        // Undo (of the second bass take), then a chord take: the first bass comes back.
        {"undo, then a take", "undo", true, "16.000000\n96 4 4 3\n1 1 36 90 2 0 0\n1 1 60 90 0 1 0\n1 1 52 90 1 2 0\n",
         "Capa guardada. Elige otra parte para continuar."},
        // The chord take ends, then the clear comes: the take lands and the melody goes.
        {"a take, then clear", "clear", false, "16.000000\n96 4 4 2\n1 1 38 90 2 0 0\n1 1 52 90 1 1 0\n",
         "Capa borrada. Puedes deshacer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setPluginState(store, params, "pattern", both.c_str());
        worker.pollOnce();
        take(0, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.0)}); // an undo step to take back
        take(2, {ev(NoteOn, 38, 90, 1.0, 2), ev(NoteOff, 38, 0, 2.0, 2)});
        params.exchange(kParamPart, 0.0f);
        if (c.commandFirst)
            command(c.command);
        post(RecordStart, 1, 0, 0, 0.0);
        post(NoteOn, 1, 52, 90, 1.0);
        post(NoteOff, 1, 52, 0, 2.0);
        post(RecordStop, 1, 0, 0, 16.0);
        if (!c.commandFirst)
            command(c.command);
        worker.pollOnce(); // everything in one poll
        EXPECT_EQ(patternText(), c.expected);
        EXPECT_EQ(status(), c.status);
    }
}

// A pattern restored after a take's stop was posted, but before the worker handled it,
// stands: the take is dropped, the loop length is the restored one, the undo slot is
// untouched.
TEST_F(Worker, ARestoreAfterATakeEndedDropsTheTake)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.0)});
    const std::string restored = "8.000000\n96 4 4 1\n1 1 40 90 2 0 0\n";
    post(RecordStart, 0, 0, 0, 0.0);
    post(NoteOn, 0, 64, 90, 0.5);
    worker.pollOnce(); // the take runs
    post(NoteOff, 0, 64, 0, 3.0);
    post(RecordStop, 0, 0, 0, 16.0); // the loop end: the take is over
    setPluginState(store, params, "pattern", restored.c_str());
    EXPECT_EQ(patternText(), restored) << "a restore publishes at once";
    worker.pollOnce();
    EXPECT_EQ(patternText(), restored);
    EXPECT_EQ(status(), "Toma descartada.");
    command("undo");
    worker.pollOnce();
    EXPECT_EQ(patternText(), "16.000000\n100 4 4 0\n") << "the undo slot holds the state before the melody take";

    // A take that starts after the restore lands on the restored pattern.
    setPluginState(store, params, "pattern", restored.c_str());
    take(0, {ev(NoteOn, 62, 90, 1.0), ev(NoteOff, 62, 0, 2.0)}, 8.0);
    EXPECT_EQ(patternText(), "8.000000\n96 4 4 2\n1 1 40 90 2 0 0\n1 1 62 90 0 1 0\n");
    EXPECT_EQ(status(), "Capa guardada. Elige otra parte para continuar.");
}

TEST_F(Worker, ARestoreDropsAWaitingUndoOrClearButNotAnExport)
{
    params.exchange(kParamQuantize, 0.0f);
    take(0, {ev(NoteOn, 60, 90, 1.0), ev(NoteOff, 60, 0, 2.0)});
    const std::string restored = "8.000000\n96 4 4 1\n1 1 40 90 2 0 0\n";
    for (const char* key : {"undo", "clear"}) {
        SCOPED_TRACE(key);
        command(key); // waits for the worker
        setPluginState(store, params, "pattern", restored.c_str());
        worker.pollOnce();
        EXPECT_EQ(patternText(), restored) << "the waiting command concerned the pattern the restore replaced";
    }
    // An export asked for before a restore still writes its file.
    const std::string path = ::testing::TempDir() + "tindra_restore_export.mid";
    std::remove(path.c_str());
    setPluginState(store, params, "export_midi", path.c_str());
    command("clear");
    setPluginState(store, params, "pattern", restored.c_str());
    worker.pollOnce();
    EXPECT_EQ(patternText(), restored);
    EXPECT_EQ(status(), "Exportacion completada. Importa el archivo en el DAW.");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr)
        std::fclose(file);
    std::remove(path.c_str());
}

// `precise` and `fast` each say in the status line when they change, whoever changed them
// (host, automation or editor all go through the store): on, nothing while they stay, off.
// The worker first sees each at its default, so a project restored with one on says so
// once, at the first poll.
TEST(WorkerToggles, PreciseAndFastSayWhenTheyChange)
{
    struct Case { const char* what; uint32_t param; const char* on; const char* off; };
    const Case cases[] = {
        {"precise", kParamPrecise, kStatusPreciseOn, kStatusPreciseOff},
        {"fast", kParamFast, "Respuesta rapida activada: melodia, acordes y bajo responden al instante.",
         "Respuesta rapida desactivada."},
    };
    for (const Case& c : cases) {
        for (const bool restoredOn : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (restoredOn ? ", restored on" : ", switched"));
            ParameterStore params;
            EngineEventRing ring{params.atomicValue(kParamRecord), params.reportMask()};
            PatternStore store;
            LayerWorker worker{ring, store, params};
            store.statusText = "otro";
            if (restoredOn)
                applyParameterChange(params, c.param, 1.0f);
            worker.pollOnce();
            EXPECT_EQ(store.statusText, restoredOn ? c.on : "otro") << "at the first poll";
            applyParameterChange(params, c.param, 1.0f);
            worker.pollOnce();
            EXPECT_EQ(store.statusText, c.on);
            store.statusText = "otro";
            applyParameterChange(params, c.param, 1.0f);
            worker.pollOnce();
            EXPECT_EQ(store.statusText, "otro") << "said again while it stayed on";
            applyParameterChange(params, c.param, 0.0f);
            worker.pollOnce();
            EXPECT_EQ(store.statusText, c.off);
            store.statusText = "otro";
            worker.pollOnce();
            EXPECT_EQ(store.statusText, "otro") << "said again while it stayed off";
        }
    }
}
