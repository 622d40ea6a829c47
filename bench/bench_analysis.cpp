// Cost of the voice analysis on the audio thread.
//
// BM_AnalysisGateOpen: one second of a sung note at 48 kHz with the gate open, so every
// frame (125 per second) runs the pitch search. The time per iteration is the cost per
// second of audio; "core_pct" is the share of one core it takes (thread CPU time).
// BM_AnalysisGateClosed: the same with the gate shut (filters, sums and frame decisions only).
// BM_NsdfSearch / BM_NsdfDirect: one frame's NSDF over lags 12..218, as the analyzer
// computes it and in the term-by-term form (three products per term, one running sum
// each); "us_per_frame" and "core_pct", the share of one core at 125 frames per second.
#include "dsp/VoiceAnalyzer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;
constexpr double kFramesPerSecond = 125.0;

// CPU time of the calling thread: the share of a core does not depend on what else runs.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::vector<float> sungNote(double seconds)
{
    // 220 Hz with a 5 Hz vibrato of +-1 % and two harmonics.
    std::vector<float> out(static_cast<size_t>(kRate * seconds));
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / kRate;
        phase += 2.0 * M_PI * 220.0 * (1.0 + 0.01 * std::sin(2.0 * M_PI * 5.0 * t)) / kRate;
        out[i] = float(0.3 * std::sin(phase) + 0.12 * std::sin(2.0 * phase) + 0.05 * std::sin(3.0 * phase));
    }
    return out;
}

void runSecond(benchmark::State& state, float gateDb)
{
    const auto input = sungNote(1.0);
    auto analyzer = std::make_unique<VoiceAnalyzer>();
    analyzer->reset(kRate);
    AnalysisFrame frame;
    for (float x : input) // fill the window first
        analyzer->process(x, gateDb, frame);

    int pitched = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        for (float x : input)
            if (analyzer->process(x, gateDb, frame))
                pitched += frame.frequency > 0.0f;
        benchmark::DoNotOptimize(frame);
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double audioSeconds = double(state.iterations()); // one second of audio per iteration
    state.counters["core_pct"] = 100.0 * cpu / audioSeconds;
    state.counters["x_realtime"] = audioSeconds / cpu;
    state.counters["pitched_frames_per_s"] = double(pitched) / audioSeconds;
}

void BM_AnalysisGateOpen(benchmark::State& state) { runSecond(state, -60.0f); }
void BM_AnalysisGateClosed(benchmark::State& state) { runSecond(state, 0.0f); }

VoiceAnalyzer::Window noteWindow()
{
    const auto input = sungNote(0.1);
    VoiceAnalyzer::Window w{};
    double mean = 0.0;
    for (int i = 0; i < VoiceAnalyzer::kWindowSize; ++i) {
        w[i] = input[size_t(i) * 4];
        mean += w[i];
    }
    for (float& v : w)
        v -= float(mean / VoiceAnalyzer::kWindowSize);
    return w;
}

void reportFrameShare(benchmark::State& state, double cpu)
{
    const double perFrame = cpu / double(state.iterations());
    state.counters["us_per_frame"] = 1e6 * perFrame;
    state.counters["core_pct"] = 100.0 * perFrame * kFramesPerSecond;
}

void BM_NsdfSearch(benchmark::State& state)
{
    auto analyzer = std::make_unique<VoiceAnalyzer>();
    const auto window = noteWindow();
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        const auto& nsdf = analyzer->nsdfOfWindow(window);
        benchmark::DoNotOptimize(nsdf.data());
        benchmark::ClobberMemory();
    }
    reportFrameShare(state, threadCpuSeconds() - cpuStart);
}

void BM_NsdfDirect(benchmark::State& state)
{
    const auto window = noteWindow();
    VoiceAnalyzer::NsdfTable nsdf{};
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        for (int lag = VoiceAnalyzer::kMinLag; lag <= VoiceAnalyzer::kMaxLag; ++lag) {
            double r = 0.0, m = 0.0;
            for (int i = 0; i + lag < VoiceAnalyzer::kWindowSize; ++i) {
                r += double(window[i]) * double(window[i + lag]);
                m += double(window[i]) * double(window[i]) + double(window[i + lag]) * double(window[i + lag]);
            }
            nsdf[lag] = float(2.0 * r / std::fmax(m, 1e-20));
        }
        benchmark::DoNotOptimize(nsdf.data());
        benchmark::ClobberMemory();
    }
    reportFrameShare(state, threadCpuSeconds() - cpuStart);
}

} // namespace

BENCHMARK(BM_AnalysisGateOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalysisGateClosed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NsdfSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NsdfDirect)->Unit(benchmark::kMicrosecond);
