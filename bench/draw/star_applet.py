#!/usr/bin/env python3
"""Writes the assembler text of the vector path benchmark as an applet: a star of 1,000 line
segments (radii 530 and 250 about 960, 540, as bench_vector_paths draws it), drawn COUNT times onto a
1920 x 1080 brush, filled, or stroked 5 wide with round joins. With COUNT 0 it only builds the path.
Usage: star_applet.py filled|stroked COUNT > star.qasm"""
import math
import sys

mode, count = sys.argv[1], int(sys.argv[2])
out = []
emit = out.append


def call(name, args, first=20):
    emit(f'    GLOBAL_GET  r{first}, "{name}"')
    for i, a in enumerate(args):
        emit(f"    COPY        r{first + 1 + i}, {a}" if a.startswith("r") else f"    LOADCONST   r{first + 1 + i}, {a}")
    emit(f"    CALL        r{first}, {len(args) + 1}, 1")


emit(".function main")
emit('    .source "@star.qws"')
emit("    .line 1")
call("createbrush", ["1", "1920", "1080"])
call("selectbrush", ["1"])
call("setformstyle", ["16"])  # anti-aliased
if mode == "filled":
    call("setfillstyle", ["1"])
else:
    call("setfillstyle", ["0"])
    call("setlinewidth", ["5"])
    call("setlinejoin", ["1"])
call("startpath", ["1"])
for i in range(1000):
    a, r = 2 * math.pi * i / 1000, 250 if i % 2 else 530
    call("lineto" if i else "moveto", ["1", repr(960 + r * math.cos(a)), repr(540 + r * math.sin(a))])
call("closepath", ["1"])
if count:
    emit("    LOADNUM     r0, 1, 0")
    emit(f"    LOADCONST   r1, {count}")
    emit("    LOADNUM     r2, 1, 0")
    emit("    SUB         r0, r0, r2")
    emit("    JUMP        step")
    emit("body:")
    call("drawpath", ["1", "430", "10", "0xFF8000"])
    emit("step:")
    emit("    FORSTEP     r0, body")
emit("    RETURN      r0, 1, 0")
emit(".end")
print("\n".join(out))
