// The transcriber's entry: the rates it takes, its transforms, notes or hits. The method
// is described in dsp/TakeTranscriber.hpp; each concern lives in its own file here:
// Shared (helpers, decimation, 1 ms powers), HumRemoval, PitchPath (candidates, Viterbi
// path, candidates again with a held pitch cancelled), HeldStretches and NoteDating (the
// notes and their onsets and ends), Notes (the melodic steps in order), HitOnsets (the drum
// steps in order: onset function, moment, checks, echoes) and HitClasses.
#include "dsp/TakeTranscriber.hpp"

#include "dsp/transcriber/HitClasses.hpp"
#include "dsp/transcriber/HitOnsets.hpp"
#include "dsp/transcriber/HumRemoval.hpp"
#include "dsp/transcriber/PitchPath.hpp"

#include <stdexcept>

namespace DISTRHO {

namespace {

// Recording rates the transcription takes (see preciseRateStatus): not tuned, limits of
// the analysis (a 12 kHz pitch analysis, hi-hats told above 5 kHz, the FFT sizes).
constexpr double kLowestNotesRate = 8000.0;
constexpr double kLowestHitsRate = 16000.0;
constexpr double kHighestRecordingRate = 50000.0;

} // namespace

TakeTranscriber::TakeTranscriber()
    : pitchFft_(transcriber::kPitchFftSize), humFft_(transcriber::kHumFftSize), drumFft_(transcriber::kFluxSize),
      shortFft_(transcriber::kShortSize), classFft_(transcriber::kClassFftSize)
{
}

const char* preciseRateStatus(double sampleRate, bool drums) noexcept
{
    if (!(sampleRate >= kLowestNotesRate && sampleRate <= kHighestRecordingRate))
        return kStatusPreciseRateOutOfRange;
    if (drums && sampleRate < kLowestHitsRate)
        return kStatusPreciseDrumsNeedRate;
    return nullptr;
}

Transcription TakeTranscriber::transcribe(const float* samples, size_t count, const TranscriptionSettings& settings)
{
    if (const char* refused = preciseRateStatus(settings.sampleRate, settings.drums))
        throw std::runtime_error(refused);
    Transcription out;
    if (settings.drums)
        transcribeHits(samples, count, settings, out);
    else
        transcribeNotes(samples, count, settings, out);
    return out;
}

} // namespace DISTRHO
