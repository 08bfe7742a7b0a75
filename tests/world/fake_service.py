#!/usr/bin/env python3
"""A fake of the service API, its web site and the IP-echo service, over plain HTTP (stdlib only).

One threaded server answers three prefixes:

    /api/v1/...                       the service API: register, me, servers, credentials,
                                      session, cabinet/link, DELETE me
    /site/downloads/latest-linux.json a release manifest naming the running version (no update)
    /site/<anything else>             a small HTML page (account, support, download pages)
    /ip?format=json                   {"ip": <the caller's address>}
    /_log                             every request so far as a JSON list

Accounts are made on demand: an empty "account_number" at register creates one, a known number
signs another device in to it, an unknown number is refused with 404 and a "detail". Every
account gets the same VLESS user id (the world server's user), since the world has one server.

    fake_service.py --listen ADDR [--port 80] --locations FILE --uuid UUID [--version 0.4.3]
                    [--record FILE] [--seed NUMBER:TOKEN]

FILE holds the "servers" list as the API sends it; --record appends every request to a file as
one JSON line; --seed makes an account with one device signed in with that token. Prints
"ready" once it listens and serves until killed.

Imported, start(world) runs it in a World's inet namespace (reachable with the tunnel down and
up) and returns its addresses; see start().
"""
import argparse
import datetime
import http.server
import json
import os
import secrets
import socketserver
import sys
import threading
import time

MAX_BODY = 1 << 20


class Accounts:
    """Accounts, devices and the request log, under one lock (the server is threaded)."""

    def __init__(self, record=None):
        self.lock = threading.Lock()
        self.record_file = open(record, "a", buffering=1) if record else None
        self.by_number = {}  # number -> list of devices
        self.by_token = {}  # token -> (number, device)
        self.log = []
        self.next_device = 1

    def seed(self, number, token):
        device = {"id": self.next_device, "platform": "linux", "name": "demo", "last_seen": now()}
        self.next_device += 1
        self.by_number.setdefault(number, []).append(device)
        self.by_token[token] = (number, device)

    def register(self, body):
        number = body.get("account_number", "").replace(" ", "")
        with self.lock:
            if number and number not in self.by_number:
                return None
            if not number:
                number = "".join(str(secrets.randbelow(10)) for _ in range(16))
                self.by_number[number] = []
            device = {"id": self.next_device, "platform": body.get("platform", ""),
                      "name": body.get("device_name") or None, "last_seen": now()}
            self.next_device += 1
            token = secrets.token_hex(16)
            self.by_number[number].append(device)
            self.by_token[token] = (number, device)
        return {"account_number": spaced(number), "device_token": token, "device_id": device["id"]}

    def who(self, headers):
        auth = headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        with self.lock:
            return self.by_token.get(auth[len("Bearer "):])

    def me(self, who):
        number, this = who
        with self.lock:
            this["last_seen"] = now()
            devices = [dict(d, this=d is this) for d in self.by_number.get(number, [])]
        return {"account_number": spaced(number), "devices": devices}

    def delete(self, who):
        number, _ = who
        with self.lock:
            self.by_number.pop(number, None)
            for t in [t for t, (n, _) in self.by_token.items() if n == number]:
                del self.by_token[t]

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if self.record_file:
                self.record_file.write(json.dumps(entry) + "\n")

    def entries(self):
        with self.lock:
            return list(self.log)


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def spaced(number):
    return " ".join(number[i:i + 4] for i in range(0, len(number), 4))


PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Tarvik VPN (test world)</title></head>
<body style="font-family:sans-serif;background:#191323;color:#eee;padding:2em">
<h1>Tarvik VPN</h1><p>This page is served by the local test world: {path}</p></body></html>
"""


def make_handler(cfg, accounts):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "tarvik-fake-service"

        def log_message(self, fmt, *args):
            sys.stderr.write("fake-service: %s %s\n" % (self.address_string(), fmt % args))

        def do_GET(self):
            self._dispatch("GET")

        def do_POST(self):
            self._dispatch("POST")

        def do_DELETE(self):
            self._dispatch("DELETE")

        def _dispatch(self, method):
            length = min(int(self.headers.get("Content-Length") or 0), MAX_BODY)
            raw = self.rfile.read(length) if length else b""
            path, _, query = self.path.partition("?")
            accounts.record({"t": time.time(), "method": method, "path": path, "query": query, "body": raw.decode(errors="replace"),
                             "from": self.client_address[0], "ua": self.headers.get("User-Agent", "")})
            if path in cfg.fail_once:
                cfg.fail_once.discard(path)
                return self._json(503, {"detail": "Service unavailable"})
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                return self._json(400, {"detail": "Malformed JSON"})
            if path.startswith("/api/"):
                return self._api(method, path[len("/api/"):], body)
            if path.startswith("/site/"):
                return self._site(path[len("/site/"):])
            if path == "/ip" and method == "GET":
                return self._json(200, {"ip": self.client_address[0]})
            if path == "/_log":
                return self._json(200, accounts.entries())
            return self._json(404, {"detail": "Not found"})

        def _api(self, method, route, body):
            if (method, route) == ("POST", "v1/register"):
                answer = accounts.register(body)
                if answer is None:
                    return self._json(404, {"detail": "Account not found"})
                return self._json(200, answer)
            who = accounts.who(self.headers)
            if who is None:
                return self._json(401, {"detail": "Invalid device token"})
            if (method, route) == ("GET", "v1/me"):
                return self._json(200, accounts.me(who))
            if (method, route) == ("DELETE", "v1/me"):
                accounts.delete(who)
                return self._reply(204, b"", None)
            if (method, route) == ("GET", "v1/servers"):
                return self._json(200, {"servers": cfg.locations})
            if (method, route) == ("GET", "v1/credentials"):
                return self._json(200, {"xray_uuid": cfg.uuid})
            if (method, route) == ("POST", "v1/session"):
                return self._json(200, {"ok": True})
            if (method, route) == ("POST", "v1/cabinet/link"):
                return self._json(200, {"url": cfg.site + "account?session=" + secrets.token_hex(8)})
            return self._json(404, {"detail": "Not found"})

        def _site(self, page):
            if page == "downloads/latest-linux.json":
                return self._json(200, {"version": cfg.version, "date": "2026-01-01", "url": cfg.site + "download",
                                        "deb": cfg.site + "tarvik.deb", "appimage": cfg.site + "tarvik.AppImage"})
            return self._reply(200, PAGE.format(path="/" + page).encode(), "text/html; charset=utf-8")

        def _json(self, status, obj):
            self._reply(status, json.dumps(obj).encode(), "application/json")

        def _reply(self, status, data, ctype):
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (a time limit, a tunnel switched under it) is not our fault.
        sys.stderr.write("fake-service: %s: %s\n" % (client_address[0], sys.exc_info()[1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--locations", required=True, help="file with the list of locations")
    ap.add_argument("--uuid", required=True, help="the VLESS user id every account gets")
    ap.add_argument("--version", default="0.4.3", help="the version the release manifest names")
    ap.add_argument("--record", help="append every request to this file, one JSON line each")
    ap.add_argument("--seed", help="NUMBER:TOKEN, an account signed in already")
    ap.add_argument("--fail-once", action="append", default=[], metavar="PATH",
                    help="answer the first request to PATH with 503 (repeatable)")
    cfg = ap.parse_args()
    with open(cfg.locations) as f:
        cfg.locations = json.load(f)
    cfg.fail_once = set(cfg.fail_once)
    host = cfg.listen if cfg.port == 80 else f"{cfg.listen}:{cfg.port}"
    cfg.site = f"http://{host}/site/"
    accounts = Accounts(cfg.record)
    if cfg.seed:
        number, _, token = cfg.seed.partition(":")
        accounts.seed(number.replace(" ", ""), token)
    srv = Server((cfg.listen, cfg.port), make_handler(cfg, accounts))
    print("ready", flush=True)
    srv.serve_forever()


# ---- in a World ----

SERVICE_ADDR = "203.0.113.20"  # one of the world's spare addresses, on the inet namespace

# The world has one server; the locations are names for it, so any of them connects.
PLACES = [
    ("de-fra", "DE", "Germany", "Frankfurt", 41, ["p2p"]),
    ("nl-ams", "NL", "Netherlands", "Amsterdam", 12, []),
    ("fi-hel", "FI", "Finland", "Helsinki", 27, []),
    ("us-nyc", "US", "United States", "New York", 63, ["p2p"]),
]


def endpoints(address=SERVICE_ADDR):
    """The three outside addresses a build (or the controller's options) points at."""
    return {"api": f"http://{address}/api/", "site": f"http://{address}/site/", "echo": f"http://{address}/ip"}


def locations(world):
    out = []
    for code, country, name, city, load, tags in PLACES:
        loc = world.location(flow="")
        loc.update(code=code, country=country, country_name=name, city=city, load=load, tags=tags)
        out.append(loc)
    return out


def start(world, version="0.4.3", seed=None, timeout=30.0, fail_once=()):
    """Runs the fake service in world's inet namespace on SERVICE_ADDR:80. seed: (number, token)
    of an account that exists from the start; fail_once: paths whose first request fails.
    Returns a dict: the endpoints (api, site, echo), "proc" and "record" (the request log file,
    JSON lines)."""
    workdir = world.workdir
    locs = os.path.join(workdir, "locations.json")
    with open(locs, "w") as f:
        json.dump(locations(world), f)
    record = os.path.join(workdir, "service-requests.jsonl")
    proc = world.add_service([sys.executable, os.path.abspath(__file__), "--listen", SERVICE_ADDR,
                              "--locations", locs, "--uuid", world.uuid, "--version", version,
                              "--record", record, *(["--seed", ":".join(seed)] if seed else []),
                              *(a for p in fail_once for a in ("--fail-once", p))],
                             "fake-service", address=SERVICE_ADDR)
    world.wait_tcp(world.client_ns, SERVICE_ADDR, 80, timeout=timeout)
    return dict(endpoints(), proc=proc, record=record)


def requests(record):
    """The requests the fake service has seen so far (from its record file)."""
    try:
        with open(record) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


if __name__ == "__main__":
    main()
