#!/usr/bin/env python3
"""Writes the property-table seeds of fuzz_icon (mode 2) that reach SetIconProperties' refusals after it
has allocated: the bytes follow the target's push_any, in order, and the length is padded so that the
number of fields (the length mod 16) comes out right. Usage: make_icon_props_seeds.py <corpus/icon>."""
import os
import sys

KEYS = ["type", "viewmode", "viewall", "iconx", "icony", "drawerx", "drawery", "drawerwidth",
        "drawerheight", "stacksize", "defaulttool", "tooltypes", "rawtooltypes"]
FIELDS = ["key", "value", "enabled"]


def value(v, depth):
    if isinstance(v, int):
        return bytes([0]) + (v & 0xFFFFFFFF).to_bytes(4, "big")
    if isinstance(v, str):
        return bytes([1, len(v)]) + bytes(ord(c) - 32 for c in v)
    assert depth <= 1, "tables nest two deep at most"
    out = bytes([3, len(v)])
    for k, item in v:
        out += bytes([1, FIELDS.index(k)]) if isinstance(k, str) else bytes([0, k])
        out += value(item, depth + 1)
    return out


def seed(fields):
    body = b"".join(bytes([KEYS.index(k)]) + value(v, 0) for k, v in fields)
    while len(body) % 16 != len(fields):
        body += b"\0"
    return bytes([2]) + body


A = [(0, [("key", "A")])]
SEEDS = {
    # the second tool type's "enabled" is a text: its reader raises after the default tool was copied
    "props_raise_after_copy": [("defaulttool", "ed"),
                               ("tooltypes", A + [(1, [("key", "B"), ("enabled", "no")])])],
    # both tables: the raw texts replace the tool types made first
    "props_both_tables": [("tooltypes", A), ("rawtooltypes", [(0, "R")])],
    # a raw entry that is no text: 1197 after both arrays were begun
    "props_raw_refused": [("defaulttool", "ed"), ("tooltypes", A), ("rawtooltypes", [(0, "R"), (1, 5)])],
}

for name, fields in SEEDS.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(seed(fields))
