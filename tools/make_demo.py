#!/usr/bin/env python3
"""Writes the two bundled demo recordings, demo/voz.wav and demo/beatbox.wav.

  voz.wav      a sung melody in A minor ("la la la" on an open vowel), 96 BPM, 4 bars:
               a glottal pulse train with vibrato and a slow pitch wobble, through three
               vowel formant resonators, with breath noise.
  beatbox.wav  a beat-box line over the same 4 bars: kick (low thump), snare (noisy snap
               with a little body) and hi-hat (high hiss) bursts.

Both are 16-bit mono PCM at 44.1 kHz. Pure Python (no numpy) with fixed random seeds,
so a run gives the same files again; run it after changing the melody or the beat and
commit the results. tests/tools/check_render.py reads MELODY, BEAT and DRUM_NOTES from
here to know what the plug-in must hear in them.

Usage: make_demo.py [OUTPUT_DIR]   (default: the demo/ folder beside tools/)
"""
import math
import os
import random
import struct
import sys
import wave

RATE = 44100
TEMPO = 96.0
SECONDS_PER_BEAT = 60.0 / TEMPO

# The melody as (MIDI note, start beat, length in beats, vowel), A minor, 4 bars of 4/4.
MELODY = [
    (57, 0.0, 1.0, "a"), (60, 1.0, 1.0, "a"), (64, 2.0, 1.0, "o"), (62, 3.0, 1.0, "a"),
    (60, 4.0, 1.0, "e"), (59, 5.0, 1.0, "a"), (57, 6.0, 2.0, "a"),
    (64, 8.0, 1.0, "a"), (67, 9.0, 1.0, "o"), (65, 10.0, 1.0, "a"), (64, 11.0, 1.0, "e"),
    (62, 12.0, 1.0, "a"), (59, 13.0, 1.0, "o"), (57, 14.0, 1.0, "a"),
]

# The beat as (kind, start beat): K kick, S snare, H hi-hat.
_BAR = [("K", 0.0), ("H", 0.5), ("S", 1.0), ("H", 1.5), ("K", 2.0), ("K", 2.5), ("S", 3.0), ("H", 3.5)]
_FILL = [("K", 0.0), ("H", 0.5), ("S", 1.0), ("H", 1.5), ("S", 2.0), ("S", 2.25), ("K", 2.5), ("S", 3.0)]
BEAT = [(kind, bar * 4.0 + beat) for bar in range(3) for kind, beat in _BAR] + \
       [(kind, 12.0 + beat) for kind, beat in _FILL]

# General MIDI drum notes the plug-in gives each kind of burst.
DRUM_NOTES = {"K": 36, "S": 38, "H": 42}

# Formant frequencies and bandwidths (Hz) of the vowels, a low voice.
VOWELS = {
    "a": ((730.0, 90.0), (1090.0, 110.0), (2440.0, 170.0)),
    "o": ((570.0, 80.0), (840.0, 100.0), (2410.0, 160.0)),
    "e": ((530.0, 80.0), (1840.0, 120.0), (2480.0, 170.0)),
}


def midi_to_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


class Resonator:
    """Two-pole resonator with unit gain at its centre frequency."""

    def __init__(self):
        self.y1 = 0.0
        self.y2 = 0.0
        self.set(500.0, 100.0)

    def set(self, frequency, bandwidth):
        r = math.exp(-math.pi * bandwidth / RATE)
        theta = 2.0 * math.pi * frequency / RATE
        self.a1 = 2.0 * r * math.cos(theta)
        self.a2 = -r * r
        # Gain of 1 / |H(e^{j theta})| for the all-pole section.
        re = 1.0 - self.a1 * math.cos(theta) - self.a2 * math.cos(2.0 * theta)
        im = self.a1 * math.sin(theta) + self.a2 * math.sin(2.0 * theta)
        self.gain = math.hypot(re, im)

    def process(self, x):
        y = self.gain * x + self.a1 * self.y1 + self.a2 * self.y2
        self.y2 = self.y1
        self.y1 = y
        return y


def smooth_noise(rng, count, step_seconds, depth):
    """A slow random wobble: values every step_seconds, cosine-interpolated."""
    points = [rng.uniform(-depth, depth) for _ in range(int(count / (step_seconds * RATE)) + 3)]
    step = step_seconds * RATE
    out = []
    for i in range(count):
        k = int(i / step)
        f = (i - k * step) / step
        w = 0.5 - 0.5 * math.cos(math.pi * f)
        out.append(points[k] * (1.0 - w) + points[k + 1] * w)
    return out


def sing():
    rng = random.Random(20240611)
    end_beat = max(start + length for _, start, length, _ in MELODY)
    count = int((end_beat * SECONDS_PER_BEAT + 0.15) * RATE)
    wobble = smooth_noise(rng, count, 0.18, 7.0)  # cents
    out = [0.0] * count
    formants = [Resonator(), Resonator(), Resonator()]
    phase = 0.0
    previous_vowel = "a"
    breath_lp = 0.0
    for note, start, length, vowel in MELODY:
        first = int(start * SECONDS_PER_BEAT * RATE)
        voiced = length * SECONDS_PER_BEAT - 0.07  # a short breath before the next syllable
        last = first + int(voiced * RATE)
        target = VOWELS[vowel]
        source = VOWELS[previous_vowel]
        for i in range(first, min(last, count)):
            t = (i - first) / RATE
            # Each syllable scoops into its note from a third of a semitone below.
            pitch = note - 0.35 * math.exp(-t / 0.012)
            vibrato_depth = 18.0 * min(1.0, max(0.0, (t - 0.12) / 0.2))
            cents = vibrato_depth * math.sin(2.0 * math.pi * 5.4 * t) + wobble[i]
            f0 = midi_to_hz(pitch) * 2.0 ** (cents / 1200.0)

            # Rosenberg glottal pulse: opening 40 % of the period, closing 16 %, then shut.
            phase += f0 / RATE
            phase -= math.floor(phase)
            if phase < 0.40:
                g = 0.5 * (1.0 - math.cos(math.pi * phase / 0.40))
            elif phase < 0.56:
                g = math.cos(0.5 * math.pi * (phase - 0.40) / 0.16)
            else:
                g = 0.0

            # Breath: low-passed noise, stronger while the glottis is open and at the onset.
            breath_lp += (rng.uniform(-1.0, 1.0) - breath_lp) * 0.35
            breath = breath_lp * (0.025 + 0.05 * g + 0.12 * math.exp(-t / 0.03))

            # The vowel settles from the previous one over the first 60 ms.
            mix = 1.0 - math.exp(-t / 0.02)
            if i % 64 == 0:
                for r, (a, b) in zip(formants, zip(source, target)):
                    r.set(a[0] + (b[0] - a[0]) * mix, a[1] + (b[1] - a[1]) * mix)
            x = g + breath
            y = 0.0
            for r, weight in zip(formants, (1.0, 0.55, 0.25)):
                y += weight * r.process(x)

            attack = min(1.0, t / 0.035)
            release = min(1.0, max(0.0, (last - i) / (0.05 * RATE)))
            out[i] = y * attack * release
        previous_vowel = vowel
    # Lip radiation (first difference) and a gentle high cut.
    radiated = [0.0] * count
    prev = 0.0
    lp = 0.0
    for i, x in enumerate(out):
        lp += ((x - prev) - lp) * 0.6
        prev = x
        radiated[i] = lp
    return normalise(radiated, 0.5)


# The kick's air push grows exponentially (time constant KICK_GROWTH) for KICK_SWELL
# seconds. A sharp onset would often land in the last millisecond or two of one of the
# analyser's 8 ms frames, where its low band has not caught up yet and the kick reads as
# a snare; a swell this smooth reads as a kick at any frame phase.
KICK_SWELL = 0.012
KICK_GROWTH = 0.0025
PUSH_LEVEL = 0.6
TONE_LEVEL = 0.6
SNARE_SNAP = 0.55
SNARE_BODY = 0.05


def fade_out(n, length, seconds=0.005):
    """Every burst ends in silence before the next one: the mouth closes between hits."""
    return min(1.0, (length - n) / (seconds * RATE))


def beatbox():
    rng = random.Random(4242)
    end_beat = max(start for _, start in BEAT)
    count = int((end_beat * SECONDS_PER_BEAT + 0.2) * RATE)
    out = [0.0] * count
    for kind, start in BEAT:
        first = int(start * SECONDS_PER_BEAT * RATE)
        if kind == "K":
            # A lip kick: the push of air swells smoothly (exponentially, from far below the
            # gate) to its peak just after the beat, then a falling low tone rings under it.
            length = int((KICK_SWELL + 0.12) * RATE)
            phase = 0.0
            for n in range(length):
                t = n / RATE - KICK_SWELL  # 0 at the peak
                if t < 0.0:
                    push = math.exp(t / KICK_GROWTH)
                else:
                    push = math.exp(-t / 0.03)
                tone = 0.0
                if t > -0.002:
                    f = 50.0 + 40.0 * math.exp(-t / 0.03)
                    phase += 2.0 * math.pi * f / RATE
                    rise = 0.5 - 0.5 * math.cos(math.pi * min(1.0, (t + 0.002) / 0.006))
                    tone = rise * math.exp(-max(0.0, t) / 0.04) * math.sin(phase)
                out[first + n] += (PUSH_LEVEL * push + TONE_LEVEL * tone) * fade_out(n, length)
        elif kind == "S":
            length = int(0.11 * RATE)
            bp = [Resonator(), Resonator()]
            bp[0].set(1800.0, 1400.0)
            bp[1].set(2600.0, 1800.0)
            body = 0.0
            for n in range(length):
                t = n / RATE
                noise = rng.uniform(-1.0, 1.0)
                snap = bp[0].process(noise) + 0.7 * bp[1].process(noise)
                body += 2.0 * math.pi * 190.0 / RATE
                env = min(1.0, t / 0.001) * math.exp(-t / 0.03)
                out[first + n] += env * (SNARE_SNAP * snap + SNARE_BODY * math.sin(body)) * fade_out(n, length)
        else:  # hi-hat: noise with the lows taken out twice ("ts")
            length = int(0.08 * RATE)
            p1 = p2 = 0.0
            for n in range(length):
                t = n / RATE
                noise = rng.uniform(-1.0, 1.0)
                hiss = noise - 2.0 * p1 + p2
                p2 = p1
                p1 = noise
                env = min(1.0, t / 0.001) * math.exp(-t / 0.02)
                out[first + n] += 0.22 * env * hiss * fade_out(n, length)
    # A faint room floor, well below the analysis gate.
    for i in range(count):
        out[i] += rng.uniform(-1.0, 1.0) * 0.0004
    return normalise(out, 0.7)


def normalise(samples, peak):
    largest = max(abs(s) for s in samples) or 1.0
    return [s * peak / largest for s in samples]


def write_wav(path, samples):
    frames = bytearray()
    for s in samples:
        v = int(round(max(-1.0, min(1.0, s)) * 32767.0))
        frames += struct.pack("<h", v)
    with wave.open(path, "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(bytes(frames))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "demo")
    os.makedirs(target, exist_ok=True)
    write_wav(os.path.join(target, "voz.wav"), sing())
    write_wav(os.path.join(target, "beatbox.wav"), beatbox())
    print("written:", os.path.join(target, "voz.wav"), os.path.join(target, "beatbox.wav"))


if __name__ == "__main__":
    main()
