#!/usr/bin/env python3
"""Names that two files of one library define each for itself, where the sanitizer builds compile the
library in unity batches (several files as one). Two such functions with one signature fail to compile,
but with different signatures they become overloads, and a call in the later file may silently take the
earlier file's function. So every file-local function, variable, type or macro name defined in two
files of one folder must have at least one of the two files listed in QM_SRC_UNITY_SKIP (CMakeLists.txt)
or live in src/native, which is built without batches.

Prints each clash and their count; the count is 0 when the batches are sound.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# a definition at file scope: a line that starts a declaration (no indentation) naming a function,
# a variable with an initialiser, a type, or a macro
DEFINITION = re.compile(
    r"^(?:static\s+|inline\s+|constexpr\s+|const\s+|thread_local\s+|\[\[[^\]]*\]\]\s*)*"
    r"(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\s*[:{]"
    r"|^(?:template\s*<[^>]*>\s*)?(?:static\s+|inline\s+|constexpr\s+|const\s+|unsigned\s+|signed\s+|"
    r"thread_local\s+|\[\[[^\]]*\]\]\s*)*[\w:<>,]+[\s\*&]+\**(\w+)\s*(?:\(|\[[^\]]*\]\s*=|=|\{)"
    r"|^#\s*define\s+(\w+)"
    r"|^using\s+(\w+)\s*="
    r"|^typedef\b[^;(]*\b(\w+)\s*;")


def skipped():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    m = re.search(r"set\(QM_SRC_UNITY_SKIP\s(.*?)\)", text, re.S)
    return set(m.group(1).split()) if m else set()


def local_names(path):
    names = set()
    with open(path, errors="replace") as f:
        for line in f:
            m = DEFINITION.match(line)
            if not m:
                continue
            name = next(g for g in m.groups() if g)
            # a declaration of a function defined elsewhere is not a definition
            if m.group(2) and line.rstrip().endswith(";") and "=" not in line:
                continue
            if name in ("main", "operator") or line.startswith(("return", "namespace", "extern")):
                continue
            names.add(name)
    return names


def library_folders():
    """Folders holding a library's sources (each src/ folder with its own CMakeLists.txt)."""
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        if "CMakeLists.txt" in files and any(f.endswith(".cpp") for f in files):
            yield folder


def main():
    skip = skipped()
    clashes = 0
    for folder in sorted(library_folders()):
        rel = os.path.relpath(folder, os.path.join(ROOT, "src"))
        if rel.split(os.sep)[0] == "native":
            continue
        seen = {}
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".cpp"):
                continue
            file = f"{rel}/{name}" if rel != "." else name
            if file in skip:
                continue
            for n in local_names(os.path.join(folder, name)):
                if n in seen:
                    print(f"{n}: src/{seen[n]} and src/{file}")
                    clashes += 1
                else:
                    seen[n] = file
    print(clashes)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
