"""Client side of the namespace tests: run inside the client namespace, one case per call.
Exits non-zero with a message when the case fails."""
import hashlib
import http.client
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ns_servers import blob  # noqa: E402

V4 = "203.0.113.10"
V6 = "2001:db8::10"
TIMEOUT = 30  # for what comes at once when all is well: only a fault runs into it
RESEND = 2  # seconds without an answer before a datagram goes again (the first waits for a setup)


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def http_download(host):
    size = 3_000_000
    c = http.client.HTTPConnection(host, 8080, timeout=TIMEOUT)
    c.request("GET", f"/{size}")
    body = c.getresponse().read()
    if body != blob(size):
        fail(f"download from {host}: got {len(body)} bytes, content differs")


def http_upload(host):
    data = os.urandom(3_000_000)
    c = http.client.HTTPConnection(host, 8080, timeout=TIMEOUT)
    c.request("POST", "/", body=data, headers={"Content-Length": str(len(data))})
    got = c.getresponse().read().decode()
    if got != hashlib.sha256(data).hexdigest():
        fail(f"upload to {host}: server saw {got}")


def half_close_once(host, size):
    data = os.urandom(size)
    with socket.create_connection((host, 7000), timeout=TIMEOUT) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)  # the server answers only after our FIN
        reply = b""
        while True:
            d = s.recv(4096)
            if not d:
                break
            reply += d
    want = f"{size} {hashlib.sha256(data).hexdigest()}".encode()
    if reply != want:
        fail(f"half-close via {host}: got {reply[:80]!r}, want {want[:80]!r}")


def refused(host):
    # The far end refuses: the app sees its connection reset, never data or a clean end.
    try:
        with socket.create_connection((host, 9), timeout=TIMEOUT) as s:
            d = s.recv(100)
    except ConnectionResetError:
        return
    except ConnectionRefusedError:
        return
    fail(f"connection to a closed port of {host}: recv gave {d!r} instead of a reset")


def ask(s, question, to, answers):
    """Sends the datagram, again after every RESEND seconds without an answer, until an answer
    for which answers(data) holds comes or TIMEOUT passes; (data, source) or None. Answers to
    earlier sends of this or another question (late, or doubled by a resend) are skipped."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        s.sendto(question, to)
        resend = min(time.monotonic() + RESEND, deadline)
        while time.monotonic() < resend:
            s.settimeout(max(0.01, resend - time.monotonic()))
            try:
                d, a = s.recvfrom(4096)
            except socket.timeout:
                break
            if answers(d):
                return d, a
    return None


def udp_echo(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        earlier = set()
        for i in range(3):
            msg = f"ping-{i}".encode()
            got = ask(s, msg, (host, 7), lambda d: d not in earlier)
            if got is None:
                fail(f"udp echo via {host}: no answer to {msg!r}")
            d, a = got
            if d != b"echo:" + msg or a[0] != host or a[1] != 7:
                fail(f"udp echo via {host}: got {d!r} from {a}")
            earlier.add(d)


def dns_query(host):
    qid = 0x4242
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in "www.example.test".split(".")) + b"\x00"
    q += struct.pack(">HH", 1, 1)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        got = ask(s, q, (host, 53), lambda d: True)  # a new socket: its first query sets up the way
    if got is None:
        fail(f"dns via {host}: no answer")
    r = got[0]
    if struct.unpack(">H", r[:2])[0] != qid or not r.endswith(bytes([192, 0, 2, 99])):
        fail(f"dns via {host}: bad answer {r!r}")


def parallel(n=100):
    errors = []

    def one(i):
        try:
            half_close_once(V4 if i % 2 else V6, 65536 + i)
        except SystemExit:
            errors.append(i)
        except Exception as e:  # noqa: BLE001 - report any failure of a connection
            errors.append(f"{i}: {e}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    if errors or any(t.is_alive() for t in threads):
        fail(f"parallel: {len(errors)} of {n} connections failed: {errors[:5]}")


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack(f">{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(proto, payload, frag=0):
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0x1234, frag, 64, proto, 0,
                      socket.inet_aton("192.0.2.2"), socket.inet_aton(V4))
    return hdr + payload


def malformed():
    """Packets the bridge must count and drop; it must keep working afterwards."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    udp_ok = struct.pack(">HHHH", 40000, 7, 8 + 4, 0) + b"abcd"
    cases = [
        ip4(17, udp_ok, frag=0x2000),                               # more-fragments set
        ip4(17, udp_ok, frag=0x0010),                               # a later fragment
        ip4(17, struct.pack(">HHHH", 40000, 7, 200, 0) + b"abcd"),  # UDP length past the end
        ip4(6, b"\x9c\x40\x00\x50\x00\x00"),                        # TCP header cut short
        ip4(6, struct.pack(">HHIIBBHHH", 40000, 80, 1, 0, 0xF0, 0x02, 1000, 0, 0)),  # data offset 60 > 20
        ip4(1, b"\x08\x00\xf7\xff\x00\x00\x00\x00"),                # ICMP: not carried
    ]
    for pkt in cases:
        raw.sendto(pkt, (V4, 0))
    raw.close()
    raw6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
    frag_hdr = struct.pack(">BBHI", 17, 0, 0x0001, 7)  # next UDP, offset 0, more fragments
    payload = frag_hdr + udp_ok
    hdr6 = struct.pack(">IHBB16s16s", 0x60000000, len(payload), 44, 64,
                       socket.inet_pton(socket.AF_INET6, "2001:db8:ffff::2"),
                       socket.inet_pton(socket.AF_INET6, V6))
    raw6.sendto(hdr6 + payload, (V6, 0))
    raw6.close()
    http_download(V4)


CASES = {
    "download4": lambda: http_download(V4),
    "download6": lambda: http_download(V6),
    "upload4": lambda: http_upload(V4),
    "upload6": lambda: http_upload(V6),
    "halfclose4": lambda: half_close_once(V4, 1 << 20),
    "halfclose6": lambda: half_close_once(V6, 1 << 20),
    "refused": lambda: refused(V4),
    "udp4": lambda: udp_echo(V4),
    "udp6": lambda: udp_echo(V6),
    "dns": lambda: dns_query(V4),
    "dns6": lambda: dns_query(V6),
    "parallel": parallel,
    "malformed": malformed,
}

if __name__ == "__main__":
    CASES[sys.argv[1]]()
    print("ok")
