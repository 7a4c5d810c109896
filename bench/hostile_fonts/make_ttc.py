#!/usr/bin/env python3
"""Writes a one-member font collection named "Evil Regular": a name table, then TABLES - 1 directory
entries that each cover the whole file (about 16 bytes a table: 4,000 tables make 64 KB).
Usage: make_ttc.py OUT [TABLES]"""
import struct
import sys


def name_table(family, style):
    records, strings = b"", b""
    for name_id, text in ((1, family), (2, style)):
        data = text.encode("utf-16-be")
        records += struct.pack(">6H", 3, 1, 0x0409, name_id, len(data), len(strings))
        strings += data
    return struct.pack(">3H", 0, 2, 6 + 12 * 2) + records + strings


def collection(tables):
    names = name_table("Evil", "Regular")
    head = b"ttcf" + struct.pack(">3I", 0x00010000, 1, 16)
    member = struct.pack(">I4H", 0x00010000, tables, 0, 0, 0)
    names_at = len(head) + len(member) + 16 * tables
    total = names_at + len(names)
    directory = b"name" + struct.pack(">3I", 0, names_at, len(names))
    directory += (b"junk" + struct.pack(">3I", 0, 0, total)) * (tables - 1)
    return head + member + directory + names


out = sys.argv[1]
with open(out, "wb") as f:
    f.write(collection(int(sys.argv[2]) if len(sys.argv) > 2 else 4000))
