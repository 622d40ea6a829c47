#include "dsp/NoteTimer.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {

namespace {
constexpr int kVoicingGapFrames = 24;    // unvoiced frames a glide may leave between two notes (192 ms)
constexpr double kLongestCrossingSeconds = 0.016; // a crossing lies at most this far after the last frame before it
constexpr double kUnvoicedEndSeconds = 0.024; // see endOfVoice
constexpr float kGlideDip = 0.125f;      // 9 dB under the new note: no glide but a breath
constexpr int kRiseLookbackFrames = 12;  // 96 ms: the window (64 ms) plus an attack's slow start
constexpr int kFloorFrames = 12;         // quietest frame of the 96 ms before a note sets the floor
constexpr float kOverFloor = 4.0f;       // 6 dB over that floor counts as the voice
// A legato departure shows in the first frame whose window holds enough of the glide;
// the previous frame's end is this far, on average, after the glide began.
constexpr double kDepartureLagSeconds = 0.006;
constexpr double kDeparturePeriods = 1.4;
constexpr double kWindowSeconds = VoiceAnalyzer::kWindowSize / VoiceAnalyzer::kAnalysisRate;
constexpr float kDepartureSemitones = 0.75f; // the pitch has left once it moved this far (or half the step)
} // namespace

void NoteTimer::reset(double newSampleRate) noexcept
{
    if (std::isfinite(newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;
    samplesPerFrame = sampleRate * VoiceAnalyzer::kHopSize / VoiceAnalyzer::kAnalysisRate;
    newest = -1;
    count = 0;
    lastBasis_ = Basis::Fallback;
}

void NoteTimer::addFrame(const AnalysisFrame& frame, uint64_t endSample, float gateDb, float pitch) noexcept
{
    newest = newest + 1 == kHistoryFrames ? 0 : newest + 1;
    if (count < kHistoryFrames)
        ++count;
    Trace& t = traces[static_cast<size_t>(newest)];
    t.end = endSample;
    t.power = frame.level * frame.level;
    t.gatePower = std::pow(10.0f, gateDb / 10.0f);
    t.pitch = pitch;
    for (int e = 0; e < kEighths; ++e)
        t.eighths[static_cast<size_t>(e)] = frame.eighthPower[e];
}

uint64_t NoteTimer::newestSample() const noexcept { return count > 0 ? traces[static_cast<size_t>(newest)].end : 0; }

const NoteTimer::Trace& NoteTimer::at(int i) const noexcept
{
    int slot = newest - (count - 1 - i);
    if (slot < 0)
        slot += kHistoryFrames;
    return traces[static_cast<size_t>(slot)];
}

uint64_t NoteTimer::frameStart(int frame) const noexcept
{
    const uint64_t end = at(frame).end;
    const uint64_t span = static_cast<uint64_t>(samplesPerFrame + 0.5);
    return end > span ? end - span : 0;
}

uint64_t NoteTimer::eighthStart(int frame, int eighth) const noexcept
{
    return frameStart(frame) + static_cast<uint64_t>(samplesPerFrame * eighth / kEighths + 0.5);
}

uint64_t NoteTimer::onsetOfTrigger(int runFrames, float previousPitch, float newPitch, uint64_t notBefore) noexcept
{
    if (count == 0) {
        lastBasis_ = Basis::Fallback;
        return notBefore;
    }
    const int last = count - 1;
    const uint64_t trigger = at(last).end;
    const uint64_t fallbackSpan = static_cast<uint64_t>(kFallbackSeconds * sampleRate);
    const uint64_t oldest = frameStart(0);
    auto bounded = [&](uint64_t s) {
        s = std::max(s, std::max(notBefore, oldest));
        return std::min(s, trigger);
    };

    // Legato: scanning back from the trigger over frames past the departure threshold
    // (and unvoiced frames a glide may leave, up to 128 ms of them) to the
    // latest frame still on the previous note's side of it. The pitch crossed the
    // threshold between those two frames; the glide began a little earlier.
    int first = std::max(0, last - std::max(runFrames, 1) + 1);
    if (previousPitch >= 0.0f && newPitch >= 0.0f && std::fabs(newPitch - previousPitch) >= 0.5f) {
        const float direction = newPitch > previousPitch ? 1.0f : -1.0f;
        const float threshold = previousPitch + direction * std::min(0.5f * std::fabs(newPitch - previousPitch), kDepartureSemitones);
        int past = first, gap = 0;
        for (int f = first - 1; f >= 0 && at(f).end > notBefore; --f) {
            const Trace& t = at(f);
            if (t.pitch < 0.0f) {
                // A glide keeps the level up; a dip well under the new note's level, or
                // under the gate, is a breath before a new attack.
                if (t.power < t.gatePower || t.power < kGlideDip * at(first).power || ++gap > kVoicingGapFrames)
                    break;
                continue;
            }
            gap = 0;
            if ((t.pitch - threshold) * direction > 0.0f) {
                past = f;
                continue;
            }
            // t is on the previous side, `past` the earliest frame beyond: interpolate.
            const Trace& p = at(past);
            const double share = std::clamp(static_cast<double>((threshold - t.pitch) / (p.pitch - t.pitch)), 0.0, 1.0);
            // Across a long unvoiced stretch the pitch left soon after its last frame.
            const double crossing = std::min(static_cast<double>(t.end) + share * static_cast<double>(p.end - t.end),
                                             static_cast<double>(t.end) + kLongestCrossingSeconds * sampleRate);
            // The frame's pitch follows its 64 ms window: the threshold shows once that
            // share of the window holds the new pitch, about half a glide after it began.
            const double share64 = static_cast<double>(std::fabs(threshold - previousPitch) / std::fabs(newPitch - previousPitch));
            // Lower voices need more of the window for the same change: about 1.4 periods
            // of the mean pitch more.
            const double meanPitch = 0.5 * (static_cast<double>(previousPitch) + static_cast<double>(newPitch));
            const double period = 1.0 / (440.0 * std::pow(2.0, (meanPitch - 69.0) / 12.0));
            const double lag = (kWindowSeconds * share64 + kDepartureLagSeconds + kDeparturePeriods * period) * sampleRate;
            lastBasis_ = Basis::PitchDeparture;
            return bounded(static_cast<uint64_t>(std::max(crossing - lag, 0.0)));
        }
    }

    // Otherwise the note's voiced stretch: the stable run and the voiced frames of any
    // pitch right before it (an attack's first unsteady frames).
    while (first > 0 && at(first - 1).pitch >= 0.0f && at(first - 1).end > notBefore)
        --first;

    // From silence or unvoiced input: where the level rose through the gate, or through
    // 6 dB over the quietest frame before the note. Scanning back from the end of the
    // first voiced frame, dips shorter than about one period of the new pitch are part of
    // the voice; a longer stretch at or under the threshold is what came before it.
    float floor = -1.0f;
    for (int f = first - 1; f >= 0 && f >= first - kFloorFrames; --f)
        floor = floor < 0.0f ? at(f).power : std::min(floor, at(f).power);
    const float threshold = std::max(at(first).gatePower, floor < 0.0f ? 0.0f : kOverFloor * floor);
    const float pitch = at(first).pitch >= 0.0f ? at(first).pitch : 60.0f;
    const double periodMs = 1000.0 / (440.0 * std::pow(2.0, (pitch - 69.0) / 12.0));
    const int gapLimit = std::min(16, std::max(2, static_cast<int>(std::ceil(periodMs))));

    int earliestFrame = -1, earliestEighth = 0, quiet = 0;
    bool found = false;
    for (int f = first; f >= 0 && f > first - kRiseLookbackFrames && !found; --f) {
        for (int e = kEighths - 1; e >= 0; --e) {
            if (at(f).eighths[static_cast<size_t>(e)] > threshold) {
                earliestFrame = f;
                earliestEighth = e;
                quiet = 0;
            } else if (earliestFrame >= 0 && ++quiet >= gapLimit) {
                found = true;
                break;
            }
        }
        if (!found && f == 0)
            found = true; // nothing older was analysed: the rise is bounded by the oldest frame
    }
    if (found && earliestFrame >= 0) {
        lastBasis_ = Basis::LevelRise;
        return bounded(eighthStart(earliestFrame, earliestEighth));
    }
    lastBasis_ = Basis::Fallback;
    return bounded(trigger > fallbackSpan ? trigger - fallbackSpan : 0);
}

uint64_t NoteTimer::endOfVoice(uint64_t notBefore) const noexcept
{
    if (count == 0)
        return notBefore;
    const int last = count - 1;
    int voiced = last;
    while (voiced >= 0 && at(voiced).pitch < 0.0f)
        --voiced;
    if (voiced < 0 || at(voiced).end <= notBefore)
        return std::max(notBefore, voiced < 0 ? frameStart(0) : at(voiced).end);

    // The quietest frame after the voice sets the floor, as for a rise.
    float floor = -1.0f;
    for (int f = voiced + 1; f <= last; ++f)
        floor = floor < 0.0f ? at(f).power : std::min(floor, at(f).power);
    const float threshold = std::max(at(voiced).gatePower, floor < 0.0f ? 0.0f : kOverFloor * floor);

    // No fall at all: the voice went on unvoiced (a glide's middle, a long consonant); the
    // pitch left the note about as long before the last voiced frame's end as a legato
    // departure shows late.
    const uint64_t lag = static_cast<uint64_t>(kUnvoicedEndSeconds * sampleRate);
    uint64_t end = at(voiced).end > lag ? at(voiced).end - lag : 0;
    bool found = false;
    for (int f = last; f >= voiced && !found; --f)
        for (int e = kEighths - 1; e >= 0; --e)
            if (at(f).eighths[static_cast<size_t>(e)] > threshold) {
                end = e + 1 < kEighths ? eighthStart(f, e + 1) : at(f).end;
                found = true;
                break;
            }
    end = std::min(end, at(voiced).end);
    return std::max(end, notBefore);
}

} // namespace DISTRHO
