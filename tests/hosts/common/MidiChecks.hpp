// What our VST3 and CLAP hosts check of the MIDI that Brelwick Tindra MIDI sends: the
// messages as a host received them (block, offset, bytes), the note a sung pitch must
// become (worked out here from the key and scale, not with the plug-in's code), and one
// scenario run by both hosts: a tone sung, then silence, with the notes, their places and
// the synth's sound compared. Test thread only; allocates.
#pragma once

#include "HostChecks.hpp"
#include "HostRig.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tindra_host {

// One MIDI message the host took from the plug-in in a process call.
struct ReceivedMidi {
    int64_t blockStart = 0; // frames processed before the call
    int32_t offset = 0;     // the message's sample offset in the call
    int32_t blockFrames = 0;
    uint8_t status = 0, data1 = 0, data2 = 0;

    int64_t at() const { return blockStart + offset; }
    int channel() const { return status & 0x0F; }
    bool noteOn() const { return (status & 0xF0) == 0x90 && data2 > 0; }
    bool noteOff() const { return (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && data2 == 0); }
};

inline std::string describe(const std::vector<ReceivedMidi>& midi)
{
    std::ostringstream out;
    for (const ReceivedMidi& m : midi)
        out << "\n  frame " << m.at() << " (block at " << m.blockStart << " +" << m.offset << "): " << std::hex
            << int(m.status) << std::dec << " " << int(m.data1) << " " << int(m.data2);
    return out.str();
}

// Every offset lies inside its call, and offsets never go back within a call.
inline ::testing::AssertionResult placedInsideTheirBlocksInOrder(const std::vector<ReceivedMidi>& midi)
{
    for (size_t i = 0; i < midi.size(); ++i) {
        const ReceivedMidi& m = midi[i];
        if (m.offset < 0 || m.offset >= m.blockFrames)
            return ::testing::AssertionFailure() << "offset " << m.offset << " outside a call of " << m.blockFrames
                                                 << " frames" << describe(midi);
        if (i > 0 && midi[i - 1].blockStart == m.blockStart && midi[i - 1].offset > m.offset)
            return ::testing::AssertionFailure() << "offsets out of order in the call at " << m.blockStart
                                                 << describe(midi);
    }
    return ::testing::AssertionSuccess();
}

// As a host sees the stream: only note messages; a note-on only on a channel's key that is
// off, a note-off only on one that is on, and nothing left on at the end.
inline ::testing::AssertionResult notesPaired(const std::vector<ReceivedMidi>& midi)
{
    std::map<std::pair<int, int>, int64_t> on; // channel, key -> frame of its note-on
    for (const ReceivedMidi& m : midi) {
        const std::pair<int, int> key{m.channel(), m.data1};
        if (m.noteOn()) {
            if (on.count(key) != 0)
                return ::testing::AssertionFailure() << "note-on of " << m.data1 << " at " << m.at()
                                                     << " while it is on" << describe(midi);
            on[key] = m.at();
        } else if (m.noteOff()) {
            if (on.count(key) == 0)
                return ::testing::AssertionFailure() << "note-off of " << m.data1 << " at " << m.at()
                                                     << " for a note not on" << describe(midi);
            on.erase(key);
        } else {
            return ::testing::AssertionFailure() << "not a note message: status " << int(m.status) << describe(midi);
        }
    }
    if (!on.empty())
        return ::testing::AssertionFailure() << on.size() << " note(s) left on, the first from frame "
                                             << on.begin()->second << describe(midi);
    return ::testing::AssertionSuccess();
}

// The note of the scale nearest to `note` (0 chromatic, 1 major, 2 natural minor on the
// tonic `key`); of two equally near, the lower.
inline int nearestScaleNote(int note, int key, int scale)
{
    static const int kMajor[7] = {0, 2, 4, 5, 7, 9, 11};
    static const int kMinor[7] = {0, 2, 3, 5, 7, 8, 10};
    if (scale == 0)
        return note;
    const int* steps = scale == 1 ? kMajor : kMinor;
    const auto inScale = [&](int n) {
        const int degree = ((n - key) % 12 + 12) % 12;
        return std::find(steps, steps + 7, degree) != steps + 7;
    };
    for (int d = 0; d <= 6; ++d) {
        if (inScale(note - d))
            return note - d;
        if (inScale(note + d))
            return note + d;
    }
    return note;
}

inline double frequencyOfNote(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

struct SungNote {
    std::vector<ReceivedMidi> midi;
    std::vector<float> heard; // the left output from frame 0 of the run
    int64_t toneFrom = 0, toneUntil = 0;
};

// A fresh rig: `leadIn` s of silence, `hz` sung for `seconds`, then 0.6 s of silence, all in
// the rig's blocks. Rig: block() (which appends to rig.midi what the call sent), frames,
// rate, blockSize, toneHz, outLeft().
template <class Rig>
SungNote singOnce(Rig& rig, double hz, double seconds, double leadIn = 0.1)
{
    SungNote r;
    const auto run = [&](double s) {
        const int64_t until = rig.frames + static_cast<int64_t>(s * rig.rate);
        while (rig.frames < until) {
            rig.block();
            r.heard.insert(r.heard.end(), rig.outLeft(), rig.outLeft() + rig.blockSize);
        }
    };
    rig.toneHz = 0.0;
    run(leadIn);
    r.toneFrom = rig.frames;
    rig.toneHz = hz;
    run(seconds);
    r.toneUntil = rig.frames;
    rig.toneHz = 0.0;
    run(0.6);
    r.midi = rig.midi;
    return r;
}

// The checks of a sung tone in part `part` (0 melody, 2 bass) with the default key and
// scale (C natural minor): the host got well-formed notes, all on the part's channel and
// at the note the tone snaps to (bass: in its register 24..35); the first note-on comes
// within 150 ms of the tone's start and is where the synth's sound begins (silence up to
// that sample, sound right after); the last note-off comes after the tone ends, within
// 400 ms. In the melody, the synth plays the sent note's frequency.
inline void expectTheSungNote(const SungNote& sung, double rate, int part, int sungNote)
{
    const int snapped = nearestScaleNote(sungNote, 0, 2);
    int expected = snapped;
    int channel = 0;
    if (part == 2) {
        channel = 2;
        expected = 24 + ((snapped % 12) + 12) % 12;
    }
    const std::vector<ReceivedMidi>& midi = sung.midi;
    ASSERT_FALSE(midi.empty()) << "no MIDI at all";
    EXPECT_TRUE(placedInsideTheirBlocksInOrder(midi));
    EXPECT_TRUE(notesPaired(midi));
    for (const ReceivedMidi& m : midi) {
        EXPECT_EQ(m.channel(), channel) << describe(midi);
        EXPECT_EQ(m.data1, expected) << describe(midi);
        if (m.noteOn()) {
            EXPECT_GE(m.data2, 1);
            EXPECT_LE(m.data2, 127);
        }
    }
    const auto firstOn = std::find_if(midi.begin(), midi.end(), [](const ReceivedMidi& m) { return m.noteOn(); });
    ASSERT_NE(firstOn, midi.end()) << describe(midi);
    EXPECT_GE(firstOn->at(), sung.toneFrom) << describe(midi);
    EXPECT_LE(firstOn->at(), sung.toneFrom + static_cast<int64_t>(0.15 * rate)) << describe(midi);
    const ReceivedMidi& last = midi.back();
    EXPECT_TRUE(last.noteOff()) << describe(midi);
    EXPECT_GE(last.at(), sung.toneUntil) << "the note ended while the tone still sounded" << describe(midi);
    EXPECT_LE(last.at(), sung.toneUntil + static_cast<int64_t>(0.4 * rate)) << describe(midi);

    // The synth (monitor 0: nothing but the synth leaves) starts at the note-on's sample.
    const size_t on = static_cast<size_t>(firstOn->at());
    ASSERT_LT(on + 480, sung.heard.size());
    float before = 0.0f, after = 0.0f;
    for (size_t i = 0; i < on; ++i)
        before = std::max(before, std::fabs(sung.heard[i]));
    for (size_t i = on; i < on + 480; ++i)
        after = std::max(after, std::fabs(sung.heard[i]));
    EXPECT_LT(before, 1e-5f) << "sound before the note-on at " << on;
    EXPECT_GT(after, 1e-3f) << "no sound in the 10 ms after the note-on at " << on;
    if (part == 0) {
        const size_t from = static_cast<size_t>(sung.toneFrom + static_cast<int64_t>(0.2 * rate));
        EXPECT_TRUE(toneHeard(sung.heard, from, static_cast<size_t>(sung.toneUntil), frequencyOfNote(expected), rate));
    }
}

// "Sintetizador propio" off: G3 sung goes out as note 55 on channel 1 as with the synth on,
// and nothing at all is heard.
template <class Rig>
void expectTheNoteWithoutTheSynth(Rig& rig)
{
    rig.set(DISTRHO::kParamMidiSynth, 0);
    const SungNote sung = singOnce(rig, kG3, 0.6);
    EXPECT_TRUE(placedInsideTheirBlocksInOrder(sung.midi));
    EXPECT_TRUE(notesPaired(sung.midi));
    ASSERT_FALSE(sung.midi.empty());
    for (const ReceivedMidi& m : sung.midi) {
        EXPECT_EQ(m.channel(), 0);
        EXPECT_EQ(m.data1, 55);
    }
    float loudest = 0.0f;
    for (float v : sung.heard)
        loudest = std::max(loudest, std::fabs(v));
    EXPECT_LT(loudest, 1e-5f) << "the synth was heard with Sintetizador propio off";
}

// G3 sung for 0.3 s, then `interrupt(rig)` (bypass on, a deactivation and activation...)
// while it goes on for 0.3 s, then silence: the note on before it gets its note-off within
// two blocks of it (at its first sample when the interruption came between two calls), and
// the whole stream pairs up (a note started again afterwards gets its own note-off).
template <class Rig, class Interrupt>
void expectTheNoteEndedBy(Rig& rig, Interrupt interrupt)
{
    rig.toneHz = kG3;
    const int64_t until = rig.frames + static_cast<int64_t>(0.3 * rig.rate);
    while (rig.frames < until)
        rig.block();
    ASSERT_TRUE(std::any_of(rig.midi.begin(), rig.midi.end(), [](const ReceivedMidi& m) { return m.noteOn(); }))
        << "no note-on before the interruption" << describe(rig.midi);
    ASSERT_FALSE(rig.midi.back().noteOff()) << describe(rig.midi);
    const int64_t at = rig.frames;
    const size_t before = rig.midi.size();
    interrupt(rig);
    singOnce(rig, kG3, 0.3, 0.0);
    const auto off = std::find_if(rig.midi.begin() + static_cast<std::ptrdiff_t>(before), rig.midi.end(),
                                  [](const ReceivedMidi& m) { return m.noteOff(); });
    ASSERT_NE(off, rig.midi.end()) << "no note-off after the interruption at " << at << describe(rig.midi);
    EXPECT_GE(off->at(), at) << describe(rig.midi);
    EXPECT_LT(off->at(), at + 2 * static_cast<int64_t>(rig.blockSize)) << describe(rig.midi);
    EXPECT_EQ(off->data1, 55);
    EXPECT_TRUE(placedInsideTheirBlocksInOrder(rig.midi));
    EXPECT_TRUE(notesPaired(rig.midi));
}

// The drums with "Golpe" 1 (the kick, whatever the hit sounds like): three short sung hits,
// 0.5 s apart, go out as three note-ons of 36 on channel 10 (9 counted from 0), each within
// 60 ms of its hit. The kick still rings when the next hit comes (its voice lasts about a
// second): the note-off and the new note-on go out together; the last one ends when its
// voice does, within the 2 s that follow.
template <class Rig>
void expectHitsOnChannelTen(Rig& rig)
{
    rig.set(DISTRHO::kParamPart, 3);
    rig.set(DISTRHO::kParamDrum, 1);
    rig.block();
    const int64_t first = rig.toneFrame + static_cast<int64_t>(0.2 * rig.rate);
    std::vector<int64_t> hits;
    for (int k = 0; k < 3; ++k) {
        const int64_t from = first + static_cast<int64_t>(0.5 * k * rig.rate);
        hits.push_back(from);
        rig.phrases.push_back({from, from + static_cast<int64_t>(0.06 * rig.rate)});
    }
    rig.toneHz = 220.0;
    const int64_t until = rig.frames + static_cast<int64_t>(3.5 * rig.rate);
    while (rig.frames < until)
        rig.block();
    rig.toneHz = 0.0;
    rig.phrases.clear();
    EXPECT_TRUE(placedInsideTheirBlocksInOrder(rig.midi));
    EXPECT_TRUE(notesPaired(rig.midi));
    std::vector<int64_t> ons;
    for (const ReceivedMidi& m : rig.midi) {
        EXPECT_EQ(m.channel(), 9) << describe(rig.midi);
        EXPECT_EQ(m.data1, 36) << describe(rig.midi);
        if (m.noteOn())
            ons.push_back(m.at());
    }
    ASSERT_EQ(ons.size(), hits.size()) << describe(rig.midi);
    for (size_t k = 0; k < hits.size(); ++k) {
        EXPECT_GE(ons[k], hits[k]) << describe(rig.midi);
        EXPECT_LE(ons[k], hits[k] + static_cast<int64_t>(0.06 * rig.rate)) << describe(rig.midi);
    }
}

} // namespace tindra_host
