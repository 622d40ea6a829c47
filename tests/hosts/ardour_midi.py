#!/usr/bin/python3
"""Brelwick Tindra MIDI's VST3 bundle in Ardour 7, headless, its notes recorded by Ardour.

1. Ardour's VST3 scanner describes the bundle: "Brelwick Tindra MIDI", its own class id
   (not Brelwick Tindra's), 2 audio inputs and outputs and one MIDI output.
2. A session (ardour/midi_session.lua) on the dummy backend's fixed-pitch device: the
   plug-in on the audio track "Voice" with Flexible I/O (strict I/O off), which gives the
   track a MIDI output; that output feeds the MIDI track "Notes". Both record while
   Voice's inputs get system:capture_1 (396.9 Hz, MIDI 67.2) for 1.5 s, with software
   monitoring.
3. The .mid file Ardour wrote for Notes (interchange/*/midifiles), read with mido:
   only notes of channel 1, all G4 (67: the sung pitch rounded, already in the default
   C minor), each note-on closed by a note-off; the first note starts within 250 ms of
   where the input was connected and the notes end within 300 ms of where it was
   disconnected, on the transport's clock.

Usage: ardour_midi.py --bundle PATH/BrelwickTindraMIDI.vst3 --scratch DIR
"""
import argparse
import glob
import math
import os
import sys

import hostlib as h

MIDI_SESSION_LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ardour", "midi_session.lua")
INPUT_HZ = 396.9  # system:capture_1 of "Sine Wave 1K, 1/3 Oct"
RATE = 48000
C_MINOR = (0, 2, 3, 5, 7, 8, 10)


def snapped_note(hz, key=0, steps=C_MINOR):
    """The nearest MIDI note of hz moved to the nearest note of the scale (the lower of two
    equally near)."""
    note = int(math.floor(69 + 12 * math.log2(hz / 440.0) + 0.5))
    for d in range(7):
        for candidate in (note - d, note + d):
            if (candidate - key) % 12 in steps:
                return candidate
    return note


def check_scanner(bundle, env):
    code, out, secs = h.run(["env", "LD_LIBRARY_PATH=" + h.ARDOUR_LIB, h.VST3_SCANNER, "-q", "-f", bundle], 60, env=env)
    h.log("ardour-vst3-scanner: exit %s in %.1f s" % (code, secs))
    h.check(code == 0, "the VST3 scanner failed on the bundle:\n" + out[-2000:])
    cache_dir = os.path.join(env["HOME"], ".cache", "ardour7", "vst")
    caches = [f for f in os.listdir(cache_dir) if f.endswith(".v3i")] if os.path.isdir(cache_dir) else []
    h.check(len(caches) == 1, "expected one scanner cache file, found %s" % caches)
    info = h.ET.parse(os.path.join(cache_dir, caches[0])).getroot().find("VST3Info")
    h.check(info is not None, "scanner cache without VST3Info")
    expected = {"uid": h.dpf_class_id_hex("BwTm"), "name": "Brelwick Tindra MIDI", "vendor": "Brelwick",
                "n_inputs": "2", "n_outputs": "2", "n_midi_inputs": "0", "n_midi_outputs": "1"}
    for key, value in expected.items():
        h.check(info.get(key) == value, "scanner reports %s=%r, expected %r" % (key, info.get(key), value))
    h.check(info.get("uid") != h.dpf_class_id_hex(), "the class id is Brelwick Tindra's")


def read_notes(path, bpm):
    """(seconds, kind, channel, note, velocity) of every channel message in the file, kind
    "on" or "off"; fails on any other channel message."""
    import mido
    mid = mido.MidiFile(path)
    h.check(len(mid.tracks) >= 1, "%s has no track" % path)
    tempos = [m.tempo for t in mid.tracks for m in t if m.type == "set_tempo"]
    tempo = tempos[0] if tempos else mido.bpm2tempo(bpm)
    h.check(len(set(tempos)) <= 1, "tempo changes in %s: %r" % (path, tempos))
    h.log("%s: type %d, %d ticks per beat, tempo %.1f BPM%s" % (
        os.path.basename(path), mid.type, mid.ticks_per_beat, mido.tempo2bpm(tempo), "" if tempos else " (the session's)"))
    events = []
    for track in mid.tracks:
        ticks = 0
        for msg in track:
            ticks += msg.time
            if msg.is_meta or msg.type == "sysex":
                continue
            seconds = mido.tick2second(ticks, mid.ticks_per_beat, tempo)
            if msg.type == "note_on" and msg.velocity > 0:
                events.append((seconds, "on", msg.channel, msg.note, msg.velocity))
            elif msg.type == "note_off" or msg.type == "note_on":
                events.append((seconds, "off", msg.channel, msg.note, msg.velocity))
            else:
                raise h.Failure("unexpected message in %s: %s" % (path, msg))
    events.sort(key=lambda e: e[0])
    return events


def check_recorded_notes(session_dir, r):
    # Ardour names the interchange folder after the session's folder.
    folder = os.path.join(session_dir, "interchange")
    files = sorted(glob.glob(os.path.join(folder, "*", "midifiles", "*.mid")))
    h.check(len(files) == 1, "expected one recorded .mid in %s/*/midifiles, found %r" % (folder, files))
    events = read_notes(files[0], float(r["session_bpm"]))
    h.log("recorded: " + ", ".join("%.3f s %s ch%d %d v%d" % (t, k, c + 1, n, v) for t, k, c, n, v in events))
    expected = snapped_note(INPUT_HZ)
    h.check(events, "the MIDI track recorded no note")
    for t, kind, channel, note, velocity in events:
        h.check(channel == 0, "a message on channel %d" % (channel + 1))
        h.check(note == expected, "note %d recorded, expected %d" % (note, expected))
    for i, (t, kind, _, _, velocity) in enumerate(events):
        h.check(kind == ("on" if i % 2 == 0 else "off"), "note-on and note-off do not alternate: %r" % events)
        if kind == "on":
            h.check(1 <= velocity <= 127, "velocity %d" % velocity)
    h.check(len(events) % 2 == 0, "a note left on: %r" % events)

    start = int(r["recording_from_sample"])
    sung_from = (int(r["sung_from_sample"]) - start) / RATE
    sung_until = (int(r["sung_until_sample"]) - start) / RATE
    first_on, last_off = events[0][0], events[-1][0]
    h.log("input connected from %.3f s to %.3f s of the recording; notes from %.3f s to %.3f s"
          % (sung_from, sung_until, first_on, last_off))
    h.check(abs(first_on - sung_from) <= 0.25, "the first note-on at %.3f s, the input came at %.3f s" % (first_on, sung_from))
    h.check(abs(last_off - sung_until) <= 0.3, "the last note-off at %.3f s, the input left at %.3f s" % (last_off, sung_until))


def body(args):
    h.require_programs(h.ARDOUR_LUA, h.VST3_SCANNER)
    try:
        import mido  # noqa: F401
    except ImportError:
        h.skip_or_fail("python3 module mido (package python3-mido)")
    scratch = h.fresh_dir(os.path.abspath(args.scratch))
    bundle = h.install_bundle(os.path.abspath(args.bundle), os.path.join(scratch, "vst3"))
    env = h.ardour_env(scratch, vst3_dir=os.path.join(scratch, "vst3"))
    check_scanner(bundle, env)

    session_dir, name = os.path.join(scratch, "session"), "tindra_midi"
    code, out, secs = h.run_ardour_lua(MIDI_SESSION_LUA, [session_dir, name], env, remake=session_dir)
    r = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] == "RESULT":
            r[parts[1]] = parts[2].strip()
    h.log("ardour7-lua midi_session.lua: exit %s in %.1f s, %s" % (code, secs, r))
    h.check(code is not None, "ardour7-lua timed out\n" + out[-3000:])
    h.check("error" not in r, "session script failed: %s\n%s" % (r.get("error"), out[-3000:]))
    h.check(code == 0 and r.get("saved") == "true", "ardour7-lua ended with %s\n%s" % (code, out[-3000:]))

    h.check(r.get("voice_strict_io") == "false", "Voice kept strict I/O")
    h.check(r.get("plugin_midi_outputs") == "1", "Ardour sees %s MIDI outputs of the plug-in" % r.get("plugin_midi_outputs"))
    h.check(int(r.get("voice_midi_outputs", "0")) >= 1, "Voice has no MIDI output")
    h.check(r.get("notes_connected") == "true", "Notes is not fed from Voice's MIDI output")
    h.check(r.get("heard") == "true" and float(r.get("detected", "nan")) == 67.0,
            "the plug-in detected %s, expected 67" % r.get("detected"))
    h.log("for comparison, the plug-in on a track with strict I/O: %s MIDI outputs on the track"
          % r.get("strict_midi_outputs"))
    check_recorded_notes(session_dir, r)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--scratch", required=True)
    a = parser.parse_args()
    sys.exit(h.main(lambda: body(a)))
