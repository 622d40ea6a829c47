// The plug-in's parameter values (kAllParameterCount of them: the MIDI variant's too) and the mask of parameters it switched by itself.
//
// Threads: every value is an atomic float read by the audio thread, the worker, host
// threads and the editor; writes are single atomic exchanges, so no operation here
// locks, blocks or allocates. Relaxed ordering would do for the values themselves
// (each is independent); the default sequentially consistent operations are kept
// because they cost nothing measurable at one access per cycle and keep the forced
// switches (record off, then its report bit) observed in program order.
#pragma once

#include "plugin/ParameterTable.hpp"

#include <array>
#include <atomic>
#include <cstdint>

namespace DISTRHO {

static_assert(kAllParameterCount <= 32, "one bit of the 32-bit report mask per parameter");

class ParameterStore {
public:
    ParameterStore() noexcept
    {
        for (uint32_t i = 0; i < kAllParameterCount; ++i)
            values_[i].store(kParameterTable[i].defaultValue);
    }

    // Any thread. Indices past the table read 0.
    float get(uint32_t index) const noexcept
    {
        return index < kAllParameterCount ? values_[index].load() : 0.0f;
    }

    // Any thread: raw store (outputs from the audio cycle, forced values). Returns the old value.
    float exchange(uint32_t index, float value) noexcept
    {
        return values_[index].exchange(value);
    }

    // Any thread: switches an on-off input parameter to 0; when it was on (non-zero) the
    // change is flagged for the host. Returns whether it was non-zero.
    bool forceOff(uint32_t index) noexcept
    {
        const float old = values_[index].exchange(0.0f);
        if (old != 0.0f) {
            flagForHost(index);
            return true;
        }
        return false;
    }

    // Any thread: asks the next audio cycle to report parameter `index` to the host.
    void flagForHost(uint32_t index) noexcept { reportMask_.fetch_or(1u << index); }

    // Audio thread: takes every pending report bit at once.
    uint32_t takeReportMask() noexcept { return reportMask_.exchange(0u); }

    std::atomic<float>& atomicValue(uint32_t index) noexcept { return values_[index]; }
    std::atomic<uint32_t>& reportMask() noexcept { return reportMask_; }

private:
    std::array<std::atomic<float>, kAllParameterCount> values_;
    std::atomic<uint32_t> reportMask_{0};
};

// Host thread: applies a host or editor change with the plug-in's rules (outputs and
// non-finite values ignored, clamped, integers rounded half away from zero, part/tempo/bars
// end a take, record stops play). Never blocks, never allocates.
void applyParameterChange(ParameterStore& store, uint32_t index, float value) noexcept;

} // namespace DISTRHO
