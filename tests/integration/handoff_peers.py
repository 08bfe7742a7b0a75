#!/usr/bin/env python3
"""Both ends of the handoff test's connections (tests/integration/handoff_test.py).

    serve ADDR PORT                  in the inet namespace: per connection, one command line:
        echo                           every byte back, then our FIN after the client's
    app echo ADDR PORT N             N random bytes up while reading the echo, then our FIN;
                                       prints JSON: sent and echoed digests and counts
    app hold ADDR PORT               one byte there and back, "ready", then waits for stdin to close
    app udp-hold ADDR PORT           one datagram to a UDP echo and back, "ready", then waits for
                                       stdin to close
    app socks PROXY_PORT ADDR PORT   GET /ip through the SOCKS5 listener on 127.0.0.1:PROXY_PORT;
                                       prints the body
"""
import hashlib
import json
import os
import socket
import struct
import sys
import threading

CHUNK = 1 << 16
TIMEOUT = 60


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            raise EOFError("closed inside the command")
        line += b
        if len(line) > 64:
            raise ValueError("command too long")
    return line.decode().split()


def drain(conn):
    h, n = hashlib.sha256(), 0
    while True:
        b = conn.recv(CHUNK)
        if not b:
            return h.hexdigest(), n
        h.update(b)
        n += len(b)


def send_random(conn, n):
    h = hashlib.sha256()
    while n > 0:
        b = os.urandom(min(CHUNK, n))
        conn.sendall(b)
        h.update(b)
        n -= len(b)
    return h.hexdigest()


def handle(conn):
    with conn:
        conn.settimeout(TIMEOUT)
        cmd = read_line(conn)
        if cmd[0] == "echo":
            while True:
                b = conn.recv(CHUNK)
                if not b:
                    break
                conn.sendall(b)
            conn.shutdown(socket.SHUT_WR)


def serve(addr, port):
    srv = socket.create_server((addr, port), backlog=64)
    print("listening", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def connect(addr, port):
    conn = socket.create_connection((addr, port), timeout=TIMEOUT)
    conn.settimeout(TIMEOUT)
    return conn


def app_echo(addr, port, n):
    conn = connect(addr, port)
    conn.sendall(b"echo\n")
    got = {}
    reader = threading.Thread(target=lambda: got.update(zip(("echo_sha", "echo_bytes"), drain(conn))))
    reader.start()
    sent = send_random(conn, n)
    conn.shutdown(socket.SHUT_WR)
    reader.join(TIMEOUT)
    conn.close()
    print(json.dumps({"sent_sha": sent, "sent_bytes": n, **got}))


def app_hold(addr, port):
    conn = connect(addr, port)
    conn.sendall(b"echo\nx")
    if conn.recv(1) != b"x":
        raise RuntimeError("no echo")
    print("ready", flush=True)
    sys.stdin.read()
    conn.close()


def app_udp_hold(addr, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(TIMEOUT)
        s.connect((addr, port))
        s.send(b"held")
        if s.recv(64) != b"held":
            raise RuntimeError("no echo")
        print("ready", flush=True)
        sys.stdin.read()


def app_socks(proxy_port, addr, port):
    conn = connect("127.0.0.1", proxy_port)
    conn.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton(addr) + struct.pack(">H", port))
    reply = b""
    while len(reply) < 12:
        b = conn.recv(12 - len(reply))
        if not b:
            raise RuntimeError(f"socks closed after {reply!r}")
        reply += b
    if reply[:2] != b"\x05\x00" or reply[2:4] != b"\x05\x00":
        raise RuntimeError(f"socks refused: {reply!r}")
    conn.sendall(f"GET /ip HTTP/1.0\r\nHost: {addr}\r\n\r\n".encode())
    data = b""
    while True:
        b = conn.recv(CHUNK)
        if not b:
            break
        data += b
    print(data.split(b"\r\n\r\n", 1)[-1].decode().strip())


def main():
    a = sys.argv[1:]
    if a[0] == "serve":
        serve(a[1], int(a[2]))
    elif a[:2] == ["app", "echo"]:
        app_echo(a[2], int(a[3]), int(a[4]))
    elif a[:2] == ["app", "hold"]:
        app_hold(a[2], int(a[3]))
    elif a[:2] == ["app", "udp-hold"]:
        app_udp_hold(a[2], int(a[3]))
    elif a[:2] == ["app", "socks"]:
        app_socks(int(a[2]), a[3], int(a[4]))
    else:
        sys.exit(f"usage: see {__file__}")


if __name__ == "__main__":
    main()
