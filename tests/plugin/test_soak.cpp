// Host simulation under load and abuse. A real-time-paced audio thread runs the plug-in
// with varied block sizes and sample rates while host threads automate every input
// parameter (also with non-finite values), save and restore the pattern (also corrupt
// texts), send undo, clear and exports, and an editor-rate thread polls "info" and
// "notes". Invariants are checked all along; the counters are printed at the end.
//
// Length: TINDRA_SOAK_SECONDS (default 20).
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include "../unit/ExportTestSupport.hpp"
#include "pattern/NotesText.hpp"
#include "pattern/PluginState.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

double soakSeconds()
{
    const char* env = std::getenv("TINDRA_SOAK_SECONDS");
    return env != nullptr ? std::atof(env) : 20.0;
}

// A file written by an export that reported success must be a whole, valid file.
bool validExport(const std::string& path)
{
    const std::string bytes = export_test::readFile(path);
    auto u32 = [&](size_t at, bool big) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                   : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    };
    if (path.size() > 4 && path.substr(path.size() - 4) == ".mid")
        return bytes.size() >= 26 && bytes.compare(0, 4, "MThd") == 0 && bytes.compare(14, 4, "MTrk") == 0 &&
               u32(18, true) + 22 == bytes.size() && bytes.compare(bytes.size() - 3, 3, "\xFF\x2F\x00", 3) == 0;
    return bytes.size() > 44 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0 &&
           u32(4, false) + 8 == bytes.size() && u32(40, false) + 44 == bytes.size();
}

// Polls `condition` every 5 ms until it holds or `limitSeconds` pass; returns whether it held.
template <class Condition>
bool waitUntil(Condition condition, double limitSeconds)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST(Soak, HostSimulation)
{
    const double seconds = soakSeconds();
    const std::string dir = export_test::freshDir("soak");
    PluginHarness h(48000.0, 4096);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> restores{0}, roundTrips{0}, exportsRequested{0}, commandsSent{0}, infoReads{0};
    std::atomic<uint64_t> layersSaved{0};
    std::mutex failureMutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (failures.size() < 20)
            failures.push_back(what);
    };

    // Host thread: automation of every input parameter. Take-ending parameters (part,
    // tempo, bars, record, play, bypass) change rarely, so that takes can complete.
    std::thread automation([&] {
        std::mt19937 rng(1);
        int tick = 0;
        while (!done.load()) {
            // Indices 0 to 21, the inputs that precede the outputs, drawn as always; host_sync
            // and precise (indices 27 and 28, after the outputs) are switched on and off below.
            const uint32_t index = rng() % kParamInputPeak;
            const bool disruptive = index == kParamPart || index == kParamTempo || index == kParamBars ||
                                    index == kParamRecord || index == kParamPlay || index == kParamBypass;
            if (!disruptive || tick % 400 == 0) {
                const ParameterSpec& spec = kParameterTable[index];
                float value = spec.minimum + (spec.maximum - spec.minimum) * (rng() % 1001) / 1000.0f;
                switch (rng() % 40) {
                case 0: value = std::numeric_limits<float>::quiet_NaN(); break;
                case 1: value = std::numeric_limits<float>::infinity(); break;
                case 2: value = -1e30f; break;
                default: break;
                }
                if (index == kParamBypass && value > 0.5f && rng() % 4 != 0)
                    value = 0.0f; // mostly enabled
                if (index == kParamRecord && rng() % 2 == 0)
                    value = 1.0f;
                h.plugin().setParameterValue(index, value);
            }
            if (tick % 900 == 0)
                h.plugin().setParameterValue(kParamRecord, 1.0f);
            // No transport reaches the plug-in here: on or off, the loop runs on its own clock.
            if (tick % 500 == 250)
                h.plugin().setParameterValue(kParamHostSync, static_cast<float>((tick / 500) % 2));
            // Precise transcription on and off: takes recorded whole and transcribed, or live.
            if (tick % 700 == 350)
                h.plugin().setParameterValue(kParamPrecise, static_cast<float>((tick / 700) % 2));
            // The fast live analysis on and off, in the middle of notes and takes.
            if (tick % 1100 == 550)
                h.plugin().setParameterValue(kParamFast, static_cast<float>((tick / 1100) % 2));
            ++tick;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Host thread: project saves and loads, commands and exports.
    std::thread host([&] {
        std::mt19937 rng(2);
        int i = 0;
        while (!done.load()) {
            const std::string saved = h.plugin().getStateValue("pattern").buffer();
            if (!saved.empty()) {
                ParameterStore p;
                PatternStore s;
                setPluginState(s, p, "pattern", saved.c_str());
                const std::string again = getPluginState(s, p, "pattern");
                if (again != saved)
                    fail("a saved pattern did not come back from its own text:\n" + saved + "\ncame back as\n" + again
                         + "\nstatus: " + s.statusText);
                ++roundTrips;
            }
            // Undo, clear and a restored pattern end a running take and drop it, at any moment
            // (a sixteenth as often as the other actions, so that some takes run a whole loop).
            unsigned action = rng() % 12;
            if ((action == 0 || action == 4 || action == 5) && rng() % 16 != 0)
                action = 11;
            switch (action) {
            case 0:
                if (!saved.empty()) {
                    h.plugin().setState("pattern", saved.c_str());
                    ++restores;
                }
                break;
            case 1: h.plugin().setState("pattern", "16.000000\n96 4 4 1\n0 1 60 90 0 0"); break; // cut short
            case 2: h.plugin().setState("pattern", "garbage\n"); break;
            case 3: h.plugin().setState("pattern", "3.000000\n96 4 4 0\n"); break;
            case 4: h.plugin().setState("undo", "1"); ++commandsSent; break;
            case 5: h.plugin().setState("clear", "1"); ++commandsSent; break;
            case 6: {
                const bool midi = rng() % 2 == 0;
                const std::string path = dir + "/export-" + std::to_string(i) + (midi ? ".mid" : ".wav");
                h.plugin().setState(midi ? "export_midi" : "export_wav", path.c_str());
                ++exportsRequested;
                break;
            }
            case 7: h.plugin().setState("export_wav", (dir + "/missing/x.wav").c_str()); break;
            case 8: h.plugin().setState("undo", ""); h.plugin().setState("clear", ""); break; // project reload replays
            default: break;
            }
            ++i;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });

    // Editor thread: "info" and "notes" at an idle rate.
    std::thread editor([&] {
        std::string lastStatus;
        while (!done.load()) {
            const std::string info = h.instance().getStateString("info");
            const std::string notes = h.instance().getStateString("notes");
            int recording = -1;
            if (std::sscanf(info.c_str(), "%d", &recording) != 1 || (recording != 0 && recording != 1))
                fail("info line: " + info);
            const std::string status = statusOf(info);
            if (status != lastStatus && status.rfind("Capa guardada", 0) == 0)
                ++layersSaved;
            lastStatus = status;
            if (!notes.empty()) {
                try {
                    parseNotesText(notes);
                } catch (const std::exception& e) {
                    fail(std::string("notes text rejected: ") + e.what());
                }
            }
            ++infoReads;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });

    // Audio thread (this one): real-time paced, varied blocks and rates.
    std::mt19937 rng(3);
    const uint32_t blockSizes[] = {0, 1, 7, 64, 128, 256, 333, 512, 1024, 4096};
    const double rates[] = {48000.0, 44100.0, 96000.0};
    double rate = 48000.0;
    std::vector<float> in(4096);
    Noise noise(5);
    double phase = 0.0, frequency = 220.0;
    uint64_t blocks = 0, framesRun = 0, rateChanges = 0, badSamples = 0;
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start;
    double nextRateChange = 5.0;
    while (true) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= seconds)
            break;
        if (elapsed >= nextRateChange) {
            rate = rates[rng() % 3];
            h.plugin().deactivate();
            h.plugin().setSampleRate(rate, true);
            h.plugin().activate();
            ++rateChanges;
            nextRateChange += 5.0;
        }
        const uint32_t frames = blockSizes[rng() % 10];
        // Input: a wavering voice, beat-box-like noise bursts, silence, now and then a NaN.
        const int mode = static_cast<int>((framesRun / static_cast<uint64_t>(rate / 2)) % 4);
        if (rng() % 50 == 0)
            frequency = 110.0 + (rng() % 500);
        for (uint32_t i = 0; i < frames; ++i) {
            phase += 2.0 * M_PI * frequency / rate;
            float x = 0.0f;
            if (mode == 0 || mode == 2)
                x = 0.4f * static_cast<float>(std::sin(phase));
            else if (mode == 1 && (framesRun + i) % 9600 < 1200)
                x = 0.6f * noise.next();
            in[i] = x;
        }
        if (frames > 0 && rng() % 200 == 0)
            in[rng() % frames] = std::numeric_limits<float>::quiet_NaN();
        h.runBlock(in.data(), in.data(), frames);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i) {
                const float out = h.output(static_cast<int>(c))[i];
                // Monitor adds at most the input itself; the synthesizer is clipped to 0.98.
                // A non-finite sample may only come out of bypass, as the input itself.
                if (!std::isfinite(out) ? std::isfinite(in[i]) : std::fabs(out) > std::fabs(in[i]) + 0.98f + 1e-6f)
                    ++badSamples;
            }
        ++blocks;
        framesRun += frames;
        deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(frames / rate));
        std::this_thread::sleep_until(deadline);
    }

    done = true;
    automation.join();
    host.join();
    editor.join();

    // The worker still answers. Its liveness is shown by a result only a running worker
    // produces: a pattern restored here loses one part through a clear command. Every wait
    // is for a condition, bounded by a generous limit.
    auto mailboxEmpty = [&] {
        PatternStore& store = h.engine().patternStore();
        std::lock_guard<std::mutex> lock(store.stateMutex);
        return store.mailbox.empty();
    };
    // First a command of our own, so that the worker's next step (which drains the ring
    // before it looks at commands) starts after the last audio block: once it is taken,
    // nothing the soak left behind can change the pattern any more.
    // Every export asked for is written (none replaces another), so exports the soak asked
    // for faster than a sanitizer build writes them may still wait: the worker is alive as
    // long as it finishes one at least every 10 s.
    h.plugin().setState("clear", "1");
    auto exportsFinished = [&] {
        PatternStore& store = h.engine().patternStore();
        std::lock_guard<std::mutex> lock(store.stateMutex);
        return store.exportsFinished;
    };
    for (uint64_t finished = exportsFinished();;) {
        if (waitUntil(mailboxEmpty, 10.0))
            break;
        const uint64_t now = exportsFinished();
        ASSERT_GT(now, finished) << "the worker stopped taking commands";
        finished = now;
    }

    h.plugin().setParameterValue(kParamPart, 0.0f);
    h.plugin().setState("pattern", "8.000000\n96 4 4 2\n0 1 60 90 0 0 0\n2 1 55 80 1 1 0\n");
    const std::string restored = h.instance().getStateString("notes");
    const std::string cleared = [] {
        ParameterStore p;
        PatternStore s;
        setPluginState(s, p, "pattern", "8.000000\n96 4 4 1\n2 1 55 80 1 1 0\n");
        return getPluginState(s, p, "notes");
    }();
    ASSERT_NE(restored, cleared);
    h.plugin().setState("clear", "1");
    EXPECT_TRUE(waitUntil([&] { return h.instance().getStateString("notes") == cleared; }, 10.0))
        << "the worker stopped answering: the melody of the restored pattern was not cleared\n"
        << h.instance().getStateString("notes");

    // Exports: one more, to a known name; once it is on disk every earlier request has
    // been carried out (the worker handles them one after the other), so no temporary
    // file may be left.
    const std::string marker = dir + "/zz-final.mid";
    h.plugin().setState("export_midi", marker.c_str());
    EXPECT_TRUE(waitUntil([&] { return export_test::exists(marker) && mailboxEmpty(); }, 10.0))
        << "the final export was not written: " << h.status();
    uint64_t exportsWritten = 0;
    for (const std::string& name : export_test::listDir(dir)) {
        EXPECT_EQ(name.find(".brelwick-"), std::string::npos) << "temporary file left: " << name;
        if (name == "missing")
            continue;
        EXPECT_TRUE(validExport(dir + "/" + name)) << name;
        ++exportsWritten;
    }

    std::printf("soak: %.0f s, %llu blocks, %llu frames, %llu rate changes, %llu layers saved, %llu patterns round-tripped, "
                "%llu restores, %llu commands, %llu exports requested, %llu exports written, %llu info reads, "
                "audio-thread allocations %llu\n",
                seconds, (unsigned long long)blocks, (unsigned long long)framesRun, (unsigned long long)rateChanges,
                (unsigned long long)layersSaved.load(), (unsigned long long)roundTrips.load(),
                (unsigned long long)restores.load(), (unsigned long long)commandsSent.load(),
                (unsigned long long)exportsRequested.load(), (unsigned long long)exportsWritten,
                (unsigned long long)infoReads.load(), (unsigned long long)h.audioThreadAllocations());

    EXPECT_EQ(badSamples, 0u);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    EXPECT_GT(roundTrips.load(), 0u);
    EXPECT_GT(layersSaved.load(), 0u) << "takes must get committed under load";
}
