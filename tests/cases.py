#!/usr/bin/env python3
"""Runs a GoogleTest program's cases in batches while CTest still reports each case on its own.

Starting a test program under the sanitizers costs about half a second, more than most cases take, so
one process per case would spend most of a test run starting processes. Instead:

  cases.py discover  (after the program is linked) lists the program's cases and writes the CTest file
                     that registers them: one batch entry per group of cases, and one entry per case
                     that needs its batch (a CTest fixture) and reports that case's own output and
                     result, so the cases keep their names, their count and their pass, fail or skip.
  cases.py run       (a batch entry) runs the program once over its cases and files each case's output
                     and result. A case that ends the process (a crash, a sanitizer report, a time-out)
                     fails alone and the program starts again after it; when the process fails at exit
                     (a leak report), each case of that run that passed is run alone to find the one it
                     belongs to.
"""
import argparse
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time


def list_cases(program, cwd, timeout):
    """The program's cases as (CTest name, GoogleTest filter name), in the program's order. CTest names
    are what CMake's own GoogleTest discovery gives them."""
    out = subprocess.run([program, "--gtest_list_tests"], cwd=cwd, capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        sys.exit(f"{program} --gtest_list_tests failed ({out.returncode}):\n{out.stdout}{out.stderr}")
    cases, suite = [], None
    for line in out.stdout.splitlines():
        if not line.strip() or "gtest_main" in line or line.startswith("Running main()"):
            continue
        if not line.startswith("  "):
            suite = re.sub(r"\.( *#.*)?$", "", line)
            continue
        test = line.strip()
        pretty = re.sub(r"/[0-9]+[ #]+GetParam\(\) = ", "/", test) if "#" in test else test
        cases.append((f"{suite}.{pretty}", f"{suite}.{re.sub(r' +#.*', '', test)}"))
    return cases


def cmake_quote(text):
    guard = "="
    while f"]{guard}]" in text:
        guard += "="
    return f"[{guard}[{text}]{guard}]"


def discover(args):
    cases = list_cases(args.program, args.cwd, args.timeout)
    batches = max(1, -(-len(cases) // args.batch_size))
    results = os.path.join(args.results, args.target)
    # a program's earlier results never stand for this build's cases
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results, exist_ok=True)
    # one list of NAME=value items: a semicolon inside a value is escaped, those between items are not
    env = cmake_quote(";".join(e.replace(";", "\\;") for e in args.env)) if args.env else None
    lines = []

    def props(name, *extra):
        p = [f"WORKING_DIRECTORY {cmake_quote(args.cwd)}", *extra]
        if env:
            p.append(f"ENVIRONMENT {env}")
        lines.append(f"set_tests_properties({cmake_quote(name)} PROPERTIES {' '.join(p)})")

    # round robin, so that a slow suite's cases spread over the batches
    for b in range(batches):
        members = cases[b::batches]
        listing = os.path.join(results, f"{b}.cases")
        with open(listing, "w") as f:
            f.write("".join(filter_name + "\n" for _, filter_name in members))
        batch = f"{args.target}.batch{b}"
        fixture = f"{args.target}.batch{b}"
        lines.append(f"add_test({cmake_quote(batch)} {cmake_quote(sys.executable)} "
                     f"{cmake_quote(os.path.abspath(__file__))} run --program {cmake_quote(args.program)} "
                     f"--cases {cmake_quote(listing)} --case-timeout {args.case_timeout})")
        props(batch, f"FIXTURES_SETUP {cmake_quote(fixture)}", "TIMEOUT 7200")
        for k, (name, _) in enumerate(members):
            record = os.path.join(results, str(b), str(k))
            lines.append(
                f"add_test({cmake_quote(name)} /bin/sh -c "
                + cmake_quote('cat "$0.out" 2>/dev/null || echo "no result: its batch did not run it"; '
                              'test -e "$0.pass"')
                + f" {cmake_quote(record)})")
            props(name, f"FIXTURES_REQUIRED {cmake_quote(fixture)}",
                  'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"')
    with open(args.ctest_file, "w") as f:
        f.write("\n".join(lines) + "\n")


RUN = "[ RUN      ] "
ENDS = {"[       OK ] ": True, "[  SKIPPED ] ": True, "[  FAILED  ] ": False}


def describe(status):
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}"


def run_once(program, names, case_timeout):
    """Runs the program over the named cases: ({case: (passed, output)}, the process's status, output
    outside every case, the case that ended the process or None)."""
    proc = subprocess.Popen([program, "--gtest_filter=" + ":".join(names), "--gtest_also_run_disabled_tests",
                             "--gtest_color=no"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    lines = queue.Queue()

    def pump():
        for raw in proc.stdout:
            lines.put(raw.decode("utf-8", "replace"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    results, current, output, outside = {}, None, [], []
    started = time.monotonic()
    timed_out = False
    while True:
        try:
            line = lines.get(timeout=1)
        except queue.Empty:
            if current and time.monotonic() - started > case_timeout:
                os.killpg(proc.pid, signal.SIGKILL)
                timed_out = True
            continue
        if line is None:
            break
        # a case's own output may leave a line open, so the marks are looked for anywhere in a line
        at = line.find(RUN)
        if at >= 0:
            (output if current else outside).append(line[:at])
            current, output, started = line[at + len(RUN):].strip(), [line[at:]], time.monotonic()
            continue
        if current is None:
            outside.append(line)
            continue
        output.append(line)
        for mark, passed in ENDS.items():
            at = line.find(mark + current)
            rest = line[at + len(mark) + len(current):] if at >= 0 else ""
            if rest[:2] in (" (", ", "):
                results[current] = (passed, output)
                current = None
                break
    status = proc.wait()
    if current is not None:
        why = f"timed out after {case_timeout} s" if timed_out else describe(status)
        output.append(f"\nthe test program ended during this case ({why})\n")
        results[current] = (False, output)
    return results, status, outside, current


def run(args):
    with open(args.cases) as f:
        names = [line.strip() for line in f if line.strip()]
    out_dir = args.cases[: -len(".cases")]
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    results = {}
    remaining = list(names)
    while remaining:
        got, status, outside, ended_by = run_once(args.program, remaining, args.case_timeout)
        if not got:
            # the program ran none of them: each fails with what it printed
            text = "".join(outside) + f"\nthe test program ran no case ({describe(status)})\n"
            for n in remaining:
                results[n] = (False, [text])
            break
        if ended_by is not None:
            # the cases before it never reached the checks at exit: they run again with the rest
            sys.stdout.write("".join(outside))
            results[ended_by] = got[ended_by]
        elif status not in (0, 1) or (status == 1 and all(p for p, _ in got.values())) or \
                any("Sanitizer" in line for line in outside):
            # a failure at exit (a leak report) belongs to a case that passed: each runs alone to find it
            sys.stdout.write("".join(outside))
            for n, (passed, output) in got.items():
                if passed:
                    alone, alone_status, alone_outside, _ = run_once(args.program, [n], args.case_timeout)
                    passed, output = alone.get(n, (False, alone_outside))
                    if alone_status != 0 and passed:
                        output = output + alone_outside + [
                            f"\nthe test program failed at exit ({describe(alone_status)})\n"]
                        passed = False
                results[n] = (passed, output)
        else:
            results.update(got)
        remaining = [n for n in remaining if n not in results]
    failed = 0
    for k, n in enumerate(names):
        passed, output = results.get(n, (False, ["no result\n"]))
        with open(os.path.join(out_dir, f"{k}.out"), "w") as f:
            f.write("".join(output))
        if passed:
            open(os.path.join(out_dir, f"{k}.pass"), "w").close()
        else:
            failed += 1
    print(f"{len(names) - failed} of {len(names)} cases passed")
    # each case reports its own failure; the batch fails only when it could not run
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("discover")
    d.add_argument("--program", required=True)
    d.add_argument("--target", required=True)
    d.add_argument("--cwd", required=True)
    d.add_argument("--results", required=True)
    d.add_argument("--ctest-file", required=True)
    d.add_argument("--batch-size", type=int, default=40)
    d.add_argument("--case-timeout", type=int, default=600)
    d.add_argument("--timeout", type=int, default=60)
    d.add_argument("--env", action="append", default=[])
    r = sub.add_parser("run")
    r.add_argument("--program", required=True)
    r.add_argument("--cases", required=True)
    r.add_argument("--case-timeout", type=int, default=600)
    args = parser.parse_args()
    if args.command == "discover":
        discover(args)
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
