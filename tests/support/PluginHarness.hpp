// Drives the real TindraPlugin through DPF's PluginExporter, as a host wrapper does,
// and records every requestParameterValueChange the plug-in makes.
#pragma once

#include "AllocationGuard.hpp"
#include "DistrhoPluginInternal.hpp"
#include "plugin/TindraPlugin.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tindra_test {

using DISTRHO::PluginExporter;

struct HostRequest {
    uint32_t index;
    float value;
    bool operator==(const HostRequest& o) const { return index == o.index && value == o.value; }
};

// The status line of an "info" text: its first line after the five numbers.
inline std::string statusOf(const std::string& info)
{
    const std::string line = info.substr(0, info.find('\n'));
    size_t pos = 0;
    for (int i = 0; i < 5 && pos != std::string::npos; ++i) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos)
            ++pos;
    }
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

class PluginHarness {
public:
    explicit PluginHarness(double sampleRate = 48000.0, uint32_t blockSize = 256)
        : exporter_(makeExporter(this, sampleRate, blockSize))
        , in_(2, std::vector<float>(blockSize, 0.0f))
        , out_(2, std::vector<float>(blockSize, 0.0f))
    {
        requests_.reserve(1 << 16); // the request callback runs on the audio thread
    }

    PluginExporter& plugin() { return *exporter_; }
    DISTRHO::TindraPlugin& instance()
    {
        return *static_cast<DISTRHO::TindraPlugin*>(exporter_->getInstancePointer());
    }
    DISTRHO::TindraEngine& engine() { return instance().engine(); }
    // The plug-in's current status line, as the editor reads it.
    std::string status() { return statusOf(instance().getStateString("info")); }

    // Runs one block; input is taken from `in` (both channels), outputs kept in out_.
    void runBlock(const float* left, const float* right, uint32_t frames)
    {
        ensure(frames);
        for (uint32_t i = 0; i < frames; ++i) {
            in_[0][i] = left ? left[i] : 0.0f;
            in_[1][i] = right ? right[i] : 0.0f;
        }
        const float* ins[2] = {in_[0].data(), in_[1].data()};
        float* outs[2] = {out_[0].data(), out_[1].data()};
        ScopedAllocationCheck check;
        exporter_->run(ins, outs, frames);
        const AllocationCounts counts = check.counts();
        audioAllocations_ += counts.allocations + counts.frees;
    }
    // Allocations and frees made inside run() so far, over all blocks.
    uint64_t audioThreadAllocations() const { return audioAllocations_; }
    void runSilence(uint32_t frames) { runBlock(nullptr, nullptr, frames); }

    const std::vector<float>& output(int channel) const { return out_[channel]; }
    std::vector<HostRequest>& requests() { return requests_; }

private:
    static std::unique_ptr<PluginExporter> makeExporter(PluginHarness* self, double sampleRate, uint32_t blockSize)
    {
        DISTRHO::d_nextBufferSize = blockSize;
        DISTRHO::d_nextSampleRate = sampleRate;
        DISTRHO::d_nextCanRequestParameterValueChanges = true;
        auto exporter = std::make_unique<PluginExporter>(self, nullptr, &PluginHarness::onRequest, nullptr);
        exporter->activate();
        return exporter;
    }
    static bool onRequest(void* ptr, uint32_t index, float value)
    {
        static_cast<PluginHarness*>(ptr)->requests_.push_back({index, value});
        return true;
    }
    void ensure(uint32_t frames)
    {
        for (auto* set : {&in_, &out_})
            for (auto& ch : *set)
                if (ch.size() < frames)
                    ch.resize(frames);
    }

    std::vector<HostRequest> requests_;
    uint64_t audioAllocations_ = 0;
    std::unique_ptr<PluginExporter> exporter_;
    std::vector<std::vector<float>> in_, out_;
};

} // namespace tindra_test
