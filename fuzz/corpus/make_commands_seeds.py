#!/usr/bin/env python3
"""Writes the seeds of fuzz_commands from the call sequences below, in the input format of
fuzz/commands_input.h. Commands, names, words, function keys and metamethods are named here and turned
into the target's indices by the lists the target prints (QM_FUZZ_LIST=1).
Usage: make_commands_seeds.py <fuzz_commands binary> <output folder> [--all] [seed names...]
The seeds of HELD_BACK fail on today's code; they are written only with --all or by name, and join the
committed corpus once their fault is mended."""
import os
import subprocess
import sys

# kind values of commands_input.cpp's `kinds` table (the first of each kind's range)
KIND = dict(number=0, text=10, table=16, metatable=19, function=20, command=22, boolean=23, nil=24,
            earlier=26, parameter=29)
EDGE = ["0", "1", "2", "3", "-1", "-2", "0.5", "-0.5", "255", "256", "32767", "32768", "-32768", "65535", "1e9",
        "-1e9", "2^31-1", "-2^31", "2^32", "2^53+1", "1e300", "-1e300", "1e-300", "nan", "inf", "-inf"]
LISTS = {}  # filled from the target: command, name, word, key, event -> index


def u16(v):
    return bytes([v >> 8, v & 0xFF])


class V:
    """A value: its bytes with the kind byte first."""
    def __init__(self, data):
        self.data = data


def number_bytes(v):
    if 0 <= v <= 3:
        return bytes([v])  # sel < 100: 0..3
    if -128 <= v <= 127:
        return bytes([100, v & 0xFF])
    if -32768 <= v <= 32767:
        return bytes([160]) + ((v & 0xFFFF) << 16).to_bytes(4, "big")
    raise ValueError(v)


def num(v):
    return V(bytes([KIND["number"]]) + number_bytes(v))


def edge(name):
    return V(bytes([KIND["number"], 215, EDGE.index(name)]))


def text_bytes(t):
    if t in LISTS["name"]:
        return bytes([0, LISTS["name"][t]])  # a shared name
    if t in LISTS["word"]:
        return bytes([150, LISTS["word"][t]])
    data = t.encode()
    assert len(data) < 24 and not any(c in data for c in b"/\\:~\0"), t
    return bytes([200, len(data)]) + data


def text(t):
    return V(bytes([KIND["text"]]) + text_bytes(t))


def vname(k):
    """The (k + 1)th of the virtual file names that calls returned so far (at most the last four)."""
    return V(bytes([KIND["text"], 0, len(LISTS["name"]) + k]))


def key_bytes(k):
    if isinstance(k, int):
        return bytes([184 + k])  # 184 % 8 == 0
    if k in LISTS["word"]:
        return bytes([0, LISTS["word"][k]])
    return bytes([100, LISTS["key"][k]])


def fields_bytes(fields):
    out = bytes([len(fields)])
    for k, v in fields:
        out += key_bytes(k) + v.data
    return out


def table(fields=()):
    return V(bytes([KIND["table"]]) + fields_bytes(list(fields)))


def metatable(fields, events):
    """events: (metamethod, callable) pairs; a callable is fn(...), cmd(...), table(...) or earlier(k)."""
    out = bytes([KIND["metatable"]]) + fields_bytes(list(fields)) + bytes([len(events) - 1])
    for event, c in events:
        out += bytes([LISTS["event"][event]])
        kind = c.data[0]
        if kind == KIND["function"]:
            out += bytes([0]) + c.data[1:]
        elif kind == KIND["command"]:
            out += bytes([5]) + c.data[1:]
        elif kind == KIND["table"]:
            out += bytes([6]) + c.data[1:]
        else:
            out += bytes([7]) + c.data[1:]
    return V(out)


ENDS = ["none", "number", "nil", "text", "parameter", "raise", "earlier"]


def fn(calls, end="none", value=None):
    """A script function: calls are (command, [values]) or (command, [values], "raise") for a call whose
    error ends the function; end is one of ENDS, with value a number, text or earlier pick."""
    out = bytes([KIND["function"], len(calls)])
    for c in calls:
        name, args = c[0], c[1]
        mode = len(args) if len(c) < 3 else 128 + (len(args) - 128 % 9) % 9
        out += u16(LISTS["command"][name]) + bytes([mode]) + b"".join(a.data for a in args)
    out += bytes([ENDS.index(end)])
    if end == "number":
        out += number_bytes(value)
    elif end == "text":
        out += text_bytes(value)
    elif end == "earlier":
        out += bytes([value])
    return V(out)


def cmd(name):
    return V(bytes([KIND["command"]]) + u16(LISTS["command"][name]))


def boolean(b):
    return V(bytes([KIND["boolean"], int(b)]))


def nil():
    return V(bytes([KIND["nil"]]))


def earlier(pick):
    return V(bytes([KIND["earlier"], pick]))


def param(k):
    return V(bytes([KIND["parameter"], k]))


def call(name, *args):
    return u16(LISTS["command"][name]) + bytes([len(args)]) + b"".join(a.data for a in args)


MODE_WRITE = 1006  # the dos library's #MODE_WRITE


def seeds():
    return {
        # one short call sequence per library
        "string": [("upperstr", [text("text")]), ("splitstr", [text("x1"), text("x")]), ("midstr", [text("width"), num(2), num(-1)])],
        "math": [("pow", [num(2), num(100)]), ("mod", [num(5), num(0)]), ("rnd", [num(-5)])],
        "graphics": [("createbrush", [num(1), num(20), num(10)]), ("displaybrush", [num(1), num(3), num(3)]), ("setpointer", [num(2)])],
        "draw": [("box", [num(1), num(2), num(60), num(50), num(255)]), ("circle", [num(-10), num(3), num(100)]), ("polygon", [num(1), num(2), table([("x", num(3))]), num(3)])],
        "moveobject": [("clearmove", [num(1)])],
        "dos": [("openfile", [num(1), text("file"), num(MODE_WRITE)]), ("writeline", [num(1), text("text")]), ("closefile", [num(1)]), ("filetostring", [text("file")])],
        "event": [("setinterval", [num(1), num(0), num(2)]), ("checkevent", []), ("clearinterval", [num(1)])],
        "system": [("getversion", []), ("gettimer", []), ("serializetable", [table([("x", num(2)), ("y1", table([]))])])],
        "layers": [("enablelayers", []), ("box", [num(1), num(1), num(10), num(10)]), ("setlayershadow", [num(1), num(3)]), ("removelayer", [num(1)])],
        "text": [("textout", [num(1), num(1), text("text")]), ("createtextobject", [num(1), text("name")]), ("rotatetextobject", [num(1), num(-100)])],
        "anim": [("createbrush", [num(1), num(8), num(8)]), ("createanim", [num(1), num(1), num(4), num(4), num(3), num(2)]), ("scaleanim", [num(1), num(40), num(30)]), ("displayanimframe", [num(1), num(0), num(0), num(2)])],
        "display": [("changedisplaysize", [num(100), num(-5)]), ("setdisplayattributes", [table([("width", num(0))])]), ("selectdisplay", [num(2)])],
        "sound": [("createsample", [num(1), table([]), num(100)]), ("playsample", [num(1)]), ("stopsample", [num(1)])],
        "brush": [("createbrush", [num(1), num(9), num(9)]), ("rotatebrush", [num(1), num(45)]), ("blurbrush", [num(1), num(100)])],
        "bgpic": [("createbgpic", [num(1), num(30), num(30)]), ("scalebgpic", [num(1), num(1), num(-1)]), ("displaybgpic", [num(1)])],
        "transitionfx": [("getrandomfx", [num(3)])],
        "sprite": [("createsprite", [num(1), num(1)]), ("createbrush", [num(1), num(8), num(8)]), ("createsprite", [num(2), num(1), num(1)]), ("displaysprite", [num(2), num(5), num(5)])],
        "memblock": [("allocmem", [num(1), num(100)]), ("poke", [num(1), num(99), num(-1)]), ("peek", [num(1), num(100)])],
        "vectorgraphics": [("startpath", [num(1)]), ("addcircletopath", [num(1), num(3), num(3), num(100)]), ("drawpath", [num(1), num(0), num(0)])],
        "icon": [("createicon", [num(1), table([])]), ("addiconimage", [num(1), table([])]), ("saveicon", [num(1), text("file")])],
        "palette": [("createpalette", [num(1)]), ("setpalettepen", [num(300)]), ("cyclepalette", [num(1), num(-2), num(3)])],
        "serial": [("closeserialport", [num(1)]), ("readserialdata", [num(1), num(-1)])],
        "network": [("senddata", [num(1), text("text")]), ("getlocalinterfaces", [])],
        "video": [("openvideo", [num(1), text("file")]), ("playvideo", [num(1)])],
        "arexx": [("getplugins", [])],
        # GetAvailableFonts: fontconfig's first load keeps a block that the leak suppression covers
        "font_list": [("getavailablefonts", [])],
        # found by the fuzzer: sizes far outside int
        "bgpic_scale_huge": [("createbgpic", [num(2), num(30), num(30)]), ("scalebgpic", [num(2), edge("-1e300"), edge("1e300")])],
        "bgpic_create_huge": [("createbgpic", [num(2), edge("-1e300"), num(5)]), ("creategradientbgpic", [num(3), num(1), num(0), num(255), edge("1e300"), edge("-inf")])],
        "anim_frame_min": [("createbrush", [num(1), num(8), num(8)]), ("createanim", [num(1), num(1), num(4), num(4), num(3), num(2)]), ("displayanimframe", [num(1), num(0), num(0), edge("-2^31")])],
        "brush_pen_huge": [("createbrush", [num(1), num(8), num(8)]), ("setbrushpen", [num(1), num(2), edge("-1e300")]), ("writebrushpixel", [num(1), num(1), num(1), edge("nan")]), ("floodfill", [num(1), num(1), num(1), edge("1e300"), edge("-inf")])],
        "text_scale_huge": [("createtextobject", [num(1), text("text")]), ("scaletextobject", [num(1), edge("-1e300"), edge("nan")])],
        # a long synchronous transition paced at one frame a second: the target does not wait for frames
        "clearscreen_paced": [("setfpslimit", [num(1)]), ("enablevwait", []), ("clearscreen", [num(116), num(255), num(1)])],
    }


def freeing_seeds():
    """Each command that calls script code, with script code that frees, closes or changes what the
    command works on. Earlier values are numbered in the order they were made (tables, functions, and
    the tables, functions and handles that calls returned): earlier(k) is the (k + 1)th."""
    files = [("openfile", [num(1), text("a.txt")]), ("openfile", [num(2), text("sub/a.txt")]),
             ("openfile", [num(3), text("b.bin"), num(MODE_WRITE)])]
    three = table([(0, num(3)), (1, num(1)), (2, num(2))])
    return {
        "cb_applypatch_close": files + [("applypatch", [num(1), num(2), num(3), fn([("closefile", [num(1)])])])],
        "cb_applypatch_command": files + [("applypatch", [num(1), num(2), num(3), cmd("closefile")])],
        "cb_sort_shrink": [("sort", [three, fn([("removeitem", [earlier(0)]), ("insertitem", [earlier(0), text("a.txt")])], "parameter")])],
        "cb_sort_again": [("sort", [three, fn([("sort", [earlier(0), fn([], "number", 1)])], "number", -1)])],
        "cb_foreach_clear": [("foreach", [three, fn([("removeitem", [earlier(0), param(0)]), ("removeitem", [earlier(0)])])])],
        "cb_foreachi_grow": [("foreachi", [three, fn([("insertitem", [earlier(0), param(1)])], "raise")])],
        "cb_copyfile_delete": [("copyfile", [text("a.txt"), text("sub"), table([("callback", fn([("deletefile", [text("sub/a.txt")]), ("deletefile", [text("a.txt")])])), ("force", num(1))])])],
        "cb_copyfile_async": [("copyfile", [text("a.txt"), text("sub"), table([("async", num(1)), ("callback", fn([("cancelasyncoperation", [earlier(1)], "raise")], "number", 1))])]),
                              ("continueasyncoperation", [earlier(2)]), ("continueasyncoperation", [earlier(2)])],
        "cb_movefile_over": [("movefile", [text("a.txt"), text("sub"), fn([("movefile", [text("sub/a.txt"), text("b.bin")])], "number", 1)])],
        "cb_deletefile_tree": [("deletefile", [text("sub"), table([("recursive", num(1)), ("callback", fn([("deletefile", [text("sub"), table([("recursive", num(1))])])], "number", 1))])])],
        "cb_patternreplace": [("patternreplacestr", [text("First second third"), text("%a+"), fn([("patternreplacestr", [param(0), text("%a"), fn([], "text", "x")])], "parameter")])],
        "cb_timeout_clear": [("settimeout", [num(1), fn([("cleartimeout", [num(1)]), ("settimeout", [num(1), earlier(0), num(1)])]), num(1)]), ("checkevents", []), ("checkevents", [])],
        "cb_interval_clear": [("setinterval", [num(1), fn([("clearinterval", [num(1)])]), num(1)]), ("checkevents", []), ("checkevent", [])],
        "cb_runcallback": [("runcallback", [fn([("runcallback", [earlier(0)]), ("checkevent", [])]), text("a.txt")]), ("checkevents", [])],
        "cb_coroutine": [("createcoroutine", [fn([("yieldcoroutine", [num(1)]), ("resumecoroutine", [earlier(0)])], "raise")]), ("resumecoroutine", [earlier(1)]), ("resumecoroutine", [earlier(1)])],
        "cb_raiseonerror": [("raiseonerror", [fn([("raiseonerror", [num(0)]), ("closefile", [num(1)], "raise")])]), ("closefile", [num(3)]), ("closefile", [num(3)])],
        "cb_fillmusic_close": [("installeventhandler", [table([("fillmusicbuffer", fn([("closemusic", [num(1)])]))])]), ("createmusic", [num(1), num(8000), num(0)])],
        "cb_fillmusic_play": [("installeventhandler", [table([("fillmusicbuffer", fn([]))])]), ("createmusic", [num(1), num(8000), num(0)]),
                              ("installeventhandler", [table([("fillmusicbuffer", fn([("closemusic", [num(1)])]))])]),
                              ("playmusic", [num(1)]), ("flushmusicbuffer", [num(1)])],
        "cb_button": [("makebutton", [num(1), num(0), num(0), num(0), num(10), num(10), table([("onmousedown", fn([("deletebutton", [num(1)])]))])])],
        "cb_debugprint_tostring": [("debugprint", [metatable([], [("__tostring", fn([("debugprint", [earlier(0)])], "text", "a.txt"))])])],
        "opt_index_displaybrush": [("createbrush", [num(1), num(8), num(8)]), ("displaybrush", [num(1), num(0), num(0), metatable([], [("__index", fn([("freebrush", [num(1)])]))])])],
        "opt_index_playsample": [("loadsample", [num(1), text("s.wav")]), ("playsample", [num(1), metatable([], [("__index", fn([("freesample", [num(1)])]))])])],
        "opt_index_layerstyle": [("enablelayers", []), ("box", [num(1), num(1), num(10), num(10)]),
                                 ("setlayerstyle", [num(1), metatable([("x", num(3))], [("__index", fn([("removelayer", [num(1)])]))])])],
        "opt_index_loadbrush": [("loadbrush", [num(1), text("p.bmp"), metatable([], [("__index", fn([("freebrush", [num(1)]), ("loadbrush", [num(1), text("p.bmp")])]))])])],
        "opt_index_command": [("createbrush", [num(1), num(8), num(8)]), ("displaybrush", [num(1), num(0), num(0), metatable([], [("__index", cmd("freebrush"))])])],
        "shared_files": [("loadbrush", [num(1), text("p.bmp")]), ("loadsample", [num(1), text("s.wav")]),
                         ("compressfile", [text("a.txt"), text("./a.txt")]), ("decompressfile", [text("sub/a.txt"), text("sub/a.txt")])],
        "vfile_block": [("definevirtualfilefromstring", [text("HELLOWORLD"), text("x")]), ("allocmemfromvirtualfile", [num(1), vname(0)]),
                       ("poke", [num(1), num(0), num(74)]), ("filetostring", [vname(0)])],
    }


# fail today: an options table whose __index frees the object the command already looked up, a
# FillMusicBuffer handler that closes its music inside FlushMusicBuffer
HELD_BACK = {"opt_index_displaybrush", "opt_index_layerstyle", "opt_index_playsample", "cb_fillmusic_play"}


def load_lists(binary):
    listing = subprocess.run([binary, "/dev/null"], env=dict(os.environ, QM_FUZZ_LIST="1"),
                             capture_output=True, text=True).stderr
    for kind in ("command", "name", "word", "key", "event"):
        LISTS[kind] = {}
    for line in listing.splitlines():
        parts = line.split(" ")
        if len(parts) >= 2 and parts[0].isdigit():
            LISTS["command"][parts[1]] = int(parts[0])
        elif len(parts) >= 2 and parts[0] in LISTS and parts[1].isdigit():
            LISTS[parts[0]].setdefault(" ".join(parts[2:]), int(parts[1]))


def main():
    binary, out = sys.argv[1], sys.argv[2]
    load_lists(binary)
    wanted = set(a for a in sys.argv[3:] if a != "--all")
    everything = "--all" in sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    for name, calls in {**seeds(), **freeing_seeds()}.items():
        if wanted and name not in wanted:
            continue
        if name in HELD_BACK and not wanted and not everything:
            continue
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"".join(call(c[0], *c[1]) for c in calls))


if __name__ == "__main__":
    main()
