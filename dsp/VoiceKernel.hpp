// The per-sample voice kernel, written once with GCC vector extensions and compiled
// twice: by VoiceKernelPortable.cpp for any x86-64 CPU (SSE2) and by
// VoiceKernelAvx2.cpp under an AVX2 + FMA target. Not a normal header: the includer
// first includes <cstdint> and VoiceLanes.hpp (and <immintrin.h> for the AVX2 build),
// then defines TINDRA_VOICE_KERNEL_ENTRY (the entry function's name),
// TINDRA_VOICE_KERNEL_AVX2 (0 or 1) and TINDRA_VOICE_KERNEL_LANES (2 or 4).
// Everything but the entry function has internal linkage, so the builds never mix.
//
// What the kernel computes for each lane is the voice model in double precision;
// the cheaper forms used are exact to about 1e-15:
//  - sin and cos of 2 pi p from a quadrant reduction in cycles (exact) and Taylor
//    polynomials of degree 15 and 16 on a quarter turn (truncation below 5e-17);
//  - harmonics 2, 3, 4 and 6 from the fundamental by angle-sum identities, and the
//    phase-modulated harmonics by sin(a + b) = sin a cos b + cos a sin b;
//  - every exp(-R t) as a per-lane product advanced by exp(-R / rate) per sample,
//    whose relative error grows by at most one rounding per sample, while the
//    envelope itself decays: the absolute error stays far below 1e-12;
//  - tanh(y) = (e - 1) / (e + 1) with e = exp(2 y) from a degree-13 polynomial;
//  - the cowbell's square waves by comparing the same double argument 2 pi p that
//    std::sin would see against the doubles that bracket pi, 2 pi and 3 pi, so the
//    sign is the one std::sin gives, also right at the zero crossings.
// Age, amplitude, the phases of constant-pitch voices and the noise are advanced
// with the same operations as the plain formulas and stay bit-identical to them.

// The vectors never cross a call that is not inlined, so their ABI does not matter
// (GCC reports the ABI note at the end of the file, so it stays off for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"

// Constants are broadcast straight from memory inside the loops. GCSE would hoist
// them out, where they do not fit the 16 vector registers and are copied to the
// stack first, on every sample for every pool: most of the fixed cost of a sample.
#pragma GCC optimize("no-gcse")

// Constants are broadcast straight from memory inside the loops. Hoisted out of them,
// they would not fit the 16 vector registers and be copied to the stack first, on
// every sample for every pool: most of the fixed cost of a sample.

namespace DISTRHO {
namespace {

// Lanes per vector: 2 (SSE2 registers) or 4 (AVX2 registers); pools are padded to 4.
constexpr int kW = TINDRA_VOICE_KERNEL_LANES;
static_assert(kW == 2 || kW == 4, "vector width");
static_assert(kLaneWidth % kW == 0, "pool padding");

typedef double Vd __attribute__((vector_size(8 * kW)));
typedef int64_t Vi __attribute__((vector_size(8 * kW)));

#define TINDRA_KERNEL_INLINE inline __attribute__((always_inline))

TINDRA_KERNEL_INLINE Vd splat(double x) { return Vd{} + x; }

TINDRA_KERNEL_INLINE Vd load(const double* p)
{
    Vd v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

TINDRA_KERNEL_INLINE void store(double* p, Vd v) { __builtin_memcpy(p, &v, sizeof v); }
TINDRA_KERNEL_INLINE void storeMask(int64_t* p, Vi v) { __builtin_memcpy(p, &v, sizeof v); }

// 1.5 * 2^52: adding it rounds any |x| < 2^51 to an integer held in the low mantissa bits.
constexpr double kRoundMagic = 6755399441055744.0;

// Largest integer not above x, for phases (x >= 0).
TINDRA_KERNEL_INLINE Vd floorPhase(Vd x)
{
#if TINDRA_VOICE_KERNEL_AVX2
    return (Vd)_mm256_floor_pd((__m256d)x);
#else
    const Vd big = splat(4503599627370496.0); // 2^52: at and above it every double is an integer
    Vd r = (x + big) - big;                     // nearest integer for 0 <= x < 2^52
    r = r > x ? r - 1.0 : r;
    return x >= big ? x : r;
#endif
}

// sin(2 pi p) and cos(2 pi p) for any |p| < 2^49 (cycles).
TINDRA_KERNEL_INLINE void sinCos2Pi(Vd p, Vd& sinOut, Vd& cosOut)
{
    const Vd k = p * 4.0 + kRoundMagic;  // nearest quarter turn, as an integer in the low bits
    const Vd q = k - kRoundMagic;
    const Vd r = p - q * 0.25;           // exact, |r| <= 1/8 cycle
    const Vd z = r * r;
    Vd s = splat(-0.7181223017785006);
    s = s * z + 3.819952584848282;
    s = s * z - 15.09464257682299;
    s = s * z + 42.058693944897655;
    s = s * z - 76.70585975306139;
    s = s * z + 81.60524927607506;
    s = s * z - 41.34170224039976;
    s = s * z + 6.283185307179586;
    s = s * r;
    Vd c = splat(0.28200596845579123);
    c = c * z - 1.714390711088672;
    c = c * z + 7.903536371318469;
    c = c * z - 26.4262567833744;
    c = c * z + 60.24464137187666;
    c = c * z - 85.45681720669373;
    c = c * z + 64.9393940226683;
    c = c * z - 19.739208802178716;
    c = c * z + 1.0;
    // Rotate by q quarter turns: odd q swaps sine and cosine; the signs follow q mod 4.
    const Vi qi = (Vi)k;
    const Vi odd = -(qi & 1);
    const Vi signSin = (qi & 2) << 62;
    const Vi signCos = ((qi + 1) & 2) << 62;
    sinOut = (Vd)(((Vi)s & ~odd) ^ ((Vi)c & odd) ^ signSin);
    cosOut = (Vd)(((Vi)c & ~odd) ^ ((Vi)s & odd) ^ signCos);
}

TINDRA_KERNEL_INLINE Vd sin2Pi(Vd p)
{
    Vd s, c;
    sinCos2Pi(p, s, c);
    return s;
}

// exp(x) for |x| < 700.
TINDRA_KERNEL_INLINE Vd expSmall(Vd x)
{
    const Vd k = x * 1.4426950408889634 + kRoundMagic;
    const Vd n = k - kRoundMagic;
    Vd r = x - n * 6.93147180369123816490e-01; // ln 2, high part: n times it is exact
    r = r - n * 1.90821492927058770002e-10;     // ln 2, low part
    Vd e = splat(1.6059043836821613e-10);
    e = e * r + 2.08767569878681e-09;
    e = e * r + 2.505210838544172e-08;
    e = e * r + 2.755731922398589e-07;
    e = e * r + 2.7557319223985893e-06;
    e = e * r + 2.48015873015873e-05;
    e = e * r + 0.0001984126984126984;
    e = e * r + 0.001388888888888889;
    e = e * r + 0.008333333333333333;
    e = e * r + 0.041666666666666664;
    e = e * r + 0.16666666666666666;
    e = e * r + 0.5;
    e = e * r + 1.0;
    e = e * r + 1.0;
    const Vi scale = ((Vi)k + 1023) << 52; // 2^n
    return e * (Vd)scale;
}

struct KernelSums {
    Vd melodic;   // gains already applied per lane
    Vd bass;      // times the bass gain at the end
    Vd drums;     // times the drum gain at the end
    Vi anyEnded;
};

TINDRA_KERNEL_INLINE Vd laneIndex(int first)
{
#if TINDRA_VOICE_KERNEL_LANES == 4
    const Vd iota = {0.0, 1.0, 2.0, 3.0};
#else
    const Vd iota = {0.0, 1.0};
#endif
    return iota + static_cast<double>(first);
}

template <bool kPhaseMod, bool kSecondOsc>
TINDRA_KERNEL_INLINE void renderMelodic(MelodicPool& pool, const LaneRenderContext& ctx, KernelSums& sums)
{
    const int count = pool.count;
    const Vd countD = splat(count);
    const Vd gain0 = splat(ctx.gains[0]);
    const Vd gain1 = splat(ctx.gains[1]);
    const double invSr = ctx.invSampleRate;
    auto& v = pool.v;

    for (int i = 0; i < count; i += kW) {
        const Vd p = load(v[kMelPhase] + i);
        const Vd t = load(v[kMelAge] + i);

        Vd s1, c1;
        sinCos2Pi(p, s1, c1);
        const Vd s2 = 2.0 * s1 * c1;
        const Vd c2 = (c1 - s1) * (c1 + s1);
        const Vd s3 = s2 * c1 + c2 * s1;
        const Vd c3 = c2 * c1 - s2 * s1;
        const Vd s4 = 2.0 * s2 * c2;
        const Vd s6 = 2.0 * s3 * c3;

        Vd w = load(v[kMelW1] + i) * s1;
        if (kPhaseMod) {
            const Vd c4 = (c2 - s2) * (c2 + s2);
            const Vd c6 = (c3 - s3) * (c3 + s3);
            const Vd m = 0.25 * s1 * load(v[kMelPmEnv] + i);
            Vd sm, cm;
            sinCos2Pi(m, sm, cm);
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
            w += load(v[kMelWOsc2] + i) * sin2Pi(p2);

        const Vd env = load(v[kMelEnv] + i);
        const Vd rise = t * load(v[kMelInvAttack] + i);
        const Vd e = (rise < 1.0 ? rise : splat(1.0)) * env;

        const Vd amp = load(v[kMelAmp] + i) * load(v[kMelRelMul] + i);
        const Vi valid = laneIndex(i) < countD;
        const Vi ended = ((amp < 0.0001) | ((t > 0.1) & (e < 0.00005))) & valid;
        const Vd gain = load(v[kMelPart1] + i) > 0.5 ? gain1 : gain0;
        sums.melodic += e * w * amp * gain;

        Vd np = p + load(v[kMelInc] + i);
        np = np - floorPhase(np);
        Vd np2 = p2 + load(v[kMelInc2] + i);
        np2 = np2 - floorPhase(np2);

        store(v[kMelPhase] + i, np);
        store(v[kMelPhase2] + i, np2);
        store(v[kMelAge] + i, t + invSr);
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
    const int count = pool.count;
    const Vd countD = splat(count);
    const double invSr = ctx.invSampleRate;
    auto& v = pool.v;

    for (int i = 0; i < count; i += kW) {
        const Vd p = load(v[kBassPhase] + i);
        const Vd t = load(v[kBassAge] + i);

        Vd s1, c1;
        sinCos2Pi(p, s1, c1);
        const Vd s2 = 2.0 * s1 * c1;
        const Vd s3 = s1 * (3.0 - 4.0 * s1 * s1);
        const Vd y = 1.5 * (s1 + 0.16 * s2 + 0.06 * s3);
        const Vd x = expSmall(2.0 * y);
        const Vd w = 0.4 * ((x - 1.0) / (x + 1.0));

        const Vd env = load(v[kBassEnv] + i);
        const Vd rise = load(v[kBassRise] + i);
        const Vd e = env * (1.0 - rise);

        const Vd amp = load(v[kBassAmp] + i) * load(v[kBassRelMul] + i);
        const Vi valid = laneIndex(i) < countD;
        const Vi ended = ((amp < 0.0001) | ((t > 0.1) & (e < 0.00005))) & valid;
        sums.bass += e * w * amp;

        Vd np = p + load(v[kBassInc] + i);
        np = np - floorPhase(np);
        Vd np2 = load(v[kBassPhase2] + i) + load(v[kBassInc2] + i);
        np2 = np2 - floorPhase(np2);
        Vd nextRise = rise * load(v[kBassRiseMul] + i);
        nextRise = nextRise < 1e-200 ? splat(0.0) : nextRise; // gone long before; no subnormals

        store(v[kBassPhase] + i, np);
        store(v[kBassPhase2] + i, np2);
        store(v[kBassAge] + i, t + invSr);
        store(v[kBassAmp] + i, amp);
        store(v[kBassEnv] + i, env * load(v[kBassEnvMul] + i));
        store(v[kBassRise] + i, nextRise);
        storeMask(pool.ended + i, ended);
        sums.anyEnded |= ended;
    }
}

TINDRA_KERNEL_INLINE void renderDrums(DrumPool& pool, const LaneRenderContext& ctx, KernelSums& sums)
{
    // The doubles next to pi, 2 pi and 3 pi: a double x in [0, 4 pi) has sin(x) >= 0
    // exactly when x <= kPiBelow or kTwoPiBelow < x <= kThreePiBelow.
    constexpr double kPiBelow = 0x1.921fb54442d18p+1;
    constexpr double kTwoPiBelow = 0x1.921fb54442d18p+2;
    constexpr double kThreePiBelow = 0x1.2d97c7f3321d2p+3;
    constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
    constexpr double kTwoPiBell = kTwoPi * 1.48;

    const int count = pool.count;
    const Vd countD = splat(count);
    const double invSr = ctx.invSampleRate;
    const double lowpassCoef = ctx.lowpassCoef;
    auto& v = pool.v;

    for (int i = 0; i < count; i += kW) {
        const Vd p = load(v[kDrumPhase] + i);
        const Vd t = load(v[kDrumAge] + i);
        const Vd n = load(v[kDrumNoise] + i);
        Vd lowpass = load(v[kDrumLowpass] + i);
        lowpass += (n - lowpass) * lowpassCoef;
        const Vd bright = n - lowpass;

        const Vd envA = load(v[kDrumEnvA] + i);
        const Vd envB = load(v[kDrumEnvB] + i);
        const Vd sweep = load(v[kDrumSweep] + i);
        const Vd zero = splat(0.0);

        const Vd bursts = 1.0 + (t >= 0.012 ? load(v[kDrumBurst1] + i) : zero)
                              + (t >= 0.025 ? load(v[kDrumBurst2] + i) : zero);
        const Vd e = envA * bursts + (t >= 0.028 ? load(v[kDrumTail] + i) * envB : zero);

        const Vd x = kTwoPi * p;
        const Vd xBell = kTwoPiBell * p;
        const Vd square = (x <= kPiBelow ? splat(0.22) : splat(-0.22))
                        + (((xBell <= kPiBelow) | ((xBell > kTwoPiBelow) & (xBell <= kThreePiBelow)))
                               ? splat(0.16) : splat(-0.16));

        Vd w = (load(v[kDrumSin0] + i) + load(v[kDrumSin1] + i) * envB) * sin2Pi(p);
        w += load(v[kDrumBright] + i) * bright;
        w += (load(v[kDrumNoise0] + i) + load(v[kDrumNoise1] + i) * envB) * n;
        w += load(v[kDrumBell] + i) * square;

        const Vd amp = load(v[kDrumAmp] + i) * load(v[kDrumRelMul] + i);
        const Vi valid = laneIndex(i) < countD;
        const Vi ended = ((amp < 0.0001) | ((t > 0.1) & (e < 0.00005)) | (t > 1.5)) & valid;
        sums.drums += e * w * amp;

        Vd np = p + (load(v[kDrumInc0] + i) + load(v[kDrumInc1] + i) * sweep);
        np = np - floorPhase(np);
        Vd np2 = load(v[kDrumPhase2] + i) + (load(v[kDrumInc20] + i) + load(v[kDrumInc21] + i) * sweep);
        np2 = np2 - floorPhase(np2);
        Vd nextB = envB * load(v[kDrumMulB] + i);
        nextB = nextB < 1e-200 ? zero : nextB; // the kick's click is gone long before; no subnormals

        store(v[kDrumPhase] + i, np);
        store(v[kDrumPhase2] + i, np2);
        store(v[kDrumAge] + i, t + invSr);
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
