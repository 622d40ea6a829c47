// The notes of a melodic take: decimation and hum removal, the pitch path, its held
// stretches, their dates, and the checks that keep what a singer sang. Steps and sources
// in dsp/TakeTranscriber.hpp; each concern in its own file of this folder.
//
// Threads: the transcriber's one thread at a time (the layer worker, a test, a benchmark);
// allocates scratch proportional to the recording.
#include "dsp/TakeTranscriber.hpp"

#include "dsp/transcriber/HeldStretches.hpp"
#include "dsp/transcriber/HumRemoval.hpp"
#include "dsp/transcriber/NoteDating.hpp"
#include "dsp/transcriber/PitchPath.hpp"
#include "dsp/transcriber/Shared.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace DISTRHO {

using namespace transcriber;

namespace {

// What a held stretch needs to be kept as a note. Lowered from 0.75 and 6 dB with the
// lower voicing clarity, on onset_timing's breath 10 dB and reverb takes, seeds 1-3:
// lower keeps breathy and reverberant notes, and lets noise with a faint period through.
constexpr float kMinNoteClarity = 0.55f;    // mean NSDF clarity of the path over the stretch
constexpr float kOverTakeFloor = 1.4f;      // 1.5 dB over the take's quiet floor (10th percentile of the 1 ms powers)
// Hum that the removal left: from the first version, on onset_timing's hum takes, seeds
// 1-3. Wider or steadier limits drop more sung notes that happen to sit on a mains harmonic.
constexpr double kHumTolerance = 0.006;     // a note within 0.6 % of a mains harmonic ...
constexpr float kHumSteadyCents = 3.0f;     // ... whose pitch moves less than this is hum
// A room's tail read as a note of its own (voiced again after the note before ended, often
// an octave or a fifth off it). Tuned on precise_families' tuning voices (V1, V2, seeds
// 1001-1003): of the runs' first notes these drop 30 that nobody sang (25 of them in the
// large room) and 2 sung ones; a smaller level difference or a larger rise drops more sung
// notes that start softly after a loud one.
constexpr double kTailSeconds = 0.6;        // starting within this long of the note before's end ...
constexpr float kTailUnderDb = 10.0f;       // ... held at least this much under it ...
constexpr float kTailRiseDb = 3.0f;         // ... and its level 30 ms in less than this over the 25 ms before its start

} // namespace

void TakeTranscriber::transcribeNotes(const float* x, size_t n, const TranscriptionSettings& settings,
                                      Transcription& out)
{
    PitchTrack t;
    t.rate = settings.sampleRate;
    const int factor = std::max(1, static_cast<int>(std::lround(t.rate / kAnalysisRate)));
    t.analysisRate = t.rate / factor;
    t.low = decimate(x, n, factor);
    removeHum(t.low, t.analysisRate, humFft_);
    t.hop = static_cast<int>(std::lround(t.analysisRate * kPitchHopSeconds));
    t.hopSeconds = t.hop / t.analysisRate;
    t.minLag = std::max(2, static_cast<int>(std::floor(t.analysisRate / kHighestPitchHz)));
    t.maxLag = std::min(kPitchWindow / 2 - 8, static_cast<int>(std::ceil(t.analysisRate / kLowestPitchHz)));
    t.frameCount = static_cast<long>(t.low.size()) / t.hop + 1;
    t.gatePower = powerOfDb(settings.gateDb);
    const double rate = t.rate;

    // Power in 1 ms blocks, of the decimated input with any hum removed: levels of frames
    // (the gate) and the take's floor.
    const BlockPowers blockPowers(t.low.data(), t.low.size(), t.analysisRate);

    trackPitch(t, pitchFft_, blockPowers);
    std::vector<Run> runs = heldStretches(t);
    splitAtReattacks(runs, t, blockPowers);

    // The take's quiet floor: a low percentile of the 1 ms powers.
    std::vector<float> scratch(blockPowers.blocks().begin(), blockPowers.blocks().end());
    const float takeFloor = percentile(scratch, 0.1);

    const std::vector<float>& pitch = t.pitch;
    auto frameTime = [&](double f) { return t.timeOf(f); };
    double previousEnd = 0.0;
    float lastHeldPower = 0.0f; // of the last note kept
    for (size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        const std::vector<Held>& merged = run.held;
        if (merged.empty())
            continue;
        std::vector<TranscribedNote> notes(merged.size());
        for (size_t i = 0; i < merged.size(); ++i)
            notes[i].pitch = merged[i].pitch;

        // Legato changes.
        for (size_t i = 0; i + 1 < merged.size(); ++i) {
            if (merged[i + 1].dip >= 0.0) {
                // The same pitch begun again: an end, then an attack out of the dip (the
                // smoothed level's lowest point falls up to half its window before the rise).
                notes[i].end = merged[i + 1].endBefore;
                notes[i + 1].start = std::max(merged[i + 1].dip - 0.01,
                                              attackOnset(x, n, rate, merged[i + 1].pitch, merged[i + 1].dip, merged[i + 1].dip - 0.03,
                                                          frameTime(static_cast<double>(merged[i + 1].last))));
                continue;
            }
            const double change = legatoChange(x, n, rate, t, merged[i], merged[i + 1]);
            notes[i].end = change;
            notes[i + 1].start = change;
        }

        const double firstVoiced = frameTime(static_cast<double>(run.first));
        const double lastVoiced = frameTime(static_cast<double>(run.last));
        // Onset of the run's first note, end of its last.
        const double onset = attackOnset(x, n, rate, notes.front().pitch, firstVoiced, previousEnd,
                                         frameTime(static_cast<double>(merged.front().last)));
        notes.front().start = std::max(onset, previousEnd);
        const double nextVoiced = r + 1 < runs.size() ? frameTime(static_cast<double>(runs[r + 1].first)) : 1e9;
        const double end = runEnd(x, n, rate, notes.back().pitch, notes.back().start, lastVoiced, nextVoiced);
        notes.back().end = std::max(end, notes.back().start + 0.01);

        // Keep what a singer sang.
        for (size_t i = 0; i < notes.size(); ++i) {
            TranscribedNote& note = notes[i];
            const Held& h = merged[i];
            std::vector<float> powers, pitches;
            float claritySum = 0.0f;
            for (long k = h.first; k <= h.last; ++k) {
                powers.push_back(blockPowers.around(frameTime(static_cast<double>(k)), 0.004));
                if (pitch[static_cast<size_t>(k)] >= 0.0f)
                    pitches.push_back(pitch[static_cast<size_t>(k)]);
                claritySum += t.clarity[static_cast<size_t>(k)];
            }
            const float heldPower = median(powers);
            const float meanClarity = claritySum / static_cast<float>(h.last - h.first + 1);
            if (heldPower < t.gatePower || heldPower < kOverTakeFloor * takeFloor || meanClarity < kMinNoteClarity)
                continue;
            if (note.end - note.start < kMinNoteSeconds)
                continue;
            // Hum: a mains harmonic held without the least movement.
            double spread = 0.0;
            for (float p : pitches)
                spread += (p - note.pitch) * (p - note.pitch);
            spread = std::sqrt(spread / static_cast<double>(std::max<size_t>(pitches.size(), 1))) * 100.0;
            const double hz = hzOfPitch(note.pitch);
            bool mains = false;
            for (double base : {50.0, 60.0}) {
                const double k = std::round(hz / base);
                if (k >= 1.0 && std::fabs(hz - k * base) < kHumTolerance * hz)
                    mains = true;
            }
            if (mains && spread < kHumSteadyCents)
                continue;
            // A room's tail: a run that begins soon after a much louder note without its
            // level rising.
            if (i == 0 && !out.notes.empty() && note.start - previousEnd < kTailSeconds &&
                heldPower * powerOfDb(kTailUnderDb) <= lastHeldPower &&
                blockPowers.around(note.start + 0.03, 0.02) < powerOfDb(kTailRiseDb) * blockPowers.around(note.start - 0.025, 0.015))
                continue;
            lastHeldPower = heldPower;
            note.level = static_cast<float>(std::sqrt(meanSquare(x, n, (note.start + 0.016) * rate, (note.start + 0.024) * rate)));
            out.notes.push_back(note);
        }
        if (!out.notes.empty())
            previousEnd = std::max(previousEnd, out.notes.back().end);
    }
}

} // namespace DISTRHO
