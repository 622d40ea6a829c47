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

#include <cstdint>
#include <mutex>
#include <string>

namespace DISTRHO {

// Requests from setState, collapsed as flags until the worker's next command step.
struct CommandMailbox {
    bool exportRequested = false;
    int32_t exportKind = 0; // 1 MIDI, 2 WAV
    std::string exportPath;
    bool clearRequested = false;
    int32_t clearPart = 0;
    bool undoRequested = false;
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

    // The event ring, set once by the engine's constructor before any other thread runs.
    const EngineEventRing* eventRing = nullptr;

    // Undo, clear and a restored pattern end a running take and discard it. The request
    // marks the ring's posted count at that moment; the worker discards the take whose
    // RecordStop it finds at or after the mark, and drops a mark that no running take
    // reaches. The earliest pending mark is kept. Guarded by stateMutex.
    bool takeDiscardPending = false;
    uint32_t takeDiscardMark = 0;

    // Host or worker thread, stateMutex held.
    void requestTakeDiscard() noexcept
    {
        if (takeDiscardPending)
            return;
        takeDiscardPending = true;
        takeDiscardMark = eventRing != nullptr ? eventRing->postedCount() : 0;
    }
};

} // namespace DISTRHO
