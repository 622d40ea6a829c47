#include "dsp/FastPitchTracker.hpp"

#include "dsp/DotProduct.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kTargetAnalysisRate = 12000.0;
constexpr double kLowCutoff = 4000.0;      // ahead of the decimation
constexpr double kHighPassCutoff = 50.0;   // removes DC and rumble, keeps E2 (82 Hz)
constexpr double kHighestPitch = 1400.0;   // Hz: above C6 (1047 Hz) with room for vibrato
constexpr double kLowestPitch = 62.0;      // Hz: under C2 (65 Hz, as low as basses sing) with room for vibrato; over 60 Hz mains
constexpr double kLowestOctaveBelow = 70.0; // Hz: the octave-below check reaches down to here only

// Levels. Short = 4 hops, long = 16 hops (about 4 and 16 ms).
constexpr int kShortHops = 4;
constexpr int kLongHops = 16;
constexpr int kLevelHops = 8;              // velocity level span (8 ms, as a live frame)
constexpr float kOnsetOverFloor = 8.0f;    // 9 dB over the floor of the 100 ms before: an onset
constexpr int kFloorHops = 100;
constexpr int kFloorSkipHops = 8;          // the floor ignores the newest 8 ms (the rise itself)
constexpr float kReleaseUnderGate = 0.5f;  // the 16 ms level 3 dB under the gate ends the voice
constexpr int kOnsetBackHops = 30;         // an onset is dated at most 30 ms before it was seen
constexpr float kSameRise = 16.0f;         // a re-attack on the held pitch rises 12 dB over the floor
constexpr float kSamePitch = 0.5f;
constexpr int kOnsetGapHops = 50;          // a rise over the floor this soon after an onset is its attack

// Readings. Tuned on the answer-time benchmark's tuning seeds (clean, breath, room).
constexpr float kClarity = 0.80f;          // NCCF a reading needs; breath and noise stay under it
constexpr float kPeakShare = 0.90f;        // first peak this close to the best wins (octave errors)
constexpr double kMinWindowSeconds = 0.002; // shortest window: high notes read over a few periods
constexpr int kLagOverhead = 40;           // cost of a lag besides its products, in products
constexpr float kPeakWindowPeriods = 1.0f; // a reading spans at least this many periods of its lag
constexpr float kClearPeak = 0.92f;        // a peak at least this clear reads without its octave below
constexpr float kOctaveMargin = 0.02f;     // the double lag must correlate this much better
constexpr float kShortOctaveMargin = 0.06f; // the same under 2 ms lags read at integer lags only
constexpr float kHalfOctaveMargin = 0.04f; // the same for lags read at half-sample steps
constexpr float kMultipleDrop = 0.25f;     // a peak whose double lag reads this much lower is no period
// A peak at two thirds of the period (a voice whose third harmonic dominates, a high note's
// under a formant) reads a fifth high; where the lag half as long again correlates this much
// better, that is the period. Tuned on answer_time's tuning seeds with 72 phrases per cell
// (three times its default material: these figures move by 0.5 with a shift of the hops):
// wrong-pitch sounds per 50 notes, clean / 20 dB, 2.21 / 2.47 -> 1.70 / 2.13, answer times
// unchanged (with the start rules below, a one-reading fall then: 0.01 gave 1.10 / 1.51, 0
// 1.11 / 1.50, 0.02 1.16 / 1.67, 0.03 1.36 / 1.86).
constexpr float kFifthMargin = 0.01f;
constexpr double kHalfLagSeconds = 0.004;  // lags under 4 ms (above 250 Hz): a window of two lags, read
                                           // at half-sample steps too; longer lags: a window of one lag
constexpr double kStartFallingShare = 0.25; // before a note: 6 dB down within one lag, the voice is ending
// Before a note, 2.2 dB down within one lag at two readings in a row: a formant rings on alone
// after a low voice's first pulse (read as a note two octaves up), or a creaky start's first
// periods are falling. A sung start rises or holds (on the tuning seeds' clean notes no right
// start read under 0.7, a quarter of the wrong ones did); a formant's first ringing may beat
// with a high note for one reading. Tuned as kFifthMargin, with it and kFirmStartClarity:
// wrong-pitch sounds per 50 notes, clean / 20 dB, 1.54 / 1.76 -> 1.24 / 1.56, notes from
// silence 18.7 / 53.3 -> 19.1 / 54.5 ms (median / p90), most of the later ones notes that
// started on a wrong pitch before (one such reading alone: 1.10 / 1.51, but a quick A5 2.5
// ms later).
constexpr double kStartSteadyShare = 0.6;
constexpr double kFallingShare = 0.5;       // while one sounds: 3 dB down, it is ending or a formant
                                            // rings out between two pulses of a low voice
constexpr float kAgreeSemitones = 0.4f;    // two readings that agree
// A start whose two readings are not both this clear needs a third that agrees: the first
// periods of a creaky or breathy start wander by a semitone or more. Tuned as kFifthMargin,
// with it: wrong-pitch sounds per 50 notes, clean / 20 dB, 1.70 / 2.13 -> 1.54 / 1.76, notes
// from silence 18.3 / 48.9 -> 18.7 / 53.3 ms (0.88 did a little more for twice the delay).
constexpr float kFirmStartClarity = 0.85f;
constexpr float kSteadySpan = 0.3f;        // 8 readings (8 ms) within this: the pitch has arrived
constexpr int kSteadyReadings = 8;
constexpr int kSettledReadings = 3;        // a note's first readings have settled: 3 within
constexpr int kOctaveSettled = 5;          // (5 for a correction by an octave)
constexpr float kSettledSpan = 0.2f;       // this span ...
constexpr float kCorrectSemitones = 0.6f;  // ... and this far from the note started: retune
constexpr float kNearSemitones = 0.2f;     // a reading this close to the held pitch is still on it
constexpr float kReadingLagPeriods = 1.5f; // a reading describes the signal about this far back
constexpr double kLongestGlideSeconds = 0.08; // a change is dated at most this far before its departure
// A glide leaves a note slowly: its pitch is more than 0.2 semitone off the note only 4 to 9
// ms after it began (an S-shaped portamento of 20 to 40 ms), so a change is dated this much
// before the last reading on the note. onset_timing --fast, its tuning seeds 1-3: onset
// error median 4.6 / 5.0 / 4.8 -> 2.9 / 2.9 / 3.0 ms, p90 12.4 / 13.1 / 12.3 -> 10.0 / 10.4 /
// 10.1 (3 ms: 3.3 / 3.5 / 3.4; 7 ms: 3.1 / 3.1 / 3.0); the legato changes' dates were 6 ms
// late in the median.
constexpr double kGlideLeadSeconds = 0.005;
constexpr int kOnsetStartHops = 300;       // a note may start this long after its onset
constexpr int kWithoutOnsetHops = 25;      // agreeing readings a start needs without an onset
constexpr float kHoldingShare = 0.7f;      // the 16 ms level at least this share of 16 ms before

// Decisions on a sounding note.
constexpr int kCorrectionHops = 40;        // the first 40 ms of a note may be corrected in place
constexpr float kLeaveSemitones = 0.75f;   // hysteresis: vibrato of +-50 cents never leaves
constexpr float kLeftSemitones = 0.5f;     // where a departure is dated
constexpr float kJumpSemitones = 9.0f;     // a leap this large needs more readings
constexpr int kJumpHops = 4;
constexpr int kClearReadings = 4;          // readings this clear (a clean voice) ...
constexpr float kClearSteady = 0.95f;
constexpr float kClearSpan = 0.1f;         // ... within this span have arrived sooner than 8
constexpr int kOctaveHops = 60;            // a note held this long ...
constexpr int kOctaveHold = 20;            // ... moves an octave only after this many readings away
constexpr int kUnvoicedStopHops = 30;      // 30 ms without a reading ends the note
// A start without an onset within 250 ms of the readings' loss is dated there (onset_timing
// --fast on its tuning seeds 1-3, the room takes: F 73.0 -> 73.2, the same for 150 ms; 500 ms
// dates notes in breath at 10 dB too early, 91.7 -> 89.6).
constexpr int kResumeHops = 250;
// A legato change to a common period (see decide) is undone by a change within 300 ms
// (onset_timing --fast, its room takes: F 65.8 -> 73.3 for 300 ms, 70.6 for 150 ms, no
// more for 450 or 600; answer_time's tuning seeds unchanged), and for 300 ms after that
// the period does not come back (room takes 73.3 -> 73.5, answer_time's tuning seeds:
// wrong-pitch sounds per 50 notes 6.07 -> 5.99).
constexpr int kCommonPeriodHops = 300;
// A note whose readings, within 300 ms of its start, centre nearer the neighbouring
// semitone a change now reads than on the note itself was that semitone all along (a
// glide's last readings started it; in a room the readings wander with vibrato): it is
// retuned in place, keeping its start, instead of a second note. onset_timing --fast on
// its tuning seeds 1-3, the room takes: 76.9 / 72.2 / 75.1 -> 80.4 / 79.3 / 82.4 (150 ms:
// 80.0 / 77.7 / 81.6, no limit: 79.3 / 78.4 / 82.0); answer_time's tuning seeds unchanged.
constexpr int kCentreHops = 300;
constexpr int kCentreReadings = 8;          // readings the centre needs
constexpr float kCentreSpan = 1.5f;         // readings this near the note count toward it


// Eight-tap windowed sinc (Hann-squared window over +-4.5 samples) for the value half way
// between the 4th and 5th of eight samples, normalized to unity gain at DC.
constexpr float kHalfTaps[8] = {-0.0105948f, 0.0525755f, -0.1591540f, 0.6170260f,
                                0.6170260f, -0.1591540f, 0.0525755f, -0.0105948f};

// Height of the parabola through three equally spaced values at its vertex; `shift` is the
// vertex's offset from the middle one in steps (-0.5 .. 0.5).
inline float parabolaVertex(float y0, float y1, float y2, float& shift) noexcept
{
    const float curvature = y0 - 2.0f * y1 + y2;
    shift = curvature < 0.0f ? 0.5f * (y0 - y2) / curvature : 0.0f;
    shift = std::max(-0.5f, std::min(0.5f, shift));
    return y1 - 0.25f * (y0 - y2) * shift;
}

// Whether the lower pitch's period is 2 to 6 times the higher's (within 4 %: an octave, a
// twelfth, two octaves, ...).
inline bool wholePeriodsApart(float a, float b) noexcept
{
    const float ratio = std::pow(2.0f, std::fabs(a - b) / 12.0f);
    return ratio >= 1.9f && std::fabs(ratio - std::round(ratio)) < 0.04f * ratio;
}

// Whether two pitches lie one or two octaves apart (within half a semitone).
inline bool octavesApart(float a, float b) noexcept
{
    const float interval = std::fabs(a - b);
    return std::fabs(interval - 12.0f) < 0.5f || std::fabs(interval - 24.0f) < 0.5f;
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
    octaveBelowTop_ = std::min(maxLag_, static_cast<int>(std::ceil(analysisRate_ / kLowestOctaveBelow)));
    minWindow_ = std::max(4, static_cast<int>(std::lround(analysisRate_ * kMinWindowSeconds)));
    fineLag_ = static_cast<int>(std::lround(analysisRate_ * 0.002));
    halfTop_ = std::min(kMaxHalfLag, std::max(minLag_ + 2, static_cast<int>(std::lround(analysisRate_ * kHalfLagSeconds))));
    lowCoefficient_ = 1.0 - std::exp(-kTwoPi * std::min(kLowCutoff, 0.45 * sampleRate_) / sampleRate_);
    highPassPole_ = std::exp(-kTwoPi * kHighPassCutoff / analysisRate_);
    // Lags 1 .. maxLag + 1 in one slice per input sample of a hop but its last (which picks
    // and decides), each with about the same number of products (a lag's window is about
    // twice the lag, at least minWindow).
    slices_ = std::max(1, std::min(kMaxSlices, factor_ * hopSize_ - 1));
    // A lag costs its window's products and, besides, about as much again as 40 products
    // (two energies, a square root, a division).
    double total = 0.0;
    // A lag read at half-sample steps too costs about twice its products again (the
    // shifted segment's energy is summed directly).
    auto cost = [&](int lag) noexcept {
        const double products = std::max(2 * lag, minWindow_);
        return products + kLagOverhead + (lag >= minLag_ && lag < halfTop_ ? 2.0 * products + kLagOverhead : 0.0);
    };
    for (int lag = 1; lag <= maxLag_ + 1; ++lag)
        total += cost(lag);
    double sum = 0.0;
    int slice = 0;
    sliceStart_[0] = 1;
    for (int lag = 1; lag <= maxLag_ + 1; ++lag) {
        sum += cost(lag);
        while (slice + 1 < slices_ && sum >= total * (slice + 1) / slices_)
            sliceStart_[static_cast<size_t>(++slice)] = lag + 1;
    }
    while (slice + 1 <= slices_)
        sliceStart_[static_cast<size_t>(++slice)] = maxLag_ + 2;
    slice_ = 0;
    window_.fill(0);

    lowState_ = boxSum_ = hpPrevIn_ = hpState_ = 0.0;
    boxCount_ = 0;
    inputPower_ = 0.0f;
    inputSamples_ = 0;
    ring_.fill(0.0f);
    half_.fill(0.0f);
    nccfHalf_.fill(0.0f);
    energySum_.fill(0.0);
    runningEnergy_ = 0.0;
    previousPassEnergy_ = 0.0;

    sampleCount_ = 0;
    quietFloor_ = -1.0f;
    // The first hop is three quarters of a hop: hops then end a quarter of a hop away from
    // the ends of the voice analysis's frames (a whole number of hops at 48 kHz), so the
    // dearest sample of each never falls on the dearest of the other.
    hopPhase_ = hopSize_ / 4;
    hopPower_.fill(0.0f);
    longPower_.fill(0.0f);
    shortSum_ = levelSum_ = longSum_ = 0.0f;
    gateDb_ = 1e30f;
    gatePower_ = 0.0f;
    highest_ = 0;
    lobeEnd_ = 0;
    bestAfter_ = 0.0f;
    hopIndex_ = -1;
    hopsSeen_ = 0;
    nccf_.fill(0.0f);
    active_ = false;
    segmentStart_ = 0;
    hopsSinceOnset_ = 1 << 20;
    hopsSinceStart_ = 1 << 20;
    lastLoudSample_ = 0;
    previous_ = Reading{};
    agreeing_ = 0;
    recentCount_ = 0;
    sounding_ = false;
    needsRestart_ = false;
    notePitch_ = -1.0f;
    cameFrom_ = -1.0f;
    commonPeriodSample_ = -(int64_t(1) << 40);
    noteHops_ = 0;
    noteSum_ = 0.0f;
    noteCount_ = 0;
    unvoicedHops_ = 0;
    lastVoicedSample_ = 0;
    readingsLostSample_ = -1;
    lastNearSample_ = 0;
    departHops_ = 0;
    departSample_ = -1;
    lastClarity_ = 0.0f;
    fallBefore_ = 1.0;
    fall_ = 1.0;
}

bool FastPitchTracker::process(float x, float gateDb, FastDecision& out) noexcept
{
    if (!std::isfinite(x))
        x = 0.0f;
    inputPower_ += x * x;
    ++inputSamples_;
    lowState_ += (static_cast<double>(x) - lowState_) * lowCoefficient_;
    if (std::fabs(lowState_) < 1e-30)
        lowState_ = 0.0;
    boxSum_ += lowState_;
    bool hopEnds = false;
    if (++boxCount_ >= factor_) {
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
    {
        // x(i - 0.5) for the sample i three before this one, from the eight newest.
        const float* newest = ring_.data() + slot + kRingSize;
        float h = 0.0f;
        for (int j = 0; j < 8; ++j)
            h += kHalfTaps[j] * newest[j - 7];
        const int at = (slot - 3) & (kRingSize - 1);
        half_[static_cast<size_t>(at)] = h;
        half_[static_cast<size_t>(at + kRingSize)] = h;
    }
    // Sums of squares restart with every pass over the ring, so sums of a few quiet samples
    // keep their precision after hours of loud input; the previous pass's total bridges a
    // window that spans two passes.
    if (slot == 0) {
        previousPassEnergy_ = runningEnergy_;
        runningEnergy_ = 0.0;

    }
    runningEnergy_ += static_cast<double>(v) * v;
    energySum_[static_cast<size_t>(slot)] = runningEnergy_;

    ++sampleCount_;

    if (++hopPhase_ >= hopSize_) {
        hopPhase_ = 0;
        hopEnds = true;
    }
    }
    // Every input sample of a hop measures its share of the lags (balanced by their cost),
    // so no sample of the audio cycle costs much more than another; the hop's last sample
    // then picks the pitch and decides.
    if (slice_ == 0) {
        oneLagWindows_ = sounding_ && !needsRestart_;
        highest_ = 0;
        lobeEnd_ = 0;
        bestAfter_ = 0.0f;
    }
    if (active_ && slice_ < slices_)
        measureLags(sliceStart_[static_cast<size_t>(slice_)], sliceStart_[static_cast<size_t>(slice_ + 1)]);
    else if (!active_ && slice_ == slices_ / 2)
        // A silent hop measures no lags: it finds the floor an onset at its end would need
        // now (the hop ending then counts as the newest, one further back from here).
        quietFloor_ = quietestHop(kFloorSkipHops - 1, kFloorHops - 1);
    ++slice_;
    if (!hopEnds)
        return false;
    while (active_ && slice_ < slices_) { // a hop shorter than its slices (not at whole factors)
        measureLags(sliceStart_[static_cast<size_t>(slice_)], sliceStart_[static_cast<size_t>(slice_ + 1)]);
        ++slice_;
    }
    slice_ = 0;
    bool decided = false;
    hop(gateDb, out, decided);
    quietFloor_ = -1.0f;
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
    float floor = quietFloor_ >= 0.0f ? quietFloor_ : quietestHop(kFloorSkipHops, kFloorHops);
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

float FastPitchTracker::quietestHop(int from, int to) const noexcept
{
    // The ring's hops from `from` to `to` back (those seen), in at most two contiguous runs.
    to = std::min(std::min(to, hopsSeen_), kHopHistory);
    float quietest = 1e30f;
    for (int b = from; b < to;) {
        int i = hopIndex_ - b;
        if (i < 0)
            i += kHopHistory;
        const int run = std::min(to - b, i + 1); // down to slot 0
        const float* p = hopPower_.data() + i - run + 1;
        for (int k = 0; k < run; ++k)
            quietest = p[k] < quietest ? p[k] : quietest;
        b += run;
    }
    return quietest;
}

double FastPitchTracker::spanSum(const std::array<double, kRingSize>& sums, double previousPass, int64_t from,
                                 int n) const noexcept
{
    // Sum over the analysis samples from .. from + n - 1 (all still held: a window and its
    // lag never reach back a whole ring, so they span this pass and the one before).
    const int64_t last = from + n - 1, before = from - 1;
    const double upTo = sums[static_cast<size_t>(last & (kRingSize - 1))];
    if (before < 0)
        return upTo;
    const double untilBefore = sums[static_cast<size_t>(before & (kRingSize - 1))];
    if (before / kRingSize == last / kRingSize)
        return upTo - untilBefore;
    return previousPass - untilBefore + upTo;
}

void FastPitchTracker::measureLags(int from, int to) noexcept
{
    const int64_t avail = std::min<int64_t>(sampleCount_ - segmentStart_, kRingSize - 1);
    const int end = static_cast<int>(sampleCount_ & (kRingSize - 1)) + kRingSize; // one past the newest, mirrored
    const float* ring = ring_.data();
    for (int lag = from; lag < to; ++lag) {
        const size_t at = static_cast<size_t>(lag);
        nccf_[at] = 0.0f;
        window_[at] = 0;
        const int room = static_cast<int>(avail - lag);
        const int window = std::min(fullWindow(lag), room);
        if (window < std::max(lag / 2, minWindow_))
            continue; // too little of the segment yet
        const float* a = ring + end - window;
        const float* b = a - lag;
        const int64_t from0 = sampleCount_ - window, from1 = from0 - lag;
        const double r = dotProduct(a, b, window);
        const double e0 = spanSum(energySum_, previousPassEnergy_, from0, window);
        const double e1 = spanSum(energySum_, previousPassEnergy_, from1, window);
        const double denominator = std::sqrt(std::max(e0, 0.0) * std::max(e1, 0.0));
        const float value = denominator > 1e-20 ? static_cast<float>(r / denominator) : 0.0f;
        nccf_[at] = value;
        window_[at] = window;
        if (lag >= minLag_ && lag < halfTop_ && window <= room - 4) {
            // Lag + 0.5: the shifted samples x(i - lag - 0.5) of the same window.
            const float* c = half_.data() + end - window - lag;
            const double rh = dotProduct(a, c, window);
            const double eh = dotProduct(c, c, window);
            const double dh = std::sqrt(std::max(e0, 0.0) * std::max(eh, 0.0));
            nccfHalf_[at] = dh > 1e-20 ? static_cast<float>(rh / dh) : 0.0f;
        } else if (lag < kMaxHalfLag + 1) {
            nccfHalf_[at] = -2.0f; // not measured
        }
        // Running summaries for the pick: the lags measured from 1 up without a gap, the
        // first of them that correlates negatively, the best value past it.
        if (lag == highest_ + 1) {
            highest_ = lag;
            if (lobeEnd_ == 0 && value <= 0.0f)
                lobeEnd_ = lag;
            if (lobeEnd_ != 0 && lag >= minLag_ && lag <= maxLag_)
                bestAfter_ = std::max(bestAfter_, value);
        }
    }
}

FastPitchTracker::Reading FastPitchTracker::pick() noexcept
{
    Reading r;
    const int highest = highest_;
    const float bestAfter = bestAfter_;
    // Skip the zero-lag lobe: a period lies past the first lag that correlates negatively
    // (the correlation of a zero-mean periodic signal averages zero over a period). Mains
    // hum, whose period is longer than the longest lag, and low rumble then give nothing.
    if (highest < minLag_ + 2 || lobeEnd_ == 0 || bestAfter < kClarity)
        return r;
    const int lag = std::max(lobeEnd_, minLag_);

    // Vertex of the parabola through the best of a lag's half-sample neighbours, where they
    // were measured (a high note's period lies between integer lags, whose parabola reads
    // its peak too low); otherwise through the integer neighbours.
    auto fineVertex = [&](int k, float& lagOut, float& heightOut) noexcept -> bool {
        if (k - 1 >= minLag_ && k < halfTop_ && nccfHalf_[static_cast<size_t>(k - 1)] > -1.5f
            && nccfHalf_[static_cast<size_t>(k)] > -1.5f) {
            const float g[5] = {nccf_[static_cast<size_t>(k - 1)], nccfHalf_[static_cast<size_t>(k - 1)],
                                nccf_[static_cast<size_t>(k)], nccfHalf_[static_cast<size_t>(k)],
                                nccf_[static_cast<size_t>(k + 1)]};
            int j = 1;
            for (int i = 2; i <= 3; ++i)
                if (g[i] > g[j])
                    j = i;
            float shift = 0.0f;
            heightOut = parabolaVertex(g[j - 1], g[j], g[j + 1], shift);
            lagOut = static_cast<float>(k) + 0.5f * (static_cast<float>(j - 2) + shift);
            return true;
        }
        float shift = 0.0f;
        heightOut = parabolaVertex(nccf_[static_cast<size_t>(k - 1)], nccf_[static_cast<size_t>(k)],
                                   nccf_[static_cast<size_t>(k + 1)], shift);
        lagOut = static_cast<float>(k) + shift;
        return false;
    };
    auto fineHeight = [&](int k) noexcept {
        float l = 0.0f, h = 0.0f;
        fineVertex(k, l, h);
        return h;
    };

    const float threshold = kPeakShare * bestAfter;
    int peak = -1;
    float peakLag = 0.0f, peakHeight = 0.0f; // the peak as refined
    bool peakHalfSteps = false;              // refined at half-sample steps
    for (int k = std::max(lag, minLag_ + 1); k < highest; ++k) {
        // Heights as refined by the parabola: a short period's peak falls between integer
        // lags and reads lower there than the peaks of its multiples.
        const float v = nccf_[static_cast<size_t>(k)];
        if (v < nccf_[static_cast<size_t>(k - 1)] || v <= nccf_[static_cast<size_t>(k + 1)])
            continue;
        float kLag = 0.0f, h = 0.0f;
        const bool halfSteps = fineVertex(k, kLag, h);
        if (h >= threshold) {
            // A period repeats at its double lag; a formant ringing inside one long period
            // of a low voice (the window shorter than that period) reads high at its own
            // lag only. Where the double lag was measured and falls far under this peak
            // while a later one is higher, this is no period.
            if (2 * k + 1 < highest && window_[static_cast<size_t>(2 * k - 1)] >= fullWindow(2 * k - 1)
                && window_[static_cast<size_t>(2 * k + 1)] >= fullWindow(2 * k + 1)) {
                const float twiceBest = std::max(nccf_[static_cast<size_t>(2 * k - 1)],
                                                 std::max(nccf_[static_cast<size_t>(2 * k)], nccf_[static_cast<size_t>(2 * k + 1)]));
                if (twiceBest < h - kMultipleDrop && bestAfter > h)
                    continue;
            }
            peak = k;
            peakLag = kLag;
            peakHeight = h;
            peakHalfSteps = halfSteps;
            break;
        }
    }
    // A peak is read over at least one period of its own lag.
    if (peak < 0 || window_[static_cast<size_t>(peak)] < std::max(static_cast<int>(kPeakWindowPeriods * peak), minWindow_))
        return r;
    // The octave below must have been measurable (unless it lies under the lowest pitch):
    // a voice whose second harmonic is strong reads first at half its period. Where the
    // double lag correlates clearly better, the period is the double one (for a voice of
    // that period, the double lag reads no better: vibrato and noise only lower it).
    if (2 * peak + 1 <= octaveBelowTop_) {
        // A peak this clear is no half period (a strong second harmonic leaves the half
        // period well under it): it need not wait.
        if (highest < 2 * peak + 1 && peakHeight < kClearPeak)
            return r;
        // Peak heights are compared as refined by their parabolas: at short lags the
        // integer lags straddle the true peak more widely than at the double lag.
        int twice = 2 * peak - 1;
        for (int k = 2 * peak; k <= 2 * peak + 1; ++k)
            if (nccf_[static_cast<size_t>(k)] > nccf_[static_cast<size_t>(twice)])
                twice = k;
        // Read at half-sample steps the peak's height compares well; read at integer lags
        // only (the newest half-sample values not there yet), lags under 2 ms straddle it
        // too coarsely and need a wider margin.
        const float margin = peakHalfSteps ? kHalfOctaveMargin : peak < fineLag_ ? kShortOctaveMargin : kOctaveMargin;
        if (peak >= 2 && twice + 1 <= highest && window_[static_cast<size_t>(twice + 1)] > 0 && fineHeight(twice) > peakHeight + margin
            && window_[static_cast<size_t>(twice)] >= std::max(twice / 2, minWindow_)) {
            peak = twice;
            fineVertex(peak, peakLag, peakHeight);
        }
    }

    // A fifth below: the lag half as long again, where it was measured over enough of a
    // window and correlates clearly better (for a voice of this lag it reads far worse: the
    // fundamental is there half a period out of phase).
    {
        const int c = static_cast<int>(std::lround(1.5f * peakLag));
        if (c - 2 > peak && c + 1 <= highest && window_[static_cast<size_t>(c + 1)] > 0
            && window_[static_cast<size_t>(c - 1)] >= std::max((c - 1) / 2, minWindow_)) {
            int best = c - 1;
            for (int k = c; k <= c + 1; ++k)
                if (nccf_[static_cast<size_t>(k)] > nccf_[static_cast<size_t>(best)])
                    best = k;
            if ((best > c - 1 || nccf_[static_cast<size_t>(c - 2)] < nccf_[static_cast<size_t>(best)])
                && fineHeight(best) > peakHeight + kFifthMargin) {
                peak = best;
                fineVertex(peak, peakLag, peakHeight);
            }
        }
    }

    // A voice falling away (its newest period well under the one before) is ending: what
    // its last periods read is no new note.
    {
        const int window = window_[static_cast<size_t>(peak)];
        const double e0 = spanSum(energySum_, previousPassEnergy_, sampleCount_ - window, window);
        const double e1 = spanSum(energySum_, previousPassEnergy_, sampleCount_ - window - peak, window);
        // At a start a voice's first pulses may be stronger than the next: a fall of 6 dB
        // reads nothing, one of 2.2 dB only at the second reading in a row; while a note
        // sounds, a fall of 3 dB already reads nothing.
        fall_ = e1 > 0.0 ? e0 / e1 : 1.0;
        if (oneLagWindows_ ? fall_ < kFallingShare
                           : fall_ < kStartFallingShare || (fall_ < kStartSteadyShare && fallBefore_ < kStartSteadyShare))
            return r;
    }
    r.lag = peakLag;
    r.clarity = std::min(1.0f, peakHeight);
    if (r.clarity < kClarity)
        return r;
    r.pitch = pitchOfLag(analysisRate_, r.lag);
    r.valid = true;
    return r;
}

void FastPitchTracker::emit(FastDecision::Kind kind, float pitch, uint32_t ago, FastDecision& out,
                            bool& decided) noexcept
{
    // A stopped voice's onset is spent: what follows starts a note only after an onset of
    // its own (or a long steady stretch), never from a room's tail of the note just ended.
    if (kind == FastDecision::Stop)
        hopsSinceOnset_ = 1 << 20;
    out.kind = kind;
    out.pitch = pitch;
    out.level = std::sqrt(std::max(levelSum_, 0.0f) / kLevelHops);
    out.samplesAgo = ago;
    decided = true;
}

void FastPitchTracker::hop(float gateDb, FastDecision& out, bool& decided) noexcept
{
    hopIndex_ = hopIndex_ + 1 == kHopHistory ? 0 : hopIndex_ + 1;
    fallBefore_ = fall_;
    fall_ = 1.0;
    const float power = inputPower_ / static_cast<float>(std::max(inputSamples_, 1));
    // Running sums over the newest 4, 8 and 16 hops: the hop leaving each span goes out.
    shortSum_ += power - hopPowerAt(kShortHops);
    levelSum_ += power - hopPowerAt(kLevelHops);
    longSum_ += power - hopPowerAt(kLongHops);
    hopPower_[static_cast<size_t>(hopIndex_)] = power;
    inputPower_ = 0.0f;
    inputSamples_ = 0;
    if (hopsSeen_ < kHopHistory)
        ++hopsSeen_;
    if (hopsSinceOnset_ < (1 << 20))
        ++hopsSinceOnset_;
    if (hopsSinceStart_ < (1 << 20))
        ++hopsSinceStart_;
    // Sums of a few hundred float terms drift; they are summed again whenever a span of 16
    // hops has passed.
    if ((hopsSeen_ & 15) == 0 || hopsSeen_ < kHopHistory) {
        shortSum_ = meanPower(kShortHops) * kShortHops;
        levelSum_ = meanPower(kLevelHops) * kLevelHops;
        longSum_ = meanPower(kLongHops) * kLongHops;
    }

    if (gateDb != gateDb_) {
        gateDb_ = gateDb;
        gatePower_ = std::pow(10.0f, gateDb / 10.0f);
    }
    const float gatePower = gatePower_;
    const float shortPower = std::max(shortSum_, 0.0f) / kShortHops;
    const float longPower = std::max(longSum_, 0.0f) / kLongHops;
    longPower_[static_cast<size_t>(hopIndex_)] = longPower;
    {
        int back = hopIndex_ - kLongHops;
        if (back < 0)
            back += kHopHistory;
        levelHolds_ = hopsSeen_ > kLongHops && longPower >= kHoldingShare * longPower_[static_cast<size_t>(back)];
    }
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
        for (int b = kFloorSkipHops; b < floorHops && b < hopsSeen_; b += 2) {
            int i = hopIndex_ - b;
            if (i < 0)
                i += kHopHistory;
            floor = std::min(floor, longPower_[static_cast<size_t>(i)]);
        }
        // Within 50 ms of an onset the level is still rising out of it: no second onset.
        if (floor < 1e29f && shortPower > kOnsetOverFloor * floor && hopsSinceOnset_ >= kOnsetGapHops) {
            onset = true;
            onsetRise_ = shortPower / std::max(floor, 1e-30f);
        }
    }
    if (onset) {
        active_ = true;
        readingsLostSample_ = -1;
        segmentStart_ = findOnsetStart(gatePower);
        hopsSinceOnset_ = 0;
        agreeing_ = 0;
        previous_ = Reading{};
        // A note started moments ago is still in its attack: the rise is its own.
        if (sounding_ && hopsSinceStart_ >= kOnsetGapHops)
            needsRestart_ = true;
    }
    if (shortPower > gatePower)
        lastLoudSample_ = sampleCount_;

    if (active_ && longPower < kReleaseUnderGate * gatePower && shortPower < gatePower) {
        active_ = false;
        readingsLostSample_ = -1;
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
    // The hop of an onset measured its lags over the segment before it: no reading.
    const Reading r = shortPower >= gatePower && !onset ? pick() : Reading{};
    lastClarity_ = r.valid ? r.clarity : 0.0f;
    decide(r, out, decided);
}

bool FastPitchTracker::commonPeriodUnder(float next) const noexcept
{
    return cameFrom_ > 0.0f && noteHops_ <= kCommonPeriodHops && notePitch_ < cameFrom_ && notePitch_ < next
           && (wholePeriodsApart(notePitch_, cameFrom_) || wholePeriodsApart(notePitch_, next));
}

void FastPitchTracker::retuneInPlace(float pitch, FastDecision& out, bool& decided) noexcept
{
    notePitch_ = pitch;
    departHops_ = 0;
    departSample_ = -1;
    lastNearSample_ = sampleCount_;
    noteSum_ = 0.0f;
    noteCount_ = 0;
    emit(FastDecision::Correct, pitch, 0, out, decided);
}

void FastPitchTracker::decide(const Reading& r, FastDecision& out, bool& decided) noexcept
{
    if (r.valid && previous_.valid && std::fabs(r.pitch - previous_.pitch) <= kAgreeSemitones)
        ++agreeing_;
    else
        agreeing_ = r.valid ? 1 : 0;
    previous_ = r;
    // The newest readings in a row, for steadiness: a glide between notes moves too fast
    // for three of them to lie within kSteadySpan.
    if (r.valid) {
        recent_[static_cast<size_t>(recentCount_ % kRecent)] = r.pitch;
        recentClarity_[static_cast<size_t>(recentCount_ % kRecent)] = r.clarity;
        ++recentCount_;
    } else {
        recentCount_ = 0;
    }
    // The newest n readings lie within `span`, each at least `clarity` clear.
    auto steady = [&](int n, float span, float clarity = 0.0f) noexcept {
        if (recentCount_ < n)
            return false;
        float lo = 1e9f, hi = -1e9f;
        for (int i = 0; i < n; ++i) {
            const size_t at = static_cast<size_t>((recentCount_ - 1 - i) % kRecent);
            if (recentClarity_[at] < clarity)
                return false;
            lo = std::min(lo, recent_[at]);
            hi = std::max(hi, recent_[at]);
        }
        return hi - lo <= span;
    };

    if (!r.valid) {
        departHops_ = 0;
        if (sounding_ && ++unvoicedHops_ >= kUnvoicedStopHops) {
            sounding_ = false;
            needsRestart_ = false;
            readingsLostSample_ = lastVoicedSample_;
            emit(FastDecision::Stop, -1.0f, inputSamplesSince(lastVoicedSample_), out, decided);
        }
        return;
    }
    unvoicedHops_ = 0;
    lastVoicedSample_ = sampleCount_;

    // A rise within a note that brings back the same pitch is a re-attack only when it is
    // large: a room's resonances swept by vibrato swing a held voice's level too.
    if (sounding_ && needsRestart_ && agreeing_ >= 2 && std::fabs(r.pitch - notePitch_) < kSamePitch && onsetRise_ < kSameRise)
        needsRestart_ = false;
    // From silence, or a new onset during a note: the first two agreeing readings.
    if (!sounding_ || needsRestart_) {
        const bool fresh = hopsSinceOnset_ <= kOnsetStartHops;
        // Without an onset a start needs a long steady stretch at a level that is not
        // falling (a room's tail falls).
        // Two agreeing readings start it; three when either is barely clear (kFirmStartClarity).
        const bool firm = steady(2, kAgreeSemitones, kFirmStartClarity);
        if (agreeing_ >= (firm ? 2 : 3) && (fresh || (agreeing_ >= kWithoutOnsetHops && levelHolds_))) {
            int64_t began = fresh ? segmentStart_
                                  : sampleCount_ - static_cast<int64_t>(agreeing_ * hopSize_) -
                                        static_cast<int64_t>(2.0f * r.lag);
            // The readings came back within a voice that never fell under the gate nor rose
            // anew (a legato change in a room, whose mix gave no reading for a while): the
            // note was sung from where the readings were lost.
            if (!fresh && readingsLostSample_ >= 0 && sampleCount_ - readingsLostSample_ <= static_cast<int64_t>(kResumeHops) * hopSize_)
                began = std::min(began, readingsLostSample_);
            // A restart within the voice onto a note the common period below both hid (as
            // for the legato changes below): the note is retuned in place, keeping its start
            // (onset_timing --fast, its tuning seeds' room takes 82.2 / 80.1 / 82.8 -> 84.1 /
            // 81.4 / 84.8, with every retune in place measuring the centre afresh; answer_time's
            // tuning seeds: wrong-pitch sounds per 50 notes 6.05 -> 6.09).
            if (sounding_ && commonPeriodUnder(r.pitch)) {
                readingsLostSample_ = -1;
                needsRestart_ = false;
                commonPeriodSample_ = sampleCount_;
                retuneInPlace(r.pitch, out, decided);
                return;
            }
            readingsLostSample_ = -1;
            // A restart within the voice (an onset during a note) comes from the note it
            // replaces, as a legato change does: in a room it may read the common period
            // below both (onset_timing --fast, its tuning seeds' room takes 80.4 / 79.3 /
            // 82.4 -> 82.2 / 80.1 / 82.8; answer_time's tuning seeds unchanged).
            const float held = sounding_ ? notePitch_ : -1.0f;
            sounding_ = true;
            needsRestart_ = false;
            hopsSinceStart_ = 0;
            lastNearSample_ = sampleCount_;

            notePitch_ = r.pitch;
            noteHops_ = 0;
            noteSum_ = 0.0f;
            noteCount_ = 0;
            departHops_ = 0;
            departSample_ = -1;
            cameFrom_ = held;
            emit(FastDecision::Start, r.pitch, inputSamplesSince(std::max<int64_t>(began, 0)), out, decided);
        }
        return;
    }

    ++noteHops_;
    if (std::fabs(r.pitch - std::round(notePitch_)) <= kCentreSpan) {
        noteSum_ += r.pitch;
        ++noteCount_;
    }
    // Where the pitch was last still on the held note's own pitch: a legato change began
    // there (a glide leaves a note gradually; its middle comes half a glide later).
    if (std::fabs(r.pitch - notePitch_) <= kNearSemitones)
        lastNearSample_ = sampleCount_ - static_cast<int64_t>(kReadingLagPeriods * r.lag);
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

    // A correction: a note that started moments ago reads steadily as another one. The
    // first readings of a voice lean toward the formants' ringing and settle within a few
    // milliseconds; a settled reading past the middle between two notes retunes the note.
    if (noteHops_ <= kCorrectionHops) {
        if (steady(octavesApart(r.pitch, notePitch_) ? kOctaveSettled : kSettledReadings, kSettledSpan) && away > kCorrectSemitones
            && std::round(r.pitch) != std::round(notePitch_)) {
            notePitch_ = r.pitch;
            departSample_ = -1;
            // The centre is of the note's new pitch only (onset_timing --fast, its tuning
            // seeds' room takes 84.1 / 81.4 / 84.8 -> 86.9 / 84.4 / 85.2: a centre mixing
            // readings of the pitches a room's first readings jump between is no centre).
            noteSum_ = 0.0f;
            noteCount_ = 0;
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
    if (octavesApart(r.pitch, notePitch_) && noteHops_ >= kOctaveHops && departHops_ < kOctaveHold)
        return;
    // Soon after a common period was retuned to the note sung, the tail may read that
    // period again: a reading under the note and a whole number of its periods is no change.
    if (sampleCount_ - commonPeriodSample_ <= static_cast<int64_t>(kCommonPeriodHops) * hopSize_ && r.pitch < notePitch_
        && wholePeriodsApart(r.pitch, notePitch_))
        return;
    const bool arrived = steady(kSteadyReadings, kSteadySpan) || steady(kClearReadings, kClearSpan, kClearSteady);
    if (departHops_ >= needed && agreeing_ >= needed && arrived) {
        const int64_t began = std::min(departSample_, std::max(lastNearSample_, departSample_ - static_cast<int64_t>(kLongestGlideSeconds * analysisRate_)))
                              - static_cast<int64_t>(kGlideLeadSeconds * analysisRate_);
        // A note that a legato change reached moments ago, under both the note before and
        // this reading and a whole number of its periods or of this one's: the previous
        // note's tail in a room and the new note read together as their common period (or
        // its octave). This reading is the note sung there: the note is retuned in place and
        // keeps its start, where the voice left the previous note.
        if (commonPeriodUnder(r.pitch)) {
            // cameFrom_ stays: the mix may read the common period's octave next, and that
            // note is retuned in place too (onset_timing --fast, its tuning seeds' room takes
            // 76.1 / 71.8 / 74.3 -> 76.9 / 72.2 / 75.1).
            commonPeriodSample_ = sampleCount_;
            retuneInPlace(r.pitch, out, decided);
            return;
        }
        // A note centred on the semitone this reading moves to (see kCentreHops): retuned
        // in place, keeping its start.
        if (noteCount_ >= kCentreReadings && noteHops_ <= kCentreHops && std::round(r.pitch) != std::round(notePitch_)
            && std::fabs(r.pitch - std::round(notePitch_)) <= kCentreSpan) {
            const float centre = noteSum_ / static_cast<float>(noteCount_);
            if (std::fabs(centre - r.pitch) < std::fabs(centre - std::round(notePitch_))) {
                retuneInPlace(r.pitch, out, decided);
                return;
            }
        }
        cameFrom_ = notePitch_;
        notePitch_ = r.pitch;
        noteHops_ = 0;
        noteSum_ = 0.0f;
        noteCount_ = 0;
        departHops_ = 0;
        departSample_ = -1;
        lastNearSample_ = sampleCount_;
        emit(FastDecision::Change, r.pitch, inputSamplesSince(began), out, decided);
    }
}

} // namespace DISTRHO
