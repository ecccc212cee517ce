#!/usr/bin/env python3
"""Writes the agent's event sound: a soft two-note chime, 16-bit mono WAV.

    python3 tools/make-chime.py resources/ordvikagent.wav
"""
import math
import struct
import sys
import wave

RATE = 22050
LENGTH = 1.1  # seconds
# (start in seconds, fundamental in Hz): E6, then C6 a little later.
NOTES = [(0.0, 1318.51), (0.18, 1046.50)]
# Partials of a small bell: (ratio to the fundamental, level, decay rate per second).
PARTIALS = [(1.0, 1.0, 4.5), (2.0, 0.35, 7.0), (3.01, 0.12, 11.0), (4.2, 0.05, 16.0)]
PEAK = 0.5  # about -6 dBFS


def sample(t):
    value = 0.0
    for start, freq in NOTES:
        u = t - start
        if u < 0:
            continue
        # A raised-cosine onset of 10 ms: a sharper one clicks.
        attack = 1.0 if u >= 0.01 else 0.5 - 0.5 * math.cos(math.pi * u / 0.01)
        for ratio, level, decay in PARTIALS:
            value += attack * level * math.exp(-decay * u) * math.sin(2 * math.pi * freq * ratio * u)
    return value


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-chime.py OUTPUT.wav")
    count = int(RATE * LENGTH)
    values = [sample(i / RATE) for i in range(count)]
    # A short fade at the end so that the last sample is silent.
    fade = int(RATE * 0.05)
    for i in range(fade):
        values[count - fade + i] *= 1.0 - (i + 1) / fade
    scale = PEAK / max(abs(v) for v in values)
    frames = b"".join(struct.pack("<h", int(round(v * scale * 32767))) for v in values)
    with wave.open(sys.argv[1], "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(frames)


if __name__ == "__main__":
    main()
