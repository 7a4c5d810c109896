#!/usr/bin/env python3
"""Small applets that used to cost gigabytes, made from a plain applet (BASE, as qmapplet writes it):

  records.qma  100,000 declared objects of a type no command creates (37 bytes each, 3.7 MB)
  icons.qma    100,000 declared application icons without a file (kept: only the first is loaded)
  names.qma    10,000 declared files that all name one 100,000-byte name stored once (0.5 MB)
  bomb.qma     packed; its first chunk skips 400,000,000 zero bytes (about 400 KB packed)
  bomb4g.qma   the same with 4,000,000,000 zero bytes (about 4 MB packed)

Usage: make_applets.py BASE OUTDIR [names...]
"""
import os
import struct
import sys
import zlib

RECORDS = 100_000


def declared_chunk(kind, count=RECORDS, name_offset=0, name_length=0):
    # type, id, then name offset, name length, data offset, data size, transparency, load flags and
    # line, then the loader and adapter texts (empty) that applets of version 6 and later carry
    record = lambda i: struct.pack(">BiiiiiiIiHH", kind, i, name_offset, name_length, 0, 0, -1, 0, 0, 0, 0)
    return b"\x02" + struct.pack(">i", count) + b"".join(record(i) for i in range(count))


def shared_names(base, count, length):
    # the name lies behind everything else; offsets count from the container's first byte
    chunk_size = len(declared_chunk(8, count))
    chunk = declared_chunk(8, count, len(base) + chunk_size, length)
    return plain_with(base, chunk) + b"n" * length


def plain_with(base, chunk):
    assert base[:4] == b"QMA\0"
    return base[:4] + chunk + base[4:]


def packed_bomb(base, zeros, path):
    """The packed container of BASE with a skip chunk of that many zero bytes in front, streamed."""
    z = zlib.compressobj()
    with open(path, "wb") as out:
        out.write(b"QMZ\0" + bytes(4))
        out.write(z.compress(base[:4] + b"\x00" + struct.pack(">I", zeros)))
        piece = bytes(1 << 20)
        left = zeros
        while left:
            n = min(left, len(piece))
            out.write(z.compress(piece[:n]))
            left -= n
        out.write(z.compress(base[4:]))
        out.write(z.flush())


def main():
    base = open(sys.argv[1], "rb").read()
    outdir = sys.argv[2]
    names = sys.argv[3:] or ["records", "icons", "names", "bomb", "bomb4g"]
    for name in names:
        path = os.path.join(outdir, name + ".qma")
        if name == "records":
            open(path, "wb").write(plain_with(base, declared_chunk(200)))
        elif name == "icons":
            open(path, "wb").write(plain_with(base, declared_chunk(17)))
        elif name == "names":
            open(path, "wb").write(shared_names(base, 10_000, 100_000))
        elif name == "bomb":
            packed_bomb(base, 400_000_000, path)
        elif name == "bomb4g":
            packed_bomb(base, 4_000_000_000, path)
        else:
            sys.exit("unknown applet " + name)


if __name__ == "__main__":
    main()
