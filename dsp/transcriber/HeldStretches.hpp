// Held stretches of the pitch path: where a voiced run holds one pitch long enough to be a
// note. Voiced stretches split into notes where the path holds a pitch for 60 ms; a short
// stretch an octave (or a twelfth, or two octaves) off its neighbour is that neighbour.
// A held stretch splits again where the voice began the same pitch anew.
//
// Threads: any, on its own track; allocates the runs.
#pragma once

#include "dsp/transcriber/PitchPath.hpp"

#include <vector>

namespace DISTRHO {
namespace transcriber {

// The shortest note, held or dated. From the first version (onset_timing's generated
// material, seeds 1-3): shorter lets a glide's middle or a consonant be a note, longer
// drops quick ornaments.
constexpr double kMinNoteSeconds = 0.06;

// Voiced runs of the path of `t` (t.pitch, t.hopSeconds, t.frameCount), each with its
// held stretches.
std::vector<Run> heldStretches(const PitchTrack& t);

// Splits each held stretch of `runs` where the voice began the same pitch again: its level
// (`powers`, the 1 ms powers of t.low) fell clearly and rose again suddenly, as when a
// room's tail fills the gap between two sung notes of one pitch. The later part carries
// the end of the note before and the bottom of the dip (Held::endBefore, Held::dip).
void splitAtReattacks(std::vector<Run>& runs, const PitchTrack& t, const BlockPowers& powers);

} // namespace transcriber
} // namespace DISTRHO
