// Offline render of one pass of the loop through a fresh voice bank, for the WAV
// export. Deterministic: the same snapshot and arguments give bit-identical samples.
// Worker thread (under the plug-in's state lock, which keeps the snapshot alive);
// allocates the sample buffer once, nothing inside the frame loop.
#pragma once

#include "pattern/Pattern.hpp"

#include <cstdint>
#include <vector>

namespace DISTRHO {

// Tempo range the render accepts, BPM.
constexpr double kRenderMinTempo = 50.0;
constexpr double kRenderMaxTempo = 220.0;
// Most frames a render may produce (what the WAV writer accepts: 35 000 000 stereo frames).
constexpr double kRenderMaxFrames = 35000000.0;

// Interleaved stereo samples (left, right per frame; both equal), owned by the caller.
struct RenderedAudio {
    uint32_t sampleRate = 0;
    std::vector<float> samples;
};

// Plays the snapshot's events over exactly one loop (loopBeats at tempo) from beat 0
// with silent voices, cutting whatever still sounds at the end. Reads only the
// snapshot's events and loopBeats. partGains are linear gains of parts 0..3; no level
// is treated as silence. Throws std::runtime_error with "Tempo no valido." (tempo not
// finite or outside 50..220) or "Audio no valido." (a non-finite output sample, or a
// sample rate or loop length that gives no sensible frame count).
RenderedAudio renderBeat(const PatternSnapshot& snapshot, int32_t sound, int32_t kit, const float partGains[4],
                         double tempo, double sampleRate);

} // namespace DISTRHO
