#!/usr/bin/env python3
"""Checks the direction of links between the libraries of src/.

Every add_library() in a CMakeLists.txt under src/ names a target of the folder it stands in; every
target_link_libraries() of such a target may name only targets of its own rank or below (the ranks of
include_order.py). Reads the CMake files as text, so it runs before anything is configured.
Usage: link_order.py [PROJECT_ROOT]   (exit 1 when a target links one of a higher rank)
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_order import RANK, report  # noqa: E402

CALL = re.compile(r'\b(add_library|target_link_libraries)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)', re.S)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    src = os.path.join(root, "src")
    folder_of, links = {}, []
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        rel = os.path.relpath(dirpath, src)
        folder = rel.split(os.sep)[0]
        path = os.path.join(dirpath, "CMakeLists.txt")
        text = re.sub(r"#[^\n]*", "", open(path, encoding="utf-8").read())
        for kind, args in CALL.findall(text):
            words = args.split()
            if not words:
                continue
            if kind == "add_library":
                folder_of[words[0]] = folder
            else:
                links.append((words[0], words[1:], path))
    bad, unranked = [], set()
    for target, linked, path in links:
        here = folder_of.get(target)
        if here is None:
            continue
        if here not in RANK:
            unranked.add(here)
            continue
        for other in linked:
            there = folder_of.get(other)
            if there is None or there == here:
                continue
            if there not in RANK:
                unranked.add(there)
            elif RANK[there] > RANK[here]:
                bad.append("%s (src/%s) links %s (src/%s, %s above %s) in %s"
                           % (target, here, other, there, there, here, os.path.relpath(path, root)))
    return report(bad, unranked, "links")


if __name__ == "__main__":
    sys.exit(main())
