"""A private PulseAudio server for the standalone program's tests, with no sound card
behind it, and what the tests read from it.

  - speakers: a null sink (the default sink), recorded through its monitor;
  - microphone: a mono source fed with a sung-like tone. PulseAudio's null source only
    produces silence, so the tone is played into a second null sink and module-remap-source
    presents that sink's monitor as an ordinary capture device (the default source).
    Both null sinks keep PulseAudio's default description, as two identical devices do.

Run as root, PulseAudio only warns that it is meant for --system: started directly with -n,
a private configuration and socket, and private HOME and XDG_RUNTIME_DIR, it runs as an
ordinary per-user server (--system is not needed, and it would read the machine's
system.pa and want the pulse user). PULSE_SERVER is pinned to it, client autospawn is off,
ALSA_CONFIG_PATH names an empty configuration (ALSA has no device to open) and
JACK_DEFAULT_SERVER names a JACK server that does not run. Every process is started by the
session and stopped by its process id (tindra_ui.Session).
"""

import json
import os
import signal
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
import tindra_ui as ui  # noqa: E402

import numpy as np  # noqa: E402

TOOLS = ("Xvfb", "pulseaudio", "pactl", "pacat", "parecord", "xdotool", ui.DEJAVU_SANS)
RATE = 48000
SUNG_HZ = 220.0                                  # A3
SYNTH_HZ = 440.0 * 2.0 ** ((56 - 69) / 12.0)     # G#3: A3 in C minor, the default key and scale
MAX_LATENCY_USEC = 40000
START_STATUS = "Activa monitorizacion de entrada en la pista del microfono. Volumen de escucha moderado."
NO_INPUT_STATUS = "No se pudo abrir el microfono: conectalo o permite su uso y vuelve a abrir el programa."
LEAD_IN = 0.6  # seconds of silence at the start of the sung phrase


def require_tools(extra=()):
    """Skips the test (CTest's skip code) when a tool is missing; in CI fails it instead."""
    missing = [t for t in TOOLS + tuple(extra) if not os.path.exists(t) and not any(
        os.access(os.path.join(d, t), os.X_OK) for d in os.environ.get("PATH", "").split(os.pathsep))]
    if missing:
        if ui.everything_required():
            ui.log("FAIL: missing in CI, where they are required: " + ", ".join(missing))
            sys.exit(1)
        ui.log("SKIP: missing tools: " + ", ".join(missing) + " (scripts/install-deps.sh test installs them)")
        sys.exit(ui.SKIP)


def sung_phrase():
    """Mono float samples: a lead-in of silence, then four sung notes on A3 (a harmonic
    tone with a gentle 5.5 Hz vibrato and soft edges) with short breaths between them."""
    note, gap = int(0.55 * RATE), int(0.25 * RATE)
    t = np.arange(note) / RATE
    vibrato = 0.003 * np.sin(2 * np.pi * 5.5 * t)
    phase = 2 * np.pi * SUNG_HZ * np.cumsum(1.0 + vibrato) / RATE
    tone = 0.30 * np.sin(phase) + 0.12 * np.sin(2 * phase) + 0.06 * np.sin(3 * phase) + 0.03 * np.sin(4 * phase)
    edge = int(0.02 * RATE)
    ramp = np.linspace(0.0, 1.0, edge)
    tone[:edge] *= ramp
    tone[-edge:] *= ramp[::-1]
    parts = [np.zeros(int(LEAD_IN * RATE))]
    for _ in range(4):
        parts += [tone, np.zeros(gap)]
    return np.concatenate(parts).astype("<f4")


class PulseSession(ui.Session):
    """Xvfb and a private PulseAudio server; no JACK server."""

    def open(self):
        self.start_display()
        self.start_pulseaudio()

    def start_pulseaudio(self):
        pulse_dir = os.path.join(self.tmp, "pulse")
        os.makedirs(pulse_dir, mode=0o700)
        socket = os.path.join(pulse_dir, "native")
        config = os.path.join(self.tmp, "server.pa")
        with open(config, "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % socket)
            f.write("load-module module-null-sink sink_name=tindra_speakers rate=%d channels=2\n" % RATE)
            f.write("load-module module-null-sink sink_name=tindra_voice_feed rate=%d channels=1\n" % RATE)
            f.write("load-module module-remap-source source_name=tindra_microphone "
                    "master=tindra_voice_feed.monitor channels=1\n")
            f.write("set-default-sink tindra_speakers\n")
            f.write("set-default-source tindra_microphone\n")
        client_conf = os.path.join(self.tmp, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        empty_alsa = os.path.join(self.tmp, "asound.conf")
        open(empty_alsa, "w").close()
        self.env["PULSE_SERVER"] = "unix:" + socket
        self.env["PULSE_CLIENTCONFIG"] = client_conf
        self.env["PULSE_RUNTIME_PATH"] = pulse_dir
        self.env["PULSE_STATE_PATH"] = os.path.join(self.tmp, "pulse-state")
        self.env["ALSA_CONFIG_PATH"] = empty_alsa
        self.env["JACK_NO_START_SERVER"] = "1"
        self.env.pop("PULSE_SINK", None)
        self.env.pop("PULSE_SOURCE", None)
        self.start("pulseaudio", ["pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                  "--log-target=stderr", "--log-level=notice"])
        ui.wait_for(lambda: self.pactl("info", check=False) is not None, 30, "the PulseAudio server")
        info = self.pactl("info")
        ui.check(info.get("default_sink_name") == "tindra_speakers" and
                 info.get("default_source_name") == "tindra_microphone",
                 "the server's defaults are not the test's devices: %s" % info)

    def start_recorder(self):
        """Starts recording the speakers (their monitor) into a WAV file; returns the
        process and the file. An idle null sink renders up to two seconds ahead (its
        latency while no stream asks for less) and cannot take that back, so a stream
        joining then would find up to two seconds of "sink latency" that no sound card has.
        The recorder asks for 10 ms, as a desktop's own sound keeps a sink busy, and this
        returns once the sink's latency, as the server reports it, is down to that."""
        path = os.path.join(self.tmp, "speakers.wav")
        recorder = self.start("recorder", ["parecord", "--device=tindra_speakers.monitor", "--latency-msec=10",
                                           "--format=s16le", "--rate=%d" % RATE, "--channels=2",
                                           "--file-format=wav", path])
        ui.wait_for(lambda: streams_of(self, "source-outputs", recorder.pid), 30, "the recorder's stream")
        ui.wait_for(lambda: sink_latency_usec(self, "tindra_speakers") <= 20000, 30,
                    "the speakers' latency to come down to the recorder's", interval=0.1)
        return recorder, path

    def stop_recorder(self, recorder):
        """Ends the recording (parecord completes the WAV file on SIGINT)."""
        recorder.send_signal(signal.SIGINT)
        ui.check(recorder.wait(timeout=30) == 0, "parecord ended with exit code %s" % recorder.returncode)

    def sing(self):
        """Starts playing the sung phrase into the microphone; returns the player process."""
        phrase = os.path.join(self.tmp, "phrase.raw")
        sung_phrase().tofile(phrase)
        return self.start("tone", ["pacat", "--playback", "--device=tindra_voice_feed", "--latency-msec=20",
                                   "--format=float32le", "--rate=%d" % RATE, "--channels=1", phrase])

    def pactl(self, *args, check=True):
        """pactl's answer in JSON, or None (check=False) when the server does not answer."""
        r = subprocess.run(["pactl", "--format=json"] + list(args), env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if r.returncode != 0:
            if check:
                raise ui.Failure("pactl %s failed: %s" % (" ".join(args), r.stderr.decode()))
            return None
        return json.loads(r.stdout.decode() or "null")

    def dump_logs(self):
        super().dump_logs()
        for name in ("pulseaudio", "tone", "recorder"):
            tail = self.log_tail(name)
            if tail:
                ui.log("---- %s log (tail) ----\n%s" % (name, tail))


def streams_of(session, kind, pid):
    """The server's sink inputs or source outputs owned by process `pid`."""
    return [s for s in session.pactl("list", kind)
            if s.get("properties", {}).get("application.process.id") == str(pid)]


def sink_latency_usec(session, name):
    """The latency the server reports for a sink itself (what it has rendered ahead)."""
    for d in session.pactl("list", "sinks"):
        if d.get("name") == name:
            return d["latency"]["actual"]
    raise ui.Failure("no sink named %s" % name)


def device_index(session, kind, name):
    for d in session.pactl("list", kind):
        if d.get("name") == name:
            return d["index"]
    raise ui.Failure("no %s named %s" % (kind[:-1], name))


def spectrum_peak(x, lo, hi):
    """Frequency of the strongest component between lo and hi Hz (Hann window, parabolic
    interpolation between bins)."""
    n = len(x)
    spec = np.abs(np.fft.rfft(x * np.hanning(n)))
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    band = np.where((freqs >= lo) & (freqs <= hi))[0]
    k = band[np.argmax(spec[band])]
    a, b, c = np.log(spec[k - 1:k + 2] + 1e-20)
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    return (k + shift) * RATE / n


def check_program_streams(session, pid, name):
    """The program's one playback stream plays into the speakers and its one capture stream
    records from the microphone, and its clients carry `name`, as the server lists them."""
    speakers = device_index(session, "sinks", "tindra_speakers")
    microphone = device_index(session, "sources", "tindra_microphone")
    playback = ui.wait_for(lambda: streams_of(session, "sink-inputs", pid), 30, "the playback stream")
    capture = ui.wait_for(lambda: streams_of(session, "source-outputs", pid), 30, "the capture stream")
    ui.check(len(playback) == 1 and len(capture) == 1,
             "expected one playback and one capture stream, got %d and %d" % (len(playback), len(capture)))
    ui.check(playback[0]["sink"] == speakers, "the playback stream plays into sink %s, not the speakers (%s)"
             % (playback[0]["sink"], speakers))
    ui.check(capture[0]["source"] == microphone, "the capture stream records source %s, not the microphone (%s)"
             % (capture[0]["source"], microphone))
    clients = [c["properties"].get("application.name") for c in session.pactl("list", "clients")
               if c.get("properties", {}).get("application.process.id") == str(pid)]
    ui.check(clients and all(n == name for n in clients), "the program's clients are named %s" % clients)
    ui.log("streams of process %d: playback %d on the speakers, capture %d from the microphone, clients %s"
           % (pid, playback[0]["index"], capture[0]["index"], clients))


def latency_readings(session, pid, readings, seconds=None, until=None):
    """Appends the output latency the server reports for the program's playback stream
    (buffer plus sink latency, microseconds), every 0.1 s, for `seconds` or until
    `until` (a process) has ended."""
    deadline = time.monotonic() + (seconds if seconds is not None else 60)
    while (until.poll() is None) if until is not None else (time.monotonic() < deadline):
        ui.check(time.monotonic() < deadline + 1, "the sung phrase did not end within 60 s")
        for stream in streams_of(session, "sink-inputs", pid):
            readings.append(stream["buffer_latency_usec"] + stream["sink_latency_usec"])
        time.sleep(0.1)


def check_recording(recording, tolerance_hz=2.0):
    """The speakers: silent until the sung tone arrives, then the synth's G#3 (within
    `tolerance_hz`; the sung A3 lies 12 Hz above it)."""
    with wave.open(recording, "rb") as w:
        ui.check(w.getframerate() == RATE and w.getnchannels() == 2 and w.getsampwidth() == 2,
                 "unexpected recording format")
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2) / 32768.0
    mono = frames.mean(axis=1)
    block = RATE // 20
    levels = np.sqrt((mono[:len(mono) // block * block].reshape(-1, block) ** 2).mean(axis=1))
    ui.log("recording: %.2f s, block levels peak %.4f" % (len(mono) / RATE, levels.max()))
    ui.check(levels.max() > 1e-3, "the speakers stayed silent (peak block level %.2g)" % levels.max())
    loud = np.where(levels > 0.01 * levels.max())[0]
    # The program starts a few seconds into the recording and sounds only once the tone
    # (LEAD_IN s into the sung phrase, which starts later still) reaches it.
    first = loud[0] * block / RATE
    ui.log("sound from %.2f s into the recording" % first)
    ui.check(first >= 1.0 + LEAD_IN, "the speakers sounded %.2f s into the recording, before the voice" % first)
    ui.check(levels[:loud[0]].max() < 1e-4, "no silence before the voice: level %.2g" % levels[:loud[0]].max())
    sounding = mono[loud[0] * block:(loud[-1] + 1) * block]
    # The strongest component between 100 Hz and 1 kHz: the synth's G#3, well apart from
    # the sung A3 (12 Hz higher), which the output does not carry (the monitor is off).
    peak = spectrum_peak(sounding, 100.0, 1000.0)
    ui.log("strongest pitch %.2f Hz (the synth's G#3 is %.2f Hz, the sung A3 %.2f Hz)" % (peak, SYNTH_HZ, SUNG_HZ))
    ui.check(abs(peak - SYNTH_HZ) < tolerance_hz, "the speakers' pitch is %.2f Hz, not the synth's G#3 (%.2f Hz)"
             % (peak, SYNTH_HZ))
