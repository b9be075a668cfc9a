#!/usr/bin/python3
"""Runs a program with a name server that answers only the names it is given, late (standard
library only; needs root).

    silent_resolver.py [--answer=NAME=SECONDS ...] PROGRAM [ARGS...]

It enters private mount and network namespaces (unshare), binds a resolver configuration naming
127.0.0.1 over /etc/resolv.conf there, brings the loopback interface up, and leaves a child on UDP
port 53 that reads every query until the program ends: an address query for a NAME is answered
with 127.0.0.1 after its SECONDS, every other query never. The program replaces this
process, so it keeps the process id. Nothing of it reaches the machine's own namespaces: it stops
before the bind when it finds itself in either of them.
"""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
INSIDE = "--inside-namespaces"


def namespaces(pid):
    return [os.readlink("/proc/%s/ns/%s" % (pid, kind)) for kind in ("mnt", "net")]


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))


def answer(query, delays):
    """The reply to an address query for a name of `delays`, and its delay; (None, 0) for others."""
    labels, at = [], 12
    while at < len(query) and query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    question = query[12:at + 5]
    name = ".".join(labels).lower()
    if name not in delays or question[-4:] != b"\0\1\0\1":
        return None, 0
    record = b"\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4" + socket.inet_aton("127.0.0.1")
    return query[:2] + b"\x81\x80\0\1\0\1\0\0\0\0" + question + record, delays[name]


def main():
    if sys.argv[1] != INSIDE:
        os.execvp("unshare", ["unshare", "--mount", "--net", "--propagation", "private", "--", sys.executable,
                              os.path.abspath(__file__), INSIDE, str(os.getppid())] + sys.argv[1:])
    outside, program, delays = sys.argv[2], sys.argv[3:], {}
    while program[0].startswith("--answer="):
        name, seconds = program.pop(0)[len("--answer="):].rsplit("=", 1)
        delays[name.lower()] = float(seconds)
    mine, theirs = namespaces("self"), namespaces(outside)
    if mine[0] == theirs[0] or mine[1] == theirs[1]:
        sys.exit("silent_resolver: not in private namespaces")
    with tempfile.NamedTemporaryFile("w", prefix="resolv.", delete=False) as conf:
        conf.write("nameserver 127.0.0.1\n")
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    os.unlink(conf.name)  # the bound file stays while the namespace lives
    loopback_up()
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))
    parent = os.getpid()
    if os.fork() == 0:
        while os.getppid() == parent:
            if select.select([server], [], [], 0.5)[0]:
                query, peer = server.recvfrom(4096)
                reply, delay = answer(query, delays)
                if reply:
                    threading.Timer(delay, server.sendto, (reply, peer)).start()
        os._exit(0)
    server.close()
    os.execv(program[0], program)


if __name__ == "__main__":
    main()
