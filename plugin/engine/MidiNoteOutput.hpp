// What the synth plays, as MIDI notes for Brelwick Tindra MIDI: every voice start and stop
// of the live and the pattern bank becomes a note-on or note-off on the part's channel
// (melody 1, chords 2, bass 3, drums 10; channels counted from 1), at the sample of the
// cycle where the synth started or let go of it, with the synth's velocity.
//
// Pairing: a channel's note is on while any voice of either bank holds it. A voice that
// starts on a note already on sends a note-off and a new note-on (the new attack is
// heard); the note-off goes out when the last voice holding it stops. Voices the host
// was not told of (started while their source was not sent, or sounding on past a
// note-off for everything) are counted apart: their stops send nothing and never end a
// note started after them.
//
// Nothing is lost when the host's buffer is full: events the sink refuses wait, in their
// order, for the next cycle (at its first sample). A note-off waits as long as it takes;
// a note-on that has waited more than kMaxNoteOnWaitSeconds is withdrawn with its
// note-off (a note played that late would be a wrong note: a host that gives no event
// buffer at all, then one, hears nothing stale). When the queue itself is full a note-on
// is dropped (no note-off for it is needed) while a note-off is owed: it goes out after
// the queue and no note-on of that note is queued before it.
//
// Thread: the audio thread only (activate and run, or a host thread while no cycle
// runs). Nothing allocates, locks or makes a system call; about 24 KiB of fixed storage.
#pragma once

#include "dsp/VoiceBank.hpp"

#include <array>
#include <cstdint>

namespace DISTRHO {

// Where the notes go: the DPF class forwards them to the host (writeMidiEvent).
class MidiSink {
public:
    // Audio thread: one 3-byte MIDI message at `frame` of the running cycle (frames
    // come in order, each below the cycle's frame count); false when the host took none.
    virtual bool writeMidi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2) noexcept = 0;

protected:
    ~MidiSink() = default;
};

// MIDI channel (0-based) of a part: 0 melody, 1 chords, 2 bass, 9 drums.
constexpr uint8_t midiChannelOfPart(int part) noexcept
{
    return part == 3 ? 9 : static_cast<uint8_t>(part < 0 ? 0 : (part > 2 ? 2 : part));
}

class MidiNoteOutput {
public:
    enum Source : int { kLive = 0, kPattern = 1 };
    static constexpr int kQueueCapacity = 1024;
    static constexpr double kMaxNoteOnWaitSeconds = 0.05;

    MidiNoteOutput() noexcept;

    // The listeners to give the live and the pattern bank (VoiceBank::setListener).
    VoiceListener* listener(Source source) noexcept { return &listeners_[source]; }

    // Audio thread (or while no cycle runs): the sample rate, for the wait of a note-on.
    void setSampleRate(double sampleRate) noexcept;

    // Audio thread, at the start of a cycle (before any voice changes): events still
    // waiting (refused by the host, or made outside a cycle, as by activate) go out at its
    // first sample, and so do those that follow until setFrame moves on; note-ons that
    // waited too long are withdrawn.
    void beginCycle() noexcept;
    // Audio thread: events that follow belong to sample `frame` of the cycle.
    void setFrame(uint32_t frame) noexcept { frame_ = frame; }

    // Audio thread: whether voice starts of `source` are sent. Switched off, every note
    // the source holds gets its note-off now; switched on, notes started from now are sent.
    void setSourceEnabled(Source source, bool enabled) noexcept;
    bool sourceEnabled(Source source) const noexcept { return enabled_[source]; }

    // Audio thread: a note-off for every note the host was sent and not yet ended, and
    // every hold forgotten (activate, a rate change, bypass); queued after the events
    // still waiting, so their note-ons are ended too.
    void allNotesOff() noexcept;

    // Audio thread (activate): note-ons still waiting for the host are withdrawn with
    // their note-offs (after an activation they would be notes of an earlier run); the
    // note-offs of notes the host was sent still go out.
    void withdrawWaitingNoteOns() noexcept;

    // Audio thread, at the end of a cycle of `frames` samples: hands the cycle's events,
    // in order, to `sink` (when there is one) until it refuses one; the rest wait for the
    // next cycle.
    void endCycle(MidiSink* sink, uint32_t frames) noexcept;

    // Tests: events waiting for a sink, and notes the host holds now.
    int pendingCount() const noexcept { return count_; }
    bool hostHolds(uint8_t channel, uint8_t note) const noexcept { return hostOn_[channel][note] != 0; }

private:
    struct Event {
        uint64_t at;    // samples since construction where it was played
        uint32_t frame; // in the cycle it goes out in
        uint8_t status, data1, data2;
    };
    class Listener final : public VoiceListener {
    public:
        MidiNoteOutput* owner = nullptr;
        Source source = kLive;
        void voiceStarted(int part, int note, int velocity) noexcept override
        {
            owner->started(source, part, note, velocity);
        }
        void voiceStopped(int part, int note) noexcept override { owner->stopped(source, part, note); }
    };

    void started(Source source, int part, int note, int velocity) noexcept;
    void stopped(Source source, int part, int note) noexcept;
    void queueOn(uint8_t channel, uint8_t note, uint8_t velocity) noexcept;
    void queueOff(uint8_t channel, uint8_t note) noexcept;
    // Withdraws the waiting note-ons (all of them, or those that waited more than
    // kMaxNoteOnWaitSeconds), each with its note-off.
    void withdrawNoteOns(bool all) noexcept;
    void flush(MidiSink& sink, uint32_t frames) noexcept;

    std::array<Listener, 2> listeners_;
    bool enabled_[2] = {true, true};
    // Voices of each source holding a channel's note (only channels 0, 1, 2 and 9 are used).
    uint8_t holds_[2][16][128] = {};
    // Voices of each source holding a note the host was not told of (see Pairing).
    uint8_t unsent_[2][16][128] = {};
    // What the host has been sent: the note is on (queued events included).
    uint8_t hostOn_[16][128] = {};
    // Note-offs that found the queue full; sent after it.
    uint8_t owedOff_[16][128] = {};
    int owedCount_ = 0;
    std::array<Event, kQueueCapacity> queue_{};
    int count_ = 0;
    uint32_t frame_ = 0;
    uint64_t cycleStart_ = 0; // samples since construction at the running cycle's start
    uint64_t maxNoteOnWait_ = static_cast<uint64_t>(kMaxNoteOnWaitSeconds * 48000.0);
};

} // namespace DISTRHO
