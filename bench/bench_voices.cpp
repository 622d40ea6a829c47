// Cost of the synthesizer voices per active voice and sample at 48 kHz, with a steady
// mix of 3/8 melodic voices (all four timbres, melody and chords), 1/8 bass and 1/2
// drums (all nine drums, kits 0..2). Voices that end are replaced by one of the same
// kind between blocks. The counter "per_voice_sample" is the figure to watch.
//
// Variants: the AVX2 + FMA kernel and the portable SSE2 kernel through renderBlock, the
// per-sample renderSample path used by the audio cycle, and the literal reference model.

#include "dsp/VoiceBank.hpp"

#include "../tests/support/ReferenceVoiceBank.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

using namespace DISTRHO;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 256;
constexpr float kGains[4] = {0.9f, 0.7f, 0.8f, 1.0f};
constexpr int kDrums[9] = {36, 37, 38, 39, 42, 45, 46, 56, 70};

enum Kind { kMelodic, kBass, kDrum, kKindCount };

template <class Bank>
class SteadyMix {
public:
    SteadyMix(Bank& bank, int voices) : bank_(bank)
    {
        target_[kMelodic] = voices * 3 / 8;
        target_[kBass] = voices / 8;
        target_[kDrum] = voices - target_[kMelodic] - target_[kBass];
        topUp();
    }

    // Restarts ended voices so that every kind is back at its share.
    void topUp()
    {
        if (bank_.activeCount() == target_[kMelodic] + target_[kBass] + target_[kDrum])
            return;
        int count[kKindCount] = {};
        for (int slot = 0; slot < kVoiceCount; ++slot) {
            const SynthVoice v = bank_.voice(slot);
            if (v.active)
                ++count[v.part == 3 ? kDrum : (v.part == 2 ? kBass : kMelodic)];
        }
        for (; count[kMelodic] < target_[kMelodic]; ++count[kMelodic], ++melodic_)
            bank_.startVoice(melodic_ % 2, 48 + (melodic_ * 7) % 37, 100, melodic_ / 2 % 4, 0);
        for (; count[kBass] < target_[kBass]; ++count[kBass], ++bass_)
            bank_.startVoice(2, 28 + (bass_ * 5) % 12, 110, 0, 0);
        for (; count[kDrum] < target_[kDrum]; ++count[kDrum], ++drum_)
            bank_.startVoice(3, kDrums[drum_ % 9], 100, drum_ / 9 % 3 == 1 ? 2 : 0, drum_ / 27 % 3);
    }

private:
    Bank& bank_;
    int target_[kKindCount] = {};
    int melodic_ = 0, bass_ = 0, drum_ = 0;
};

template <class Bank>
void warmUp(Bank& bank, SteadyMix<Bank>& mix)
{
    // Half a second, so that drums, plucks and pads of all ages are present.
    for (int i = 0; i < 96; ++i) {
        for (uint32_t j = 0; j < kBlock; ++j)
            bank.renderSample(kGains);
        mix.topUp();
    }
}

void report(benchmark::State& state, double voiceSamples)
{
    // CPU time per active voice and sample, printed with its unit (e.g. "5.1ns").
    state.counters["per_voice_sample"] =
        benchmark::Counter(voiceSamples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices"] = static_cast<double>(state.range(0));
}

void renderBlocks(benchmark::State& state, bool portable)
{
    VoiceBank bank(kRate);
    bank.setPortableKernel(portable);
    if (!portable && !bank.usesAvx2Kernel()) {
        state.SkipWithError("no AVX2 + FMA on this CPU");
        return;
    }
    SteadyMix<VoiceBank> mix(bank, static_cast<int>(state.range(0)));
    warmUp(bank, mix);
    float out[kBlock];
    double voiceSamples = 0.0;
    for (auto _ : state) {
        const int before = bank.activeCount();
        bank.renderBlock(kGains, out, kBlock);
        voiceSamples += 0.5 * (before + bank.activeCount()) * kBlock;
        benchmark::DoNotOptimize(out);
        mix.topUp();
    }
    report(state, voiceSamples);
}

void BM_VoicesAvx2Block(benchmark::State& state) { renderBlocks(state, false); }
void BM_VoicesPortableBlock(benchmark::State& state) { renderBlocks(state, true); }

// One renderSample per sample, as the audio cycle calls it; the same loop serves the
// product and the literal formulas.
template <class Bank>
void renderPerSample(benchmark::State& state)
{
    Bank bank(kRate);
    SteadyMix<Bank> mix(bank, static_cast<int>(state.range(0)));
    warmUp(bank, mix);
    double voiceSamples = 0.0;
    for (auto _ : state) {
        const int before = bank.activeCount();
        float sum = 0.0f;
        for (uint32_t j = 0; j < kBlock; ++j)
            sum += bank.renderSample(kGains);
        benchmark::DoNotOptimize(sum);
        voiceSamples += 0.5 * (before + bank.activeCount()) * kBlock;
        mix.topUp();
    }
    report(state, voiceSamples);
}

void BM_VoicesPerSample(benchmark::State& state) { renderPerSample<VoiceBank>(state); }
// The literal formulas, for comparison.
void BM_VoicesReference(benchmark::State& state) { renderPerSample<tindra_test::ReferenceVoiceBank>(state); }

} // namespace

BENCHMARK(BM_VoicesAvx2Block)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_VoicesPortableBlock)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_VoicesPerSample)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_VoicesReference)->Arg(16)->Arg(64);
