#include "plugin/engine/LoopClock.hpp"

namespace DISTRHO {

namespace {
// Song positions this close to a loop start count as at it: hosts round their positions,
// and a take must never start a hair before its loop start (it would end at once).
constexpr double kAtLoopStart = 1e-9;
// A break of the loop phase counts as a jump only beyond the cycle's own length plus this
// (beats): hosts round the positions they report.
constexpr double kJumpSlack = 1e-7;
// Drifts up to this (beats) are the host's rounding. Ardour gives the song position in
// whole ticks of 1/1920 quarter, rounded (at 120 BPM up to 6 samples either way, from one
// cycle to the next); following each report would shake the loop by as much, and the
// report the clock locked on may itself be that far off. Within two ticks the clock moves
// a sixteenth of the way towards each report: the rounding averages out (with 1024-frame
// cycles the loop settles within a sample of the song in a second) without shaking it. A
// larger drift (a tempo ramp) is followed at once.
constexpr double kRoundingBand = 2.0 / 1920.0;
constexpr double kRoundingPull = 1.0 / 16.0;
// Below this (beats) a drift is the clock's own rounding: its count stands, so a steady
// tempo runs exactly as the own clock does.
constexpr double kDriftNegligible = 1e-9;
} // namespace

void LoopClock::reset(double sampleRate) noexcept
{
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    position_ = 0.0;
    beatsPerSample_ = 0.0;
    source_ = ClockSource::Own;
    tempoUse_ = HostTempoUse::NotAsked;
    seenCycle_ = false;
    song_ = 0.0;
    predictedSong_ = 0.0;
    tolerance_ = 0.0;
    lastLoopLength_ = 0.0;
    waiting_ = false;
    waitReported_ = false;
}

double LoopClock::phaseOf(double song, double length) noexcept
{
    if (!(length > 0.0))
        return 0.0;
    const double phase = song - std::floor(song / length) * length;
    if (!(phase >= 0.0) || length - phase <= kAtLoopStart)
        return 0.0;
    return phase;
}

ClockCycle LoopClock::beginCycle(const HostTransport* host, bool follow, double ownTempo, double loopLength,
                                 uint32_t frames) noexcept
{
    ClockCycle c;
    if (follow) {
        if (host != nullptr && host->tempoValid && std::isfinite(host->quartersPerMinute))
            c.tempoUse = host->quartersPerMinute >= kHostTempoMin && host->quartersPerMinute <= kHostTempoMax
                             ? HostTempoUse::Followed
                             : HostTempoUse::OutOfRange;
        else
            c.tempoUse = HostTempoUse::Missing;
    }
    if (c.tempoUse == HostTempoUse::Followed)
        c.source = host->playing && host->positionValid && std::isfinite(host->songQuarters) ? ClockSource::Host
                                                                                              : ClockSource::HostTempo;
    c.tempo = c.source == ClockSource::Own ? ownTempo : host->quartersPerMinute;
    c.previousSource = seenCycle_ ? source_ : c.source;
    c.sourceChanged = seenCycle_ && c.source != source_;
    c.tempoUseChanged = seenCycle_ && c.tempoUse != tempoUse_;
    const bool wasHost = seenCycle_ && source_ == ClockSource::Host;
    source_ = c.source;
    tempoUse_ = c.tempoUse;
    // The same expression the plug-in has always used for its own tempo.
    beatsPerSample_ = c.tempo / (sampleRate_ * 60.0);

    if (c.source == ClockSource::Host) {
        const double song = host->songQuarters;
        const bool lengthChanged = loopLength != lastLoopLength_;
        if (wasHost) {
            // Compared modulo the loop, so that a host cycle of whole loops is no jump; a new
            // loop length has no common phase with the old one, so then the song itself.
            double off = song - predictedSong_;
            if (!lengthChanged && loopLength > 0.0)
                off = std::remainder(off, loopLength);
            c.jumped = !(std::fabs(off) <= tolerance_);
        }
        const double target = phaseOf(song, loopLength);
        if (!wasHost || c.jumped || lengthChanged) {
            position_ = target;
            c.repositioned = true;
        } else if (loopLength > 0.0 && std::fabs(std::remainder(target - position_, loopLength)) > kDriftNegligible) {
            // A drift of less than one cycle (the host's rounding, a tempo ramp within the last
            // cycle): the position follows the song, forwards over the loop end or back to its
            // start, never back over pattern events already played.
            const double drift = std::remainder(target - position_, loopLength);
            const double next = position_ + (std::fabs(drift) > kRoundingBand ? drift : drift * kRoundingPull);
            if (next >= loopLength) {
                position_ = std::fmax(next - loopLength, 0.0);
                c.wrapped = true;
            } else {
                position_ = std::fmax(next, 0.0);
            }
        }
        // A waiting take and a jump back: had the span from the new song position to where the
        // song was held a loop start, the take would have started there (or will, when it was
        // armed after it). Otherwise the host's cycle never reaches one.
        if (c.jumped && waiting_ && !waitReported_ && song < predictedSong_ && waitLength_ > 0.0) {
            const double firstStart = std::ceil(song / waitLength_ - kAtLoopStart) * waitLength_;
            if (!(firstStart < predictedSong_)) {
                c.waitHasNoLoopStart = true;
                waitReported_ = true;
            }
        }
        song_ = song;
        predictedSong_ = song + static_cast<double>(frames) * beatsPerSample_;
        tolerance_ = static_cast<double>(frames) * beatsPerSample_ + kJumpSlack;
    }
    lastLoopLength_ = loopLength;
    seenCycle_ = true;
    return c;
}

double LoopClock::songPhaseAt(uint32_t sample, double length) const noexcept
{
    return phaseOf(song_ + static_cast<double>(sample) * beatsPerSample_, length);
}

bool LoopClock::justPastLoopStart(double length) const noexcept
{
    if (source_ != ClockSource::Host || !(beatsPerSample_ > 0.0))
        return false;
    return phaseOf(song_, length) <= kTakeStartGraceSeconds * sampleRate_ * beatsPerSample_;
}

uint32_t LoopClock::nextLoopStartSample(double length, uint32_t frames) const noexcept
{
    if (source_ != ClockSource::Host || !(length > 0.0) || !(beatsPerSample_ > 0.0))
        return frames;
    const double phase = phaseOf(song_, length);
    // Less than a sample past the loop start: it fell between the previous cycle's last
    // sample and this one's first (where rounding put it), so the take begins now.
    if (phase < beatsPerSample_)
        return 0;
    // The first sample i with song + i * beatsPerSample at or past the loop start.
    const double ahead = (length - phase) / beatsPerSample_;
    const double sample = std::ceil(ahead - kAtLoopStart / beatsPerSample_);
    return sample < static_cast<double>(frames) ? static_cast<uint32_t>(std::fmax(sample, 0.0)) : frames;
}

} // namespace DISTRHO
