/*
 * Checks RealFft against a transform summed straight from the definition. Each size makes one
 * signal, runs forward on it and compares every bin with the direct sum, then feeds that same
 * spectrum to inverse and expects the signal back without any scaling by the caller. A separate
 * test covers the sizes the constructor must refuse.
 */
#include "dsp/RealFft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

using namespace DISTRHO;

// Every size the transcription uses and the smallest ones, on noise with a DC offset and a
// tone at the highest bin: each bin within single-precision rounding of a direct DFT in
// double, and the inverse gives the input back.
TEST(RealFft, MatchesADirectDftAndInvertsAtEverySize)
{
    for (int size : {4, 8, 16, 256, 1024, 2048, 4096}) {
        SCOPED_TRACE(size);
        // Seeding with the size repeats the same noise on every run.
        std::mt19937 random(static_cast<unsigned>(size));
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(size));
        for (int n = 0; n < size; ++n)
            x[static_cast<size_t>(n)] = uniform(random) + 0.25f + 0.5f * ((n & 1) != 0 ? -1.0f : 1.0f);

        RealFft fft(size);
        ASSERT_EQ(fft.size(), size);
        // A real signal's upper bins mirror the lower ones, so bins 0 to size / 2 are enough: 2049
        // for 4096 samples.
        std::vector<std::complex<float>> spectrum(static_cast<size_t>(size / 2 + 1));
        fft.forward(x.data(), spectrum.data());

        double largestError = 0.0, largestBin = 0.0;
        for (int k = 0; k <= size / 2; ++k) {
            std::complex<double> direct = 0.0;
            for (int n = 0; n < size; ++n) {
                const double a = -2.0 * M_PI * static_cast<double>(k) * n / size;
                direct += static_cast<double>(x[static_cast<size_t>(n)]) * std::complex<double>(std::cos(a), std::sin(a));
            }
            const std::complex<double> fast(spectrum[static_cast<size_t>(k)].real(), spectrum[static_cast<size_t>(k)].imag());
            largestError = std::max(largestError, std::abs(fast - direct));
            largestBin = std::max(largestBin, std::abs(direct));
        }
        // The bound grows with the size, as rounding does: about 3.2e-5 for 4 samples and 6.1e-3
        // for 4096.
        EXPECT_LT(largestError, 2e-6 * std::sqrt(static_cast<double>(size)) * std::log2(size) * 4.0) << largestBin;

        std::vector<float> back(static_cast<size_t>(size));
        fft.inverse(spectrum.data(), back.data());
        for (int n = 0; n < size; ++n)
            ASSERT_NEAR(back[static_cast<size_t>(n)], x[static_cast<size_t>(n)], 2e-5f) << "sample " << n;
    }
}

TEST(RealFft, RefusesSizesThatAreNotPowersOfTwoInRange)
{
    // 2 and 131072 are powers of two but out of range; 3, 12 and 1000 are not powers of two.
    for (int size : {0, 2, 3, 12, 1000, 131072})
        EXPECT_THROW(RealFft{size}, std::invalid_argument) << size;
}
