#!/usr/bin/env python3
"""Request/response latency through whatever routes the client's traffic (bench_tunnel.py).

    serve ADDR PORT          every 64-byte request is answered with 64 bytes
    measure ADDR PORT N      N requests on one connection, then N/10 connections of one request
                             each; prints JSON: p50/p99 in ms of both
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


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
