#!/usr/bin/env python3
"""UDP through our core's VLESS outbound against the reference server, everything on 127.0.0.1:
a SOCKS5 UDP association carries datagrams to two echo servers and a DNS query to a stub over one
Mux connection (XUDP), byte-exact both ways with the right reply sources, for an account with the
Vision flow and one without. With Vision, UDP to port 443 is refused; the counters grow by the
payload moved; closing the association closes its connection to the server. Exit 77 (skipped)
without the peers (scripts/fetch-peers) or ss."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reality"))
sys.path.insert(0, os.path.join(HERE, "..", "proxy"))
import peers  # noqa: E402
from clients_test import Runner, check  # noqa: E402

RUNNER = os.environ.get("TARVIK_PROXY_RUN", "")
PLAIN_USER = "0b6d3f4e-2a51-4c7e-9d08-5e1f3a2b4c6d"
VISION = "xtls-rprx-vision"
DNS_ANSWER = "192.0.2.7"
WAIT = 30.0  # for what comes within milliseconds when all is well: only a fault runs into it


def server_config(p, target_port, port):
    return {
        "log": {"loglevel": "debug"},
        "inbounds": [{
            "listen": "127.0.0.1", "port": port, "protocol": "vless",
            "settings": {"clients": [{"id": peers.USER_ID, "flow": VISION}, {"id": PLAIN_USER}],
                         "decryption": "none"},
            "streamSettings": {
                "network": "raw", "security": "reality",
                "realitySettings": {
                    "show": False, "target": f"127.0.0.1:{target_port}", "xver": 0,
                    "serverNames": [peers.SERVER_NAME], "privateKey": p.private_key,
                    "shortIds": [peers.SHORT_ID],
                },
            },
        }],
        "outbounds": [{"protocol": "freedom", "settings": {"finalRules": [{"action": "allow"}]}}],
    }


def document(socks_port, server_port, public_key, user, flow):
    return {
        "inbounds": [{"listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
                      "settings": {"udp": True}, "tag": "socks"}],
        "log": {"loglevel": "info"},
        "outbounds": [
            {"protocol": "vless",
             "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port, "users": [
                 {"encryption": "none", "flow": flow, "id": user}]}]},
             "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {
                 "fingerprint": "chrome", "publicKey": public_key, "serverName": peers.SERVER_NAME,
                 "shortId": peers.SHORT_ID, "spiderX": "/"}},
             "tag": "proxy"},
            {"protocol": "freedom", "tag": "direct"},
        ],
        "policy": {"system": {"statsOutboundDownlink": True, "statsOutboundUplink": True}},
        "stats": {},
    }


class UdpServer:
    """Answers every datagram with answer(data) (None: silence) and keeps what it got."""

    def __init__(self, answer, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.received = 0
        self.payloads = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.payloads.append(data)
            self.received += 1
            reply = self.answer(data)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def close(self):
        self.sock.close()


def dns_answer(query):
    """A stub resolver: every A question gets DNS_ANSWER."""
    end = 12
    while query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    head = query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
    record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(DNS_ANSWER)
    return head + question + record


def dns_query(name, ident):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\x00\x00\x01\x00\x01"


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise AssertionError("socks control connection closed")
        data += chunk
    return data


class Association:
    """A SOCKS5 UDP association from the client's side."""

    def __init__(self, socks_port):
        self.ctl = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
        self.ctl.sendall(b"\x05\x01\x00")
        check(recv_exact(self.ctl, 2) == b"\x05\x00", "socks greeting")
        self.ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        reply = recv_exact(self.ctl, 10)
        if reply[1] != 0:
            raise AssertionError("UDP ASSOCIATE refused: %d" % reply[1])
        self.relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))

    def send(self, port, payload):
        header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
        self.udp.sendto(header + payload, self.relay)

    def receive(self, timeout):
        """(source "ip:port", payload) or None."""
        self.udp.settimeout(timeout)
        try:
            data, _ = self.udp.recvfrom(65536)
        except socket.timeout:
            return None
        if data[:4] != b"\x00\x00\x00\x01":
            raise AssertionError("unexpected reply header %r" % data[:4])
        return "%s:%d" % (socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[8:10])[0]), data[10:]

    def exchange(self, port, payload, timeout=WAIT):
        self.send(port, payload)
        return self.receive(timeout)

    def close(self):
        self.ctl.close()
        self.udp.close()


def connections_to(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return len([line for line in out.splitlines() if line.strip()])


def wait_for(cond, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def run_account(tmp, p, server, name, user, flow, echo_a, echo_b, dns, refuse443, blocked=None):
    socks = peers.free_port()
    path = os.path.join(tmp, name + ".json")
    with open(path, "w") as f:
        json.dump(document(socks, server, p.public_key, user, flow), f)
    r = Runner(path)
    try:
        r.wait_ready()
        a = Association(socks)
        up = down = 0
        # The first datagram waits for the dial; the server may be slow on its first connections.
        first = b"\x00first\xff" * 3
        check(a.exchange(echo_a.port, first) == ("127.0.0.1:%d" % echo_a.port, first),
              name + ": the first datagram opens the session and comes back")
        up, down = up + len(first), down + len(first)
        for i, size in enumerate((1, 200, 1400, 4000, 7000)):
            for echo in (echo_a, echo_b):
                payload = os.urandom(size)
                got = a.exchange(echo.port, payload)
                check(got == ("127.0.0.1:%d" % echo.port, payload),
                      "%s: %d bytes to destination %s and back" % (name, size, "ab"[echo is echo_b]))
                up, down = up + size, down + size
        # A burst, as a resolver retrying would send: nothing lost on loopback.
        burst = [os.urandom(300) + bytes([i]) for i in range(8)]
        for payload in burst:
            a.send(echo_b.port, payload)
        got = [a.receive(WAIT) for _ in burst]
        check(sorted(g[1] for g in got if g) == sorted(burst), name + ": a burst of 8 datagrams comes back whole")
        up, down = up + sum(map(len, burst)), down + sum(map(len, burst))

        query = dns_query("tunnel.test", 0x4242)
        got = a.exchange(dns.port, query)
        check(got is not None and got[0] == "127.0.0.1:%d" % dns.port and got[1][:2] == b"\x42\x42"
              and got[1][-4:] == socket.inet_aton(DNS_ANSWER), name + ": a DNS query is answered")
        up, down = up + len(query), down + len(got[1])

        if refuse443:
            a.send(443, b"quic initial")
            check(a.exchange(echo_a.port, b"after 443") == ("127.0.0.1:%d" % echo_a.port, b"after 443"),
                  name + ": the association goes on after a refused datagram")
            if blocked:
                # Had it gone out, it would have gone before "after 443" did, so it would be in
                # the port-443 server's queue ahead of a marker sent now.
                marker = b"marker %d" % len(blocked.payloads)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as direct:
                    direct.sendto(marker, ("127.0.0.1", blocked.port))
                check(wait_for(lambda: marker in blocked.payloads, WAIT), name + ": the port-443 server reads")
                check(b"quic initial" not in blocked.payloads,
                      name + ": UDP to port 443 never reaches the server's side")
            up, down = up + 9, down + 9

        c = r.counters()
        check(c["outbound>>>proxy>>>traffic>>>uplink"] == up and c["outbound>>>proxy>>>traffic>>>downlink"] == down,
              "%s: counters are the payload moved (%d/%d, want %d/%d)" % (
                  name, c["outbound>>>proxy>>>traffic>>>uplink"], c["outbound>>>proxy>>>traffic>>>downlink"], up, down))
        check(connections_to(server) == 1, name + ": every destination shares one connection to the server")
        a.close()
        check(wait_for(lambda: connections_to(server) == 0, WAIT),
              name + ": closing the association closes its connection")
    except BaseException:
        r.stop()
        sys.stderr.write("--- our core's log (%s):\n%s" % (name, r.proc.stderr.read()))
        raise
    r.stop()
    return r.proc.stderr.read()


def main():
    missing = [x for x in (peers.XRAY, peers.GO_TARGET, RUNNER) if not x or not os.path.exists(x)]
    if missing or not shutil.which("ss"):
        needs.missing("xudp_interop", ", ".join(map(str, missing or ["ss"])) + " (scripts/fetch-peers)")

    tmp = tempfile.mkdtemp(prefix="tarvik-xudp-")
    p = peers.Peers(tmp)
    servers = []
    try:
        target, _ = p.go_target("x25519", "reality-target")
        server = peers.free_port()
        path = os.path.join(tmp, "reference-server.json")
        with open(path, "w") as f:
            json.dump(server_config(p, target, server), f)
        p._spawn([peers.XRAY, "run", "-c", path], "reference-server")
        peers.wait_listening(server)
        # wait_listening leaves a connection the server answers slowly; let it go first.
        wait_for(lambda: connections_to(server) == 0, WAIT)

        echo_a, echo_b = UdpServer(lambda d: d), UdpServer(lambda d: d)
        dns = UdpServer(dns_answer)
        servers += [echo_a, echo_b, dns]
        try:
            blocked = UdpServer(lambda d: d, 443)
            servers.append(blocked)
        except OSError:
            blocked = None  # port taken: the log line still tells

        log = run_account(tmp, p, server, "vision", peers.USER_ID, VISION, echo_a, echo_b, dns, True, blocked)
        check(log.count("UDP to port 443 refused") == 1, "vision: the refusal is logged, once")
        run_account(tmp, p, server, "no flow", PLAIN_USER, "", echo_a, echo_b, dns, False)
    finally:
        for s in servers:
            s.close()
        p.close()
        if os.environ.get("KEEP_LOGS"):
            print("logs in", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("xudp interop: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
