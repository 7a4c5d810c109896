#!/usr/bin/env python3
# Writes the seeds of fuzz/corpus/ilbm/, bmp/ and gif/: small valid pictures of every layout the
# readers know, and a few broken ones. The GIF seeds carry every pixel as a literal LZW code.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def out(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), 'wb') as f:
        f.write(data)


# --- ILBM ---

def chunk(cid, data):
    return cid + struct.pack('>I', len(data)) + data + (b'\0' if len(data) & 1 else b'')


def form(kind, *chunks):
    body = kind + b''.join(chunks)
    return b'FORM' + struct.pack('>I', len(body)) + body


def bmhd(w, h, planes, masking=0, comp=0, tc=0):
    return chunk(b'BMHD', struct.pack('>HHhhBBBBHBBhh', w, h, 0, 0, planes, masking, comp, 0, tc, 1, 1, w, h))


def cmap(n):
    return chunk(b'CMAP', bytes((i * 37 + k * 11) & 255 for i in range(n) for k in range(3)))


def planar(values, w, h, planes, mask=False):
    rb = (w + 15) // 16 * 2
    b = bytearray()
    for y in range(h):
        for p in range(planes + (1 if mask else 0)):
            row = bytearray(rb)
            for x in range(w):
                if p < planes and (values[y * w + x] >> p) & 1:
                    row[x // 8] |= 0x80 >> (x % 8)
            b += row
    return bytes(b)


def byterun1(raw, row):
    b = bytearray()
    for at in range(0, len(raw), row):
        part = raw[at:at + row]
        i = 0
        while i < len(part):
            j = i
            while j < len(part) and j - i < 128 and part[j] == part[i]:
                j += 1
            if j - i >= 3:
                b += bytes([257 - (j - i), part[i]])
                i = j
            else:
                k = min(len(part), i + 128)
                b += bytes([k - i - 1]) + part[i:k]
                i = k
    return bytes(b)


pens = [(x * 3 + y) % 16 for y in range(5) for x in range(13)]
out('ilbm', 'planes4_raw', form(b'ILBM', bmhd(13, 5, 4), cmap(16), chunk(b'BODY', planar(pens, 13, 5, 4))))
out('ilbm', 'planes4_packed_mask', form(b'ILBM', bmhd(13, 5, 4, 1, 1, 3), cmap(16),
                                        chunk(b'BODY', byterun1(planar(pens, 13, 5, 4, True), 2))))
out('ilbm', 'ehb_crng', form(b'ILBM', bmhd(8, 2, 6, 2, 0, 5), cmap(32), chunk(b'CAMG', struct.pack('>I', 0x80)),
                             chunk(b'CRNG', struct.pack('>hhhBB', 0, 0x0A00, 1, 2, 9)),
                             chunk(b'BODY', planar(list(range(16)), 8, 2, 6))))
out('ilbm', 'ham6', form(b'ILBM', chunk(b'CAMG', struct.pack('>I', 0x800)), bmhd(8, 2, 6), cmap(16),
                         chunk(b'BODY', planar([0x03, 0x1A, 0x25, 0x3F, 0x07, 0x2C, 0x1F, 0x31] * 2, 8, 2, 6))))
out('ilbm', 'ham8_packed', form(b'ILBM', bmhd(8, 2, 8, 0, 1), cmap(64), chunk(b'CAMG', struct.pack('>I', 0x800)),
                                chunk(b'BODY', byterun1(planar([5, 0x7F, 0x81, 0xC0] * 4, 8, 2, 8), 2))))
rgb = [(x * 0x10305 + y * 0x70000) & 0xFFFFFF for y in range(3) for x in range(5)]
out('ilbm', 'deep24_packed', form(b'ILBM', bmhd(5, 3, 24, 0, 1), chunk(b'BODY', byterun1(planar(rgb, 5, 3, 24), 2))))
out('ilbm', 'pbm_packed', form(b'PBM ', bmhd(3, 2, 8, 0, 1), cmap(256), chunk(b'BODY', byterun1(bytes([1, 2, 3, 0, 4, 4, 4, 0]), 4))))
out('ilbm', 'palette_only', form(b'ILBM', bmhd(4, 4, 2), cmap(4)))
out('ilbm', 'body_cut', form(b'ILBM', bmhd(13, 5, 4), cmap(16), chunk(b'BODY', planar(pens, 13, 5, 4)))[:-7])

# --- BMP ---

def bmp(w, h, bits, data, table=(), comp=0, used=0):
    off = 54 + 4 * len(table)
    b = b'BM' + struct.pack('<IIIIiiHHIIiiII', off + len(data), 0, off, 40, w, h, 1, bits, comp, len(data), 2835, 2835, used, 0)
    return b + b''.join(struct.pack('<I', c) for c in table) + data


grey = [i * 0x10101 for i in range(256)]
out('bmp', 'rgb24', bmp(3, 2, 24, bytes(range(24))))
out('bmp', 'rgb16', bmp(2, 2, 16, b'\xff\xff\x1f\x00\x00\xf8\xe0\x07'))
out('bmp', 'rgb32', bmp(2, 1, 32, bytes(range(8))))
out('bmp', 'pal1', bmp(9, 2, 1, b'\xa5\x80\0\0\x5a\x00\0\0', [0, 0xFFFFFF]))
out('bmp', 'pal4_used12', bmp(5, 1, 4, b'\x01\xb2\xc0\x00', grey[:12], used=12))
out('bmp', 'pal8', bmp(3, 2, 8, bytes([1, 2, 3, 0, 4, 5, 6, 0]), grey))
out('bmp', 'rle8', bmp(4, 4, 8, bytes([4, 7, 0, 0, 0, 3, 1, 2, 3, 0, 0, 2, 1, 1, 2, 9, 0, 0, 255, 5, 0, 1]), grey, comp=1))
out('bmp', 'topdown', bmp(2, -2, 24, bytes(16)))

# --- GIF ---

def lzw_literal(pixels, m=8):
    codes, clear, width = [], 1 << m, m + 1
    nxt, first = clear + 2, True
    codes.append(clear)
    for p in pixels:
        if not first and nxt + 1 >= (1 << width):
            codes.append(clear)
            nxt, first = clear + 2, True
        codes.append(p)
        if not first:
            nxt += 1
        first = False
    codes.append(clear + 1)
    acc = bits = 0
    data = bytearray()
    for c in codes:
        acc |= c << bits
        bits += width
        while bits >= 8:
            data.append(acc & 255)
            acc >>= 8
            bits -= 8
    if bits:
        data.append(acc & 255)
    b = bytearray([m])
    for at in range(0, len(data), 255):
        part = data[at:at + 255]
        b += bytes([len(part)]) + part
    return bytes(b + b'\0')


def gif(w, h, frames, bg=0):
    b = b'GIF89a' + struct.pack('<HHBBB', w, h, 0x83, bg, 0) + bytes((i * 50) & 255 for i in range(48))
    for f in frames:
        b += f
    return b + b';'


def gce(disposal, transparent=-1, delay=0):
    return bytes([0x21, 0xF9, 4, disposal << 2 | (transparent >= 0)]) + struct.pack('<H', delay) + bytes([max(transparent, 0), 0])


def frame(x, y, w, h, pixels, interlace=False, local=None):
    flags = (0x40 if interlace else 0) | (0x81 if local else 0)
    b = b'\x2c' + struct.pack('<HHHHB', x, y, w, h, flags)
    if local:
        b += local
    return b + lzw_literal(pixels)


out('gif', 'still', gif(3, 2, [frame(0, 0, 3, 2, [1, 2, 3, 4, 5, 6])]))
out('gif', 'anim_disposals', gif(4, 4, [
    gce(1, -1, 7) + frame(0, 0, 4, 4, [2] * 16),
    b'\x21\xfe\x05hello\x00' + gce(2, 0, 12) + frame(1, 1, 2, 2, [3, 0, 3, 3]),
    gce(3) + frame(0, 0, 1, 1, [4]),
    frame(3, 3, 1, 1, [5]),
    gce(0, 1) + frame(2, 2, 4, 4, list(range(16)), local=bytes(12)),
], bg=1))
rows = [(x + y) % 8 for y in range(11) for x in range(5)]
laced = [p for s, st in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(s, 11, st) for p in rows[y * 5:y * 5 + 5]]
out('gif', 'interlaced', gif(5, 11, [frame(0, 0, 5, 11, laced, interlace=True)]))
out('gif', 'full_restart', gif(3, 3, [frame(0, 0, 3, 3, [1] * 9), frame(0, 0, 1, 1, [2]), frame(0, 0, 3, 3, [3] * 9),
                                      frame(1, 1, 1, 1, [4]), frame(2, 2, 1, 1, [5])]))
out('gif', 'cut', gif(3, 2, [frame(0, 0, 3, 2, [1, 2, 3, 4, 5, 6])])[:-6])
