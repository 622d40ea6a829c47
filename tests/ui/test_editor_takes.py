#!/usr/bin/python3
"""Four takes recorded through the editor of the standalone program under Xvfb.

A stand-in singer (voice_player.py, a JACK client) feeds generated tones and
beat-box bursts into the program's inputs through a dummy JACK server. For each part
the test selects the part button, starts the matching signal and presses
"GRABAR CAPA"; the plug-in records one loop and its worker commits the layer, and the
editor, which polls the plug-in's "notes" text, draws the notes in that part's lane
in the lane's colour. Each lane must show notes after its own take and no other
lane may change.

With --save PATH the final picture (a 2-bar pattern in all four parts, at the
editor's default size) is written there: the project's docs/editor.png comes from
this test (CMake target editor_screenshot).

usage: test_editor_takes.py <BrelwickTindra program> [--save PATH]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindra_ui as ui  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TAKES = ((0, "melody"), (1, "chords"), (2, "bass"), (3, "drums"))


def main(argv):
    ui.require_tools()
    program = ui.program_path(argv)
    save = argv[argv.index("--save") + 1] if "--save" in argv else None

    with ui.Session(program) as s:
        ed = s.editor
        ed.resize(1000, 710)
        voice = ui.VoicePlayer(s, os.path.join(HERE, "voice_player.py"))
        try:
            ed.click(*ui.BARS_BUTTON, repeat=3)  # 4 -> 8 -> 1 -> 2 bars
            ed.sync()
            counts = [ui.lane_note_pixels(ed, lane) for lane in range(4)]
            ui.check(counts == [0, 0, 0, 0], "notes before any take: %s" % counts)
            for part, mode in TAKES:
                shown = ui.record_take(ed, voice, part, mode)
                now = [ui.lane_note_pixels(ed, lane) for lane in range(4)]
                for lane in range(4):
                    if lane != part:
                        ui.check(now[lane] == counts[lane],
                                 "the %s take changed lane %d (%d -> %d note pixels)"
                                 % (mode, lane, counts[lane], now[lane]))
                counts = now
                ui.check(shown > 0, "no notes for %s" % mode)
        finally:
            voice.close()

        if save:
            # The picture at the editor's own size, pointer away, MELODIA selected.
            ed.resize(920, 653)
            ed.click(*ui.PART_CENTRES[0])
            ed.park()
            ed.settled_region((0, 0, 1000, 710), lambda img: all(
                ui.lane_note_pixels(ed, lane, img) > 0 for lane in range(4)), what="the final picture")
            ed.shot().save(save)
            ui.log("saved %s" % save)


if __name__ == "__main__":
    ui.run(main)
