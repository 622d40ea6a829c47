#include "pattern/ParameterStore.hpp"

#include <cmath>

namespace DISTRHO {

void applyParameterChange(ParameterStore& store, uint32_t index, float value) noexcept
{
    if (!isInputParameter(index) || !std::isfinite(value))
        return;
    const ParameterSpec& spec = kParameterTable[index];
    value = std::fmax(std::fmin(value, spec.maximum), spec.minimum);
    if (spec.kind == ParameterKind::Integer)
        value = std::round(value);

    // Changing the part, tempo or loop length ends a running take; the same value sent
    // again changes nothing. (The audio cycle also compares these with the running take's
    // own, so a take re-armed before the next cycle still ends and a new one starts.)
    if ((index == kParamPart || index == kParamTempo || index == kParamBars) && !(store.get(index) == value))
        store.forceOff(kParamRecord);
    // Starting a take switches loop playback off; the take itself plays the pattern.
    if (index == kParamRecord && value > 0.5f)
        store.forceOff(kParamPlay);

    store.exchange(index, value);
}

} // namespace DISTRHO
