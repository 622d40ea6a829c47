// With `fast` ("Respuesta rapida") off, the plug-in's live output is, bit for bit, the
// output it had before `fast` existed. Fixed performances (a melody with rests, a legato
// slide, a beat-boxed drum pass, a chord pass and a bass pass) are each recorded as a take
// into the real TindraPlugin through DPF's PluginExporter and then played back with the
// performance sung over it and alone; the SHA-256 of every output sample, and of the
// "pattern" text at the end, must equal the digests in tests/golden/live_output.txt, with
// `fast` never touched and with `fast` set to 0 by the host.
//
// The committed digests were written by this file built at the last commit before `fast`
// (it sets parameters by index and touches `fast` only when comparing), so a difference
// is a change that `fast` brings while it is off. The signals are made here, not in
// tests/support, so that the file still builds and gives the same input at that commit.
// Regenerate only there: check that commit out in a scratch worktree, copy this file and
// tests/support/Sha256.hpp into it, build test_live_output and run it with
// TINDRA_WRITE_LIVE_DIGESTS=<file>. The digests hold for one compiler and C library (the
// synthesizer and these signals use the C library's sin, exp and pow).
#include "PluginHarness.hpp"
#include "Sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kMaxBlock = 256;
// Block sizes in turn: the plug-in's own size and two that do not divide its frames.
constexpr uint32_t kBlocks[] = {256, 61, 200};

// A voice-like tone (harmonics 1 to 8 at 1/k, 5.5 Hz vibrato of 15 cents, 10 ms attack,
// 25 ms release) on MIDI pitches; a legato note is reached by a 40 ms glide in pitch.
struct Note {
    double start, end; // seconds
    int pitch;
    bool legato;       // glides from the note before, which must end where this starts
};

std::vector<float> voice(const std::vector<Note>& notes, double seconds)
{
    std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
    size_t first = 0;
    while (first < notes.size()) {
        size_t last = first;
        while (last + 1 < notes.size() && notes[last + 1].legato)
            ++last;
        const double start = notes[first].start;
        const double end = notes[last].end;
        double phase = 0.0;
        for (size_t i = static_cast<size_t>(start * kRate); i < out.size() && i < static_cast<size_t>(end * kRate);
             ++i) {
            const double t = static_cast<double>(i) / kRate;
            double pitch = notes[first].pitch;
            for (size_t n = first + 1; n <= last; ++n) {
                const double from = notes[n - 1].pitch;
                const double g = std::min(1.0, std::max(0.0, (t - notes[n].start) / 0.04));
                if (t >= notes[n].start)
                    pitch = from + (notes[n].pitch - from) * (0.5 - 0.5 * std::cos(M_PI * g));
            }
            pitch += 0.15 * std::sin(2.0 * M_PI * 5.5 * (t - start));
            phase += 2.0 * M_PI * 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0) / kRate;
            double sample = 0.0;
            for (int k = 1; k <= 8; ++k)
                sample += std::sin(k * phase) / k;
            double envelope = std::min(1.0, (t - start) / 0.010);
            envelope = std::min(envelope, (end - t) / 0.025);
            out[i] = static_cast<float>(0.25 * envelope * sample);
        }
        first = last + 1;
    }
    return out;
}

// Beat-box-like hits: a thump (decaying 60 Hz), a snap (decaying 1 kHz) and a hiss
// (xorshift noise differentiated twice), each 50 ms.
enum class Hit { Thump, Snap, Hiss };

std::vector<float> beatBox(const std::vector<std::pair<double, Hit>>& hits, double seconds)
{
    std::vector<float> out(static_cast<size_t>(seconds * kRate), 0.0f);
    uint32_t state = 2463534242u;
    for (const auto& [at, kind] : hits) {
        float prev1 = 0.0f, prev2 = 0.0f;
        const size_t from = static_cast<size_t>(at * kRate);
        for (size_t i = 0; i < 2400 && from + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            double v = 0.0;
            if (kind == Hit::Thump) {
                v = std::sin(2.0 * M_PI * 60.0 * t);
            } else if (kind == Hit::Snap) {
                v = std::sin(2.0 * M_PI * 1000.0 * t);
            } else {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const float n = static_cast<float>(state * (1.0 / 2147483648.0) - 1.0);
                v = 0.25 * (n - 2.0f * prev1 + prev2);
                prev2 = prev1;
                prev1 = n;
            }
            out[from + i] = static_cast<float>(0.5 * std::exp(-t * 12.0) * v);
        }
    }
    return out;
}

struct Case {
    const char* name; // one word: the key in the digest file
    int part;
    std::vector<float> performance; // 2.25 s: one 2-second loop at 120 BPM and a little more
};

std::vector<Case> cases()
{
    constexpr double kLength = 2.25;
    return {
        {"melody_with_rests", 0,
         voice({{0.10, 0.45, 57, false}, {0.60, 0.90, 60, false}, {1.20, 1.70, 64, false}}, kLength)},
        {"legato_slide", 0, voice({{0.10, 0.80, 55, false}, {0.80, 1.60, 62, true}}, kLength)},
        {"beat_boxed_drums", 3,
         beatBox({{0.0, Hit::Thump}, {0.5, Hit::Snap}, {0.75, Hit::Hiss}, {1.0, Hit::Thump}, {1.5, Hit::Snap}},
                 kLength)},
        {"chord_part", 1, voice({{0.10, 0.90, 60, false}, {1.00, 1.80, 65, false}}, kLength)},
        {"bass_part", 2, voice({{0.10, 0.70, 43, false}, {0.80, 1.40, 48, false}, {1.50, 1.90, 46, false}}, kLength)},
    };
}

struct Digests {
    std::string audio;
    std::string pattern;
};

// What makes the digests worth comparing: the take left notes in the pattern, and its
// playback is heard with no voice in.
void expectAudibleLayer(const Case& c, const std::string& patternText, float playbackPeak)
{
    const size_t lines = static_cast<size_t>(std::count(patternText.begin(), patternText.end(), '\n'));
    EXPECT_GE(lines, 3u) << c.name << ": no note in the pattern:\n" << patternText;
    EXPECT_GT(playbackPeak, 0.01f) << c.name << ": the pattern's playback is not heard";
}

// One performance through the plug-in: a take of one loop (the worker stepped after every
// block, so the layer is committed at a fixed place), then the pattern played back with
// the performance sung over it and alone. `fastIndex` >= 0: `fast` is set to 0 first.
Digests perform(const Case& c, int fastIndex)
{
    PluginHarness h{kRate, kMaxBlock};
    h.engine().worker().stop();
    auto set = [&](uint32_t index, float value) { h.plugin().setParameterValue(index, value); };
    if (fastIndex >= 0)
        set(static_cast<uint32_t>(fastIndex), 0.0f);
    set(kParamTempo, 120.0f);
    set(kParamBars, 1.0f);
    set(kParamQuantize, 50.0f);
    set(kParamPart, static_cast<float>(c.part));

    Sha256 audio;
    size_t block = 0;
    float peak = 0.0f;
    auto feed = [&](const std::vector<float>* input, size_t frames) {
        for (size_t pos = 0; pos < frames; ++block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlocks[block % 3], frames - pos));
            const float* in = input != nullptr ? input->data() + pos : nullptr;
            h.runBlock(in, in, n);
            for (int channel = 0; channel < 2; ++channel) {
                audio.add(h.output(channel).data(), n * sizeof(float));
                for (uint32_t i = 0; i < n; ++i)
                    peak = std::max(peak, std::fabs(h.output(channel)[i]));
            }
            h.engine().worker().pollOnce();
            pos += n;
        }
    };

    set(kParamRecord, 1.0f);
    feed(&c.performance, c.performance.size());
    EXPECT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f) << c.name << ": the take ends after one loop";
    set(kParamPlay, 1.0f);
    feed(&c.performance, c.performance.size());
    peak = 0.0f;
    feed(nullptr, static_cast<size_t>(2.0 * kRate));
    EXPECT_EQ(h.audioThreadAllocations(), 0u) << c.name;

    const std::string text = h.plugin().getStateValue("pattern").buffer();
    expectAudibleLayer(c, text, peak);
    Sha256 pattern;
    pattern.add(text);
    return {audio.hex(), pattern.hex()};
}

std::string digestFile() { return std::string(TINDRA_SOURCE_DIR) + "/tests/golden/live_output.txt"; }

} // namespace

// The digest is SHA-256 itself: the standard's own examples, one of them fed in pieces
// that straddle its 64-byte blocks.
TEST(LiveOutput, DigestIsSha256)
{
    Sha256 empty;
    EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 abc;
    abc.add(std::string("abc"));
    EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 pieces;
    for (size_t pos = 0; pos < 3 * two.size(); pos += 7)
        pieces.add((two + two + two).substr(pos, 7));
    Sha256 whole;
    whole.add(two + two + two);
    EXPECT_EQ(pieces.hex(), whole.hex());
    Sha256 standard;
    standard.add(two);
    EXPECT_EQ(standard.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// TINDRA_WRITE_LIVE_DIGESTS=<file> writes the digests of the performances with `fast`
// never touched (only at a commit before `fast`, see the header); otherwise every
// performance is compared, `fast` untouched and `fast` set to 0, naming each that differs.
TEST(LiveOutput, FastOffGivesTheOutputFromBeforeFast)
{
    const char* writeTo = std::getenv("TINDRA_WRITE_LIVE_DIGESTS");
    if (writeTo != nullptr && *writeTo != '\0') {
        std::ofstream out(writeTo);
        ASSERT_TRUE(out) << writeTo;
        out << "# SHA-256 of the live output (both channels, every block) and of the \"pattern\" text\n"
               "# of each performance in tests/plugin/test_live_output.cpp, written by that test\n"
               "# (TINDRA_WRITE_LIVE_DIGESTS) at the last commit before the parameter `fast`.\n";
        for (const Case& c : cases()) {
            const Digests d = perform(c, -1);
            out << c.name << " audio " << d.audio << "\n" << c.name << " pattern " << d.pattern << "\n";
        }
        ASSERT_TRUE(out.good());
        std::printf("digests written to %s\n", writeTo);
        return;
    }

    std::ifstream in(digestFile());
    ASSERT_TRUE(in) << "no digest file " << digestFile();
    std::map<std::string, std::string> expected; // "<case> <stream>" -> digest
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, stream, digest;
        fields >> name >> stream >> digest;
        expected[name + " " + stream] = digest;
    }
    const int fast = parameterIndexBySymbol("fast");
    ASSERT_GE(fast, 0) << "no parameter `fast` in this build";

    struct Variant {
        const char* what;
        int fastIndex;
    };
    const Variant variants[] = {{"fast never touched", -1}, {"fast set to 0", fast}};
    for (const Case& c : cases()) {
        ASSERT_EQ(expected.count(std::string(c.name) + " audio"), 1u) << c.name << " has no digest";
        ASSERT_EQ(expected.count(std::string(c.name) + " pattern"), 1u) << c.name << " has no digest";
        for (const Variant& v : variants) {
            const Digests d = perform(c, v.fastIndex);
            EXPECT_EQ(d.audio, expected[std::string(c.name) + " audio"])
                << c.name << ", " << v.what << ": the output audio differs from before `fast`";
            EXPECT_EQ(d.pattern, expected[std::string(c.name) + " pattern"])
                << c.name << ", " << v.what << ": the \"pattern\" text differs from before `fast`";
        }
    }
}
