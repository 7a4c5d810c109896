# Twin of bench/applets/loop.qasm: s is a local there, so the loop runs inside a function here.
def main():
    s = 0
    for i in range(1, 10000001):
        s = s + i * 2
    print(s)


main()
