// Pure decisions of live playing: snapping a sung note to the key and scale,
// building scale triads, the drum table of sung hits and their velocities.
// Plain functions: any thread, no allocation, no lock.
#pragma once

#include <cstdint>

namespace DISTRHO {

// General MIDI percussion note of drum choice 1..9 (the "Golpe" selector); 0 is automatic.
constexpr int kDrumNotes[10] = {0, 36, 38, 42, 46, 39, 37, 45, 70, 56};

// Nearest note of the scale (0 chromatic: unchanged; 1 major; 2 natural minor) on the
// tonic key; ties between a lower and a higher scale note go to the lower one.
int snapToScale(int note, int key, int scale) noexcept;

// The triad of the scale built on root: root, third and fifth scale notes above it.
// Chromatic scale gives a major triad (root, +4, +7).
void scaleTriad(int root, int key, int scale, int out[3]) noexcept;

// Drum note of a sung hit: drum choice 1..9 fixed, 0 classifies from the band ratios
// (hiss gives closed hi-hat, thump gives kick, anything else snare).
int drumNoteForHit(int drumChoice, float highRatio, float lowRatio) noexcept;

// Velocity of a sung hit from the sensitivity (0..100 %) and the frame level: 35..120.
int drumHitVelocity(float sensitivity, float level) noexcept;

// Velocity of a sung note from the frame level: 40..120.
int liveNoteVelocity(float level) noexcept;

// Exact (fractional) MIDI pitch of a frequency: 69 + 12 log2(frequency / 440).
double midiPitchOf(float frequency) noexcept;

// Nearest MIDI note of a frequency, halves away from zero; may be negative.
int nearestMidiNote(float frequency) noexcept;

// Moves a snapped note into its part's register: chords 48..59, bass 24..35, melody unchanged.
int noteInRegister(int note, int part) noexcept;

} // namespace DISTRHO
