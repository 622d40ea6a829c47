#!/usr/bin/env python3
"""Prints a Standard MIDI File as read by mido, one line per message with its
absolute tick, so that tests can compare it with what they exported.

Usage: read_midi.py FILE
Output lines:
  file TYPE TICKS_PER_BEAT TRACKS
  tempo MICROSECONDS TICK
  meter NUMERATOR DENOMINATOR CLOCKS_PER_CLICK NOTATED_32NDS TICK
  note_on|note_off CHANNEL NOTE VELOCITY TICK
  end TICK
  other TYPE TICK
"""
import sys

import mido


def main():
    midi = mido.MidiFile(sys.argv[1])
    print("file", midi.type, midi.ticks_per_beat, len(midi.tracks))
    for track in midi.tracks:
        tick = 0
        for message in track:
            tick += message.time
            if message.type == "set_tempo":
                print("tempo", message.tempo, tick)
            elif message.type == "time_signature":
                print("meter", message.numerator, message.denominator, message.clocks_per_click,
                      message.notated_32nd_notes_per_beat, tick)
            elif message.type in ("note_on", "note_off"):
                print(message.type, message.channel, message.note, message.velocity, tick)
            elif message.type == "end_of_track":
                print("end", tick)
            else:
                print("other", message.type, tick)


if __name__ == "__main__":
    main()
