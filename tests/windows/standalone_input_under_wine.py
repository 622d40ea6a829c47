#!/usr/bin/env python3
"""The Windows standalone program under Wine and Xvfb asks for its audio input as it
starts. Wine's DirectSound reaches no sound card here; what it reaches instead:

1. A private PulseAudio server (tests/standalone/pulse_rig.py: null-sink speakers and a
   mono microphone fed with a sung tone), through Wine's winepulse driver. The program's
   DirectSound playback and capture appear on the server as streams of the Wine process
   (so the capture was opened: the input was asked for), the status line reads the
   plug-in's start text, the tone sung on A3 comes out of the speakers as the synth's G#3,
   and Ctrl+C ends the program with exit code 0 and its streams with it. The output
   latency the server reports is printed; it is Wine's own buffering, not the program's.
2. No PulseAudio, and ALSA (Wine's winealsa driver) with an output that plays into
   nothing and a capture device that cannot be opened: the program still runs, RtAudio
   reports that the DirectSound device has no input (it tried), and the status line reads
   the text for a missing microphone. Ctrl+C ends it with exit code 0.

What Wine cannot show: Windows' own microphone permission (Privacy settings) and WASAPI
or a real device's formats; DirectSound behind Wine is mapped onto PulseAudio or ALSA.

Usage: standalone_input_under_wine.py --wine WINE --exe BrelwickTindra.exe
       (WINEPREFIX from the environment; a prefix whose Wine server shows windows, as
       the editor test's). Exit code 77 (skip) when a tool is missing, outside CI.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standalone"))
import pulse_rig as rig  # noqa: E402
from pulse_rig import ui, np  # noqa: E402


def wine_env(env):
    env = dict(env)
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


def start_under_wine(s, wine, exe, env):
    """Starts the program under Wine; returns its editor, moved to the screen's corner and
    sized to the editor's design size (where the status line reads best)."""
    # Wine's first OpenGL context on a loaded machine now and then fails to realize the
    # view (the program then never maps its window): one more start is allowed.
    for attempt in (1, 2):
        proc = s.start("tindra" if attempt == 1 else "tindra-again", [wine, exe], env=env)
        try:
            wid = ui.wait_for(lambda: s.find_window(ui.WINDOW_TITLE, proc), 90, "the editor window under Wine")
            break
        except ui.Failure:
            if attempt == 2:
                raise
            ui.log("no editor window on the first start under Wine; starting once more:\n" + s.log_tail("tindra"))
            s.stop(proc)
            wait_wineserver(wine, env)
    ed = ui.Editor(s, wid, proc)
    s.xdotool("windowmove", "--sync", wid, 0, 0)
    ui.wait_for(ed.frame_complete, 60, "the first frame under Wine")
    ed.resize(int(ui.DESIGN_W), int(ui.DESIGN_H))
    return ed


def end_with_ctrl_c(s, ed, wine, env):
    """Ctrl+C (SIGINT, which Wine hands to the program's console handler): exit code 0."""
    rc = ui.end_with_ctrl_c_under_wine(ed.proc)
    ui.check(rc == 0, "exit code %s after Ctrl+C:\n%s" % (rc, s.log_tail("tindra")))
    wait_wineserver(wine, env)


def wait_wineserver(wine, env):
    """Waits for the prefix's Wine server (which Wine started for the program) to end."""
    subprocess.call([os.path.join(os.path.dirname(wine), "wineserver"), "-w"], env=env, timeout=60)


class DisplayOnly(ui.Session):
    """Xvfb only: no JACK server, no PulseAudio."""

    def open(self):
        self.start_display()


def with_pulseaudio(args):
    with rig.PulseSession(args.exe) as s:
        env = wine_env(s.env)
        recorder, recording = s.start_recorder()
        ed = start_under_wine(s, args.wine, args.exe, env)
        ui.log("under Wine, process id %d" % ed.proc.pid)
        ui.wait_status(ed, rig.START_STATUS, "the status line with a microphone")
        rig.check_program_streams(s, ed.proc.pid, "BrelwickTindra.exe")

        latencies = []
        singer = s.sing()
        rig.latency_readings(s, ed.proc.pid, latencies, until=singer)
        ui.check(singer.returncode == 0, "pacat ended with exit code %s" % singer.returncode)
        rig.latency_readings(s, ed.proc.pid, latencies, seconds=0.5)
        ed.alive()
        ui.log("output latency the server reports under Wine (winepulse): median %.1f ms, max %.1f ms"
               % (np.median(latencies) / 1000.0, max(latencies) / 1000.0))

        end_with_ctrl_c(s, ed, args.wine, env)
        ui.check(not rig.streams_of(s, "sink-inputs", ed.proc.pid) and
                 not rig.streams_of(s, "source-outputs", ed.proc.pid), "the program's streams outlived it")
        s.stop_recorder(recorder)
        # Wine's PulseAudio driver moves the reading of the speakers' pitch by up to 2.3 Hz
        # from run to run (205.2 to 210.0 Hz seen for the synth's 207.65 Hz); 5 Hz still
        # keeps it well apart from the sung A3, 12 Hz above.
        rig.check_recording(recording, tolerance_hz=5.0)
        ui.log("PASS with PulseAudio: capture and playback streams, the synth's pitch, exit code 0")


def without_microphone(args):
    with DisplayOnly(args.exe) as s:
        asound = os.path.join(s.tmp, "asound.conf")
        with open(asound, "w") as f:
            f.write('pcm.!default { type asym playback.pcm "tindra_speakers" capture.pcm "tindra_no_microphone" }\n'
                    "pcm.tindra_speakers { type null }\n"
                    "pcm.tindra_no_microphone { type hw card 99 }\n"
                    "ctl.!default { type hw card 0 }\n")
        client_conf = os.path.join(s.tmp, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        env = wine_env(s.env)
        env["ALSA_CONFIG_PATH"] = asound
        env["PULSE_SERVER"] = "unix:" + os.path.join(s.tmp, "no-pulseaudio-here")
        env["PULSE_CLIENTCONFIG"] = client_conf
        ed = start_under_wine(s, args.wine, args.exe, env)
        ui.wait_status(ed, rig.NO_INPUT_STATUS, "the status line without a microphone")
        log = s.log_tail("tindra", 200)
        ui.check("does not support input" in log, "no sign that the capture device was tried:\n" + log)
        end_with_ctrl_c(s, ed, args.wine, env)
        ui.log("PASS without a microphone: the status line says so, exit code 0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    rig.require_tools()
    t0 = time.monotonic()
    with_pulseaudio(args)
    without_microphone(args)
    ui.log("both cases in %.0f s" % (time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ui.Failure as e:
        ui.log("FAIL:", e)
        sys.exit(1)
