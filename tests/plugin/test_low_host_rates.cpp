// Sung takes at every host rate, low ones included (8 and 11.025 kHz, where the analysis
// makes more samples than it is given), through DPF's PluginExporter: the stored pattern
// holds one whole note of the sung pitch for every sung note, with `precise` off (the live
// analysis) and on (the transcription of the whole take).
#include "PluginHarness.hpp"
#include "SungAtRate.hpp"

#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kTempo = 120.0;        // 0.5 s a beat; one bar is the 2 s loop
constexpr double kLoopSeconds = 2.0;
constexpr uint32_t kBlock = 256;

double secondsOfBeats(double beats) { return beats * 60.0 / kTempo; }

// One plug-in at `rate`, its worker stepped by hand, set for melody takes of one bar.
class Session {
public:
    explicit Session(double rate) : h(rate, kBlock), rate_(rate)
    {
        h.engine().worker().stop();
        set(kParamTempo, static_cast<float>(kTempo));
        set(kParamBars, 1.0f);
        set(kParamQuantize, 0.0f);
        set(kParamScale, 0.0f);
        set(kParamMonitor, 0.0f);
        set(kParamPart, 0.0f);
    }
    void set(uint32_t i, float v) { h.plugin().setParameterValue(i, v); }
    bool preciseOn()
    {
        set(kParamPrecise, 1.0f);
        h.engine().worker().pollOnce();
        return h.engine().takeRecordings().ready();
    }
    // One take of `audio` (the loop end stops it), then the worker commits it.
    void record(const std::vector<float>& audio)
    {
        set(kParamRecord, 1.0f);
        const size_t end = static_cast<size_t>(kLoopSeconds * rate_) + 4 * kBlock;
        std::vector<float> block(kBlock);
        for (size_t pos = 0; pos < end; pos += kBlock) {
            const size_t n = std::min<size_t>(kBlock, end - pos);
            for (size_t i = 0; i < n; ++i)
                block[i] = pos + i < audio.size() ? audio[pos + i] : 0.0f;
            h.runBlock(block.data(), block.data(), static_cast<uint32_t>(n));
        }
        h.engine().worker().pollOnce();
    }
    // The melody notes of the stored pattern, by start.
    std::vector<PatternNote> melody()
    {
        const std::string text = h.plugin().getStateValue("pattern").buffer();
        std::vector<PatternNote> out;
        for (const PatternNote& n : parseNotesText(text.substr(text.find('\n') + 1)).notes)
            if (n.channel == 0)
                out.push_back(n);
        std::stable_sort(out.begin(), out.end(), [](const PatternNote& a, const PatternNote& b) { return a.start < b.start; });
        return out;
    }

    PluginHarness h;

private:
    double rate_;
};

std::string describe(const std::vector<PatternNote>& notes)
{
    std::string s;
    for (const PatternNote& n : notes)
        s += " " + std::to_string(n.pitch) + " @" + std::to_string(secondsOfBeats(n.start)) + "+"
             + std::to_string(secondsOfBeats(n.length));
    return s.empty() ? " (none)" : s;
}

} // namespace

// Each phrase at each host rate, live and precise: as many notes as were sung, each of the
// sung pitch, starting where it was sung and lasting about as long (a note chopped into
// pieces, or read a few semitones off, fails).
TEST(LowHostRates, EverySungNoteIsOneWholeNoteOfItsPitch)
{
    const double rates[] = {8000.0, 11025.0, 16000.0, 22050.0, 44100.0};
    struct Phrase {
        const char* what;
        std::vector<SungNote> notes;
    };
    const Phrase phrases[] = {
        {"A3 and C4", {{0.20, 0.70, 57, false}, {1.00, 1.50, 60, false}}},
        {"E2 and A4", {{0.20, 0.80, 40, false}, {1.10, 1.60, 69, false}}},
    };
    // Live: the note sounds once its pitch has held for a few frames and the start is
    // estimated back from the frames; the end follows the voice. Precise: both from the
    // whole take, to a few milliseconds.
    const struct {
        bool precise;
        double startTolerance, endTolerance; // seconds
    } paths[] = {{false, 0.03, 0.06}, {true, 0.015, 0.04}};

    for (const double rate : rates) {
        for (const auto& path : paths) {
            Session s(rate);
            if (path.precise) {
                ASSERT_TRUE(s.preciseOn());
            }
            for (const Phrase& phrase : phrases) {
                SCOPED_TRACE(::testing::Message() << phrase.what << " at " << rate << " Hz, "
                                                  << (path.precise ? "precise" : "live"));
                s.h.plugin().setState("clear", "1");
                s.h.runSilence(kBlock);
                s.h.engine().worker().pollOnce();
                s.record(sungAt(rate, phrase.notes, 0.1f, kLoopSeconds));
                if (path.precise) {
                    EXPECT_EQ(s.h.status(), kStatusSavedPrecise);
                }
                const std::vector<PatternNote> notes = s.melody();
                ASSERT_EQ(notes.size(), phrase.notes.size()) << "stored:" << describe(notes);
                for (size_t i = 0; i < notes.size(); ++i) {
                    SCOPED_TRACE(::testing::Message() << "note " << i << ", stored:" << describe(notes));
                    const SungNote& sung = phrase.notes[i];
                    EXPECT_EQ(notes[i].pitch, sung.pitch);
                    EXPECT_NEAR(secondsOfBeats(notes[i].start), sung.start, path.startTolerance);
                    EXPECT_NEAR(secondsOfBeats(notes[i].start + notes[i].length), sung.end, path.endTolerance);
                }
            }
            EXPECT_EQ(s.h.audioThreadAllocations(), 0u);
        }
    }
}
