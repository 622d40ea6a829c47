// The loop clock seen through DPF's PluginExporter.
//
// OwnClock: with "Seguir host" off the plug-in must do exactly what the build before host
// sync did. A fixed session (a stored pattern played, a take armed during playback, the
// take committed, playback again, blocks of many sizes) is traced block by block (the
// position, recording, record and play values, the output level) and compared with
// tests/golden/own_clock_trace.txt, written by the build at caa5d9c, before host sync
// existed. Set TINDRA_WRITE_GOLDEN=1 to write the file from the current build instead.
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;

const char* const kTracePattern = "4.000000\n100 4 4 6\n"
                                  "0 0.2 36 110 9 0 0\n"
                                  "1 0.2 38 100 9 1 0\n"
                                  "2 0.2 36 110 9 2 0\n"
                                  "3 0.2 38 100 9 3 0\n"
                                  "0.5 1.5 67 96 0 4 0\n"
                                  "2 2 48 90 2 5 0\n";

// One line per block: block number, frames, the position, recording, record and play values
// after it, the left output's root mean square. Then the pattern text at the end.
struct Trace {
    std::vector<std::string> blocks;
    std::string pattern;
};

// Called before each block with the block's number and its frame count: lets a test
// add what a host would hand the plug-in there (a transport) without changing the session.
using BeforeBlock = std::function<void(PluginHarness&, int block, uint32_t frames)>;

// The fixed session. The worker is stepped by hand at fixed blocks, so the pattern is
// published at the same sample in every run.
Trace ownClockSession(const BeforeBlock& beforeBlock)
{
    PluginHarness h(kRate, 1024);
    h.engine().worker().stop();
    auto& p = h.plugin();
    p.setParameterValue(kParamBars, 1.0f);
    p.setParameterValue(kParamTempo, 100.0f);
    p.setParameterValue(kParamScale, 0.0f);
    p.setState("pattern", kTracePattern);
    h.engine().worker().pollOnce();

    // Block sizes that cross the loop end at many offsets, and a cycle without frames.
    const uint32_t sizes[] = {256, 1, 333, 0, 1024, 17, 512, 480};
    const std::vector<float> tone = sine(midiToHz(57.0), 0.4f, kRate, 1024 * 200);
    size_t toneAt = 0;
    Trace trace;
    for (int b = 0; b < 1400; ++b) {
        const uint32_t frames = sizes[b % 8];
        if (b == 10)
            p.setParameterValue(kParamPlay, 1.0f);
        if (b == 300) // a take armed while the pattern plays: play goes off, the loop restarts
            p.setParameterValue(kParamRecord, 1.0f);
        if (b == 800) // the take has ended by now: commit it
            h.engine().worker().pollOnce();
        if (b == 900)
            p.setParameterValue(kParamPlay, 1.0f);
        if (b == 1200)
            p.setParameterValue(kParamPlay, 0.0f);
        if (b == 1250)
            p.setParameterValue(kParamPlay, 1.0f);
        if (beforeBlock)
            beforeBlock(h, b, frames);
        const bool singing = b >= 320 && b < 700;
        std::vector<float> input(frames, 0.0f);
        if (singing)
            for (uint32_t i = 0; i < frames; ++i)
                input[i] = tone[(toneAt++) % tone.size()];
        h.runBlock(input.data(), input.data(), frames);
        double sum = 0.0;
        for (uint32_t i = 0; i < frames; ++i)
            sum += static_cast<double>(h.output(0)[i]) * h.output(0)[i];
        char line[160];
        std::snprintf(line, sizeof(line), "%d %u %.9g %.9g %.9g %.9g %.9g", b, frames, p.getParameterValue(kParamPosition),
                      p.getParameterValue(kParamRecording), p.getParameterValue(kParamRecord),
                      p.getParameterValue(kParamPlay), frames > 0 ? std::sqrt(sum / frames) : 0.0);
        trace.blocks.push_back(line);
    }
    h.engine().worker().pollOnce();
    trace.pattern = h.instance().getStateString("pattern");
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
    return trace;
}

std::string goldenPath()
{
    return std::string(TINDRA_SOURCE_DIR) + "/tests/golden/own_clock_trace.txt";
}

std::string textOf(const Trace& t)
{
    std::string out;
    for (const std::string& line : t.blocks)
        out += line + "\n";
    out += "pattern\n" + t.pattern;
    return out;
}

// Compares a trace with the golden text: the block lines' first six fields exactly, the
// output level within a relative 1e-5 (a machine whose voice kernel differs may round
// otherwise), the pattern text exactly.
void expectMatchesGolden(const Trace& trace, const std::string& what)
{
    std::ifstream in(goldenPath());
    ASSERT_TRUE(in) << goldenPath();
    std::stringstream all;
    all << in.rdbuf();
    const std::string golden = all.str();
    const size_t split = golden.find("pattern\n");
    ASSERT_NE(split, std::string::npos);
    std::istringstream lines(golden.substr(0, split));
    std::string line;
    size_t index = 0;
    int mismatches = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(index, trace.blocks.size()) << what;
        std::istringstream want(line), got(trace.blocks[index]);
        std::string w[7], g[7];
        for (int k = 0; k < 7; ++k) {
            want >> w[k];
            got >> g[k];
        }
        bool same = true;
        for (int k = 0; k < 6; ++k)
            same = same && w[k] == g[k];
        const double lw = std::atof(w[6].c_str()), lg = std::atof(g[6].c_str());
        same = same && std::fabs(lw - lg) <= 1e-5 * std::max(std::fabs(lw), 1e-9);
        if (!same && ++mismatches <= 5)
            ADD_FAILURE() << what << ": block " << index << "\n  expected " << line << "\n  got      "
                          << trace.blocks[index];
        ++index;
    }
    EXPECT_EQ(index, trace.blocks.size()) << what;
    EXPECT_EQ(mismatches, 0) << what;
    EXPECT_EQ(trace.pattern, golden.substr(split + 8)) << what;
}

} // namespace

TEST(OwnClock, MatchesTheTraceOfTheBuildBeforeHostSync)
{
    const Trace trace = ownClockSession(nullptr);
    ASSERT_NE(trace.pattern.find("\n100 4 4 "), std::string::npos) << "the take committed at tempo 100";
    if (std::getenv("TINDRA_WRITE_GOLDEN") != nullptr) {
        std::ofstream(goldenPath(), std::ios::binary) << textOf(trace);
        GTEST_SKIP() << "wrote " << goldenPath();
    }
    expectMatchesGolden(trace, "no transport");
}
