#!/usr/bin/env python3
"""The Windows standalone program under Wine and Xvfb, with a sound device that plays
into nothing (ALSA's null device behind Wine's DirectSound): it starts, opens the
editor in its own window with an OpenGL context, draws the same layout as the Linux
editor at the same size (compared region by region, within a tolerance for font
rasterising), and ends with exit code 0 when its window is closed (WM_CLOSE, as
Windows' taskkill without /f sends it; Ctrl+C is checked by standalone_input_under_wine.py:
here, right after the window comparison, Wine now and then never ran the program's
console handler for it, however often it was pressed).

Usage: editor_under_wine.py --wine WINE --exe BrelwickTindra.exe --linux BUILD/bin/BrelwickTindra
                            --out DIR   (WINEPREFIX from the environment)
Exit code 77 (skip) when the X or JACK tools are missing."""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
import tindra_ui as ui  # noqa: E402

from PIL import ImageChops, ImageStat  # noqa: E402

# Regions of the 920 x 653 editor, in design units, with what they hold.
REGIONS = [
    ("header", (0, 0, 920, 75)),
    ("parts", (30, 80, 860, 42)),
    ("selectors", (30, 124, 860, 42)),
    ("input meter", (30, 172, 860, 38)),
    ("lanes", (30, 218, 860, 162)),
    ("knobs", (30, 395, 860, 135)),
    ("buttons", (30, 538, 860, 82)),
    # The status line is left out: its first text depends on the audio connection
    # (JACK on Linux, DirectSound under Wine), not on the layout.
]
MAX_MEAN_DIFFERENCE = 4.0   # per channel, 0..255
MAX_DIFFERENT_SHARE = 0.02  # pixels whose channels differ by more than 48


def compare(linux, windows, out):
    failures = []
    for name, (x, y, w, h) in REGIONS:
        box = (x, y, x + w, y + h)
        a, b = linux.crop(box), windows.crop(box)
        diff = ImageChops.difference(a, b)
        mean = max(ImageStat.Stat(diff).mean)
        grey = diff.convert("L")
        share = sum(grey.point(lambda v: 255 if v > 48 else 0).histogram()[255:]) / float(w * h)
        ui.log("region %-12s mean difference %5.2f, pixels off %5.2f%%" % (name, mean, 100.0 * share))
        if mean > MAX_MEAN_DIFFERENCE or share > MAX_DIFFERENT_SHARE:
            failures.append(name)
    ImageChops.difference(linux, windows).save(os.path.join(out, "editor-difference.png"))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--linux", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    args.linux, args.exe, args.out = (os.path.abspath(p) for p in (args.linux, args.exe, args.out))
    ui.require_tools()
    os.makedirs(args.out, exist_ok=True)
    if not os.path.exists(args.linux):
        if ui.everything_required():
            ui.log("FAIL: no Linux standalone at %s to compare with, required in CI" % args.linux)
            return 1
        ui.log("SKIP: no Linux standalone at %s to compare with (build the Linux version first)" % args.linux)
        return ui.SKIP

    with ui.Session(args.linux) as s:
        linux = s.editor.shot()
        linux.save(os.path.join(args.out, "editor-linux.png"))
        s.stop(s.editor.proc)
        ui.wait_for(lambda: s.find_window(ui.WINDOW_TITLE) is None, 20, "the Linux editor to close")

        asound = os.path.join(s.tmp, "asound.conf")
        with open(asound, "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        env = dict(s.env)
        env["ALSA_CONFIG_PATH"] = asound
        # Wine's PulseAudio driver finds no server (none where it looks, none spawned), so
        # DirectSound plays through ALSA's null device as above.
        pulse_conf = os.path.join(s.tmp, "pulse-client.conf")
        with open(pulse_conf, "w") as f:
            f.write("autospawn = no\n")
        env["PULSE_SERVER"] = "unix:" + os.path.join(s.tmp, "no-pulseaudio-here")
        env["PULSE_CLIENTCONFIG"] = pulse_conf
        env["WINEDEBUG"] = "-all"
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        # Wine's first OpenGL context on a loaded machine now and then fails to realize the
        # view (the program then never maps its window): one more start is allowed.
        for attempt in (1, 2):
            proc = s.start("tindra" if attempt == 1 else "tindra-again", [args.wine, args.exe], env=env)
            try:
                wid = ui.wait_for(lambda: s.find_window(ui.WINDOW_TITLE, proc), 90, "the editor window under Wine")
                break
            except ui.Failure:
                if attempt == 2:
                    raise
                ui.log("no editor window on the first start under Wine; starting once more:\n" + s.log_tail("tindra"))
                proc.kill()
                proc.wait(timeout=30)
                subprocess.call([os.path.join(os.path.dirname(args.wine), "wineserver"), "-w"], env=env, timeout=60)
        editor = ui.Editor(s, wid, proc)
        s.xdotool("windowmove", "--sync", wid, 0, 0)
        ui.wait_for(editor.frame_complete, 60, "the first frame under Wine")
        time.sleep(1.0)  # the first idle calls have filled in the meters and the status line
        windows = editor.shot()
        windows.save(os.path.join(args.out, "editor-wine.png"))
        ui.check(windows.size == linux.size, "editor sizes differ: Linux %s, Wine %s" % (linux.size, windows.size))
        failures = compare(linux, windows, args.out)
        ui.check(not failures, "the Wine editor differs from the Linux one in: " + ", ".join(failures))

        # Its window closed (WM_CLOSE to the program's top-level windows): it ends with 0.
        closed = subprocess.run([args.wine, "taskkill", "/im", os.path.basename(args.exe)], env=env,
                                capture_output=True, text=True, timeout=60)
        ui.check(closed.returncode == 0, "taskkill could not close the window: %s %s" % (closed.stdout, closed.stderr))
        try:
            rc = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise ui.Failure("the program did not end within 30 s of its window being closed")
        ui.check(rc == 0, "exit code %s after the window was closed" % rc)
        ui.log("PASS: the editor under Wine matches the Linux one; closed, the program ended with exit code 0")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ui.Failure as e:
        ui.log("FAIL:", e)
        sys.exit(1)
