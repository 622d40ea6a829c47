// VoiceBank: slot allocation, stealing, hi-hat choke, velocity, lifetimes, the
// harmonic limit (by spectrum), the noise generator, softClip, real-time safety, and
// the vectorised bank against the literal reference model over long scripted sessions.

#include "Requirements.hpp"
#include "dsp/VoiceBank.hpp"

#include "AllocationGuard.hpp"
#include "ReferenceVoiceBank.hpp"
#include "Signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

// One gain per part for the four parts. Unity leaves levels as the voices make them, so the
// amplitudes measured below need no correction.
constexpr float kUnity[4] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr int kDrumNotesAll[9] = {36, 37, 38, 39, 42, 45, 46, 56, 70};

// Renders until the bank falls silent or maxSeconds pass; returns the seconds rendered.
double renderUntilSilent(VoiceBank& bank, double maxSeconds)
{
    // The time limit is cut down to whole samples, so the result can't exceed maxSeconds. The
    // voice count is read before each sample, so a bank that is already silent returns 0.0 without
    // rendering.
    const auto limit = static_cast<long>(maxSeconds * bank.sampleRate());
    long n = 0;
    while (bank.activeCount() > 0 && n < limit) {
        bank.renderSample(kUnity);
        ++n;
    }
    return n / bank.sampleRate();
}

void renderSeconds(VoiceBank& bank, double seconds)
{
    const auto frames = static_cast<long>(seconds * bank.sampleRate());
    for (long i = 0; i < frames; ++i)
        bank.renderSample(kUnity);
}

} // namespace

TEST(VoiceBank, FreshBankIsSilentWithSeededNoise)
{
    VoiceBank bank(44100.0);
    EXPECT_EQ(bank.activeCount(), 0);
    EXPECT_EQ(bank.noiseState(), 0x87654321u);
    EXPECT_EQ(bank.sampleRate(), 44100.0);
    // Rendering with no voices must give exact zero and must not draw from the noise generator,
    // hence the second look at the same seed.
    EXPECT_EQ(bank.renderSample(kUnity), 0.0f);
    EXPECT_EQ(bank.noiseState(), 0x87654321u);
}

TEST(VoiceBank, TakesFirstFreeSlotAndStealsOldest)
{
    VoiceBank bank(48000.0);
    // The short voices are started first so that they take the lowest slots. When they die they
    // leave a gap at 0..4 in front of the 59 chords that are still sounding.
    for (int i = 0; i < 5; ++i)
        bank.startVoice(3, 37, 100, 0, 0); // side sticks: slots 0..4, gone after about 0.1 s
    for (int i = 5; i < kVoiceCount; ++i)
        bank.startVoice(1, 40 + i % 30, 100, 2, 0); // long chords
    EXPECT_EQ(bank.activeCount(), kVoiceCount);
    renderSeconds(bank, 0.2);
    ASSERT_EQ(bank.activeCount(), kVoiceCount - 5);
    for (int slot = 0; slot < 5; ++slot)
        EXPECT_FALSE(bank.voice(slot).active) << slot;

    // Freed slots are taken from the lowest one up.
    for (int i = 0; i < 5; ++i) {
        // Notes 90 to 94 on part 0 were not used by the first fill, so finding them in slots 0..4
        // proves that the slots were reused in order.
        bank.startVoice(0, 90 + i, 100, 1, 0);
        EXPECT_EQ(bank.voice(i).note, 90 + i);
        EXPECT_EQ(bank.voice(i).part, 0);
    }
    // The refilled slots are now one sample old while the chords have aged 0.2 s, so slots 0..4
    // can't be the oldest, although they come first.
    bank.renderSample(kUnity);

    // Full: the oldest voices are slots 5..63 (equally old); the earliest goes first.
    struct Case { int note; int expectedSlot; };
    for (const Case c : {Case{20, 5}, Case{21, 6}, Case{22, 7}}) {
        bank.startVoice(2, c.note, 100, 0, 0);
        EXPECT_EQ(bank.activeCount(), kVoiceCount);
        // Read before the next sample is rendered, since the age of a new voice is exactly 0.0
        // only until then. That reset also takes slot 5 out of the running, so the next steal
        // falls on slot 6.
        const SynthVoice v = bank.voice(c.expectedSlot);
        EXPECT_TRUE(v.active);
        EXPECT_EQ(v.part, 2) << "slot " << c.expectedSlot;
        EXPECT_EQ(v.note, c.note) << "slot " << c.expectedSlot;
        EXPECT_EQ(v.age, 0.0);
        bank.renderSample(kUnity);
    }
    // Slot 8 would be the fourth victim. Three steals must leave it with its chord, so each start
    // takes one slot and no more.
    EXPECT_EQ(bank.voice(8).part, 1); // untouched
}

TEST(VoiceBank, OnlyHiHatsChokeHiHats)
{
    // Only notes 42 and 46 on part 3 count as hats. Note 44 on part 3 does not choke, and neither
    // does 42 or 46 on a melodic part. The third row shows that a hat also chokes an earlier one
    // of the same note.
    struct Case { int part1, note1, part2, note2; bool choked; };
    const Case cases[] = {
        {3, 46, 3, 42, true},  {3, 42, 3, 46, true},  {3, 46, 3, 46, true},
        {3, 46, 3, 36, false}, {3, 36, 3, 42, false}, {3, 44, 3, 42, false},
        {0, 42, 3, 42, false}, {3, 46, 0, 42, false}, {3, 70, 3, 46, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.part1 << "/" << c.note1 << " then " << c.part2 << "/" << c.note2);
        VoiceBank bank(48000.0);
        bank.startVoice(c.part1, c.note1, 100, 1, 0);
        for (int i = 0; i < 100; ++i)
            bank.renderSample(kUnity);
        bank.startVoice(c.part2, c.note2, 100, 1, 0);
        // Choking puts the old voice into release and does not cut it, so slot 0 stays active in
        // every case. The newcomer in slot 1 must not choke itself.
        EXPECT_TRUE(bank.voice(0).active);
        EXPECT_EQ(bank.voice(0).releasing, c.choked);
        EXPECT_FALSE(bank.voice(1).releasing);
    }
}

TEST(VoiceBank, ReleaseAffectsOnlyMatchingPartAndNote)
{
    VoiceBank bank(48000.0);
    bank.startVoice(0, 60, 100, 1, 0);
    bank.startVoice(1, 60, 100, 1, 0);
    bank.startVoice(0, 62, 100, 1, 0);
    // Same part and note as slot 0 but with another sound. It must be released too, because
    // matching ignores the sound and takes every voice that fits, not just the first.
    bank.startVoice(0, 60, 100, 2, 0);
    bank.releaseVoices(0, 60);
    const bool expected[4] = {true, false, false, true};
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(bank.voice(slot).releasing, expected[slot]) << slot;

    // Slots 0 and 1 were started with the same velocity, so this one value serves for both: the
    // released voice must fall below it after one sample, and the held one must still equal it
    // exactly.
    const double before = bank.voice(0).amplitude;
    bank.renderSample(kUnity);
    EXPECT_LT(bank.voice(0).amplitude, before);
    EXPECT_EQ(bank.voice(1).amplitude, before);

    // Slots 0 and 3 are already releasing and must stay so. Unlike this call, cutAll drops the
    // voices at once, with no tail.
    bank.releaseAll();
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_TRUE(bank.voice(slot).releasing) << slot;
    bank.cutAll();
    EXPECT_EQ(bank.activeCount(), 0);
    EXPECT_EQ(bank.renderSample(kUnity), 0.0f);
}

TEST(VoiceBank, VelocityIsClampedTo1Through127)
{
    // Amplitude is the clamped velocity divided by 127, so 64 gives about 0.504. Velocity 0 is
    // raised to 1 and still starts a voice; it does not act as a note-off.
    struct Case { int velocity; double amplitude; };
    const Case cases[] = {{-5, 1.0 / 127.0}, {0, 1.0 / 127.0}, {1, 1.0 / 127.0},
                          {64, 64.0 / 127.0}, {127, 1.0}, {200, 1.0}};
    for (const Case& c : cases) {
        VoiceBank bank(48000.0);
        bank.startVoice(0, 60, c.velocity, 0, 0);
        EXPECT_DOUBLE_EQ(bank.voice(0).amplitude, c.amplitude) << c.velocity;
    }
}

TEST(VoiceBank, BassSoundsTheSameForEverySound)
{
    std::vector<float> first;
    // The value is passed as both sound and kit, and 9 lies outside the known sounds, so neither
    // argument may affect part 2.
    for (const int sound : {0, 1, 2, 3, 9}) {
        VoiceBank bank(48000.0);
        bank.startVoice(2, 33, 100, sound, sound);
        std::vector<float> out(24000);
        // A quarter of a second held and a quarter released, so both stages are compared. The
        // floats must match exactly, without a tolerance.
        bank.renderBlock(kUnity, out.data(), 12000);
        bank.releaseVoices(2, 33);
        bank.renderBlock(kUnity, out.data() + 12000, 12000);
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first) << "sound " << sound;
    }
    // Without this check, five silent buffers would also pass as equal.
    EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.1f);
}

TEST(VoiceBank, HeldPluckEndsByItselfWhilePadRings)
{
    VoiceBank bank(48000.0);
    bank.startVoice(0, 60, 127, 0, 0); // slot 0: decays with exp(-3.2 t), ends near 3.1 s
    bank.startVoice(0, 64, 127, 2, 0); // slot 1: decays with exp(-0.18 t)
    renderSeconds(bank, 3.0);
    EXPECT_TRUE(bank.voice(0).active);
    renderSeconds(bank, 0.2);
    EXPECT_FALSE(bank.voice(0).active);
    EXPECT_TRUE(bank.voice(1).active);
    // This brings the held time to 3.0 + 0.2 + 16.8 = 20 s. By then exp(-0.18 t) has fallen to
    // about 0.027, which is low but still sounding.
    renderSeconds(bank, 16.8);
    EXPECT_TRUE(bank.voice(1).active) << "held for 20 s";
    bank.releaseVoices(0, 64);
    EXPECT_LT(renderUntilSilent(bank, 10.0), 2.5); // 0.18 s release time from a low level
}

TEST(VoiceBank, DrumsEndWithinOneAndAHalfSeconds)
{
    for (const int note : kDrumNotesAll) {
        for (int kit = 0; kit < 3; ++kit) {
            VoiceBank bank(44100.0);
            bank.startVoice(3, note, 127, 0, kit);
            // The 3 s limit is well above the 1.5 s bound, so a drum that rings too long shows up
            // as a failure and is not hidden by the limit. The bound itself allows two samples of
            // rounding.
            const double life = renderUntilSilent(bank, 3.0);
            EXPECT_GT(life, 0.1) << note << " kit " << kit;
            EXPECT_LE(life, 1.5 + 2.0 / 44100.0) << note << " kit " << kit;
        }
    }
}

// A melodic voice's harmonics 2, 3, 4 and 6 are present only below 0.43 times the
// sample rate: measured on the spectrum of timbre 3 (harmonic weight 0.25).
TEST(VoiceBank, HarmonicsStopAtFortyThreePercentOfTheSampleRate)
{
    // At 48 kHz the limit is 0.43 * 48000 = 20640 Hz. For note 107 the 4th harmonic (15.8 kHz)
    // stays and the 6th (23.7 kHz) goes; at 96 kHz the limit is 41280 Hz and the 6th returns. For
    // note 124 even the 2nd, at 21.1 kHz, is over. The cut harmonics 6 and 2 still lie below half
    // the sample rate, so their absence can be measured.
    struct Case { double sampleRate; int note; double ratio[7]; };
    // ratio[k]: expected amplitude of harmonic k relative to the fundamental.
    const Case cases[] = {
        {48000.0, 107, {0, 1, 0.25, 0.0625, 0.25 / 9.0, 0, 0}},           // 3951 Hz: 6th at 23.7 kHz cut
        {96000.0, 107, {0, 1, 0.25, 0.0625, 0.25 / 9.0, 0, 0.25 / 16.0}}, // 6th kept at 96 kHz
        {48000.0, 124, {0, 1, 0, 0, 0, 0, 0}},                             // 10548 Hz: no harmonics
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.note << " at " << c.sampleRate);
        VoiceBank bank(c.sampleRate);
        bank.startVoice(0, c.note, 127, 3, 0);
        // Skips the first 10 ms so that the start of the note does not colour the spectrum.
        renderSeconds(bank, 0.01);
        std::vector<double> x(16384);
        for (double& s : x)
            s = bank.renderSamplePrecise(kUnity);
        const double f = 440.0 * std::pow(2.0, (c.note - 69) / 12.0);
        const double fundamental = tindra_test::toneAmplitude(x.data(), x.size(), f, c.sampleRate);
        EXPECT_NEAR(fundamental, 0.25 * std::exp(-0.18 * 0.1), 0.01);
        for (int k = 2; k <= 6; ++k) {
            // A tone at or above half the sample rate can't be told from its alias, so there is
            // nothing meaningful to measure.
            if (k * f >= c.sampleRate / 2)
                continue;
            const double ratio = tindra_test::toneAmplitude(x.data(), x.size(), k * f, c.sampleRate) / fundamental;
            // Two percent of the expected ratio, plus a small absolute floor. For harmonics
            // expected to be missing the first term is zero, so they must lie below about 1e-5 of
            // the fundamental.
            EXPECT_NEAR(ratio, c.ratio[k], 0.02 * c.ratio[k] + 1e-5) << "harmonic " << k;
        }
    }
}

TEST(VoiceBank, NoiseAdvancesOncePerDrumVoiceAndBanksAreDeterministic)
{
    // An independent copy of the generator's xorshift step, so the expected state does not come
    // from the code under test.
    auto step = [](uint32_t x) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    VoiceBank a(48000.0), b(48000.0);
    for (VoiceBank* bank : {&a, &b}) {
        // Three drums and one melodic voice: one sample must advance the noise three times, not
        // four. All drum voices draw from one shared state.
        bank->startVoice(3, 38, 100, 0, 1);
        bank->startVoice(0, 60, 100, 0, 0);
        bank->startVoice(3, 42, 90, 2, 2);
        bank->startVoice(3, 36, 120, 0, 0);
    }
    a.renderSample(kUnity);
    EXPECT_EQ(a.noiseState(), step(step(step(0x87654321u))));

    // Bank a is already one sample ahead because of the check above. This brings b level before
    // the outputs are compared.
    b.renderSample(kUnity);
    for (int i = 0; i < 48000; ++i) {
        // A drum added mid-run changes how many draws each sample takes, and the two banks must
        // still agree to the last bit.
        if (i == 1000) {
            a.startVoice(3, 39, 100, 0, 2);
            b.startVoice(3, 39, 100, 0, 2);
        }
        ASSERT_EQ(a.renderSample(kUnity), b.renderSample(kUnity)) << i;
    }
    EXPECT_EQ(a.noiseState(), b.noiseState());
    // Cutting the voices does not reseed the generator, so later drums continue the same noise
    // sequence.
    const uint32_t kept = a.noiseState();
    a.cutAll();
    EXPECT_EQ(a.noiseState(), kept);
}

// The cowbell's square waves take the sign of sin(x) from comparisons of x with the
// doubles next to pi, 2 pi and 3 pi; std::sin on both sides of each decides.
TEST(VoiceBank, CowbellSignThresholdsAgreeWithStdSin)
{
    // Each constant is the last double below the true multiple of pi, and nextafter gives the
    // first one above it. No double lies between them, so a comparison against the constant splits
    // the range exactly where std::sin changes sign.
    const KernelConstants& k = voiceKernelConstants();
    const double inf = std::numeric_limits<double>::infinity();
    const double pi = k.d[kKcPiBelow][0], twoPi = k.d[kKcTwoPiBelow][0], threePi = k.d[kKcThreePiBelow][0];
    EXPECT_GE(std::sin(pi), 0.0);
    EXPECT_LT(std::sin(std::nextafter(pi, inf)), 0.0);
    EXPECT_LT(std::sin(twoPi), 0.0);
    EXPECT_GT(std::sin(std::nextafter(twoPi, inf)), 0.0);
    EXPECT_GE(std::sin(threePi), 0.0);
    EXPECT_LT(std::sin(std::nextafter(threePi, inf)), 0.0);
    EXPECT_EQ(k.d[kKcTwoPi][0], 2.0 * 3.14159265358979323846); // the argument std::sin sees
    EXPECT_LT(k.d[kKcTwoPiBell][0], 4.0 * pi);                  // x never reaches 4 pi
}

TEST(VoiceBank, SoftClipStaysWithinItsCeiling)
{
    EXPECT_EQ(softClip(0.0f), 0.0f);
    // The curve is 0.98 * tanh(x / 0.98): close to a straight line near zero and bending towards
    // 0.98. An input of 0.5 gives about 0.461.
    EXPECT_NEAR(softClip(0.5f), 0.98 * std::tanh(0.5 / 0.98), 1e-6);
    EXPECT_NEAR(softClip(-0.3f), -0.98 * std::tanh(0.3 / 0.98), 1e-6);
    EXPECT_FLOAT_EQ(softClip(20.0f), 0.98f);
    EXPECT_EQ(softClip(std::numeric_limits<float>::infinity()), 0.98f);
    EXPECT_EQ(softClip(-std::numeric_limits<float>::infinity()), -0.98f);
    // NaN becomes silence, so one bad sample can't be passed on to the output.
    EXPECT_EQ(softClip(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    // Starts below the lowest possible output of -0.98, so the first comparison holds. From there
    // the curve may stay flat but never fall.
    float previous = -1.0f;
    for (float x = -50.0f; x <= 50.0f; x += 0.01f) {
        const float y = softClip(x);
        ASSERT_LE(std::fabs(y), 0.98f) << x;
        ASSERT_GE(y, previous) << x;
        previous = y;
    }
}

TEST(VoiceBank, AudioThreadOperationsDoNotAllocate)
{
    VoiceBank bank(48000.0);
    float block[256];
    // Created after the bank, so anything the constructor allocates is not counted; the calls from
    // here on are.
    tindra_test::ScopedAllocationCheck check;
    // 80 starts against 64 slots, so stealing is covered as well as taking free slots. Every
    // fourth voice is a drum.
    for (int i = 0; i < 80; ++i)
        bank.startVoice(i % 4, i % 4 == 3 ? kDrumNotesAll[i % 9] : 40 + i, 100, i % 4, i % 3);
    for (int i = 0; i < 256; ++i)
        bank.renderSample(kUnity);
    bank.releaseVoices(0, 44);
    bank.chokeHats();
    bank.renderBlock(kUnity, block, 256);
    // Changing the rate while voices are sounding is held to the same rule as rendering.
    bank.setSampleRate(96000.0);
    bank.releaseAll();
    bank.renderBlock(kUnity, block, 256);
    bank.cutAll();
    EXPECT_EQ(check.counts().allocations, 0u);
    EXPECT_EQ(check.counts().frees, 0u);
}

TEST(VoiceBank, InvalidSampleRateIsIgnored)
{
    // The constructor has no earlier rate to keep, so it falls back to 48000. The rate is then set
    // to 44100 so that the loop can tell keeping the current rate from falling back again.
    VoiceBank bank(0.0);
    EXPECT_EQ(bank.sampleRate(), 48000.0);
    bank.setSampleRate(44100.0);
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
        bank.setSampleRate(bad);
        EXPECT_EQ(bank.sampleRate(), 44100.0);
    }
}

// ---------------------------------------------------------------------------
// VoiceBank against the literal model: long scripted sessions with every timbre,
// the bass, every drum of every kit, releases, chokes, stealing, release-all, a rate
// change and a cut, at 44.1, 48 and 96 kHz, with each kernel.

namespace {

struct ScriptEvent {
    enum Kind { Start, Release, Choke, ReleaseAll, CutAll, Rate } kind;
    // Sample index in the session. The event is applied before that sample is rendered.
    long frame;
    int part = 0, note = 0, velocity = 0, sound = 0, kit = 0;
    double rate = 0.0;
};

// A small fixed generator, so that a script is the same on every run and platform and a failing
// frame can be reproduced.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint32_t next()
    {
        state_ = state_ * 1664525u + 1013904223u;
        // Drops the low 8 bits, which repeat with very short periods in a generator of this kind
        // with a power-of-two modulus.
        return state_ >> 8;
    }
    // Both ends are included: range(0, 3) can give 0, 1, 2 or 3. hi must not be below lo.
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }

private:
    uint32_t state_;
};

// Builds one session in order of idea, not of time, and sorts it at the end. The same seconds are
// scaled to each rate, and totalFrames receives the session length.
std::vector<ScriptEvent> makeScript(double sr, long& totalFrames)
{
    std::vector<ScriptEvent> s;
    auto at = [sr](double seconds) { return static_cast<long>(seconds * sr); };
    auto start = [&](double when, int part, int note, int velocity, int sound, int kit) {
        ScriptEvent e{ScriptEvent::Start, at(when)};
        e.part = part, e.note = note, e.velocity = velocity, e.sound = sound, e.kit = kit;
        s.push_back(e);
    };
    auto release = [&](double when, int part, int note) {
        ScriptEvent e{ScriptEvent::Release, at(when)};
        e.part = part, e.note = note;
        s.push_back(e);
    };
    // Seeded by the rate, so each rate plays its own session while both kernels at that rate play
    // the same one.
    Lcg rng(static_cast<uint32_t>(sr));
    // High enough that harmonics cross the 0.43 limit at different points. The 6th harmonic of
    // note 104 is about 19.9 kHz: cut at 44.1 kHz (limit 18963 Hz) but kept at 48 kHz.
    const int highNotes[] = {100, 103, 104, 107, 110, 112, 113, 116, 119, 122, 124, 127};
    const int drumNotes[] = {36, 37, 38, 39, 42, 44, 45, 46, 56, 70};
    // Notes are added but never taken out, so later releases may name a note that has already
    // ended or been released. Both banks must treat that alike.
    std::vector<std::pair<int, int>> held;

    // Every timbre (and an unknown one) on both melodic parts, low and high notes.
    int h = 0;
    for (int part = 0; part < 2; ++part)
        for (const int sound : {0, 1, 2, 3, 6}) {
            const int low = rng.range(36, 84);
            start(0.0, part, low, rng.range(30, 127), sound, 0);
            start(0.001, part, highNotes[h++ % 12], rng.range(30, 127), sound, 0);
            held.push_back({part, low});
        }
    for (const int sound : {0, 1, 2, 3, 7})
        start(0.05, 2, 26 + 3 * sound, 110, sound, 0);
    // Every drum of every kit (and out-of-range kits), both release times.
    double when = 0.1;
    for (const int kit : {0, 1, 2, 5})
        for (const int note : drumNotes) {
            start(when, 3, note, rng.range(40, 127), (note + kit) % 2 == 0 ? 2 : 0, kit);
            when += 0.012;
        }
    for (size_t i = 0; i < held.size(); i += 2)
        release(0.4, held[i].first, held[i].second);
    release(0.45, 2, 29);

    // Random playing, with a burst of starts that forces stealing.
    for (double t = 0.8; t < 2.1; t += 0.004) {
        // Of 100 values, 40 start a note, 15 release one, 3 choke the hats and the rest do
        // nothing. In the burst from 1.5 to 1.56 s every step starts four voices, whatever the
        // value.
        const int r = rng.range(0, 99);
        if (r < 40 || (t > 1.5 && t < 1.56)) {
            const int part = rng.range(0, 3);
            const int note = part == 3 ? drumNotes[rng.range(0, 9)] : rng.range(part == 2 ? 24 : 40, 100);
            // Velocities from -10 to 200, sound 4 and kit 3 go past the normal ranges on purpose,
            // so clamping and fallbacks are compared too.
            start(t, part, note, rng.range(-10, 200), rng.range(0, 4), rng.range(0, 3));
            if (part < 3)
                held.push_back({part, note});
            if (t > 1.5 && t < 1.56) // several per step
                for (int k = 0; k < 3; ++k)
                    start(t, 3, drumNotes[rng.range(0, 9)], 100, 0, rng.range(0, 2));
        } else if (r < 55 && !held.empty()) {
            const auto pn = held[static_cast<size_t>(rng.range(0, static_cast<int>(held.size()) - 1))];
            release(t, pn.first, pn.second);
        } else if (r < 58) {
            s.push_back({ScriptEvent::Choke, at(t)});
        }
    }
    s.push_back({ScriptEvent::ReleaseAll, at(2.1)});
    for (double t = 2.2; t < 2.9; t += 0.05)
        start(t, rng.range(0, 3), t < 2.5 ? 46 : 42, 100, rng.range(0, 3), rng.range(0, 2));
    // The rate changes while voices may be sounding. Event frames are still counted at the
    // starting rate, so in the 48 to 96 kHz session everything after this point passes in half the
    // time.
    ScriptEvent rate{ScriptEvent::Rate, at(2.5)};
    rate.rate = sr == 48000.0 ? 96000.0 : (sr == 96000.0 ? 44100.0 : 48000.0);
    s.push_back(rate);
    for (const int sound : {0, 2})
        start(2.55, 0, 98, 100, sound, 0);
    start(2.55, 2, 31, 100, 0, 0);
    s.push_back({ScriptEvent::CutAll, at(2.8)});
    // Fresh starts after the cut show that both banks continue alike from empty slots and the
    // noise state left over.
    for (const int note : {36, 39, 56, 46})
        start(2.82, 3, note, 127, 0, 1);
    start(2.82, 0, 72, 127, 0, 0);
    start(2.82, 1, 76, 127, 2, 0);
    totalFrames = at(3.2);

    // Must be stable: events on the same frame keep the order in which they were added. That order
    // decides which slot each start takes and which voice is stolen.
    std::stable_sort(s.begin(), s.end(), [](const ScriptEvent& a, const ScriptEvent& b) { return a.frame < b.frame; });
    return s;
}

// Sends one event to either bank by the same call, so the model must offer the same method names
// and argument order as VoiceBank.
template <class Bank>
void apply(Bank& bank, const ScriptEvent& e)
{
    switch (e.kind) {
    case ScriptEvent::Start: bank.startVoice(e.part, e.note, e.velocity, e.sound, e.kit); break;
    case ScriptEvent::Release: bank.releaseVoices(e.part, e.note); break;
    case ScriptEvent::Choke: bank.chokeHats(); break;
    case ScriptEvent::ReleaseAll: bank.releaseAll(); break;
    case ScriptEvent::CutAll: bank.cutAll(); break;
    case ScriptEvent::Rate: bank.setSampleRate(e.rate); break;
    }
}

// Phases wrap at 1, so 0.9999 and 0.0001 are 0.0002 apart, not 0.9998. Both arguments must lie
// within one cycle.
double phaseDistance(double a, double b)
{
    const double d = std::fabs(a - b);
    return std::min(d, 1.0 - d);
}

struct ReferenceCase {
    double sampleRate;
    bool portable;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ReferenceCase.
void PrintTo(const ReferenceCase& c, std::ostream* os)
{
    *os << c.sampleRate << " Hz, " << (c.portable ? "portable" : "AVX2") << " kernel";
}

class VoiceBankVsReference : public ::testing::TestWithParam<ReferenceCase> {};

} // namespace

TEST_P(VoiceBankVsReference, StaysWithinOneNanoOfTheLiteralModel)
{
    const ReferenceCase param = GetParam();
    if (!param.portable)
        TINDRA_REQUIRE_OR_SKIP(voiceKernelAvx2Supported(), "no AVX2 + FMA on this CPU: the AVX2 kernel is not compared");

    long frames = 0;
    const std::vector<ScriptEvent> script = makeScript(param.sampleRate, frames);
    VoiceBank bank(param.sampleRate);
    VoiceBank blockwise(param.sampleRate);
    bank.setPortableKernel(param.portable);
    blockwise.setPortableKernel(param.portable);
    // Confirms that the requested kernel is really in use; otherwise an AVX2 case could pass by
    // running the portable one.
    EXPECT_EQ(bank.usesAvx2Kernel(), !param.portable);
    tindra_test::ReferenceVoiceBank reference(param.sampleRate);

    const float gainSets[2][4] = {{0.9f, 0.7f, 0.8f, 1.0f}, {0.5f, 1.2f, 0.3f, 0.6f}};
    std::vector<float> bankOut(static_cast<size_t>(frames)), blockOut(static_cast<size_t>(frames));
    double maxError = 0.0;
    long worstFrame = -1;
    int maxActive = 0;
    bool stole = false;
    size_t next = 0;

    for (long i = 0; i < frames; ++i) {
        const float* gains = gainSets[i * 2 < frames ? 0 : 1];
        while (next < script.size() && script[next].frame == i) {
            // Must be read before the event is applied: a start that meets a full bank has to
            // steal.
            stole |= script[next].kind == ScriptEvent::Start && reference.activeCount() == kVoiceCount;
            apply(bank, script[next]);
            apply(reference, script[next]);
            ++next;
        }
        const double p = bank.renderSamplePrecise(gains);
        const double r = reference.renderSamplePrecise(gains);
        bankOut[static_cast<size_t>(i)] = static_cast<float>(p);
        // A NaN fails every comparison, so it is tested for separately and recorded as 1.0, far
        // beyond the tolerance.
        if (std::fabs(p - r) > maxError || std::isnan(p)) {
            maxError = std::isnan(p) ? 1.0 : std::fabs(p - r);
            worstFrame = i;
        }
        // Checked on each frame, so the test stops at the first divergence and not where its
        // effects become audible.
        ASSERT_EQ(bank.activeCount(), reference.activeCount()) << "frame " << i;
        ASSERT_EQ(bank.noiseState(), reference.noiseState()) << "frame " << i;
        maxActive = std::max(maxActive, reference.activeCount());

        // Comparing all 64 slots is too much work for every sample. A step of 1009 gives about 140
        // snapshots over the 44.1 kHz session, the first at frame 0.
        if (i % 1009 == 0) {
            for (int slot = 0; slot < kVoiceCount; ++slot) {
                const SynthVoice a = bank.voice(slot);
                const SynthVoice b = reference.voice(slot);
                ASSERT_EQ(a.active, b.active) << "frame " << i << " slot " << slot;
                if (!a.active)
                    continue;
                ASSERT_EQ(a.part, b.part);
                ASSERT_EQ(a.note, b.note);
                ASSERT_EQ(a.releasing, b.releasing);
                // Age, amplitude and frequency must match exactly. Phases and the noise filter may
                // differ by rounding, so they get small tolerances.
                ASSERT_EQ(a.age, b.age) << "frame " << i << " slot " << slot;
                ASSERT_EQ(a.amplitude, b.amplitude) << "frame " << i << " slot " << slot;
                ASSERT_EQ(a.frequency, b.frequency);
                ASSERT_LE(phaseDistance(a.phase, b.phase), 1e-9) << "frame " << i << " slot " << slot;
                ASSERT_LE(phaseDistance(a.phase2, b.phase2), 1e-9) << "frame " << i << " slot " << slot;
                ASSERT_NEAR(a.noiseLowpass, b.noiseLowpass, 1e-12);
            }
        }
    }
    EXPECT_LE(maxError, 1e-9) << "worst at frame " << worstFrame;
    // These three guard the test itself: every event was played, all slots were filled at some
    // point, and at least one start had to steal.
    EXPECT_EQ(next, script.size());
    EXPECT_EQ(maxActive, kVoiceCount);
    EXPECT_TRUE(stole);
    std::printf("[          ] %.0f Hz, %s kernel: max |bank - reference| = %.3g\n", param.sampleRate,
                param.portable ? "portable" : "AVX2", maxError);

    // The same session rendered in blocks between events gives the same floats.
    next = 0;
    for (long i = 0; i < frames;) {
        // Applies everything due at this frame, so the next event lies strictly later and each
        // block holds at least one sample.
        while (next < script.size() && script[next].frame == i)
            apply(blockwise, script[next++]);
        const long end = next < script.size() ? std::min(frames, script[next].frame) : frames;
        const float* gains = gainSets[i * 2 < frames ? 0 : 1];
        long stop = end;
        if (i * 2 < frames && stop * 2 >= frames)
            stop = (frames + 1) / 2; // gain change in the middle
        // First frame for which i * 2 >= frames, matching the switch in the loop above: with 5
        // frames it is 3. A block takes one set of gains, so it may not cross this point.
        blockwise.renderBlock(gains, blockOut.data() + i, static_cast<uint32_t>(stop - i));
        i = stop;
    }
    // Exact equality: where the blocks are split must not change a single sample.
    EXPECT_TRUE(blockOut == bankOut);
}

// Envelopes advanced by recurrences gather one rounding per sample: notes held for
// 12 s at 96 kHz still stay within the tolerance, with either kernel.
TEST(VoiceBankVsReferenceHeld, LongHeldNotesStayWithinOneNanoOfTheLiteralModel)
{
    // The portable kernel goes first, so that it has been compared before a CPU without AVX2 skips
    // the rest.
    for (const bool portable : {true, false}) {
        if (!portable)
            TINDRA_REQUIRE_OR_SKIP(voiceKernelAvx2Supported(),
                                   "no AVX2 + FMA on this CPU: the AVX2 kernel is not compared (portable one passed)");
        VoiceBank bank(96000.0);
        bank.setPortableKernel(portable);
        tindra_test::ReferenceVoiceBank reference(96000.0);
        // Part, note and sound for each voice, all held without release.
        const int voices[][3] = {{0, 57, 1}, {0, 60, 2}, {1, 64, 3}, {1, 67, 2}, {2, 33, 0}};
        for (const auto& v : voices) {
            bank.startVoice(v[0], v[1], 127, v[2], 0);
            reference.startVoice(v[0], v[1], 127, v[2], 0);
        }
        double maxError = 0.0;
        for (long i = 0; i < 12L * 96000; ++i)
            maxError = std::max(maxError, std::fabs(bank.renderSamplePrecise(kUnity)
                                                    - reference.renderSamplePrecise(kUnity)));
        EXPECT_EQ(bank.activeCount(), reference.activeCount());
        // Some voices must still sound after 12 s, or the end of the run would only compare
        // silence with silence.
        EXPECT_GE(bank.activeCount(), 2);
        EXPECT_LE(maxError, 1e-9) << (portable ? "portable" : "AVX2");
        std::printf("[          ] 12 s held, %s kernel: max |bank - reference| = %.3g\n",
                    portable ? "portable" : "AVX2", maxError);
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndKernels, VoiceBankVsReference,
                         ::testing::Values(ReferenceCase{44100.0, true}, ReferenceCase{48000.0, true},
                                           ReferenceCase{96000.0, true}, ReferenceCase{44100.0, false},
                                           ReferenceCase{48000.0, false}, ReferenceCase{96000.0, false}),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) {
                             // Suffixes must be unique and made of letters, digits or underscores,
                             // so the text from PrintTo can't be used. This gives names such as
                             // 44100Portable.
                             return std::to_string(static_cast<int>(info.param.sampleRate))
                                  + (info.param.portable ? "Portable" : "Avx2");
                         });
