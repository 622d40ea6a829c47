#include "dsp/transcriber/HeldStretches.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {
namespace transcriber {

namespace {

// From the first version, tuned on onset_timing's generated material, seeds 1-3 (vibrato
// of 10 to 25 cents, legato steps of 1 to 5 semitones).
constexpr int kGapFillFrames = 3;           // unvoiced frames (12 ms) bridged inside a voiced stretch: more joins detached repeats of a pitch
constexpr float kSegmentTolerance = 0.6f;   // semitones a held pitch may wander from its reference: wider swallows semitone steps, narrower splits wide vibrato
constexpr float kSameNoteSemitones = 0.5f;  // two held stretches closer than this are one note: the same trade as above
// Tuned on onset_timing's generated material, seeds 1-3: longer joins a real octave leap
// held briefly to its neighbour, shorter lets octave slips through as notes.
constexpr double kOctaveSlipSeconds = 0.25; // a held stretch an octave off its neighbour, shorter than this, is misread

// A repeated note in a room: its gap is filled by the tail of the one before, so the path
// holds the pitch through it. Tuned on precise_families' tuning voices (V1, V2, seeds
// 1001-1003; room large note F 83.4 -> 86.2, medium 90.5 -> 92.4, small 95.2 -> 95.9,
// clean and breath unchanged): a shallower dip or a weaker return splits held notes
// where vibrato sweeps the voice through the room's resonances (dips of 6 to 14 dB that
// fall as fast as they rise); deeper ones keep more repeats joined.
constexpr double kLevelStepSeconds = 0.001; // the level, every millisecond ...
constexpr double kLevelHalfSeconds = 0.006; // ... over 12 ms (a period of E2 and more)
constexpr double kBottomSeconds = 0.01;     // the dip: the lowest level this far either side ...
constexpr double kBeforeSeconds = 0.15;     // ... at least kDipDb under the highest in this long before it
constexpr float kDipDb = 6.0f;
constexpr double kRiseSeconds = 0.03;       // the return: within this long at least kReturnDb over the dip ...
constexpr float kReturnDb = 6.0f;
constexpr float kBelowBeforeDb = 6.0f;      // ... and no more than this under the level before
constexpr double kSlopeSeconds = 0.02;      // sudden: the level 20 ms after the dip over the level 20 ms before it, by
constexpr float kSuddenDb = 4.0f;           // at least this: a sung attack out of a decaying tail, not a sway
// A sung attack that climbs out of the tail over 30 to 50 ms: the dip above, and a return
// measured over longer spans. Tuned on the same material: repeats split in the large room
// 49 -> 59 of 87, medium 44 -> 48 of 56, dips split where nobody sang as before (small
// room 2 -> 4, clean and breath none); note F large room 89.0 -> 89.5, medium 93.7 ->
// 93.8, small 96.2 -> 96.1. A weaker or less sudden return splits vibrato sweeps.
constexpr double kSlowRiseSeconds = 0.05;
constexpr float kSlowReturnDb = 8.0f;
constexpr float kSlowBelowBeforeDb = 8.0f;
constexpr double kSlowSlopeSeconds = 0.04;
constexpr float kSlowSuddenDb = 8.0f;
// The same dip over 1.5 kHz, where the tail of a large room fades sooner: deeper and with
// a stronger return, as vibrato sweeps the harmonics up there through the room's
// resonances more than the whole voice. Tuned on the same material: repeats split in the
// rooms small / medium / large 15 -> 16, 48 -> 51, 59 -> 63, and no dip where nobody sang
// (a return of 8 dB, or a dip of 10 dB, split 2 to 5 of them).
constexpr double kHighBandHz = 1500.0;
constexpr float kHighDipDb = 12.0f;
constexpr float kHighReturnDb = 10.0f;
constexpr long kMinPartFrames = 3;          // each part keeps at least this many frames of the path

// `x` (at `rate`) through a second-order Butterworth high-pass at `hz`. Allocates.
std::vector<float> highPassed(const std::vector<float>& x, double rate, double hz)
{
    const double w = 2.0 * kPi * hz / rate, alpha = std::sin(w) / std::sqrt(2.0), cw = std::cos(w), a0 = 1.0 + alpha;
    const double b0 = 0.5 * (1.0 + cw) / a0, b1 = -(1.0 + cw) / a0, a1 = -2.0 * cw / a0, a2 = (1.0 - alpha) / a0;
    std::vector<float> y(x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double x0 = x[i], y0 = b0 * x0 + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
        y[i] = static_cast<float>(y0);
    }
    return y;
}

} // namespace

// Voiced runs of the path (gaps of up to kGapFillFrames bridged), each split into held
// pitches: a stretch of at least 60 ms whose smoothed pitch stays within
// kSegmentTolerance of its reference. Neighbours on the same note join; a short stretch
// an octave, a twelfth or two octaves off its neighbour is that neighbour misread.
std::vector<Run> heldStretches(const PitchTrack& t)
{
    const std::vector<float>& pitch = t.pitch;
    const int minFrames = static_cast<int>(std::ceil(kMinNoteSeconds / t.hopSeconds));
    std::vector<Run> runs;
    long f = 0;
    while (f < t.frameCount) {
        if (pitch[static_cast<size_t>(f)] < 0.0f) {
            ++f;
            continue;
        }
        long last = f, g = f;
        while (g < t.frameCount) {
            if (pitch[static_cast<size_t>(g)] >= 0.0f) {
                last = g++;
                continue;
            }
            long h = g;
            while (h < t.frameCount && pitch[static_cast<size_t>(h)] < 0.0f)
                ++h;
            if (h < t.frameCount && h - g <= kGapFillFrames) {
                g = h;
                continue;
            }
            break;
        }
        Run run{f, last, {}};
        f = last + 1;

        std::vector<float> smooth(static_cast<size_t>(run.last - run.first + 1), -1.0f);
        for (long k = run.first; k <= run.last; ++k) {
            float w[5];
            int c = 0;
            for (long j = k - 2; j <= k + 2; ++j)
                if (j >= run.first && j <= run.last && pitch[static_cast<size_t>(j)] >= 0.0f)
                    w[c++] = pitch[static_cast<size_t>(j)];
            // Insertion sort of at most five values.
            for (int i = 1; i < c; ++i)
                for (int j = i; j > 0 && w[j - 1] > w[j]; --j)
                    std::swap(w[j - 1], w[j]);
            if (c > 0)
                smooth[static_cast<size_t>(k - run.first)] = w[c / 2];
        }
        std::vector<Held> held;
        long segFirst = -1;
        float ref = 0.0f;
        int refCount = 0;
        auto close = [&](long segLast) {
            if (segFirst >= 0 && segLast - segFirst + 1 >= minFrames)
                held.push_back({segFirst, segLast, ref});
            segFirst = -1;
        };
        for (long k = run.first; k <= run.last; ++k) {
            const float p = smooth[static_cast<size_t>(k - run.first)];
            if (p < 0.0f)
                continue;
            if (segFirst >= 0 && std::fabs(p - ref) <= kSegmentTolerance) {
                ++refCount;
                ref += (p - ref) / static_cast<float>(std::min(refCount, 25));
                continue;
            }
            close(k - 1);
            segFirst = k;
            ref = p;
            refCount = 1;
        }
        close(run.last);

        auto medianOver = [&](long a, long b, float around, float within) {
            std::vector<float> values;
            for (long k = a; k <= b; ++k) {
                const float p = pitch[static_cast<size_t>(k)];
                if (p >= 0.0f && (within <= 0.0f || std::fabs(p - around) < within))
                    values.push_back(p);
            }
            return values.empty() ? around : median(values);
        };
        for (Held& h : held)
            h.pitch = medianOver(h.first, h.last, h.pitch, 0.0f);
        for (size_t i = 0; i + 1 < held.size();) {
            Held& a = held[i];
            Held& b = held[i + 1];
            const float step = std::fabs(a.pitch - b.pitch);
            const bool octave = std::fabs(step - 12.0f) < 0.6f || std::fabs(step - 24.0f) < 0.6f || std::fabs(step - 19.0f) < 0.6f;
            const double shorter = static_cast<double>(std::min(a.last - a.first, b.last - b.first)) * t.hopSeconds;
            if (step < kSameNoteSemitones || (octave && shorter < kOctaveSlipSeconds)) {
                const bool keepA = a.last - a.first >= b.last - b.first;
                const float p = keepA ? a.pitch : b.pitch;
                Held joined{a.first, b.last, p};
                joined.pitch = medianOver(joined.first, joined.last, p, 1.0f);
                held[i] = joined;
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i + 1));
                if (i > 0)
                    --i;
                continue;
            }
            ++i;
        }
        run.held = std::move(held);
        runs.push_back(std::move(run));
    }
    return runs;
}

void splitAtReattacks(std::vector<Run>& runs, const PitchTrack& t, const BlockPowers& powers)
{
    const long minNote = static_cast<long>(std::lround(kMinNoteSeconds / kLevelStepSeconds));
    const long bottomSpan = static_cast<long>(std::lround(kBottomSeconds / kLevelStepSeconds));
    const long riseSpan = static_cast<long>(std::lround(kRiseSeconds / kLevelStepSeconds));
    const long backSpan = static_cast<long>(std::lround(kBeforeSeconds / kLevelStepSeconds));
    const long slopeSpan = static_cast<long>(std::lround(kSlopeSeconds / kLevelStepSeconds));
    const long slowRiseSpan = static_cast<long>(std::lround(kSlowRiseSeconds / kLevelStepSeconds));
    const long slowSlopeSpan = static_cast<long>(std::lround(kSlowSlopeSeconds / kLevelStepSeconds));
    // The recording over 1.5 kHz: a room's tail fades sooner there than under it, so a
    // repeat's dip shows deeper.
    const std::vector<float> high = highPassed(t.low, t.analysisRate, kHighBandHz);
    const BlockPowers highPowers(high.data(), high.size(), t.analysisRate);

    std::vector<float> level, highLevel;
    for (Run& run : runs) {
        std::vector<Held> out;
        for (Held h : run.held) {
            const double t0 = t.timeOf(static_cast<double>(h.first)), t1 = t.timeOf(static_cast<double>(h.last));
            if (t1 - t0 < 2.0 * kMinNoteSeconds) {
                out.push_back(h);
                continue;
            }
            // The levels in dB every millisecond, over a window of at least one period of E2.
            const long count = static_cast<long>((t1 - t0) / kLevelStepSeconds) + 1;
            level.resize(static_cast<size_t>(count));
            highLevel.resize(static_cast<size_t>(count));
            for (long k = 0; k < count; ++k) {
                level[static_cast<size_t>(k)] = 10.0f * std::log10(powers.around(t0 + k * kLevelStepSeconds, kLevelHalfSeconds) + 1e-20f);
                highLevel[static_cast<size_t>(k)] = 10.0f * std::log10(highPowers.around(t0 + k * kLevelStepSeconds, kLevelHalfSeconds) + 1e-20f);
            }
            long segStart = 0; // where the part still to split begins
            // Whether `lv` dips at k and comes back as a sung attack does; the highest level
            // before the dip and where it was.
            auto reattack = [&](const std::vector<float>& lv, bool highBand, long k, float& before, long& beforeAt) {
                auto at = [&](long j) { return lv[static_cast<size_t>(std::clamp(j, 0L, count - 1))]; };
                const float v = lv[static_cast<size_t>(k)];
                for (long j = k - bottomSpan; j <= k + bottomSpan; ++j)
                    if (lv[static_cast<size_t>(j)] < v)
                        return false;
                before = -1e30f;
                beforeAt = k;
                for (long j = std::max(segStart, k - backSpan); j < k - bottomSpan; ++j)
                    if (lv[static_cast<size_t>(j)] > before) {
                        before = lv[static_cast<size_t>(j)];
                        beforeAt = j;
                    }
                float after = -1e30f;
                for (long j = k; j <= std::min(count - 1, k + riseSpan); ++j)
                    after = std::max(after, lv[static_cast<size_t>(j)]);
                const float sudden = at(k + slopeSpan) - at(k - slopeSpan);
                if (highBand)
                    return before - v >= kHighDipDb && after - v >= kHighReturnDb && before - after <= kBelowBeforeDb && sudden >= kSuddenDb;
                if (before - v < kDipDb)
                    return false;
                if (after - v >= kReturnDb && before - after <= kBelowBeforeDb && sudden >= kSuddenDb)
                    return true;
                float later = -1e30f;
                for (long j = k; j <= std::min(count - 1, k + slowRiseSpan); ++j)
                    later = std::max(later, lv[static_cast<size_t>(j)]);
                return later - v >= kSlowReturnDb && before - later <= kSlowBelowBeforeDb &&
                       at(k + slowSlopeSpan) - at(k - slowSlopeSpan) >= kSlowSuddenDb;
            };
            for (long k = minNote; k + minNote < count; ++k) {
                if (k - segStart < minNote)
                    continue;
                float before = 0.0f;
                long beforeAt = k;
                const std::vector<float>* fired = &level;
                if (!reattack(level, false, k, before, beforeAt)) {
                    if (!reattack(highLevel, true, k, before, beforeAt))
                        continue;
                    fired = &highLevel;
                }
                const long splitFrame = static_cast<long>(std::lround((t0 + k * kLevelStepSeconds) / t.hopSeconds));
                if (splitFrame - h.first < kMinPartFrames || h.last - splitFrame < kMinPartFrames)
                    continue;
                // The note before ended where its level had fallen half way (in dB) to the dip.
                const float v = (*fired)[static_cast<size_t>(k)];
                long endAt = beforeAt;
                while (endAt < k && (*fired)[static_cast<size_t>(endAt)] > 0.5f * (before + v))
                    ++endAt;
                Held first = h;
                first.last = splitFrame - 1;
                out.push_back(first);
                h.first = splitFrame;
                h.endBefore = t0 + endAt * kLevelStepSeconds;
                h.dip = t0 + k * kLevelStepSeconds;
                segStart = k;
            }
            out.push_back(h);
        }
        run.held = std::move(out);
    }
}

} // namespace transcriber
} // namespace DISTRHO
