// Scale snapping, triads, drum choice and velocities of live playing.
#include "dsp/LiveNotes.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace DISTRHO;

TEST(LiveNotes, SnapToScale)
{
    struct Case { int note, key, scale, expected; };
    const Case cases[] = {
        {61, 0, 1, 60},  // C# in C major: C and D are both a semitone away, the lower wins
        {61, 0, 0, 61},  // chromatic snaps nothing
        {66, 0, 1, 65},  // F# -> F
        {57, 0, 2, 56},  // A in C minor -> G#(Ab)
        {70, 9, 2, 69},  // A# in A minor -> A
        {71, 9, 2, 71},  // B belongs to A minor
        {1, 2, 1, 1},    // C# belongs to D major
        {0, 1, 1, 0},    // C is B# in C# major
    };
    for (const Case& c : cases)
        EXPECT_EQ(snapToScale(c.note, c.key, c.scale), c.expected) << c.note << " key " << c.key << " scale " << c.scale;
    // Every snapped note belongs to the scale, for every key, and is at most a semitone away.
    for (int scale = 1; scale <= 2; ++scale)
        for (int key = 0; key < 12; ++key)
            for (int note = 0; note < 128; ++note) {
                const int s = snapToScale(note, key, scale);
                EXPECT_LE(std::abs(s - note), 1);
                EXPECT_EQ(snapToScale(s, key, scale), s);
            }
}

TEST(LiveNotes, ScaleTriads)
{
    struct Case { int root, key, scale; std::array<int, 3> expected; };
    const Case cases[] = {
        {59, 9, 2, {59, 62, 65}}, // B diminished in A minor
        {50, 0, 0, {50, 54, 57}}, // chromatic: major triad
        {48, 0, 1, {48, 52, 55}}, // C major
        {50, 0, 1, {50, 53, 57}}, // D minor in C major
        {57, 9, 2, {57, 60, 64}}, // A minor
        {55, 9, 2, {55, 59, 62}}, // G major in A minor
    };
    for (const Case& c : cases) {
        int out[3];
        scaleTriad(c.root, c.key, c.scale, out);
        EXPECT_EQ((std::array<int, 3>{out[0], out[1], out[2]}), c.expected) << c.root;
    }
}

TEST(LiveNotes, DrumChoiceAndVelocities)
{
    EXPECT_EQ(drumNoteForHit(0, 0.5f, 0.9f), 42);  // hiss wins over thump
    EXPECT_EQ(drumNoteForHit(0, 0.45f, 0.46f), 36);
    EXPECT_EQ(drumNoteForHit(0, 0.45f, 0.45f), 38);
    const int table[10] = {0, 36, 38, 42, 46, 39, 37, 45, 70, 56};
    for (int d = 1; d <= 9; ++d)
        EXPECT_EQ(drumNoteForHit(d, 0.9f, 0.9f), table[d]);

    struct V { float sensitivity, level; int expected; };
    const V hits[] = {{50, 0.1f, 100}, {0, 0.05f, 35}, {0, 0.0719f, 35}, {0, 0.0721f, 36}, {100, 0.09f, 120}, {100, 3.0f, 120}};
    for (const V& v : hits)
        EXPECT_EQ(drumHitVelocity(v.sensitivity, v.level), v.expected) << v.sensitivity << " " << v.level;
    struct L { float level; int expected; };
    const L notes[] = {{0.0f, 40}, {0.0585f, 40}, {0.0615f, 43}, {0.1f, 70}, {0.171f, 119}, {0.2f, 120}, {4.0f, 120}};
    for (const L& l : notes)
        EXPECT_EQ(liveNoteVelocity(l.level), l.expected) << l.level;
}

TEST(LiveNotes, NearestNoteAndRegisters)
{
    EXPECT_EQ(nearestMidiNote(440.0f), 69);
    EXPECT_EQ(nearestMidiNote(220.0f), 57);
    EXPECT_EQ(nearestMidiNote(452.8f), 69);  // a quarter tone above A4 is 452.89 Hz
    EXPECT_EQ(nearestMidiNote(453.0f), 70);
    for (int note = 0; note < 128; ++note) {
        EXPECT_EQ(noteInRegister(note, 0), note);
        const int chord = noteInRegister(note, 1), bass = noteInRegister(note, 2);
        EXPECT_TRUE(chord >= 48 && chord <= 59 && (chord - note) % 12 == 0);
        EXPECT_TRUE(bass >= 24 && bass <= 35 && (bass - note) % 12 == 0);
    }
}
