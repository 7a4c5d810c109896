#!/usr/bin/env python3
"""Turns the message data file into the player's C++ tables.

src/runtime/messages.txt is the single source of the message ids, error codes, their names and the
English texts. This script writes from it, into the source tree:
  src/engine/errcodes.h         the ERR_* codes (enum), used by the engine and everything above it
  src/runtime/message_table.h   the MSG_* ids of the words the program shows, and the table declarations
  src/runtime/message_table.cpp the message texts by id, the message id of each built-in code, and the
                                ERR_* constants that scripts see

  gen_messages.py --write            regenerate the three files
  gen_messages.py --check [--stamp F] fail when a file differs from what the data file gives (the build
                                     runs this; F is touched on success)
"""
import argparse
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
DATA = os.path.join(ROOT, 'src', 'runtime', 'messages.txt')
OUT_ERRCODES = os.path.join(ROOT, 'src', 'engine', 'errcodes.h')
OUT_HEADER = os.path.join(ROOT, 'src', 'runtime', 'message_table.h')
OUT_TABLE = os.path.join(ROOT, 'src', 'runtime', 'message_table.cpp')

MESSAGE_COUNT = 920
FIRST_BUILTIN, LAST_BUILTIN = 1000, 1670
NAME_RE = re.compile(r'^(ERR|MSG)_[A-Z0-9_]+$')
LINE_RE = re.compile(r'^(\S+)\s+(\S+)\s+(\S+)(?:\s+(.*))?$')


class Row:
    def __init__(self, lineno, msg_id, code, name, script, text):
        self.lineno, self.id, self.code, self.name, self.script, self.text = \
            lineno, msg_id, code, name, script, text


def fail(lineno, why):
    sys.exit(f'{DATA}:{lineno}: {why}' if lineno else f'{DATA}: {why}')


def unescape(text, lineno):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '\\':
            nxt = text[i + 1:i + 2]
            if nxt == 'n':
                out.append('\n')
            elif nxt == '\\':
                out.append('\\')
            else:
                fail(lineno, 'unknown escape \\' + nxt)
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def parse():
    rows = []
    with open(DATA, encoding='utf-8') as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            m = LINE_RE.match(line)
            if not m:
                fail(lineno, 'expected: id code name text')
            f_id, f_code, f_name, f_text = m.groups()
            msg_id = None if f_id == '-' else int(f_id)
            code = None if f_code == '-' else int(f_code)
            script = True
            if f_name.startswith('(') and f_name.endswith(')'):
                f_name, script = f_name[1:-1], False
            name = None if f_name == '-' else f_name
            if name and not NAME_RE.match(name):
                fail(lineno, f'bad name {name}')
            if f_text and not f_text.isascii():
                fail(lineno, 'texts are ASCII')
            text = unescape(f_text, lineno) if f_text is not None else None
            rows.append(Row(lineno, msg_id, code, name, script, text))
    check(rows)
    return rows


def check(rows):
    last_id, seen_codes, seen_names = -1, set(), set()
    for r in rows:
        if r.id is not None:
            if not 0 <= r.id < MESSAGE_COUNT:
                fail(r.lineno, f'id {r.id} outside 0..{MESSAGE_COUNT - 1}')
            if r.id <= last_id:
                fail(r.lineno, 'ids must rise strictly (and are stable: never renumber them)')
            last_id = r.id
            if r.text is None:
                fail(r.lineno, 'a message needs a text')
        else:
            if r.code is None:
                fail(r.lineno, 'a line without id must name a code')
            if r.text is not None:
                fail(r.lineno, 'a code without message id has no text')
        if r.code is not None:
            if r.code in seen_codes:
                fail(r.lineno, f'code {r.code} twice')
            seen_codes.add(r.code)
            if r.code == 0:
                if r.id != 0 or r.name != 'ERR_NONE':
                    fail(r.lineno, 'code 0 is ERR_NONE with message 0')
            elif not FIRST_BUILTIN <= r.code <= LAST_BUILTIN:
                fail(r.lineno, f'code {r.code} is not built in')
            if r.name and not r.name.startswith('ERR_'):
                fail(r.lineno, 'codes are named ERR_*')
            if r.text is not None and r.text.count('%s') + r.text.count('%d') > 1:
                fail(r.lineno, 'an error message takes at most one "%s" or "%d"')
        elif r.name and not r.name.startswith('MSG_'):
            fail(r.lineno, 'messages that are no error are named MSG_*')
        if not r.script and (r.code is None or not r.name):
            fail(r.lineno, 'only a named code can be kept from scripts')
        if r.name:
            if r.name in seen_names:
                fail(r.lineno, f'name {r.name} twice')
            seen_names.add(r.name)
    missing = [c for c in range(FIRST_BUILTIN, LAST_BUILTIN + 1) if c not in seen_codes]
    if missing:
        fail(0, f'codes without a line: {missing[:10]}')


def c_string(text):
    out = []
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n')
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


BANNER = '// Generated by tools/messages/gen_messages.py from src/runtime/messages.txt: edit that file instead.\n'


def gen_errcodes(rows):
    codes = sorted((r for r in rows if r.code is not None and r.name), key=lambda r: r.code)
    lines = ['// Error codes: 0 for none, 1000 to 1670 built in, 1671 and above registered at run time. Commands and',
             '// engine functions return them up the call chain; the message table gives their texts.',
             BANNER.rstrip('\n'), '#pragma once', '', 'enum : int {']
    for r in codes:
        note = '' if r.script else ' // not a script constant'
        lines.append(f'    {r.name} = {r.code},{note}')
    lines += ['};', '',
              f'constexpr int ERR_FIRST_BUILTIN = {FIRST_BUILTIN};',
              f'constexpr int ERR_LAST_BUILTIN = {LAST_BUILTIN};',
              f'constexpr int ERR_FIRST_REGISTERED = {LAST_BUILTIN + 1};', '']
    return '\n'.join(lines)


def gen_header(rows, nconst):
    words = [r for r in rows if r.code is None and r.name]
    lines = ['// The message table: the English text of every message id (catalogs replace texts by id), the message',
             '// id of each built-in error code, and the ERR_* constants that scripts see.',
             BANNER.rstrip('\n'), '#pragma once', '', '#include "engine/aux.h"', '#include "engine/errcodes.h"', '',
             f'constexpr int MESSAGE_COUNT = {MESSAGE_COUNT};', '',
             '// Ids of the words and lines the program shows besides error messages.', 'enum : int {']
    for r in words:
        lines.append(f'    {r.name} = {r.id},')
    lines += ['};', '',
              '// The English text of each id; null where no message has the id.',
              'extern const char *const message_table[MESSAGE_COUNT];',
              '// The message id of each built-in code, at code - ERR_FIRST_BUILTIN; -1 for the codes whose message is',
              '// the stored error text (ERR_OPENFONT, ERR_ERRORCALLED) and for ERR_CONFIG2, which nothing raises.',
              'extern const short error_message_ids[ERR_LAST_BUILTIN - ERR_FIRST_BUILTIN + 1];',
              '// ERR_NONE and the constants of the built-in codes in code order, ended by an entry with a null name.',
              f'constexpr int ERROR_CONSTANT_COUNT = {nconst};',
              'extern const qmConstantEntry error_constants[ERROR_CONSTANT_COUNT + 1];', '']
    return '\n'.join(lines)


def gen_table(rows):
    by_id = {r.id: r for r in rows if r.id is not None}
    lines = ['// The message texts, the message ids of the built-in codes and the script constants of the codes.',
             BANNER.rstrip('\n'), '#include "runtime/message_table.h"', '', '// clang-format off',
             'const char *const message_table[MESSAGE_COUNT] = {']
    for i in range(MESSAGE_COUNT):
        r = by_id.get(i)
        lines.append(f'    /* {i} */ {c_string(r.text) if r else "nullptr"},')
    lines += ['};', '', 'const short error_message_ids[ERR_LAST_BUILTIN - ERR_FIRST_BUILTIN + 1] = {']
    id_of = {r.code: r.id for r in rows if r.code is not None}
    for code in range(FIRST_BUILTIN, LAST_BUILTIN + 1):
        msg = id_of[code]
        lines.append(f'    /* {code} */ {-1 if msg is None else msg},')
    lines += ['};', '', 'const qmConstantEntry error_constants[ERROR_CONSTANT_COUNT + 1] = {']
    consts = sorted((r for r in rows if r.code is not None and r.name and r.script), key=lambda r: r.code)
    for r in consts:
        lines.append(f'    {{"{r.name}", nullptr, {r.code}}},')
    lines += ['    {nullptr, nullptr, 0},', '};', '// clang-format on', '']
    return '\n'.join(lines), len(consts)


def outputs(rows):
    table, nconst = gen_table(rows)
    return {OUT_ERRCODES: gen_errcodes(rows), OUT_HEADER: gen_header(rows, nconst), OUT_TABLE: table}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument('--write', action='store_true')
    mode.add_argument('--check', action='store_true')
    ap.add_argument('--stamp')
    args = ap.parse_args()
    files = outputs(parse())
    if args.write:
        for path, text in files.items():
            with open(path, 'w', encoding='utf-8', newline='\n') as f:
                f.write(text)
        return
    stale = []
    for path, text in files.items():
        try:
            with open(path, encoding='utf-8') as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        stale.append(os.path.relpath(path, ROOT))
    if stale:
        sys.exit('out of date with src/runtime/messages.txt: ' + ', '.join(stale) +
                 '\nrun: python3 tools/messages/gen_messages.py --write')
    if args.stamp:
        with open(args.stamp, 'w') as f:
            f.write('ok\n')


if __name__ == '__main__':
    main()
