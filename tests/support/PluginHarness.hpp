// Drives the real TindraPlugin through DPF's PluginExporter, as a host wrapper does,
// and records every requestParameterValueChange the plug-in makes.
#pragma once

#include "AllocationGuard.hpp"
#include "DistrhoPluginInternal.hpp"
#include "plugin/TindraPlugin.hpp"

#include <cmath>
#include <functional>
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

// One MIDI message the plug-in sent (Brelwick Tindra MIDI): where in the run, and the bytes.
struct SentMidi {
    uint64_t sample;      // input samples before this block + frame
    uint32_t frame;       // offset in its block
    uint32_t blockFrames; // the block's frame count
    uint64_t block;       // which run() it came from, counted from 0
    uint8_t status, data1, data2;
    bool isNoteOn() const { return (status & 0xF0) == 0x90 && data2 > 0; }
    bool isNoteOff() const { return (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && data2 == 0); }
    int channel() const { return (status & 0x0F) + 1; } // 1..16, as musicians count
};

class PluginHarness {
public:
    explicit PluginHarness(double sampleRate = 48000.0, uint32_t blockSize = 256)
        : exporter_(makeExporter(this, sampleRate, blockSize))
        , in_(2, std::vector<float>(blockSize, 0.0f))
        , out_(2, std::vector<float>(blockSize, 0.0f))
    {
        requests_.reserve(1 << 16); // the request callback runs on the audio thread
        midi_.reserve(1 << 18);     // so does the MIDI callback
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
        blockFrames_ = frames;
        midiInBlock_ = 0;
        ScopedAllocationCheck check;
        exporter_->run(ins, outs, frames);
        const AllocationCounts counts = check.counts();
        audioAllocations_ += counts.allocations + counts.frees;
        samples_ += frames;
        ++blocks_;
    }
    // Input samples run so far.
    uint64_t samplesRun() const { return samples_; }
    // MIDI the plug-in sent, in the order it was sent.
    std::vector<SentMidi>& midi() { return midi_; }
    // The host's MIDI buffer takes at most `perBlock` messages a block (-1: any number);
    // the rest are refused, as a full host buffer refuses them.
    void setMidiRoom(int perBlock) { midiRoom_ = perBlock; }
    uint64_t midiRefused() const { return midiRefused_; }
    // Allocations and frees made inside run() so far, over all blocks.
    uint64_t audioThreadAllocations() const { return audioAllocations_; }
    void runSilence(uint32_t frames) { runBlock(nullptr, nullptr, frames); }

    const std::vector<float>& output(int channel) const { return out_[channel]; }
    std::vector<HostRequest>& requests() { return requests_; }

    // Test-only fault: `hook` runs inside run(), on the audio thread, whenever the plug-in
    // reports a parameter to the host. Lets a test put an allocation (or a wait) where
    // the plug-in's own code runs, without any branch in the product.
    void setRequestHook(std::function<void()> hook) { requestHook_ = std::move(hook); }

private:
    static std::unique_ptr<PluginExporter> makeExporter(PluginHarness* self, double sampleRate, uint32_t blockSize)
    {
        DISTRHO::d_nextBufferSize = blockSize;
        DISTRHO::d_nextSampleRate = sampleRate;
        DISTRHO::d_nextCanRequestParameterValueChanges = true;
        auto exporter = std::make_unique<PluginExporter>(self, &PluginHarness::onMidi, &PluginHarness::onRequest, nullptr);
        exporter->activate();
        return exporter;
    }
    static bool onRequest(void* ptr, uint32_t index, float value)
    {
        auto* self = static_cast<PluginHarness*>(ptr);
        self->requests_.push_back({index, value});
        if (self->requestHook_)
            self->requestHook_();
        return true;
    }
    static bool onMidi(void* ptr, const DISTRHO::MidiEvent& event)
    {
        auto* self = static_cast<PluginHarness*>(ptr);
        if (self->midiRoom_ >= 0 && self->midiInBlock_ >= self->midiRoom_) {
            ++self->midiRefused_;
            return false;
        }
        ++self->midiInBlock_;
        const uint8_t* d = event.size > 4 && event.dataExt != nullptr ? event.dataExt : event.data;
        self->midi_.push_back({self->samples_ + event.frame, event.frame, self->blockFrames_, self->blocks_, d[0],
                               event.size > 1 ? d[1] : uint8_t{0}, event.size > 2 ? d[2] : uint8_t{0}});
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
    std::vector<SentMidi> midi_;
    int midiRoom_ = -1;
    int midiInBlock_ = 0;
    uint64_t midiRefused_ = 0;
    uint64_t samples_ = 0;
    uint64_t blocks_ = 0;
    uint32_t blockFrames_ = 0;
    std::function<void()> requestHook_;
    uint64_t audioAllocations_ = 0;
    std::unique_ptr<PluginExporter> exporter_;
    std::vector<std::vector<float>> in_, out_;
};

} // namespace tindra_test
