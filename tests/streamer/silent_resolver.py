#!/usr/bin/python3
"""Runs a program with a name server that never answers (standard library only; needs root).

    silent_resolver.py PROGRAM [ARGS...]

It enters private mount and network namespaces (unshare), binds a resolver configuration naming
127.0.0.1 over /etc/resolv.conf there, brings the loopback interface up, and leaves a child on UDP
port 53 that reads every query and answers none until the program ends. The program replaces this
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

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
INSIDE = "--inside-namespaces"


def namespaces(pid):
    return [os.readlink("/proc/%s/ns/%s" % (pid, kind)) for kind in ("mnt", "net")]


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))


def main():
    if sys.argv[1] != INSIDE:
        os.execvp("unshare", ["unshare", "--mount", "--net", "--propagation", "private", "--", sys.executable,
                              os.path.abspath(__file__), INSIDE, str(os.getppid())] + sys.argv[1:])
    outside, program = sys.argv[2], sys.argv[3:]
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
                server.recv(4096)
        os._exit(0)
    server.close()
    os.execv(program[0], program)


if __name__ == "__main__":
    main()
