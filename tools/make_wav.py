#!/usr/bin/env python3
"""Writes the system's exclamation sound: a short two-note chime, 22050 Hz, 16-bit mono PCM.

Usage: make_wav.py OUT.wav
"""
import math
import struct
import sys
import wave

RATE = 22050
NOTES = [(880.0, 0.18), (1318.5, 0.32)]  # A5 then E6


def samples():
    for freq, length in NOTES:
        n = int(RATE * length)
        for i in range(n):
            t = i / RATE
            env = math.exp(-6.0 * t / length) * min(1.0, i / 80.0)
            v = 0.6 * math.sin(2 * math.pi * freq * t) + 0.2 * math.sin(4 * math.pi * freq * t)
            yield int(max(-1.0, min(1.0, v * env)) * 32000)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "exclam.WAV"
    data = b"".join(struct.pack("<h", s) for s in samples())
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data)


if __name__ == "__main__":
    main()
