#include "plugin/engine/MidiNoteOutput.hpp"

namespace DISTRHO {

namespace {
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;

uint8_t clampNote(int note) noexcept
{
    return static_cast<uint8_t>(note < 0 ? 0 : (note > 127 ? 127 : note));
}

// The voices holding a note go on sounding, but the host is told the note ended: they
// become voices it was not told of.
void forget(uint8_t& holds, uint8_t& unsent) noexcept
{
    const int sum = holds + unsent;
    unsent = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    holds = 0;
}
} // namespace

MidiNoteOutput::MidiNoteOutput() noexcept
{
    for (int i = 0; i < 2; ++i) {
        listeners_[i].owner = this;
        listeners_[i].source = static_cast<Source>(i);
    }
}

void MidiNoteOutput::setSampleRate(double sampleRate) noexcept
{
    if (sampleRate > 0.0 && sampleRate < 1.0e7)
        maxNoteOnWait_ = static_cast<uint64_t>(kMaxNoteOnWaitSeconds * sampleRate);
}

void MidiNoteOutput::beginCycle() noexcept
{
    withdrawNoteOns(false);
    for (int i = 0; i < count_; ++i)
        queue_[i].frame = 0;
    frame_ = 0;
}

void MidiNoteOutput::withdrawWaitingNoteOns() noexcept
{
    withdrawNoteOns(true);
}

void MidiNoteOutput::withdrawNoteOns(bool all) noexcept
{
    int kept = 0;
    for (int i = 0; i < count_; ++i) {
        Event& e = queue_[i];
        if (e.status == 0) // withdrawn with its note-on
            continue;
        if ((e.status & 0xF0) == kNoteOn && (all || cycleStart_ - e.at > maxNoteOnWait_)) {
            const uint8_t channel = e.status & 0x0F;
            // Its note-off, if queued, goes with it; if not, none is owed.
            bool paired = false;
            for (int j = i + 1; j < count_ && !paired; ++j) {
                Event& later = queue_[j];
                if (later.status == 0 || (later.status & 0x0F) != channel || later.data1 != e.data1)
                    continue;
                if ((later.status & 0xF0) == kNoteOff)
                    later.status = 0;
                paired = true;
            }
            if (!paired)
                hostOn_[channel][e.data1] = 0;
            continue;
        }
        queue_[kept++] = e;
    }
    count_ = kept;
}

void MidiNoteOutput::queueOn(uint8_t channel, uint8_t note, uint8_t velocity) noexcept
{
    // A note whose note-off is owed stays off until that note-off has gone out.
    if (owedOff_[channel][note] != 0 || count_ == kQueueCapacity)
        return;
    queue_[count_++] = Event{cycleStart_ + frame_, frame_, static_cast<uint8_t>(kNoteOn | channel), note, velocity};
    hostOn_[channel][note] = 1;
}

void MidiNoteOutput::queueOff(uint8_t channel, uint8_t note) noexcept
{
    hostOn_[channel][note] = 0;
    if (count_ < kQueueCapacity) {
        queue_[count_++] = Event{cycleStart_ + frame_, frame_, static_cast<uint8_t>(kNoteOff | channel), note, 0};
    } else if (owedOff_[channel][note] == 0) {
        owedOff_[channel][note] = 1;
        ++owedCount_;
    }
}

void MidiNoteOutput::started(Source source, int part, int note, int velocity) noexcept
{
    const uint8_t channel = midiChannelOfPart(part);
    const uint8_t n = clampNote(note);
    if (!enabled_[source]) {
        uint8_t& unsent = unsent_[source][channel][n];
        if (unsent < 255)
            ++unsent;
        return;
    }
    // A new attack on a note already on: the host hears it as a new note.
    if (hostOn_[channel][n] != 0)
        queueOff(channel, n);
    queueOn(channel, n, static_cast<uint8_t>(velocity < 1 ? 1 : (velocity > 127 ? 127 : velocity)));
    uint8_t& holds = holds_[source][channel][n];
    if (holds < 255)
        ++holds;
}

void MidiNoteOutput::stopped(Source source, int part, int note) noexcept
{
    const uint8_t channel = midiChannelOfPart(part);
    const uint8_t n = clampNote(note);
    // Which of the voices on this note stopped is not known: those the host was not told
    // of are counted off first, so a note the host holds ends no sooner than its voice.
    uint8_t& unsent = unsent_[source][channel][n];
    if (unsent > 0) {
        --unsent;
        return;
    }
    uint8_t& holds = holds_[source][channel][n];
    if (holds == 0)
        return;
    --holds;
    if (holds_[0][channel][n] == 0 && holds_[1][channel][n] == 0 && hostOn_[channel][n] != 0)
        queueOff(channel, n);
}

void MidiNoteOutput::setSourceEnabled(Source source, bool enabled) noexcept
{
    if (enabled_[source] == enabled)
        return;
    enabled_[source] = enabled;
    if (enabled)
        return;
    const int other = source == kLive ? kPattern : kLive;
    for (int c = 0; c < 16; ++c)
        for (int n = 0; n < 128; ++n) {
            if (holds_[source][c][n] == 0)
                continue;
            forget(holds_[source][c][n], unsent_[source][c][n]);
            if (holds_[other][c][n] == 0 && hostOn_[c][n] != 0)
                queueOff(static_cast<uint8_t>(c), static_cast<uint8_t>(n));
        }
}

void MidiNoteOutput::allNotesOff() noexcept
{
    for (int c = 0; c < 16; ++c)
        for (int n = 0; n < 128; ++n) {
            forget(holds_[0][c][n], unsent_[0][c][n]);
            forget(holds_[1][c][n], unsent_[1][c][n]);
            if (hostOn_[c][n] != 0)
                queueOff(static_cast<uint8_t>(c), static_cast<uint8_t>(n));
        }
}

void MidiNoteOutput::endCycle(MidiSink* sink, uint32_t frames) noexcept
{
    if (sink != nullptr)
        flush(*sink, frames);
    cycleStart_ += frames;
}

void MidiNoteOutput::flush(MidiSink& sink, uint32_t frames) noexcept
{
    if (frames == 0)
        return; // nothing may be placed in an empty cycle: everything waits
    int sent = 0;
    while (sent < count_) {
        const Event& e = queue_[sent];
        const uint32_t frame = e.frame < frames ? e.frame : frames - 1;
        if (!sink.writeMidi(frame, e.status, e.data1, e.data2))
            break;
        ++sent;
    }
    if (sent > 0) {
        for (int i = sent; i < count_; ++i)
            queue_[i - sent] = queue_[i];
        count_ -= sent;
    }
    if (count_ != 0 || owedCount_ == 0)
        return;
    // The queue is empty: the note-offs that found it full go out last, in this cycle.
    for (int c = 0; c < 16 && owedCount_ > 0; ++c)
        for (int n = 0; n < 128 && owedCount_ > 0; ++n) {
            if (owedOff_[c][n] == 0)
                continue;
            if (!sink.writeMidi(frames - 1, static_cast<uint8_t>(kNoteOff | c), static_cast<uint8_t>(n), 0))
                return;
            owedOff_[c][n] = 0;
            --owedCount_;
        }
}

} // namespace DISTRHO
