// What hosts learn from the plug-in: identity, ports, parameters, states, and the
// parameter rules applied to host changes.
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace DISTRHO;
using tindra_test::HostRequest;
using tindra_test::PluginHarness;

// Checks the plug-in as a host meets it: a PluginHarness builds an instance, and the tests query
// it through DPF's PluginExporter. The description tests compare identity, ports, parameters and
// states with literal values, so a change on the plug-in side shows up as a mismatch. The
// parameter tests send values in by setParameterValue and read back what was kept, or run audio
// cycles and look at the requests the harness collected from the plug-in. That last kind depends
// on order: clear the collected requests, make the change, then run a cycle. Harnesses are not
// shared between tests, so each test starts from the defaults.
TEST(PluginDescription, Identity)
{
    PluginHarness h;
    PluginExporter& p = h.plugin();
    EXPECT_STREQ(p.getName(), "Brelwick Tindra");
    EXPECT_STREQ(p.getLabel(), "BrelwickTindra");
    EXPECT_STREQ(p.getMaker(), "Brelwick");
    // LICENSE's ISC as a URL, which DPF's LV2 export writes as doap:license unchanged
    // (tests/hosts/lv2_bundle.py reads it back from the generated Turtle).
    EXPECT_STREQ(p.getLicense(), "http://spdx.org/licenses/ISC");
    EXPECT_STREQ(p.getDescription(), "Brelwick Tindra: audio-input voice-controlled synthesizer and beat looper. Beta.");
    // DPF packs a version as major, minor and micro, one byte each, so 0x000102 reads as 0.1.2.
    EXPECT_EQ(p.getVersion(), 0x000102u);
    // Four ASCII characters with the first in the highest byte: 0x42, 0x77, 0x54, 0x64 give
    // 0x42775464. Hosts use the id to find the plug-in again, so changing a character makes it a
    // different plug-in to them.
    EXPECT_EQ(p.getUniqueId(), ('B' << 24) | ('w' << 16) | ('T' << 8) | 'd');
}

TEST(PluginDescription, AudioPortsInOneStereoGroupEachWay)
{
    PluginHarness h;
    for (bool input : {true, false})
        for (uint32_t i = 0; i < 2; ++i) {
            const AudioPortWithBusId& port = h.plugin().getAudioPort(input, i);
            // Port indices count from 0 but names and symbols from 1: input 0 is "Audio Input 1"
            // with the symbol audio_in_1.
            const std::string n = std::to_string(i + 1);
            EXPECT_EQ(std::string(port.name.buffer()), (input ? "Audio Input " : "Audio Output ") + n);
            EXPECT_EQ(std::string(port.symbol.buffer()), (input ? "audio_in_" : "audio_out_") + n);
            EXPECT_EQ(port.groupId, kPortGroupStereo);
        }
}

TEST(PluginDescription, ParametersMatchTheTable)
{
    PluginHarness h;
    PluginExporter& p = h.plugin();
    // An assertion, not an expectation: the loops below index up to 29 and must not run on a
    // shorter table.
    ASSERT_EQ(p.getParameterCount(), 30u);
    // Independent expectations for a few rows, then the whole table for consistency.
    struct Row { uint32_t index; const char* symbol; const char* name; const char* unit; float min, max, def; uint32_t hints; };
    // Hints are compared for equality, so an extra flag fails a row just as a missing one does.
    const uint32_t automatable = kParameterIsAutomatable, integer = kParameterIsAutomatable | kParameterIsInteger;
    const Row rows[] = {
        {0, "part", "Parte", "", 0, 3, 0, integer},
        {5, "scale", "Escala", "", 0, 2, 2, integer},
        {6, "gate", "Puerta", "dB", -65, -12, -42, automatable},
        {9, "output", "Salida", "dB", -36, 0, -9, automatable},
        {14, "tempo", "Tempo", "BPM", 50, 220, 96, integer},
        {16, "quantize", "Ajustar ritmo", "%", 0, 100, 35, automatable},
        {18, "chord_gain", "Acordes nivel", "dB", -60, 6, -5, automatable},
        {21, "bypass", "Bypass", "", 0, 1, 0, integer},
        {22, "input_peak", "Entrada pico", "dB", -90, 12, -90, kParameterIsOutput},
        {23, "detected", "Nota detectada", "MIDI", -1, 127, -1, kParameterIsOutput},
        {26, "recording", "Grabando", "", 0, 1, 0, kParameterIsOutput},
        // Appended after the outputs: an input again.
        {27, "host_sync", "Seguir host", "", 0, 1, 0, integer},
        {28, "precise", "Transcripcion precisa", "", 0, 1, 0, integer},
        {29, "fast", "Respuesta rapida", "", 0, 1, 0, integer},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.symbol);
        EXPECT_STREQ(p.getParameterSymbol(r.index).buffer(), r.symbol);
        EXPECT_STREQ(p.getParameterName(r.index).buffer(), r.name);
        EXPECT_STREQ(p.getParameterUnit(r.index).buffer(), r.unit);
        EXPECT_EQ(p.getParameterRanges(r.index).min, r.min);
        EXPECT_EQ(p.getParameterRanges(r.index).max, r.max);
        EXPECT_EQ(p.getParameterRanges(r.index).def, r.def);
        EXPECT_EQ(p.getParameterHints(r.index), r.hints);
    }
    for (uint32_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        // Whole-number parameters are 0 to 5, 11 to 15, 21 and 27 to 29. Index 16 (quantize) is
        // therefore continuous, and 22 to 26 are outputs, which carry neither the automatable nor
        // the integer flag.
        const bool integerKind = i <= 5 || (i >= 11 && i <= 15) || i == 21 || i >= 27;
        const bool output = i >= 22 && i <= 26;
        const uint32_t expected = output ? kParameterIsOutput : (integerKind ? integer : automatable);
        EXPECT_EQ(p.getParameterHints(i), expected);
        // A new instance holds its default at every index, outputs included: 22 reads -90 before
        // any audio has run.
        EXPECT_EQ(p.getParameterValue(i), p.getParameterRanges(i).def);
        EXPECT_EQ(p.getParameterDesignation(i), i == 21 ? kParameterDesignationBypass : kParameterDesignationNull);
    }
}

TEST(PluginDescription, StatesInOrderWithHints)
{
    PluginHarness h;
    PluginExporter& p = h.plugin();
    const char* keys[] = {"pattern", "info", "notes", "export_midi", "export_wav", "clear", "undo"};
    ASSERT_EQ(p.getStateCount(), 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_STREQ(p.getStateKey(i).buffer(), keys[i]);
        EXPECT_STREQ(p.getStateLabel(i).buffer(), keys[i]);
        EXPECT_STREQ(p.getStateDefaultValue(i).buffer(), "");
        // Indices 1 and 2 are "info" and "notes"; the other five states must have no hint at all.
        EXPECT_EQ(p.getStateHints(i), (i == 1 || i == 2) ? (kStateIsHostReadable | kStateIsOnlyForUI) : 0u);
    }
}

TEST(PluginParameters, HostChangesAreClampedRoundedOrIgnored)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { uint32_t index; float value; float expected; };
    // An infinite value is ignored, not clamped: tempo stays at 96 where clamping would give 220.
    // Rounding 2.5 to 3 tells halves away from zero apart from halves to even, which would give 2.
    const Case cases[] = {
        {14, 300.0f, 220.0f},   // tempo clamped
        {6, -80.0f, -65.0f},    // gate clamped
        {0, 2.5f, 3.0f},        // part: halves away from zero
        {0, -0.4f, 0.0f},
        {0, 1.49f, 1.0f},
        {4, 10.5f, 11.0f},      // key
        {7, 33.3f, 33.3f},      // continuous stays
        {7, nan, 50.0f},        // non-finite ignored
        {14, inf, 96.0f},
        {14, -inf, 96.0f},
        {23, 60.0f, -1.0f},     // outputs are not settable
        {26, 1.0f, 0.0f},
        {22, 0.0f, -90.0f},
        {27, 1.0f, 1.0f},       // host_sync: an input after the outputs
        {27, 0.6f, 1.0f},
        {27, 0.4f, 0.0f},
        {27, 7.0f, 1.0f},
        {27, nan, 0.0f},
        {28, 1.0f, 1.0f},       // precise: an input after the outputs
        {28, 0.4f, 0.0f},
        {28, nan, 0.0f},
        {29, 1.0f, 1.0f},       // fast: an input after the outputs
        {29, 0.4f, 0.0f},
        {29, nan, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " value " << c.value);
        // A new instance for each case, so an ignored value must leave the default and not what an
        // earlier case set.
        PluginHarness h;
        h.plugin().setParameterValue(c.index, c.value);
        EXPECT_EQ(h.plugin().getParameterValue(c.index), c.expected);
    }
    PluginHarness h;
    // The engine also holds Brelwick Tindra MIDI's two parameters (30, 31); past them is nothing.
    EXPECT_EQ(h.plugin().getParameterCount(), 30u);
    EXPECT_EQ(h.engine().getParameterValue(kAllParameterCount), 0.0f);
    EXPECT_EQ(h.engine().getParameterValue(1000), 0.0f);
}

TEST(PluginParameters, ForcedSwitchesReachTheHostAtTheNextCycle)
{
    // `expected` holds index and value pairs; 12 is record and 13 is play.
    struct Case { const char* what; uint32_t index; float value; bool recordOn; bool playOn; std::vector<HostRequest> expected; };
    const Case cases[] = {
        {"part ends a take", 0, 1.0f, true, false, {{12, 0.0f}}},
        {"tempo ends a take", 14, 120.0f, true, false, {{12, 0.0f}}},
        {"the same tempo sent again leaves a take alone", 14, 96.0f, true, false, {}},
        {"the same part sent again leaves a take alone", 0, 0.0f, true, false, {}},
        {"bars ends a take", 15, 2.0f, true, false, {{12, 0.0f}}},
        {"part without a take reports nothing", 0, 2.0f, false, false, {}},
        {"record stops play", 12, 1.0f, false, true, {{13, 0.0f}}},
        {"record without play reports nothing", 12, 1.0f, false, false, {}},
        {"record off does not touch play", 12, 0.0f, false, true, {}},
        {"host sync without a host transport leaves a take alone", 27, 1.0f, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHarness h;
        if (c.playOn)
            h.plugin().setParameterValue(13, 1.0f);
        if (c.recordOn)
            h.plugin().setParameterValue(12, 1.0f);
        // Drops whatever the setup above caused, so that only the change under test is counted.
        h.requests().clear();
        h.plugin().setParameterValue(c.index, c.value);
        EXPECT_TRUE(h.requests().empty()) << "reported before the audio cycle";
        // A cycle of zero frames is enough to deliver the pending reports.
        h.runSilence(0);
        EXPECT_EQ(h.requests(), c.expected);
        h.requests().clear();
        // A second cycle shows that a report is cleared once it has been sent.
        h.runSilence(16);
        EXPECT_TRUE(h.requests().empty()) << "reported twice";
        // The parameter itself must hold the forced value too, or the host and the plug-in would
        // disagree.
        for (const HostRequest& r : c.expected)
            EXPECT_EQ(h.plugin().getParameterValue(r.index), r.value);
        if (c.recordOn && c.expected.empty()) {
            EXPECT_EQ(h.plugin().getParameterValue(12), 1.0f) << "the take goes on";
        }
    }
}

// The report loop tells inputs from outputs by the table: an input after the outputs
// (host_sync, 27) is reported like any input, an output bit never is.
TEST(PluginParameters, ReportsReachTheHostForInputsOnAnyIndex)
{
    PluginHarness h;
    // Moves host_sync off its default of 0, so the report below has to carry the current value.
    h.plugin().setParameterValue(kParamHostSync, 1.0f);
    for (uint32_t index : {kParamPosition, kParamHostSync, kParamBars})
        h.engine().parameters().flagForHost(index);
    h.requests().clear();
    h.runSilence(0);
    // Comparing the whole list checks three things: position is absent, reports come in index
    // order (15 before 27) although host_sync was flagged before bars, and bars is sent with its
    // current value of 4 although nothing changed it.
    EXPECT_EQ(h.requests(), (std::vector<HostRequest>{{kParamBars, 4.0f}, {kParamHostSync, 1.0f}}));
}
