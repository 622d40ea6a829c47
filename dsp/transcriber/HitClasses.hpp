// The class of a transcribed hit: kick, snare or closed hi-hat, as the live path's
// automatic drum choice names them.
//
// The spectrum of the hit's first 25 ms with the spectrum of the 25 ms before it taken off
// (the tail of the hit before, a breath): the share of energy below 250 Hz makes a kick,
// the share above 5 kHz a hi-hat, anything else a snare.
//
// Threads: one classifier per thread; construction allocates, classify() does not.
#pragma once

#include "dsp/RealFft.hpp"

#include <complex>
#include <cstddef>
#include <vector>

namespace DISTRHO {
namespace transcriber {

// Points of the class spectrum: 43 ms at 48 kHz, room for the 25 ms read.
constexpr int kClassFftSize = 2048;

class HitClassifier {
public:
    // `fft` (kClassFftSize points) is used by classify() and must outlive the classifier.
    explicit HitClassifier(RealFft& fft);

    // The class of the hit whose sound began at sample `onset` of `x` (`n` samples at
    // `rate`): 1 kick, 2 snare, 3 closed hi-hat.
    int classify(const float* x, size_t n, double rate, double onset);

private:
    RealFft& fft_;
    int classSize_;
    std::vector<float> segment_;
    std::vector<std::complex<float>> hitSpectrum_, beforeSpectrum_;
};

} // namespace transcriber
} // namespace DISTRHO
