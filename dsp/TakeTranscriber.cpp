#include "dsp/TakeTranscriber.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>

namespace DISTRHO {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Recording rates the transcription takes (see preciseRateStatus).
constexpr double kLowestNotesRate = 8000.0;
constexpr double kLowestHitsRate = 16000.0;
constexpr double kHighestRecordingRate = 50000.0;

// --- Notes ---------------------------------------------------------------------------
constexpr double kAnalysisRate = 12000.0;   // decimation target (11025 Hz at 44.1 kHz; under 18 kHz the recording's own rate)
constexpr int kPitchWindow = 512;           // 43 ms at 12 kHz
constexpr int kPitchFftSize = 1024;         // twice the window: no circular wrap in the NSDF
constexpr double kPitchHopSeconds = 0.004;
constexpr double kHighestPitchHz = 1100.0;
constexpr double kLowestPitchHz = 52.0;
constexpr int kMaxCandidates = 6;
constexpr float kLobeFloor = 0.4f;          // a lobe lower than this is no candidate

// Viterbi costs, in units of NSDF clarity.
constexpr float kVoicingClarity = 0.5f;     // unvoiced costs what a voiced frame of this clarity costs
constexpr float kSubharmonicCost = 0.12f;   // a candidate that is a multiple of a clear shorter one
constexpr float kJumpCostPerSemitone = 0.08f;
constexpr float kVoicingChangeCost = 0.3f;
constexpr float kBelowGateCost = 50.0f;

constexpr int kGapFillFrames = 3;           // unvoiced frames inside a voiced stretch that are bridged
constexpr float kSegmentTolerance = 0.6f;   // semitones a held pitch may wander from its reference
constexpr double kMinNoteSeconds = 0.06;
constexpr float kSameNoteSemitones = 0.5f;  // two held stretches closer than this are one note
constexpr double kOctaveSlipSeconds = 0.25; // a held stretch an octave off its neighbour, shorter than this, is misread
constexpr float kMinNoteClarity = 0.55f;
constexpr float kOverTakeFloor = 1.4f;      // 1.5 dB over the take's quiet floor
constexpr double kHumTolerance = 0.006;     // a note within 0.6 % of a mains harmonic ...
constexpr float kHumSteadyCents = 3.0f;     // ... whose pitch moves less than this is hum

// Candidates with the held pitch cancelled: from 16 ms to 200 ms after each held stretch.
constexpr long kCancelFromFrames = 4;
constexpr double kCancelSeconds = 0.2;
constexpr long kFreezeFrames = 6;           // the held period is frozen 24 ms before the stretch ends

// Dating. An attack from the power of the voice over whole periods, a legato change from
// the power left when the held pitch is cancelled; both from the crossings of a low and a
// high share of the way from the level before to the level after, extrapolated back.
constexpr float kRiseLow = 0.12f, kRiseHigh = 0.5f;
// An attack: onset = low crossing + 0.38 (1 + slope) W - slope (high - low crossing) +
// offset, W the width of the mean. A sudden start, spread by the mean over W, crosses 12 %
// 0.38 W before it and 50 % at it: the formula gives it back (less the offset) whatever
// the slope; the slope fits the slower rise of a sung attack.
constexpr double kOnsetSlope = 1.2;
constexpr double kOnsetOffsetSeconds = -0.003;
constexpr float kDepartureLow = 0.15f, kDepartureHigh = 0.5f;
constexpr double kDepartureSlope = 0.5;
constexpr double kDepartureOffsetSeconds = -0.010; // the glide has moved some way before the rise shows
constexpr float kDepartureContrast = 4.0f;  // the level after must be 6 dB over the held one
constexpr double kLegatoLeadSeconds = 0.012; // without a clear rise: this long before the path crossed half the step
constexpr double kEndSlope = 0.35;
constexpr double kEndTailSeconds = 0.05;    // a fall slower than this is a reverberant tail

// --- Hits ----------------------------------------------------------------------------
// Coarse bands: the sharp flux (what rose within 10 ms).
constexpr int kBandCount = 6;
constexpr double kBandEdges[kBandCount + 1] = {30.0, 150.0, 400.0, 1000.0, 3000.0, 7000.0, 16000.0};
// Fine bands (at least three bins each): the onset function and the checks. A quiet hit
// under the tail of a louder one still stands out in a band the tail has left.
constexpr int kFineCount = 13;
constexpr double kFineEdges[kFineCount + 1] = {30.0,   170.0,  310.0,  500.0,  800.0,   1200.0,  1800.0,
                                               2600.0, 3600.0, 5000.0, 7000.0, 10000.0, 13000.0, 16000.0};
constexpr int kFluxSize = 1024;             // 21 ms at 48 kHz
constexpr int kFluxHop = 256;               // 5.3 ms
constexpr float kFloorUnderGate = 0.1f;     // spectra floored 20 dB under the gate's share of a bin
constexpr int kOnsetLagFrames = 3;          // a band's energy against the one 16 to 21 ms before ...
constexpr float kOnsetMargin = 5.0f;        // ... in units of its scatter, over the local median
constexpr float kStrongMargin = 16.0f;      // a rise this clear needs no suddenness check
constexpr int kRisingBands = 2;             // the sharp flux: mean rise of the two bands that rose most
constexpr float kSharpMarginDb = 2.5f;      // over its local median
constexpr int kSharpFramesBefore = 3;       // looked for up to this many frames before the onset peak
constexpr float kMaxGrowth = 0.25f;         // otherwise: what grows in the 4 to 8 ms after, as a share of the rise ...
constexpr float kClearMargin = 10.0f;       // ... or, for an onset this clear,
constexpr float kMaxGrowthClear = 0.4f;     // this share
constexpr double kEchoSeconds = 0.08;       // a room's distinct echoes come back within this ...
constexpr float kEchoUnderDb = 6.0f;        // ... this much or more under the hit, ...
constexpr double kEchoLikeness = 0.8;       // ... adding (nearly) nothing it did not have
constexpr double kMedianSeconds = 0.053;    // either side
constexpr double kPeakSeconds = 0.01;       // a peak is the largest value this far either side
constexpr int kShortSize = 128;             // the moment of the rise: 2.7 ms windows ...
constexpr double kShortStepsPerSecond = 3000.0; // ... every 0.33 ms ...
constexpr int kShortLag = 6;                // ... against the one 2 ms before
constexpr double kShortSearchBefore = 0.018; // from this long before the peak frame's middle ...
constexpr double kShortSearchAfter = 0.006;  // ... to this long after
constexpr float kClearRiseFactor = 2.5f;    // the largest rise over the median one; otherwise dated from the band
constexpr double kMinHitGapSeconds = 0.045;
constexpr double kEdgeSeconds = 0.001;      // a hit needs this much recording before it (10 ms after)
constexpr float kBandRiseDb = 3.0f;         // validation, each plus twice the band's scatter: rise ...
constexpr float kOverQuietDb = 6.0f;        // ... over the band's quiet floor around it ...
constexpr float kLaterRiseDb = 1.0f;        // ... and at most this much more 40 ms later
constexpr double kLaterSeconds = 0.04;
constexpr double kClassSeconds = 0.025;
constexpr float kKickShare = 0.35f;         // of the hit's energy below 250 Hz
constexpr float kHatShare = 0.5f;           // of the hit's energy above 5 kHz

inline float finiteOrZero(float v) noexcept { return std::isfinite(v) ? v : 0.0f; }

inline double powerOfDb(double db) noexcept { return std::pow(10.0, db / 10.0); }

float median(std::vector<float>& v)
{
    if (v.empty())
        return 0.0f;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    return v[mid];
}

float percentile(std::vector<float>& v, double q)
{
    if (v.empty())
        return 0.0f;
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// Mean square of samples [a, b), clamped to the recording.
double meanSquare(const float* x, size_t n, double a, double b)
{
    const size_t i0 = static_cast<size_t>(std::max(0.0, std::floor(a)));
    const size_t i1 = std::min(n, static_cast<size_t>(std::max(0.0, std::ceil(b))));
    if (i1 <= i0)
        return 0.0;
    double s = 0.0;
    for (size_t i = i0; i < i1; ++i) {
        const double v = finiteOrZero(x[i]);
        s += v * v;
    }
    return s / static_cast<double>(i1 - i0);
}

// Low-pass (windowed sinc, Blackman) and keep every factor-th sample.
std::vector<float> decimate(const float* x, size_t n, int factor)
{
    std::vector<float> out(n / static_cast<size_t>(factor));
    if (factor == 1) {
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = finiteOrZero(x[i]);
        return out;
    }
    const int half = 8 * factor;
    const double cutoff = 0.42 / factor; // cycles per input sample
    std::vector<float> taps(static_cast<size_t>(2 * half + 1));
    double sum = 0.0;
    for (int k = -half; k <= half; ++k) {
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * k) / (kPi * k);
        const double phase = static_cast<double>(k + half) / (2.0 * half);
        const double blackman = 0.42 - 0.5 * std::cos(2.0 * kPi * phase) + 0.08 * std::cos(4.0 * kPi * phase);
        taps[static_cast<size_t>(k + half)] = static_cast<float>(sinc * blackman);
        sum += sinc * blackman;
    }
    for (float& t : taps)
        t = static_cast<float>(t / sum);
    for (size_t j = 0; j < out.size(); ++j) {
        const long centre = static_cast<long>(j) * factor;
        float acc = 0.0f;
        if (centre - half >= 0 && centre + half < static_cast<long>(n)) {
            const float* p = x + centre - half;
            for (int k = 0; k <= 2 * half; ++k)
                acc += taps[static_cast<size_t>(k)] * finiteOrZero(p[k]);
        } else {
            for (int k = -half; k <= half; ++k) {
                const long i = centre + k;
                if (i >= 0 && i < static_cast<long>(n))
                    acc += taps[static_cast<size_t>(k + half)] * finiteOrZero(x[i]);
            }
        }
        out[j] = acc;
    }
    return out;
}

struct Candidate {
    float pitch;   // fractional MIDI
    float clarity; // NSDF value
    float lag;     // decimated samples
    float cost;    // emission cost
};

struct PitchFrame {
    int count = 0;
    Candidate candidates[kMaxCandidates];
    float power = 0.0f; // mean square of the input over the frame's central 8 ms
};

// Centred moving mean of x^2 over `width` samples, for t = a, a + step, ...  < b.
struct Envelope {
    double first = 0.0; // sample of values[0]
    double step = 1.0;
    std::vector<float> values;
    double timeOf(size_t i) const { return first + step * static_cast<double>(i); }
};

Envelope envelopeOver(const float* x, size_t n, double a, double b, double width, double step)
{
    Envelope e;
    e.first = a;
    e.step = step;
    if (b <= a)
        return e;
    const size_t lo = static_cast<size_t>(std::max(0.0, std::floor(a - width)));
    const size_t hi = std::min(n, static_cast<size_t>(std::max(0.0, std::ceil(b + width))) + 1);
    std::vector<double> prefix(hi - lo + 1, 0.0);
    for (size_t i = lo; i < hi; ++i) {
        const double v = finiteOrZero(x[i]);
        prefix[i - lo + 1] = prefix[i - lo] + v * v;
    }
    const size_t count = static_cast<size_t>((b - a) / step) + 1;
    e.values.resize(count);
    for (size_t k = 0; k < count; ++k) {
        const double t = a + step * static_cast<double>(k);
        double s0 = std::floor(t - 0.5 * width), s1 = s0 + std::max(1.0, std::round(width));
        s0 = std::min(std::max(s0, static_cast<double>(lo)), static_cast<double>(hi));
        s1 = std::min(std::max(s1, static_cast<double>(lo)), static_cast<double>(hi));
        const size_t i0 = static_cast<size_t>(s0) - lo, i1 = static_cast<size_t>(s1) - lo;
        e.values[k] = i1 > i0 ? static_cast<float>((prefix[i1] - prefix[i0]) / static_cast<double>(i1 - i0)) : 0.0f;
    }
    return e;
}

inline double hzOfPitch(double pitch) { return 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0); }

// Where the voice left a held pitch for the next one: the input with the held pitch
// cancelled (x[n] - x[n - period], the period following the path over the held frames
// and frozen from `freeze` on) has little power while the pitch holds and rises as soon
// as it moves. The rise is dated like an attack: its crossings of 15 % and 50 % of the
// way from the held level to the level after, extrapolated back. Returns a negative
// value when the rise is not clear.
double departureTime(const float* x, size_t n, double rate, const std::vector<float>& pitch, double hopSeconds,
                     long heldFirst, long freeze, double from, double to)
{
    const double freezeTime = static_cast<double>(freeze) * hopSeconds;
    auto periodAt = [&](double t) {
        long f = std::min(freeze, static_cast<long>(std::lround(t / hopSeconds)));
        f = std::max(f, heldFirst);
        float p = pitch[static_cast<size_t>(f)];
        for (long g = f; p < 0.0f && g <= freeze; ++g)
            p = pitch[static_cast<size_t>(g)];
        return p < 0.0f ? 0.0 : rate / hzOfPitch(p);
    };
    const double heldPeriod = periodAt(freezeTime);
    if (heldPeriod <= 0.0)
        return -1.0;
    const long a = std::max(0L, static_cast<long>(from * rate));
    const long b = std::min(static_cast<long>(n) - 1, static_cast<long>(to * rate));
    if (b - a < 16)
        return -1.0;
    std::vector<double> prefix(static_cast<size_t>(b - a + 2), 0.0);
    for (long i = a; i <= b; ++i) {
        const double period = periodAt(static_cast<double>(i) / rate);
        const double back = static_cast<double>(i) - period;
        double delayed = 0.0;
        if (back >= 0.0) {
            const long j = static_cast<long>(back);
            const double frac = back - static_cast<double>(j);
            delayed = (1.0 - frac) * finiteOrZero(x[j]) + frac * finiteOrZero(x[std::min<long>(j + 1, static_cast<long>(n) - 1)]);
        }
        const double r = finiteOrZero(x[i]) - delayed;
        prefix[static_cast<size_t>(i - a + 1)] = prefix[static_cast<size_t>(i - a)] + r * r;
    }
    const double width = std::min(heldPeriod * std::ceil(0.004 * rate / heldPeriod), 0.02 * rate);
    const long half = static_cast<long>(width / 2);
    const long step = std::max(1L, static_cast<long>(rate / 8000.0));
    std::vector<float> e;
    std::vector<double> times;
    for (long i = a + half; i + half <= b; i += step) {
        e.push_back(static_cast<float>((prefix[static_cast<size_t>(i + half - a)] - prefix[static_cast<size_t>(i - half - a)]) / (2 * half)));
        times.push_back(static_cast<double>(i) / rate);
    }
    if (e.size() < 8)
        return -1.0;
    std::vector<float> held, after;
    for (size_t k = 0; k < e.size(); ++k) {
        if (times[k] <= freezeTime)
            held.push_back(e[k]);
        if (times[k] >= to - 0.03)
            after.push_back(e[k]);
    }
    if (held.size() < 4 || after.empty())
        return -1.0;
    const float floor = median(held);
    const float high = median(after);
    if (high < kDepartureContrast * floor)
        return -1.0;
    const float lowMark = floor + kDepartureLow * (high - floor);
    const float highMark = floor + kDepartureHigh * (high - floor);
    // The first reach of the high mark after the held stretch, then back over the rise.
    size_t k = 0;
    while (k < e.size() && (times[k] <= freezeTime - 0.01 || e[k] < highMark))
        ++k;
    if (k >= e.size())
        return -1.0;
    size_t lowAt = k;
    while (lowAt > 0 && e[lowAt - 1] >= lowMark)
        --lowAt;
    return times[lowAt] - kDepartureSlope * (times[k] - times[lowAt]) + kDepartureOffsetSeconds;
}

} // namespace

TakeTranscriber::TakeTranscriber()
    : pitchFft_(kPitchFftSize), humFft_(16384), drumFft_(kFluxSize), shortFft_(kShortSize), classFft_(2048)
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

// -------------------------------------------------------------------------------------
// Notes
namespace {

// The pitch analysis of one recording: the decimated signal, the candidates and power of
// every frame, and the chosen path.
struct PitchTrack {
    double rate = 48000.0;         // of the recording
    double analysisRate = 12000.0; // of `low`
    int hop = 48;                  // decimated samples per frame
    double hopSeconds = 0.004;
    int minLag = 10, maxLag = 230;
    long frameCount = 0;
    double gatePower = 0.0;
    std::vector<float> low;
    std::vector<PitchFrame> frames;
    std::vector<float> pitch;   // the path: fractional MIDI, negative when unvoiced
    std::vector<float> clarity; // NSDF value of the path's candidate
    double timeOf(double frame) const { return frame * hopSeconds; }
};

struct Held {
    long first, last; // frames
    float pitch;      // median of the path over the stretch
};

struct Run {
    long first, last; // voiced frames, short gaps bridged
    std::vector<Held> held;
};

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
                    if (std::fabs(frame.candidates[c].pitch - h.pitch) > 0.7f)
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

// Centred power of the input over whole periods (at least 4 ms) around every step
// between two times, as shares of the way from `floor` to `held`; the crossings of
// kRiseLow and kRiseHigh on the way from `from` towards `towards`.
struct Crossings {
    bool found = false;
    double low = 0.0, high = 0.0; // seconds
};


// Mains hum: a line at 50 or 60 Hz, or a harmonic of it, that stands 10 dB over the
// spectrum around it in 70 % or more of the recording (spectra of 0.68 s blocks: a sung
// note never holds one frequency that long, vibrato spreads it). When there is one, its
// first eight harmonics are subtracted from `low` as sinusoids: the frequency from the
// line's phase advancing from block to block, the amplitude and phase of each harmonic
// from the median over seven neighbouring half-overlapped blocks (so a voice crossing a
// harmonic for a while does not move it), joined by overlap-add. A notch filter would
// ring on after every note that crossed it. Returns whether hum was removed.
bool removeHum(std::vector<float>& low, double analysisRate, RealFft& fft)
{
    const int block = fft.size() / 2;
    const long blocks = static_cast<long>(low.size()) / block;
    if (blocks < 3)
        return false;
    constexpr int kHarmonics = 8;
    std::vector<float> buffer(static_cast<size_t>(fft.size()));
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(fft.size() / 2 + 1));
    std::vector<float> power(spectrum.size());
    const double binHz = analysisRate / fft.size();
    int present[2][kHarmonics + 1] = {};
    std::vector<float> frequencies[2][kHarmonics + 1];
    double linePower[2] = {0.0, 0.0};
    const double bases[2] = {50.0, 60.0};
    std::vector<float> around;
    for (long b = 0; b < blocks; ++b) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (int i = 0; i < block; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * i / block);
            buffer[static_cast<size_t>(i)] = static_cast<float>(low[static_cast<size_t>(b * block + i)] * w);
        }
        fft.forward(buffer.data(), spectrum.data());
        for (size_t k = 0; k < spectrum.size(); ++k)
            power[k] = std::norm(spectrum[k]) + 1e-30f;
        for (int m = 0; m < 2; ++m) {
            for (int h = 1; h <= kHarmonics; ++h) {
                const double centre = bases[m] * h;
                const long lo = static_cast<long>((centre * 0.99 - 0.5) / binHz), hi = static_cast<long>((centre * 1.01 + 0.5) / binHz) + 1;
                long peak = lo;
                for (long k = lo; k <= hi; ++k)
                    if (power[static_cast<size_t>(k)] > power[static_cast<size_t>(peak)])
                        peak = k;
                around.clear();
                for (long k = static_cast<long>((centre - 10.0) / binHz); k <= static_cast<long>((centre + 10.0) / binHz); ++k)
                    if (k > 0 && std::fabs((static_cast<double>(k) - static_cast<double>(peak)) * binHz) > 2.5)
                        around.push_back(power[static_cast<size_t>(k)]);
                // A line is a strict local maximum inside the range (not the skirt of a line
                // next to it) standing 10 dB over the spectrum around it.
                if (peak <= lo || peak >= hi || around.empty() || power[static_cast<size_t>(peak)] <= power[static_cast<size_t>(peak - 1)]
                    || power[static_cast<size_t>(peak)] <= power[static_cast<size_t>(peak + 1)]
                    || power[static_cast<size_t>(peak)] < 10.0f * median(around))
                    continue;
                linePower[m] += power[static_cast<size_t>(peak)];
                const double a = std::log(power[static_cast<size_t>(peak - 1)]), c = std::log(power[static_cast<size_t>(peak)]),
                             d = std::log(power[static_cast<size_t>(peak + 1)]);
                const double denominator = a - 2.0 * c + d;
                const double delta = std::fabs(denominator) > 1e-12 ? std::clamp(0.5 * (a - d) / denominator, -0.5, 0.5) : 0.0;
                ++present[m][h];
                frequencies[m][h].push_back(static_cast<float>((static_cast<double>(peak) + delta) * binHz));
            }
        }
    }
    const int base = linePower[1] > linePower[0] ? 1 : 0;
    int strongest = 1;
    for (int h = 2; h <= kHarmonics; ++h)
        if (present[base][h] > present[base][strongest])
            strongest = h;
    if (present[base][strongest] < 0.7 * static_cast<double>(blocks))
        return false;

    // Complex amplitude of harmonic h in every half-overlapped Hann block: for a sinusoid
    // a cos(w n + p) it is (a / 2) exp(i p), with n counted from the recording's start.
    const long hop = block / 2;
    const long count = (static_cast<long>(low.size()) - block) / hop + 1;
    std::vector<float> hann(static_cast<size_t>(block));
    double hannSum = 0.0;
    for (int i = 0; i < block; ++i) {
        hann[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / block));
        hannSum += hann[static_cast<size_t>(i)];
    }
    auto amplitudes = [&](double omega) {
        std::vector<std::complex<double>> a(static_cast<size_t>(count));
        for (long b = 0; b < count; ++b) {
            std::complex<double> sum = 0.0;
            const long first = b * hop;
            const std::complex<double> step = std::polar(1.0, -omega);
            std::complex<double> phasor = std::polar(1.0, -omega * static_cast<double>(first));
            for (int i = 0; i < block; ++i) {
                sum += static_cast<double>(low[static_cast<size_t>(first + i)] * hann[static_cast<size_t>(i)]) * phasor;
                phasor *= step;
            }
            a[static_cast<size_t>(b)] = sum / hannSum;
        }
        return a;
    };
    // The frequency: the strongest harmonic's measured frequency, corrected by the median
    // advance of its phase from one block to the next.
    double fundamental = median(frequencies[base][strongest]) / strongest;
    {
        const double omega = 2.0 * kPi * fundamental * strongest / analysisRate;
        const std::vector<std::complex<double>> a = amplitudes(omega);
        std::vector<float> advances;
        for (size_t b = 1; b < a.size(); ++b)
            advances.push_back(static_cast<float>(std::arg(a[b] * std::conj(a[b - 1]))));
        const double correction = median(advances) / static_cast<double>(hop); // radians per sample
        fundamental += correction * analysisRate / (2.0 * kPi * strongest);
    }
    std::vector<float> hum(low.size(), 0.0f);
    std::vector<float> re, im;
    for (int h = 1; h <= kHarmonics; ++h) {
        const double omega = 2.0 * kPi * fundamental * h / analysisRate;
        if (omega >= kPi)
            break;
        const std::vector<std::complex<double>> a = amplitudes(omega);
        for (long b = 0; b < count; ++b) {
            re.clear();
            im.clear();
            for (long j = std::max(0L, b - 3); j <= std::min(count - 1, b + 3); ++j) {
                re.push_back(static_cast<float>(a[static_cast<size_t>(j)].real()));
                im.push_back(static_cast<float>(a[static_cast<size_t>(j)].imag()));
            }
            const std::complex<double> local(median(re), median(im));
            // Overlap-add with the Hann window (half-overlapped Hann windows sum to 1);
            // the first and last half blocks get the whole sinusoid.
            const long first = b * hop;
            const long last = b == count - 1 ? static_cast<long>(low.size()) - first : block; // the last block reaches the end
            for (long i = 0; i < last; ++i) {
                const long n = first + i;
                double w = i < block ? hann[static_cast<size_t>(i)] : 1.0;
                if ((b == 0 && i < hop) || (b == count - 1 && i >= hop))
                    w = 1.0;
                hum[static_cast<size_t>(n)] += static_cast<float>(w * 2.0 * std::real(local * std::polar(1.0, omega * static_cast<double>(n))));
            }
        }
    }
    for (size_t n = 0; n < low.size(); ++n)
        low[n] -= hum[n];
    return true;
}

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
    const size_t blockLength = std::max<size_t>(1, static_cast<size_t>(std::lround(t.analysisRate / 1000.0)));
    std::vector<float> blockPower((t.low.size() + blockLength - 1) / blockLength, 0.0f);
    for (size_t b = 0; b < blockPower.size(); ++b)
        blockPower[b] = static_cast<float>(meanSquare(t.low.data(), t.low.size(), static_cast<double>(b * blockLength),
                                                      static_cast<double>((b + 1) * blockLength)));
    auto powerAround = [&](double seconds, double halfWidth) {
        const long b0 = std::max(0L, static_cast<long>(std::floor((seconds - halfWidth) * 1000.0)));
        const long b1 = std::min(static_cast<long>(blockPower.size()), static_cast<long>(std::ceil((seconds + halfWidth) * 1000.0)));
        double s = 0.0;
        for (long b = b0; b < b1; ++b)
            s += blockPower[static_cast<size_t>(b)];
        return b1 > b0 ? static_cast<float>(s / static_cast<double>(b1 - b0)) : 0.0f;
    };

    // 1. Candidates of every frame above the gate, the path, the held stretches; then the
    // candidates after each held stretch with its pitch cancelled, and the path again.
    CandidateFinder finder(pitchFft_);
    t.frames.assign(static_cast<size_t>(t.frameCount), PitchFrame{});
    std::vector<float> window(kPitchWindow);
    for (long f = 0; f < t.frameCount; ++f) {
        PitchFrame& frame = t.frames[static_cast<size_t>(f)];
        frame.power = powerAround(t.timeOf(static_cast<double>(f)), 0.004);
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
    const std::vector<Run> runs = heldStretches(t);
    t.frames.clear();
    t.frames.shrink_to_fit();

    // The take's quiet floor: a low percentile of the 1 ms powers.
    std::vector<float> scratch(blockPower.begin(), blockPower.end());
    const float takeFloor = percentile(scratch, 0.1);

    const std::vector<float>& pitch = t.pitch;
    auto frameTime = [&](double f) { return t.timeOf(f); };
    double previousEnd = 0.0;
    for (size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        const std::vector<Held>& merged = run.held;
        if (merged.empty())
            continue;
        std::vector<TranscribedNote> notes(merged.size());
        for (size_t i = 0; i < merged.size(); ++i)
            notes[i].pitch = merged[i].pitch;

        // Legato changes: where the held pitch was left (cancellation), else where the path
        // crossed half the step.
        for (size_t i = 0; i + 1 < merged.size(); ++i) {
            const Held& a = merged[i];
            const Held& b = merged[i + 1];
            const float mid = 0.5f * (a.pitch + b.pitch);
            const float dir = b.pitch > a.pitch ? 1.0f : -1.0f;
            double crossing = frameTime(0.5 * static_cast<double>(a.last + b.first));
            long before = a.last;
            for (long k = a.last + 1; k <= b.first; ++k) {
                const float p = pitch[static_cast<size_t>(k)];
                if (p < 0.0f)
                    continue;
                if ((p - mid) * dir >= 0.0f) {
                    const float pb = pitch[static_cast<size_t>(before)];
                    const double share = std::clamp(static_cast<double>((mid - pb) / (p - pb)), 0.0, 1.0);
                    crossing = frameTime(static_cast<double>(before) + share * static_cast<double>(k - before));
                    break;
                }
                before = k;
            }
            double change = crossing - kLegatoLeadSeconds;
            const long freeze = std::max(a.first, a.last - kFreezeFrames);
            const double departed = departureTime(x, n, rate, pitch, t.hopSeconds, a.first, freeze,
                                                  std::max(frameTime(static_cast<double>(a.first)), frameTime(static_cast<double>(freeze)) - 0.1),
                                                  frameTime(static_cast<double>(b.first)) + 0.02);
            if (departed > 0.0)
                change = std::min(std::max(departed, frameTime(static_cast<double>(a.first))), frameTime(static_cast<double>(b.first)));
            notes[i].end = change;
            notes[i + 1].start = change;
        }

        const double firstVoiced = frameTime(static_cast<double>(run.first));
        const double lastVoiced = frameTime(static_cast<double>(run.last));
        // Onset of the run's first note.
        {
            const double period = rate / hzOfPitch(notes.front().pitch);
            const double width = std::min(period * std::ceil(0.004 * rate / period), 0.02 * rate);
            const double step = std::max(1.0, rate / 8000.0);
            const double a = std::max(previousEnd, firstVoiced - 0.2) * rate;
            const double b = std::min(firstVoiced + 0.1, frameTime(static_cast<double>(merged.front().last))) * rate;
            Envelope e = envelopeOver(x, n, a, b, width, step);
            double onset = firstVoiced - 0.02;
            if (!e.values.empty()) {
                std::vector<float> pre, held_;
                for (size_t k = 0; k < e.values.size(); ++k) {
                    const double tt = e.timeOf(k) / rate;
                    if (tt < firstVoiced - 0.04)
                        pre.push_back(e.values[k]);
                    if (tt >= firstVoiced + 0.01 && tt < firstVoiced + 0.07)
                        held_.push_back(e.values[k]);
                }
                const float floor = pre.size() >= 8 ? percentile(pre, 0.1) : *std::min_element(e.values.begin(), e.values.end());
                const float steady = held_.empty() ? 0.0f : median(held_);
                if (steady > 1.5f * floor + 1e-12f) {
                    size_t k = 0;
                    float top = -1.0f;
                    for (size_t j = 0; j < e.values.size(); ++j) {
                        const double tt = e.timeOf(j) / rate;
                        if (tt >= firstVoiced && tt <= firstVoiced + 0.03 && e.values[j] > top) {
                            top = e.values[j];
                            k = j;
                        }
                    }
                    auto share = [&](size_t j) { return (e.values[j] - floor) / (steady - floor); };
                    size_t high = k;
                    while (high > 0 && share(high - 1) >= kRiseHigh)
                        --high;
                    size_t lowAt = high;
                    while (lowAt > 0 && share(lowAt - 1) >= kRiseLow)
                        --lowAt;
                    const double tHigh = e.timeOf(high) / rate, tLow = e.timeOf(lowAt) / rate;
                    onset = tLow + 0.38 * (1.0 + kOnsetSlope) * width / rate - kOnsetSlope * (tHigh - tLow) + kOnsetOffsetSeconds;
                }
            }
            notes.front().start = std::max(onset, previousEnd);
        }
        // End of the run's last note.
        {
            const double period = rate / hzOfPitch(notes.back().pitch);
            const double width = std::min(period * std::ceil(0.004 * rate / period), 0.02 * rate);
            const double step = std::max(1.0, rate / 8000.0);
            const double nextVoiced = r + 1 < runs.size() ? frameTime(static_cast<double>(runs[r + 1].first)) : 1e9;
            const double limit = std::min(static_cast<double>(n) / rate, nextVoiced - 0.03);
            const double a = std::max(notes.back().start, lastVoiced - 0.1) * rate;
            const double b = std::max(a / rate, std::min(lastVoiced + 0.25, limit)) * rate;
            Envelope e = envelopeOver(x, n, a, b, width, step);
            double end = lastVoiced + 0.02;
            if (!e.values.empty()) {
                std::vector<float> post, held_;
                for (size_t k = 0; k < e.values.size(); ++k) {
                    const double tt = e.timeOf(k) / rate;
                    if (tt > lastVoiced + 0.05)
                        post.push_back(e.values[k]);
                    if (tt >= lastVoiced - 0.08 && tt < lastVoiced - 0.02 && tt >= notes.back().start)
                        held_.push_back(e.values[k]);
                }
                const float floor = post.size() >= 8 ? percentile(post, 0.1) : *std::min_element(e.values.begin(), e.values.end());
                const float steady = held_.empty() ? 0.0f : median(held_);
                if (steady > 1.5f * floor + 1e-12f) {
                    size_t k = 0;
                    float top = -1.0f;
                    for (size_t j = 0; j < e.values.size(); ++j) {
                        const double tt = e.timeOf(j) / rate;
                        if (tt >= lastVoiced - 0.05 && tt <= lastVoiced && e.values[j] > top) {
                            top = e.values[j];
                            k = j;
                        }
                    }
                    auto share = [&](size_t j) { return (e.values[j] - floor) / (steady - floor); };
                    size_t high = k;
                    while (high + 1 < e.values.size() && share(high + 1) >= kRiseHigh)
                        ++high;
                    size_t lowAt = high;
                    while (lowAt + 1 < e.values.size() && share(lowAt + 1) >= kRiseLow)
                        ++lowAt;
                    const double tHigh = e.timeOf(high) / rate, tLow = e.timeOf(lowAt) / rate;
                    end = tLow - tHigh > kEndTailSeconds ? tHigh + kEndSlope * kEndTailSeconds
                                                          : tLow + kEndSlope * (tLow - tHigh);
                }
            }
            notes.back().end = std::max(end, notes.back().start + 0.01);
        }

        // Keep what a singer sang.
        for (size_t i = 0; i < notes.size(); ++i) {
            TranscribedNote& note = notes[i];
            const Held& h = merged[i];
            std::vector<float> powers, pitches;
            float claritySum = 0.0f;
            for (long k = h.first; k <= h.last; ++k) {
                powers.push_back(powerAround(frameTime(static_cast<double>(k)), 0.004));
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
            note.level = static_cast<float>(std::sqrt(meanSquare(x, n, (note.start + 0.016) * rate, (note.start + 0.024) * rate)));
            out.notes.push_back(note);
        }
        if (!out.notes.empty())
            previousEnd = std::max(previousEnd, out.notes.back().end);
    }
}

// -------------------------------------------------------------------------------------
// Hits
namespace {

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
    // begins), in dB, divided by the band's scatter on steady noise; the largest band.
    // A hit rises in its bands however much of a louder hit's tail is left there, and the
    // lag lets the whole rise show, not the part that falls within one hop.
    auto scatterOf = [](int binsInBand) { return 5.6f / std::sqrt(static_cast<float>(std::max(binsInBand, 1))); };
    std::vector<float> detection(static_cast<size_t>(frameCount), 0.0f);
    std::vector<int> risingBand(static_cast<size_t>(frameCount), 0);
    for (long f = 0; f < frameCount; ++f) {
        float best = 0.0f;
        for (int b = 0; b < kFineCount; ++b) {
            const float floorEnergy = floorPower * static_cast<float>(fineBins[b]);
            const float now = fineBands[static_cast<size_t>(f * kFineCount + b)];
            // Before the recording: its first frame (what sounds there is no rise).
            float before = 0.0f;
            for (long j = f - kOnsetLagFrames - 1; j <= f - kOnsetLagFrames; ++j)
                before = std::max(before, fineBands[static_cast<size_t>(std::max(0L, j) * kFineCount + b)]);
            const float rise = 10.0f * std::log10((now + floorEnergy) / (before + floorEnergy));
            if (rise / scatterOf(fineBins[b]) > best) {
                best = rise / scatterOf(fineBins[b]);
                risingBand[static_cast<size_t>(f)] = b;
            }
        }
        detection[static_cast<size_t>(f)] = best;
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
    std::vector<float> clearness; // the onset function over its local median, at the peak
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
        const float localMedian = median(local);
        if (v < localMedian + kOnsetMargin)
            continue;
        float sharpBest = 0.0f;
        for (long j = std::max(0L, f - kSharpFramesBefore); j <= f; ++j)
            sharpBest = std::max(sharpBest, sharp[static_cast<size_t>(j)]);
        local.clear();
        for (long j = std::max(0L, f - medianFrames); j <= std::min(frameCount - 1, f + medianFrames); ++j)
            local.push_back(sharp[static_cast<size_t>(j)]);
        peaks.push_back(static_cast<double>(f * hop));
        clearness.push_back(v - localMedian);
        peakBand.push_back(risingBand[static_cast<size_t>(f)]);
        sure.push_back(sharpBest >= median(local) + kSharpMarginDb || v >= localMedian + kStrongMargin ? 1 : 0);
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
    const int classSize = classFft_.size();
    std::vector<float> segment(static_cast<size_t>(classSize));
    std::vector<std::complex<float>> hitSpectrum(static_cast<size_t>(classSize / 2 + 1)), beforeSpectrum(hitSpectrum.size());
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
        if (!sure[p]) {
            // Sudden: what the (smoothed) bins gain from just after the onset to 4, 6 and
            // 8 ms later stays under a share of the rise that dated it.
            smoothLevelsAt(onset + 1.0 * ms, atOnset);
            float growth = 0.0f;
            for (double laterMs = 4.0; laterMs <= 8.0; laterMs += 2.0) {
                smoothLevelsAt(onset + (1.0 + laterMs) * ms, afterOnset);
                float gain = 0.0f;
                for (int k = 1; k < shortBins; ++k)
                    gain += std::max(0.0f, afterOnset[static_cast<size_t>(k)] - atOnset[static_cast<size_t>(k)]);
                growth = std::max(growth, gain);
            }
            const float share = clearness[p] >= kClearMargin ? kMaxGrowthClear : kMaxGrowth;
            if (growth > share * std::max(bestRise, 1.0f))
                continue;
        }
        const double level8 = meanSquare(x, n, onset, onset + 8.0 * ms);
        if (level8 <= gatePower || onset - lastHit < kMinHitGapSeconds * rate)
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

        // The class from the spectrum of the first 25 ms, the 25 ms before taken off (the
        // tail of the hit before, a breath).
        auto spectrumAt = [&](double first, std::vector<std::complex<float>>& into) {
            const int length = static_cast<int>(kClassSeconds * rate);
            const int taper = static_cast<int>(0.002 * rate);
            std::fill(segment.begin(), segment.end(), 0.0f);
            for (int i = 0; i < length && i < classSize; ++i) {
                const long j = static_cast<long>(first) + i;
                float w = 1.0f;
                if (i < taper)
                    w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / taper));
                else if (i >= length - taper)
                    w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (length - 1 - i) / taper));
                segment[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(n) ? finiteOrZero(x[j]) * w : 0.0f;
            }
            classFft_.forward(segment.data(), into.data());
        };
        spectrumAt(onset - 1.0 * ms - kClassSeconds * rate, beforeSpectrum);
        spectrumAt(onset - 1.0 * ms, hitSpectrum);
        double lowEnergy = 0.0, highEnergy = 0.0, total = 0.0;
        for (int k = 1; k <= classSize / 2; ++k) {
            const double hz = k * rate / classSize;
            if (hz < 30.0 || hz > 16000.0)
                continue;
            const double p = std::max(0.0, static_cast<double>(std::norm(hitSpectrum[static_cast<size_t>(k)]))
                                               - static_cast<double>(std::norm(beforeSpectrum[static_cast<size_t>(k)])));
            total += p;
            if (hz < 250.0)
                lowEnergy += p;
            if (hz > 5000.0)
                highEnergy += p;
        }
        TranscribedHit hit;
        hit.time = onset / rate;
        hit.drumClass = 2;
        if (total > 0.0 && highEnergy / total > kHatShare)
            hit.drumClass = 3;
        else if (total > 0.0 && lowEnergy / total > kKickShare)
            hit.drumClass = 1;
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
