"""Load generators for bench_web.py, run inside the client namespace; each prints one JSON line.

    short HOST NAME CAFILE SIZE SECONDS   sequential HTTPS GETs of /blob/SIZE, each on a new
                                          connection: per request the time to the first byte of
                                          the response and the total
    rr HOST PORT COUNT                    1-byte request/response over one TCP connection
    bulk URL SECONDS                      downloads until SECONDS have passed, reports bytes
"""
import json
import socket
import ssl
import sys
import time


def short(host, name, cafile, size, seconds):
    ctx = ssl.create_default_context(cafile=cafile)
    request = f"GET /blob/{size} HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode()
    ttfb, total, failed = [], [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        try:
            with socket.create_connection((host, 443), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname=name) as s:
                    s.sendall(request)
                    first = s.recv(65536)
                    if not first:
                        raise OSError("empty response")
                    t1 = time.perf_counter()
                    # Done at the end of the body, as a browser is; the close comes after.
                    buf = first
                    while b"\r\n\r\n" not in buf:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise OSError("no header")
                        buf += chunk
                    head, _, body = buf.partition(b"\r\n\r\n")
                    length = size
                    for line in head.split(b"\r\n")[1:]:
                        key, _, value = line.partition(b":")
                        if key.strip().lower() == b"content-length":
                            length = int(value)
                    got = len(body)
                    while got < length:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += len(chunk)
            if got < size:
                raise OSError("short response")
            ttfb.append(t1 - t0)
            total.append(time.perf_counter() - t0)
        except OSError:
            failed += 1
    return {"ttfb": ttfb, "total": total, "failed": failed}


def rr(host, port, count):
    s = socket.create_connection((host, port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lat = []
    for _ in range(count):
        t0 = time.perf_counter()
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise SystemExit("rr: bad echo")
        lat.append(time.perf_counter() - t0)
    s.close()
    return {"lat": lat}


def bulk(url, seconds):
    host, _, path = url.removeprefix("http://").partition("/")
    got = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.create_connection((host, 80), timeout=10) as s:
            s.sendall(f"GET /{path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
            while time.monotonic() < end:
                chunk = s.recv(1 << 18)
                if not chunk:
                    break
                got += len(chunk)
    return {"bytes": got}


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "short":
        out = short(args[0], args[1], args[2], int(args[3]), float(args[4]))
    elif mode == "rr":
        out = rr(args[0], int(args[1]), int(args[2]))
    elif mode == "bulk":
        out = bulk(args[0], float(args[1]))
    else:
        raise SystemExit(f"unknown mode {mode}")
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
