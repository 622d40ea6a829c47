// Everything of the pattern that the worker, the state calls and the audio cycle share:
// the published snapshots, the state lock and what it guards (status line, undo slot,
// command mailbox).
//
// Threads: `stateMutex` is the plug-in's only lock. The worker holds it for each event and
// for each command step; host threads hold it in getState/setState; the editor through
// getStateString. The audio thread never takes it: it reads snapshots through the
// lock-free exchange.
#pragma once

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
};

} // namespace DISTRHO
