// The "info" text the editor reads from the real plug-in, through DPF's PluginExporter:
// its second line carries the length of the loop that plays (the take's during a take,
// else the pattern's, else the `bars` parameter's) and the `record` parameter.
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr uint32_t kBeat = 30000; // samples per beat at 96 BPM and 48 kHz

class EditorInfo : public ::testing::Test {
protected:
    PluginHarness h{48000.0, 512};
    void SetUp() override { h.engine().worker().stop(); } // stepped by hand
    void set(uint32_t i, float v) { h.plugin().setParameterValue(i, v); }
    std::string info() { return h.instance().getStateString("info"); }
    // The line after the status: loop length in beats and the `record` parameter.
    std::string loopLine()
    {
        const std::string text = info();
        const size_t lf = text.find('\n');
        return lf == std::string::npos ? std::string("(no second line)") : text.substr(lf + 1);
    }
    void runBeats(double beats)
    {
        for (uint32_t done = 0, total = static_cast<uint32_t>(beats * kBeat); done < total; done += 512)
            h.runSilence(std::min<uint32_t>(512, total - done));
    }
    // One silent take on the current `bars`; checks the length reported while it runs.
    void take(const char* whileRunning)
    {
        set(kParamRecord, 1.0f);
        runBeats(0.5);
        EXPECT_EQ(loopLine(), whileRunning) << "during the take";
        runBeats(8.0 * 4.0);
        ASSERT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f) << "the take ended";
        h.engine().worker().pollOnce();
    }
};

} // namespace

TEST_F(EditorInfo, ReportsTheLoopThatPlays)
{
    // No pattern yet: the parameter is the loop.
    set(kParamBars, 2.0f);
    EXPECT_EQ(loopLine(), "8 0");

    set(kParamBars, 1.0f);
    take("4 1");
    EXPECT_EQ(loopLine(), "4 0");
    // COMPASES changed without a new take: the 4-beat pattern still plays.
    set(kParamBars, 2.0f);
    EXPECT_EQ(loopLine(), "4 0");
    // A take plays its own loop, and its layer brings that length along.
    take("8 1");
    EXPECT_EQ(loopLine(), "8 0");
    // Undo across the change of length: the 4-beat pattern plays again.
    h.plugin().setState("undo", "1");
    h.engine().worker().pollOnce();
    EXPECT_EQ(loopLine(), "4 0");
    EXPECT_EQ(h.plugin().getParameterValue(kParamBars), 2.0f) << "the parameter is the next take's length";

    // The first line reads as before: five numbers, then the status up to the line feed.
    const std::string text = info();
    int recording = -1;
    float numbers[4];
    int consumed = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %f %f %f %f %n", &recording, &numbers[0], &numbers[1], &numbers[2],
                          &numbers[3], &consumed),
              5);
    EXPECT_EQ(text.substr(static_cast<size_t>(consumed)), "Ultimo cambio deshecho.\n4 0");
    EXPECT_EQ(h.status(), "Ultimo cambio deshecho.");
}

TEST_F(EditorInfo, RecordArmedUnderBypassIsReported)
{
    set(kParamBars, 1.0f);
    set(kParamBypass, 1.0f);
    set(kParamRecord, 1.0f);
    runBeats(1.0);
    const std::string text = info();
    EXPECT_EQ(text.substr(0, 2), "0 ") << "no take runs under bypass";
    EXPECT_EQ(loopLine(), "4 1") << "but record is armed";
    set(kParamRecord, 0.0f);
    EXPECT_EQ(loopLine(), "4 0");
}
