#include "plugin/engine/TindraEngine.hpp"

#include <cmath>

namespace DISTRHO {

TindraEngine::TindraEngine(double sampleRate) : sampleRate_(sampleRate) {}
TindraEngine::~TindraEngine() = default;

std::string TindraEngine::getState(const char*) { return std::string(); }
void TindraEngine::setState(const char*, const char*) {}

void TindraEngine::activate(double sampleRate) noexcept { sampleRate_ = sampleRate; }

void TindraEngine::run(const float** inputs, float** outputs, uint32_t frames, ReportFn report, void* context) noexcept
{
    const uint32_t mask = params_.takeReportMask();
    for (uint32_t i = 0; i < kFirstOutputParameter; ++i)
        if (mask & (1u << i))
            report(context, i, params_.get(i));
    for (uint32_t c = 0; c < channelCount_; ++c)
        for (uint32_t f = 0; f < frames; ++f)
            outputs[c][f] = params_.get(kParamBypass) > 0.5f ? inputs[c][f] : 0.0f;
}

} // namespace DISTRHO
