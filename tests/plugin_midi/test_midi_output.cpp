// Brelwick Tindra MIDI through DPF's PluginExporter, as a host wrapper drives it: what it
// sends for sung notes, beat-boxed hits and the pattern's playback (channels, pitches,
// sample positions read against the synth's own output), that every note it starts is
// ended whatever stops it, that a full host buffer loses nothing, and that nothing in
// run() allocates.
#include "Performance.hpp"
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace DISTRHO;
using namespace tindra_test;

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 256;

// Blocks of 256, 61 and 200 frames in turn (sizes that do not divide one another), or all
// of `block` frames.
void feed(PluginHarness& h, const std::vector<float>& in, std::vector<float>* out = nullptr, uint32_t block = 0)
{
    static constexpr uint32_t kSizes[] = {256, 61, 200};
    size_t k = 0;
    for (size_t pos = 0; pos < in.size(); ++k) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block != 0 ? block : kSizes[k % 3], in.size() - pos));
        h.runBlock(in.data() + pos, in.data() + pos, n);
        if (out != nullptr)
            out->insert(out->end(), h.output(0).begin(), h.output(0).begin() + n);
        h.engine().worker().pollOnce();
        pos += n;
    }
}

void silence(PluginHarness& h, double seconds, std::vector<float>* out = nullptr)
{
    feed(h, std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f), out);
}

// A note as the host saw it: on at `on`, off at `off` (UINT64_MAX while it is on).
struct HeldNote {
    int channel, note, velocity;
    uint64_t on, off;
};

// Pairs the messages into notes and checks what every host relies on: each message lies
// inside its block and the messages of a block are in order; a note-off ends a note that
// is on; a note-on never starts a note that is already on.
std::vector<HeldNote> notesOf(const std::vector<SentMidi>& midi)
{
    std::vector<HeldNote> notes;
    std::map<std::pair<int, int>, size_t> open;
    for (size_t i = 0; i < midi.size(); ++i) {
        const SentMidi& m = midi[i];
        EXPECT_LT(m.frame, m.blockFrames) << "message " << i << " outside its block";
        if (i > 0 && midi[i - 1].block == m.block) {
            EXPECT_LE(midi[i - 1].frame, m.frame) << "messages of block " << m.block << " out of order";
        }
        const auto key = std::make_pair(m.channel(), static_cast<int>(m.data1));
        if (m.isNoteOn()) {
            EXPECT_EQ(open.count(key), 0u) << "note-on of a note already on: channel " << key.first << " note "
                                           << key.second << " at " << m.sample;
            open[key] = notes.size();
            notes.push_back({key.first, key.second, m.data2, m.sample, UINT64_MAX});
        } else if (m.isNoteOff()) {
            auto it = open.find(key);
            EXPECT_TRUE(it != open.end()) << "note-off of a note not on: channel " << key.first << " note "
                                          << key.second << " at " << m.sample;
            if (it != open.end()) {
                notes[it->second].off = m.sample;
                open.erase(it);
            }
        } else {
            ADD_FAILURE() << "unexpected MIDI status " << int(m.status);
        }
    }
    return notes;
}

size_t stillOn(const std::vector<HeldNote>& notes)
{
    return static_cast<size_t>(std::count_if(notes.begin(), notes.end(), [](const HeldNote& n) { return n.off == UINT64_MAX; }));
}

std::vector<float> sung(const std::vector<SungNote>& notes, double seconds)
{
    std::vector<float> x(static_cast<size_t>(seconds * kRate), 0.0f);
    sing(x, kRate, notes, 0.25f);
    return x;
}

// The harness with the settings of these tests: 120 BPM, one-bar loop, chromatic scale
// on C (a sung note is its own note), the worker stepped by hand.
void setUp(PluginHarness& h, int part, int scale = 0)
{
    h.engine().worker().stop();
    h.plugin().setParameterValue(kParamTempo, 120.0f);
    h.plugin().setParameterValue(kParamBars, 1.0f);
    h.plugin().setParameterValue(kParamKey, 0.0f);
    h.plugin().setParameterValue(kParamScale, static_cast<float>(scale));
    h.plugin().setParameterValue(kParamPart, static_cast<float>(part));
}

} // namespace

TEST(MidiVariant, ItsOwnIdentityAndTwoParametersMore)
{
    PluginHarness h{kRate, kBlock};
    PluginExporter& p = h.plugin();
    EXPECT_STREQ(p.getLabel(), "BrelwickTindraMIDI");
    EXPECT_NE(p.getUniqueId(), d_cconst('B', 'w', 'T', 'd')) << "the VST3 class id would be Brelwick Tindra's";
    ASSERT_EQ(p.getParameterCount(), kParameterCount + 2);
    for (uint32_t i = 0; i < kParameterCount; ++i)
        EXPECT_STREQ(p.getParameterSymbol(i), kParameterTable[i].symbol) << "parameter " << i << " moved";
    struct Extra {
        uint32_t index;
        const char* symbol;
    };
    for (const Extra& e : {Extra{kParamMidiSynth, "synth"}, Extra{kParamMidiPattern, "send_pattern"}}) {
        EXPECT_STREQ(p.getParameterSymbol(e.index), e.symbol);
        EXPECT_EQ(p.getParameterRanges(e.index).def, 1.0f) << e.symbol << " is on by default";
        EXPECT_EQ(p.getParameterValue(e.index), 1.0f) << e.symbol;
        EXPECT_TRUE((p.getParameterHints(e.index) & kParameterIsAutomatable) != 0) << e.symbol;
        EXPECT_FALSE(p.isParameterOutput(e.index)) << e.symbol;
    }
}

// Sung notes, one second apart so that the synth is silent before each: the note-on is
// on the part's channel, at the sample where the synth's output starts, with a pitch the
// musician expects of the part; the note-off comes as the voice stops.
TEST(MidiVariant, SungNotesGoOutWhereTheSynthStartsThem)
{
    struct Case {
        const char* what;
        int part, scale, channel;
        size_t notesPerSung; // chords play triads
    };
    const Case cases[] = {{"melody", 0, 0, 1, 1}, {"chords", 1, 1, 2, 3}, {"bass", 2, 0, 3, 1}};
    const std::vector<SungNote> notes = {{0.3, 0.8, 60, false}, {1.8, 2.3, 64, false}, {3.3, 3.8, 67, false}};
    constexpr bool kCMajor[12] = {true, false, true, false, true, true, false, true, false, true, false, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHarness h{kRate, kBlock};
        setUp(h, c.part, c.scale);
        std::vector<float> out;
        feed(h, sung(notes, 5.0), &out);
        EXPECT_EQ(h.audioThreadAllocations(), 0u);

        const std::vector<HeldNote> held = notesOf(h.midi());
        ASSERT_EQ(held.size(), notes.size() * c.notesPerSung);
        EXPECT_EQ(stillOn(held), 0u) << "a note was left on after the voice stopped";
        for (size_t k = 0; k < notes.size(); ++k) {
            const SungNote& s = notes[k];
            const HeldNote* group = &held[k * c.notesPerSung];
            const uint64_t on = group[0].on;
            for (size_t j = 0; j < c.notesPerSung; ++j) {
                EXPECT_EQ(group[j].channel, c.channel);
                EXPECT_EQ(group[j].on, on) << "a chord's notes start together";
                EXPECT_GE(group[j].velocity, 1);
                // It ends as the voice stops: not before the sung note, not long after it.
                EXPECT_GT(group[j].off, static_cast<uint64_t>((s.end - 0.01) * kRate));
                EXPECT_LT(group[j].off, static_cast<uint64_t>((s.end + 0.2) * kRate));
            }
            // Read from the synth's own output: silent up to the note-on, sounding from it.
            ASSERT_LT(on + 2, out.size());
            ASSERT_GT(on, 64u);
            for (uint64_t i = on - 64; i < on; ++i)
                ASSERT_EQ(out[i], 0.0f) << "the synth sounded at " << i << " before the note-on at " << on;
            EXPECT_TRUE(out[on] != 0.0f || out[on + 1] != 0.0f) << "the synth is silent at the note-on " << on;
            EXPECT_GT(on, static_cast<uint64_t>(s.start * kRate)) << "sent before it was sung";
            EXPECT_LT(on, static_cast<uint64_t>((s.start + 0.12) * kRate)) << "sent long after it was sung";

            if (c.part == 0) {
                EXPECT_EQ(group[0].note, s.pitch);
            } else if (c.part == 2) {
                EXPECT_EQ(group[0].note % 12, s.pitch % 12) << "the bass plays the sung note's name";
                EXPECT_LT(group[0].note, 48) << "the bass plays in its register";
            } else {
                std::vector<int> triad;
                for (size_t j = 0; j < 3; ++j)
                    triad.push_back(group[j].note);
                std::sort(triad.begin(), triad.end());
                EXPECT_EQ(triad[0] % 12, s.pitch % 12) << "the chord's root is the sung note";
                EXPECT_TRUE(triad[0] < triad[1] && triad[1] < triad[2] && triad[2] - triad[0] <= 12);
                for (int n : triad)
                    EXPECT_TRUE(kCMajor[n % 12]) << "note " << n << " of the chord is not in C major";
            }
        }
    }
}

// Beat-boxed hits in the drum part: every hit is a note on channel 10 (a kick, snare or
// hi-hat note), sent just after the hit, ended when its drum voice has died away (about a
// second; a hi-hat choked by the next one sooner).
TEST(MidiVariant, HitsGoOutOnChannelTen)
{
    PluginHarness h{kRate, kBlock};
    setUp(h, 3);
    const double at[] = {0.3, 0.8, 1.3, 1.8};
    const Hit kinds[] = {Hit::Kick, Hit::Snare, Hit::Hat, Hit::Kick};
    std::vector<float> x(static_cast<size_t>(3.5 * kRate), 0.0f);
    for (int i = 0; i < 4; ++i)
        addHit(x, kRate, kinds[i], at[i], 0.2f);
    feed(h, x);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
    const std::vector<HeldNote> held = notesOf(h.midi());
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(stillOn(held), 0u);
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].channel, 10);
        EXPECT_TRUE(held[i].note == 36 || held[i].note == 38 || held[i].note == 42) << held[i].note;
        EXPECT_GE(held[i].on, static_cast<uint64_t>(at[i] * kRate));
        EXPECT_LT(held[i].on, static_cast<uint64_t>((at[i] + 0.03) * kRate));
        EXPECT_GT(held[i].off, held[i].on);
    }
}

namespace {

struct WrittenNote {
    double start; // beats
    int pitch, velocity;
};

// The pattern's notes from its "notes" text: "start length pitch velocity channel index group".
std::vector<WrittenNote> patternNotes(PluginHarness& h)
{
    std::istringstream in(h.plugin().getStateValue("notes").buffer());
    std::string header;
    std::getline(in, header);
    std::vector<WrittenNote> notes;
    double start, length;
    int pitch, velocity, channel, index, group;
    while (in >> start >> length >> pitch >> velocity >> channel >> index >> group)
        notes.push_back({start, pitch, velocity});
    return notes;
}

// A melody take of one loop (2 s at 120 BPM), then the input silent and `live` off.
void recordMelody(PluginHarness& h)
{
    setUp(h, 0);
    h.plugin().setParameterValue(kParamQuantize, 0.0f);
    h.plugin().setParameterValue(kParamRecord, 1.0f);
    feed(h, sung({{0.2, 0.6, 62, false}, {0.9, 1.3, 65, false}, {1.5, 1.8, 69, false}}, 2.2));
    ASSERT_EQ(h.plugin().getParameterValue(kParamRecord), 0.0f) << "the take did not end";
    silence(h, 0.5);
    h.plugin().setParameterValue(kParamLive, 0.0f);
}

} // namespace

// The pattern's playback goes out as it plays (its notes, at their places in each pass of
// the loop); with "Enviar patron" off it is only heard, and switched off mid-note its
// sounding notes end at once.
TEST(MidiVariant, PatternPlaybackIsSentUnlessLeftOut)
{
    PluginHarness h{kRate, kBlock};
    recordMelody(h);
    const std::vector<WrittenNote> written = patternNotes(h);
    ASSERT_EQ(written.size(), 3u) << h.plugin().getStateValue("notes").buffer();

    h.midi().clear();
    const uint64_t loopStart = h.samplesRun();
    h.plugin().setParameterValue(kParamPlay, 1.0f);
    silence(h, 4.0); // two passes
    h.plugin().setParameterValue(kParamPlay, 0.0f);
    silence(h, 0.3);
    const std::vector<HeldNote> sent = notesOf(h.midi());
    ASSERT_EQ(sent.size(), 2 * written.size());
    EXPECT_EQ(stillOn(sent), 0u) << "stopping playback left a note on";
    for (size_t pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k < written.size(); ++k) {
            const HeldNote& n = sent[pass * written.size() + k];
            const double expected = static_cast<double>(loopStart) + (pass * 4.0 + written[k].start) * 0.5 * kRate;
            EXPECT_EQ(n.channel, 1);
            EXPECT_EQ(n.note, written[k].pitch);
            EXPECT_EQ(n.velocity, written[k].velocity);
            EXPECT_NEAR(static_cast<double>(n.on), expected, 2.0) << "pass " << pass << " note " << k;
        }

    // Left out: heard, not sent.
    h.midi().clear();
    h.plugin().setParameterValue(kParamMidiPattern, 0.0f);
    h.plugin().setParameterValue(kParamPlay, 1.0f);
    std::vector<float> out;
    silence(h, 2.0, &out);
    EXPECT_TRUE(h.midi().empty()) << h.midi().size() << " messages sent with the playback left out";
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.01f) << "the playback is no longer heard";

    // Switched off in the middle of a note: that note ends in the same block.
    h.plugin().setParameterValue(kParamPlay, 0.0f);
    silence(h, 0.5);
    h.plugin().setParameterValue(kParamMidiPattern, 1.0f);
    h.midi().clear();
    h.plugin().setParameterValue(kParamPlay, 1.0f);
    const double firstOn = written[0].start * 0.5 + 0.05; // seconds into the pass
    silence(h, firstOn);
    ASSERT_EQ(stillOn(notesOf(h.midi())), 1u) << "the first note should be sounding";
    h.plugin().setParameterValue(kParamMidiPattern, 0.0f);
    h.runSilence(64);
    EXPECT_EQ(stillOn(notesOf(h.midi())), 0u) << "switching the playback out left its note on";
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// "Sintetizador propio" off: the output is silent (only the microphone would be heard)
// and exactly the same MIDI goes out.
TEST(MidiVariant, WithoutTheSynthOnlyMidiLeaves)
{
    const std::vector<float> x = sung({{0.2, 0.7, 60, false}, {1.0, 1.5, 67, false}}, 2.0);
    std::vector<std::vector<SentMidi>> sent;
    for (float synth : {1.0f, 0.0f}) {
        PluginHarness h{kRate, kBlock};
        setUp(h, 0);
        h.plugin().setParameterValue(kParamMidiSynth, synth);
        std::vector<float> out;
        feed(h, x, &out);
        const float peak = std::fabs(*std::max_element(out.begin(), out.end(), [](float a, float b) {
            return std::fabs(a) < std::fabs(b);
        }));
        if (synth > 0.5f) {
            EXPECT_GT(peak, 0.01f);
        } else {
            EXPECT_EQ(peak, 0.0f) << "the built-in synth is heard while switched off";
        }
        sent.push_back(h.midi());
    }
    ASSERT_EQ(notesOf(sent[0]).size(), 2u);
    ASSERT_EQ(sent[0].size(), sent[1].size());
    for (size_t i = 0; i < sent[0].size(); ++i) {
        EXPECT_EQ(sent[0][i].sample, sent[1][i].sample) << i;
        EXPECT_EQ(sent[0][i].status, sent[1][i].status) << i;
        EXPECT_EQ(sent[0][i].data1, sent[1][i].data1) << i;
    }
}

// Whatever stops the sound stops the notes: for each way, a held sung note with the
// pattern playing under it, then the stop; within the next block every note is ended.
TEST(MidiVariant, NothingHangsWhateverStopsTheSound)
{
    enum Ends { kEverything, kSung, kPattern, kInTheEnd }; // what must be off after the stop's block
    struct Case {
        const char* what;
        void (*stop)(PluginHarness&);
        Ends ends;
    };
    const Case cases[] = {
        {"bypass", [](PluginHarness& h) { h.plugin().setParameterValue(kParamBypass, 1.0f); }, kEverything},
        {"live off", [](PluginHarness& h) { h.plugin().setParameterValue(kParamLive, 0.0f); }, kSung},
        {"part change", [](PluginHarness& h) { h.plugin().setParameterValue(kParamPart, 3.0f); }, kSung},
        {"playback stopped", [](PluginHarness& h) { h.plugin().setParameterValue(kParamPlay, 0.0f); }, kPattern},
        {"activate", [](PluginHarness& h) { h.plugin().deactivate(); h.plugin().activate(); }, kEverything},
        {"rate change",
         [](PluginHarness& h) {
             h.plugin().deactivate();
             h.plugin().setSampleRate(44100.0, true);
             h.plugin().activate();
         },
         kEverything},
        {"take dropped",
         [](PluginHarness& h) {
             h.plugin().setParameterValue(kParamRecord, 1.0f);
             h.runSilence(kBlock);
             h.plugin().setState("undo", "1");
         },
         kInTheEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHarness h{kRate, kBlock};
        recordMelody(h);
        h.plugin().setParameterValue(kParamLive, 1.0f);
        h.midi().clear();
        h.plugin().setParameterValue(kParamPlay, 1.0f);
        // A long sung note over the playback: the pattern's first note and the sung one sound.
        std::vector<float> x = sung({{0.0, 3.0, 72, false}}, 3.0);
        const size_t half = static_cast<size_t>(0.3 * kRate);
        feed(h, std::vector<float>(x.begin(), x.begin() + static_cast<long>(half)));
        const std::vector<HeldNote> before = notesOf(h.midi());
        ASSERT_GE(stillOn(before), 2u) << "the sung note and the pattern's should both be sounding";
        c.stop(h);
        const size_t from = h.midi().size();
        // The voice goes on singing: only what the stop ended may end.
        h.runBlock(x.data() + half, x.data() + half, kBlock);
        h.engine().worker().pollOnce();
        const std::vector<HeldNote> after = notesOf(h.midi());
        auto anyOn = [&](bool sungNote) {
            return std::any_of(after.begin(), after.end(), [&](const HeldNote& n) {
                return (n.note == 72) == sungNote && n.off == UINT64_MAX;
            });
        };
        if (c.ends == kEverything) {
            EXPECT_EQ(stillOn(after), 0u) << "notes left on after the stop";
            for (size_t i = from; i < h.midi().size(); ++i)
                EXPECT_EQ(h.midi()[i].frame, 0u) << "the note-offs of a stop go out at its first sample";
        } else if (c.ends == kSung) {
            EXPECT_FALSE(anyOn(true)) << "the sung note is still on";
            EXPECT_TRUE(anyOn(false)) << "the pattern's note ended with it";
        } else if (c.ends == kPattern) {
            EXPECT_FALSE(anyOn(false)) << "the pattern's note is still on";
            EXPECT_TRUE(anyOn(true)) << "the sung note ended with it";
        }
        // And in the end, with the voice and the playback stopped, nothing is left on.
        h.plugin().setParameterValue(kParamPlay, 0.0f);
        h.plugin().setParameterValue(kParamRecord, 0.0f);
        silence(h, 1.0);
        EXPECT_EQ(stillOn(notesOf(h.midi())), 0u) << "a note hangs";
        EXPECT_EQ(h.audioThreadAllocations(), 0u);
    }
}

// A host buffer that takes one message a block: every message still goes out, in the
// same order as with room for all, none twice, and no note is left on.
TEST(MidiVariant, AFullHostBufferLosesNothing)
{
    std::vector<float> x(static_cast<size_t>(2.5 * kRate), 0.0f);
    sing(x, kRate, {{0.2, 0.5, 60, false}, {0.6, 0.9, 62, false}, {1.0, 1.3, 65, false}}, 0.25f);
    std::vector<std::vector<SentMidi>> sent;
    for (int room : {-1, 1}) {
        PluginHarness h{kRate, 64}; // small blocks: the chords' three notes come in one
        setUp(h, 1, 1);
        h.setMidiRoom(room);
        feed(h, x, nullptr, 64);
        feed(h, std::vector<float>(static_cast<size_t>(0.5 * kRate), 0.0f), nullptr, 64);
        if (room > 0) {
            EXPECT_GT(h.midiRefused(), 0u) << "the host buffer never refused: the case is not tested";
        }
        EXPECT_EQ(h.audioThreadAllocations(), 0u);
        EXPECT_EQ(stillOn(notesOf(h.midi())), 0u);
        sent.push_back(h.midi());
    }
    ASSERT_EQ(notesOf(sent[0]).size(), 9u);
    ASSERT_EQ(sent[1].size(), sent[0].size());
    for (size_t i = 0; i < sent[0].size(); ++i) {
        EXPECT_EQ(sent[1][i].status, sent[0][i].status) << i;
        EXPECT_EQ(sent[1][i].data1, sent[0][i].data1) << i;
        EXPECT_GE(sent[1][i].sample, sent[0][i].sample) << "sent before the synth played it";
        EXPECT_LT(sent[1][i].sample, sent[0][i].sample + 64 * 4) << "kept waiting long after there was room";
    }
}

// A host that gives no event buffer for a while (VST3 allows it), then one: what was
// played meanwhile is not sent stale (a note-on more than 50 ms late would be a wrong
// note; its note-off goes with it), the notes after it are sent as played, and nothing is
// left on.
TEST(MidiVariant, NoteOnsNeverGoOutStale)
{
    PluginHarness h{kRate, 64};
    setUp(h, 0);
    const std::vector<float> x =
        sung({{0.2, 0.6, 60, false}, {1.2, 2.0, 62, false}, {2.5, 2.9, 65, false}}, 3.5);
    h.setMidiRoom(0);
    const size_t closed = static_cast<size_t>(1.5 * kRate);
    feed(h, std::vector<float>(x.begin(), x.begin() + static_cast<long>(closed)), nullptr, 64);
    EXPECT_GT(h.midiRefused(), 0u);
    EXPECT_TRUE(h.midi().empty());
    h.setMidiRoom(-1);
    feed(h, std::vector<float>(x.begin() + static_cast<long>(closed), x.end()), nullptr, 64);
    const std::vector<HeldNote> sent = notesOf(h.midi());
    ASSERT_EQ(sent.size(), 1u) << "stale notes were sent";
    EXPECT_EQ(sent[0].note, 65);
    EXPECT_GT(sent[0].on, static_cast<uint64_t>(2.5 * kRate));
    EXPECT_EQ(stillOn(sent), 0u);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A kick rings on about a second, also through a short bypass: a kick sung after the
// bypass is a new note that ends with its own sound, not when the earlier kick's sound
// dies (the host was told that one ended at the bypass).
TEST(MidiVariant, ANoteAfterABypassEndsWithItsOwnSound)
{
    PluginHarness h{kRate, kBlock};
    setUp(h, 3);
    h.plugin().setParameterValue(kParamDrum, 1.0f); // every hit a kick (36)
    std::vector<float> x(static_cast<size_t>(3.0 * kRate), 0.0f);
    addHit(x, kRate, Hit::Kick, 0.2, 0.2f);
    addHit(x, kRate, Hit::Kick, 0.7, 0.2f);
    const size_t bypassAt = static_cast<size_t>(0.4 * kRate), backAt = static_cast<size_t>(0.5 * kRate);
    feed(h, std::vector<float>(x.begin(), x.begin() + static_cast<long>(bypassAt)));
    h.plugin().setParameterValue(kParamBypass, 1.0f);
    feed(h, std::vector<float>(x.begin() + static_cast<long>(bypassAt), x.begin() + static_cast<long>(backAt)));
    h.plugin().setParameterValue(kParamBypass, 0.0f);
    feed(h, std::vector<float>(x.begin() + static_cast<long>(backAt), x.end()));
    const std::vector<HeldNote> held = notesOf(h.midi());
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].note, 36);
    EXPECT_LE(held[0].off, bypassAt + kBlock) << "the bypass did not end the first kick";
    EXPECT_EQ(held[1].note, 36);
    EXPECT_GE(held[1].on, static_cast<uint64_t>(0.7 * kRate));
    EXPECT_NE(held[1].off, UINT64_MAX);
    // The first kick's voice ends about 1.1 s after it; the second's about 1.1 s after it.
    EXPECT_GT(held[1].off - held[1].on, static_cast<uint64_t>(0.8 * kRate))
        << "the second kick was ended when the first one's sound died";
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}

// A note-on the host had no room for when it deactivated the plug-in is not sent after
// the activation that follows (neither it nor its note-off: the host never had it on).
TEST(MidiVariant, AnActivationSendsNothingFromTheRunBefore)
{
    PluginHarness h{kRate, 64};
    setUp(h, 0);
    const std::vector<float> x = sung({{0.1, 0.6, 60, false}}, 0.3);
    h.setMidiRoom(0);
    // Deactivated in the block after the one whose note-on the host refused.
    size_t pos = 0;
    for (; pos + 64 <= x.size() && h.midiRefused() == 0; pos += 64) {
        h.runBlock(x.data() + pos, x.data() + pos, 64);
        h.engine().worker().pollOnce();
    }
    ASSERT_GT(h.midiRefused(), 0u) << "the note was never played: the case is not tested";
    h.runBlock(x.data() + pos, x.data() + pos, 64);
    h.plugin().deactivate();
    h.plugin().activate();
    h.setMidiRoom(-1);
    silence(h, 0.5);
    EXPECT_TRUE(h.midi().empty()) << "sent after the activation: " << h.midi().size() << " messages, the first at "
                                  << (h.midi().empty() ? 0 : h.midi()[0].sample);
    EXPECT_EQ(h.audioThreadAllocations(), 0u);
}
