/*
 * Computes real transforms through a complex transform of half the size. The constructor fills the
 * tables that both directions read. forward() packs sample pairs into the scratch, transforms them
 * and separates the even and odd spectra; inverse() rebuilds that packed spectrum first,
 * transforms back and scales. Both overwrite the same scratch, so calls on one object must not
 * overlap.
 */
#include "dsp/RealFft.hpp"

#include <cmath>
#include <stdexcept>

namespace DISTRHO {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

RealFft::RealFft(int size) : size_(size), half_(size / 2)
{
    if (size < 4 || size > 65536 || (size & (size - 1)) != 0)
        throw std::invalid_argument("RealFft: size must be a power of two from 4 to 65536");
    twiddles_.resize(static_cast<size_t>(half_ / 2));
    for (int j = 0; j < half_ / 2; ++j) {
        const double a = -kTwoPi * j / half_;
        twiddles_[static_cast<size_t>(j)] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    split_.resize(static_cast<size_t>(half_ + 1));
    // Runs through half_ inclusive because forward() also produces the last bin, where the factor
    // is -1.
    for (int k = 0; k <= half_; ++k) {
        const double a = -kTwoPi * k / size_;
        split_[static_cast<size_t>(k)] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    bitReversed_.resize(static_cast<size_t>(half_));
    int bits = 0;
    while ((1 << bits) < half_)
        ++bits;
    for (int i = 0; i < half_; ++i) {
        int r = 0;
        // Mirrors the index bits: with size 8, half_ is 4 and bits is 2, so 1 (01) maps to 2 (10).
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        bitReversed_[static_cast<size_t>(i)] = r;
    }
    scratch_.resize(static_cast<size_t>(half_));
}

void RealFft::complexTransform(std::complex<float>* data, bool inverseDirection) noexcept
{
    for (int i = 0; i < half_; ++i) {
        const int r = bitReversed_[static_cast<size_t>(i)];
        // Each pair is swapped once, from its lower index; swapping again at the higher one would
        // undo the reordering.
        if (r > i)
            std::swap(data[i], data[r]);
    }
    for (int length = 2; length <= half_; length <<= 1) {
        // One table serves every stage: shorter butterflies stride through it in larger steps.
        // With half_ 8 and length 4, step 2 picks entries 0 and 2.
        const int step = half_ / length;
        const int span = length / 2;
        for (int start = 0; start < half_; start += length) {
            for (int j = 0; j < span; ++j) {
                std::complex<float> w = twiddles_[static_cast<size_t>(j * step)];
                if (inverseDirection)
                    w = std::conj(w);
                std::complex<float>& a = data[start + j];
                std::complex<float>& b = data[start + j + span];
                // Written out: std::complex multiplication checks for infinities.
                const float tr = b.real() * w.real() - b.imag() * w.imag();
                const float ti = b.real() * w.imag() + b.imag() * w.real();
                const std::complex<float> t{tr, ti};
                // b is written first because both results need the old value of a.
                b = a - t;
                a = a + t;
            }
        }
    }
}

void RealFft::forward(const float* in, std::complex<float>* out) noexcept
{
    std::complex<float>* z = scratch_.data();
    for (int k = 0; k < half_; ++k)
        z[k] = {in[2 * k], in[2 * k + 1]};
    complexTransform(z, false);
    // Even and odd halves: E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i,
    // X[k] = E + W^k O.
    for (int k = 0; k <= half_; ++k) {
        // The half-size spectrum repeats after half_ bins, so index half_ wraps to 0, and bin 0 is
        // its own mirror.
        const std::complex<float> a = z[k == half_ ? 0 : k];
        const std::complex<float> b = std::conj(z[k == 0 ? 0 : half_ - k]);
        const std::complex<float> even = 0.5f * (a + b);
        const std::complex<float> d = 0.5f * (a - b);
        const std::complex<float> odd{d.imag(), -d.real()}; // d / i
        const std::complex<float> w = split_[static_cast<size_t>(k)];
        out[k] = even + std::complex<float>{w.real() * odd.real() - w.imag() * odd.imag(),
                                            w.real() * odd.imag() + w.imag() * odd.real()};
    }
}

void RealFft::inverse(const std::complex<float>* in, float* out) noexcept
{
    std::complex<float>* z = scratch_.data();
    // E = (X[k] + conj X[M-k]) / 2, O = (X[k] - conj X[M-k]) W^-k / 2, Z = E + i O.
    for (int k = 0; k < half_; ++k) {
        std::complex<float> a = in[k];
        std::complex<float> b = std::conj(in[half_ - k]);
        if (k == 0) {
            // Bins 0 and half_ are each other's mirror here; for a real signal both are purely
            // real, so their imaginary parts are dropped before mixing.
            a = {in[0].real(), 0.0f};
            b = {in[half_].real(), 0.0f};
        }
        const std::complex<float> even = 0.5f * (a + b);
        const std::complex<float> d = 0.5f * (a - b);
        const std::complex<float> w = std::conj(split_[static_cast<size_t>(k)]);
        const std::complex<float> odd{w.real() * d.real() - w.imag() * d.imag(), w.real() * d.imag() + w.imag() * d.real()};
        z[k] = {even.real() - odd.imag(), even.imag() + odd.real()};
    }
    complexTransform(z, true);
    // complexTransform does not scale, and the halving above supplies the other factor of two. For
    // size 4, bins 4, 0, 0 give z[0] = 2+2i, which transforms to 2+2i twice and scales to four
    // samples of 1.
    const float scale = 1.0f / static_cast<float>(half_);
    for (int k = 0; k < half_; ++k) {
        out[2 * k] = z[k].real() * scale;
        out[2 * k + 1] = z[k].imag() * scale;
    }
}

} // namespace DISTRHO
