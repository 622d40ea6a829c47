#!/usr/bin/env python3
"""Pattern texts, MIDI files and WAV renders of fixed takes, compared with the committed
files beside this script: what a take records and exports must not change unless a change
means it to.

Each case runs tindra-render (the real plug-in class) over the bundled demo recordings or
over synthetic ones written here (sung-like harmonic tones with rests between them, no
slides), and compares the saved "pattern" text with tests/golden/<case>.txt byte for byte,
the exported MIDI file with tests/golden/<case>.mid byte for byte, and the exported WAV
file with the description in tests/golden/<case>.wav.txt: format, frame count and the
SHA-256 digest of its samples (the renders themselves are megabytes).

The committed files were written by the build at commit caa5d9c, before "Seguir host"
(host_sync) existed. Further cases must give exactly the files of one of those cases:
the same takes with a host transport the plug-in does not follow (host sync off), and
the same takes at the host's tempo with host sync on, the plug-in's own tempo set to
something else (the loop, the stored tempo, the MIDI file and the WAV all follow the host).

Usage: check_golden.py --tool BIN --source REPO --scratch DIR [--write]
--write replaces the committed files of the first cases with what the tool gives now.
"""
import argparse
import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

RATE = 48000


def harmonic_tone(hz, seconds, amplitude=0.35):
    """A voice-like tone: five harmonics with falling levels, 10 ms fades at both ends."""
    n = int(seconds * RATE)
    fade = int(0.01 * RATE)
    out = []
    for i in range(n):
        t = i / RATE
        v = sum(math.sin(2 * math.pi * hz * k * t) / (k * k) for k in range(1, 6))
        g = min(1.0, i / fade, (n - 1 - i) / fade)
        out.append(amplitude * 0.7 * g * v)
    return out


def rest(seconds):
    return [0.0] * int(seconds * RATE)


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, int(round(s * 32767))))) for s in samples))


def midi_hz(note):
    return 440.0 * 2 ** ((note - 69) / 12)


def synthetic_fixtures(folder):
    """Stepped notes with rests between them (a singer taking a breath before each)."""
    steps = []
    for note, seconds in [(57, 0.45), (60, 0.3), (62, 0.6), (64, 0.25), (67, 0.5), (65, 0.35), (64, 0.7), (60, 0.4)]:
        steps += harmonic_tone(midi_hz(note), seconds) + rest(0.12)
    bass = []
    for note, seconds in [(45, 0.9), (48, 0.6), (43, 0.8), (41, 1.0)]:
        bass += harmonic_tone(midi_hz(note), seconds, 0.45) + rest(0.15)
    paths = {"steps": os.path.join(folder, "steps.wav"), "bass": os.path.join(folder, "bass.wav")}
    write_wav(paths["steps"], steps)
    write_wav(paths["bass"], bass)
    return paths


def cases(source, synth):
    voz = os.path.join(source, "demo", "voz.wav")
    beatbox = os.path.join(source, "demo", "beatbox.wav")
    return {
        "demo_layers": ["--tempo", "96", "--bars", "4", "--key", "La", "--scale", "menor",
                        "--take", "melodia:" + voz, "--take", "bateria:" + beatbox, "--take", "bajo:" + voz],
        "demo_chords_q0": ["--tempo", "96", "--bars", "4", "--key", "La", "--scale", "menor",
                           "--set", "quantize=0", "--take", "acordes:" + voz],
        "beatbox_2bars_q100": ["--tempo", "120", "--bars", "2", "--set", "quantize=100",
                               "--take", "bateria:" + beatbox, "--take", "bateria:" + beatbox],
        "steps_chromatic_q0": ["--tempo", "90", "--bars", "2", "--scale", "cromatica", "--set", "quantize=0",
                               "--take", "melodia:" + synth["steps"]],
        "steps_layers_re_mayor": ["--tempo", "110", "--bars", "2", "--key", "Re", "--scale", "mayor",
                                  "--take", "melodia:" + synth["steps"], "--take", "acordes:" + synth["steps"],
                                  "--take", "bajo:" + synth["bass"], "--take", "bateria:" + beatbox,
                                  "--take", "melodia:" + synth["bass"]],
    }


def wav_description(path):
    """Format, frame count and SHA-256 of the samples of a WAV file, read by Python's wave module."""
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
        return "%d channels, %d bytes per sample, %d Hz, %d frames, sha256 %s\n" % (
            w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), hashlib.sha256(frames).hexdigest())


def outputs_of(scratch, name):
    """The files one case writes, keyed by the golden file's extension."""
    return {".txt": os.path.join(scratch, name + ".txt"), ".mid": os.path.join(scratch, name + ".mid"),
            ".wav": os.path.join(scratch, name + ".wav")}


def same_as(source, synth):
    """Cases that must give the committed files of another case: name -> (that case, options)."""
    base = cases(source, synth)
    voz = os.path.join(source, "demo", "voz.wav")
    return {
        # Host sync off: a rolling host transport at another tempo changes nothing.
        "demo_layers_host_ignored": ("demo_layers", base["demo_layers"] + ["--host-tempo", "133"]),
        "steps_layers_host_ignored": ("steps_layers_re_mayor",
                                      base["steps_layers_re_mayor"] + ["--host-tempo", "96", "--set", "host_sync=0"]),
        # Host sync on: the host's tempo replaces the plug-in's own, whatever that is.
        "beatbox_at_host_tempo": ("beatbox_2bars_q100",
                                  base["beatbox_2bars_q100"] + ["--tempo", "70", "--host-tempo", "120",
                                                                "--set", "host_sync=1"]),
        "steps_layers_at_host_tempo": ("steps_layers_re_mayor",
                                       base["steps_layers_re_mayor"] + ["--tempo", "200", "--host-tempo", "110",
                                                                        "--set", "host_sync=1"]),
        "demo_chords_at_host_tempo": ("demo_chords_q0",
                                      ["--tempo", "150", "--bars", "4", "--key", "La", "--scale", "menor",
                                       "--set", "quantize=0", "--host-tempo", "96", "--set", "host_sync=1",
                                       "--take", "acordes:" + voz]),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--write", action="store_true")
    args = parser.parse_args()

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    synth = synthetic_fixtures(args.scratch)
    golden_dir = os.path.join(args.source, "tests", "golden")
    failures = []
    runs = [(name, name, options) for name, options in cases(args.source, synth).items()]
    if not args.write:
        runs += [(name, golden, options) for name, (golden, options) in same_as(args.source, synth).items()]
    for name, golden_name, options in runs:
        out = outputs_of(args.scratch, name)
        result = subprocess.run([args.tool, "--quiet"] + options
                                + ["--pattern", out[".txt"], "--midi", out[".mid"], "--wav", out[".wav"]],
                                capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            failures.append("%s: tindra-render exited %d: %s" % (name, result.returncode, result.stderr.strip()))
            continue
        produced = {}
        for ext in (".txt", ".mid"):
            with open(out[ext], "rb") as f:
                produced[ext] = f.read()
        produced[".wav.txt"] = wav_description(out[".wav"]).encode()
        notes = produced[".txt"].count(b"\n") - 2
        if args.write:
            for ext, data in produced.items():
                golden = os.path.join(golden_dir, name + ext)
                with open(golden, "wb") as f:
                    f.write(data)
            print("wrote", name, "(%d notes)" % notes)
            continue
        differing = []
        for ext, data in produced.items():
            golden = os.path.join(golden_dir, golden_name + ext)
            with open(golden, "rb") as f:
                if f.read() != data:
                    differing.append(golden)
        if differing:
            failures.append("%s: differs from %s (now in %s)" % (name, ", ".join(differing), args.scratch))
        else:
            print("same:", name, "(%d notes; pattern, MIDI and WAV%s)"
                  % (notes, "" if name == golden_name else " of " + golden_name))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
