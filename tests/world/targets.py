#!/usr/bin/env python3
"""The world's targets, run inside its "inet" namespace by world.py (stdlib only).

On ADDR (given on the command line):
  tcp 80   HTTP          GET /blob/N[?rate=BYTES_PER_S]  N bytes of payload(N), optionally paced
                         GET /ip                         the caller's address, as text
                         POST /upload                    the SHA-256 (hex) of the body
  tcp 443  HTTPS         the same, TLS 1.3 only, with the certificate given on the command line
  udp 7    echo          every datagram back to its sender; "size:N" is answered with payload(N)

Prints "ready" on stdout once every socket listens, then serves until killed.

    targets.py ADDR CERT KEY
"""
import hashlib
import http.server
import random
import socket
import ssl
import sys
import threading
import time
import urllib.parse

BLOCK = 1 << 20
BLOCKS = 16
MAX_BLOB = 1 << 30  # 1 GiB; generated on the fly, so only the block cache stays in memory
_blocks = {}
_blocks_lock = threading.Lock()


def block(k):
    k %= BLOCKS
    with _blocks_lock:
        if k not in _blocks:
            _blocks[k] = random.Random(k).randbytes(BLOCK)
        return _blocks[k]


def payload_chunks(n):
    """payload(n) in pieces of at most one block."""
    k = 0
    while n > 0:
        b = block(k)[:n]
        yield b
        n -= len(b)
        k += 1


def payload(n):
    """The fixed content of /blob/N: 16 distinct pseudo-random MiB blocks, repeated."""
    return b"".join(payload_chunks(n))


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "world-target"

    def log_message(self, *args):
        pass

    def _reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/ip":
            return self._reply(200, self.client_address[0].encode())
        if url.path.startswith("/blob/"):
            try:
                n = int(url.path[len("/blob/"):])
                rate = int(urllib.parse.parse_qs(url.query).get("rate", ["0"])[0])
            except ValueError:
                return self._reply(400, b"bad size\n")
            if not 0 <= n <= MAX_BLOB:
                return self._reply(400, b"bad size\n")
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            start = time.monotonic()
            sent = 0
            for chunk in payload_chunks(n):
                step = 65536 if rate else len(chunk)
                for i in range(0, len(chunk), step):
                    self.wfile.write(chunk[i:i + step])
                    sent += min(step, len(chunk) - i)
                    if rate:
                        ahead = sent / rate - (time.monotonic() - start)
                        if ahead > 0:
                            time.sleep(ahead)
            return None
        return self._reply(404, b"not found\n")

    def do_POST(self):
        if self.path != "/upload":
            return self._reply(404, b"not found\n")
        try:
            left = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._reply(411, b"length required\n")
        h = hashlib.sha256()
        while left > 0:
            data = self.rfile.read(min(left, 1 << 18))
            if not data:
                return None  # the client went away
            h.update(data)
            left -= len(data)
        return self._reply(200, h.hexdigest().encode())


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # the tests open hundreds of connections at once
    tls = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            # The handshake runs in the handler's thread, on its first read.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-transfer are part of the tests


def udp_echo(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        if data.startswith(b"size:") and data[5:].isdigit() and int(data[5:]) <= 65000:
            data = payload(int(data[5:]))  # a big answer to a small question, as DNS gives
        sock.sendto(data, peer)


def main():
    addr, cert, key = sys.argv[1:4]
    plain = Server((addr, 80), Handler)
    tls = Server((addr, 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    tls.tls = ctx
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, 7))
    for target, args in ((plain.serve_forever, ()), (tls.serve_forever, ()), (udp_echo, (udp,))):
        threading.Thread(target=target, args=args, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
