#include "dsp/transcriber/NoteDating.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace DISTRHO {
namespace transcriber {

namespace {

// An attack: onset = low crossing + 0.38 (1 + slope) W - slope (high - low crossing) +
// offset, W the width of the mean. A sudden start, spread by the mean over W, crosses 12 %
// 0.38 W before it and 50 % at it: the formula gives it back (less the offset) whatever
// the slope; the slope fits the slower rise of a sung attack. Slope and offset were
// retuned with that formula on onset_timing's sung takes, seeds 1-3 (attacks of 5 to 25 ms):
// a larger slope dates slow attacks earlier and noisy rises too early. The offset, -3 ms
// then, left attacks 2.4 to 2.8 ms late in the median (signed) there and 3 to 6 ms late on
// precise_families' tuning voices; -5 ms: onset_timing seeds 1-3 onset error median 2.7 /
// 2.8 / 2.9 -> 2.2 / 2.3 / 2.4 ms, p90 9.1 / 9.1 / 8.9 -> 8.7 / 8.6 / 8.4; precise_families
// --tuning, notes from silence 4.6 / 13.7 -> 3.0 / 13.5 ms. -6 ms did a little better there
// but dates a sudden start (a sine switched on) 5 ms early: -5 keeps it within 4.
constexpr float kRiseLow = 0.12f, kRiseHigh = 0.5f; // shares of the way from the floor to the held power
constexpr double kOnsetSlope = 1.2;
constexpr double kOnsetOffsetSeconds = -0.005;
// A legato change, from the power left when the held pitch is cancelled. Tuned on
// onset_timing's legato changes (20 to 40 ms glides), seeds 1-3: a larger slope or offset
// dates changes earlier; the contrast trades finding a change against a noisy date.
constexpr float kDepartureLow = 0.15f, kDepartureHigh = 0.5f;
constexpr double kDepartureSlope = 0.5;
constexpr double kDepartureOffsetSeconds = -0.010; // the glide has moved some way before the rise shows
constexpr float kDepartureContrast = 4.0f;  // the level after must be 6 dB over the held one
constexpr double kLegatoLeadSeconds = 0.012; // without a clear rise: this long before the path crossed half the step
// When no rise shows: the period frozen this many frames (200 ms) earlier, with at least
// kMinHeldFrames of the stretch before it. Tuned on precise_families' tuning voices (V1, V2,
// seeds 1001-1003; 37 to 100 frames tried): large room note F 87.4 -> 89.0, legato changes
// 94.8 -> 96.1, breath and small room 0.2 lower; an earlier second look lets vibrato
// drift from the frozen period and dates some changes too early.
constexpr long kLateFreezeFrames = 50;
constexpr long kMinHeldFrames = 5;
// An end. From the first version (onset_timing seeds 1-3, releases of 20 to 50 ms and a
// room of 0.6 s): a longer tail time lets a room's tail lengthen notes, a shorter one
// cuts slow releases.
constexpr double kEndSlope = 0.35;
constexpr double kEndTailSeconds = 0.05;    // a fall slower than this is a reverberant tail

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

double legatoChange(const float* x, size_t n, double rate, const PitchTrack& t, const Held& a, const Held& b)
{
    const std::vector<float>& pitch = t.pitch;
    auto frameTime = [&](double f) { return t.timeOf(f); };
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
    // The departure with the held period frozen at frame `freeze`, searched from 100 ms before it.
    auto departureFrozenAt = [&](long freeze) {
        return departureTime(x, n, rate, pitch, t.hopSeconds, a.first, freeze,
                             std::max(frameTime(static_cast<double>(a.first)), frameTime(static_cast<double>(freeze)) - 0.1),
                             frameTime(static_cast<double>(b.first)) + 0.02);
    };
    double departed = departureFrozenAt(std::max(a.first, a.last - kFreezeFrames));
    // In a room the old pitch's tail can hold the path past the change, so the period was
    // frozen after the voice had left it and no rise shows: look again with the period
    // frozen earlier in the held stretch.
    if (departed <= 0.0) {
        const long earlier = std::max(a.first, a.last - kFreezeFrames - kLateFreezeFrames);
        if (earlier > a.first + kMinHeldFrames)
            departed = departureFrozenAt(earlier);
    }
    if (departed > 0.0)
        change = std::min(std::max(departed, frameTime(static_cast<double>(a.first))), frameTime(static_cast<double>(b.first)));
    return change;
}

double attackOnset(const float* x, size_t n, double rate, float pitch, double firstVoiced, double previousEnd, double heldLast)
{
    const double period = rate / hzOfPitch(pitch);
    const double width = std::min(period * std::ceil(0.004 * rate / period), 0.02 * rate);
    const double step = std::max(1.0, rate / 8000.0);
    const double a = std::max(previousEnd, firstVoiced - 0.2) * rate;
    const double b = std::min(firstVoiced + 0.1, heldLast) * rate;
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
    return onset;
}

double runEnd(const float* x, size_t n, double rate, float pitch, double start, double lastVoiced, double nextVoiced)
{
    const double period = rate / hzOfPitch(pitch);
    const double width = std::min(period * std::ceil(0.004 * rate / period), 0.02 * rate);
    const double step = std::max(1.0, rate / 8000.0);
    const double limit = std::min(static_cast<double>(n) / rate, nextVoiced - 0.03);
    const double a = std::max(start, lastVoiced - 0.1) * rate;
    const double b = std::max(a / rate, std::min(lastVoiced + 0.25, limit)) * rate;
    Envelope e = envelopeOver(x, n, a, b, width, step);
    double end = lastVoiced + 0.02;
    if (!e.values.empty()) {
        std::vector<float> post, held_;
        for (size_t k = 0; k < e.values.size(); ++k) {
            const double tt = e.timeOf(k) / rate;
            if (tt > lastVoiced + 0.05)
                post.push_back(e.values[k]);
            if (tt >= lastVoiced - 0.08 && tt < lastVoiced - 0.02 && tt >= start)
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
    return end;
}

} // namespace transcriber
} // namespace DISTRHO
