#!/usr/bin/python3
"""Export round trip through the real save dialog: the standalone program under Xvfb
with the desktop portal (xdg-desktop-portal + its GTK backend) on a private session
bus. A drum take is recorded from a generated beat-box signal fed through JACK, then:

- "EXPORTAR MIDI" opens the dialog titled "Exportar MIDI con partes separadas por
  canal"; the name "canción.mid" typed into it becomes exactly that file in the
  dialog's folder (the portal hands the path back percent-encoded; the editor decodes
  it), a Standard MIDI File whose notes sit on the drum channel 9 (read with mido);
- "EXPORTAR WAV" opens "Exportar beat WAV"; cancelling it sends nothing (no file, the
  status line unchanged); the name "beat" then becomes "beat.wav", a 24-bit stereo
  48 kHz WAV file (read with the wave module) that holds the drums;
- the drum level in the lane gain column, scrolled 12 steps down in the editor, reaches
  the plug-in: the next export, "quieter.wav", is the same render 12 dB lower.
The status line must read "Exportacion completada. Importa el archivo en el DAW." after
each export (matched as text against DejaVu Sans renderings of every status).

usage: test_editor_export.py <BrelwickTindra program>
"""

import os
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tindra_ui as ui  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MIDI_TITLE = "Exportar MIDI con partes separadas por canal"
WAV_TITLE = "Exportar beat WAV"
STATUS = (30, 679, 940, 16)
DRUM_GAIN = (910, 391)     # the drum lane's row of the lane gain column: 1 dB per wheel step
EXPORTED = "Exportacion completada. Importa el archivo en el DAW."


def open_dialog(s, ed, button, title):
    ed.click(*button)
    wid = ui.wait_for(lambda: s.find_window(title), 60, "the dialog %r" % title)
    return wid


def answer_dialog(s, wid, title, name, key):
    """Types name into the dialog's name field and presses key. GTK takes keys only
    once its window has the input focus and is drawn, which can lag behind the window's
    appearance on a loaded machine: the whole answer is repeated (replacing the field's
    text) until the dialog closes."""
    for attempt in range(5):
        s.xdotool("windowfocus", "--sync", wid, check=False)
        ui.wait_for(lambda: s.xdotool("getwindowfocus", check=False).strip() == wid, 20, "the dialog's focus")
        time.sleep(1.0 + attempt)
        s.xdotool("key", "ctrl+a")
        if name:
            s.xdotool("type", "--delay", 40, name)
        s.xdotool("key", key)
        try:
            ui.wait_for(lambda: s.find_window(title) is None, 5 + 5 * attempt, "the dialog %r to close" % title)
            return
        except ui.Failure:
            ui.log("the dialog is still open; answering again")
    raise ui.Failure("the dialog %r did not close" % title)


def midi_channels(path):
    import mido
    channels = set()
    for msg in mido.MidiFile(path):
        if msg.type == "note_on" and msg.velocity > 0:
            channels.add(msg.channel)
    return channels


def wav_frames(path):
    """(frames x channels) samples of a 24-bit PCM WAV file, read with the wave module."""
    import numpy as np
    with wave.open(path, "rb") as w:
        ui.check((w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 3, 48000),
                 "WAV format %s" % ((w.getnchannels(), w.getsampwidth(), w.getframerate()),))
        raw = w.readframes(w.getnframes())
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    v = np.where(v & 0x800000, v - 0x1000000, v)
    return v.reshape(-1, 2) / 8388607.0


def unclipped(y):
    """Undoes the render's 0.98 * tanh(x / 0.98) output clipper."""
    import numpy as np
    return 0.98 * np.arctanh(np.clip(y, -0.979, 0.979) / 0.98)


def export_wav(s, ed, name, work):
    wid = open_dialog(s, ed, (348, 653), WAV_TITLE)
    answer_dialog(s, wid, WAV_TITLE, name, "Return")
    target = os.path.join(work, name + ".wav")
    ui.wait_for(lambda: os.path.exists(target), 120, "the WAV file %s" % target)
    ui.wait_for(lambda: not [n for n in os.listdir(work) if n.endswith(".tmp")], 60, "the temporary file to go")
    ui.wait_status(ed, EXPORTED, "the status line after the WAV export")
    return target


def main(argv):
    ui.require_tools(extra=("dbus-daemon", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk"))
    program = ui.program_path(argv)

    with ui.Session(program, portal=True) as s:
        ed = s.editor
        ed.resize(1000, 710)
        work = s.workdir
        voice = ui.VoicePlayer(s, os.path.join(HERE, "voice_player.py"))
        try:
            ed.click(*ui.BARS_BUTTON, repeat=2)  # 4 -> 8 -> 1 bar: short takes
            ui.record_take(ed, voice, 3, "drums")
        finally:
            voice.close()

        # MIDI export to a non-ASCII name.
        status_before = ed.settled_region(STATUS, what="the status line")
        wid = open_dialog(s, ed, (138, 653), MIDI_TITLE)
        answer_dialog(s, wid, MIDI_TITLE, "canción.mid", "Return")
        target = os.path.join(work, "canción.mid")
        ui.wait_for(lambda: os.path.exists(target), 60, "the MIDI file %s" % target)
        ui.wait_for(lambda: not [n for n in os.listdir(work) if n.endswith(".tmp")], 30, "the temporary file to go")
        ui.check(sorted(os.listdir(work)) == ["canción.mid"], "files in the folder: %s" % os.listdir(work))
        channels = midi_channels(target)
        ui.check(channels == {9}, "MIDI note channels %s, expected the drum channel 9" % channels)
        ui.log("MIDI export: %s with notes on channel 9" % target)
        # The plug-in reports the finished export in the status line.
        status_before = ui.wait_status(ed, EXPORTED, "the status line after the MIDI export")

        # A cancelled WAV dialog sends nothing.
        wid = open_dialog(s, ed, (348, 653), WAV_TITLE)
        answer_dialog(s, wid, WAV_TITLE, "cancelado", "Escape")
        ed.sync()
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:  # a command would show within a few idle ticks
            ui.check(ui.same_image(ed.region(*STATUS), status_before), "the status changed after a cancel")
            time.sleep(0.2)
        ui.check(sorted(os.listdir(work)) == ["canción.mid"], "files after the cancel: %s" % os.listdir(work))
        ui.log("cancel: nothing sent")

        # WAV export: a name without extension gets ".wav"; the file holds the drums.
        import numpy as np
        target = export_wav(s, ed, "beat", work)
        ui.check(sorted(os.listdir(work)) == ["beat.wav", "canción.mid"], "files: %s" % os.listdir(work))
        loud = wav_frames(target)
        ui.check(len(loud) == 120000, "%d frames, expected one bar at 96 BPM (120000)" % len(loud))
        ui.check(np.array_equal(loud[:, 0], loud[:, 1]), "the two channels differ")
        peak, rms = float(np.abs(loud).max()), float(np.sqrt((loud ** 2).mean()))
        ui.log("WAV export: %s, peak %.4f, rms %.5f" % (target, peak, rms))
        ui.check(peak > 0.05 and rms > 1e-3, "the exported WAV holds no sound (peak %.5f, rms %.6f)" % (peak, rms))

        # The drum level scrolled down 12 steps (1 dB each) in the editor reaches the
        # plug-in: the same render, 12 dB lower before the output clipper.
        ed.scroll(DRUM_GAIN[0], DRUM_GAIN[1], -12)
        ed.sync()
        quiet = wav_frames(export_wav(s, ed, "quieter", work))
        ui.check(quiet.shape == loud.shape, "the second export has %d frames" % len(quiet))
        a, b = unclipped(loud[:, 0]), unclipped(quiet[:, 0])
        ratio = float(np.sqrt((b ** 2).mean() / max((a ** 2).mean(), 1e-20)))
        ui.log("drum level -12 dB from the editor: exported level ratio %.4f (expected %.4f)" % (ratio, 10 ** -0.6))
        ui.check(abs(ratio - 10 ** -0.6) < 0.01, "the drum level change did not reach the plug-in: level ratio %.4f" % ratio)
        ui.check(float(np.abs(b - a * 10 ** -0.6).max()) < 1e-4, "the quieter export is not the same render scaled")


if __name__ == "__main__":
    ui.run(main)
