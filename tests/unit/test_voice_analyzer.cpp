#include "dsp/VoiceAnalyzer.hpp"

#include "AllocationGuard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace DISTRHO;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kGateDb = -40.0f;

struct Frame {
    long endSample; // index of the input sample that completed the frame
    AnalysisFrame data;
};

// Every frame must be written whole: the caller's frame holds stale values (here a marker)
// before each call, and a call that completes no frame must leave it alone.
std::vector<Frame> analyse(VoiceAnalyzer& analyzer, const std::vector<float>& input, float gateDb = kGateDb)
{
    const AnalysisFrame stale{-1.0f, 0.5f, -2.0f, -3.0f, -4.0f, true};
    std::vector<Frame> frames;
    for (size_t i = 0; i < input.size(); ++i) {
        AnalysisFrame frame = stale;
        if (analyzer.process(input[i], gateDb, frame)) {
            frames.push_back({static_cast<long>(i), frame});
        } else {
            EXPECT_TRUE(frame.frequency == stale.frequency && frame.level == stale.level && frame.hit == stale.hit)
                << "sample " << i;
        }
    }
    return frames;
}

std::vector<Frame> analyseFresh(double rate, const std::vector<float>& input, float gateDb = kGateDb)
{
    VoiceAnalyzer analyzer;
    analyzer.reset(rate);
    return analyse(analyzer, input, gateDb);
}

std::vector<float> sine(double frequency, double rate, double seconds, double amplitude = 0.3)
{
    std::vector<float> out(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * double(i) / rate));
    return out;
}

std::vector<float> whiteNoise(size_t n, float amplitude, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> out(n);
    for (float& v : out)
        v = uniform(random);
    return out;
}

// Frame index (0-based) of the first frame whose ring holds 768 decimated samples.
constexpr size_t kFirstFullFrame = VoiceAnalyzer::kWindowSize / VoiceAnalyzer::kHopSize - 1;

} // namespace

// Pitch of steady sines: in range they are found from the first full window on; above the
// range the subharmonic in range is reported; below it nothing is (mains hum, rumble).
TEST(VoiceAnalyzer, PitchOfSteadySines)
{
    struct Case {
        double rate;
        double frequency;
        double expected; // 0: no pitch in any frame
        double tolerance;
        double offset = 0.0; // constant added to the sine
        double second = 0.0; // amplitude of a second harmonic, relative to the fundamental
    };
    const Case cases[] = {
        {48000, 220.0, 220.0, 1.0},
        {48000, 220.0, 220.0, 1.0, 0.4}, // the window's mean is removed before the search
        {48000, 110.0, 110.0, 0.5, 0.0, 4.0}, // peak at the half period (0.88) under 0.95 x the best
        {48000, 110.0, 220.0, 1.0, 0.0, 8.0}, // peak at the half period (0.97) close enough to win
        {44100, 220.0, 220.0, 1.0},
        {96000, 220.0, 220.0, 1.0},
        {48000, 82.41, 82.41, 0.5},
        {48000, 56.0, 56.0, 0.3},    // lowest pitches still found (lag 214)
        {48000, 440.0, 440.0, 2.0},
        {48000, 880.0, 880.0, 8.0},
        {48000, 1500.0, 750.0, 0.5}, // period of 8 decimated samples: first peak in range is lag 16
        {48000, 40.0, 0.0, 0.0},     // period of 300 decimated samples, longer than the longest lag
        {44100, 50.0, 0.0, 0.0},
        {48000, 45.0, 0.0, 0.0},     // best value at lag 12
        {48000, 53.0, 0.0, 0.0},     // best value at lag 218, no peak inside the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frequency << " Hz + " << c.offset << " (second " << c.second << ") at "
                                          << c.rate);
        auto input = sine(c.frequency, c.rate, 1.0);
        const auto second = sine(2.0 * c.frequency, c.rate, 1.0, 0.3 * c.second);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] += float(c.offset) + second[i];
        const auto frames = analyseFresh(c.rate, input);
        ASSERT_GT(frames.size(), kFirstFullFrame + 10);
        for (size_t k = 0; k < frames.size(); ++k) {
            const AnalysisFrame& f = frames[k].data;
            if (c.expected == 0.0 || k < kFirstFullFrame) {
                EXPECT_EQ(f.frequency, 0.0f) << "frame " << k;
                EXPECT_EQ(f.clarity, 0.0f) << "frame " << k;
            } else {
                EXPECT_NEAR(f.frequency, c.expected, c.tolerance) << "frame " << k;
                EXPECT_GT(f.clarity, 0.95f) << "frame " << k;
                EXPECT_LE(f.clarity, 1.0001f) << "frame " << k;
            }
            if (c.frequency >= 200.0) { // at least about two periods per 8 ms frame
                const double rms = std::sqrt(0.045 * (1.0 + c.second * c.second) + c.offset * c.offset);
                EXPECT_NEAR(f.level, rms, 0.01 + 0.1 * c.offset) << "frame " << k;
            }
        }
    }
}

// Whatever comes in, a reported pitch lies in the searchable range; inside it the pitch
// found is the one sung (sweep of steady tones, then a continuous glide).
TEST(VoiceAnalyzer, ReportedPitchStaysInRange)
{
    for (double rate : {44100.0, 48000.0}) {
        for (double frequency = 20.0; frequency < 6000.0; frequency *= 1.07) {
            SCOPED_TRACE(::testing::Message() << frequency << " Hz at " << rate);
            const auto frames = analyseFresh(rate, sine(frequency, rate, 0.25));
            for (const Frame& f : frames) {
                if (f.data.frequency == 0.0f)
                    continue;
                EXPECT_GE(f.data.frequency, 55.0f);
                EXPECT_LE(f.data.frequency, 1000.0f);
                if (frequency >= 60.0 && frequency <= 900.0) {
                    EXPECT_NEAR(f.data.frequency / frequency, 1.0, 0.01);
                }
            }
        }
    }

    // Exponential glide 20 Hz -> 4 kHz over 4 s.
    const double rate = 48000.0;
    std::vector<float> glide(static_cast<size_t>(4 * rate));
    double phase = 0.0;
    for (size_t i = 0; i < glide.size(); ++i) {
        phase += 2.0 * kPi * 20.0 * std::pow(200.0, double(i) / double(glide.size())) / rate;
        glide[i] = static_cast<float>(0.3 * std::sin(phase));
    }
    int pitched = 0;
    for (const Frame& f : analyseFresh(rate, glide)) {
        if (f.data.frequency == 0.0f)
            continue;
        ++pitched;
        EXPECT_GE(f.data.frequency, 55.0f);
        EXPECT_LE(f.data.frequency, 1000.0f);
    }
    EXPECT_GT(pitched, 100);
}

TEST(VoiceAnalyzer, SilenceAndSignalsBelowTheGateGiveNoPitchOrHit)
{
    const double rate = 48000.0;
    std::vector<float> clicks(static_cast<size_t>(rate), 0.0f);
    for (size_t i = 0; i < clicks.size(); i += 4800)
        clicks[i] = 0.003f; // one sample: frame power about -76 dB
    const struct {
        const char* name;
        std::vector<float> input;
        float gateDb;
    } cases[] = {
        {"silence, gate at -90 dB", std::vector<float>(static_cast<size_t>(rate), 0.0f), -90.0f},
        {"sine 10 dB under the gate", sine(220.0, rate, 1.0, std::sqrt(2.0) * 0.00316), -40.0f},
        {"noise under the gate", whiteNoise(static_cast<size_t>(rate), 0.005f, 7), -40.0f},
        {"clicks under the gate", clicks, -60.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = analyseFresh(rate, c.input, c.gateDb);
        ASSERT_EQ(frames.size(), 125u);
        for (const Frame& f : frames) {
            EXPECT_EQ(f.data.frequency, 0.0f);
            EXPECT_EQ(f.data.clarity, 0.0f);
            EXPECT_FALSE(f.data.hit);
        }
    }
}

// Noise well above the gate has no clear periodicity, also when it rides on an offset
// (the window's mean is removed before the search).
TEST(VoiceAnalyzer, NoiseIsNoPitch)
{
    for (float offset : {0.0f, 0.5f}) {
        SCOPED_TRACE(offset);
        auto input = whiteNoise(48000, 0.2f, 21);
        for (float& x : input)
            x += offset;
        for (const Frame& f : analyseFresh(48000.0, input)) {
            EXPECT_EQ(f.data.frequency, 0.0f);
            EXPECT_EQ(f.data.clarity, 0.0f);
        }
    }
}

// Short noise bursts well above the gate: at 10 Hz every click is a hit; at 20 Hz a hit
// blocks the next 8 frames, so at most every other click is.
TEST(VoiceAnalyzer, ClickTrainHits)
{
    const double rate = 48000.0;
    const long samplesPerFrame = 384;
    for (double clickRate : {10.0, 20.0}) {
        SCOPED_TRACE(::testing::Message() << clickRate << " Hz clicks");
        std::vector<float> input(static_cast<size_t>(2 * rate), 0.0f);
        std::vector<long> clicks;
        const auto burst = whiteNoise(96, 0.8f, 3); // 2 ms
        for (long start = 1000; start + 96 < long(input.size()); start += long(rate / clickRate)) {
            clicks.push_back(start);
            for (size_t i = 0; i < burst.size(); ++i)
                input[size_t(start) + i] = burst[i] * float(1.0 - double(i) / 96.0);
        }

        // Which click (if any) does every hit belong to: the click must lie in the hit's frame
        // or the one before it.
        std::vector<int> hitPerClick(clicks.size(), 0);
        for (const Frame& f : analyseFresh(rate, input)) {
            if (!f.data.hit)
                continue;
            int owner = -1;
            for (size_t k = 0; k < clicks.size(); ++k)
                if (clicks[k] <= f.endSample && f.endSample - clicks[k] < 2 * samplesPerFrame)
                    owner = int(k);
            ASSERT_GE(owner, 0) << "hit without a click in frame ending at " << f.endSample;
            ++hitPerClick[size_t(owner)];
        }

        int hits = 0;
        for (size_t k = 0; k < clicks.size(); ++k) {
            EXPECT_LE(hitPerClick[k], 1) << "click " << k;
            hits += hitPerClick[k];
            if (clickRate == 10.0) {
                EXPECT_EQ(hitPerClick[k], 1) << "click " << k;
            } else if (k > 0) {
                EXPECT_FALSE(hitPerClick[k] == 1 && hitPerClick[k - 1] == 1) << "clicks " << k - 1 << " and " << k;
            }
        }
        if (clickRate == 20.0) {
            EXPECT_GE(hits, int(clicks.size()) / 2 - 1); // the blocking lasts only 8 frames
        }
    }
}

// Onsets inside a held note (gate at -40 dB). A dip about 4 dB or more under the gate
// re-arms the detector; otherwise a hit needs a jump to 3.5 times the smoothed power, which
// follows rises quickly and falls slowly; a hit blocks the next 8 frames.
TEST(VoiceAnalyzer, OnsetsInsideAHeldNote)
{
    struct Segment {
        int frames;
        double rmsDb;
    };
    const struct {
        const char* name;
        std::vector<Segment> segments;
        std::vector<size_t> hits;
    } cases[] = {
        {"steady", {{40, -20}}, {0}},
        {"dip under the re-arm level", {{20, -20}, {4, -45}, {20, -20}}, {0, 24}},
        {"short dip above the re-arm level", {{20, -20}, {4, -42}, {20, -20}}, {0}},
        {"long dip above the re-arm level", {{20, -20}, {40, -42}, {20, -20}}, {0, 60}},
        {"short dip above the gate", {{20, -20}, {10, -30}, {20, -20}}, {0}},
        {"long dip above the gate", {{20, -20}, {40, -30}, {20, -20}}, {0, 60}},
        {"6 dB step up", {{30, -26}, {20, -20}}, {0, 30}},
        {"step up inside the cooldown", {{5, -38}, {20, -20}}, {0}},
        {"second accent soon after the first", {{10, -38}, {3, -20}, {6, -38}, {20, -20}}, {0, 10}},
    };
    const double rate = 48000.0;
    const size_t frameSamples = 384;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> input;
        for (const Segment& segment : c.segments) {
            const double amplitude = std::sqrt(2.0) * std::pow(10.0, 0.05 * segment.rmsDb);
            for (size_t i = 0; i < size_t(segment.frames) * frameSamples; ++i) {
                const size_t n = input.size();
                input.push_back(float(amplitude * std::sin(2.0 * kPi * 220.0 * double(n) / rate)));
            }
        }
        std::vector<size_t> hits;
        const auto frames = analyseFresh(rate, input);
        ASSERT_EQ(frames.size() * frameSamples, input.size());
        for (size_t k = 0; k < frames.size(); ++k)
            if (frames[k].data.hit)
                hits.push_back(k);
        EXPECT_EQ(hits, c.hits);
    }
}

// Band shares of steady sines against the response of the one-pole splits (250 Hz and 3 kHz,
// H = c / (1 - (1 - c) z^-1)): low share |H_250|^2, high share |1 - H_3000|^2; half power at
// each split frequency.
TEST(VoiceAnalyzer, BandRatiosOfSines)
{
    auto lowPassPower = [](double f, double cutoff, double rate) {
        const double c = 1.0 - std::exp(-2.0 * kPi * cutoff / rate);
        const double w = 2.0 * kPi * f / rate;
        const double re = 1.0 - (1.0 - c) * std::cos(w), im = (1.0 - c) * std::sin(w);
        return c * c / (re * re + im * im);
    };
    auto highPassPower = [](double f, double cutoff, double rate) {
        const double c = 1.0 - std::exp(-2.0 * kPi * cutoff / rate);
        const double w = 2.0 * kPi * f / rate;
        // 1 - H = (1 - c)(1 - z^-1) / (1 - (1 - c) z^-1)
        const double re = 1.0 - (1.0 - c) * std::cos(w), im = (1.0 - c) * std::sin(w);
        return (1.0 - c) * (1.0 - c) * (2.0 - 2.0 * std::cos(w)) / (re * re + im * im);
    };
    for (double rate : {44100.0, 48000.0}) {
        for (double f : {100.0, 250.0, 700.0, 3000.0, 9000.0}) {
            SCOPED_TRACE(::testing::Message() << f << " Hz at " << rate);
            const auto frames = analyseFresh(rate, sine(f, rate, 0.5));
            double low = 0.0, high = 0.0;
            for (size_t k = 5; k < frames.size(); ++k) {
                low += frames[k].data.lowRatio;
                high += frames[k].data.highRatio;
            }
            low /= double(frames.size() - 5);
            high /= double(frames.size() - 5);
            EXPECT_NEAR(low, lowPassPower(f, 250.0, rate), 0.02);
            EXPECT_NEAR(high, highPassPower(f, 3000.0, rate), 0.02);
        }
    }
}

TEST(VoiceAnalyzer, BandRatiosOfHissAndThump)
{
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        // Hiss: white noise through a first difference (a gentle high-pass).
        auto hiss = whiteNoise(static_cast<size_t>(rate / 2), 0.4f, 11);
        for (size_t i = hiss.size() - 1; i > 0; --i)
            hiss[i] -= hiss[i - 1];
        const auto hissFrames = analyseFresh(rate, hiss);
        for (size_t k = 1; k < hissFrames.size(); ++k) {
            EXPECT_GT(hissFrames[k].data.highRatio, 0.45f) << "frame " << k;
            EXPECT_LT(hissFrames[k].data.lowRatio, 0.1f) << "frame " << k;
        }

        // Thump: a 60 Hz sine decaying over 150 ms, then silence.
        std::vector<float> thump(static_cast<size_t>(rate / 2), 0.0f);
        for (size_t i = 0; i < size_t(0.15 * rate); ++i)
            thump[i] = float(0.8 * std::exp(-double(i) / (0.04 * rate)) * std::sin(2.0 * kPi * 60.0 * double(i) / rate));
        const auto thumpFrames = analyseFresh(rate, thump);
        ASSERT_GT(thumpFrames.size(), 10u);
        EXPECT_TRUE(thumpFrames[0].data.hit);
        for (size_t k = 1; k < 10; ++k) {
            EXPECT_GT(thumpFrames[k].data.lowRatio, 0.45f) << "frame " << k;
            EXPECT_LT(thumpFrames[k].data.highRatio, 0.1f) << "frame " << k;
        }
    }
}

// A frame every 96 kept samples; at rates that are not a multiple of 12 kHz the decimator
// keeps samples at irregular spacing, so frames are 352 or 353 input samples apart at
// 44.1 kHz and average exactly 96 * rate / 12000. Below 12 kHz the 96 analysis samples are
// made of fewer input samples (64 at 8 kHz), still at most one frame per input sample.
TEST(VoiceAnalyzer, FrameSpacing)
{
    const struct {
        double rate;
        long shortest;
        long longest;
    } cases[] = {{48000, 384, 384}, {96000, 768, 768}, {44100, 352, 353}, {22050, 176, 177},
                 // Below the analysis rate: 96 analysis samples made of fewer input samples.
                 {11025, 88, 89}, {8000, 64, 64}, {6000, 48, 48}, {4000, 32, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto frames = analyseFresh(c.rate, std::vector<float>(static_cast<size_t>(10 * c.rate), 0.1f));
        const double perFrame = c.rate * 96.0 / 12000.0;
        ASSERT_EQ(frames.size(), size_t(10 * 125));
        EXPECT_NEAR(double(frames[0].endSample + 1), perFrame, 1.0);
        for (size_t k = 1; k < frames.size(); ++k) {
            const long gap = frames[k].endSample - frames[k - 1].endSample;
            EXPECT_GE(gap, c.shortest) << "frame " << k;
            EXPECT_LE(gap, c.longest) << "frame " << k;
        }
        const double mean = double(frames.back().endSample - frames.front().endSample) / double(frames.size() - 1);
        EXPECT_NEAR(mean, perFrame, 0.01);
    }
}

// The eighths of a frame place a change of level inside it: a step from silence to a
// constant level in the middle of an eighth leaves the eighths before it at 0, the one it
// falls in partly filled and the later ones at the new power; at 48 kHz, where every eighth
// holds 48 input samples, their mean is the frame's mean square.
TEST(VoiceAnalyzer, EighthsPlaceALevelStepInsideTheFrame)
{
    for (double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        const double perFrame = rate * 96.0 / 12000.0;
        // Frame 20 covers input samples (20 * perFrame, 21 * perFrame]; the step lands in its
        // fourth eighth (index 3), a quarter of the way into it.
        const size_t frameStart = static_cast<size_t>(std::ceil(20.0 * perFrame));
        const size_t step = frameStart + static_cast<size_t>(3.25 * perFrame / 8.0);
        std::vector<float> input(static_cast<size_t>(30 * perFrame), 0.0f);
        for (size_t i = step; i < input.size(); ++i)
            input[i] = 0.25f;
        const auto frames = analyseFresh(rate, input);
        ASSERT_GT(frames.size(), 21u);
        const AnalysisFrame& f = frames[20].data;
        const float power = 0.25f * 0.25f;
        for (int e = 0; e < 3; ++e)
            EXPECT_EQ(f.eighthPower[e], 0.0f) << "eighth " << e;
        EXPECT_GT(f.eighthPower[3], 0.5f * power);
        EXPECT_LT(f.eighthPower[3], 0.95f * power);
        for (int e = 4; e < AnalysisFrame::kEighths; ++e)
            EXPECT_NEAR(f.eighthPower[e], power, 1e-6f) << "eighth " << e;
        for (int e = 0; e < AnalysisFrame::kEighths; ++e) {
            EXPECT_EQ(frames[19].data.eighthPower[e], 0.0f);
            EXPECT_NEAR(frames[21].data.eighthPower[e], power, 1e-6f);
        }
        if (rate == 48000.0) {
            float mean = 0.0f;
            for (float p : f.eighthPower)
                mean += p / AnalysisFrame::kEighths;
            EXPECT_NEAR(mean, f.level * f.level, 1e-6f);
        }
    }
}

// Reset starts over: no pitch until the window has refilled, frames counted from the reset,
// hit detector re-armed (an analyzer in cooldown would miss the next onset).
TEST(VoiceAnalyzer, ResetStartsOver)
{
    VoiceAnalyzer analyzer;
    analyzer.reset(48000.0);
    auto first = sine(220.0, 48000.0, 0.5);
    first.resize(first.size() + 100, 0.0f); // stop mid-frame, in silence
    analyse(analyzer, first);

    analyzer.reset(44100.0);
    const auto frames = analyse(analyzer, sine(220.0, 44100.0, 0.3));
    ASSERT_GT(frames.size(), kFirstFullFrame + 1);
    EXPECT_NEAR(double(frames[0].endSample + 1), 352.8, 1.0);
    EXPECT_TRUE(frames[0].data.hit);
    for (size_t k = 0; k < kFirstFullFrame; ++k)
        EXPECT_EQ(frames[k].data.frequency, 0.0f) << "frame " << k;
    EXPECT_NEAR(frames[kFirstFullFrame].data.frequency, 220.0f, 1.0f);
}

// Non-finite samples are analysed exactly as zeros.
TEST(VoiceAnalyzer, NonFiniteInputCountsAsZero)
{
    const double rate = 48000.0;
    auto clean = sine(220.0, rate, 0.5);
    auto dirty = clean;
    const float poison[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (size_t i = 5; i < clean.size(); i += 37) {
        clean[i] = 0.0f;
        dirty[i] = poison[i % 3];
    }
    const auto expected = analyseFresh(rate, clean);
    const auto actual = analyseFresh(rate, dirty);
    ASSERT_EQ(expected.size(), actual.size());
    int pitched = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(actual[k].endSample, expected[k].endSample);
        const AnalysisFrame& a = actual[k].data;
        const AnalysisFrame& e = expected[k].data;
        EXPECT_TRUE(a.frequency == e.frequency && a.clarity == e.clarity && a.level == e.level &&
                    a.lowRatio == e.lowRatio && a.highRatio == e.highRatio && a.hit == e.hit)
            << "frame " << k;
        pitched += actual[k].data.frequency > 0.0f;
    }
    EXPECT_GT(pitched, 40);
}

// The pitch search's NSDF agrees, to float rounding, with the term-by-term definition
// 2 * sum(w[i] w[i+lag]) / (sum(w[i]^2) + sum(w[i+lag]^2)) in double.
TEST(VoiceAnalyzer, NsdfMatchesTheDirectSums)
{
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    auto analyzer = std::make_unique<VoiceAnalyzer>();
    for (int trial = 0; trial < 6; ++trial) {
        VoiceAnalyzer::Window w{};
        for (int i = 0; i < VoiceAnalyzer::kWindowSize; ++i) {
            const double t = double(i) / 12000.0;
            switch (trial % 3) {
            case 0: w[i] = normal(random); break;
            case 1: w[i] = float(0.5 * std::sin(2 * kPi * 173.3 * t) + 0.2 * std::sin(2 * kPi * 519.9 * t)); break;
            default: w[i] = float(1e-3 * std::sin(2 * kPi * 61.0 * t)) + 1e-5f * normal(random); break;
            }
        }
        double mean = 0.0;
        for (float v : w)
            mean += v;
        for (float& v : w)
            v -= float(mean / VoiceAnalyzer::kWindowSize);

        const auto& nsdf = analyzer->nsdfOfWindow(w);
        for (int lag = VoiceAnalyzer::kMinLag; lag <= VoiceAnalyzer::kMaxLag; ++lag) {
            double r = 0.0, m = 0.0;
            for (int i = 0; i + lag < VoiceAnalyzer::kWindowSize; ++i) {
                r += double(w[i]) * double(w[i + lag]);
                m += double(w[i]) * double(w[i]) + double(w[i + lag]) * double(w[i + lag]);
            }
            const float direct = float(2.0 * r / std::fmax(m, 1e-20));
            EXPECT_NEAR(nsdf[lag], direct, 2e-7f) << "trial " << trial << " lag " << lag;
        }
    }
}

TEST(VoiceAnalyzer, ProcessAllocatesNothing)
{
    {
        tindra_test::ScopedAllocationCheck selfTest;
        auto probe = std::make_unique<int>(1);
        ASSERT_GT(selfTest.counts().allocations, 0u) << "the allocation check must see an allocation";
    }
    const double rate = 48000.0;
    auto input = sine(220.0, rate, 2.0);
    const auto burst = whiteNoise(2000, 0.9f, 1);
    std::copy(burst.begin(), burst.end(), input.begin() + 60000);
    input[70000] = std::numeric_limits<float>::quiet_NaN();

    auto analyzer = std::make_unique<VoiceAnalyzer>();
    AnalysisFrame frame;
    int frames = 0, pitched = 0;
    tindra_test::ScopedAllocationCheck check;
    analyzer->reset(rate);
    for (float x : input) {
        if (analyzer->process(x, kGateDb, frame)) {
            ++frames;
            pitched += frame.frequency > 0.0f;
        }
    }
    const auto counts = check.counts();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);
    EXPECT_EQ(frames, 250);
    EXPECT_GT(pitched, 200);
}

// After loud input, digital silence brings the input filters to exactly 0 instead of
// leaving them to decay through subnormal numbers.
TEST(VoiceAnalyzer, FiltersComeToRestInDigitalSilence)
{
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        VoiceAnalyzer analyzer;
        analyzer.reset(rate);
        AnalysisFrame frame;
        for (int i = 0; i < static_cast<int>(rate); ++i)
            analyzer.process(0.9f * static_cast<float>(std::sin(2.0 * M_PI * 180.0 * i / rate)), -42.0f, frame);
        EXPECT_FALSE(analyzer.filtersAtRest());
        for (int i = 0; i < static_cast<int>(rate); ++i)
            analyzer.process(0.0f, -42.0f, frame);
        EXPECT_TRUE(analyzer.filtersAtRest()) << "one second of zeros";
    }
}
