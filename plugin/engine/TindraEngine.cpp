#include "plugin/engine/TindraEngine.hpp"

#include "dsp/LiveNotes.hpp"
#include "pattern/PluginState.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace DISTRHO {

namespace {

// Audio thread: for the lifetime of the object, flush-to-zero and denormals-are-zero are
// on (SSE control register), and the caller's setting comes back afterwards. A host may
// leave them off; subnormal values in decaying filters and voices are then very slow on
// some processors. Two register accesses, no system call.
class DenormalsOff {
public:
#if defined(__SSE__) || defined(_M_X64)
    DenormalsOff() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
    ~DenormalsOff() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
#else
    DenormalsOff() noexcept {}
#endif
    DenormalsOff(const DenormalsOff&) = delete;
    DenormalsOff& operator=(const DenormalsOff&) = delete;
};

inline float dbToGain(float db) noexcept { return std::pow(10.0f, 0.05f * db); }
inline float partGain(float db) noexcept { return db <= -59.9f ? 0.0f : dbToGain(db); }
// A note followed by the next trigger within this span (input samples at 48 kHz, 80 ms)
// was no sung note of its own: the middle of a glide, or a first reading that did not hold.
constexpr double kBriefNoteSamples = 3840.0;
// With `fast` on, a note that stops this soon after its start is withdrawn from the take.
// Tuned on onset_timing --fast, seeds 1-3: the room takes' F 75.2 / 70.9 / 73.4 -> 76.1 /
// 71.8 / 74.3, the rest unchanged (30 ms gained less, 50 ms a little more); kept under
// 50 ms because a sung 60 ms note is recorded 58 to 63 ms long.
constexpr double kShortestFastNoteSeconds = 0.04;
} // namespace

TindraEngine::TindraEngine(double sampleRate)
    : ring_(params_.atomicValue(kParamRecord), params_.reportMask())
    , liveBank_(48000.0)
    , patternBank_(48000.0)
    , sampleRate_(sampleRate)
    , clock_(sampleRate)
    , worker_(ring_, store_, params_, &recordings_)
{
    worker_.start();
}

TindraEngine::~TindraEngine()
{
    // The worker goes first; the snapshots are freed by store_'s destructor afterwards.
    worker_.stop();
}

void TindraEngine::activate(double sampleRate) noexcept
{
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    analyzer_.reset(sampleRate_);
    noteTimer_.reset(sampleRate_);
    fastTracker_.reset(sampleRate_);
    noteStartSample = sampleClock_;
    currentNotePitch = -1.0f;
    liveBank_.setSampleRate(sampleRate_);
    patternBank_.setSampleRate(sampleRate_);
    // Note-ons the host has not taken yet belong to the run that ended: they never go out.
    if (midiOutput_)
        midiOut_.withdrawWaitingNoteOns();
    liveBank_.cutAll();
    patternBank_.cutAll();
    // Whatever the host was sent ends at the next cycle's first sample.
    if (midiOutput_) {
        midiOut_.setSampleRate(sampleRate_);
        midiOut_.allNotesOff();
    }
    clock_.reset(sampleRate_);
    // lastTempoUse_ stays: the status line tells of a change of the host's tempo use, and
    // an activation changes nothing there.
    nextEventIndex = 0;
    wasRecording = false;
    wasPlaying = false;
    forgetLiveNote();
    latestRecorded = false;
    // A take running now is dropped without a RecordStop: so is its recording. The worker
    // drops what it gathered when the next take's RecordStart comes.
    stopRecording(false);
    takeStartPosted_ = false;
}

void TindraEngine::enableMidiOutput() noexcept
{
    midiOutput_ = true;
    midiOut_.setSampleRate(sampleRate_);
    liveBank_.setListener(midiOut_.listener(MidiNoteOutput::kLive));
    patternBank_.setListener(midiOut_.listener(MidiNoteOutput::kPattern));
}

void TindraEngine::prepareRecordings() noexcept
{
    if (params_.get(kParamPrecise) <= 0.5f)
        return;
    try {
        recordings_.allocate();
    } catch (const std::bad_alloc&) {
        // The worker tries again when it sees `precise` on, and says so if it fails too.
    }
}

int32_t TindraEngine::startRecording(int32_t& slotIndex) noexcept
{
    slotIndex = 0;
    const int slot = recordings_.claim();
    if (slot < 0)
        return kStartLiveOnly;
    TakeRecordingSlot& s = recordings_.slot(slot);
    recordingFactor_ = TakeRecordings::factorFor(sampleRate_);
    recordingScale_ = 1.0f / static_cast<float>(recordingFactor_);
    recordingPhase_ = 0;
    recordingSum_ = 0.0f;
    recordingSlot_ = slot;
    recordingData_ = s.samples.get();
    recordingLength_ = 0;
    recordingTruncated_ = false;
    s.sampleRate = sampleRate_ / recordingFactor_;
    // The only producer posts the RecordStart next: it gets this sequence number.
    s.startSequence = ring_.postedCount();
    TakeSettings& t = s.settings;
    t.part = takePart;
    t.gate = params_.get(kParamGate);
    t.sensitivity = params_.get(kParamSensitivity);
    t.key = static_cast<int32_t>(params_.get(kParamKey));
    t.scale = static_cast<int32_t>(params_.get(kParamScale));
    t.drum = static_cast<int32_t>(params_.get(kParamDrum));
    t.live = params_.get(kParamLive) > 0.5f;
    t.tempo = takeTempo;
    t.loopBeats = takeLoopBeats;
    t.startBeats = 0.0;
    slotIndex = slot;
    return kStartPrecise;
}

void TindraEngine::stopRecording(bool handOver) noexcept
{
    if (recordingSlot_ < 0)
        return;
    TakeRecordingSlot& s = recordings_.slot(recordingSlot_);
    s.length = recordingLength_;
    s.truncated = recordingTruncated_;
    if (handOver)
        recordings_.finish(recordingSlot_);
    else
        recordings_.abandon(recordingSlot_);
    recordingSlot_ = -1;
    recordingData_ = nullptr;
}

bool TindraEngine::post(int32_t kind, int32_t part, int32_t note, int32_t velocity, double time) noexcept
{
    return ring_.postEvent(EngineEvent{kind, part, note, velocity, std::max(time, 0.0), takeTempo, takeLoopBeats});
}

void TindraEngine::postStop(int32_t reason, double time) noexcept
{
    // The stop says whether this take lost events: the flag is this thread's own (set by a
    // dropped post, cleared at each take start), so it is this take's.
    if (takeStartPosted_)
        post(RecordStop, takePart, ring_.overflowed() ? kStopOverflowed : 0, reason, time);
    takeStartPosted_ = false;
}

void TindraEngine::forgetLiveNote() noexcept
{
    // The latest note's pitches stay known after it ends, so a note that takes its place
    // can still withdraw it from the take.
    latestCount = heldCount;
    for (int i = 0; i < heldCount; ++i)
        latestPitches[i] = heldPitches[i];
    currentNote = -1;
    heldCount = 0;
}

double TindraEngine::positionOfSample(uint64_t sample) const noexcept
{
    const double back = sample < sampleClock_ ? static_cast<double>(sampleClock_ - sample) : 0.0;
    return clock_.position() - back * takeTempo / (sampleRate_ * 60.0);
}

void TindraEngine::releaseLiveNote(bool postEvents, double offTime) noexcept
{
    if (currentNote < 0)
        return;
    for (int i = 0; i < heldCount; ++i) {
        if (currentNotePart != 3)
            liveBank_.releaseVoices(currentNotePart, heldPitches[i]);
        if (postEvents)
            post(NoteOff, currentNotePart, heldPitches[i], 0, offTime);
    }
    forgetLiveNote();
}

void TindraEngine::withdrawLatestNote(bool recording) noexcept
{
    // The voices of the latest note, if it still sounds, are released as any release does;
    // during a take its pitches are withdrawn, whether it is still held or ended already.
    const int count = currentNote >= 0 ? heldCount : latestCount;
    for (int i = 0; i < count; ++i) {
        const int pitch = currentNote >= 0 ? heldPitches[i] : latestPitches[i];
        if (currentNote >= 0 && currentNotePart != 3)
            liveBank_.releaseVoices(currentNotePart, pitch);
        if (recording)
            post(NoteOff, currentNotePart, pitch, kOffDropsNote, currentNoteStart);
    }
    forgetLiveNote();
    latestRecorded = false;
}

void TindraEngine::startLivePitch(int pitch, int part, int velocity, bool recording, double onTime) noexcept
{
    if (heldCount <= 2)
        heldPitches[heldCount++] = pitch;
    liveBank_.startVoice(part, pitch, velocity, static_cast<int>(params_.get(kParamSound)),
                         static_cast<int>(params_.get(kParamKit)));
    if (recording)
        post(NoteOn, part, pitch, velocity, onTime);
}

void TindraEngine::handleAnalysisFrame(const AnalysisFrame& frame, bool enabled, bool recording, int part,
                                       bool fast) noexcept
{
    // With `fast` on the frames carry no pitch: the confidence is the fast tracker's.
    params_.exchange(kParamConfidence, (fast ? fastTracker_.clarity() : frame.clarity) * 100.0f);
    const bool live = params_.get(kParamLive) > 0.5f;

    if (part == 3) {
        if (enabled && live && frame.hit) {
            const int note = drumNoteForHit(static_cast<int>(params_.get(kParamDrum)), frame.highRatio, frame.lowRatio);
            const int velocity = drumHitVelocity(params_.get(kParamSensitivity), frame.level);
            liveBank_.startVoice(3, note, velocity, static_cast<int>(params_.get(kParamSound)),
                                 static_cast<int>(params_.get(kParamKit)));
            params_.exchange(kParamDetected, static_cast<float>(note));
            if (recording)
                post(DrumHit, 3, note, velocity, clock_.position());
        }
        return;
    }
    if (fast)
        return;

    // One logarithm per frame: the nearest note and the fractional pitch the timing uses.
    int k = -1;
    double exactPitch = -1.0;
    if (frame.frequency > 0.0f && frame.clarity > 0.82f) {
        exactPitch = midiPitchOf(frame.frequency);
        k = static_cast<int>(std::round(exactPitch));
    }
    const float sungPitch = k < 0 ? -1.0f : static_cast<float>(exactPitch);
    noteTimer_.addFrame(frame, sampleClock_, params_.get(kParamGate), sungPitch);
    if (k < 0) {
        if (unvoicedFrames++ >= 3) {
            // The voice stopped before four unvoiced frames confirmed it: the note-off
            // goes where it stopped, never before the note's own start.
            if (currentNote >= 0)
                releaseLiveNote(recording, std::max(positionOfSample(noteTimer_.endOfVoice(noteStartSample)), currentNoteStart));
            params_.exchange(kParamDetected, -1.0f);
            candidateNote = -1;
            candidateCount = 0;
        }
        return;
    }

    const int key = static_cast<int>(params_.get(kParamKey));
    const int scale = static_cast<int>(params_.get(kParamScale));
    k = noteInRegister(snapToScale(k, key, scale), part);
    unvoicedFrames = 0;

    // A note must be seen in three frames in a row before it sounds.
    if (k != candidateNote) {
        candidateNote = k;
        candidateCount = 1;
        candidatePitchSum = sungPitch;
        return;
    }
    candidatePitchSum += sungPitch;
    if (candidateCount++ < 2)
        return;

    bool trigger;
    if (k == currentNote) {
        trigger = enabled && currentNotePart != part;
    } else {
        trigger = enabled;
        if (!enabled)
            releaseLiveNote(recording);
    }
    if (!trigger || !live)
        return;

    // The note is recorded where it was sung, estimated from the frames already analysed:
    // never after this trigger nor before the previous note's start (NoteTimer). The
    // previous note is the latest one triggered, even when a glide's unvoiced frames
    // released it already; a note sung again at its pitch does not leave it. A note that
    // follows a brief one (at most 80 ms from trigger to trigger: the middle of a glide
    // over several semitones, or a first reading an octave off that did not hold) began
    // where that brief note did. The same note moving to another part starts here.
    const float runPitch = candidatePitchSum / static_cast<float>(candidateCount);
    const float runNote = std::round(runPitch);
    const bool leaves = currentNotePitch >= 0.0f && runNote != std::round(currentNotePitch);
    uint64_t onset = sampleClock_;
    if (k != currentNote || currentNotePart == part) {
        const bool brief = sampleClock_ - lastTriggerSample <= kBriefNoteSamples * sampleRate_ / 48000.0;
        if (leaves && brief)
            onset = noteStartSample;
        else
            onset = noteTimer_.onsetOfTrigger(3, leaves ? currentNotePitch : -1.0f, runNote, noteStartSample);
    }
    // The note it replaces ends at that same moment, never before its own recorded start,
    // so a pitch the two share is never recorded as two overlapping notes. A note dated
    // where the latest note began takes that note's place: the latest one was a passing
    // note (the middle of a slide) and is withdrawn from the take, not recorded as a
    // sliver under this one.
    double onTime = std::max(positionOfSample(onset), 0.0);
    if (onset <= noteStartSample && latestRecorded) {
        onTime = currentNoteStart;
        withdrawLatestNote(recording);
    } else {
        releaseLiveNote(recording, std::max(onTime, currentNoteStart));
    }
    soundLiveNote(k, part, key, scale, runPitch, onTime, onset, frame.level, recording);
}

void TindraEngine::startFastNote(int k, float pitch, float level, uint64_t at, bool recording, int part) noexcept
{
    // The note is recorded where the tracker dated it (its onset, or where the pitch left
    // the previous note), never before the previous note's own start; the note it replaces
    // ends at that same moment.
    at = std::max(std::min(at, sampleClock_), currentNote >= 0 ? noteStartSample : uint64_t{0});
    const double onTime = std::max(positionOfSample(at), 0.0);
    releaseLiveNote(recording, std::max(onTime, currentNoteStart));
    soundLiveNote(k, part, static_cast<int>(params_.get(kParamKey)), static_cast<int>(params_.get(kParamScale)), pitch,
                  onTime, at, level, recording);
}

void TindraEngine::soundLiveNote(int k, int part, int key, int scale, float pitch, double onTime, uint64_t onset,
                                 float level, bool recording) noexcept
{
    currentNote = k;
    currentNotePart = part;
    currentNoteStart = onTime;
    currentNotePitch = pitch;
    noteStartSample = onset;
    lastTriggerSample = sampleClock_;
    latestRecorded = recording;
    const int velocity = liveNoteVelocity(level);
    currentVelocity_ = velocity;
    heldCount = 0;
    if (part == 1) {
        int triad[3];
        scaleTriad(k, key, scale, triad);
        for (int p : triad)
            startLivePitch(p, part, velocity, recording, onTime);
    } else {
        startLivePitch(k, part, velocity, recording, onTime);
    }
    params_.exchange(kParamDetected, static_cast<float>(k));
}

void TindraEngine::retuneLiveNote(int k, int part, bool recording, bool continues) noexcept
{
    int pitches[3] = {k, 0, 0};
    int count = 1;
    if (part == 1) {
        scaleTriad(k, static_cast<int>(params_.get(kParamKey)), static_cast<int>(params_.get(kParamScale)), pitches);
        count = 3;
    }
    if (count != heldCount)
        return;
    // Voices move in the direction of the correction, the one furthest along first, so a
    // chord note never lands on a pitch another of its notes still holds.
    const bool up = k > currentNote;
    for (int n = 0; n < count; ++n) {
        const int i = up ? count - 1 - n : n;
        liveBank_.retuneVoices(currentNotePart, heldPitches[i], pitches[i]);
    }
    if (recording && latestRecorded) {
        // The take gets the corrected pitches at the note's own start: the first reading is
        // withdrawn, not recorded as a sliver. Continued, the note the legato change left
        // goes on from its own start (the worker opens it again where it ended).
        for (int i = 0; i < heldCount; ++i)
            post(NoteOff, currentNotePart, heldPitches[i], kOffDropsNote, currentNoteStart);
        for (int i = 0; i < count; ++i)
            post(NoteOn, currentNotePart, pitches[i], continues ? (legatoFrom_.velocity | kOnContinuesNote) : currentVelocity_,
                 currentNoteStart);
    }
    if (continues) {
        currentNoteStart = legatoFrom_.start;
        noteStartSample = legatoFrom_.startSample;
        currentVelocity_ = legatoFrom_.velocity;
    }
    legatoFrom_.note = -1;
    for (int i = 0; i < count; ++i)
        heldPitches[i] = pitches[i];
    currentNote = k;
    params_.exchange(kParamDetected, static_cast<float>(k));
}

void TindraEngine::handleFastDecision(const FastDecision& d, bool enabled, bool recording, int part) noexcept
{
    if (part == 3)
        return; // hits come from the analysis frames, as always
    const uint64_t at = sampleClock_ - std::min<uint64_t>(d.samplesAgo, sampleClock_);
    if (d.kind == FastDecision::Stop) {
        // A note the voice held for less than 40 ms was no sung note (a room's tail read
        // for a moment, a burst of breath): the synth lets it go as any release does, and
        // the take withdraws it.
        if (currentNote >= 0 && at >= noteStartSample
            && static_cast<double>(at - noteStartSample) < kShortestFastNoteSeconds * sampleRate_)
            withdrawLatestNote(recording);
        else if (currentNote >= 0)
            releaseLiveNote(recording, std::max(positionOfSample(at), currentNoteStart));
        params_.exchange(kParamDetected, -1.0f);
        return;
    }
    const int key = static_cast<int>(params_.get(kParamKey));
    const int scale = static_cast<int>(params_.get(kParamScale));
    const int sung = static_cast<int>(std::round(d.pitch));
    if (sung < 0)
        return;
    const int k = noteInRegister(snapToScale(sung, key, scale), part);
    if (!enabled) {
        releaseLiveNote(recording);
        return;
    }
    if (params_.get(kParamLive) < 0.5f)
        return;
    if (d.kind == FastDecision::Correct) {
        if (currentNote >= 0 && currentNotePart == part && k != currentNote) {
            // Back to the note a legato change just left: the take keeps that note going
            // instead of recording it again from the change.
            const bool continues = legatoFrom_.note == k && legatoFrom_.part == part
                                   && legatoFrom_.reachedSample == noteStartSample && legatoFrom_.recorded && latestRecorded;
            retuneLiveNote(k, part, recording, continues);
        }
        currentNotePitch = d.pitch;
        return;
    }
    // A legato change the scale maps onto the note already sounding changes nothing.
    if (d.kind == FastDecision::Change && k == currentNote && currentNotePart == part) {
        currentNotePitch = d.pitch;
        return;
    }
    LegatoFrom left;
    if (d.kind == FastDecision::Change && currentNote >= 0 && currentNotePart == part)
        left = LegatoFrom{currentNote, part, currentNoteStart, noteStartSample, currentVelocity_, latestRecorded, 0};
    startFastNote(k, d.pitch, d.level, at, recording, part);
    left.reachedSample = noteStartSample;
    legatoFrom_ = left;
}

void TindraEngine::findNextEvent(const PatternSnapshot* snapshot) noexcept
{
    // Events before the current position have had their time in this pass of the loop;
    // the first one at or after it plays next.
    nextEventIndex = 0;
    if (snapshot == nullptr)
        return;
    const auto& events = snapshot->events;
    nextEventIndex = static_cast<uint64_t>(
        std::lower_bound(events.begin(), events.end(), clock_.position(),
                         [](const PatternEvent& e, double position) { return e.time < position; })
        - events.begin());
}

void TindraEngine::releasePatternPart(int part) noexcept
{
    if (part < 0 || part > 2)
        return;
    for (int slot = 0; slot < kVoiceCount; ++slot) {
        const SynthVoice v = patternBank_.voice(slot);
        if (v.active && !v.releasing && v.part == part)
            patternBank_.releaseVoices(v.part, v.note);
    }
}

void TindraEngine::followNewSnapshot(const PatternSnapshot* snapshot) noexcept
{
    findNextEvent(snapshot);
    if (snapshot == nullptr) {
        patternBank_.releaseAll();
        return;
    }
    const double loopPosition = clock_.position();

    // A sounding melodic voice keeps sounding only if a note of its part and pitch in the
    // new pattern covers the current position (that note's off event lies ahead); the
    // others are released. Drum voices end by themselves. No allocation: one bit per part
    // and pitch on the stack.
    bool covered[3][128] = {};
    for (const PatternNote& n : snapshot->pattern.notes) {
        const int p = partOfChannel(n.channel);
        if (p < 3 && n.pitch >= 0 && n.pitch < 128 && n.start <= loopPosition && loopPosition < n.start + n.length)
            covered[p][n.pitch] = true;
    }
    for (int slot = 0; slot < kVoiceCount; ++slot) {
        const SynthVoice v = patternBank_.voice(slot);
        if (v.active && !v.releasing && v.part >= 0 && v.part < 3 && v.note >= 0 && v.note < 128
            && !covered[v.part][v.note])
            patternBank_.releaseVoices(v.part, v.note);
    }
}

void TindraEngine::postSyncStatus(int32_t code, double value) noexcept
{
    ring_.postEvent(EngineEvent{SyncStatus, 0, code, 0, std::max(value, 0.0), takeTempo, takeLoopBeats});
}

void TindraEngine::beginTake(int part, double tempo) noexcept
{
    takePart = part;
    takeLoopBeats = static_cast<double>(params_.get(kParamBars)) * 4.0;
    takeTempo = tempo;
    takeLoopForInfo_.store(takeLoopBeats, std::memory_order_relaxed);
    ring_.clearOverflowed();
    // With precise on, the take is also recorded whole for the transcription (or, with
    // no slot ready, the start says it records the live way). With it off the start is
    // the plain one, as it always was.
    int32_t slot = 0, flags = 0;
    if (params_.get(kParamPrecise) > 0.5f)
        flags = startRecording(slot);
    takeStartPosted_ = post(RecordStart, takePart, slot, flags, 0.0);
    // A start the full ring dropped has no take for the worker to end: its recording is
    // given up at once, never handed over (the next take's start would carry its number).
    if (!takeStartPosted_)
        stopRecording(false);
    liveBank_.releaseAll();
    forgetLiveNote();
    latestRecorded = false;
}

void TindraEngine::dropTake(int32_t reason) noexcept
{
    releaseLiveNote(true);
    stopRecording(false);
    postStop(reason, clock_.position());
    params_.forceOff(kParamRecord);
    wasRecording = false;
}

void TindraEngine::beginTakeAtSongLoopStart(const PatternSnapshot* snapshot, uint32_t sample, int part,
                                            double tempo) noexcept
{
    const double from = clock_.position();
    beginTake(part, tempo);
    clock_.endWait();
    const double phase = clock_.songPhaseAt(sample, takeLoopBeats);
    clock_.setPosition(phase);
    // The recording's first sample lies at this position of the take's loop.
    if (recordingSlot_ >= 0)
        recordings_.slot(recordingSlot_).settings.startBeats = phase;
    findNextEvent(snapshot);
    // The part being recorded falls silent. When the take's loop puts the position elsewhere
    // than the pattern's (another length, or the pattern's own wrap a sample away), every
    // pattern voice lets go, as at any wrap.
    if (std::fabs(phase - from) > clock_.beatsPerSample())
        patternBank_.releaseAll();
    else
        releasePatternPart(takePart);
}

void TindraEngine::run(const float** inputs, float** outputs, uint32_t frames, ReportFn report, void* context,
                       const HostTransport* host, MidiSink* midi) noexcept
{
    // --- Prologue: report forced parameters, take hold of the snapshot, take and transport control.
    // Brelwick Tindra MIDI: what the voices do from here on is at this cycle's first sample.
    if (midiOutput_)
        midiOut_.beginCycle();
    const uint32_t mask = params_.takeReportMask();
    for (uint32_t i = 0; i < kParameterCount; ++i)
        if ((mask & (1u << i)) != 0 && isInputParameter(i) && report != nullptr)
            report(context, i, params_.get(i));

    const DenormalsOff denormalsOff; // restored when the cycle returns

    const PatternSnapshot* snapshot = store_.snapshots.acquire();
    const uint64_t generation = snapshot != nullptr ? snapshot->generation : 0;
    if (generation != lastSeenGeneration) {
        // A newly published pattern plays on from where the loop is: the clock never moves.
        lastSeenGeneration = generation;
        followNewSnapshot(snapshot);
    }

    const bool enabled = params_.get(kParamBypass) < 0.5f;
    // MIDI output: a bypass ends every note the host holds; the pattern's notes go out
    // only while they are asked for (switched off, those sounding end now).
    if (midiOutput_) {
        midiOut_.setSourceEnabled(MidiNoteOutput::kPattern, params_.get(kParamMidiPattern) > 0.5f);
        if (!enabled && wasEnabled_)
            midiOut_.allNotesOff();
    }
    wasEnabled_ = enabled;
    // Undo, clear and a restored pattern end a running take, which is then dropped: the
    // flag is taken before `record` is read, so a command either ends a take that has
    // started or comes before it.
    if (store_.takeEndRequested.load() && store_.takeEndRequested.exchange(false) && wasRecording)
        dropTake(kStopDropsTake);

    // The loop clock: the plug-in's own, or with "Seguir host" the host's tempo and, while the
    // transport runs, its song position, within the loop in force since the last cycle.
    const bool follow = params_.get(kParamHostSync) > 0.5f;
    const double loopBefore = wasRecording ? takeLoopBeats
                              : snapshot != nullptr ? snapshot->loopBeats
                                                    : static_cast<double>(params_.get(kParamBars)) * 4.0;
    const ClockCycle cycle = clock_.beginCycle(follow ? host : nullptr, follow,
                                               static_cast<double>(params_.get(kParamTempo)), loopBefore, frames);
    const bool songClock = cycle.source == ClockSource::Host;
    store_.hostTempoInForce.store(cycle.source != ClockSource::Own ? static_cast<float>(cycle.tempo) : 0.0f,
                                  std::memory_order_relaxed);
    if (follow) {
        if (cycle.tempoUse != lastTempoUse_) {
            if (cycle.tempoUse == HostTempoUse::Followed)
                postSyncStatus(kSyncFollowing, cycle.tempo);
            else if (cycle.tempoUse == HostTempoUse::Missing)
                postSyncStatus(kSyncTempoMissing);
            else
                postSyncStatus(kSyncTempoOutOfRange, host != nullptr ? host->quartersPerMinute : 0.0);
        }
    }
    lastTempoUse_ = cycle.tempoUse;
    // A take never outlives its clock: a jump of the song, the transport starting or stopping,
    // or the clock switching between the host's and the plug-in's own (also by switching
    // "Seguir host" off) drops it: nothing is committed, so a stray click on the timeline
    // never erases a layer. A change of the host's tempo ends it as a change of `tempo` does:
    // it is committed. With host sync off all along, the clock is the own one in every cycle
    // and none of this happens.
    if (wasRecording) {
        if (cycle.sourceChanged)
            dropTake(cycle.previousSource != ClockSource::Own && cycle.source != ClockSource::Own ? kStopHostTransport
                                                                                                 : kStopClockSwitch);
        else if (cycle.jumped)
            dropTake(kStopHostJump);
        else if (cycle.source != ClockSource::Own && std::fabs(cycle.tempo - takeTempo) > kHostTempoChangeBpm)
            params_.forceOff(kParamRecord);
    }
    // A take waits for the song's loop start only while the song's clock runs.
    if (clock_.waiting()) {
        if (!songClock) {
            clock_.endWait();
            params_.forceOff(kParamRecord);
            postSyncStatus(kSyncWaitStopped);
        } else if (cycle.waitHasNoLoopStart) {
            postSyncStatus(kSyncNoLoopStart);
        }
    }
    if (cycle.wrapped) {
        // The song carried the loop over its end between two cycles.
        if (wasRecording) {
            releaseLiveNote(true);
            stopRecording(true);
            postStop(0, std::max(loopBefore, 0.0));
            params_.forceOff(kParamRecord);
            wasRecording = false;
        }
        nextEventIndex = 0;
        patternBank_.releaseAll();
    }
    if (cycle.repositioned) {
        // The song is elsewhere: no voice of the old place keeps sounding, and the pattern
        // plays on from its event at or after the new position.
        patternBank_.releaseAll();
        findNextEvent(snapshot);
    }

    // The part and the loop length are read before `record`: a host thread switches `record`
    // off before it writes a new part or length (sequentially consistent), so a cycle that
    // sees the new value also sees `record` off, unless it was switched on again since.
    const int part = static_cast<int>(params_.get(kParamPart));
    const double barsBeats = static_cast<double>(params_.get(kParamBars)) * 4.0;
    const bool armed = enabled && params_.get(kParamRecord) > 0.5f;
    bool recording = armed;
    bool playing = enabled && (params_.get(kParamPlay) > 0.5f || armed);
    // A take records one part over one loop at one tempo: when the part, the loop length or
    // (on the plug-in's own clock) the tempo is no longer the take's, the take ends here and
    // is committed, as when `record` goes off. With `record` on again by now (a host that
    // applies a change and a re-arm in one go), a new take starts below on the new values.
    if (wasRecording
        && (part != takePart || barsBeats != takeLoopBeats
            || (cycle.source == ClockSource::Own && cycle.tempo != takeTempo))) {
        releaseLiveNote(true);
        stopRecording(true);
        postStop(0, clock_.position());
        wasRecording = false;
    }
    // Tests only: runs between the read of `record` and the take start it decides.
    if (cycleHook_ != nullptr)
        cycleHook_(cycleHookContext_);

    // With the song's clock a take starts at a loop start of the song: the one just passed
    // when `record` came on within 50 ms of it, else the next one (at takeStartSample).
    uint32_t takeStartSample = UINT32_MAX;
    if (armed && !wasRecording && songClock) {
        const double takeLoop = static_cast<double>(params_.get(kParamBars)) * 4.0;
        if (!clock_.waiting() && clock_.justPastLoopStart(takeLoop)) {
            beginTakeAtSongLoopStart(snapshot, 0, part, cycle.tempo);
        } else {
            if (!clock_.waiting()) {
                clock_.beginWait(takeLoop);
                postSyncStatus(kSyncWaiting);
            }
            takeStartSample = clock_.nextLoopStartSample(takeLoop, frames);
            recording = false;
        }
    } else if (recording && !wasRecording) {
        beginTake(part, cycle.tempo);
        clock_.setPosition(0.0);
        nextEventIndex = 0;
        patternBank_.cutAll();
    } else if (!recording && wasRecording) {
        releaseLiveNote(true);
        stopRecording(true);
        postStop(0, clock_.position());
    }
    if (!armed && clock_.waiting()) {
        clock_.endWait();
        postSyncStatus(kSyncWaitCancelled);
    }
    if (!playing && wasPlaying) {
        patternBank_.releaseAll();
        // The song's clock keeps its place; the own clock starts again from the top.
        if (!songClock) {
            clock_.setPosition(0.0);
            nextEventIndex = 0;
        }
    }
    if (playing && !wasPlaying && follow)
        findNextEvent(snapshot);
    wasRecording = recording;
    wasPlaying = playing;

    // Brelwick Tindra MIDI may leave the built-in synth silent (its voices still run, so
    // the notes sent are the same); in Brelwick Tindra the parameter keeps its default 1.
    const bool synthHeard = params_.get(kParamMidiSynth) > 0.5f;
    float partGains[4] = {partGain(params_.get(kParamMelodyGain)), partGain(params_.get(kParamChordGain)),
                          partGain(params_.get(kParamBassGain)), partGain(params_.get(kParamDrumGain))};
    const float inputGain = dbToGain(params_.get(kParamInput));
    const float outputGain = dbToGain(params_.get(kParamOutput));
    const float monitor = 0.01f * params_.get(kParamMonitor);
    double loopLength = recording ? takeLoopBeats
                        : snapshot != nullptr ? snapshot->loopBeats
                                              : static_cast<double>(params_.get(kParamBars)) * 4.0;
    const uint32_t channels = channelCount_;
    const float channelShare = channels > 0 ? 1.0f / static_cast<float>(channels) : 0.0f;
    float peak = 0.0f;

    // "Respuesta rapida": the melodic parts' live notes come from the fast tracker. When it
    // is switched, the sounding live note ends and the path switched to starts afresh.
    const bool fast = params_.get(kParamFast) > 0.5f;
    if (fast != fastOn_) {
        releaseLiveNote(recording);
        candidateNote = -1;
        candidateCount = 0;
        unvoicedFrames = 0;
        fastTracker_.reset(sampleRate_);
        // The frames' pitch search is the slow path's alone; with `fast` on it is skipped,
        // so no block of the cycle costs much more than the others.
        analyzer_.setPitchSearch(!fast);
        fastOn_ = fast;
    }

    // --- Per sample.
    AnalysisFrame frame;
    for (uint32_t i = 0; i < frames; ++i) {
        midiOut_.setFrame(i);
        if (i == takeStartSample) {
            beginTakeAtSongLoopStart(snapshot, i, part, cycle.tempo);
            recording = true;
            wasRecording = true;
            loopLength = takeLoopBeats;
        }

        float mono = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            const float s = inputs[c][i];
            if (std::isfinite(s))
                mono += s * channelShare;
        }
        const float x = std::min(std::max(mono * inputGain, -4.0f), 4.0f);
        ++sampleClock_;
        if (recordingSlot_ >= 0)
            recordSample(x);

        if (analyzer_.process(x, params_.get(kParamGate), frame))
            handleAnalysisFrame(frame, enabled, recording, part, fast);
        if (fast) {
            FastDecision decision;
            if (fastTracker_.process(x, params_.get(kParamGate), decision))
                handleFastDecision(decision, enabled, recording, part);
            // A voice held through a take start, a part change or `live` and bypass coming
            // back sounds again at once, in the part now chosen.
            if (part != 3 && fastTracker_.sounding() && (currentNote < 0 || currentNotePart != part) && enabled
                && params_.get(kParamLive) > 0.5f) {
                const float pitch = fastTracker_.notePitch();
                const int sung = static_cast<int>(std::round(pitch));
                if (sung >= 0)
                    startFastNote(noteInRegister(snapToScale(sung, static_cast<int>(params_.get(kParamKey)),
                                                             static_cast<int>(params_.get(kParamScale))),
                                                 part),
                                  pitch, fastTracker_.level(), sampleClock_, recording, part);
            }
        }

        if (!enabled || params_.get(kParamLive) < 0.5f || (part == 3 && currentNote >= 0))
            releaseLiveNote(recording);

        if (playing && snapshot != nullptr) {
            const auto& events = snapshot->events;
            const double position = clock_.position();
            while (nextEventIndex < events.size() && events[nextEventIndex].time <= position) {
                const PatternEvent& e = events[nextEventIndex++];
                // The part being re-recorded is silent during its take; drums keep playing.
                if (recording && e.part == takePart && takePart != 3)
                    continue;
                if (e.isNoteOn)
                    patternBank_.startVoice(e.part, e.pitch, e.velocity, static_cast<int>(params_.get(kParamSound)),
                                            static_cast<int>(params_.get(kParamKit)));
                else if (e.part != 3)
                    patternBank_.releaseVoices(e.part, e.pitch);
            }
        }

        const float v = liveBank_.renderSample(partGains) + patternBank_.renderSample(partGains);
        const float synth = enabled && synthHeard ? softClip(v * outputGain) : 0.0f;

        const bool bypass = params_.get(kParamBypass) > 0.5f;
        for (uint32_t c = 0; c < channels; ++c) {
            const float in = inputs[c][i];
            if (bypass)
                outputs[c][i] = in;
            else
                outputs[c][i] = (std::isfinite(in) ? in * monitor : 0.0f) + synth;
        }

        // The own clock moves while the loop plays; the song's clock always does.
        if (playing || songClock) {
            clock_.advance();
            if (clock_.position() >= loopLength) {
                if (recording) {
                    // The take has covered exactly one pass of the loop.
                    releaseLiveNote(true);
                    stopRecording(true);
                    postStop(0, std::max(loopLength, 0.0));
                    params_.forceOff(kParamRecord);
                    recording = false;
                    wasRecording = false;
                    playing = false;
                }
                clock_.wrap(loopLength);
                nextEventIndex = 0;
                patternBank_.releaseAll();
            }
        }
        peak = std::max(peak, std::fabs(x));
    }

    // --- Epilogue: meters, then let the worker free the snapshot again.
    params_.exchange(kParamPosition, static_cast<float>(clock_.position() / std::max(loopLength, 1.0) * 100.0));
    params_.exchange(kParamRecording, recording ? 1.0f : 0.0f);
    // Silence reads exactly the declared minimum, -90 dB (20 log10 of the floor is -90.006).
    params_.exchange(kParamInputPeak, std::max(20.0f * std::log10(std::max(peak, 0.0000316f)), -90.0f));
    store_.snapshots.release();
    if (midiOutput_)
        midiOut_.endCycle(midi, frames);
}

} // namespace DISTRHO
