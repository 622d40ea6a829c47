// The recordings of takes for the precise transcription, handed from the audio thread to
// the layer worker.
//
// Two slots, so that the next take can record while the last one is transcribed. Each
// holds the conditioned mono input of one take (after the `input` gain, before the
// analysis filters) at the host rate divided by a whole factor down to 48 kHz or less,
// for the longest loop (32 beats at 50 BPM), and the settings of the take at its start.
// The sample buffers are allocated (allocate()) by the worker the first time it sees precise
// transcription on, or earlier by a host thread when the plug-in is activated or a project
// restored with it on, and published with one release store; until then, and while both
// slots are in use, a take records the live way.
//
// Ownership of a slot follows its state, changed by one atomic store at a time:
//   Free --(audio thread, take start)--> Recording --(audio thread, take stop)--> Ready
//   Ready --(worker, after the commit or the drop)--> Free
//   Recording --(audio thread, activate during a take)--> Free
// The audio thread writes a slot's samples and fields only while it is Recording; the
// worker reads them only while it is Ready. Release on every store that hands a slot over,
// acquire on every load that takes one: the samples written before the hand-over are seen
// by the other side, and the worker's last reads come before the audio thread writes
// again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace DISTRHO {

// The settings a take's transcription applies, captured at the take's start.
struct TakeSettings {
    int32_t part = 0;
    float gate = -42.0f;       // dB
    float sensitivity = 50.0f; // %
    int32_t key = 0;
    int32_t scale = 0;
    int32_t drum = 0;
    bool live = true;
    double tempo = 96.0;       // BPM
    double loopBeats = 16.0;
    double startBeats = 0.0;   // loop position of the recording's first sample (0 unless the
                               // host's song clock started the take a sample past its loop start)
};

struct TakeRecordingSlot {
    enum State : int32_t { Free = 0, Recording = 1, Ready = 2 };

    std::unique_ptr<float[]> samples; // kCapacity floats, allocated once by the worker
    std::atomic<int32_t> state{Free};

    // Written by the audio thread while Recording, read by the worker while Ready.
    size_t length = 0;         // samples recorded
    double sampleRate = 48000; // of the recording: the host rate / factor
    bool truncated = false;    // the take went on past the capacity
    uint32_t startSequence = 0; // the ring's sequence number of the take's RecordStart
    TakeSettings settings;
};

class TakeRecordings {
public:
    static constexpr int kSlots = 2;
    static constexpr double kLongestLoopSeconds = 32.0 * 60.0 / 50.0; // 38.4 s
    static constexpr double kHighestRate = 48000.0;
    // The longest loop at 48 kHz and 0.1 s more: 1 848 000 floats, about 7.4 MB a slot.
    static constexpr size_t kCapacity = static_cast<size_t>(kLongestLoopSeconds * kHighestRate) + 4800;

    // The whole factor that takes a host rate to 48 kHz or less (1 at 44.1 and 48 kHz, 2
    // at 88.2 and 96 kHz, 4 at 176.4 and 192 kHz). Any thread.
    static int factorFor(double hostRate) noexcept
    {
        int factor = 1;
        while (hostRate / factor > kHighestRate + 1e-6 && factor < 64)
            ++factor;
        return factor;
    }

    // Worker, or a host thread outside the audio cycle (activation, a restored project):
    // allocates both slots' buffers if not done yet (about 15 MB), then publishes them.
    // Throws std::bad_alloc. Blocks on the allocator, and on a concurrent allocate() (the
    // mutex is never taken by the audio thread).
    void allocate()
    {
        if (ready_.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(allocateMutex_);
        if (ready_.load(std::memory_order_acquire))
            return;
        for (TakeRecordingSlot& s : slots_)
            if (!s.samples)
                s.samples.reset(new float[kCapacity]);
        // Release: the buffers are complete before the audio thread can see `ready_`.
        ready_.store(true, std::memory_order_release);
    }

    // Any thread: whether the buffers are there.
    bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

    // Audio thread, at a take start: a free slot, now Recording, or -1 when the buffers are
    // not there yet or both slots are in use. Wait-free, no allocation.
    int claim() noexcept
    {
        if (!ready_.load(std::memory_order_acquire))
            return -1;
        for (int i = 0; i < kSlots; ++i) {
            // Acquire: the worker's last reads of a slot it freed come before our writes.
            if (slots_[i].state.load(std::memory_order_acquire) == TakeRecordingSlot::Free) {
                slots_[i].state.store(TakeRecordingSlot::Recording, std::memory_order_relaxed);
                return i;
            }
        }
        return -1;
    }

    // Audio thread: the slot it claimed hands over to the worker (Ready) or is given up
    // (Free). Release: the samples and fields written before are complete for the reader.
    void finish(int slot) noexcept { slots_[slot].state.store(TakeRecordingSlot::Ready, std::memory_order_release); }
    void abandon(int slot) noexcept { slots_[slot].state.store(TakeRecordingSlot::Free, std::memory_order_release); }

    // Worker: slot `index` (the one a take's RecordStart names) when it is Ready and holds
    // the take that started at `startSequence`, or null. The index, not the sequence,
    // finds the slot: two takes never share a slot while it is Ready, but a take whose
    // start never reached the ring can share a start number with the next one.
    TakeRecordingSlot* readyAt(int index, uint32_t startSequence) noexcept
    {
        if (index < 0 || index >= kSlots)
            return nullptr;
        TakeRecordingSlot& s = slots_[index];
        if (s.state.load(std::memory_order_acquire) == TakeRecordingSlot::Ready && s.startSequence == startSequence)
            return &s;
        return nullptr;
    }
    // Worker: gives a Ready slot back to the audio thread.
    void release(TakeRecordingSlot& slot) noexcept { slot.state.store(TakeRecordingSlot::Free, std::memory_order_release); }

    // The slot's storage; the caller must own the slot by its state (see above).
    TakeRecordingSlot& slot(int i) noexcept { return slots_[i]; }

private:
    TakeRecordingSlot slots_[kSlots];
    std::atomic<bool> ready_{false};
    std::mutex allocateMutex_; // allocate() only: the worker and host threads
};

} // namespace DISTRHO
