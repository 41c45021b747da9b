#!/usr/bin/python3
"""Runs a program in a network namespace of its own, whose only interface is an up loopback.

    netns.py PROGRAM [ARG...]     # PROGRAM found on PATH, as execvp does
    netns.py --check              # exit status 0 when a namespace can be made here

The test build talks to one fixed origin (https://127.0.0.1:PORT). Each parallel worker of the
end-to-end tests runs in a namespace of its own, so each has its own 127.0.0.1:PORT for the local
service it starts, and its own abstract socket names for its X servers.

As root the network namespace is made directly. A user without that privilege makes a user
namespace first, in which the user's own ids map to themselves: files and processes keep their
owner, and the capabilities the new namespace grants last until the exec below, long enough to
bring the loopback up."""

from __future__ import annotations

import ctypes
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def _write(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)


def enter() -> None:
    """Moves this (single-threaded) process into a new network namespace with the loopback up;
    OSError when the machine does not allow it."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(CLONE_NEWNET) != 0:
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"unshare: {os.strerror(err)}")
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"{uid} {uid} 1")
        _write("/proc/self/gid_map", f"{gid} {gid} 1")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        name = b"lo".ljust(16, b"\0")
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", name, 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", name, flags | IFF_UP))


def check() -> bool:
    """Whether a namespace can be made here (tried in a child, which then ends)."""
    pid = os.fork()
    if pid == 0:
        try:
            enter()
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def main() -> int:
    if sys.argv[1:] == ["--check"]:
        return 0 if check() else 1
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        enter()
    except OSError as e:
        print(f"netns.py: no network namespace: {e}", file=sys.stderr)
        return 1
    os.execvp(sys.argv[1], sys.argv[1:])
    return 1  # not reached


if __name__ == "__main__":
    sys.exit(main())
