#!/usr/bin/python3
"""A stand-in singer for the editor tests: a JACK client that plays generated
voice-like signals into both audio inputs of the Brelwick Tindra standalone program.

Reads one mode per line on standard input and answers "playing <mode>" once the new
mode sounds from the next JACK cycle on:
  silence  nothing
  melody   a phrase of sung-like tones (220..392 Hz)
  chords   long tones, one per chord
  bass     low tones (147..196 Hz)
  drums    beat-box-like bursts: thumps, snaps and hisses
Each mode is an 8-beat phrase at 96 BPM that repeats, so a take of 1 or 2 bars
catches several notes wherever it starts. Exits when standard input closes.
"""

import sys
import threading

import jack
import numpy as np

TARGET = "Brelwick Tindra"
RATE = 48000
BEAT = RATE * 60 // 96  # samples per beat at 96 BPM
PHRASE_BEATS = 8


def tone(hz, beats, amplitude=0.4):
    n = int(beats * BEAT)
    t = np.arange(n) / RATE
    out = amplitude * np.sin(2 * np.pi * hz * t)
    fade = min(240, n // 4)  # 5 ms edges: a sung onset, not a click
    ramp = np.linspace(0.0, 1.0, fade)
    out[:fade] *= ramp
    out[n - fade:] *= ramp[::-1]
    return out


def burst(kind, seed):
    n = 2400
    t = np.arange(n) / RATE
    env = np.exp(-t * 12.0)
    if kind == "thump":
        v = np.sin(2 * np.pi * 60.0 * t)
    elif kind == "snap":
        v = np.sin(2 * np.pi * 1000.0 * t)
    else:  # hiss: white noise differentiated twice, energy far above 3 kHz
        noise = np.random.default_rng(seed).uniform(-1.0, 1.0, n + 2)
        v = 0.25 * (noise[2:] - 2.0 * noise[1:-1] + noise[:-2])
    return 0.5 * env * v


def phrase(events):
    out = np.zeros(PHRASE_BEATS * BEAT)
    for beat, signal in events:
        start = int(beat * BEAT)
        out[start:start + len(signal)] += signal[:len(out) - start]
    return out.astype(np.float32)


def build_modes():
    melody = [(0.0, 220.0, 0.5), (0.75, 261.63, 0.5), (1.5, 293.66, 1.0), (3.0, 329.63, 0.5),
              (3.75, 392.0, 0.75), (5.0, 293.66, 0.5), (5.75, 261.63, 0.75), (7.0, 220.0, 0.5)]
    chords = [(0.0, 261.63, 1.75), (2.0, 220.0, 1.75), (4.0, 293.66, 1.75), (6.0, 246.94, 1.5)]
    bass = [(0.0, 196.0, 0.75), (1.5, 196.0, 0.5), (2.5, 146.83, 1.0), (4.0, 174.61, 0.75),
            (5.5, 196.0, 0.5), (6.5, 146.83, 1.0)]
    drums = []
    for bar in range(PHRASE_BEATS // 4):
        b = bar * 4
        drums += [(b + 0.0, burst("thump", 1)), (b + 1.0, burst("snap", 2)), (b + 2.0, burst("thump", 3)),
                  (b + 2.5, burst("thump", 4)), (b + 3.0, burst("snap", 5))]
        drums += [(b + k + 0.5, burst("hiss", 10 + b + k)) for k in (0, 1, 3)]
    return {
        "silence": np.zeros(PHRASE_BEATS * BEAT, dtype=np.float32),
        "melody": phrase([(b, tone(hz, d)) for b, hz, d in melody]),
        "chords": phrase([(b, tone(hz, d)) for b, hz, d in chords]),
        "bass": phrase([(b, tone(hz, d)) for b, hz, d in bass]),
        "drums": phrase(drums),
    }


def main():
    modes = build_modes()
    state = {"signal": modes["silence"], "pos": 0}
    lock = threading.Lock()
    client = jack.Client("tindra-voice", no_start_server=True)
    if client.samplerate != RATE:
        print("error: JACK runs at %d Hz, expected %d" % (client.samplerate, RATE), flush=True)
        return 1
    out = client.outports.register("out")

    @client.set_process_callback
    def process(frames):
        buf = out.get_array()
        with lock:
            signal = state["signal"]
            pos = state["pos"]
            done = 0
            while done < frames:
                n = min(frames - done, len(signal) - pos)
                buf[done:done + n] = signal[pos:pos + n]
                done += n
                pos = (pos + n) % len(signal)
            state["pos"] = pos

    client.activate()
    for port in ("audio_in_1", "audio_in_2"):
        client.connect(out, "%s:%s" % (TARGET, port))
    print("ready", flush=True)

    for line in sys.stdin:
        mode = line.strip()
        if mode not in modes:
            print("unknown %s" % mode, flush=True)
            continue
        with lock:
            state["signal"] = modes[mode]
            state["pos"] = 0
        print("playing %s" % mode, flush=True)

    client.deactivate()
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
