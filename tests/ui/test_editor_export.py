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
  48 kHz WAV file (read with the wave module).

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
        ed.park()
        status_before = ed.settled_region(STATUS, lambda img: ui.differs(img, status_before), timeout=60,
                                          what="the status line to report the export")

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

        # WAV export: a name without extension gets ".wav".
        wid = open_dialog(s, ed, (348, 653), WAV_TITLE)
        answer_dialog(s, wid, WAV_TITLE, "beat", "Return")
        target = os.path.join(work, "beat.wav")
        ui.wait_for(lambda: os.path.exists(target), 120, "the WAV file %s" % target)
        ui.wait_for(lambda: not [n for n in os.listdir(work) if n.endswith(".tmp")], 60, "the temporary file to go")
        ui.check(sorted(os.listdir(work)) == ["beat.wav", "canción.mid"], "files: %s" % os.listdir(work))
        with wave.open(target, "rb") as w:
            ui.check((w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 3, 48000),
                     "WAV format %s" % ((w.getnchannels(), w.getsampwidth(), w.getframerate()),))
            ui.check(w.getnframes() > 0, "empty WAV file")
        ui.log("WAV export: %s" % target)


if __name__ == "__main__":
    ui.run(main)
