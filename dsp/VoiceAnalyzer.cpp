#include "dsp/VoiceAnalyzer.hpp"

#include "dsp/DotProduct.hpp"

#include <cmath>

namespace DISTRHO {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kLowCutoff = 250.0;
constexpr double kHighSplitCutoff = 3000.0;
constexpr double kAntiAliasCutoff = 4500.0;

constexpr int kHitCooldownFrames = 9;      // two hits are at least 72 ms apart
constexpr float kRearmShare = 0.4f;        // about 4 dB below the gate re-arms the hit detector
constexpr float kJumpOverEnvelope = 3.5f;  // an un-armed hit needs this jump over the envelope
constexpr float kEnvelopeRise = 0.65f;
constexpr float kEnvelopeFall = 0.06f;

constexpr float kMinimumClarity = 0.8f;    // below this the frame has no clear periodicity
constexpr float kPeakShare = 0.95f;        // first local peak this close to the best one wins

inline double onePoleCoefficient(double cutoff, double rate) noexcept
{
    return 1.0 - std::exp(-kTwoPi * cutoff / rate);
}

} // namespace

VoiceAnalyzer::VoiceAnalyzer() noexcept = default;

void VoiceAnalyzer::reset(double newSampleRate) noexcept
{
    if (std::isfinite(newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;
    lowCoefficient = onePoleCoefficient(kLowCutoff, sampleRate);
    highSplitCoefficient = onePoleCoefficient(kHighSplitCutoff, sampleRate);
    antiAliasCoefficient = onePoleCoefficient(kAntiAliasCutoff, sampleRate);

    ring.fill(0.0f);
    writeIndex = 0;
    filled = 0;
    hopCounter = 0;
    decimationPhase = 0.0;
    upsampling = sampleRate < kAnalysisRate;
    previousAntiAlias = 0.0;
    lowState = 0.0;
    highSplitState = 0.0;
    antiAliasState = 0.0;
    powerEnvelope = 0.0f;
    cooldown = 0;
    armed = true;
}

bool VoiceAnalyzer::process(float x, float gateDb, AnalysisFrame& frame) noexcept
{
    if (!std::isfinite(x))
        x = 0.0f;

    const double input = x;
    highSplitState += (input - highSplitState) * highSplitCoefficient;
    antiAliasState += (input - antiAliasState) * antiAliasCoefficient;
    lowState += (input - lowState) * lowCoefficient;
    // In digital silence the states decay toward 0 for ever and would end up computing on
    // subnormal numbers; once far below anything the float stages can show they are 0.
    highSplitState = std::fabs(highSplitState) < kNegligibleState ? 0.0 : highSplitState;
    antiAliasState = std::fabs(antiAliasState) < kNegligibleState ? 0.0 : antiAliasState;
    lowState = std::fabs(lowState) < kNegligibleState ? 0.0 : lowState;

    const float high = static_cast<float>(input - highSplitState);
    const float low = static_cast<float>(lowState);
    frameEnergy += x * x;
    const int eighth = hopCounter / (kHopSize / AnalysisFrame::kEighths);
    eighthEnergy[eighth] += x * x;
    ++eighthSamples[eighth];
    highEnergy += high * high;
    lowEnergy += low * low;

    if (upsampling)
        return keepInterpolated(gateDb, frame);

    // The decimator keeps the current filtered sample whenever the phase passes 1; at
    // 48 kHz that is every fourth sample, at 44.1 kHz every third or fourth.
    decimationPhase += kAnalysisRate / sampleRate;
    if (decimationPhase < 1.0)
        return false;
    decimationPhase -= 1.0;

    ring[writeIndex] = static_cast<float>(antiAliasState);
    writeIndex = writeIndex + 1 == kWindowSize ? 0 : writeIndex + 1;
    if (filled < kWindowSize)
        ++filled;

    if (hopCounter++ < kHopSize - 1)
        return false;
    hopCounter = 0;
    completeFrame(gateDb, frame);
    return true;
}

bool VoiceAnalyzer::keepInterpolated(float gateDb, AnalysisFrame& frame) noexcept
{
    // Below 12 kHz an input sample spans 12000 / rate analysis samples (1.5 at 8 kHz): the
    // phase counts the analysis instants reached by the end of this sample, and each one
    // gets the filtered signal interpolated linearly between the previous and the current
    // sample. After subtracting 1 the phase is how many analysis samples the instant lies
    // before the current sample, less than one input sample back. Exactly 12000 analysis
    // samples a second, oldest first.
    //
    // The phase is held to one frame's worth (96): a call then makes at most 96 analysis
    // samples, so it completes at most one frame (the hop counter starts at 95 or less) and
    // its work is bounded. That bites only under 125 Hz, a rate no host runs at, where a
    // sample would span more than a frame; frames then come fewer than 125 a second.
    const double step = kAnalysisRate / sampleRate;
    const double previous = previousAntiAlias;
    previousAntiAlias = antiAliasState;
    decimationPhase = std::fmin(decimationPhase + step, static_cast<double>(kHopSize));
    bool completed = false;
    while (decimationPhase >= 1.0) {
        decimationPhase -= 1.0;
        const double back = decimationPhase / step; // input samples before the current one, in [0, 1)
        ring[writeIndex] = static_cast<float>(antiAliasState + back * (previous - antiAliasState));
        writeIndex = writeIndex + 1 == kWindowSize ? 0 : writeIndex + 1;
        if (filled < kWindowSize)
            ++filled;
        if (hopCounter++ < kHopSize - 1)
            continue;
        hopCounter = 0;
        completeFrame(gateDb, frame);
        completed = true;
    }
    return completed;
}

void VoiceAnalyzer::completeFrame(float gateDb, AnalysisFrame& frame) noexcept
{
    frame = AnalysisFrame{};

    const double samplesPerFrame = sampleRate * kHopSize / kAnalysisRate;
    const double gatePower = std::pow(10.0, gateDb / 10.0);

    frame.level = static_cast<float>(std::sqrt(frameEnergy / std::fmax(samplesPerFrame, 1.0)));
    frame.lowRatio = lowEnergy / std::fmax(frameEnergy, 1e-12f);
    frame.highRatio = highEnergy / std::fmax(frameEnergy, 1e-12f);
    frameEnergy = 0.0f;
    lowEnergy = 0.0f;
    highEnergy = 0.0f;
    for (int e = 0; e < AnalysisFrame::kEighths; ++e) {
        frame.eighthPower[e] = eighthEnergy[e] / static_cast<float>(eighthSamples[e] > 0 ? eighthSamples[e] : 1);
        eighthEnergy[e] = 0.0f;
        eighthSamples[e] = 0;
    }

    if (cooldown > 0)
        --cooldown;

    // Onset: above the gate, out of cooldown, and either re-armed by a dip well below the
    // gate since the last hit or a jump well over the smoothed power (envelope from before
    // this frame).
    const float power = frame.level * frame.level;
    if (power < kRearmShare * gatePower)
        armed = true;
    frame.hit = power > gatePower && cooldown == 0 && (armed || power > kJumpOverEnvelope * powerEnvelope);
    powerEnvelope += (power - powerEnvelope) * (power > powerEnvelope ? kEnvelopeRise : kEnvelopeFall);
    if (frame.hit) {
        cooldown = kHitCooldownFrames;
        armed = false;
    }

    if (power < gatePower || filled < kWindowSize || !pitchSearch)
        return;
    searchPitch(frame);
}

void VoiceAnalyzer::searchPitch(AnalysisFrame& frame) noexcept
{
    // Unroll the ring oldest first and remove its mean.
    double sum = 0.0;
    for (int i = 0; i < kWindowSize; ++i) {
        const int source = writeIndex + i < kWindowSize ? writeIndex + i : writeIndex + i - kWindowSize;
        window[i] = ring[source];
        sum += window[i];
    }
    const float mean = static_cast<float>(sum / kWindowSize);
    for (float& w : window)
        w -= mean;

    computeNsdf();

    // Largest value, first lag reaching it (only a strictly greater value replaces it).
    float largest = 0.0f;
    int largestLag = kMinLag;
    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        if (nsdf[lag] > largest) {
            largest = nsdf[lag];
            largestLag = lag;
        }
    }
    if (largest < kMinimumClarity)
        return;

    // First local peak close to the largest value: prefers the fundamental over its
    // multiples, whose peaks are barely lower.
    int lag = 0;
    for (int t = kMinLag + 1; t <= kMaxLag - 1; ++t) {
        if (nsdf[t] >= kPeakShare * largest && nsdf[t] > nsdf[t - 1] && nsdf[t] >= nsdf[t + 1]) {
            lag = t;
            break;
        }
    }
    if (lag == 0) {
        // No peak inside the range and the best value at an end of it: the NSDF is still
        // rising past the longest lag or falling from the shortest, which is what a period
        // longer than the longest searchable lag looks like (mains hum, rumble, a voice
        // below about 55 Hz). Lag 12 would report such a signal as 1000 Hz and lag 218 as
        // 55 Hz, neither of which is its pitch, so the frame carries none.
        if (largestLag == kMinLag || largestLag == kMaxLag)
            return;
        lag = largestLag;
    }

    double delta = 0.0;
    if (lag >= kMinLag + 1 && lag <= kMaxLag - 1) {
        const double a = nsdf[lag - 1];
        const double b = nsdf[lag];
        const double c = nsdf[lag + 1];
        const double d = a - 2.0 * b + c;
        if (std::fabs(d) > 1e-12)
            delta = 0.5 * (a - c) / d;
        delta = std::fmin(0.5, std::fmax(-0.5, delta));
    }

    frame.frequency = static_cast<float>(kAnalysisRate / (lag + delta));
    frame.clarity = nsdf[lag];
}

const VoiceAnalyzer::NsdfTable& VoiceAnalyzer::nsdfOfWindow(const Window& source) noexcept
{
    window = source;
    computeNsdf();
    return nsdf;
}

void VoiceAnalyzer::computeNsdf() noexcept
{
    // NSDF[lag] = 2 r / m with r = sum w[i] w[i+lag] and m = sum w[i]^2 + sum w[i+lag]^2
    // over i = 0 .. 767-lag, all in double. The window is widened once (exactly), m comes
    // from running sums of squares instead of two fresh sums per lag, and r from a
    // multi-accumulator dot product: the cost is one product per term instead of three,
    // and the values agree with the term-by-term sums to double rounding.
    squareSums[0] = 0.0;
    for (int i = 0; i < kWindowSize; ++i) {
        windowWide[i] = window[i];
        squareSums[i + 1] = squareSums[i] + windowWide[i] * windowWide[i];
    }
    const double total = squareSums[kWindowSize];

    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        const int terms = kWindowSize - lag;
        const double r = dotProduct(windowWide.data(), windowWide.data() + lag, terms);
        const double m = squareSums[terms] + (total - squareSums[lag]);
        nsdf[lag] = static_cast<float>(2.0 * r / std::fmax(m, 1e-20));
    }
}

} // namespace DISTRHO
