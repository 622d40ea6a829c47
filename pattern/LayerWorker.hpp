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
#include <string>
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
inline constexpr const char* kStatusLeftOutsideLoop
    = "Capa guardada. Las notas fuera del bucle mas corto se han quitado; DESHACER las recupera.";
inline constexpr const char* kStatusTakeDiscarded = "Toma descartada.";
inline constexpr const char* kStatusExported = "Exportacion completada. Importa el archivo en el DAW.";
inline constexpr const char* kStatusNothingToExport = "Graba al menos una capa antes de exportar.";

// Everything an export needs, copied out under the state lock so that the render and the
// file write run without it.
struct ExportJob {
    bool requested = false;
    int32_t kind = 0; // 1 MIDI, 2 WAV
    std::string path;
    PatternSnapshot snapshot{};
    float tempo = 96.0f;
    float output = 0.0f;          // dB
    float partGains[4] = {0, 0, 0, 0}; // dB: melody, chords, bass, drums
    int32_t sound = 0;
    int32_t kit = 0;
};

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
    void handleEvent(const EngineEvent& event, uint32_t sequence);
    void closePending(int pitch, double time);
    void commitTake(const EngineEvent& event);
    void discardTake();
    void commandStep(ExportJob& job);

    EngineEventRing& ring_;
    PatternStore& store_;
    ParameterStore& params_;

    // Take state: worker thread only.
    std::array<PendingNote, 128> pendingNotes{};
    Pattern working;
    double takeLoopBeats = 16.0;
    int32_t takePart = 0;
    bool takeRunning = false; // between a handled RecordStart and its RecordStop

    std::thread thread_;
    std::mutex pauseMutex_;              // only for the interruptible 10 ms pause
    std::condition_variable pauseWake_;
    std::atomic<bool> stopFlag_{false};
};

// Worker thread, stateMutex held: takes the pending export request (the last command of
// a step) into job, copying the pattern and the parameters it needs; job.requested stays
// false without a request. Throws std::runtime_error with "Graba al menos una capa antes
// de exportar." when there is nothing to export. Allocates.
void takeExportJob(PatternStore& store, const ParameterStore& params, ExportJob& job);

// Worker thread, without the state lock: renders and writes the file of a taken job.
// Throws std::runtime_error with the writers' Spanish message on failure. Allocates;
// blocks on the file system.
void runExportJob(const ExportJob& job);

} // namespace DISTRHO
