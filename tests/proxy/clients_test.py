#!/usr/bin/env python3
"""Real clients against a running proxy core: curl through socks5h:// and through the HTTP proxy
to a local HTTP server, counters that grow by the bytes moved, close-then-rebind of the same
ports, and a taken port. Everything on 127.0.0.1. Needs curl."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

RUNNER = os.environ.get("TARVIK_PROXY_RUN", "")
BLOB = bytes((i * 131 + 7) % 251 for i in range(3 * 1024 * 1024))
WAIT = 30  # seconds for what is due at once: only a fault runs into it, even on a loaded machine


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BLOB)))
        self.end_headers()
        self.wfile.write(BLOB)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        answer = ("%d %s" % (len(body), self.headers.get("Connection", ""))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def document(socks_port, http_port):
    # The desktop program's document, with a freedom outbound tagged "proxy" in front.
    return {
        "inbounds": [
            {"listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
             "settings": {"udp": True}, "tag": "socks"},
            {"listen": "127.0.0.1", "port": http_port, "protocol": "http", "tag": "http"},
        ],
        "log": {"loglevel": "warning"},
        "outbounds": [{"protocol": "freedom", "tag": "proxy"},
                      {"protocol": "freedom", "tag": "direct"}],
        "policy": {"system": {"statsOutboundDownlink": True, "statsOutboundUplink": True}},
        "stats": {},
    }


class Runner:
    def __init__(self, path):
        self.proc = subprocess.Popen([RUNNER, path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())
            if line.strip() == "ready":
                self.ready.set()

    def wait_ready(self):
        if not self.ready.wait(WAIT):
            raise AssertionError("runner not ready: " + self.proc.stderr.read() if self.proc.poll() is not None
                                 else "runner not ready in %d s" % WAIT)

    def counters(self):
        before = len(self.lines)
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = [l for l in self.lines[before:] if l.startswith("counter ")]
            if len(got) == 4:
                return {l.split()[1]: int(l.split()[2]) for l in got}
            time.sleep(0.02)
        raise AssertionError("no counters")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def curl(*args):
    out = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30)
    if out.returncode != 0:
        raise AssertionError("curl %s: %s" % (" ".join(args), out.stderr.decode()))
    return out.stdout


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok -", what)


def main():
    if not shutil.which("curl"):
        needs.missing("proxy_clients_test", "curl")
    if not RUNNER:
        print("TARVIK_PROXY_RUN not set")
        return 1

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    web = server.server_address[1]
    socks_port, http_port = free_port(), free_port()
    tmp = tempfile.mkdtemp(prefix="tarvik-proxy-")
    path = os.path.join(tmp, "doc.json")
    with open(path, "w") as f:
        json.dump(document(socks_port, http_port), f)

    runners = []
    try:
        r = Runner(path)
        runners.append(r)
        r.wait_ready()
        url = "http://localhost:%d/blob" % web
        check(curl("-x", "socks5h://127.0.0.1:%d" % socks_port, url) == BLOB,
              "curl through socks5h:// with the name resolved by the proxy")
        check(curl("-x", "http://127.0.0.1:%d" % http_port, url) == BLOB,
              "curl through the HTTP proxy, absolute form")
        check(curl("-p", "-x", "http://127.0.0.1:%d" % http_port, url) == BLOB,
              "curl through the HTTP proxy, CONNECT tunnel")
        body = os.urandom(100000)
        body_path = os.path.join(tmp, "body")
        with open(body_path, "wb") as f:
            f.write(body)
        answer = curl("-x", "http://127.0.0.1:%d" % http_port, "--data-binary", "@" + body_path,
                      "http://127.0.0.1:%d/post" % web)
        check(answer == b"100000 close", "a POST body arrives whole, with Connection: close")

        c = r.counters()
        down = c["outbound>>>proxy>>>traffic>>>downlink"]
        up = c["outbound>>>proxy>>>traffic>>>uplink"]
        check(3 * len(BLOB) <= down < 3 * len(BLOB) + 10000, "downlink counts the bytes received (%d)" % down)
        check(len(body) <= up < len(body) + 10000, "uplink counts the bytes sent (%d)" % up)
        check(c["outbound>>>direct>>>traffic>>>uplink"] == 0, "the unused outbound counts nothing")

        # Close, then a new instance binds the same ports at once.
        r.stop()
        r2 = Runner(path)
        runners.append(r2)
        r2.wait_ready()
        check(curl("-x", "socks5h://127.0.0.1:%d" % socks_port, url) == BLOB,
              "a new instance serves on the same ports right after close")
        r2.stop()

        # streamSettings.sockopt.mark puts SO_MARK on the outbound's sockets (needs root).
        if os.geteuid() == 0 and shutil.which("ss"):
            doc = document(socks_port, http_port)
            doc["outbounds"][0]["streamSettings"] = {"sockopt": {"mark": 0x1234}}
            with open(path, "w") as f:
                json.dump(doc, f)
            r3 = Runner(path)
            runners.append(r3)
            r3.wait_ready()
            with socket.create_connection(("127.0.0.1", socks_port), timeout=WAIT) as s:
                s.sendall(bytes([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, web >> 8, web & 0xFF]))
                reply = b""
                while len(reply) < 12:
                    chunk = s.recv(12 - len(reply))
                    if not chunk:
                        break
                    reply += chunk
                ss = subprocess.run(["ss", "-tne", "state", "established", "( dport = :%d )" % web],
                                    capture_output=True, text=True, timeout=10).stdout
            check(reply[:2] == b"\x05\x00" and "fwmark:0x1234" in ss,
                  "the outbound connection carries the configured mark")
            r3.stop()

        # A taken port fails the start with the system's words.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            with open(path, "w") as f:
                json.dump(document(socks_port, taken.getsockname()[1]), f)
            out = subprocess.run([RUNNER, path], capture_output=True, text=True, timeout=10)
            check(out.returncode == 1 and "Address already in use" in out.stderr,
                  "a taken port fails the start: " + out.stderr.strip())
    finally:
        for r in runners:
            r.stop()
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
