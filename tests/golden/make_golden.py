#!/usr/bin/env python3
"""Writes the chain's golden recording: 360 chunks (0.96 s) of 8-bit I/Q at
2,400,000 samples/s with the receiver's recording header. The first half
holds an FM station, the second an AM station, both 600 kHz below the
recorded centre (where the receiver listens with its default offset), in
noise from a fixed generator, so the file is the same on every machine.

    tests/golden/make_golden.py tests/golden/golden.IQ
"""
import math
import struct
import sys

RATE = 2400000
CENTRE = 100600000          # device centre in Hz; the station sits at 100.0 MHz
CHUNK = 3200                # complex samples per chunk
CHUNKS = 360
STATION_HZ = -600000.0
AMPLITUDE = 40.0


class lcg:
    """32-bit linear congruential generator; uniform values in [-1, 1)."""

    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.s / 2147483648.0 - 1.0


def main(path):
    rng = lcg(20261213)
    out = bytearray(b"FMP\0")
    out += struct.pack("<iiI", RATE, CENTRE, 0)
    step = 2 * math.pi * STATION_HZ / RATE
    phase = 0.0
    for n in range(CHUNKS * CHUNK):
        t = n / RATE
        fm = n < CHUNKS * CHUNK // 2
        tone = math.sin(2 * math.pi * 1000.0 * t)
        if fm:
            # 2.5 kHz deviation; a second tone makes the audio less regular
            inst = STATION_HZ + 2500.0 * tone + 600.0 * math.sin(2 * math.pi * 2300.0 * t)
            phase += 2 * math.pi * inst / RATE
            env = AMPLITUDE
            p = phase
        else:
            p = step * n
            env = AMPLITUDE * (1 + 0.5 * tone)
        # noise: sum of three uniforms, about 6 steps rms per component
        ni = 6.0 * (rng.next() + rng.next() + rng.next())
        nq = 6.0 * (rng.next() + rng.next() + rng.next())
        i = env * math.cos(p) + ni
        q = env * math.sin(p) + nq
        out.append(max(0, min(255, int(math.floor(128 + i + 0.5)))))
        out.append(max(0, min(255, int(math.floor(128 + q + 0.5)))))
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "golden.IQ")
