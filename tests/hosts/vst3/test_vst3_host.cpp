// Brelwick Tindra's built VST3 module driven by a host of our own (Vst3Host), the way
// a DAW drives it: factory and class descriptions, component and edit controller,
// buses, parameters, processing with and without parameter lists, the values the
// plug-in reports back through the output parameter list when it switches its own
// parameters, output values the host hands back to the edit controller, state saved to
// memory and restored into a second instance, and a sample-rate change.
//
// Usage: test_vst3_host PATH/TO/BrelwickTindra.so [gtest options]

#include "HostRig.hpp"
#include "Vst3Host.hpp"

#include "plugin/ParameterTable.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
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
std::unique_ptr<Module> gModule;
HostApplication gHost;

// The output parameters, told from the inputs by the table's kind (an input may follow them).
constexpr uint32_t kOutputCount = [] {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kParameterCount; ++i)
        n += DISTRHO::isOutputParameter(i) ? 1u : 0u;
    return n;
}();
constexpr std::array<uint32_t, kOutputCount> kOutputs = [] {
    std::array<uint32_t, kOutputCount> out{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < kParameterCount; ++i)
        if (DISTRHO::isOutputParameter(i))
            out[n++] = i;
    return out;
}();

// Everything written to the standard error (file descriptor 2, which DPF's messages and
// the C runtime's stderr use, in the module as in this program) while `fn` runs; the
// text goes through a file in the test's temporary folder.
template <class Fn>
std::string stderrDuring(Fn fn)
{
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    const std::string path = ::testing::TempDir() + "tindra_vst3_stderr_" + std::to_string(pid) + ".txt";
    std::FILE* file = std::fopen(path.c_str(), "w+b");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return "(standard error not captured)";
    }
    std::fflush(stderr);
#ifdef _WIN32
    const int saved = _dup(2);
    _dup2(_fileno(file), 2);
    fn();
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
#else
    const int saved = dup(2);
    dup2(fileno(file), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
#endif
    std::string text;
    std::rewind(file);
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, n);
    std::fclose(file);
    std::remove(path.c_str());
    return text;
}

std::array<uint8_t, 16> pluginClassId()
{
    return dpfClassId(fourChars('B', 'w', 'T', 'd'));
}

// Parameters DPF puts before the plug-in's own (buffer size and sample rate when it
// builds a separate edit controller): they are hidden and read-only.
uint32_t hiddenParameterCount(Instance& inst)
{
    const int32_t count = v3_cpp_obj(inst.controller)->get_parameter_count(inst.controller);
    uint32_t hidden = 0;
    for (int32_t i = 0; i < count; ++i) {
        v3_param_info info{};
        v3_cpp_obj(inst.controller)->get_parameter_info(inst.controller, i, &info);
        if ((info.flags & V3_PARAM_IS_HIDDEN) == 0)
            break;
        ++hidden;
    }
    return hidden;
}

// One instance with stereo buffers, a tone generator and the host's parameter lists.
// Changes queued with set() go out with the next block; the output list of the last
// block is kept for reported().
class Rig : public ToneBlock {
public:
    explicit Rig(double sampleRate = 48000.0, int32_t block = 256)
        : ToneBlock(4096)
        , inst(gModule->factory(), pluginClassId().data(), gHost)
        , rate(sampleRate)
        , blockSize(block)
    {
        if (inst.ok()) {
            hidden = hiddenParameterCount(inst);
            v3_cpp_obj(inst.controller)->set_component_handler(inst.controller, handler.iface());
            started = inst.start(rate, blockSize);
        }
    }

    v3_param_id id(uint32_t index) const { return hidden + index; }

    void set(uint32_t index, double plain)
    {
        inputs.add(id(index), inst.toNormalized(id(index), plain));
        pending = true;
    }

    // Processes one block of the current tone (silence when toneHz is 0). The input
    // list is passed only when changes are pending; the output list only when asked; the
    // process context only when the song is given.
    v3_result block(bool withOutputList = true, bool emptyInputList = false)
    {
        fill(static_cast<size_t>(blockSize), rate);
        std::array<const float*, 2> in = ins();
        std::array<float*, 2> out = outs();
        outputs.clear();
        ParamChanges* inList = (pending || emptyInputList) ? &inputs : nullptr;
        v3_process_context context = processContext();
        const v3_result r = inst.process(in.data(), out.data(), blockSize, inList, withOutputList ? &outputs : nullptr,
                                         song.given ? &context : nullptr);
        inputs.clear();
        pending = false;
        frames += blockSize;
        song.advance(blockSize, rate);
        return r;
    }

    // The song as a VST3 host describes it: flags for what it knows, the musical position in
    // quarters ("project time music"), the tempo and the meter. The tempo field holds the
    // song's tempo even when not flagged, as a careless host might leave it.
    v3_process_context processContext() const
    {
        v3_process_context c{};
        const auto flag = [](bool on, uint32_t bits) { return on ? bits : 0u; };
        c.state = flag(song.playing, V3_PROCESS_CTX_PLAYING) | flag(song.tempoValid, V3_PROCESS_CTX_TEMPO_VALID)
                  | flag(song.positionValid, V3_PROCESS_CTX_PROJECT_TIME_VALID | V3_PROCESS_CTX_BAR_POSITION_VALID)
                  | V3_PROCESS_CTX_TIME_SIG_VALID | V3_PROCESS_CTX_CONT_TIME_VALID;
        c.sample_rate = rate;
        c.bpm = song.bpm;
        c.project_time_quarters = song.quarters;
        c.project_time_in_samples = static_cast<int64_t>(std::llround(song.quarters * 60.0 / song.bpm * rate));
        c.continuous_time_in_samples = frames;
        c.bar_position_quarters = std::floor(song.quarters / song.quartersPerBar()) * song.quartersPerBar();
        c.time_sig_numerator = song.numerator;
        c.time_sig_denom = song.denominator;
        return c;
    }

    // The plain value the last block's output list carried for `index`.
    bool reported(uint32_t index, double& plain)
    {
        double normalized = 0.0;
        if (!outputs.last(id(index), normalized))
            return false;
        plain = inst.toPlain(id(index), normalized);
        return true;
    }

    Instance inst;
    ComponentHandler handler;
    ParamChanges inputs;
    ParamChanges outputs;
    double rate;
    int32_t blockSize;
    uint32_t hidden = 0;
    bool started = false;
    bool pending = false;
    int64_t frames = 0;
    Song song;
};

class Vst3Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gModule && gModule->loaded()) << gModulePath << ": " << (gModule ? gModule->error() : "");
    }
};

// ------------------------------------------------------------------------------

TEST_F(Vst3Host, FactoryDescribesOneEffectClassWithDpfsClassId)
{
    v3_plugin_factory** factory = gModule->factory();

    v3_factory_info info{};
    ASSERT_EQ(v3_cpp_obj(factory)->get_factory_info(factory, &info), V3_OK);
    EXPECT_STREQ(info.vendor, "Brelwick");
    EXPECT_EQ(std::string(info.url).rfind("http", 0), 0u) << info.url;
    EXPECT_EQ(info.flags, 0x10); // strings are UTF-16 capable

    // The component is also the edit controller (the editor reaches the plug-in
    // directly), so there is one class.
    ASSERT_EQ(v3_cpp_obj(factory)->num_classes(factory), 1);
    v3_class_info ci{};
    ASSERT_EQ(v3_cpp_obj(factory)->get_class_info(factory, 0, &ci), V3_OK);
    EXPECT_STREQ(ci.category, "Audio Module Class");
    EXPECT_STREQ(ci.name, "Brelwick Tindra");
    EXPECT_EQ(ci.cardinality, 0x7FFFFFFF);
    const std::array<uint8_t, 16> expected = pluginClassId();
    EXPECT_EQ(std::memcmp(ci.class_id, expected.data(), 16), 0);
    // Spelled out for a little-endian machine, as hosts print it.
    const uint16_t probe = 1;
    if (*reinterpret_cast<const uint8_t*>(&probe) == 1) {
        EXPECT_EQ(std::memcmp(ci.class_id, " FPDsalcdTwB\0\0\0\0", 16), 0);
    }

    v3_plugin_factory_2** f2 = nullptr;
    ASSERT_EQ(v3_cpp_obj_query_interface(factory, v3_plugin_factory_2_iid, &f2), V3_OK);
    v3_class_info_2 c2{};
    ASSERT_EQ(v3_cpp_obj(f2)->get_class_info_2(f2, 0, &c2), V3_OK);
    EXPECT_STREQ(c2.sub_categories, "Fx|Tools");
    EXPECT_STREQ(c2.vendor, "Brelwick");
    EXPECT_STREQ(c2.version, "0.1.2");
    EXPECT_EQ(std::memcmp(c2.class_id, expected.data(), 16), 0);
    v3_cpp_obj_unref(f2);

    v3_plugin_factory_3** f3 = nullptr;
    ASSERT_EQ(v3_cpp_obj_query_interface(factory, v3_plugin_factory_3_iid, &f3), V3_OK);
    v3_class_info_3 c3{};
    ASSERT_EQ(v3_cpp_obj(f3)->get_class_info_utf16(f3, 0, &c3), V3_OK);
    EXPECT_EQ(utf16ToAscii(c3.name, 64), "Brelwick Tindra");
    EXPECT_STREQ(c3.sub_categories, "Fx|Tools");
    EXPECT_EQ(v3_cpp_obj(f3)->set_host_context(f3, gHost.iface()), V3_OK);
    v3_cpp_obj_unref(f3);

    // An unknown class id is refused.
    const std::array<uint8_t, 16> other = dpfClassId(fourChars('X', 'x', 'X', 'x'));
    v3_tuid otherId;
    std::memcpy(otherId, other.data(), 16);
    void* obj = nullptr;
    EXPECT_NE(v3_cpp_obj(factory)->create_instance(factory, otherId, v3_component_iid, &obj), V3_OK);
}

TEST_F(Vst3Host, ComponentOffersOneStereoBusEachWay)
{
    Instance inst(gModule->factory(), pluginClassId().data(), gHost);
    ASSERT_TRUE(inst.ok()) << inst.error();
    EXPECT_FALSE(inst.controllerFromFactory); // the controller comes from the component itself

    v3_component** c = inst.component;
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_AUDIO, V3_INPUT), 1);
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_AUDIO, V3_OUTPUT), 1);
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_EVENT, V3_INPUT), 0);
    EXPECT_EQ(v3_cpp_obj(c)->get_bus_count(c, V3_EVENT, V3_OUTPUT), 0);
    for (int32_t dir : {V3_INPUT, V3_OUTPUT}) {
        v3_bus_info bus{};
        ASSERT_EQ(v3_cpp_obj(c)->get_bus_info(c, V3_AUDIO, dir, 0, &bus), V3_OK);
        EXPECT_EQ(bus.channel_count, 2);
        EXPECT_EQ(bus.bus_type, V3_MAIN);
        EXPECT_NE(bus.flags & V3_DEFAULT_ACTIVE, 0u);
        EXPECT_EQ(utf16ToAscii(bus.bus_name, 128), dir == V3_INPUT ? "Audio Input" : "Audio Output");
        EXPECT_EQ(v3_cpp_obj(c)->activate_bus(c, V3_AUDIO, dir, 0, 1), V3_OK);
    }

    v3_audio_processor** p = inst.processor;
    const v3_speaker_arrangement stereo = V3_SPEAKER_L | V3_SPEAKER_R;
    v3_speaker_arrangement arr = 0;
    ASSERT_EQ(v3_cpp_obj(p)->get_bus_arrangement(p, V3_INPUT, 0, &arr), V3_OK);
    EXPECT_EQ(arr, stereo);
    ASSERT_EQ(v3_cpp_obj(p)->get_bus_arrangement(p, V3_OUTPUT, 0, &arr), V3_OK);
    EXPECT_EQ(arr, stereo);

    v3_speaker_arrangement ins[1] = {stereo}, outs[1] = {stereo};
    EXPECT_EQ(v3_cpp_obj(p)->set_bus_arrangements(p, ins, 1, outs, 1), V3_OK);
    v3_speaker_arrangement mono[1] = {V3_SPEAKER_M};
    EXPECT_NE(v3_cpp_obj(p)->set_bus_arrangements(p, mono, 1, outs, 1), V3_OK);
    EXPECT_EQ(v3_cpp_obj(p)->set_bus_arrangements(p, ins, 1, outs, 1), V3_OK);

    EXPECT_EQ(v3_cpp_obj(p)->can_process_sample_size(p, V3_SAMPLE_32), V3_OK);
    EXPECT_NE(v3_cpp_obj(p)->can_process_sample_size(p, V3_SAMPLE_64), V3_OK);
    EXPECT_EQ(v3_cpp_obj(p)->get_latency_samples(p), 0u);
}

TEST_F(Vst3Host, ParametersFollowTheTableAfterDpfsHiddenOnes)
{
    Instance inst(gModule->factory(), pluginClassId().data(), gHost);
    ASSERT_TRUE(inst.ok()) << inst.error();
    v3_edit_controller** ctrl = inst.controller;

    // DPF adds hidden buffer-size and sample-rate parameters only when it builds a
    // separate controller class.
    const uint32_t hidden = hiddenParameterCount(inst);
    int32_t classes = v3_cpp_obj(gModule->factory())->num_classes(gModule->factory());
    EXPECT_EQ(hidden, classes == 2 ? 2u : 0u);
    ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_count(ctrl), static_cast<int32_t>(hidden + kParameterCount));

    for (uint32_t i = 0; i < hidden; ++i) {
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, static_cast<int32_t>(i), &info), V3_OK);
        EXPECT_EQ(info.flags & (V3_PARAM_READ_ONLY | V3_PARAM_IS_HIDDEN), V3_PARAM_READ_ONLY | V3_PARAM_IS_HIDDEN);
    }

    for (uint32_t i = 0; i < kParameterCount; ++i) {
        SCOPED_TRACE(kParameterTable[i].symbol);
        const DISTRHO::ParameterSpec& spec = kParameterTable[i];
        v3_param_info info{};
        ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_info(ctrl, static_cast<int32_t>(hidden + i), &info), V3_OK);
        EXPECT_EQ(info.param_id, hidden + i);
        EXPECT_EQ(utf16ToAscii(info.title, 128), spec.name);
        EXPECT_EQ(utf16ToAscii(info.units, 128), spec.unit);
        const double range = spec.maximum - spec.minimum;
        EXPECT_NEAR(info.default_normalised_value, (spec.defaultValue - spec.minimum) / range, 1e-6);

        const bool output = spec.kind == ParameterKind::Output;
        const int32_t expectedFlags = output ? V3_PARAM_READ_ONLY
                                             : V3_PARAM_CAN_AUTOMATE | (i == DISTRHO::kParamBypass ? V3_PARAM_IS_BYPASS : 0);
        EXPECT_EQ(info.flags, expectedFlags);
        EXPECT_EQ(info.step_count, spec.kind == ParameterKind::Integer ? static_cast<int32_t>(range) : 0);

        // Plain and normalized values convert both ways; integers are rounded.
        EXPECT_NEAR(inst.toPlain(hidden + i, inst.toNormalized(hidden + i, spec.defaultValue)), spec.defaultValue, 1e-3);
    }

    const v3_param_id tempo = hidden + DISTRHO::kParamTempo;
    EXPECT_DOUBLE_EQ(inst.toPlain(tempo, 0.5), 135.0);
    EXPECT_DOUBLE_EQ(inst.toPlain(tempo, (120.4 - 50.0) / 170.0), 120.0);
    v3_str_128 text{};
    ASSERT_EQ(v3_cpp_obj(ctrl)->get_parameter_string_for_value(ctrl, tempo, inst.toNormalized(tempo, 120), text), V3_OK);
    EXPECT_EQ(utf16ToAscii(text, 128), "120");
}

TEST_F(Vst3Host, ProcessesWithAndWithoutParameterLists)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();

    // No lists at all, silent input, monitor 0: the outputs are written, with zeros.
    ASSERT_EQ(rig.block(false), V3_OK);
    for (int32_t i = 0; i < rig.blockSize; ++i)
        ASSERT_EQ(rig.outLeft()[i], 0.0f) << i;
    // An empty input list and an output list.
    ASSERT_EQ(rig.block(true, true), V3_OK);
    for (int32_t i = 0; i < rig.blockSize; ++i)
        ASSERT_EQ(rig.outLeft()[i], 0.0f) << i;
    // A call without frames only exchanges parameters.
    float* none[2] = {nullptr, nullptr};
    EXPECT_EQ(rig.inst.process(none, none, 0, nullptr, &rig.outputs), V3_OK);

    // Bypass, set through the input list: the input comes out unchanged.
    rig.toneHz = 440.0;
    rig.set(DISTRHO::kParamBypass, 1);
    ASSERT_EQ(rig.block(), V3_OK);
    for (int32_t i = 0; i < rig.blockSize; ++i)
        ASSERT_EQ(rig.outLeft()[i], rig.inLeft()[i]) << i;

    // Bypass off: singing G3 plays the synthesizer (monitor 0, so only the synth is
    // heard), and the detected note reaches the host through the output list.
    rig.set(DISTRHO::kParamBypass, 0);
    rig.toneHz = kG3;
    std::vector<float> heard;
    double detected = -1.0;
    for (int b = 0; b < 100; ++b) { // about 0.53 s
        ASSERT_EQ(rig.block(b % 2 == 0), V3_OK);
        double v = 0.0;
        if (rig.reported(DISTRHO::kParamDetected, v))
            detected = v;
        heard.insert(heard.end(), rig.outLeft(), rig.outLeft() + rig.blockSize);
    }
    EXPECT_NEAR(detected, 55.0, 1e-3);
    EXPECT_TRUE(toneHeard(heard, heard.size() / 2, heard.size(), kG3, rig.rate));
}

TEST_F(Vst3Host, RecordSwitchesItselfOffAfterOneLoopAndTheHostIsTold)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    const TakeResult take = recordTake(rig);

    // 4 beats at 120 BPM = 96000 frames. `recording` falls in the block where the loop
    // wraps; `record` is reported by the plug-in at the start of the next cycle.
    const int64_t loop = 96000;
    EXPECT_TRUE(take.recordingReportedOn);
    EXPECT_GE(take.recordingOffAfter, loop - 1);
    EXPECT_LE(take.recordingOffAfter, loop + rig.blockSize);
    EXPECT_GE(take.recordOffAfter, take.recordingOffAfter);
    EXPECT_LE(take.recordOffAfter, take.recordingOffAfter + rig.blockSize);
    EXPECT_GT(take.maxPosition, 95.0);

    const DpfState state = waitForPattern(rig.inst);
    const ParsedPattern pattern = parsePattern(state.states.at("pattern"));
    ASSERT_TRUE(pattern.ok) << state.states.at("pattern");
    EXPECT_EQ(pattern.loopLine, "4.000000");
    EXPECT_EQ(pattern.tempo, 120.0);
    EXPECT_EQ(pattern.beatsPerBar, 4);
    EXPECT_EQ(pattern.beatUnit, 4);
    ASSERT_FALSE(pattern.notes.empty());
    for (const PatternNote& n : pattern.notes) {
        EXPECT_EQ(n.pitch, 55);
        EXPECT_EQ(n.channel, 0);
        EXPECT_GE(n.start, 0.0);
        EXPECT_LE(n.start + n.length, 4.0 + 1e-9);
    }
    EXPECT_EQ(state.parameters.at("record"), "0");
    EXPECT_EQ(state.parameters.at("bars"), "1");
}

TEST_F(Vst3Host, ASwitchReportedWhileTheHostPassedNoOutputListArrivesLater)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    // No output list from 1.9 s to 2.2 s after the take start: the take ends in there.
    const TakeResult take = recordTake(rig, [&rig](int64_t at) {
        const bool withOutputList = !(at >= 91200 && at < 105600);
        rig.block(withOutputList);
        return withOutputList;
    });
    EXPECT_GE(take.recordOffAfter, 105600);
    EXPECT_LE(take.recordOffAfter, 105600 + 2 * rig.blockSize);
    EXPECT_EQ(take.recordOffAfter, take.recordingOffAfter);
}

TEST_F(Vst3Host, StartingATakeSwitchesPlayOff)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    rig.set(DISTRHO::kParamPlay, 1);
    rig.block();
    double v = -1.0;
    EXPECT_FALSE(rig.reported(DISTRHO::kParamPlay, v));

    rig.set(DISTRHO::kParamRecord, 1);
    rig.block();
    ASSERT_TRUE(rig.reported(DISTRHO::kParamPlay, v));
    EXPECT_EQ(v, 0.0);
    ASSERT_TRUE(rig.reported(DISTRHO::kParamRecording, v));
    EXPECT_EQ(v, 1.0);

    // The host's value for play follows: setting it on again is a change DPF forwards.
    rig.set(DISTRHO::kParamPlay, 1);
    rig.block();
    const DpfState state = parseDpfState(rig.inst.saveState());
    EXPECT_EQ(state.parameters.at("play"), "1");
}

TEST_F(Vst3Host, StateRoundTripsIntoASecondInstanceWhichPlaysIt)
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

    Rig b;
    ASSERT_TRUE(b.inst.ok() && b.started) << b.inst.error();
    ASSERT_EQ(b.inst.loadState(saved), V3_OK);
    EXPECT_GE(b.handler.restarts, 1);
    EXPECT_NE(b.handler.restartFlags & V3_RESTART_PARAM_VALUES_CHANGED, 0);

    const DpfState second = parseDpfState(b.inst.saveState());
    EXPECT_EQ(second.states.at("pattern"), first.states.at("pattern"));
    EXPECT_EQ(second.parameters, first.parameters);

    // The restored pattern brought its loop length; the plug-in reports it.
    b.block();
    double bars = 0.0;
    ASSERT_TRUE(b.reported(DISTRHO::kParamBars, bars));
    EXPECT_EQ(bars, 1.0);

    // Playing the restored pattern with a silent input sounds its G3.
    b.set(DISTRHO::kParamPlay, 1);
    std::vector<float> heard;
    for (int i = 0; i < 75; ++i) { // 0.4 s
        b.block();
        heard.insert(heard.end(), b.outLeft(), b.outLeft() + b.blockSize);
    }
    EXPECT_TRUE(toneHeard(heard, 2400, heard.size(), kG3, b.rate));
}

TEST_F(Vst3Host, RestoringAPatternWithAnotherLoopLengthReportsBars)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    // Only the state section, as a project saved without parameters would hold it.
    const std::string state = makeDpfState({{"pattern", "32.000000\n120 4 4 1\n0 1 60 100 0 0 0\n"}});
    ASSERT_EQ(rig.inst.loadState(state), V3_OK);

    // The first cycle has no output list: DPF keeps the report for the next one.
    rig.block(false);
    rig.block(true);
    double bars = 0.0;
    ASSERT_TRUE(rig.reported(DISTRHO::kParamBars, bars));
    EXPECT_EQ(bars, 8.0);
    const DpfState saved = parseDpfState(rig.inst.saveState());
    EXPECT_EQ(saved.parameters.at("bars"), "8");
    EXPECT_EQ(saved.states.at("pattern").substr(0, 10), "32.000000\n");
}

// A host flushes parameter changes with a process call of zero frames while no audio
// runs (here: bypass switched and tempo automated with the transport stopped). The
// changes must reach the plug-in at once, so the state saved next holds them, and a
// second instance loaded from that state reads them back.
TEST_F(Vst3Host, AZeroFrameFlushReachesThePlugInAndItsSavedState)
{
    std::string saved;
    {
        Rig rig;
        ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
        rig.block();
        ParamChanges flush;
        flush.add(rig.id(DISTRHO::kParamBypass), 1.0);
        // A point later than the first frame counts as well: there is no audio to place it in.
        flush.add(rig.id(DISTRHO::kParamTempo), rig.inst.toNormalized(rig.id(DISTRHO::kParamTempo), 150), 64);
        float* none[2] = {nullptr, nullptr};
        ASSERT_EQ(rig.inst.process(none, none, 0, &flush, &rig.outputs), V3_OK);

        saved = rig.inst.saveState();
        const DpfState state = parseDpfState(saved);
        EXPECT_EQ(state.parameters.at("bypass"), "1");
        EXPECT_EQ(state.parameters.at("tempo"), "150");
    }

    Rig second;
    ASSERT_TRUE(second.inst.ok() && second.started) << second.inst.error();
    ASSERT_EQ(second.inst.loadState(saved), V3_OK);
    v3_edit_controller** ctrl = second.inst.controller;
    EXPECT_EQ(v3_cpp_obj(ctrl)->get_parameter_normalised(ctrl, second.id(DISTRHO::kParamBypass)), 1.0);
    EXPECT_NEAR(second.inst.toPlain(second.id(DISTRHO::kParamTempo),
                                    v3_cpp_obj(ctrl)->get_parameter_normalised(ctrl, second.id(DISTRHO::kParamTempo))),
                150.0, 1e-6);

    // And the bypass is in force: the input comes out unchanged.
    second.toneHz = 440.0;
    second.block();
    for (int32_t i = 0; i < second.blockSize; ++i)
        ASSERT_EQ(second.outLeft()[i], second.inLeft()[i]) << i;
}

// setParamNormalized on the edit controller: the value reads back at once, and the
// processor receives it when the host sends the same change through process.
TEST_F(Vst3Host, AValueSetOnTheControllerReadsBackAtOnceAndReachesTheProcessor)
{
    struct Case {
        uint32_t index;
        double plain;
    };
    const Case cases[] = {
        {DISTRHO::kParamBypass, 1.0},
        {DISTRHO::kParamTempo, 173.0},
        {DISTRHO::kParamGate, -30.0},
        {DISTRHO::kParamScale, 0.0},
    };
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    v3_edit_controller** ctrl = rig.inst.controller;
    for (const Case& c : cases) {
        SCOPED_TRACE(kParameterTable[c.index].symbol);
        const v3_param_id id = rig.id(c.index);
        const double normalized = rig.inst.toNormalized(id, c.plain);
        ASSERT_EQ(v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, id, normalized), V3_OK);
        EXPECT_NEAR(v3_cpp_obj(ctrl)->get_parameter_normalised(ctrl, id), normalized, 1e-9);
        // Not yet in the processor: the saved state still holds the table's default.
        const std::string symbol = kParameterTable[c.index].symbol;
        EXPECT_NEAR(std::stod(parseDpfState(rig.inst.saveState()).parameters.at(symbol)),
                    kParameterTable[c.index].defaultValue, 1e-4);

        rig.inputs.add(id, normalized);
        rig.pending = true;
        ASSERT_EQ(rig.block(), V3_OK);
        EXPECT_NEAR(std::stod(parseDpfState(rig.inst.saveState()).parameters.at(symbol)), c.plain, 1e-4);
        EXPECT_NEAR(rig.inst.toPlain(id, v3_cpp_obj(ctrl)->get_parameter_normalised(ctrl, id)), c.plain, 1e-4);
    }
}

// Hosts hand the values of output parameters back to the controller: Ardour sends every
// output's value from its editor timer. The controller takes such a value without a word
// on the standard error (where DPF's assertion messages go) and reads it back until the
// next process call; from then on it shows the plug-in's own value again (meters keep
// moving). The plug-in never receives it: its outputs and its inputs stay as they were.
TEST_F(Vst3Host, AnOutputValueFromTheHostIsKeptSilentlyUntilTheNextProcess)
{
    Rig rig;
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    v3_edit_controller** ctrl = rig.inst.controller;
    const auto get = [&](uint32_t index) { return v3_cpp_obj(ctrl)->get_parameter_normalised(ctrl, rig.id(index)); };
    const double detected55 = rig.inst.toNormalized(rig.id(DISTRHO::kParamDetected), 55.0);

    // Singing G3: the input peak and the confidence move, the detected note is 55.
    rig.toneHz = kG3;
    for (int b = 0; b < 40; ++b)
        ASSERT_EQ(rig.block(), V3_OK);
    ASSERT_NEAR(get(DISTRHO::kParamDetected), detected55, 1e-9);
    const std::map<std::string, std::string> inputsBefore = parseDpfState(rig.inst.saveState()).parameters;

    // First the next process call is a flush without frames, then a block of audio.
    for (const bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "the next process call has audio" : "the next process call has no frames");
        std::array<double, kOutputCount> own{}, fromHost{};
        std::array<v3_result, kOutputCount> results{};
        const std::string printed = stderrDuring([&] {
            for (uint32_t k = 0; k < kOutputCount; ++k) {
                const uint32_t index = kOutputs[k];
                own[k] = get(index);
                fromHost[k] = own[k] < 0.5 ? 0.875 : 0.125;
                results[k] = v3_cpp_obj(ctrl)->set_parameter_normalised(ctrl, rig.id(index), fromHost[k]);
            }
        });
        EXPECT_EQ(printed, "");
        rig.inst.saveState(); // not a process call: the host's values stay
        for (uint32_t k = 0; k < kOutputCount; ++k) {
            SCOPED_TRACE(kParameterTable[kOutputs[k]].symbol);
            EXPECT_EQ(results[k], V3_OK);
            EXPECT_EQ(get(kOutputs[k]), fromHost[k]);
        }

        if (audio) {
            ASSERT_EQ(rig.block(), V3_OK);
        } else {
            float* none[2] = {nullptr, nullptr};
            rig.outputs.clear();
            ASSERT_EQ(rig.inst.process(none, none, 0, nullptr, &rig.outputs), V3_OK);
        }
        for (uint32_t k = 0; k < kOutputCount; ++k) {
            const uint32_t index = kOutputs[k];
            SCOPED_TRACE(kParameterTable[index].symbol);
            double reported = 0.0;
            const bool changed = rig.outputs.last(rig.id(index), reported);
            // Without audio the plug-in does not run: an output reported now would be a
            // value the host's set left in the plug-in or in DPF's copy of it.
            EXPECT_TRUE(audio || !changed);
            EXPECT_NEAR(get(index), changed ? reported : own[k], 1e-9);
        }
        EXPECT_NEAR(get(DISTRHO::kParamDetected), detected55, 1e-9);
        EXPECT_EQ(get(DISTRHO::kParamRecording), 0.0);
    }
    EXPECT_EQ(parseDpfState(rig.inst.saveState()).parameters, inputsBefore);
}

TEST_F(Vst3Host, ASampleRateChangeReachesTheLoopClock)
{
    Rig rig(48000.0, 512);
    ASSERT_TRUE(rig.inst.ok() && rig.started) << rig.inst.error();
    const TakeResult at48 = recordTake(rig);
    EXPECT_GE(at48.recordingOffAfter, 96000 - 1);
    EXPECT_LE(at48.recordingOffAfter, 96000 + rig.blockSize);
    // The next take starts at once: the first take's commit lands while it runs, and a
    // published pattern never moves the loop clock, so it still lasts exactly one loop.
    ASSERT_TRUE(rig.inst.start(44100.0, 512));
    rig.rate = 44100.0;
    const TakeResult at44 = recordTake(rig);
    EXPECT_GE(at44.recordingOffAfter, 88200 - 1);
    EXPECT_LE(at44.recordingOffAfter, 88200 + rig.blockSize);
    EXPECT_GE(at44.recordOffAfter, at44.recordingOffAfter);
    EXPECT_FALSE(waitForPattern(rig.inst).states["pattern"].empty());
}

// "Seguir host" with the song in a VST3 process context: the loop follows the song's
// quarters in any meter; without a tempo flag (DPF alone would say 120 BPM), out of range,
// stopped or without a context it runs its own position (see songCases in HostRig.hpp).
TEST_F(Vst3Host, WithSeguirHostTheLoopFollowsTheProcessContextsSong)
{
    expectTheLoopToFollowTheSong([] { return std::make_unique<Rig>(); });
}

// A take armed mid-bar with the song in a process context: G3 sung from the exact frame of the
// next loop start is stored on beat 0 of the take, and `recording` comes on in the block
// holding that frame (live and precise; see HostRig.hpp).
TEST_F(Vst3Host, ATakeArmedMidBarWithSeguirHostStartsOnTheNextLoopStart)
{
    expectATakeArmedMidBarToStartOnTheNextLoopStart([] { return std::make_unique<Rig>(); });
}

TEST_F(Vst3Host, AStateSavedBeforeHostSyncLoadsWithItsValues)
{
    ASSERT_FALSE(gSavedDir.empty()) << "the folder of saved states was not given";
    expectAnOldStateToLoadIntact([] { return std::make_unique<Rig>(); }, gSavedDir + "/vst3_0.1.2.state",
                                 [](Instance& inst, const std::string& bytes) { return inst.loadState(bytes) == V3_OK; });
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH/TO/BrelwickTindra.so [SAVED_STATES_DIR] [gtest options]\n", argv[0]);
        return 2;
    }
    gModulePath = argv[1];
    if (argc > 2)
        gSavedDir = argv[2];
    gModule = std::make_unique<Module>(gModulePath);
    const int result = RUN_ALL_TESTS();
    gModule.reset();
    return result;
}
