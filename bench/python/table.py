# Twin of BM_TableWriteRead: 10^6 keyed writes, then 10^6 reads.
import time


def run(n):
    t = {}
    for i in range(1, n + 1):
        t[i] = i
    s = 0
    for i in range(1, n + 1):
        s = s + t[i]
    return s


t0 = time.perf_counter()
run(1_000_000)
print(f"table {1000 * (time.perf_counter() - t0):.1f} ms")
