// The class of a transcribed hit: kick, snare or closed hi-hat, as the live path's
// automatic drum choice names them.
//
// Thirteen features of the hit's first 49 ms, each from the energy the hit added (the
// spectra of its first 25 ms and of the 25 ms after, each with the spectrum of the 25 ms
// before the hit taken off, band by band: the tail of the hit before, a breath): the shares
// below 250 Hz and above 5 kHz; the centroid and spread in octaves; the body's pitch (the
// centroid below 400 Hz) and that pitch weighed by the low share; how flat the spectrum
// above 1 kHz is (noise or a few partials); how fast all of it, the body and the part above
// 1 kHz decay from the first 25 ms to the next; and the live path's decision for the same
// hit. A multinomial logistic regression on the standardised features (each held within
// two standard deviations of the material it was fitted on) gives three scores, the
// highest wins. The live decision (the analyzer's band ratios through drumNoteForHit,
// re-run here over the recording) enters as a prior: a bonus to the class it names, which
// decides where the other features' margin is smaller.
//
// Threads: one classifier per thread; construction allocates, features() and classify()
// do not. findLiveHits allocates its output.
#pragma once

#include "dsp/RealFft.hpp"

#include <complex>
#include <cstddef>
#include <vector>

namespace DISTRHO {
namespace transcriber {

// Points of the class spectra: 43 ms at 48 kHz, room for a 25 ms read.
constexpr int kClassFftSize = 2048;
// Values features() writes, in the order the weights take them.
constexpr int kHitFeatureCount = 13;

// A hit of the live path: the analyzer frame that heard it and the class it chose.
struct LiveHit {
    double end = 0.0;  // the frame's last sample
    int drumClass = 2; // 1 kick, 2 snare, 3 closed hi-hat
};

// The live path's hits over the recording `x` (`n` samples at `rate`, gate `gateDb`): the
// VoiceAnalyzer run over it as the audio thread runs it over the same samples (pitch
// search off, which changes no level, share or hit), each hit frame with drumNoteForHit's
// automatic choice. Replaces `out`; allocates it.
void findLiveHits(const float* x, size_t n, double rate, float gateDb, std::vector<LiveHit>& out);

// The live class of the hit that began at sample `onset`: that of the first live hit whose
// frame ends from 2 ms before to 18 ms after it (its frame holds the onset, or the frame
// after does when the first held too little of the hit), 0 when there is none (the live
// path was in its 72 ms cooldown, or heard no jump). No allocation.
int liveClassAt(const std::vector<LiveHit>& live, double onset, double rate) noexcept;

class HitClassifier {
public:
    // `fft` (kClassFftSize points) is used by features() and classify() and must outlive
    // the classifier.
    explicit HitClassifier(RealFft& fft);

    // The features of the hit whose sound began at sample `onset` of `x` (`n` samples at
    // `rate`), `liveClass` the live path's class for it (0 when none), into `out`
    // (kHitFeatureCount values, not standardised). False when the hit added no energy
    // between 30 Hz and 16 kHz (`out` then holds zeros).
    bool features(const float* x, size_t n, double rate, double onset, int liveClass, float* out);

    // The class of that hit: 1 kick, 2 snare, 3 closed hi-hat. A hit that added nothing
    // takes the live class, or snare.
    int classify(const float* x, size_t n, double rate, double onset, int liveClass);

private:
    void spectrumAt(const float* x, size_t n, double rate, double first, std::vector<std::complex<float>>& into);

    RealFft& fft_;
    int classSize_;
    std::vector<float> segment_;
    std::vector<std::complex<float>> hitSpectrum_, laterSpectrum_, beforeSpectrum_;
};

} // namespace transcriber
} // namespace DISTRHO
