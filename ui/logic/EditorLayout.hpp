// The editor's fixed design space and the geometry that turns values into positions:
// window sizes, pixel-to-design mapping, the knob table, the value-name tables and the
// formulas of the meter, the beat grid, the notes, the play cursor and the knob scale.
// Plain constexpr data and pure functions: no DPF include, no allocation, any thread
// (the editor calls them from its event loop and from onNanoDisplay).
#pragma once

#include "dsp/LiveNotes.hpp"
#include "pattern/Pattern.hpp"
#include "plugin/ParameterTable.hpp"

#include <cstddef>
#include <cstdint>

namespace DISTRHO {

// Every frame is drawn in this space and stretched to the window.
constexpr float kDesignWidth = 1000.0f;
constexpr float kDesignHeight = 710.0f;

// Window sizes in pixels at scale factor 1.
constexpr unsigned kEditorWidth = 920;
constexpr unsigned kEditorHeight = 653;
constexpr unsigned kEditorMinWidth = 760;
constexpr unsigned kEditorMinHeight = 540;

// Buffer sizes of formatted captions (including the terminating zero).
constexpr size_t kCaptionSize = 120;
constexpr size_t kKnobCaptionSize = 32;
// Longest part of the status text that is drawn.
constexpr size_t kStatusMaxChars = 135;

struct DesignPoint {
    float x;
    float y;
};

// A pointer position in window pixels as design units, in single precision.
DesignPoint toDesign(double pixelX, double pixelY, double windowWidth, double windowHeight) noexcept;

// A size in pixels scaled by the display factor, truncated to whole pixels.
unsigned scaledPixels(unsigned size, double scaleFactor) noexcept;

// One rotary control: its parameter, its centre in design units and its caption.
struct KnobSpec {
    uint32_t param;
    float x;
    float y;
    const char* label;
};

constexpr size_t kKnobCount = 4;
constexpr KnobSpec kKnobSpecs[kKnobCount] = {
    {kParamGate, 137.0f, 500.0f, "PUERTA dB"},
    {kParamSensitivity, 350.0f, 500.0f, "SENSIBILIDAD"},
    {kParamInput, 565.0f, 500.0f, "ENTRADA dB"},
    {kParamOutput, 783.0f, 500.0f, "SALIDA dB"},
};
// A press or scroll closer than this to a knob centre hits the knob.
constexpr float kKnobHitRadius = 44.0f;

// A button of the editor: its upper left corner and width in design units (every button
// is 34 units high).
struct ButtonRect {
    float x;
    float y;
    float width;
};
constexpr float kButtonHeight = 34.0f;

// "SEGUIR HOST" (host_sync) in the header's free space, right of the version text, its
// right edge where every row ends (x 960); "TRANSCRIPCION PRECISA" (precise) in the space
// between the version text (which ends at x 655) and it; "RESPUESTA RAPIDA" (fast) left of
// the version text, between the subtitle (which ends near x 380) and the version text
// (which starts near x 613), 13 units clear of the version.
constexpr ButtonRect kHostSyncButton = {820.0f, 33.0f, 140.0f};
constexpr ButtonRect kPreciseButton = {665.0f, 33.0f, 145.0f};
constexpr ButtonRect kFastButton = {465.0f, 33.0f, 135.0f};

constexpr bool inButton(const ButtonRect& b, float x, float y) noexcept
{
    return x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + kButtonHeight;
}

// Names shown for the integer value of a selector (and the lane captions).
constexpr const char* kPartNames[] = {"MELODIA", "ACORDES", "BAJO / 808", "BATERIA"};
constexpr const char* kSoundNames[] = {"Pluck cristal", "Teclas suaves", "Pad calido", "Lead redondo"};
constexpr const char* kKitNames[] = {"Urbano", "Seco", "Electronico"};
// Drum names by `drum` choice, all Spanish: entry i names the kit sound of choice i
// (kDrumNotes), and the detection text names a sung hit with the same words.
constexpr const char* kDrumNames[] = {"AUTO (experimental)", "BOMBO", "CAJA", "HI-HAT CERRADO", "HI-HAT ABIERTO",
                                      "PALMAS", "ARO", "TOM", "MARACAS", "CENCERRO"};
constexpr const char* kNoteNames[] = {"Do", "Do#", "Re", "Re#", "Mi", "Fa", "Fa#", "Sol", "Sol#", "La", "La#", "Si"};
constexpr const char* kScaleNames[] = {"CROMATICA", "MAYOR", "MENOR"};

// A parameter value truncated towards zero; 0 for a non-finite value, and limited to
// the int range, so that no float-to-int conversion can be undefined.
int truncToInt(float value) noexcept;

// The entry of a name table for a value: truncated, then taken modulo the table length.
const char* nameForValue(const char* const* names, size_t count, float value) noexcept;

template <size_t N>
const char* nameForValue(const char* const (&names)[N], float value) noexcept
{
    return nameForValue(names, N, value);
}

// The `drum` choice (1..9) whose kit sound is the General MIDI note, 0 when the note is
// none of the kit's.
int drumChoiceOfNote(int note) noexcept;

// Parameter of the gain button of lane 0..3.
constexpr uint32_t kLaneGainParams[4] = {kParamMelodyGain, kParamChordGain, kParamBassGain, kParamDrumGain};

// Lane geometry: the time window runs from x 180 to x 845 in every lane.
constexpr float kLaneLeft = 180.0f;
constexpr float kLaneRight = 845.0f;
constexpr float kLaneSpan = 665.0f;
constexpr float laneTop(int lane) noexcept { return 241.0f + 43.0f * static_cast<float>(lane); }

// Level meter bar width for an input peak in dB: 1 to 244 units.
float meterWidth(float peakDb) noexcept;
// The meter turns hot above -3 dB.
bool meterIsHot(float peakDb) noexcept;

// Bars the lanes span: those of the loop that plays, as the plug-in reports it in beats
// (the take's loop during a take, else the pattern's), and the `bars` parameter only
// while no length was reported (loopBeats not above 0: no pattern yet, or an "info"
// text without it).
float laneBars(float barsParameter, float loopBeats) noexcept;

// Number of beat lines for the bars value B (4 per bar plus the closing line) and the
// x of line k.
int gridLineCount(float bars) noexcept;
float gridLineX(int k, float bars) noexcept;

// Horizontal extent of a note in its lane; false when it starts at or after the end of
// the time window and is not drawn.
struct NoteSpan {
    float x;
    float width;
};
bool noteSpan(double start, double length, float bars, NoteSpan& span) noexcept;

// Calls fn(const NoteSpan&) for every note of pattern in the given lane that is drawn,
// in list order. No allocation: a frame may walk up to kMaxPatternNotes notes per lane.
template <class Fn>
void forEachLaneNote(const Pattern& pattern, int lane, float bars, Fn&& fn)
{
    for (const PatternNote& note : pattern.notes) {
        if (partOfChannel(note.channel) != lane)
            continue;
        NoteSpan span;
        if (noteSpan(note.start, note.length, bars, span))
            fn(span);
    }
}

// x of the play cursor for a loop position in per cent.
float cursorX(float positionPercent) noexcept;

// Knob scale: fraction t of the range, its clamped forms and the pointer angle.
struct KnobGeometry {
    float t;    // (value - lo) / (hi - lo)
    float t1;   // min(t, 1)
    float u;    // max(t1, 0)
    float end;  // pointer and value-arc end angle, 3pi/4 + u * 3pi/2
};
KnobGeometry knobGeometry(uint32_t param, float value) noexcept;
// Angle of scale tick i (0..20).
float knobTickAngle(int i) noexcept;

} // namespace DISTRHO
