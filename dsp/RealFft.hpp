// Radix-2 fast Fourier transform of real signals, for the take transcription.
//
// One object per transform size (a power of two from 4 to 65536). The real transform of
// N samples runs as a complex transform of N/2 points on the even and odd samples packed
// together, then one split pass; twiddle factors and the bit-reversal table are computed
// once, in double precision, at construction.
//
// Threads: construction allocates (worker thread or a test, never the audio thread);
// forward() and inverse() allocate nothing and take no lock, but use the object's
// scratch, so one object serves one thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace DISTRHO {

class RealFft {
public:
    // Allocates the tables. Throws std::invalid_argument unless size is a power of two
    // from 4 to 65536.
    explicit RealFft(int size);

    int size() const noexcept { return size_; }

    // X[k] = sum over n of x[n] exp(-2 pi i k n / N), for k = 0 .. N/2 (N/2 + 1 bins; the
    // rest are the conjugates). `in` holds N samples, `out` N/2 + 1 bins.
    void forward(const float* in, std::complex<float>* out) noexcept;

    // The inverse of forward(): x[n] = (1/N) sum over all k of X[k] exp(2 pi i k n / N),
    // from the N/2 + 1 bins in `in` (the imaginary parts of bins 0 and N/2 are ignored).
    void inverse(const std::complex<float>* in, float* out) noexcept;

private:
    void complexTransform(std::complex<float>* data, bool inverseDirection) noexcept;

    int size_;
    int half_;
    std::vector<std::complex<float>> twiddles_; // exp(-2 pi i j / half), j < half/2
    std::vector<std::complex<float>> split_;    // exp(-2 pi i k / size), k <= half
    std::vector<int> bitReversed_;
    std::vector<std::complex<float>> scratch_;
};

} // namespace DISTRHO
