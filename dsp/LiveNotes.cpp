/*
 * Turns frequencies, levels and band ratios into notes and velocities, keeping no state between
 * calls. The scale functions share one pitch-class test: snapToScale searches with it, and
 * scaleTriad calls snapToScale to ask whether a note already belongs. Frequencies become
 * fractional pitches before rounding.
 */
#include "dsp/LiveNotes.hpp"

#include <cmath>

namespace DISTRHO {

namespace {
constexpr bool kMajor[12] = {true, false, true, false, true, true, false, true, false, true, false, true};
constexpr bool kMinor[12] = {true, false, true, true, false, true, false, true, true, false, true, false};

// C++ remainders keep the dividend's sign: -1 gives -1, then 11 after adding 12, a valid table
// index.
inline int mod12(int v) noexcept { return ((v % 12) + 12) % 12; }

inline bool inScale(int note, int key, int scale) noexcept
{
    const int pc = mod12(note - key);
    return scale == 1 ? kMajor[pc] : kMinor[pc];
}
} // namespace

int snapToScale(int note, int key, int scale) noexcept
{
    if (scale == 0)
        return note;
    int best = note;
    int bestDistance = 100;
    for (int d = -6; d <= 6; ++d) {
        const int candidate = note + d;
        const int distance = d < 0 ? -d : d;
        // The strict comparison keeps the first, lower note of a tie: 61 in C major gives 60.
        if (inScale(candidate, key, scale) && distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

void scaleTriad(int root, int key, int scale, int out[3]) noexcept
{
    out[0] = root;
    out[1] = root + 4;
    out[2] = root + 7;
    if (scale == 0)
        return;
    int found = 0;
    // A root outside the scale moves up to the next scale note. From 60 in C major, the picks are
    // 60, 64 and 67.
    for (int c = root; c <= root + 23; ++c) {
        if (snapToScale(c, key, scale) != c)
            continue;
        ++found;
        if (found == 1)
            out[0] = c;
        else if (found == 3)
            out[1] = c;
        else if (found == 5) {
            out[2] = c;
            break;
        }
    }
}

int drumNoteForHit(int drumChoice, float highRatio, float lowRatio) noexcept
{
    int type = drumChoice;
    // The high band is tested first, so it wins when both ratios exceed 0.45.
    if (type == 0)
        type = highRatio > 0.45f ? 3 : (lowRatio > 0.45f ? 1 : 2);
    type = type < 1 ? 1 : (type > 9 ? 9 : type);
    return kDrumNotes[type];
}

int drumHitVelocity(float sensitivity, float level) noexcept
{
    const float raw = (sensitivity * 10.0f + 500.0f) * level;
    // Capping before the cast keeps a huge level within int range; sensitivity 50 and level 0.0625
    // give 62.
    int v = raw >= 1000.0f ? 1000 : static_cast<int>(raw);
    if (v < 36)
        v = 35;
    if (v >= 120)
        v = 120;
    return v;
}

int liveNoteVelocity(float level) noexcept
{
    const float raw = level * 700.0f;
    int v = raw >= 1000.0f ? 1000 : static_cast<int>(raw);
    if (v < 41)
        v = 40;
    if (v >= 120)
        v = 120;
    return v;
}

double midiPitchOf(float frequency) noexcept
{
    return 12.0 * std::log2(static_cast<double>(frequency) / 440.0) + 69.0;
}

int nearestMidiNote(float frequency) noexcept
{
    return static_cast<int>(std::round(midiPitchOf(frequency)));
}

int noteInRegister(int note, int part) noexcept
{
    if (part == 1)
        return 48 + mod12(note);
    if (part == 2)
        return 24 + mod12(note);
    return note;
}

} // namespace DISTRHO
