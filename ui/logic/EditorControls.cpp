/*
 * Turns a mouse position, a button number and the current parameter values into a decision, and
 * changes no state itself. A press walks a fixed chain of rectangles and ends at the knobs; the
 * first rule that matches returns, so the order of the tests is their priority. A scroll first
 * picks its parameter with scrollTarget and then gets a proposal from scrollValue, while a drag
 * needs only dragValue. Proposals from presses and scrolls may lie outside the parameter's range;
 * committedValue is the step that brings them back.
 */
#include "ui/logic/EditorControls.hpp"

#include <algorithm>
#include <cmath>

namespace DISTRHO {

namespace {

// Both ends are included, so areas tested this way need a gap between them to stay distinct; a NaN
// coordinate lies in no area.
bool within(float v, float lo, float hi) noexcept
{
    return v >= lo && v <= hi;
}

// The lower edge is excluded because four lanes of 43 units end exactly at 413, where the lane
// formula would already give 4.
bool inGainColumn(float x, float y) noexcept
{
    return within(x, 860.0f, 960.0f) && y >= 241.0f && y < 413.0f;
}

bool inTempoButton(float x, float y) noexcept
{
    return within(x, 388.0f, 543.0f) && within(y, 590.0f, 624.0f);
}

PressAction commit(uint32_t param, float value) noexcept
{
    PressAction a;
    a.kind = PressKind::Commit;
    a.param = param;
    a.value = value;
    return a;
}

PressAction nothing() noexcept
{
    PressAction a;
    a.kind = PressKind::Nothing;
    return a;
}

// (n + d + size) mod size for a selector with `size` entries.
PressAction stepSelector(const float* values, uint32_t param, int direction, int size) noexcept
{
    // The added size keeps a backward step from going negative: with 4 entries, 0 stepped by -1
    // gives (0 - 1 + 4) % 4 = 3. Going forward, 3 gives (3 + 1 + 4) % 4 = 0.
    const int n = truncToInt(values[param]);
    int next = (n % size + direction + size) % size;
    if (next < 0)
        next += size;
    return commit(param, static_cast<float>(next));
}

PressAction command(const char* key) noexcept
{
    PressAction a;
    a.kind = PressKind::SendCommand;
    // Only the pointer is stored, so the key must outlive the action; the callers here pass string
    // literals.
    a.commandKey = key;
    return a;
}

PressAction openExport(int kind) noexcept
{
    PressAction a;
    a.kind = PressKind::OpenExport;
    a.exportKind = kind;
    return a;
}

} // namespace

// The result is the knob's parameter number, not its index in the table, so callers can use it
// directly on values or kParameterTable. A distance of exactly the radius is a miss.
int hitKnob(const KnobSpec* knobs, float x, float y) noexcept
{
    for (size_t i = 0; i < kKnobCount; ++i) {
        const float dx = x - knobs[i].x;
        const float dy = y - knobs[i].y;
        if (std::sqrt(dx * dx + dy * dy) < kKnobHitRadius)
            return static_cast<int>(knobs[i].param);
    }
    return -1;
}

uint32_t laneGainAt(float y) noexcept
{
    // y 283 gives 42 / 43, truncated to lane 0, and y 284 gives lane 1. The limits to 0 and 3 keep
    // the array index valid for any y.
    const int lane = std::min(truncToInt((y - 241.0f) / 43.0f), 3);
    return kLaneGainParams[std::max(lane, 0)];
}

bool tempoFromHost(const float* values, float hostTempo) noexcept
{
    return values[kParamHostSync] > 0.5f && hostTempo > 0.0f;
}

PressAction resolvePress(const float* values, const KnobSpec* knobs, float x, float y, unsigned button,
                         float hostTempo) noexcept
{
    const bool secondary = isSecondaryButton(button);
    // Any button that is not secondary steps forward, including numbers above 3.
    const int d = secondary ? -1 : 1;

    // 0: "SEGUIR HOST" in the header, any button: on and off.
    if (inButton(kHostSyncButton, x, y))
        return commit(kParamHostSync, values[kParamHostSync] > 0.5f ? 0.0f : 1.0f);
    // "TRANSCRIPCION PRECISA" beside it, any button: on and off.
    if (inButton(kPreciseButton, x, y))
        return commit(kParamPrecise, values[kParamPrecise] > 0.5f ? 0.0f : 1.0f);
    // "RESPUESTA RAPIDA" left of the version text, any button: on and off.
    if (inButton(kFastButton, x, y))
        return commit(kParamFast, values[kParamFast] > 0.5f ? 0.0f : 1.0f);

    // 1: the part band, gaps included (a gap belongs to the button on its left).
    if (within(x, 38.0f, 960.0f) && within(y, 91.0f, 125.0f)) {
        // Each step of 234 units covers a button and the gap after it: x 271 is still part 0, x
        // 272 is part 1. The right edge, 922 / 234, truncates to 3.
        const int part = std::min(std::max(truncToInt((x - 38.0f) / 234.0f), 0), 3);
        return commit(kParamPart, static_cast<float>(part));
    }

    // 2: the selector row.
    if (within(y, 139.0f, 173.0f)) {
        if (within(x, 38.0f, 290.0f))
            return stepSelector(values, kParamSound, d, 4);
        if (within(x, 300.0f, 450.0f))
            return stepSelector(values, kParamKit, d, 3);
        if (within(x, 460.0f, 680.0f))
            return stepSelector(values, kParamDrum, d, 10);
        if (within(x, 690.0f, 790.0f))
            return stepSelector(values, kParamKey, d, 12);
        if (within(x, 800.0f, 960.0f))
            return stepSelector(values, kParamScale, d, 3);
        // A press at this height that misses the selectors still counts as handled, even left of x
        // 38 or right of x 960.
        return nothing();
    }

    // 3: the lane gain column.
    if (inGainColumn(x, y)) {
        const uint32_t param = laneGainAt(y);
        if (secondary)
            return commit(param, kParameterTable[param].defaultValue);
        const float gain = values[param];
        // A gain above 0.5 drops to -60 instead of rising further: a press at 0 gives 1, and the
        // next one gives -60.
        return commit(param, gain > 0.5f ? -60.0f : gain + 1.0f);
    }

    // 4: the transport row.
    if (within(y, 590.0f, 624.0f)) {
        if (within(x, 38.0f, 238.0f))
            return commit(kParamRecord, values[kParamRecord] > 0.5f ? 0.0f : 1.0f);
        if (within(x, 248.0f, 378.0f))
            return commit(kParamPlay, values[kParamPlay] > 0.5f ? 0.0f : 1.0f);
        if (within(x, 388.0f, 543.0f)) {
            if (tempoFromHost(values, hostTempo))
                return nothing();
            return commit(kParamTempo, values[kParamTempo] + static_cast<float>(d));
        }
        if (within(x, 553.0f, 693.0f)) {
            // The length doubles and then wraps, 1, 2, 4, 8, 1, whichever button is used.
            const int n = truncToInt(values[kParamBars]);
            return commit(kParamBars, n < 8 ? 2.0f * static_cast<float>(n) : 1.0f);
        }
        if (within(x, 703.0f, 848.0f)) {
            // Goes up in steps of 25 from 0 to 100 and then back to 0, with any button.
            const float q = values[kParamQuantize];
            return commit(kParamQuantize, q < 100.0f ? q + 25.0f : 0.0f);
        }
        if (within(x, 858.0f, 960.0f))
            return command("undo");
        return nothing();
    }

    // 5: the command row, primary button only; other buttons fall through to the knobs.
    if (button == kPrimaryButton && within(y, 636.0f, 670.0f)) {
        if (within(x, 38.0f, 238.0f))
            return openExport(1);
        if (within(x, 248.0f, 448.0f))
            return openExport(2);
        if (within(x, 458.0f, 658.0f))
            return command("clear");
        if (within(x, 668.0f, 806.0f))
            return commit(kParamLive, 1.0f - values[kParamLive]);
        // Switching off does not keep the old level: a value of 35 goes to 0, and the next press
        // gives 20.
        if (within(x, 816.0f, 960.0f))
            return commit(kParamMonitor, values[kParamMonitor] > 0.5f ? 0.0f : 20.0f);
        return nothing();
    }

    // 6: the knobs.
    const int k = hitKnob(knobs, x, y);
    if (k < 0)
        return PressAction{};
    const uint32_t param = static_cast<uint32_t>(k);
    if (button == kPrimaryButton) {
        PressAction a;
        a.kind = PressKind::StartDrag;
        a.param = param;
        // The value at the moment of the press travels with the action, since dragValue computes
        // from a starting value.
        a.value = values[param];
        return a;
    }
    if (secondary)
        return commit(param, kParameterTable[param].defaultValue);
    return PressAction{};
}

float committedValue(uint32_t param, float value) noexcept
{
    if (param >= kParameterCount)
        return value;
    const ParameterSpec& spec = kParameterTable[param];
    // This has to come before the clamp: comparisons with NaN are false, so std::max and std::min
    // would pass it through unchanged.
    if (std::isnan(value))
        value = spec.defaultValue;
    value = std::min(std::max(value, spec.minimum), spec.maximum);
    if (isIntegerParameter(param))
        value = std::round(value);
    return value;
}

float dragValue(uint32_t param, float startValue, float startY, float y) noexcept
{
    const ParameterSpec& spec = kParameterTable[param < kParameterCount ? param : 0];
    // y grows downwards, so moving up raises the value. With a range of 0 to 100 and a start of
    // 20, 90 units up give 20 + 100 * 90 / 180 = 70. Working from the start rather than the last
    // result means that returning to startY restores the starting value, even after the clamp was
    // reached.
    const float v = startValue + (spec.maximum - spec.minimum) * (startY - y) / kKnobDragTravel;
    if (std::isnan(v))
        return spec.defaultValue;
    return std::min(std::max(v, spec.minimum), spec.maximum);
}

int scrollTarget(const KnobSpec* knobs, float x, float y, bool tempoButtonFollowsHost) noexcept
{
    // The knob hit is only a first answer; the tempo button and the gain column replace it when
    // the pointer is over them.
    int k = hitKnob(knobs, x, y);
    if (inTempoButton(x, y))
        k = tempoButtonFollowsHost ? -1 : static_cast<int>(kParamTempo);
    if (inGainColumn(x, y))
        k = static_cast<int>(laneGainAt(y));
    return k;
}

double scrollValue(uint32_t param, float current, double deltaY) noexcept
{
    const ParameterSpec& spec = kParameterTable[param < kParameterCount ? param : 0];
    const bool unitStep = param == kParamTempo || param == kParamMelodyGain || param == kParamChordGain
        || param == kParamBassGain || param == kParamDrumGain;
    // Tempo and the four gains move by 1 per scroll unit, other parameters by a hundredth of their
    // range: with a range of 50, a deltaY of 2 adds 1.
    const double step = unitStep ? 1.0 : (static_cast<double>(spec.maximum) - spec.minimum) * 0.01;
    return static_cast<double>(current) + deltaY * step;
}

} // namespace DISTRHO
