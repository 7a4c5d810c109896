#!/usr/bin/env python3
# Writes the demo's two small media files with nothing but the standard library: logo.png, a 96 x 96
# RGBA emblem (a gold ring around a teal disc, anti-aliased edges on a transparent ground), and
# chime.wav, a 0.4 s two-tone chime, 8-bit mono at 11025 Hz. Run it in demo/ to make them anew; the
# files are committed, so the build never runs it.
import math
import struct
import wave
import zlib

SIZE = 96
GOLD = (240, 176, 32)
TEAL = (32, 160, 160)
WHITE = (255, 255, 255)


def coverage(d, edge):
    """How much of a pixel at distance d lies inside a circle of radius edge (a one-pixel ramp)."""
    return max(0.0, min(1.0, edge - d + 0.5))


def logo_pixel(x, y):
    c = SIZE / 2
    d = math.hypot(x + 0.5 - c, y + 0.5 - c)
    outer = coverage(d, 44)
    if outer == 0:
        return (0, 0, 0, 0)
    inner = coverage(d, 30)  # 1 inside the teal disc
    rgb = [round(t * inner + g * (1 - inner)) for t, g in zip(TEAL, GOLD)]
    # a white bar across the ring's lower right, the tail of a "Q"
    u = (x + 0.5 - c) - (y + 0.5 - c)
    if x > c + 14 and y > c + 14 and abs(u) < 4:
        rgb = list(WHITE)
    return (rgb[0], rgb[1], rgb[2], round(255 * outer))


def write_png(path):
    rows = b""
    for y in range(SIZE):
        rows += b"\0" + bytes(v for x in range(SIZE) for v in logo_pixel(x, y))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def write_wav(path):
    rate, seconds = 11025, 0.4
    n = int(rate * seconds)
    frames = bytearray()
    for i in range(n):
        t = i / rate
        v = 0.5 * math.sin(2 * math.pi * 660 * t) + 0.3 * math.sin(2 * math.pi * 990 * t)
        v *= math.exp(-6 * t) * min(1.0, i / 40)
        frames.append(128 + round(100 * v))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


if __name__ == "__main__":
    write_png("logo.png")
    write_wav("chime.wav")
