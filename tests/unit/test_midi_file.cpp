// MIDI export: exact bytes, event order, validation, selection, an independent
// reader (mido), and the temporary-file replacement under failures.
#include "export/MidiFile.hpp"

#include "ExportTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <tuple>

using namespace DISTRHO;
using namespace export_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the MIDI exporter from note list to file on disk. Tests assemble a Pattern with note()
// and patternOf(), pass it to buildMidiFile, and compare the bytes, or the refusal message, with
// hand-worked values. Other tests write the result with writeMidiFile and read it back through a
// mido script, so that a misreading of the format shared by builder and byte tables would still
// show. The WriteMidiFile tests reuse one prebuilt file and provoke failures at different stages,
// checking that the old target survives.
Pattern patternOf(std::vector<PatternNote> notes, double tempo = 96.0, int beatsPerBar = 4, int beatUnit = 4)
{
    Pattern pattern;
    pattern.notes = std::move(notes);
    pattern.tempo = tempo;
    pattern.beatsPerBar = beatsPerBar;
    pattern.beatUnit = beatUnit;
    return pattern;
}

// The sixth field, the note's index, is fixed at 0 because these tests tell notes apart by pitch,
// channel and group. Times are in beats, and one beat becomes 960 ticks in the file.
PatternNote note(double start, double length, int pitch = 60, int velocity = 100, int channel = 0, uint32_t group = 0)
{
    return PatternNote{start, length, pitch, velocity, channel, 0, group};
}

// The channel events of a built file: everything between the two meta events and the end of track.
Bytes channelEvents(const Bytes& file)
{
    // Offset 37 is 14 bytes of file header, 8 of track header, 7 of tempo event and 8 of meter
    // event. The last 4 bytes are a zero delta plus FF 2F 00, so this fits only files whose track
    // ends at the last note-off; a later loop end could need a longer delta.
    EXPECT_GE(file.size(), 41u);
    return Bytes(file.begin() + 37, file.end() - 4);
}

std::string buildMessage(const Pattern& pattern, int selection = kMidiAll)
{
    // The built bytes are dropped and only the message counts; callers expect an empty string when
    // the build succeeds.
    return messageOf([&] { buildMidiFile(pattern, selection); });
}

} // namespace

TEST(MidiFile, OneNoteFileByteForByte)
{
    // Division 0x03C0 is 960 ticks per beat. The track length 0x1C is 28: 7 for tempo, 8 for
    // meter, 9 for the two note events and 4 for the end of track. The note-off delta 0x87 0x40 is
    // 7 * 128 + 64 = 960 ticks, one beat.
    const Bytes expected = {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x03,
                            0xC0, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x1C, 0x00, 0xFF, 0x51, 0x03,
                            0x09, 0x89, 0x68, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08, 0x00, 0x90,
                            0x3C, 0x64, 0x87, 0x40, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(buildMidiFile(patternOf({note(0.0, 1.0)}), kMidiAll), expected);
}

TEST(MidiFile, TempoAndMeterEvents)
{
    // Tempo is held to 30..240 before conversion, so 250 gives the same 250 000 us as 240, and 20
    // the same 2 000 000 us as 30. The 97.3 row tells truncation from rounding: 60 000 000 / 97.3
    // is about 616 649.5. The meter's second byte is the exponent of the beat unit, so 7/8 stores
    // 3 because 2^3 = 8.
    const struct {
        double tempo;
        int beatsPerBar, beatUnit;
        Bytes meta;  // tempo bytes, then numerator and power of two
    } cases[] = {
        {96.0, 4, 4, {0x09, 0x89, 0x68, 0x04, 0x02}},
        {250.0, 4, 4, {0x03, 0xD0, 0x90, 0x04, 0x02}},
        {240.0, 4, 4, {0x03, 0xD0, 0x90, 0x04, 0x02}},
        {20.0, 4, 4, {0x1E, 0x84, 0x80, 0x04, 0x02}},
        {30.0, 4, 4, {0x1E, 0x84, 0x80, 0x04, 0x02}},
        {static_cast<double>(97.3f), 4, 4, {0x09, 0x68, 0xC9, 0x04, 0x02}},  // 616 649 us
        {120.0, 7, 8, {0x07, 0xA1, 0x20, 0x07, 0x03}},
        {120.0, 3, 2, {0x07, 0xA1, 0x20, 0x03, 0x01}},
        {120.0, 12, 16, {0x07, 0xA1, 0x20, 0x0C, 0x04}},
        {120.0, 1, 1, {0x07, 0xA1, 0x20, 0x01, 0x00}},
        {120.0, 32, 32, {0x07, 0xA1, 0x20, 0x20, 0x05}},
    };
    for (const auto& c : cases) {
        const Bytes file = buildMidiFile(patternOf({note(0.0, 1.0)}, c.tempo, c.beatsPerBar, c.beatUnit), kMidiAll);
        // Stops before the slices below if the size is off. It stays 50 for each row because tempo
        // and meter events have fixed lengths and the note is the same.
        ASSERT_EQ(file.size(), 50u);
        const Bytes tempo{0x00, 0xFF, 0x51, 0x03, c.meta[0], c.meta[1], c.meta[2]};
        // The two closing bytes are constant whatever the meter: 0x18 is 24 MIDI clocks per
        // metronome click and 0x08 is 8 thirty-second notes per quarter.
        const Bytes meter{0x00, 0xFF, 0x58, 0x04, c.meta[3], c.meta[4], 0x18, 0x08};
        EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 29), tempo) << "tempo " << c.tempo;
        EXPECT_EQ(Bytes(file.begin() + 29, file.begin() + 37), meter) << c.beatsPerBar << "/" << c.beatUnit;
    }
}

TEST(MidiFile, EventTimingAndOrder)
{
    // In the first row 0.0001 beat is under a tenth of a tick, so the note-off would land on the
    // note-on at 960; it is pushed to 961, giving delta 1. In the second, both events fall on tick
    // 1920 and the note-off on channel 1 precedes the note-on on channel 0, although the starting
    // note comes first in the pattern.
    const struct {
        const char* what;
        Pattern pattern;
        Bytes events;
    } cases[] = {
        {"shortest note lasts one tick", patternOf({note(1.0, 0.0001)}),
         {0x87, 0x40, 0x90, 0x3C, 0x64, 0x01, 0x80, 0x3C, 0x00}},
        {"note-off first at a shared tick, whatever the channels",
         patternOf({note(2.0, 1.0, 50, 90, 0), note(0.0, 2.0, 40, 80, 1)}),
         {0x00, 0x91, 40, 80, 0x8F, 0x00, 0x81, 40, 0x00, 0x00, 0x90, 50, 90, 0x87, 0x40, 0x80, 50, 0x00}},
        {"note-ons at one tick in pattern order", patternOf({note(0.0, 1.0, 40, 70, 2), note(0.0, 1.0, 50, 71, 9)}),
         {0x00, 0x92, 40, 70, 0x00, 0x99, 50, 71, 0x87, 0x40, 0x82, 40, 0x00, 0x00, 0x89, 50, 0x00}},
        {"ticks rounded half away from zero; three-byte delta",
         // 2^-7 beat is exactly 7.5 ticks: on at 8, off at 15; then deltas 287 985 and 203 520.
         patternOf({note(0.0078125, 0.0078125, 60, 1, 15), note(300.0, 212.0, 127, 127, 3)}),
         {0x08, 0x9F, 60, 1, 0x07, 0x8F, 60, 0x00, 0x91, 0xC9, 0x71, 0x93, 127, 127, 0x8C, 0xB6, 0x00, 0x83, 127, 0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(channelEvents(buildMidiFile(c.pattern, kMidiAll)), c.events) << c.what;
}

TEST(MidiFile, RefusesInvalidNotes)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One message covers each kind of bad note, so a row shows that a note is refused but not
    // which check refused it.
    const std::string invalid = "Nota no valida al exportar.";
    // The first two rows fix the end limit: 511 + 1 = 512 beats is accepted and 512.001 is not.
    // Velocity 0 is refused because MIDI readers take a note-on with velocity 0 as a note-off.
    const struct {
        PatternNote note;
        std::string expected;
    } cases[] = {
        {note(511.0, 1.0), ""},
        {note(511.0, 1.001), invalid},
        {note(nan, 1.0), invalid},
        {note(0.0, std::numeric_limits<double>::infinity()), invalid},
        {note(-0.5, 1.0), invalid},
        {note(0.0, 0.0), invalid},
        {note(0.0, 1.0, 60, 0), invalid},
        {note(0.0, 1.0, 60, 128), invalid},
        {note(0.0, 1.0, 60, -1), invalid},
        {note(0.0, 1.0, 128, 100), invalid},
        {note(0.0, 1.0, -1, 100), invalid},
        {note(0.0, 1.0, 60, 100, 16), invalid},
        {note(0.0, 1.0, 60, 100, -1), invalid},
        {note(0.0, 1.0, 0, 1, 15), ""},
    };
    for (const auto& c : cases) {
        // A good note comes first, so a bad one must make the whole build fail rather than be
        // dropped while the rest is exported.
        const Pattern pattern = patternOf({note(0.0, 1.0), c.note});
        EXPECT_EQ(buildMessage(pattern), c.expected)
            << "start " << c.note.start << " length " << c.note.length << " pitch " << c.note.pitch << " velocity "
            << c.note.velocity << " channel " << c.note.channel;
    }
    EXPECT_EQ(buildMessage(Pattern{}), "Esta seleccion no tiene notas para exportar.");
}

TEST(MidiFile, SelectsNotesByGroup)
{
    // An invalid note outside the selection does not matter.
    const Pattern mixed = patternOf({note(0.0, 1.0, 60, 100, 0, 0), note(1.0, 1.0, 61, 100, 0, 1),
                                     note(2.0, 1.0, 62, 100, 0, 0), note(3.0, 1.0, 200, 100, 0, 3)});
    // Scans raw bytes for a note-on status instead of decoding deltas. That works because the gaps
    // in these patterns are 0 or 960 ticks, stored as 00 or 87 40. A gap of 2048 ticks is stored
    // as 90 00 and would be taken for a note-on, so keep this in mind when changing the notes.
    const auto pitchesOf = [](const Bytes& file) {
        std::vector<int> pitches;
        const Bytes events = channelEvents(file);
        for (size_t i = 0; i + 2 < events.size(); ++i)
            if ((events[i] & 0xF0) == 0x90)
                pitches.push_back(events[i + 1]);
        return pitches;
    };
    // Pitch 200 sits in group 3, so this selection never reaches it and the build succeeds.
    EXPECT_EQ(pitchesOf(buildMidiFile(mixed, kMidiGroupZero)), (std::vector<int>{60, 62}));
    EXPECT_EQ(buildMessage(mixed, kMidiAll), "Nota no valida al exportar.");
    EXPECT_EQ(buildMessage(mixed, kMidiOtherGroups), "Nota no valida al exportar.");
    EXPECT_EQ(buildMessage(mixed, 7), "Nota no valida al exportar.");  // unknown selections take all

    const Pattern valid = patternOf({note(0.0, 1.0, 60, 100, 0, 0), note(1.0, 1.0, 61, 100, 0, 1)});
    // Other groups means any group but 0, which is why the invalid note of group 3 was refused
    // under this selection above.
    EXPECT_EQ(pitchesOf(buildMidiFile(valid, kMidiOtherGroups)), (std::vector<int>{61}));
    EXPECT_EQ(pitchesOf(buildMidiFile(valid, -3)), (std::vector<int>{60, 61}));

    const Pattern groupOne = patternOf({note(0.0, 1.0, 60, 100, 0, 1)});
    // A pattern with notes can still export nothing: the emptiness check applies to the selected
    // notes, and gives the same message as an empty pattern.
    EXPECT_EQ(buildMessage(groupOne, kMidiGroupZero), "Esta seleccion no tiene notas para exportar.");
}

// mido reads back the same notes, channels, tempo and meter from a written file.
TEST(MidiFile, IndependentReaderSeesTheSameMusic)
{
    const std::string dir = freshDir("midi_reader");
    // With a fixed seed and plain remainders instead of library distributions, the notes are the
    // same on each platform.
    std::mt19937 rng(99);
    const int channels[] = {0, 1, 2, 9};
    Pattern pattern = patternOf({}, 123.0, 6, 8);
    using Note = std::tuple<long, long, int, int, int>;  // on tick, off tick, channel, pitch, velocity
    std::vector<Note> expected;
    for (int i = 0; i < 300; ++i) {
        // Starts and lengths on a 1/16 grid: ticks are exact multiples of 60.
        const long on = 60 * static_cast<long>(rng() % 512);
        const long length = 60 * static_cast<long>(1 + rng() % 32);
        const int channel = channels[rng() % 4];
        const int pitch = static_cast<int>(rng() % 128);
        const int velocity = 1 + static_cast<int>(rng() % 127);
        // Dividing by 960 turns ticks into beats, and the grid keeps this exact: 60 / 960 is
        // 0.0625, a power of two. Rounding in the exporter therefore cannot blur the comparison.
        pattern.notes.push_back(note(on / 960.0, length / 960.0, pitch, velocity, channel));
        // The off tick stored here is the unshortened end; the pass after this loop cuts it where
        // notes of the same channel and pitch overlap. That pass needs the full list, since a
        // later start may be generated at any position.
        expected.emplace_back(on, on + length, channel, pitch, velocity);
    }
    // A note ends no later than the next later start of its channel and pitch (one tick at least).
    for (auto& [on, off, channel, pitch, velocity] : expected)
        for (const auto& other : expected)
            if (std::get<2>(other) == channel && std::get<3>(other) == pitch && std::get<0>(other) > on)
                off = std::max(std::min(off, std::get<0>(other)), on + 1);
    const std::string path = dir + "/beat.mid";
    writeMidiFile(path, buildMidiFile(pattern, kMidiAll));

    std::istringstream lines(runReader("read_midi.py", "'" + path + "'"));
    std::string kind;
    std::vector<Note> ons, offs;
    // The end tick starts at -1 so that a reader output without an end line fails the comparison
    // with the last event.
    long lastTick = 0, endTick = -1;
    int tempo = 0, numerator = 0, denominator = 0;
    std::string fileLine;
    std::getline(lines, fileLine);
    // Format 0, 960 ticks per beat, one track.
    EXPECT_EQ(fileLine, "file 0 960 1");
    while (lines >> kind) {
        if (kind == "tempo") {
            long tick;
            lines >> tempo >> tick;
            EXPECT_EQ(tick, 0);
        } else if (kind == "meter") {
            int clocks, notated;
            long tick;
            lines >> numerator >> denominator >> clocks >> notated >> tick;
            EXPECT_EQ(clocks, 24);
            EXPECT_EQ(notated, 8);
        } else if (kind == "note_on" || kind == "note_off") {
            int channel, pitch, velocity;
            long tick;
            lines >> channel >> pitch >> velocity >> tick;
            // Equal ticks are allowed, since many events share a grid position; only a step
            // backwards is an error.
            EXPECT_GE(tick, lastTick) << "events out of order";
            lastTick = tick;
            (kind == "note_on" ? ons : offs).emplace_back(tick, 0, channel, pitch, velocity);
        } else if (kind == "end") {
            lines >> endTick;
        } else {
            std::string rest;
            // Takes the rest of the line so that the next read starts at a message name again.
            std::getline(lines, rest);
            ADD_FAILURE() << "unexpected message " << kind << rest;
        }
    }
    EXPECT_EQ(tempo, 487804);  // 60 000 000 / 123, truncated
    EXPECT_EQ(numerator, 6);
    EXPECT_EQ(denominator, 8);
    // No loop length was passed, so the track ends with the last note-off and adds no silence.
    EXPECT_EQ(endTick, lastTick);

    // Pair the reader's note-ons with the expected notes, and its note-offs likewise.
    std::vector<Note> expectedOns, expectedOffs;
    for (const auto& [on, off, channel, pitch, velocity] : expected) {
        // The second field is 0 here and in the reader's tuples, because a single event knows only
        // its own tick. Note-offs likewise carry velocity 0.
        expectedOns.emplace_back(on, 0, channel, pitch, velocity);
        expectedOffs.emplace_back(off, 0, channel, pitch, 0);
    }
    // Sorting drops the order of events within a tick, which other tests check, while duplicates
    // still count because whole lists are compared.
    std::sort(ons.begin(), ons.end());
    std::sort(offs.begin(), offs.end());
    std::sort(expectedOns.begin(), expectedOns.end());
    std::sort(expectedOffs.begin(), expectedOffs.end());
    EXPECT_EQ(ons, expectedOns);
    EXPECT_EQ(offs, expectedOffs);
}

// ---------------------------------------------------------------------------
// Writing through a temporary file.

namespace {

// Built during static initialisation, before main runs, so an exception from buildMidiFile here
// would end the program before the first test.
const Bytes kNewFile = buildMidiFile(patternOf({note(0.0, 1.0), note(1.0, 1.0, 62)}), kMidiAll);
const std::string kPrevious = "previous export, must survive any failure";

} // namespace

TEST(WriteMidiFile, ReplacesTheTargetThroughATemporaryName)
{
    const std::string dir = freshDir("midi_write");
    const std::string path = dir + "/beat.mid";
    writeFile(path, kPrevious);
    const auto created = namesCreatedDuring(dir, [&] { writeMidiFile(path, kNewFile); });
    EXPECT_EQ(readFile(path), std::string(kNewFile.begin(), kNewFile.end()));
    // The temporary must have been renamed rather than copied and left behind: the target's name
    // is the only one remaining.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"beat.mid"});
    ASSERT_EQ(created.size(), 1u);
    std::string counter;
    EXPECT_TRUE(splitTemporaryName(created[0], "beat.mid", counter)) << created[0];
    EXPECT_EQ(counter, "") << "a MIDI temporary name carries no counter";
}

TEST(WriteMidiFile, FailuresKeepThePreviousFileAndLeaveNoTemporary)
{
    const std::string dir = freshDir("midi_fail");
    const std::string path = dir + "/beat.mid";
    writeFile(path, kPrevious);

    EXPECT_EQ(messageOf([&] { writeMidiFile("", kNewFile); }), "Elige un archivo de destino.");
    // A missing parent folder is reported and not created.
    EXPECT_EQ(messageOf([&] { writeMidiFile(dir + "/missing/beat.mid", kNewFile); }), "No se pudo guardar el MIDI.");
    EXPECT_FALSE(exists(dir + "/missing"));

    // A folder at the target: everything is written, then the rename fails.
    const std::string folder = dir + "/folder.mid";
    // A regular file cannot be renamed onto a directory, which makes the last step fail after the
    // earlier ones have succeeded.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(messageOf([&] { writeMidiFile(folder, kNewFile); }), "No se pudo finalizar el archivo MIDI.");
    EXPECT_TRUE(listDir(folder).empty());

    // A full disk: the file may not grow beyond 10 bytes.
    EXPECT_EQ(messageWithFileSizeLimit(10, [&] { writeMidiFile(path, kNewFile); }), "No se completo la exportacion.");
    // The same limit at the file's size lets it through.
    const std::string other = dir + "/other.mid";
    // Together with the 10-byte case this shows that the limit itself caused that failure, not the
    // way the helper runs the call.
    EXPECT_EQ(messageWithFileSizeLimit(kNewFile.size(), [&] { writeMidiFile(other, kNewFile); }), "");
    EXPECT_EQ(readFile(other), std::string(kNewFile.begin(), kNewFile.end()));

    // A disk that cannot confirm the data reached it: no success is reported.
    EXPECT_EQ(messageWithFailingDeviceFlush([&] { writeMidiFile(path, kNewFile); }), "No se completo la exportacion.");

    // Checked once after the failures above, two of which aimed at this very path.
    EXPECT_EQ(readFile(path), kPrevious);
    EXPECT_FALSE(hasTemporaryFile(dir));
    std::vector<std::string> names = listDir(dir);
    std::sort(names.begin(), names.end());
    // Only other.mid is new besides the folder made by the test, so the failed writes left nothing
    // under any name.
    EXPECT_EQ(names, (std::vector<std::string>{"beat.mid", "folder.mid", "other.mid"}));
}

// The track ends at the loop end when the loop's last beats are silent, so a DAW loops the
// clip at the pattern's length; as mido reads it.
TEST(MidiFile, TrackEndsAtTheLoopEnd)
{
    const std::string dir = freshDir("midi_loop_end");
    struct Case { double loopBeats; long endTick; };
    // The last note-off is at 1.5 beats, tick 1440. The track end is the later of that and the
    // loop end: 16 beats give 15360, while 0.5 beat would be tick 480 and so leaves 1440.
    const Case cases[] = {{16.0, 16 * 960}, {32.0, 32 * 960}, {1.5, 1440}, {0.5, 1440} /* earlier than the last note-off */};
    const Pattern pattern = patternOf({note(0.0, 1.0), note(1.0, 0.5, 62)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopBeats);
        // Each case overwrites the same file, so it must be read before the next one is written.
        const std::string path = dir + "/clip.mid";
        writeMidiFile(path, buildMidiFile(pattern, kMidiAll, c.loopBeats));
        std::istringstream lines(runReader("read_midi.py", "'" + path + "'"));
        std::string line;
        long endTick = -1;
        while (std::getline(lines, line))
            if (line.rfind("end ", 0) == 0)
                endTick = std::stol(line.substr(4));
        EXPECT_EQ(endTick, c.endTick);
    }
}

// A restored pattern may hold overlapping notes of one pitch; in the file the earlier note
// ends where the later one starts (notes sharing a start are left as they are), so a DAW
// imports two notes rather than one cut short. As mido reads it.
TEST(MidiFile, OverlappingNotesOfOnePitchEndAtTheNextStart)
{
    const std::string dir = freshDir("midi_overlap");
    // The notes at 0.0 run to beat 2 but are cut at 1.5, tick 1440. Pitch 61 starts at 0.5 inside
    // them and must not cut them, as only a start of the same pitch does.
    const Pattern pattern = patternOf({note(0.0, 2.0, 60), note(1.5, 1.0, 60), note(1.5, 1.0, 60, 90, 9),
                                       note(0.0, 2.0, 60, 90, 9), note(0.5, 0.25, 61)});
    const std::string path = dir + "/overlap.mid";
    writeMidiFile(path, buildMidiFile(pattern, kMidiAll));
    std::istringstream lines(runReader("read_midi.py", "'" + path + "'"));
    std::vector<std::string> events;
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("note_", 0) == 0)
            events.push_back(line);
    // At tick 1440 both note-offs precede both note-ons; the other way round, a reader could end
    // the new notes at once. Within each kind the events follow pattern order, channel 0 before
    // channel 9.
    const std::vector<std::string> expected = {
        "note_on 0 60 100 0",  "note_on 9 60 90 0",   "note_on 0 61 100 480", "note_off 0 61 0 720",
        "note_off 0 60 0 1440", "note_off 9 60 0 1440", "note_on 0 60 100 1440", "note_on 9 60 90 1440",
        "note_off 0 60 0 2400", "note_off 9 60 0 2400",
    };
    EXPECT_EQ(events, expected);
}
