#include "pattern/LayerWorker.hpp"

#include "pattern/PreciseTake.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace DISTRHO {

LayerWorker::LayerWorker(EngineEventRing& ring, PatternStore& store, ParameterStore& params, TakeRecordings* recordings)
    : ring_(ring), store_(store), params_(params), recordings_(recordings)
{
    // Requests are stamped with this ring's posted count (set before any thread runs).
    store_.eventRing = &ring_;
    layer.reserve(kMaxPatternNotes);
    batch_.reserve(kEventRingSize);
}

LayerWorker::~LayerWorker() { stop(); }

void LayerWorker::start()
{
    if (thread_.joinable())
        return;
    stopFlag_.store(false);
    thread_ = std::thread([this] { threadMain(); });
}

void LayerWorker::stop()
{
    {
        // The flag is set under the pause mutex so the thread cannot miss the wake-up
        // between its test of the flag and its wait.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        stopFlag_.exchange(true);
    }
    pauseWake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void LayerWorker::threadMain()
{
    std::unique_lock<std::mutex> pause(pauseMutex_);
    while (!stopFlag_.load()) {
        pause.unlock();
        pollOnce();
        pause.lock();
        pauseWake_.wait_for(pause, std::chrono::milliseconds(10), [this] { return stopFlag_.load(); });
    }
}

namespace {

// Whether sequence number a comes at or before b (free-running counts, wrap-safe).
inline bool atOrBefore(uint32_t a, uint32_t b) noexcept { return static_cast<int32_t>(a - b) <= 0; }

// Whether a full ring dropped events of the take this stop ends.
inline bool stopOverflowed(const EngineEvent& stop) noexcept { return (stop.note & kStopOverflowed) != 0; }

} // namespace

void LayerWorker::pollOnce()
{
    followPrecise();
    followFast();
    // The batch is copied out of the ring without the lock, so its slots are free again
    // at once, however long the exports in this poll take.
    const uint32_t first = ring_.consumedCount();
    batch_.clear();
    ring_.drainEvents([this](const EngineEvent& event) { batch_.push_back(event); });
    const uint32_t end = first + static_cast<uint32_t>(batch_.size());

    for (size_t i = 0; i < batch_.size(); ++i) {
        const EngineEvent& event = batch_[i];
        const uint32_t sequence = first + static_cast<uint32_t>(i);
        // Requests made before a take boundary was posted take effect before it.
        if (event.kind == RecordStart || event.kind == RecordStop)
            applyCommandsBefore(sequence);
        if (event.kind == RecordStop) {
            handleStop(event, sequence);
            continue;
        }
        // The lock is released after each event, so a long batch never starves getState.
        std::lock_guard<std::mutex> lock(store_.stateMutex);
        handleEvent(event, sequence);
    }
    // Requests made after an event not drained yet wait for the next poll.
    applyCommandsBefore(end);

    std::lock_guard<std::mutex> lock(store_.stateMutex);
    // Every take that started before the restore has been handled: later ones start after it.
    if (store_.restoreSeen && !takeRunning && atOrBefore(store_.restoreStamp, end))
        store_.restoreSeen = false;
}

void LayerWorker::applyCommandsBefore(uint32_t stamp)
{
    // The requests made before `stamp`, in order, up to and including the next export: that
    // export is written without the lock before the requests after it take effect, so its
    // file holds the pattern of its place and its status comes before theirs. A restore made
    // while it is written drops the undo and clear requests still waiting, as it would
    // have had the worker been idle.
    for (;;) {
        jobs_.clear();
        bool news = false;
        {
            std::lock_guard<std::mutex> lock(store_.stateMutex);
            std::vector<CommandRequest>& requests = store_.mailbox.requests;
            // `precise` or `fast` switched before the requests waiting were made is seen here
            // (read after them): its status line comes first, theirs after it.
            news = !requests.empty() && atOrBefore(requests.front().stamp, stamp) &&
                   (params_.get(kParamPrecise) != preciseSeen || params_.get(kParamFast) != fastSeen);
        }
        if (news) {
            followPrecise();
            followFast();
        }
        {
            std::lock_guard<std::mutex> lock(store_.stateMutex);
            std::vector<CommandRequest>& requests = store_.mailbox.requests;
            // Every request waiting before `stamp` was made after the previous take boundary
            // (the earlier ones were applied there), so a request identical to the one
            // before it is the same press again, however many notes came between: one.
            group_.clear();
            size_t count = 0;
            while (count < requests.size() && atOrBefore(requests[count].stamp, stamp)) {
                CommandRequest& r = requests[count];
                if (!group_.empty() && group_.back().sameAs(r)) {
                    group_.back().serial = std::max(group_.back().serial, r.serial);
                    ++count;
                    continue;
                }
                if (!group_.empty() && group_.back().kind == CommandRequest::Export)
                    break;
                group_.push_back(std::move(r));
                ++count;
            }
            if (count == 0)
                return;
            requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(count));
            commandStep(group_, jobs_);
        }
        for (ExportJob& job : jobs_)
            runExport(job);
    }
}

void LayerWorker::runExport(ExportJob& job)
{
    // The render and the file write run without the lock, so the editor's reads and the
    // host's project save never wait for the disk. This thread is the only one that
    // exports, so exports never overlap and keep the order of their requests.
    const char* status = kStatusExported;
    std::string failure;
    bool failed = false;
    try {
        runExportJob(job);
    } catch (const std::exception& e) {
        failure = e.what();
        status = failure.c_str();
        failed = true;
    }
    std::lock_guard<std::mutex> lock(store_.stateMutex);
    // A failure reported while the export ran (a restore that failed) stays in view unless
    // the export failed too: the latest failure stands.
    if (failed || store_.statusChanges == job.statusChanges)
        store_.statusText = status;
    ++store_.exportsFinished;
}

void LayerWorker::closePending(int pitch, double time)
{
    const PendingNote& entry = pendingNotes[static_cast<size_t>(pitch)];
    PatternNote note{};
    note.start = entry.start;
    note.length = std::max(std::min(time, takeLoopBeats) - entry.start, kMinNoteLength);
    note.pitch = pitch;
    note.velocity = entry.velocity;
    note.channel = channelOfPart(takePart);
    note.index = 0;
    note.group = 0;
    if (note.start < takeLoopBeats && layer.size() < kMaxPatternNotes)
        layer.push_back(note);
}

void LayerWorker::handleEvent(const EngineEvent& event, uint32_t sequence)
{
    switch (event.kind) {
    case RecordStart: {
        // A restore made before this take started no longer concerns any take.
        if (store_.restoreSeen && atOrBefore(store_.restoreStamp, sequence))
            store_.restoreSeen = false;
        takeRunning = true;
        takeStartStamp = sequence;
        takeInterfered = false;
        answeredSinceStart_ = false;
        layer.clear();
        for (PendingNote& p : pendingNotes)
            p = PendingNote{};
        takePreciseSlot = (event.velocity & kStartPrecise) != 0 && recordings_ != nullptr && event.note >= 0
                                  && event.note < TakeRecordings::kSlots
                              ? event.note
                              : -1;
        takeLiveOnly = (event.velocity & kStartLiveOnly) != 0;
        // A recording whose take the worker never saw end (`activate` dropped it, or a
        // full ring dropped its start) is given back: no take before this one can commit
        // any more.
        if (recordings_ != nullptr)
            for (int i = 0; i < TakeRecordings::kSlots; ++i) {
                TakeRecordingSlot& slot = recordings_->slot(i);
                if (i != takePreciseSlot && slot.state.load(std::memory_order_acquire) == TakeRecordingSlot::Ready
                    && atOrBefore(slot.startSequence, sequence))
                    recordings_->release(slot);
            }
        store_.statusText = takeLiveOnly ? kStatusRecordingLiveOnly : kStatusRecording;
        takeLoopBeats = event.loopBeats;
        takeTempo = event.tempo;
        takePart = std::min(std::max(event.part, 0), 3);
        break;
    }
    case NoteOn: {
        if (event.note < 0 || event.note > 127)
            break;
        PendingNote& entry = pendingNotes[static_cast<size_t>(event.note)];
        if (entry.active)
            closePending(event.note, event.time);
        entry.active = true;
        entry.start = std::min(event.time, takeLoopBeats - kMinNoteLength);
        entry.velocity = event.velocity & 0x7f;
        if ((event.velocity & kOnContinuesNote) != 0)
            for (auto it = layer.rbegin(); it != layer.rend(); ++it)
                if (it->pitch == event.note && it->channel != kDrumChannel) {
                    // The latest of its pitch: open again when it ended here.
                    if (std::fabs(it->start + it->length - std::min(event.time, takeLoopBeats)) <= 1e-9 && it->start <= entry.start) {
                        entry.start = it->start;
                        entry.velocity = it->velocity;
                        layer.erase(std::next(it).base());
                    }
                    break;
                }
        break;
    }
    case NoteOff: {
        if (event.note < 0 || event.note > 127)
            break;
        PendingNote& entry = pendingNotes[static_cast<size_t>(event.note)];
        if (event.velocity == kOffDropsNote) {
            // A withdrawn note (the middle of a slide) is not recorded: forgotten while
            // open, taken out of the layer if it ended already (the latest of its pitch
            // that starts where the withdrawal says).
            if (entry.active) {
                entry.active = false;
            } else {
                const double start = std::min(event.time, takeLoopBeats - kMinNoteLength);
                for (auto it = layer.rbegin(); it != layer.rend(); ++it)
                    if (it->pitch == event.note && it->channel != kDrumChannel) {
                        if (it->start == start)
                            layer.erase(std::next(it).base());
                        break;
                    }
            }
            break;
        }
        if (!entry.active)
            break;
        closePending(event.note, event.time);
        entry.active = false;
        break;
    }
    case DrumHit: {
        if (layer.size() >= kMaxPatternNotes)
            break;
        PatternNote note{};
        note.start = std::min(event.time, takeLoopBeats - kMinNoteLength);
        note.length = std::min(takeLoopBeats - note.start, 0.2);
        note.pitch = event.note;
        note.velocity = event.velocity;
        note.channel = kDrumChannel;
        layer.push_back(note);
        break;
    }
    case SyncStatus:
        store_.statusText = syncStatusText(event.note, event.time);
        break;
    default:
        break;
    }
}

std::string syncStatusText(int32_t code, double value)
{
    // A tempo in the classic notation, to two decimals at most ("120", "120.5").
    char number[32];
    const double rounded = std::round(value * 100.0) / 100.0;
    const auto written = std::to_chars(number, number + sizeof(number), rounded, std::chars_format::general, 7);
    const std::string tempo(number, written.ptr);
    switch (code) {
    case kSyncFollowing:
        return std::string(kStatusFollowingPrefix) + tempo + " BPM.";
    case kSyncTempoMissing:
        return kStatusHostTempoMissing;
    case kSyncTempoOutOfRange:
        return std::string(kStatusHostTempoOutOfRangePrefix) + tempo + kStatusHostTempoOutOfRangeSuffix;
    case kSyncWaiting:
        return kStatusWaitingLoopStart;
    case kSyncWaitCancelled:
        return kStatusWaitCancelled;
    case kSyncWaitStopped:
        return kStatusWaitStopped;
    case kSyncNoLoopStart:
        return kStatusNoLoopStartInCycle;
    default:
        return std::string();
    }
}

void LayerWorker::discardTake(int32_t reason)
{
    for (PendingNote& p : pendingNotes)
        p = PendingNote{};
    layer.clear();
    takePreciseSlot = -1;
    // The host clock dropped it: say how.
    if (reason == kStopHostJump || reason == kStopHostTransport || reason == kStopClockSwitch) {
        store_.statusText = reason == kStopHostJump        ? kStatusDroppedByJump
                            : reason == kStopHostTransport ? kStatusDroppedByTransport
                                                           : kStatusDroppedByClockSwitch;
        return;
    }
    // An undo or clear applied while the take ran set its own status, which stands; any
    // other drop (a restore, or a command that found nothing to do) says that the take was
    // dropped, whatever other news came in between (precise switched, a clock status, an
    // export). A command made just as the take started (after the audio thread read
    // `record`, before it posted the start) was applied before the start: its status
    // comes back.
    if (answeredSinceStart_)
        return;
    const bool answered = answerStamp == takeStartStamp && !answerStatus.empty()
                          && answerSerial > store_.lastRestoreRequest;
    store_.statusText = answered ? answerStatus : std::string(kStatusTakeDiscarded);
}

namespace {

// A note of the take's channel never outlives the next start of the same pitch: a
// playback or MIDI note-off of that pitch would otherwise cut the later note short.
// Melodic notes that the timing correction moved onto the same start become one note
// (the longest, at the loudest velocity); drum hits sharing a start stay separate hits.
void endNotesAtNextSamePitch(std::vector<PatternNote>& notes, int32_t channel, bool mergeSameStart)
{
    std::vector<size_t> order;
    for (size_t i = 0; i < notes.size(); ++i)
        if (notes[i].channel == channel)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (notes[a].pitch != notes[b].pitch)
            return notes[a].pitch < notes[b].pitch;
        return notes[a].start < notes[b].start;
    });

    std::vector<bool> removed(notes.size(), false);
    for (size_t k = 0; k < order.size(); ++k) {
        PatternNote& note = notes[order[k]];
        size_t next = k + 1;
        for (; next < order.size() && notes[order[next]].pitch == note.pitch && notes[order[next]].start == note.start;
             ++next) {
            if (!mergeSameStart)
                continue;
            const PatternNote& same = notes[order[next]];
            note.length = std::max(note.length, same.length);
            note.velocity = std::max(note.velocity, same.velocity);
            removed[order[next]] = true;
        }
        if (next < order.size() && notes[order[next]].pitch == note.pitch)
            note.length = std::max(std::min(note.length, notes[order[next]].start - note.start), kMinNoteLength);
        if (mergeSameStart)
            k = next - 1;
    }

    size_t kept = 0;
    for (size_t i = 0; i < notes.size(); ++i)
        if (!removed[i])
            notes[kept++] = notes[i];
    notes.resize(kept);
}

} // namespace

void LayerWorker::commitTake(const EngineEvent& event, const char* status)
{
    const double end = std::min(event.time, takeLoopBeats);
    for (int pitch = 0; pitch < 128; ++pitch) {
        if (!pendingNotes[static_cast<size_t>(pitch)].active)
            continue;
        closePending(pitch, end);
        pendingNotes[static_cast<size_t>(pitch)].active = false;
    }

    // The layer goes onto the pattern as it stands now: a drum take adds its hits, any
    // other take replaces its part. Kept notes come first, in their order, then the layer
    // in closing order, up to the pattern's note limit.
    const PatternSnapshot* current = store_.snapshots.current();
    Pattern working = current != nullptr ? current->pattern : Pattern();
    working.tempo = takeTempo;
    if (takePart != 3) {
        auto& kept = working.notes;
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const PatternNote& n) { return partOfChannel(n.channel) == takePart; }),
                   kept.end());
    }
    for (const PatternNote& note : layer)
        if (working.notes.size() < kMaxPatternNotes)
            working.notes.push_back(note);
    layer.clear();

    // Notes kept from a longer loop that start at or after the end of this take's loop are
    // left out of the new pattern (the undo slot keeps the longer one whole); the rest are
    // clipped to the loop by buildSnapshot.
    auto& notes = working.notes;
    const size_t before = notes.size();
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [&](const PatternNote& n) { return !(n.start < takeLoopBeats); }),
                notes.end());
    const bool leftOut = notes.size() != before;

    // Timing correction: each start of the take's part moves toward the nearest sixteenth
    // by the quantize strength; on the drum part this re-corrects the kept hits as well.
    const float q = params_.get(kParamQuantize) * 0.01f;
    for (PatternNote& note : working.notes) {
        if (partOfChannel(note.channel) != takePart)
            continue;
        const double grid = std::round(4.0 * note.start) / 4.0;
        double start = note.start + (grid - note.start) * static_cast<double>(q);
        start = std::min(start, takeLoopBeats - kMinNoteLength);
        note.start = std::max(start, 0.0);
    }
    endNotesAtNextSamePitch(notes, channelOfPart(takePart), takePart != 3);

    std::unique_ptr<PatternSnapshot> snapshot;
    try {
        snapshot = buildSnapshot(std::move(working), takeLoopBeats);
    } catch (const std::exception& e) {
        store_.statusText = e.what();
        return;
    }
    saveUndo();
    store_.snapshots.publishSnapshot(std::move(snapshot));
    if (status != nullptr)
        store_.statusText = status;
    else
        store_.statusText = stopOverflowed(event) ? kStatusOverflow : leftOut ? kStatusLeftOutsideLoop : kStatusLayerSaved;
}

bool LayerWorker::restoredSinceTakeStart() const
{
    return store_.restoreSeen && !atOrBefore(store_.restoreStamp, takeStartStamp);
}

void LayerWorker::handleStop(const EngineEvent& event, uint32_t sequence)
{
    (void)sequence;
    TakeRecordingSlot* slot = nullptr;
    TakeSettings settings;
    {
        std::lock_guard<std::mutex> lock(store_.stateMutex);
        // Without its RecordStart (already committed or dropped) a stop commits nothing.
        if (!takeRunning)
            return;
        // Dropped: a command ended it (the audio thread marks that stop), an undo or clear
        // came while it ran, or a pattern was restored after it started.
        if (event.velocity != 0 || takeInterfered || restoredSinceTakeStart()) {
            takeRunning = false;
            if (takePreciseSlot >= 0 && recordings_ != nullptr)
                if (TakeRecordingSlot* ready = recordings_->readyAt(takePreciseSlot, takeStartStamp))
                    recordings_->release(*ready);
            discardTake(event.velocity);
            return;
        }
        if (takePreciseSlot < 0) {
            takeRunning = false;
            // A live-only take says so unless the live take's own status says more.
            commitTake(event, takeLiveOnly && !stopOverflowed(event) ? kStatusSavedLiveOnly : nullptr);
            return;
        }
        slot = recordings_->readyAt(takePreciseSlot, takeStartStamp);
        if (slot == nullptr) {
            takeRunning = false;
            takePreciseSlot = -1;
            commitTake(event, stopOverflowed(event) ? nullptr : kStatusPreciseFailed);
            return;
        }
        // A recording the transcriber cannot take (a host rate too low for it) keeps the
        // live events, and the status line says why.
        if (const char* why = preciseRateStatus(slot->sampleRate, slot->settings.part == 3)) {
            recordings_->release(*slot);
            takeRunning = false;
            takePreciseSlot = -1;
            commitTake(event, stopOverflowed(event) ? nullptr : why);
            return;
        }
        settings = slot->settings;
        store_.statusText = kStatusTranscribing;
    }

    // Outside the lock, as an export runs: getState and setState never wait for it. The
    // slot is the worker's until it is released (Ready); the audio thread records the
    // next take into the other one.
    bool transcribed = false;
    try {
        if (slot->truncated)
            throw std::runtime_error("take longer than its recording");
        TranscriptionSettings ts;
        ts.sampleRate = slot->sampleRate;
        ts.gateDb = settings.gate;
        ts.drums = settings.part == 3;
        transcription_ = transcriber_.transcribe(slot->samples.get(), slot->length, ts);
        preciseTakeEvents(transcription_, settings, preciseEvents_);
        transcribed = true;
    } catch (const std::exception&) {
        transcribed = false;
    }

    std::lock_guard<std::mutex> lock(store_.stateMutex);
    recordings_->release(*slot);
    takeRunning = false;
    takePreciseSlot = -1;
    // A pattern restored while the take was transcribed drops it, as it would have before.
    if (restoredSinceTakeStart()) {
        discardTake(0);
        return;
    }
    if (!transcribed) {
        // The live events stay: they are committed, and the status says why.
        commitTake(event, kStatusPreciseFailed);
        return;
    }
    // The transcription's events take the place of the live ones, through the same rules.
    for (PendingNote& p : pendingNotes)
        p = PendingNote{};
    layer.clear();
    for (const EngineEvent& e : preciseEvents_)
        handleEvent(e, takeStartStamp);
    commitTake(event, kStatusSavedPrecise);
}

void LayerWorker::followPrecise()
{
    const float precise = params_.get(kParamPrecise);
    if (precise == preciseSeen)
        return;
    preciseSeen = precise;
    const bool on = precise > 0.5f;
    bool allocated = true;
    if (on && recordings_ != nullptr) {
        try {
            recordings_->allocate();
        } catch (const std::bad_alloc&) {
            allocated = false;
        }
    }
    std::lock_guard<std::mutex> lock(store_.stateMutex);
    store_.statusText = !on ? kStatusPreciseOff : allocated ? kStatusPreciseOn : kStatusPreciseNoMemory;
}

void LayerWorker::followFast()
{
    // Seen from its default, so a project restored with `fast` on says so once, as `precise` does.
    const float fast = params_.get(kParamFast);
    if (fast == fastSeen)
        return;
    fastSeen = fast;
    std::lock_guard<std::mutex> lock(store_.stateMutex);
    store_.statusText = fast > 0.5f ? kStatusFastOn : kStatusFastOff;
}

void LayerWorker::saveUndo()
{
    const PatternSnapshot* current = store_.snapshots.current();
    if (current != nullptr) {
        store_.undoSlot.pattern = current->pattern;
        store_.undoSlot.loopBeats = current->loopBeats;
    } else {
        store_.undoSlot.pattern = Pattern();
        store_.undoSlot.loopBeats = static_cast<double>(params_.get(kParamBars)) * 4.0;
    }
    store_.undoAvailable = true;
}

void LayerWorker::commandStep(const std::vector<CommandRequest>& group, std::vector<ExportJob>& jobs)
{
    // An undo or clear ends the running take (its stop follows); the take is dropped.
    bool ends = false;
    uint64_t serial = 0;
    for (const CommandRequest& r : group)
        if (r.kind != CommandRequest::Export) {
            ends = true;
            serial = std::max(serial, r.serial);
        }
    if (takeRunning && ends)
        takeInterfered = true;
    if (ends) {
        answerStamp = group.back().stamp;
        answerSerial = serial;
        answerStatus.clear();
    }

    // Each request in the order it was made: an undo after a clear undoes the clear, a
    // clear after an undo clears what the undo brought back, an export takes the pattern
    // as it stands at its place. A request that fails says why in the status line and is
    // done with; the ones after it still take effect here, before any later take boundary.
    for (const CommandRequest& r : group) {
        try {
            if (r.kind == CommandRequest::Undo) {
                if (!store_.undoAvailable)
                    continue;
                const UndoSlot restore = store_.undoSlot;
                // Built before the slot is overwritten, so a failure loses neither state.
                auto snapshot = buildSnapshot(restore.pattern, restore.loopBeats);
                saveUndo();
                store_.snapshots.publishSnapshot(std::move(snapshot));
                store_.statusText = kStatusUndone;
                answerStatus = kStatusUndone;
            } else if (r.kind == CommandRequest::Clear) {
                const PatternSnapshot* current = store_.snapshots.current();
                if (current == nullptr)
                    continue;
                Pattern kept = current->pattern;
                const int part = r.clearPart;
                kept.notes.erase(std::remove_if(kept.notes.begin(), kept.notes.end(),
                                                [&](const PatternNote& n) { return partOfChannel(n.channel) == part; }),
                                 kept.notes.end());
                auto snapshot = buildSnapshot(std::move(kept), current->loopBeats);
                saveUndo();
                store_.snapshots.publishSnapshot(std::move(snapshot));
                store_.statusText = kStatusCleared;
                answerStatus = kStatusCleared;
            } else {
                jobs.emplace_back();
                takeExportJob(store_, params_, r, jobs.back());
            }
        } catch (const std::exception& e) {
            store_.statusText = e.what();
            if (r.kind != CommandRequest::Export)
                answerStatus = e.what();
            if (!jobs.empty() && !jobs.back().requested)
                jobs.pop_back();
        }
    }
    // The running take, which this step's undo or clear drops, was answered by its status.
    if (takeRunning && ends && !answerStatus.empty())
        answeredSinceStart_ = true;
}

} // namespace DISTRHO
