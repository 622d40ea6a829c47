// The per-sample voice kernel, written once with GCC vector extensions and compiled
// twice: by VoiceKernelPortable.cpp for any x86-64 CPU (SSE2, 2 lanes per vector)
// and by VoiceKernelAvx2.cpp under an AVX2 + FMA target (4 lanes). Not a normal
// header: the includer first includes <cstdint> and VoiceLanes.hpp (and
// <immintrin.h> for the AVX2 build), then defines TINDRA_VOICE_KERNEL_ENTRY (the
// entry function's name), TINDRA_VOICE_KERNEL_AVX2 (0 or 1) and
// TINDRA_VOICE_KERNEL_LANES (2 or 4). Everything but the entry function has internal
// linkage, so the builds never mix.
//
// What the kernel computes for each lane is the voice model in double precision;
// the cheaper forms used are exact to about 1e-15:
//  - sin and cos of 2 pi p from a quadrant reduction in cycles (exact) and Taylor
//    polynomials of degree 15 and 16 on an eighth of a turn (truncation below 5e-17);
//  - harmonics 2, 3, 4 and 6 from the fundamental by angle-sum identities, and the
//    phase-modulated harmonics by sin(a + b) = sin a cos b + cos a sin b;
//  - every exp(-R t) as a per-lane product advanced by exp(-R / rate) per sample.
//    Its relative error grows by at most one rounding per sample while the envelope
//    itself decays, so the absolute error stays below about 1e-10 however long a
//    voice sounds (about 4e-12 is seen in practice);
//  - tanh(y) = (e - 1) / (e + 1) with e = exp(2 y) from a degree-13 polynomial;
//  - the cowbell's square waves by comparing the same double argument 2 pi p that
//    std::sin would see against the doubles that bracket pi, 2 pi and 3 pi, so the
//    sign is the one std::sin gives, also right at the zero crossings.
// Age, amplitude, the phases of constant-pitch voices and the noise are advanced
// with the same operations as the plain formulas and stay bit-identical to them.

// The vectors never cross a call that is not inlined, so their ABI does not matter
// (GCC reports the ABI note at the end of the file, so it stays off for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace DISTRHO {
namespace {

// Lanes per vector: 2 (SSE2 registers) or 4 (AVX2 registers); pools are padded to 4.
constexpr int kW = TINDRA_VOICE_KERNEL_LANES;
static_assert(kW == 2 || kW == 4, "vector width");
static_assert(kLaneWidth % kW == 0, "pool padding");

typedef double Vd __attribute__((vector_size(8 * kW)));
typedef int64_t Vi __attribute__((vector_size(8 * kW)));

#define TINDRA_KERNEL_INLINE inline __attribute__((always_inline))

// Views of lane and constant rows as vectors. Every access is aligned (rows start on
// 32 bytes and are read from a lane index that is a multiple of the vector width),
// which lets SSE2 arithmetic take its operands straight from memory; may_alias
// because the rows are declared as arrays of double and int64_t.
typedef double VdView __attribute__((vector_size(8 * kW), may_alias));
typedef int64_t ViView __attribute__((vector_size(8 * kW), may_alias));

TINDRA_KERNEL_INLINE Vd load(const double* p) { return *reinterpret_cast<const VdView*>(p); }
TINDRA_KERNEL_INLINE Vi loadInt(const int64_t* p) { return *reinterpret_cast<const ViView*>(p); }
TINDRA_KERNEL_INLINE void store(double* p, Vd v) { *reinterpret_cast<VdView*>(p) = v; }
TINDRA_KERNEL_INLINE void storeMask(int64_t* p, Vi v) { *reinterpret_cast<ViView*>(p) = v; }

// A constant row of the table (see KernelConstants).
#define KD(name) load(kc.d[name])
#define KI(name) loadInt(kc.i[name])

// Largest integer not above x, for phases (x >= 0).
TINDRA_KERNEL_INLINE Vd floorPhase(const KernelConstants& kc, Vd x)
{
#if TINDRA_VOICE_KERNEL_AVX2
    (void)kc;
    return (Vd)_mm256_floor_pd((__m256d)x);
#else
    const Vd big = KD(kKcTwo52);   // at and above 2^52 every double is an integer
    Vd r = (x + big) - big;        // nearest integer for 0 <= x < 2^52
    r = r > x ? r - KD(kKcOne) : r;
    return x >= big ? x : r;
#endif
}

// sin(2 pi p) and cos(2 pi p) for any |p| < 2^49 (cycles).
TINDRA_KERNEL_INLINE void sinCos2Pi(const KernelConstants& kc, Vd p, Vd& sinOut, Vd& cosOut)
{
    const Vd k = p * KD(kKcFour) + KD(kKcRoundMagic); // nearest quarter turn, held in the low bits
    const Vd q = k - KD(kKcRoundMagic);
    const Vd r = p - q * KD(kKcQuarter);              // exact, |r| <= 1/8 cycle
    const Vd z = r * r;
    Vd s = KD(kKcSin15);
    s = s * z + KD(kKcSin13);
    s = s * z + KD(kKcSin11);
    s = s * z + KD(kKcSin9);
    s = s * z + KD(kKcSin7);
    s = s * z + KD(kKcSin5);
    s = s * z + KD(kKcSin3);
    s = s * z + KD(kKcSin1);
    s = s * r;
    Vd c = KD(kKcCos16);
    c = c * z + KD(kKcCos14);
    c = c * z + KD(kKcCos12);
    c = c * z + KD(kKcCos10);
    c = c * z + KD(kKcCos8);
    c = c * z + KD(kKcCos6);
    c = c * z + KD(kKcCos4);
    c = c * z + KD(kKcCos2);
    c = c * z + KD(kKcOne);
    // Rotate by q quarter turns: odd q swaps sine and cosine; the signs follow q mod 4.
    const Vi qi = (Vi)k;
    const Vi odd = -(qi & KI(kKiOne));
    const Vi signSin = (qi & KI(kKiTwo)) << 62;
    const Vi signCos = ((qi + KI(kKiOne)) & KI(kKiTwo)) << 62;
    sinOut = (Vd)(((Vi)s & ~odd) ^ ((Vi)c & odd) ^ signSin);
    cosOut = (Vd)(((Vi)c & ~odd) ^ ((Vi)s & odd) ^ signCos);
}

TINDRA_KERNEL_INLINE Vd sin2Pi(const KernelConstants& kc, Vd p)
{
    Vd s, c;
    sinCos2Pi(kc, p, s, c);
    return s;
}

// exp(x) for |x| < 700.
TINDRA_KERNEL_INLINE Vd expSmall(const KernelConstants& kc, Vd x)
{
    const Vd k = x * KD(kKcLog2e) + KD(kKcRoundMagic);
    const Vd n = k - KD(kKcRoundMagic);
    Vd r = x - n * KD(kKcLn2Hi); // exact: the high part of ln 2 has trailing zero bits
    r = r - n * KD(kKcLn2Lo);
    Vd e = KD(kKcExp13);
    e = e * r + KD(kKcExp12);
    e = e * r + KD(kKcExp11);
    e = e * r + KD(kKcExp10);
    e = e * r + KD(kKcExp9);
    e = e * r + KD(kKcExp8);
    e = e * r + KD(kKcExp7);
    e = e * r + KD(kKcExp6);
    e = e * r + KD(kKcExp5);
    e = e * r + KD(kKcExp4);
    e = e * r + KD(kKcExp3);
    e = e * r + KD(kKcExp2);
    e = e * r + KD(kKcOne);
    e = e * r + KD(kKcOne);
    const Vi scale = ((Vi)k + KI(kKiExpBias)) << 52; // 2^n
    return e * (Vd)scale;
}

struct KernelSums {
    Vd melodic; // gains already applied per lane
    Vd bass;    // times the bass gain at the end
    Vd drums;   // times the drum gain at the end
    Vi anyEnded;
};

TINDRA_KERNEL_INLINE Vd splat(double x) { return Vd{} + x; }

template <bool kPhaseMod, bool kSecondOsc>
TINDRA_KERNEL_INLINE void renderMelodic(MelodicPool& pool, const LaneRenderContext& ctx, KernelSums& sums)
{
    const KernelConstants& kc = *ctx.constants;
    const int count = pool.count;
    const double countD = count;
    auto& v = pool.v;

    for (int i = 0; i < count; i += kW) {
        const Vd p = load(v[kMelPhase] + i);
        const Vd t = load(v[kMelAge] + i);

        Vd s1, c1;
        sinCos2Pi(kc, p, s1, c1);
        const Vd s1x2 = s1 + s1;
        const Vd s2 = s1x2 * c1;
        const Vd c2 = (c1 - s1) * (c1 + s1);
        const Vd s3 = s2 * c1 + c2 * s1;
        const Vd c3 = c2 * c1 - s2 * s1;
        const Vd s4 = (s2 + s2) * c2;
        const Vd s6 = (s3 + s3) * c3;

        Vd w = load(v[kMelW1] + i) * s1;
        if (kPhaseMod) {
            const Vd c4 = (c2 - s2) * (c2 + s2);
            const Vd c6 = (c3 - s3) * (c3 + s3);
            const Vd m = KD(kKcQuarter) * s1 * load(v[kMelPmEnv] + i);
            Vd sm, cm;
            sinCos2Pi(kc, m, sm, cm);
            w += load(v[kMelW2] + i) * (s2 * cm + c2 * sm);
            w += load(v[kMelW3] + i) * (s3 * cm + c3 * sm);
            w += load(v[kMelW4] + i) * (s4 * cm + c4 * sm);
            w += load(v[kMelW6] + i) * (s6 * cm + c6 * sm);
        } else {
            w += load(v[kMelW2] + i) * s2;
            w += load(v[kMelW3] + i) * s3;
            w += load(v[kMelW4] + i) * s4;
            w += load(v[kMelW6] + i) * s6;
        }
        const Vd p2 = load(v[kMelPhase2] + i);
        if (kSecondOsc)
            w += load(v[kMelWOsc2] + i) * sin2Pi(kc, p2);

        const Vd env = load(v[kMelEnv] + i);
        const Vd rise = t * load(v[kMelInvAttack] + i);
        const Vd one = KD(kKcOne);
        const Vd e = (rise < one ? rise : one) * env;

        const Vd amp = load(v[kMelAmp] + i) * load(v[kMelRelMul] + i);
        const Vi valid = KD(kKcIota) < splat(countD - i); // lane < count
        const Vi ended = ((amp < KD(kKcAmpFloor)) | ((t > KD(kKcSettle)) & (e < KD(kKcEnvFloor)))) & valid;
        const Vd gain = load(v[kMelPart1] + i) > KD(kKcHalf) ? splat(ctx.gains[1]) : splat(ctx.gains[0]);
        sums.melodic += e * w * amp * gain;

        Vd np = p + load(v[kMelInc] + i);
        np = np - floorPhase(kc, np);
        Vd np2 = p2 + load(v[kMelInc2] + i);
        np2 = np2 - floorPhase(kc, np2);

        store(v[kMelPhase] + i, np);
        store(v[kMelPhase2] + i, np2);
        store(v[kMelAge] + i, t + ctx.invSampleRate);
        store(v[kMelAmp] + i, amp);
        store(v[kMelEnv] + i, env * load(v[kMelEnvMul] + i));
        if (kPhaseMod)
            store(v[kMelPmEnv] + i, load(v[kMelPmEnv] + i) * load(v[kMelPmMul] + i));
        storeMask(pool.ended + i, ended);
        sums.anyEnded |= ended;
    }
}

TINDRA_KERNEL_INLINE void renderBass(BassPool& pool, const LaneRenderContext& ctx, KernelSums& sums)
{
    const KernelConstants& kc = *ctx.constants;
    const int count = pool.count;
    const double countD = count;
    auto& v = pool.v;

    for (int i = 0; i < count; i += kW) {
        const Vd p = load(v[kBassPhase] + i);
        const Vd t = load(v[kBassAge] + i);

        Vd s1, c1;
        sinCos2Pi(kc, p, s1, c1);
        const Vd s2 = (s1 + s1) * c1;
        const Vd s3 = s1 * (KD(kKcThree) - KD(kKcFour) * s1 * s1);
        const Vd y = KD(kKcBassDrive) * (s1 + KD(kKcBassSecond) * s2 + KD(kKcBassThird) * s3);
        const Vd x = expSmall(kc, y + y);
        const Vd w = KD(kKcBassLevel) * ((x - KD(kKcOne)) / (x + KD(kKcOne)));

        const Vd env = load(v[kBassEnv] + i);
        const Vd rise = load(v[kBassRise] + i);
        const Vd e = env * (KD(kKcOne) - rise);

        const Vd amp = load(v[kBassAmp] + i) * load(v[kBassRelMul] + i);
        const Vi valid = KD(kKcIota) < splat(countD - i); // lane < count
        const Vi ended = ((amp < KD(kKcAmpFloor)) | ((t > KD(kKcSettle)) & (e < KD(kKcEnvFloor)))) & valid;
        sums.bass += e * w * amp;

        Vd np = p + load(v[kBassInc] + i);
        np = np - floorPhase(kc, np);
        Vd np2 = load(v[kBassPhase2] + i) + load(v[kBassInc2] + i);
        np2 = np2 - floorPhase(kc, np2);
        Vd nextRise = rise * load(v[kBassRiseMul] + i);
        nextRise = nextRise < KD(kKcTiny) ? KD(kKcZero) : nextRise; // long inaudible; no subnormals

        store(v[kBassPhase] + i, np);
        store(v[kBassPhase2] + i, np2);
        store(v[kBassAge] + i, t + ctx.invSampleRate);
        store(v[kBassAmp] + i, amp);
        store(v[kBassEnv] + i, env * load(v[kBassEnvMul] + i));
        store(v[kBassRise] + i, nextRise);
        storeMask(pool.ended + i, ended);
        sums.anyEnded |= ended;
    }
}

TINDRA_KERNEL_INLINE void renderDrums(DrumPool& pool, const LaneRenderContext& ctx, KernelSums& sums)
{
    const KernelConstants& kc = *ctx.constants;
    const int count = pool.count;
    const double countD = count;
    auto& v = pool.v;

    for (int i = 0; i < count; i += kW) {
        const Vd p = load(v[kDrumPhase] + i);
        const Vd t = load(v[kDrumAge] + i);
        const Vd n = load(v[kDrumNoise] + i);
        Vd lowpass = load(v[kDrumLowpass] + i);
        lowpass += (n - lowpass) * ctx.lowpassCoef;
        const Vd bright = n - lowpass;

        const Vd envA = load(v[kDrumEnvA] + i);
        const Vd envB = load(v[kDrumEnvB] + i);
        const Vd sweep = load(v[kDrumSweep] + i);
        const Vd zero = KD(kKcZero);

        const Vd bursts = KD(kKcOne) + (t >= KD(kKcBurst1At) ? load(v[kDrumBurst1] + i) : zero)
                        + (t >= KD(kKcBurst2At) ? load(v[kDrumBurst2] + i) : zero);
        const Vd e = envA * bursts + (t >= KD(kKcTailAt) ? load(v[kDrumTail] + i) * envB : zero);

        const Vd x = KD(kKcTwoPi) * p;
        const Vd xBell = KD(kKcTwoPiBell) * p;
        const Vi bellHigh = (xBell <= KD(kKcPiBelow))
                          | ((xBell > KD(kKcTwoPiBelow)) & (xBell <= KD(kKcThreePiBelow)));
        const Vd square = (x <= KD(kKcPiBelow) ? KD(kKcSquare) : KD(kKcSquareNeg))
                        + (bellHigh ? KD(kKcBellSquare) : KD(kKcBellSquareNeg));

        Vd w = (load(v[kDrumSin0] + i) + load(v[kDrumSin1] + i) * envB) * sin2Pi(kc, p);
        w += load(v[kDrumBright] + i) * bright;
        w += (load(v[kDrumNoise0] + i) + load(v[kDrumNoise1] + i) * envB) * n;
        w += load(v[kDrumBell] + i) * square;

        const Vd amp = load(v[kDrumAmp] + i) * load(v[kDrumRelMul] + i);
        const Vi valid = KD(kKcIota) < splat(countD - i); // lane < count
        const Vi ended = ((amp < KD(kKcAmpFloor)) | ((t > KD(kKcSettle)) & (e < KD(kKcEnvFloor)))
                          | (t > KD(kKcDrumLife))) & valid;
        sums.drums += e * w * amp;

        Vd np = p + (load(v[kDrumInc0] + i) + load(v[kDrumInc1] + i) * sweep);
        np = np - floorPhase(kc, np);
        Vd np2 = load(v[kDrumPhase2] + i) + (load(v[kDrumInc20] + i) + load(v[kDrumInc21] + i) * sweep);
        np2 = np2 - floorPhase(kc, np2);
        Vd nextB = envB * load(v[kDrumMulB] + i);
        nextB = nextB < KD(kKcTiny) ? zero : nextB; // the kick's click is long inaudible; no subnormals

        store(v[kDrumPhase] + i, np);
        store(v[kDrumPhase2] + i, np2);
        store(v[kDrumAge] + i, t + ctx.invSampleRate);
        store(v[kDrumAmp] + i, amp);
        store(v[kDrumLowpass] + i, lowpass);
        store(v[kDrumEnvA] + i, envA * load(v[kDrumMulA] + i));
        store(v[kDrumEnvB] + i, nextB);
        store(v[kDrumSweep] + i, sweep * load(v[kDrumMulSweep] + i));
        storeMask(pool.ended + i, ended);
        sums.anyEnded |= ended;
    }
}

TINDRA_KERNEL_INLINE double horizontalSum(Vd x)
{
#if TINDRA_VOICE_KERNEL_LANES == 4
    return (x[0] + x[1]) + (x[2] + x[3]);
#else
    return x[0] + x[1];
#endif
}

TINDRA_KERNEL_INLINE bool anyLane(Vi x)
{
#if TINDRA_VOICE_KERNEL_LANES == 4
    return (x[0] | x[1] | x[2] | x[3]) != 0;
#else
    return (x[0] | x[1]) != 0;
#endif
}

#undef KD
#undef KI

} // namespace

double TINDRA_VOICE_KERNEL_ENTRY(VoiceLanes& lanes, LaneRenderContext& ctx) noexcept
{
    KernelSums sums{};
    renderMelodic<true, false>(lanes.melodic[kMelodicPm], ctx, sums);
    renderMelodic<false, false>(lanes.melodic[kMelodicPlain], ctx, sums);
    renderMelodic<false, true>(lanes.melodic[kMelodicOsc2], ctx, sums);
    renderBass(lanes.bass, ctx, sums);
    renderDrums(lanes.drums, ctx, sums);
    ctx.anyEnded = anyLane(sums.anyEnded);
    return horizontalSum(sums.melodic) + ctx.gains[2] * horizontalSum(sums.bass)
         + ctx.gains[3] * horizontalSum(sums.drums);
}

} // namespace DISTRHO

#undef TINDRA_KERNEL_INLINE
