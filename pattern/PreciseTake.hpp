// The events of a take's precise transcription, in the terms of the live path: the same
// rules turn sung notes and hits into events (`live`, key and scale snapping, registers,
// triads, the `drum` choice, velocities), so the layer worker records them exactly as it
// records live ones (quantize, layering, the same-pitch rule, ordering).
//
// Plain function: worker thread (or a test); allocates the output list; no lock.
#pragma once

#include "dsp/TakeTranscriber.hpp"
#include "pattern/EngineEventRing.hpp"
#include "pattern/TakeRecording.hpp"

#include <vector>

namespace DISTRHO {

// Replaces `events` with NoteOn, NoteOff and DrumHit events, in time order (a note-off
// before a note-on at the same moment), times in beats at the take's tempo from the loop
// position of the recording's first sample. With `live` off there are none, as live. A
// melodic note is the nearest MIDI note of its sung pitch, snapped to the key and scale
// and moved into the part's register; the chord part sounds the scale triad on it; a note
// that snaps to the same note as the one it follows without a break continues it. A hit
// takes the `drum` choice, or in automatic mode its class (36 kick, 38 snare, 42 closed
// hi-hat).
void preciseTakeEvents(const Transcription& transcription, const TakeSettings& settings, std::vector<EngineEvent>& events);

} // namespace DISTRHO
