// Pieces shared by the test programs of our VST3 and CLAP hosts: the signal a rig feeds
// the plug-in, a take recorded the way a musician records one, and the check that a tone
// is what the plug-in plays. Test thread only; allocates.
#pragma once

#include "HostChecks.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tindra_host {

constexpr double kG3 = 195.997718; // MIDI 55: in the default key and scale (C minor)

// The buffers of one stereo block: the inputs carry a sine of toneHz at 0.3 (silence
// while toneHz is 0) that continues from block to block; the outputs are filled with 7.0,
// which the plug-in must overwrite.
class ToneBlock {
public:
    explicit ToneBlock(size_t capacity)
    {
        for (auto& v : buffers)
            v.assign(capacity, 0.0f);
    }

    // The next `frames` samples of the tone into the inputs; the outputs reset to 7.0.
    void fill(size_t frames, double rate)
    {
        constexpr double kPi = 3.14159265358979323846;
        for (size_t i = 0; i < frames; ++i) {
            const double phase = 2.0 * kPi * toneHz * static_cast<double>(toneFrame) / rate;
            const float s = toneHz > 0.0 ? static_cast<float>(0.3 * std::sin(phase)) : 0.0f;
            buffers[0][i] = s;
            buffers[1][i] = s;
            buffers[2][i] = 7.0f;
            buffers[3][i] = 7.0f;
            ++toneFrame;
        }
    }

    const float* inLeft() const { return buffers[0].data(); }
    const float* outLeft() const { return buffers[2].data(); }
    std::array<const float*, 2> ins() const { return {buffers[0].data(), buffers[1].data()}; }
    std::array<float*, 2> outs() { return {buffers[2].data(), buffers[3].data()}; }

    double toneHz = 0.0;
    int64_t toneFrame = 0;

private:
    std::array<std::vector<float>, 4> buffers;
};

struct TakeResult {
    bool recordingReportedOn = false;
    int64_t recordingOffAfter = -1; // frames from the take start to the end of the block reporting recording 0
    int64_t recordOffAfter = -1;    // ... to the end of the block reporting record 0
    double maxPosition = -1.0;
};

// Sets a one-bar loop at 120 BPM (2 s), sings G3 and switches record on; then processes
// until the plug-in has reported both `recording` and `record` back to 0, at most 3 s of
// audio. processBlock(framesIntoTake) processes one block and returns whether the host
// can read its reports (false for a block processed without an output list).
// Rig: set(index, plain), block(), reported(index, plain&), frames, rate, toneHz.
template <class Rig, class ProcessBlock>
TakeResult recordTake(Rig& rig, ProcessBlock processBlock)
{
    TakeResult r;
    rig.set(DISTRHO::kParamBars, 1);
    rig.set(DISTRHO::kParamTempo, 120);
    rig.block();
    rig.toneHz = kG3;
    for (int i = 0; i < 8; ++i)
        rig.block();

    rig.set(DISTRHO::kParamRecord, 1);
    const int64_t start = rig.frames;
    rig.block();
    double v = 0.0;
    r.recordingReportedOn = rig.reported(DISTRHO::kParamRecording, v) && v > 0.5;

    while (rig.frames - start < static_cast<int64_t>(3.0 * rig.rate)) {
        if (!processBlock(rig.frames - start))
            continue;
        if (rig.reported(DISTRHO::kParamPosition, v))
            r.maxPosition = std::max(r.maxPosition, v);
        if (r.recordingOffAfter < 0 && rig.reported(DISTRHO::kParamRecording, v) && v < 0.5)
            r.recordingOffAfter = rig.frames - start;
        if (r.recordOffAfter < 0 && rig.reported(DISTRHO::kParamRecord, v) && v < 0.5)
            r.recordOffAfter = rig.frames - start;
        if (r.recordingOffAfter >= 0 && r.recordOffAfter >= 0)
            break;
    }
    return r;
}

template <class Rig>
TakeResult recordTake(Rig& rig)
{
    return recordTake(rig, [&rig](int64_t) {
        rig.block();
        return true;
    });
}

// Whether heard[from, to) plays `freq`: clearly present, and four times stronger than
// a semitone above it.
inline ::testing::AssertionResult toneHeard(const std::vector<float>& heard, size_t from, size_t to, double freq,
                                            double rate)
{
    const double atNote = goertzelAmplitude(heard, from, to, freq, rate);
    const double beside = goertzelAmplitude(heard, from, to, freq * 1.06, rate);
    if (atNote > 0.005 && atNote > 4.0 * beside)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "amplitude at " << freq << " Hz " << atNote << ", a semitone above "
                                         << beside;
}

} // namespace tindra_host
