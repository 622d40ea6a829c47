// AVX2 + FMA build of the voice kernel, chosen at run time by VoiceBank when the CPU
// has both. Every header is included before the target switch, so no inline function
// of a shared header is ever emitted with AVX2 code that another file could pick up.
#include "dsp/VoiceLanes.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#define TINDRA_VOICE_KERNEL_ENTRY renderLanesAvx2
#define TINDRA_VOICE_KERNEL_LANES 4
#define TINDRA_VOICE_KERNEL_AVX2 1
#include "dsp/VoiceKernel.hpp"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace DISTRHO {

bool voiceKernelAvx2Supported() noexcept
{
    __builtin_cpu_init(); // also valid when called before main, from a static constructor
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

} // namespace DISTRHO

#else

namespace DISTRHO {

double renderLanesAvx2(VoiceLanes& lanes, LaneRenderContext& context) noexcept
{
    return renderLanesPortable(lanes, context);
}

bool voiceKernelAvx2Supported() noexcept { return false; }

} // namespace DISTRHO

#endif
