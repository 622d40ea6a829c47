#!/usr/bin/env python3
"""Checks tindra-render from the outside: its command line, the bundled demo run through
demo/run-demo.sh, other audio formats and rates, the pattern round trip, and the error
cases with their messages and exit codes. Files are read back with independent readers
(mido for MIDI, sox/soxi for WAV).

Usage: check_render.py --tool BIN --source REPO --scratch DIR CASE
CASE: help | demo | formats | pattern | errors
"""
import argparse
import os
import pty
import shutil
import subprocess
import sys
import wave

import mido

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL:", message)


def run(tool, args, cwd=None, timeout=600):
    return subprocess.run([tool] + args, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def describe(result):
    return "rc=%d\n--- stdout\n%s--- stderr\n%s" % (result.returncode, result.stdout, result.stderr)


def fresh(scratch, name):
    path = os.path.join(scratch, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def load_demo_tables(source):
    """The melody and beat that tools/make_demo.py wrote into the bundled files."""
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, os.path.join(source, "tools"))
    import make_demo  # noqa: E402  (path set just above)
    return make_demo


def midi_notes(path):
    """(channel, note, start in beats) of every note-on with velocity, in file order."""
    midi = mido.MidiFile(path)
    notes = []
    for track in midi.tracks:
        tick = 0
        for message in track:
            tick += message.time
            if message.type == "note_on" and message.velocity > 0:
                notes.append((message.channel, message.note, tick / midi.ticks_per_beat))
    return midi, notes


def pattern_notes(path):
    """(channel, pitch, start) of every note of a "pattern" text, in text order."""
    with open(path) as f:
        lines = f.read().splitlines()
    count = int(lines[1].split()[3])
    notes = []
    for line in lines[2:2 + count]:
        start, _length, pitch, _velocity, channel = line.split()[:5]
        notes.append((int(channel), int(pitch), float(start)))
    return notes


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], capture_output=True, text=True, check=True).stdout.strip()


def bass_of(note):
    return 24 + note % 12


def check_takes(notes, demo, label):
    """The sung melody, the beat and (when present) the bass as the plug-in must hear them."""
    melody = [(n, s) for c, n, s in notes if c == 0]
    drums = [(n, s) for c, n, s in notes if c == 9]
    bass = [(n, s) for c, n, s in notes if c == 2]
    check([n for n, _ in melody] == [m[0] for m in demo.MELODY],
          "%s: melody pitches %s, sung %s" % (label, [n for n, _ in melody], [m[0] for m in demo.MELODY]))
    for (n, start), sung in zip(melody, demo.MELODY):
        check(abs(start - sung[1]) < 0.125, "%s: melody note %d starts at beat %.3f, sung at %.3f"
              % (label, n, start, sung[1]))
    expected_drums = [demo.DRUM_NOTES[kind] for kind, _ in demo.BEAT]
    check([n for n, _ in drums] == expected_drums,
          "%s: drum notes %s, beat-boxed %s" % (label, [n for n, _ in drums], expected_drums))
    for (n, start), (kind, beat) in zip(drums, demo.BEAT):
        check(abs(start - beat) < 0.0625, "%s: drum %d at beat %.3f, beat-boxed at %.3f" % (label, n, start, beat))
    if bass:
        check([n for n, _ in bass] == [bass_of(m[0]) for m in demo.MELODY],
              "%s: bass pitches %s" % (label, [n for n, _ in bass]))


# ---------------------------------------------------------------------------

def case_help(tool, source, scratch):
    for flag in ("--help", "-h"):
        result = run(tool, [flag])
        check(result.returncode == 0, "%s exits 0\n%s" % (flag, describe(result)))
        check(result.stderr == "", "%s writes nothing to stderr" % flag)
        for option in ("--take", "--pattern-in", "--tempo", "--bars", "--key", "--scale", "--set", "--midi",
                       "--wav", "--pattern", "--quiet", "--help", "--host-tempo", "host_sync"):
            check(option in result.stdout, "%s mentions %s" % (flag, option))
        for words in ("melodia", "acordes", "bajo", "bateria", "La#", "cromatica", "mayor", "menor",
                      "gate", "quantize", "Codigos de salida"):
            check(words in result.stdout, "%s mentions %s" % (flag, words))
        # The exit codes are documented one per line.
        for code in ("0", "1", "2"):
            check(any(line.strip().startswith(code + " ") for line in result.stdout.splitlines()),
                  "%s documents exit code %s" % (flag, code))
    # --help wins over everything else on the line, even a bad option value.
    result = run(tool, ["--tempo", "999", "--help"])
    check(result.returncode == 0 and "--take" in result.stdout, "--help after a bad value\n" + describe(result))


def case_demo(tool, source, scratch):
    out = fresh(scratch, "demo")
    env = dict(os.environ, TINDRA_RENDER=tool)
    result = subprocess.run([os.path.join(source, "demo", "run-demo.sh"), out], capture_output=True, text=True,
                            env=env, timeout=900)
    check(result.returncode == 0, "run-demo.sh succeeds\n" + describe(result))
    mid, wav, txt = (os.path.join(out, "tindra-demo" + ext) for ext in (".mid", ".wav", ".txt"))
    for path in (mid, wav, txt):
        check(path in result.stdout, "run-demo.sh prints where %s is" % path)
    check(result.stdout.count("Capa guardada. Elige otra parte para continuar.") == 3,
          "three takes committed, status shown as the plug-in shows it\n" + result.stdout)
    check(result.stdout.count("Exportacion completada. Importa el archivo en el DAW.") == 2,
          "both exports reported complete")
    check("\r" not in result.stderr, "no progress bar when stderr is not a terminal")

    demo = load_demo_tables(source)
    midi, notes = midi_notes(mid)
    channels = {c for c, _, _ in notes}
    check(0 in channels and 9 in channels, "MIDI has notes on channels 0 and 9: %s" % sorted(channels))
    check(channels == {0, 2, 9}, "only melody, bass and drum channels: %s" % sorted(channels))
    tempos = [m.tempo for t in midi.tracks for m in t if m.type == "set_tempo"]
    check(tempos == [625000], "MIDI tempo is 96 BPM: %s" % tempos)
    check_takes(notes, demo, "demo MIDI")
    check_takes(pattern_notes(txt), demo, "demo pattern")

    check(soxi(wav, "-r") == "48000", "WAV at 48 kHz")
    check(soxi(wav, "-c") == "2", "WAV is stereo")
    check(soxi(wav, "-b") == "24", "WAV has 24-bit samples")
    check(abs(float(soxi(wav, "-D")) - 10.0) < 0.001, "WAV lasts one loop, 4 bars at 96 BPM = 10 s")
    stat = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True).stderr
    peak = max(abs(float(line.split(":")[1])) for line in stat.splitlines()
               if line.startswith(("Maximum amplitude", "Minimum amplitude")))
    check(0.05 < peak < 1.0, "WAV holds the rendered beat (peak %.3f)" % peak)


def case_formats(tool, source, scratch):
    """Other containers, rates and channel counts, and a rate change between takes."""
    out = fresh(scratch, "formats")
    voz = os.path.join(source, "demo", "voz.wav")
    beat = os.path.join(source, "demo", "beatbox.wav")
    flac = os.path.join(out, "voz48.flac")
    ogg = os.path.join(out, "voz22.ogg")
    wide = os.path.join(out, "beat96.wav")
    subprocess.run(["sox", voz, "-r", "48000", "-c", "2", flac], check=True)
    subprocess.run(["sox", voz, "-r", "22050", ogg], check=True)
    subprocess.run(["sox", beat, "-r", "96000", "-c", "3", "-b", "24", wide], check=True)
    txt = os.path.join(out, "p.txt")
    result = run(tool, ["--key", "la", "--scale", "2", "--take", "0:" + flac, "--take", "bateria:" + wide,
                        "--take", "bajo:" + ogg, "--pattern", txt])
    check(result.returncode == 0, "FLAC, 24-bit WAV and OGG at 48, 96 and 22.05 kHz\n" + describe(result))
    for rate, channels in (("48000 Hz", "2 canales"), ("96000 Hz", "3 canales"), ("22050 Hz", "1 canal,")):
        check(rate in result.stdout and channels in result.stdout, "take line shows %s, %s" % (rate, channels))
    check_takes(pattern_notes(txt), load_demo_tables(source), "converted files")


def case_pattern(tool, source, scratch):
    out = fresh(scratch, "pattern")
    voz = os.path.join(source, "demo", "voz.wav")
    beat = os.path.join(source, "demo", "beatbox.wav")
    a_mid, a_txt = os.path.join(out, "a.mid"), os.path.join(out, "a.txt")
    first = run(tool, ["--quiet", "--key", "La", "--take", "melodia:" + voz, "--take", "bateria:" + beat,
                       "--midi", a_mid, "--pattern", a_txt])
    check(first.returncode == 0 and first.stdout == "" and first.stderr == "",
          "--quiet prints nothing on success\n" + describe(first))

    # A stored pattern comes back unchanged and exports the same MIDI file.
    b_mid, b_txt = os.path.join(out, "b.mid"), os.path.join(out, "b.txt")
    second = run(tool, ["--pattern-in", a_txt, "--midi", b_mid, "--pattern", b_txt])
    check(second.returncode == 0, "--pattern-in alone\n" + describe(second))
    with open(a_txt) as a, open(b_txt) as b:
        check(a.read() == b.read(), "pattern text survives the round trip")
    with open(a_mid, "rb") as a, open(b_mid, "rb") as b:
        check(a.read() == b.read(), "MIDI from the stored pattern equals the original export")

    # A drum take on top of a stored pattern adds its hits and keeps the other parts.
    c_txt = os.path.join(out, "c.txt")
    third = run(tool, ["--pattern-in", a_txt, "--take", "bateria:" + beat, "--pattern", c_txt])
    check(third.returncode == 0, "take over a stored pattern\n" + describe(third))
    before, after = pattern_notes(a_txt), pattern_notes(c_txt)
    check(sum(1 for n in after if n[0] == 9) == 2 * sum(1 for n in before if n[0] == 9),
          "a drum take adds its hits to the stored ones")
    check([n for n in after if n[0] == 0] == [n for n in before if n[0] == 0], "the stored melody is kept")

    # --tempo wins over the tempo stored in the pattern.
    d_mid = os.path.join(out, "d.mid")
    fourth = run(tool, ["--pattern-in", a_txt, "--tempo", "120", "--midi", d_mid])
    check(fourth.returncode == 0, "--pattern-in with --tempo\n" + describe(fourth))
    tempos = [m.tempo for t in mido.MidiFile(d_mid).tracks for m in t if m.type == "set_tempo"]
    check(tempos == [500000], "--tempo 120 wins over the stored tempo: %s" % tempos)

    # A pattern text the plug-in refuses: its own message, exit 1.
    bad = os.path.join(out, "bad.txt")
    with open(bad, "w") as f:
        f.write("no es un patron")
    result = run(tool, ["--pattern-in", bad, "--midi", os.path.join(out, "bad.mid")])
    check(result.returncode == 1 and "Estado incompleto." in result.stderr,
          "refused pattern shows the plug-in's message\n" + describe(result))
    check(not os.path.exists(os.path.join(out, "bad.mid")), "nothing exported after a refused pattern")

    # The progress bar appears on a terminal (and only there).
    master, slave = pty.openpty()
    proc = subprocess.Popen([tool, "--bars", "1", "--take", "bateria:" + beat], stdout=subprocess.DEVNULL,
                            stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    proc.wait(timeout=300)
    os.close(master)
    check(proc.returncode == 0, "run with a terminal on stderr")
    check(b"\r" in seen and b"100%" in seen and b"bateria" in seen, "progress bar on a terminal: %r" % seen[-200:])


def write_wav(path, seconds, rate=48000, tone=False):
    import math
    frames = bytearray()
    for i in range(int(seconds * rate)):
        v = int(12000 * math.sin(2 * math.pi * 220 * i / rate)) if tone else 0
        frames += v.to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def case_errors(tool, source, scratch):
    out = fresh(scratch, "errors")
    tone = os.path.join(out, "tone.wav")
    silence = os.path.join(out, "silence.wav")
    text = os.path.join(out, "notes.txt")
    write_wav(tone, 1.5, tone=True)
    write_wav(silence, 0.5)
    with open(text, "w") as f:
        f.write("not audio\n")
    short = ["--bars", "1", "--tempo", "220"]  # one bar: about 1.1 s of audio per take
    missing = os.path.join(out, "no-such-dir")

    # (arguments, exit code, text expected on stderr, text expected on stdout)
    cases = [
        (["--take", "melodia:" + os.path.join(out, "nope.wav")], 1, "no existe el archivo de audio", ""),
        (["--take", "melodia:" + text], 1, "no se pudo leer el audio", ""),
        (["--take", "guitarra:" + tone], 2, "parte desconocida 'guitarra'", ""),
        (["--take", tone], 2, "--take espera PARTE:ARCHIVO", ""),
        (["--set", "volumen=3", "--take", "0:" + tone], 2, "parametro desconocido 'volumen'", ""),
        (["--set", "gate=-80", "--take", "0:" + tone], 2, "valor fuera de rango para gate: -80 (de -65 a -12)", ""),
        (["--set", "quantize=100.5", "--take", "0:" + tone], 2, "valor fuera de rango para quantize", ""),
        (["--tempo", "300", "--take", "0:" + tone], 2, "valor fuera de rango para tempo: 300 (de 50 a 220)", ""),
        (["--bars", "0", "--take", "0:" + tone], 2, "valor fuera de rango para bars", ""),
        (["--bars", "2.5", "--take", "0:" + tone], 2, "solo admite enteros", ""),
        (["--set", "gate=alto", "--take", "0:" + tone], 2, "valor no numerico para gate", ""),
        (["--key", "H", "--take", "0:" + tone], 2, "tonica desconocida 'H'", ""),
        (["--scale", "dorica", "--take", "0:" + tone], 2, "escala desconocida 'dorica'", ""),
        (["--set", "position=5", "--take", "0:" + tone], 2, "parametro de salida", ""),
        (["--set", "record=1", "--take", "0:" + tone], 2, "lo maneja tindra-render", ""),
        (["--host-tempo", "0", "--take", "0:" + tone], 2, "valor fuera de rango para --host-tempo: 0 (de 1 a 999)", ""),
        (["--host-tempo", "rapido", "--take", "0:" + tone], 2, "valor no numerico para --host-tempo", ""),
        (["--set", "host_sync=2", "--take", "0:" + tone], 2, "valor fuera de rango para host_sync", ""),
        (["--volume", "3"], 2, "opcion desconocida '--volume'", ""),
        (["--take"], 2, "falta el valor de --take", ""),
        ([], 2, "no hay nada que grabar", ""),
        # Exports the plug-in refuses: its own status message, exit 1.
        (short + ["--take", "melodia:" + tone, "--midi", os.path.join(missing, "a.mid")], 1,
         "No se pudo guardar el MIDI.", "No se pudo guardar el MIDI."),
        (short + ["--take", "melodia:" + tone, "--wav", os.path.join(missing, "a.wav")], 1,
         "No se pudo escribir el WAV en esa carpeta.", "No se pudo escribir el WAV en esa carpeta."),
        (short + ["--take", "melodia:" + silence, "--midi", os.path.join(out, "empty.mid")], 1,
         "Graba al menos una capa antes de exportar.", "Graba al menos una capa antes de exportar."),
    ]
    for args, code, err, std in cases:
        result = run(tool, args, cwd=out)
        label = " ".join(a.replace(out + "/", "") for a in args) or "(no arguments)"
        check(result.returncode == code, "%s: exit %d expected\n%s" % (label, code, describe(result)))
        check(err in result.stderr, "%s: stderr mentions %r\n%s" % (label, err, describe(result)))
        check(std in result.stdout, "%s: status line %r on stdout\n%s" % (label, std, describe(result)))
        check(result.stderr.startswith("Error: "), "%s: error line starts with 'Error: '" % label)
        if code == 2:
            check(result.stdout == "", "%s: a usage error runs nothing" % label)
    check(not os.path.exists(missing), "no folder created for a failed export")
    check(not os.path.exists(os.path.join(out, "empty.mid")), "nothing written when there is nothing to export")

    # A failed export does not stop the other outputs, but the run still fails.
    txt = os.path.join(out, "kept.txt")
    result = run(tool, short + ["--take", "melodia:" + tone, "--midi", os.path.join(missing, "a.mid"),
                                "--wav", os.path.join(out, "kept.wav"), "--pattern", txt])
    check(result.returncode == 1, "one failed export fails the run\n" + describe(result))
    check(os.path.exists(os.path.join(out, "kept.wav")) and os.path.exists(txt), "the other outputs are written")


CASES = {"help": case_help, "demo": case_demo, "formats": case_formats, "pattern": case_pattern,
         "errors": case_errors}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    CASES[args.case](os.path.abspath(args.tool), os.path.abspath(args.source), os.path.abspath(args.scratch))
    if FAILURES:
        print("%d check(s) failed in case %s" % (len(FAILURES), args.case))
        sys.exit(1)
    print("case %s: all checks passed" % args.case)


if __name__ == "__main__":
    main()
