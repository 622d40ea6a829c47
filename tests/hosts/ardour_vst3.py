#!/usr/bin/env python3
"""Brelwick Tindra's VST3 bundle in Ardour 7, headless.

1. Ardour's VST3 scanner describes the bundle (class id, category, 2 in / 2 out).
2. A session on the dummy backend's fixed-pitch device: the plug-in on an audio track
   fed with 396.9 Hz (MIDI 67.2), software monitoring, a one-bar loop at 120 BPM;
   "Grabar capa" switched on through the host; the plug-in records one loop and
   switches it off again, and Ardour's value follows. The saved session holds the
   plug-in's state with a "pattern" of G4 notes (67: the sung pitch snapped to C minor).
3. The session reopened: the plug-in gives back the same "pattern", brings back its
   one-bar loop and starts no take. Saved as "reopened", then with live playing off
   and pattern playback on as "playback".
4. ardour7-export renders both: the recorded track played through the plug-in sounds
   the synthesizer's G4 (392 Hz) and not the 396.9 Hz input (monitor is 0), and the
   "playback" snapshot sounds the restored pattern once every 2 s.
5. "Seguir host": a new 120 BPM session, the plug-in on host sync with a four-bar loop,
   the transport recording from bar 3 (song quarter 8) to past bar 11. "Grabar capa" is
   pressed mid-loop (quarter 10.6): the take begins at the next loop start (quarter 16,
   bracketed on the transport's clock), lasts one loop and stores G4 from the loop's
   first beat. Rendered by ardour7-export from bar 3: a snapshot whose pattern is one
   closed hi-hat on beat 0 sounds it on song bars 5 and 9 (quarters 16 and 32), measured
   in the render to the sample; the take's own snapshot sounds its note there too, which
   gives where the take began in beats.
6. A session saved by the build before host sync (tests/hosts/saved/ardour_vst3) reloads:
   host sync off, every value and the pattern as saved, and with Ardour's transport
   rolling at 120 BPM the loop keeps the session's own 110 BPM (one bar, 2.18 s).

Usage: ardour_vst3.py --bundle PATH/BrelwickTindra.vst3 --saved tests/hosts/saved --scratch DIR
"""
import argparse
import os
import shutil
import sys

import hostlib as h

INPUT_HZ = 396.9          # system:capture_1 of "Sine Wave 1K, 1/3 Oct"
NOTE_HZ = 391.995436      # MIDI 67
LOOP_SECONDS = 2.0        # 4 beats at 120 BPM


def check_scanner(bundle, env):
    code, out, secs = h.run(["env", "LD_LIBRARY_PATH=" + h.ARDOUR_LIB, h.VST3_SCANNER, "-q", "-f", bundle], 60, env=env)
    h.log("ardour-vst3-scanner: exit %s in %.1f s" % (code, secs))
    h.check(code == 0, "the VST3 scanner failed on the bundle:\n" + out[-2000:])
    cache_dir = os.path.join(env["HOME"], ".cache", "ardour7", "vst")
    caches = [f for f in os.listdir(cache_dir) if f.endswith(".v3i")] if os.path.isdir(cache_dir) else []
    h.check(len(caches) == 1, "expected one scanner cache file, found %s" % caches)
    info = h.ET.parse(os.path.join(cache_dir, caches[0])).getroot().find("VST3Info")
    h.check(info is not None, "scanner cache without VST3Info")
    expected = {"uid": h.dpf_class_id_hex(), "name": "Brelwick Tindra", "vendor": "Brelwick", "category": "Fx|Tools",
                "version": "0.1.2", "n_inputs": "2", "n_outputs": "2", "n_midi_inputs": "0", "n_midi_outputs": "0"}
    for key, value in expected.items():
        h.check(info.get(key) == value, "scanner reports %s=%r, expected %r" % (key, info.get(key), value))


def plugin_state(session_file):
    proc = h.session_processor(session_file, "vst3")
    h.check(proc.get("unique-id") == h.dpf_class_id_hex(), "unique-id %s" % proc.get("unique-id"))
    chunk = proc.find(".//chunk")
    h.check(chunk is not None and chunk.text, "%s: no <chunk> for the plug-in" % session_file)
    class_id, raw = h.vst3_component_state(chunk.text.strip())
    h.check(class_id == h.dpf_class_id_hex(), "chunk class id %s" % class_id)
    return h.parse_dpf_state(raw)


def check_take_pattern(text):
    p = h.parse_pattern(text)
    h.check(p["loop"] == "4.000000", "loop line %r, expected one bar" % p["loop"])
    h.check(p["tempo"] == 120.0 and p["beats_per_bar"] == 4 and p["beat_unit"] == 4, "pattern header %r" % text)
    h.check(p["notes"], "the take recorded no notes: %r" % text)
    for n in p["notes"]:
        h.check(n["pitch"] == 67 and n["channel"] == 0, "unexpected note %r" % n)
        h.check(n["start"] >= 0.0 and n["start"] + n["length"] <= 4.0 + 1e-9, "note outside the loop: %r" % n)


def check_playback_period(samples, rate):
    """The restored one-bar pattern retriggers its note every 2 s: the 10 ms envelope
    repeats with that lag while it changes a lot within one period."""
    env = h.envelope(samples, rate)
    lag = int(round(LOOP_SECONDS / 0.01))
    h.check(len(env) > lag + 60, "playback render too short: %d envelope windows" % len(env))
    pairs = [(env[i], env[i + lag]) for i in range(len(env) - lag) if max(env[i], env[i + lag]) > 1e-4]
    h.check(len(pairs) > 50, "playback render nearly silent")
    mismatch = sum(abs(a - b) for a, b in pairs) / sum(max(a, b) for a, b in pairs)
    spread = max(a for a, _ in pairs) / max(min(a for a, _ in pairs), 1e-9)
    h.log("playback: envelope mismatch at 2 s lag %.3f, spread within a period %.1f" % (mismatch, spread))
    h.check(spread > 3.0, "playback envelope does not change within a loop")
    h.check(mismatch < 0.1, "playback does not repeat every 2 s (mismatch %.3f)" % mismatch)


SONG_RATE = 48000
QUARTER = SONG_RATE * 60 // 120   # samples per quarter at the session's 120 BPM


def check_host_sync(scratch, env):
    """Step 5: the take and the renders of a session on host sync."""
    session_dir, name = os.path.join(scratch, "sync"), "sync"
    r = h.run_session_lua(["sync", session_dir, name], env)
    h.check(r.get("session_bpm") == "120.0", "the session runs at %s BPM, expected 120" % r.get("session_bpm"))
    h.check(r.get("take_started") == "true" and r.get("take_ended") == "true", "no complete take: %r" % r)
    armed = float(r["armed_at_quarter"])
    h.check(armed % 16 > 1.0, "the take was not armed mid-loop (quarter %.3f)" % armed)
    h.check_take_start(r)
    h.log("take: ended by quarter %s" % r.get("take_end_by_quarter"))
    h.check(float(r.get("record_after_take", "nan")) == 0.0, "Ardour still holds record=%s" % r.get("record_after_take"))

    session_file = os.path.join(session_dir, name + ".ardour")
    states, params = plugin_state(session_file)
    p = h.parse_pattern(states.get("pattern", ""))
    h.check(p["loop"] == "16.000000" and p["tempo"] == 120.0, "take pattern %r" % states.get("pattern"))
    h.check(len(p["notes"]) >= 1 and all(n["pitch"] == 67 for n in p["notes"]), "take notes %r" % p["notes"])
    first = min(n["start"] for n in p["notes"])
    h.log("take: stored note starts at beat %.4f of the loop" % first)
    h.check(first < 0.05, "the take's note does not start on the loop's first beat: %.4f" % first)
    h.check(params.get("host_sync") == "1" and params.get("play") == "1" and params.get("live") == "0",
            "saved parameters %r" % params)

    start = h.session_range_start(session_file)
    h.log("render range starts at sample %d (song quarter %.4f)" % (start, start / QUARTER))
    h.check(abs(start - 8 * QUARTER) < QUARTER / 4, "the session range does not start at bar 3: sample %d" % start)
    bar_lines = [16 * QUARTER - start, 32 * QUARTER - start]   # song bars 5 and 9, in the render

    # The hi-hat pattern: its beat 0 against the song's bar lines, in samples.
    click = "16.000000\n120 4 4 1\n0 0.2 42 110 9 0 0\n"
    h.write_snapshot_with_pattern(session_file, os.path.join(session_dir, "click.ardour"), click)
    click_wav = os.path.join(scratch, "click.wav")
    h.export_session(session_dir, "click", click_wav, env)
    rate, _, data = h.read_wav(click_wav)
    h.check(rate == SONG_RATE, "render at %d Hz" % rate)
    errors = []
    for line in bar_lines:
        onset = h.onset_near(data[0], line, rate)
        h.check(onset is not None, "no hi-hat within 0.25 s of the bar line at render sample %d" % line)
        errors.append(onset - line)
    # Nothing sounds between the bar lines: the loop did not restart at the render's start.
    stray = h.onset_near(data[0], bar_lines[0] - 2 * QUARTER, rate, window_seconds=0.9)
    h.log("hi-hat on song bars 5 and 9: %s samples from the bar lines" % errors)
    h.check(all(abs(e) <= 3 for e in errors), "the pattern's beat 0 is off the song's bar lines by %s samples" % errors)
    h.check(stray is None, "a sound at render sample %s, between the bar lines" % stray)

    # The take's own pattern, rendered: its note sounds where the take began.
    take_wav = os.path.join(scratch, "take.wav")
    h.export_session(session_dir, name, take_wav, env)
    rate, _, data = h.read_wav(take_wav)
    starts = []
    for line in bar_lines:
        onset = h.onset_near(data[0], line, rate, floor=1e-7)
        h.check(onset is not None, "the take's note does not sound near render sample %d" % line)
        starts.append((onset - line) / QUARTER)
    h.log("the take's note in the render: %s beats after song bars 5 and 9" % ["%.4f" % b for b in starts])
    h.check(all(abs(b - first) < 0.01 for b in starts), "the take's note sounds off its stored beat %.4f: %s"
            % (first, starts))
    return errors, starts


def check_saved_session(saved, scratch, env):
    """Step 6: a session saved before host sync, reloaded."""
    session_dir, name = os.path.join(scratch, "old"), "tindra_0.1.2"
    os.makedirs(session_dir)
    shutil.copy(os.path.join(saved, name + ".ardour"), session_dir)
    old_states, old_params = plugin_state(os.path.join(session_dir, name + ".ardour"))
    h.check("host_sync" not in old_params, "the saved session already knows host_sync: %r" % old_params)
    r = h.run_session_lua(["reopen_old", session_dir, name], env)
    values = {k[len("value_"):].replace("_", " "): v for k, v in r.items() if k.startswith("value_")}
    h.log("reloaded values: %s" % values)
    expected = {"Seguir host": 0.0, "Tempo": 110.0, "Compases": 1.0, "Puerta": -50.0, "Tonica": 2.0, "Escala": 1.0}
    for label, value in expected.items():
        h.check(abs(float(values.get(label, "nan")) - value) < 1e-3, "%s reloads as %s, expected %s"
                % (label, values.get(label), value))
    h.check(abs(float(values.get("Ajustar ritmo", "nan")) - 60.0) < 1e-3, "quantize %s" % values.get("Ajustar ritmo"))
    h.check(r.get("no_take_after_reload") == "true", "reloading the old session started a take")
    h.check(values.get("Seguir host after rolling") == "0.0", "host sync went on while rolling: %r" % values)
    loop = float(r.get("loop_samples", "nan")) / SONG_RATE
    h.log("old session: the loop runs %.3f s with Ardour rolling at 120 BPM (own 110 BPM: %.3f s)" % (loop, 240.0 / 110))
    h.check(abs(loop - 240.0 / 110) < 0.1, "the old session's loop runs %.3f s, not its own 110 BPM" % loop)
    states, params = plugin_state(os.path.join(session_dir, "reloaded.ardour"))
    h.check(states.get("pattern") == old_states["pattern"], "the pattern changed on reload:\n%r\n%r"
            % (states.get("pattern"), old_states["pattern"]))
    for key, value in old_params.items():
        if key in ("play", "live"):
            continue   # switched by the reload test itself
        h.check(params.get(key) == value, "saved parameter %s=%r after reload, was %r" % (key, params.get(key), value))
    h.check(params.get("host_sync") == "0", "host_sync=%r after reload" % params.get("host_sync"))


def body(args):
    h.require_programs(h.ARDOUR_LUA, h.ARDOUR_EXPORT, h.VST3_SCANNER)
    scratch = h.fresh_dir(os.path.abspath(args.scratch))
    bundle = h.install_bundle(os.path.abspath(args.bundle), os.path.join(scratch, "vst3"))
    env = h.ardour_env(scratch, vst3_dir=os.path.join(scratch, "vst3"))

    check_scanner(bundle, env)

    session_dir, name = os.path.join(scratch, "session"), "tindra"
    r = h.run_session_lua(["record", session_dir, name, "VST3"], env)
    h.check(r.get("controls") == "30", "Ardour sees %s plug-in parameters, expected 30" % r.get("controls"))
    h.check(r.get("take_started") == "true", "the take never started (recording output stayed 0)")
    h.check(r.get("take_ended") == "true", "the take did not end after one loop")
    h.check_take_length(r, LOOP_SECONDS)
    h.check(float(r.get("record_after_take", "nan")) == 0.0, "Ardour still holds record=%s" % r.get("record_after_take"))
    h.check(float(r.get("detected", "nan")) == 67.0, "detected note %s, expected 67" % r.get("detected"))

    states, params = plugin_state(os.path.join(session_dir, name + ".ardour"))
    check_take_pattern(states.get("pattern", ""))
    for key, value in {"record": "0", "bars": "1", "tempo": "120", "monitor": "0", "live": "1", "play": "0"}.items():
        h.check(params.get(key) == value, "saved parameter %s=%r, expected %r" % (key, params.get(key), value))

    r = h.run_session_lua(["reopen", session_dir, name], env)
    # The loop the plug-in itself runs after the reload (its position output wrapping),
    # not Ardour's restored control value.
    loop = float(r.get("loop_samples_after_reload", "nan")) / 48000.0
    h.log("loop after reload: %.3f s by the plug-in's position output" % loop)
    h.check(abs(loop - LOOP_SECONDS) < 0.1, "after reload the plug-in loops every %.3f s, expected %.1f s (1 bar at 120 BPM)"
            % (loop, LOOP_SECONDS))
    h.check(r.get("no_take_after_reload") == "true", "reopening the session started a take")
    h.check(r.get("playing") == "true", "pattern playback did not start")
    reopened, _ = plugin_state(os.path.join(session_dir, "reopened.ardour"))
    h.check(reopened.get("pattern") == states["pattern"],
            "reopened pattern differs:\n%r\n%r" % (reopened.get("pattern"), states["pattern"]))
    playback, pparams = plugin_state(os.path.join(session_dir, "playback.ardour"))
    h.check(playback.get("pattern") == states["pattern"], "pattern changed before the playback snapshot")
    h.check(pparams.get("play") == "1" and pparams.get("live") == "0", "playback snapshot parameters %r" % pparams)

    live_wav = os.path.join(scratch, "live.wav")
    h.export_session(session_dir, name, live_wav, env)
    rate, channels, data = h.read_wav(live_wav)
    seconds = len(data[0]) / rate
    h.log("live render: %d Hz, %d channels, %.2f s, rms %.5f" % (rate, channels, seconds, h.rms(data[0])))
    h.check(rate == 48000 and channels == 2, "render format %d Hz x %d" % (rate, channels))
    h.check(LOOP_SECONDS + 0.5 < seconds < 60.0, "render length %.2f s does not cover the recording" % seconds)
    h.check(h.rms(data[0]) > 1e-3, "the render is silent")
    h.check_synth_pitch(data[0], rate, NOTE_HZ, INPUT_HZ, "live render")

    playback_wav = os.path.join(scratch, "playback.wav")
    h.export_session(session_dir, "playback", playback_wav, env)
    rate, channels, data = h.read_wav(playback_wav)
    h.log("playback render: %.2f s, rms %.5f" % (len(data[0]) / rate, h.rms(data[0])))
    h.check_synth_pitch(data[0], rate, NOTE_HZ, INPUT_HZ, "playback render")
    check_playback_period(data[0], rate)

    errors, starts = check_host_sync(scratch, env)
    check_saved_session(os.path.abspath(os.path.join(args.saved, "ardour_vst3")), scratch, env)
    h.log("host sync figures: beat 0 within %d samples of the song's bar lines; the take's note %.4f beats "
          "after the loop start" % (max(abs(e) for e in errors), max(starts, key=abs)))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--saved", required=True)
    parser.add_argument("--scratch", required=True)
    a = parser.parse_args()
    sys.exit(h.main(lambda: body(a)))
