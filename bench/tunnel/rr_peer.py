#!/usr/bin/env python3
"""Request/response latency through whatever routes the client's traffic (bench_tunnel.py).

    serve ADDR PORT          every 64-byte request is answered with 64 bytes
    measure ADDR PORT N      N requests on one connection, then N/10 connections of one request
                             each; prints JSON: p50/p99 in ms of both
    udp ADDR PORT N          against a UDP echo: N 64-byte datagrams one at a time (p50/p99 in
                             ms), then N datagrams of 1400 bytes with up to 32 in flight
                             (thousands echoed per second, and how many never came back)
"""
import json
import socket
import statistics
import sys
import threading
import time

SIZE = 64


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        b = conn.recv(n - len(data))
        if not b:
            raise EOFError
        data += b
    return data


def handle(conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                conn.sendall(recv_exact(conn, SIZE))
        except (EOFError, OSError):
            pass


def serve(addr, port):
    srv = socket.create_server((addr, port), backlog=128)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * p))] * 1000


def measure(addr, port, n):
    msg = b"r" * SIZE
    conn = socket.create_connection((addr, port), timeout=10)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rr = []
    for _ in range(n):
        t = time.perf_counter()
        conn.sendall(msg)
        recv_exact(conn, SIZE)
        rr.append(time.perf_counter() - t)
    conn.close()
    cr = []
    for _ in range(max(1, n // 10)):
        t = time.perf_counter()
        c = socket.create_connection((addr, port), timeout=10)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.sendall(msg)
        recv_exact(c, SIZE)
        cr.append(time.perf_counter() - t)
        c.close()
    print(json.dumps({"rr p50 ms": pct(rr, 0.5), "rr p99 ms": pct(rr, 0.99), "connect+rr p50 ms": pct(cr, 0.5),
                      "connect+rr p99 ms": pct(cr, 0.99), "rr mean ms": statistics.mean(rr) * 1000}))


UDP_WINDOW, UDP_BULK = 32, 1400


def measure_udp(addr, port, n):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((addr, port))
        s.settimeout(2)
        rr, lost = [], 0
        for i in range(n):
            msg = i.to_bytes(4, "big") * (SIZE // 4)
            t = time.perf_counter()
            s.send(msg)
            try:
                while s.recv(2048) != msg:  # a late echo of an earlier one
                    pass
            except socket.timeout:
                lost += 1
                continue
            rr.append(time.perf_counter() - t)
        # A window of datagrams in flight: each echo lets the next go; after a quiet 200 ms
        # whatever is outstanding counts as lost.
        s.settimeout(0.2)
        sent = echoed = missing = 0
        t = time.perf_counter()
        while sent < n or echoed + missing < sent:
            while sent < n and sent - echoed - missing < UDP_WINDOW:
                s.send(sent.to_bytes(4, "big") + b"b" * (UDP_BULK - 4))
                sent += 1
            try:
                s.recv(2048)
                echoed += 1
            except socket.timeout:
                missing = sent - echoed
        seconds = time.perf_counter() - t
    print(json.dumps({"udp rr p50 ms": pct(rr, 0.5) if rr else None, "udp rr p99 ms": pct(rr, 0.99) if rr else None,
                      "udp window kpps": echoed / seconds / 1000, "udp lost": lost + max(0, missing)}))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "udp":
        measure_udp(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
