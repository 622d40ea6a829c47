// The whole engine of one plug-in instance, without DPF: parameters, the audio cycle
// with its loop clock and takes, the live notes, the pattern store, the layer worker and
// the state texts. TindraPlugin forwards DPF's calls here; tests, tools and benchmarks
// may drive it directly.
//
// Threads:
//  - audio thread: activate(), run() and everything they call (the analyzer, both voice
//    banks, the live-note state, the transport and take members, the ring's producer
//    side, the snapshot hazard pointer). Never locks, allocates or makes a system call.
//  - host threads: get/setParameterValue (atomic, lock-free), getState/setState (state lock).
//  - worker thread: owned by `worker_`, started at the end of construction and joined
//    at the start of destruction.
#pragma once

#include "dsp/FastPitchTracker.hpp"
#include "dsp/NoteTimer.hpp"
#include "dsp/VoiceAnalyzer.hpp"
#include "dsp/VoiceBank.hpp"
#include "pattern/EngineEventRing.hpp"
#include "plugin/engine/LoopClock.hpp"
#include "plugin/engine/MidiNoteOutput.hpp"
#include "pattern/LayerWorker.hpp"
#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"
#include "pattern/PluginState.hpp"
#include "pattern/TakeRecording.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace DISTRHO {

class TindraEngine {
public:
    // Audio thread: called by run() for every input parameter the plug-in switched by itself.
    using ReportFn = void (*)(void* context, uint32_t index, float value) noexcept;

    // Host thread. Allocates everything the audio thread will use, then starts the worker.
    explicit TindraEngine(double sampleRate);
    // Host thread. Stops and joins the worker, then frees the snapshots.
    ~TindraEngine();
    TindraEngine(const TindraEngine&) = delete;
    TindraEngine& operator=(const TindraEngine&) = delete;

    // Any thread; lock-free.
    float getParameterValue(uint32_t index) const noexcept { return params_.get(index); }
    void setParameterValue(uint32_t index, float value) noexcept { applyParameterChange(params_, index, value); }

    // Host and editor threads; take the state lock; allocate.
    std::string getState(const char* key)
    {
        return getPluginState(store_, params_, key, &takeLoopForInfo_);
    }
    void setState(const char* key, const char* value)
    {
        setPluginState(store_, params_, key, value);
        // A project restored with precise transcription on records its first take precisely.
        if (key != nullptr && std::string(key) == "pattern")
            prepareRecordings();
    }
    // Host thread, outside the audio cycle (before activate, on a restored project): with
    // `precise` on, allocates the take recordings now (about 15 MB, once), so that a take
    // started by the first cycles (a render, a bounce) is recorded for the transcription.
    // Allocates; on failure the worker says so when it next looks.
    void prepareRecordings() noexcept;
    // Host and editor threads; takes the state lock: the status line reads `text` until the
    // next command or take sets its own (an export asked for earlier leaves it in place).
    void showStatus(const char* text)
    {
        std::lock_guard<std::mutex> lock(store_.stateMutex);
        store_.statusText = text;
        ++store_.statusChanges;
    }

    // Audio thread (or a host thread while no cycle runs). `host` is what the host said about
    // its transport for this cycle, or null when it said nothing; it matters only while
    // the `host_sync` parameter is on.
    // `midi`, when MIDI output is on (enableMidiOutput), receives at the end of the cycle
    // the notes the synth started and let go in it; null keeps them for a later cycle.
    void activate(double sampleRate) noexcept;
    void run(const float** inputs, float** outputs, uint32_t frames, ReportFn report, void* context,
             const HostTransport* host = nullptr, MidiSink* midi = nullptr) noexcept;

    // Host thread, before the first cycle (Brelwick Tindra MIDI): what the live and the
    // pattern voices play is also kept as MIDI notes for run's sink, and the parameters
    // kParamMidiSynth and kParamMidiPattern take effect. Without it nothing of this runs
    // and those two keep their defaults.
    void enableMidiOutput() noexcept;
    // Audio thread only (or while no cycle runs): the MIDI notes waiting for a sink (tests).
    const MidiNoteOutput& midiOutput() const noexcept { return midiOut_; }

    void setChannelCount(uint32_t count) noexcept { channelCount_ = count; }

    // For tests and tools: the worker can be stopped and then stepped by hand (pollOnce),
    // and the ring drained directly while the worker is stopped.
    LayerWorker& worker() noexcept { return worker_; }
    EngineEventRing& eventRing() noexcept { return ring_; }
    PatternStore& patternStore() noexcept { return store_; }
    ParameterStore& parameters() noexcept { return params_; }
    // Tests only, while no cycle runs: `hook` is called inside every following run(), on
    // the audio thread, after `record` has been read and before the take start or stop it
    // decides is posted; null removes it.
    using CycleHook = void (*)(void* context);
    void setCycleHook(CycleHook hook, void* context) noexcept
    {
        cycleHook_ = hook;
        cycleHookContext_ = context;
    }
    // Audio thread only (or while no cycle runs): the live voices, for worst-case benchmarks.
    VoiceBank& liveVoices() noexcept { return liveBank_; }
    // The recordings of takes for the precise transcription (see TakeRecording.hpp for who
    // may touch what, and when).
    TakeRecordings& takeRecordings() noexcept { return recordings_; }
    // Tests only, while no cycle runs: the pattern playback voices.
    const VoiceBank& patternVoices() const noexcept { return patternBank_; }

private:
    // Audio thread, when a new snapshot is first seen: finds the next event for the current
    // loop position and releases the melodic voices whose notes the new pattern lacks there.
    void followNewSnapshot(const PatternSnapshot* snapshot) noexcept;
    // With `fast` on, frames of the melodic parts only move `confidence`: their notes come
    // from the fast tracker (handleFastDecision).
    void handleAnalysisFrame(const AnalysisFrame& frame, bool enabled, bool recording, int part, bool fast) noexcept;
    // Audio thread, `fast` on: what the fast tracker decided at the current sample.
    void handleFastDecision(const FastDecision& d, bool enabled, bool recording, int part) noexcept;
    // Audio thread: the live note `k` (a snapped note in the part's register; chords its
    // scale triad) sounds from now and, during a take, is recorded from onTime (beats);
    // `onset` is the input sample it was dated at. The previous note has been let go.
    void soundLiveNote(int k, int part, int key, int scale, float pitch, double onTime, uint64_t onset, float level,
                       bool recording) noexcept;
    // Audio thread, `fast` on: starts the live note `k` (a snapped note in the part's
    // register) at input sample `at`, in place of the sounding one.
    void startFastNote(int k, float pitch, float level, uint64_t at, bool recording, int part) noexcept;
    // Audio thread, `fast` on: the sounding live note becomes `k` without a new attack (its
    // voices are retuned); during a take its recorded start stays and its pitches change.
    // With `continues` (k is the note a legato change just left, see legatoFrom_) the take
    // withdraws the note the change reached and continues the one it left instead.
    void retuneLiveNote(int k, int part, bool recording, bool continues = false) noexcept;
    void startLivePitch(int pitch, int part, int velocity, bool recording, double onTime) noexcept;
    // Ends the live note; with post, its note-offs go to the ring at offTime (beats).
    void releaseLiveNote(bool post, double offTime) noexcept;
    void releaseLiveNote(bool post) noexcept { releaseLiveNote(post, clock_.position()); }
    // Loop position (beats, unbounded below) of an input sample at or before the current one.
    double positionOfSample(uint64_t sample) const noexcept;
    void forgetLiveNote() noexcept;
    // Ends the latest triggered note without recording it: during a take its note-offs go
    // to the ring as withdrawals (kOffDropsNote) at its recorded start.
    void withdrawLatestNote(bool recording) noexcept;
    // Audio thread: one event into the ring; false when a full ring dropped it.
    bool post(int32_t kind, int32_t part, int32_t note, int32_t velocity, double time) noexcept;
    // Audio thread: the RecordStop of the running take, posted only when its RecordStart
    // got into the ring (the worker has nothing to end otherwise, and a stray stop would
    // end a take that `activate` dropped). The ring keeps a slot for it, so it always fits.
    void postStop(int32_t reason, double time) noexcept;
    // Audio thread, at a take start with precise on: claims a recording slot and fills its
    // settings; returns the RecordStart velocity flags and the slot in `slot`.
    int32_t startRecording(int32_t& slot) noexcept;
    // Audio thread: one conditioned input sample into the take's recording (the mean of
    // every `recordingFactor_` samples). Kept in members, written to the slot at the stop.
    void recordSample(float x) noexcept
    {
        recordingSum_ += x;
        if (++recordingPhase_ < recordingFactor_)
            return;
        if (recordingLength_ < TakeRecordings::kCapacity)
            recordingData_[recordingLength_++] = recordingSum_ * recordingScale_;
        else
            recordingTruncated_ = true;
        recordingSum_ = 0.0f;
        recordingPhase_ = 0;
    }
    // Audio thread, at a take's stop: hands the recording to the worker (or gives it up
    // when the take is dropped) before the RecordStop is posted.
    void stopRecording(bool handOver) noexcept;
    // A take begins at the current loop position: the take's part, loop and tempo are
    // captured and its RecordStart posted; the live voices let go.
    void beginTake(int part, double tempo) noexcept;
    // Ends a running take without committing it: the worker drops it and says why
    // (kStopDropsTake for a command, or a kStopHost* reason).
    void dropTake(int32_t reason) noexcept;
    // Host clock: a take that waited for (or was armed just after) a loop start begins at
    // `sample` of this cycle, at the song's phase there within the take's loop.
    void beginTakeAtSongLoopStart(const PatternSnapshot* snapshot, uint32_t sample, int part, double tempo) noexcept;
    // The pattern plays on from the current position: the next event is the first at or after it.
    void findNextEvent(const PatternSnapshot* snapshot) noexcept;
    // Releases the pattern voices of one melodic part (drum voices end by themselves).
    void releasePatternPart(int part) noexcept;
    // Status lines of the host clock, for the worker to show.
    void postSyncStatus(int32_t code, double value = 0.0) noexcept;

    // Shared with the worker and the host threads (each piece documents its own rules).
    ParameterStore params_;
    EngineEventRing ring_;
    PatternStore store_;

    // Audio thread only.
    VoiceAnalyzer analyzer_;
    NoteTimer noteTimer_;
    FastPitchTracker fastTracker_; // runs only while `fast` is on
    bool fastOn_ = false;          // `fast` as the previous cycle saw it
    uint64_t sampleClock_ = 0; // input samples since construction; the current sample's number
    VoiceBank liveBank_;
    VoiceBank patternBank_;
    // Brelwick Tindra MIDI: the banks' notes as MIDI (listeners set by enableMidiOutput).
    MidiNoteOutput midiOut_;
    bool midiOutput_ = false;
    bool wasEnabled_ = true; // bypass off in the previous cycle: note-offs when it goes on
    uint32_t channelCount_ = 2;
    double sampleRate_;

    // Transport. The loop position lives in the clock.
    uint64_t lastSeenGeneration = 0; // generation of the snapshot seen last; 0 for none
    LoopClock clock_;
    HostTempoUse lastTempoUse_ = HostTempoUse::NotAsked; // of the previous cycle: statuses on changes
    uint64_t nextEventIndex = 0;
    bool wasRecording = false;
    bool wasPlaying = false;

    // Take.
    int takePart = 0;
    bool takeStartPosted_ = false; // the running take's RecordStart got into the ring
    double takeLoopBeats = 16.0;
    double takeTempo = 96.0;
    // Audio thread writes (at a take start), host and editor threads read for "info".
    // Relaxed: it is stored before the cycle's exchange of the `recording` output, so a
    // reader that sees that output on also sees this take's value.
    std::atomic<double> takeLoopForInfo_{16.0};

    // Live note state. Invariant: heldCount is 0 whenever currentNote is -1.
    int currentNote = -1;
    int currentNotePart = 0;
    double currentNoteStart = 0.0; // beats: the recorded start of the live note during a take
    int candidateNote = -1;
    int candidateCount = 0;
    int unvoicedFrames = 0;
    int heldPitches[3] = {0, 0, 0};
    int heldCount = 0;
    int currentVelocity_ = 0;         // velocity the sounding live note was started with
    float candidatePitchSum = 0.0f;   // fractional pitches of the candidate's frames, summed
    float currentNotePitch = -1.0f;   // fractional pitch the sounding note was sung at
    uint64_t noteStartSample = 0;     // estimated start of the latest triggered note
    uint64_t lastTriggerSample = 0;   // when the latest note was triggered
    int latestPitches[3] = {0, 0, 0}; // pitches of the latest note once it has ended
    int latestCount = 0;
    bool latestRecorded = false;      // the latest note was posted in the running take
    // The note a legato change of the fast tracker left, kept while the note it reached
    // sounds (reachedSample is that note's noteStartSample): when the tracker corrects the
    // reached note back to it, the take records one note, not the same note twice.
    struct LegatoFrom {
        int note = -1;            // snapped note; -1: none
        int part = 0;
        double start = 0.0;       // its recorded start (beats)
        uint64_t startSample = 0; // its noteStartSample
        int velocity = 0;
        bool recorded = false;    // posted in the running take
        uint64_t reachedSample = 0;
    } legatoFrom_;

    CycleHook cycleHook_ = nullptr;
    void* cycleHookContext_ = nullptr;

    // Take recordings for the precise transcription; the audio thread's side of the one
    // being recorded (-1: none).
    TakeRecordings recordings_;
    int recordingSlot_ = -1;
    float* recordingData_ = nullptr; // the slot's buffer while it records
    size_t recordingLength_ = 0;
    bool recordingTruncated_ = false;
    int recordingFactor_ = 1;
    float recordingScale_ = 1.0f; // 1 / recordingFactor_
    int recordingPhase_ = 0;
    float recordingSum_ = 0.0f;

    // Worker last: constructed after, and stopped before, everything it touches.
    LayerWorker worker_;
};

} // namespace DISTRHO
