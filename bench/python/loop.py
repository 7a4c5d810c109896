# Twins of BM_Loop and BM_LoopLineHook: s = s + i * 2 for 10^7 iterations, then the same with a line
# trace function that reads the monotonic clock on every call.
import sys
import time


def loop(n):
    s = 0
    for i in range(1, n + 1):
        s = s + i * 2
    return s


def hook(frame, event, arg):
    time.monotonic()
    return hook


t = time.perf_counter()
loop(10_000_000)
print(f"loop {1000 * (time.perf_counter() - t):.1f} ms")
sys.settrace(hook)
t = time.perf_counter()
loop(10_000_000)
sys.settrace(None)
print(f"loop_line_hook {1000 * (time.perf_counter() - t):.1f} ms")
