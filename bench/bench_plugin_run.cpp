// Cost of the whole audio cycle, driven through DPF's PluginExporter as a host does.
// Counters: rt_share = time of one block / duration of the block's audio (1.0 = the
// whole core in real time); x_realtime = its inverse.
#include "DistrhoPluginInternal.hpp"
#include "plugin/TindraPlugin.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;

std::unique_ptr<PluginExporter> makePlugin(uint32_t blockSize, double rate = kRate)
{
    d_nextBufferSize = blockSize;
    d_nextSampleRate = rate;
    d_nextCanRequestParameterValueChanges = true;
    auto p = std::make_unique<PluginExporter>(nullptr, nullptr,
                                              [](void*, uint32_t, float) { return true; }, nullptr);
    p->activate();
    return p;
}

// Four parts sounding together: a melody line, held triads, bass and a drum groove,
// about 16 voices at any moment.
std::string fourPartPattern()
{
    std::string notes;
    int count = 0;
    auto add = [&](double start, double length, int pitch, int channel) {
        char line[96];
        std::snprintf(line, sizeof(line), "%g %g %d 100 %d %d 0\n", start, length, pitch, channel, count++);
        notes += line;
    };
    for (int beat = 0; beat < 16; ++beat) {
        add(beat, 0.9, 60 + (beat * 5) % 12, 0);
        for (int k : {0, 3, 7})
            add(beat, 1.0, 48 + k, 1);
        add(beat, 0.5, 33, 2);
        add(beat, 0.2, beat % 2 ? 38 : 36, 9);
        add(beat + 0.5, 0.2, 42, 9);
        add(beat + 0.25, 0.2, 42, 9);
    }
    return "16.000000\n96 4 4 " + std::to_string(count) + "\n" + notes;
}

// toneLevel: amplitude of a 220 Hz input tone (0 for digital silence). hostBpm > 0: every
// block carries a rolling host transport at that tempo, as a DAW hands it over.
void runBlocks(benchmark::State& state, PluginExporter& plugin, uint32_t frames, float toneLevel,
               double hostBpm = 0.0)
{
    // One second of input prepared up front; each block reads the next stretch of it.
    const size_t span = static_cast<size_t>(kRate) + frames;
    std::vector<float> in(span, 0.0f), out0(frames), out1(frames);
    if (toneLevel != 0.0f)
        for (size_t i = 0; i < span; ++i)
            in[i] = toneLevel * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / kRate));
    size_t offset = 0;
    float* outs[2] = {out0.data(), out1.data()};
    TimePosition song;
    song.playing = true;
    song.bbt.valid = true;
    song.bbt.beatsPerMinute = hostBpm;
    song.song.tempoValid = true;
    song.song.quartersPerMinute = hostBpm;
    song.song.positionValid = true;
    song.song.quarters = 9.3;
    const double quartersPerBlock = frames * hostBpm / (60.0 * kRate);
    for (auto _ : state) {
        const float* ins[2] = {in.data() + offset, in.data() + offset};
        if (hostBpm > 0.0) {
            plugin.setTimePosition(song);
            song.song.quarters += quartersPerBlock;
        }
        plugin.run(ins, outs, frames);
        benchmark::DoNotOptimize(out0.data());
        offset = (offset + frames) % static_cast<size_t>(kRate);
    }
    const double blockSeconds = frames / kRate;
    state.counters["rt_share"] = benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ns_per_frame"] = benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// 128 frames, the gate open on a sung tone, four parts of the pattern playing.
void BM_RunTypical(benchmark::State& state)
{
    auto plugin = makePlugin(128);
    plugin->setState("pattern", fourPartPattern().c_str());
    plugin->setParameterValue(kParamPlay, 1.0f);
    runBlocks(state, *plugin, 128, 0.4f);
}
BENCHMARK(BM_RunTypical);

// The same cycle with "Seguir host" on and the host's transport rolling at 96 BPM: the loop
// clock follows the song. Compare with BM_RunTypical: the sync's cost.
void BM_RunTypicalHostSync(benchmark::State& state)
{
    auto plugin = makePlugin(128);
    plugin->setState("pattern", fourPartPattern().c_str());
    plugin->setParameterValue(kParamPlay, 1.0f);
    plugin->setParameterValue(kParamHostSync, 1.0f);
    runBlocks(state, *plugin, 128, 0.4f, 96.0);
}
BENCHMARK(BM_RunTypicalHostSync);

// Worst case: all 128 voices busy (64 long pattern notes and 64 live voices) plus analysis.
void BM_RunAllVoices(benchmark::State& state)
{
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    auto plugin = makePlugin(frames);
    std::string notes;
    for (int i = 0; i < 64; ++i)
        notes += "0 16 " + std::to_string(40 + i) + " 100 " + std::to_string(i % 3) + " " + std::to_string(i) + " 0\n";
    plugin->setState("pattern", ("16.000000\n96 4 4 64\n" + notes).c_str());
    plugin->setParameterValue(kParamPlay, 1.0f);
    plugin->setParameterValue(kParamSound, 2.0f); // pads ring on
    TindraEngine& engine = static_cast<TindraPlugin*>(plugin->getInstancePointer())->engine();
    for (int i = 0; i < 64; ++i)
        engine.liveVoices().startVoice(i % 3, 40 + i, 100, 2, 0);
    runBlocks(state, *plugin, frames, 0.4f);
}
BENCHMARK(BM_RunAllVoices)->Arg(1)->Arg(128)->Arg(4096);

// Long silence after loud input: the cost must not grow from subnormal numbers; compare
// with BM_RunBelowGate (the host's flush-to-zero mode is left off here, as a host may).
void BM_RunSilenceAfterLoud(benchmark::State& state)
{
    auto plugin = makePlugin(128);
    plugin->setState("pattern", fourPartPattern().c_str());
    plugin->setParameterValue(kParamPlay, 1.0f);
    std::vector<float> loud(48000 * 2), out(loud.size());
    for (size_t i = 0; i < loud.size(); ++i)
        loud[i] = 0.9f * static_cast<float>(std::sin(i * 0.05));
    const float* ins[2] = {loud.data(), loud.data()};
    float* outs[2] = {out.data(), out.data()};
    plugin->run(ins, outs, static_cast<uint32_t>(loud.size()));
    std::vector<float> quiet(48000 * 60, 0.0f), quietOut(quiet.size()); // a minute of silence first
    const float* qins[2] = {quiet.data(), quiet.data()};
    float* qouts[2] = {quietOut.data(), quietOut.data()};
    plugin->run(qins, qouts, static_cast<uint32_t>(quiet.size()));
    runBlocks(state, *plugin, 128, 0.0f);
}
BENCHMARK(BM_RunSilenceAfterLoud);

// The reference for the one above: the same pattern playing, a voice at -60 dB (below
// the -42 dB gate) on the input.
void BM_RunBelowGate(benchmark::State& state)
{
    auto plugin = makePlugin(128);
    plugin->setState("pattern", fourPartPattern().c_str());
    plugin->setParameterValue(kParamPlay, 1.0f);
    runBlocks(state, *plugin, 128, 0.001f);
}
BENCHMARK(BM_RunBelowGate);

// A take running on the melody part (a sung tone, the pattern playing), with `precise`
// off (arg 1 = 0) or on (1) at the host rate of arg 0: the cost of copying the take into
// its recording is the difference. The worker is stopped; when a take ends, the next one
// starts with its events drained and its recording given back (outside the timing).
void BM_RunTake(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const bool precise = state.range(1) != 0;
    const uint32_t frames = 128;
    auto plugin = makePlugin(frames, rate);
    TindraEngine& engine = static_cast<TindraPlugin*>(plugin->getInstancePointer())->engine();
    plugin->setState("pattern", fourPartPattern().c_str());
    engine.worker().stop();
    plugin->setParameterValue(kParamTempo, 50.0f);
    plugin->setParameterValue(kParamBars, 8.0f);
    plugin->setParameterValue(kParamPrecise, precise ? 1.0f : 0.0f);
    engine.worker().pollOnce(); // allocates the recordings when precise is on
    plugin->setParameterValue(kParamRecord, 1.0f);

    const size_t span = static_cast<size_t>(rate) + frames;
    std::vector<float> in(span), out0(frames), out1(frames);
    for (size_t i = 0; i < span; ++i)
        in[i] = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate));
    size_t offset = 0;
    float* outs[2] = {out0.data(), out1.data()};
    TakeRecordings& recordings = engine.takeRecordings();
    for (auto _ : state) {
        if (plugin->getParameterValue(kParamRecord) < 0.5f) {
            state.PauseTiming();
            engine.eventRing().drainEvents([](const EngineEvent&) {});
            for (int i = 0; i < TakeRecordings::kSlots; ++i)
                if (recordings.slot(i).state.load() == TakeRecordingSlot::Ready)
                    recordings.release(recordings.slot(i));
            plugin->setParameterValue(kParamRecord, 1.0f);
            state.ResumeTiming();
        }
        const float* ins[2] = {in.data() + offset, in.data() + offset};
        plugin->run(ins, outs, frames);
        benchmark::DoNotOptimize(out0.data());
        offset = (offset + frames) % static_cast<size_t>(rate);
    }
    if (precise && recordings.slot(0).state.load() == TakeRecordingSlot::Free && recordings.slot(1).state.load() == TakeRecordingSlot::Free)
        state.SkipWithError("no take was recorded");
    const double blockSeconds = frames / rate;
    state.counters["rt_share"] = benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns_per_frame"] = benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunTake)->ArgsProduct({{48000, 96000, 192000}, {0, 1}});

} // namespace
