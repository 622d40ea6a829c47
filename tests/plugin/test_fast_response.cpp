// "Respuesta rapida" (`fast`) through DPF's PluginExporter, read from the output audio as a
// listener hears it (microphone not monitored, instrument 1 whose fundamental is its
// strongest partial): the traps of short analysis windows each answered within a couple
// of periods of the sung pitch and on the right note, the parts' registers and triads,
// what a take records, and silence on material with no voice.
//
// The voice here is a Rosenberg glottal pulse train through two vowel formants (not the
// sawtooth of the other tests), with the trap of each case added to it.
#include "PluginHarness.hpp"
#include "Signals.hpp"

#include "pattern/NotesText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;

// One stretch of voice: pitch from `pitch` (gliding to `glideTo` from `glideAt` over
// `glideSeconds` when glideTo > 0), with the listed traps.
struct Voice {
    double start, end;
    double pitch;
    double glideTo = 0.0, glideAt = 0.0, glideSeconds = 0.04;
    double secondHarmonic = 0.0; // extra partial at twice the pitch, times the pulse's level
    double breathBefore = 0.0;   // seconds of breath noise before the voicing starts
    int creakyPeriods = 0;       // first periods with irregular length and level
    double vibratoCents = 0.0;
    double attack = 0.012;
};

class Biquad {
public:
    Biquad(double hz, double bandwidth)
    {
        const double r = std::exp(-M_PI * bandwidth / kRate);
        a1_ = 2.0 * r * std::cos(2.0 * M_PI * hz / kRate);
        a2_ = -r * r;
        gain_ = 1.0 - r;
    }
    double step(double x)
    {
        const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double a1_, a2_, gain_, y1_ = 0.0, y2_ = 0.0;
};

// Adds `v` to `out`, peak about `level`.
// The glottal flow over one period (phase 0..1), after Rosenberg: a rise over 40 % of the
// period, a fall over 16 %, closed after.
double rosenbergPulse(double phase)
{
    if (phase < 0.4)
        return 0.5 - 0.5 * std::cos(M_PI * phase / 0.4);
    if (phase < 0.56)
        return std::cos(0.5 * M_PI * (phase - 0.4) / 0.16);
    return 0.0;
}

void addVoice(std::vector<float>& out, const Voice& v, float level, uint32_t seed = 7)
{
    Noise noise(seed);
    Biquad f1(650.0, 90.0), f2(1100.0, 120.0); // an open "a"
    const size_t from = static_cast<size_t>((v.start - v.breathBefore) * kRate);
    const size_t voiced = static_cast<size_t>(v.start * kRate);
    const size_t to = std::min(out.size(), static_cast<size_t>((v.end + 0.02) * kRate));
    double phase = 0.0, periodScale = 1.0, pulseGain = 1.0;
    int periods = 0;
    for (size_t i = from; i < to; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double s = 0.0;
        if (i >= voiced) {
            double pitch = v.pitch;
            if (v.glideTo > 0.0 && t >= v.glideAt) {
                const double u = std::min(1.0, (t - v.glideAt) / v.glideSeconds);
                pitch += (v.glideTo - v.pitch) * (0.5 - 0.5 * std::cos(M_PI * u));
            }
            pitch += v.vibratoCents / 100.0 * std::sin(2.0 * M_PI * 5.5 * (t - v.start));
            phase += midiToHz(pitch) / kRate / periodScale;
            if (phase >= 1.0) {
                phase -= 1.0;
                ++periods;
                const bool creak = periods <= v.creakyPeriods;
                periodScale = creak ? 0.75 + 0.5 * (0.5 + 0.5 * noise.next()) : 1.0;
                pulseGain = creak ? 0.4 + 0.6 * (0.5 + 0.5 * noise.next()) : 1.0;
            }
            const double g = rosenbergPulse(phase);
            const double env = std::min(1.0, (t - v.start) / v.attack) * std::min(1.0, std::max(0.0, (v.end - t) / 0.015));
            const double source = pulseGain * g + v.secondHarmonic * std::sin(4.0 * M_PI * phase);
            s = env * (3.0 * f1.step(source) + 2.0 * f2.step(source) + 0.3 * source);
        }
        if (i < voiced)
            s += 0.03 * noise.next(); // breath before the voice
        out[i] += static_cast<float>(level * s);
    }
}

// A legato run into `out`: the voice of addVoice (an open "a" on a Rosenberg pulse) from
// `start` to `end`, on `pitches[0]` and gliding over 30 ms to each next one at `every`
// seconds, with `vibratoCents` at 5.5 Hz.
void addRun(std::vector<float>& out, double start, double end, const std::vector<double>& pitches, double every, double vibratoCents,
            float level)
{
    Biquad f1(650.0, 90.0), f2(1100.0, 120.0);
    const size_t from = static_cast<size_t>(start * kRate), to = std::min(out.size(), static_cast<size_t>((end + 0.02) * kRate));
    double phase = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const size_t step = std::min(pitches.size() - 1, static_cast<size_t>((t - start) / every));
        double pitch = pitches[step];
        const double into = t - start - static_cast<double>(step) * every;
        if (step > 0 && into < 0.03)
            pitch = pitches[step - 1] + (pitches[step] - pitches[step - 1]) * (0.5 - 0.5 * std::cos(M_PI * into / 0.03));
        pitch += vibratoCents / 100.0 * std::sin(2.0 * M_PI * 5.5 * (t - start));
        phase += midiToHz(pitch) / kRate;
        if (phase >= 1.0)
            phase -= 1.0;
        const double g = rosenbergPulse(phase);
        const double env = std::min(1.0, (t - start) / 0.012) * std::min(1.0, std::max(0.0, (end - t) / 0.015));
        out[i] += static_cast<float>(level * env * (3.0 * f1.step(g) + 2.0 * f2.step(g) + 0.3 * g));
    }
}

// The plug-in with `fast` on, its worker stepped by hand; the whole output kept.
class FastSession {
public:
    explicit FastSession(int part = 0)
    {
        h.engine().worker().stop();
        set(kParamFast, 1.0f);
        set(kParamScale, 0.0f);
        set(kParamMonitor, 0.0f);
        set(kParamSound, 1.0f);
        set(kParamPart, static_cast<float>(part));
        set(kParamQuantize, 0.0f);
        set(kParamTempo, 120.0f);
        set(kParamBars, 1.0f); // a 2 s loop
    }
    void set(uint32_t i, float v) { h.plugin().setParameterValue(i, v); }
    void play(const std::vector<float>& audio)
    {
        for (size_t pos = 0; pos < audio.size(); pos += kBlock) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlock, audio.size() - pos));
            h.runBlock(&audio[pos], &audio[pos], n);
            output.insert(output.end(), h.output(0).begin(), h.output(0).begin() + n);
        }
    }
    // First sample at or after `from` seconds where the output exceeds -60 dBFS; -1 if none.
    double firstSound(double from, double to = 1e9) const
    {
        for (size_t i = static_cast<size_t>(from * kRate); i < output.size() && i < to * kRate; ++i)
            if (std::fabs(output[i]) > 1e-3f)
                return static_cast<double>(i) / kRate;
        return -1.0;
    }
    // RMS of the output over `seconds` from `at`.
    double rms(double at, double seconds) const
    {
        const size_t from = static_cast<size_t>(at * kRate), n = static_cast<size_t>(seconds * kRate);
        double sum = 0.0;
        for (size_t i = from; i < from + n && i < output.size(); ++i)
            sum += static_cast<double>(output[i]) * output[i];
        return std::sqrt(sum / static_cast<double>(n));
    }
    // The note the output plays in `seconds` from `at` (nearest semitone of its period,
    // MIDI 20..100), or -1 when silent there. The output is read every fourth sample; the
    // period is the first peak of the normalized autocorrelation within 95 % of the best,
    // past its first negative lag, refined by a parabola.
    int noteAt(double at, double seconds = 0.03) const
    {
        const size_t from = static_cast<size_t>(at * kRate), n = static_cast<size_t>(seconds * kRate);
        if (from + n > output.size() || rms(at, seconds) < 1e-3)
            return -1;
        std::vector<double> x;
        for (size_t i = from; i < from + n; i += 4)
            x.push_back(output[i]);
        const double rate = kRate / 4.0;
        const int maxLag = std::min(static_cast<int>(rate / midiToHz(19.5)), static_cast<int>(x.size()) - 8);
        std::vector<double> r(static_cast<size_t>(maxLag) + 2, 0.0);
        for (int lag = 1; lag <= maxLag + 1; ++lag) {
            double xy = 0.0, xx = 0.0, yy = 0.0;
            for (size_t i = static_cast<size_t>(lag); i < x.size(); ++i) {
                xy += x[i] * x[i - static_cast<size_t>(lag)];
                xx += x[i] * x[i];
                yy += x[i - static_cast<size_t>(lag)] * x[i - static_cast<size_t>(lag)];
            }
            r[static_cast<size_t>(lag)] = xy / std::sqrt(std::max(xx * yy, 1e-30));
        }
        int lag = 1;
        while (lag <= maxLag && r[static_cast<size_t>(lag)] > 0.0)
            ++lag;
        double best = 0.0;
        for (int k = lag; k <= maxLag; ++k)
            best = std::max(best, r[static_cast<size_t>(k)]);
        for (int k = std::max(lag, 2); k <= maxLag; ++k) {
            const double y0 = r[static_cast<size_t>(k - 1)], y1 = r[static_cast<size_t>(k)], y2 = r[static_cast<size_t>(k + 1)];
            if (y1 >= 0.95 * best && y1 >= y0 && y1 > y2) {
                const double curvature = y0 - 2.0 * y1 + y2;
                const double shift = curvature < 0.0 ? 0.5 * (y0 - y2) / curvature : 0.0;
                const double hz = rate / (k + shift);
                return static_cast<int>(std::lround(69.0 + 12.0 * std::log2(hz / 440.0)));
            }
        }
        return -1;
    }
    std::vector<PatternNote> recorded(int channel)
    {
        h.engine().worker().pollOnce();
        const std::string text = h.plugin().getStateValue("pattern").buffer();
        std::vector<PatternNote> out;
        for (const PatternNote& n : parseNotesText(text.substr(text.find('\n') + 1)).notes)
            if (n.channel == channel)
                out.push_back(n);
        std::stable_sort(out.begin(), out.end(), [](const PatternNote& a, const PatternNote& b) { return a.start < b.start; });
        return out;
    }

    PluginHarness h{kRate, kBlock};
    std::vector<float> output;
};

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f); }

double periodSeconds(double pitch) { return 1.0 / midiToHz(pitch); }

} // namespace

// Each trap of a short window: the first sound comes within two periods of the sung pitch
// plus 8 ms after the voicing starts (the rise of the voice included), and from 10 ms
// after it to the voice's end the output's strongest partial is the sung note, never the
// octave above or below nor a note of the way.
TEST(FastResponse, TrapsOfShortWindowsAreAnsweredFastAndRight)
{
    struct Case {
        const char* name;
        Voice voice;
        int expected;    // the note that must sound (after a glide: the target)
        double judgeFrom; // seconds: where the expected note must sound from
    };
    const Case cases[] = {
        // The second partial 5 dB over the first at A2, 8 dB at D4 (measured on the input).
        {"strong second harmonic, A2", {0.2, 0.8, 45, 0, 0, 0.04, 1.0}, 45, 0.0},
        {"strong second harmonic, D4", {0.2, 0.8, 62, 0, 0, 0.04, 0.6}, 62, 0.0},
        {"breathy onset, C4", {0.3, 0.9, 60, 0, 0, 0.04, 0.0, 0.15}, 60, 0.0},
        {"creaky start, G3", {0.2, 0.8, 55, 0, 0, 0.04, 0.0, 0.0, 4}, 55, 0.0},
        // A quick note rises quickly: 5 ms.
        {"quick 60 ms note, E4", {0.2, 0.26, 64, 0, 0, 0.04, 0.0, 0.0, 0, 0.0, 0.005}, 64, 0.0},
        {"quick 60 ms note, A5", {0.2, 0.26, 81, 0, 0, 0.04, 0.0, 0.0, 0, 0.0, 0.005}, 81, 0.0},
        // The target note is judged from 100 ms after the glide, when the first note's
        // release has died away enough for the reader to name one note.
        {"slide A3 to D4", {0.2, 1.0, 57, 62, 0.5, 0.04}, 62, 0.54 + 0.1},
        {"vibrato +-50 cents, D4", {0.2, 1.2, 62, 0, 0, 0.04, 0.0, 0.0, 0, 50.0}, 62, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastSession s;
        std::vector<float> audio = silence(c.voice.end + 0.3);
        addVoice(audio, c.voice, 0.2f);
        s.play(audio);

        EXPECT_LT(s.firstSound(0.0, c.voice.start), 0.0) << "sound before the voicing (breath alone must not sound)";
        const double answer = s.firstSound(c.voice.start) - c.voice.start;
        // Creaky first periods (0.75 to 1.25 of the period each) carry no pitch to hear: the
        // count starts after them.
        const double creak = 1.25 * c.voice.creakyPeriods * periodSeconds(c.voice.pitch);
        const double limit = creak + 2.0 * periodSeconds(c.voice.pitch) + 0.008;
        EXPECT_GE(answer, 0.0);
        EXPECT_LE(answer, limit) << "answered after " << answer * 1000.0 << " ms";

        // The sung note (and only it, or the glide's start note before the target) sounds.
        const double judgeFrom = c.voice.start + std::max(answer, 0.0) + 0.01;
        for (double t = judgeFrom; t + 0.03 <= c.voice.end; t += 0.005) {
            const int note = s.noteAt(t);
            if (c.judgeFrom > 0.0 && t < c.judgeFrom) {
                if (t + 0.03 < c.voice.glideAt) {
                    EXPECT_EQ(note, static_cast<int>(c.voice.pitch)) << "at " << t << " s";
                }
                continue; // the glide itself
            }
            EXPECT_EQ(note, c.expected) << "at " << t << " s";
        }
        if (c.voice.glideTo > 0.0) {
            // The new note sounds soon after the voice came within 50 cents of it.
            const double within = c.voice.glideAt + c.voice.glideSeconds * std::acos(1.0 - 2.0 * (1.0 - 0.5 / std::fabs(c.voice.glideTo - c.voice.pitch))) / M_PI;
            // The new note sounds once its partial in 10 ms of output reaches half of what it
            // is when it sounds alone (its first 10 ms centred on that moment).
            const double f = midiToHz(c.expected);
            const size_t n = static_cast<size_t>(0.01 * kRate);
            const double alone = toneAmplitude(&s.output[static_cast<size_t>((c.judgeFrom + 0.05) * kRate)], n, f, kRate);
            double sounded = -1.0;
            for (double t = c.voice.glideAt; t + 0.01 <= c.voice.end; t += 0.0005) {
                if (toneAmplitude(&s.output[static_cast<size_t>(t * kRate)], n, f, kRate) >= 0.5 * alone) {
                    sounded = t + 0.005;
                    break;
                }
            }
            EXPECT_GE(sounded, 0.0);
            EXPECT_LE(sounded - within, 0.025) << "the slide's target sounded " << (sounded - within) * 1000.0
                                               << " ms after the voice reached it";
        }
        // The synth lets go soon after the voice: 200 ms after it, 34 dB under the note.
        EXPECT_LT(s.rms(c.voice.end + 0.2, 0.01), 0.02 * s.rms(c.voice.start + answer, 0.05))
            << "still sounding 200 ms after the voice";
    }
}

// Where short windows read a period wrong while a note is held, on two tones of their own
// (no glottal pulse): a bright high note (five equal partials up to 5 kHz), whose period
// falls between two lags of the analysis so that the double lag seems the clearer; and a
// low sawtooth through a narrow formant at 600 or 740 Hz that rings for several of its
// own periods between two pulses, so that its lag seems a period. The high note sounds
// throughout, never its octave below; the low tone's legato step down sounds from 60 ms
// after its 30 ms glide and is held from there.
TEST(FastResponse, BrightHighNotesAndRingingFormantsAreReadByTheirPeriod)
{
    struct Case {
        const char* name;
        double pitch, glideTo; // glideTo 0: held
        double vibratoCents;
        double formantHz;      // 0: the bright tone
    };
    const Case cases[] = {
        {"bright C6", 84, 0, 0, 0},
        {"bright G#5", 80, 0, 0, 0},
        {"bright A5 with vibrato +-40 cents", 81, 0, 40, 0},
        {"bright C6 with vibrato +-40 cents", 84, 0, 40, 0},
        {"D3 to B2 through a formant at 740 Hz", 50, 47, 0, 740},
        {"A2 to F#2 through a formant at 740 Hz", 45, 42, 0, 740},
        {"D3 to B2 through a formant at 600 Hz", 50, 47, 0, 600},
    };
    constexpr double kStart = 0.2, kEnd = 1.0, kGlideAt = 0.5, kGlide = 0.03;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio = silence(kEnd + 0.3);
        Biquad formant(c.formantHz > 0.0 ? c.formantHz : 1000.0, 30.0), f1(500.0, 80.0), f2(1500.0, 150.0);
        double phase = 0.0;
        for (size_t i = static_cast<size_t>(kStart * kRate); i < static_cast<size_t>(kEnd * kRate); ++i) {
            const double t = static_cast<double>(i) / kRate;
            double pitch = c.pitch + c.vibratoCents / 100.0 * std::sin(2.0 * M_PI * 5.5 * t);
            if (c.glideTo > 0.0 && t >= kGlideAt)
                pitch += (c.glideTo - c.pitch) * (0.5 - 0.5 * std::cos(M_PI * std::min(1.0, (t - kGlideAt) / kGlide)));
            const double hz = midiToHz(pitch);
            phase += hz / kRate;
            phase -= std::floor(phase);
            double x = 0.0;
            if (c.formantHz > 0.0) {
                const double saw = 2.0 * phase - 1.0;
                x = 2.0 * (10.0 * formant.step(saw) + f1.step(saw) + f2.step(saw));
            } else {
                for (int k = 1; k <= 5 && k * hz < 5000.0; ++k)
                    x += std::sin(2.0 * M_PI * k * phase + 0.7 * k * k);
            }
            const double env = std::min(1.0, (t - kStart) / 0.01) * std::min(1.0, (kEnd - t) / 0.015);
            audio[i] = static_cast<float>(0.05 * env * x);
        }
        FastSession s;
        s.play(audio);
        const int expected = static_cast<int>(c.glideTo > 0.0 ? c.glideTo : c.pitch);
        int wrong = 0;
        for (double t = c.glideTo > 0.0 ? kGlideAt + kGlide + 0.06 : kStart + 0.05; t + 0.03 <= kEnd; t += 0.005) {
            const int note = s.noteAt(t);
            if (note != expected && ++wrong <= 3)
                ADD_FAILURE() << "at " << t << " s the synth plays " << note << ", not " << expected;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A take with `fast` on records what was heard, dated where the voice began: every sung note
// once, at its pitch, within 15 ms of its start; the vibrato note is one note; and the
// slide's target starts where the voice left the first note, not where it was heard.
TEST(FastResponse, ATakeRecordsTheFastNotesWhereTheyWereSung)
{
    FastSession s;
    std::vector<float> audio = silence(2.3);
    const Voice voices[] = {
        {0.10, 0.40, 48},
        {0.55, 0.75, 67, 0, 0, 0.04, 1.5},
        {0.90, 1.30, 57, 0, 0, 0.04, 0.0, 0.0, 0, 45.0},
        {1.45, 1.95, 60, 64, 1.70, 0.03},
    };
    for (const Voice& v : voices)
        addVoice(audio, v, 0.2f, static_cast<uint32_t>(v.pitch));
    s.set(kParamRecord, 1.0f);
    s.play(audio);
    const std::vector<PatternNote> notes = s.recorded(0);
    struct Expected { int pitch; double start; };
    const Expected expected[] = {{48, 0.10}, {67, 0.55}, {57, 0.90}, {60, 1.45}, {64, 1.70}};
    ASSERT_EQ(notes.size(), std::size(expected)) << "recorded " << notes.size() << " notes";
    for (size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notes[i].pitch, expected[i].pitch);
        const double startSeconds = notes[i].start * 60.0 / 120.0;
        EXPECT_NEAR(startSeconds, expected[i].start, 0.015);
    }
}

// Legato changes by a fourth and a fifth in a room whose tail is loud beside the voice:
// while the previous note rings on, the two notes read together as their common period,
// two octaves or a twelfth under the first, and with the tail as loud as the voice that
// common period comes back after the new note was found. The take still records each sung
// note once, at its pitch, starting within 30 ms of where the voice left the previous note.
// In the cases from {55, 48} on, the room's reading moves the tracker off the note sung
// (after the change, or in the tail after the voice ended) and a moment later back onto it:
// the take keeps that note going, never records it a second time from there. In the last
// two the room's mix gives no reading for a while after the change: the note found when the
// readings come back is dated where they were lost.
TEST(FastResponse, ALegatoChangeInARoomIsRecordedAsTheNoteSung)
{
    struct Case {
        double from, to;
        float wet;            // the room's level beside the voice
        double vibrato = 0.0; // cents
    };
    const Case cases[] = {{69, 64, 0.6f}, {64, 69, 0.6f}, {67, 60, 0.6f}, {62, 57, 0.6f}, {60, 65, 0.6f},
                          {57, 64, 0.6f}, {65, 72, 0.6f}, {71, 64, 0.6f}, {67, 60, 1.0f}, {72, 67, 1.0f},
                          {55, 48, 0.6f}, {62, 67, 0.6f}, {62, 64, 0.6f}, {62, 57, 1.0f}, {60, 53, 0.6f, 40.0},
                          {57, 62, 0.6f, 40.0}, {55, 53, 1.0f, 40.0}, {60, 62, 1.0f, 40.0}, {57, 52, 1.0f},
                          {48, 41, 1.0f, 40.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << ", room " << c.wet << ", vibrato " << c.vibrato);
        FastSession s;
        std::vector<float> audio = silence(2.3); // the take: one pass of the 2 s loop
        Voice v{0.2, 1.3, c.from, c.to, 0.7, 0.03};
        v.vibratoCents = c.vibrato;
        addVoice(audio, v, 0.2f);
        addRoom(audio, kRate, 1.5, c.wet);
        s.set(kParamRecord, 1.0f);
        s.play(audio);
        const std::vector<PatternNote> notes = s.recorded(0);
        ASSERT_EQ(notes.size(), 2u) << "recorded " << (notes.empty() ? -1 : notes.back().pitch) << " last";
        EXPECT_EQ(notes[0].pitch, static_cast<int>(c.from));
        EXPECT_EQ(notes[1].pitch, static_cast<int>(c.to));
        EXPECT_NEAR(notes[1].start * 60.0 / 120.0, 0.7, 0.03);
    }
}

// Key, scale, registers and triads work as without `fast`: the bass part plays the sung
// pitch class in 24..35, the chord part the scale's triad in 48..59 (La menor, sung Si:
// 59, 62, 65), and `detected` reads the note played (the chord's root); a bass voice is
// read down to its low Do (65 Hz).
TEST(FastResponse, RegistersAndTriadsAsWithoutFast)
{
    struct Case { int part; int key; int scale; int sung; std::vector<int> sounding; };
    const Case cases[] = {
        {2, 0, 0, 55, {31}},
        {2, 0, 0, 69, {33}},
        {1, 9, 2, 71, {59, 62, 65}},
        {1, 0, 0, 62, {50, 54, 57}},
        {0, 0, 1, 61, {60}}, // Do mayor: Do# goes down to Do
        {0, 0, 0, 37, {37}}, // a bass voice's low Do#, 69 Hz
        {2, 0, 0, 36, {24}}, // and its Do, 65 Hz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "part " << c.part << " sung " << c.sung);
        FastSession s(c.part);
        s.set(kParamKey, static_cast<float>(c.key));
        s.set(kParamScale, static_cast<float>(c.scale));
        std::vector<float> audio = silence(0.7);
        addVoice(audio, {0.1, 0.6, static_cast<double>(c.sung)}, 0.2f);
        const long half = static_cast<long>(0.4 * kRate);
        s.play(std::vector<float>(audio.begin(), audio.begin() + half));
        EXPECT_EQ(s.h.plugin().getParameterValue(kParamDetected), static_cast<float>(c.sounding.front()));
        s.play(std::vector<float>(audio.begin() + half, audio.end()));
        // 300 ms of the held note: partials a semitone apart stand apart (3 Hz resolution).
        const size_t from = static_cast<size_t>(0.25 * kRate), n = static_cast<size_t>(0.3 * kRate);
        // Every note of the chord (or the one note) is among the strongest partials, and the
        // strongest of all is one of them.
        double loudest = 0.0;
        int strongest = -1;
        for (int note = 20; note <= 100; ++note) {
            const double a = toneAmplitude(&s.output[from], n, midiToHz(note), kRate);
            if (a > loudest) {
                loudest = a;
                strongest = note;
            }
        }
        EXPECT_NE(std::find(c.sounding.begin(), c.sounding.end(), strongest), c.sounding.end()) << "strongest " << strongest;
        for (int note : c.sounding)
            EXPECT_GT(toneAmplitude(&s.output[from], n, midiToHz(note), kRate), 0.3 * loudest) << "note " << note;
    }
}

// Material with no voice gives no sound at all with `fast` on: breath noise over the gate,
// mains hum with harmonics, a fan's broadband noise with its blade tone; and a voice with
// `live` off, or under the gate, is not played.
TEST(FastResponse, NothingSoundsWithoutAVoiceToPlay)
{
    struct Case { const char* name; int kind; };
    const Case cases[] = {{"breath", 0}, {"hum 50 Hz", 1}, {"hum 60 Hz", 2}, {"fan", 3}, {"live off", 4}, {"under the gate", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastSession s;
        std::vector<float> audio = silence(2.0);
        Noise noise(static_cast<uint32_t>(c.kind + 3));
        double lp = 0.0, lp2 = 0.0;
        for (size_t i = 0; i < audio.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double swell = 0.5 - 0.5 * std::cos(2.0 * M_PI * t / 1.6); // breathing in and out
            const double n = noise.next();
            lp += 0.3 * (n - lp);
            lp2 += 0.02 * (n - lp2);
            switch (c.kind) {
            case 0: audio[i] = static_cast<float>(0.15 * swell * (n - lp)); break;
            case 1:
            case 2: {
                const double mains = c.kind == 1 ? 50.0 : 60.0;
                double v = 0.0;
                for (int k = 1; k <= 6; ++k)
                    v += std::sin(2.0 * M_PI * mains * k * t + k) / k;
                audio[i] = static_cast<float>(0.03 * v);
                break;
            }
            case 3: audio[i] = static_cast<float>(0.2 * lp2 + 0.01 * n + 0.004 * std::sin(2.0 * M_PI * 180.0 * t)); break;
            default: break;
            }
        }
        if (c.kind == 4) {
            s.set(kParamLive, 0.0f);
            addVoice(audio, {0.3, 1.0, 60}, 0.2f);
        } else if (c.kind == 5) {
            s.set(kParamGate, -20.0f);
            addVoice(audio, {0.3, 1.0, 60}, 0.004f);
        }
        s.play(audio);
        EXPECT_LT(s.firstSound(0.0), 0.0) << "sounded at " << s.firstSound(0.0) << " s";
    }
}

// Switching `fast` while a note sounds ends that note and the other path takes over: no
// voice is left hanging when the voice stops, either way.
TEST(FastResponse, SwitchingDuringANoteLeavesNothingHanging)
{
    for (const float to : {0.0f, 1.0f}) {
        SCOPED_TRACE(to);
        FastSession s;
        s.set(kParamFast, 1.0f - to);
        std::vector<float> audio = silence(1.6);
        addVoice(audio, {0.1, 1.0, 57}, 0.2f);
        const size_t half = static_cast<size_t>(0.5 * kRate);
        s.play(std::vector<float>(audio.begin(), audio.begin() + static_cast<long>(half)));
        EXPECT_GE(s.firstSound(0.1, 0.5), 0.0) << "the note before the switch was not heard";
        s.set(kParamFast, to);
        s.play(std::vector<float>(audio.begin() + static_cast<long>(half), audio.end()));
        EXPECT_EQ(s.noteAt(0.8), 57);
        EXPECT_LT(s.rms(1.2, 0.01), 0.01 * s.rms(0.6, 0.05)) << "a note hangs after the voice stopped";
    }
}

// Quick notes in a take with `fast` on: four 60 ms notes in each register are recorded,
// each at its pitch and about as long as it was sung; a 30 ms blip of voice between them
// sounds for a moment but is no note of the take.
TEST(FastResponse, ATakeKeepsQuickNotesButNoBlips)
{
    for (double low : {40.0, 52.0, 64.0, 76.0}) {
        SCOPED_TRACE(low);
        FastSession s;
        std::vector<float> audio = silence(2.3);
        for (int i = 0; i < 4; ++i)
            addVoice(audio, {0.2 + 0.3 * i, 0.26 + 0.3 * i, low + i, 0, 0, 0.04, 0.0, 0.0, 0, 0.0, 0.005}, 0.2f);
        addVoice(audio, {1.5, 1.53, low + 7, 0, 0, 0.04, 0.0, 0.0, 0, 0.0, 0.005}, 0.2f);
        s.set(kParamRecord, 1.0f);
        s.play(audio);
        EXPECT_GT(s.rms(1.5, 0.03), 0.0) << "the blip is not played";
        const std::vector<PatternNote> notes = s.recorded(0);
        ASSERT_EQ(notes.size(), 4u) << "recorded " << (notes.empty() ? -1 : notes.back().pitch) << " last";
        for (size_t i = 0; i < notes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(notes[i].pitch, static_cast<int>(low) + static_cast<int>(i));
            EXPECT_NEAR(notes[i].start * 0.5, 0.2 + 0.3 * static_cast<double>(i), 0.01);
            EXPECT_NEAR(notes[i].length * 0.5, 0.06, 0.01);
        }
    }
}

// Quick legato runs with `fast` on, whole and half steps up and down, 100 to 190 ms a note,
// with and without vibrato: each note sounds in its own time and the take records every
// one at its pitch, where the voice reached it. (A half step at the end of a whole step is
// where a misread glide would be taken for a correction.)
TEST(FastResponse, AQuickLegatoRunKeepsEveryNote)
{
    const std::vector<std::vector<double>> runs = {{62, 64, 65, 67}, {60, 62, 64, 65}, {57, 59, 60, 62}, {69, 71, 72, 74},
                                                   {52, 53, 55, 57}, {65, 64, 62, 60}, {72, 71, 69, 67}, {64, 63, 62, 61}};
    for (double every : {0.1, 0.15, 0.19})
        for (double vibrato : {0.0, 30.0})
            for (const auto& run : runs) {
                SCOPED_TRACE(testing::Message() << run[0] << " .. " << run[3] << ", " << every << " s a note, vibrato " << vibrato);
                FastSession s;
                std::vector<float> audio = silence(2.3);
                addRun(audio, 0.2, 0.2 + 4.0 * every, run, every, vibrato, 0.2f);
                s.set(kParamRecord, 1.0f);
                s.play(audio);
                for (size_t i = 0; i < run.size(); ++i) {
                    const double t = 0.2 + every * (static_cast<double>(i) + 0.7);
                    EXPECT_EQ(s.noteAt(t), static_cast<int>(run[i])) << "at " << t << " s";
                }
                const std::vector<PatternNote> notes = s.recorded(0);
                ASSERT_EQ(notes.size(), run.size());
                for (size_t i = 0; i < notes.size(); ++i) {
                    EXPECT_EQ(notes[i].pitch, static_cast<int>(run[i])) << "note " << i;
                    EXPECT_NEAR(notes[i].start * 0.5, 0.2 + every * static_cast<double>(i), 0.03) << "note " << i;
                }
            }
}

// A legato change sung with a wide vibrato (+-50 cents) in a room: the glide's last readings,
// or the vibrato's swing, start the note a semitone short (or long) of the one sung, and the
// readings then centre on the note sung. The take records each sung note once, at its pitch,
// the second starting within 30 ms of where the voice left the first: the note is retuned
// in place, not recorded again from where the readings settled.
TEST(FastResponse, ALegatoNoteWithAWideVibratoInARoomIsRecordedAtItsCentre)
{
    struct Case {
        double from, to;
        float wet;
    };
    const Case cases[] = {{72, 75, 0.6f}, {72, 75, 1.0f}, {72, 76, 0.6f}, {72, 70, 0.6f}, {72, 74, 1.0f},
                          {67, 70, 0.6f}, {67, 64, 0.6f}, {60, 58, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << ", room " << c.wet);
        FastSession s;
        std::vector<float> audio = silence(2.3);
        Voice v{0.2, 1.3, c.from, c.to, 0.7, 0.03};
        v.vibratoCents = 50.0;
        addVoice(audio, v, 0.2f);
        addRoom(audio, kRate, 1.5, c.wet);
        s.set(kParamRecord, 1.0f);
        s.play(audio);
        const std::vector<PatternNote> notes = s.recorded(0);
        std::string heard;
        for (const PatternNote& n : notes)
            heard += " " + std::to_string(n.pitch) + "@" + std::to_string(n.start * 0.5);
        ASSERT_EQ(notes.size(), 2u) << "recorded" << heard;
        EXPECT_EQ(notes[0].pitch, static_cast<int>(c.from)) << heard;
        EXPECT_EQ(notes[1].pitch, static_cast<int>(c.to)) << heard;
        EXPECT_NEAR(notes[1].start * 0.5, 0.7, 0.03) << heard;
    }
}
