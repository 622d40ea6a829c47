// Mains hum removal before the pitch analysis: a line at 50 or 60 Hz, or a harmonic of
// it, standing out in most of the recording, is subtracted as sinusoids whose amplitude
// follows the median of neighbouring blocks. A notch filter would ring on after every
// note that crossed it.
//
// Threads: any, one RealFft per thread; allocates scratch of a few times the signal.
#pragma once

#include "dsp/RealFft.hpp"

#include <vector>

namespace DISTRHO {
namespace transcriber {

// Points of the spectra that find the hum: 0.68 s blocks at 12 kHz, so one bin is 0.73 Hz
// and a sung note (vibrato, glides) never holds one bin that long.
constexpr int kHumFftSize = 16384;

// Removes the hum from `low` (at `analysisRate`, about 12 kHz) in place, with `fft` of
// kHumFftSize points. Returns whether hum was found and removed.
bool removeHum(std::vector<float>& low, double analysisRate, RealFft& fft);

} // namespace transcriber
} // namespace DISTRHO
