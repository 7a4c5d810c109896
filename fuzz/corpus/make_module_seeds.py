# Writes the module seeds of fuzz_module: every effect once over two patterns, and a file whose loops,
# offsets and sample numbers point outside its samples. Run from the repository root.
import struct


def module(cells, samples, order, song_len):
    out = bytearray(1084)
    out[0:5] = b'seeds'
    for i, (data, vol, rs, rl) in enumerate(samples):
        h = 20 + i * 30
        out[h + 22:h + 24] = struct.pack('>H', len(data) // 2)
        out[h + 25] = vol
        out[h + 26:h + 28] = struct.pack('>H', rs // 2)
        out[h + 28:h + 30] = struct.pack('>H', rl // 2)
    out[950] = song_len
    for i, o in enumerate(order):
        out[952 + i] = o
    out[1080:1084] = b'M.K.'
    n = max(out[952:1080]) + 1
    pats = bytearray(1024 * n)
    for (p, r, c, period, smp, eff, par) in cells:
        o = p * 1024 + r * 16 + c * 4
        pats[o:o + 4] = bytes([(smp & 0xF0) | (period >> 8), period & 0xFF, ((smp & 15) << 4) | eff, par])
    out += pats
    for (data, _, _, _) in samples:
        out += bytes(data)
    return bytes(out)


sq = [100 if (i // 8) % 2 else 156 for i in range(512)]
effects = [(0, 0x37), (1, 3), (2, 3), (3, 8), (4, 0x46), (5, 0x12), (6, 0x21), (7, 0x46), (9, 1), (0xA, 0x0F),
           (0xC, 40), (0xE, 0x00), (0xE, 0x13), (0xE, 0x31), (0xE, 0x42), (0xE, 0x53), (0xE, 0x60), (0xE, 0x62),
           (0xE, 0x72), (0xE, 0x92), (0xE, 0xA2), (0xE, 0xB2), (0xE, 0xC2), (0xE, 0xD2), (0xE, 0xE1), (0xE, 0xF7),
           (0xF, 3), (0xF, 0x80), (0xB, 1), (0xD, 0x10)]
cells = []
for i, (e, p) in enumerate(effects):
    cells.append((i // 16, (i % 16) * 4, i % 4, [428, 404, 381, 856, 113][i % 5], 1 + i % 2, e, p))
open('fuzz/corpus/module/effects', 'wb').write(module(cells, [(sq, 64, 0, 512), (sq[:300], 40, 100, 100)], [0, 1], 2))
open('fuzz/corpus/module/bad_loops', 'wb').write(
    module([(0, 0, 0, 428, 1, 9, 9), (0, 1, 1, 0, 33, 0, 0)], [(sq, 64, 400, 400), (sq[:64], 64, 200, 50)], [0], 0))
