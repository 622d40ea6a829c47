// What a musician meets when using takes in a host, through DPF's PluginExporter: chord
// tones shared by consecutive chords keep sounding, a shorter loop keeps its take, undo,
// clear and a restored pattern during a take, the MIDI clip's length, a new pattern that
// reuses an old address, and subnormal input.
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include "../unit/ExportTestSupport.hpp"
#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

using namespace DISTRHO;
using namespace tindra_test;
using namespace export_test;

namespace {

constexpr double kRate = 48000.0;
constexpr double kBeat = 30000.0; // samples per beat at 96 BPM and 48 kHz
constexpr uint32_t kBlock = 512;

// A legato line: each (frequency, seconds) follows the previous one without a gap, with a
// continuous phase, as a singer gliding from note to note without stopping the voice.
std::vector<float> legato(const std::vector<std::pair<double, double>>& notes, float amplitude = 0.4f)
{
    std::vector<float> out;
    double phase = 0.0;
    for (const auto& [hz, seconds] : notes) {
        const auto n = static_cast<size_t>(seconds * kRate);
        for (size_t i = 0; i < n; ++i) {
            out.push_back(hz > 0.0 ? amplitude * static_cast<float>(std::sin(phase)) : 0.0f); // 0 Hz: a breath
            phase += 2.0 * M_PI * hz / kRate;
        }
    }
    return out;
}

Pattern storedPattern(const std::string& patternText)
{
    return parseNotesText(patternText.substr(patternText.find('\n') + 1));
}

// Every same-part, same-pitch pair of notes, where one starts before the other ends.
std::vector<std::string> samePitchOverlaps(const Pattern& pattern)
{
    std::map<std::pair<int, int>, std::vector<std::pair<double, double>>> byPitch;
    for (const PatternNote& n : pattern.notes)
        byPitch[{partOfChannel(n.channel), n.pitch}].emplace_back(n.start, n.start + n.length);
    std::vector<std::string> out;
    for (auto& [key, spans] : byPitch) {
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first < spans[i - 1].second - 1e-9)
                out.push_back("part " + std::to_string(key.first) + " pitch " + std::to_string(key.second) + " at " +
                              std::to_string(spans[i].first));
    }
    return out;
}

// What an independent reader (mido) finds in a MIDI file: the notes as (channel, pitch, on
// tick, off tick) paired first-in first-out, the overlaps of one pitch, and the end tick.
struct MidiReading {
    std::vector<std::tuple<int, int, long, long>> notes;
    std::vector<std::string> overlaps;
    long endTick = -1;
};

MidiReading readMidi(const std::string& path)
{
    MidiReading r;
    std::istringstream lines(runReader("read_midi.py", "'" + path + "'"));
    std::map<std::pair<int, int>, std::vector<long>> open;
    std::string kind;
    while (lines >> kind) {
        if (kind == "note_on" || kind == "note_off") {
            int channel, pitch, velocity;
            long tick;
            lines >> channel >> pitch >> velocity >> tick;
            auto& starts = open[{channel, pitch}];
            if (kind == "note_on" && velocity > 0) {
                if (!starts.empty())
                    r.overlaps.push_back("channel " + std::to_string(channel) + " pitch " + std::to_string(pitch) +
                                         " at tick " + std::to_string(tick));
                starts.push_back(tick);
            } else if (!starts.empty()) {
                r.notes.emplace_back(channel, pitch, starts.front(), tick);
                starts.erase(starts.begin());
            }
        } else if (kind == "end") {
            lines >> r.endTick;
        }
        std::string rest;
        std::getline(lines, rest);
    }
    return r;
}

class TakesInUse : public ::testing::Test {
protected:
    PluginHarness h{kRate, kBlock};
    std::string dir;

    void SetUp() override
    {
        h.engine().worker().stop(); // stepped by hand unless a test restarts it
        dir = freshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void set(uint32_t i, float v) { h.plugin().setParameterValue(i, v); }
    float get(uint32_t i) { return h.plugin().getParameterValue(i); }
    std::string pattern() { return h.plugin().getStateValue("pattern").buffer(); }
    void poll() { h.engine().worker().pollOnce(); }

    // Feeds the voice (both channels), then silence until the plug-in switches record off.
    void sing(const std::vector<float>& voice)
    {
        for (size_t pos = 0; pos < voice.size(); pos += kBlock) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(kBlock, voice.size() - pos));
            h.runBlock(&voice[pos], &voice[pos], n);
        }
    }
    void take(int part, const std::vector<float>& voice)
    {
        set(kParamPart, static_cast<float>(part));
        set(kParamRecord, 1.0f);
        sing(voice);
        for (int i = 0; i < 2000 && get(kParamRecord) > 0.5f; ++i)
            h.runSilence(kBlock);
        ASSERT_EQ(get(kParamRecord), 0.0f) << "the take ends after one loop";
        poll();
    }
    // Plays the pattern from the top for the given beats, with silent input; returns the left output.
    // The timbre is the sustained one (sound 3), so a tone's absence is not its decay.
    std::vector<float> playback(double beats)
    {
        set(kParamSound, 3.0f);
        set(kParamPlay, 1.0f);
        set(kParamLive, 0.0f);
        std::vector<float> out;
        const auto total = static_cast<size_t>(beats * kBeat);
        while (out.size() < total) {
            h.runSilence(kBlock);
            out.insert(out.end(), h.output(0).begin(), h.output(0).begin() + kBlock);
        }
        out.resize(total);
        set(kParamPlay, 0.0f);
        return out;
    }
    // A one-bar melody take of the voice, then a bass take: the pattern after each.
    std::pair<std::string, std::string> melodyThenBass(const std::vector<float>& voice)
    {
        set(kParamBars, 1.0f);
        set(kParamQuantize, 0.0f);
        take(0, voice);
        const std::string melodyOnly = pattern();
        take(2, legato({{110.0, 2.0}}));
        return {melodyOnly, pattern()};
    }
    std::string exportMidi(const std::string& name)
    {
        const std::string path = dir + "/" + name;
        h.plugin().setState("export_midi", path.c_str());
        poll();
        EXPECT_EQ(h.status(), "Exportacion completada. Importa el archivo en el DAW.");
        return path;
    }
};

// Chords of the stored pattern: notes of part 1 grouped by start.
std::vector<std::pair<std::pair<double, double>, std::vector<int>>> chordsOf(const Pattern& p)
{
    std::map<double, std::pair<double, std::vector<int>>> byStart;
    for (const PatternNote& n : p.notes) {
        if (partOfChannel(n.channel) != 1)
            continue;
        auto& [end, pitches] = byStart[n.start];
        end = std::max(end, n.start + n.length);
        pitches.push_back(n.pitch);
    }
    std::vector<std::pair<std::pair<double, double>, std::vector<int>>> out;
    for (auto& [start, rest] : byStart) {
        std::sort(rest.second.begin(), rest.second.end());
        out.push_back({{start, rest.first}, rest.second});
    }
    return out;
}

// Every tone of every chord is heard through the whole chord: in each 8192-sample stretch
// between a quarter beat after the chord's start and a quarter beat before its end, each
// tone's amplitude is at least a quarter of the loudest tone of that chord.
void expectEveryChordToneAudible(const std::vector<float>& out, const Pattern& p)
{
    constexpr size_t kWindow = 8192;
    const auto chords = chordsOf(p);
    ASSERT_FALSE(chords.empty());
    for (const auto& [span, pitches] : chords) {
        const auto from = static_cast<size_t>((span.first + 0.25) * kBeat);
        const auto to = static_cast<size_t>((span.second - 0.25) * kBeat);
        for (size_t pos = from; pos + kWindow <= std::min(to, out.size()); pos += kWindow / 2) {
            std::vector<double> amplitudes;
            for (int pitch : pitches)
                amplitudes.push_back(toneAmplitude(out.data() + pos, kWindow, midiToHz(pitch), kRate));
            const double loudest = *std::max_element(amplitudes.begin(), amplitudes.end());
            ASSERT_GT(loudest, 1e-3) << "the chord at beat " << span.first << " sounds";
            for (size_t k = 0; k < pitches.size(); ++k)
                ASSERT_GT(amplitudes[k], 0.25 * loudest)
                    << "tone " << pitches[k] << " of the chord at beat " << span.first << " is silent at beat "
                    << static_cast<double>(pos) / kBeat;
        }
    }
}

} // namespace

// La menor, ACORDES, 96 BPM: A3 for 2.5 s then F3 for 2.5 s, legato, twice. The Am and F
// triads share A and C; each chord's tones sound for the whole chord in playback, and
// neither the pattern nor the MIDI file holds two overlapping notes of one pitch.
TEST_F(TakesInUse, SharedChordTonesSoundThroughEachChord)
{
    for (const float quantize : {0.0f, 35.0f, 100.0f}) {
        SCOPED_TRACE(testing::Message() << "Ajustar ritmo " << quantize);
        set(kParamKey, 9.0f);   // La
        set(kParamScale, 2.0f); // menor
        set(kParamTempo, 96.0f);
        set(kParamBars, 4.0f);
        set(kParamQuantize, quantize);
        set(kParamLive, 1.0f);
        take(1, legato({{220.0, 2.5}, {174.614, 2.5}, {220.0, 2.5}, {174.614, 2.5}}));
        EXPECT_EQ(h.status(), "Capa guardada. Elige otra parte para continuar.");

        const Pattern p = storedPattern(pattern());
        const auto chords = chordsOf(p);
        ASSERT_EQ(chords.size(), 4u);
        EXPECT_EQ(chords[0].second, (std::vector<int>{57, 60, 64}));
        EXPECT_EQ(chords[1].second, (std::vector<int>{53, 57, 60}));
        EXPECT_EQ(chords[2].second, (std::vector<int>{57, 60, 64}));
        EXPECT_EQ(chords[3].second, (std::vector<int>{53, 57, 60}));
        EXPECT_EQ(samePitchOverlaps(p), std::vector<std::string>{});

        const MidiReading midi = readMidi(exportMidi("chords.mid"));
        EXPECT_EQ(midi.overlaps, std::vector<std::string>{});
        EXPECT_EQ(midi.notes.size(), 12u);

        expectEveryChordToneAudible(playback(16.0), p);
    }
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A project saved with overlapping chords (as recorded before same-pitch notes were ended
// at the next start) still plays every chord tone for its chord.
TEST_F(TakesInUse, RestoredOverlappingChordsPlayEveryTone)
{
    const char* stored = "16.000000\n96 4 4 12\n"
                         "0.077 4.032 57 90 1 0 0\n0.077 4.032 60 90 1 1 0\n0.077 4.032 64 90 1 2 0\n"
                         "4.058 4.051 53 90 1 3 0\n4.058 4.051 57 90 1 4 0\n4.058 4.051 60 90 1 5 0\n"
                         "8.058 4.051 57 90 1 6 0\n8.058 4.051 60 90 1 7 0\n8.058 4.051 64 90 1 8 0\n"
                         "12.058 3.942 53 90 1 9 0\n12.058 3.942 57 90 1 10 0\n12.058 3.942 60 90 1 11 0\n";
    h.plugin().setState("pattern", stored);
    ASSERT_EQ(pattern(), stored) << "the stored notes are kept as they are";
    expectEveryChordToneAudible(playback(16.0), storedPattern(stored));
}

// Eight bars of melody, then COMPASES 4 and a bass take: the take lands, the melody after
// beat 16 is left out, and one undo brings back the eight-bar pattern whole.
TEST_F(TakesInUse, ShorterLoopKeepsTheTakeAndUndoBringsBackTheLongerPattern)
{
    set(kParamQuantize, 0.0f);
    set(kParamBars, 8.0f);
    // One note per bar, alternating A3 and C4, with a short breath between them.
    std::vector<std::pair<double, double>> line;
    for (int bar = 0; bar < 8; ++bar) {
        line.push_back({bar % 2 == 0 ? 220.0 : 261.63, 2.0});
        line.push_back({0.0, 0.5});
    }
    take(0, legato(line));
    const std::string longer = pattern();
    ASSERT_EQ(longer.substr(0, 10), "32.000000\n");
    size_t lateNotes = 0;
    for (const PatternNote& n : storedPattern(longer).notes)
        lateNotes += n.start >= 16.0;
    ASSERT_GE(lateNotes, 3u);

    set(kParamBars, 4.0f);
    take(2, legato({{110.0, 4.0}}));
    EXPECT_EQ(h.status(), "Capa guardada. Las notas fuera del bucle mas corto se han quitado; DESHACER las recupera.");
    const std::string shorter = pattern();
    EXPECT_EQ(shorter.substr(0, 10), "16.000000\n");
    const Pattern p = storedPattern(shorter);
    size_t bass = 0, melody = 0;
    for (const PatternNote& n : p.notes) {
        EXPECT_LE(n.start + n.length, 16.0);
        (n.channel == 2 ? bass : melody) += 1;
    }
    EXPECT_GE(bass, 1u);
    EXPECT_EQ(melody, storedPattern(longer).notes.size() - lateNotes);

    h.plugin().setState("undo", "1");
    poll();
    EXPECT_EQ(pattern(), longer);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A take whose last beats are silent exports as a clip as long as the loop.
TEST_F(TakesInUse, MidiClipIsAsLongAsTheLoop)
{
    set(kParamBars, 2.0f);
    std::vector<float> voice = legato({{220.0, 0.6}});
    voice.resize(static_cast<size_t>(1.5 * kBeat), 0.0f);
    take(0, voice);
    ASSERT_EQ(storedPattern(pattern()).notes.size(), 1u);
    const MidiReading midi = readMidi(exportMidi("short.mid"));
    ASSERT_EQ(midi.notes.size(), 1u);
    EXPECT_LT(std::get<3>(midi.notes[0]), 2 * 960);
    EXPECT_EQ(midi.endTick, 8 * 960) << "End of Track at the loop end";
}

// Undo, clear or a restored pattern while a take runs: the take ends (record reported off)
// and is discarded; the command's own result and status stand. With the stepped worker the
// RecordStop and the command are handled in one poll, the event first.
TEST_F(TakesInUse, UndoClearOrRestoreDuringATakeDiscardsIt)
{
    const auto voice = legato({{220.0, 2.0}});
    const auto [melodyOnly, withBass] = melodyThenBass(voice);
    ASSERT_NE(melodyOnly, withBass);

    struct Case { const char* key; std::string value; std::string expected; const char* status; };
    const Case cases[] = {
        {"undo", "1", melodyOnly, "Ultimo cambio deshecho."},
        {"clear", "1", "", "Capa borrada. Puedes deshacer."},
        // No command answers a restore: the take itself says that it was dropped.
        {"pattern", withBass, withBass, "Toma descartada."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        h.plugin().setState("pattern", withBass.c_str());
        poll();
        set(kParamPart, 0.0f); // clear takes the selected part: the melody
        set(kParamRecord, 1.0f);
        for (size_t pos = 0; pos < 20000; pos += kBlock)
            h.runBlock(&voice[pos], &voice[pos], kBlock);
        poll(); // the take's start and first notes are handled
        h.requests().clear();
        h.plugin().setState(c.key, c.value.c_str());
        h.runSilence(kBlock); // the audio thread sees record off and ends the take
        EXPECT_EQ(get(kParamRecord), 0.0f);
        EXPECT_EQ(get(kParamRecording), 0.0f);
        poll();
        if (c.expected.empty()) {
            const Pattern p = storedPattern(pattern());
            for (const PatternNote& n : p.notes)
                EXPECT_EQ(n.channel, 2) << "the melody was cleared and the take added nothing";
            EXPECT_FALSE(p.notes.empty());
        } else {
            EXPECT_EQ(pattern(), c.expected);
        }
        EXPECT_EQ(h.status(), c.status);
    }
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// The same with the plug-in's own worker thread running, as in a host.
TEST_F(TakesInUse, UndoDuringATakeWithTheWorkerRunning)
{
    const auto voice = legato({{220.0, 2.0}});
    const std::string melodyOnly = melodyThenBass(voice).first;
    h.engine().worker().start();

    set(kParamPart, 0.0f);
    set(kParamRecord, 1.0f);
    for (size_t pos = 0; pos + kBlock <= 60000; pos += kBlock) {
        h.runBlock(&voice[pos], &voice[pos], kBlock);
        if (pos == 30 * kBlock)
            h.plugin().setState("undo", "1");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.status() != "Ultimo cambio deshecho." && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Once the status is the undo's, both the take's stop and the undo were handled.
    for (int i = 0; i < 20; ++i) {
        h.runSilence(kBlock);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(h.status(), "Ultimo cambio deshecho.");
    EXPECT_EQ(pattern(), melodyOnly) << "the bass take is undone and the running melody take discarded";
    EXPECT_EQ(get(kParamRecord), 0.0f);
    h.engine().worker().stop();
}

// A take's commit that lands while the next take runs (the worker was busy) does not
// restart the running take's clock: the second take lasts exactly one loop and keeps the
// note sung in its second half where it was sung. With "Reproducir beat" on, the commit
// that lands just after the loop wrapped does not play beat 0 a second time.
TEST_F(TakesInUse, ACommitDuringTheNextTakeKeepsItsClock)
{
    set(kParamBars, 1.0f); // 4 beats = 2.5 s at 96 BPM
    set(kParamQuantize, 0.0f);
    set(kParamPart, 0.0f);
    set(kParamRecord, 1.0f);
    const auto first = legato({{220.0, 1.0}, {0.0, 1.5}});
    sing(first);
    while (get(kParamRecord) > 0.5f)
        h.runSilence(kBlock);
    // The worker has not handled the first take yet; automation arms the next one.
    set(kParamPart, 2.0f);
    set(kParamRecord, 1.0f);
    h.runSilence(kBlock);
    poll(); // the first take's commit lands while the second runs
    ASSERT_EQ(h.status(), "Grabando: bateria suma golpes; las otras partes reemplazan su capa.");
    std::vector<float> second = legato({{0.0, 1.2}, {110.0, 0.6}, {0.0, 1.0}});
    uint32_t blocks = 1;
    for (size_t pos = kBlock; get(kParamRecord) > 0.5f; pos += kBlock, ++blocks) {
        if (pos + kBlock <= second.size())
            h.runBlock(&second[pos], &second[pos], kBlock);
        else
            h.runSilence(kBlock);
        ASSERT_LT(blocks, 1000u);
    }
    EXPECT_EQ(blocks, static_cast<uint32_t>(std::ceil(4 * kBeat / kBlock))) << "one loop, from the take's own start";
    poll();
    const Pattern p = storedPattern(pattern());
    ASSERT_EQ(p.notes.size(), 2u) << pattern();
    EXPECT_EQ(p.notes[0].channel, 0);
    EXPECT_EQ(p.notes[1].channel, 2);
    EXPECT_NEAR(p.notes[1].start * 60.0 / 96.0, 1.2, 0.01) << "the bass note where it was sung";

    // Beat 0 once: "Reproducir beat" on through a take; its commit lands after the wrap.
    set(kParamPart, 0.0f);
    set(kParamPlay, 1.0f);
    set(kParamRecord, 1.0f);
    set(kParamPlay, 1.0f);
    while (get(kParamRecord) > 0.5f)
        h.runSilence(kBlock);
    const float afterWrap = get(kParamPosition);
    poll();
    h.runSilence(kBlock);
    EXPECT_GT(get(kParamPosition), afterWrap) << "the commit did not rewind the loop";
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// Undo, clear or a restore racing the take's start on the audio thread: a command that
// comes after `record` was read and before the take's start was posted ends that take,
// which never commits; the command does what it says. Reached through the cycle hook,
// which runs inside run() in that very window.
TEST_F(TakesInUse, ACommandRacingTheTakeStartEndsTheTake)
{
    const auto voice = legato({{220.0, 2.0}});
    const auto [melodyOnly, withBass] = melodyThenBass(voice);
    struct Case { const char* key; std::string value; std::string expected; const char* status; };
    const Case cases[] = {
        {"undo", "1", melodyOnly, "Ultimo cambio deshecho."},
        {"clear", "1", "", "Capa borrada. Puedes deshacer."},
        {"pattern", withBass, withBass, "Toma descartada."},
    };
    struct Racer {
        PluginHarness* h;
        const Case* c;
        bool armed = false;
        static void run(void* self)
        {
            auto* r = static_cast<Racer*>(self);
            if (!r->armed)
                return;
            r->armed = false;
            r->h->plugin().setState(r->c->key, r->c->value.c_str());
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        h.plugin().setState("pattern", withBass.c_str());
        poll();
        set(kParamPart, 0.0f);
        Racer racer{&h, &c};
        h.engine().setCycleHook(&Racer::run, &racer);
        set(kParamRecord, 1.0f);
        racer.armed = true;
        h.runSilence(kBlock); // the take starts, the command comes inside this cycle
        h.engine().setCycleHook(nullptr, nullptr);
        // A melodic take with no notes would erase the melody if it committed.
        for (int i = 0; i < 4; ++i)
            h.runSilence(kBlock);
        EXPECT_EQ(get(kParamRecord), 0.0f);
        EXPECT_EQ(get(kParamRecording), 0.0f) << "the take ended";
        poll();
        if (c.expected.empty()) {
            const Pattern p = storedPattern(pattern());
            ASSERT_FALSE(p.notes.empty());
            for (const PatternNote& n : p.notes)
                EXPECT_EQ(n.channel, 2) << "the melody was cleared; the take added nothing";
        } else {
            EXPECT_EQ(pattern(), c.expected);
        }
        EXPECT_EQ(h.status(), c.status);
    }

    // A restore in the take's first block, after the cycle read `record`: the take ends
    // (`record` off, reported to the host) instead of running on to be dropped later.
    h.plugin().setState("pattern", withBass.c_str());
    poll();
    Case restore{"pattern", melodyOnly, melodyOnly, "Toma descartada."};
    Racer racer{&h, &restore};
    h.engine().setCycleHook(&Racer::run, &racer);
    set(kParamRecord, 1.0f);
    h.runSilence(kBlock); // the take starts
    racer.armed = true;
    h.requests().clear();
    h.runSilence(kBlock); // the restore comes inside the take's next cycle
    h.engine().setCycleHook(nullptr, nullptr);
    h.runSilence(kBlock); // ends the take
    h.runSilence(kBlock); // reports record off
    EXPECT_EQ(get(kParamRecord), 0.0f);
    EXPECT_EQ(get(kParamRecording), 0.0f);
    EXPECT_NE(std::find(h.requests().begin(), h.requests().end(), HostRequest{kParamRecord, 0.0f}), h.requests().end())
        << "record off is reported to the host";
    poll();
    EXPECT_EQ(pattern(), melodyOnly);
    EXPECT_EQ(h.status(), "Toma descartada.");
    // No allocation check here: the commands issued from the hook allocate on this thread.
}

// A new snapshot at the address of the one the audio thread saw last (as an allocator may
// hand a freed block straight back) is still a new pattern: the voice whose note is gone
// is released and the new note ahead of the position plays in this pass.
// A worker held up while the singer goes on fills the event ring. The take ends (record
// switches off) and still lands, with the warning, because its stop always fits; the next
// take is an ordinary one again. A take whose very start finds the ring full never
// starts, and never ends a take the worker still holds open (here one that `activate`
// dropped), however soon the ring is drained.
TEST_F(TakesInUse, AFullEventRingEndsTheTakeAndTheTakeStillLands)
{
    EngineEventRing& ring = h.engine().eventRing();
    // Note-offs of a pitch no take holds stand for a flood of events: the worker ignores them.
    auto flood = [&] {
        while (ring.postEvent(EngineEvent{NoteOff, 0, 127, 0, 0.0, 96.0, 4.0})) {
        }
    };
    const auto voice = legato({{220.0, 1.0}});
    set(kParamBars, 1.0f);
    set(kParamQuantize, 0.0f);
    set(kParamPart, 0.0f);
    set(kParamRecord, 1.0f);
    sing(voice); // the take's start and its note are in the ring
    flood();
    EXPECT_EQ(get(kParamRecord), 0.0f) << "a full ring switches record off";
    h.runSilence(kBlock); // the take ends: its note-off is dropped, its stop fits
    EXPECT_EQ(get(kParamRecording), 0.0f);
    poll();
    EXPECT_EQ(h.status(), "Capacidad de grabacion superada; revisa la capa.");
    const Pattern first = storedPattern(pattern());
    ASSERT_EQ(first.notes.size(), 1u) << pattern();
    EXPECT_EQ(first.notes[0].channel, 0);
    // Its note-off was dropped: the note is held until the take ended, a second in (1.6 beats).
    EXPECT_NEAR(first.notes[0].start + first.notes[0].length, 1.6, 0.05);

    take(0, voice);
    EXPECT_EQ(h.status(), "Capa guardada. Elige otra parte para continuar.");
    const std::string saved = pattern();

    // A take that `activate` drops stays open in the worker until the next start; a take
    // whose start the full ring drops posts no stop, even once the ring has room again.
    set(kParamRecord, 1.0f);
    sing(voice);
    poll();
    h.plugin().deactivate();
    h.plugin().activate();
    flood();
    set(kParamRecord, 1.0f);
    h.runSilence(kBlock); // the start is dropped: record goes off
    EXPECT_EQ(get(kParamRecord), 0.0f);
    poll(); // the ring is empty again
    h.runSilence(kBlock);
    poll();
    EXPECT_EQ(pattern(), saved) << "the dropped take was committed";
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A change of part, loop length or tempo during a take ends it (committed); when `record` is
// switched on again before the next cycle (a host that applies a change and a re-arm in one
// process call), a new take starts on the new values: the next note lands in the new take,
// never in the old one. The same value sent again changes nothing: the take goes on.
TEST_F(TakesInUse, AChangeDuringATakeWithRecordReArmedStartsANewTake)
{
    struct Case {
        const char* what;
        uint32_t index;
        float value;
        // What the melody (channel 0) and bass (channel 2) hold afterwards, by pitch.
        std::vector<int> melody, bass;
        double loopBeats;
        double secondStart; // beats: where the second note was recorded
    };
    // A3 (57) sung first, D3 (50) after the change (chromatic); the bass plays D3 as 26.
    const Case cases[] = {
        {"part", kParamPart, 2.0f, {57}, {26}, 8.0, 0.0},
        {"bars", kParamBars, 1.0f, {50}, {}, 4.0, 0.0},
        {"tempo", kParamTempo, 120.0f, {50}, {}, 8.0, 0.0},
        {"the same part again", kParamPart, 0.0f, {50, 57}, {}, 8.0, 1.3 * 96.0 / 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHarness p{kRate, kBlock};
        p.engine().worker().stop();
        auto set = [&](uint32_t i, float v) { p.plugin().setParameterValue(i, v); };
        auto get = [&](uint32_t i) { return p.plugin().getParameterValue(i); };
        auto sing = [&](const std::vector<float>& voice) {
            for (size_t pos = 0; pos < voice.size(); pos += kBlock)
                p.runBlock(&voice[pos], &voice[pos], static_cast<uint32_t>(std::min<size_t>(kBlock, voice.size() - pos)));
        };
        set(kParamBars, 2.0f);
        set(kParamQuantize, 0.0f);
        set(kParamScale, 0.0f);
        set(kParamPart, 0.0f);
        set(kParamRecord, 1.0f);
        sing(legato({{220.0, 1.0}, {0.0, 0.3}}));
        ASSERT_EQ(get(kParamRecording), 1.0f);
        set(c.index, c.value);
        set(kParamRecord, 1.0f); // re-armed before the next cycle
        sing(legato({{146.83, 1.0}, {0.0, 0.3}}));
        for (int i = 0; i < 2000 && get(kParamRecord) > 0.5f; ++i)
            p.runSilence(kBlock);
        ASSERT_EQ(get(kParamRecord), 0.0f);
        p.engine().worker().pollOnce();
        EXPECT_EQ(p.status(), "Capa guardada. Elige otra parte para continuar.");

        const std::string text = p.plugin().getStateValue("pattern").buffer();
        EXPECT_EQ(std::stod(text), c.loopBeats) << text;
        const Pattern stored = storedPattern(text);
        std::vector<int> melody, bass;
        for (const PatternNote& n : stored.notes) {
            (n.channel == 0 ? melody : bass).push_back(n.pitch);
            if (n.pitch % 12 == 2) { // the second note, where it was sung
                EXPECT_NEAR(n.start, c.secondStart, 0.1) << text;
            }
        }
        std::sort(melody.begin(), melody.end());
        EXPECT_EQ(melody, c.melody) << text;
        EXPECT_EQ(bass, c.bass) << text;
        EXPECT_EQ(p.audioThreadAllocations(), 0u);
    }
}

// Each status belongs to the event it reports: a take that a restored project drops says so,
// whatever news came in between (precise transcription or fast response switched on, an
// export finished), also after an earlier clear had its own status.
TEST_F(TakesInUse, ADroppedTakeSaysSoAfterOtherNews)
{
    const char* restored = "4.000000\n96 4 4 1\n0 1 60 100 0 0 0\n";
    struct News { const char* what; bool exportNews; uint32_t toggle; const char* status; };
    const News allNews[] = {
        {"precise switched on during the take", false, kParamPrecise, kStatusPreciseOn},
        {"fast switched on during the take", false, kParamFast, kStatusFastOn},
        {"an export during the take", true, 0, "Exportacion completada. Importa el archivo en el DAW."},
    };
    for (const News& news : allNews) {
        SCOPED_TRACE(news.what);
        PluginHarness p{kRate, kBlock};
        p.engine().worker().stop();
        auto set = [&](uint32_t i, float v) { p.plugin().setParameterValue(i, v); };
        auto poll = [&] { p.engine().worker().pollOnce(); };
        p.plugin().setState("pattern", restored);
        set(kParamPart, 2.0f);
        p.plugin().setState("clear", "1"); // a command with its own status, before the take
        p.runSilence(kBlock);
        poll();
        EXPECT_EQ(p.status(), "Capa borrada. Puedes deshacer.");
        set(kParamBars, 1.0f);
        set(kParamPart, 0.0f);
        set(kParamRecord, 1.0f);
        const std::vector<float> voice = legato({{220.0, 0.5}});
        for (size_t pos = 0; pos < voice.size(); pos += kBlock)
            p.runBlock(&voice[pos], &voice[pos], static_cast<uint32_t>(std::min<size_t>(kBlock, voice.size() - pos)));
        poll();
        EXPECT_EQ(p.status(), "Grabando: bateria suma golpes; las otras partes reemplazan su capa.");
        if (news.exportNews)
            p.plugin().setState("export_midi", (dir + "/news.mid").c_str());
        else
            set(news.toggle, 1.0f);
        poll();
        EXPECT_EQ(p.status(), news.status);
        p.plugin().setState("pattern", restored);
        p.runSilence(kBlock);
        EXPECT_EQ(p.plugin().getParameterValue(kParamRecording), 0.0f);
        poll();
        EXPECT_EQ(p.status(), "Toma descartada.");
        EXPECT_EQ(std::string(p.plugin().getStateValue("pattern").buffer()), restored);
    }
}

// The overflow warning belongs to the take whose events a full ring dropped: its stop
// carries it, so a take that starts before the worker commits the first one neither takes
// the warning away from it nor gets it. Read where the worker reads it, from the ring.
TEST_F(TakesInUse, TheOverflowWarningTravelsWithItsOwnTake)
{
    EngineEventRing& ring = h.engine().eventRing();
    std::vector<EngineEvent> stops;
    auto drain = [&] {
        ring.drainEvents([&](const EngineEvent& e) {
            if (e.kind == RecordStop)
                stops.push_back(e);
        });
    };
    set(kParamBars, 1.0f);
    set(kParamPart, 3.0f);
    set(kParamRecord, 1.0f);
    h.runSilence(kBlock);
    while (ring.postEvent(EngineEvent{NoteOff, 0, 127, 0, 0.0, 96.0, 4.0})) {
    }
    h.runSilence(kBlock); // the first take ends: its stop takes the slot kept for it
    drain();              // the first take's events leave the ring before the worker commits
    set(kParamRecord, 1.0f);
    h.runSilence(kBlock); // the second take starts with room in the ring
    set(kParamRecord, 0.0f);
    h.runSilence(kBlock);
    drain();
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].note, kStopOverflowed) << "the first take lost events";
    EXPECT_EQ(stops[1].note, 0) << "the second did not";

    // And the worker reports it from the stop: the first take's stop with the warning, the
    // second's without, whatever the ring's flag says when they are committed.
    PatternStore store;
    ParameterStore params;
    EngineEventRing other(params.atomicValue(kParamRecord), params.reportMask());
    LayerWorker worker(other, store, params);
    for (const EngineEvent& stop : stops) {
        ASSERT_TRUE(other.postEvent(EngineEvent{RecordStart, 3, 0, 0, 0.0, 96.0, 4.0}));
        ASSERT_TRUE(other.postEvent(EngineEvent{DrumHit, 3, 36, 100, 1.0, 96.0, 4.0}));
        ASSERT_TRUE(other.postEvent(stop));
        worker.pollOnce();
        EXPECT_EQ(store.statusText, stop.note == kStopOverflowed ? kStatusOverflow : kStatusLayerSaved);
    }
}

TEST_F(TakesInUse, NewPatternAtAReusedAddressIsFollowed)
{
    set(kParamLive, 0.0f);
    h.plugin().setState("pattern", "4.000000\n96 4 4 1\n0 4 60 100 0 0 0\n");
    set(kParamPlay, 1.0f);
    for (int i = 0; i < 60; ++i) // beat 1.02
        h.runSilence(kBlock);
    const double before = toneAmplitude(h.output(0).data(), kBlock, midiToHz(60), kRate);
    EXPECT_GT(before, 1e-3);
    const PatternSnapshot* seen = h.engine().patternStore().snapshots.current();
    {
        PatternStore& store = h.engine().patternStore();
        std::lock_guard<std::mutex> lock(store.stateMutex);
        store.snapshots.republishAtSameAddressForTest(*buildSnapshot(parseNotesText("96 4 4 1\n3 1 64 100 0 0 0\n"), 4.0));
    }
    ASSERT_EQ(h.engine().patternStore().snapshots.current(), seen) << "the address is reused";
    std::vector<float> out;
    for (int i = 0; i < 120; ++i) { // to beat 3.07
        h.runSilence(kBlock);
        out.insert(out.end(), h.output(0).begin(), h.output(0).begin() + kBlock);
    }
    const size_t beat2_5 = static_cast<size_t>((2.5 - 60.0 * kBlock / kBeat) * kBeat);
    EXPECT_LT(toneAmplitude(&out[beat2_5], 4096, midiToHz(60), kRate), before * 0.01) << "the gone note was released";
    for (int i = 0; i < 40; ++i) // to beat 3.75
        h.runSilence(kBlock);
    EXPECT_GT(toneAmplitude(h.output(0).data(), kBlock, midiToHz(64), kRate), before * 0.5) << "the new note plays";
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// Subnormal samples are flushed while the cycle runs, and the caller's floating-point
// mode comes back afterwards.
TEST_F(TakesInUse, SubnormalInputIsFlushedAndTheModeRestored)
{
#if defined(__SSE__)
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before & ~0x8040u); // flush-to-zero and denormals-are-zero off, as a host may leave them
    set(kParamMonitor, 100.0f);
    set(kParamLive, 0.0f);
    std::vector<float> tiny(kBlock, 1e-40f);
    ASSERT_NE(tiny[0], 0.0f);
    ASSERT_EQ(std::fpclassify(tiny[0]), FP_SUBNORMAL);
    h.runBlock(tiny.data(), tiny.data(), kBlock);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after & 0x8040u, 0u) << "the caller's mode is restored";
    for (uint32_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(h.output(0)[i], 0.0f) << "a subnormal input sample is read as 0 inside the cycle";
    EXPECT_EQ(get(kParamInputPeak), -90.0f) << "silence reads the declared minimum";
#else
    GTEST_SKIP() << "no SSE control register on this processor";
#endif
}
