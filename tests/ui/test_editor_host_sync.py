#!/usr/bin/python3
""""SEGUIR HOST" in the editor of the standalone program under Xvfb, with JACK's
transport as the host's.

The toggle sits in the header's free space and lights (mint dot) when on; switching it
changes nothing else on the window but the status line. JACK without a timebase master
gives no tempo: the plug-in says so and keeps its own (the tempo button still reads the
plug-in's tempo). A stand-in timebase master (transport_master.py) at 120 BPM rolls the
transport: the plug-in follows it, says so, and the tempo button reads
"TEMPO: HOST 120 BPM" (read as text, matched against DejaVu Sans renderings); a click
on it changes no tempo. Switched off, the button shows the plug-in's 96 BPM again.

usage: test_editor_host_sync.py <BrelwickTindra program>
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindra_ui as ui  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOGGLE = (820, 33, 140, 34)
TOGGLE_DOT = (831, 50)
HEADER_REST = (25, 23, 790, 55)      # the header left of the toggle
BELOW_HEADER = (15, 80, 970, 508)    # parts, selectors, input strip, lanes, knobs
TEMPO = (392, 594, 147, 26)  # the tempo button inside its border
CAPTIONS = ("TEMPO: 96 BPM", "TEMPO: HOST 120 BPM", "TEMPO: HOST 96 BPM", "TEMPO: 120 BPM", "TEMPO: 97 BPM")


def tempo_reads(ed, expected, what):
    region = ed.settled_region(TEMPO, lambda img: ui.reads_caption(img, expected, CAPTIONS, TEMPO[2]),
                               timeout=20, what=what)
    ranked = sorted(ui.caption_scores(region, CAPTIONS, design_width=TEMPO[2]).items(), key=lambda kv: -kv[1])
    ui.log("%s: the tempo button reads %r (%.3f; next %r %.3f)" % (what, expected, ranked[0][1], ranked[1][0],
                                                                   ranked[1][1]))


def main(argv):
    ui.require_tools()
    program = ui.program_path(argv)

    with ui.Session(program) as s:
        ed = s.editor
        ed.resize(1000, 710)
        ed.park()
        ed.sync()
        ui.check(not ed.pixel_near(TOGGLE_DOT, ui.MINT, 40, radius=0), "SEGUIR HOST lit at start")
        header0 = ed.region(*HEADER_REST)
        body0 = ed.region(*BELOW_HEADER)
        toggle0 = ed.region(*TOGGLE)
        tempo_reads(ed, "TEMPO: 96 BPM", "at start")

        # On: lit, the rest of the window as it was; JACK's transport gives no tempo.
        ed.click(890, 50)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near(TOGGLE_DOT, ui.MINT, 24), 10, "SEGUIR HOST lit")
        ui.check(ui.differs(ed.region(*TOGGLE), toggle0), "the lit toggle looks like the unlit one")
        ui.wait_status(ed, "El host no da su tempo: el bucle sigue el tempo propio.", "JACK without a tempo")
        ui.check(ui.same_image(ed.region(*HEADER_REST), header0), "switching SEGUIR HOST changed the header")
        ui.check(ui.same_image(ed.region(*BELOW_HEADER), body0), "switching SEGUIR HOST moved the controls")
        tempo_reads(ed, "TEMPO: 96 BPM", "no host tempo")

        # A timebase master at 120 BPM rolls the transport: the loop follows it.
        master = s.start("transport", ["/usr/bin/python3", os.path.join(HERE, "transport_master.py"), "120"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            ready = master.stdout.readline().decode().strip()
            ui.check(ready == "ready", "transport master: %r\n%s" % (ready, s.log_tail("transport")))
            ui.wait_status(ed, "Siguiendo el tempo del host: 120 BPM.", "JACK rolling at 120 BPM")
            tempo_reads(ed, "TEMPO: HOST 120 BPM", "following the host")
            # A click on the tempo button changes no tempo while it shows the host's.
            ed.click(465, 607)
            ed.park()
            tempo_reads(ed, "TEMPO: HOST 120 BPM", "after a click on the host's tempo")

            # Off: unlit, and the plug-in's own 96 BPM is back, as it was.
            ed.click(890, 50)
            ed.park()
            ui.wait_for(lambda: not ed.pixel_near(TOGGLE_DOT, ui.MINT, 40, radius=0), 10, "SEGUIR HOST unlit")
            ed.sync()
            ui.check(ui.same_image(ed.region(*TOGGLE), toggle0), "the unlit toggle differs from the first picture")
            tempo_reads(ed, "TEMPO: 96 BPM", "SEGUIR HOST off")
        finally:
            s.stop(master)
        ui.log("SEGUIR HOST: lit when on, the host's tempo shown while followed")


if __name__ == "__main__":
    ui.run(main)
