# Twin of bench/applets/fib.qasm: fib through a global function, called from the top level.
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


r = fib(30)
print(r)
