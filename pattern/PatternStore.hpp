// Everything of the pattern that the worker, the state calls and the audio cycle share:
// the published snapshots, the state lock and what it guards (status line, undo slot,
// command mailbox).
//
// Threads: `stateMutex` is the plug-in's only lock. The worker holds it for each event and
// for each command step; host threads hold it in getState/setState; the editor through
// getStateString. The audio thread never takes it: it reads snapshots through the
// lock-free exchange.
#pragma once

#include "pattern/EngineEventRing.hpp"
#include "pattern/Pattern.hpp"
#include "pattern/SnapshotExchange.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace DISTRHO {

// A request from setState (undo, clear or export), stamped with the event ring's posted
// count when it was made: the worker applies it after every event posted before it and
// before every event posted after it, so commands and take boundaries take effect in the
// order they happened. Among requests with one stamp, `order` (the store's count of
// requests) keeps the order they were made in.
struct CommandRequest {
    enum Kind : int32_t { Undo = 0, Clear = 1, Export = 2 };
    Kind kind = Undo;
    uint32_t stamp = 0;     // the ring's posted count when the request was made
    uint64_t order = 0;     // the mailbox's count of requests when it was made (from 1)
    uint64_t serial = 0;    // the store's count of take-ending requests (undo, clear, restore)
    int32_t clearPart = 0;  // Clear: the part to clear
    int32_t exportKind = 0; // Export: 1 MIDI, 2 WAV
    std::string exportPath; // Export: the destination file

    // The same request again: same kind, and the same part or the same file and format.
    bool sameAs(const CommandRequest& other) const noexcept
    {
        if (kind != other.kind)
            return false;
        if (kind == Clear)
            return clearPart == other.clearPart;
        if (kind == Export)
            return exportKind == other.exportKind && exportPath == other.exportPath;
        return true;
    }
};

// Requests from setState waiting for the worker, in the order they were made; the worker
// carries them out in that order. A request identical to the one just before it, with no
// take boundary between them (the same stamp), is that request again and collapses into
// it, as a repeated button press would: two undos in a row are one undo.
struct CommandMailbox {
    std::vector<CommandRequest> requests;
    uint64_t made = 0; // requests made so far; the next one's order is made + 1

    // Host thread, stateMutex held. Allocates.
    void add(CommandRequest request)
    {
        request.order = ++made;
        if (!requests.empty() && requests.back().stamp == request.stamp && requests.back().sameAs(request)) {
            // The later one stands for both (its take-ending serial is the latest).
            requests.back() = std::move(request);
            return;
        }
        requests.push_back(std::move(request));
    }
    bool pending(CommandRequest::Kind kind) const noexcept
    {
        for (const CommandRequest& r : requests)
            if (r.kind == kind)
                return true;
        return false;
    }
    // The latest pending request of a kind, or null.
    const CommandRequest* latest(CommandRequest::Kind kind) const noexcept
    {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->kind == kind)
                return &*it;
        return nullptr;
    }
    bool empty() const noexcept { return requests.empty(); }
};

struct UndoSlot {
    Pattern pattern;
    double loopBeats = 16.0;
};

inline constexpr const char* kStatusStart =
    "Activa monitorizacion de entrada en la pista del microfono. Volumen de escucha moderado.";

struct PatternStore {
    std::mutex stateMutex;
    SnapshotExchange snapshots;                 // publication under stateMutex only
    std::string statusText = kStatusStart;      // guarded by stateMutex
    UndoSlot undoSlot;                          // guarded by stateMutex
    bool undoAvailable = false;                 // guarded by stateMutex
    CommandMailbox mailbox;                     // guarded by stateMutex
    // Exports whose outcome is in statusText, counted up by the worker; lets a caller
    // tell when the export it asked for is done. Guarded by stateMutex.
    uint64_t exportsFinished = 0;

    // Status lines set from outside the worker (setState's failed restore, the engine's
    // showStatus), counted up under stateMutex: an export that finishes after one of them
    // does not hide it.
    uint64_t statusChanges = 0;

    // The event ring, set once by the worker's constructor before any other thread runs.
    const EngineEventRing* eventRing = nullptr;

    // A restored pattern drops every take that started before it and is not committed yet,
    // whatever the order of that take's stop and the restore: the worker compares this
    // stamp (the ring's posted count at the restore) with the take's RecordStart. Guarded
    // by stateMutex.
    bool restoreSeen = false;
    uint32_t restoreStamp = 0;
    // Take-ending requests (undo, clear, restore) counted in the order they were made, and
    // the count of the latest restore: tells whether a dropped take was ended last by a
    // restore (no status of its own) or by an undo or clear. Guarded by stateMutex.
    uint64_t endRequests = 0;
    uint64_t lastRestoreRequest = 0;

    // Raised by undo, clear and a restore (host threads), taken by the audio thread at the
    // start of a cycle before it reads `record`: a take running then is ended and marked
    // as dropped, so a command either ends a take that has started or comes before it,
    // never both. seq_cst: the raise follows the command's switch of `record` to 0.
    std::atomic<bool> takeEndRequested{false};

    // The host's tempo the loop runs at, 0 while it runs at the plug-in's own `tempo`: written
    // by the audio thread every cycle, read by the export (the tempo that played) and the
    // "info" text. Relaxed: a self-contained value, read at any moment.
    std::atomic<float> hostTempoInForce{0.0f};

    // Host or worker thread, stateMutex held: the ring's posted count now (0 without a ring).
    uint32_t stampNow() const noexcept { return eventRing != nullptr ? eventRing->postedCount() : 0; }
};

} // namespace DISTRHO
