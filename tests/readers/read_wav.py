#!/usr/bin/env python3
"""Prints a WAV file as read by Python's wave module, so that tests can compare it
with what they exported.

Usage: read_wav.py FILE [samples]
Output: "CHANNELS SAMPLE_WIDTH_BYTES RATE FRAMES DATA_BYTES COMPRESSION" on the first
line; with "samples", then every sample as a signed integer, one a line, in file
order (left, right, left, right ...). Only 24-bit samples are decoded.
"""
import sys
import wave


def main():
    with wave.open(sys.argv[1], "rb") as wav:
        frames = wav.readframes(wav.getnframes())
        print(wav.getnchannels(), wav.getsampwidth(), wav.getframerate(), wav.getnframes(), len(frames),
              wav.getcomptype())
        if len(sys.argv) > 2 and sys.argv[2] == "samples" and wav.getsampwidth() == 3:
            out = []
            for i in range(0, len(frames), 3):
                out.append(str(int.from_bytes(frames[i:i + 3], "little", signed=True)))
            print("\n".join(out))


if __name__ == "__main__":
    main()
