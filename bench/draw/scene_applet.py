#!/usr/bin/env python3
"""Writes the assembler text of the draw benchmark's scene as an applet: 10,000 shapes in four blocks
of 2,500 (boxes, circles, 12-point polygons, 5-thick lines), 10 to 200 pixels, with anti-aliasing,
border and shadow, on a 1920 x 1080 display. Sizes, places and colours come from the same
multiplicative generator (48271, modulo 2^31 - 1, seed 7) as bench_shapes' in-process scene.
Usage: scene_applet.py > scene.qasm"""
import math

PER_KIND = 2500
out = []
emit = out.append


def rnd(reg, lo, hi):
    emit(f"    MUL         r10, r10, 48271")
    emit(f"    MOD         r10, r10, 2147483647")
    emit(f"    MOD         {reg}, r10, {hi - lo + 1}")
    emit(f"    ADD         {reg}, {reg}, {lo}")


def call(name, args, first=20):
    emit(f'    GLOBAL_GET  r{first}, "{name}"')
    for i, a in enumerate(args):
        emit(f"    COPY        r{first + 1 + i}, {a}" if a.startswith("r") else f"    LOADCONST   r{first + 1 + i}, {a}")
    emit(f"    CALL        r{first}, {len(args) + 1}, 1")


emit(".function main")
emit('    .source "@scene.qws"')
emit("    .line 1")
emit("    LOADCONST   r10, 7")
call("setfillstyle", ["1"])
call("setformstyle", ["112"])
for kind in range(4):
    emit(f"    LOADNUM     r0, 1, 0")
    emit(f"    LOADCONST   r1, {PER_KIND}")
    emit(f"    LOADNUM     r2, 1, 0")
    emit(f"    SUB         r0, r0, r2")
    emit(f"    JUMP        step{kind}")
    emit(f"body{kind}:")
    rnd("r11", 10, 200)
    rnd("r12", 10, 200)
    rnd("r13", -50, 1869)
    rnd("r14", -50, 1029)
    rnd("r15", 0, 0xFFFFFF)
    if kind == 0:
        call("box", ["r13", "r14", "r11", "r12", "r15"])
    elif kind == 1:
        emit("    IDIV        r16, r11, 2")
        call("circle", ["r13", "r14", "r16", "r15"])
    elif kind == 2:
        emit("    TABLE_NEW   r30, 0, 0")
        for k in range(12):
            a, r = k * 2 * math.pi / 12, 0.5 if k % 2 else 0.25
            emit(f"    MUL         r17, r11, {0.5 + r * math.cos(a)!r}")
            emit(f"    INDEX_SET   r30, {2 * k}, r17")
            emit(f"    MUL         r17, r12, {0.5 + r * math.sin(a)!r}")
            emit(f"    INDEX_SET   r30, {2 * k + 1}, r17")
        call("polygon", ["r13", "r14", "r30", "12", "r15"], first=40)
    else:
        emit("    ADD         r16, r13, r11")
        emit("    ADD         r17, r14, r12")
        call("line", ["r13", "r14", "r16", "r17", "r15", "5"])
    emit(f"step{kind}:")
    emit(f"    FORSTEP     r0, body{kind}")
emit("    RETURN      r0, 1, 0")
emit(".end")
print("\n".join(out))
