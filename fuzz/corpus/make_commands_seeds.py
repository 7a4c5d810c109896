#!/usr/bin/env python3
"""Writes the seeds of fuzz_commands from the call sequences below, in the input format of
fuzz/commands_input.h. Commands, names, words, function keys and metamethods are named here and turned
into the target's indices by the lists the target prints (QM_FUZZ_LIST=1).
Usage: make_commands_seeds.py <fuzz_commands binary> <output folder> [--all] [--window | --poster] [seed names...]
       make_commands_seeds.py <fuzz_commands binary> --dict <dictionary file>
The seeds of HELD_BACK fail on today's code; they are written only with --all or by name, and join the
committed corpus once their fault is mended. --window writes the seeds of fuzz_commands_window (the
same format): WINDOW_SEEDS; --poster (with the fuzz_commands_poster binary) those of the plug-in thread
and of the hostile file adapter, poster_seeds() and hostile_seeds()."""
import os
import subprocess
import tempfile
import sys

# kind values of commands_input.cpp's `kinds` table (the first of each kind's range)
KIND = dict(number=0, text=10, table=16, metatable=19, function=20, command=22, boolean=23, nil=24,
            earlier=26, parameter=29)
EDGE = ["0", "1", "2", "3", "-1", "-2", "0.5", "-0.5", "255", "256", "32767", "32768", "-32768", "65535", "1e9",
        "-1e9", "2^31-1", "-2^31", "2^32", "2^53+1", "1e300", "-1e300", "1e-300", "nan", "inf", "-inf",
        "2^31", "2^32-1", "-2^31-1", "65536", "-0"]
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


def port(name):
    """A port of the loopback peer: http, line (FTP and a line echo) or udp."""
    return V(bytes([KIND["number"], 215, LISTS["port"][name]]))


def text_bytes(t):
    if t in LISTS["name"]:
        return bytes([0, LISTS["name"][t]])  # a shared name
    if t in LISTS["peer"]:
        return bytes([130, LISTS["peer"][t]])  # a text of the loopback peer ($HTTP, $LINE: its ports)
    if t in LISTS["word"]:
        return bytes([150, LISTS["word"][t]])
    data = t.encode()
    assert len(data) < 24 and b"\0" not in data, t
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


ASYNC_FIELD, CALLBACK_FIELD = 216, 236  # key bytes of the fields "async" (= 1) and "callback" (a function)


def fields_bytes(fields):
    """fields: (key, value) pairs; the key "async!" (no value) or "callback!" (a script function) is the
    field of that name as the table's own key class draws it."""
    out = bytes([len(fields)])
    for k, v in fields:
        if k == "async!":
            out += bytes([ASYNC_FIELD])
        elif k == "callback!":
            assert v.data[0] == KIND["function"]
            out += bytes([CALLBACK_FIELD]) + v.data[1:]
        else:
            out += key_bytes(k) + v.data
    return out


def table(fields=()):
    return V(bytes([KIND["table"]]) + fields_bytes(list(fields)))


LONG_FORMS = ["same", "steps", "bytes", "alternate"]


def long_table(size, form, *values):
    """A table of 48 << size entries from 0 (size 0..3): "same" one value at each, "steps" numbers
    start + step * i (values: two small integers), "bytes" numbers of the given bytes (cycled from the
    input, here the values' bytes), "alternate" two values in turn."""
    count = 240 + LONG_FORMS.index(form) * 4 + size
    out = bytes([KIND["table"], count])
    if form in ("same", "alternate"):
        out += b"".join(v.data for v in values)
    elif form == "steps":
        out += number_bytes(values[0]) + number_bytes(values[1])
    else:
        out += bytes(values[0]) * ((48 << size) // len(values[0]) + 1)
        out = out[:2 + (48 << size)]
    return V(out)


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


ENDS = ["none", "number", "nil", "text", "parameter", "raise", "earlier", "result"]


def count_byte(n, **bits):
    """The smallest byte that is n modulo 9 and has exactly the flag bits asked for (64, 128)."""
    want = sum(bits.values())
    return next(c for c in range(256) if c % 9 == n and c & 192 == want)


def fn(calls, end="none", value=None):
    """A script function: calls are (command, [values]) or (command, [values], "raise") for a call whose
    error ends the function; end is one of ENDS, with value a number, text or earlier pick."""
    out = bytes([KIND["function"], len(calls)])
    for c in calls:
        if c[0] == "shared":  # ("shared", name, folder): a shared call, its value drawn from the input
            out += u16(shared_index(c[1])) + bytes([count_byte(1)])
            if c[1] == "changedirectory":
                out += bytes([LISTS["folder"][c[2]]])
            elif c[1] == SWAP:
                out += bytes([LISTS["swap"][c[2]]])
            continue
        name, args = c[0], c[1]
        mode = count_byte(len(args), raising=128 if len(c) > 2 else 0)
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


def result():
    """Inside a script function: the first result of its previous call."""
    return V(bytes([KIND["parameter"], 3]))


# input events posted before a call (code a b c, then texts)
def ev_mouse(x, y, button=0, down=0):
    """button 0 a move, 1 left, 2 right, 3 middle"""
    return bytes([button, x, y, down])


def ev_key(key, down=1):
    """key: a character code, or a special key 256..313"""
    return bytes([5, key - 256, 0, 2 | down]) if key >= 256 else bytes([5, key, 0, down])


def ev_char(c):
    return bytes([7, c, 0, 0])


def ev_menu(item_id):
    return bytes([8, 0, 0, 0]) + text_bytes(item_id)


def ev_drop(x, y, names):
    return bytes([9, x, y, len(names) - 1]) + b"".join(text_bytes(n) for n in names)


def ev_resize(w, h):
    return bytes([10, w, h, 0])


def ev_close():
    return bytes([14, 0, 0, 0])


KEY_RETURN = 274

# requester answers through the adapter, read while the call runs
def ans_cancel():
    return bytes([0])


def ans_number(v):
    return bytes([1]) + number_bytes(v)


def ans_text(t, *more):
    """a text; a font answer adds size and colour numbers, a multiselect answer names more files"""
    return bytes([2]) + text_bytes(t) + b"".join(
        number_bytes(m) if isinstance(m, int) else text_bytes(m) for m in more)


def ans_multi(*names):
    return bytes([2]) + text_bytes(names[0]) + bytes([len(names) - 1]) + b"".join(text_bytes(n) for n in names[1:])


def ans_error(k):
    """k: 0 1000, 1 1010, 2 1055"""
    return bytes([3 + 4 * k])


# the player's own dialogs: steps when the dialog first waits (Escape follows them)
DIALOG_KEYS = ["return", "escape", "tab", "up", "down", "left", "right", "backspace", "delete", "home", "end",
               "pageup", "pagedown", "space", "a", "enter"]


def dialog(*steps):
    out = bytes([len(steps)])
    for st in steps:
        if isinstance(st, tuple):  # a click at x, y in 256ths
            out += bytes([3, st[0], st[1]])
        elif st in DIALOG_KEYS:
            out += bytes([DIALOG_KEYS.index(st) * 4])
        else:  # typed text
            out += bytes([2]) + text_bytes(st)
    return out


def shared_index(name):
    """The index bytes that draw the shared call name (from 0xF000, modulo the shared calls)."""
    k, n = LISTS["shared"][name], len(LISTS["shared"])
    return 0xF000 + (k - 0xF000) % n


SWAP = "fuzz_swap_folder"  # the shared call that swaps a folder of the named tree for a link and back


def shared(name, pick):
    """A shared call at the top level: ChangeDirectory into the folder pick (a name of the target's
    folder list), the swap of the folder pick (a name of its swap list) or back, ContinueAsyncOperation
    or CancelAsyncOperation of the pick-th most recent pending operation."""
    value = LISTS["folder"][pick] if name == "changedirectory" else LISTS["swap"][pick] if name == SWAP else pick
    return u16(shared_index(name)) + bytes([count_byte(1), value])


def call(name, *args, events=None, dialogs=False, after=b""):
    """after: what the platform reads while the call runs (answers, dialog steps)"""
    out = u16(LISTS["command"][name]) + bytes([count_byte(len(args), e=64 if events else 0, d=128 if dialogs else 0)])
    out += b"".join(a.data for a in args)
    if events:
        out += bytes([len(events) - 1]) + b"".join(events)
    return out + after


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
        "cb_tostring_self": [("tostring", [metatable([], [("__tostring", fn([("tostring", [param(0)])], "parameter"))])])],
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


HTTP = "http://127.0.0.1:$HTTP"  # the loopback peer's services (commands_peer.h)
FTP = "ftp://127.0.0.1:$LINE"
PEER = "127.0.0.1"
RECEIVEALL, RECEIVEBYTES, RECEIVELINE = 0, 1, 2
UDPCLIENT, UDPNONE = 1, 2


def moving_seeds():
    """MoveFile across file systems ("other" is a folder on another one), where a move copies and
    deletes and calls its callback, which deletes or moves the files being worked on."""
    return {
        "cb_movefile_other": [("movefile", [text("a.txt"), text("other/b.bin"), fn([("deletefile", [text("a.txt")]), ("deletefile", [text("other/b.bin")])], "number", 0)])],
        "cb_movefile_back_async": [("movefile", [text("other/a.txt"), text("sub/b.bin"), table([("async", num(1)), ("callback", fn([("movefile", [text("sub/b.bin"), text("other/b.bin")])], "number", 0))])]),
                                   ("continueasyncoperation", [earlier(2)]), ("continueasyncoperation", [earlier(2)]), ("continueasyncoperation", [earlier(2)])],
        "cb_movefile_tree": [("movefile", [text("sub"), text("other/b.bin"), fn([("deletefile", [text("sub/a.txt")]), ("copyfile", [text("a.txt"), text("sub")])], "number", 0)])],
    }


def network_seeds():
    """The network commands that call script code, against the loopback peer: transfers whose status
    callbacks start other transfers, delete the file being written or sent, cancel and step another
    transfer; receives whose packet callbacks close their connection or receive again; the handlers of
    network events closing what the event is about; and the other network commands once each."""
    return {
        "cb_download_again": [("downloadfile", [text(HTTP + "/pieces"), table([]), fn([("downloadfile", [text(HTTP + "/small")])], "number", 0)])],
        "cb_download_abort": [("downloadfile", [text(HTTP + "/chunked"), table([]), fn([], "number", 1)]),
                              ("downloadfile", [text(HTTP + "/close"), table([("silentfail", num(1))]), fn([], "raise")]),
                              ("downloadfile", [text(HTTP + "/redirect"), table([]), fn([("downloadfile", [text(HTTP + "/missing")], "raise")])])],
        "cb_download_file": [("downloadfile", [text(HTTP + "/pieces"), table([("file", text("b.bin"))]), fn([("deletefile", [text("b.bin")]), ("filetostring", [text("b.bin")])], "number", 0)])],
        # the second transfer's callback cancels the first and steps it
        "cb_download_async": [("downloadfile", [text(HTTP + "/pieces"), table([("async", num(1))]), fn([], "number", 0)]),
                              ("downloadfile", [text(FTP + "/big.bin"), table([("async", num(1))]), fn([("cancelasyncoperation", [earlier(2)]), ("continueasyncoperation", [earlier(2)])], "number", 0)]),
                              ("continueasyncoperation", [earlier(5)]), ("continueasyncoperation", [earlier(5)]), ("continueasyncoperation", [earlier(5)]),
                              ("continueasyncoperation", [earlier(2)])],
        "cb_download_ftp": [("downloadfile", [text(FTP + "/big.bin"), table([]), fn([("downloadfile", [text(FTP + "/a.txt")])], "number", 0)]),
                            ("downloadfile", [text(FTP + "/missing")])],
        "cb_upload_form": [("uploadfile", [text(HTTP + "/small"), table([("formdata", table([(0, table([("name", text("x")), ("file", text("a.txt"))])), (1, table([("name", text("y")), ("data", text("text"))]))]))]),
                                           fn([("deletefile", [text("a.txt")])], "number", 0)])],
        "cb_upload_ftp": [("uploadfile", [text(FTP + "/missing"), table([("file", text("p.bmp"))]), fn([("deletefile", [text("p.bmp")]), ("uploadfile", [text(FTP + "/a.txt"), table([("data", text("text"))])])], "number", 0)])],
        "cb_receivedata_close": [("openconnection", [num(1), text(PEER), port("line")]),
                                 ("receivedata", [num(1), num(RECEIVELINE), fn([("closeconnection", [num(1)])], "number", 0)]),
                                 ("openconnection", [num(1), text(PEER), port("line")]), ("senddata", [num(1), text("quit\\r\\n")]), ("receivedata", [num(1)])],
        "cb_receivedata_nested": [("openconnection", [num(1), text(PEER), port("http")]), ("senddata", [num(1), text("GET /pieces HTTP/1.0\\r\\n\\r\\n")]),
                                  ("receivedata", [num(1), num(RECEIVEALL), num(1), fn([("receivedata", [num(1), num(RECEIVEBYTES), num(100)]), ("senddata", [num(1), text("x")])], "number", 0)])],
        # the HTTP connection's handler reads to the peer's close, so that the next poll sees the close
        "net_events": [("installeventhandler", [table([("onreceivedata", fn([("receivedata", [num(2)]), ("closeconnection", [num(1)])])),
                                                       ("ondisconnect", fn([("closeconnection", [num(2)])])),
                                                       ("onconnect", fn([("closeserver", [num(1)])])),
                                                       ("onreceiveudpdata", fn([("receiveudpdata", [num(1)]), ("closeudpobject", [num(1)])]))])]),
                       ("openconnection", [num(1), text(PEER), port("line")]), ("openconnection", [num(2), text(PEER), port("http")]),
                       ("senddata", [num(2), text("GET /pieces HTTP/1.0\\r\\n\\r\\n")]),
                       ("createserver", [num(1), num(0), text(PEER)]), ("createudpobject", [num(1), num(0), text(PEER)]),
                       ("sendudpdata", [num(1), text("text"), text(PEER), port("udp")]),
                       ("wait", [num(5), num(1)]), ("checkevents", []), ("checkevents", []), ("wait", [num(5), num(1)]), ("checkevents", [])],
        "net_misc": [("createudpobject", [num(2), port("udp"), text(PEER), num(UDPCLIENT)]), ("sendudpdata", [num(2), text("text")]), ("receiveudpdata", [num(2)]),
                     ("createudpobject", [num(3), num(0), text("x"), num(UDPNONE)]), ("sendudpdata", [num(3), text("a.txt"), text(PEER), port("udp")]), ("receiveudpdata", [num(3)]),
                     ("isonline", []), ("setnetworktimeout", [num(0)]), ("openconnection", [num(1), text(PEER), port("line")]),
                     ("getconnectionport", [num(1)]), ("getlocalip", [num(1)]), ("receivedata", [num(1), num(RECEIVEALL), num(0)])],
    }


# fail today: an options table whose __index frees the object the command already looked up, a
# FillMusicBuffer handler that closes its music inside FlushMusicBuffer
HELD_BACK = set()


def window_seeds():
    """The window's surface: requesters answered by the adapter and through the player's own dialogs,
    the console, typed lines and waits for input with posted events, handlers of posted events, and
    playback and effects that the waits' and pumps' budgets end."""
    brush = ("createbrush", [num(1), num(16), num(16)])
    return {
        "req_adapter": [("systemrequest", [text("a.txt"), text("text"), text("OK|Cancel")], dict(after=ans_number(1))),
                        ("stringrequest", [text("x"), text("text"), text("a.txt")], dict(after=ans_text("sub/a.txt"))),
                        ("filerequest", [text("x"), text(""), num(1)], dict(after=ans_multi("a.txt", "sub/a.txt", "p.bmp"))),
                        ("filerequest", [text("x")], dict(after=ans_text("sub/a.txt"))),
                        ("pathrequest", [text("x")], dict(after=ans_text("sub"))),
                        ("listrequest", [text("x"), text("text"), table([(0, text("a.txt")), (1, text("b.bin"))])], dict(after=ans_number(1))),
                        ("fontrequest", [text("x")], dict(after=ans_text("font", 12, 255))),
                        ("colorrequest", [text("x")], dict(after=ans_number(3))),
                        ("systemrequest", [text("x"), text("text"), text("OK")], dict(after=ans_error(2))),
                        ("stringrequest", [text("x"), text("text")], dict(after=ans_cancel()))],
        "req_dialogs": [("systemrequest", [text("a.txt"), text("text"), text("Yes|No|Maybe")], dict(dialogs=True, after=dialog("right", "return"))),
                        ("stringrequest", [text("x"), text("text"), text("a.txt")], dict(dialogs=True, after=dialog("backspace", "sub/b.bin", "home", "return"))),
                        ("filerequest", [text("x"), text(""), num(1)], dict(dialogs=True, after=dialog("down", "space", "down", "return"))),
                        ("pathrequest", [text("x")], dict(dialogs=True, after=dialog("tab", "down", "return"))),
                        ("listrequest", [text("x"), text("text"), table([(0, text("a.txt")), (1, text("b.bin"))])], dict(dialogs=True, after=dialog("down", "return"))),
                        ("fontrequest", [text("x")], dict(dialogs=True, after=dialog((128, 128), "down", "tab", "12", "return"))),
                        ("colorrequest", [text("x")], dict(dialogs=True, after=dialog("tab", "right", "ff00ff", "return")))],
        "console_prompts": [("consoleprompt", [text("x")]), ("consoleprompt", [text("")]), ("debugprompt", [text("x")]),
                            ("consoleprompt", [text("x")]), ("consoleprompt", [text("x")]), ("consoleprompt", [text("x")])],
        "inkeystr_typed": [("inkeystr", [num(0), num(8)], dict(events=[ev_char(ord("a")), ev_key(ord("b")), ev_key(271), ev_key(KEY_RETURN)])),
                           ("inkeystr", [num(0)])],
        "waits_posted": [("installeventhandler", [table([("onmousedown", fn([("installeventhandler", [earlier(2)])])), ("onkeydown", fn([], "number", 1))])]),
                         ("waitevent", [], dict(events=[ev_mouse(5, 5, 1, 1)])),
                         ("waitleftmouse", [], dict(events=[ev_mouse(5, 5, 1, 1), ev_mouse(5, 5, 1, 0)])),
                         ("waitkeydown", [text("x")], dict(events=[ev_key(ord("x"), 1), ev_key(ord("x"), 0)])),
                         ("whilemousedown", [], dict(events=[ev_mouse(5, 5, 1, 1)])),
                         ("waitevent", []), ("wait", [edge("1e9")]), ("vwait", [])],
        "wait_timers": [("settimeout", [num(1), fn([("cleartimeout", [num(1)]), ("settimeout", [num(2), earlier(0), num(1)])]), num(1)]),
                        ("setinterval", [num(1), fn([("clearinterval", [num(1)])]), num(1)]),
                        ("wait", [num(5), num(1)]), ("checkevents", []), ("wait", [num(5), num(1)]), ("checkevents", []),
                        ("starttimer", [num(1)]), ("waittimer", [num(1), num(30000)])],
        "button_posted": [("makebutton", [num(1), num(0), num(0), num(0), num(20), num(20), table([("onmousedown", fn([("deletebutton", [num(1)]), ("makebutton", [num(1), num(0), num(0), num(0), num(20), num(20), earlier(0)])])), ("onmouseup", fn([("deletebutton", [num(1)])]))])]),
                          ("checkevents", [], dict(events=[ev_mouse(5, 5), ev_mouse(5, 5, 1, 1), ev_mouse(5, 5, 1, 0)])), ("checkevents", [])],
        "window_events": [("installeventhandler", [table([("ondropfile", fn([("deletefile", [param(0)])])), ("onmenuselect", fn([("freemenu", [num(1)])])),
                                                          ("sizewindow", fn([("changedisplaysize", [num(30), num(20)])])), ("closewindow", fn([("closedisplay", [num(1)])]))])]),
                          ("createmenu", [num(1), table([(0, table([(0, text("file")), (1, table([(0, table([(0, text("a.txt")), ("id", text("x"))]))]))]))])]),
                          ("checkevents", [], dict(events=[ev_drop(3, 3, ["a.txt", "sub"]), ev_menu("x"), ev_resize(200, 150), ev_close()])),
                          ("checkevents", [])],
        "playback_budget": [brush, ("movebrush", [num(1), num(0), num(0), num(30000), num(30000), num(1)]),
                            ("createbgpic", [num(1), num(64), num(48)]), ("enablelayers", []), ("box", [num(1), num(1), num(10), num(10)]),
                            ("movelayer", [num(1), num(0), num(0), num(30000), num(30000), num(1)]),
                            ("createanim", [num(1), num(1), num(4), num(4), num(3), num(2)]), ("playanim", [num(1), num(0), num(0), num(0), num(0)]),
                            ("displaybrushfx", [num(1), num(0), num(0), table([("type", num(2)), ("speed", num(1))])]),
                            ("displaytransitionfx", [num(1), table([("speed", num(1))])])],
    }


def unescape(name):
    """A name as the target lists it (bytes outside printable ASCII and "\\" as \\xHH), as latin-1 text."""
    out, i = bytearray(), 0
    while i < len(name):
        if name.startswith("\\x", i):
            out.append(int(name[i + 2:i + 4], 16))
            i += 4
        else:
            out += name[i].encode("latin-1")
            i += 1
    return out.decode("latin-1")


def grammar_seeds():
    """The grammar's newer parts in general: names that mean something else as paths listed and read,
    ChangeDirectory into the second folder at the top level and inside callbacks of commands that name
    no file, results fed to the next call, long tables, the edge numbers, the ISO 8859-1 text mode (a
    seed starting with "iso"), and the peer's hostile services."""
    odd = ["line\nbreak.txt", "caf\xe9.txt", "\xe2\x82\xacuro.txt", "?uro.txt", "back\\slash.txt"]
    listing = [("readdirectory", [text("tree")]), ("countdirectoryentries", [text("tree")]),
               ("opendirectory", [num(1), text("tree")]), ("nextdirectoryentry", [num(1)]),
               ("nextdirectoryentry", [num(1)]), ("nextdirectoryentry", [num(1)]), ("closedirectory", [num(1)])]
    three = table([(0, num(3)), (1, num(1)), (2, num(2))])
    item = table([(0, text("file")), (1, table([(0, table([(0, text("a.txt")), ("id", text("x"))]))]))])
    return {
        "names_listed": listing + [("filetostring", [text(n)]) for n in odd] + [("filesize", [text("tree\\")])],
        "names_listed_iso": ["iso"] + listing + [("filetostring", [text(n)]) for n in odd[:3]],
        "cd_second": [("changedirectory", [text("second")]), ("getcurrentdirectory", []), ("filetostring", [text("a.txt")]),
                      ("changedirectory", [text("sub")]), ("getcurrentdirectory", []), ("changedirectory", [text("sub/../a.txt")]),
                      ("changedirectory", [text("~")]), ("filetostring", [text("sub\\a.txt")])],
        "cd_in_callbacks": [("sort", [three, fn([("changedirectory", [text("second")])], "parameter")]), ("getcurrentdirectory", []),
                            ("settimeout", [num(1), fn([("changedirectory", [text("sub")]), ("getcurrentdirectory", [])]), num(1)]),
                            ("wait", [num(5), num(1)]), ("checkevents", []), ("getcurrentdirectory", [])],
        "results_fed": [("createbrush", [nil(), num(9), num(9)]), ("scalebrush", [earlier(0), num(20), num(20)]),
                        ("fullpath", [text("sub"), text("a.txt")]), ("filetostring", [earlier(1)]),
                        ("runcallback", [fn([("getcurrentdirectory", []), ("filepart", [result()]), ("upperstr", [result()]),
                                             ("createbrush", [nil(), num(4), num(4)]), ("displaybrush", [result(), num(1), num(1)])], "result")]),
                        ("checkevents", [])],
        "long_tables": [("polygon", [num(0), num(0), long_table(1, "bytes", bytes(range(0, 64, 3))), num(48)]),
                        ("createmenu", [num(1), long_table(0, "same", item)]),
                        ("sort", [long_table(3, "bytes", bytes(range(255, 0, -7)))]),
                        ("createlist", [long_table(2, "alternate", text("a.txt"), num(2))]),
                        ("box", [num(0), num(0), num(10), num(10), long_table(0, "steps", 1, 3)])],
        "edge_numbers": [("createbrush", [num(1), edge("65536"), num(2)]), ("setfont", [text("font"), edge("2^31")]),
                         ("allocmem", [num(1), edge("2^32-1")]), ("box", [edge("-2^31-1"), edge("-0"), num(10), num(10)]),
                         ("wait", [edge("-0")]), ("mod", [edge("2^31"), edge("-0")])],
        "peer_hostile": [("downloadfile", [text(HTTP + "/drip")]), ("downloadfile", [text(HTTP + "/short")]),
                         ("downloadfile", [text(HTTP + "/silent")]), ("downloadfile", [text(HTTP + "/away/302")]),
                         ("downloadfile", [text(FTP + "/silent")]),
                         ("createudpobject", [num(2), port("udp"), text(PEER), num(UDPCLIENT)]), ("sendudpdata", [num(2), text("a.txt")]),
                         ("receiveudpdata", [num(2)]), ("receiveudpdata", [num(2)])],
        "peer_raw_hostile": [("openconnection", [num(1), text(PEER), port("http")]), ("senddata", [num(1), text("GET /drip HTTP/1.0\\r\\n\\r\\n")]),
                             ("receivedata", [num(1)]), ("openconnection", [num(2), text(PEER), port("http")]),
                             ("senddata", [num(2), text("GET /short HTTP/1.0\\r\\n\\r\\n")]), ("receivedata", [num(2)])],
        # asynchronous operations stepped between the calls (settings 2), started by the option table's
        # own async and callback fields; shared folder changes at the top level and in a callback, shared
        # steps and a cancel of the pending operations
        "async_stepped": ["step", ("copyfile", [text("a.txt"), text("b.bin"), table([("async!", None), ("callback!", fn([("shared", "changedirectory", "sub"), ("shared", "continueasyncoperation", None)], "number", 0))])]),
                          shared("changedirectory", "tree"),
                          ("downloadfile", [text(HTTP + "/pieces"), table([("async!", None)])]),
                          shared("continueasyncoperation", 0), shared("changedirectory", "other"),
                          shared("cancelasyncoperation", 1), ("checkevents", [])],
        # the swap of folders of the named tree for a link to the second folder and back (settings 2):
        # in the callback of an asynchronous copy of another folder (with a call refused through the
        # swapped folder), between that copy's steps, in a sort's comparator, a folder change and a
        # listing through a swapped folder, a swap under a swapped folder (nothing to swap) and one left
        # in place at the end of the input; no command walks or writes a swapped tree
        "swap_stepped": ["step", ("copyfile", [text("tree"), text("other"), table([("async!", None), ("callback!", fn([("shared", SWAP, "sub"), ("filetostring", [text("sub/a.txt")]), ("shared", SWAP, "sub")], "number", 0))])]),
                         shared(SWAP, "sub"), ("filetostring", [text("sub/a.txt")]), shared("changedirectory", "sub"),
                         ("getcurrentdirectory", []), shared("continueasyncoperation", 0), shared(SWAP, "sub"),
                         ("sort", [table([(0, num(3)), (1, num(1)), (2, num(2))]), fn([("shared", SWAP, "tree/deep"), ("readdirectory", [text("tree/deep"), table(), table()]), ("shared", SWAP, "tree/deep")], "parameter")]),
                         shared("cancelasyncoperation", 0), shared(SWAP, "tree"), shared(SWAP, "tree/deep"),
                         ("readdirectory", [text("tree"), table(), table()]), shared(SWAP, "tree"), shared(SWAP, "tree/deep"),
                         ("readdirectory", [text("tree"), table(), table()]), shared(SWAP, "sub")],
        # a walk that meets a folder swapped for a link: the callback of a recursive delete and of a copy
        # swaps the folder they work in (and back at the next call), and a step of an asynchronous delete
        # comes after the swap; only the named tree may change, whatever the walk meets
        "swap_walk_delete": [("deletefile", [text("sub"), table([("callback!", fn([("shared", SWAP, "sub")], "number", 0))])])],
        "swap_walk_copy": [("copyfile", [text("tree"), text("sub"), table([("callback!", fn([("shared", SWAP, "sub")], "number", 0))])])],
        "swap_walk_stepped": [("deletefile", [text("sub"), table([("async!", None)])]), shared(SWAP, "sub"),
                              shared("continueasyncoperation", 0), shared("continueasyncoperation", 0)],
        "fullscreen_modes": [("changedisplaymode", [num(2), edge("65536"), edge("65536")]), ("box", [num(1), num(1), num(9), num(9)]),
                             ("changedisplaymode", [num(2), num(320), num(200)]), ("changedisplaymode", [num(1)]),
                             ("changedisplaymode", [num(9)]), ("changedisplaymode", [num(9)])],
    }


POSTER_MOUSE, POSTER_KEY, POSTER_MESSAGE, POSTER_EVENT = 1, 2, 4, 8


def poster_seeds():
    """The plug-in thread (fuzz_commands_poster only, whose list ends with the poster's calls): input
    posted for a display that the calls free and make again, user messages to a handler that frees
    displays, a thread started inside callbacks, and one that runs on into shutdown."""
    small = table([("width", num(32)), ("height", num(24))])
    make2 = [("createdisplay", [num(2), small]), ("opendisplay", [num(2)]), ("selectdisplay", [num(1)])]
    return {
        "poster_free_display": make2 + [("fuzz_poster_target", [num(2)]),
                                        ("fuzz_poster_start", [num(POSTER_MOUSE | POSTER_KEY), num(0)]),
                                        ("checkevents", []), ("freedisplay", [num(2)]), ("checkevents", [])]
        + make2 + [("fuzz_poster_target", [num(2)]), ("wait", [num(5), num(1)]), ("freedisplay", [num(2)]),
                   ("waitevent", []), ("fuzz_poster_stop", [])],
        "poster_messages": [("installeventhandler", [table([("onusermessage", fn([("freedisplay", [num(2)]), ("createdisplay", [num(2), earlier(0)])])),
                                                            ("onmousedown", fn([("closedisplay", [num(1)])]))])]),
                            ("fuzz_poster_start", [num(POSTER_MESSAGE | POSTER_MOUSE), num(3)])] + make2
        + [("waitevent", []), ("checkevents", []), ("fuzz_poster_stop", []), ("fuzz_poster_start", [num(15), num(0)]),
           ("wait", [num(5), num(1)]), ("freedisplay", [num(2)]), ("checkevents", [])],
        "poster_in_callback": make2 + [("settimeout", [num(1), fn([("fuzz_poster_target", [num(2)]), ("fuzz_poster_start", [num(15), num(0)]),
                                                                   ("freedisplay", [num(2)])]), num(1)]),
                                       ("wait", [num(5), num(1)]), ("checkevents", []), ("wait", [num(5), num(1)]),
                                       ("checkevents", []), ("fuzz_poster_stop", [])],
        "poster_into_shutdown": make2 + [("fuzz_poster_target", [num(2)]), ("fuzz_poster_start", [num(15), num(0)]),
                                         ("wait", [num(5), num(1)]), ("closedisplay", [num(2)]), ("opendisplay", [num(2)]),
                                         ("checkevents", [])],
    }


# hostilefs's masks (tests/plugins/fixtures/hostilefs.c): the counts of its reads and writes, then bits
COUNT_OVER, COUNT_NEGATIVE, COUNT_SHORT, COUNT_HALF_WAY, COUNT_NOTHING = 1, 2, 3, 4, 5
SIZE_OVER, SIZE_BELOW, ANSWERS_BELOW, NO_SEEK = 16, 32, 64, 128


def hostile_seeds():
    """The hostile file adapter (fuzz_commands_poster only, whose list ends with the poster's calls and
    fuzz_files_hostile): each kind of wrong answer, then the commands that read whole files, copy, pack,
    load samples and pictures and read lines through it."""
    def on(mode, amount):
        return ("fuzz_files_hostile", [num(mode), num(amount)])
    whole = [("filetostring", [text("s.wav")]), ("md5", [text("a.txt")]), ("crc32", [text("s.wav")])]
    lines = [("openfile", [num(1), text("a.txt")]), ("readline", [num(1)]), ("eof", [num(1)]), ("readline", [num(1)]),
             ("readbytes", [num(1)]), ("closefile", [num(1)])]
    loads = [("loadsample", [num(1), text("s.wav")]), ("loadbrush", [num(1), text("p.bmp")])]
    return {
        "hostile_over": [on(COUNT_OVER, 0)] + whole + loads + [("copyfile", [text("s.wav"), text("sub")]),
                                                              ("stringtofile", [text("abc"), text("w.txt")])],
        "hostile_negative": [on(COUNT_NEGATIVE, 5)] + lines + [("compressfile", [text("s.wav"), text("c.pak")]),
                                                               ("writebytes", [num(1), text("abc")])],
        "hostile_half_way": [on(COUNT_HALF_WAY, 100)] + loads + whole + lines
        + [("copyfile", [text("s.wav"), text("sub"), table([("async", num(1))])]), ("continueasyncoperation", [earlier(1)])],
        "hostile_short_noseek": [on(COUNT_SHORT | NO_SEEK, 7)] + loads + lines
        + [("openfile", [num(2), text("s.wav")]), ("seek", [num(2), num(100)]), ("readshort", [num(2)])],
        "hostile_nothing": [on(COUNT_NOTHING, 0)] + whole + lines + loads + [("filelines", [text("a.txt")])],
        "hostile_sizes_positions": [on(SIZE_OVER | ANSWERS_BELOW, 32767)] + loads
        + [("openfile", [num(1), text("s.wav")]), ("fileattributes", [num(1)]), ("readstring", [num(1)]),
           ("filelength", [num(1)]), ("seek", [num(1), num(3), num(2)]), ("readchr", [num(1)]),
           on(SIZE_BELOW, 0), ("getfileattributes", [text("s.wav")]), ("copyfile", [text("a.txt"), text("sub")])],
    }


# the seeds fuzz_commands_window starts from: the window's surface and a few that draw and wait
WINDOW_SEEDS = ["req_adapter", "req_dialogs", "console_prompts", "inkeystr_typed", "waits_posted", "wait_timers",
                "button_posted", "window_events", "playback_budget", "display", "graphics", "layers", "draw",
                "fullscreen_modes", "names_listed", "cd_second", "long_tables"]


def load_lists(binary):
    # one empty input (libFuzzer takes a name it cannot open as a folder of inputs, and runs nothing)
    with tempfile.NamedTemporaryFile() as empty:
        listing = subprocess.run([binary, empty.name], env=dict(os.environ, QM_FUZZ_LIST="1"),
                                 capture_output=True, text=True).stderr
    for kind in ("command", "name", "word", "key", "event", "peer", "port", "folder", "swap", "shared"):
        LISTS[kind] = {}
    for line in listing.splitlines():
        parts = line.split(" ")
        if len(parts) >= 2 and parts[0].isdigit():
            LISTS["command"][parts[1]] = int(parts[0])
        elif len(parts) >= 2 and parts[0] in LISTS and parts[1].isdigit():
            value = " ".join(parts[2:])
            LISTS[parts[0]].setdefault(unescape(value) if parts[0] == "name" else value, int(parts[1]))


# Commands whose indices the dictionary holds: those that call script code, and those that wait or ask
DICT_COMMANDS = ["applypatch", "copyfile", "movefile", "deletefile", "sort", "foreach", "foreachi",
                 "patternreplacestr", "createcoroutine", "resumecoroutine", "runcallback", "setinterval",
                 "settimeout", "checkevent", "checkevents", "waitevent", "installeventhandler", "makebutton",
                 "raiseonerror", "debugprint", "consoleprint", "createmusic", "playmusic", "flushmusicbuffer",
                 "continueasyncoperation", "definevirtualfile", "definevirtualfilefromstring",
                 "allocmemfromvirtualfile", "compressfile", "decompressfile", "systemrequest", "filerequest",
                 "stringrequest", "listrequest", "inkeystr", "wait", "tostring", "downloadfile", "uploadfile",
                 "openconnection", "senddata", "receivedata", "createserver", "createudpobject", "sendudpdata",
                 "changedirectory", "opendirectory", "nextdirectoryentry", "readdirectory", "getcurrentdirectory"]


def write_dict(path):
    """libFuzzer dictionary: command indices as the two bytes of a call, and the bytes that open a script
    function of one call, a metatable with one metamethod, a shared name, a text of the loopback peer and
    each of its ports; a ChangeDirectory into the second folder as a whole call, the names of the folder
    of odd names and of the second folder, an option async = 1, the previous call's result inside a
    script function, the start of a long table and the newer edge numbers; the shared ChangeDirectory
    into the second folder and the shared step of the most recent pending operation as whole calls, and
    the key bytes of the async and callback fields; the shared swap of sub, tree and tree/deep as whole
    calls."""
    lines = ["# fuzz_commands: written by fuzz/corpus/make_commands_seeds.py --dict (indices of this command list)"]
    for name in DICT_COMMANDS:
        i = LISTS["command"][name]
        lines.append('cmd_%s="\\x%02x\\x%02x"' % (name, i >> 8, i & 0xFF))
    lines.append('function_one_call="\\x%02x\\x01"' % KIND["function"])
    lines.append('metatable_index="\\x%02x\\x00\\x00\\x%02x\\x00"' % (KIND["metatable"], LISTS["event"]["__index"]))
    lines.append('shared_name="\\x%02x\\x00"' % KIND["text"])
    lines.append('peer_text="\\x%02x\\x82"' % KIND["text"])
    for name, i in sorted(LISTS["port"].items(), key=lambda p: p[1]):
        lines.append('peer_port_%s="\\x%02x\\xd7\\x%02x"' % (name, KIND["number"], i))
    hexed = lambda data: "".join("\\x%02x" % b for b in data)
    lines.append('call_cd_second="%s"' % hexed(call("changedirectory", text("second"))))
    for name in ("second", "tree"):
        lines.append('name_%s="%s"' % (name, hexed(text(name).data)))
    lines.append('option_async="%s"' % hexed(key_bytes("async") + num(1).data))
    lines.append('previous_result="%s"' % hexed(result().data))
    lines.append('shared_cd_second="%s"' % hexed(shared("changedirectory", "second")))
    lines.append('shared_step="%s"' % hexed(shared("continueasyncoperation", 0)))
    for folder in ("sub", "tree", "tree/deep"):
        lines.append('shared_swap_%s="%s"' % (folder.replace("/", "_"), hexed(shared(SWAP, folder))))
    lines.append('field_async="\\x%02x"' % ASYNC_FIELD)
    lines.append('field_callback="\\x%02x"' % CALLBACK_FIELD)
    lines.append('long_table="\\x%02x\\xf0"' % KIND["table"])
    for name in ("2^31", "2^32-1", "-2^31-1", "65536", "-0"):
        lines.append('edge_%s="%s"' % (name.replace("^", "p").replace("-", "m"), hexed(edge(name).data)))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    binary, out = sys.argv[1], sys.argv[2]
    load_lists(binary)
    if out == "--dict":
        write_dict(sys.argv[3])
        return
    wanted = set(a for a in sys.argv[3:] if not a.startswith("--"))
    everything = "--all" in sys.argv[3:]
    if "--window" in sys.argv[3:]:
        wanted |= set(WINDOW_SEEDS)
    os.makedirs(out, exist_ok=True)
    if "--poster" in sys.argv[3:]:
        every = {**poster_seeds(), **hostile_seeds()}
    else:
        every = {**seeds(), **freeing_seeds(), **moving_seeds(), **network_seeds(), **window_seeds(), **grammar_seeds()}
    for name, calls in every.items():
        if wanted and name not in wanted:
            continue
        if name in HELD_BACK and not wanted and not everything:
            continue
        settings = 0
        if calls and calls[0] == "iso":  # the ISO 8859-1 text mode
            settings, calls = 1, calls[1:]
        if calls and calls[0] == "step":  # pending operations step after every call
            settings, calls = 2, calls[1:]
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([settings]))
            f.write(b"".join(c if isinstance(c, bytes) else call(c[0], *c[1], **(c[2] if len(c) > 2 else {}))
                             for c in calls))


if __name__ == "__main__":
    main()
