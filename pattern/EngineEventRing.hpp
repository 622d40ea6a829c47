// What the singer does during a take, passed from the audio thread to the layer worker.
//
// EngineEventRing is a fixed single-producer, single-consumer ring of 4096 EngineEvent
// records embedded in the plug-in object. The host's audio thread is the only producer,
// the worker thread the only consumer. Neither side blocks, allocates or takes a lock;
// a full ring drops the event and switches recording off. The last free slot is kept for
// a RecordStop, so the end of a take whose start got in always reaches the worker.
#pragma once

#include "plugin/ParameterTable.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace DISTRHO {

enum EngineEventKind : int32_t {
    RecordStart = 0, // a take begins; time 0
    NoteOn = 1,      // a sung note starts (melodic parts); time latency-compensated
    NoteOff = 2,     // a held note ends, one event per note of a held chord
    RecordStop = 3,  // the take ends; time is the position, or loopBeats at the loop end
    DrumHit = 4,     // a beat-box hit during a drum take; part 3
    SyncStatus = 5,  // news of the host clock for the status line: note holds a SyncStatusCode,
                     // time a value it names (the host's tempo); never posted with host sync off
};

// One record, plain data copied by value. Times in beats from the loop start, never
// negative; tempo and loopBeats are those captured when the take started.
struct EngineEvent {
    int32_t kind;      // EngineEventKind
    int32_t part;      // 0 melody, 1 chords, 2 bass, 3 drums
    int32_t note;      // MIDI note 0..127; 0 for RecordStart and RecordStop
    int32_t velocity;  // 1..127 for NoteOn and DrumHit, 0 otherwise
    double time;       // beats
    double tempo;      // BPM
    double loopBeats;  // bars * 4
};
// The note field of a RecordStop whose take lost events to a full ring (the producer reads
// its own `overflowed` flag when it posts the stop): the take is committed with the
// overflow warning. The worker reads it from the stop, never from the flag, which the
// next take's start clears.
inline constexpr int32_t kStopOverflowed = 1;
// The velocity field of a RecordStop posted because undo, clear or a restored pattern
// ended the take: the worker drops that take. A plain stop carries 0.
inline constexpr int32_t kStopDropsTake = 1;
// The velocity field of a RecordStart when precise transcription was on at the take's
// start: kStartPrecise, the take is recorded for it in the take-recording slot given in
// the `note` field; kStartLiveOnly, no slot was ready (not allocated yet, or both in use),
// so the take records the live way. A plain start carries 0.
inline constexpr int32_t kStartPrecise = 1;
inline constexpr int32_t kStartLiveOnly = 2;
// RecordStop velocities of takes dropped by the host clock (host sync on): the song
// jumped (a locate, a cycle wrap), the host's transport started or stopped, or the clock
// switched between the host's and the plug-in's own. The worker drops the take and says why.
inline constexpr int32_t kStopHostJump = 2;
inline constexpr int32_t kStopHostTransport = 3;
inline constexpr int32_t kStopClockSwitch = 4;

// What a SyncStatus event tells (its note field).
enum SyncStatusCode : int32_t {
    kSyncFollowing = 1,       // the loop follows the host's tempo (time: the tempo)
    kSyncTempoMissing = 2,    // the host gives no tempo: the plug-in's own
    kSyncTempoOutOfRange = 3, // the host's tempo (time) is outside 50..220 BPM: the plug-in's own
    kSyncWaiting = 4,         // a take waits for the song's next loop start
    kSyncWaitCancelled = 5,   // `record` went off before the waiting take started
    kSyncWaitStopped = 6,     // the transport stopped (or the host clock ended) before it started
    kSyncNoLoopStart = 7,     // the host's cycle holds no loop start: the take cannot start there
};
// The velocity field of a NoteOff that withdraws its note: a passing note (the middle of a
// slide) that the recording leaves out. The worker forgets the open note instead of
// closing it. A plain note-off carries 0.
inline constexpr int32_t kOffDropsNote = 1;
// Or'ed into the velocity of a NoteOn: the note continues the latest recorded note of its
// pitch when that one ended at this NoteOn's time (a legato change withdrawn: the voice never
// left that note), which opens again with its own start and velocity; otherwise a note
// starts here as with a plain NoteOn. The velocity is the field's low seven bits.
inline constexpr int32_t kOnContinuesNote = 0x100;

static_assert(sizeof(EngineEvent) == 40, "EngineEvent is a 40-byte record");
static_assert(std::is_trivially_copyable<EngineEvent>::value, "EngineEvent is copied as plain data");
static_assert(std::is_standard_layout<EngineEvent>::value, "EngineEvent keeps its field order");

constexpr uint32_t kEventRingSize = 4096;
static_assert((kEventRingSize & (kEventRingSize - 1)) == 0, "the slot of a count is count & (size - 1)");

class EngineEventRing {
public:
    // recordParameter and reportMask are the plug-in's atomic `record` value and its
    // mask of parameters to report to the host; a full ring switches the first off and
    // flags it in the second. Every slot starts as a RecordStart at tempo 96 over 16 beats.
    // Host thread (construction of the plug-in object); allocates nothing beyond the object.
    EngineEventRing(std::atomic<float>& recordParameter, std::atomic<uint32_t>& parameterReportMask) noexcept
        : record(recordParameter), reportMask(parameterReportMask)
    {
        slots.fill(EngineEvent{RecordStart, 0, 0, 0, 0.0, 96.0, 16.0});
    }

    EngineEventRing(const EngineEventRing&) = delete;
    EngineEventRing& operator=(const EngineEventRing&) = delete;

    // Audio thread only (the producer). Wait-free: a bounds test, one 40-byte copy and one
    // atomic store; no allocation, lock or system call.
    // The ring is full for a RecordStop at 4096 unconsumed events, for any other event at
    // 4095: the last slot is a stop's. One take has one start and at most one stop, and
    // once its start is in, everything else stops at 4095, so its stop always fits and
    // the take is committed (with the overflow warning) instead of lost.
    // A full ring drops the event: `overflowed` becomes true, `record` is switched to 0
    // and, when it was not 0 already, its bit is set in the report mask so the next audio
    // cycle reports the change to the host. Returns whether the event was posted.
    bool postEvent(const EngineEvent& event) noexcept
    {
        // Only this thread writes writeIndex, so it can read it relaxed. readIndex is
        // loaded with acquire so the consumer's copies out of the slots it released are
        // finished before those slots are overwritten.
        const uint32_t write = writeIndex.load(std::memory_order_relaxed);
        const uint32_t read = readIndex.load(std::memory_order_acquire);
        const uint32_t capacity = event.kind == RecordStop ? kEventRingSize : kEventRingSize - 1;
        if (write - read >= capacity) {
            // Exchanges, because the worker and the host threads read (and the host threads
            // write) these concurrently; acq_rel keeps them ordered with the posts around them.
            overflowFlag.exchange(true, std::memory_order_acq_rel);
            const float previous = record.exchange(0.0f, std::memory_order_acq_rel);
            if (previous != 0.0f)
                reportMask.fetch_or(uint32_t(1) << kParamRecord, std::memory_order_acq_rel);
            return false;
        }
        slots[write & (kEventRingSize - 1)] = event;
        // Release publishes the complete record (and any overflow flag change before it)
        // to the consumer's acquire load of writeIndex.
        writeIndex.store(write + 1, std::memory_order_release);
        return true;
    }

    // Audio thread, immediately before it posts a RecordStart: a new take starts with no
    // dropped events. Posting the RecordStart (release) orders this clear before it.
    void clearOverflowed() noexcept { overflowFlag.exchange(false, std::memory_order_acq_rel); }

    // Worker, when it commits a take: whether an event was dropped since the last
    // RecordStart. Acquire pairs with the producer's exchange; the flag was also set before
    // any later event was published, so after draining the take's RecordStop it is current.
    bool overflowed() const noexcept { return overflowFlag.load(std::memory_order_acquire); }

    // Any thread: how many events have been posted so far (free-running, wraps at 2^32).
    // An event posted after this call gets a sequence number at or above the value read.
    // Acquire pairs with the producer's release, like the consumer's own read.
    uint32_t postedCount() const noexcept { return writeIndex.load(std::memory_order_acquire); }

    // Worker only: how many events have been consumed so far (free-running); after
    // drainEvents returns, every event below this count has been handed over.
    uint32_t consumedCount() const noexcept { return readIndex.load(std::memory_order_relaxed); }

    // Worker only (the consumer). Hands a copy of every event posted before the call to
    // handler(const EngineEvent&), or handler(const EngineEvent&, uint32_t sequence) where
    // sequence is the event's free-running posting number, in posting order; events posted meanwhile wait for the
    // next call. Takes no lock and allocates nothing itself. The consumed count is
    // published after the batch, so the producer never overwrites a slot being read; if
    // the handler throws, the events already handed over (including the throwing one)
    // count as consumed and the exception propagates.
    template <class Handler>
    void drainEvents(Handler&& handler)
    {
        // Acquire pairs with the producer's release: every record up to `end` is complete.
        const uint32_t end = writeIndex.load(std::memory_order_acquire);
        // Only this thread writes readIndex, so it can read it relaxed.
        uint32_t count = readIndex.load(std::memory_order_relaxed);

        struct Publish {
            std::atomic<uint32_t>& index;
            const uint32_t& count;
            // Release: the copies out of the slots are done before the producer may reuse them.
            ~Publish() { index.store(count, std::memory_order_release); }
        } publish{readIndex, count};

        while (count != end) {
            const EngineEvent copy = slots[count & (kEventRingSize - 1)];
            const uint32_t sequence = count;
            ++count;
            if constexpr (std::is_invocable_v<Handler, const EngineEvent&, uint32_t>)
                handler(static_cast<const EngineEvent&>(copy), sequence);
            else
                handler(static_cast<const EngineEvent&>(copy));
        }
    }

    // Tests only, before any post or drain and with no other thread using the ring: starts
    // both counters at `count` (for instance just below 2^32, to cross the wrap-around).
    void startCountersAt(uint32_t count) noexcept
    {
        writeIndex.store(count, std::memory_order_relaxed);
        readIndex.store(count, std::memory_order_relaxed);
    }

private:
    // Free-running count of posted events; written only by the producer. Own cache line so
    // the consumer's stores to readIndex do not bounce it.
    alignas(64) std::atomic<uint32_t> writeIndex{0};
    // Free-running count of consumed events; written only by the consumer.
    alignas(64) std::atomic<uint32_t> readIndex{0};
    // True when at least one event was dropped since the last RecordStart was posted.
    alignas(64) std::atomic<bool> overflowFlag{false};
    std::atomic<float>& record;
    std::atomic<uint32_t>& reportMask;
    // The slot of a count n is n & (kEventRingSize - 1).
    alignas(64) std::array<EngineEvent, kEventRingSize> slots;
};

} // namespace DISTRHO
