// The editor's mouse rules as pure decisions: which control a press, a scroll or a
// drag at a design-space position acts on and what value it computes. TindraUI carries
// the decisions out (begin/set/end edits, commands, dialogs, repaints). No DPF include,
// no allocation; Editor: called from DPF's event loop, but safe on any thread.
#pragma once

#include "ui/logic/EditorLayout.hpp"

#include <cstdint>

namespace DISTRHO {

// DPF's button numbers. 1 is the primary (left) button. DPF 1.6 numbers the others
// left, right, middle on X11 and on Windows alike, so the right button arrives as 2 and
// the middle one as 3; both are secondary buttons: they step backwards and reset.
constexpr unsigned kPrimaryButton = 1;
constexpr unsigned kRightButton = 2;
constexpr unsigned kMiddleButton = 3;

// True for the buttons that step a selector back and reset a value to its default.
constexpr bool isSecondaryButton(unsigned button) noexcept
{
    return button == kRightButton || button == kMiddleButton;
}

// Design units of vertical travel that sweep a knob over its whole range.
constexpr float kKnobDragTravel = 180.0f;

enum class PressKind : uint8_t {
    NotHandled,   // no rule applies: the event goes on to the host or the system
    Nothing,      // a rule applies but does nothing (a gap in a row); handled
    Commit,       // commitParameter(param, value)
    StartDrag,    // begin a knob drag on param
    SendCommand,  // setState(commandKey, "1")
    OpenExport,   // open the save dialog for exportKind (1 MIDI, 2 WAV)
};

struct PressAction {
    PressKind kind = PressKind::NotHandled;
    uint32_t param = 0;
    float value = 0.0f;             // Commit: the value before clamping and rounding
    const char* commandKey = nullptr;
    int exportKind = 0;
};

// The first knob, in table order, whose centre lies closer than kKnobHitRadius; -1 if none.
int hitKnob(const KnobSpec* knobs, float x, float y) noexcept;

// The press rules in their order, for the button number DPF reports and the editor's
// copy of the parameter values (kParameterCount entries). hostTempo is the host's tempo
// the loop follows as the plug-in last reported it (0 when it runs on its own `tempo`):
// while "SEGUIR HOST" is on and the loop follows the host, the tempo button shows the
// host's tempo and changes nothing (the plug-in cannot change the host's tempo).
PressAction resolvePress(const float* values, const KnobSpec* knobs, float x, float y, unsigned button,
                         float hostTempo = 0.0f) noexcept;

// Whether the tempo button shows the host's tempo: "SEGUIR HOST" on and a host tempo followed.
bool tempoFromHost(const float* values, float hostTempo) noexcept;

// What commitParameter stores and sends: value clamped to the parameter's range, integer
// parameters rounded half away from zero; a NaN becomes the parameter's default.
float committedValue(uint32_t param, float value) noexcept;

// Value of a knob being dragged: 180 units up raise it over its whole range; clamped,
// not rounded.
float dragValue(uint32_t param, float startValue, float startY, float y) noexcept;

// Parameter a scroll at (x, y) adjusts (a knob, the tempo button or a lane gain); -1 if none.
// The tempo button is no target while it shows the host's tempo (see resolvePress).
int scrollTarget(const KnobSpec* knobs, float x, float y, bool tempoButtonFollowsHost = false) noexcept;

// Value a scroll of deltaY units proposes for param (before commitParameter clamps and rounds).
double scrollValue(uint32_t param, float current, double deltaY) noexcept;

// Gain parameter of the lane under y inside the gain column (241 <= y < 413).
uint32_t laneGainAt(float y) noexcept;

} // namespace DISTRHO
