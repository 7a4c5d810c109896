#!/usr/bin/env python3
"""The pixel kernels against their peers, as bench/README.md's table gives them: each row's paired
benchmark (ours and the peer timed in turn on the same picture) in processes of its own (the buffers
of a new process can land where one side runs faster), pinned to one core, its ratio of our time to
the peer's taken over the repetitions of each process (each a run of interleaved pairs); the median
and range of all those ratios, with the load of the machine before and after.

Usage: bench/kernel_pairs.py [--build DIR] [--core N] [--processes N] [--repetitions N] [--rows a,b,...]
                             [--instructions]

--instructions counts instructions instead, under callgrind (one short run per row; the two sides of a
pair run equally often, so the ratio of their inclusive counts is the ratio per run). Valgrind offers no
AVX-512, so the counts are those of the AVX2 paths. The allocator keeps freed memory (as a long-running
player's heap does), so that no side pays page faults for scratch memory that it allocates anew each
run."""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

# row: program, benchmark filter, our functions, the peer's functions (callgrind names)
ROWS = {
    "modulate": ("bench_imageops", "BM_EffectVsOpenCv/1/", ["modulate_pixels32"], ["cv::cvtColor", "cv::LUT"]),
    "rotate": ("bench_geometry", "BM_Rotate30VsPixman/1/", ["transform_image"], ["pixman_image_composite32"]),
    "blur": ("bench_imageops", "BM_BlurVsOpenCv/", ["convolve_image"], ["cv::sepFilter2D"]),
    "contrast": ("bench_imageops", "BM_EffectVsOpenCv/0/", ["contrast_pixels32"], ["cv::cvtColor", "cv::LUT"]),
    "sharpen": ("bench_imageops", "BM_EffectVsOpenCv/2/", ["convolve_image"], ["cv::filter2D"]),
    "shrink": ("bench_geometry", "BM_ScaleVsPixman/1/1/", ["scale_image"], ["pixman_image_composite32"]),
}
WHAT = {
    "modulate": "ModulateBrush 110/90/130, 640x480 / OpenCV HLS round trip + LUT",
    "rotate": "bilinear rotation by 30 degrees, 640x480 / pixman SRC, inverse transform",
    "blur": "blur radius 5, 1000x1000 / OpenCV sepFilter2D",
    "contrast": "contrast, 640x480 / OpenCV HSV round trip + LUT",
    "sharpen": "sharpen radius 2, 640x480 / OpenCV filter2D 5x5",
    "shrink": "bilinear shrinking 640x480 to 320x240 / pixman SRC, scale transform",
}


def environment():
    env = dict(os.environ)
    env["MALLOC_MMAP_THRESHOLD_"] = str(256 << 20)
    env["MALLOC_TRIM_THRESHOLD_"] = str(512 << 20)
    return env


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(build, core, processes, reps, row):
    program, pattern, _, _ = ROWS[row]
    runs = []
    for _ in range(processes):
        out = subprocess.run(
            ["taskset", "-c", str(core), os.path.join(build, "bench", program), f"--benchmark_filter={pattern}",
             f"--benchmark_repetitions={reps}", "--benchmark_format=json"],
            env=environment(), capture_output=True, text=True, check=True).stdout
        runs += [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    ratios = [b["x_peer"] for b in runs]
    ours = statistics.median(b["real_time"] for b in runs)
    unit = runs[0]["time_unit"]
    peer = statistics.median(b["peer_us"] for b in runs)
    ours_us = ours * {"ns": 1e-3, "us": 1, "ms": 1e3}[unit]
    return statistics.median(ratios), min(ratios), max(ratios), ours_us, peer, len(ratios)


def inclusive(annotated, names):
    total = 0
    for name in names:
        for line in annotated:
            # C++ names go on with their parameters, C names with the object file
            m = re.match(r"\s*([\d,]+) .*\?\?\?:" + re.escape(name) + r"[( ]", line)
            if m:
                total += int(m.group(1).replace(",", ""))
                break
    return total


def counted(build, row):
    program, pattern, ours, peer = ROWS[row]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        report = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                 os.path.join(build, "bench", program), f"--benchmark_filter={pattern}",
                                 "--benchmark_min_time=0.001", "--benchmark_format=json"],
                                env=environment(), capture_output=True, text=True, check=True).stdout
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                                   capture_output=True, text=True, check=True).stdout.splitlines()
    runs = sum(b["iterations"] for b in json.loads(report)["benchmarks"])
    return inclusive(annotated, ours) // runs, inclusive(annotated, peer) // runs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    parser.add_argument("--core", type=int, default=2)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=11)
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--instructions", action="store_true")
    args = parser.parse_args()
    rows = args.rows.split(",")
    if args.instructions:
        print("| work | ours (instructions per run) | peer | ratio |")
        print("|---|---|---|---|")
        for row in rows:
            ours, peer = counted(args.build, row)
            print(f"| {WHAT[row]} | {ours:,} | {peer:,} | {ours / peer:.2f} |" if peer else
                  f"| {WHAT[row]} | {ours:,} | ? | ? |")
        return 0
    before = load()
    print("| work | ratio to peer: median (range) | ours | peer | runs |")
    print("|---|---|---|---|---|")
    for row in rows:
        med, lo, hi, ours, peer, n = timed(args.build, args.core, args.processes, args.repetitions, row)
        print(f"| {WHAT[row]} | {med:.2f} ({lo:.2f}-{hi:.2f}) | {ours:,.0f} us | {peer:,.0f} us | {n} |")
        sys.stdout.flush()
    print(f"\nload average (1, 5, 15 min) before: {before}; after: {load()}; core {args.core}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
