# Twin of BM_ListMemory: peak resident memory above the idle interpreter while a list of 10^6 numbers
# is built.
import resource
import time

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
values = [float(i) for i in range(1_000_000)]
ms = 1000 * (time.perf_counter() - t)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"list {ms:.1f} ms, peak {(peak - before) / 1024:.1f} MB")
