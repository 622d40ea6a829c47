#include "dsp/FastPitchTracker.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kTargetAnalysisRate = 12000.0;
constexpr double kLowCutoff = 4000.0;      // ahead of the decimation
constexpr double kHighPassCutoff = 50.0;   // removes DC and rumble, keeps E2 (82 Hz)
constexpr double kHighestPitch = 1400.0;   // Hz: above C6 (1047 Hz) with room for vibrato
constexpr double kLowestPitch = 70.0;      // Hz: under E2 (82 Hz) with room for vibrato

// Levels. Short = 4 hops, long = 16 hops (about 4 and 16 ms).
constexpr int kShortHops = 4;
constexpr int kLongHops = 16;
constexpr int kLevelHops = 8;              // velocity level span (8 ms, as a live frame)
constexpr float kOnsetOverFloor = 8.0f;    // 9 dB over the floor of the 100 ms before: an onset
constexpr int kFloorHops = 100;
constexpr int kFloorSkipHops = 8;          // the floor ignores the newest 8 ms (the rise itself)
constexpr float kReleaseUnderGate = 0.5f;  // the 16 ms level 3 dB under the gate ends the voice
constexpr int kOnsetBackHops = 30;         // an onset is dated at most 30 ms before it was seen

// Readings. Tuned on the answer-time benchmark's tuning seeds (clean, breath, room).
constexpr float kClarity = 0.80f;          // NCCF a reading needs; breath and noise stay under it
constexpr float kPeakShare = 0.90f;        // first peak this close to the best wins (octave errors)
constexpr double kMinWindowSeconds = 0.002; // shortest window: high notes read over a few periods
constexpr float kOctaveMargin = 0.02f;     // the double lag must correlate this much better
constexpr double kFallingShare = 0.25;      // 6 dB down within one lag: the voice is ending
constexpr float kAgreeSemitones = 0.4f;    // two readings that agree
constexpr int kOnsetStartHops = 300;       // a note may start this long after its onset
constexpr int kWithoutOnsetHops = 25;      // agreeing readings a start needs without an onset

// Decisions on a sounding note.
constexpr int kCorrectionHops = 40;        // the first 40 ms of a note may be corrected in place
constexpr float kLeaveSemitones = 0.75f;   // hysteresis: vibrato of +-50 cents never leaves
constexpr float kLeftSemitones = 0.5f;     // where a departure is dated
constexpr float kJumpSemitones = 9.0f;     // a leap this large needs more readings
constexpr int kJumpHops = 4;
constexpr int kUnvoicedStopHops = 30;      // 30 ms without a reading ends the note

// Sum of a[i] * b[i] for i < n with eight independent accumulators (they pipeline and
// pair up in vector registers).
inline float dot(const float* a, const float* b, int n) noexcept
{
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
        s4 += a[i + 4] * b[i + 4];
        s5 += a[i + 5] * b[i + 5];
        s6 += a[i + 6] * b[i + 6];
        s7 += a[i + 7] * b[i + 7];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
}

inline float pitchOfLag(double rate, float lag) noexcept
{
    return static_cast<float>(69.0 + 12.0 * std::log2(rate / static_cast<double>(lag) / 440.0));
}
} // namespace

FastPitchTracker::FastPitchTracker() noexcept { reset(48000.0); }

void FastPitchTracker::reset(double sampleRate) noexcept
{
    if (std::isfinite(sampleRate) && sampleRate > 0.0)
        sampleRate_ = sampleRate;
    factor_ = std::max(1, static_cast<int>(std::lround(sampleRate_ / kTargetAnalysisRate)));
    analysisRate_ = sampleRate_ / factor_;
    // 8 to 18 kHz for every rate from 8 kHz up; lower rates analyse at their own rate.
    hopSize_ = std::max(1, static_cast<int>(std::lround(analysisRate_ / 1000.0)));
    minLag_ = std::max(2, static_cast<int>(std::floor(analysisRate_ / kHighestPitch)));
    maxLag_ = std::min(kMaxLagCapacity, static_cast<int>(std::ceil(analysisRate_ / kLowestPitch)));
    minWindow_ = std::max(4, static_cast<int>(std::lround(analysisRate_ * kMinWindowSeconds)));
    fineLag_ = static_cast<int>(std::lround(analysisRate_ * 0.002));
    lowCoefficient_ = 1.0 - std::exp(-kTwoPi * std::min(kLowCutoff, 0.45 * sampleRate_) / sampleRate_);
    highPassPole_ = std::exp(-kTwoPi * kHighPassCutoff / analysisRate_);

    lowState_ = boxSum_ = hpPrevIn_ = hpState_ = 0.0;
    boxCount_ = 0;
    inputPower_ = 0.0f;
    inputSamples_ = 0;
    ring_.fill(0.0f);
    energySum_.fill(0.0);
    runningEnergy_ = 0.0;
    sampleCount_ = 0;
    hopPhase_ = 0;
    inputCount_ = 0;
    hopPower_.fill(0.0f);
    longPower_.fill(0.0f);
    hopIndex_ = -1;
    hopsSeen_ = 0;
    nccf_.fill(0.0f);
    active_ = false;
    segmentStart_ = 0;
    hopsSinceOnset_ = 1 << 20;
    lastLoudSample_ = 0;
    previous_ = Reading{};
    agreeing_ = 0;
    sounding_ = false;
    needsRestart_ = false;
    notePitch_ = -1.0f;
    noteHops_ = 0;
    unvoicedHops_ = 0;
    lastVoicedSample_ = 0;
    departHops_ = 0;
    departSample_ = -1;
    lastClarity_ = 0.0f;
}

bool FastPitchTracker::process(float x, float gateDb, FastDecision& out) noexcept
{
    if (!std::isfinite(x))
        x = 0.0f;
    ++inputCount_;
    inputPower_ += x * x;
    ++inputSamples_;
    lowState_ += (static_cast<double>(x) - lowState_) * lowCoefficient_;
    if (std::fabs(lowState_) < 1e-30)
        lowState_ = 0.0;
    boxSum_ += lowState_;
    if (++boxCount_ < factor_)
        return false;
    const double decimated = boxSum_ / factor_;
    boxSum_ = 0.0;
    boxCount_ = 0;

    // One-pole high-pass (DC blocker): y = x - x[-1] + p y[-1].
    hpState_ = decimated - hpPrevIn_ + highPassPole_ * hpState_;
    hpPrevIn_ = decimated;
    if (std::fabs(hpState_) < 1e-30)
        hpState_ = 0.0;
    const float v = static_cast<float>(hpState_);
    const int slot = static_cast<int>(sampleCount_ & (kRingSize - 1));
    ring_[static_cast<size_t>(slot)] = v;
    ring_[static_cast<size_t>(slot + kRingSize)] = v;
    runningEnergy_ += static_cast<double>(v) * v;
    energySum_[static_cast<size_t>(slot)] = runningEnergy_;
    ++sampleCount_;
    // The running sum is taken back to the window's scale now and then, so that sums of
    // a few quiet samples keep their precision after hours of loud input.
    if (slot == kRingSize - 1) {
        const double base = energySum_[0];
        for (double& e : energySum_)
            e -= base;
        runningEnergy_ -= base;
    }

    if (++hopPhase_ < hopSize_)
        return false;
    hopPhase_ = 0;
    bool decided = false;
    hop(gateDb, out, decided);
    return decided;
}

float FastPitchTracker::hopPowerAt(int back) const noexcept
{
    if (back >= hopsSeen_ || back >= kHopHistory)
        return 0.0f;
    int i = hopIndex_ - back;
    if (i < 0)
        i += kHopHistory;
    return hopPower_[static_cast<size_t>(i)];
}

float FastPitchTracker::meanPower(int hops) const noexcept
{
    float sum = 0.0f;
    for (int b = 0; b < hops; ++b)
        sum += hopPowerAt(b);
    return sum / static_cast<float>(hops);
}

uint32_t FastPitchTracker::inputSamplesSince(int64_t analysisSample) const noexcept
{
    const int64_t back = std::max<int64_t>(0, sampleCount_ - analysisSample) * factor_ + boxCount_;
    return static_cast<uint32_t>(std::min<int64_t>(back, INT32_MAX));
}

int64_t FastPitchTracker::findOnsetStart(float gatePower) const noexcept
{
    // The quietest hop of the 100 ms before the rise sets the floor; the onset is the
    // earliest hop of the rise that still stood 6 dB over it and over a quarter of the gate.
    float floor = 1e30f;
    for (int b = kFloorSkipHops; b < kFloorHops && b < hopsSeen_; ++b)
        floor = std::min(floor, hopPowerAt(b));
    if (floor > 1e29f)
        floor = 0.0f;
    const float threshold = std::max(4.0f * floor, 0.25f * gatePower);
    int first = 0;
    for (int b = 0; b < kOnsetBackHops && b < hopsSeen_; ++b) {
        if (hopPowerAt(b) <= threshold)
            break;
        first = b;
    }
    return std::max<int64_t>(0, hopStartSample(first));
}

FastPitchTracker::Reading FastPitchTracker::estimate() noexcept
{
    Reading r;
    const int64_t avail = std::min<int64_t>(sampleCount_ - segmentStart_, kRingSize - 1);
    const int end = static_cast<int>(sampleCount_ & (kRingSize - 1)) + kRingSize; // one past the newest, mirrored
    const float* ring = ring_.data();
    // Sum of squares of the analysis samples from .. from + n - 1 (all still held: a
    // window and its lag never reach back a whole ring). The rebase shifts every entry
    // alike, so differences stay exact.
    auto energy = [&](int64_t from, int n) noexcept {
        return energySum_[static_cast<size_t>((from + n - 1) & (kRingSize - 1))] -
               energySum_[static_cast<size_t>((from - 1) & (kRingSize - 1))];
    };

    int highest = minLag_ - 1; // the longest lag measured
    float best = 0.0f;
    for (int lag = minLag_; lag <= maxLag_ + 1; ++lag) {
        nccf_[static_cast<size_t>(lag)] = 0.0f;
        const int room = static_cast<int>(avail - lag);
        const int window = std::min(std::max(2 * lag, minWindow_), room);
        if (window < std::max(lag / 2, minWindow_))
            break; // longer lags have even less room
        const float* a = ring + end - window;
        const float* b = a - lag;
        const float r = dot(a, b, window);
        const double e0 = energy(sampleCount_ - window, window);
        const double e1 = energy(sampleCount_ - window - lag, window);
        const double denominator = std::sqrt(std::max(e0, 0.0) * std::max(e1, 0.0));
        const float value = denominator > 1e-20 ? static_cast<float>(r / denominator) : 0.0f;
        nccf_[static_cast<size_t>(lag)] = value;
        highest = lag;
        if (lag <= maxLag_)
            best = std::max(best, value);
    }
    if (highest < minLag_ + 2 || best < kClarity)
        return r;

    // Height of the parabola through a lag and its neighbours, at its vertex.
    auto refinedHeight = [&](int k) noexcept {
        const float y0 = nccf_[static_cast<size_t>(k - 1)], y1 = nccf_[static_cast<size_t>(k)],
                    y2 = nccf_[static_cast<size_t>(k + 1)];
        const float curvature = y0 - 2.0f * y1 + y2;
        float shift = curvature < 0.0f ? 0.5f * (y0 - y2) / curvature : 0.0f;
        shift = std::max(-0.5f, std::min(0.5f, shift));
        return y1 - 0.25f * (y0 - y2) * shift;
    };

    // Skip the zero-lag lobe: scan from the first local minimum on.
    int lag = minLag_;
    while (lag < highest && nccf_[static_cast<size_t>(lag + 1)] < nccf_[static_cast<size_t>(lag)])
        ++lag;
    float bestAfter = 0.0f;
    for (int k = lag; k <= std::min(highest, maxLag_); ++k)
        bestAfter = std::max(bestAfter, nccf_[static_cast<size_t>(k)]);
    if (bestAfter < kClarity)
        return r;
    const float threshold = kPeakShare * bestAfter;
    int peak = -1;
    for (int k = std::max(lag, minLag_ + 1); k < highest; ++k) {
        const float v = nccf_[static_cast<size_t>(k)];
        if (v >= threshold && v >= nccf_[static_cast<size_t>(k - 1)] && v > nccf_[static_cast<size_t>(k + 1)]) {
            peak = k;
            break;
        }
    }
    // A peak is read over at least one period of its own lag.
    if (peak < 0 || avail - peak < std::max(peak, minWindow_))
        return r;
    // The octave below must have been measurable (unless it lies under the lowest pitch):
    // a voice whose second harmonic is strong reads first at half its period. Where the
    // double lag correlates clearly better, the period is the double one (for a voice of
    // that period, the double lag reads no better: vibrato and noise only lower it).
    if (2 * peak + 1 <= maxLag_) {
        if (highest < 2 * peak + 1)
            return r;
        // Peak heights are compared as refined by their parabolas: at short lags the
        // integer lags straddle the true peak more widely than at the double lag.
        int twice = 2 * peak - 1;
        for (int k = 2 * peak; k <= 2 * peak + 1; ++k)
            if (nccf_[static_cast<size_t>(k)] > nccf_[static_cast<size_t>(twice)])
                twice = k;
        // Above 500 Hz (lags under 2 ms) the integer lags are too coarse for the comparison
        // and the first-peak rule alone decides.
        if (peak >= fineLag_ && twice + 1 <= highest && refinedHeight(twice) > refinedHeight(peak) + kOctaveMargin
            && avail - twice >= std::max(twice / 2, minWindow_))
            peak = twice;
    }

    // A voice falling away (its newest period well under the one before) is ending: what
    // its last periods read is no new note.
    {
        const int window = std::min(std::max(2 * peak, minWindow_), static_cast<int>(avail - peak));
        const double e0 = energy(sampleCount_ - window, window);
        const double e1 = energy(sampleCount_ - window - peak, window);
        if (e0 < kFallingShare * e1)
            return r;
    }
    const float y0 = nccf_[static_cast<size_t>(peak - 1)];
    const float y1 = nccf_[static_cast<size_t>(peak)];
    const float y2 = nccf_[static_cast<size_t>(peak + 1)];
    const float curvature = y0 - 2.0f * y1 + y2;
    float shift = curvature < 0.0f ? 0.5f * (y0 - y2) / curvature : 0.0f;
    shift = std::max(-0.5f, std::min(0.5f, shift));
    r.lag = static_cast<float>(peak) + shift;
    r.clarity = std::min(1.0f, y1 - 0.25f * (y0 - y2) * shift);
    if (r.clarity < kClarity)
        return r;
    r.pitch = pitchOfLag(analysisRate_, r.lag);
    r.valid = true;
    return r;
}

void FastPitchTracker::emit(FastDecision::Kind kind, float pitch, uint32_t ago, FastDecision& out,
                            bool& decided) noexcept
{
    out.kind = kind;
    out.pitch = pitch;
    out.level = std::sqrt(meanPower(kLevelHops));
    out.samplesAgo = ago;
    decided = true;
}

void FastPitchTracker::hop(float gateDb, FastDecision& out, bool& decided) noexcept
{
    hopIndex_ = hopIndex_ + 1 == kHopHistory ? 0 : hopIndex_ + 1;
    hopPower_[static_cast<size_t>(hopIndex_)] = inputPower_ / static_cast<float>(std::max(inputSamples_, 1));
    inputPower_ = 0.0f;
    inputSamples_ = 0;
    if (hopsSeen_ < kHopHistory)
        ++hopsSeen_;
    if (hopsSinceOnset_ < (1 << 20))
        ++hopsSinceOnset_;

    const float gatePower = std::pow(10.0f, gateDb / 10.0f);
    const float shortPower = meanPower(kShortHops);
    const float longPower = meanPower(kLongHops);
    longPower_[static_cast<size_t>(hopIndex_)] = longPower;
    bool onset = false;
    if (!active_) {
        if (shortPower > gatePower)
            onset = true;
    } else {
        // The floor: the quietest 16 ms level of the 100 ms before (the newest 8 ms left out,
        // they hold the rise). A held voice's 16 ms level is steady even when its 4 ms
        // level swings with the glottal pulses of a low note.
        float floor = 1e30f;
        const int floorHops = std::min(kFloorHops, hopsSinceOnset_ - kLongHops);
        for (int b = kFloorSkipHops; b < floorHops && b < hopsSeen_; ++b) {
            int i = hopIndex_ - b;
            if (i < 0)
                i += kHopHistory;
            floor = std::min(floor, longPower_[static_cast<size_t>(i)]);
        }
        if (floor < 1e29f && shortPower > kOnsetOverFloor * floor)
            onset = true;
    }
    if (onset) {
        active_ = true;
        segmentStart_ = findOnsetStart(gatePower);
        hopsSinceOnset_ = 0;
        agreeing_ = 0;
        previous_ = Reading{};
        if (sounding_)
            needsRestart_ = true;
    }
    if (shortPower > gatePower)
        lastLoudSample_ = sampleCount_;

    if (active_ && longPower < kReleaseUnderGate * gatePower && shortPower < gatePower) {
        active_ = false;
        agreeing_ = 0;
        previous_ = Reading{};
        if (sounding_) {
            sounding_ = false;
            needsRestart_ = false;
            emit(FastDecision::Stop, -1.0f, inputSamplesSince(lastLoudSample_), out, decided);
        }
        lastClarity_ = 0.0f;
        return;
    }
    if (!active_) {
        lastClarity_ = 0.0f;
        return;
    }

    // A voice that fell under the gate in its newest 4 ms gives no reading: the window then
    // holds its end and what the filters make of the silence after it.
    const Reading r = shortPower >= gatePower ? estimate() : Reading{};
    lastClarity_ = r.valid ? r.clarity : 0.0f;
    decide(r, out, decided);
}

void FastPitchTracker::decide(const Reading& r, FastDecision& out, bool& decided) noexcept
{
    if (r.valid && previous_.valid && std::fabs(r.pitch - previous_.pitch) <= kAgreeSemitones)
        ++agreeing_;
    else
        agreeing_ = r.valid ? 1 : 0;
    previous_ = r;

    if (!r.valid) {
        departHops_ = 0;
        if (sounding_ && ++unvoicedHops_ >= kUnvoicedStopHops) {
            sounding_ = false;
            needsRestart_ = false;
            emit(FastDecision::Stop, -1.0f, inputSamplesSince(lastVoicedSample_), out, decided);
        }
        return;
    }
    unvoicedHops_ = 0;
    lastVoicedSample_ = sampleCount_;

    // From silence, or a new onset during a note: the first two agreeing readings.
    if (!sounding_ || needsRestart_) {
        const bool fresh = hopsSinceOnset_ <= kOnsetStartHops;
        if (agreeing_ >= 2 && (fresh || agreeing_ >= kWithoutOnsetHops)) {
            const int64_t began = fresh ? segmentStart_
                                        : sampleCount_ - static_cast<int64_t>(agreeing_ * hopSize_) -
                                              static_cast<int64_t>(2.0f * r.lag);
            sounding_ = true;
            needsRestart_ = false;
            notePitch_ = r.pitch;
            noteHops_ = 0;
            departHops_ = 0;
            departSample_ = -1;
            emit(FastDecision::Start, r.pitch, inputSamplesSince(std::max<int64_t>(began, 0)), out, decided);
        }
        return;
    }

    ++noteHops_;
    const float away = std::fabs(r.pitch - std::round(notePitch_));
    if (away <= kLeftSemitones) {
        departHops_ = 0;
        departSample_ = -1;
        // Follow slow drift of the sung pitch inside the note.
        notePitch_ += 0.05f * (r.pitch - notePitch_);
        return;
    }
    if (departSample_ < 0)
        departSample_ = sampleCount_ - static_cast<int64_t>(1.5f * r.lag);

    // A correction: a note that started moments ago reads steadily as another one.
    if (noteHops_ <= kCorrectionHops) {
        if (agreeing_ >= 3 && std::round(r.pitch) != std::round(notePitch_)) {
            notePitch_ = r.pitch;
            departSample_ = -1;
            emit(FastDecision::Correct, r.pitch, 0, out, decided);
        }
        return;
    }

    if (away <= kLeaveSemitones) {
        departHops_ = 0;
        return;
    }
    ++departHops_;
    const int needed = away > kJumpSemitones ? kJumpHops : 2;
    if (departHops_ >= needed && agreeing_ >= needed) {
        const int64_t began = departSample_;
        notePitch_ = r.pitch;
        noteHops_ = 0;
        departHops_ = 0;
        departSample_ = -1;
        emit(FastDecision::Change, r.pitch, inputSamplesSince(began), out, decided);
    }
}

} // namespace DISTRHO
