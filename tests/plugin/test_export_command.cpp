// "EXPORTAR MIDI" and "EXPORTAR WAV" through the plug-in's states: what is exported, in
// which order requests are carried out, and what the status line says.
#include "PluginHarness.hpp"
#include "ReferenceVoiceBank.hpp"

#include "../unit/ExportTestSupport.hpp"
#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;
using namespace export_test;

namespace {

// Melody, chords, bass and a drum hit on a one-bar loop.
const char* kFourParts = "4.000000\n96 4 4 4\n0 1 60 100 0 0 0\n1 1 55 90 1 1 0\n2 1 36 110 2 2 0\n3 0.2 38 100 9 3 0\n";

class ExportCommand : public ::testing::Test {
protected:
    PluginHarness h;
    std::string dir;
    void SetUp() override
    {
        h.engine().worker().stop(); // stepped by hand
        dir = freshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void request(const char* key, const std::string& value) { h.plugin().setState(key, value.c_str()); }
    void poll() { h.engine().worker().pollOnce(); }
    std::string status() { return h.status(); }
};

} // namespace

TEST_F(ExportCommand, NothingToExportWritesNothing)
{
    for (const char* text : {"", "4.000000\n96 4 4 0\n"}) {
        if (text[0] != '\0')
            h.plugin().setState("pattern", text);
        request("export_midi", dir + "/a.mid");
        poll();
        EXPECT_EQ(status(), "Graba al menos una capa antes de exportar.");
        request("export_wav", dir + "/a.wav");
        poll();
        EXPECT_EQ(status(), "Graba al menos una capa antes de exportar.");
        EXPECT_TRUE(listDir(dir).empty());
    }
}

TEST_F(ExportCommand, MidiUsesTheTempoParameterAndKeepsChannels)
{
    h.plugin().setState("pattern", kFourParts);
    h.plugin().setParameterValue(kParamTempo, 120.0f);
    request("export_midi", dir + "/beat.mid");
    poll();
    EXPECT_EQ(status(), "Exportacion completada. Importa el archivo en el DAW.");
    const std::string read = runReader("read_midi.py", "'" + dir + "/beat.mid'");
    EXPECT_NE(read.find("tempo 500000 0"), std::string::npos) << read;
    EXPECT_NE(read.find("meter 4 4"), std::string::npos) << read;
    for (const char* note : {"note_on 0 60 100 0", "note_on 1 55 90 960", "note_on 2 36 110 1920", "note_on 9 38 100 2880"})
        EXPECT_NE(read.find(note), std::string::npos) << note << "\n" << read;
    EXPECT_EQ(listDir(dir).size(), 1u) << "no temporary file left";
}

TEST_F(ExportCommand, WavFoldsOutputIntoPartGainsAndNeverMutes)
{
    h.plugin().setState("pattern", "4.000000\n96 4 4 1\n0 2 60 100 0 0 0\n");
    h.plugin().setParameterValue(kParamMelodyGain, -60.0f);
    h.plugin().setParameterValue(kParamOutput, -6.0f);
    request("export_wav", dir + "/beat.wav");
    poll();
    ASSERT_EQ(status(), "Exportacion completada. Importa el archivo en el DAW.");
    // An independent render: the literal voice model of the tests, driven by hand from
    // the note (on at beat 0, off at beat 2 of a 4-beat loop at 96 BPM), with the melody
    // at -60 dB times the output level and the 0.98 * tanh(x / 0.98) clipper written out.
    const double rate = 48000.0, tempo = 96.0;
    const long frames = std::lround(4.0 * 60.0 / tempo * rate);
    const float gain = std::pow(10.0f, -60.0f * 0.05f) * std::pow(10.0f, -6.0f * 0.05f);
    const float gains[4] = {gain, 1.0f, 1.0f, 1.0f};
    ReferenceVoiceBank reference(rate);
    std::vector<double> expected(static_cast<size_t>(frames));
    bool released = false;
    for (long i = 0; i < frames; ++i) {
        const double beat = i * tempo / (rate * 60.0);
        if (i == 0)
            reference.startVoice(0, 60, 100, 0, 0);
        if (!released && beat >= 2.0) {
            reference.releaseVoices(0, 60);
            released = true;
        }
        expected[static_cast<size_t>(i)] = 0.98 * std::tanh(reference.renderSamplePrecise(gains) / 0.98);
    }
    double peak = 0.0;
    for (double s : expected)
        peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 1e-5) << "-60 dB must stay audible";
    EXPECT_LT(peak, 0.01);

    const std::string read = runReader("read_wav.py", "'" + dir + "/beat.wav'");
    EXPECT_NE(read.find("48000"), std::string::npos) << read.substr(0, 200);
    const std::string bytes = readFile(dir + "/beat.wav");
    ASSERT_EQ(bytes.size(), 44u + static_cast<size_t>(frames) * 2 * 3);
    // Every frame of both channels against the reference, to the 24-bit step (plus the
    // float rounding of the product's voices).
    size_t mismatches = 0;
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 44 + (i * 2 + c) * 3;
            int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            if (v & 0x800000)
                v -= 0x1000000;
            if (std::fabs(v / 8388607.0 - expected[static_cast<size_t>(i)]) > 1.5 / 8388607.0 && ++mismatches < 5)
                ADD_FAILURE() << "frame " << i << " channel " << c << ": " << v / 8388607.0 << " vs "
                              << expected[static_cast<size_t>(i)];
        }
    EXPECT_EQ(mismatches, 0u);
}

// Requests that reach the worker in one poll (it was busy, say with an export) take effect
// in the order they were made, and the status line ends with the last one's news; the same
// request made twice in a row is one request. Each
// case starts from a melody note and a drum hit of which the melody was cleared: the
// pattern holds the drums (D), the undo slot both parts (B). What each export wrote is
// read back with an independent MIDI reader.
TEST(ExportOrder, RequestsInOnePollTakeEffectInTheOrderMade)
{
    struct Request { const char* key; int part; const char* file; };
    struct Case {
        const char* what;
        std::vector<Request> requests;
        const char* after;                                       // "B", "D", "M" (melody) or ""
        std::vector<std::pair<std::string, std::string>> files; // file, its note-on lines
        const char* status;
    };
    const std::string drumsOn = "note_on 9 38 100 2880\n";
    const std::string bothOn = "note_on 0 60 100 0\n" + drumsOn;
    const char* exported = "Exportacion completada. Importa el archivo en el DAW.";
    const Case cases[] = {
        {"export, clear the drums, undo that: the drums stay",
         {{"export_midi", 0, "x.mid"}, {"clear", 3, nullptr}, {"undo", 0, nullptr}}, "D", {{"x.mid", drumsOn}},
         "Ultimo cambio deshecho."},
        {"undo, then clear: the clear applies to what the undo brought back",
         {{"undo", 0, nullptr}, {"clear", 3, nullptr}}, "M", {}, "Capa borrada. Puedes deshacer."},
        {"an export between an undo and a clear exports what the undo left",
         {{"undo", 0, nullptr}, {"export_midi", 0, "y.mid"}, {"clear", 3, nullptr}}, "M", {{"y.mid", bothOn}},
         "Capa borrada. Puedes deshacer."},
        {"a clear pressed twice is one clear: the undo after it brings the drums back",
         {{"clear", 3, nullptr}, {"clear", 3, nullptr}, {"undo", 0, nullptr}}, "D", {}, "Ultimo cambio deshecho."},
        {"undo pressed twice is one undo",
         {{"undo", 0, nullptr}, {"undo", 0, nullptr}}, "B", {}, "Ultimo cambio deshecho."},
        {"two different exports both write their file",
         {{"export_wav", 0, "first.wav"}, {"export_midi", 0, "second.mid"}}, "D",
         {{"first.wav", ""}, {"second.mid", drumsOn}}, exported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHarness h;
        h.engine().worker().stop(); // stepped by hand
        const std::string dir = freshDir(("ExportOrder" + std::to_string(&c - cases)).c_str());
        h.plugin().setState("pattern", "4.000000\n96 4 4 2\n0 1 60 100 0 0 0\n3 0.2 38 100 9 1 0\n");
        h.plugin().setParameterValue(kParamPart, 0.0f);
        h.plugin().setState("clear", "1");
        h.engine().worker().pollOnce();
        for (const Request& r : c.requests) {
            h.plugin().setParameterValue(kParamPart, static_cast<float>(r.part));
            h.plugin().setState(r.key, r.file != nullptr ? (dir + "/" + r.file).c_str() : "1");
        }
        h.engine().worker().pollOnce();

        std::string parts;
        {
            std::lock_guard<std::mutex> lock(h.engine().patternStore().stateMutex);
            const PatternSnapshot* now = h.engine().patternStore().snapshots.current();
            ASSERT_NE(now, nullptr);
            bool melody = false, drums = false;
            for (const PatternNote& n : now->pattern.notes) {
                melody = melody || (n.channel == 0 && n.pitch == 60);
                drums = drums || (n.channel == 9 && n.pitch == 38);
            }
            parts = melody && drums ? "B" : drums ? "D" : melody ? "M" : "";
            EXPECT_EQ(now->pattern.notes.size(), parts.empty() ? 0u : parts == "B" ? 2u : 1u);
        }
        EXPECT_EQ(parts, c.after);
        EXPECT_EQ(h.status(), c.status);
        std::vector<std::string> names;
        for (const auto& f : c.files)
            names.push_back(f.first);
        std::sort(names.begin(), names.end());
        std::vector<std::string> written = listDir(dir);
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, names);
        for (const auto& f : c.files) {
            if (f.second.empty())
                continue;
            const std::string read = runReader("read_midi.py", "'" + dir + "/" + f.first + "'");
            std::string ons;
            std::istringstream lines(read);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("note_on", 0) == 0)
                    ons += line + "\n";
            EXPECT_EQ(ons, f.second) << f.first;
        }
    }
}

TEST_F(ExportCommand, FailuresShowTheWritersMessage)
{
    h.plugin().setState("pattern", kFourParts);
    request("export_wav", dir + "/missing/beat.wav");
    poll();
    EXPECT_EQ(status(), "No se pudo escribir el WAV en esa carpeta.");
    request("export_midi", dir + "/missing/beat.mid");
    poll();
    EXPECT_EQ(status(), "No se pudo guardar el MIDI.");
    EXPECT_TRUE(listDir(dir).empty());
}

// An export renders and writes without the state lock, so the editor's reads and the host's
// project save go on while it runs. With the longest loop (32 beats at 50 BPM, 38 s of audio)
// this thread takes the lock as soon as the worker has taken the request, before the file
// exists, and holds it while the worker renders and writes the file; only the final status
// waits for the lock.
TEST_F(ExportCommand, RenderAndWriteRunWithoutTheStateLock)
{
    h.plugin().setState("pattern", "32.000000\n50 4 4 2\n0 4 60 100 0 0 0\n28 4 64 100 0 1 0\n");
    h.plugin().setParameterValue(kParamTempo, 50.0f);
    const std::string path = dir + "/long.wav";
    request("export_wav", path);
    PatternStore& store = h.engine().patternStore();
    std::thread worker([&] { poll(); });

    std::unique_lock<std::mutex> lock(store.stateMutex);
    while (store.mailbox.pending(CommandRequest::Export)) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    const bool existedWhenTaken = exists(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool writtenWhileLocked = exists(path);
    const std::string statusWhileLocked = store.statusText;
    lock.unlock();
    worker.join();

    EXPECT_FALSE(existedWhenTaken) << "the lock was free while the export ran";
    EXPECT_TRUE(writtenWhileLocked) << "the file was written while another thread held the lock";
    EXPECT_NE(statusWhileLocked, "Exportacion completada. Importa el archivo en el DAW.")
        << "the status is set under the lock, after the write";
    EXPECT_EQ(status(), "Exportacion completada. Importa el archivo en el DAW.");
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"long.wav"});
}

// A restore that fails while an export runs leaves its failure in view: the export's
// success does not hide it. An export that fails reports its own failure even after a
// failed restore: the latest failure stands.
TEST_F(ExportCommand, AFailureDuringTheExportStaysInView)
{
    struct Case { const char* what; bool exportFails; const char* status; };
    const Case cases[] = {
        {"export written", false, "Estado incompleto."},
        {"export failing", true, "No se pudo escribir el WAV en esa carpeta."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.plugin().setState("pattern", "32.000000\n50 4 4 2\n0 4 60 100 0 0 0\n28 4 64 100 0 1 0\n");
        h.plugin().setParameterValue(kParamTempo, 50.0f);
        const std::string path = dir + (c.exportFails ? "/missing/long.wav" : "/long.wav");
        request("export_wav", path);
        PatternStore& store = h.engine().patternStore();
        const uint64_t finishedBefore = store.exportsFinished;
        std::thread worker([&] { poll(); });
        // Once the worker has taken the request the export runs without the lock.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(store.stateMutex);
                if (!store.mailbox.pending(CommandRequest::Export))
                    break;
            }
            std::this_thread::yield();
        }
        h.plugin().setState("pattern", "16.000000"); // no line feed: refused
        bool exportStillRunning;
        {
            std::lock_guard<std::mutex> lock(store.stateMutex);
            exportStillRunning = store.exportsFinished == finishedBefore;
        }
        worker.join();
        ASSERT_TRUE(exportStillRunning) << "the refused restore came while the export ran";
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(exists(path), !c.exportFails);
    }
}
