// The named states: "pattern" save and restore, the "info" line, the commands, bad input.
#include "Requirements.hpp"
#include "pattern/LayerWorker.hpp"
#include "pattern/NotesText.hpp"
#include "pattern/PluginState.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <random>
#include <string>

using namespace DISTRHO;

namespace {

// Each TEST_F gets a new fixture object, so it starts with default parameters and no pattern. get
// and set go through the same key-and-text functions the tests call directly on other stores.
class State : public ::testing::Test {
protected:
    ParameterStore params;
    PatternStore store;

    std::string get(const char* key) { return getPluginState(store, params, key); }
    void set(const char* key, const char* value) { setPluginState(store, params, key, value); }
};

// The loop length in beats comes first, then a line with tempo, the two time signature numbers and
// the note count, then one line per note opening with start, length, pitch and velocity. It is
// already spelled as the writer spells it, so saved text can be compared with it as a string.
const char* kTwoNotes = "16.000000\n96 4 4 2\n0 0.5 60 90 0 0 0\n1.25 0.2 36 100 9 1 0\n";

} // namespace

TEST_F(State, PatternRoundTripAndEmptyBeforeAnyPattern)
{
    EXPECT_EQ(get("pattern"), "");
    EXPECT_EQ(get("notes"), "");
    set("pattern", kTwoNotes);
    EXPECT_EQ(get("pattern"), kTwoNotes);
    // The loop line "16.000000" and its line feed take 10 characters; "notes" is the same text
    // without them.
    EXPECT_EQ(get("notes"), std::string(kTwoNotes).substr(10));
    // A pattern exists by now, so these keys are empty in their own right. "info_" shows that a
    // key must match whole, not just begin like "info".
    for (const char* key : {"info_", "export_midi", "export_wav", "clear", "undo", "unknown"})
        EXPECT_EQ(get(key), "") << key;
}

// A loop line with more than six decimals is read at the six the plug-in writes, so what
// is accepted is exactly what its saved text restores, and a note at the loop end it names
// is refused at once instead of making the saved project unreadable.
TEST_F(State, LoopLineIsReadAtTheSixDecimalsItIsWrittenWith)
{
    set("pattern", "16.00000022\n96 4 4 1\n15.5 1 60 90 0 0 0\n");
    const std::string saved = get("pattern");
    // The note asks for 1 beat from 15.5, past the end at 16, so it is cut to the 0.5 that fits.
    EXPECT_EQ(saved, "16.000000\n96 4 4 1\n15.5 0.5 60 90 0 0 0\n");
    PatternStore again;
    ParameterStore againParams;
    setPluginState(again, againParams, "pattern", saved.c_str());
    EXPECT_EQ(getPluginState(again, againParams, "pattern"), saved);

    set("pattern", "16.00000022\n96 4 4 1\n16 1 60 90 0 0 0\n");
    // Read as 16.000000, the loop ends exactly at the note's start, and a start must lie before
    // the end.
    EXPECT_EQ(store.statusText, "Nota invalida.");
    EXPECT_EQ(get("pattern"), saved) << "the refused text changed nothing";
}

// A start so close to the loop end that 12 digits would round it onto the end is saved
// with the digits that keep it inside the loop: the saved project loads again, whole.
TEST_F(State, StartJustBeforeTheLoopEndSurvivesItsOwnSavedText)
{
    set("pattern", "32.000000\n200 1 1 2\n0 1 60 90 0 0 0\n31.9999999999888889 7 5 1 1 1 0\n");
    // At 12 significant digits 31.9999999999888889 rounds to 32, which is the loop end and would
    // be refused on loading.
    const std::string saved = get("pattern");
    ASSERT_NE(saved, "") << store.statusText;
    PatternStore again;
    ParameterStore againParams;
    setPluginState(again, againParams, "pattern", saved.c_str());
    // A successful load leaves the status alone, so it still equals that of a newly made store.
    EXPECT_EQ(again.statusText, PatternStore().statusText) << "the load was not refused";
    EXPECT_EQ(getPluginState(again, againParams, "pattern"), saved);
    EXPECT_EQ(get("notes"), saved.substr(saved.find('\n') + 1));
    EXPECT_NE(saved.find("\n0 1 60 90 0 0 0\n"), std::string::npos) << "other starts keep 12 digits";
}

// A note held to the loop end ends there at any start: written at 12 digits, start and
// length may add up to a hair past the end, and the loaded note would be cut to a length
// whose text differs. Every such pattern must be a fixed point of save and load.
TEST_F(State, NotesEndingAtTheLoopEndComeBackFromTheirOwnText)
{
    // The fixed seed gives the same 400 patterns on each run, so a failing round can be repeated.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 400; ++round) {
        // Loops run from 4 to 32 beats in steps of 4.
        const double loop = 4.0 * static_cast<double>(1 + rng() % 8);
        Pattern pattern;
        for (int i = 0; i < 8; ++i) {
            const double start = std::uniform_real_distribution<double>(0.0, loop)(rng);
            // The pitches 60 to 67 are all different, so notes that overlap up to the loop end
            // never share a pitch.
            pattern.notes.push_back(PatternNote{start, loop - start, 60 + i, 90, 0, 0, 0});
        }
        // The snapshot is built directly, not restored from text, so the first save starts from
        // full double precision.
        auto snapshot = buildSnapshot(pattern, loop);
        const std::string saved = writePatternText(*snapshot);
        PatternStore again;
        ParameterStore againParams;
        setPluginState(again, againParams, "pattern", saved.c_str());
        ASSERT_EQ(again.statusText, PatternStore().statusText) << saved;
        ASSERT_EQ(getPluginState(again, againParams, "pattern"), saved) << "round " << round;
        const PatternSnapshot* back = again.snapshots.current();
        // The loop below reads through this pointer, so a missing snapshot has to end the test
        // here.
        ASSERT_NE(back, nullptr);
        for (size_t i = 0; i < back->pattern.notes.size(); ++i) {
            const PatternNote& note = back->pattern.notes[i];
            // No tolerance here: a sum even one rounding step past the end fails. The next check
            // limits how much may be trimmed to get there.
            EXPECT_LE(note.start + note.length, loop) << saved;
            EXPECT_NEAR(note.start + note.length, loop, 1e-9) << "the note still ends at the loop end";
        }
    }
}

TEST_F(State, RestoringSetsBarsAndReportsIt)
{
    set("pattern", "32.000000\n100 4 4 0\n");
    // 32 beats at 4 beats a bar make 8 bars, whatever the time signature line says.
    EXPECT_EQ(params.get(kParamBars), 8.0f);
    // Taking the mask also clears it, so the next call tells only of changes made since.
    EXPECT_EQ(params.takeReportMask(), 1u << kParamBars);
    set("pattern", "32.000000\n120 3 4 0\n"); // same length: nothing to report
    EXPECT_EQ(params.takeReportMask(), 0u);
    // The two restored texts carried tempos of 100 and 120; the parameter keeps its default.
    EXPECT_EQ(params.get(kParamTempo), 96.0f) << "tempo is not restored into the parameter";
}

// A refused restore must leave the pattern, the undo slot, the bars and the report mask as they
// were. The cases share one store without a reset, so a leak from one would also upset those after
// it.
TEST_F(State, BadStoredPatternsChangeNothingAndSayWhy)
{
    set("pattern", kTwoNotes);
    setPluginState(store, params, "undo", "1");
    store.undoSlot.pattern.tempo = 123.0; // a marker to see the undo slot untouched
    // Drops whatever the setup reported, so that a bit seen in the loop can only come from a
    // refused text.
    params.takeReportMask();
    struct Case { std::string text; const char* message; };
    const std::string big(2000001, '1');
    // The count of 2100 agrees with the lines that follow, so the text is well formed and is
    // refused only for its number of notes.
    std::string manyNotes = "16.000000\n96 4 4 2100\n";
    for (int i = 0; i < 2100; ++i)
        manyNotes += "0 0.5 60 90 0 0 0\n";
    // The message tells which check refused the text. A count of 3 with two notes present fails as
    // a note line, while "nan" is read as a number and fails the limits; "abc" and the overflowing
    // "1e999" already fail as a loop line.
    const Case cases[] = {
        {"16.000000 no line feed", "Estado incompleto."},
        {"16.000000\n", "Estado MIDI no valido."},
        {"16.000000\n96 4 3 0\n", "Estado MIDI no valido."},
        {"16.000000\n20 4 4 0\n", "Estado MIDI no valido."},
        {"16.000000\n96 4 4 3\n0 1 60 90 0 0 0\n1 1 60 90 0 0 0\n", "Nota de estado no valida."},
        {"16.000000\n96 4 4 1\n0 1 60 90 16 0 0\n", "Nota de estado no valida."},
        {"16.000000\n96 4 4 1\n0 1 60 90 0 0 2\n", "Nota de estado no valida."},
        {"16.000000\n" + big, "Estado demasiado grande."},
        {manyNotes, "Patron fuera de limites."},
        {"3.000000\n96 4 4 0\n", "Patron fuera de limites."},
        {"nan\n96 4 4 0\n", "Patron fuera de limites."},
        {"16.000000\n96 4 4 1\n16 1 60 90 0 0 0\n", "Nota invalida."},
        {"abc\n96 4 4 0\n", "Longitud de bucle no valida."},
        {"1e999\n96 4 4 0\n", "Longitud de bucle no valida."},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because one of the texts is over two million long.
        SCOPED_TRACE(c.text.substr(0, 40));
        // Neighbouring cases expect the same message; without this reset, one that set no status
        // would pass on the line left by the case before.
        store.statusText = "before";
        set("pattern", c.text.c_str());
        EXPECT_EQ(store.statusText, c.message);
        EXPECT_EQ(get("pattern"), kTwoNotes);
        EXPECT_EQ(store.undoSlot.pattern.tempo, 123.0);
        EXPECT_EQ(params.get(kParamBars), 4.0f);
        EXPECT_EQ(params.takeReportMask(), 0u);
    }
}

TEST_F(State, CommandsStopPlaybackAndEmptyValuesDoNothing)
{
    struct Case { const char* key; const char* value; bool stops; };
    const Case cases[] = {
        {"undo", "1", true}, {"clear", "1", true}, {"undo", "", false}, {"clear", "", false},
        {"export_midi", "", false}, {"pattern", "", false}, {"export_wav", "/tmp/x.wav", false},
        {"info", "1 2 3", false}, {"other", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // New stores for each case, so neither a queued request nor a report bit carries over.
        ParameterStore p;
        PatternStore s;
        // exchange sets a value without marking it for report; the cases that stop nothing rely on
        // that when they expect a mask of 0.
        p.exchange(kParamPlay, 1.0f);
        p.exchange(kParamRecord, 1.0f);
        p.exchange(kParamPart, 2.0f);
        setPluginState(s, p, c.key, c.value);
        EXPECT_EQ(p.get(kParamPlay), c.stops ? 0.0f : 1.0f);
        EXPECT_EQ(p.get(kParamRecord), c.stops ? 0.0f : 1.0f);
        EXPECT_EQ(p.takeReportMask(), c.stops ? (1u << kParamPlay | 1u << kParamRecord) : 0u);
        EXPECT_EQ(s.mailbox.pending(CommandRequest::Undo), std::string(c.key) == "undo" && c.stops);
        EXPECT_EQ(s.mailbox.pending(CommandRequest::Clear), std::string(c.key) == "clear" && c.stops);
        // The pointer is null unless a clear was queued. The request keeps the part selected when
        // it was made, here 2.
        if (const CommandRequest* clear = s.mailbox.latest(CommandRequest::Clear)) {
            EXPECT_EQ(clear->clearPart, 2);
        }
    }
    // Two different exports both wait, in order; the same export made again right after
    // is one request.
    set("export_wav", "/a/b.wav");
    set("export_midi", "/a/c.mid");
    set("export_midi", "/a/c.mid");
    // Three calls leave two requests. This must hold before the entries are indexed below.
    ASSERT_EQ(store.mailbox.requests.size(), 2u);
    EXPECT_EQ(store.mailbox.requests[0].kind, CommandRequest::Export);
    // In a request, 2 stands for the WAV export and 1 for the MIDI export.
    EXPECT_EQ(store.mailbox.requests[0].exportKind, 2);
    EXPECT_EQ(store.mailbox.requests[0].exportPath, "/a/b.wav");
    EXPECT_EQ(store.mailbox.requests[1].exportKind, 1);
    EXPECT_EQ(store.mailbox.requests[1].exportPath, "/a/c.mid");
    EXPECT_LT(store.mailbox.requests[0].order, store.mailbox.requests[1].order);
}

TEST_F(State, InfoLine)
{
    // First line: five numbers and the status; second line: loop beats and `record`.
    EXPECT_EQ(get("info"), "0 0 -1 0 -90 Activa monitorizacion de entrada en la pista del microfono. "
                           "Volumen de escucha moderado.\n16 0");
    // kParamRecording is the first number of the first line; kParamRecord, set next, is the last
    // number of the second.
    params.exchange(kParamRecording, 1.0f);
    params.exchange(kParamRecord, 1.0f);
    params.exchange(kParamPosition, 37.5f);
    params.exchange(kParamDetected, 64.0f);
    params.exchange(kParamConfidence, 87.23456789f);
    params.exchange(kParamInputPeak, 0.00001f);
    store.statusText = "Capa guardada. Elige otra parte para continuar.";
    // Numbers are written with six significant digits: 87.23456789 becomes 87.2346 and 0.00001
    // becomes 1e-05.
    EXPECT_EQ(get("info"), "1 37.5 64 87.2346 1e-05 Capa guardada. Elige otra parte para continuar.\n16 1");
}

TEST_F(State, InfoLoopIsTheTakesThenThePatternsThenTheParameters)
{
    // The take's loop is passed by pointer and differs from every other length used here, so the
    // line shows which source was chosen.
    std::atomic<double> takeLoop{8.0};
    auto loopLine = [&] {
        const std::string info = getPluginState(store, params, "info", &takeLoop);
        return info.substr(info.find('\n') + 1);
    };
    params.exchange(kParamBars, 3.0f);
    EXPECT_EQ(loopLine(), "12 0") << "no pattern: the parameter";
    set("pattern", "20.000000\n96 4 4 0\n");
    // The restore had set bars to 5. With 1 the parameter would give 4 beats, so an answer of 20
    // can only come from the pattern.
    params.exchange(kParamBars, 1.0f);
    EXPECT_EQ(loopLine(), "20 0") << "a pattern: its own loop, whatever the parameter";
    params.exchange(kParamRecording, 1.0f);
    params.exchange(kParamRecord, 1.0f);
    EXPECT_EQ(loopLine(), "8 1") << "a take: the take's loop";
    params.exchange(kParamRecording, 0.0f);
    // Only kParamRecording selects the take's loop; kParamRecord alone still shows as the 1 at the
    // end.
    EXPECT_EQ(loopLine(), "20 1") << "armed without a take (bypass, host not processing)";
}

TEST_F(State, NumbersIgnoreTheProcessLocale)
{
    // Systems spell the same locale differently, hence two German names; the first one that can be
    // set is used.
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "es_ES.UTF-8"};
    const char* found = nullptr;
    for (const char* name : locales)
        if (std::setlocale(LC_ALL, name) != nullptr) {
            found = name;
            break;
        }
    TINDRA_REQUIRE_OR_SKIP(found != nullptr, "no comma-decimal locale installed (de_DE.UTF-8)");
    // Without a decimal comma in force, the checks below would prove nothing.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    set("pattern", "12.000000\n97.5 4 4 1\n0.25 0.333333333333 60 90 0 0 0\n");
    params.exchange(kParamPosition, 37.5f);
    // Number parsing that followed the locale would stop at the point and read 97.5 as 97. Both
    // texts are taken while the locale is active, then "C" is set again before the checks, since
    // the locale belongs to the whole process.
    const std::string pattern = get("pattern");
    const std::string info = get("info");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(pattern, "12.000000\n97.5 4 4 1\n0.25 0.333333333333 60 90 0 0 0\n");
    EXPECT_EQ(info.substr(0, 9), "0 37.5 -1");
    EXPECT_EQ(params.get(kParamBars), 3.0f);
}
