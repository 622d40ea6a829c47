#include "dsp/transcriber/HitClasses.hpp"

#include "dsp/LiveNotes.hpp"
#include "dsp/VoiceAnalyzer.hpp"
#include "dsp/transcriber/Shared.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {
namespace transcriber {

namespace {

// Not tuned: the reads the features are made of, kept from the first version (25 ms read
// a kick's thump and a snare's body without much of the next hit at 16ths and 135 BPM).
constexpr double kClassSeconds = 0.025;      // each read: the hit's first 25 ms, the 25 ms after, the 25 ms before
constexpr double kLowHz = 250.0;             // the bands of the shares: the live path's low split ...
constexpr double kLowMidHz = 1000.0;         // ... where noise bands begin (the flatness, the upper decay) ...
constexpr double kHighHz = 5000.0;           // ... and where a hi-hat's energy lies
constexpr double kBodyHz = 400.0;            // the body: a kick's thump and a snare's shell or voiced body
constexpr double kLowestHz = 30.0, kHighestHz = 16000.0;
constexpr double kFloorShare = 1e-6;         // of the first read's energy: decays bottom out at -60 dB
constexpr double kBodyShare = 0.01;          // of the energy, below 400 Hz: less is no body ...
constexpr double kNoBodyHz = 200.0;          // ... whose pitch then reads as this
// Bands of the shares, the centroid and the decays (at least two bins of 23 Hz each), their
// edges on the split points above.
constexpr int kShareBands = 15;
constexpr double kShareEdges[kShareBands + 1] = {30.0,   80.0,   130.0,  190.0,  250.0,  320.0,   400.0,  600.0,
                                                 1000.0, 1500.0, 2200.0, 3300.0, 5000.0, 7000.0, 10000.0, 16000.0};
// Where the live hit frame may end around the transcribed onset (its 8 ms frame holds it,
// or the next one when the first held too little of the hit): from the live analysis.
constexpr double kLiveBeforeSeconds = 0.002, kLiveAfterSeconds = 0.018;

} // namespace

void findLiveHits(const float* x, size_t n, double rate, float gateDb, std::vector<LiveHit>& out)
{
    out.clear();
    VoiceAnalyzer analyzer;
    analyzer.reset(rate);
    analyzer.setPitchSearch(false);
    AnalysisFrame frame;
    for (size_t i = 0; i < n; ++i)
        if (analyzer.process(x[i], gateDb, frame) && frame.hit) {
            const int note = drumNoteForHit(0, frame.highRatio, frame.lowRatio);
            out.push_back({static_cast<double>(i), note == kDrumNotes[1] ? 1 : note == kDrumNotes[3] ? 3 : 2});
        }
}

int liveClassAt(const std::vector<LiveHit>& live, double onset, double rate) noexcept
{
    const double from = onset - kLiveBeforeSeconds * rate, to = onset + kLiveAfterSeconds * rate;
    auto it = std::lower_bound(live.begin(), live.end(), from, [](const LiveHit& h, double t) { return h.end < t; });
    return it != live.end() && it->end <= to ? it->drumClass : 0;
}

HitClassifier::HitClassifier(RealFft& fft)
    : fft_(fft), classSize_(fft.size()), segment_(static_cast<size_t>(classSize_)),
      hitSpectrum_(static_cast<size_t>(classSize_ / 2 + 1)), laterSpectrum_(hitSpectrum_.size()),
      beforeSpectrum_(hitSpectrum_.size())
{
}

void HitClassifier::spectrumAt(const float* x, size_t n, double rate, double first, std::vector<std::complex<float>>& into)
{
    const int length = static_cast<int>(kClassSeconds * rate);
    const int taper = static_cast<int>(0.002 * rate);
    std::fill(segment_.begin(), segment_.end(), 0.0f);
    for (int i = 0; i < length && i < classSize_; ++i) {
        const long j = static_cast<long>(first) + i;
        float w = 1.0f;
        if (i < taper)
            w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / taper));
        else if (i >= length - taper)
            w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (length - 1 - i) / taper));
        segment_[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(n) ? finiteOrZero(x[j]) * w : 0.0f;
    }
    fft_.forward(segment_.data(), into.data());
}

bool HitClassifier::features(const float* x, size_t n, double rate, double onset, int liveClass, float* out)
{
    std::fill(out, out + kHitFeatureCount, 0.0f);
    const double start = onset - 0.001 * rate;
    spectrumAt(x, n, rate, start - kClassSeconds * rate, beforeSpectrum_);
    spectrumAt(x, n, rate, start, hitSpectrum_);
    spectrumAt(x, n, rate, start + kClassSeconds * rate, laterSpectrum_);
    auto power = [](const std::vector<std::complex<float>>& s, int k) { return static_cast<double>(std::norm(s[static_cast<size_t>(k)])); };
    auto binOf = [&](double hz) { return std::min(classSize_ / 2, static_cast<int>(std::ceil(hz * classSize_ / rate))); };

    // What the hit added, band by band: a decaying tail's scatter from bin to bin, summed
    // over a band, no longer reads as added energy (a quiet hi-hat in a kick's tail).
    double total = 0.0, low = 0.0, high = 0.0, logSum = 0.0, logSquares = 0.0, later = 0.0;
    double body = 0.0, bodyLater = 0.0, upper = 0.0, upperLater = 0.0;
    for (int b = 0; b < kShareBands; ++b) {
        const int from = binOf(kShareEdges[b]), to = binOf(kShareEdges[b + 1]);
        double hit = 0.0, next = 0.0, before = 0.0;
        for (int k = from; k < to; ++k) {
            hit += power(hitSpectrum_, k);
            next += power(laterSpectrum_, k);
            before += power(beforeSpectrum_, k);
        }
        const double p = std::max(0.0, hit - before), q = std::max(0.0, next - before);
        const double octave = std::log2(std::sqrt(kShareEdges[b] * kShareEdges[b + 1]));
        total += p;
        later += q;
        logSum += p * octave;
        logSquares += p * octave * octave;
        if (kShareEdges[b + 1] <= kLowHz)
            low += p;
        if (kShareEdges[b] >= kHighHz)
            high += p;
        if (kShareEdges[b + 1] <= kBodyHz) {
            body += p;
            bodyLater += q;
        } else if (kShareEdges[b] >= kLowMidHz) {
            upper += p;
            upperLater += q;
        }
    }
    if (!(total > 0.0))
        return false;
    const double floorPower = kFloorShare * total;
    const double centroid = logSum / total;

    // The body's bins: its pitch (the centroid of what rose there); the flatness of the
    // bins above 1 kHz.
    double bodyBinsPower = 0.0, bodyLog = 0.0, upperLog = 0.0, upperMean = 0.0;
    const int bodyFrom = binOf(kLowestHz), bodyTo = binOf(kBodyHz), upperFrom = binOf(kLowMidHz), upperTo = binOf(kHighestHz);
    for (int k = bodyFrom; k < bodyTo; ++k) {
        const double p = std::max(0.0, power(hitSpectrum_, k) - power(beforeSpectrum_, k));
        bodyBinsPower += p;
        bodyLog += p * std::log2(k * rate / classSize_);
    }
    for (int k = upperFrom; k < upperTo; ++k)
        upperMean += std::max(0.0, power(hitSpectrum_, k) - power(beforeSpectrum_, k));
    const int upperBins = std::max(1, upperTo - upperFrom);
    upperMean = (upperMean + floorPower) / upperBins;
    for (int k = upperFrom; k < upperTo; ++k)
        upperLog += std::log(std::max(0.0, power(hitSpectrum_, k) - power(beforeSpectrum_, k)) + floorPower / upperBins);

    auto db = [](double a, double b) { return 10.0 * std::log10(a / b); };
    const bool hasBody = body > kBodyShare * total && bodyBinsPower > 0.0;
    const double lowShare = low / total;
    // Without a body (under 1 % of the energy below 400 Hz) its pitch is 200 Hz, between
    // a kick's and a snare's.
    const double bodyPitch = hasBody ? bodyLog / bodyBinsPower : std::log2(kNoBodyHz);
    out[0] = static_cast<float>(lowShare);
    out[1] = static_cast<float>(high / total);
    out[2] = static_cast<float>(centroid);
    out[3] = static_cast<float>(std::sqrt(std::max(0.0, logSquares / total - centroid * centroid)));
    out[4] = static_cast<float>(bodyPitch);
    // Geometric over arithmetic mean above 1 kHz, in dB: 0 for white noise, far under for
    // a few partials.
    out[5] = static_cast<float>(10.0 * (upperLog / upperBins - std::log(upperMean)) / std::log(10.0));
    out[6] = static_cast<float>(db(later + floorPower, total + floorPower));
    out[7] = static_cast<float>(db(bodyLater + floorPower, body + floorPower));
    out[8] = static_cast<float>(db(upperLater + floorPower, upper + floorPower));
    // The low share's pitch: octaves from 200 Hz weighed by the share below 250 Hz (a
    // strong low body at 60 Hz is a kick's, at 200 Hz a snare's).
    out[9] = static_cast<float>(lowShare * (bodyPitch - std::log2(kNoBodyHz)));
    out[10] = liveClass == 1 ? 1.0f : 0.0f;
    out[11] = liveClass == 2 ? 1.0f : 0.0f;
    out[12] = liveClass == 3 ? 1.0f : 0.0f;
    return true;
}

namespace {

// Fitted by tools/fit_hit_classes.py on precise_families --features (drum families A, B, C,
// seeds 1001-1003, two takes per cell: 4987 found hits, each family and class weighed the
// same); the L2 penalty 0.03 and the limit picked by leaving one family out (worst class
// 98.7, 91.7, 94.1 % on A, B, C unseen): a smaller penalty fits the families' own recipes
// better and a family it has not seen worse (beater-click kicks, rims), a larger limit lets
// one feature far outside the material (a click's share) outvote the others.
// Scores are biases plus weights times the standardised, limited features; the live
// weights (the last three) are the prior: the live class gains 0.7 to 1.7 over each other
// class, so it decides only where the other features' margin is smaller.
constexpr float kFeatureLimit = 2.0f;
constexpr float kFeatureMean[kHitFeatureCount] = {0.31207f, 0.51056f, 10.796f, 1.0043f, 7.159f, -13.39f, -3.6858f, -3.6402f, -7.4661f, -0.32825f, 0.17887f, 0.17566f, 0.12232f};
constexpr float kFeatureScale[kHitFeatureCount] = {0.41796f, 0.41911f, 2.7815f, 0.79268f, 0.66234f, 5.949f, 5.1974f, 11.347f, 11.233f, 0.53625f, 0.38324f, 0.38053f, 0.32765f};
constexpr float kClassBias[3] = {-0.39671f, 0.055711f, 0.341f};
constexpr float kClassWeights[3][kHitFeatureCount] = {
    {0.64241f, -0.34377f, -0.52194f, -0.23546f, -0.29074f, 0.042223f, 0.14744f, 0.23013f, -0.42428f, -0.39431f, 0.28201f, 0.032521f, -0.035236f}, // kick
    {-0.57208f, -0.9191f, 0.033695f, 0.47015f, 0.46665f, 0.13404f, 0.020204f, -0.1278f, 0.3551f, 0.42971f, -0.18672f, 0.29804f, -0.18174f}, // snare
    {-0.070329f, 1.2629f, 0.48825f, -0.23469f, -0.17591f, -0.17626f, -0.16764f, -0.10233f, 0.069186f, -0.035404f, -0.095295f, -0.33056f, 0.21698f}, // hat
};

} // namespace

int HitClassifier::classify(const float* x, size_t n, double rate, double onset, int liveClass)
{
    float f[kHitFeatureCount];
    if (!features(x, n, rate, onset, liveClass, f))
        return liveClass >= 1 && liveClass <= 3 ? liveClass : 2;
    int best = 2;
    float bestScore = -1e30f;
    for (int c = 0; c < 3; ++c) {
        float score = kClassBias[c];
        for (int i = 0; i < kHitFeatureCount; ++i)
            score += kClassWeights[c][i] * std::min(std::max((f[i] - kFeatureMean[i]) / kFeatureScale[i], -kFeatureLimit), kFeatureLimit);
        if (score > bestScore) {
            bestScore = score;
            best = c + 1;
        }
    }
    return best;
}

} // namespace transcriber
} // namespace DISTRHO
