// The pitch path of a melodic take: one pitch (or none) every 4 ms.
//
// Every 4 ms, the normalized square difference function (NSDF) of a 43 ms window of the
// decimated, hum-free recording, computed with the real FFT, gives candidate periods: the
// highest point of each positive lobe, refined by a parabola. A Viterbi path over the
// candidates and an unvoiced state picks one pitch per frame: low clarity, a candidate
// that is a multiple of a clear shorter one, a frame below the gate and every jump of
// pitch are penalised, so an octave error has to persist to win. After each held pitch,
// 16 to 200 ms of frames get candidates again from the input with that pitch cancelled
// (x[n] - x[n - period]) and the path is chosen again: a reverberant tail no longer hides
// the note that follows.
//
// Threads: the worker (or a test, a benchmark), one track at a time per RealFft; allocates.
#pragma once

#include "dsp/RealFft.hpp"
#include "dsp/transcriber/Shared.hpp"

#include <vector>

namespace DISTRHO {
namespace transcriber {

// The analysis grid. Chosen with the first version and kept since (tuned on onset_timing's
// generated material, seeds 1-3); the window trades the lowest period it holds twice
// (52 Hz) against how soon a pitch change shows.
constexpr double kAnalysisRate = 12000.0;   // decimation target (11025 Hz at 44.1 kHz; under 18 kHz the recording's own rate)
constexpr int kPitchWindow = 512;           // 43 ms at 12 kHz: two periods of the lowest pitch
constexpr int kPitchFftSize = 1024;         // twice the window: no circular wrap in the NSDF
constexpr double kPitchHopSeconds = 0.004;  // finer dates every note from the path, at a cost in CPU time
constexpr double kHighestPitchHz = 1100.0;  // above C6; a higher range lets a voice's second harmonic compete
constexpr double kLowestPitchHz = 52.0;     // below E2's 82 Hz with room for flat singing; lower admits 50 Hz hum
constexpr int kMaxCandidates = 6;           // lobes kept per frame: fewer may drop the right one in a frame rich in subharmonics, more costs path time (states squared)

// The held period is frozen this many frames (24 ms) before a held stretch ends, for the
// cancellation after it and for dating a legato change (the glide has begun by the last
// frames). Tuned on onset_timing's legato material, seeds 1-3: shorter lets the glide into
// the cancelled period, longer lets vibrato drift from it.
constexpr long kFreezeFrames = 6;

struct Candidate {
    float pitch;   // fractional MIDI
    float clarity; // NSDF value
    float lag;     // decimated samples
    float cost;    // emission cost
};

struct PitchFrame {
    int count = 0;
    Candidate candidates[kMaxCandidates];
    float power = 0.0f; // mean square of the input over the frame's central 8 ms
};

// The pitch analysis of one recording: the decimated signal, the candidates and power of
// every frame, and the chosen path.
struct PitchTrack {
    double rate = 48000.0;         // of the recording
    double analysisRate = 12000.0; // of `low`
    int hop = 48;                  // decimated samples per frame
    double hopSeconds = 0.004;
    int minLag = 10, maxLag = 230;
    long frameCount = 0;
    double gatePower = 0.0;
    std::vector<float> low;
    std::vector<PitchFrame> frames;
    std::vector<float> pitch;   // the path: fractional MIDI, negative when unvoiced
    std::vector<float> clarity; // NSDF value of the path's candidate
    double timeOf(double frame) const { return frame * hopSeconds; }
};

// A stretch of frames holding one pitch.
struct Held {
    long first, last; // frames
    float pitch;      // median of the path over the stretch
    // When the voice began this stretch again inside its run (a repeated note whose gap a
    // room filled): the end of the note before and the bottom of the dip between (s).
    // Negative otherwise.
    double endBefore = -1.0, dip = -1.0;
};

// A voiced run of the path and the pitches it held.
struct Run {
    long first, last; // voiced frames, short gaps bridged
    std::vector<Held> held;
};

// The path of `t` (whose low, analysisRate, hop, hopSeconds, minLag, maxLag, frameCount
// and gatePower are set): candidates of every frame at or above the gate (`powers` holds
// the 1 ms powers of `t.low`), the Viterbi path, the candidates after each held stretch
// with its pitch cancelled, the path again. Fills t.pitch and t.clarity; t.frames is
// released at the end. `fft` has kPitchFftSize points.
void trackPitch(PitchTrack& t, RealFft& fft, const BlockPowers& powers);

} // namespace transcriber
} // namespace DISTRHO
