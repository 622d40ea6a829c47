#include "dsp/transcriber/PitchPath.hpp"

#include "dsp/transcriber/HeldStretches.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

namespace DISTRHO {
namespace transcriber {

namespace {

// Candidates. From the first version, tuned on onset_timing's generated material, seeds 1-3.
constexpr float kLobeFloor = 0.4f; // a lobe lower than this is no candidate: lower keeps breathy voices, admits noise lobes

// Viterbi costs, in units of NSDF clarity.
// Lowered from 0.68 to 0.5 for breathy and reverberant takes (onset_timing seeds 1-3):
// more frames voiced in breath, while the note-level clarity check keeps noise out.
constexpr float kVoicingClarity = 0.5f;     // unvoiced costs what a voiced frame of this clarity costs
// From the first version (onset_timing seeds 1-3); each trades octave errors against
// following a real leap or a note's first frames.
// Lowered from 0.12 on precise_families' tuning voices (V1, V2, seeds 1001-1003): in a room
// a voice whose fundamental is weak under its formant (C4-B4 under F1) reads an octave up
// for whole notes; note F 94.0 -> 94.7 (C4-B4 91.1 -> 92.7, C5-C6 94.8 -> 94.2),
// onset_timing's targets still met (its note F 94.9 -> 94.6).
constexpr float kSubharmonicCost = 0.08f;   // a candidate that is a multiple of a clear shorter one: against octave-low reads
constexpr float kJumpCostPerSemitone = 0.08f; // higher holds a pitch through octave slips, lags a real leap
constexpr float kVoicingChangeCost = 0.3f;  // higher bridges short dropouts, trims a note's first and last frames
constexpr float kBelowGateCost = 50.0f;     // a frame under the gate is never voiced (not tuned: a wall)

// Candidates with the held pitch cancelled: from 16 ms to 200 ms after each held stretch.
// Tuned on onset_timing's reverberant and legato takes, seeds 1-3: a longer span finds
// notes later in a tail, and spends CPU time; a later start misses a quick next note.
constexpr long kCancelFromFrames = 4;
constexpr double kCancelSeconds = 0.2;
constexpr float kCancelledNear = 0.7f;      // semitones: plain candidates this near the held pitch are its tail

// Windowed-sinc fractional delays (8 taps, 64 fractions) for cancelling a period that is
// not a whole number of samples.
class FractionalDelay {
public:
    static constexpr int kTaps = 8;
    static constexpr int kFractions = 64;
    FractionalDelay()
    {
        for (int f = 0; f < kFractions; ++f) {
            const double frac = static_cast<double>(f) / kFractions;
            double sum = 0.0;
            for (int k = 0; k < kTaps; ++k) {
                const double u = static_cast<double>(k - kTaps / 2 + 1) - frac; // taps at -3..4
                const double sinc = std::fabs(u) < 1e-9 ? 1.0 : std::sin(kPi * u) / (kPi * u);
                const double window = 0.5 + 0.5 * std::cos(kPi * u / (kTaps / 2 + 0.5));
                taps_[f][k] = static_cast<float>(sinc * window);
                sum += sinc * window;
            }
            for (int k = 0; k < kTaps; ++k)
                taps_[f][k] = static_cast<float>(taps_[f][k] / sum);
        }
    }
    // The signal at fractional position `at` (0 outside).
    float at(const std::vector<float>& s, double position) const
    {
        const long i = static_cast<long>(std::floor(position));
        const int f = std::min(kFractions - 1, static_cast<int>((position - static_cast<double>(i)) * kFractions + 0.5));
        const long base = i - kTaps / 2 + 1 + (f == kFractions - 1 && position - static_cast<double>(i) > 0.99 ? 1 : 0);
        float acc = 0.0f;
        for (int k = 0; k < kTaps; ++k) {
            const long j = base + k;
            if (j >= 0 && j < static_cast<long>(s.size()))
                acc += taps_[f][k] * s[static_cast<size_t>(j)];
        }
        return acc;
    }

private:
    float taps_[kFractions][kTaps];
};


// Candidate periods of one 512-sample window: the highest point of every positive lobe of
// its NSDF after the first fall below zero, refined by a parabola; a candidate that is a
// multiple of a clear shorter one costs more.
class CandidateFinder {
public:
    explicit CandidateFinder(RealFft& fft)
        : fft_(fft), buffer_(kPitchFftSize, 0.0f), acf_(kPitchFftSize, 0.0f), nsdf_(kPitchWindow, 0.0f),
          squares_(kPitchWindow + 1, 0.0), spectrum_(kPitchFftSize / 2 + 1)
    {
    }

    // `window` holds kPitchWindow samples; frame.count and frame.candidates are rewritten.
    void find(const float* window, const PitchTrack& track, PitchFrame& frame)
    {
        frame.count = 0;
        double sum = 0.0;
        for (int i = 0; i < kPitchWindow; ++i)
            sum += window[i];
        const float mean = static_cast<float>(sum / kPitchWindow);
        squares_[0] = 0.0;
        for (int i = 0; i < kPitchWindow; ++i) {
            buffer_[static_cast<size_t>(i)] = window[i] - mean;
            squares_[static_cast<size_t>(i + 1)] = squares_[static_cast<size_t>(i)]
                                                   + static_cast<double>(buffer_[static_cast<size_t>(i)]) * buffer_[static_cast<size_t>(i)];
        }
        std::fill(buffer_.begin() + kPitchWindow, buffer_.end(), 0.0f);
        const double total = squares_[kPitchWindow];
        if (total <= 1e-12)
            return;
        fft_.forward(buffer_.data(), spectrum_.data());
        for (auto& c : spectrum_)
            c = {std::norm(c), 0.0f};
        fft_.inverse(spectrum_.data(), acf_.data());
        const int maxLag = track.maxLag;
        for (int lag = 1; lag <= maxLag + 1; ++lag) {
            const double m = squares_[static_cast<size_t>(kPitchWindow - lag)] + (total - squares_[static_cast<size_t>(lag)]);
            nsdf_[static_cast<size_t>(lag)] = m > 1e-12 ? static_cast<float>(2.0 * acf_[static_cast<size_t>(lag)] / m) : 0.0f;
        }
        int lag = 1;
        while (lag <= maxLag && nsdf_[static_cast<size_t>(lag)] > 0.0f)
            ++lag;
        Candidate found[64];
        int foundCount = 0;
        float best = 0.0f;
        while (lag <= maxLag && foundCount < 64) {
            while (lag <= maxLag && nsdf_[static_cast<size_t>(lag)] <= 0.0f)
                ++lag;
            int top = lag;
            while (lag <= maxLag + 1 && nsdf_[static_cast<size_t>(lag)] > 0.0f) {
                if (nsdf_[static_cast<size_t>(lag)] > nsdf_[static_cast<size_t>(top)])
                    top = lag;
                ++lag;
            }
            if (top > maxLag || top < track.minLag || nsdf_[static_cast<size_t>(top)] < kLobeFloor)
                continue;
            const double a = nsdf_[static_cast<size_t>(top - 1)], b = nsdf_[static_cast<size_t>(top)],
                         c = nsdf_[static_cast<size_t>(top + 1)];
            const double d = a - 2.0 * b + c;
            double delta = std::fabs(d) > 1e-12 ? 0.5 * (a - c) / d : 0.0;
            delta = std::min(0.5, std::max(-0.5, delta));
            const double peak = b - 0.25 * (a - c) * delta;
            const double period = top + delta;
            const float clarity = static_cast<float>(std::min(1.0, peak));
            found[foundCount++] = {static_cast<float>(69.0 + 12.0 * std::log2(track.analysisRate / period / 440.0)), clarity,
                                   static_cast<float>(period), 0.0f};
            best = std::max(best, clarity);
        }
        for (int i = 0; i < foundCount && frame.count < kMaxCandidates; ++i) {
            Candidate c = found[i];
            if (c.clarity < 0.5f * best)
                continue;
            c.cost = 1.0f - c.clarity;
            for (int j = 0; j < i; ++j) {
                const float ratio = c.lag / found[j].lag;
                if (found[j].clarity >= 0.85f * c.clarity && ratio > 1.5f && std::fabs(ratio - std::round(ratio)) < 0.04f * ratio) {
                    c.cost += kSubharmonicCost;
                    break;
                }
            }
            frame.candidates[frame.count++] = c;
        }
    }

private:
    RealFft& fft_;
    std::vector<float> buffer_, acf_, nsdf_;
    std::vector<double> squares_;
    std::vector<std::complex<float>> spectrum_;
};


// The Viterbi path over every frame's candidates and an unvoiced state.
void choosePath(PitchTrack& t)
{
    const int states = kMaxCandidates + 1;
    const float unvoicedCost = 1.0f - kVoicingClarity;
    const float jump = kJumpCostPerSemitone;
    std::vector<uint8_t> back(static_cast<size_t>(t.frameCount * states), 0);
    std::vector<float> cost(states, 1e30f), next(states, 1e30f);
    cost[kMaxCandidates] = 0.0f;
    for (long f = 0; f < t.frameCount; ++f) {
        const PitchFrame& frame = t.frames[static_cast<size_t>(f)];
        const PitchFrame* previous = f > 0 ? &t.frames[static_cast<size_t>(f - 1)] : nullptr;
        std::fill(next.begin(), next.end(), 1e30f);
        for (int s = 0; s < states; ++s) {
            const bool voiced = s < kMaxCandidates;
            if (voiced && s >= frame.count)
                continue;
            const float emission = voiced ? frame.candidates[s].cost + (frame.power < t.gatePower ? kBelowGateCost : 0.0f)
                                          : unvoicedCost;
            float bestCost = 1e30f;
            int bestFrom = kMaxCandidates;
            for (int p = 0; p < states; ++p) {
                if (cost[static_cast<size_t>(p)] >= 1e29f)
                    continue;
                const bool fromVoiced = p < kMaxCandidates;
                float transition = 0.0f;
                if (voiced && fromVoiced)
                    transition = jump * std::fabs(frame.candidates[s].pitch - previous->candidates[p].pitch);
                else if (voiced != fromVoiced)
                    transition = kVoicingChangeCost;
                const float c = cost[static_cast<size_t>(p)] + transition;
                if (c < bestCost) {
                    bestCost = c;
                    bestFrom = p;
                }
            }
            next[static_cast<size_t>(s)] = bestCost + emission;
            back[static_cast<size_t>(f * states + s)] = static_cast<uint8_t>(bestFrom);
        }
        std::swap(cost, next);
    }
    t.pitch.assign(static_cast<size_t>(t.frameCount), -1.0f);
    t.clarity.assign(static_cast<size_t>(t.frameCount), 0.0f);
    int s = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    for (long f = t.frameCount - 1; f >= 0; --f) {
        if (s < kMaxCandidates) {
            t.pitch[static_cast<size_t>(f)] = t.frames[static_cast<size_t>(f)].candidates[s].pitch;
            t.clarity[static_cast<size_t>(f)] = t.frames[static_cast<size_t>(f)].candidates[s].clarity;
        }
        s = back[static_cast<size_t>(f * states + s)];
    }
}

// Candidates again over the 200 ms after every held stretch, from the input with the held
// pitch cancelled (x[n] - x[n - period]): a reverberant tail, or the common period of the
// tail and the next note, no longer hides the note that follows. Plain candidates within
// 0.7 semitone of the held pitch are dropped there; the others stay.
void cancelHeldPitches(PitchTrack& t, CandidateFinder& finder, const std::vector<Run>& runs)
{
    static const FractionalDelay delay;
    const long span = static_cast<long>(kCancelSeconds / t.hopSeconds);
    const long freezeFrames = kFreezeFrames;
    std::vector<float> window(kPitchWindow);
    for (const Run& run : runs) {
        for (const Held& h : run.held) {
            const long freeze = std::max(h.first, h.last - freezeFrames);
            auto periodAt = [&](double sample) {
                long f = std::min(freeze, static_cast<long>(std::lround(sample / t.hop)));
                f = std::max(f, h.first);
                float p = t.pitch[static_cast<size_t>(f)];
                if (p < 0.0f || std::fabs(p - h.pitch) > 1.0f)
                    p = h.pitch;
                return t.analysisRate / hzOfPitch(p);
            };
            for (long f = std::max(0L, h.last + kCancelFromFrames); f <= std::min(t.frameCount - 1, h.last + span); ++f) {
                PitchFrame& frame = t.frames[static_cast<size_t>(f)];
                if (frame.power < t.gatePower)
                    continue;
                const long start = f * t.hop - kPitchWindow / 2;
                for (int i = 0; i < kPitchWindow; ++i) {
                    const long j = start + i;
                    const float v = j >= 0 && j < static_cast<long>(t.low.size()) ? t.low[static_cast<size_t>(j)] : 0.0f;
                    window[static_cast<size_t>(i)] = v - delay.at(t.low, static_cast<double>(j) - periodAt(static_cast<double>(j)));
                }
                PitchFrame cancelled;
                finder.find(window.data(), t, cancelled);
                // Plain candidates away from the held pitch and the cancelled ones, the
                // kMaxCandidates cheapest kept (plain first on equal cost).
                Candidate pool[2 * kMaxCandidates];
                int count = 0;
                for (int c = 0; c < frame.count; ++c)
                    if (std::fabs(frame.candidates[c].pitch - h.pitch) > kCancelledNear)
                        pool[count++] = frame.candidates[c];
                for (int c = 0; c < cancelled.count; ++c)
                    pool[count++] = cancelled.candidates[c];
                std::stable_sort(pool, pool + count, [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
                frame.count = std::min(count, kMaxCandidates);
                for (int c = 0; c < frame.count; ++c)
                    frame.candidates[c] = pool[c];
            }
        }
    }
}

} // namespace

void trackPitch(PitchTrack& t, RealFft& fft, const BlockPowers& powers)
{
    // Candidates of every frame above the gate, the path, the held stretches; then the
    // candidates after each held stretch with its pitch cancelled, and the path again.
    CandidateFinder finder(fft);
    t.frames.assign(static_cast<size_t>(t.frameCount), PitchFrame{});
    std::vector<float> window(kPitchWindow);
    for (long f = 0; f < t.frameCount; ++f) {
        PitchFrame& frame = t.frames[static_cast<size_t>(f)];
        frame.power = powers.around(t.timeOf(static_cast<double>(f)), 0.004);
        if (frame.power < t.gatePower)
            continue; // below the gate: only the unvoiced state is open
        const long start = f * t.hop - kPitchWindow / 2;
        for (int i = 0; i < kPitchWindow; ++i) {
            const long j = start + i;
            window[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(t.low.size()) ? t.low[static_cast<size_t>(j)] : 0.0f;
        }
        finder.find(window.data(), t, frame);
    }
    choosePath(t);
    cancelHeldPitches(t, finder, heldStretches(t));
    choosePath(t);
    t.frames.clear();
    t.frames.shrink_to_fit();
}

} // namespace transcriber
} // namespace DISTRHO
