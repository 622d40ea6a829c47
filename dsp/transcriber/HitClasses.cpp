#include "dsp/transcriber/HitClasses.hpp"

#include "dsp/transcriber/Shared.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {
namespace transcriber {

namespace {

// From the first version, tuned on onset_timing's beat-box material, seeds 1-3 (kicks with
// a 45 to 170 Hz thump, snares "k", "pf", "psh" whose tonal body sits at 140 to 320 Hz and
// under the noise, hi-hats of noise above 4.5 kHz).
constexpr double kClassSeconds = 0.025;     // the hit's sound read: longer weighs its tail (a kick's long thump) more than its attack
constexpr float kKickShare = 0.35f;         // of the added energy below 250 Hz: lower calls a snare with a strong low body a kick, higher a kick with a loud click a snare
constexpr float kHatShare = 0.5f;           // of the added energy above 5 kHz: lower calls a bright snare a hi-hat

} // namespace

HitClassifier::HitClassifier(RealFft& fft)
    : fft_(fft), classSize_(fft.size()), segment_(static_cast<size_t>(classSize_)),
      hitSpectrum_(static_cast<size_t>(classSize_ / 2 + 1)), beforeSpectrum_(hitSpectrum_.size())
{
}

int HitClassifier::classify(const float* x, size_t n, double rate, double onset)
{
    const double ms = rate / 1000.0;
    auto spectrumAt = [&](double first, std::vector<std::complex<float>>& into) {
        const int length = static_cast<int>(kClassSeconds * rate);
        const int taper = static_cast<int>(0.002 * rate);
        std::fill(segment_.begin(), segment_.end(), 0.0f);
        for (int i = 0; i < length && i < classSize_; ++i) {
            const long j = static_cast<long>(first) + i;
            float w = 1.0f;
            if (i < taper)
                w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / taper));
            else if (i >= length - taper)
                w = static_cast<float>(0.5 - 0.5 * std::cos(kPi * (length - 1 - i) / taper));
            segment_[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(n) ? finiteOrZero(x[j]) * w : 0.0f;
        }
        fft_.forward(segment_.data(), into.data());
    };
    spectrumAt(onset - 1.0 * ms - kClassSeconds * rate, beforeSpectrum_);
    spectrumAt(onset - 1.0 * ms, hitSpectrum_);
    double lowEnergy = 0.0, highEnergy = 0.0, total = 0.0;
    for (int k = 1; k <= classSize_ / 2; ++k) {
        const double hz = k * rate / classSize_;
        if (hz < 30.0 || hz > 16000.0)
            continue;
        const double p = std::max(0.0, static_cast<double>(std::norm(hitSpectrum_[static_cast<size_t>(k)]))
                                           - static_cast<double>(std::norm(beforeSpectrum_[static_cast<size_t>(k)])));
        total += p;
        if (hz < 250.0)
            lowEnergy += p;
        if (hz > 5000.0)
            highEnergy += p;
    }
    int drumClass = 2;
    if (total > 0.0 && highEnergy / total > kHatShare)
        drumClass = 3;
    else if (total > 0.0 && lowEnergy / total > kKickShare)
        drumClass = 1;
    return drumClass;
}

} // namespace transcriber
} // namespace DISTRHO
