// The plug-in's background thread: turns the events of a take into a layer of the
// pattern, carries out undo, clear and export requests, and reports every outcome as
// the status line.
//
// Threads: the worker thread runs pollOnce() every 10 ms. It is the only consumer of the
// event ring, and it holds stateMutex for each single event and for the whole command
// step (an export included), so getState/setState never wait longer than one of those.
// pendingNotes, working, takeLoopBeats and takePart are touched by the worker only.
#pragma once

#include "pattern/EngineEventRing.hpp"
#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace DISTRHO {

struct PendingNote {
    bool active = false;
    double start = 0.0;
    int32_t velocity = 90;
};

inline constexpr double kMinNoteLength = 1.0 / 960.0;

inline constexpr const char* kStatusRecording = "Grabando: bateria suma golpes; las otras partes reemplazan su capa.";
inline constexpr const char* kStatusLayerSaved = "Capa guardada. Elige otra parte para continuar.";
inline constexpr const char* kStatusOverflow = "Capacidad de grabacion superada; revisa la capa.";
inline constexpr const char* kStatusUndone = "Ultimo cambio deshecho.";
inline constexpr const char* kStatusCleared = "Capa borrada. Puedes deshacer.";

class LayerWorker {
public:
    LayerWorker(EngineEventRing& ring, PatternStore& store, ParameterStore& params) noexcept;
    ~LayerWorker();
    LayerWorker(const LayerWorker&) = delete;
    LayerWorker& operator=(const LayerWorker&) = delete;

    // Host thread (plug-in construction): starts the polling thread. Allocates the thread.
    void start();
    // Host thread (plug-in destruction): sets the stop flag, wakes the thread from its pause
    // and joins it. A take or command in progress is finished first; nothing is committed
    // afterwards. Blocks for at most one event or command step.
    void stop();

    // Worker thread, or a test after stop(): one poll: drain the ring handling each event
    // under the lock, then the command step under the lock.
    void pollOnce();

    // Worker thread, with stateMutex held: the state before a change, into the undo slot.
    void saveUndo();

private:
    void threadMain();
    void handleEvent(const EngineEvent& event);
    void closePending(int pitch, double time);
    void commitTake(const EngineEvent& event);
    void commandStep();

    EngineEventRing& ring_;
    PatternStore& store_;
    ParameterStore& params_;

    // Take state: worker thread only.
    std::array<PendingNote, 128> pendingNotes{};
    Pattern working;
    double takeLoopBeats = 16.0;
    int32_t takePart = 0;

    std::thread thread_;
    std::mutex pauseMutex_;              // only for the interruptible 10 ms pause
    std::condition_variable pauseWake_;
    std::atomic<bool> stopFlag_{false};
};

// Worker thread, stateMutex held: the export request, the last command of a step.
// Throws std::runtime_error with the Spanish message on failure.
void runExportCommand(PatternStore& store, const ParameterStore& params);

} // namespace DISTRHO
