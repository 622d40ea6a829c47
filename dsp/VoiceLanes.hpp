// Structure-of-arrays storage of the sounding voices, grouped by the kernel that
// renders them, and the two builds of that kernel (portable SSE2 and AVX2 + FMA).
// A VoiceBank keeps the bookkeeping of its 64 slots itself and the per-sample state
// of every active voice here, in one lane of the pool of its kind. The active lanes
// of a pool are always 0..count-1, so the kernel walks whole vectors of 4 lanes;
// lanes from count up to the end of the last vector are kept at zero, which
// renders silence and never reaches a non-finite or subnormal value.
// Plain fixed-size storage: no allocation anywhere.
#pragma once

#include <cstdint>

namespace DISTRHO {

// Each pool can hold every voice of the bank.
constexpr int kLaneCapacity = 64;
// Lanes rendered together by one vector operation.
constexpr int kLaneWidth = 4;

// Per-lane fields of the melodic pools (parts 0 and 1): dynamic state first, then
// constants set at the voice's start and recomputed on a change of sample rate.
enum MelodicField : int {
    kMelPhase, kMelPhase2, kMelAge, kMelAmp, kMelEnv, kMelPmEnv,
    kMelInc, kMelInc2, kMelRelMul, kMelEnvMul, kMelPmMul, kMelInvAttack,
    kMelW1, kMelW2, kMelW3, kMelW4, kMelW6, kMelWOsc2, kMelPart1,
    kMelFieldCount
};

// Per-lane fields of the bass pool (part 2).
enum BassField : int {
    kBassPhase, kBassPhase2, kBassAge, kBassAmp, kBassEnv, kBassRise,
    kBassInc, kBassInc2, kBassRelMul, kBassEnvMul, kBassRiseMul,
    kBassFieldCount
};

// Per-lane fields of the drum pool (part 3). The bank writes the sample's white
// noise into kDrumNoise before the kernel runs, drawn in slot order.
enum DrumField : int {
    kDrumPhase, kDrumPhase2, kDrumAge, kDrumAmp, kDrumLowpass, kDrumEnvA, kDrumEnvB, kDrumSweep,
    kDrumNoise,
    kDrumInc0, kDrumInc1, kDrumInc20, kDrumInc21, kDrumRelMul, kDrumMulA, kDrumMulB, kDrumMulSweep,
    kDrumBurst1, kDrumBurst2, kDrumTail, kDrumSin0, kDrumSin1, kDrumNoise0, kDrumNoise1, kDrumBright,
    kDrumBell,
    kDrumFieldCount
};

template <int kFields>
struct alignas(32) LanePool {
    static constexpr int kFieldCount = kFields;
    double v[kFields][kLaneCapacity];
    // Non-zero in a lane whose voice ended with the last rendered sample (kernel output).
    int64_t ended[kLaneCapacity];
    // Slot of the voice held by each lane.
    int8_t slot[kLaneCapacity];
    int count;
};

using MelodicPool = LanePool<kMelFieldCount>;
using BassPool = LanePool<kBassFieldCount>;
using DrumPool = LanePool<kDrumFieldCount>;

// Melodic pools by kernel: timbre 0 (phase modulation), timbres 1 and 3 (plain),
// timbre 2 (second oscillator).
enum MelodicKind : int { kMelodicPm, kMelodicPlain, kMelodicOsc2, kMelodicKindCount };

struct alignas(32) VoiceLanes {
    MelodicPool melodic[kMelodicKindCount];
    BassPool bass;
    DrumPool drums;
};

// The kernel's constants, each as a full vector row. The kernel reads them through
// a pointer, as memory operands inside its loops: as compile-time constants the
// compiler would hoist them out of the loops, where they do not fit the vector
// registers and are copied to the stack first, on every sample for every pool.
enum KernelConstant : int {
    kKcZero, kKcOne, kKcTwo, kKcThree, kKcFour, kKcHalf, kKcQuarter, kKcRoundMagic, kKcTwo52,
    kKcSin1, kKcSin3, kKcSin5, kKcSin7, kKcSin9, kKcSin11, kKcSin13, kKcSin15,
    kKcCos2, kKcCos4, kKcCos6, kKcCos8, kKcCos10, kKcCos12, kKcCos14, kKcCos16,
    kKcLog2e, kKcLn2Hi, kKcLn2Lo,
    kKcExp2, kKcExp3, kKcExp4, kKcExp5, kKcExp6, kKcExp7, kKcExp8, kKcExp9, kKcExp10, kKcExp11,
    kKcExp12, kKcExp13,
    kKcAmpFloor, kKcEnvFloor, kKcSettle, kKcTiny,
    kKcBassSecond, kKcBassThird, kKcBassDrive, kKcBassLevel,
    kKcBurst1At, kKcBurst2At, kKcTailAt, kKcDrumLife,
    kKcTwoPi, kKcTwoPiBell, kKcPiBelow, kKcTwoPiBelow, kKcThreePiBelow,
    kKcSquare, kKcSquareNeg, kKcBellSquare, kKcBellSquareNeg,
    kKcIota,
    kKernelConstantCount
};
enum KernelIntConstant : int { kKiOne, kKiTwo, kKiExpBias, kKernelIntConstantCount };

struct alignas(32) KernelConstants {
    double d[kKernelConstantCount][kLaneWidth];
    int64_t i[kKernelIntConstantCount][kLaneWidth];
};

// Any thread: the one constant table (static storage).
const KernelConstants& voiceKernelConstants() noexcept;

// What one sample's rendering needs besides the lanes.
struct LaneRenderContext {
    const KernelConstants* constants;
    double invSampleRate;   // 1 / sample rate, the age step
    double lowpassCoef;     // 1 - exp(-2 pi 2200 / sample rate), the drum noise low-pass
    double gains[4];        // part gains of this sample
    bool anyEnded;          // out: some pool has a lane flagged in `ended`
};

// Audio thread: renders one sample of every lane in place and returns the sum.
// No allocation, no lock, no system call. The AVX2 build may only be called on
// a CPU that has AVX2 and FMA (see voiceKernelAvx2Supported).
double renderLanesPortable(VoiceLanes& lanes, LaneRenderContext& context) noexcept;
double renderLanesAvx2(VoiceLanes& lanes, LaneRenderContext& context) noexcept;

// Any thread: true when the running CPU and operating system support the AVX2 build.
bool voiceKernelAvx2Supported() noexcept;

} // namespace DISTRHO
