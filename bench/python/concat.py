# Twin of BM_Concat: a string built from 20,000 appends.
import time


def run(n):
    s = ""
    for _ in range(n):
        s = s + "abc"
    return s


t = time.perf_counter()
run(20_000)
print(f"concat {1000 * (time.perf_counter() - t):.1f} ms")
