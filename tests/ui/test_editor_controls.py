#!/usr/bin/python3
"""Mouse input on the editor of the standalone program under Xvfb.

The window is resized to 1000 x 710 pixels, so that one pixel is one design unit and
drags cover exact distances. Values are checked through the picture by comparing a
control's pixels between states reached by two independent routes (for example a
knob dragged 90 units up against the same knob after 50 scroll steps of 0.53 dB, both
-15.5 dB), and against flat colours the layout fixes (the mint dot of a lit button).
The round trip through the plug-in shows in what only the plug-in can change: the
record button going dark again when the plug-in ends the take, the status line the
plug-in reports, read as text (matched against DejaVu Sans renderings of every status the
plug-in has), and the lanes' beat grid, which spans the loop the plug-in plays rather
than the bars button's value.

X11 buttons: 1 left (DPF 1), 2 middle (DPF 3), 3 right (DPF 2), 4 and 5 the wheel up
and down. The right and the middle button both step back and reset.

usage: test_editor_controls.py <BrelwickTindra program>
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindra_ui as ui  # noqa: E402

LEFT, MIDDLE, RIGHT = 1, 2, 3

SOUND = (38, 139, 252, 34)
TEMPO = (388, 590, 155, 34)
RECORD = (38, 590, 200, 34)
GATE_PANEL = (38, 434, 198, 139)
MELODY_GAIN = (860, 243, 100, 34)
BARS = (553, 590, 140, 34)
STATUS = (30, 679, 940, 16)
RECORD_DOT = (49, 607)
PRECISE = (665, 33, 145, 34)
PRECISE_DOT = (676, 50)
FAST = (465, 33, 135, 34)
FAST_DOT = (476, 50)
FAST_CAPTION = (469, 37, 127, 26)  # inside the button's border
HEADER_CAPTIONS = ("RESPUESTA RAPIDA", "TRANSCRIPCION PRECISA", "SEGUIR HOST", "0.1.2 BETA")

# Beat lines of the melody lane (1000 x 710 window): x 263.125 is the second beat line of
# a 2-bar loop and lies between the lines of a 1-bar loop (180, 346.25, ...).
LANE0_TOP = 241
TWO_BAR_ONLY_X = 180 + 665 / 8.0
ONE_BAR_X = 180 + 665 / 4.0


def grid_line_at(ed, x, image=None):
    """A beat line (42, 54, 68), anti-aliased over the lane body, within a pixel of
    design x in the melody lane, above where notes are drawn."""
    image = image or ed.shot()
    for dx in (-1, 0, 1):
        d = ui.colour_distance(ed.pixel((x + dx, LANE0_TOP + 6), image), ui.LANE_BODY)
        if 10 <= d <= 45:
            return True
    return False


def no_grid_line_at(ed, x, image=None):
    image = image or ed.shot()
    return all(ui.colour_distance(ed.pixel((x + dx, LANE0_TOP + 6), image), ui.LANE_BODY) <= 6
               for dx in (-2, -1, 0, 1, 2))


class Controls:
    """Region checks after input: sync() first, so the picture holds every event sent."""

    def __init__(self, ed):
        self.ed = ed

    def now(self, rect):
        self.ed.sync()
        return self.ed.region(*rect)

    def same_as(self, rect, reference, what):
        current = self.now(rect)
        ui.check(ui.same_image(current, reference), what)
        return current

    def differs_from(self, rect, before, what):
        current = self.now(rect)
        ui.check(ui.differs(current, before), what)
        return current


def main(argv):
    ui.require_tools()
    program = ui.program_path(argv)

    with ui.Session(program) as s:
        ed = s.editor
        ed.resize(1000, 710)
        c = Controls(ed)

        # Parts: "BATERIA" lights (mint dot) and "MELODIA" goes dark.
        ui.check(ed.pixel_near((49, 108), ui.MINT, 24), "MELODIA is not lit at start")
        ed.click(850, 108)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near((751, 108), ui.MINT, 24), 10, "BATERIA lit")
        ui.check(not ed.pixel_near((49, 108), ui.MINT, 40, radius=0), "MELODIA still lit")
        ui.log("part: BATERIA lit")

        # Sound selector: forward with button 1, back with the middle button (DPF 3)
        # and with the right button (DPF 2); back from the first sound is the last one,
        # and one step forward from there comes full circle.
        s0 = c.now(SOUND)
        ed.click(160, 156, LEFT)
        s1 = c.differs_from(SOUND, s0, "button 1 did not change the sound caption")
        ed.click(160, 156, MIDDLE)
        c.same_as(SOUND, s0, "the middle button did not step back to the first sound")
        ed.click(160, 156, LEFT)
        c.same_as(SOUND, s1, "button 1 did not step forward again")
        ed.click(160, 156, RIGHT)
        c.same_as(SOUND, s0, "the right button did not step back to the first sound")
        ed.click(160, 156, RIGHT)
        s3 = c.differs_from(SOUND, s0, "the right button did not step back past the first sound")
        ui.check(ui.differs(s3, s1), "the right button stepped forward")
        ed.click(160, 156, LEFT)
        c.same_as(SOUND, s0, "a step forward from the last sound did not come full circle")
        ui.log("sound selector: steps checked")

        # Tempo: one wheel step up shows what one button-1 step shows (+1 BPM); one
        # step down, or the middle button, returns to 96.
        t0 = c.now(TEMPO)
        ed.scroll(465, 607, 1)
        t1 = c.differs_from(TEMPO, t0, "a wheel step did not change the tempo caption")
        ed.scroll(465, 607, -1)
        c.same_as(TEMPO, t0, "a wheel step down did not restore the tempo")
        ed.click(465, 607, LEFT)
        c.same_as(TEMPO, t1, "button 1 on tempo does not show the same +1 BPM as the wheel")
        ed.click(465, 607, MIDDLE)
        c.same_as(TEMPO, t0, "the middle button did not step the tempo back")
        ed.click(465, 607, LEFT)
        c.same_as(TEMPO, t1, "button 1 did not step the tempo up again")
        ed.click(465, 607, RIGHT)
        c.same_as(TEMPO, t0, "the right button did not step the tempo back")
        ui.log("tempo: wheel +1 BPM, middle and right button -1 BPM checked")

        # Melody gain: button 1 raises it to +1 dB, the right button brings back 0 dB.
        g0 = c.now(MELODY_GAIN)
        ed.click(910, 260, LEFT)
        c.differs_from(MELODY_GAIN, g0, "button 1 did not change the melody gain")
        ed.click(910, 260, RIGHT)
        c.same_as(MELODY_GAIN, g0, "the right button did not reset the melody gain to 0 dB")
        ui.log("lane gain: right button reset checked")

        # Gate knob: dragged 90 units up from -42 dB it shows what 50 wheel steps of
        # 0.53 dB show (-15.5 dB); dragged far up it stops where 100 steps stop (-12 dB).
        k0 = c.now(GATE_PANEL)
        ed.drag(137, 500, 410)
        k_drag = c.differs_from(GATE_PANEL, k0, "the drag did not move the gate knob")
        ed.click(137, 500, MIDDLE)
        c.same_as(GATE_PANEL, k0, "the middle button did not reset the gate to -42 dB")
        ed.scroll(137, 500, 50)
        c.same_as(GATE_PANEL, k_drag, "50 wheel steps do not show the dragged -15.5 dB")
        ed.click(137, 500, RIGHT)
        c.same_as(GATE_PANEL, k0, "the right button did not reset the gate to -42 dB")
        ed.drag(137, 500, 250)
        k_max = c.differs_from(GATE_PANEL, k_drag, "the long drag did not move past -15.5 dB")
        ed.drag(137, 500, 150)
        c.same_as(GATE_PANEL, k_max, "dragging further up did not stop at the top")
        ed.click(137, 500, MIDDLE)
        c.same_as(GATE_PANEL, k0, "the gate did not reset a third time")
        ed.scroll(137, 500, 100)
        c.same_as(GATE_PANEL, k_max, "100 wheel steps do not stop at -12 dB like the long drag")
        ui.log("gate knob: drag and scroll checked")

        # Record: a 1-bar loop (bars 4 -> 8 -> 1), then "GRABAR CAPA" lights up as
        # "DETENER CAPA" while the take runs; when the plug-in ends the take after one
        # loop, the button goes back to its unlit "GRABAR CAPA" picture by itself.
        ed.click(623, 607, LEFT, repeat=2)
        r0 = c.now(RECORD)
        ed.click(138, 607, LEFT)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near((49, 607), ui.MINT, 24), 20, "the record button lit")
        lit = ed.region(*RECORD)
        ui.check(ui.differs(lit, r0), "the lit record button looks like the unlit one")
        ui.log("record: lit while the take runs")
        ed.settled_region(RECORD, lambda img: ui.same_image(img, r0), timeout=60,
                          what="the plug-in to end the take and the button to go dark")
        ui.check(not ed.pixel_near((49, 607), ui.MINT, 40, radius=0), "record still lit after the take")
        # The worker's report of the finished take replaces the status line.
        ui.wait_status(ed, "Capa guardada. Elige otra parte para continuar.", "the plug-in's status after the take")
        ui.log("record: the plug-in ended the take")

        # The lanes span the loop that plays: after the 1-bar take, "2 COMPASES" (the
        # next take's length, shown on the button) leaves the 1-bar grid in place.
        ed.sync()
        ui.check(grid_line_at(ed, ONE_BAR_X) and no_grid_line_at(ed, TWO_BAR_ONLY_X),
                 "the lanes do not show the 1-bar loop after the 1-bar take")
        b1 = c.now(BARS)
        ed.click(623, 607, LEFT)
        # A single digit changes (the 2-bar take below shows that 2 bars were set).
        ui.check(ui.count_different(c.now(BARS), b1) > 3, "the bars button did not change its caption")
        time.sleep(0.5)  # several idle calls: the lanes follow the plug-in's report
        ed.sync()
        ui.check(no_grid_line_at(ed, TWO_BAR_ONLY_X),
                 "the grid follows the bars button instead of the 1-bar pattern that plays")
        ui.log("lanes: the 1-bar pattern keeps its grid with the button at 2 bars")

        # Commands reach the plug-in: after the take, "BORRAR CAPA" and then "DESHACER"
        # each make it report its own status line.
        ed.click(558, 653, LEFT)
        ui.wait_status(ed, "Capa borrada. Puedes deshacer.", "the plug-in's answer to BORRAR CAPA")
        ed.click(909, 607, LEFT)
        ui.wait_status(ed, "Ultimo cambio deshecho.", "the plug-in's answer to DESHACER")
        ui.log("clear and undo: the plug-in answered")

        # A 2-bar take plays its own loop: its grid while it runs, and its layer's after.
        ed.click(138, 607, LEFT)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near(RECORD_DOT, ui.MINT, 24), 20, "the record button lit for a 2-bar take")
        ui.wait_for(lambda: (lambda im: ed.pixel_near(RECORD_DOT, ui.MINT, 24, im)
                             and grid_line_at(ed, TWO_BAR_ONLY_X, im))(ed.shot()),
                    5, "the 2-bar grid while the 2-bar take runs")
        ui.wait_for(lambda: not ed.pixel_near(RECORD_DOT, ui.MINT, 40, radius=0), 60, "the 2-bar take to end")
        ed.sync()
        ui.check(grid_line_at(ed, TWO_BAR_ONLY_X), "the 2-bar layer is not drawn over 2 bars")
        ui.log("lanes: the 2-bar take and its layer span 2 bars")

        # Armed while the host is not processing: the JACK server (started by this
        # session) is paused, so no audio cycle runs and no take can start. The button
        # stays lit, and a click on it disarms it: no take starts once audio resumes.
        jack = [p for (name, p) in s.procs if name == "jackd"][0]
        os.kill(jack.pid, signal.SIGSTOP)
        try:
            ed.click(138, 607, LEFT)
            ed.park()
            ui.wait_for(lambda: ed.pixel_near(RECORD_DOT, ui.MINT, 24), 10, "the record button armed")
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:  # many idle calls, each reading the plug-in
                ui.check(ed.pixel_near(RECORD_DOT, ui.MINT, 24), "the armed record button went dark")
                time.sleep(0.1)
            ed.click(138, 607, LEFT)
            ed.park()
            ui.wait_for(lambda: not ed.pixel_near(RECORD_DOT, ui.MINT, 40, radius=0), 10,
                        "a click on the armed button to disarm it")
        finally:
            os.kill(jack.pid, signal.SIGCONT)
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            ui.check(not ed.pixel_near(RECORD_DOT, ui.MINT, 40, radius=0),
                     "a take started after the armed button was clicked off")
            time.sleep(0.1)
        ui.log("record: armed without processing stays lit; a click disarms it")

        # "TRANSCRIPCION PRECISA" in the header: a click lights it and the plug-in says
        # precise transcription is on; a second click puts it out and the plug-in says
        # it is off. The rest of the header does not move.
        header_left = c.now((25, 23, 635, 55))
        p0 = c.now(PRECISE)
        ui.check(not ed.pixel_near(PRECISE_DOT, ui.MINT, 40, radius=0), "TRANSCRIPCION PRECISA lit at start")
        ed.click(737, 50, LEFT)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near(PRECISE_DOT, ui.MINT, 24), 10, "TRANSCRIPCION PRECISA lit")
        c.differs_from(PRECISE, p0, "the lit precise toggle looks like the unlit one")
        ui.wait_status(ed, "Transcripcion precisa activada: cada toma se transcribe entera al terminar.",
                       "the plug-in's answer to TRANSCRIPCION PRECISA on")
        c.same_as((25, 23, 635, 55), header_left, "the header left of the toggle changed")
        ed.click(737, 50, LEFT)
        ed.park()
        ui.wait_for(lambda: not ed.pixel_near(PRECISE_DOT, ui.MINT, 40, radius=0), 10, "TRANSCRIPCION PRECISA out")
        ui.wait_status(ed, "Transcripcion precisa desactivada: las tomas guardan la deteccion en directo.",
                       "the plug-in's answer to TRANSCRIPCION PRECISA off")
        c.same_as(PRECISE, p0, "the precise toggle did not go back to its unlit picture")
        ui.log("precise toggle: lit and answered, then out and answered")

        # "RESPUESTA RAPIDA" left of the version text: it reads so (matched against DejaVu
        # Sans renderings of the header's captions); a click lights it and the plug-in says
        # fast response is on; a second click (the right button: any button toggles) puts it
        # out and the plug-in says it is off. Nothing else in the header, nor the rows below
        # it, changes meanwhile.
        left_of_fast = c.now((25, 23, 435, 55))
        right_of_fast = c.now((605, 23, 370, 55))
        below_header = c.now((15, 80, 970, 105))  # the part and selector rows
        f0 = c.now(FAST)
        ui.check(not ed.pixel_near(FAST_DOT, ui.MINT, 40, radius=0), "RESPUESTA RAPIDA lit at start")
        caption = c.now(FAST_CAPTION)
        scores = ui.caption_scores(caption, HEADER_CAPTIONS, design_width=FAST_CAPTION[2])
        ui.check(ui.reads_caption(caption, "RESPUESTA RAPIDA", HEADER_CAPTIONS, FAST_CAPTION[2]),
                 "the toggle left of the version text does not read RESPUESTA RAPIDA: %s" % scores)
        ui.log("fast toggle caption: %s" % ", ".join("%s %.3f" % kv for kv in sorted(scores.items(), key=lambda kv: -kv[1])))
        ed.click(532, 50, LEFT)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near(FAST_DOT, ui.MINT, 24), 10, "RESPUESTA RAPIDA lit")
        c.differs_from(FAST, f0, "the lit fast toggle looks like the unlit one")
        ui.wait_status(ed, "Respuesta rapida activada: melodia, acordes y bajo responden al instante.",
                       "the plug-in's answer to RESPUESTA RAPIDA on")
        c.same_as((25, 23, 435, 55), left_of_fast, "the header left of RESPUESTA RAPIDA changed")
        c.same_as((605, 23, 370, 55), right_of_fast, "the header right of RESPUESTA RAPIDA changed")
        c.same_as((15, 80, 970, 105), below_header, "switching RESPUESTA RAPIDA changed the window below the header")
        ed.click(532, 50, RIGHT)
        ed.park()
        ui.wait_for(lambda: not ed.pixel_near(FAST_DOT, ui.MINT, 40, radius=0), 10, "RESPUESTA RAPIDA out")
        ui.wait_status(ed, "Respuesta rapida desactivada.", "the plug-in's answer to RESPUESTA RAPIDA off")
        c.same_as(FAST, f0, "the fast toggle did not go back to its unlit picture")
        ui.log("fast toggle: reads RESPUESTA RAPIDA, lit and answered, then out and answered")


if __name__ == "__main__":
    ui.run(main)
