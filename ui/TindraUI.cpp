// The editor window of Brelwick Tindra: one NanoVG top-level widget that draws the whole
// interface in a fixed 1000 x 710 design space stretched to the window, does its own hit
// testing, and talks to the plug-in only through parameters, command states and a direct
// read of the "info" and "notes" texts.
//
// Editor: every member function runs on DPF's editor thread (event loop and idle
// callback). The decisions (press rules, values, captions, text parsing) live in
// ui/logic/, which has no DPF include and is tested on its own.
#include "DistrhoUI.hpp"

#include "TindraPlugin.hpp"
#include "pattern/Pattern.hpp"
#include "plugin/ParameterTable.hpp"
#include "ui/logic/EditorControls.hpp"
#include "ui/logic/EditorLayout.hpp"
#include "ui/logic/EditorText.hpp"

#include <cmath>
#include <cstring>
#include <string>

START_NAMESPACE_DISTRHO

namespace {
// DPF registers its built-in DejaVu Sans under this exact name in loadSharedResources, so the
// string has to match for fontFace to find the font.
constexpr const char* kFontName = "__dpf_dejavusans_ttf__";
constexpr float kPi = 3.14159265358979323846f;
}

// Keeps local copies of the parameters, notes and status text, and draws from those copies alone.
// Pointer events are converted to design coordinates, resolved by the ui/logic functions, and
// applied here as parameter edits, state messages or a save dialog. Data comes back through
// parameterChanged and stateChanged, and uiIdle feeds stateChanged as well. A knob drag spans
// several events: onMouse opens the edit, onMotion sends values and release closes it, with
// fDragParam telling whether an edit is open.
class TindraUI : public UI {
public:
    TindraUI()
        : UI(kEditorWidth, kEditorHeight, false)
        , fStatusText("Microfono a pista de audio con Tindra. Activa monitorizacion de entrada.")
        , fColorText(234, 238, 245, 1.0f)
        , fColorMuted(146, 160, 178, 1.0f)
        , fColorMint(114, 231, 188, 1.0f)
        , fColorLavender(177, 154, 250, 1.0f)
    {
        // fValues and fKnobs have no initialisers of their own, so both loops must run before
        // anything is drawn or hit-tested.
        for (uint32_t i = 0; i < kParameterCount; ++i)
            fValues[i] = kParameterTable[i].defaultValue;
        for (size_t i = 0; i < kKnobCount; ++i)
            fKnobs[i] = kKnobSpecs[i];

        // Loads the font that onNanoDisplay selects by name; without it the captions would have no
        // face to draw with.
        loadSharedResources();
        const double s = getScaleFactor();
        // The first flag keeps the aspect ratio, so the horizontal and vertical stretch stay equal
        // and the knobs stay round. The two false flags turn off DPF's automatic scaling, because
        // onNanoDisplay already scales the drawing to the window.
        setGeometryConstraints(scaledPixels(kEditorMinWidth, s), scaledPixels(kEditorMinHeight, s), true, false,
                               false);
        // DPF 1.6 creates the window at the explicit size without the display scale factor.
        if (s != 1.0)
            setSize(scaledPixels(kEditorWidth, s), scaledPixels(kEditorHeight, s));
    }

protected:
    // ------------------------------------------------------------------------------------
    // Pointer events

    bool onMouse(const MouseEvent& ev) override
    {
        // Converted once here, so the press rules, drag start and button highlights all work in
        // design units whatever the window size.
        const DesignPoint p = designPoint(ev.pos.getX(), ev.pos.getY());
        if (!ev.press)
            return release();

        // The hover point is updated along with the press point, since a press may arrive without
        // a preceding motion event. drawButton later compares both points with its own rectangle.
        fLeftDown = ev.button == kPrimaryButton;
        fHoverX = fPressX = p.x;
        fHoverY = fPressY = p.y;
        repaint();

        // resolvePress only decides; the side effects happen in the switch. Apart from fKnobs it
        // receives no rectangles from this class, so moving a button drawn with literal
        // coordinates in onNanoDisplay does not move its press area.
        const PressAction action = resolvePress(fValues, fKnobs, p.x, p.y, ev.button, fInfo.hostTempo);
        switch (action.kind) {
        // Returning false tells DPF the event was not used here, whereas Nothing consumes the
        // press without changing anything.
        case PressKind::NotHandled:
            return false;
        case PressKind::Nothing:
            return true;
        case PressKind::Commit:
            commitParameter(action.param, action.value);
            return true;
        case PressKind::StartDrag:
            // A drag never overlaps another: close a running one before its begin is matched.
            if (fDragParam >= 0)
                editParameter(static_cast<uint32_t>(fDragParam), false);
            // The press height and the value at that moment are stored as the fixed reference for
            // the whole drag; onMotion computes from them.
            fDragParam = static_cast<int>(action.param);
            fDragStartY = p.y;
            fDragStartValue = fValues[action.param];
            // Opens the edit that release() closes. The host sees one gesture from press to
            // release, however many values are sent in between.
            editParameter(action.param, true);
            return true;
        // Commands travel as state messages: the key names the command and the value is the
        // constant "1".
        case PressKind::SendCommand:
            setState(action.commandKey, "1");
            return true;
        case PressKind::OpenExport:
            openExportBrowser(action.exportKind);
            return true;
        }
        // Reached only if the kind matches none of the cases above.
        return false;
    }

    bool onMotion(const MotionEvent& ev) override
    {
        const DesignPoint p = designPoint(ev.pos.getX(), ev.pos.getY());
        fHoverX = p.x;
        fHoverY = p.y;
        // repaint only requests a redraw, so a drag value written further down is still picked up
        // by the next frame.
        repaint();

        // Without a drag the motion only refreshes the hover highlight, and the event is reported
        // as unused.
        if (fDragParam < 0)
            return false;
        const uint32_t k = static_cast<uint32_t>(fDragParam);
        // Computed from the value and height stored at the press, not from the previous motion
        // event, so rounding cannot build up over a long drag.
        const float v = dragValue(k, fDragStartValue, fDragStartY, p.y);
        fValues[k] = v;
        // No editParameter call belongs here: the edit is already open from the press.
        setParameterValue(k, v);
        return true;
    }

    bool onScroll(const ScrollEvent& ev) override
    {
        const DesignPoint p = designPoint(ev.pos.getX(), ev.pos.getY());
        // A negative result means there is nothing to scroll under the pointer. The last argument
        // tells the rule whether the host currently dictates the tempo.
        const int k = scrollTarget(fKnobs, p.x, p.y, tempoFromHost(fValues, fInfo.hostTempo));
        if (k < 0)
            return false;
        const uint32_t param = static_cast<uint32_t>(k);
        // Each scroll event becomes a complete edit of its own, with commitParameter applying the
        // final clamping and rounding.
        commitParameter(param, static_cast<float>(scrollValue(param, fValues[param], ev.delta.getY())));
        return true;
    }

    // ------------------------------------------------------------------------------------
    // Drawing: reads members only; fixed-size caption buffers, no allocation of its own.

    void onNanoDisplay() override
    {
        save();
        // From here on coordinates are design units. A window of 1500 x 1065 gives 1500/1000 = 1.5
        // and 1065/710 = 1.5, so a 200-wide button covers 300 pixels. designPoint must remain the
        // inverse of this mapping.
        scale(static_cast<float>(getWidth()) / kDesignWidth, static_cast<float>(getHeight()) / kDesignHeight);
        // The face is set once for the frame; drawText sets colour, size and alignment but relies
        // on this call for the font.
        fontFace(kFontName);

        // Covers the full design space first. Later shapes paint over earlier ones, so the order
        // of the calls below is the stacking order.
        fillRect(0, 0, 1000, 710, Color(8, 12, 19));

        beginPath();
        roundedRect(15, 15, 970, 680, 16);
        fillPaint(linearGradient(0, 15, 0, 695, Color(38, 47, 59), Color(17, 24, 35)));
        fill();
        beginPath();
        // The half-unit offset centres the 1-unit stroke on a pixel row or column at scale 1,
        // which keeps the border crisp.
        roundedRect(15.5f, 15.5f, 969, 679, 16);
        strokeColor(Color(80, 92, 105));
        strokeWidth(1);
        stroke();

        beginPath();
        roundedRect(25, 23, 950, 55, 10);
        fillPaint(linearGradient(0, 23, 0, 78, Color(45, 55, 68), Color(22, 30, 42)));
        fill();
        drawEmblem(47, 25);
        drawText("Brelwick", fColorText, 25, 90, 49, ALIGN_LEFT);
        drawText("TINDRA", fColorMint, 27, 250, 43, ALIGN_LEFT);
        drawText("TU VOZ / TUS IDEAS / POR CAPAS", fColorMuted, 9, 250, 64, ALIGN_LEFT);
        drawText("0.1.2 BETA", fColorMuted, 9, 655, 48, ALIGN_RIGHT);
        drawButton("SEGUIR HOST", fValues[kParamHostSync] > 0.5f, kHostSyncButton.x, kHostSyncButton.y,
                   kHostSyncButton.width);
        drawButton("TRANSCRIPCION PRECISA", fValues[kParamPrecise] > 0.5f, kPreciseButton.x, kPreciseButton.y,
                   kPreciseButton.width);
        drawButton("RESPUESTA RAPIDA", fValues[kParamFast] > 0.5f, kFastButton.x, kFastButton.y, kFastButton.width);

        // The parameter is a float, so it is truncated to a whole number before being compared
        // with the tab index.
        const int part = truncToInt(fValues[kParamPart]);
        // Tabs start 234 apart and are 220 wide, leaving gaps of 14: they begin at 38, 272, 506
        // and 740, and the last ends at 960.
        for (int k = 0; k < 4; ++k)
            drawButton(kPartNames[k], part == k, 38.0f + 234.0f * static_cast<float>(k), 91, 220);

        // These five buttons show the current choice as their label, so they are never drawn lit.
        drawButton(nameForValue(kSoundNames, fValues[kParamSound]), false, 38, 139, 252);
        drawButton(nameForValue(kKitNames, fValues[kParamKit]), false, 300, 139, 150);
        drawButton(nameForValue(kDrumNames, fValues[kParamDrum]), false, 460, 139, 220);
        drawButton(nameForValue(kNoteNames, fValues[kParamKey]), false, 690, 139, 100);
        drawButton(nameForValue(kScaleNames, fValues[kParamScale]), false, 800, 139, 160);

        drawInputStrip();
        for (int lane = 0; lane < 4; ++lane)
            drawLane(lane);

        // Panel starts and widths go together: 38 + 198 = 236 and the next start is 251.5, a gap
        // of 15.5 that repeats up to the last panel, which ends at 678.5 + 281.5 = 960.
        const float panelX[4] = {38, 251.5f, 465, 678.5f};
        const float panelW[4] = {198, 198, 198, 281.5f};
        for (int i = 0; i < 4; ++i) {
            beginPath();
            roundedRect(panelX[i], 434, panelW[i], 139, 9);
            fillPaint(linearGradient(0, 434, 0, 573, Color(35, 46, 60), Color(20, 29, 41)));
            fill();
            strokeColor(Color(61, 76, 91));
            strokeWidth(1);
            stroke();
        }
        // Drawn after the panels, which would otherwise cover the knobs.
        for (const KnobSpec& spec : fKnobs)
            drawKnob(spec);

        // One buffer serves several buttons in turn. Each caption must be drawn before the next
        // format call overwrites it.
        char caption[kCaptionSize];
        const bool recording = fValues[kParamRecord] > 0.5f;
        drawButton(recording ? "DETENER CAPA" : "GRABAR CAPA", recording, 38, 590, 200);
        const bool playing = fValues[kParamPlay] > 0.5f;
        drawButton(playing ? "DETENER BEAT" : "ESCUCHAR BEAT", playing, 248, 590, 130);
        // While the loop follows the host the button shows the host's tempo, which it cannot change.
        if (tempoFromHost(fValues, fInfo.hostTempo))
            formatHostTempoCaption(caption, sizeof(caption), fInfo.hostTempo);
        else
            formatTempoCaption(caption, sizeof(caption), fValues[kParamTempo]);
        drawButton(caption, false, 388, 590, 155);
        formatBarsCaption(caption, sizeof(caption), fValues[kParamBars]);
        drawButton(caption, false, 553, 590, 140);
        formatQuantizeCaption(caption, sizeof(caption), fValues[kParamQuantize]);
        drawButton(caption, false, 703, 590, 145);
        drawButton("DESHACER", false, 858, 590, 102);

        drawButton("EXPORTAR MIDI", false, 38, 636, 200);
        drawButton("EXPORTAR WAV", false, 248, 636, 200);
        drawButton("BORRAR CAPA", false, 458, 636, 200);
        drawButton("TOCAR CON VOZ", fValues[kParamLive] > 0.5f, 668, 636, 138);
        const bool monitoring = fValues[kParamMonitor] > 0.5f;
        drawButton(monitoring ? "MICRO AUDIBLE" : "MICRO SILENCIADO", monitoring, 816, 636, 144);

        // Calls text directly because drawText draws up to the terminating zero, while this line
        // needs an explicit end pointer to cut a long message.
        if (!fStatusText.empty()) {
            const char* const status = fStatusText.c_str();
            fillColor(fColorText);
            fontSize(9);
            textAlign(ALIGN_LEFT | ALIGN_MIDDLE);
            text(38, 687, status, status + statusDrawLength(status, fStatusText.size()));
        }

        // Pairs with the save at the top and drops the window scale along with the other drawing
        // state.
        restore();
    }

    // ------------------------------------------------------------------------------------
    // Messages from the plug-in

    void parameterChanged(uint32_t index, float value) override
    {
        // The bound protects the array from an index outside the table. The value is only stored,
        // not sent on, so a change coming from the host is not echoed back. A running drag is
        // unaffected in its reference, since fDragStartValue is separate.
        if (index < kParameterCount)
            fValues[index] = value;
        repaint();
    }

    // Serves both messages from DPF and the direct reads in uiIdle. The "info" text can update
    // parameter copies, the status line and the loop tracking together; a key other than the two
    // below only causes a redraw.
    void stateChanged(const char* key, const char* value) override
    {
        if (key != nullptr && value != nullptr) {
            if (std::strcmp(key, "info") == 0)
                applyInfoText(value, fValues, fStatusText, fInfo);
            else if (std::strcmp(key, "notes") == 0)
                updateNotesText(value, fNotesText, fNotes);
        }
        repaint();
    }

    // Reads the plug-in's "info" and "notes" texts directly; each read briefly takes the
    // plug-in's state lock (never held by the audio thread).
    void uiIdle() override
    {
        // DPF may have no direct pointer to give; the editor then depends on the messages it is
        // sent.
        void* const instance = getPluginInstancePointer();
        if (instance == nullptr)
            return;
        // The void pointer must first become a Plugin pointer, the type it was made from, so that
        // the cast down to TindraPlugin can apply any base-class offset.
        TindraPlugin* const plugin = static_cast<TindraPlugin*>(static_cast<Plugin*>(instance));
        // The local string keeps the characters behind c_str() alive during the call. Going
        // through stateChanged also means each idle pass requests a redraw.
        const std::string info = plugin->getStateString("info");
        stateChanged("info", info.c_str());
        const std::string notes = plugin->getStateString("notes");
        stateChanged("notes", notes.c_str());
    }

    // The save dialog closed: null when cancelled. DPF 1.6 hands the path back with its
    // non-ASCII bytes still percent-encoded; exportPathFor decodes them.
    void uiFileBrowserSelected(const char* filename) override
    {
        if (filename == nullptr)
            return;
        // The callback delivers only a file name, so the kind stored by openExportBrowser decides
        // both the path handling and the state key.
        const std::string path = exportPathFor(filename, fExportKind);
        setState(exportStateKey(fExportKind), path.c_str());
        repaint();
    }

private:
    // Release of any button: ends a running knob drag (its end of edit); otherwise handled
    // exactly when the primary button had been down.
    bool release()
    {
        // Read before the flag is cleared, because it becomes the return value when no drag was
        // running.
        const bool wasDown = fLeftDown;
        fLeftDown = false;
        repaint();
        if (fDragParam >= 0) {
            editParameter(static_cast<uint32_t>(fDragParam), false);
            // Marks the edit as closed, so a further release cannot send a second end for the same
            // drag.
            fDragParam = -1;
            return true;
        }
        return wasDown;
    }

    DesignPoint designPoint(double x, double y) const noexcept
    {
        // Uses the current window size on every call, so it follows a resize without any stored
        // scale.
        return toDesign(x, y, static_cast<double>(getWidth()), static_cast<double>(getHeight()));
    }

    // Clamps and rounds, then sends the value to the host as one begin-change-end edit.
    void commitParameter(uint32_t index, float value)
    {
        // The rounded value is used for both the local copy and the host, so what is drawn matches
        // what was sent. The send has to sit between the begin and end calls for hosts to record
        // it as one gesture.
        const float v = committedValue(index, value);
        editParameter(index, true);
        fValues[index] = v;
        setParameterValue(index, v);
        editParameter(index, false);
        repaint();
    }

    // Opens the platform save dialog; the answer arrives in uiFileBrowserSelected.
    void openExportBrowser(int kind)
    {
        // Must be stored before the dialog opens, since uiFileBrowserSelected reads it when the
        // answer arrives.
        fExportKind = kind;
        FileBrowserOptions options;
        options.saving = true;
        // Kind 1 is MIDI; any other value takes the WAV branch.
        if (kind == 1) {
            options.defaultName = "Brelwick-Tindra.mid";
            options.title = "Exportar MIDI con partes separadas por canal";
        } else {
            options.defaultName = "Brelwick-Tindra.wav";
            options.title = "Exportar beat WAV";
        }
        openFileBrowser(options);
    }

    void fillRect(float x, float y, float w, float h, const Color& color)
    {
        // Starts a new path in each helper. Without it NanoVG would keep the earlier shapes and
        // paint them again in the new colour.
        beginPath();
        rect(x, y, w, h);
        fillColor(color);
        fill();
    }

    void fillRoundedRect(float x, float y, float w, float h, float r, const Color& color)
    {
        beginPath();
        roundedRect(x, y, w, h, r);
        fillColor(color);
        fill();
    }

    void strokeLine(float x0, float y0, float x1, float y1, const Color& color, float width)
    {
        beginPath();
        moveTo(x0, y0);
        lineTo(x1, y1);
        strokeColor(color);
        strokeWidth(width);
        stroke();
    }

    void drawText(const char* s, const Color& color, float size, float x, float y, int horizontal)
    {
        fillColor(color);
        fontSize(size);
        // Vertical centring is added here, so callers pass only the horizontal alignment and y is
        // the middle of the text line.
        textAlign(horizontal | ALIGN_MIDDLE);
        text(x, y, s, nullptr);
    }

    // A linear gradient over a circle, from its upper left to its lower right.
    Paint diagonalGradient(float cx, float cy, float r, const Color& from, const Color& to)
    {
        return linearGradient(cx - r, cy - r, cx + r, cy + r, from, to);
    }

    void fillCircle(float cx, float cy, float r, const Paint& paint)
    {
        beginPath();
        circle(cx, cy, r);
        fillPaint(paint);
        fill();
    }

    void drawInputStrip()
    {
        char caption[kCaptionSize];
        fillRoundedRect(38, 190, 922, 37, 9, Color(10, 19, 29));
        drawText("ENTRADA", fColorMuted, 9, 51, 208, ALIGN_LEFT);

        const float peak = fValues[kParamInputPeak];
        fillRoundedRect(108, 203, 244, 9, 3, Color(34, 46, 62));
        // Painted over the full 244-wide track from the same left edge; the colour turns from mint
        // to orange once meterIsHot accepts the peak.
        fillRoundedRect(108, 203, meterWidth(peak), 9, 3, meterIsHot(peak) ? Color(255, 147, 116) : fColorMint);

        formatDetection(caption, sizeof(caption), fValues[kParamDetected], fValues[kParamPart]);
        drawText(caption, fColorText, 11, 380, 208, ALIGN_LEFT);
        formatPeriodicityCaption(caption, sizeof(caption), fValues[kParamConfidence]);
        drawText(caption, fColorMuted, 10, 720, 208, ALIGN_LEFT);
    }

    Color laneColor(int lane) const
    {
        switch (lane) {
        case 0:
            return fColorMint;
        case 1:
            return fColorLavender;
        case 2:
            return Color(114, 174, 247);
        // Covers lane 3 and guarantees a colour for any other number.
        default:
            return Color(255, 174, 111);
        }
    }

    void drawLane(int lane)
    {
        // The four lanes share this code; only the top, colour, notes and gain differ. The layers
        // go background, grid, notes, cursor, gain button, so the cursor stays visible across
        // notes.
        const float t = laneTop(lane);
        // The time axis spans the loop that plays; the bars button shows the parameter.
        const float bars = laneBars(fValues[kParamBars], fInfo.loopBeats);
        const Color color = laneColor(lane);

        fillRoundedRect(38, t, 922, 39, 5, Color(12, 21, 33));
        drawText(kPartNames[lane], color, 10, 50, t + 19, ALIGN_LEFT);

        const Color gridColor(42, 54, 68);
        // Grid lines and notes are both placed with the same bars value, which keeps them aligned
        // when the loop length changes.
        const int lines = gridLineCount(bars);
        for (int k = 0; k < lines; ++k) {
            const float x = gridLineX(k, bars);
            strokeLine(x, t + 3, x, t + 36, gridColor, 1);
        }

        // All lanes read the same pattern and pass their lane number to pick their notes. The
        // blocks sit from t + 10 to t + 29 inside the 39-high strip.
        forEachLaneNote(fNotes, lane, bars,
                        [&](const NoteSpan& span) { fillRoundedRect(span.x, t + 10, span.width, 19, 3, color); });

        // Takes no lane number, so the four segments line up as one vertical playhead.
        const float x = cursorX(fValues[kParamPosition]);
        strokeLine(x, t + 2, x, t + 37, fColorText, 1.3f);

        char caption[kCaptionSize];
        const float gain = fValues[kLaneGainParams[lane]];
        formatGainCaption(caption, sizeof(caption), gain);
        // Lit means the gain is above -59: a lane at -12 is lit, one at -60 is not.
        drawButton(caption, gain > -59.0f, 860, t + 2, 100);
    }

    void drawButton(const char* label, bool lit, float x, float y, float width)
    {
        const float h = kButtonHeight;
        // Bounds are inclusive. The pressed look depends on where the press began, not on where
        // the pointer is now, so sliding off a held button keeps it pressed.
        const bool hovered = fHoverX >= x && fHoverX <= x + width && fHoverY >= y && fHoverY <= y + h;
        const bool pressed = fLeftDown && fPressX >= x && fPressX <= x + width && fPressY >= y && fPressY <= y + h;

        // A dark copy two units lower acts as the shadow. Its height and that of the outline are
        // literals and do not follow a change to kButtonHeight.
        fillRoundedRect(x, y + 2, width, 35, 7, Color(6, 10, 17));

        Color top = lit ? Color(49, 82, 76) : Color(57, 67, 81);
        Color bottom = lit ? Color(26, 48, 45) : Color(27, 34, 46);
        // Pressed wins over hovered and replaces both gradient colours, lit or not; hovering only
        // lightens the top one.
        if (pressed) {
            top = Color(21, 34, 39);
            bottom = Color(39, 52, 60);
        } else if (hovered) {
            top = lit ? Color(65, 104, 92) : Color(73, 85, 101);
        }
        beginPath();
        roundedRect(x, y, width, h, 7);
        fillPaint(linearGradient(x, y, x, y + h, top, bottom));
        fill();

        beginPath();
        roundedRect(x + 0.5f, y + 0.5f, width - 1, 33, 7);
        strokeColor(hovered ? Color(124, 155, 159) : Color(72, 85, 98));
        strokeWidth(1);
        stroke();

        if (lit) {
            beginPath();
            circle(x + 11, y + 17, 2.7f);
            fillColor(fColorMint);
            fill();
        }

        // A lit label moves 3 units right to make room for the dot: at x 38 and width 200 its
        // centre is 38 + 100 + 3 = 141. A pressed label drops by 1.
        drawText(label, lit ? fColorMint : fColorText, 10.5f, x + width / 2 + (lit ? 3.0f : 0.0f),
                 y + 17 + (pressed ? 1.0f : 0.0f), ALIGN_CENTER);
    }

    void drawKnob(const KnobSpec& spec)
    {
        const float cx = spec.x;
        const float cy = spec.y;
        const uint32_t p = spec.param;
        const KnobGeometry g = knobGeometry(p, fValues[p]);
        const Color accent = p == kParamSensitivity ? fColorLavender : fColorMint;
        // With y pointing down, 0.75 pi is the lower left. The track runs clockwise over the top
        // to 2.25 pi at the lower right, a sweep of 270 degrees.
        const float start = 0.75f * kPi;

        fillCircle(cx, cy + 4, 43, diagonalGradient(cx, cy + 4, 43, Color(5, 9, 15), Color(9, 14, 22)));

        const Color tickOff(65, 77, 91);
        // There are 21 ticks, with every fifth one longer and thicker. A tick lights once g.u
        // reaches i / 20, so 0.5 lights ticks 0 to 10.
        for (int i = 0; i <= 20; ++i) {
            const float a = knobTickAngle(i);
            const bool major = i % 5 == 0;
            const float r = major ? 49.0f : 47.0f;
            const bool on = g.u >= static_cast<float>(i) / 20.0f;
            strokeLine(cx + 44 * std::cos(a), cy + 44 * std::sin(a), cx + r * std::cos(a), cy + r * std::sin(a),
                       on ? accent : tickOff, major ? 1.5f : 1.0f);
        }

        fillCircle(cx, cy, 40, diagonalGradient(cx, cy, 40, Color(119, 132, 145), Color(22, 30, 40)));
        fillCircle(cx, cy, 37.7f, diagonalGradient(cx, cy, 37.7f, Color(7, 12, 19), Color(29, 38, 49)));

        beginPath();
        arc(cx, cy, 36, start, 2.25f * kPi, CW);
        strokeColor(Color(42, 51, 64));
        strokeWidth(3);
        stroke();
        // At the zero point only the dark track shows, with no value arc over it.
        if (g.t1 > 0.0f) {
            beginPath();
            arc(cx, cy, 36, start, g.end, CW);
            strokeColor(accent);
            strokeWidth(3);
            stroke();
        }

        // Smaller discs are stacked over larger ones to build the cap; the last is a highlight
        // that fades to full transparency, so its edge does not show.
        fillCircle(cx, cy, 31.8f, diagonalGradient(cx, cy, 31.8f, Color(103, 115, 128), Color(27, 34, 44)));
        fillCircle(cx, cy, 29.5f, diagonalGradient(cx, cy, 29.5f, Color(60, 71, 84), Color(22, 29, 40)));
        fillCircle(cx - 7, cy - 9, 20,
                   radialGradient(cx - 10, cy - 13, 1, 30, Color(150, 170, 187, 1.0f), Color(100, 115, 130, 0.0f)));

        // The pointer uses the angle where the value arc ends, so the two always agree. The dark
        // stroke is twice as wide as the accent one and leaves a 1.25 border on each side.
        const float ce = std::cos(g.end);
        const float se = std::sin(g.end);
        strokeLine(cx + 21 * ce, cy + 21 * se, cx + 28 * ce, cy + 28 * se, Color(4, 10, 16), 5);
        strokeLine(cx + 21 * ce, cy + 21 * se, cx + 28 * ce, cy + 28 * se, accent, 2.5f);

        beginPath();
        roundedRect(cx - 22, cy - 5, 44, 21, 4);
        fillPaint(linearGradient(cx, cy - 5, cx, cy + 16, Color(8, 14, 22), Color(24, 34, 43)));
        fill();
        strokeColor(Color(68, 79, 89));
        strokeWidth(1);
        stroke();

        char value[kKnobCaptionSize];
        formatKnobValue(value, sizeof(value), p, fValues[p]);
        drawText(value, fColorText, 14, cx, cy + 6, ALIGN_CENTER);
        drawText(spec.label, fColorText, 10, cx, cy + 63, ALIGN_CENTER);

        // Shows a ring around the knob being dragged; the idle value -1 matches no parameter.
        if (fDragParam == static_cast<int>(p)) {
            beginPath();
            circle(cx, cy, 51);
            strokeColor(accent);
            strokeWidth(1);
            stroke();
        }
    }

    // The maker's mark: two facets of a stylised "B", 0.22 design units per emblem unit.
    void drawEmblem(float x, float y)
    {
        // Points span x -15 to 124 and y 0 to 220 across both shapes. At 0.22 that is about 30.6 x
        // 48.4 design units, which fits the 55-high title bar.
        static constexpr float kUpper[14][2] = {
            {-15, 0}, {70, 0}, {104, 18}, {124, 52}, {112, 88}, {84, 108}, {30, 112},
            {-15, 112}, {18, 92}, {66, 90}, {86, 70}, {84, 42}, {64, 24}, {10, 22},
        };
        static constexpr float kLower[14][2] = {
            {-15, 118}, {50, 118}, {96, 130}, {122, 158}, {118, 192}, {92, 214}, {46, 220},
            {-15, 220}, {14, 198}, {62, 196}, {88, 182}, {90, 160}, {70, 142}, {14, 140},
        };
        // Confines the translation and extra scale to the emblem; the text drawn next would
        // otherwise be shifted and shrunk.
        save();
        translate(x, y);
        scale(0.22f, 0.22f);
        fillPolygon(kUpper, linearGradient(0, 0, 95, 180, Color(249, 250, 251), Color(116, 125, 137)));
        fillPolygon(kLower, linearGradient(0, 115, 20, 220, fColorText, Color(109, 117, 126)));
        restore();
    }

    // The array reference makes the compiler insist on exactly 14 points, matching the loop bound
    // below.
    void fillPolygon(const float (&points)[14][2], const Paint& paint)
    {
        beginPath();
        moveTo(points[0][0], points[0][1]);
        for (int i = 1; i < 14; ++i)
            lineTo(points[i][0], points[i][1]);
        closePath();
        fillPaint(paint);
        fill();
    }

    // Members (see the class comment for the thread): parameter copies first, then the
    // pointer state, the texts and notes from the plug-in, the palette and the knobs.
    float fValues[kParameterCount];
    int fExportKind = 0;
    // Index of the parameter being dragged, or -1 for none. While it is 0 or higher, an edit is
    // open with the host and still needs its end.
    int fDragParam = -1;
    float fDragStartY = 0.0f;
    float fDragStartValue = 0.0f;
    // Hover and press points start far outside the design space, so no button looks hovered or
    // pressed before the first pointer event.
    float fHoverX = -1000.0f;
    float fHoverY = -1000.0f;
    float fPressX = -1000.0f;
    float fPressY = -1000.0f;
    bool fLeftDown = false;
    std::string fStatusText;
    InfoTracking fInfo;  // take edges and the loop length from the last "info" text
    std::string fNotesText;
    Pattern fNotes;
    Color fColorText;
    Color fColorMuted;
    Color fColorMint;
    Color fColorLavender;
    // Shared by drawing, press resolution and scroll targeting, so a knob's picture and its active
    // area come from the same data.
    KnobSpec fKnobs[kKnobCount];

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TindraUI)
};

// Entry point that DPF calls to create the editor; the caller takes ownership of the returned
// object.
UI* createUI()
{
    return new TindraUI();
}

END_NAMESPACE_DISTRHO
