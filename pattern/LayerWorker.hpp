// The plug-in's background thread: turns the events of a take into a layer of the
// pattern, carries out undo, clear and export requests, and reports every outcome as
// the status line.
//
// Threads: the worker thread runs pollOnce() every 10 ms. It is the only consumer of the
// event ring, and it holds stateMutex for each single event and for each command step;
// an export's render and file write run without it, and so does the transcription of a
// take recorded with `precise` on (at its RecordStop, from the recording slot the audio
// thread handed over; about 6 ms of CPU per second of take), so getState/setState never
// wait longer than one event or command step. The take state (pendingNotes, layer,
// takeLoopBeats, takePart, ...) is touched by the worker only. The worker allocates the
// take recordings (about 15 MB) the first time it sees `precise` on.
//
// One timeline: every command request carries the ring's posted count when it was made,
// and the worker applies events and commands in that order; requests made between the same
// two events take effect in the order they were made (an undo after a clear undoes it). A take collects its own layer
// and merges it onto the pattern as it stands at the take's end; it commits only if no
// undo, clear or restore came between its start and its end (a restore also drops a take
// that ended before it but was not committed yet, or while it was being transcribed).
// A precise take commits its transcription's notes and hits in place of its live events,
// through the same handlers and the same commit; when no recording was ready or the
// transcription fails, its live events are committed and the status line says so.
#pragma once

#include "pattern/EngineEventRing.hpp"
#include "pattern/ParameterStore.hpp"
#include "pattern/PatternStore.hpp"
#include "pattern/TakeRecording.hpp"
#include "dsp/TakeTranscriber.hpp"

#include <array>
#include <vector>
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
// The host clock (host sync on): takes it dropped, and its news.
inline constexpr const char* kStatusDroppedByJump = "Toma descartada: el host salto a otra posicion.";
inline constexpr const char* kStatusDroppedByTransport = "Toma descartada: el transporte del host arranco o se detuvo.";
inline constexpr const char* kStatusDroppedByClockSwitch
    = "Toma descartada: el bucle cambio entre el reloj del host y el propio.";
inline constexpr const char* kStatusFollowingPrefix = "Siguiendo el tempo del host: ";   // + tempo + " BPM."
inline constexpr const char* kStatusHostTempoMissing = "El host no da su tempo: el bucle sigue el tempo propio.";
inline constexpr const char* kStatusHostTempoOutOfRangePrefix = "Tempo del host de ";   // + tempo + ...
inline constexpr const char* kStatusHostTempoOutOfRangeSuffix = " BPM, fuera de 50 a 220: el bucle sigue el tempo propio.";
inline constexpr const char* kStatusWaitingLoopStart = "Esperando el inicio del bucle en el host para grabar.";
inline constexpr const char* kStatusWaitCancelled = "Toma cancelada antes de empezar.";
inline constexpr const char* kStatusWaitStopped
    = "Toma cancelada: el transporte del host se detuvo antes del inicio del bucle.";
inline constexpr const char* kStatusNoLoopStartInCycle
    = "El ciclo del host no pasa por un inicio de bucle: la toma no puede empezar ahi.";

// The status line of a SyncStatus event (host clock news). Worker thread; allocates.
std::string syncStatusText(int32_t code, double value);
inline constexpr const char* kStatusExported = "Exportacion completada. Importa el archivo en el DAW.";
inline constexpr const char* kStatusNothingToExport = "Graba al menos una capa antes de exportar.";
inline constexpr const char* kStatusRecordingLiveOnly
    = "Grabando con la deteccion en directo: la transcripcion precisa aun no esta lista.";
inline constexpr const char* kStatusTranscribing = "Transcribiendo la toma entera.";
inline constexpr const char* kStatusSavedPrecise = "Capa guardada con transcripcion precisa. Elige otra parte para continuar.";
inline constexpr const char* kStatusSavedLiveOnly
    = "Capa guardada con la deteccion en directo: la transcripcion precisa no estaba lista.";
inline constexpr const char* kStatusPreciseFailed
    = "Capa guardada con la deteccion en directo: la transcripcion precisa fallo.";
inline constexpr const char* kStatusPreciseOn = "Transcripcion precisa activada: cada toma se transcribe entera al terminar.";
inline constexpr const char* kStatusPreciseOff = "Transcripcion precisa desactivada: las tomas guardan la deteccion en directo.";
inline constexpr const char* kStatusPreciseNoMemory
    = "Sin memoria para la transcripcion precisa; las tomas guardan la deteccion en directo.";
inline constexpr const char* kStatusFastOn
    = "Respuesta rapida activada: melodia, acordes y bajo responden al instante.";
inline constexpr const char* kStatusFastOff = "Respuesta rapida desactivada.";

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
    uint64_t statusChanges = 0; // the store's count of setState status lines when taken
};

class LayerWorker {
public:
    // Allocates the take's layer, the batch buffer and the transcriber's transforms.
    // `recordings` (optional) are the takes recorded for the precise transcription; the
    // worker allocates their buffers when `precise` is first on.
    LayerWorker(EngineEventRing& ring, PatternStore& store, ParameterStore& params, TakeRecordings* recordings = nullptr);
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
    // stateMutex held for the next three.
    void handleEvent(const EngineEvent& event, uint32_t sequence);
    void closePending(int pitch, double time);
    // `status`: the line set after a commit; null for the live take's own (saved, or
    // overflow, or notes left outside a shorter loop).
    void commitTake(const EngineEvent& event, const char* status = nullptr);
    // reason: the RecordStop's velocity (kStopDropsTake or a kStopHost* reason), or 0 when
    // an undo, clear or restore made while the take ran drops it.
    void discardTake(int32_t reason);
    // The end of a take (RecordStop): dropped, committed from its live events, or
    // transcribed outside the lock from its recording and committed from that. Takes the
    // lock itself.
    void handleStop(const EngineEvent& event, uint32_t sequence);
    // Worker, stateMutex held: whether a restore came after the running take started.
    bool restoredSinceTakeStart() const;
    // Worker: follows `precise` (allocating the recordings when it is first on) and says so
    // in the status line. Takes the lock to set the status.
    void followPrecise();
    // Worker: follows `fast` and says so in the status line when it changes (from the host,
    // automation or the editor). Takes the lock to set the status.
    void followFast();
    // Applies, under the lock, the pending requests made before `stamp` (the ring's posted
    // count of the next take boundary, or of the end of the drained batch) in the order they
    // were made; each export among them is rendered and written without the lock before
    // the requests after it are applied.
    void applyCommandsBefore(uint32_t stamp);
    void commandStep(const std::vector<CommandRequest>& group, std::vector<ExportJob>& jobs);
    void runExport(ExportJob& job);

    EngineEventRing& ring_;
    PatternStore& store_;
    ParameterStore& params_;

    // Take state: worker thread only.
    std::array<PendingNote, 128> pendingNotes{};
    std::vector<PatternNote> layer; // the running take's closed notes and hits, in closing order
    double takeLoopBeats = 16.0;
    double takeTempo = 96.0;
    int32_t takePart = 0;
    bool takeRunning = false;     // between a handled RecordStart and its RecordStop
    uint32_t takeStartStamp = 0;  // the ring's sequence number of the take's RecordStart
    bool takeInterfered = false;  // an undo or clear was applied while the take ran
    bool answeredSinceStart_ = false; // ... and set its status (which a drop leaves standing)
    uint32_t answerStamp = 0;     // stamp of the latest undo or clear applied
    uint64_t answerSerial = 0;    // its place among the take-ending requests
    std::string answerStatus;     // the status it set (empty when it set none)

    TakeRecordings* recordings_;  // null: takes always record the live way
    int32_t takePreciseSlot = -1; // the running take's recording slot, -1 for none
    bool takeLiveOnly = false;    // precise was on but no slot was ready at the take's start
    float preciseSeen = 0.0f;     // `precise` at the previous poll
    float fastSeen = kParameterTable[kParamFast].defaultValue; // `fast` at the previous poll
    TakeTranscriber transcriber_;
    Transcription transcription_;
    std::vector<EngineEvent> preciseEvents_;

    std::vector<EngineEvent> batch_;      // one drained batch, copied out of the ring
    std::vector<CommandRequest> group_;   // the requests of one command step
    std::vector<ExportJob> jobs_;         // the exports of one command step, in order

    std::thread thread_;
    std::mutex pauseMutex_;              // only for the interruptible 10 ms pause
    std::condition_variable pauseWake_;
    std::atomic<bool> stopFlag_{false};
};

// Worker thread, stateMutex held: takes an export request (the last command of a step)
// into job, copying the pattern and the parameters it needs. Throws std::runtime_error with "Graba al menos una capa antes
// de exportar." when there is nothing to export. Allocates.
void takeExportJob(PatternStore& store, const ParameterStore& params, const CommandRequest& request, ExportJob& job);

// Worker thread, without the state lock: renders and writes the file of a taken job.
// Throws std::runtime_error with the writers' Spanish message on failure. Allocates;
// blocks on the file system.
void runExportJob(const ExportJob& job);

} // namespace DISTRHO
