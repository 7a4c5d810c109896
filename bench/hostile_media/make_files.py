#!/usr/bin/env python3
"""Writes the hostile media files of the benchmark into the folder given: small files whose headers
claim far more than they hold (a sample rate of 2^31 - 1, a gigahertz of floats, a 16000 x 16000 QOI,
a 16000 x 12900 GIF with broken codes, a 16384 x 16384 RLE8 BMP ended at once, and one flat frame
of 2100 x 2100 on a 16384 x 16384 GIF screen)."""
import os
import struct
import sys


def wave(tag, bits, rate, data):
    fmt = struct.pack('<HHIIHH', tag, 1, rate, rate * bits // 8 & 0xFFFFFFFF, bits // 8, bits)
    body = b'WAVEfmt ' + struct.pack('<I', 16) + fmt + b'data' + struct.pack('<I', len(data)) + data
    return b'RIFF' + struct.pack('<I', len(body)) + body


def qoi(w, h):
    # one RGB op, sixteen runs of 62 pixels and the end marker
    return b'qoif' + struct.pack('>IIBB', w, h, 3, 0) + b'\xfe\x10\x20\x30' + b'\xfd' * 16 + b'\0' * 7 + b'\1'


def gif(screen_w, screen_h, frame_w, frame_h, codes):
    head = b'GIF89a' + struct.pack('<HHBBB', screen_w, screen_h, 0x80, 0, 0) + b'\xff\xff\xff\0\0\0'
    return head + b',' + struct.pack('<HHHHB', 0, 0, frame_w, frame_h, 0) + codes + b';'


def lzw_flat(count, m=2, pen=1):
    """A flat frame as an encoder that never clears the table codes it: each code one pixel longer than
    the one before, up to the longest string the table holds, which then repeats."""
    clear = 1 << m
    width, next_free, prev_len = m + 1, clear + 2, 0
    acc = nbits = 0
    out = bytearray()

    def put(code, w):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += w
        while nbits >= 8:
            out.append(acc & 255)
            acc >>= 8
            nbits -= 8

    put(clear, width)
    left = count
    while left > 0:
        adds = prev_len > 0 and next_free <= 4095
        longest = 1 if prev_len == 0 else prev_len + 1 if adds else 4095 - clear
        n = min(left, longest)
        put(pen if n == 1 else clear + n, width)
        if adds:
            next_free += 1
            if next_free >= 1 << width and width < 12:
                width += 1
        left -= n
        prev_len = n
    put(clear + 1, width)
    if nbits:
        out.append(acc & 255)
    blocks = bytearray([m])
    for at in range(0, len(out), 255):
        part = out[at:at + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks + b'\0')


def rle_bmp(w, h, codes):
    table = b'\0\0\0\0\xff\xff\xff\0'
    offset = 54 + len(table)
    header = b'BM' + struct.pack('<IIIIiiHHIIiiII', offset + len(codes), 0, offset, 40, w, h, 1, 8, 1,
                                 len(codes), 2835, 2835, 2, 0)
    return header + table + codes


FILES = {
    'wave_rate.wav': wave(1, 8, 0x7FFFFFFF, b'\x90' * 100),
    'float_ghz.wav': wave(3, 32, 1000000000, struct.pack('<f', 0.5) * 100),
    'huge.qoi': qoi(16000, 16000),
    'broken.gif': gif(16000, 12900, 16000, 12900, b'\x02\x42' + b'\xff' * 66 + b'\0'),
    'rle.bmp': rle_bmp(16384, 16384, b'\0\1'),
    'screen.gif': gif(16384, 16384, 2100, 2100, lzw_flat(2100 * 2100)),
}

if __name__ == '__main__':
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in FILES.items():
        with open(os.path.join(sys.argv[1], name), 'wb') as f:
            f.write(data)
