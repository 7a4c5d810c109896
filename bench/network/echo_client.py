# The python3 side of the round-trip benchmark: 10,000 round trips of 16 bytes to the echo server.
import socket
import sys

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
for _ in range(10000):
    s.sendall(b"0123456789abcdef")
    got = b""
    while len(got) < 16:
        got += s.recv(16 - len(got))
s.close()
