#include "pattern/LayerWorker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace DISTRHO {

LayerWorker::LayerWorker(EngineEventRing& ring, PatternStore& store, ParameterStore& params) noexcept
    : ring_(ring), store_(store), params_(params)
{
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

void LayerWorker::pollOnce()
{
    // Records are copied out of the ring before the lock is taken; the lock is released
    // after each one, so a long batch never starves getState.
    ring_.drainEvents([this](const EngineEvent& event, uint32_t sequence) {
        std::lock_guard<std::mutex> lock(store_.stateMutex);
        handleEvent(event, sequence);
    });

    ExportJob job;
    {
        std::lock_guard<std::mutex> lock(store_.stateMutex);
        // Every event posted before a discard mark has been handled and no take runs:
        // the request ended nothing, so the mark must not touch a later take.
        if (store_.takeDiscardPending && !takeRunning
            && static_cast<int32_t>(ring_.consumedCount() - store_.takeDiscardMark) >= 0)
            store_.takeDiscardPending = false;
        commandStep(job);
    }
    if (!job.requested)
        return;

    // The render and the file write run without the lock, so the editor's reads and the
    // host's project save never wait for the disk. This thread is the only one that
    // exports, so exports never overlap and keep the order of their requests.
    const char* status = kStatusExported;
    std::string failure;
    try {
        runExportJob(job);
    } catch (const std::exception& e) {
        failure = e.what();
        status = failure.c_str();
    }
    std::lock_guard<std::mutex> lock(store_.stateMutex);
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
    if (note.start < takeLoopBeats && working.notes.size() <= kMaxPatternNotes - 1)
        working.notes.push_back(note);
}

void LayerWorker::handleEvent(const EngineEvent& event, uint32_t sequence)
{
    // Whether this event was posted after the pending discard request (wrap-safe).
    const bool afterDiscardMark
        = store_.takeDiscardPending && static_cast<int32_t>(sequence - store_.takeDiscardMark) >= 0;
    switch (event.kind) {
    case RecordStart: {
        // A take that starts after the request is not the one the request ended.
        if (afterDiscardMark)
            store_.takeDiscardPending = false;
        takeRunning = true;
        const PatternSnapshot* current = store_.snapshots.current();
        working = current != nullptr ? current->pattern : Pattern();
        working.tempo = event.tempo;
        if (event.part != 3) {
            auto& notes = working.notes;
            notes.erase(std::remove_if(notes.begin(), notes.end(),
                                       [&](const PatternNote& n) { return partOfChannel(n.channel) == event.part; }),
                        notes.end());
        }
        for (PendingNote& p : pendingNotes)
            p = PendingNote{};
        store_.statusText = kStatusRecording;
        takeLoopBeats = event.loopBeats;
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
        entry.velocity = event.velocity;
        break;
    }
    case NoteOff: {
        if (event.note < 0 || event.note > 127 || !pendingNotes[static_cast<size_t>(event.note)].active)
            break;
        closePending(event.note, event.time);
        pendingNotes[static_cast<size_t>(event.note)].active = false;
        break;
    }
    case DrumHit: {
        if (working.notes.size() > kMaxPatternNotes - 1)
            break;
        PatternNote note{};
        note.start = std::min(event.time, takeLoopBeats - kMinNoteLength);
        note.length = std::min(takeLoopBeats - note.start, 0.2);
        note.pitch = event.note;
        note.velocity = event.velocity;
        note.channel = kDrumChannel;
        working.notes.push_back(note);
        break;
    }
    case RecordStop:
        // Without its RecordStart (already committed or discarded) a stop commits nothing.
        if (!takeRunning)
            break;
        takeRunning = false;
        if (afterDiscardMark) {
            store_.takeDiscardPending = false;
            discardTake();
        } else {
            commitTake(event);
        }
        break;
    default:
        break;
    }
}

void LayerWorker::discardTake()
{
    for (PendingNote& p : pendingNotes)
        p = PendingNote{};
    // The command that ended the take sets its own status; only a take that no command
    // has answered yet says that it was dropped.
    if (store_.statusText == kStatusRecording)
        store_.statusText = kStatusTakeDiscarded;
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

void LayerWorker::commitTake(const EngineEvent& event)
{
    const double end = std::min(event.time, takeLoopBeats);
    for (int pitch = 0; pitch < 128; ++pitch) {
        if (!pendingNotes[static_cast<size_t>(pitch)].active)
            continue;
        closePending(pitch, end);
        pendingNotes[static_cast<size_t>(pitch)].active = false;
    }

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
        snapshot = buildSnapshot(working, takeLoopBeats);
    } catch (const std::exception& e) {
        store_.statusText = e.what();
        return;
    }
    saveUndo();
    store_.snapshots.publishSnapshot(std::move(snapshot));
    store_.statusText = ring_.overflowed() ? kStatusOverflow : leftOut ? kStatusLeftOutsideLoop : kStatusLayerSaved;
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

void LayerWorker::commandStep(ExportJob& job)
{
    CommandMailbox& mailbox = store_.mailbox;
    try {
        if (mailbox.undoRequested) {
            mailbox.undoRequested = false;
            if (store_.undoAvailable) {
                const UndoSlot restore = store_.undoSlot;
                // Built before the slot is overwritten, so a failure loses neither state.
                auto snapshot = buildSnapshot(restore.pattern, restore.loopBeats);
                saveUndo();
                store_.snapshots.publishSnapshot(std::move(snapshot));
                store_.statusText = kStatusUndone;
            }
        }
        if (mailbox.clearRequested) {
            mailbox.clearRequested = false;
            if (const PatternSnapshot* current = store_.snapshots.current()) {
                Pattern kept = current->pattern;
                const int part = mailbox.clearPart;
                kept.notes.erase(std::remove_if(kept.notes.begin(), kept.notes.end(),
                                                [&](const PatternNote& n) { return partOfChannel(n.channel) == part; }),
                                 kept.notes.end());
                auto snapshot = buildSnapshot(std::move(kept), current->loopBeats);
                saveUndo();
                store_.snapshots.publishSnapshot(std::move(snapshot));
                store_.statusText = kStatusCleared;
            }
        }
        takeExportJob(store_, params_, job);
    } catch (const std::exception& e) {
        store_.statusText = e.what();
    }
}

} // namespace DISTRHO
