/*
 * Converts between window pixels, parameter values and the geometry that the editor draws. The
 * functions are stateless and most replace unusable input, such as a zero window size or a NaN,
 * with a drawable value. Grid lines and notes share usableBars, so both are laid out on the same
 * time scale.
 */
#include "ui/logic/EditorLayout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace DISTRHO {

namespace {
constexpr float kPi = 3.14159265358979323846f;
// The knob arc starts at 135 degrees and sweeps 270, so half travel is at 270 and full travel at
// 405.
constexpr float kKnobStartAngle = 0.75f * kPi;
constexpr float kKnobSweep = 1.5f * kPi;

// The bars value as a usable divisor: the parameter is 1..8; anything else (never sent
// by the plug-in) is held inside that range so that a frame can always be drawn.
float usableBars(float bars) noexcept
{
    // Written as a negation so that NaN also ends up as 1.
    if (!(bars >= 1.0f))
        return 1.0f;
    return std::min(bars, 8.0f);
}
} // namespace

DesignPoint toDesign(double pixelX, double pixelY, double windowWidth, double windowHeight) noexcept
{
    const float w = windowWidth > 0.0 ? static_cast<float>(windowWidth) : 1.0f;
    const float h = windowHeight > 0.0 ? static_cast<float>(windowHeight) : 1.0f;
    return {static_cast<float>(pixelX) * kDesignWidth / w, static_cast<float>(pixelY) * kDesignHeight / h};
}

unsigned scaledPixels(unsigned size, double scaleFactor) noexcept
{
    if (!(scaleFactor > 0.0))
        scaleFactor = 1.0;
    // The cast drops the fraction: 101 at a scale of 1.5 gives 151.
    return static_cast<unsigned>(static_cast<double>(size) * scaleFactor);
}

int truncToInt(float value) noexcept
{
    if (!std::isfinite(value))
        return 0;
    const float t = std::trunc(value);
    // Casting a float outside the int range is undefined, so both ends are caught first.
    // 2147483520 is the largest float below 2^31.
    if (t >= 2147483520.0f)
        return std::numeric_limits<int>::max();
    if (t <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

const char* nameForValue(const char* const* names, size_t count, float value) noexcept
{
    const long n = static_cast<long>(count);
    // count must not be 0. The remainder keeps the sign of the value, so -1 with 4 names is lifted
    // to index 3 below.
    long index = static_cast<long>(truncToInt(value)) % n;
    if (index < 0)
        index += n;
    return names[index];
}

int drumChoiceOfNote(int note) noexcept
{
    // Entry 0 is not compared, because 0 is also the answer for a note that is not found.
    for (int choice = 1; choice < 10; ++choice)
        if (kDrumNotes[choice] == note)
            return choice;
    return 0;
}

float laneBars(float barsParameter, float loopBeats) noexcept
{
    // Four beats make a bar, so a loop of 16 beats gives 4.
    return loopBeats > 0.0f ? loopBeats * 0.25f : barsParameter;
}

float meterWidth(float peakDb) noexcept
{
    // Maps -60..0 dB to 0..1: -30 gives half, or 122 units. Silence still draws 1 unit.
    float fraction = (peakDb + 60.0f) / 60.0f;
    if (!(fraction > 0.0f))
        fraction = 0.0f;
    else if (fraction > 1.0f)
        fraction = 1.0f;
    return std::max(1.0f, 244.0f * fraction);
}

bool meterIsHot(float peakDb) noexcept
{
    return peakDb > -3.0f;
}

int gridLineCount(float bars) noexcept
{
    // Four lines per whole bar plus the closing one: 2 bars give 9.
    return 4 * static_cast<int>(std::floor(usableBars(bars))) + 1;
}

float gridLineX(int k, float bars) noexcept
{
    return kLaneLeft + (kLaneSpan * static_cast<float>(k)) / (4.0f * usableBars(bars));
}

bool noteSpan(double start, double length, float bars, NoteSpan& span) noexcept
{
    const double loopBeats = 4.0 * static_cast<double>(usableBars(bars));
    const float x = kLaneLeft + kLaneSpan * static_cast<float>(start / loopBeats);
    // Also rejects a NaN start; span is then left untouched.
    if (!(x < kLaneRight))
        return false;
    const float w = std::max(3.0f, kLaneSpan * static_cast<float>(length / loopBeats));
    span.x = x;
    // Clipping comes after the 3 unit minimum, so a note close to the right edge can be narrower
    // than that.
    span.width = std::min(kLaneRight - x, w);
    return true;
}

float cursorX(float positionPercent) noexcept
{
    return kLaneLeft + positionPercent * kLaneSpan * 0.01f;
}

KnobGeometry knobGeometry(uint32_t param, float value) noexcept
{
    const ParameterSpec& spec = kParameterTable[param < kParameterCount ? param : 0];
    KnobGeometry g;
    g.t = (value - spec.minimum) / (spec.maximum - spec.minimum);
    g.t1 = std::min(g.t, 1.0f);
    g.u = std::max(g.t1, 0.0f);
    // NaN passes through min and max, so it is caught here before it reaches the angle.
    if (!std::isfinite(g.u))
        g.u = 0.0f;
    g.end = kKnobStartAngle + g.u * kKnobSweep;
    return g;
}

float knobTickAngle(int i) noexcept
{
    return kKnobStartAngle + static_cast<float>(i) * kKnobSweep / 20.0f;
}

} // namespace DISTRHO
