#!/usr/bin/env python3
"""Our proxy core with its VLESS outbound over REALITY against the reference server, everything
on 127.0.0.1: curl through socks5h:// and through the HTTP inbound (absolute form and CONNECT) to
a local HTTP server, byte-exact both ways with large bodies, counters that grow by the payload
moved, and a wrong public key or short id that fails the client's connection before any request
reaches the destination. Exit 77 (skipped) without the peers (scripts/fetch-peers) or curl."""

import hashlib
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reality"))
import peers  # noqa: E402
from clients_test import Runner, check, free_port  # noqa: E402

RUNNER = os.environ.get("TARVIK_PROXY_RUN", "")
BLOB = os.urandom(24 * 1024 * 1024 + 7)
UPLOAD = os.urandom(16 * 1024 * 1024 + 3)


class Site:
    """GET answers BLOB, POST the SHA-256 of the body; counts the requests it saw."""

    def __init__(self):
        site = self
        self.requests = 0
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, body):
                with site.lock:
                    site.requests += 1
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.answer(BLOB)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                self.answer(hashlib.sha256(body).hexdigest().encode())

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self):
        with self.lock:
            return self.requests

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def document(socks_port, http_port, server_port, public_key, short_id):
    """What the desktop program writes, on test ports, for an account without a flow."""
    return {
        "inbounds": [
            {"listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
             "settings": {"udp": True}, "tag": "socks"},
            {"listen": "127.0.0.1", "port": http_port, "protocol": "http", "tag": "http"},
        ],
        "log": {"loglevel": "warning"},
        "outbounds": [
            {"protocol": "vless",
             "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port, "users": [
                 {"encryption": "none", "flow": "", "id": peers.USER_ID}]}]},
             "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {
                 "fingerprint": "chrome", "publicKey": public_key, "serverName": peers.SERVER_NAME,
                 "shortId": short_id, "spiderX": "/"}},
             "tag": "proxy"},
            {"protocol": "freedom", "tag": "direct"},
        ],
        "policy": {"system": {"statsOutboundDownlink": True, "statsOutboundUplink": True}},
        "stats": {},
    }


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True, timeout=90)
    if r.returncode != 0:
        raise AssertionError("curl %s: %s" % (" ".join(args), r.stderr.decode()))
    return r.stdout


def socks_reply(socks_port, target_port):
    """The SOCKS5 reply code of a CONNECT that carries a request right behind it."""
    with socket.create_connection(("127.0.0.1", socks_port), timeout=20) as s:
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                  struct.pack(">H", target_port) + b"GET / HTTP/1.0\r\n\r\n")
        reply = b""
        while len(reply) < 12:
            chunk = s.recv(12 - len(reply))
            if not chunk:
                break
            reply += chunk
    return reply[3] if len(reply) == 12 else None


def socks_echo(socks_port, echo_port, data):
    """Sends data through a SOCKS5 CONNECT to the echo server and reads it back; the first
    kilobyte goes right behind the request, before the reply."""
    with socket.create_connection(("127.0.0.1", socks_port), timeout=20) as s:
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                  struct.pack(">H", echo_port) + data[:1024])
        head = b""
        while len(head) < 12:
            head += s.recv(12 - len(head))
        sender = threading.Thread(target=s.sendall, args=(data[1024:],))
        sender.start()
        back = bytearray()
        while len(back) < len(data):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            back += chunk
        sender.join()
    return head[3], bytes(back)


def start_runner(tmp, name, doc, runners):
    path = os.path.join(tmp, name + ".json")
    with open(path, "w") as f:
        json.dump(doc, f)
    r = Runner(path)
    runners.append(r)
    r.wait_ready()
    return r


def main():
    missing = [p for p in (peers.XRAY, peers.GO_TARGET, RUNNER) if not p or not os.path.exists(p)]
    if missing or not shutil.which("curl"):
        needs.missing("proxy_vless_reality_test", ", ".join(map(str, missing or ["curl"])) + " (scripts/fetch-peers)")

    tmp = tempfile.mkdtemp(prefix="tarvik-vless-")
    p = peers.Peers(tmp)
    site = Site()
    runners = []
    try:
        target, _ = p.go_target("x25519mlkem768,x25519", "target")
        server = p.xray_server(target, "xray-server")
        peers.wait_listening(server)

        socks, http_port = free_port(), free_port()
        r = start_runner(tmp, "ours", document(socks, http_port, server, p.public_key, peers.SHORT_ID),
                         runners)
        by_name = "http://localhost:%d/blob" % site.port
        by_ip = "http://127.0.0.1:%d/blob" % site.port
        check(curl("-x", "socks5h://127.0.0.1:%d" % socks, by_name) == BLOB,
              "download through socks5h://, the name resolved by the server")
        check(curl("-x", "http://127.0.0.1:%d" % http_port, by_ip) == BLOB,
              "download through the HTTP inbound, absolute form")
        check(curl("-p", "-x", "http://127.0.0.1:%d" % http_port, by_ip) == BLOB,
              "download through the HTTP inbound, CONNECT tunnel")
        body = os.path.join(tmp, "upload")
        with open(body, "wb") as f:
            f.write(UPLOAD)
        digest = hashlib.sha256(UPLOAD).hexdigest().encode()
        check(curl("-x", "socks5h://127.0.0.1:%d" % socks, "--data-binary", "@" + body, by_name) == digest,
              "upload through socks5h:// arrives whole")
        check(curl("-x", "http://127.0.0.1:%d" % http_port, "--data-binary", "@" + body, by_ip) == digest,
              "upload through the HTTP inbound arrives whole")

        c = r.counters()
        down, up = c["outbound>>>proxy>>>traffic>>>downlink"], c["outbound>>>proxy>>>traffic>>>uplink"]
        # Payload only: the bodies plus HTTP heads, never the VLESS headers or TLS records.
        check(3 * len(BLOB) <= down < 3 * len(BLOB) + 2048, "downlink counts the payload (%d)" % down)
        check(2 * len(UPLOAD) <= up < 2 * len(UPLOAD) + 2048, "uplink counts the payload (%d)" % up)
        check(c["outbound>>>direct>>>traffic>>>downlink"] == 0, "the direct outbound carries nothing")

        # To the byte: an echo of known size.
        echo = peers.EchoServer()
        data = os.urandom(2 * 1024 * 1024 + 11)
        reply, back = socks_echo(socks, echo.port, data)
        echo.close()
        check(reply == 0 and back == data, "an echo through the tunnel comes back byte for byte")
        c2 = r.counters()
        check(c2["outbound>>>proxy>>>traffic>>>uplink"] - up == len(data) and
              c2["outbound>>>proxy>>>traffic>>>downlink"] - down == len(data),
              "both counters grow by exactly the echoed bytes")
        r.stop()

        # streamSettings.sockopt.mark puts SO_MARK on the connection to the server (needs root).
        if os.geteuid() == 0 and shutil.which("ss"):
            socks, http_port = free_port(), free_port()
            doc = document(socks, http_port, server, p.public_key, peers.SHORT_ID)
            doc["outbounds"][0]["streamSettings"]["sockopt"] = {"mark": 0x2A}
            marked = start_runner(tmp, "marked", doc, runners)
            echo = peers.EchoServer()
            with socket.create_connection(("127.0.0.1", socks), timeout=20) as s:
                s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                          struct.pack(">H", echo.port) + b"ping")
                got = b""
                while len(got) < 16:
                    chunk = s.recv(16 - len(got))
                    if not chunk:
                        break
                    got += chunk
                ss = subprocess.run(["ss", "-tne", "state", "established", "( dport = :%d )" % server],
                                    capture_output=True, text=True, timeout=10).stdout
            echo.close()
            check(got[12:] == b"ping" and "fwmark:0x2a" in ss, "the connection to the server carries the mark")
            marked.stop()

        wrong_key = peers.Peers(tmp).public_key  # a valid key of another server
        for name, key, sid in (("wrong public key", wrong_key, peers.SHORT_ID),
                               ("wrong short id", p.public_key, "0123456789abcdee")):
            socks, http_port = free_port(), free_port()
            bad = start_runner(tmp, name.replace(" ", "-"), document(socks, http_port, server, key, sid), runners)
            before = site.count()
            check(socks_reply(socks, site.port) == 1, name + ": the SOCKS5 client gets a general failure")
            status = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", "http://127.0.0.1:%d" % http_port, by_ip)
            check(status == b"502", name + ": the HTTP client gets 502 (%s)" % status.decode())
            check(site.count() == before, name + ": no request reached the destination")
            bad.stop()
            log = bad.proc.stderr.read()
            check(log.count("reality: server did not prove itself (real certificate for test.local)") == 2,
                  name + ": the log says why")
    finally:
        for r in runners:
            r.stop()
        p.close()
        site.close()
        if os.environ.get("KEEP_LOGS"):
            print("logs in", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
