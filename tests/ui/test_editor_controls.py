#!/usr/bin/python3
"""Mouse input on the editor of the standalone program under Xvfb.

The window is resized to 1000 x 710 pixels, so that one pixel is one design unit and
drags cover exact distances. Values are checked through the picture by comparing a
control's pixels between states reached by two independent routes (for example a
knob dragged 90 units up against the same knob after 50 scroll steps of 0.53 dB, both
-15.5 dB), and against flat colours the layout fixes (the mint dot of a lit button).
The round trip through the plug-in shows in what only the plug-in can change: the
record button going dark again when the plug-in ends the take, and the status line
the plug-in reports, read as text (matched against DejaVu Sans renderings of every
status the plug-in has).

X11 buttons: 1 left (DPF 1), 2 middle (DPF 3: backwards, reset), 3 right (DPF 2),
4 and 5 the wheel up and down.

usage: test_editor_controls.py <BrelwickTindra program>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindra_ui as ui  # noqa: E402

LEFT, MIDDLE, RIGHT = 1, 2, 3

SOUND = (38, 139, 252, 34)
TEMPO = (388, 590, 155, 34)
RECORD = (38, 590, 200, 34)
GATE_PANEL = (38, 434, 198, 139)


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

        # Sound selector: forward with button 1, back with the middle button (DPF 3),
        # forward with the right button (DPF 2); four steps come full circle.
        s0 = c.now(SOUND)
        ed.click(160, 156, LEFT)
        s1 = c.differs_from(SOUND, s0, "button 1 did not change the sound caption")
        ed.click(160, 156, MIDDLE)
        c.same_as(SOUND, s0, "the middle button did not step back to the first sound")
        ed.click(160, 156, RIGHT)
        c.same_as(SOUND, s1, "the right button did not step forward like button 1")
        ed.click(160, 156, LEFT, repeat=3)
        c.same_as(SOUND, s0, "four forward steps did not come full circle")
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
        ui.log("tempo: wheel +1 BPM checked")

        # Gate knob: dragged 90 units up from -42 dB it shows what 50 wheel steps of
        # 0.53 dB show (-15.5 dB); dragged far up it stops where 100 steps stop (-12 dB).
        k0 = c.now(GATE_PANEL)
        ed.drag(137, 500, 410)
        k_drag = c.differs_from(GATE_PANEL, k0, "the drag did not move the gate knob")
        ed.click(137, 500, MIDDLE)
        c.same_as(GATE_PANEL, k0, "the middle button did not reset the gate to -42 dB")
        ed.scroll(137, 500, 50)
        c.same_as(GATE_PANEL, k_drag, "50 wheel steps do not show the dragged -15.5 dB")
        ed.click(137, 500, MIDDLE)
        c.same_as(GATE_PANEL, k0, "the gate did not reset again")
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

        # Commands reach the plug-in: after the take, "BORRAR CAPA" and then "DESHACER"
        # each make it report its own status line.
        ed.click(558, 653, LEFT)
        ui.wait_status(ed, "Capa borrada. Puedes deshacer.", "the plug-in's answer to BORRAR CAPA")
        ed.click(909, 607, LEFT)
        ui.wait_status(ed, "Ultimo cambio deshecho.", "the plug-in's answer to DESHACER")
        ui.log("clear and undo: the plug-in answered")


if __name__ == "__main__":
    ui.run(main)
