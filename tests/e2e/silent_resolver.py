#!/usr/bin/env python3
"""A name server that hears every question and answers none, for a program run under it:

  unshare -rmn silent_resolver.py SIGN PROGRAM [ARG...]      (unshare -mn when already root)

Run in a network and mount namespace of its own (unshare(1) makes them), it brings the loopback
interface up, puts a resolv.conf naming 127.0.0.1 (and an nsswitch.conf that asks it for host names)
over those of /etc for that namespace only, and listens on port 53 (UDP and TCP). A process of its own serves the port: at the first question it writes
the file SIGN, and it keeps every question unanswered until the program ends. The program itself takes
this process's place (exec), so whoever started unshare waits for the program.
"""
import ctypes
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import tempfile

SIOCGIFFLAGS, SIOCSIFFLAGS = 0x8913, 0x8914
IFF_UP = 0x1
MS_BIND = 4096
PR_SET_PDEATHSIG = 1


def loopback_up():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sh22x", b"lo", 0)
    flags = struct.unpack("16sh22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
    fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))
    s.close()


def put_over(libc, target, text):
    """Mounts a file holding text over target, for this namespace only. A target that is not there
    needs nothing: the C library's default then is what the text says."""
    if not os.path.exists(target):
        return
    conf = tempfile.NamedTemporaryFile("w", prefix="conf-", delete=False)
    conf.write(text)
    conf.close()
    if libc.mount(conf.name.encode(), target.encode(), None, MS_BIND, None) != 0:
        sys.exit("silent_resolver: cannot mount over %s: %s" % (target, os.strerror(ctypes.get_errno())))
    os.unlink(conf.name)  # the mount holds it


def resolver_here(libc):
    # names go to the name server of resolv.conf (no other service of the system answers for it)
    put_over(libc, "/etc/nsswitch.conf", "hosts: files dns\n")
    put_over(libc, "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")


def serve(sign, udp, tcp, libc, program_pid):
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)  # ends with the program
    if os.getppid() != program_pid:
        return  # the program ended before
    held = []
    signed = False
    while True:
        ready, _, _ = select.select([udp, tcp], [], [])
        if udp in ready:
            udp.recvfrom(65536)
        if tcp in ready:
            held.append(tcp.accept()[0])
        if not signed:
            with open(sign, "w") as f:
                f.write("asked\n")
            signed = True


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sign, program = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    loopback_up()
    resolver_here(libc)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(8)
    program_pid = os.getpid()
    if os.fork() == 0:
        try:
            serve(sign, udp, tcp, libc, program_pid)
        finally:
            os._exit(0)
    udp.close()
    tcp.close()
    os.execv(program[0], program)


if __name__ == "__main__":
    main()
