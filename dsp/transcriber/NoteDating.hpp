// Dating the notes of a melodic take, to the millisecond.
//
// A note from silence starts where the power of the voice, over whole periods of its
// pitch, rose out of the floor before it; it ends where that power fell. A legato change
// is dated where the power left by cancelling the held pitch rose. Each moment comes from
// the crossings of a low and a high share of the way from the level before to the level
// after, extrapolated back, so that a sudden change comes back where it was whatever the
// width of the mean, and a sung attack's slower rise by a slope.
//
// Threads: any; each call allocates its envelope.
#pragma once

#include "dsp/transcriber/PitchPath.hpp"

#include <cstddef>

namespace DISTRHO {
namespace transcriber {

// Where the voice left held stretch `a` of `t`'s path for `b`, the next one in the same
// run (seconds): where the input with a's pitch cancelled rose; without a clear rise, just
// before the path crossed half the step. `x` holds the recording (`n` samples at `rate`).
double legatoChange(const float* x, size_t n, double rate, const PitchTrack& t, const Held& a, const Held& b);

// The onset of a note from silence (seconds): `pitch` its fractional MIDI pitch,
// `firstVoiced` its first voiced frame's time, `previousEnd` the end of the note before
// (no earlier power is read), `heldLast` the time of its held stretch's last frame.
double attackOnset(const float* x, size_t n, double rate, float pitch, double firstVoiced, double previousEnd, double heldLast);

// The end of a run's last note (seconds): `start` the note's start, `lastVoiced` the run's
// last voiced frame's time, `nextVoiced` the next run's first one (or far away).
double runEnd(const float* x, size_t n, double rate, float pitch, double start, double lastVoiced, double nextVoiced);

} // namespace transcriber
} // namespace DISTRHO
