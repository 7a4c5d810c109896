# Twin of BM_Fib30: recursive fib(30) through a global function.
import time


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


t = time.perf_counter()
fib(30)
print(f"fib30 {1000 * (time.perf_counter() - t):.1f} ms")
