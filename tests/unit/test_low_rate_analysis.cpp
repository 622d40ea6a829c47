// Analysis below the 12 kHz analysis rate (hosts at 8 and 11.025 kHz): the live analyzer
// makes exactly 12000 analysis samples a second out of fewer input samples, so pitches,
// frames and eighths keep their meaning; the take transcriber reads notes at these rates
// and says which recordings it cannot take.
#include "dsp/TakeTranscriber.hpp"
#include "dsp/VoiceAnalyzer.hpp"

#include "SungAtRate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr float kGateDb = -40.0f;
// Frame index (0-based) of the first frame whose ring holds 768 analysis samples.
constexpr size_t kFirstFullFrame = VoiceAnalyzer::kWindowSize / VoiceAnalyzer::kHopSize - 1;

struct Frame {
    long endSample; // index of the input sample that completed the frame
    AnalysisFrame data;
};

std::vector<Frame> analyse(double rate, const std::vector<float>& input)
{
    VoiceAnalyzer analyzer;
    analyzer.reset(rate);
    std::vector<Frame> frames;
    for (size_t i = 0; i < input.size(); ++i) {
        AnalysisFrame frame;
        if (analyzer.process(input[i], kGateDb, frame))
            frames.push_back({static_cast<long>(i), frame});
    }
    return frames;
}

std::vector<float> steadySine(double frequency, double rate, double seconds)
{
    return sine(frequency, 0.3f, rate, static_cast<size_t>(seconds * rate));
}

} // namespace

// Steady sines over the searchable range at rates under 12 kHz: the pitch found is the
// sine's (within 5 cents) from the first full window on, and none before it.
TEST(LowRateAnalysis, PitchOfSteadySines)
{
    for (const double rate : {6000.0, 8000.0, 11025.0}) {
        for (const double frequency : {56.0, 82.41, 110.0, 220.0, 261.63, 440.0, 880.0}) {
            SCOPED_TRACE(::testing::Message() << frequency << " Hz at " << rate);
            const auto frames = analyse(rate, steadySine(frequency, rate, 1.0));
            ASSERT_EQ(frames.size(), 125u);
            for (size_t k = 0; k < frames.size(); ++k) {
                const AnalysisFrame& f = frames[k].data;
                if (k < kFirstFullFrame) {
                    EXPECT_EQ(f.frequency, 0.0f) << "frame " << k;
                    continue;
                }
                EXPECT_NEAR(1200.0 * std::log2(f.frequency / frequency), 0.0, 5.0) << "frame " << k;
                EXPECT_GT(f.clarity, 0.95f) << "frame " << k;
            }
        }
    }
}

// The level and the eighths count input samples at low rates too: a step from silence to a
// constant level a quarter into the fourth eighth of frame 20 leaves the first three
// eighths at 0, the fourth partly filled and the rest at the new power; at 8 kHz every
// eighth holds 8 input samples, so their mean is the frame's mean square.
TEST(LowRateAnalysis, LevelAndEighthsFollowTheInput)
{
    for (const double rate : {8000.0, 11025.0}) {
        SCOPED_TRACE(rate);
        const double perFrame = rate * 0.008;
        const size_t frameStart = static_cast<size_t>(std::ceil(20.0 * perFrame));
        const size_t step = frameStart + static_cast<size_t>(3.25 * perFrame / 8.0);
        std::vector<float> input(static_cast<size_t>(30 * perFrame), 0.0f);
        for (size_t i = step; i < input.size(); ++i)
            input[i] = 0.25f;
        const auto frames = analyse(rate, input);
        ASSERT_GT(frames.size(), 21u);
        const AnalysisFrame& f = frames[20].data;
        const float power = 0.25f * 0.25f;
        for (int e = 0; e < 3; ++e)
            EXPECT_EQ(f.eighthPower[e], 0.0f) << "eighth " << e;
        EXPECT_GT(f.eighthPower[3], 0.5f * power);
        EXPECT_LT(f.eighthPower[3], 0.95f * power);
        for (int e = 4; e < AnalysisFrame::kEighths; ++e)
            EXPECT_NEAR(f.eighthPower[e], power, 1e-6f) << "eighth " << e;
        EXPECT_NEAR(frames[21].data.level, 0.25f, 2e-3f);
        EXPECT_EQ(frames[19].data.level, 0.0f);
        if (rate == 8000.0) {
            float mean = 0.0f;
            for (float p : f.eighthPower)
                mean += p / AnalysisFrame::kEighths;
            EXPECT_NEAR(mean, f.level * f.level, 1e-6f);
        }
    }
}

// Which recordings the transcription takes, and the line a refused take shows.
TEST(LowRateAnalysis, TranscriptionRates)
{
    const struct {
        double rate;
        bool drums;
        const char* refused; // null: transcribed
    } cases[] = {
        {7999.0, false, kStatusPreciseRateOutOfRange}, {8000.0, false, nullptr},
        {11025.0, false, nullptr},                     {48000.0, false, nullptr},
        {50001.0, false, kStatusPreciseRateOutOfRange}, {std::nan(""), false, kStatusPreciseRateOutOfRange},
        {7999.0, true, kStatusPreciseRateOutOfRange},  {8000.0, true, kStatusPreciseDrumsNeedRate},
        {11025.0, true, kStatusPreciseDrumsNeedRate},  {15999.0, true, kStatusPreciseDrumsNeedRate},
        {16000.0, true, nullptr},                      {48000.0, true, nullptr},
    };
    const std::vector<float> audio(20000, 0.0f);
    TakeTranscriber transcriber;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << (c.drums ? " drums" : " notes"));
        const char* status = preciseRateStatus(c.rate, c.drums);
        EXPECT_EQ(status == nullptr ? std::string("(transcribed)") : std::string(status),
                  c.refused == nullptr ? std::string("(transcribed)") : std::string(c.refused));
        TranscriptionSettings settings;
        settings.sampleRate = c.rate;
        settings.drums = c.drums;
        try {
            const Transcription t = transcriber.transcribe(audio.data(), audio.size(), settings);
            EXPECT_EQ(c.refused, nullptr) << "transcribed";
            EXPECT_TRUE(t.notes.empty() && t.hits.empty());
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refused, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), std::string(c.refused));
        }
    }
}

// A legato phrase, notes from silence and a low bass note, recorded at 8 and 11.025 kHz:
// every note once, at its pitch, within 12 ms of its start and 30 ms of its end.
TEST(LowRateAnalysis, TranscribedNotesAtLowRates)
{
    const std::vector<SungNote> sung = {
        {0.30, 0.75, 45, false}, {0.75, 1.20, 48, true}, {1.20, 1.55, 47, true},
        {1.90, 2.30, 64, false}, {2.60, 3.05, 74, false}, {3.05, 3.50, 79, true},
        {3.90, 4.40, 38, false},
    };
    for (const double rate : {8000.0, 11025.0}) {
        SCOPED_TRACE(rate);
        const std::vector<float> audio = sungAt(rate, sung, 0.1f, 5.0);
        TakeTranscriber transcriber;
        TranscriptionSettings settings;
        settings.sampleRate = rate;
        const Transcription t = transcriber.transcribe(audio.data(), audio.size(), settings);
        ASSERT_EQ(t.notes.size(), sung.size());
        for (size_t i = 0; i < sung.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(std::lround(t.notes[i].pitch), sung[i].pitch);
            EXPECT_NEAR(t.notes[i].start, sung[i].start, 0.012);
            EXPECT_NEAR(t.notes[i].end, sung[i].end, 0.03);
        }
    }
}
