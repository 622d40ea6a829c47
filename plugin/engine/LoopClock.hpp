// The loop clock: where the loop is, sample by sample, and how fast it moves. It runs on
// the plug-in's own tempo, or, with "Seguir host" on, on the host's tempo and, while the
// host's transport runs, at the host's song position (loop position = song quarters
// modulo the loop's length). It notices when the song jumps (a locate, a cycle wrap)
// and finds the sample at which a take waiting for the next loop start begins.
//
// No DPF include: TindraPlugin copies DPF's time position into a HostTransport. Audio
// thread only (run and activate); nothing here allocates, locks or calls the system.
#pragma once

#include <cmath>
#include <cstdint>

namespace DISTRHO {

// What the host said about its transport for one audio cycle.
struct HostTransport {
    bool tempoValid = false;       // the host gave its tempo
    double quartersPerMinute = 0.0;
    bool playing = false;          // the transport runs
    bool positionValid = false;    // the host gave its song position
    double songQuarters = 0.0;     // at the cycle's first frame, quarter notes from the song's start
};

// Host tempos the loop follows; outside them it keeps its own tempo.
inline constexpr double kHostTempoMin = 50.0;
inline constexpr double kHostTempoMax = 220.0;
// A take armed at most this long after a loop start of the song starts at that loop start.
inline constexpr double kTakeStartGraceSeconds = 0.05;
// A host tempo that moves by more than this during a take ends the take.
inline constexpr double kHostTempoChangeBpm = 0.01;

// Where the clock's tempo and position come from in one cycle.
enum class ClockSource : uint8_t {
    Own,       // the `tempo` parameter and the plug-in's own position
    HostTempo, // the host's tempo, the plug-in's own position (transport stopped, or no position)
    Host,      // the host's tempo and song position (transport running)
};

// What became of the host's tempo in one cycle.
enum class HostTempoUse : uint8_t {
    NotAsked,   // "Seguir host" is off
    Followed,   // within 50..220 BPM: the loop runs at it
    Missing,    // the host gave no tempo: the plug-in's own tempo
    OutOfRange, // outside 50..220 BPM: the plug-in's own tempo
};

// The clock's decisions at the start of a cycle.
struct ClockCycle {
    ClockSource source = ClockSource::Own;
    HostTempoUse tempoUse = HostTempoUse::NotAsked;
    bool tempoUseChanged = false; // differs from the previous cycle's (never on the first)
    double tempo = 0.0;           // BPM in force for this cycle
    ClockSource previousSource = ClockSource::Own; // the previous cycle's (this one's on the first)
    bool sourceChanged = false;   // the source differs from the previous cycle's (never on the first)
    // The song moved other than the tempo would take it (host clock in both cycles): the
    // loop phase broke by more than the previous cycle's length. A host cycle whose length
    // is a whole number of loops keeps the phase and is no jump.
    bool jumped = false;
    // The position was set to the song's phase (a jump, the host clock taking over, a new
    // loop length): the pattern must be found again there.
    bool repositioned = false;
    // A correction of less than one cycle carried the position over the loop end: the loop
    // wrapped at the first sample (the position holds the start of the next pass).
    bool wrapped = false;
    // A take waiting for a loop start saw the song jump back over a span holding none:
    // the host's cycle keeps it from starting (reported once per waiting take).
    bool waitHasNoLoopStart = false;
};

class LoopClock {
public:
    explicit LoopClock(double sampleRate = 48000.0) noexcept { reset(sampleRate); }

    // Activation: position 0, no transport seen yet, no take waiting.
    void reset(double sampleRate) noexcept;

    // Start of a cycle of `frames` samples: picks the tempo and the source, and with the host
    // clock puts the position at the song's phase within loops of `loopLength` beats (the loop
    // in force at the end of the previous cycle). `host` is null when the host told nothing;
    // `ownTempo` is the `tempo` parameter.
    ClockCycle beginCycle(const HostTransport* host, bool follow, double ownTempo, double loopLength,
                          uint32_t frames) noexcept;

    // Per sample.
    double position() const noexcept { return position_; }
    double beatsPerSample() const noexcept { return beatsPerSample_; }
    void advance() noexcept { position_ += beatsPerSample_; }
    // At the loop end: the own clock starts the next pass at 0, as it always has; the host's
    // keeps the overshoot so the phase stays the song's.
    void wrap(double loopLength) noexcept
    {
        position_ = source_ == ClockSource::Host ? std::fmax(position_ - loopLength, 0.0) : 0.0;
    }
    void setPosition(double beats) noexcept { position_ = beats; }
    ClockSource source() const noexcept { return source_; }

    // --- A take waiting for the song's next loop start (host clock only).
    // Phase of the song at sample `sample` of this cycle within loops of `length` beats, in [0, length).
    double songPhaseAt(uint32_t sample, double length) const noexcept;
    // Whether the song's last loop start (loops of `length`) lies at most kTakeStartGraceSeconds
    // before the cycle's first sample.
    bool justPastLoopStart(double length) const noexcept;
    // The first sample of this cycle at or after the song's next loop start, or `frames`
    // when the cycle ends before it.
    uint32_t nextLoopStartSample(double length, uint32_t frames) const noexcept;
    // A take waits for a loop start of `length` beats; endWait when it starts or is given up.
    void beginWait(double length) noexcept
    {
        waiting_ = true;
        waitLength_ = length;
        waitReported_ = false;
    }
    void endWait() noexcept { waiting_ = false; }
    bool waiting() const noexcept { return waiting_; }

private:
    static double phaseOf(double song, double length) noexcept;

    double sampleRate_ = 48000.0;
    double position_ = 0.0;       // beats from the loop start
    double beatsPerSample_ = 0.0; // this cycle's
    ClockSource source_ = ClockSource::Own;
    HostTempoUse tempoUse_ = HostTempoUse::NotAsked;
    bool seenCycle_ = false;      // a cycle ran since reset (sources can be compared)

    // Host clock: the song at this cycle's first sample, and where the tempo takes it by the next.
    double song_ = 0.0;
    double predictedSong_ = 0.0;
    double tolerance_ = 0.0;      // beats of the last cycle: a larger break is a jump
    double lastLoopLength_ = 0.0;

    bool waiting_ = false;
    double waitLength_ = 16.0;
    bool waitReported_ = false;
};

} // namespace DISTRHO
