#include "dsp/TakeTranscriber.hpp"

#include "dsp/transcriber/HitClasses.hpp"
#include "dsp/transcriber/HitOnsets.hpp"
#include "dsp/transcriber/Shared.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace DISTRHO {

using namespace transcriber;

namespace {

// Unless said otherwise, tuned on onset_timing's beat-box material, seeds 1-3 (kicks,
// snares and hi-hats 0 to 12 dB under full scale at 80 to 140 BPM, some 20 dB under the hit
// before; clean, steady breath 35 dB under with inhalations, a room of 0.6 s).

// Coarse bands: the sharp flux (what rose within 10 ms). First version.
constexpr int kBandCount = 6;
constexpr double kBandEdges[kBandCount + 1] = {30.0, 150.0, 400.0, 1000.0, 3000.0, 7000.0, 16000.0};
// Fine bands (at least three bins each): the onset function and the checks. A quiet hit
// under the tail of a louder one still stands out in a band the tail has left; narrower
// bands scatter more on steady noise, so every threshold grows with that scatter.
constexpr int kFineCount = 13;
constexpr double kFineEdges[kFineCount + 1] = {30.0,   170.0,  310.0,  500.0,  800.0,   1200.0,  1800.0,
                                               2600.0, 3600.0, 5000.0, 7000.0, 10000.0, 13000.0, 16000.0};
constexpr int kFluxHop = 256;               // 5.3 ms: a finer hop costs CPU time, the moment comes from the short spectra anyway
constexpr float kFloorUnderGate = 0.1f;     // spectra floored 20 dB under the gate's share of a bin: nothing under the gate rises; a higher floor hides hits near the gate
constexpr int kOnsetLagFrames = 3;          // a band's energy against the one 16 to 21 ms before: a longer lag shows a slow rise whole, and a breath's too ...
constexpr float kOnsetMargin = 5.0f;        // ... in units of its scatter, over the local median: lowered from 6, finds quieter hits, admits noise peaks
// ... for a rise in the lowest band (30-170 Hz) or the next (170-310 Hz), each band judged
// by its own margin (the onset function below): a
// quiet kick's thump over a noise floor 20 dB under it reads 3.8 to 4.7 units there (bands of
// a few bins scatter most). Tuned on precise_families' tuning drum families (quiet patterns
// F 90.1 -> 95.6, nothing on breath, hum, fan and pink noise, onset_timing's hits the same);
// lower lets more noise peaks reach the checks below.
constexpr float kLowestBandOnsetMargin = 3.0f, kLowBandOnsetMargin = 4.0f;
// A rise in the lowest band this far over the onset function's local median needs no
// suddenness check: the 2.7 ms spectra that check it start at 375 Hz and see nothing of a
// kick that is low noise alone. Tuned on precise_families' tuning drum families (quiet
// patterns' noise kicks); 3.5 let in nothing more there, but a fan's rumble reached 3.1.
constexpr float kLowestBandClear = 4.0f;
constexpr float kStrongMargin = 16.0f;      // a rise this clear needs no suddenness check: lower lets a room's echo in unchecked
constexpr int kRisingBands = 2;             // the sharp flux: mean rise of the two bands that rose most (a hi-hat rises in the top ones only)
constexpr float kSharpMarginDb = 2.5f;      // over its local median: lower spares more rises the suddenness check, echoes among them
constexpr int kSharpFramesBefore = 3;       // looked for up to this many frames before the onset peak
// The suddenness check on rises the sharp flux misses: lowered from 0.3 with the clear
// margin added; a smaller share rejects more echoes and more hits whose body swells.
constexpr float kMaxGrowth = 0.25f;         // what grows in the 4 to 8 ms after, as a share of the rise ...
constexpr float kClearMargin = 10.0f;       // ... or, for an onset this clear,
constexpr float kMaxGrowthClear = 0.4f;     // this share
// From this fine band up (7 kHz), growth is the net change of the bins, not the sum of what
// each gained: a hi-hat's noise scatters by several dB from window to window in each of
// its many bins there, and the gains alone read as growth while it decays. Tuned on
// precise_families' tuning families (quiet patterns' and breath takes' hi-hats); from
// 5 kHz on, onset_timing's room echoes come in.
constexpr int kNetGrowthBand = 10;
// Echoes (onset_timing's reverb takes and the room fixture of the take tests): a wider window or smaller likeness
// drops more echoes, and a real quiet hit of the same drum right after a loud one.
constexpr double kEchoSeconds = 0.08;       // a room's distinct echoes come back within this ...
constexpr float kEchoUnderDb = 6.0f;        // ... this much or more under the hit, ...
constexpr double kEchoLikeness = 0.8;       // ... adding (nearly) nothing it did not have
constexpr double kMedianSeconds = 0.053;    // the local median, either side: shorter lets a dense passage raise it over its own hits, longer follows a change of level late
constexpr double kPeakSeconds = 0.01;       // a peak is the largest value this far either side: longer merges close hits
constexpr double kShortStepsPerSecond = 3000.0; // the moment of the rise: 2.7 ms windows every 0.33 ms ...
constexpr int kShortLag = 6;                // ... against the one 2 ms before
constexpr double kShortSearchBefore = 0.018; // from this long before the peak frame's middle (the window reaches back 11 ms) ...
constexpr double kShortSearchAfter = 0.006;  // ... to this long after: a wider search may date the hit before or after
constexpr float kClearRiseFactor = 2.5f;    // the largest rise over the median one; otherwise dated from the band (a quiet hit under a tail)
constexpr double kMinHitGapSeconds = 0.045; // two hits closer are one: shorter lets a hit's own second burst count, longer merges flams
constexpr double kEdgeSeconds = 0.001;      // a hit needs this much recording before it (10 ms after); from 26 ms, for hits at a take's first moment
constexpr float kBandRiseDb = 3.0f;         // validation, each plus twice the band's scatter: rise over the frame before ...
constexpr float kOverQuietDb = 6.0f;        // ... over the band's quiet floor around it (higher drops quiet hits over a noise floor) ...
constexpr float kLaterRiseDb = 1.0f;        // ... and at most this much more 40 ms later (a breath swelling in does): higher lets breaths in
constexpr double kLaterSeconds = 0.04;
// The gate: the loudest 8 ms read from the onset, 4 ms and 8 ms after it. A kick that is low
// noise is dated up to 9 ms early from its band, and its first 8 ms from there fall under
// the gate (precise_families' quiet patterns, -30 dBFS).
constexpr double kGateLaterReadsMs[] = {4.0, 8.0}; // after the one from the onset

// The moment a sound begins in the band [lo, hi) Hz, between samples `from` and `to`: x
// through a second-order band-pass, the point where the power of the 2 ms after it most
// exceeds the power of the 2 ms before it. `y` is scratch space.
double bandOnset(const float* x, size_t n, double rate, double lo, double hi, double from, double to, std::vector<double>& y)
{
    const double centre = std::sqrt(lo * hi), q = centre / (hi - lo);
    const double w = 2.0 * kPi * centre / rate, alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    const long twoMs = std::max(1L, static_cast<long>(0.002 * rate));
    const long first = std::max(0L, static_cast<long>(from) - static_cast<long>(0.04 * rate));
    const long last = std::min(static_cast<long>(n), static_cast<long>(to) + twoMs + 1);
    // y holds the running sum of the filtered power from `first` on.
    y.assign(static_cast<size_t>(std::max(0L, last - first) + 1), 0.0);
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (long i = first; i < last; ++i) {
        const double in = finiteOrZero(x[i]);
        const double out = b0 * in + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = out;
        y[static_cast<size_t>(i - first + 1)] = y[static_cast<size_t>(i - first)] + out * out;
    }
    double best = from, bestRatio = -1.0;
    for (long t = std::max(static_cast<long>(from), first + twoMs); t + twoMs < last; ++t) {
        if (t > static_cast<long>(to))
            break;
        const double after = y[static_cast<size_t>(t + twoMs - first)] - y[static_cast<size_t>(t - first)];
        const double before = y[static_cast<size_t>(t - first)] - y[static_cast<size_t>(t - twoMs - first)];
        const double ratio = after / (before + 1e-20);
        if (ratio > bestRatio) {
            bestRatio = ratio;
            best = static_cast<double>(t);
        }
    }
    return best;
}

} // namespace

void TakeTranscriber::transcribeHits(const float* x, size_t n, const TranscriptionSettings& settings,
                                     Transcription& out)
{
    const double rate = settings.sampleRate;
    const int size = kFluxSize;
    const int hop = kFluxHop;
    const int bins = size / 2 + 1;
    const long frameCount = static_cast<long>(n / static_cast<size_t>(hop)) + 1;
    const double gatePower = powerOfDb(settings.gateDb);
    const double ms = rate / 1000.0;

    std::vector<float> hann(static_cast<size_t>(size));
    double windowEnergy = 0.0;
    for (int i = 0; i < size; ++i) {
        hann[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / size));
        windowEnergy += static_cast<double>(hann[static_cast<size_t>(i)]) * hann[static_cast<size_t>(i)];
    }
    // The gate's power in one bin of a signal spread evenly, 20 dB under: the floor of
    // every spectrum, so nothing under the gate rises.
    const float floorMagnitude = static_cast<float>(std::sqrt(gatePower * windowEnergy) * kFloorUnderGate);
    const float floorPower = floorMagnitude * floorMagnitude;
    std::vector<int> bandOf(static_cast<size_t>(bins), -1), fineOf(static_cast<size_t>(bins), -1);
    int bandBins[kBandCount] = {}, fineBins[kFineCount] = {};
    for (int k = 0; k < bins; ++k) {
        const double hz = k * rate / size;
        for (int b = 0; b < kBandCount; ++b)
            if (hz >= kBandEdges[b] && hz < kBandEdges[b + 1])
                bandOf[static_cast<size_t>(k)] = b;
        if (bandOf[static_cast<size_t>(k)] >= 0)
            ++bandBins[bandOf[static_cast<size_t>(k)]];
        for (int b = 0; b < kFineCount; ++b)
            if (hz >= kFineEdges[b] && hz < kFineEdges[b + 1] && k + 1 < bins)
                fineOf[static_cast<size_t>(k)] = b;
        if (fineOf[static_cast<size_t>(k)] >= 0)
            ++fineBins[fineOf[static_cast<size_t>(k)]];
    }

    // 1. Two functions of every frame.
    //  - The sharp flux: the rise in dB of every bin over the largest value of its
    //    neighbourhood (one bin either side) in the two frames before, averaged over the
    //    two coarse bands that rose most (a hi-hat rises in the top bands only, a kick in
    //    the bottom ones). Only what rises within about 10 ms shows in it.
    //  - The fine band energies, kept for the onset function and the checks below.
    std::vector<float> sharp(static_cast<size_t>(frameCount), 0.0f);
    std::vector<float> fineBands(static_cast<size_t>(frameCount * kFineCount), 0.0f);
    std::vector<float> levels[3];
    for (auto& l : levels)
        l.assign(static_cast<size_t>(bins), 10.0f * std::log10(floorPower));
    std::vector<float> frame(static_cast<size_t>(size));
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(bins));
    for (long f = 0; f < frameCount; ++f) {
        const long start = f * hop - size / 2;
        for (int i = 0; i < size; ++i) {
            const long j = start + i;
            frame[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(n) ? finiteOrZero(x[j]) * hann[static_cast<size_t>(i)] : 0.0f;
        }
        drumFft_.forward(frame.data(), spectrum.data());
        std::vector<float>& now = levels[f % 3];
        const std::vector<float>& one = levels[(f + 2) % 3];
        const std::vector<float>& two = levels[(f + 1) % 3];
        for (int k = 0; k < bins; ++k)
            now[static_cast<size_t>(k)] = 10.0f * std::log10(std::norm(spectrum[static_cast<size_t>(k)]) + floorPower);
        // What sounds in the recording's first frame may have begun before the take: the
        // start itself is no rise.
        if (f == 0)
            for (auto& l : levels)
                l = now;
        float bandRise[kBandCount] = {};
        for (int k = 1; k + 1 < bins; ++k) {
            const int b = bandOf[static_cast<size_t>(k)];
            if (b < 0)
                continue;
            float before = one[static_cast<size_t>(k - 1)];
            for (int j = k - 1; j <= k + 1; ++j)
                before = std::max(before, std::max(one[static_cast<size_t>(j)], two[static_cast<size_t>(j)]));
            bandRise[b] += std::max(0.0f, now[static_cast<size_t>(k)] - before);
        }
        for (int k = 1; k + 1 < bins; ++k)
            if (fineOf[static_cast<size_t>(k)] >= 0)
                fineBands[static_cast<size_t>(f * kFineCount + fineOf[static_cast<size_t>(k)])] +=
                    std::norm(spectrum[static_cast<size_t>(k)]);
        float rises[kBandCount];
        for (int b = 0; b < kBandCount; ++b)
            rises[b] = bandRise[b] / static_cast<float>(std::max(bandBins[b], 1));
        std::sort(rises, rises + kBandCount, [](float a, float b) { return a > b; });
        float sum = 0.0f;
        for (int b = 0; b < kRisingBands; ++b)
            sum += rises[b];
        sharp[static_cast<size_t>(f)] = sum / static_cast<float>(kRisingBands);
    }

    // The onset function: in each fine band, the energy against the larger of the two
    // frames kOnsetLagFrames and one more before (windows that end about where this one
    // begins), in dB, divided by the band's scatter on steady noise (`units`); the
    // largest band, each band's units first scaled by kOnsetMargin over its own margin, so
    // that one margin judges them all (a low band that rose clearly over its margin is not
    // outvoted by a band above that rose more units but not enough for its own).
    // A hit rises in its bands however much of a louder hit's tail is left there, and the
    // lag lets the whole rise show, not the part that falls within one hop.
    auto scatterOf = [](int binsInBand) { return 5.6f / std::sqrt(static_cast<float>(std::max(binsInBand, 1))); };
    std::vector<float> detection(static_cast<size_t>(frameCount), 0.0f);
    std::vector<float> units(static_cast<size_t>(frameCount), 0.0f); // the largest band's units, unscaled
    std::vector<int> risingBand(static_cast<size_t>(frameCount), 0);
    auto marginOf = [](int band) { return band == 0 ? kLowestBandOnsetMargin : band == 1 ? kLowBandOnsetMargin : kOnsetMargin; };
    for (long f = 0; f < frameCount; ++f) {
        float best = 0.0f, bestUnits = 0.0f;
        for (int b = 0; b < kFineCount; ++b) {
            const float floorEnergy = floorPower * static_cast<float>(fineBins[b]);
            const float now = fineBands[static_cast<size_t>(f * kFineCount + b)];
            // Before the recording: its first frame (what sounds there is no rise).
            float before = 0.0f;
            for (long j = f - kOnsetLagFrames - 1; j <= f - kOnsetLagFrames; ++j)
                before = std::max(before, fineBands[static_cast<size_t>(std::max(0L, j) * kFineCount + b)]);
            const float rise = 10.0f * std::log10((now + floorEnergy) / (before + floorEnergy));
            const float bandUnits = rise / scatterOf(fineBins[b]);
            bestUnits = std::max(bestUnits, bandUnits);
            if (bandUnits * kOnsetMargin / marginOf(b) > best) {
                best = bandUnits * kOnsetMargin / marginOf(b);
                risingBand[static_cast<size_t>(f)] = b;
            }
        }
        detection[static_cast<size_t>(f)] = best;
        units[static_cast<size_t>(f)] = bestUnits;
    }

    // 2. Peaks of the onset function over the adaptive threshold: the local median plus a
    // margin. A loud hit raises the median only while it lasts, so a quieter hit after it
    // still stands out. A peak is sure when the sharp flux also rose over its own local
    // median in the frames up to it, or when the onset rose very clearly; otherwise its
    // rise must be sudden (checked in step 3): the echoes of a room come back spread over
    // some milliseconds and keep growing after they begin.
    const long medianFrames = static_cast<long>(kMedianSeconds * rate / hop);
    const long peakFrames = std::max(1L, static_cast<long>(kPeakSeconds * rate / hop));
    std::vector<float> local;
    std::vector<double> peaks;
    std::vector<char> sure;
    std::vector<float> clearness; // the largest band's units over their local median, at the peak
    std::vector<int> peakBand;    // the fine band that rose most there
    for (long f = 0; f < frameCount; ++f) {
        const float v = detection[static_cast<size_t>(f)];
        bool peak = true;
        for (long j = std::max(0L, f - peakFrames); j <= std::min(frameCount - 1, f + peakFrames) && peak; ++j)
            if (j != f && (detection[static_cast<size_t>(j)] > v || (j > f && detection[static_cast<size_t>(j)] == v)))
                peak = false;
        if (!peak)
            continue;
        local.clear();
        for (long j = std::max(0L, f - medianFrames); j <= std::min(frameCount - 1, f + medianFrames); ++j)
            local.push_back(detection[static_cast<size_t>(j)]);
        if (v < median(local) + kOnsetMargin)
            continue;
        // How clear the rise is, in the largest band's own units.
        local.clear();
        for (long j = std::max(0L, f - medianFrames); j <= std::min(frameCount - 1, f + medianFrames); ++j)
            local.push_back(units[static_cast<size_t>(j)]);
        const float u = units[static_cast<size_t>(f)], localMedian = median(local);
        float sharpBest = 0.0f;
        for (long j = std::max(0L, f - kSharpFramesBefore); j <= f; ++j)
            sharpBest = std::max(sharpBest, sharp[static_cast<size_t>(j)]);
        local.clear();
        for (long j = std::max(0L, f - medianFrames); j <= std::min(frameCount - 1, f + medianFrames); ++j)
            local.push_back(sharp[static_cast<size_t>(j)]);
        peaks.push_back(static_cast<double>(f * hop));
        clearness.push_back(u - localMedian);
        peakBand.push_back(risingBand[static_cast<size_t>(f)]);
        sure.push_back(sharpBest >= median(local) + kSharpMarginDb || u >= localMedian + kStrongMargin ? 1 : 0);
    }

    // 3. Each peak: the moment of the rise, the checks, the class.
    std::vector<float> shortHann(kShortSize), shortFrame(kShortSize);
    double shortEnergy = 0.0;
    for (int i = 0; i < kShortSize; ++i) {
        shortHann[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / kShortSize));
        shortEnergy += static_cast<double>(shortHann[static_cast<size_t>(i)]) * shortHann[static_cast<size_t>(i)];
    }
    const float shortFloorPower = static_cast<float>(gatePower * shortEnergy * kFloorUnderGate * kFloorUnderGate);
    const int shortBins = kShortSize / 2 + 1;
    std::vector<std::complex<float>> shortSpectrum(static_cast<size_t>(shortBins));
    std::vector<std::vector<float>> shortLevels;
    HitClassifier classifier(classFft_);
    std::vector<LiveHit> liveHits; // what the live path heard in the same samples: the classes' prior
    findLiveHits(x, n, rate, settings.gateDb, liveHits);
    const long quietSpan = static_cast<long>(rate / hop); // one second either side
    const long laterFrames = static_cast<long>(std::lround(kLaterSeconds * rate / hop));
    double lastHit = -1e9, lastLevel8 = 0.0;
    float lastAdded[kFineCount] = {};
    std::vector<float> atOnset(static_cast<size_t>(shortBins)), afterOnset(static_cast<size_t>(shortBins));
    std::vector<float> shortRises;   // the rise of each 2.7 ms step over the one 2 ms before
    std::vector<double> bandScratch; // bandOnset's running power
    std::vector<float> firstLevels(static_cast<size_t>(shortBins)), secondLevels(static_cast<size_t>(shortBins));
    // Levels of the 2.7 ms window around `middle` into `into`.
    auto shortLevelsAt = [&](double middle, std::vector<float>& into) {
        for (int i = 0; i < kShortSize; ++i) {
            const long j = static_cast<long>(middle) - kShortSize / 2 + i;
            shortFrame[static_cast<size_t>(i)] =
                j >= 0 && j < static_cast<long>(n) ? finiteOrZero(x[j]) * shortHann[static_cast<size_t>(i)] : 0.0f;
        }
        shortFft_.forward(shortFrame.data(), shortSpectrum.data());
        for (int k = 0; k < shortBins; ++k)
            into[static_cast<size_t>(k)] = 10.0f * std::log10(std::norm(shortSpectrum[static_cast<size_t>(k)]) + shortFloorPower);
    };
    // Levels at `middle` smoothed over two windows 1 ms apart and three neighbouring bins:
    // the scatter of a noisy sound from window to window no longer reads as growth.
    auto smoothLevelsAt = [&](double middle, std::vector<float>& into) {
        shortLevelsAt(middle, firstLevels);
        shortLevelsAt(middle + 1.0 * ms, secondLevels);
        for (int k = 1; k < shortBins; ++k) {
            double power = 0.0;
            int count = 0;
            for (int j = std::max(1, k - 1); j <= std::min(shortBins - 1, k + 1); ++j, count += 2)
                power += std::pow(10.0, firstLevels[static_cast<size_t>(j)] / 10.0) + std::pow(10.0, secondLevels[static_cast<size_t>(j)] / 10.0);
            into[static_cast<size_t>(k)] = static_cast<float>(10.0 * std::log10(power / count));
        }
    };
    for (size_t p = 0; p < peaks.size(); ++p) {
        const double centre = peaks[p];
        // The moment: the largest rise of 2.7 ms spectra over the ones 2 ms before, within
        // the peak frame's middle; the hit began about 1 ms before that window's middle.
        const int step = std::max(1, static_cast<int>(std::lround(rate / kShortStepsPerSecond)));
        // Windows reaching before the recording are left out: the recording's start is no rise.
        const double from = std::max(centre - kShortSearchBefore * rate, static_cast<double>(kShortSize / 2));
        const double to = centre + kShortSearchAfter * rate;
        const int steps = static_cast<int>((to - from) / step) + 1;
        shortLevels.assign(static_cast<size_t>(steps), std::vector<float>(static_cast<size_t>(shortBins)));
        double onset = centre;
        float bestRise = -1.0f;
        shortRises.clear();
        for (int s = 0; s < steps; ++s) {
            const double middle = from + s * step;
            std::vector<float>& lv = shortLevels[static_cast<size_t>(s)];
            shortLevelsAt(middle, lv);
            if (s < kShortLag)
                continue;
            float rise = 0.0f;
            for (int k = 1; k < shortBins; ++k)
                rise += std::max(0.0f, lv[static_cast<size_t>(k)] - shortLevels[static_cast<size_t>(s - kShortLag)][static_cast<size_t>(k)]);
            shortRises.push_back(rise);
            if (rise > bestRise) {
                bestRise = rise;
                onset = middle - 1.0 * ms;
            }
        }
        // A quiet hit under a louder one's tail, in few bins (a kick's low thump under a
        // snare's hiss), may not stand out of the tail's scatter in the short spectra: it is
        // dated from its own band instead.
        if (!shortRises.empty() && bestRise < kClearRiseFactor * median(shortRises))
            onset = bandOnset(x, n, rate, kFineEdges[peakBand[p]], kFineEdges[peakBand[p] + 1], from, to, bandScratch);
        if (onset < kEdgeSeconds * rate || onset + 0.01 * rate > static_cast<double>(n))
            continue;
        if (!sure[p] && !(peakBand[p] == 0 && clearness[p] >= kLowestBandClear)) {
            // Sudden: what the (smoothed) bins gain from just after the onset to 4, 6 and
            // 8 ms later stays under a share of the rise that dated it.
            smoothLevelsAt(onset + 1.0 * ms, atOnset);
            float growth = 0.0f;
            for (double laterMs = 4.0; laterMs <= 8.0; laterMs += 2.0) {
                smoothLevelsAt(onset + (1.0 + laterMs) * ms, afterOnset);
                float gain = 0.0f;
                for (int k = 1; k < shortBins; ++k) {
                    const float change = afterOnset[static_cast<size_t>(k)] - atOnset[static_cast<size_t>(k)];
                    gain += peakBand[p] >= kNetGrowthBand ? change : std::max(0.0f, change);
                }
                growth = std::max(growth, gain);
            }
            const float share = clearness[p] >= kClearMargin ? kMaxGrowthClear : kMaxGrowth;
            if (growth > share * std::max(bestRise, 1.0f))
                continue;
        }
        const double level8 = meanSquare(x, n, onset, onset + 8.0 * ms); // also the gate's first read
        double loudest8 = level8;
        for (double fromMs : kGateLaterReadsMs)
            loudest8 = std::max(loudest8, meanSquare(x, n, onset + fromMs * ms, onset + (fromMs + 8.0) * ms));
        if (loudest8 <= gatePower || onset - lastHit < kMinHitGapSeconds * rate)
            continue;

        // A hit rises sharply out of what was there: in at least one fine band, the frames that
        // begin with it hold clearly more than the frame that ends where it begins, stand
        // over that band's quiet floor around it, and do not keep rising afterwards (a
        // breath swelling in does). A band of few bins scatters by several dB from frame
        // to frame on steady noise, so each threshold grows by twice that scatter.
        // The frame that ends where the hit begins; before the recording there was silence.
        const long before = static_cast<long>(std::lround((onset - size / 2) / hop)) - 1;
        const long after = std::min(frameCount - 1, static_cast<long>(std::lround((onset + size / 2) / hop)));
        const long later = std::min(frameCount - 1, after + laterFrames);
        // Per band: the most the frames that begin with the hit hold, and the frame before.
        float startOf[kFineCount], previousOf[kFineCount];
        for (int band = 0; band < kFineCount; ++band) {
            auto at = [&](long fr) { return fineBands[static_cast<size_t>(fr * kFineCount + band)]; };
            startOf[band] = 0.0f;
            for (long fr = std::max(0L, after - 1); fr <= std::min(frameCount - 1, after + 1); ++fr)
                startOf[band] = std::max(startOf[band], at(fr));
            previousOf[band] = before >= 0 ? at(before) : 0.0f;
        }
        bool rises = false;
        for (int band = 0; band < kFineCount && !rises; ++band) {
            auto at = [&](long fr) { return fineBands[static_cast<size_t>(fr * kFineCount + band)]; };
            const float start = startOf[band];
            local.clear();
            for (long fr = std::max(0L, after - quietSpan); fr <= std::min(frameCount - 1, after + quietSpan); fr += 2)
                local.push_back(at(fr));
            const float quiet = percentile(local, 0.2);
            const float floorEnergy = floorPower * static_cast<float>(fineBins[band]);
            const float scatter = 2.0f * scatterOf(fineBins[band]);
            const float riseDb = 10.0f * std::log10((start + floorEnergy) / (previousOf[band] + floorEnergy));
            const float overQuietDb = 10.0f * std::log10((start + floorEnergy) / (quiet + floorEnergy));
            const float laterDb = 10.0f * std::log10((at(later) + floorEnergy) / (start + floorEnergy));
            rises = riseDb >= kBandRiseDb + scatter && overQuietDb >= kOverQuietDb + scatter && laterDb <= kLaterRiseDb;
        }
        if (!rises)
            continue;
        // What the hit added in each band: its spectral shape, whatever sounded before it.
        float added[kFineCount];
        for (int band = 0; band < kFineCount; ++band)
            added[band] = std::max(0.0f, startOf[band] - previousOf[band]);

        TranscribedHit hit;
        hit.time = onset / rate;
        hit.drumClass = classifier.classify(x, n, rate, onset, liveClassAt(liveHits, onset, rate));
        hit.level = static_cast<float>(std::sqrt(level8));
        // An echo: soon after the hit just before, well under it, and adding nothing that
        // hit did not have: in every band, at most what it added there (scaled by the two
        // levels, with 3 dB to spare), for nearly all of the energy added.
        if (onset - lastHit <= kEchoSeconds * rate && level8 * powerOfDb(kEchoUnderDb) <= lastLevel8) {
            const double scale = 2.0 * level8 / lastLevel8;
            double within = 0.0, all = 0.0;
            for (int band = 0; band < kFineCount; ++band) {
                within += std::min(static_cast<double>(added[band]), scale * lastAdded[band]);
                all += added[band];
            }
            if (all > 0.0 && within >= kEchoLikeness * all)
                continue;
        }
        out.hits.push_back(hit);
        lastHit = onset;
        lastLevel8 = level8;
        std::copy(added, added + kFineCount, lastAdded);
    }
}

} // namespace DISTRHO
