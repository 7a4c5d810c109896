#!/usr/bin/env python3
"""Writes the seeds of fuzz_commands: one short call sequence per library, commands named here and
turned into the target's indices by the list the target prints (QM_FUZZ_LIST=1).
Usage: make_commands_seeds.py <fuzz_commands binary> <output folder>"""
import os
import subprocess
import sys

WORDS = ["", "#", "x", "width", "height", "id", "type", "mode", "name", "file", "text", "color", "x1", "y1",
         "frames", "size", "speed", "delay", "layers", "font", "style", "count", "loop", "time"]


def num(v):
    if 0 <= v <= 3:
        return bytes([0, v])  # type 0 (number), kind < 100: v
    if -128 <= v <= 127:
        return bytes([0, 100, v & 0xFF])
    return bytes([0, 160]) + ((v & 0xFFFF) << 16).to_bytes(4, "big")


EDGE = ["0", "1", "2", "3", "-1", "-2", "0.5", "-0.5", "255", "256", "32767", "32768", "-32768", "65535", "1e9",
        "-1e9", "2^31-1", "-2^31", "2^32", "2^53+1", "1e300", "-1e300", "1e-300", "nan", "inf", "-inf"]


def edge(name):
    return bytes([0, 215, EDGE.index(name)])  # type 0 (number), kind >= 215: an edge value


def word(w):
    return bytes([7, 0, WORDS.index(w)])  # type 7 (string), kind < 120: a word


def table(fields):
    out = bytes([11, len(fields)])
    for k, v in fields:
        out += bytes([WORDS.index(k)]) + v
    return out


def call(index, *args):
    return bytes([index >> 8, index & 0xFF, len(args)]) + b"".join(args)


SEEDS = {
    "string": [("upperstr", [word("text")]), ("splitstr", [word("x1"), word("x")]), ("midstr", [word("width"), num(2), num(-1)])],
    "math": [("pow", [num(2), num(100)]), ("mod", [num(5), num(0)]), ("rnd", [num(-5)])],
    "graphics": [("createbrush", [num(1), num(20), num(10)]), ("displaybrush", [num(1), num(3), num(3)]), ("setpointer", [num(2)])],
    "draw": [("box", [num(1), num(2), num(60), num(50), num(255)]), ("circle", [num(-10), num(3), num(100)]), ("polygon", [num(1), num(2), table([("x", num(3))]), num(3)])],
    "moveobject": [("clearmove", [num(1)])],
    "dos": [("openfile", [num(1), word("file"), num(1006)]), ("writeline", [num(1), word("text")]), ("closefile", [num(1)]), ("filetostring", [word("file")])],
    "event": [("setinterval", [num(1), num(0), num(2)]), ("checkevent", []), ("clearinterval", [num(1)])],
    "system": [("getversion", []), ("gettimer", []), ("serializetable", [table([("x", num(2)), ("y1", table([]))])])],
    "layers": [("enablelayers", []), ("box", [num(1), num(1), num(10), num(10)]), ("setlayershadow", [num(1), num(3)]), ("removelayer", [num(1)])],
    "text": [("textout", [num(1), num(1), word("text")]), ("createtextobject", [num(1), word("name")]), ("rotatetextobject", [num(1), num(-100)])],
    "anim": [("createbrush", [num(1), num(8), num(8)]), ("createanim", [num(1), num(1), num(4), num(4), num(3), num(2)]), ("scaleanim", [num(1), num(40), num(30)]), ("displayanimframe", [num(1), num(0), num(0), num(2)])],
    "display": [("changedisplaysize", [num(100), num(-5)]), ("setdisplayattributes", [table([("width", num(0))])]), ("selectdisplay", [num(2)])],
    "sound": [("createsample", [num(1), table([]), num(100)]), ("playsample", [num(1)]), ("stopsample", [num(1)])],
    "brush": [("createbrush", [num(1), num(9), num(9)]), ("rotatebrush", [num(1), num(45)]), ("blurbrush", [num(1), num(100)])],
    "bgpic": [("createbgpic", [num(1), num(30), num(30)]), ("scalebgpic", [num(1), num(1), num(-1)]), ("displaybgpic", [num(1)])],
    "transitionfx": [("getrandomfx", [num(3)])],
    "sprite": [("createsprite", [num(1), num(1)]), ("createbrush", [num(1), num(8), num(8)]), ("createsprite", [num(2), num(1), num(1)]), ("displaysprite", [num(2), num(5), num(5)])],
    "memblock": [("allocmem", [num(1), num(100)]), ("poke", [num(1), num(99), num(-1)]), ("peek", [num(1), num(100)])],
    "vectorgraphics": [("startpath", [num(1)]), ("addcircletopath", [num(1), num(3), num(3), num(100)]), ("drawpath", [num(1), num(0), num(0)])],
    "icon": [("createicon", [num(1), table([])]), ("addiconimage", [num(1), table([])]), ("saveicon", [num(1), word("file")])],
    "palette": [("createpalette", [num(1)]), ("setpalettepen", [num(300)]), ("cyclepalette", [num(1), num(-2), num(3)])],
    "serial": [("closeserialport", [num(1)]), ("readserialdata", [num(1), num(-1)])],
    "network": [("senddata", [num(1), word("text")]), ("getlocalinterfaces", [])],
    "video": [("openvideo", [num(1), word("file")]), ("playvideo", [num(1)])],
    "arexx": [("getplugins", [])],
    # found by the fuzzer: sizes far outside int
    "bgpic_scale_huge": [("createbgpic", [num(2), num(30), num(30)]), ("scalebgpic", [num(2), edge("-1e300"), edge("1e300")])],
    "bgpic_create_huge": [("createbgpic", [num(2), edge("-1e300"), num(5)]), ("creategradientbgpic", [num(3), num(1), num(0), num(255), edge("1e300"), edge("-inf")])],
    "anim_frame_min": [("createbrush", [num(1), num(8), num(8)]), ("createanim", [num(1), num(1), num(4), num(4), num(3), num(2)]), ("displayanimframe", [num(1), num(0), num(0), edge("-2^31")])],
    "brush_pen_huge": [("createbrush", [num(1), num(8), num(8)]), ("setbrushpen", [num(1), num(2), edge("-1e300")]), ("writebrushpixel", [num(1), num(1), num(1), edge("nan")]), ("floodfill", [num(1), num(1), num(1), edge("1e300"), edge("-inf")])],
    "text_scale_huge": [("createtextobject", [num(1), word("text")]), ("scaletextobject", [num(1), edge("-1e300"), edge("nan")])],
    # a long synchronous transition paced at one frame a second: the target does not wait for frames
    "clearscreen_paced": [("setfpslimit", [num(1)]), ("enablevwait", []), ("clearscreen", [num(116), num(255), num(1)])],
}


def main():
    binary, out = sys.argv[1], sys.argv[2]
    listing = subprocess.run([binary, "-runs=0"], env=dict(os.environ, QM_FUZZ_LIST="1"),
                             capture_output=True, text=True).stderr
    index = {}
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].isdigit():
            index[parts[1]] = int(parts[0])
    os.makedirs(out, exist_ok=True)
    for lib, calls in SEEDS.items():
        data = b"".join(call(index[name], *args) for name, args in calls)
        with open(os.path.join(out, lib), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
