"""Load generators run inside the client namespace; each prints one JSON line."""
import json
import socket
import sys
import time

V4 = "203.0.113.10"


def rr(n):
    """Request/response latency over one connection: 1-byte ping-pong against the echo port."""
    s = socket.create_connection((V4, 7001), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lat = []
    for _ in range(n):
        t0 = time.perf_counter_ns()
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise SystemExit("rr: bad echo")
        lat.append(time.perf_counter_ns() - t0)
    s.close()
    lat.sort()
    return {"p50_us": lat[len(lat) // 2] / 1000, "p99_us": lat[int(len(lat) * 0.99)] / 1000}


def hold_tcp(n, seconds):
    """Opens n connections, sends a byte on each, holds them, reports how many succeeded."""
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection((V4, 7001), timeout=5)
            s.sendall(b"y")
            socks.append(s)
        except OSError:
            pass
    ok = 0
    for s in socks:
        try:
            s.settimeout(5)
            ok += s.recv(1) == b"y"
        except OSError:
            pass
    print(json.dumps({"open": ok}), flush=True)
    time.sleep(seconds)
    for s in socks:
        s.close()
    return None


def udp_flows(n, seconds):
    """n app sockets, one datagram each, resent like a resolver would until answered."""
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(n)]
    for s in socks:
        s.setblocking(False)
    pending = set(range(n))
    for attempt in range(5):
        for i in pending:
            try:
                socks[i].sendto(b"flow%d" % i, (V4, 7))
            except BlockingIOError:
                pass
            if i % 200 == 199:
                time.sleep(0.01)  # a burst of 1000 would overflow the device queue
        deadline = time.monotonic() + 1
        while pending and time.monotonic() < deadline:
            for i in list(pending):
                try:
                    socks[i].recvfrom(100)
                    pending.discard(i)
                except BlockingIOError:
                    pass
            time.sleep(0.01)
        if not pending:
            break
    print(json.dumps({"answered": n - len(pending)}), flush=True)
    time.sleep(seconds)
    for s in socks:
        s.close()
    return None


if __name__ == "__main__":
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    kind = sys.argv[1]
    if kind == "rr":
        print(json.dumps(rr(int(sys.argv[2]))))
    elif kind == "hold":
        hold_tcp(int(sys.argv[2]), float(sys.argv[3]))
    elif kind == "udp":
        udp_flows(int(sys.argv[2]), float(sys.argv[3]))
