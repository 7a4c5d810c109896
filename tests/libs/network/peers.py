#!/usr/bin/env python3
"""Network peers for the network library's tests. Each mode listens on a port the system chooses,
prints "PORT <n>" on its first line and serves until killed.

  peers.py echo [--v6]                 TCP echo
  peers.py talk [--v6] ACTION...       per connection: s:TEXT send (\\r \\n \\xHH escapes), w:MS sleep,
                                       r:N read N bytes, c close, h hold until the client closes,
                                       e:TEXT send TEXT again and again until the client closes
  peers.py udp [--v6]                  UDP echo (answers each datagram with "echo:" + data)
  peers.py record DIR                  per connection n: records the request (headers and any
                                       Content-Length body) into DIR/req<n>, answers DIR/resp<n> (or the
                                       last respK there), closes
  peers.py ftp ROOT [--pasv-host H] [--pasv-five] [--cut N]
                                       a small FTP server for the dialogue tests: PASV answers with H as
                                       the address, or with five numbers only; with --cut, SIZE answers
                                       a file's size and RETR sends only its first N bytes
  peers.py httpd ROOT                  python3's http.server serving ROOT
  peers.py pyftpd ROOT                 python3-pyftpdlib with anonymous read and write access to ROOT
"""
import os
import socket
import sys
import threading
import time


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def listener(v6=False, kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::1" if v6 else "127.0.0.1", 0))
    if kind == socket.SOCK_STREAM:
        s.listen(16)
    print("PORT", s.getsockname()[1], flush=True)
    return s


def serve(s, handler):
    n = 0
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c, n), daemon=True).start()
        n += 1


def echo(c, _):
    with c:
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(data)


def talk(actions):
    def handler(c, _):
        try:
            for a in actions:
                if a.startswith("s:"):
                    c.sendall(unescape(a[2:]))
                elif a.startswith("w:"):
                    time.sleep(int(a[2:]) / 1000.0)
                elif a.startswith("r:"):
                    want = int(a[2:])
                    while want > 0:
                        d = c.recv(want)
                        if not d:
                            break
                        want -= len(d)
                elif a == "c":
                    break
                elif a == "h":
                    while c.recv(65536):
                        pass
                elif a.startswith("e:"):
                    burst = unescape(a[2:]) * 256
                    while True:
                        c.sendall(burst)
        except OSError:
            pass
        finally:
            c.close()
    return handler


def record(folder):
    def handler(c, n):
        with c:
            data = b""
            while b"\r\n\r\n" not in data:
                d = c.recv(65536)
                if not d:
                    break
                data += d
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(body) < length:
                d = c.recv(65536)
                if not d:
                    break
                body += d
            # a client may follow the body with a line end that comes in a later segment: wait briefly
            # for it, so that what is recorded does not depend on how the bytes were split (once it is
            # there, or when there is no body, only a moment for any stray bytes)
            c.settimeout(0.2 if length else 0.01)
            try:
                while True:
                    if length and body[length:length + 2] == b"\r\n":
                        c.settimeout(0.01)
                    d = c.recv(65536)
                    if not d:
                        break
                    body += d
            except socket.timeout:
                pass
            c.settimeout(None)
            with open(os.path.join(folder, "req%d" % n), "wb") as f:
                f.write(head + b"\r\n\r\n" + body)
            k = n
            while k > 0 and not os.path.exists(os.path.join(folder, "resp%d" % k)):
                k -= 1
            with open(os.path.join(folder, "resp%d" % k), "rb") as f:
                c.sendall(f.read())
    return handler


def ftp(root, pasv_host=None, pasv_five=False, cut=None):
    def handler(c, _):
        f = c.makefile("rb")
        data_listener = None

        def say(line):
            c.sendall((line + "\r\n").encode())

        say("220-welcome")
        say("220 ready")
        while True:
            line = f.readline()
            if not line:
                break
            with open(os.path.join(root, "log"), "ab") as log:
                log.write(line)
            cmd, _, arg = line.decode().strip().partition(" ")
            cmd = cmd.lower()
            if cmd == "user":
                say("331 password please")
            elif cmd == "pass":
                say("530 no" if arg == "bad" else "230 in")
            elif cmd == "pasv":
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                p = data_listener.getsockname()[1]
                host = (pasv_host or "127.0.0.1").replace(".", ",")
                if pasv_five:
                    say("227 Entering Passive Mode (127,0,0,1,%d)" % (p >> 8))
                else:
                    say("227 Entering Passive Mode (%s,%d,%d)" % (host, p >> 8, p & 255))
            elif cmd == "type":
                say("200 type " + arg)
            elif cmd == "size":
                name = os.path.join(root, os.path.basename(arg))
                if cut is not None and os.path.exists(name):
                    say("213 %d" % os.path.getsize(name))
                else:
                    say("550 no size")
            elif cmd == "retr":
                name = os.path.join(root, os.path.basename(arg))
                if not os.path.exists(name):
                    say("550 not found")
                    continue
                body = open(name, "rb").read()
                say("150 Opening BINARY mode data connection (%d bytes)" % len(body))
                d, _ = data_listener.accept()
                d.sendall(body if cut is None else body[:cut])
                d.close()
                say("226 done")
            elif cmd == "stor":
                say("150 go ahead")
                d, _ = data_listener.accept()
                got = b""
                while True:
                    x = d.recv(65536)
                    if not x:
                        break
                    got += x
                d.close()
                open(os.path.join(root, "stored_" + os.path.basename(arg)), "wb").write(got)
                say("226 stored")
            elif cmd == "quit":
                say("221 bye")
                break
            else:
                say("502 not here")
        c.close()
    return handler


def pyftpd(root):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging
    import warnings
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_anonymous(root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT", server.socket.getsockname()[1], flush=True)
    server.serve_forever()


def main():
    args = sys.argv[1:]
    v6 = "--v6" in args
    args = [a for a in args if a != "--v6"]
    mode = args[0]
    if mode == "echo":
        serve(listener(v6), echo)
    elif mode == "talk":
        serve(listener(v6), talk(args[1:]))
    elif mode == "udp":
        s = listener(v6, socket.SOCK_DGRAM)
        while True:
            data, peer = s.recvfrom(65536)
            s.sendto(b"echo:" + data, peer)
    elif mode == "record":
        serve(listener(), record(args[1]))
    elif mode == "ftp":
        host = args[args.index("--pasv-host") + 1] if "--pasv-host" in args else None
        cut = int(args[args.index("--cut") + 1]) if "--cut" in args else None
        serve(listener(), ftp(args[1], host, "--pasv-five" in args, cut))
    elif mode == "httpd":
        import functools
        import http.server
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=args[1])
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        print("PORT", server.server_address[1], flush=True)
        server.serve_forever()
    elif mode == "pyftpd":
        pyftpd(args[1])


if __name__ == "__main__":
    main()
