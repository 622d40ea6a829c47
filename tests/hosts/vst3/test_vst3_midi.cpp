// Brelwick Tindra MIDI's built VST3 module in our own host (Vst3Host): its identity beside
// Brelwick Tindra's (another class id in another module), one event output bus, its 32
// parameters, and the notes it adds to the host's output event list while a tone is sung:
// note-on and note-off on the part's channel at the snapped pitch, inside their blocks and
// in order, where the synth starts; sung hits on channel 10; the same notes with the synth
// off and nothing heard; the note ended by bypass and by a deactivation; a host that passes
// no event list, or one that takes a single event per call.
//
// Usage: test_vst3_midi PATH/TO/BrelwickTindraMIDI.so PATH/TO/BrelwickTindra.so [gtest options]

#include "HostRig.hpp"
#include "MidiChecks.hpp"
#include "Vst3Host.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tindra_host;
using DISTRHO::kAllParameterCount;
using DISTRHO::kParameterCount;
using DISTRHO::kParameterTable;

namespace {

std::string gModulePath;
std::string gMainModulePath;
std::unique_ptr<Module> gModule;
HostApplication gHost;

std::array<uint8_t, 16> midiClassId()
{
    return dpfClassId(fourChars('B', 'w', 'T', 'm'));
}

// One instance with stereo buffers, a tone, the parameter lists and an output event list
// (passed with every call unless `withEvents` is false). What each call's list received is
// appended to `midi`.
class Rig : public ToneBlock {
public:
    explicit Rig(double sampleRate = 48000.0, int32_t block = 256)
        : ToneBlock(4096)
        , inst(gModule->factory(), midiClassId().data(), gHost)
        , rate(sampleRate)
        , blockSize(block)
    {
        if (inst.ok())
            started = inst.start(rate, blockSize);
    }

    void set(uint32_t index, double plain)
    {
        inputs.add(index, inst.toNormalized(index, plain));
        pending = true;
    }

    v3_result block()
    {
        fill(static_cast<size_t>(blockSize), rate);
        std::array<const float*, 2> in = ins();
        std::array<float*, 2> out = outs();
        outputs.clear();
        events.clear();
        const v3_result r = inst.process(in.data(), out.data(), blockSize, pending ? &inputs : nullptr, &outputs,
                                         nullptr, withEvents ? &events : nullptr);
        inputs.clear();
        pending = false;
        for (const v3_event& e : events.events)
            record(e);
        frames += blockSize;
        return r;
    }

    // The event as a host reads it back into MIDI: note-on and note-off only (anything
    // else is kept as status 0, which the checks refuse). Note ids must be -1 (none used).
    void record(const v3_event& e)
    {
        ReceivedMidi m;
        m.blockStart = frames;
        m.offset = e.sample_offset;
        m.blockFrames = blockSize;
        EXPECT_EQ(e.bus_index, 0);
        if (e.type == V3_EVENT_NOTE_ON) {
            m.status = static_cast<uint8_t>(0x90 | (e.note_on.channel & 0x0F));
            m.data1 = static_cast<uint8_t>(e.note_on.pitch);
            m.data2 = static_cast<uint8_t>(std::lround(e.note_on.velocity * 127.0f));
            EXPECT_EQ(e.note_on.note_id, -1);
            EXPECT_GE(e.note_on.channel, 0);
            EXPECT_LT(e.note_on.channel, 16);
        } else if (e.type == V3_EVENT_NOTE_OFF) {
            m.status = static_cast<uint8_t>(0x80 | (e.note_off.channel & 0x0F));
            m.data1 = static_cast<uint8_t>(e.note_off.pitch);
            m.data2 = static_cast<uint8_t>(std::lround(e.note_off.velocity * 127.0f));
            EXPECT_EQ(e.note_off.note_id, -1);
        }
        midi.push_back(m);
    }

    Instance inst;
    ParamChanges inputs;
    ParamChanges outputs;
    EventList events;
    bool withEvents = true;
    double rate;
    int32_t blockSize;
    bool started = false;
    bool pending = false;
    int64_t frames = 0;
    std::vector<ReceivedMidi> midi;
};

class Vst3Midi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gModule && gModule->loaded()) << gModulePath << ": " << (gModule ? gModule->error() : "");
    }
};

// ------------------------------------------------------------------------------

TEST_F(Vst3Midi, ItsOwnClassBesideBrelwickTindra)
{
    v3_plugin_factory** factory = gModule->factory();
    ASSERT_EQ(v3_cpp_obj(factory)->num_classes(factory), 1);
    v3_class_info ci{};
    ASSERT_EQ(v3_cpp_obj(factory)->get_class_info(factory, 0, &ci), V3_OK);
    EXPECT_STREQ(ci.name, "Brelwick Tindra MIDI");
    EXPECT_STREQ(ci.category, "Audio Module Class");
    EXPECT_EQ(std::memcmp(ci.class_id, midiClassId().data(), 16), 0);

    // The main plug-in's module, loaded beside it, has another class id.
    Module main(gMainModulePath);
    ASSERT_TRUE(main.loaded()) << gMainModulePath << ": " << main.error();
    v3_class_info other{};
    ASSERT_EQ(v3_cpp_obj(main.factory())->num_classes(main.factory()), 1);
    ASSERT_EQ(v3_cpp_obj(main.factory())->get_class_info(main.factory(), 0, &other), V3_OK);
    EXPECT_STREQ(other.name, "Brelwick Tindra");
    EXPECT_NE(std::memcmp(ci.class_id, other.class_id, 16), 0);

    // Each factory makes only its own class.
    v3_tuid otherId;
    std::memcpy(otherId, other.class_id, 16);
    void* obj = nullptr;
    EXPECT_NE(v3_cpp_obj(factory)->create_instance(factory, otherId, v3_component_iid, &obj), V3_OK);
}

TEST_F(Vst3Midi, OneEventOutputBesideTheStereoAudio)
{
    Instance inst(gModule->factory(), midiClassId().data(), gHost);
    ASSERT_TRUE(inst.ok()) << inst.error();
    v3_component** c = inst.component;
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_AUDIO, V3_INPUT), 1);
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_AUDIO, V3_OUTPUT), 1);
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_EVENT, V3_INPUT), 0);
    ASSERT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_EVENT, V3_OUTPUT), 1);
    v3_bus_info bus{};
    ASSERT_EQ(v3_cpp_obj(c)->get_bus_info(c, V3_EVENT, V3_OUTPUT, 0, &bus), V3_OK);
    EXPECT_EQ(bus.media_type, V3_EVENT);
    EXPECT_EQ(bus.direction, V3_OUTPUT);
    EXPECT_EQ(bus.bus_type, V3_MAIN);
    EXPECT_NE(bus.flags & V3_DEFAULT_ACTIVE, 0u);
    EXPECT_GE(bus.channel_count, 1);
    EXPECT_EQ(v3_cpp_obj(c)->activate_bus(c, V3_EVENT, V3_OUTPUT, 0, 1), V3_OK);
}

TEST_F(Vst3Midi, BrelwickTindrasParametersThenItsTwoOwn)
{
    Instance inst(gModule->factory(), midiClassId().data(), gHost);
    ASSERT_TRUE(inst.ok()) << inst.error();
    v3_edit_controller** ctrl = inst.controller;
    ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_count(ctrl), static_cast<int32_t>(kAllParameterCount));
    for (uint32_t i = 0; i < kAllParameterCount; ++i) {
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, static_cast<int32_t>(i), &info), V3_OK);
        EXPECT_EQ(info.param_id, i);
        EXPECT_EQ(utf16ToAscii(info.title, 128), kParameterTable[i].name) << i;
    }
    for (uint32_t i : {static_cast<uint32_t>(DISTRHO::kParamMidiSynth), static_cast<uint32_t>(DISTRHO::kParamMidiPattern)}) {
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, static_cast<int32_t>(i), &info), V3_OK);
        EXPECT_EQ(info.default_normalised_value, 1.0) << i;
        EXPECT_EQ(info.step_count, 1) << i;
        EXPECT_NE(info.flags & V3_PARAM_CAN_AUTOMATE, 0) << i;
    }
    EXPECT_EQ(utf16ToAscii([&] {
                  v3_param_info info{};
                  v3_cpp_obj(ctrl)->get_parameter_info(ctrl, static_cast<int32_t>(kParameterCount), &info);
                  return info;
              }().title, 128),
              "Sintetizador propio");
}

// G3 (MIDI 55) is in C minor: note 55 on channel 1 (0 in VST3's count).
TEST_F(Vst3Midi, ASungToneInTheScaleGoesOutAsItsNote)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheSungNote(singOnce(rig, kG3, 0.6), rig.rate, 0, 55);
}

// E4 (MIDI 64) lies between E flat and F of C minor: it snaps to the lower, 63.
TEST_F(Vst3Midi, ASungToneOffTheScaleGoesOutSnapped)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    const SungNote sung = singOnce(rig, frequencyOfNote(64), 0.6);
    expectTheSungNote(sung, rig.rate, 0, 64);
    ASSERT_FALSE(sung.midi.empty());
    EXPECT_EQ(sung.midi.front().data1, 63);
}

TEST_F(Vst3Midi, TheBassGoesOutOnChannelThree)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.set(DISTRHO::kParamPart, 2);
    expectTheSungNote(singOnce(rig, kG3, 0.6), rig.rate, 2, 55);
}

TEST_F(Vst3Midi, WithoutTheSynthTheSameNoteGoesOutAndNothingIsHeard)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheNoteWithoutTheSynth(rig);
}

TEST_F(Vst3Midi, BypassEndsTheNote)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheNoteEndedBy(rig, [](Rig& r) { r.set(DISTRHO::kParamBypass, 1); });
}

// Nothing can be sent while the plug-in is inactive: the note-off comes with the first
// call after the host activates it again.
TEST_F(Vst3Midi, ADeactivationEndsTheNote)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectTheNoteEndedBy(rig, [](Rig& r) {
        r.inst.stop();
        ASSERT_TRUE(r.inst.start(r.rate, r.blockSize));
    });
}

TEST_F(Vst3Midi, SungHitsGoOutOnChannelTen)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    expectHitsOnChannelTen(rig);
}

// A host whose buffer takes one event per call loses nothing: the same well-formed notes.
TEST_F(Vst3Midi, AHostTakingOneEventPerCallGetsThemAll)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.events.capacity = 1;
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

// VST3 lets a host pass no output event list. Processing goes on with the synth heard;
// when the list comes back while the voice still sounds, no stale note-on arrives, and the
// next note sung goes out as usual.
TEST_F(Vst3Midi, WithoutAnEventListTheSynthStillPlays)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.withEvents = false;
    rig.toneHz = kG3;
    std::vector<float> heard;
    for (int b = 0; b < 100; ++b) { // 0.53 s
        ASSERT_EQ(rig.block(), V3_OK);
        heard.insert(heard.end(), rig.outLeft(), rig.outLeft() + rig.blockSize);
    }
    EXPECT_TRUE(toneHeard(heard, heard.size() / 2, heard.size(), kG3, rig.rate));

    rig.withEvents = true;
    for (int b = 0; b < 20; ++b) // still singing
        ASSERT_EQ(rig.block(), V3_OK);
    EXPECT_EQ(std::count_if(rig.midi.begin(), rig.midi.end(), [](const ReceivedMidi& m) { return m.noteOn(); }), 0)
        << describe(rig.midi);
    rig.toneHz = 0.0;
    for (int b = 0; b < 100; ++b)
        ASSERT_EQ(rig.block(), V3_OK);
    // Whatever came out since the list is back pairs up (no note-off without its note-on).
    EXPECT_TRUE(notesPaired(rig.midi));

    rig.midi.clear();
    rig.frames = 0;
    expectTheSungNote(singOnce(rig, kG3, 0.6), rig.rate, 0, 55);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH/TO/BrelwickTindraMIDI.so PATH/TO/BrelwickTindra.so [gtest options]\n",
                     argv[0]);
        return 2;
    }
    gModulePath = argv[1];
    gMainModulePath = argv[2];
    gModule = std::make_unique<Module>(gModulePath);
    const int result = RUN_ALL_TESTS();
    gModule.reset();
    return result;
}
