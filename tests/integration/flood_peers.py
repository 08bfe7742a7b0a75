#!/usr/bin/env python3
"""Both ends of a flood through the tunnel, for datapath_test.py (stdlib only).

    flood_peers.py sink ADDR PORT
        accepts TCP connections on ADDR:PORT and never reads from them; takes datagrams on the
        same port and never answers. Prints "ready" once listening.
    flood_peers.py flood ADDR PORT BUSY IDLE UDP UID
        as UID: BUSY connections to ADDR:PORT, each writing until nothing more is taken; IDLE
        connections that send nothing; UDP sockets that send one datagram each. Prints one JSON
        line with what it opened, then holds everything until its standard input closes.
"""
import json
import os
import selectors
import socket
import sys
import time

WAIT = 60.0  # for the whole flood to be opened: only a fault runs into it
CHUNK = b"\xa5" * 65536
BUSY_BYTES = 256 << 10  # the most one busy connection writes: a full window of the bridge
QUIET = 2.0  # seconds without a byte taken: every busy connection is stalled


def sink(addr, port):
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # inherited by accepted sockets
    tcp.bind((addr, port))
    tcp.listen(4096)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, port))
    print("ready", flush=True)
    held = []
    while True:
        conn, _ = tcp.accept()
        held.append(conn)


def flood(addr, port, busy, idle, udp, uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    deadline = time.monotonic() + WAIT
    sel = selectors.DefaultSelector()
    conns, written = [], {}
    for i in range(busy + idle):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((addr, port))
        conns.append(s)
        written[s] = 0
        sel.register(s, selectors.EVENT_WRITE, i < busy)
    # Connect everything; the busy ones then write whenever the kernel takes more, until it takes
    # nothing for a while (the far end reads nothing, so a stalled connection stays stalled).
    quiet_since = time.monotonic()
    while sel.get_map() and time.monotonic() < deadline and time.monotonic() - quiet_since < QUIET:
        for key, _ in sel.select(timeout=0.5):
            s, is_busy = key.fileobj, key.data
            if not is_busy or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                sel.unregister(s)
                continue
            try:
                while written[s] < BUSY_BYTES:
                    written[s] += s.send(CHUNK)
                    quiet_since = time.monotonic()
            except BlockingIOError:
                continue
            except OSError:
                pass
            sel.unregister(s)
    datagrams = []
    for _ in range(udp):
        d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        d.sendto(b"flood", (addr, port))
        datagrams.append(d)
    print(json.dumps({"tcp": len(conns), "bytes": sum(written.values()), "udp": len(datagrams)}),
          flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    if sys.argv[1] == "sink":
        sink(sys.argv[2], int(sys.argv[3]))
    else:
        flood(sys.argv[2], int(sys.argv[3]), *map(int, sys.argv[4:8]))
