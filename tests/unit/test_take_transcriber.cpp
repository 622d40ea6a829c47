// The transcription of whole take recordings: notes where they were sung, hits where they
// were performed and with their class, nothing from noise, breath or hum; and the faults
// of the live analysis it is there to fix (a quiet hit right after a loud one, a kick the
// band ratios call a snare, a high note with a strong second harmonic, a breath between
// two notes).
#include "dsp/LiveNotes.hpp"
#include "dsp/TakeTranscriber.hpp"
#include "dsp/VoiceAnalyzer.hpp"

#include "Performance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRates[] = {44100.0, 48000.0};

Transcription transcribe(const std::vector<float>& audio, double rate, bool drums, float gateDb = -42.0f)
{
    TakeTranscriber transcriber;
    TranscriptionSettings settings;
    settings.sampleRate = rate;
    settings.drums = drums;
    settings.gateDb = gateDb;
    return transcriber.transcribe(audio.data(), audio.size(), settings);
}

// Every sung note found once, at its pitch, within the given onset and end errors; no
// other note.
void expectNotes(const Transcription& t, const std::vector<SungNote>& sung, double onsetError, double endError)
{
    ASSERT_EQ(t.notes.size(), sung.size());
    for (size_t i = 0; i < sung.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::lround(t.notes[i].pitch), sung[i].pitch);
        EXPECT_NEAR(t.notes[i].start, sung[i].start, onsetError);
        EXPECT_NEAR(t.notes[i].end, sung[i].end, endError);
        EXPECT_GT(t.notes[i].level, 0.0f);
        if (i > 0) {
            EXPECT_LE(t.notes[i - 1].end, t.notes[i].start);
        }
    }
}

// Every sung note found once, at its pitch, starting within `onsetError` of where it was
// sung; no other note.
void expectPitchesAndStarts(const Transcription& t, const std::vector<SungNote>& sung, double onsetError)
{
    ASSERT_EQ(t.notes.size(), sung.size());
    for (size_t i = 0; i < sung.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::lround(t.notes[i].pitch), sung[i].pitch);
        EXPECT_NEAR(t.notes[i].start, sung[i].start, onsetError);
    }
}

} // namespace

// Notes from silence and legato changes, low to high, at both rates.
TEST(TakeTranscriber, SungNotesWhereTheyWereSung)
{
    const std::vector<SungNote> sung = {
        {0.30, 0.75, 45, false}, {0.75, 1.20, 48, true}, {1.20, 1.55, 47, true}, // a legato phrase
        {1.90, 2.30, 64, false},                                                 // from silence
        {2.60, 3.05, 74, false}, {3.05, 3.50, 79, true},                         // high, legato
        {3.90, 4.40, 38, false},                                                 // a low bass note
    };
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        std::vector<float> audio(static_cast<size_t>(5.0 * rate), 0.0f);
        sing(audio, rate, sung, 0.1f);
        expectNotes(transcribe(audio, rate, false), sung, 0.012, 0.03);
    }
}

// Beat-box hits at their time and with their class, at both rates.
TEST(TakeTranscriber, HitsWhereTheyWerePerformed)
{
    struct Case {
        Hit kind;
        double at;
        float rms;
        int drumClass;
    };
    const Case hits[] = {{Hit::Kick, 0.30, 0.2f, 1}, {Hit::Hat, 0.55, 0.1f, 3},   {Hit::Snare, 0.80, 0.2f, 2},
                         {Hit::Hat, 1.05, 0.05f, 3}, {Hit::Kick, 1.30, 0.1f, 1},  {Hit::Kick, 1.55, 0.2f, 1},
                         {Hit::Snare, 1.80, 0.1f, 2}, {Hit::Hat, 1.93, 0.1f, 3}};
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        std::vector<float> audio(static_cast<size_t>(2.5 * rate), 0.0f);
        for (const Case& h : hits)
            addHit(audio, rate, h.kind, h.at, h.rms);
        const Transcription t = transcribe(audio, rate, true);
        ASSERT_EQ(t.hits.size(), std::size(hits));
        for (size_t i = 0; i < t.hits.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(t.hits[i].time, hits[i].at, 0.003);
            EXPECT_EQ(t.hits[i].drumClass, hits[i].drumClass);
            EXPECT_GT(t.hits[i].level, 0.0f);
        }
        EXPECT_TRUE(t.notes.empty());
    }
}

// Material that must give nothing, as a melody take and as a drum take.
TEST(TakeTranscriber, NothingFromNoiseBreathOrHum)
{
    struct Case {
        const char* name;
        int kind; // 0 silence, 1 breath noise with inhalations, 2 hum 50 Hz, 3 hum 60 Hz
    };
    const Case cases[] = {{"silence", 0}, {"breath", 1}, {"hum 50 Hz", 2}, {"hum 60 Hz", 3}};
    const double rate = 48000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio(static_cast<size_t>(6.0 * rate), 0.0f);
        if (c.kind == 1) {
            addNoise(audio, rate, 0.0, 6.0, 400.0, 5000.0, 0.012f, 0.0, 3);
            for (double at : {0.5, 2.0, 3.6})
                addNoise(audio, rate, at, at + 0.35, 300.0, 3000.0, 0.06f, 0.17, static_cast<uint32_t>(at * 10));
        } else if (c.kind >= 2) {
            addHum(audio, rate, c.kind == 2 ? 50.0 : 60.0, 0.03f);
        }
        for (bool drums : {false, true}) {
            const Transcription t = transcribe(audio, rate, drums);
            EXPECT_TRUE(t.notes.empty()) << (drums ? "drum take" : "melody take");
            EXPECT_TRUE(t.hits.empty()) << (drums ? "drum take" : "melody take");
        }
    }
}

// A sung bass around 100 Hz over 50 Hz hum is still found, at its pitch.
TEST(TakeTranscriber, BassOverHumIsFound)
{
    const double rate = 48000.0;
    const std::vector<SungNote> sung = {{0.4, 1.0, 43, false}, {1.0, 1.5, 45, true}, {2.0, 2.6, 40, false}};
    std::vector<float> audio(static_cast<size_t>(3.2 * rate), 0.0f);
    addHum(audio, rate, 50.0, 0.03f);
    sing(audio, rate, sung, 0.1f);
    expectNotes(transcribe(audio, rate, false), sung, 0.015, 0.04);
}

// A hit 20 dB under the one 110 ms before it, with no dip below the gate between them: the
// live analysis needs a dip or a jump of 3.5 times its envelope and misses it.
TEST(TakeTranscriber, QuietHitRightAfterALoudOne)
{
    const double rate = 48000.0;
    struct Case {
        Hit loud, quiet;
    };
    const Case cases[] = {{Hit::Kick, Hit::Hat}, {Hit::Snare, Hit::Kick}, {Hit::Kick, Hit::Snare}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.quiet));
        std::vector<float> audio(static_cast<size_t>(1.2 * rate), 0.0f);
        addNoise(audio, rate, 0.0, 1.2, 400.0, 5000.0, 0.002f); // a quiet room above the gate
        addHit(audio, rate, c.loud, 0.40, 0.3f);
        addHit(audio, rate, c.quiet, 0.51, 0.03f);

        int liveHits = 0;
        VoiceAnalyzer analyzer;
        analyzer.reset(rate);
        AnalysisFrame frame;
        for (float x : audio)
            if (analyzer.process(x, -42.0f, frame) && frame.hit)
                ++liveHits;
        EXPECT_EQ(liveHits, 1) << "the fixture no longer shows the live fault";

        const Transcription t = transcribe(audio, rate, true);
        ASSERT_EQ(t.hits.size(), 2u);
        EXPECT_NEAR(t.hits[1].time, 0.51, 0.003);
    }
}

// A room sends a hit back as a cluster of echoes 50 to 72 ms later, each a copy of the hit
// about 18 dB down: they are no hits. A quiet hit of the same drum after them, 20 dB
// under the loud one, still is.
TEST(TakeTranscriber, RoomEchoesAreNoHitsButAQuietHitIs)
{
    const double rate = 48000.0;
    for (Hit kind : {Hit::Kick, Hit::Snare, Hit::Hat}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::vector<float> audio(static_cast<size_t>(1.2 * rate), 0.0f);
        addNoise(audio, rate, 0.0, 1.2, 400.0, 5000.0, 0.002f);
        addHit(audio, rate, kind, 0.30, 0.3f);
        for (int echo = 0; echo < 8; ++echo)
            addHit(audio, rate, kind, 0.30 + 0.050 + 0.003 * echo, 0.3f * 0.126f);
        Transcription t = transcribe(audio, rate, true);
        ASSERT_EQ(t.hits.size(), 1u);
        EXPECT_NEAR(t.hits[0].time, 0.30, 0.003);

        addHit(audio, rate, kind, 0.45, 0.03f, 0.4f, 2500.0, 23);
        t = transcribe(audio, rate, true);
        ASSERT_EQ(t.hits.size(), 2u);
        EXPECT_NEAR(t.hits[1].time, 0.45, 0.003);
    }
}

// Hi-hats that are noise alone (above 6 kHz), closed and open, played quietly over a noise
// floor about 18 dB under their peaks. Their bins scatter by several dB from one 2.7 ms
// window to the next: read bin by bin, that scatter looks like a sound still growing, as a
// room's echo does. Every hat is found, near its start, and nothing else.
TEST(TakeTranscriber, NoiseHatsOverANoiseFloor)
{
    struct Played {
        double at;
        double decay; // seconds
    };
    std::vector<Played> played;
    for (int step = 0; step < 64; ++step)
        played.push_back({0.3 + 0.25 * step, step % 3 == 1 ? 0.25 : 0.015 + 0.005 * (step % 4)});
    for (double rate : kRates) {
        SCOPED_TRACE(rate);
        const double seconds = 16.5;
        std::vector<float> audio(static_cast<size_t>(seconds * rate), 0.0f);
        addNoise(audio, rate, 0.0, seconds, 30.0, 300.0, 0.0045f, 0.0, 5); // together about -44 dBFS
        addNoise(audio, rate, 0.0, seconds, 300.0, 12000.0, 0.0045f, 0.0, 6);
        uint32_t seed = 100;
        for (const Played& p : played) {
            std::vector<float> noise(static_cast<size_t>(0.5 * rate), 0.0f);
            addNoise(noise, rate, 0.0, 0.5, 6000.0, 16000.0, 1.0f, 0.0, seed++);
            std::vector<double> s(noise.size());
            for (size_t i = 0; i < s.size(); ++i) {
                const double t = static_cast<double>(i) / rate;
                s[i] = noise[i] * std::exp(-t / p.decay) * (1.0 - std::exp(-t / 0.001));
            }
            addScaledHit(audio, rate, s, p.at, 0.016f); // first 20 ms about -36 dBFS
        }
        const Transcription t = transcribe(audio, rate, true);
        EXPECT_EQ(t.hits.size(), played.size());
        for (const Played& p : played) {
            int found = 0;
            for (const TranscribedHit& h : t.hits)
                found += std::fabs(h.time - p.at) <= 0.005 ? 1 : 0;
            EXPECT_EQ(found, 1) << "the hat at " << p.at << " s, decay " << p.decay << " s";
        }
    }
}

// A kick whose lip click carries most of its first 8 ms: the live band ratios call it a
// snare; the spectrum of its first 25 ms says kick.
TEST(TakeTranscriber, KickTheBandRatiosCallASnare)
{
    const double rate = 48000.0;
    std::vector<float> audio(static_cast<size_t>(0.8 * rate), 0.0f);
    addHit(audio, rate, Hit::Kick, 0.3, 0.2f, 2.5f, 3500.0);

    VoiceAnalyzer analyzer;
    analyzer.reset(rate);
    AnalysisFrame frame;
    int liveNote = 0;
    for (float x : audio)
        if (analyzer.process(x, -42.0f, frame) && frame.hit && liveNote == 0)
            liveNote = drumNoteForHit(0, frame.highRatio, frame.lowRatio);
    EXPECT_EQ(liveNote, 38) << "the fixture no longer shows the live fault";

    const Transcription t = transcribe(audio, rate, true);
    ASSERT_EQ(t.hits.size(), 1u);
    EXPECT_EQ(t.hits[0].drumClass, 1);
}

// A high note whose second harmonic is four times its fundamental: a window that holds
// more of the octave than of the fundamental is read an octave up now and then; the path
// keeps the sung note.
TEST(TakeTranscriber, HighNoteWithAStrongOctaveKeepsItsPitch)
{
    const double rate = 48000.0;
    const std::vector<SungNote> sung = {{0.3, 0.9, 76, false}, {1.2, 1.8, 79, false}};
    std::vector<float> audio(static_cast<size_t>(2.2 * rate), 0.0f);
    sing(audio, rate, sung, 0.03f, 8.0);
    expectNotes(transcribe(audio, rate, false), sung, 0.012, 0.03);
}

// The same note sung three times with short gaps in a room: the tail fills each gap, so
// the voice never stops sounding that pitch, yet each note sung again is a note of its own,
// starting where it was sung. Unrelated level swings of one long held note in the same
// room (vibrato through the room's resonances) split nothing.
TEST(TakeTranscriber, TheSameNoteAgainInARoomIsANoteAgain)
{
    const double rate = 48000.0;
    for (int pitch : {45, 57, 69}) {
        SCOPED_TRACE(pitch);
        const std::vector<SungNote> sung = {
            {0.30, 0.72, pitch, false}, {0.80, 1.25, pitch, false}, {1.35, 1.80, pitch, false}, // repeated, 55 to 75 ms gaps
            {2.40, 3.60, pitch + 2, false},                                                      // one long note
        };
        std::vector<float> audio(static_cast<size_t>(4.6 * rate), 0.0f);
        sing(audio, rate, sung, 0.1f);
        addRoom(audio, rate, 1.2, 0.6f);
        const Transcription t = transcribe(audio, rate, false);
        ASSERT_NO_FATAL_FAILURE(expectPitchesAndStarts(t, sung, 0.015));
        for (size_t i = 0; i + 1 < sung.size(); ++i)
            EXPECT_LE(t.notes[i].end, t.notes[i + 1].start);
        for (size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(t.notes[i].end, sung[i].end, 0.05); // the end before the dip, not the next note's
    }
}

// Detached notes in a room whose tail keeps the last pitch sounding after each note ends:
// the tail, voiced again once the note has gone, is no note of its own.
TEST(TakeTranscriber, ARoomsTailIsNoNote)
{
    const double rate = 48000.0;
    const std::vector<SungNote> sung = {{0.3, 0.8, 62, false}, {1.1, 1.6, 65, false}, {1.9, 2.4, 60, false},
                                        {2.7, 3.2, 67, false}, {3.5, 4.0, 64, false}};
    std::vector<float> audio(static_cast<size_t>(5.0 * rate), 0.0f);
    sing(audio, rate, sung, 0.03f, 4.0);
    addRoom(audio, rate, 1.0, 0.6f);
    expectPitchesAndStarts(transcribe(audio, rate, false), sung, 0.015);
}

// Legato phrases in a room: the tail of each note holds its pitch on after the voice has
// glided away, yet each change is dated where the voice left the note.
TEST(TakeTranscriber, LegatoChangesInARoomWhereTheVoiceMoved)
{
    const double rate = 48000.0;
    for (int low : {45, 57, 64}) {
        SCOPED_TRACE(low);
        const std::vector<SungNote> sung = {{0.30, 0.75, low, false}, {0.75, 1.20, low + 3, true}, {1.20, 1.65, low - 2, true},
                                            {1.65, 2.10, low + 5, true}, {2.10, 2.55, low, true}};
        std::vector<float> audio(static_cast<size_t>(3.4 * rate), 0.0f);
        sing(audio, rate, sung, 0.1f);
        addRoom(audio, rate, 1.5, 1.5f); // the tail louder than the voice
        expectPitchesAndStarts(transcribe(audio, rate, false), sung, 0.03);
    }
}

// A breath between two notes (noise swelling in and out over 200 ms) is neither a note nor
// part of one: both notes keep their times.
TEST(TakeTranscriber, BreathBetweenNotes)
{
    const double rate = 48000.0;
    const std::vector<SungNote> sung = {{0.3, 0.8, 60, false}, {1.1, 1.6, 62, false}};
    std::vector<float> audio(static_cast<size_t>(2.0 * rate), 0.0f);
    sing(audio, rate, sung, 0.1f);
    addNoise(audio, rate, 0.85, 1.08, 300.0, 4000.0, 0.05f, 0.1);
    expectNotes(transcribe(audio, rate, false), sung, 0.012, 0.03);
}

// The gate applies as live: a note or hit quieter than it gives nothing.
TEST(TakeTranscriber, NothingUnderTheGate)
{
    const double rate = 48000.0;
    std::vector<float> audio(static_cast<size_t>(1.5 * rate), 0.0f);
    sing(audio, rate, {{0.3, 0.9, 57, false}}, 0.004f); // about -50 dB
    addHit(audio, rate, Hit::Snare, 1.1, 0.003f);
    for (bool drums : {false, true}) {
        EXPECT_FALSE(transcribe(audio, rate, drums, -60.0f).notes.empty() && transcribe(audio, rate, drums, -60.0f).hits.empty());
        const Transcription gated = transcribe(audio, rate, drums, -40.0f);
        EXPECT_TRUE(gated.notes.empty() && gated.hits.empty());
    }
}

TEST(TakeTranscriber, RefusesSampleRatesOutOfRange)
{
    const std::vector<float> audio(1000, 0.0f);
    for (double rate : {0.0, 7000.0, 96000.0, std::nan("")}) {
        TakeTranscriber transcriber;
        TranscriptionSettings settings;
        settings.sampleRate = rate;
        EXPECT_THROW(transcriber.transcribe(audio.data(), audio.size(), settings), std::runtime_error) << rate;
    }
}


// The same note sung again in a room with slow attacks (60 ms): the level climbs out of
// the tail over 30 to 50 ms rather than 20, yet each note sung again is a note of its
// own (before, two or three of them ran together).
TEST(TakeTranscriber, TheSameNoteAgainWithSlowAttacksInARoomIsANoteAgain)
{
    const double rate = 48000.0;
    for (double room : {0.8, 1.2}) {
        SCOPED_TRACE(room);
        const std::vector<SungNote> sung = {{0.30, 0.72, 57, false}, {0.82, 1.25, 57, false}, {1.35, 1.80, 57, false}, {1.90, 2.40, 57, false}};
        std::vector<float> audio(static_cast<size_t>(3.2 * rate), 0.0f);
        sing(audio, rate, sung, 0.1f, 1.0, 0.06);
        addRoom(audio, rate, room, 0.6f);
        expectPitchesAndStarts(transcribe(audio, rate, false), sung, 0.02);
    }
}

// A long note whose level swings with a singer's tremolo (6 dB at 2 to 6 Hz), dry and in
// rooms: the dips of the swing fall as fast as they rise and never return like an attack,
// so the note is one note, A2 to A5, however the room fills the dips. (Swings of
// 12 dB and more in a large room can split a note: not sung tremolo any more.)
TEST(TakeTranscriber, ALongNoteWithTremoloIsOneNote)
{
    const double rate = 48000.0;
    for (double hz : {2.0, 3.0, 4.5, 6.0})
        for (double room : {0.0, 0.8, 1.5})
            for (int pitch : {45, 57, 69, 81}) {
                SCOPED_TRACE(testing::Message() << hz << " Hz, room " << room << ", pitch " << pitch);
                const std::vector<SungNote> sung = {{0.3, 2.3, pitch, false}};
                std::vector<float> audio(static_cast<size_t>(3.0 * rate), 0.0f);
                sing(audio, rate, sung, 0.1f);
                for (size_t i = 0; i < audio.size(); ++i) {
                    const double t = static_cast<double>(i) / rate;
                    audio[i] *= static_cast<float>(std::pow(10.0, -6.0 / 20.0 * (0.5 - 0.5 * std::cos(2.0 * M_PI * hz * t))));
                }
                if (room > 0.0)
                    addRoom(audio, rate, room, 0.6f);
                expectPitchesAndStarts(transcribe(audio, rate, false), sung, 0.015);
            }
}
