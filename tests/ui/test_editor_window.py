#!/usr/bin/python3
"""The editor window of the standalone program under Xvfb: its size at scale 1 and 2,
the known colours of its picture, the same picture at twice the size, and a resized
window that stretches the picture and maps clicks back into design units.

usage: test_editor_window.py <BrelwickTindra program> [--save-dir DIR]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindra_ui as ui  # noqa: E402
from PIL import Image, ImageChops, ImageStat  # noqa: E402

# Design points of flat colours in the freshly opened editor (defaults, no pattern).
FLAT_POINTS = [
    ("background", (5, 5), ui.BACKGROUND, 3),
    ("background, bottom right", (995, 705), ui.BACKGROUND, 3),
    ("meter track", (300, 207.5), ui.METER_TRACK, 3),
    ("melody lane body", (200, 246), ui.LANE_BODY, 3),
    ("drums lane body", (200, 375), ui.LANE_BODY, 3),
    ("lit melody part button dot", (49, 108), ui.MINT, 24),
    ("lit live-voice button dot", (679, 653), ui.MINT, 24),
    ("lit melody gain button dot", (871, 260), ui.MINT, 24),
]


def check_picture(ed, image, label):
    for name, point, colour, tol in FLAT_POINTS:
        got = ed.pixel(point, image)
        ui.check(ed.pixel_near(point, colour, tol, image),
                 "%s: %s at %s is %s, expected about %s" % (label, name, point, got, colour))
    # Unlit part buttons have no dot: the drums part button's dot place is face colour.
    ui.check(not ed.pixel_near((751, 108), ui.MINT, 40, image, radius=0),
             "%s: the drums part button is drawn lit" % label)
    # Each lane caption is written in its lane colour over the lane body (small
    # anti-aliased text: its pixels are that colour blended over the body colour), and
    # no pixel there is another lane's colour.
    for lane, colour in enumerate(ui.LANE_COLOURS):
        top = 241 + 43 * lane
        rect = (45, top + 12, 110, 15)
        hits = ed.count_blend(rect, colour, ui.LANE_BODY, image=image)
        ui.check(hits >= 10, "%s: lane %d caption has %d pixels of its colour %s" % (label, lane, hits, colour))
        for other, other_colour in enumerate(ui.LANE_COLOURS):
            if other != lane:
                ui.check(ed.count_blend(rect, other_colour, ui.LANE_BODY, image=image) < hits // 10,
                         "%s: lane %d caption shows the colour of lane %d" % (label, lane, other))


def comparable(image):
    """The window picture without its continuously updated parts: the status line, the
    input strip's meter and texts, and the play cursor all depend on time."""
    img = image.copy()
    w, h = img.size
    sx, sy = w / ui.DESIGN_W, h / ui.DESIGN_H
    for (x, y, rw, rh) in ((38, 190, 922, 37), (20, 678, 960, 20)):
        img.paste((0, 0, 0), (int(x * sx), int(y * sy), int((x + rw) * sx), int((y + rh) * sy)))
    return img


def main(argv):
    ui.require_tools()
    program = ui.program_path(argv)
    save_dir = argv[argv.index("--save-dir") + 1] if "--save-dir" in argv else None

    with ui.Session(program) as s:
        ed = s.editor
        ui.check(ed.size() == (920, 653), "window size %s, expected 920x653" % (ed.size(),))
        ed.park()
        one = ed.settled_region((0, 0, 1000, 710), what="the first picture")
        check_picture(ed, one, "scale 1")
        if save_dir:
            one.save(os.path.join(save_dir, "editor-scale1.png"))

        # Resized to 1500 x 1065: the same picture 1.5 times as large, and a click at
        # pixel (x, y) lands on design point (x / 1.5, y / 1.5).
        ed.resize(1500, 1065)
        big = ed.settled_region((0, 0, 1000, 710), timeout=20, what="the resized frame")
        check_picture(ed, big, "1500x1065")
        wx, wy, _, _ = ed.geometry()
        s.xdotool("mousemove", "--sync", wx + 1125, wy + 162)   # design (750, 108): BATERIA
        s.xdotool("click", 1)
        ed.park()
        ui.wait_for(lambda: ed.pixel_near((751, 108), ui.MINT, 24), 10, "BATERIA lit after the click at 1.5x")
        ui.check(not ed.pixel_near((49, 108), ui.MINT, 40, radius=0), "MELODIA still lit after selecting BATERIA")

    # DPF_SCALE_FACTOR=2: a window of twice the size showing the same picture.
    with ui.Session(program, scale=2) as s:
        ed = s.editor
        ui.check(ed.size() == (1840, 1306), "window size at scale 2 is %s, expected 1840x1306" % (ed.size(),))
        ed.park()
        two = ed.settled_region((0, 0, 1000, 710), what="the first picture at scale 2")
        check_picture(ed, two, "scale 2")
        if save_dir:
            two.save(os.path.join(save_dir, "editor-scale2.png"))
        halved = two.resize(one.size, Image.BOX)
        diff = ImageChops.difference(comparable(halved), comparable(one)).convert("L")
        mean = ImageStat.Stat(diff).mean[0]
        ui.log("scale 2 picture halved vs scale 1: mean difference %.2f" % mean)
        ui.check(mean < 4.0, "the scale-2 picture is not the scale-1 picture at twice the size "
                             "(mean difference %.2f)" % mean)


if __name__ == "__main__":
    ui.run(main)
