// The editor's decisions without a window: press rules, knob drag and scroll values,
// the "info" and "notes" texts, the export path rule, the dialog path decoding, the
// pixel-to-design mapping and the captions under a comma-decimal locale.
#include "Requirements.hpp"
#include "AllocationGuard.hpp"
#include "dsp/LiveNotes.hpp"
#include "pattern/NotesText.hpp"
#include "plugin/ParameterTable.hpp"
#include "ui/logic/EditorControls.hpp"
#include "ui/logic/EditorLayout.hpp"
#include "ui/logic/EditorText.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

// The editor's parameter copies at their defaults, as a freshly opened editor holds them.
struct Values {
    std::array<float, kParameterCount> v{};
    Values()
    {
        for (uint32_t i = 0; i < kParameterCount; ++i)
            v[i] = kParameterTable[i].defaultValue;
    }
    // One press, carried out the way the editor does: Commit goes through committedValue.
    // hostTempo: the host's tempo the plug-in reports the loop follows (0: none).
    PressAction press(float x, float y, unsigned button, float hostTempo = 0.0f)
    {
        const PressAction a = resolvePress(v.data(), kKnobSpecs, x, y, button, hostTempo);
        if (a.kind == PressKind::Commit)
            v[a.param] = committedValue(a.param, a.value);
        return a;
    }
};

// Centre of a control rectangle.
constexpr float cx(float x, float w) { return x + w / 2; }

// The detection text as the editor shows it in the melody part and in the drum part.
size_t melodyDetection(char* out, size_t size, float detected) { return formatDetection(out, size, detected, 0.0f); }
size_t drumDetection(char* out, size_t size, float detected) { return formatDetection(out, size, detected, 3.0f); }

} // namespace

TEST(EditorPress, PartBandIncludingGaps)
{
    struct Case { float x; float y; float part; };
    const Case cases[] = {
        {38, 91, 0}, {265, 100, 0}, {272, 125, 1}, {505, 100, 1}, {506, 100, 2}, {740, 100, 3}, {960, 100, 3},
    };
    for (unsigned button : {1u, 2u, 3u}) {
        for (const Case& c : cases) {
            Values s;
            s.v[kParamPart] = 2;
            const PressAction a = s.press(c.x, c.y, button);
            ASSERT_EQ(a.kind, PressKind::Commit) << c.x;
            EXPECT_EQ(a.param, kParamPart);
            EXPECT_EQ(s.v[kParamPart], c.part) << "x " << c.x << " button " << button;
        }
    }
    // Just outside the band: not a part press (nothing else lies there either).
    Values s;
    EXPECT_EQ(s.press(37.9f, 100, 1).kind, PressKind::NotHandled);
    EXPECT_EQ(s.press(500, 90.9f, 1).kind, PressKind::NotHandled);
}

TEST(EditorPress, SelectorsStepForwardAndBackward)
{
    struct Case { float x; uint32_t param; float from; unsigned button; float to; };
    const Case cases[] = {
        {cx(38, 252), kParamSound, 0, 1, 1},   // Pluck cristal -> Teclas suaves
        {cx(38, 252), kParamSound, 0, 2, 3},   // button 2 (right) steps back like button 3
        {cx(38, 252), kParamSound, 0, 3, 3},   // button 3: Pluck cristal -> Lead redondo
        {cx(38, 252), kParamSound, 3, 1, 0},
        {cx(300, 150), kParamKit, 2, 1, 0},
        {cx(300, 150), kParamKit, 0, 3, 2},
        {cx(460, 220), kParamDrum, 9, 1, 0},
        {cx(460, 220), kParamDrum, 0, 3, 9},
        {cx(690, 100), kParamKey, 11, 1, 0},
        {cx(690, 100), kParamKey, 0, 3, 11},
        {cx(800, 160), kParamScale, 2, 1, 0},
        {cx(800, 160), kParamScale, 2, 3, 1},
    };
    for (const Case& c : cases) {
        Values s;
        s.v[c.param] = c.from;
        const PressAction a = s.press(c.x, 156, c.button);
        ASSERT_EQ(a.kind, PressKind::Commit);
        EXPECT_EQ(a.param, c.param);
        EXPECT_EQ(s.v[c.param], c.to) << "param " << c.param << " from " << c.from << " button " << c.button;
    }
    EXPECT_STREQ(nameForValue(kSoundNames, 1.0f), "Teclas suaves");
    EXPECT_STREQ(nameForValue(kSoundNames, 3.0f), "Lead redondo");
    EXPECT_STREQ(nameForValue(kDrumNames, 13.7f), "HI-HAT CERRADO");  // truncated, modulo 10

    // Gaps of the row are handled and change nothing.
    Values s;
    for (float x : {295.0f, 455.0f, 685.0f, 795.0f, 970.0f})
        EXPECT_EQ(s.press(x, 156, 1).kind, PressKind::Nothing) << x;
}

TEST(EditorPress, LaneGainsStepAndReset)
{
    // From 0 dB: +1, then muted at -60, then climbing again.
    Values s;
    const float expected[] = {1, -60, -59, -58};
    for (float e : expected) {
        const PressAction a = s.press(900, 260, 1);
        ASSERT_EQ(a.kind, PressKind::Commit);
        ASSERT_EQ(a.param, kParamMelodyGain);
        EXPECT_EQ(s.v[kParamMelodyGain], e);
    }
    // Button 3 restores each lane's default; y 412.9 still belongs to the drums lane.
    const std::pair<float, uint32_t> lanes[] = {
        {241, kParamMelodyGain}, {300, kParamChordGain}, {350, kParamBassGain}, {412.9f, kParamDrumGain}};
    const float defaults[] = {0, -5, -3, 0};
    for (int i = 0; i < 4; ++i) {
        Values t;
        t.v[lanes[i].second] = -60;
        const PressAction a = t.press(960, lanes[i].first, 3);
        ASSERT_EQ(a.param, lanes[i].second);
        EXPECT_EQ(t.v[lanes[i].second], defaults[i]);
    }
    EXPECT_EQ(s.press(900, 413, 1).kind, PressKind::NotHandled);  // the column ends before y 413
}

TEST(EditorPress, TransportSequences)
{
    const float barsY = 600;
    struct Seq { float start; std::vector<float> steps; };
    for (const Seq& seq : {Seq{4, {8, 1, 2, 4}}, Seq{3, {6, 8}}, Seq{5, {8}}}) {
        Values s;
        s.v[kParamBars] = seq.start;
        for (float e : seq.steps) {
            s.press(cx(553, 140), barsY, 1);
            EXPECT_EQ(s.v[kParamBars], e) << "from " << seq.start;
        }
    }
    Values q;
    for (float e : {60.0f, 85.0f, 100.0f, 0.0f, 25.0f}) {
        q.press(cx(703, 145), barsY, 1);
        EXPECT_EQ(q.v[kParamQuantize], e);
    }

    // Tempo: button 1 up, button 3 down, held at its limits (still a commit each time).
    Values t;
    t.v[kParamTempo] = 50;
    EXPECT_EQ(t.press(cx(388, 155), barsY, 3).kind, PressKind::Commit);
    EXPECT_EQ(t.v[kParamTempo], 50);
    t.v[kParamTempo] = 220;
    EXPECT_EQ(t.press(cx(388, 155), barsY, 1).kind, PressKind::Commit);
    EXPECT_EQ(t.v[kParamTempo], 220);
    t.press(cx(388, 155), barsY, 3);
    EXPECT_EQ(t.v[kParamTempo], 219);

    // Record and play toggle; undo is a command.
    Values r;
    r.press(cx(38, 200), barsY, 1);
    EXPECT_EQ(r.v[kParamRecord], 1);
    r.press(cx(38, 200), barsY, 1);
    EXPECT_EQ(r.v[kParamRecord], 0);
    r.press(cx(248, 130), barsY, 1);
    EXPECT_EQ(r.v[kParamPlay], 1);
    const PressAction undo = r.press(cx(858, 102), barsY, 3);
    ASSERT_EQ(undo.kind, PressKind::SendCommand);
    EXPECT_STREQ(undo.commandKey, "undo");
    EXPECT_EQ(r.press(245, barsY, 1).kind, PressKind::Nothing);
}

TEST(EditorPress, CommandRowOnlyWithPrimaryButton)
{
    const float y = 650;
    Values s;
    PressAction a = s.press(cx(38, 200), y, 1);
    EXPECT_EQ(a.kind, PressKind::OpenExport);
    EXPECT_EQ(a.exportKind, 1);
    a = s.press(cx(248, 200), y, 1);
    EXPECT_EQ(a.kind, PressKind::OpenExport);
    EXPECT_EQ(a.exportKind, 2);
    a = s.press(cx(458, 200), y, 1);
    ASSERT_EQ(a.kind, PressKind::SendCommand);
    EXPECT_STREQ(a.commandKey, "clear");
    s.press(cx(668, 138), y, 1);
    EXPECT_EQ(s.v[kParamLive], 0);
    s.press(cx(816, 144), y, 1);
    EXPECT_EQ(s.v[kParamMonitor], 20);
    s.press(cx(816, 144), y, 1);
    EXPECT_EQ(s.v[kParamMonitor], 0);

    for (unsigned button : {2u, 3u})
        for (float x : {cx(38, 200), cx(248, 200), cx(458, 200), cx(668, 138), cx(816, 144)})
            EXPECT_EQ(s.press(x, y, button).kind, PressKind::NotHandled) << x << " button " << button;
    EXPECT_EQ(s.v[kParamLive], 0);
}

TEST(EditorPress, KnobsDragResetOrIgnore)
{
    Values s;
    s.v[kParamGate] = -30;
    PressAction a = s.press(137 + 43.9f, 500, 1);
    ASSERT_EQ(a.kind, PressKind::StartDrag);
    EXPECT_EQ(a.param, kParamGate);
    EXPECT_EQ(a.value, -30);

    a = s.press(137, 500, 4);  // neither primary nor secondary
    EXPECT_EQ(a.kind, PressKind::NotHandled);
    EXPECT_EQ(s.v[kParamGate], -30);

    a = s.press(137, 500 - 40, 3);
    ASSERT_EQ(a.kind, PressKind::Commit);
    EXPECT_EQ(s.v[kParamGate], -42);

    EXPECT_EQ(hitKnob(kKnobSpecs, 137 + 44, 500), -1);  // the hit radius is strict
    EXPECT_EQ(hitKnob(kKnobSpecs, 783, 530), static_cast<int>(kParamOutput));
    EXPECT_EQ(s.press(20, 500, 1).kind, PressKind::NotHandled);
}

// DPF 1.6 numbers the right button 2 and the middle one 3 on X11 and Windows: both step
// back and reset, wherever the secondary button does.
TEST(EditorPress, RightAndMiddleButtonsStepBackAndReset)
{
    struct Case { float x; float y; uint32_t param; float from; float to; };
    const Case cases[] = {
        {cx(38, 252), 156, kParamSound, 0, 3},          // Pluck cristal -> Lead redondo
        {cx(460, 220), 156, kParamDrum, 0, 9},
        {cx(690, 100), 156, kParamKey, 0, 11},
        {cx(388, 155), 600, kParamTempo, 96, 95},
        {900, 260, kParamMelodyGain, -60, 0},           // lane gains back to their defaults
        {900, 300, kParamChordGain, 6, -5},
        {137, 500, kParamGate, -20, -42},               // knobs back to their defaults
        {783, 500, kParamOutput, 0, -9},
    };
    for (unsigned button : {kRightButton, kMiddleButton}) {
        EXPECT_TRUE(isSecondaryButton(button));
        for (const Case& c : cases) {
            Values s;
            s.v[c.param] = c.from;
            const PressAction a = s.press(c.x, c.y, button);
            ASSERT_EQ(a.kind, PressKind::Commit) << "button " << button << " param " << c.param;
            EXPECT_EQ(a.param, c.param);
            EXPECT_EQ(s.v[c.param], c.to) << "button " << button << " param " << c.param;
        }
    }
    EXPECT_FALSE(isSecondaryButton(kPrimaryButton));
    // The primary button still steps forward and starts a knob drag.
    Values s;
    s.press(cx(38, 252), 156, kPrimaryButton);
    EXPECT_EQ(s.v[kParamSound], 1);
    EXPECT_EQ(s.press(137, 500, kPrimaryButton).kind, PressKind::StartDrag);
}

// "SEGUIR HOST" sits in the header's free space: any button switches host_sync on and
// off there, and nowhere else in the header ("TRANSCRIPCION PRECISA" is left of it).
TEST(EditorPress, HostSyncToggleInTheHeader)
{
    struct Case { float x, y; };
    const Case inside[] = {{820, 33}, {890, 50}, {960, 67}, {820, 67}, {960, 33}};
    for (unsigned button : {1u, 2u, 3u}) {
        for (const Case& c : inside) {
            Values s;
            for (float expected : {1.0f, 0.0f, 1.0f}) {
                const PressAction a = s.press(c.x, c.y, button);
                ASSERT_EQ(a.kind, PressKind::Commit) << c.x << "," << c.y;
                EXPECT_EQ(a.param, kParamHostSync);
                EXPECT_EQ(s.v[kParamHostSync], expected) << c.x << "," << c.y << " button " << button;
            }
        }
    }
    const Case outside[] = {{819.9f, 50}, {960.1f, 50}, {890, 32.9f}, {890, 67.1f}, {700, 50}, {400, 50}, {100, 50}};
    for (const Case& c : outside) {
        Values s;
        s.press(c.x, c.y, 1);
        EXPECT_EQ(s.v[kParamHostSync], 0.0f) << c.x << "," << c.y;
    }
}

// While the loop follows the host, the tempo button shows the host's tempo and neither a
// press nor the wheel changes the plug-in's own tempo; otherwise it steps as always.
TEST(EditorPress, TheTempoButtonFollowingTheHostChangesNothing)
{
    struct Case { const char* what; float sync; float hostTempo; bool steps; };
    const Case cases[] = {
        {"sync on, host tempo followed", 1, 120, false},
        {"sync on, no host tempo (own clock)", 1, 0, true},
        {"sync off, a host tempo reported", 0, 120, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned button : {1u, 3u}) {
            Values s;
            s.v[kParamHostSync] = c.sync;
            const PressAction a = s.press(cx(388, 155), 600, button, c.hostTempo);
            EXPECT_EQ(a.kind, c.steps ? PressKind::Commit : PressKind::Nothing);
            EXPECT_EQ(s.v[kParamTempo], c.steps ? (button == 1 ? 97.0f : 95.0f) : 96.0f);
        }
        Values s;
        s.v[kParamHostSync] = c.sync;
        EXPECT_EQ(tempoFromHost(s.v.data(), c.hostTempo), !c.steps);
        EXPECT_EQ(scrollTarget(kKnobSpecs, cx(388, 155), 600, tempoFromHost(s.v.data(), c.hostTempo)),
                  c.steps ? static_cast<int>(kParamTempo) : -1);
    }
}

TEST(EditorDrag, GateTravelAndStop)
{
    EXPECT_FLOAT_EQ(dragValue(kParamGate, -42, 500, 410), -15.5f);   // 90 units up
    EXPECT_FLOAT_EQ(dragValue(kParamGate, -42, 500, 300), -12.0f);   // stops at the maximum
    EXPECT_FLOAT_EQ(dragValue(kParamGate, -42, 500, 900), -65.0f);   // and at the minimum
    EXPECT_FLOAT_EQ(dragValue(kParamSensitivity, 50, 500, 545), 25.0f);
    // A drag is never rounded, even on a value that a commit would round.
    EXPECT_FLOAT_EQ(dragValue(kParamInput, 0, 500, 499), 48.0f / 180.0f);
}

TEST(EditorScroll, TargetsAndSteps)
{
    struct Case { float x; float y; double delta; uint32_t param; float from; float committed; };
    const Case cases[] = {
        {350, 500, 1, kParamSensitivity, 50, 51},
        {783, 500, 1, kParamOutput, -9, -8.64f},
        {cx(388, 155), 600, 1, kParamTempo, 96, 97},
        {cx(388, 155), 600, 0.4, kParamTempo, 96, 96},   // rounds back to the same tempo
        {cx(388, 155), 600, -3, kParamTempo, 51, 50},    // clamped
        {900, 330, 1, kParamBassGain, -3, -2},
        {137, 500, 2, kParamGate, -42, -40.94f},
    };
    for (const Case& c : cases) {
        const int k = scrollTarget(kKnobSpecs, c.x, c.y);
        ASSERT_EQ(k, static_cast<int>(c.param)) << c.x << "," << c.y;
        const float v = committedValue(c.param, static_cast<float>(scrollValue(c.param, c.from, c.delta)));
        EXPECT_NEAR(v, c.committed, 1e-5) << "param " << c.param;
    }
    EXPECT_EQ(scrollTarget(kKnobSpecs, 500, 100), -1);
}

TEST(EditorCommit, ClampsAndRoundsHalfAwayFromZero)
{
    EXPECT_EQ(committedValue(kParamTempo, 96.5f), 97.0f);
    EXPECT_EQ(committedValue(kParamTempo, 300.0f), 220.0f);
    EXPECT_EQ(committedValue(kParamBars, 12.0f), 8.0f);
    EXPECT_EQ(committedValue(kParamPart, 2.5f), 3.0f);
    EXPECT_EQ(committedValue(kParamQuantize, 110.0f), 100.0f);
    EXPECT_EQ(committedValue(kParamQuantize, 37.5f), 37.5f);  // continuous: not rounded
    EXPECT_EQ(committedValue(kParamGate, -70.0f), -65.0f);
}

TEST(EditorInfo, ParsesFiveNumbersAndStatus)
{
    std::array<float, kParameterCount> v{};
    std::string status = "antes";
    InfoTracking tracking;

    ASSERT_TRUE(applyInfoText("1 37.5 64 88 -12.3 Grabando capa.", v.data(), status, tracking));
    EXPECT_EQ(v[kParamRecording], 1);
    EXPECT_EQ(v[kParamRecord], 1);
    EXPECT_FLOAT_EQ(v[kParamPosition], 37.5f);
    EXPECT_FLOAT_EQ(v[kParamDetected], 64);
    EXPECT_FLOAT_EQ(v[kParamConfidence], 88);
    EXPECT_FLOAT_EQ(v[kParamInputPeak], -12.3f);
    EXPECT_EQ(status, "Grabando capa.");

    ASSERT_TRUE(applyInfoText("0 0 -1 0 -90", v.data(), status, tracking));
    EXPECT_EQ(status, "");
    EXPECT_EQ(v[kParamRecord], 0);

    ASSERT_TRUE(applyInfoText("0 1e-05 -1 87.2346 -90   dos  espacios ", v.data(), status, tracking));
    EXPECT_FLOAT_EQ(v[kParamPosition], 1e-05f);
    EXPECT_EQ(status, "dos  espacios ");

    // Fewer than five numbers, or a non-numeric first field: nothing changes.
    const auto before = v;
    for (const char* bad : {"x 1 2 3 4 Hola.", "1 2 3 4", "1 2 3 4 cinco", "", "1,5 2 3 4 5 coma"}) {
        EXPECT_FALSE(applyInfoText(bad, v.data(), status, tracking)) << bad;
        EXPECT_EQ(v, before);
        EXPECT_EQ(status, "dos  espacios ");
    }
}

TEST(EditorInfo, SecondLineGivesLoopAndRecord)
{
    std::array<float, kParameterCount> v{};
    std::string status;
    InfoTracking tracking;

    ASSERT_TRUE(applyInfoText("0 25 -1 0 -90 Capa guardada.\n16 0", v.data(), status, tracking));
    EXPECT_EQ(status, "Capa guardada.");
    EXPECT_FLOAT_EQ(tracking.loopBeats, 16);
    EXPECT_FLOAT_EQ(v[kParamPosition], 25);

    // An empty status keeps the second line out of it.
    ASSERT_TRUE(applyInfoText("0 0 -1 0 -90 \n32 0", v.data(), status, tracking));
    EXPECT_EQ(status, "");
    EXPECT_FLOAT_EQ(tracking.loopBeats, 32);

    // A text without the second line (an older plug-in) reports no length.
    ASSERT_TRUE(applyInfoText("0 0 -1 0 -90 Hola.", v.data(), status, tracking));
    EXPECT_EQ(status, "Hola.");
    EXPECT_EQ(tracking.loopBeats, 0);
    ASSERT_TRUE(applyInfoText("0 0 -1 0 -90 Hola.\nx", v.data(), status, tracking));
    EXPECT_EQ(status, "Hola.");
    EXPECT_EQ(tracking.loopBeats, 0);
}

// "GRABAR CAPA" is lit exactly when `record` is on as the editor knows it: its own
// clicks and the host's changes, and the plug-in's take at its start and end only.
// The host's tempo the loop follows comes third on the second line, only while it does.
TEST(EditorInfo, TheHostsTempoComesThirdOnTheSecondLine)
{
    struct Case { const char* text; float hostTempo; float loopBeats; };
    const Case cases[] = {
        {"0 25 -1 0 -90 Siguiendo el tempo del host: 120 BPM.\n16 0 120", 120, 16},
        {"0 25 -1 0 -90 ok\n4 1 97.5", 97.5f, 4},
        {"0 25 -1 0 -90 ok\n16 0", 0, 16},
        {"0 25 -1 0 -90 ok\n16 0 x", 0, 16},
        {"0 25 -1 0 -90 ok", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Values s;
        std::string status;
        InfoTracking tracking;
        tracking.hostTempo = 55.0f; // from an earlier text: replaced by every text
        ASSERT_TRUE(applyInfoText(c.text, s.v.data(), status, tracking));
        EXPECT_EQ(tracking.hostTempo, c.hostTempo);
        EXPECT_EQ(tracking.loopBeats, c.loopBeats);
    }
}

TEST(EditorInfo, RecordButtonShowsArmedWheneverRecordIsOn)
{
    Values s;
    std::string status;
    InfoTracking tracking;
    auto info = [&](const char* text) { ASSERT_TRUE(applyInfoText(text, s.v.data(), status, tracking)) << text; };
    const float recordX = cx(38, 200);

    // Armed while the host does not process (or under bypass): no take runs, the
    // plug-in's record may not even have arrived yet; the button stays lit.
    s.press(recordX, 600, kPrimaryButton);
    ASSERT_EQ(s.v[kParamRecord], 1);
    for (const char* text : {"0 0 -1 0 -90 x\n16 0", "0 0 -1 0 -90 x\n16 1", "0 0 -1 0 -90 x"}) {
        info(text);
        EXPECT_EQ(s.v[kParamRecord], 1) << text;
    }
    // A click on the armed button disarms it.
    const PressAction off = s.press(recordX, 600, kPrimaryButton);
    ASSERT_EQ(off.kind, PressKind::Commit);
    EXPECT_EQ(off.param, kParamRecord);
    EXPECT_EQ(s.v[kParamRecord], 0);
    info("0 0 -1 0 -90 x\n16 1");  // the host has not passed the change on yet
    EXPECT_EQ(s.v[kParamRecord], 0);

    // A take that starts lights it even when nobody told the editor (host automation).
    info("1 3 -1 0 -90 Grabando.\n16 1");
    EXPECT_EQ(s.v[kParamRecord], 1);
    EXPECT_EQ(s.v[kParamRecording], 1);
    // Bypass ends the take but leaves record on: still armed.
    info("0 0 -1 0 -90 x\n16 1");
    EXPECT_EQ(s.v[kParamRecord], 1);
    // The plug-in switches record off by itself without a take (undo under bypass), and
    // the host's automation arms it again: the button follows both.
    info("0 0 -1 0 -90 Ultimo cambio deshecho.\n16 0");
    EXPECT_EQ(s.v[kParamRecord], 0);
    info("0 0 -1 0 -90 x\n16 1");
    EXPECT_EQ(s.v[kParamRecord], 1);
    // The loop end switches record off: the button goes dark with the take.
    info("1 50 -1 0 -90 Grabando.\n16 1");
    info("0 0 -1 0 -90 Capa guardada.\n16 0");
    EXPECT_EQ(s.v[kParamRecord], 0);
    // An older text without the `record` value: a take's end turns it off, as before.
    info("1 50 -1 0 -90 Grabando.");
    info("0 0 -1 0 -90 Capa guardada.");
    EXPECT_EQ(s.v[kParamRecord], 0);
}

// The lanes, the grid and the cursor span the loop the plug-in reports, not `bars`.
TEST(EditorInfo, LanesFollowTheLoopThatPlays)
{
    std::array<float, kParameterCount> v{};
    v[kParamBars] = 4;
    std::string status;
    InfoTracking tracking;
    EXPECT_FLOAT_EQ(laneBars(v[kParamBars], tracking.loopBeats), 4) << "nothing reported: the parameter";

    // A 2-bar pattern playing while COMPASES shows 4 (the next take's length): a note at
    // beat 4 lies at the middle of the lanes, under the cursor at 50 %.
    ASSERT_TRUE(applyInfoText("0 50 -1 0 -90 ok\n8 0", v.data(), status, tracking));
    const float bars = laneBars(v[kParamBars], tracking.loopBeats);
    EXPECT_FLOAT_EQ(bars, 2);
    NoteSpan span{};
    ASSERT_TRUE(noteSpan(4.0, 4.0, bars, span));
    EXPECT_FLOAT_EQ(span.x, cursorX(v[kParamPosition]));
    EXPECT_FLOAT_EQ(span.x + span.width, kLaneRight);
    EXPECT_EQ(gridLineCount(bars), 9);
    EXPECT_FLOAT_EQ(gridLineX(8, bars), kLaneRight);

    // An 8-bar take running: its loop, whatever the parameter.
    ASSERT_TRUE(applyInfoText("1 10 -1 0 -90 Grabando.\n32 1", v.data(), status, tracking));
    EXPECT_FLOAT_EQ(laneBars(v[kParamBars], tracking.loopBeats), 8);
    char caption[kCaptionSize];
    formatBarsCaption(caption, sizeof(caption), v[kParamBars]);
    EXPECT_STREQ(caption, "4 COMPASES") << "the button keeps showing the parameter";
}

TEST(EditorNotes, ParsedOnlyWhenChanged)
{
    Pattern source;
    source.tempo = 96;
    source.notes.push_back({0.0, 0.5, 60, 90, 0, 0, 0});
    source.notes.push_back({1.25, 0.2, 36, 100, 9, 1, 0});
    const std::string text = writeNotesText(source);

    std::string kept;
    Pattern notes;
    int parses = 0;
    for (int idle = 0; idle < 5; ++idle)
        parses += updateNotesText(text.c_str(), kept, notes) ? 1 : 0;
    EXPECT_EQ(parses, 1);
    ASSERT_EQ(notes.notes.size(), 2u);
    EXPECT_EQ(notes.notes[1].channel, 9);

    // A rejected text clears the lanes and is itself not parsed again.
    const std::string bad = "96 4 4 3\n0 1 60 90 0 0 0\n";
    EXPECT_TRUE(updateNotesText(bad.c_str(), kept, notes));
    EXPECT_TRUE(notes.notes.empty());
    EXPECT_FALSE(updateNotesText(bad.c_str(), kept, notes));

    // An empty text (no snapshot yet) clears them too.
    updateNotesText(text.c_str(), kept, notes);
    ASSERT_EQ(notes.notes.size(), 2u);
    updateNotesText("", kept, notes);
    EXPECT_TRUE(notes.notes.empty());
    EXPECT_EQ(notes.tempo, 100.0);
}

TEST(EditorExport, PathRuleAndDecoding)
{
    struct Case { const char* chosen; int kind; const char* sent; };
    const Case cases[] = {
        {"/tmp/beat", 2, "/tmp/beat.wav"},
        {"/tmp/beat.wav", 2, "/tmp/beat.wav"},
        {"/tmp/beat.WAV", 2, "/tmp/beat.WAV.wav"},
        {".mid", 1, ".mid"},
        {"abc", 1, "abc.mid"},
        {"mid", 1, "mid.mid"},
        {"/tmp/beat.wav", 1, "/tmp/beat.wav.mid"},
        {"/tmp/canci%C3%B3n.wav", 2, "/tmp/canci\xC3\xB3n.wav"},
        {"/tmp/canci%c3%b3n", 1, "/tmp/canci\xC3\xB3n.mid"},
        {"/tmp/x%2Ewav", 2, "/tmp/x.wav"},        // decoded before the extension rule
        {"/tmp/100%", 2, "/tmp/100%.wav"},        // malformed escapes stay as written
        {"/tmp/a%4", 2, "/tmp/a%4.wav"},
        {"/tmp/a%G1%-1", 2, "/tmp/a%G1%-1.wav"},
        {"/tmp/a%00b", 2, "/tmp/a%00b.wav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exportPathFor(c.chosen, c.kind), c.sent) << c.chosen;
    EXPECT_STREQ(exportStateKey(1), "export_midi");
    EXPECT_STREQ(exportStateKey(2), "export_wav");
}

TEST(EditorLayout, WindowToDesignMapping)
{
    const DesignPoint p = toDesign(750, 300, 1500, 1065);
    EXPECT_FLOAT_EQ(p.x, 500);
    EXPECT_FLOAT_EQ(p.y, 200);
    const DesignPoint q = toDesign(920, 653, 920, 653);
    EXPECT_FLOAT_EQ(q.x, 1000);
    EXPECT_FLOAT_EQ(q.y, 710);
    EXPECT_EQ(scaledPixels(kEditorMinWidth, 1.5), 1140u);
    EXPECT_EQ(scaledPixels(kEditorHeight, 1.25), 816u);  // 816.25 truncated
}

TEST(EditorDrawing, ValueGeometry)
{
    EXPECT_FLOAT_EQ(meterWidth(-90), 1);
    EXPECT_NEAR(meterWidth(-3), 231.8f, 1e-4);
    EXPECT_FALSE(meterIsHot(-3));
    EXPECT_FLOAT_EQ(meterWidth(12), 244);
    EXPECT_TRUE(meterIsHot(12));

    EXPECT_EQ(gridLineCount(1), 5);
    EXPECT_FLOAT_EQ(gridLineX(1, 1), 180 + 166.25f);
    EXPECT_EQ(gridLineCount(8), 33);
    EXPECT_FLOAT_EQ(gridLineX(32, 8), 845);

    NoteSpan span{};
    ASSERT_TRUE(noteSpan(0, 0.01, 4, span));
    EXPECT_FLOAT_EQ(span.width, 3);
    ASSERT_TRUE(noteSpan(15, 4, 4, span));          // cut at the end of the window
    EXPECT_FLOAT_EQ(span.x + span.width, 845);
    EXPECT_FALSE(noteSpan(16, 1, 4, span));          // starts at the end: not drawn
    EXPECT_FLOAT_EQ(cursorX(100), 845);

    EXPECT_EQ(partOfChannel(9), 3);
    EXPECT_EQ(partOfChannel(5), 2);

    const KnobGeometry low = knobGeometry(kParamGate, -65);
    EXPECT_EQ(low.u, 0);
    EXPECT_FALSE(low.t1 > 0);
    const KnobGeometry high = knobGeometry(kParamGate, -12);
    EXPECT_FLOAT_EQ(high.u, 1);
    EXPECT_FLOAT_EQ(high.end, knobTickAngle(20));
}

TEST(EditorCaptions, ClassicNotationUnderCommaLocale)
{
    // Captions must not follow a comma-decimal process locale (a host may set one).
    const char* const previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;

    char buf[kCaptionSize];
    char knob[kKnobCaptionSize];
    struct Case { size_t (*format)(char*, size_t, float); float value; const char* text; };
    const Case cases[] = {
        {formatGainCaption, -5.0f, "-5 dB"},
        {formatGainCaption, 0.0f, "+0 dB"},
        {formatGainCaption, 6.0f, "+6 dB"},
        {formatTempoCaption, 96.4f, "TEMPO: 96 BPM"},
        {formatHostTempoCaption, 120.0f, "TEMPO: HOST 120 BPM"},
        {formatHostTempoCaption, 97.5f, "TEMPO: HOST 97.5 BPM"},
        {formatHostTempoCaption, 97.04f, "TEMPO: HOST 97 BPM"},
        {formatHostTempoCaption, 219.96f, "TEMPO: HOST 220 BPM"},
        {formatBarsCaption, 8.0f, "8 COMPASES"},
        {formatBarsCaption, 2.0f, "2 COMPASES"},
        {formatBarsCaption, 1.0f, "1 COMPAS"},
        {formatQuantizeCaption, 37.5f, "AJUSTE: 38%"},
        {formatPeriodicityCaption, 87.2346f, "PERIODICIDAD: 87%"},
        {melodyDetection, 60.0f, "DETECTADO: Do 4"},
        {melodyDetection, 69.9f, "DETECTADO: La 4"},
        {melodyDetection, 0.0f, "DETECTADO: Do -1"},
        {melodyDetection, 127.0f, "DETECTADO: Sol 9"},
        {melodyDetection, 42.0f, "DETECTADO: Fa# 2"},
        {melodyDetection, -1.0f, "CANTA O HAZ UN GOLPE"},
        {drumDetection, 42.0f, "DETECTADO: HI-HAT CERRADO"},
        {drumDetection, 36.0f, "DETECTADO: BOMBO"},
        {drumDetection, -1.0f, "CANTA O HAZ UN GOLPE"},
    };
    for (const Case& c : cases) {
        c.format(buf, sizeof(buf), c.value);
        EXPECT_STREQ(buf, c.text);
    }
    formatKnobValue(knob, sizeof(knob), kParamGate, -15.5f);
    EXPECT_STREQ(knob, "-15.5");
    formatKnobValue(knob, sizeof(knob), kParamInput, 0.0f);
    EXPECT_STREQ(knob, "+0.0");
    formatKnobValue(knob, sizeof(knob), kParamSensitivity, 50.0f);
    EXPECT_STREQ(knob, "50");
    formatKnobValue(knob, sizeof(knob), kParamOutput, 3.0e38f);  // truncated like snprintf
    EXPECT_EQ(std::string(knob).size(), kKnobCaptionSize - 1);

    // "info" is read in the classic notation too.
    std::array<float, kParameterCount> v{};
    std::string status;
    InfoTracking tracking;
    ASSERT_TRUE(applyInfoText("0 37.5 -1 0 -12.3 ok\n16 0", v.data(), status, tracking));
    EXPECT_FLOAT_EQ(tracking.loopBeats, 16);
    EXPECT_FLOAT_EQ(v[kParamPosition], 37.5f);

    std::setlocale(LC_ALL, saved.c_str());
    TINDRA_REQUIRE_OR_SKIP(comma, "de_DE.UTF-8 not installed: checked in the classic locale only");
}

// One language for the drums: the selector's names are Spanish, and in the drum part the
// detection names a sung hit as the selector names that drum.
TEST(EditorCaptions, DrumNamesAndTheDrumThatPlayed)
{
    const char* const spanish[] = {"AUTO (experimental)", "BOMBO", "CAJA", "HI-HAT CERRADO", "HI-HAT ABIERTO",
                                   "PALMAS", "ARO", "TOM", "MARACAS", "CENCERRO"};
    ASSERT_EQ(std::size(kDrumNames), std::size(spanish));
    for (size_t i = 0; i < std::size(spanish); ++i)
        EXPECT_STREQ(kDrumNames[i], spanish[i]);

    char buf[kCaptionSize];
    // Each fixed choice: the note the engine plays for it reads as the selector's name.
    for (int choice = 1; choice <= 9; ++choice) {
        const int note = drumNoteForHit(choice, 0.0f, 0.0f);
        formatDetection(buf, sizeof(buf), static_cast<float>(note), 3.0f);
        EXPECT_EQ(std::string(buf), std::string("DETECTADO: ") + kDrumNames[choice]) << "choice " << choice;
    }
    // Automatic choice: hiss, thump and anything else.
    struct Auto { float high; float low; const char* text; };
    for (const Auto& a : {Auto{0.9f, 0.0f, "DETECTADO: HI-HAT CERRADO"}, Auto{0.0f, 0.9f, "DETECTADO: BOMBO"},
                          Auto{0.3f, 0.3f, "DETECTADO: CAJA"}}) {
        formatDetection(buf, sizeof(buf), static_cast<float>(drumNoteForHit(0, a.high, a.low)), 3.0f);
        EXPECT_STREQ(buf, a.text);
    }
    // A note left over from another part is none of the kit's: it keeps its note name.
    formatDetection(buf, sizeof(buf), 60.0f, 3.0f);
    EXPECT_STREQ(buf, "DETECTADO: Do 4");
}

TEST(EditorCaptions, StatusCutAt135Characters)
{
    const std::string longText(200, 'a');
    EXPECT_EQ(statusDrawLength(longText.c_str(), longText.size()), 135u);
    // A two-byte character straddling the cut is left out whole.
    std::string accented(134, 'a');
    accented += "\xC3\xB3zzz";
    EXPECT_EQ(statusDrawLength(accented.c_str(), accented.size()), 134u);
    EXPECT_EQ(statusDrawLength("corto", 5), 5u);
}

TEST(EditorDrawing, FrameWorkWithFullPatternAllocatesNothing)
{
    // 2048 notes spread over the four parts, a quarter of them starting past the end
    // of a 4-bar window (not drawn) and some reaching past it (cut at x 845).
    Pattern full;
    const int channels[4] = {0, 1, 2, 9};
    for (uint32_t i = 0; i < kMaxPatternNotes; ++i)
        full.notes.push_back({(i % 20) * 1.0, 0.75 + (i % 7), 60, 100, channels[i % 4], i, 0});
    std::array<float, kParameterCount> values{};
    for (uint32_t i = 0; i < kParameterCount; ++i)
        values[i] = kParameterTable[i].defaultValue;
    const std::string status(200, 's');

    size_t drawn[4] = {0, 0, 0, 0};
    float rightmost = 0;
    char caption[kCaptionSize];
    char knob[kKnobCaptionSize];
    size_t textBytes = 0;
    tindra_test::ScopedAllocationCheck check;
    for (int lane = 0; lane < 4; ++lane) {
        forEachLaneNote(full, lane, values[kParamBars], [&](const NoteSpan& span) {
            ++drawn[lane];
            rightmost = std::max(rightmost, span.x + span.width);
        });
        textBytes += formatGainCaption(caption, sizeof(caption), values[kLaneGainParams[lane]]);
        textBytes += std::strlen(nameForValue(kPartNames, static_cast<float>(lane)));
    }
    for (const KnobSpec& spec : kKnobSpecs)
        textBytes += formatKnobValue(knob, sizeof(knob), spec.param, values[spec.param]);
    textBytes += formatTempoCaption(caption, sizeof(caption), values[kParamTempo]);
    textBytes += formatDetection(caption, sizeof(caption), 64.0f, values[kParamPart]);
    textBytes += statusDrawLength(status.c_str(), status.size());
    const tindra_test::AllocationCounts counts = check.counts();

    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_GT(textBytes, 0u);
    // Starts 0..19 beats: those at 16 and later lie past the 16-beat window.
    size_t expected[4] = {0, 0, 0, 0};
    for (const PatternNote& n : full.notes)
        expected[partOfChannel(n.channel)] += n.start < 16.0 ? 1 : 0;
    for (int lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(drawn[lane], expected[lane]);
        EXPECT_LT(drawn[lane], kMaxPatternNotes / 4);
    }
    EXPECT_FLOAT_EQ(rightmost, 845);
}

// "TRANSCRIPCION PRECISA" sits between the version text and "SEGUIR HOST": any button
// switches precise on and off there, and nowhere else in the header.
TEST(EditorPress, PreciseToggleInTheHeader)
{
    struct Case { float x, y; };
    const Case inside[] = {{665, 33}, {737, 50}, {810, 67}, {665, 67}, {810, 33}};
    for (unsigned button : {1u, 2u, 3u}) {
        for (const Case& c : inside) {
            Values s;
            for (float expected : {1.0f, 0.0f, 1.0f}) {
                const PressAction a = s.press(c.x, c.y, button);
                ASSERT_EQ(a.kind, PressKind::Commit) << c.x << "," << c.y;
                EXPECT_EQ(a.param, kParamPrecise);
                EXPECT_EQ(s.v[kParamPrecise], expected) << c.x << "," << c.y << " button " << button;
            }
        }
    }
    const Case outside[] = {{664.9f, 50}, {810.1f, 50}, {737, 32.9f}, {737, 67.1f}, {890, 50}, {400, 50}, {100, 50}};
    for (const Case& c : outside) {
        Values s;
        s.press(c.x, c.y, 1);
        EXPECT_EQ(s.v[kParamPrecise], 0.0f) << c.x << "," << c.y;
    }
}

// The header's toggles, as one table: any button switches a toggle's own parameter on and
// off anywhere on it, edges included, and leaves the other toggles alone; just outside its
// edges it switches nothing of its own. "RESPUESTA RAPIDA" (fast) is the newest of them.
TEST(EditorPress, EachHeaderToggleSwitchesOnlyItsOwnParameter)
{
    struct Toggle { const char* label; ButtonRect rect; uint32_t param; };
    const Toggle toggles[] = {
        {"SEGUIR HOST", kHostSyncButton, kParamHostSync},
        {"TRANSCRIPCION PRECISA", kPreciseButton, kParamPrecise},
        {"RESPUESTA RAPIDA", kFastButton, kParamFast},
    };
    for (const Toggle& t : toggles) {
        SCOPED_TRACE(t.label);
        const float left = t.rect.x, right = t.rect.x + t.rect.width, top = t.rect.y, bottom = t.rect.y + kButtonHeight;
        const DesignPoint inside[] = {{left, top}, {right, bottom}, {left, bottom}, {right, top},
                                      {cx(t.rect.x, t.rect.width), (top + bottom) / 2}};
        for (unsigned button : {1u, 2u, 3u}) {
            for (const DesignPoint& p : inside) {
                Values s;
                for (float expected : {1.0f, 0.0f, 1.0f}) {
                    const PressAction a = s.press(p.x, p.y, button);
                    ASSERT_EQ(a.kind, PressKind::Commit) << p.x << "," << p.y;
                    EXPECT_EQ(a.param, t.param) << p.x << "," << p.y << " button " << button;
                    EXPECT_EQ(s.v[t.param], expected) << p.x << "," << p.y << " button " << button;
                }
                for (const Toggle& other : toggles) {
                    if (other.param != t.param) {
                        EXPECT_EQ(s.v[other.param], 0.0f) << other.label << " switched by " << p.x << "," << p.y;
                    }
                }
            }
        }
        const DesignPoint outside[] = {{left - 0.1f, (top + bottom) / 2}, {right + 0.1f, (top + bottom) / 2},
                                       {cx(t.rect.x, t.rect.width), top - 0.1f},
                                       {cx(t.rect.x, t.rect.width), bottom + 0.1f}};
        for (const DesignPoint& p : outside) {
            Values s;
            s.press(p.x, p.y, 1);
            EXPECT_EQ(s.v[t.param], 0.0f) << p.x << "," << p.y;
        }
    }
}

// The header's toggles lie inside the header bar (25, 23, 950 x 55) with their shadow (2
// units lower, 35 high), apart from each other, and clear of its texts: the subtitle "TU
// VOZ / TUS IDEAS / POR CAPAS" ends near x 380 and the version "0.1.2 BETA" (right-aligned
// at x 655) starts near x 613 at their 9-unit size (DejaVu Sans); a toggle covers neither.
TEST(EditorLayout, HeaderTogglesFitBetweenTheHeaderTexts)
{
    const ButtonRect toggles[] = {kFastButton, kPreciseButton, kHostSyncButton}; // left to right
    constexpr float kSubtitleEnd = 380.0f, kVersionStart = 613.0f, kVersionEnd = 655.0f;
    for (size_t i = 0; i < std::size(toggles); ++i) {
        const ButtonRect& b = toggles[i];
        SCOPED_TRACE(b.x);
        EXPECT_GE(b.x, 25.0f);
        EXPECT_LE(b.x + b.width, 975.0f);
        EXPECT_GE(b.y, 23.0f);
        EXPECT_LE(b.y + 2.0f + 35.0f, 78.0f);
        EXPECT_TRUE(b.x >= kSubtitleEnd) << "over the subtitle";
        EXPECT_TRUE(b.x + b.width < kVersionStart || b.x > kVersionEnd) << "over the version text";
        if (i > 0) {
            EXPECT_GT(b.x, toggles[i - 1].x + toggles[i - 1].width) << "overlaps the toggle on its left";
        }
    }
}
