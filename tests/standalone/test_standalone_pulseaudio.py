#!/usr/bin/python3
"""The standalone program as a new user runs it on a desktop with PulseAudio and no JACK
server: a private PulseAudio server started by this test, with no sound card behind it
(pulse_rig.py: null-sink speakers, a mono microphone fed with a sung tone).

Checks, each read from PulseAudio itself or from a recording, not from the program:
  1. the program opens its window and its status line reads the plug-in's start text, not
     the one for a missing input;
  2. its playback stream plays into the speakers and its capture stream records from the
     microphone (the server's list of streams, by the program's process id);
  3. the tone sung on A3 (220 Hz) comes out of the speakers as the synth's G#3 (207.65 Hz:
     the plug-in's default key and scale, C minor), found in a recording of the speakers'
     monitor, silent before the tone arrives;
  4. the output latency the server reports for the stream (buffer plus sink latency) is at
     most 40 ms in every reading, before and while the tone is sung;
  5. asked to end (SIGTERM), the program ends with exit code 0 and its streams are gone.
Every process this test starts is stopped by its process id.

Usage: test_standalone_pulseaudio.py BUILD/bin/BrelwickTindra
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_rig as rig  # noqa: E402
from pulse_rig import ui, np  # noqa: E402


def main(argv):
    program = ui.program_path(argv)
    rig.require_tools()
    with rig.PulseSession(program) as s:
        # The speakers are recorded from before the program starts to after it ends.
        recorder, recording = s.start_recorder()
        ed = s.start_editor()
        proc = ed.proc
        ui.log("standalone running, process id %d" % proc.pid)

        # 1. The input opened: the status line is the plug-in's start text.
        ui.wait_status(ed, rig.START_STATUS, "the status line at start")

        # 2. Its streams, as the server lists them.
        rig.check_program_streams(s, proc.pid, "Brelwick Tindra")

        # 3 and 4. The tone sung into the microphone; the latency read meanwhile and before.
        latencies = []
        rig.latency_readings(s, proc.pid, latencies, seconds=1.0)
        singer = s.sing()
        rig.latency_readings(s, proc.pid, latencies, until=singer)
        ui.check(singer.returncode == 0, "pacat ended with exit code %s" % singer.returncode)
        rig.latency_readings(s, proc.pid, latencies, seconds=0.5)  # the last note's tail
        ed.alive()
        ui.check(len(latencies) >= 20, "only %d latency readings" % len(latencies))
        ui.log("reported output latency (buffer + sink): median %.1f ms, max %.1f ms over %d readings"
               % (np.median(latencies) / 1000.0, max(latencies) / 1000.0, len(latencies)))
        ui.check(max(latencies) <= rig.MAX_LATENCY_USEC, "the reported output latency reached %.1f ms (limit %.0f ms)"
                 % (max(latencies) / 1000.0, rig.MAX_LATENCY_USEC / 1000.0))

        # 5. Asked to end: exit code 0, and the server has no stream of it any more.
        t0 = time.monotonic()
        os.kill(proc.pid, signal.SIGTERM)
        try:
            rc = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise ui.Failure("the program did not end within 30 s of SIGTERM")
        ui.log("ended %.2f s after SIGTERM with exit code %d" % (time.monotonic() - t0, rc))
        ui.check(rc == 0, "exit code %d after SIGTERM:\n%s" % (rc, s.log_tail("tindra")))
        ui.check(not rig.streams_of(s, "sink-inputs", proc.pid) and not rig.streams_of(s, "source-outputs", proc.pid),
                 "the program's streams outlived it")
        log = s.log_tail("tindra", 200)
        ui.check("no pudo abrir el audio" not in log and "exception caught" not in log,
                 "the program reported an audio error:\n" + log)

        s.stop_recorder(recorder)
        rig.check_recording(recording)
        ui.log("backend: PulseAudio through DPF's RtAudio bridge (no JACK server)")


if __name__ == "__main__":
    ui.run(main)
