#!/usr/bin/env python3
# Writes the hand-made seeds of fuzz/corpus/sound/ (the sox-made ones: see fuzz/corpus/README.md).
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sound')


def iff(form, freq=8000, comp=0, chunks=(), body=b'', body_size=None):
    b = b'FORM' + struct.pack('>I', 0) + form + b'VHDR' + struct.pack('>I', 20) + bytes(12)
    b += struct.pack('>HBB', freq, 1, comp) + struct.pack('>I', 0x10000)
    for cid, data in chunks:
        b += cid + struct.pack('>I', len(data)) + data + (b'\0' if len(data) & 1 else b'')
    b += b'BODY' + struct.pack('>I', len(body) if body_size is None else body_size) + body
    return b


def wave(chunks=(), fmt_size=16, tag=1, ch=1, rate=8000, bits=16, data=b'', data_size=None):
    b = b'RIFF' + struct.pack('<I', 0) + b'WAVE'
    for cid, d in chunks:
        b += cid + struct.pack('<I', len(d)) + d + (b'\0' if len(d) & 1 else b'')
    b += b'fmt ' + struct.pack('<IHHIIHH', fmt_size, tag, ch, rate, rate * ch * bits // 8, ch * bits // 8, bits)
    b += bytes(fmt_size - 16)
    b += b'data' + struct.pack('<I', len(data) if data_size is None else data_size) + data
    return b


SEEDS = {
    '16sv_stereo': iff(b'16SV', chunks=[(b'CHAN', struct.pack('>I', 6))], body=bytes(range(16))),
    '8svx_odd_chunks': iff(b'8SVX', chunks=[(b'NAME', b'abc'), (b'CHAN', b'\0\0'), (b'ANNO', b'')], body=b'\x01\x02\x03'),
    '8svx_body_oversized': iff(b'8SVX', body=b'\x10\x20', body_size=0x7ffffff0),
    '8svx_compressed': iff(b'8SVX', comp=1, body=b'\x01'),
    'wave_fmt40': wave(fmt_size=40, ch=2, data=bytes(8)),
    'wave_24bit': wave(bits=24, data=bytes(6)),
    'wave_list_first': wave(chunks=[(b'LIST', b'xyz')], bits=8, data=b'\x00\x80\xff', data_size=1000),
    'module_mk': bytes(1080) + b'M.K.',
}

for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(data)
