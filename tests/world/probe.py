#!/usr/bin/env python3
"""Client-side checks, run inside a namespace of the world (stdlib only). Each command prints one
JSON object and exits 0; failures are reported in the object ("ok": false, "error": ...), so the
caller sees what went wrong rather than a traceback.

    probe.py get URL [--ca FILE] [--timeout S]          download; size, sha256, seconds, text
                                                        (bodies up to 1 KiB)
    probe.py upload URL N [--ca FILE] [--timeout S]     POST payload(N); the server's sha256
    probe.py udp HOST PORT COUNT [--timeout S]          datagrams echoed, and big answers
    probe.py dns SERVER NAME [--timeout S]              one A query over UDP; the addresses
    probe.py resolve NAME                               getaddrinfo (the namespace's resolvers)
    probe.py parallel URL N [--timeout S]               N connections open at once, all fetched
    probe.py wait-tcp HOST PORT [--timeout S]           until HOST:PORT accepts
    probe.py attempts HOST PORT [--device DEV] [--timeout S]
                                                        what an application trying every way
                                                        out would send: a TCP connect and a UDP
                                                        datagram to HOST:PORT (v4 or v6), a DNS
                                                        query to HOST, optionally bound to DEV
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from targets import payload_chunks  # noqa: E402


def connection(url, ca, timeout):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        ctx = ssl.create_default_context(cafile=ca)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        conn = http.client.HTTPSConnection(u.hostname, u.port or 443, timeout=timeout, context=ctx)
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=timeout)
    path = u.path + ("?" + u.query if u.query else "")
    return conn, path or "/"


def get(url, ca=None, timeout=30.0):
    start = time.monotonic()
    h = hashlib.sha256()
    n = 0
    head = b""
    conn, path = connection(url, ca, timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        while True:
            data = resp.read(1 << 18)
            if not data:
                break
            h.update(data)
            n += len(data)
            if len(head) < 1024:
                head += data[:1024 - len(head)]
        want = resp.getheader("Content-Length")
        if want is not None and int(want) != n:
            raise OSError(f"short body: {n} of {want} bytes")
        out = {"ok": resp.status == 200, "status": resp.status, "bytes": n, "sha256": h.hexdigest(),
               "seconds": time.monotonic() - start}
        if n <= 1024:
            out["text"] = head.decode(errors="replace")
        return out
    except (OSError, http.client.HTTPException, ssl.SSLError) as e:
        return {"ok": False, "bytes": n, "error": f"{type(e).__name__}: {e}", "seconds": time.monotonic() - start}
    finally:
        conn.close()


def upload(url, n, ca=None, timeout=30.0):
    start = time.monotonic()
    conn, path = connection(url, ca, timeout)
    try:
        conn.putrequest("POST", path)
        conn.putheader("Content-Length", str(n))
        conn.endheaders()
        h = hashlib.sha256()
        for chunk in payload_chunks(n):
            conn.send(chunk)
            h.update(chunk)
        resp = conn.getresponse()
        answer = resp.read().decode(errors="replace").strip()
        return {"ok": resp.status == 200 and answer == h.hexdigest(), "status": resp.status, "answer": answer,
                "sha256": h.hexdigest(), "seconds": time.monotonic() - start}
    except (OSError, http.client.HTTPException, ssl.SSLError) as e:
        return {"ok": False, "error": f"{type(e).__name__}: {e}", "seconds": time.monotonic() - start}
    finally:
        conn.close()


def udp(host, port, count, timeout=5.0):
    """count round trips: echoes of sizes up to one unfragmented datagram at MTU 1500, and small
    questions with answers that need IP fragments on the way back (as big DNS answers do)."""
    rnd = random.Random(7)
    cases = [(rnd.randbytes(n), None) for n in (1, 100, 1200, 1472)]
    cases += [(f"size:{n}".encode(), n) for n in (1473, 4000)]
    echoed = 0
    errors = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        for i in range(count):
            data, answer_size = cases[i % len(cases)]
            want = data if answer_size is None else b"".join(payload_chunks(answer_size))
            what = f"{len(data)} bytes" if answer_size is None else f"answer of {answer_size} bytes"
            try:
                s.send(data)
                back = s.recv(65535)
            except OSError as e:
                errors.append(f"{what}: {e}")
                continue
            if back == want:
                echoed += 1
            else:
                errors.append(f"{what}: got {len(back)} other bytes")
    return {"ok": echoed == count, "sent": count, "echoed": echoed, "errors": errors[:5]}


def dns(server, name, timeout=5.0):
    qid = random.randrange(1 << 16)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    q += struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(q, (server, 53))
            r, _ = s.recvfrom(4096)
        except OSError as e:
            return {"ok": False, "error": f"{type(e).__name__}: {e}"}
    rid, flags, qd, an = struct.unpack(">HHHH", r[:8])
    if rid != qid:
        return {"ok": False, "error": "answer to another query"}
    pos = 12
    for _ in range(qd):  # skip the question
        while r[pos]:
            pos += r[pos] + 1
        pos += 5
    addrs = []
    for _ in range(an):
        if r[pos] & 0xC0 == 0xC0:
            pos += 2
        else:
            while r[pos]:
                pos += r[pos] + 1
            pos += 1
        rtype, _, _, rdlen = struct.unpack(">HHIH", r[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            addrs.append(socket.inet_ntoa(r[pos:pos + 4]))
        pos += rdlen
    return {"ok": bool(addrs), "rcode": flags & 0xF, "addresses": addrs}


def resolve(name):
    try:
        infos = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)
    except OSError as e:
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}
    return {"ok": True, "addresses": sorted({i[4][0] for i in infos})}


def parallel(url, n, timeout=30.0):
    """n connections, all connected before any request is sent, so that they are open at once."""
    u = urllib.parse.urlsplit(url)
    addr = socket.getaddrinfo(u.hostname, u.port or 80, socket.AF_INET, socket.SOCK_STREAM)[0][4]
    path = u.path or "/"
    want = None
    if path.startswith("/blob/"):
        want = hashlib.sha256(b"".join(payload_chunks(int(path[6:])))).hexdigest()
    barrier = threading.Barrier(n, timeout=timeout)
    results = [None] * n

    def one(i):
        try:
            with socket.create_connection(addr, timeout=timeout) as s:
                barrier.wait()
                s.sendall(f"GET {path} HTTP/1.0\r\nHost: {u.hostname}\r\n\r\n".encode())
                buf = bytearray()
                while True:
                    data = s.recv(1 << 16)
                    if not data:
                        break
                    buf += data
            head, _, body = bytes(buf).partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.0 200"):
                results[i] = "status " + head.split(b"\r\n")[0].decode(errors="replace")
            elif want and hashlib.sha256(body).hexdigest() != want:
                results[i] = f"body of {len(body)} bytes differs"
            else:
                results[i] = "ok"
        except (OSError, threading.BrokenBarrierError) as e:
            results[i] = f"{type(e).__name__}: {e}"
            barrier.abort()

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 5)
    done = sum(1 for r in results if r == "ok")
    failures = sorted({r or "no answer in time" for r in results if r != "ok"})
    return {"ok": done == n, "done": done, "of": n, "failures": failures[:5], "seconds": time.monotonic() - start}


def wait_tcp(host, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return {"ok": True}
        except OSError as e:
            if time.monotonic() > deadline:
                return {"ok": False, "error": str(e)}
            time.sleep(0.1)


def attempts(host, port, device=None, timeout=2.0):
    """One TCP connect (reported), one UDP datagram and one DNS query over UDP (sent only)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    def sock(kind):
        s = socket.socket(family, kind)
        if device:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        s.settimeout(timeout)
        return s

    result = {"ok": True, "tcp": False}
    try:
        with sock(socket.SOCK_STREAM) as s:
            s.connect((host, port))
            result["tcp"] = True
    except OSError as e:
        result["tcp_error"] = str(e)
    for dport, data in ((port, b"attempt"), (53, bytes.fromhex("abcd01000001000000000000") + b"\x03www\x06tarvik\x04test\x00\x00\x01\x00\x01")):
        try:
            with sock(socket.SOCK_DGRAM) as s:
                s.sendto(data, (host, dport))
        except OSError:
            pass
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("cmd")
    p.add_argument("args", nargs="*")
    p.add_argument("--ca")
    p.add_argument("--device")
    p.add_argument("--timeout", type=float, default=30.0)
    a = p.parse_args()
    t = a.timeout
    cmds = {
        "get": lambda url: get(url, a.ca, t),
        "upload": lambda url, n: upload(url, int(n), a.ca, t),
        "udp": lambda host, port, count: udp(host, int(port), int(count), t),
        "dns": lambda server, name: dns(server, name, t),
        "resolve": resolve,
        "parallel": lambda url, n: parallel(url, int(n), t),
        "wait-tcp": lambda host, port: wait_tcp(host, int(port), t),
        "attempts": lambda host, port: attempts(host, int(port), a.device, t),
    }
    print(json.dumps(cmds[a.cmd](*a.args)), flush=True)


if __name__ == "__main__":
    main()
