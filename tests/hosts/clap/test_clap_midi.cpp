// Brelwick Tindra MIDI's built CLAP module in our own host (ClapHost): its id beside
// Brelwick Tindra's, a note output port with the MIDI dialect (Brelwick Tindra has none),
// its 32 parameters, and the MIDI events it pushes to the host's output events while a
// tone is sung: note-on and note-off on the part's channel at the snapped pitch, inside
// their blocks and in order, where the synth starts; sung hits on channel 10; the same
// notes with the synth off and nothing heard; the note ended by bypass and by a
// deactivation; a host that takes a single event per call.
//
// Usage: test_clap_midi PATH/TO/BrelwickTindraMIDI.clap PATH/TO/BrelwickTindra.clap [gtest options]

#include "ClapHost.hpp"
#include "HostRig.hpp"
#include "MidiChecks.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tindra_host;
using DISTRHO::kAllParameterCount;
using DISTRHO::kParameterTable;

namespace {

std::string gModulePath;
std::string gMainModulePath;
std::unique_ptr<ClapModule> gModule;

constexpr const char* kPluginId = "com.brelwick.tindra-midi";

// One activated instance with stereo buffers, a tone and the event lists; the MIDI events
// each call pushed are appended to `midi`. A MIDI event that refers to another port than 0
// is recorded with status 0 (which the checks refuse).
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
        const int capacity = outputs.midiCapacity;
        outputs.clear();
        outputs.midiCapacity = capacity;
        const clap_process_status r = inst.process(in.data(), out.data(), blockSize, &inputs, &outputs);
        inputs.clear();
        for (const clap_event_midi_t& e : outputs.midi) {
            ReceivedMidi m;
            m.blockStart = frames;
            m.offset = static_cast<int32_t>(e.header.time);
            m.blockFrames = static_cast<int32_t>(blockSize);
            m.status = e.port_index == 0 ? e.data[0] : 0;
            m.data1 = e.data[1];
            m.data2 = e.data[2];
            midi.push_back(m);
        }
        frames += blockSize;
        return r;
    }

    ClapHostObject host;
    ClapInstance inst;
    InputEvents inputs;
    OutputEvents outputs;
    double rate;
    uint32_t blockSize;
    bool started = false;
    int64_t frames = 0;
    std::vector<ReceivedMidi> midi;
};

class ClapMidi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gModule && gModule->loaded()) << gModulePath << ": " << (gModule ? gModule->error() : "");
    }
};

// The note ports a plug-in of `factory` reports, each way.
std::array<uint32_t, 2> notePortCounts(const clap_plugin_factory_t* factory, const char* id, ClapHostObject& host)
{
    ClapInstance inst(factory, id, host);
    if (inst.plugin == nullptr)
        return {99, 99};
    const auto* ports = static_cast<const clap_plugin_note_ports_t*>(inst.plugin->get_extension(inst.plugin, CLAP_EXT_NOTE_PORTS));
    if (ports == nullptr)
        return {0, 0};
    return {ports->count(inst.plugin, true), ports->count(inst.plugin, false)};
}

// ------------------------------------------------------------------------------

TEST_F(ClapMidi, ItsOwnIdBesideBrelwickTindra)
{
    const clap_plugin_factory_t* f = gModule->factory();
    ASSERT_EQ(f->get_plugin_count(f), 1u);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->id, kPluginId);
    EXPECT_STREQ(d->name, "Brelwick Tindra MIDI");

    ClapModule main(gMainModulePath);
    ASSERT_TRUE(main.loaded()) << gMainModulePath << ": " << main.error();
    ASSERT_EQ(main.factory()->get_plugin_count(main.factory()), 1u);
    const clap_plugin_descriptor_t* other = main.factory()->get_plugin_descriptor(main.factory(), 0);
    ASSERT_NE(other, nullptr);
    EXPECT_STRNE(d->id, other->id);
    EXPECT_STREQ(other->name, "Brelwick Tindra");

    // An instance describes itself with the module's own id (DPF 1.6's factory makes its one
    // plug-in whatever id is asked for, so that is all a host can tell); Brelwick Tindra has
    // no note port.
    ClapHostObject host;
    {
        ClapInstance inst(f, kPluginId, host);
        ASSERT_NE(inst.plugin, nullptr) << inst.error();
        ASSERT_NE(inst.plugin->desc, nullptr);
        EXPECT_STREQ(inst.plugin->desc->id, kPluginId);
    }
    const std::array<uint32_t, 2> mainPorts = notePortCounts(main.factory(), other->id, host);
    EXPECT_EQ(mainPorts[0], 0u);
    EXPECT_EQ(mainPorts[1], 0u);
}

TEST_F(ClapMidi, OneNoteOutputPortWithTheMidiDialect)
{
    ClapHostObject host;
    ClapInstance inst(gModule->factory(), kPluginId, host);
    ASSERT_TRUE(inst.ok()) << inst.error();
    const auto* ports = static_cast<const clap_plugin_note_ports_t*>(inst.plugin->get_extension(inst.plugin, CLAP_EXT_NOTE_PORTS));
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->count(inst.plugin, true), 0u);
    ASSERT_EQ(ports->count(inst.plugin, false), 1u);
    clap_note_port_info_t info{};
    ASSERT_TRUE(ports->get(inst.plugin, 0, false, &info));
    EXPECT_EQ(info.id, 0u);
    EXPECT_NE(info.supported_dialects & CLAP_NOTE_DIALECT_MIDI, 0u);
    EXPECT_EQ(info.preferred_dialect, static_cast<uint32_t>(CLAP_NOTE_DIALECT_MIDI));
    EXPECT_GT(std::strlen(info.name), 0u);
}

TEST_F(ClapMidi, BrelwickTindrasParametersThenItsTwoOwn)
{
    ClapHostObject host;
    ClapInstance inst(gModule->factory(), kPluginId, host);
    ASSERT_TRUE(inst.ok()) << inst.error();
    ASSERT_EQ(inst.params->count(inst.plugin), kAllParameterCount);
    for (uint32_t i = 0; i < kAllParameterCount; ++i) {
        clap_param_info_t info{};
        ASSERT_TRUE(inst.params->get_info(inst.plugin, i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, kParameterTable[i].name) << i;
    }
    for (uint32_t i : {static_cast<uint32_t>(DISTRHO::kParamMidiSynth), static_cast<uint32_t>(DISTRHO::kParamMidiPattern)}) {
        clap_param_info_t info{};
        ASSERT_TRUE(inst.params->get_info(inst.plugin, i, &info));
        EXPECT_EQ(info.default_value, 1.0) << i;
        EXPECT_EQ(info.min_value, 0.0) << i;
        EXPECT_EQ(info.max_value, 1.0) << i;
        EXPECT_NE(info.flags & CLAP_PARAM_IS_STEPPED, 0u) << i;
    }
}

// G3 (MIDI 55) is in C minor: note 55 on channel 1 (status 0x90 / 0x80).
TEST_F(ClapMidi, ASungToneInTheScaleGoesOutAsItsNote)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheSungNote(singOnce(rig, kG3, 0.6), rig.rate, 0, 55);
}

// E4 (MIDI 64) lies between E flat and F of C minor: it snaps to the lower, 63.
TEST_F(ClapMidi, ASungToneOffTheScaleGoesOutSnapped)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    const SungNote sung = singOnce(rig, frequencyOfNote(64), 0.6);
    expectTheSungNote(sung, rig.rate, 0, 64);
    ASSERT_FALSE(sung.midi.empty());
    EXPECT_EQ(sung.midi.front().data1, 63);
}

TEST_F(ClapMidi, TheBassGoesOutOnChannelThree)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.set(DISTRHO::kParamPart, 2);
    expectTheSungNote(singOnce(rig, kG3, 0.6), rig.rate, 2, 55);
}

TEST_F(ClapMidi, WithoutTheSynthTheSameNoteGoesOutAndNothingIsHeard)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheNoteWithoutTheSynth(rig);
}

TEST_F(ClapMidi, BypassEndsTheNote)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheNoteEndedBy(rig, [](Rig& r) { r.set(DISTRHO::kParamBypass, 1); });
}

// Nothing can be sent while the plug-in is inactive: the note-off comes with the first
// call after the host activates it again.
TEST_F(ClapMidi, ADeactivationEndsTheNote)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheNoteEndedBy(rig, [](Rig& r) {
        r.inst.stop();
        ASSERT_TRUE(r.inst.start(r.rate, r.blockSize));
    });
}

TEST_F(ClapMidi, SungHitsGoOutOnChannelTen)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectHitsOnChannelTen(rig);
}

// A host whose list takes one MIDI event per call loses nothing: the same well-formed notes.
TEST_F(ClapMidi, AHostTakingOneEventPerCallGetsThemAll)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.outputs.midiCapacity = 1;
    rig.set(DISTRHO::kParamPart, 1); // chords: three notes start at once
    const SungNote sung = singOnce(rig, kG3, 0.6);
    EXPECT_TRUE(placedInsideTheirBlocksInOrder(sung.midi));
    EXPECT_TRUE(notesPaired(sung.midi));
    int ons = 0;
    for (const ReceivedMidi& m : sung.midi) {
        EXPECT_EQ(m.channel(), 1) << describe(sung.midi);
        EXPECT_GE(m.data1, 48);
        EXPECT_LE(m.data1, 71);
        ons += m.noteOn() ? 1 : 0;
    }
    EXPECT_GE(ons, 3) << "a triad" << describe(sung.midi);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH/TO/BrelwickTindraMIDI.clap PATH/TO/BrelwickTindra.clap [gtest options]\n",
                     argv[0]);
        return 2;
    }
    gModulePath = argv[1];
    gMainModulePath = argv[2];
    gModule = std::make_unique<ClapModule>(gModulePath);
    const int result = RUN_ALL_TESTS();
    gModule.reset();
    return result;
}
