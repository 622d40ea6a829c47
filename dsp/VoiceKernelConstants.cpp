/*
 * Builds the table of numbers that the voice kernels read through a pointer, one row of four lanes
 * per constant. A constexpr function fills the rows during compilation, first the double rows that
 * repeat one value, then the lane index row and the 64-bit integer rows. The result is a single
 * immutable object, and the accessor at the end hands out a reference to it. Row positions come
 * from the enums in VoiceLanes.hpp, so a new constant needs both an enum entry and a line here.
 */
#include "dsp/VoiceLanes.hpp"

namespace DISTRHO {

namespace {

constexpr KernelConstants makeConstants()
{
    // The braces zero the whole table, so an enum row that nothing below sets reads as 0 in every
    // lane.
    KernelConstants k{};
    auto set = [&k](int row, double value) {
        for (int j = 0; j < kLaneWidth; ++j)
            k.d[row][j] = value;
    };
    set(kKcZero, 0.0);
    set(kKcOne, 1.0);
    set(kKcTwo, 2.0);
    set(kKcThree, 3.0);
    set(kKcFour, 4.0);
    set(kKcHalf, 0.5);
    set(kKcQuarter, 0.25);
    set(kKcRoundMagic, 6755399441055744.0); // 1.5 * 2^52
    set(kKcTwo52, 4503599627370496.0);      // 2^52

    // (-1)^k (2 pi)^(2k+1) / (2k+1)! and (-1)^k (2 pi)^(2k) / (2k)!: sin and cos of 2 pi r.
    set(kKcSin1, 6.283185307179586);
    set(kKcSin3, -41.34170224039976);
    set(kKcSin5, 81.60524927607506);
    set(kKcSin7, -76.70585975306139);
    set(kKcSin9, 42.058693944897655);
    set(kKcSin11, -15.09464257682299);
    set(kKcSin13, 3.819952584848282);
    set(kKcSin15, -0.7181223017785006);
    set(kKcCos2, -19.739208802178716);
    set(kKcCos4, 64.9393940226683);
    set(kKcCos6, -85.45681720669373);
    set(kKcCos8, 60.24464137187666);
    set(kKcCos10, -26.4262567833744);
    set(kKcCos12, 7.903536371318469);
    set(kKcCos14, -1.714390711088672);
    set(kKcCos16, 0.28200596845579123);

    set(kKcLog2e, 1.4426950408889634);
    set(kKcLn2Hi, 6.93147180369123816490e-01); // ln 2 with 21 trailing zero bits
    set(kKcLn2Lo, 1.90821492927058770002e-10);
    // 1 / k!
    set(kKcExp2, 0.5);
    set(kKcExp3, 0.16666666666666666);
    set(kKcExp4, 0.041666666666666664);
    set(kKcExp5, 0.008333333333333333);
    set(kKcExp6, 0.001388888888888889);
    set(kKcExp7, 0.0001984126984126984);
    set(kKcExp8, 2.48015873015873e-05);
    set(kKcExp9, 2.7557319223985893e-06);
    set(kKcExp10, 2.755731922398589e-07);
    set(kKcExp11, 2.505210838544172e-08);
    set(kKcExp12, 2.08767569878681e-09);
    set(kKcExp13, 1.6059043836821613e-10);

    set(kKcAmpFloor, 0.0001);
    set(kKcEnvFloor, 0.00005);
    set(kKcSettle, 0.1);
    set(kKcTiny, 1e-200);
    set(kKcBassSecond, 0.16);
    set(kKcBassThird, 0.06);
    set(kKcBassDrive, 1.5);
    set(kKcBassLevel, 0.4);
    set(kKcBurst1At, 0.012);
    set(kKcBurst2At, 0.025);
    set(kKcTailAt, 0.028);
    set(kKcDrumLife, 1.5);

    // The doubles next to pi, 2 pi and 3 pi: a double x in [0, 4 pi) has sin(x) >= 0
    // exactly when x <= kPiBelow or kTwoPiBelow < x <= kThreePiBelow.
    set(kKcTwoPi, 2.0 * 3.14159265358979323846);
    set(kKcTwoPiBell, 2.0 * 3.14159265358979323846 * 1.48);
    set(kKcPiBelow, 0x1.921fb54442d18p+1);
    set(kKcTwoPiBelow, 0x1.921fb54442d18p+2);
    set(kKcThreePiBelow, 0x1.2d97c7f3321d2p+3);
    set(kKcSquare, 0.22);
    set(kKcSquareNeg, -0.22);
    set(kKcBellSquare, 0.16);
    set(kKcBellSquareNeg, -0.16);

    for (int j = 0; j < kLaneWidth; ++j) {
        // The one row whose lanes differ: 0, 1, 2, 3, which is why it cannot go through set.
        k.d[kKcIota][j] = j;
        k.i[kKiOne][j] = 1;
        k.i[kKiTwo][j] = 2;
        // Exponent bias of an IEEE double: (3 + 1023) << 52 is the bit pattern of 2^3 = 8.0.
        k.i[kKiExpBias][j] = 1023;
    }
    return k;
}

// Being constexpr, the table exists before any static constructor runs.
constexpr KernelConstants kConstants = makeConstants();

} // namespace

const KernelConstants& voiceKernelConstants() noexcept
{
    return kConstants;
}

} // namespace DISTRHO
