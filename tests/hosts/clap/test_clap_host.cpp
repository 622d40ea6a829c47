// Brelwick Tindra's built CLAP module driven by a host of our own (ClapHost), the way a
// DAW drives it: entry and factory, the descriptor, audio ports, parameters with their
// ranges, flags and texts, processing with parameter events, the parameters the
// plug-in switches itself arriving as output events, the parameter flush outside
// processing, and state saved to memory and loaded into a second instance.
//
// Usage: test_clap_host PATH/TO/BrelwickTindra.clap [gtest options]

#include "ClapHost.hpp"
#include "HostRig.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tindra_host;
using DISTRHO::kParameterCount;
using DISTRHO::kParameterTable;
using DISTRHO::ParameterKind;

namespace {

std::string gModulePath;
std::string gSavedDir; // tests/hosts/saved: states saved by the build before host sync
std::unique_ptr<ClapModule> gModule;

constexpr const char* kPluginId = "com.brelwick.tindra";

// One activated instance with stereo buffers, a tone generator and the event lists.
// Values queued with set() go out with the next block; the output events of the last
// block are kept in `outputs`.
class Rig : public ToneBlock {
public:
    explicit Rig(double sampleRate = 48000.0, uint32_t block = 256)
        : ToneBlock(block)
        , inst(gModule->factory(), kPluginId, host)
        , rate(sampleRate)
        , blockSize(block)
    {
        if (inst.ok())
            started = inst.start(rate, blockSize);
    }

    void set(uint32_t index, double plain) { inputs.add(index, plain); }

    clap_process_status block()
    {
        fill(blockSize, rate);
        std::array<const float*, 2> in = ins();
        std::array<float*, 2> out = outs();
        outputs.clear();
        const clap_event_transport_t transport = transportEvent();
        const clap_process_status r =
            inst.process(in.data(), out.data(), blockSize, &inputs, &outputs, song.given ? &transport : nullptr);
        inputs.clear();
        frames += blockSize;
        song.advance(blockSize, rate);
        return r;
    }

    // The song as a CLAP host describes it: flags for what it knows, the beats timeline in
    // quarter notes (CLAP's fixed point), the tempo, the meter and the bar. The tempo field
    // holds the song's tempo even when not flagged.
    clap_event_transport_t transportEvent() const
    {
        clap_event_transport_t t{};
        t.header.size = sizeof(t);
        t.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        t.header.type = CLAP_EVENT_TRANSPORT;
        const auto flag = [](bool on, uint32_t bits) { return on ? bits : 0u; };
        t.flags = flag(song.playing, CLAP_TRANSPORT_IS_PLAYING) | flag(song.tempoValid, CLAP_TRANSPORT_HAS_TEMPO)
                  | flag(song.positionValid, CLAP_TRANSPORT_HAS_BEATS_TIMELINE) | CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
        t.song_pos_beats = static_cast<clap_beattime>(std::llround(song.quarters * CLAP_BEATTIME_FACTOR));
        t.tempo = song.bpm;
        const double bar = std::floor(song.quarters / song.quartersPerBar());
        t.bar_start = static_cast<clap_beattime>(std::llround(bar * song.quartersPerBar() * CLAP_BEATTIME_FACTOR));
        t.bar_number = static_cast<int32_t>(bar);
        t.tsig_num = static_cast<uint16_t>(song.numerator);
        t.tsig_denom = static_cast<uint16_t>(song.denominator);
        return t;
    }

    bool reported(uint32_t index, double& value) const { return outputs.last(index, value); }

    ClapHostObject host;
    ClapInstance inst;
    InputEvents inputs;
    OutputEvents outputs;
    double rate;
    uint32_t blockSize;
    bool started = false;
    int64_t frames = 0;
    Song song;
};

class ClapHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gModule && gModule->loaded()) << gModulePath << ": " << (gModule ? gModule->error() : "");
    }
};

// ------------------------------------------------------------------------------

TEST_F(ClapHost, EntryAndFactoryDescribeThePlugIn)
{
    EXPECT_TRUE(clap_version_is_compatible(gModule->entry()->clap_version));
    EXPECT_EQ(gModule->entry()->get_factory("no.such.factory"), nullptr);

    const clap_plugin_factory_t* f = gModule->factory();
    ASSERT_EQ(f->get_plugin_count(f), 1u);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(d->clap_version));
    EXPECT_STREQ(d->id, kPluginId);
    EXPECT_STREQ(d->name, "Brelwick Tindra");
    EXPECT_STREQ(d->vendor, "Brelwick");
    EXPECT_STREQ(d->version, "0.1.2");
    EXPECT_EQ(std::string(d->url).rfind("http", 0), 0u) << d->url;
    EXPECT_STREQ(d->description, "Brelwick Tindra: audio-input voice-controlled synthesizer and beat looper. Beta.");
    std::vector<std::string> features;
    for (const char* const* p = d->features; p != nullptr && *p != nullptr; ++p)
        features.emplace_back(*p);
    EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "utility", "stereo"}));
}

TEST_F(ClapHost, AudioPortsAreOneStereoPairEachWay)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok()) << rig.inst.error();
    const clap_plugin_audio_ports_t* ports = rig.inst.ports;
    ASSERT_EQ(ports->count(rig.inst.plugin, true), 1u);
    ASSERT_EQ(ports->count(rig.inst.plugin, false), 1u);
    clap_audio_port_info_t in{}, out{};
    ASSERT_TRUE(ports->get(rig.inst.plugin, 0, true, &in));
    ASSERT_TRUE(ports->get(rig.inst.plugin, 0, false, &out));
    for (const clap_audio_port_info_t* p : {&in, &out}) {
        EXPECT_EQ(p->channel_count, 2u);
        EXPECT_NE(p->flags & CLAP_AUDIO_PORT_IS_MAIN, 0u);
        ASSERT_NE(p->port_type, nullptr);
        EXPECT_STREQ(p->port_type, CLAP_PORT_STEREO);
    }
    // The input and output form an in-place pair.
    EXPECT_EQ(in.in_place_pair, out.id);
    EXPECT_EQ(out.in_place_pair, in.id);
}

TEST_F(ClapHost, ParametersFollowTheTable)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok()) << rig.inst.error();
    const clap_plugin_params_t* params = rig.inst.params;
    const clap_plugin_t* plugin = rig.inst.plugin;
    ASSERT_EQ(params->count(plugin), kParameterCount);

    for (uint32_t i = 0; i < kParameterCount; ++i) {
        const DISTRHO::ParameterSpec& spec = kParameterTable[i];
        SCOPED_TRACE(spec.symbol);
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(plugin, i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, spec.name);
        EXPECT_DOUBLE_EQ(info.min_value, spec.minimum);
        EXPECT_DOUBLE_EQ(info.max_value, spec.maximum);
        EXPECT_DOUBLE_EQ(info.default_value, spec.defaultValue);
        EXPECT_DOUBLE_EQ(rig.inst.value(i), spec.defaultValue);

        uint32_t expected = 0;
        if (spec.kind == ParameterKind::Output)
            expected = CLAP_PARAM_IS_READONLY;
        else
            expected = CLAP_PARAM_IS_AUTOMATABLE | (spec.kind == ParameterKind::Integer ? uint32_t{CLAP_PARAM_IS_STEPPED} : 0u);
        if (i == DISTRHO::kParamBypass)
            expected |= CLAP_PARAM_IS_BYPASS;
        EXPECT_EQ(info.flags, expected);
        if (i != DISTRHO::kParamBypass) { // DPF names the bypass module itself
            EXPECT_STREQ(info.module, spec.symbol);
        }
    }

    struct TextCase {
        uint32_t index;
        double value;
        const char* text;
    };
    const TextCase texts[] = {
        {DISTRHO::kParamTempo, 120.0, "120"},
        {DISTRHO::kParamTempo, 120.4, "120"}, // integers are rounded
        {DISTRHO::kParamBars, 7.6, "8"},
        {DISTRHO::kParamGate, -30.5, "-30.500000"},
        {DISTRHO::kParamSensitivity, 33.25, "33.250000"},
    };
    for (const TextCase& c : texts) {
        SCOPED_TRACE(c.text);
        char display[CLAP_NAME_SIZE] = {};
        ASSERT_TRUE(params->value_to_text(plugin, c.index, c.value, display, sizeof(display)));
        EXPECT_STREQ(display, c.text);
        double back = 0.0;
        ASSERT_TRUE(params->text_to_value(plugin, c.index, c.text, &back));
        EXPECT_NEAR(back, std::atof(c.text), 1e-9);
    }
}

TEST_F(ClapHost, ProcessesWithParameterEvents)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();

    // Silent input, monitor 0: the outputs are written, with zeros.
    ASSERT_EQ(rig.block(), CLAP_PROCESS_CONTINUE);
    for (uint32_t i = 0; i < rig.blockSize; ++i)
        ASSERT_EQ(rig.outLeft()[i], 0.0f) << i;

    // Bypass through an event: the input comes out unchanged.
    rig.toneHz = 440.0;
    rig.set(DISTRHO::kParamBypass, 1);
    ASSERT_EQ(rig.block(), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(rig.inst.value(DISTRHO::kParamBypass), 1.0);
    for (uint32_t i = 0; i < rig.blockSize; ++i)
        ASSERT_EQ(rig.outLeft()[i], rig.inLeft()[i]) << i;

    // Bypass off, G3 sung: the synthesizer plays it and the note reaches the host as an
    // output parameter event.
    rig.set(DISTRHO::kParamBypass, 0);
    rig.toneHz = kG3;
    std::vector<float> heard;
    double detected = -1.0;
    for (int b = 0; b < 100; ++b) {
        ASSERT_EQ(rig.block(), CLAP_PROCESS_CONTINUE);
        double v = 0.0;
        if (rig.reported(DISTRHO::kParamDetected, v))
            detected = v;
        heard.insert(heard.end(), rig.outLeft(), rig.outLeft() + rig.blockSize);
    }
    EXPECT_NEAR(detected, 55.0, 1e-3);
    EXPECT_NEAR(rig.inst.value(DISTRHO::kParamDetected), 55.0, 1e-3);
    EXPECT_TRUE(toneHeard(heard, heard.size() / 2, heard.size(), kG3, rig.rate));
}

TEST_F(ClapHost, RecordSwitchedOffAtTheLoopEndArrivesAsAnOutputEvent)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    const TakeResult take = recordTake(rig);
    const int64_t loop = 96000; // 4 beats at 120 BPM
    EXPECT_TRUE(take.recordingReportedOn);
    EXPECT_GE(take.recordingOffAfter, loop - 1);
    EXPECT_LE(take.recordingOffAfter, loop + rig.blockSize);
    EXPECT_GE(take.recordOffAfter, take.recordingOffAfter);
    EXPECT_LE(take.recordOffAfter, take.recordingOffAfter + rig.blockSize);
    EXPECT_EQ(rig.inst.value(DISTRHO::kParamRecord), 0.0);
}

TEST_F(ClapHost, AFlushOutsideProcessingReachesThePlugIn)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.block();
    InputEvents in;
    in.add(DISTRHO::kParamBypass, 1.0);
    in.add(DISTRHO::kParamTempo, 150.0);
    OutputEvents out;
    rig.inst.params->flush(rig.inst.plugin, &in.iface, &out.iface);
    EXPECT_EQ(rig.inst.value(DISTRHO::kParamBypass), 1.0);
    const DpfState state = parseDpfState(rig.inst.saveState());
    EXPECT_EQ(state.parameters.at("bypass"), "1");
    EXPECT_EQ(state.parameters.at("tempo"), "150");
}

TEST_F(ClapHost, StateLoadsIntoASecondInstanceWithThePatternIntact)
{
    std::string saved;
    DpfState first;
    {
        Rig a;
        ASSERT_TRUE(a.inst.ok() && a.started) << a.inst.error();
        recordTake(a);
        first = waitForPattern(a.inst);
        ASSERT_FALSE(first.states["pattern"].empty());
        saved = a.inst.saveState();
    }
    ASSERT_TRUE(first.terminated);
    const ParsedPattern pattern = parsePattern(first.states.at("pattern"));
    ASSERT_TRUE(pattern.ok) << first.states.at("pattern");
    EXPECT_EQ(pattern.loopLine, "4.000000");
    ASSERT_FALSE(pattern.notes.empty());
    for (const PatternNote& n : pattern.notes)
        EXPECT_EQ(n.pitch, 55);

    Rig b;
    ASSERT_TRUE(b.inst.ok() && b.started) << b.inst.error();
    ASSERT_TRUE(b.inst.loadState(saved));
    const DpfState second = parseDpfState(b.inst.saveState());
    EXPECT_EQ(second.states.at("pattern"), first.states.at("pattern"));
    EXPECT_EQ(second.parameters, first.parameters);
    EXPECT_EQ(b.inst.value(DISTRHO::kParamBars), 1.0);
    EXPECT_EQ(b.inst.value(DISTRHO::kParamTempo), 120.0);

    // Playing the restored pattern with a silent input sounds its G3.
    b.set(DISTRHO::kParamPlay, 1);
    std::vector<float> heard;
    for (int i = 0; i < 75; ++i) { // 0.4 s
        b.block();
        heard.insert(heard.end(), b.outLeft(), b.outLeft() + b.blockSize);
    }
    EXPECT_TRUE(toneHeard(heard, 2400, heard.size(), kG3, b.rate));
}

TEST_F(ClapHost, RestoringAPatternWithAnotherLoopLengthReportsBars)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    ASSERT_TRUE(rig.inst.loadState(makeDpfState({{"pattern", "32.000000\n120 4 4 1\n0 1 60 100 0 0 0\n"}})));
    rig.block();
    double bars = 0.0;
    ASSERT_TRUE(rig.reported(DISTRHO::kParamBars, bars));
    EXPECT_EQ(bars, 8.0);
    EXPECT_EQ(rig.inst.value(DISTRHO::kParamBars), 8.0);
}

// "Seguir host" with the song in a CLAP transport event: the loop follows the beats
// timeline (not the steady time DPF alone takes for the frame) in any meter; without a
// tempo flag, out of range, stopped or without a transport it runs its own position.
TEST_F(ClapHost, WithSeguirHostTheLoopFollowsTheTransportsSong)
{
    expectTheLoopToFollowTheSong([] { return std::make_unique<Rig>(); });
}

// A take armed mid-bar with the song in a transport event: G3 sung from the exact frame of the
// next loop start is stored on beat 0 of the take, and `recording` comes on in the block
// holding that frame (live and precise; see HostRig.hpp).
TEST_F(ClapHost, ATakeArmedMidBarWithSeguirHostStartsOnTheNextLoopStart)
{
    expectATakeArmedMidBarToStartOnTheNextLoopStart([] { return std::make_unique<Rig>(); });
}

TEST_F(ClapHost, AStateSavedBeforeHostSyncLoadsWithItsValues)
{
    ASSERT_FALSE(gSavedDir.empty()) << "the folder of saved states was not given";
    expectAnOldStateToLoadIntact([] { return std::make_unique<Rig>(); }, gSavedDir + "/clap_0.1.2.state",
                                 [](ClapInstance& inst, const std::string& bytes) { return inst.loadState(bytes); });
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH/TO/BrelwickTindra.clap [SAVED_STATES_DIR] [gtest options]\n", argv[0]);
        return 2;
    }
    gModulePath = argv[1];
    if (argc > 2)
        gSavedDir = argv[2];
    gModule = std::make_unique<ClapModule>(gModulePath);
    const int result = RUN_ALL_TESTS();
    gModule.reset();
    return result;
}
