#!/usr/bin/python3
"""The Brelwick Tindra MIDI standalone program under a JACK server of its own (dummy
backend, 48 kHz, 256 frames) on a private Xvfb display, with this test as a second JACK
client (python3-jack-client) that sings into the program and listens to its MIDI:

  1. the program registers a MIDI output port "midi-out" beside its two audio inputs;
  2. a sine at G3 (MIDI 55, in the default C minor) played into both audio inputs for a
     second comes back from midi-out as a note-on of 55 on channel 1 (status 0x90) within
     150 ms of the tone's first frame, closed by a note-off of 55 after the tone has ended
     (within 400 ms); nothing else arrives: no other note, no message on another channel,
     no note left on;
  3. a sine at E4 (MIDI 64, between E flat and F of C minor) comes back as note 63 (the
     lower of the two);
  4. asked to end (SIGTERM), the program ends with exit code 0.
Every process this test starts is stopped by its process id.

Usage: test_standalone_midi_jack.py BUILD/bin/BrelwickTindraMIDI
"""

import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
import tindra_ui as ui  # noqa: E402

RATE = 48000
TOOLS = ("Xvfb", "jackd", "jack_wait")


def require_tools():
    missing = [t for t in TOOLS if shutil.which(t) is None]
    try:
        import jack  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as e:
        missing.append("python3 module (%s)" % e)
    if missing:
        if ui.everything_required():
            ui.log("FAIL: missing in CI, where they are required: " + ", ".join(missing))
            sys.exit(1)
        ui.log("SKIP: missing: " + ", ".join(missing) + " (scripts/install-deps.sh test installs them)")
        sys.exit(ui.SKIP)


class Listener:
    """A JACK client: plays a sine (or silence) into its audio output and keeps every MIDI
    message reaching its MIDI input with the frame it arrived at (JACK's frame clock)."""

    def __init__(self, server):
        import jack
        import numpy as np
        self.np = np
        self.client = jack.Client("tindra-midi-listener", servername=server, no_start_server=True)
        self.out = self.client.outports.register("voice")
        self.midi_in = self.client.midi_inports.register("midi")
        self.lock = threading.Lock()
        self.hz = 0.0
        self.phase = 0
        self.tone_from = None  # frame of the first sample of the tone now playing
        self.tone_until = None
        self.pending = None    # (hz) to start at the next cycle
        self.stop_pending = False
        self.received = []     # (frame, bytes)
        self.cycles = 0
        self.client.set_process_callback(self.process)

    def process(self, frames):
        start = self.client.last_frame_time
        for offset, data in self.midi_in.incoming_midi_events():
            self.received.append((start + offset, bytes(data)))
        with self.lock:
            if self.pending is not None:
                self.hz, self.phase, self.tone_from, self.tone_until = self.pending, 0, start, None
                self.pending = None
            if self.stop_pending:
                self.hz, self.tone_until = 0.0, start
                self.stop_pending = False
            hz, phase = self.hz, self.phase
            self.phase += frames
        buf = self.out.get_array()
        if hz > 0.0:
            n = self.np.arange(phase, phase + frames)
            buf[:] = 0.3 * self.np.sin(2.0 * self.np.pi * hz * n / RATE)
        else:
            buf[:] = 0.0
        self.cycles += 1

    def start_tone(self, hz):
        with self.lock:
            self.pending = hz
        ui.wait_for(lambda: self.tone_from is not None and self.pending is None, 10, "the tone to start")

    def stop_tone(self):
        with self.lock:
            self.stop_pending = True
        ui.wait_for(lambda: self.tone_until is not None, 10, "the tone to stop")

    def wait_cycles(self, seconds):
        target = self.cycles + int(seconds * RATE / 256)
        ui.wait_for(lambda: self.cycles >= target, 30 + seconds * 5, "%.1f s of JACK cycles" % seconds)


def sing_and_check(listener, midi_note, expected):
    hz = 440.0 * 2.0 ** ((midi_note - 69) / 12.0)
    listener.received.clear()
    listener.tone_from = listener.tone_until = None
    listener.start_tone(hz)
    listener.wait_cycles(1.0)
    listener.stop_tone()
    listener.wait_cycles(0.8)
    got = list(listener.received)
    t0, t1 = listener.tone_from, listener.tone_until
    ui.log("tone %.2f Hz over frames %d..%d; MIDI: %s" % (hz, t0, t1, ", ".join(
        "%d: %s" % (f - t0, d.hex()) for f, d in got)))
    ui.check(len(got) >= 2, "expected a note-on and a note-off, got %r" % got)
    on = [(f, d) for f, d in got if d[0] == 0x90 and d[2] > 0]
    off = [(f, d) for f, d in got if d[0] == 0x80 or (d[0] == 0x90 and d[2] == 0)]
    ui.check(len(on) + len(off) == len(got), "messages other than notes on channel 1: %r" % got)
    ui.check(all(len(d) == 3 for _, d in got), "messages not of 3 bytes: %r" % got)
    ui.check(all(d[1] == expected for _, d in got), "notes other than %d: %r" % (expected, got))
    # Paired in order: on, off, on, off ...
    for i, (_, d) in enumerate(got):
        ui.check((d[0] == 0x90 and d[2] > 0) == (i % 2 == 0), "note-on and note-off do not alternate: %r" % got)
    ui.check(len(got) % 2 == 0, "a note left on: %r" % got)
    first_on = on[0][0]
    ui.check(t0 <= first_on <= t0 + int(0.15 * RATE),
             "first note-on %d frames after the tone's start (0..%d allowed)" % (first_on - t0, int(0.15 * RATE)))
    last_off = off[-1][0]
    ui.check(t1 <= last_off <= t1 + int(0.4 * RATE),
             "last note-off %d frames after the tone's end (0..%d allowed)" % (last_off - t1, int(0.4 * RATE)))
    ui.check(1 <= on[0][1][2] <= 127, "velocity %d" % on[0][1][2])


def main(argv):
    program = ui.program_path(argv)
    require_tools()
    s = ui.Session(program)
    try:
        s.start_display()
        s.start_jack()
        proc = s.start("tindra", [program], cwd=s.workdir)
        listener = Listener(s.env["JACK_DEFAULT_SERVER"])
        listener.client.activate()
        try:
            def midi_out():
                if proc.poll() is not None:
                    raise ui.Failure("the program exited with code %s:\n%s" % (proc.returncode, s.log_tail("tindra")))
                ports = [p.name for p in listener.client.get_ports(is_midi=True, is_output=True)
                         if p.name.endswith(":midi-out")]
                return ports
            ports = ui.wait_for(midi_out, 60, "the program's midi-out port")
            ui.check(len(ports) == 1, "midi-out ports: %r" % ports)
            client_name = ports[0].rsplit(":", 1)[0]
            inputs = [p.name for p in listener.client.get_ports(client_name + ":", is_audio=True, is_input=True)]
            ui.log("program's client %r: audio inputs %r, MIDI output %r" % (client_name, inputs, ports[0]))
            ui.check(len(inputs) == 2, "expected 2 audio inputs, found %r" % inputs)
            for p in inputs:
                for other in listener.client.get_all_connections(p):
                    listener.client.disconnect(other, p)
                listener.client.connect(listener.out, p)
            listener.client.connect(ports[0], listener.midi_in)
            listener.wait_cycles(0.5)
            ui.check(not listener.received, "MIDI before any tone: %r" % listener.received)

            sing_and_check(listener, 55, 55)
            sing_and_check(listener, 64, 63)
        finally:
            listener.client.deactivate()
            listener.client.close()
        s.stop(proc)
        ui.check(proc.returncode == 0, "asked to end, the program ended with code %s" % proc.returncode)
        ui.log("the program ended with code 0")
    except BaseException:
        s.dump_logs()
        raise
    finally:
        s.close()


if __name__ == "__main__":
    ui.run(main)
