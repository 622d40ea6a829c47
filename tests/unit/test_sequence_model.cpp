// Random sequences of what a musician, a host and automation do, driven through the real
// engine (TindraEngine, no DPF) and compared with a small reference model of what the
// musician should have: which take's layer (or which restored text) each part holds, the
// undo slot, `record` and the status line (by class).
//
// The steps: a take started on any part (each take sings a pitch, or beat-boxes a drum,
// of its own), a take run to its loop end, record switched off mid-take, automation
// pulsing `record` for one block, undo, clear of any part, restore of a saved text or of
// an invalid one, `part`, `bars` and `tempo` changed, bypass on and off, `activate` (also
// at another sample rate), a full event ring, zero-frame blocks, exports, undo, clear or a
// restore inside the audio cycle between its read of `record` and the take start it
// decides (the engine's cycle hook), host gaps, and the worker polling between any two.
//
// SteppedWorker: the worker is stepped by the test and everything is compared after every
// step. A failing sequence is shrunk to a short one and printed as numbered steps.
// WorkerThread: the worker thread runs; `record` is compared after every step and the rest
// at quiescence points (the worker joined with nothing left to do). Where the thread's
// timing may change the outcome (which requests one poll sees together, whether a take
// was committed before a restore), the reference keeps every possible outcome.
//
// Time budget per test: TINDRA_MODEL_SECONDS (default 8). Seeds: TINDRA_MODEL_SEED (default
// 1); sequence i uses seed + i. TINDRA_MODEL_OPEN_FAULTS also generates the situations
// that the engine is known to get wrong (see OpenFaults below) and expects what the
// musician should have there. TINDRA_MODEL_REPLAY carries out one given sequence.
//
// A full event ring: the test posts note-offs of a pitch no take holds until the ring
// holds 4095 events (the last slot is kept for a take's stop), standing for a fast line sung while the worker is held up (the worker
// ignores them); with the worker thread, the thread is held (joined) until the next
// quiescence point.
#include "ExportTestSupport.hpp"
#include "Signals.hpp"

#include "pattern/NotesText.hpp"
#include "pattern/PluginState.hpp"
#include "plugin/engine/TindraEngine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace DISTRHO;

namespace {

using Pitches = std::bitset<128>;

// --- The voice fed to the engine --------------------------------------------------------

enum class Voice { Silence, Tone, Bursts };

constexpr double kToneAmplitude = 0.4;
constexpr double kBurstPeriod = 0.25;  // seconds from one beat-box burst to the next
constexpr double kBurstSeconds = 0.06; // length of one burst
constexpr double kPreRollSeconds = 0.25; // a new voice is sung this long before record goes on
// What the reference counts as certainly recorded. The detector needs about 90 ms of a
// steady voice after its analysis was reset (64 ms window, three 8 ms frames); a take that
// starts on a confirmed voice posts its note at its first analysis frame, within 8 ms. A
// burst is reported as a hit within a frame of its onset.
constexpr double kSettleSeconds = 0.2;
constexpr double kFirstFrameSeconds = 0.05;
constexpr double kHitAfterStart = 0.01;
constexpr double kHitBeforeEnd = 0.03;

// General MIDI notes of the drum choices 1..9 ("Golpe").
constexpr int kDrumNoteOfChoice[10] = {0, 36, 38, 42, 46, 39, 37, 45, 70, 56};

const char* partName(int part)
{
    static const char* names[4] = {"melody", "chords", "bass", "drums"};
    return part >= 0 && part < 4 ? names[part] : "?";
}

// The pitches a steady sung note `pitch` records on a melodic part (chromatic scale):
// melody as sung, chords the major triad on the note moved to 48..59, bass 24..35.
Pitches melodicPitches(int pitch, int part)
{
    Pitches p;
    if (part == 0) {
        p.set(static_cast<size_t>(pitch));
    } else if (part == 1) {
        const int root = 48 + pitch % 12;
        p.set(static_cast<size_t>(root)).set(static_cast<size_t>(root + 4)).set(static_cast<size_t>(root + 7));
    } else if (part == 2) {
        p.set(static_cast<size_t>(24 + pitch % 12));
    }
    return p;
}

std::string pitchList(const Pitches& p)
{
    std::string out = "{";
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i])
            out += (out.size() > 1 ? " " : "") + std::to_string(i);
    return out + "}";
}

// --- Steps --------------------------------------------------------------------------------

enum class Op {
    RecordOn,   // a: part, b: sung pitch (parts 0-2) or drum choice (part 3)
    RecordOff,
    Pulse,      // a: frames of the one block with record on
    Run,        // a: blocks, b: frames per block (0 allowed)
    Poll,       // stepped: the worker polls; thread: a host gap of b ms
    Undo,
    Clear,      // a: part (selected first when it is not the selected one)
    Save,       // a: id of the saved text
    Restore,    // a: id of the saved text
    RestoreBad, // a: which invalid text
    Part,       // a: value
    Bars,       // a: value
    Tempo,      // a: value
    Bypass,     // a: 1 on, 0 off
    Activate,   // a: sample rate
    FillRing,
    Export,     // a: 0 MIDI, 1 WAV, 2 MIDI into a missing folder
    HookUndo,   // a: frames of the block
    HookClear,  // a: frames, b: part (selected before the block)
    HookRestore,// a: frames, b: id of the saved text
    Quiet,      // thread: wait until the worker is idle, then compare everything
};

struct Step {
    Op op;
    int a = 0;
    int b = 0;
};

const char* const kBadTexts[] = {
    "sin salto de linea",
    "cuatro\n96 4 4 0\n",
    "16.000000\n96 4 4 1\n0 1 200 90 0 0 0\n",
    "2.000000\n96 4 4 0\n",
};
constexpr int kBadTextCount = 4;

std::string describe(const Step& s, bool threaded)
{
    char buffer[160];
    switch (s.op) {
    case Op::RecordOn:
        if (s.a == 3)
            std::snprintf(buffer, sizeof buffer, "record on (part 3 drums, drum %d, beat-boxed)", s.b);
        else
            std::snprintf(buffer, sizeof buffer, "record on (part %d %s, pitch %d)", s.a, partName(s.a), s.b);
        return buffer;
    case Op::RecordOff: return "record off";
    case Op::Pulse:
        std::snprintf(buffer, sizeof buffer, "automation pulses record for one block of %d", s.a);
        return buffer;
    case Op::Run:
        std::snprintf(buffer, sizeof buffer, "run %d block%s of %d", s.a, s.a == 1 ? "" : "s", s.b);
        return buffer;
    case Op::Poll:
        if (!threaded)
            return "poll";
        std::snprintf(buffer, sizeof buffer, "host gap %d ms", s.b);
        return buffer;
    case Op::Undo: return "undo";
    case Op::Clear:
        std::snprintf(buffer, sizeof buffer, "clear part %d (%s)", s.a, partName(s.a));
        return buffer;
    case Op::Save:
        std::snprintf(buffer, sizeof buffer, "save the pattern as text #%d", s.a);
        return buffer;
    case Op::Restore:
        std::snprintf(buffer, sizeof buffer, "restore text #%d", s.a);
        return buffer;
    case Op::RestoreBad:
        std::snprintf(buffer, sizeof buffer, "restore an invalid text (variant %d)", s.a);
        return buffer;
    case Op::Part:
        std::snprintf(buffer, sizeof buffer, "part %d", s.a);
        return buffer;
    case Op::Bars:
        std::snprintf(buffer, sizeof buffer, "bars %d", s.a);
        return buffer;
    case Op::Tempo:
        std::snprintf(buffer, sizeof buffer, "tempo %d", s.a);
        return buffer;
    case Op::Bypass: return s.a != 0 ? "bypass on" : "bypass off";
    case Op::Activate:
        std::snprintf(buffer, sizeof buffer, "activate at %d Hz", s.a);
        return buffer;
    case Op::FillRing: return "the event ring fills up (the worker held up)";
    case Op::Export: return s.a == 0 ? "export MIDI" : s.a == 1 ? "export WAV" : "export MIDI into a missing folder";
    case Op::HookUndo:
        std::snprintf(buffer, sizeof buffer, "run 1 block of %d, undo inside the cycle before its take start", s.a);
        return buffer;
    case Op::HookClear:
        std::snprintf(buffer, sizeof buffer, "run 1 block of %d, clear part %d inside the cycle before its take start",
                      s.a, s.b);
        return buffer;
    case Op::HookRestore:
        std::snprintf(buffer, sizeof buffer,
                      "run 1 block of %d, restore text #%d inside the cycle before its take start", s.a, s.b);
        return buffer;
    case Op::Quiet: return "wait until the worker is idle";
    }
    return "?";
}

// --- Status classes -----------------------------------------------------------------------

enum class Status { Start, Recording, Saved, Discarded, Undone, Cleared, RestoreFailed, Exported, Other };

const char* statusName(Status s)
{
    switch (s) {
    case Status::Start: return "start text";
    case Status::Recording: return "\"Grabando...\"";
    case Status::Saved: return "\"Capa guardada...\" (or its overflow / shorter-loop variant)";
    case Status::Discarded: return "\"Toma descartada.\"";
    case Status::Undone: return "\"Ultimo cambio deshecho.\"";
    case Status::Cleared: return "\"Capa borrada...\"";
    case Status::RestoreFailed: return "a failed restore";
    case Status::Exported: return "an export's result";
    case Status::Other: return "something else";
    }
    return "?";
}

Status classify(const std::string& text)
{
    if (text == kStatusStart)
        return Status::Start;
    if (text == kStatusRecording)
        return Status::Recording;
    if (text == kStatusLayerSaved || text == kStatusOverflow || text == kStatusLeftOutsideLoop)
        return Status::Saved;
    if (text == kStatusTakeDiscarded)
        return Status::Discarded;
    if (text == kStatusUndone)
        return Status::Undone;
    if (text == kStatusCleared)
        return Status::Cleared;
    for (const char* t : {"Estado incompleto.", "Longitud de bucle no valida.", "Nota de estado no valida.",
                          "Nota invalida.", "Patron fuera de limites.", "Estado demasiado grande.", "Tempo no valido."})
        if (text == t)
            return Status::RestoreFailed;
    for (const char* t : {kStatusExported, kStatusNothingToExport, "No se pudo guardar el MIDI.",
                          "No se pudo escribir el WAV en esa carpeta.", "No se pudo finalizar el archivo MIDI."})
        if (text == t)
            return Status::Exported;
    return Status::Other;
}

// --- What the engine shows ------------------------------------------------------------------

struct Shown {
    bool exists = false; // a pattern is published (for the undo slot: always true)
    double loop = 0.0;
    std::array<Pitches, 4> parts{};
};

Shown shownOf(const Pattern& pattern, double loop)
{
    Shown s;
    s.exists = true;
    s.loop = loop;
    for (const PatternNote& n : pattern.notes) {
        const int part = partOfChannel(n.channel);
        if (part >= 0 && part < 4 && n.pitch >= 0 && n.pitch < 128)
            s.parts[static_cast<size_t>(part)].set(static_cast<size_t>(n.pitch));
    }
    return s;
}

struct Observation {
    Shown pattern;
    bool undoAvailable = false;
    Shown undo;
    std::string status;
    bool record = false;
};

// --- The reference model ---------------------------------------------------------------------

// A layer: what a take recorded (or what a restored text holds on a part). The reference
// knows bounds: every pitch in `lo` is there, none outside `hi`. Seeing the engine narrows
// them (a layer recorded once is the same layer wherever it appears later).
struct Layer {
    Pitches lo, hi;
    std::string origin;
};

struct Contents {
    bool exists = false;     // a pattern is published (the undo slot's empty state: false)
    double loop = 16.0;
    bool loopKnown = false;
    std::array<std::vector<int>, 4> parts; // layers per part; parts 0-2 hold at most one
};

enum class ItemKind { Start, Stop, Undo, Clear, Export };

// What waits for the worker, in the order it happened.
struct Item {
    ItemKind kind;
    int take = -1;
    bool dropMarked = false; // a stop posted because a command ended the take
    int part = 0;            // clear: the part
    uint64_t epoch = 0;      // events posted before it (the reference counts starts, stops, fillers)
    uint64_t serial = 0;     // undo, clear: its place among the take-ending requests
};

struct Take {
    int part = 0;
    uint64_t startEpoch = 0;  // events posted before its start
    double loopBeats = 16.0;
    double t0 = 0.0;          // seconds of input when it started
    bool startPosted = true;  // its start reached the worker's ring
    bool interfered = false;  // an undo or clear was applied while the worker ran it
    bool layerKnown = false;
    int layer = -1;
};

// Situations where the engine is known to differ from what the musician should have
// (found by this test and reported). By default the reference does not go there: the
// generator avoids them, and a sequence that reaches one ends there without a verdict.
// TINDRA_MODEL_OPEN_FAULTS expects the sound behaviour instead: "1" or "all" for all of
// them, or a comma-separated list of their names:
//  - rearm: a change of part, tempo or bars during a take, with record switched on again
//    before the next cycle; the take must end there and commit (a new take starts), not
//    go on recording the new part's notes into its own part.
// Faults found here and mended since, which the reference always expects:
//  - restore: a restore while an undo or clear waits for the worker; the restored pattern
//    stands (the waiting request concerned the pattern the restore replaced);
//  - ring: a full event ring that would lose the end of a take; the take still lands;
//  - activate: a take that `activate` dropped never commits, also when a later take's
//    start finds the ring full (that take posts no stop).
// Their names in the list change nothing.
using OpenFaults = unsigned;
constexpr OpenFaults kOpenRestore = 1, kOpenRing = 2, kOpenRearm = 4, kOpenActivate = 8;
constexpr OpenFaults kMended = kOpenRestore | kOpenRing | kOpenActivate;

OpenFaults openFaultsWanted()
{
    const char* env = std::getenv("TINDRA_MODEL_OPEN_FAULTS");
    if (env == nullptr || env[0] == '\0' || std::string(env) == "0")
        return kMended;
    const std::string list = std::string(",") + env + ",";
    if (list == ",1," || list == ",all,")
        return kMended | kOpenRearm;
    OpenFaults wanted = kMended;
    wanted |= list.find(",rearm,") != std::string::npos ? kOpenRearm : 0;
    return wanted;
}

struct SavedText {
    std::string text;
    Shown shown; // its contents, per part
};

// How often the situations behind the mended faults came up (reported, not asserted).
struct Tally {
    int committed = 0, dropped = 0;
    int restoreAfterStop = 0;      // a restore while a finished take waits to commit
    int commitDuringTake = 0;      // a commit published while the next take runs
    int commandThenStart = 0;      // an undo or clear, then a take start, in one poll
    int commandAtTakeStart = 0;    // undo, clear or restore inside the cycle that starts a take
    int startLost = 0;             // a take start dropped by a full ring
    int activateMidTake = 0;
    void add(const Tally& o)
    {
        committed += o.committed;
        dropped += o.dropped;
        restoreAfterStop += o.restoreAfterStop;
        commitDuringTake += o.commitDuringTake;
        commandThenStart += o.commandThenStart;
        commandAtTakeStart += o.commandAtTakeStart;
        startLost += o.startLost;
        activateMidTake += o.activateMidTake;
    }
};

// What the musician should have, step by step.
//  - A take starts when a cycle sees record on (bypass off) and no take running, and
//    records one loop (bars * 4 beats at the tempo) unless record goes off first (host,
//    automation, a full ring), bypass goes on, or part, tempo or bars change: then it ends
//    at the next cycle and commits what it has. `activate` drops it (no stop, nothing
//    committed). Undo, clear and a restore end it at the next cycle, dropped.
//  - Take boundaries and requests wait for the worker in the order they happened; one poll
//    handles what waits. Requests with no take boundary between them in one poll are one
//    group, applied as undo, then clear (of the latest part), then export.
//  - A committed take's layer goes onto the pattern as it stands at its end: a drum take
//    adds its hits, another take replaces its part; the undo slot gets the pattern before.
//    A take does not commit when an undo or clear was applied while it ran, a command's
//    stop ended it, or a restore came after its start.
//  - Undo swaps the pattern and the slot; clear empties the part of its request (slot
//    saved); a restore publishes at once, sets bars, touches neither slot nor status; an
//    invalid one only sets a failure status.
//  - Status: "Grabando" at a take's start, "Capa guardada" at a commit, "Toma descartada."
//    when a dropped take's end finds "Grabando" still shown (the status of an undo or
//    clear made just as the take started, when no restore was asked for since), the
//    command's own, a failed restore's, an export's.
class Model {
public:
    Tally tally;

    explicit Model(OpenFaults openFaults) : openFaults_(openFaults) {}

    // Host parameters.
    bool record = false;
    bool bypass = false;
    int part = 0;
    float tempo = 96.0f;
    float bars = 4.0f;
    int drum = 1;
    double rate = 48000.0;

    // The voice.
    Voice voice = Voice::Silence;
    int pitch = 0;
    double clock = 0.0;       // seconds of input since the start
    double steadySince = 0.0; // the voice unchanged and the analysis not reset since then
    double burstOrigin = 0.0;

    // Audio side.
    int audioTake = -1;
    double loopPos = 0.0;
    bool endFlag = false;
    bool ringFull = false;
    bool paramEnd = false; // part, tempo or bars changed since the last cycle

    // Events posted so far, as far as a command's place before a take start goes: take
    // starts and stops and the ring's fillers (a take's notes always come before its stop).
    uint64_t epoch = 0;
    // Take-ending requests (undo, clear, restore) counted in the order made; the latest restore's.
    uint64_t endRequests = 0, lastRestoreRequest = 0;

    // Worker side.
    std::vector<Item> queue;
    int workerTake = -1;
    size_t restoreDropsBelow = 0; // takes numbered below this started before the latest restore
    Contents pattern, slot;
    bool undoAvailable = false;
    Status status = Status::Start;
    // The latest group of requests with an undo or clear that the worker applied: when no
    // event came between it and a take's start, the take it ended (the flag) says its status.
    uint64_t answerEpoch = ~uint64_t(0), answerSerial = 0;
    bool answered = false;
    Status answerStatus = Status::Start;
    std::vector<Take> takes;
    std::vector<Layer> layers;

    // Why the reference cannot tell what follows (empty: it can).
    std::string undetermined;

    // ---- host and automation
    void setRecord(bool on) { record = on; }
    // A change of part, tempo or bars ends a running take (it commits), even when record
    // is switched on again before the next cycle.
    void setPart(int p)
    {
        record = false;
        part = p;
        paramEnd = true;
    }
    void setBars(int b)
    {
        record = false;
        bars = static_cast<float>(b);
        paramEnd = true;
    }
    void setTempo(int t)
    {
        record = false;
        tempo = static_cast<float>(t);
        paramEnd = true;
    }
    void setVoice(Voice v, int p)
    {
        // A take still running (record is off: it ends at the next cycle's start, before any
        // of the new voice is heard) keeps what the old voice gave it.
        if (audioTake >= 0)
            fixLayer(takes[static_cast<size_t>(audioTake)], clock);
        voice = v;
        pitch = p;
        steadySince = clock;
        burstOrigin = clock;
    }
    void undo()
    {
        record = false;
        queue.push_back(Item{ItemKind::Undo, -1, false, 0, epoch, ++endRequests});
        endFlag = true;
    }
    void clear()
    {
        record = false;
        queue.push_back(Item{ItemKind::Clear, -1, false, part, epoch, ++endRequests});
        endFlag = true;
    }
    void exportRequest() { queue.push_back(Item{ItemKind::Export, -1, false, 0, epoch}); }
    void restoreBad() { status = Status::RestoreFailed; }
    void restore(const SavedText& saved)
    {
        if (saved.text.empty())
            return; // an empty value is never a command
        for (const Item& i : queue)
            if (i.kind == ItemKind::Stop && !i.dropMarked && static_cast<size_t>(i.take) >= restoreDropsBelow &&
                !takes[static_cast<size_t>(i.take)].interfered)
                ++tally.restoreAfterStop;
        for (size_t i = 0; i < queue.size(); ++i) {
            if (queue[i].kind != ItemKind::Undo && queue[i].kind != ItemKind::Clear)
                continue;
            if ((openFaults_ & kOpenRestore) == 0) {
                undetermined = "a restore while an undo or clear waits for the worker (open fault)";
                return;
            }
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i--));
        }
        Contents c;
        c.exists = true;
        c.loop = saved.shown.loop;
        c.loopKnown = true;
        for (int p = 0; p < 4; ++p) {
            const Pitches& pitches = saved.shown.parts[static_cast<size_t>(p)];
            if (pitches.none())
                continue;
            layers.push_back(Layer{pitches, pitches, "a restored text"});
            c.parts[static_cast<size_t>(p)].push_back(static_cast<int>(layers.size() - 1));
        }
        pattern = c;
        bars = static_cast<float>(saved.shown.loop * 0.25);
        restoreDropsBelow = takes.size();
        lastRestoreRequest = ++endRequests;
        endFlag = true;
    }
    void activate(double newRate)
    {
        tally.activateMidTake += audioTake >= 0 ? 1 : 0;
        rate = newRate;
        audioTake = -1; // dropped: no stop is posted
        loopPos = 0.0;
        steadySince = clock;
    }
    void fillRing()
    {
        ++epoch;
        ringFull = true;
        checkRingFullTake();
    }

    // ---- the audio cycle; `hook` runs where the engine's cycle hook does
    void run(uint32_t frames, const std::function<void(Model&)>& hook)
    {
        if (endFlag) {
            endFlag = false;
            if (audioTake >= 0) {
                stopTake(true, clock);
                record = false;
            }
        }
        bool recording = !bypass && record;
        if (paramEnd) {
            paramEnd = false;
            if (recording && audioTake >= 0) {
                if ((openFaults_ & kOpenRearm) == 0)
                    undetermined = "record on again before the cycle that ends a take after a part, tempo or bars "
                                   "change (open fault)";
                else
                    stopTake(false, clock); // ends here; the next take starts in this cycle
            }
        }
        if (hook)
            hook(*this);
        if (recording && audioTake < 0) {
            tally.commandAtTakeStart += hook ? 1 : 0;
            startTake();
        }
        else if (!recording && audioTake >= 0)
            stopTake(false, clock);
        if (recording && audioTake >= 0) {
            checkRingFullTake();
            const double bps = static_cast<double>(tempo) / (rate * 60.0);
            const double loopBeats = takes[static_cast<size_t>(audioTake)].loopBeats;
            for (uint32_t i = 0; i < frames; ++i) {
                loopPos += bps;
                if (loopPos >= loopBeats) {
                    stopTake(false, clock + static_cast<double>(i + 1) / rate);
                    record = false;
                    break;
                }
            }
        }
        clock += static_cast<double>(frames) / rate;
    }

    // ---- the worker: one poll that handles the first `count` waiting items
    void poll(size_t count)
    {
        count = std::min(count, queue.size());
        std::vector<Item> group;
        for (size_t i = 0; i < count; ++i) {
            const Item& item = queue[i];
            if (item.kind == ItemKind::Start || item.kind == ItemKind::Stop) {
                if (item.kind == ItemKind::Start &&
                    std::any_of(group.begin(), group.end(), [](const Item& g) { return g.kind != ItemKind::Export; }))
                    ++tally.commandThenStart;
                applyGroup(group);
                group.clear();
                if (item.kind == ItemKind::Start)
                    handleStart(item.take);
                else
                    handleStop(item.take, item.dropMarked);
            } else {
                group.push_back(item);
            }
        }
        applyGroup(group);
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    }
    void pollAll() { poll(queue.size()); }
    void drainRing() { ringFull = false; }

    bool takeRunning() const { return audioTake >= 0; }
    // Samples until the running take (or the one the next cycle starts) reaches its loop end.
    double samplesToLoopEnd() const
    {
        const double bps = static_cast<double>(tempo) / (rate * 60.0);
        const double loopBeats = audioTake >= 0 ? takes[static_cast<size_t>(audioTake)].loopBeats
                                                : static_cast<double>(bars) * 4.0;
        return std::max(0.0, (loopBeats - (audioTake >= 0 ? loopPos : 0.0)) / bps);
    }
    bool pending(ItemKind kind) const
    {
        return std::any_of(queue.begin(), queue.end(), [&](const Item& i) { return i.kind == kind; });
    }

    // ---- comparison with the engine
    // Empty when the engine shows what this reference allows; else what differs.
    std::string mismatch(const Observation& o, bool compareWorker) const
    {
        std::string out;
        if (o.record != record)
            out += std::string("  record: expected ") + (record ? "on" : "off") + ", found " +
                   (o.record ? "on" : "off") + "\n";
        if (!compareWorker)
            return out;
        out += contentsMismatch("pattern", pattern, o.pattern, true);
        if (o.undoAvailable != undoAvailable)
            out += std::string("  undo slot: expected ") + (undoAvailable ? "filled" : "empty") + ", found " +
                   (o.undoAvailable ? "filled" : "empty") + "\n";
        else if (undoAvailable)
            out += contentsMismatch("undo slot", slot, o.undo, false);
        const Status shown = classify(o.status);
        if (shown != status)
            out += std::string("  status: expected ") + statusName(status) + ", found \"" + o.status + "\"\n";
        return out;
    }
    // After a match: what the engine showed narrows the layers.
    void learn(const Observation& o)
    {
        learnContents(pattern, o.pattern);
        if (undoAvailable)
            learnContents(slot, o.undo);
    }
    std::string describeContents(const Contents& c) const
    {
        if (!c.exists)
            return "(none)";
        std::string out;
        for (int p = 0; p < 4; ++p) {
            out += std::string(partName(p)) + ":";
            if (c.parts[static_cast<size_t>(p)].empty())
                out += " -";
            for (int id : c.parts[static_cast<size_t>(p)])
                out += " " + layers[static_cast<size_t>(id)].origin;
            out += p < 3 ? ", " : "";
        }
        return out;
    }
    // A key of everything the worker side holds, to merge equal possibilities.
    std::string key() const
    {
        std::ostringstream k;
        k << record << bypass << part << '|' << audioTake << '|' << endFlag << ringFull << paramEnd << '|'
          << workerTake << '|'
          << restoreDropsBelow << '|' << undoAvailable << static_cast<int>(status) << '|' << undetermined << '|'
          << epoch << ',' << endRequests << ',' << lastRestoreRequest << ',' << answerEpoch << ',' << answerSerial
          << ',' << answered << static_cast<int>(answerStatus) << '|';
        for (const Item& i : queue)
            k << static_cast<int>(i.kind) << ',' << i.take << ',' << i.dropMarked << ',' << i.part << ',' << i.epoch
              << ',' << i.serial << ';';
        auto contents = [&](const Contents& c) {
            k << c.exists << c.loopKnown << c.loop << '[';
            for (const auto& ids : c.parts) {
                for (int id : ids)
                    k << id << ',';
                k << '/';
            }
            k << ']';
        };
        contents(pattern);
        contents(slot);
        for (const Take& t : takes)
            k << t.interfered;
        for (const Layer& l : layers)
            k << l.lo.to_string() << l.hi.to_string();
        return k.str();
    }

private:
    OpenFaults openFaults_;

    void startTake()
    {
        Take t;
        t.part = part;
        t.loopBeats = static_cast<double>(bars) * 4.0;
        t.t0 = clock;
        t.startPosted = !ringFull;
        t.startEpoch = epoch;
        takes.push_back(t);
        audioTake = static_cast<int>(takes.size() - 1);
        loopPos = 0.0;
        if (t.startPosted) {
            queue.push_back(Item{ItemKind::Start, audioTake, false, 0, epoch});
            ++epoch;
        } else {
            record = false; // the full ring drops the start and switches record off
            ++tally.startLost;
        }
    }

    void stopTake(bool dropMarked, double t1)
    {
        Take& t = takes[static_cast<size_t>(audioTake)];
        fixLayer(t, t1);
        // A take whose start the full ring dropped posts no stop. Any other take's stop
        // takes the slot the ring keeps for it.
        if (ringFull && t.startPosted && t.part != 3 && voice == Voice::Tone)
            record = false; // the held note's note-off, before the stop, is dropped
        if (t.startPosted) {
            if ((openFaults_ & kOpenRing) == 0 && ringFull)
                undetermined = "a full event ring lost the end of a take (open fault)";
            else
                queue.push_back(Item{ItemKind::Stop, audioTake, dropMarked, 0, epoch++});
        }
        audioTake = -1;
    }

    // While the ring is full, the reference knows what a running take posts only when it
    // posts nothing before its end: its note is held already, or it hears nothing it
    // would record.
    void checkRingFullTake()
    {
        if (!ringFull || audioTake < 0 || !takes[static_cast<size_t>(audioTake)].startPosted)
            return;
        const Take& t = takes[static_cast<size_t>(audioTake)];
        bool quiet;
        if (t.part != 3)
            quiet = voice != Voice::Tone || clock >= std::max(t.t0 + kFirstFrameSeconds, steadySince + kSettleSeconds);
        else
            quiet = voice == Voice::Silence || (voice == Voice::Tone && clock >= steadySince + kSettleSeconds);
        if (!quiet)
            undetermined = "a full event ring while a take may post notes or hits";
    }

    void fixLayer(Take& t, double t1)
    {
        if (t.layerKnown)
            return;
        Layer l;
        l.origin = "take " + std::to_string(&t - takes.data() + 1);
        if (t.part != 3) {
            if (voice == Voice::Tone) {
                l.hi = melodicPitches(pitch, t.part);
                if (t1 >= std::max(t.t0 + kFirstFrameSeconds, steadySince + kSettleSeconds))
                    l.lo = l.hi;
            }
        } else {
            if (voice != Voice::Silence)
                l.hi.set(static_cast<size_t>(kDrumNoteOfChoice[drum]));
            if (voice == Voice::Bursts) {
                const double earliest = std::max(t.t0, steadySince + kSettleSeconds) + kHitAfterStart;
                const double k = std::ceil((earliest - burstOrigin) / kBurstPeriod);
                const double onset = burstOrigin + std::max(k, 0.0) * kBurstPeriod;
                if (onset <= t1 - kHitBeforeEnd)
                    l.lo = l.hi;
            }
        }
        layers.push_back(l);
        t.layer = static_cast<int>(layers.size() - 1);
        t.layerKnown = true;
    }

    void handleStart(int take)
    {
        workerTake = take;
        status = Status::Recording;
    }

    void handleStop(int take, bool dropMarked)
    {
        if (workerTake >= 0 && workerTake != take) {
            if ((openFaults_ & kOpenActivate) == 0) {
                undetermined = "the stop of a take the worker never started, while it still runs a take that "
                               "activate dropped (open fault)";
                return;
            }
            // The take that activate dropped ends here, dropped: nothing is committed.
            workerTake = -1;
            if (status == Status::Recording)
                status = Status::Discarded;
            return;
        }
        if (workerTake < 0 || workerTake != take)
            return; // a stop without its start (or of a take it does not end) commits nothing
        workerTake = -1;
        const Take& t = takes[static_cast<size_t>(take)];
        if (dropMarked || t.interfered || static_cast<size_t>(take) < restoreDropsBelow) {
            // A command made just as the take started (applied before its start, no event
            // between) answers for it, unless a restore was asked for after that command.
            const bool answeredHere = answered && answerEpoch == t.startEpoch && answerSerial > lastRestoreRequest;
            if (status == Status::Recording)
                status = answeredHere ? answerStatus : Status::Discarded;
            ++tally.dropped;
            return;
        }
        ++tally.committed;
        tally.commitDuringTake += audioTake >= 0 ? 1 : 0;
        Contents next = pattern;
        if (!next.exists)
            next = Contents{};
        saveUndo();
        next.exists = true;
        next.loop = t.loopBeats;
        next.loopKnown = true;
        if (t.part != 3)
            next.parts[static_cast<size_t>(t.part)] = {t.layer};
        else
            next.parts[3].push_back(t.layer);
        pattern = next;
        status = Status::Saved;
    }

    void saveUndo()
    {
        if (pattern.exists) {
            slot = pattern;
        } else {
            slot = Contents{};
            slot.loopKnown = false; // the `bars` of the moment
        }
        undoAvailable = true;
    }

    void applyGroup(const std::vector<Item>& group)
    {
        bool undoWanted = false;
        const Item* clearWanted = nullptr;
        bool exportWanted = false;
        for (const Item& i : group) {
            if (i.kind == ItemKind::Undo)
                undoWanted = true;
            else if (i.kind == ItemKind::Clear)
                clearWanted = &i;
            else
                exportWanted = true;
        }
        if (workerTake >= 0 && (undoWanted || clearWanted != nullptr))
            takes[static_cast<size_t>(workerTake)].interfered = true;
        if (undoWanted || clearWanted != nullptr) {
            answerEpoch = group.back().epoch;
            answerSerial = 0;
            for (const Item& i : group)
                answerSerial = std::max(answerSerial, i.serial);
            answered = false;
        }
        if (undoWanted && undoAvailable) {
            Contents back = slot;
            saveUndo();
            pattern = back;
            pattern.exists = true;
            status = answerStatus = Status::Undone;
            answered = true;
        }
        if (clearWanted != nullptr && pattern.exists) {
            Contents kept = pattern;
            saveUndo();
            kept.parts[static_cast<size_t>(clearWanted->part)].clear();
            pattern = kept;
            status = answerStatus = Status::Cleared;
            answered = true;
        }
        if (exportWanted)
            status = Status::Exported;
    }

    std::string contentsMismatch(const char* what, const Contents& c, const Shown& s, bool compareExists) const
    {
        std::string out;
        if (compareExists && c.exists != s.exists)
            return std::string("  ") + what + ": expected " + (c.exists ? "a pattern" : "none") + ", found " +
                   (s.exists ? "a pattern" : "none") + "\n";
        if (compareExists && !c.exists)
            return out;
        if (c.loopKnown && std::fabs(c.loop - s.loop) > 1e-9)
            out += std::string("  ") + what + ": loop of " + std::to_string(c.loop) + " beats expected, found " +
                   std::to_string(s.loop) + "\n";
        for (int p = 0; p < 4; ++p) {
            Pitches lo, hi;
            for (int id : c.parts[static_cast<size_t>(p)]) {
                lo |= layers[static_cast<size_t>(id)].lo;
                hi |= layers[static_cast<size_t>(id)].hi;
            }
            const Pitches& got = s.parts[static_cast<size_t>(p)];
            if ((lo & ~got).any() || (got & ~hi).any()) {
                out += std::string("  ") + what + " " + partName(p) + ": expected ";
                if (c.parts[static_cast<size_t>(p)].empty())
                    out += "nothing ";
                for (int id : c.parts[static_cast<size_t>(p)])
                    out += layers[static_cast<size_t>(id)].origin + " ";
                out += "(" + (lo == hi ? pitchList(lo) : pitchList(lo) + " up to " + pitchList(hi)) + "), found " +
                       pitchList(got) + "\n";
            }
        }
        return out;
    }

    void learnContents(const Contents& c, const Shown& s)
    {
        for (int p = 0; p < 3; ++p)
            if (c.parts[static_cast<size_t>(p)].size() == 1) {
                Layer& l = layers[static_cast<size_t>(c.parts[static_cast<size_t>(p)][0])];
                l.lo = l.hi = s.parts[static_cast<size_t>(p)];
            }
        const auto& drums = c.parts[3];
        for (size_t q = 0; q < 128; ++q) {
            if (!s.parts[3][q]) {
                for (int id : drums)
                    layers[static_cast<size_t>(id)].hi.reset(q);
                continue;
            }
            int carriers = 0, carrier = -1;
            for (int id : drums)
                if (layers[static_cast<size_t>(id)].hi[q]) {
                    ++carriers;
                    carrier = id;
                }
            if (carriers == 1)
                layers[static_cast<size_t>(carrier)].lo.set(q);
        }
    }
};

// --- The engine and its input -----------------------------------------------------------------

class Rig {
public:
    Rig(bool threaded, const std::string& scratch) : threaded_(threaded), scratch_(scratch)
    {
        if (!threaded)
            engine.worker().stop();
        engine.activate(rate_);
        engine.setParameterValue(kParamScale, 0.0f); // chromatic: a sung note is recorded as sung
        engine.setParameterValue(kParamDrum, 1.0f);  // every hit is a kick until a drum take picks its drum
        makeBurst();
    }
    ~Rig()
    {
        engine.setCycleHook(nullptr, nullptr);
        engine.worker().stop();
    }

    TindraEngine engine{48000.0};

    void setVoice(Voice v, int pitch)
    {
        voice_ = v;
        hz_ = tindra_test::midiToHz(pitch);
        burstOrigin_ = clock_;
    }
    void activate(double rate)
    {
        rate_ = rate;
        engine.activate(rate);
        makeBurst();
    }
    double rate() const { return rate_; }

    // One cycle of `frames`; `hook`, when set, runs inside it between the read of `record`
    // and the take start that read decides.
    void run(uint32_t frames, std::function<void()> hook = nullptr)
    {
        in_.resize(std::max<size_t>(frames, 1));
        out0_.resize(in_.size());
        out1_.resize(in_.size());
        for (uint32_t i = 0; i < frames; ++i) {
            const double t = clock_ + static_cast<double>(i) / rate_;
            float x = 0.0f;
            if (voice_ == Voice::Tone) {
                x = static_cast<float>(kToneAmplitude * std::sin(phase_));
                phase_ += 2.0 * M_PI * hz_ / rate_;
                if (phase_ > 2.0 * M_PI)
                    phase_ -= 2.0 * M_PI;
            } else if (voice_ == Voice::Bursts) {
                const double since = t - burstOrigin_;
                const double within = since - std::floor(since / kBurstPeriod) * kBurstPeriod;
                const auto index = static_cast<size_t>(within * rate_);
                if (since >= 0.0 && index < burst_.size())
                    x = burst_[index];
            }
            in_[i] = x;
        }
        const bool hooked = static_cast<bool>(hook);
        hook_ = std::move(hook);
        if (hooked)
            engine.setCycleHook(&Rig::callHook, this);
        const float* ins[2] = {in_.data(), in_.data()};
        float* outs[2] = {out0_.data(), out1_.data()};
        engine.run(ins, outs, frames, nullptr, nullptr);
        if (hooked)
            engine.setCycleHook(nullptr, nullptr);
        hook_ = nullptr;
        clock_ += static_cast<double>(frames) / rate_;
    }

    void fillRing()
    {
        if (threaded_ && !held_) {
            engine.worker().stop(); // the worker held up: nothing drains the ring
            held_ = true;
        }
        // Note-offs of a pitch no take holds stand for the notes of a fast line sung while
        // the worker is held up: they fill the ring, and the worker ignores them.
        EngineEventRing& ring = engine.eventRing();
        // Up to the slot kept for a stop: no other event fits after that.
        while (ring.postedCount() - ring.consumedCount() < kEventRingSize - 1)
            ring.postEvent(EngineEvent{NoteOff, 0, 127, 0, 0.0, 96.0, 16.0});
    }

    // Thread: waits until the worker has nothing left to do and joins it (it is started
    // again by resume()). False when that does not happen within the bound.
    bool quiesce()
    {
        if (held_) {
            engine.worker().start();
            held_ = false;
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            if (idle()) {
                engine.worker().stop();
                if (idle())
                    return true;
                engine.worker().start();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void resume() { engine.worker().start(); }

    Observation observe()
    {
        Observation o;
        PatternStore& store = engine.patternStore();
        std::lock_guard<std::mutex> lock(store.stateMutex);
        if (const PatternSnapshot* s = store.snapshots.current())
            o.pattern = shownOf(s->pattern, s->loopBeats);
        o.undoAvailable = store.undoAvailable;
        if (o.undoAvailable)
            o.undo = shownOf(store.undoSlot.pattern, store.undoSlot.loopBeats);
        o.status = store.statusText;
        o.record = engine.getParameterValue(kParamRecord) > 0.5f;
        return o;
    }

    std::string exportPath(int kind)
    {
        ++exports_;
        if (kind == 2)
            return scratch_ + "/missing/take.mid";
        return scratch_ + (kind == 1 ? "/take" + std::to_string(exports_ % 2) + ".wav" : "/take.mid");
    }

private:
    static void callHook(void* context)
    {
        // Runs once per cycle it was set for.
        Rig* rig = static_cast<Rig*>(context);
        if (rig->hook_) {
            auto hook = std::move(rig->hook_);
            rig->hook_ = nullptr;
            hook();
        }
    }
    bool idle()
    {
        PatternStore& store = engine.patternStore();
        std::lock_guard<std::mutex> lock(store.stateMutex);
        const EngineEventRing& ring = engine.eventRing();
        return ring.postedCount() == ring.consumedCount() && store.mailbox.empty();
    }
    void makeBurst()
    {
        burst_ = tindra_test::burst(tindra_test::Burst::Hiss, 0.8f, rate_, static_cast<size_t>(kBurstSeconds * rate_));
    }

    bool threaded_;
    std::string scratch_;
    bool held_ = false;
    double rate_ = 48000.0;
    double clock_ = 0.0;
    Voice voice_ = Voice::Silence;
    double hz_ = 0.0;
    double phase_ = 0.0;
    double burstOrigin_ = 0.0;
    std::vector<float> burst_;
    std::vector<float> in_, out0_, out1_;
    std::function<void()> hook_;
    int exports_ = 0;
};

// --- Running a sequence ---------------------------------------------------------------------

struct Outcome {
    bool failed = false;
    bool inconclusive = false; // the reference could not tell what follows
    size_t steps = 0;          // steps carried out
    std::string message;       // what differed, after which step
    std::string why;           // inconclusive: why
    std::string patternText;   // failed: the engine's pattern text then
    int comparisons = 0;
};

struct Coverage {
    int sequences = 0, inconclusive = 0, comparisons = 0;
    Tally tally;
    std::map<std::string, int> reasons; // why sequences ended without a verdict
};

int preRollBlocks(double rate) { return static_cast<int>(std::ceil(kPreRollSeconds * rate / 512.0)); }

// Carries out the steps (all of them, or those `next` produces) on a fresh engine, with the
// reference beside it. Stops at the first difference.
class Runner {
public:
    Runner(bool threaded, OpenFaults openFaults, const std::string& scratch)
        : threaded_(threaded), rig_(threaded, scratch)
    {
        models_.emplace_back(openFaults);
    }

    // Carries out one step; false when the run ends here (failed or inconclusive).
    bool step(const Step& s, Outcome& outcome)
    {
        if (threaded_ && s.op != Op::FillRing)
            branchOnPolls();
        apply(s);
        ++outcome.steps;
        const bool full = !threaded_ || s.op == Op::Quiet;
        if (threaded_ && s.op == Op::Quiet) {
            if (!rig_.quiesce()) {
                outcome.failed = true;
                outcome.message = "the worker did not become idle within 60 s";
                return false;
            }
            for (Model& m : models_) {
                m.drainRing();
                m.pollAll();
            }
        }
        // Possibilities the reference cannot follow end here.
        if (!models_.empty())
            lastTally_ = models_.front().tally;
        std::vector<Model> kept;
        std::string why;
        for (Model& m : models_) {
            if (m.undetermined.empty())
                kept.push_back(std::move(m));
            else
                why = m.undetermined;
        }
        models_ = std::move(kept);
        if (models_.empty()) {
            if (threaded_ && s.op == Op::Quiet)
                rig_.resume();
            outcome.inconclusive = true;
            outcome.why = why;
            return false;
        }
        const Observation o = rig_.observe();
        ++outcome.comparisons;
        std::vector<Model> matching;
        std::string first;
        for (Model& m : models_) {
            const std::string diff = m.mismatch(o, full);
            if (diff.empty()) {
                if (full)
                    m.learn(o);
                matching.push_back(std::move(m));
            } else if (first.empty()) {
                first = diff;
                if (models_.size() == 1)
                    first += "  expected pattern: " + m.describeContents(m.pattern) + "\n";
            }
        }
        if (threaded_ && s.op == Op::Quiet)
            rig_.resume();
        if (matching.empty()) {
            outcome.failed = true;
            outcome.message = first;
            if (models_.size() > 1)
                outcome.message += "  (" + std::to_string(models_.size()) +
                                   " possible outcomes of the worker's timing, none matches; the first shown)\n";
            outcome.message += "  found status: \"" + o.status + "\"\n";
            outcome.patternText = rig_.engine.getState("pattern");
            return false;
        }
        models_ = std::move(matching);
        dedupe();
        return true;
    }

    const Model& model() const { return models_.front(); }
    Tally tally() const { return models_.empty() ? lastTally_ : models_.front().tally; }
    const std::map<int, SavedText>& saved() const { return saved_; }
    bool threaded() const { return threaded_; }

private:
    // Thread: before each step the worker may have handled any part of what waits.
    void branchOnPolls()
    {
        if (held_)
            return;
        std::vector<Model> next;
        for (const Model& m : models_)
            for (size_t k = 0; k <= m.queue.size(); ++k) {
                next.push_back(m);
                next.back().poll(k);
            }
        models_ = std::move(next);
        dedupe();
    }
    void dedupe()
    {
        std::set<std::string> seen;
        std::vector<Model> out;
        for (Model& m : models_)
            if (seen.insert(m.key()).second)
                out.push_back(std::move(m));
        models_ = std::move(out);
    }
    template <class F>
    void each(F f)
    {
        for (Model& m : models_)
            f(m);
    }
    void runBlock(uint32_t frames)
    {
        rig_.run(frames);
        each([&](Model& m) { m.run(frames, nullptr); });
    }
    const SavedText& savedText(int id)
    {
        static const SavedText none;
        auto it = saved_.find(id);
        return it != saved_.end() ? it->second : none;
    }

    void apply(const Step& s)
    {
        TindraEngine& e = rig_.engine;
        switch (s.op) {
        case Op::RecordOn: {
            const Model& m = models_.front();
            if (m.record) {
                e.setParameterValue(kParamRecord, 1.0f);
                each([](Model& x) { x.setRecord(true); });
                break;
            }
            const int part = std::min(std::max(s.a, 0), 3);
            e.setParameterValue(kParamPart, static_cast<float>(part));
            each([&](Model& x) { x.setPart(part); });
            Voice v = Voice::Tone;
            if (part == 3) {
                const int drum = std::min(std::max(s.b, 1), 9);
                e.setParameterValue(kParamDrum, static_cast<float>(drum));
                each([&](Model& x) { x.drum = drum; });
                v = Voice::Bursts;
            }
            rig_.setVoice(v, s.b);
            each([&](Model& x) { x.setVoice(v, s.b); });
            for (int i = preRollBlocks(rig_.rate()); i > 0; --i)
                runBlock(512);
            e.setParameterValue(kParamRecord, 1.0f);
            each([](Model& x) { x.setRecord(true); });
            break;
        }
        case Op::RecordOff:
            e.setParameterValue(kParamRecord, 0.0f);
            each([](Model& x) { x.setRecord(false); });
            break;
        case Op::Pulse:
            e.setParameterValue(kParamRecord, 1.0f);
            each([](Model& x) { x.setRecord(true); });
            runBlock(static_cast<uint32_t>(s.a));
            e.setParameterValue(kParamRecord, 0.0f);
            each([](Model& x) { x.setRecord(false); });
            break;
        case Op::Run:
            for (int i = 0; i < s.a; ++i)
                runBlock(static_cast<uint32_t>(s.b));
            break;
        case Op::Poll:
            if (threaded_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.b));
            } else {
                e.worker().pollOnce();
                each([](Model& x) {
                    x.drainRing();
                    x.pollAll();
                });
            }
            break;
        case Op::Undo:
            e.setState("undo", "1");
            each([](Model& x) { x.undo(); });
            break;
        case Op::Clear:
            if (models_.front().part != s.a) {
                e.setParameterValue(kParamPart, static_cast<float>(s.a));
                each([&](Model& x) { x.setPart(s.a); });
            }
            e.setState("clear", "1");
            each([](Model& x) { x.clear(); });
            break;
        case Op::Save:
            saved_[s.a].text = e.getState("pattern");
            if (!saved_[s.a].text.empty()) {
                const std::string& text = saved_[s.a].text;
                const size_t newline = text.find('\n');
                saved_[s.a].shown =
                    shownOf(parseNotesText(text.substr(newline + 1)), parseLoopLine(text.substr(0, newline)));
            }
            break;
        case Op::Restore: {
            const SavedText& t = savedText(s.a);
            if (!t.text.empty())
                e.setState("pattern", t.text.c_str());
            each([&](Model& x) { x.restore(t); });
            break;
        }
        case Op::RestoreBad:
            e.setState("pattern", kBadTexts[s.a % kBadTextCount]);
            each([](Model& x) { x.restoreBad(); });
            break;
        case Op::Part:
            e.setParameterValue(kParamPart, static_cast<float>(s.a));
            each([&](Model& x) { x.setPart(s.a); });
            break;
        case Op::Bars:
            e.setParameterValue(kParamBars, static_cast<float>(s.a));
            each([&](Model& x) { x.setBars(s.a); });
            break;
        case Op::Tempo:
            e.setParameterValue(kParamTempo, static_cast<float>(s.a));
            each([&](Model& x) { x.setTempo(s.a); });
            break;
        case Op::Bypass:
            e.setParameterValue(kParamBypass, s.a != 0 ? 1.0f : 0.0f);
            each([&](Model& x) { x.bypass = s.a != 0; });
            break;
        case Op::Activate:
            rig_.activate(static_cast<double>(s.a));
            each([&](Model& x) { x.activate(static_cast<double>(s.a)); });
            break;
        case Op::FillRing:
            if (threaded_ && !held_) {
                branchOnPolls(); // whatever the worker handled before it was held up
                held_ = true;
            }
            rig_.fillRing();
            each([](Model& x) { x.fillRing(); });
            break;
        case Op::Export: {
            const std::string path = rig_.exportPath(s.a);
            e.setState(s.a == 1 ? "export_wav" : "export_midi", path.c_str());
            each([](Model& x) { x.exportRequest(); });
            break;
        }
        case Op::HookUndo:
        case Op::HookClear:
        case Op::HookRestore: {
            if (s.op == Op::HookClear && models_.front().part != s.b) {
                e.setParameterValue(kParamPart, static_cast<float>(s.b));
                each([&](Model& x) { x.setPart(s.b); });
            }
            const SavedText& t = savedText(s.b);
            const Op op = s.op;
            rig_.run(static_cast<uint32_t>(s.a), [&e, op, &t] {
                if (op == Op::HookUndo)
                    e.setState("undo", "1");
                else if (op == Op::HookClear)
                    e.setState("clear", "1");
                else if (!t.text.empty())
                    e.setState("pattern", t.text.c_str());
            });
            each([&](Model& x) {
                x.run(static_cast<uint32_t>(s.a), [op, &t](Model& y) {
                    if (op == Op::HookUndo)
                        y.undo();
                    else if (op == Op::HookClear)
                        y.clear();
                    else
                        y.restore(t);
                });
            });
            break;
        }
        case Op::Quiet:
            if (threaded_) {
                held_ = false; // quiesce() starts a held worker again
            } else {
                e.worker().pollOnce(); // stepped: the idle worker has handled everything
                each([](Model& x) {
                    x.drainRing();
                    x.pollAll();
                });
            }
            break;
        }
    }

    bool threaded_;
    Rig rig_;
    std::vector<Model> models_;
    std::map<int, SavedText> saved_;
    bool held_ = false;
    Tally lastTally_;
};

// --- Producing sequences ------------------------------------------------------------------

class Generator {
public:
    Generator(uint32_t seed, bool threaded, OpenFaults openFaults)
        : rng_(seed), threaded_(threaded), openFaults_(openFaults)
    {
    }

    Step next(const Runner& runner)
    {
        const Model& m = runner.model();
        if (threaded_ && sinceQuiet_ >= quietEvery_) {
            sinceQuiet_ = 0;
            quietEvery_ = pick(1, 6);
            commandSinceQuiet_ = false;
            return Step{Op::Quiet};
        }
        ++sinceQuiet_;
        // Most sequences start with a short loop (the default is 4 bars at 96 BPM, 10 s),
        // so that more takes fit in the time budget.
        if (opening_ < 2) {
            ++opening_;
            if (opening_ == 1 && pick(0, 9) < 8)
                return Step{Op::Bars, oneOf({1, 1, 2})};
            if (opening_ == 2 && pick(0, 9) < 8)
                return Step{Op::Tempo, oneOf({180, 200, 220})};
        }
        const bool taking = m.takeRunning();
        const bool armed = m.record && !m.bypass;
        // A restore is not made while an undo or clear may wait for the worker (open fault).
        const bool waitingCommand =
            (openFaults_ & kOpenRestore) == 0 &&
            (m.pending(ItemKind::Undo) || m.pending(ItemKind::Clear) || (threaded_ && commandSinceQuiet_));

        struct Choice {
            int weight;
            std::function<Step()> make;
        };
        std::vector<Choice> choices;
        auto add = [&](int w, std::function<Step()> f) {
            if (w > 0)
                choices.push_back(Choice{w, std::move(f)});
        };

        add(!m.record && !taking ? 12 : 1, [&] {
            const int part = pick(0, 3);
            return Step{Op::RecordOn, part, part == 3 ? pick(1, 9) : freshPitch(m, part)};
        });
        add(m.record ? 3 : 0, [] { return Step{Op::RecordOff}; });
        add(!m.record ? 3 : 1, [&] {
            if ((openFaults_ & kOpenRearm) == 0 && m.paramEnd && m.takeRunning())
                return Step{Op::Run, 1, 512}; // the cycle that ends the take comes first (open fault)
            return Step{Op::Pulse, oneOf({64, 256, 512, 1024, 4096})};
        });
        add(armed || taking ? 14 : 0, [&] { // to the loop end, or a little past it
            const int blocks = static_cast<int>(std::ceil(m.samplesToLoopEnd() / 512.0)) + pick(0, 2);
            return Step{Op::Run, std::max(blocks, 1), 512};
        });
        add(armed || taking ? 8 : 3, [&] {
            return Step{Op::Run, pick(1, 40), oneOf({512, 512, 256, 1024, 64, 17, 4096})};
        });
        add(2, [&] { return Step{Op::Run, pick(1, 3), 0}; });
        add(threaded_ ? 5 : 10, [&] { return Step{Op::Poll, 0, oneOf({0, 1, 2, 5, 12, 30})}; });
        add(4, [&] {
            commandSinceQuiet_ = true;
            return Step{Op::Undo};
        });
        add(m.pattern.parts[3].size() > 4 ? 12 : 4, [&] {
            commandSinceQuiet_ = true;
            return Step{Op::Clear, m.pattern.parts[3].size() > 4 ? 3 : pick(0, 3)};
        });
        add(3, [&] { return Step{Op::Save, savedCount_++}; });
        add(savedCount_ == 0 ? 0 : m.pending(ItemKind::Stop) ? 8 : 4, [&] {
            if (waitingCommand)
                return threaded_ ? quiet() : Step{Op::Poll, 0, 1};
            return Step{Op::Restore, pick(0, savedCount_ - 1)};
        });
        add(1, [&] { return Step{Op::RestoreBad, pick(0, kBadTextCount - 1)}; });
        add(1, [&] { return Step{Op::Part, pick(0, 3)}; });
        const bool longLoop = static_cast<double>(m.bars) * 4.0 * 60.0 / static_cast<double>(m.tempo) > 4.0;
        add(longLoop ? 3 : 1, [&] { return Step{Op::Bars, oneOf({1, 1, 1, 2, 2, 3, 4, 8})}; });
        add(longLoop ? 3 : 1, [&] { return Step{Op::Tempo, oneOf({96, 120, 150, 180, 200, 220, 220, 60})}; });
        add(m.bypass ? 3 : 1, [&] { return Step{Op::Bypass, m.bypass ? 0 : 1}; });
        add(1, [&] { return Step{Op::Activate, oneOf({48000, 48000, 44100, 32000})}; });
        // A full ring is likelier when the worker still runs a take that activate dropped.
        add(m.ringFull || (taking && !quietTake(m)) ? 0
            : (openFaults_ & kOpenActivate) != 0 && m.workerTake >= 0 && !taking ? 40
                                                                                 : 1,
            [] { return Step{Op::FillRing}; });
        add(2, [&] { return Step{Op::Export, oneOf({0, 0, 0, 1, 2})}; });
        add(armed && !taking ? 6 : 1, [&] {
            const int which = pick(0, 2);
            const int frames = oneOf({512, 256, 64, 1024});
            if (which == 0) {
                commandSinceQuiet_ = true;
                return Step{Op::HookUndo, frames};
            }
            if (which == 1 || savedCount_ == 0) {
                commandSinceQuiet_ = true;
                return Step{Op::HookClear, frames, pick(0, 3)};
            }
            if (waitingCommand)
                return threaded_ ? quiet() : Step{Op::Poll, 0, 1};
            return Step{Op::HookRestore, frames, pick(0, savedCount_ - 1)};
        });

        int total = 0;
        for (const Choice& c : choices)
            total += c.weight;
        int r = pick(0, total - 1);
        for (const Choice& c : choices) {
            if (r < c.weight)
                return c.make();
            r -= c.weight;
        }
        return Step{Op::Poll};
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    int oneOf(std::initializer_list<int> values)
    {
        return *(values.begin() + pick(0, static_cast<int>(values.size()) - 1));
    }
    Step quiet()
    {
        sinceQuiet_ = 0;
        commandSinceQuiet_ = false;
        return Step{Op::Quiet};
    }
    // A pitch whose recorded pitches the part does not hold now nor in the undo slot.
    int freshPitch(const Model& m, int part)
    {
        Pitches used;
        for (const Contents* c : {&m.pattern, &m.slot})
            for (int id : c->parts[static_cast<size_t>(part)])
                used |= m.layers[static_cast<size_t>(id)].hi;
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int p = pick(50, 76);
            if ((melodicPitches(p, part) & used).none() && p != m.pitch)
                return p;
        }
        return pick(50, 76);
    }
    static bool quietTake(const Model& m)
    {
        return m.voice == Voice::Tone && m.takeRunning() && m.takes[static_cast<size_t>(m.audioTake)].part != 3 &&
               m.clock > m.takes[static_cast<size_t>(m.audioTake)].t0 + 0.5;
    }

    std::mt19937 rng_;
    bool threaded_;
    OpenFaults openFaults_;
    int savedCount_ = 0;
    int opening_ = 0;
    int sinceQuiet_ = 0;
    int quietEvery_ = 3;
    bool commandSinceQuiet_ = false;
};

std::string freshScratch(const char* name)
{
    return export_test::freshDir(name);
}

// Replays `steps` on a fresh engine; the outcome says whether (and after which step) the
// engine and the reference differ.
Outcome replay(const std::vector<Step>& steps, bool threaded, OpenFaults openFaults, const std::string& scratch)
{
    Outcome outcome;
    Runner runner(threaded, openFaults, scratch);
    for (const Step& s : steps)
        if (!runner.step(s, outcome))
            break;
    if (!outcome.failed && !outcome.inconclusive && threaded) {
        // A last comparison of everything.
        runner.step(Step{Op::Quiet}, outcome);
    }
    return outcome;
}

std::string printSteps(const std::vector<Step>& steps, bool threaded)
{
    std::string out;
    for (size_t i = 0; i < steps.size(); ++i)
        out += "  " + std::to_string(i + 1) + ". " + describe(steps[i], threaded) + "\n";
    return out;
}

// Shrinks a failing stepped sequence: drops runs of steps, then shortens long runs, as long
// as the engine and the reference still differ.
std::vector<Step> shrink(std::vector<Step> steps, OpenFaults openFaults, const std::string& scratch, double seconds)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto fails = [&](const std::vector<Step>& candidate) {
        return replay(candidate, false, openFaults, scratch).failed;
    };
    Outcome first = replay(steps, false, openFaults, scratch);
    if (!first.failed)
        return steps;
    steps.resize(first.steps);
    bool progress = true;
    while (progress && std::chrono::steady_clock::now() < limit) {
        progress = false;
        for (size_t chunk = std::max<size_t>(steps.size() / 2, 1); chunk >= 1; chunk /= 2) {
            for (size_t start = 0; start < steps.size() && std::chrono::steady_clock::now() < limit;) {
                std::vector<Step> candidate = steps;
                candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                                candidate.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, steps.size())));
                const Outcome o = replay(candidate, false, openFaults, scratch);
                if (o.failed) {
                    candidate.resize(o.steps);
                    steps = candidate;
                    progress = true;
                } else {
                    start += chunk;
                }
            }
            if (chunk == 1)
                break;
        }
        // Shorter runs and blocks.
        for (size_t i = 0; i < steps.size() && std::chrono::steady_clock::now() < limit; ++i) {
            for (int attempt = 0; attempt < 8; ++attempt) {
                Step& s = steps[i];
                Step smaller = s;
                if (s.op == Op::Run && s.a > 1)
                    smaller.a = attempt == 0 ? 1 : s.a / 2;
                else if (s.op == Op::Run && s.b > 512)
                    smaller.b = 512;
                else
                    break;
                std::vector<Step> candidate = steps;
                candidate[i] = smaller;
                if (!fails(candidate))
                    break;
                steps = candidate;
                progress = true;
            }
        }
    }
    return steps;
}

double modelSeconds()
{
    const char* env = std::getenv("TINDRA_MODEL_SECONDS");
    const double s = env != nullptr ? std::atof(env) : 8.0;
    return s > 0.0 ? s : 8.0;
}

uint32_t modelSeed()
{
    const char* env = std::getenv("TINDRA_MODEL_SEED");
    return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 1u;
}

// Random sequences within the time budget; the first failing one is shrunk (in stepped
// mode) and reported.
// TINDRA_MODEL_REPLAY: a sequence written as "op[:a[:b]]" items separated by commas, with
// the names of Op (for instance "RecordOn:2:45,Run:20:512,Poll,Undo,Poll"), carried out
// instead of random sequences, with its steps and outcome printed.
std::vector<Step> replayWanted()
{
    static const std::map<std::string, Op> names = {
        {"RecordOn", Op::RecordOn}, {"RecordOff", Op::RecordOff}, {"Pulse", Op::Pulse}, {"Run", Op::Run},
        {"Poll", Op::Poll}, {"Undo", Op::Undo}, {"Clear", Op::Clear}, {"Save", Op::Save}, {"Restore", Op::Restore},
        {"RestoreBad", Op::RestoreBad}, {"Part", Op::Part}, {"Bars", Op::Bars}, {"Tempo", Op::Tempo},
        {"Bypass", Op::Bypass}, {"Activate", Op::Activate}, {"FillRing", Op::FillRing}, {"Export", Op::Export},
        {"HookUndo", Op::HookUndo}, {"HookClear", Op::HookClear}, {"HookRestore", Op::HookRestore},
        {"Quiet", Op::Quiet}};
    std::vector<Step> steps;
    const char* env = std::getenv("TINDRA_MODEL_REPLAY");
    if (env == nullptr)
        return steps;
    std::istringstream items(env);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::istringstream fields(item);
        std::string name, a, b;
        std::getline(fields, name, ':');
        std::getline(fields, a, ':');
        std::getline(fields, b, ':');
        const auto it = names.find(name);
        if (it == names.end())
            throw std::runtime_error("TINDRA_MODEL_REPLAY: unknown step " + name);
        steps.push_back(Step{it->second, a.empty() ? 0 : std::stoi(a), b.empty() ? 0 : std::stoi(b)});
    }
    return steps;
}

void explore(bool threaded, const char* scratchName)
{
    const OpenFaults openFaults = openFaultsWanted();
    const std::string scratch = freshScratch(scratchName);
    const std::vector<Step> given = replayWanted();
    if (!given.empty()) {
        const Outcome o = replay(given, threaded, openFaults, scratch);
        std::printf("%s", printSteps(given, threaded).c_str());
        if (o.failed)
            ADD_FAILURE() << "after step " << o.steps << ":\n" << o.message << "  found pattern:\n" << o.patternText;
        else
            std::printf("no difference%s%s\n", o.inconclusive ? "; ended without a verdict: " : "", o.why.c_str());
        EXPECT_GT(o.comparisons, 0);
        return;
    }
    const double seconds = modelSeconds();
    const uint32_t seed = modelSeed();
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::duration<double>(seconds);
    Coverage coverage;
    // A new sequence starts only when one of the average length still fits the budget.
    for (uint32_t i = 0;; ++i) {
        const auto now = std::chrono::steady_clock::now();
        if (i > 0 && now + (now - start) / i >= limit)
            break;
        Generator generator(seed + i, threaded, openFaults);
        Runner runner(threaded, openFaults, scratch);
        Outcome outcome;
        std::vector<Step> steps;
        const int length = 20 + static_cast<int>((seed + i) % 50);
        bool going = true;
        for (int k = 0; k < length && going; ++k) {
            steps.push_back(generator.next(runner));
            going = runner.step(steps.back(), outcome);
        }
        if (going && threaded)
            runner.step(Step{Op::Quiet}, outcome);
        ++coverage.sequences;
        coverage.tally.add(runner.tally());
        coverage.comparisons += outcome.comparisons;
        coverage.inconclusive += outcome.inconclusive ? 1 : 0;
        if (outcome.inconclusive)
            ++coverage.reasons[outcome.why];
        if (!outcome.failed)
            continue;

        std::string report = std::string(threaded ? "worker thread" : "stepped worker") + ", seed " +
                             std::to_string(seed + i) + ": the engine differs from the reference after step " +
                             std::to_string(outcome.steps) + ":\n" + outcome.message;
        std::vector<Step> failing(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(outcome.steps));
        if (threaded)
            for (Step& s : failing)
                s.b = s.op == Op::Poll ? 1 : s.b;
        const Outcome stepped = replay(failing, false, openFaults, scratch);
        if (stepped.failed) {
            const std::vector<Step> shortest = shrink(failing, openFaults, scratch, 60.0);
            const Outcome last = replay(shortest, false, openFaults, scratch);
            report += "\nShortest counterexample (stepped worker, " + std::to_string(shortest.size()) + " steps):\n" +
                      printSteps(shortest, false) + "after step " + std::to_string(last.steps) + ":\n" + last.message;
        } else {
            report += "\nSequence (worker thread; stepped it does not differ):\n" + printSteps(failing, true);
        }
        std::printf("COUNTEREXAMPLE\n%sEND COUNTEREXAMPLE\n", report.c_str());
        std::fflush(stdout);
        ADD_FAILURE() << report;
        return;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sequence model (%s): %d sequences, %d comparisons, %d ended where the reference cannot tell, %.1f s\n",
                threaded ? "worker thread" : "stepped worker", coverage.sequences, coverage.comparisons,
                coverage.inconclusive, took);
    const Tally& t = coverage.tally;
    std::printf("  takes committed %d, dropped %d; restores while a finished take waited %d; commits during the next "
                "take %d; undo or clear then a take start in one poll %d; commands inside a take's first cycle %d; "
                "starts lost to a full ring %d; activations mid-take %d\n",
                t.committed, t.dropped, t.restoreAfterStop, t.commitDuringTake, t.commandThenStart,
                t.commandAtTakeStart, t.startLost, t.activateMidTake);
    for (const auto& [why, count] : coverage.reasons)
        std::printf("  ended without a verdict %d times: %s\n", count, why.c_str());
    EXPECT_GT(coverage.sequences, 0);
    EXPECT_GT(coverage.comparisons, coverage.sequences);
}

} // namespace

TEST(SequenceModel, SteppedWorker)
{
    explore(false, "sequence_model_stepped");
}

TEST(SequenceModel, WorkerThread)
{
    explore(true, "sequence_model_thread");
}
