// The hits of a drum take: when each one began, dated to the millisecond, and whether it
// is a hit at all (not a breath, an echo of a room, the scatter of steady noise).
//
// A short-time spectrum every 5.3 ms (1024 points at 44.1/48 kHz), summed into 13 bands,
// gives the onset function: per band, the energy against the frames a whole window back,
// in units of the band's scatter on steady noise; its largest band. Beside it, the spectral
// flux of six coarse bands shows what rose within 10 ms. A candidate is a peak of the onset
// function over its local median plus a margin; the moment is the largest rise of 2.7 ms
// spectra near it (or the sharpest rise of power in its own band). The checks and the
// echo rule are described in dsp/TakeTranscriber.hpp; the class is HitClasses'.
//
// Threads: the transcriber's one thread at a time; allocates scratch.
#pragma once

namespace DISTRHO {
namespace transcriber {

constexpr int kFluxSize = 1024; // points of the onset spectra: 21 ms at 48 kHz
constexpr int kShortSize = 128; // points of the spectra that date a rise: 2.7 ms at 48 kHz

} // namespace transcriber
} // namespace DISTRHO
