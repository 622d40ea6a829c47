// Portable build of the voice kernel: plain SSE2 on x86-64 (any CPU), and whatever
// the compiler makes of the generic vectors elsewhere.
#include "dsp/VoiceLanes.hpp"

#include <cstdint>

#define TINDRA_VOICE_KERNEL_ENTRY renderLanesPortable
#define TINDRA_VOICE_KERNEL_LANES 2
#define TINDRA_VOICE_KERNEL_AVX2 0
#include "dsp/VoiceKernel.hpp"
