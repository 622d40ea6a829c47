#!/usr/bin/python3
"""A stand-in host transport for the editor tests: a JACK client that is the timebase
master at a fixed tempo in 4/4 (bar, beat and tick from the transport's frame) and rolls
the transport, so that the standalone program, which reads JACK's transport, sees a song.

usage: transport_master.py BPM
Prints "ready" once it is the timebase master and the transport rolls. Reads commands
on standard input: "stop" and "start" (answered "stopped" and "rolling"); exits when
standard input closes.
"""

import sys

import jack

BPM = float(sys.argv[1])
TICKS = 1920.0


def main():
    client = jack.Client("tindra-transport")

    def timebase(state, blocksize, pos, new_pos):
        quarters = pos.frame * BPM / (60.0 * pos.frame_rate)
        pos.valid = pos.valid | jack.POSITION_BBT
        pos.bar = int(quarters // 4) + 1
        pos.beat = int(quarters % 4) + 1
        pos.tick = int((quarters % 1.0) * TICKS)
        pos.bar_start_tick = (pos.bar - 1) * 4 * TICKS
        pos.beats_per_bar = 4.0
        pos.beat_type = 4.0
        pos.ticks_per_beat = TICKS
        pos.beats_per_minute = BPM

    client.set_timebase_callback(timebase)
    client.activate()
    client.transport_start()
    print("ready", flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "stop":
            client.transport_stop()
            print("stopped", flush=True)
        elif command == "start":
            client.transport_start()
            print("rolling", flush=True)
    client.transport_stop()
    client.deactivate()
    client.close()


if __name__ == "__main__":
    main()
