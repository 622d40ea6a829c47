// The looping pattern: its note record, the editable Pattern, and the immutable
// PatternSnapshot published to the audio thread with its sorted playback list.
// Plain data and builder functions; no thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace DISTRHO {

// Most notes a snapshot may hold; its playback list holds exactly twice as many events.
constexpr size_t kMaxPatternNotes = 2048;
// Loop length limits in beats (1 to 8 bars of four beats).
constexpr double kMinLoopBeats = 4.0;
constexpr double kMaxLoopBeats = 32.0;
// MIDI channel that stores the drum part.
constexpr int kDrumChannel = 9;

// One note or drum hit. Times in beats from the loop start.
struct PatternNote {
    double start;      // onset, 0 <= start < loopBeats in a snapshot
    double length;     // > 0; start + length <= loopBeats in a snapshot
    int32_t pitch;     // MIDI note 0..127 (drum note for the drum part)
    int32_t velocity;  // 1..127
    int32_t channel;   // 0 melody, 1 chords, 2 bass, 9 drums
    uint32_t index;    // position in its pattern, renumbered by buildSnapshot
    uint32_t group;    // 0 or 1; 0 for recorded notes
};

// The editable pattern, copied by value. Note order is insertion order and never sorted.
struct Pattern {
    std::vector<PatternNote> notes;
    double tempo = 100.0;
    int32_t beatsPerBar = 4;
    int32_t beatUnit = 4;
};

// One entry of the playback list; velocity 0 for a note-off.
struct PatternEvent {
    double time;
    int32_t part;
    int32_t pitch;
    int32_t velocity;
    bool isNoteOn;
};

// An immutable published pattern: never modified once published; every change
// builds a new one. events holds a note-on and a note-off per note, sorted by
// time with note-offs before note-ons at equal time.
struct PatternSnapshot {
    Pattern pattern;
    std::vector<PatternEvent> events;
    double loopBeats;
    // Set by the publisher just before publication: 1 for the first snapshot an exchange
    // publishes, then counting up. The audio thread tells a new snapshot from the one it
    // saw last by this number, never by its address (the allocator may reuse an address).
    uint64_t generation = 0;
};

// Part of a stored channel: 9 is the drum part 3; any other channel clamped to 0..2.
// Any thread; no allocation.
int partOfChannel(int channel) noexcept;

// Channel a recorded part is stored on: part 3 on channel 9, parts 0..2 on their own number.
// Any thread; no allocation.
int channelOfPart(int part) noexcept;

// Validates the pattern against loopBeats, renumbers the notes, clips each note to
// the loop end and builds the sorted playback list. In the playback list a note also
// ends where the next note of the same part and pitch starts (notes sharing a start end
// together, at the latest of their ends), so a note-off never silences a later note of
// that pitch; the stored notes keep their lengths. Throws std::runtime_error with
// "Patron fuera de limites." (more than kMaxPatternNotes notes, loopBeats not finite
// or outside 4..32) or "Nota invalida." (a note out of range); nothing is built then.
// Worker or host thread (never the audio thread): allocates and sorts.
std::unique_ptr<PatternSnapshot> buildSnapshot(Pattern pattern, double loopBeats);

} // namespace DISTRHO
