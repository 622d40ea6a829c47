// The whole engine of one plug-in instance, without DPF: parameters, the audio cycle,
// the live notes, the pattern store, the layer worker and the state texts.
#pragma once

#include "pattern/ParameterStore.hpp"

#include <cstdint>
#include <string>

namespace DISTRHO {

class TindraEngine {
public:
    // Called by the audio cycle for every parameter the plug-in switched by itself.
    using ReportFn = void (*)(void* context, uint32_t index, float value) noexcept;

    explicit TindraEngine(double sampleRate);
    ~TindraEngine();
    TindraEngine(const TindraEngine&) = delete;
    TindraEngine& operator=(const TindraEngine&) = delete;

    // Host threads; lock-free.
    float getParameterValue(uint32_t index) const noexcept { return params_.get(index); }
    void setParameterValue(uint32_t index, float value) noexcept { applyParameterChange(params_, index, value); }

    // Host and editor threads; take the state lock.
    std::string getState(const char* key);
    void setState(const char* key, const char* value);

    // Audio thread.
    void activate(double sampleRate) noexcept;
    void run(const float** inputs, float** outputs, uint32_t frames, ReportFn report, void* context) noexcept;

    void setChannelCount(uint32_t count) noexcept { channelCount_ = count; }

private:
    ParameterStore params_;
    uint32_t channelCount_ = 2;
    double sampleRate_;
};

} // namespace DISTRHO
