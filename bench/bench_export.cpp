// The exports on their worst case: one pass of the longest loop (8 bars at 50 BPM,
// 1 843 200 frames) of a dense four-part pattern, rendered and written as WAV; and
// the MIDI file of a full 2048-note pattern.
#include "export/BeatRender.hpp"
#include "export/MidiFile.hpp"
#include "export/WavFile.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace DISTRHO;

namespace {

constexpr double kLongestLoopBeats = 32.0;
constexpr double kSlowestTempo = 50.0;
constexpr float kGains[4] = {0.9f, 0.7f, 0.9f, 1.0f};

// Sixteenth-note drums, eighth-note melody and bass, a triad every beat: 448 notes over
// 32 beats, keeping many of the 64 voices busy (long drum and chord tails).
PatternSnapshot densePattern()
{
    Pattern pattern;
    const int drums[] = {36, 42, 38, 42, 36, 46, 39, 42, 45, 56, 70, 37};
    for (int step = 0; step < static_cast<int>(kLongestLoopBeats * 4); ++step) {
        const double t = 0.25 * step;
        pattern.notes.push_back(PatternNote{t, 0.2, drums[step % 12], 100, 9, 0, 0});
        if (step % 2 == 0) {
            pattern.notes.push_back(PatternNote{t, 0.5, 64 + step % 12, 90, 0, 0, 0});
            pattern.notes.push_back(PatternNote{t, 0.5, 28 + step % 7, 110, 2, 0, 0});
        }
        if (step % 4 == 0)
            for (const int k : {48, 52, 55})
                pattern.notes.push_back(PatternNote{t, 1.0, k + step % 5, 80, 1, 0, 0});
    }
    return std::move(*buildSnapshot(std::move(pattern), kLongestLoopBeats));
}

std::string scratchWav()
{
    return (std::filesystem::temp_directory_path() / "brelwick-bench-export.wav").string();
}

void BM_RenderLongestLoop(benchmark::State& state)
{
    const PatternSnapshot snapshot = densePattern();
    for (auto _ : state) {
        RenderedAudio audio = renderBeat(snapshot, static_cast<int32_t>(state.range(0)), 0, kGains, kSlowestTempo, 48000.0);
        benchmark::DoNotOptimize(audio.samples.data());
    }
    state.SetItemsProcessed(state.iterations() * 1843200);
    state.SetLabel("frames");
}
BENCHMARK(BM_RenderLongestLoop)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_WriteWavLongestLoop(benchmark::State& state)
{
    const RenderedAudio audio = renderBeat(densePattern(), 0, 0, kGains, kSlowestTempo, 48000.0);
    const std::string path = scratchWav();
    for (auto _ : state)
        writeWavFile(path, audio, 1.0f);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(44 + audio.samples.size() * 3));
    std::remove(path.c_str());
}
BENCHMARK(BM_WriteWavLongestLoop)->Unit(benchmark::kMillisecond);

// The whole WAV export as the worker runs it.
void BM_RenderAndWriteLongestLoop(benchmark::State& state)
{
    const PatternSnapshot snapshot = densePattern();
    const std::string path = scratchWav();
    for (auto _ : state) {
        const RenderedAudio audio = renderBeat(snapshot, 0, 0, kGains, kSlowestTempo, 48000.0);
        writeWavFile(path, audio, 1.0f);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_RenderAndWriteLongestLoop)->Unit(benchmark::kMillisecond);

void BM_BuildMidiFileFullPattern(benchmark::State& state)
{
    Pattern pattern;
    const int channels[] = {0, 1, 2, 9};
    for (size_t i = 0; i < kMaxPatternNotes; ++i)
        pattern.notes.push_back(
            PatternNote{0.015625 * static_cast<double>(i), 0.25, 36 + static_cast<int>(i % 60), 100, channels[i % 4], 0, 0});
    for (auto _ : state) {
        std::vector<uint8_t> bytes = buildMidiFile(pattern, kMidiAll);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_BuildMidiFileFullPattern)->Unit(benchmark::kMicrosecond);

} // namespace
