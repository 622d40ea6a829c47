// Cost of the voice analysis on the audio thread.
//
// BM_AnalysisGateOpen: one second of a sung note at 48 kHz with the gate open, so every
// frame (125 per second) runs the pitch search. The time per iteration is the cost per
// second of audio; "core_pct" is the share of one core it takes (thread CPU time).
// BM_AnalysisGateClosed: the same with the gate shut (filters, sums and frame decisions only).
// BM_AnalysisFastOn: the analysis as it runs with "Respuesta rapida" on: the frames without
// their pitch search (levels, band shares and hits only) and the fast tracker on every
// sample, over the same second of a sung note ("core_pct" as above).
// BM_FastBlockSpread: the same analysis in blocks of one analysis frame (384 samples at
// 48 kHz) and in blocks of one sample: each block's cost is its smallest time over 20 runs
// of the same second (so preemption does not count), "worst_over_mean" the dearest
// block's cost over the mean block's.
// BM_NsdfSearch / BM_NsdfDirect: one frame's NSDF over lags 12..218, as the analyzer
// computes it and in the term-by-term form (three products per term, one running sum
// each); "us_per_frame" and "core_pct", the share of one core at 125 frames per second.
#include "dsp/FastPitchTracker.hpp"
#include "dsp/VoiceAnalyzer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <chrono>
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

// The analysis with `fast` on, per input sample, as the audio cycle runs it.
struct FastAnalysis {
    VoiceAnalyzer analyzer;
    FastPitchTracker tracker;
    AnalysisFrame frame;
    FastDecision decision;
    int decisions = 0;
    FastAnalysis()
    {
        analyzer.reset(kRate);
        analyzer.setPitchSearch(false);
        tracker.reset(kRate);
    }
    void process(float x) noexcept
    {
        analyzer.process(x, -60.0f, frame);
        decisions += tracker.process(x, -60.0f, decision) ? 1 : 0;
    }
};

void BM_AnalysisFastOn(benchmark::State& state)
{
    const auto input = sungNote(1.0);
    auto fast = std::make_unique<FastAnalysis>();
    for (float x : input)
        fast->process(x);
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        for (float x : input)
            fast->process(x);
        benchmark::DoNotOptimize(fast->frame);
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double audioSeconds = double(state.iterations());
    state.counters["core_pct"] = 100.0 * cpu / audioSeconds;
    state.counters["sounding"] = fast->tracker.sounding() ? 1.0 : 0.0;
    if (!fast->tracker.sounding())
        state.SkipWithError("the fast tracker holds no note on a sung note");
}

void BM_FastBlockSpread(benchmark::State& state)
{
    const size_t block = static_cast<size_t>(state.range(0));
    // Silence, then the note: onsets and the first readings are among the blocks.
    std::vector<float> input(static_cast<size_t>(kRate * 0.2), 0.0f);
    const auto note = sungNote(0.8);
    input.insert(input.end(), note.begin(), note.end());
    const size_t blocks = input.size() / block;
    std::vector<double> best(blocks, 1e9);
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        for (int run = 0; run < 20; ++run) {
            auto fast = std::make_unique<FastAnalysis>();
            for (size_t b = 0; b < blocks; ++b) {
                const auto start = Clock::now();
                for (size_t i = b * block; i < (b + 1) * block; ++i)
                    fast->process(input[i]);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                best[b] = std::min(best[b], seconds);
            }
            benchmark::DoNotOptimize(fast->frame);
        }
    }
    double sum = 0.0, worst = 0.0;
    for (double t : best) {
        sum += t;
        worst = std::max(worst, t);
    }
    state.counters["worst_over_mean"] = worst / (sum / double(blocks));
    state.counters["mean_us"] = 1e6 * sum / double(blocks);
    state.counters["worst_us"] = 1e6 * worst;
}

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
BENCHMARK(BM_AnalysisFastOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastBlockSpread)->Arg(384)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NsdfSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NsdfDirect)->Unit(benchmark::kMicrosecond);
