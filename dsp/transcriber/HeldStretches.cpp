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

} // namespace transcriber
} // namespace DISTRHO
