#!/usr/bin/env python3
"""Writes the seed corpora of the image probe, PNG, JPEG and dispatch fuzz targets.

PNGs are built here with zlib; JPEGs come from libjpeg-turbo's cjpeg (Debian libjpeg-turbo-progs).
Run from the repository root: python3 fuzz/corpus/make_image_seeds.py
"""
import os
import struct
import subprocess
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)))


def chunk(name, data):
    return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data) & 0xFFFFFFFF)


def png(width, height, bits, ctype, rows, extra=b"", interlace=0):
    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, bits, ctype, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def jpeg(width, height, ppm_body, *args):
    ppm = b"P6 %d %d 255\n" % (width, height) + ppm_body
    return subprocess.run(["cjpeg", *args], input=ppm, capture_output=True, check=True).stdout


def exif(data, orientation):
    tiff = b"MM" + struct.pack(">HIH", 42, 8, 1) + struct.pack(">HHIHH", 0x112, 3, 1, orientation, 0) + b"\0" * 4
    seg = b"Exif\0\0" + tiff
    return data[:2] + b"\xFF\xE1" + struct.pack(">H", len(seg) + 2) + seg + data[2:]


def write(folder, name, data):
    os.makedirs(os.path.join(ROOT, folder), exist_ok=True)
    with open(os.path.join(ROOT, folder, name), "wb") as f:
        f.write(data)


pngs = {
    "rgb.png": png(3, 2, 8, 2, [bytes(range(9)), bytes(range(9, 18))]),
    "rgba_interlaced.png": png(9, 9, 8, 6, [bytes((x * 29 + y) & 255 for x in range(36)) for y in range(9)],
                                interlace=1),
    "grey2.png": png(5, 1, 2, 0, [b"\x1b\xc0"]),
    "grey_alpha16.png": png(2, 1, 16, 4, [bytes(range(8))]),
    "palette_trns.png": png(3, 1, 4, 3, [b"\x01\x20"],
                            chunk(b"PLTE", bytes(range(9))) + chunk(b"tRNS", b"\xff\x00")),
    "rgb_trns.png": png(2, 1, 8, 2, [b"\x01\x02\x03\x04\x05\x06"], chunk(b"tRNS", b"\0\1\0\2\0\3")),
}
body = bytes((i * 7) & 255 for i in range(16 * 8 * 3))
jpegs = {
    "baseline.jpg": jpeg(16, 8, body, "-quality", "80"),
    "progressive_exif6.jpg": exif(jpeg(16, 8, body, "-progressive"), 6),
    "grey.jpg": jpeg(16, 8, body, "-grayscale"),
    "restart_exif9.jpg": exif(jpeg(16, 8, body, "-restart", "1"), 9),
}
headers = {
    "bmp": b"BM" + b"\0" * 16 + struct.pack("<iiHH", 3, -5, 1, 24),
    "gif": b"GIF89a" + struct.pack("<HH", 10, 20) + b"\x82\0\0" + b"\x33" * 24 +
           b"\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0" + b"\x21\xf9\x04\x01\0\0\x05\0" + b"\x2c" + b"\0" * 9,
    "ilbm": b"FORM" + struct.pack(">I", 40) + b"ILBMBMHD" + struct.pack(">IHHIBB", 20, 320, 200, 0, 6, 2) +
            b"\0" * 10 + b"CAMG" + struct.pack(">II", 4, 0x800),
    "tiff": b"MM\0\x2a" + struct.pack(">IH", 8, 2) + struct.pack(">HHIHH", 256, 3, 1, 640, 0) +
            struct.pack(">HHII", 257, 4, 1, 480) + b"\0" * 4,
}
for name, data in pngs.items():
    write("png", name, data)
    write("imgdispatch", name, b"\x16" + data)
for name, data in jpegs.items():
    write("jpeg", name, bytes([int(name.split("exif")[1][0]) if "exif" in name else 1]) + data)
    write("imgdispatch", name, b"\x02" + data)
for name, data in list(headers.items()) + list(pngs.items()) + list(jpegs.items()):
    write("imgprobe", name, data)
