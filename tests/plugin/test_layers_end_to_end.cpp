// Takes sung into the real plug-in become layers; undo, clear and the saved pattern,
// end to end through DPF's PluginExporter.
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;
// Holds only while the plug-in runs at 96 BPM: 60 / 96 s times 48000 gives 30000. Nothing in these
// tests sets the tempo, so they rely on that default.
constexpr size_t kBeat = 30000; // samples per beat at 96 BPM and 48 kHz

// The default 4.5 beats make 135000 samples, half a beat more than the 4-beat loop, so a take
// reaches its loop end before the audio runs out. `toBeat` must not pass `totalBeats`, or the copy
// would write beyond the buffer. For beats 1 to 3, the tone fills samples 30000 to 89999.
std::vector<float> toneBeats(double hz, double fromBeat, double toBeat, double totalBeats = 4.5)
{
    std::vector<float> out(static_cast<size_t>(totalBeats * kBeat), 0.0f);
    const auto tone = sine(hz, 0.4f, kRate, static_cast<size_t>((toBeat - fromBeat) * kBeat));
    std::copy(tone.begin(), tone.end(), out.begin() + static_cast<long>(fromBeat * kBeat));
    return out;
}

// Each burst is copied over the silence, not mixed in, so bursts closer than 2400 samples (50 ms)
// would cut each other off. The last one must start early enough to fit in the 4.5 beats.
std::vector<float> burstsAt(Burst kind, std::initializer_list<double> beats)
{
    std::vector<float> out(static_cast<size_t>(4.5 * kBeat), 0.0f);
    for (double b : beats) {
        const auto one = burst(kind, 0.5f, kRate, 2400);
        std::copy(one.begin(), one.end(), out.begin() + static_cast<long>(b * kBeat));
    }
    return out;
}

// Notes of a stored "pattern" text grouped by channel, as comparable lines.
std::map<int, std::vector<std::string>> byChannel(const std::string& patternText)
{
    // The first line of the text is the loop length, not a note, so parsing starts after the
    // newline. Without a newline, npos + 1 wraps to 0 and the whole text is parsed.
    const Pattern p = parseNotesText(patternText.substr(patternText.find('\n') + 1));
    std::map<int, std::vector<std::string>> out;
    for (const PatternNote& n : p.notes)
        out[n.channel].push_back(std::to_string(n.start) + " " + std::to_string(n.length) + " " +
                                 std::to_string(n.pitch) + " " + std::to_string(n.velocity));
    return out;
}

// A set drops repeats, so this checks which pitches occur; counting hits needs byChannel.
std::set<int> pitchesOn(const std::string& patternText, int channel)
{
    std::set<int> out;
    const Pattern p = parseNotesText(patternText.substr(patternText.find('\n') + 1));
    for (const PatternNote& n : p.notes)
        if (n.channel == channel)
            out.insert(n.pitch);
    return out;
}

// With the worker thread stopped, a take is committed only when a test calls pollOnce, which is
// why both take and command end their work with it before the pattern is read.
class Layers : public ::testing::Test {
protected:
    PluginHarness h;
    void SetUp() override
    {
        h.engine().worker().stop(); // stepped by hand: deterministic
        set(kParamBars, 1.0f);      // 4-beat loop
        set(kParamQuantize, 100.0f);
    }
    void set(uint32_t i, float v) { h.plugin().setParameterValue(i, v); }
    std::string pattern() { return h.plugin().getStateValue("pattern").buffer(); }
    std::string status() { return h.status(); }
    void take(int part, const std::vector<float>& voice)
    {
        set(kParamPart, static_cast<float>(part));
        set(kParamRecord, 1.0f);
        // 135000 samples make 263 full blocks and a last one of 344, hence the min.
        for (size_t pos = 0; pos < voice.size(); pos += 512)
            h.runBlock(&voice[pos], &voice[pos], static_cast<uint32_t>(std::min<size_t>(512, voice.size() - pos)));
        // Nothing here switches recording off: the plug-in must reset the parameter itself at the
        // loop end, so `voice` has to be longer than 4 beats. A failed ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f) << "the take ends after one loop";
        h.engine().worker().pollOnce();
        EXPECT_EQ(status(), "Capa guardada. Elige otra parte para continuar.");
    }
    void command(const char* key)
    {
        h.plugin().setState(key, "1");
        h.engine().worker().pollOnce();
    }
};

} // namespace

// The steps build on each other: each compares the pattern with texts kept from earlier steps, so
// reordering them changes what is expected.
TEST_F(Layers, FourPartsUndoClearAndRestore)
{
    take(0, toneBeats(220.0, 0.0, 2.0));
    std::string s = pattern();
    EXPECT_EQ(s.substr(0, 9), "4.000000\n");
    // 220 Hz is note 57, which C minor lacks; 56 and 58 are equally near, and the lower one is
    // expected.
    EXPECT_EQ(pitchesOn(s, 0), std::set<int>{56}); // A3 snapped into C minor
    EXPECT_EQ(byChannel(s).size(), 1u);

    take(1, toneBeats(261.63, 1.0, 3.0)); // C4 in C minor: C minor triad in the chord register
    const auto afterChords = byChannel(pattern());
    // The sung C4 is note 60, and the triad is expected with its root an octave lower, at 48.
    EXPECT_EQ(pitchesOn(pattern(), 1), (std::set<int>{48, 51, 55}));
    EXPECT_EQ(afterChords.at(0), byChannel(s).at(0)) << "other parts untouched";

    take(2, toneBeats(196.0, 2.0, 3.5)); // G3 into the bass register
    // G3 is note 55, two octaves above the expected 31.
    EXPECT_EQ(pitchesOn(pattern(), 2), std::set<int>{31});
    const auto afterBass = byChannel(pattern());

    take(3, burstsAt(Burst::Snap, {0.0, 1.0, 2.0, 3.0}));
    const std::string oneDrumTake = pattern();
    // Parts 0 to 2 are stored on the channel of the same number, but drums, part 3, go to channel
    // 9.
    EXPECT_EQ(byChannel(oneDrumTake).at(9).size(), 4u);
    EXPECT_EQ(pitchesOn(oneDrumTake, 9), std::set<int>{38});

    take(3, burstsAt(Burst::Hiss, {0.5, 1.5}));
    const std::string twoDrumTakes = pattern();
    EXPECT_EQ(byChannel(twoDrumTakes).at(9).size(), 6u) << "drum takes add their hits";
    EXPECT_EQ(pitchesOn(twoDrumTakes, 9), (std::set<int>{38, 42}));
    // Skips the nine characters of "4.000000\n" checked above.
    const Pattern full = parseNotesText(twoDrumTakes.substr(9));
    for (const PatternNote& n : full.notes) {
        EXPECT_DOUBLE_EQ(n.start * 4.0, std::round(n.start * 4.0)) << "full timing correction puts starts on sixteenths";
        EXPECT_GT(n.length, 0.0);
        EXPECT_LE(n.start + n.length, 4.0);
    }
    EXPECT_EQ(byChannel(twoDrumTakes).at(0), afterChords.at(0)) << "drum takes leave the other parts alone";
    EXPECT_EQ(byChannel(twoDrumTakes).at(1), afterChords.at(1));
    EXPECT_EQ(byChannel(twoDrumTakes).at(2), afterBass.at(2));

    command("undo");
    EXPECT_EQ(pattern(), oneDrumTake);
    EXPECT_EQ(status(), "Ultimo cambio deshecho.");
    command("undo");
    // The second undo brings back what the first removed, so the two hiss hits return and the
    // later steps start from the six-hit pattern.
    EXPECT_EQ(pattern(), twoDrumTakes) << "undo toggles";

    set(kParamPart, 1.0f);
    // Clear acts on the selected part, so the chords must be chosen first.
    command("clear");
    EXPECT_EQ(byChannel(pattern()).count(1), 0u);
    EXPECT_EQ(byChannel(pattern()).at(9), byChannel(twoDrumTakes).at(9));
    EXPECT_EQ(status(), "Capa borrada. Puedes deshacer.");
    command("undo");
    EXPECT_EQ(pattern(), twoDrumTakes);

    // The saved text brings the same pattern and loop length into a fresh instance.
    PluginHarness fresh;
    fresh.plugin().setState("pattern", twoDrumTakes.c_str());
    EXPECT_EQ(std::string(fresh.plugin().getStateValue("pattern").buffer()), twoDrumTakes);
    EXPECT_EQ(fresh.plugin().getParameterValue(kParamBars), 1.0f);
    // A run of zero frames is enough for the pending request to go out, without moving the loop.
    fresh.runSilence(0);
    EXPECT_EQ(fresh.requests(), (std::vector<HostRequest>{{kParamBars, 1.0f}})) << "the restored bars reach the host";
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// Host threads save, restore and poll the states while the audio thread records takes and
// the worker commits them; run under ThreadSanitizer this shows the locking is sound.
TEST(LayersConcurrency, StatesWhileRecordingAndCommitting)
{
    // Here the worker is left running, so commits happen on its own thread, alongside the two
    // below and this one, which plays the audio thread.
    PluginHarness h(48000.0, 512);
    h.plugin().setParameterValue(kParamBars, 1.0f);
    std::atomic<bool> done{false};
    std::atomic<int> infoReads{0};
    std::thread editor([&] {
        while (!done.load()) {
            const std::string info = h.instance().getStateString("info");
            const std::string notes = h.instance().getStateString("notes");
            EXPECT_FALSE(info.empty());
            // The notes may still be empty before the first commit; once there is text, it must
            // parse.
            if (!notes.empty()) {
                EXPECT_NO_THROW(parseNotesText(notes));
            }
            ++infoReads;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread host([&] {
        int i = 0;
        while (!done.load()) {
            const std::string saved = h.plugin().getStateValue("pattern").buffer();
            // The periods 5, 7 and 11 share no factor, so the calls fall in changing combinations;
            // all three can meet only at i = 0 and every 385 rounds.
            if (i % 5 == 0 && !saved.empty())
                h.plugin().setState("pattern", saved.c_str());
            if (i % 7 == 0)
                h.plugin().setState("pattern", "garbage");
            if (i % 11 == 0)
                h.plugin().setState("undo", "1");
            ++i;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto voice = toneBeats(220.0, 0.0, 4.0, 4.0);
    for (int takeIndex = 0; takeIndex < 4; ++takeIndex) {
        h.plugin().setParameterValue(kParamPart, static_cast<float>(takeIndex % 4));
        h.plugin().setParameterValue(kParamRecord, 1.0f);
        // Only full blocks are run: 120000 samples give 234 of them, and the last 192 samples are
        // left out.
        for (size_t pos = 0; pos + 512 <= voice.size(); pos += 512)
            h.runBlock(&voice[pos], &voice[pos], 512);
    }
    // Leaves the worker time to commit while both threads still read and write the states.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before the joins, since both threads loop until they see it.
    done = true;
    editor.join();
    host.join();
    // Guards against passing without any state having been read during the takes.
    EXPECT_GT(infoReads.load(), 0);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}
