#include "dsp/transcriber/HumRemoval.hpp"

#include "dsp/transcriber/Shared.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace DISTRHO {
namespace transcriber {

namespace {

// From the hum removal's first version, tuned on onset_timing's hum takes (50 and 60 Hz,
// six harmonics, 30 dB under full scale, with and without a sung bass), seeds 1-3.
constexpr int kHarmonics = 8;               // harmonics subtracted: more reaches hum rich in harmonics, risks a sung line on one
constexpr float kLineOverAround = 10.0f;    // a line stands 10 dB over the spectrum 2.5 to 10 Hz around it: lower finds weak hum, and a held note
constexpr double kPresentShare = 0.7;       // of the blocks that show the line: lower takes a long held note for hum
constexpr long kMedianBlocks = 3;           // either side: the amplitude is the median of 7 blocks, so a voice crossing a harmonic does not move it

} // namespace

// Mains hum: a line at 50 or 60 Hz, or a harmonic of it, that stands 10 dB over the
// spectrum around it in 70 % or more of the recording (spectra of 0.68 s blocks: a sung
// note never holds one frequency that long, vibrato spreads it). When there is one, its
// first eight harmonics are subtracted from `low` as sinusoids: the frequency from the
// line's phase advancing from block to block, the amplitude and phase of each harmonic
// from the median over seven neighbouring half-overlapped blocks (so a voice crossing a
// harmonic for a while does not move it), joined by overlap-add. A notch filter would
// ring on after every note that crossed it. Returns whether hum was removed.
bool removeHum(std::vector<float>& low, double analysisRate, RealFft& fft)
{
    const int block = fft.size() / 2;
    const long blocks = static_cast<long>(low.size()) / block;
    if (blocks < 3)
        return false;
    std::vector<float> buffer(static_cast<size_t>(fft.size()));
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(fft.size() / 2 + 1));
    std::vector<float> power(spectrum.size());
    const double binHz = analysisRate / fft.size();
    int present[2][kHarmonics + 1] = {};
    std::vector<float> frequencies[2][kHarmonics + 1];
    double linePower[2] = {0.0, 0.0};
    const double bases[2] = {50.0, 60.0};
    std::vector<float> around;
    for (long b = 0; b < blocks; ++b) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (int i = 0; i < block; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * i / block);
            buffer[static_cast<size_t>(i)] = static_cast<float>(low[static_cast<size_t>(b * block + i)] * w);
        }
        fft.forward(buffer.data(), spectrum.data());
        for (size_t k = 0; k < spectrum.size(); ++k)
            power[k] = std::norm(spectrum[k]) + 1e-30f;
        for (int m = 0; m < 2; ++m) {
            for (int h = 1; h <= kHarmonics; ++h) {
                const double centre = bases[m] * h;
                const long lo = static_cast<long>((centre * 0.99 - 0.5) / binHz), hi = static_cast<long>((centre * 1.01 + 0.5) / binHz) + 1;
                long peak = lo;
                for (long k = lo; k <= hi; ++k)
                    if (power[static_cast<size_t>(k)] > power[static_cast<size_t>(peak)])
                        peak = k;
                around.clear();
                for (long k = static_cast<long>((centre - 10.0) / binHz); k <= static_cast<long>((centre + 10.0) / binHz); ++k)
                    if (k > 0 && std::fabs((static_cast<double>(k) - static_cast<double>(peak)) * binHz) > 2.5)
                        around.push_back(power[static_cast<size_t>(k)]);
                // A line is a strict local maximum inside the range (not the skirt of a line
                // next to it) standing 10 dB over the spectrum around it.
                if (peak <= lo || peak >= hi || around.empty() || power[static_cast<size_t>(peak)] <= power[static_cast<size_t>(peak - 1)]
                    || power[static_cast<size_t>(peak)] <= power[static_cast<size_t>(peak + 1)]
                    || power[static_cast<size_t>(peak)] < kLineOverAround * median(around))
                    continue;
                linePower[m] += power[static_cast<size_t>(peak)];
                const double a = std::log(power[static_cast<size_t>(peak - 1)]), c = std::log(power[static_cast<size_t>(peak)]),
                             d = std::log(power[static_cast<size_t>(peak + 1)]);
                const double denominator = a - 2.0 * c + d;
                const double delta = std::fabs(denominator) > 1e-12 ? std::clamp(0.5 * (a - d) / denominator, -0.5, 0.5) : 0.0;
                ++present[m][h];
                frequencies[m][h].push_back(static_cast<float>((static_cast<double>(peak) + delta) * binHz));
            }
        }
    }
    const int base = linePower[1] > linePower[0] ? 1 : 0;
    int strongest = 1;
    for (int h = 2; h <= kHarmonics; ++h)
        if (present[base][h] > present[base][strongest])
            strongest = h;
    if (present[base][strongest] < kPresentShare * static_cast<double>(blocks))
        return false;

    // Complex amplitude of harmonic h in every half-overlapped Hann block: for a sinusoid
    // a cos(w n + p) it is (a / 2) exp(i p), with n counted from the recording's start.
    const long hop = block / 2;
    const long count = (static_cast<long>(low.size()) - block) / hop + 1;
    std::vector<float> hann(static_cast<size_t>(block));
    double hannSum = 0.0;
    for (int i = 0; i < block; ++i) {
        hann[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / block));
        hannSum += hann[static_cast<size_t>(i)];
    }
    auto amplitudes = [&](double omega) {
        std::vector<std::complex<double>> a(static_cast<size_t>(count));
        for (long b = 0; b < count; ++b) {
            std::complex<double> sum = 0.0;
            const long first = b * hop;
            const std::complex<double> step = std::polar(1.0, -omega);
            std::complex<double> phasor = std::polar(1.0, -omega * static_cast<double>(first));
            for (int i = 0; i < block; ++i) {
                sum += static_cast<double>(low[static_cast<size_t>(first + i)] * hann[static_cast<size_t>(i)]) * phasor;
                phasor *= step;
            }
            a[static_cast<size_t>(b)] = sum / hannSum;
        }
        return a;
    };
    // The frequency: the strongest harmonic's measured frequency, corrected by the median
    // advance of its phase from one block to the next.
    double fundamental = median(frequencies[base][strongest]) / strongest;
    {
        const double omega = 2.0 * kPi * fundamental * strongest / analysisRate;
        const std::vector<std::complex<double>> a = amplitudes(omega);
        std::vector<float> advances;
        for (size_t b = 1; b < a.size(); ++b)
            advances.push_back(static_cast<float>(std::arg(a[b] * std::conj(a[b - 1]))));
        const double correction = median(advances) / static_cast<double>(hop); // radians per sample
        fundamental += correction * analysisRate / (2.0 * kPi * strongest);
    }
    std::vector<float> hum(low.size(), 0.0f);
    std::vector<float> re, im;
    for (int h = 1; h <= kHarmonics; ++h) {
        const double omega = 2.0 * kPi * fundamental * h / analysisRate;
        if (omega >= kPi)
            break;
        const std::vector<std::complex<double>> a = amplitudes(omega);
        for (long b = 0; b < count; ++b) {
            re.clear();
            im.clear();
            for (long j = std::max(0L, b - kMedianBlocks); j <= std::min(count - 1, b + kMedianBlocks); ++j) {
                re.push_back(static_cast<float>(a[static_cast<size_t>(j)].real()));
                im.push_back(static_cast<float>(a[static_cast<size_t>(j)].imag()));
            }
            const std::complex<double> local(median(re), median(im));
            // Overlap-add with the Hann window (half-overlapped Hann windows sum to 1);
            // the first and last half blocks get the whole sinusoid.
            const long first = b * hop;
            const long last = b == count - 1 ? static_cast<long>(low.size()) - first : block; // the last block reaches the end
            for (long i = 0; i < last; ++i) {
                const long n = first + i;
                double w = i < block ? hann[static_cast<size_t>(i)] : 1.0;
                if ((b == 0 && i < hop) || (b == count - 1 && i >= hop))
                    w = 1.0;
                hum[static_cast<size_t>(n)] += static_cast<float>(w * 2.0 * std::real(local * std::polar(1.0, omega * static_cast<double>(n))));
            }
        }
    }
    for (size_t n = 0; n < low.size(); ++n)
        low[n] -= hum[n];
    return true;
}

} // namespace transcriber
} // namespace DISTRHO
