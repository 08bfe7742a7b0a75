#!/usr/bin/env python3
"""The whole product in a local world: the real controller (tarvik_e2e_driver, the App without
its window) and the real tarvikd in the world's client namespace, the reference server with
REALITY and Vision in the server namespace, the fake service API and IP-echo in the inet one.

One journey, step by step (a failed step fails the ones that build on it): sign-in, refresh,
latency pass, connect to "auto", exit address, DNS and live rates through the tunnel, disconnect;
adopting a tunnel after the program restarts; tarvikd SIGKILLed (the machine shows blocked) and started again; the tunnel
stopped from outside; the helper launched through a stand-in pkexec, from an AppImage and as the
installed service, whose restart keeps the machine blocked until the program has reconnected by
itself. Prints the figures of the journey at the end.

Needs root, dnsmasq, openssl, nft and the peers of scripts/fetch-peers; skipped otherwise (in the
test command, a failure).
Environment: TARVIKD, TARVIK_E2E_DRIVER, TARVIK_PEERS_BIN.
"""
import calendar
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "world"))

TARVIKD = os.environ.get("TARVIKD", "")
DRIVER = os.environ.get("TARVIK_E2E_DRIVER", "")
PEERS = os.environ.get("TARVIK_PEERS_BIN", os.path.join(os.path.dirname(os.path.dirname(HERE)), ".cache", "bin"))


sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402


def skip(need):
    needs.missing("e2e_test", need)


if os.geteuid() != 0:
    skip("root")
for need in (TARVIKD, DRIVER, os.path.join(PEERS, "xray"), os.path.join(PEERS, "tls-target")):
    if not need or not os.access(need, os.X_OK):
        skip(need or "TARVIKD/TARVIK_E2E_DRIVER")
for tool in ("dnsmasq", "openssl", "ip", "nft"):
    if not shutil.which(tool):
        skip(tool)

import fake_service  # noqa: E402
import world  # noqa: E402

UP_WAIT = 90.0  # connect to "up": the exit check alone may take 4 tries of 8 s
STEP_WAIT = 30.0
# A report that rode a dead pooled connection waits out the API client's 20 s limit; one that did
# not comes at once. Later than this after the state change, it hung.
REPORT_STALL = 15.0
OFF_NOTICE = "VPN was turned off by the system"
FIGURES = {}


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Driver:
    """tarvik_e2e_driver in the client namespace: commands in, results and "state" events out."""

    def __init__(self, w, name, home, endpoints, socket_path, path, env=None, args=()):
        self.w, self.name = w, name
        self.lock = threading.Condition()
        self.results, self.states = [], []  # states: (monotonic time, State)
        environment = {"HOME": home, "PATH": path, "LANG": "en_US.UTF-8", "TZ": "UTC", **(env or {})}
        argv = [DRIVER, "--api", endpoints["api"], "--site", endpoints["site"], "--echo", endpoints["echo"],
                "--socket", socket_path, *args]
        log = open(os.path.join(w.workdir, name + ".log"), "ab")
        # env -i: nothing of the test's own environment (APPIMAGE, proxies) leaks in.
        self.proc = subprocess.Popen(["ip", "netns", "exec", w.client_ns, "env", "-i",
                                      *(f"{k}={v}" for k, v in environment.items()), *argv],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        log.close()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.pid = self.proc.pid  # ip netns exec and env exec in place

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            kind, _, rest = line.partition(" ")
            with self.lock:
                if kind in ("result", "error"):
                    self.results.append((kind, rest))
                elif kind == "event":
                    name, _, body = rest.partition(" ")
                    if name == "state":
                        self.states.append((time.monotonic(), json.loads(body)))
                self.lock.notify_all()
        with self.lock:
            self.results.append(("error", "driver exited"))
            self.lock.notify_all()

    def send(self, line, timeout=STEP_WAIT):
        with self.lock:
            n = len(self.results)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        with self.lock:
            if not self.lock.wait_for(lambda: len(self.results) > n, timeout):
                raise AssertionError(f"{self.name}: no answer to {line!r} in {timeout} s")
            kind, text = self.results[n]
        if kind == "error":
            raise AssertionError(f"{self.name}: {line!r}: {text}")
        return json.loads(text)

    def call(self, method, *args, timeout=STEP_WAIT):
        return self.send(f"call {method} {json.dumps(list(args))}", timeout)

    def state(self):
        return self.send("state")

    def mark(self):
        with self.lock:
            return len(self.states)

    def wait_state(self, pred, timeout=STEP_WAIT, since=0, what="state"):
        """The first emitted State from index `since` on for which pred holds, with its time."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for t, s in self.states[since:]:
                    if pred(s):
                        return t, s
                since = len(self.states)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    last = self.states[-1][1] if self.states else {}
                    brief = {k: last.get(k) for k in ("connection", "stage", "reason", "toast", "exitIp", "homeIp",
                                                      "helperOk", "helperError")}
                    raise AssertionError(f"{self.name}: no {what} in {timeout} s; last: {brief}")
                self.lock.wait(min(left, 0.5))

    def close(self, timeout=15.0):
        """End of input: the shutdown hook runs, as when the window closes."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(5)
        self.proc.stdout.close()
        return self.proc.returncode


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Journey(unittest.TestCase):
    """Steps run in order (unittest sorts them by name) on one world."""

    @classmethod
    def setUpClass(cls):
        cls.w = world.World(PEERS)
        cls.w.open()
        try:
            cls.svc = fake_service.start(cls.w)
            cls.endpoints = {k: cls.svc[k] for k in ("api", "site", "echo")}
            cls.sock = os.path.join(cls.w.workdir, "run", "tarvikd.sock")
            os.makedirs(os.path.dirname(cls.sock))
            cls.home = os.path.join(cls.w.workdir, "home")
            os.makedirs(cls.home)
            # The helper's PATH and the driver's: `ip` only, so no pkexec unless a step adds one.
            cls.bin = os.path.join(cls.w.workdir, "bin")
            os.makedirs(cls.bin)
            os.symlink(shutil.which("ip"), os.path.join(cls.bin, "ip"))
            cls.tarvikd = cls.w.start_tarvikd(TARVIKD, cls.sock)
            cls.driver = None
            cls.failed = False
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver:
            cls.driver.close(5)
        if cls.failed:
            for name in ("tarvikd", "driver", "fake-service", "server"):
                print(f"---- {name}.log (tail) ----\n{cls.w.log(name)[-3000:]}", file=sys.stderr)
        cls.w.close()

    def run(self, result=None):
        # A step that builds on a failed one would only fail again, more obscurely.
        if type(self).failed and result is not None:
            result.startTest(self)
            result.addSkip(self, "an earlier step failed")
            result.stopTest(self)
            return result
        before = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            type(self).failed = True
        return out

    # ---- helpers ----

    def new_driver(self, name="driver", **kw):
        kw.setdefault("path", self.bin)
        # Not the installed service unless a step says so, whatever this machine has installed:
        # only the service is reconnected to by itself after a restart.
        kw.setdefault("args", ("--installed-helper", os.path.join(self.w.workdir, "not-installed")))
        d = Driver(self.w, name, self.home, self.endpoints, kw.pop("socket_path", self.sock), **kw)
        type(self).driver = d
        return d

    def helper_status(self, sock=None):
        return world.helper_request(sock or self.sock, {"cmd": "status"})

    def routes(self):
        return self.w.run_in(self.w.client_ns, ["ip", "route", "show", "table", "all"]).stdout

    def resolv(self):
        with open(self.w.resolv_path(), "rb") as f:
            return f.read()

    def requests(self, method=None, path=None):
        return [r for r in fake_service.requests(self.svc["record"])
                if (method is None or r["method"] == method) and (path is None or r["path"] == path)]

    def note_switch(self, report):
        """Notes when the state changed and which session report should follow; the last step
        checks how long each report took (it rides on the API client's pooled connection)."""
        FIGURES.setdefault("switches", []).append((time.time(), report))

    def wait_latencies(self, d):
        """Boot's refresh has fetched the locations and measured them."""
        return d.wait_state(lambda s: len(s["servers"]) == len(fake_service.PLACES) and not s["refreshingPings"]
                            and all(v.get("ping") is not None for v in s["servers"]), what="locations with latencies")

    def connect(self, d, code="auto"):
        toast = d.state()["toastId"]  # a failed connect ends in "error" with a new notice
        mark = d.mark()
        t0 = time.monotonic()
        d.call("Connect", code)
        t_up, s = d.wait_state(lambda s: s["connection"] == "up" or (s["connection"] == "error" and s["toastId"] > toast),
                               UP_WAIT, mark, "up")
        self.assertEqual(s["connection"], "up", s["toast"])
        FIGURES.setdefault("connect_s", []).append(t_up - t0)
        return s

    def assert_home_machine(self):
        """Routes and resolver file as the world made them: no trace of the tunnel."""
        routes = self.routes()
        self.assertNotIn("tarvik0", routes)
        self.assertNotIn(self.w.server_addr, routes)
        self.assertEqual(self.resolv(), world.HOME_RESOLV)

    # ---- the journey ----

    def test_01_sign_in(self):
        d = self.new_driver()
        d.wait_state(lambda s: s["helperOk"] and s["homeIp"] == self.w.client_addr, what="helper and home address")
        s = d.state()
        self.assertFalse(s["account"]["activated"])
        self.assertFalse(s["servers"], "no locations before sign-in")

        number = d.call("Activate", "")  # "Start free"
        self.assertRegex(number, r"^\d{4} \d{4} \d{4} \d{4}$")
        # Sign-in starts account, locations and latencies in the background.
        _, s = self.wait_latencies(d)
        self.assertEqual(s["account"]["accountNumber"], number)
        self.assertEqual([(x["this"], x["platform"]) for x in s["devices"]], [(True, "linux")])
        register = json.loads(self.requests("POST", "/api/v1/register")[0]["body"])
        self.assertNotIn("account_number", register)
        self.assertEqual((register["platform"], register["language"], register["timezone"]), ("linux", "en_US", "UTC"))
        with open(os.path.join(self.home, ".config", "tarvik", "state.json")) as f:
            self.assertEqual(json.load(f)["account"]["accountNumber"], number)

    def test_02_refresh_and_latency_pass(self):
        d = self.driver
        me, servers = len(self.requests("GET", "/api/v1/me")), len(self.requests("GET", "/api/v1/servers"))
        self.assertIsNone(d.call("RefreshAll", timeout=40))
        self.assertEqual(len(self.requests("GET", "/api/v1/me")), me + 1)
        self.assertEqual(len(self.requests("GET", "/api/v1/servers")), servers + 1)
        mark = d.mark()
        self.assertIsNone(d.call("RefreshPings", timeout=40))
        _, busy = d.wait_state(lambda s: s["refreshingPings"], since=mark, what="latency pass under way")
        s = d.state()
        self.assertFalse(s["refreshingPings"])
        # Every location is the world's one server: all answer, within a world's latency.
        for v in s["servers"]:
            self.assertTrue(0 <= v["ping"] < 1000, v)

    def test_03_connect_auto(self):
        d = self.driver
        s = d.state()
        pings = {v["code"]: (v["ping"], v["load"]) for v in s["servers"]}
        best = min(pings, key=lambda c: pings[c])
        s = self.connect(d, "auto")
        self.note_switch({"event": "connect", "node_code": best, "protocol": "reality"})
        # The exit address is the server namespace's, as the IP-echo saw it through the tunnel.
        self.assertEqual(s["exitIp"], self.w.server_addr)
        self.assertEqual(s["selected"], best)
        self.assertEqual(s["recent"][0], best)
        self.assertGreater(s["sessionStart"], 0)
        self.assertIn("tarvik0", self.routes())
        self.assertNotEqual(self.resolv(), world.HOME_RESOLV)
        echo = [r for r in self.requests("GET", "/ip") if r["from"] == self.w.server_addr]
        self.assertTrue(echo, "the exit check went through the tunnel")
        status = self.helper_status()
        self.assertTrue(status["running"])
        FIGURES["tarvikd_rss_kib_up"] = rss_kib(self.tarvikd.pid)

    def test_04_dns_through_tunnel(self):
        before = self.w.log("dnsmasq").count("query[A] www.tarvik.test from " + self.w.server_addr)
        r = self.w.probe("resolve", self.w.web_name)
        self.assertEqual(r.get("addresses"), [self.w.target_addr], r)
        # The client's resolver is now a public one, which only the tunnel reaches; dnsmasq sees
        # the query coming from the server namespace.
        after = self.w.log("dnsmasq").count("query[A] www.tarvik.test from " + self.w.server_addr)
        self.assertGreater(after, before, self.w.log("dnsmasq")[-1000:])

    def test_05_live_rates(self):
        d = self.driver
        size, rate = 24 << 20, 4 << 20  # about 6 s at 4 MiB/s
        mark = d.mark()
        done = {}
        t = threading.Thread(target=lambda: done.update(
            r=self.w.probe("get", self.w.http_url(f"/blob/{size}?rate={rate}"), "--timeout", 30, timeout=40)))
        t.start()
        try:
            _, s = d.wait_state(lambda s: s["downMbps"] > 1 and s["sessionDown"] > 0, since=mark, what="receive rate")
            FIGURES["rate_mbps"] = s["downMbps"]
            FIGURES["tarvikd_rss_kib_transfer"] = rss_kib(self.tarvikd.pid)
            FIGURES["driver_rss_kib"] = rss_kib(d.pid)
        finally:
            t.join(45)
        self.assertTrue(done.get("r", {}).get("ok"), done)
        self.assertEqual(done["r"]["sha256"], world.payload_sha256(size))
        # The tick after the end of the download counts its last second.
        _, s = d.wait_state(lambda s: s["sessionDown"] >= size, since=mark, what="the whole download counted")
        self.assertEqual(len(s["history"]), 60)
        self.assertTrue(any(x > 0 for x in s["history"]))

    def test_06_disconnect(self):
        d = self.driver
        code = d.state()["selected"]
        echo_before = len(self.requests("GET", "/ip"))
        mark = d.mark()
        d.call("Disconnect")
        d.wait_state(lambda s: s["connection"] == "disconnecting", since=mark, what="disconnecting")
        _, s = d.wait_state(lambda s: s["connection"] == "down", since=mark, what="down")
        self.note_switch({"event": "disconnect", "node_code": code, "protocol": "reality"})
        self.assertEqual((s["exitIp"], s["sessionStart"]), ("", 0))
        self.assertFalse(self.helper_status()["running"])
        self.assert_home_machine()
        # The home address is asked again, directly (after the "disconnect" report, which may
        # wait out the API client's 20 s limit: see the last step).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(self.requests("GET", "/ip")) <= echo_before:
            time.sleep(0.1)
        self.assertEqual(self.requests("GET", "/ip")[-1]["from"], self.w.client_addr)
        self.assertEqual(d.state()["homeIp"], self.w.client_addr)

    def test_07_restart_adopts_tunnel(self):
        self.connect(self.driver, "auto")
        since = self.helper_status()["since"]
        self.assertEqual(self.driver.close(), 0)
        self.assertTrue(self.helper_status()["running"], "closing the program leaves the tunnel up")

        d = self.new_driver("driver2")
        _, s = d.wait_state(lambda s: s["connection"] == "up", what="adopted tunnel")
        expected = calendar.timegm(time.strptime(since[:19], "%Y-%m-%dT%H:%M:%S")) * 1000
        self.assertLessEqual(abs(s["sessionStart"] - expected), 1000, (s["sessionStart"], since))
        d.wait_state(lambda s: s["exitIp"] == self.w.server_addr, what="exit address after adoption")
        # The tick keeps going: a little traffic shows as a rate.
        mark = d.mark()
        r = self.w.probe("get", self.w.http_url(f"/blob/{4 << 20}"))
        self.assertTrue(r.get("ok"), r)
        d.wait_state(lambda s: s["sessionDown"] >= 4 << 20, since=mark, what="counted download")

    def test_08_tarvikd_sigkill_recovers(self):
        d = self.driver
        self.assertTrue(self.helper_status()["running"])
        mark = d.mark()
        self.tarvikd.send_signal(signal.SIGKILL)
        self.tarvikd.wait(10)
        # The program notices on its next tick and launches nothing: the helper's firewall outlives
        # it, so the page says that traffic is stopped.
        _, s = d.wait_state(lambda s: s["connection"] == "blocked", since=mark,
                            what="blocked after the helper died")
        self.assertIn("Traffic is stopped", s["reason"])
        self.assertEqual((s["exitIp"], s["sessionStart"]), ("", 0))
        self.assertNotEqual(self.resolv(), world.HOME_RESOLV, "a killed helper cannot restore")

        type(self).tarvikd = self.w.start_tarvikd(TARVIKD, self.sock, name="tarvikd-2")
        self.assertFalse(self.helper_status()["running"])
        self.assert_home_machine()
        # The program finds the new helper on its next request.
        self.connect(d, "auto")

    def test_09_stopped_from_outside(self):
        d = self.driver
        self.assertEqual(d.state()["connection"], "up")
        mark = d.mark()
        reply = world.helper_request(self.sock, {"cmd": "stop"})
        self.assertTrue(reply["ok"], reply)
        _, s = d.wait_state(lambda s: s["connection"] == "down" and s["toast"] == OFF_NOTICE, since=mark,
                            what="down with the notice after an outside stop")
        self.assertEqual((s["exitIp"], s["sessionStart"]), ("", 0))
        self.assert_home_machine()
        self.assertEqual(d.close(), 0)
        type(self).driver = None
        # This helper is done; the next steps launch their own.
        self.tarvikd.send_signal(signal.SIGTERM)
        self.tarvikd.wait(10)

    def test_10_pkexec_appimage_copy(self):
        base = os.path.join(self.w.workdir, "appimage")
        appdir = os.path.join(base, "squashfs-root")
        libexec = os.path.join(appdir, "usr", "libexec", "tarvik")
        stand = os.path.join(base, "bin")
        os.makedirs(libexec)
        os.makedirs(stand)
        shutil.copy(TARVIKD, os.path.join(libexec, "tarvikd"))
        calls = os.path.join(base, "pkexec-calls")
        seen = os.path.join(base, "seen-copy")
        modes = os.path.join(base, "seen-modes")
        # pkexec that runs its arguments (we are root already) and notes them, and what it ran.
        # The program's PATH holds only this folder: the tools it uses are named in full.
        cp, stat_tool = shutil.which("cp"), shutil.which("stat")
        write_script(os.path.join(stand, "pkexec"),
                     f'#!/bin/sh\necho "$*" >> {calls}\n{cp} "$1" {seen}\n'
                     f'{stat_tool} -c %a "$1" "${{1%/*}}" >> {modes}\nexec "$@"\n')
        os.symlink(shutil.which("ip"), os.path.join(stand, "ip"))
        copies = os.path.join(base, "tmp")
        os.makedirs(copies)
        sock = os.path.join(base, "run", "tarvikd.sock")
        os.makedirs(os.path.dirname(sock))

        d = self.new_driver("driver-appimage", socket_path=sock, path=stand,
                            env={"APPIMAGE": os.path.join(base, "Tarvik.AppImage"), "APPDIR": appdir},
                            args=("--helper-copy-parent", copies))
        _, s = d.wait_state(lambda s: s["helperOk"], what="helper launched from the AppImage")
        self.assertTrue(s["isAppImage"])
        with open(calls) as f:
            words = f.read().split()
        # The copy ran from a fresh directory of its own, which is gone once the helper answered.
        copy = words[0]
        self.assertRegex(os.path.relpath(copy, copies), r"^tarvikd-[A-Za-z0-9]{6}/tarvikd$")
        self.assertEqual(words[1:], ["--socket", sock, "--once"])
        with open(modes) as f:
            self.assertEqual(f.read().split(), ["755", "700"])
        with open(seen, "rb") as a, open(TARVIKD, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the copy is the AppImage's helper")
        self.assertEqual(os.listdir(copies), [])
        self.wait_latencies(d)
        self.connect(d, "auto")
        mark = d.mark()
        d.call("Disconnect")
        # Disconnect returns at once; "down" comes once the helper has stopped the tunnel.
        d.wait_state(lambda s: s["connection"] == "down", since=mark, what="down")
        self.assertEqual(d.close(), 0)
        type(self).driver = None
        # --once: with its client gone and no tunnel, the helper ends by itself.
        deadline = time.monotonic() + STEP_WAIT
        while time.monotonic() < deadline and self._listening(sock):
            time.sleep(0.3)
        self.assertFalse(self._listening(sock), "the --once helper exited")
        self.assert_home_machine()

    def test_11_pkexec_installed_service(self):
        base = os.path.join(self.w.workdir, "installed")
        stand = os.path.join(base, "bin")
        os.makedirs(stand)
        installed = os.path.join(base, "tarvikd")  # only its existence counts
        shutil.copy(TARVIKD, installed)
        calls = os.path.join(base, "pkexec-calls")
        pidfile = os.path.join(base, "tarvikd.pid")
        sock = os.path.join(base, "run", "tarvikd.sock")
        os.makedirs(os.path.dirname(sock))
        write_script(os.path.join(stand, "pkexec"), f'#!/bin/sh\necho "$*" >> {calls}\nexec "$@"\n')
        # systemctl start tarvikd: the unit runs the helper without --once on its socket.
        write_script(os.path.join(stand, "systemctl"),
                     '#!/bin/sh\n[ "$1 $2" = "start tarvikd" ] || { echo "unexpected: $*"; exit 1; }\n'
                     f'{shutil.which("setsid")} {TARVIKD} --socket {sock} </dev/null >>{base}/tarvikd.log 2>&1 &\n'
                     f'echo $! > {pidfile}\n')
        os.symlink(shutil.which("ip"), os.path.join(stand, "ip"))

        d = self.new_driver("driver-installed", socket_path=sock, path=stand, args=("--installed-helper", installed))
        _, s = d.wait_state(lambda s: s["helperOk"], what="helper started as a service")
        self.assertFalse(s["isAppImage"])
        with open(calls) as f:
            self.assertEqual(f.read().split(), ["systemctl", "start", "tarvikd"])
        self.wait_latencies(d)
        self.connect(d, "auto")

        # The service restarts (systemctl restart, a package upgrade): the helper stops, the
        # machine stays blocked, and once the service manager has started it again the program
        # makes the tunnel again by itself, without asking for a password.
        mark = d.mark()
        self.stop_service(sock, pidfile)
        self.assert_home_machine()
        self.assertTrue(self.blocked_by_helper(), "a restart must not open the machine")
        d.wait_state(lambda s: s["connection"] == "blocked", since=mark, what="blocked while the helper is away")
        self.start_service(stand, sock)
        _, s = d.wait_state(lambda s: s["connection"] == "up", UP_WAIT, mark, "up again after the restart")
        self.assertEqual(s["exitIp"], self.w.server_addr)
        with open(calls) as f:
            self.assertEqual(f.read().split(), ["systemctl", "start", "tarvikd"], "no second password prompt")
        self.assertTrue(world.helper_request(sock, {"cmd": "status"})["running"])

        self.assertEqual(d.close(), 0)
        type(self).driver = None
        self.assertTrue(world.helper_request(sock, {"cmd": "status"})["running"])
        # The service stops: the tunnel goes down with it, the block stays until a client stops.
        self.stop_service(sock, pidfile)
        self.assert_home_machine()
        self.assertTrue(self.blocked_by_helper())
        self.start_service(stand, sock)
        status = world.helper_request(sock, {"cmd": "status"})
        self.assertEqual((status["running"], status.get("blocked")), (False, True), status)
        self.assertTrue(world.helper_request(sock, {"cmd": "stop"})["ok"])
        self.assertFalse(self.blocked_by_helper())
        self.stop_service(sock, pidfile)
        self.assert_home_machine()
        self.assertFalse(self.blocked_by_helper(), "stopped while open: nothing is held")

    def start_service(self, stand, sock):
        """What the service manager does on a restart: the unit's command again, in the background."""
        self.w.run_in(self.w.client_ns, [os.path.join(stand, "systemctl"), "start", "tarvikd"])
        deadline = time.monotonic() + STEP_WAIT
        while time.monotonic() < deadline and not self._listening(sock):
            time.sleep(0.1)
        self.assertTrue(self._listening(sock), "the service started again")

    def stop_service(self, sock, pidfile):
        with open(pidfile) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STEP_WAIT
        while time.monotonic() < deadline and self._listening(sock):
            time.sleep(0.2)
        self.assertFalse(self._listening(sock), "the service stopped")

    def blocked_by_helper(self):
        """Whether the helper's firewall table is in the client namespace."""
        r = self.w.run_in(self.w.client_ns, ["nft", "list", "table", "inet", "tarvik"], check=False)
        return r.returncode == 0

    # Session reports ride the API client's pooled connection; after a switch it must not stall
    # on a connection that took the old path.
    def test_99_session_reports_not_stalled(self):
        # Connections opened before the tunnel came up (or went down) must fail fast, not hang:
        # the service API client pools its connection, and the session reports ride on it.
        switches = FIGURES.get("switches", [])
        self.assertTrue(switches, "no connect or disconnect was noted")
        reports = [(r["t"], json.loads(r["body"])) for r in self.requests("POST", "/api/v1/session")]
        late = []
        for at, want in switches:
            came = [t for t, body in reports if body == want and t >= at - 1]
            delay = came[0] - at if came else None
            FIGURES.setdefault("report_delay_s", []).append((want["event"], delay))
            if delay is None or delay > REPORT_STALL:
                late.append(f'{want["event"]}: ' + ("never came" if delay is None else f"{delay:.1f} s"))
        self.assertFalse(late, "session reports stalled after the switch: " + "; ".join(late))

    @staticmethod
    def _listening(sock):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(1)
                s.connect(sock)
            return True
        except OSError:
            return False


def print_figures():
    times = FIGURES.get("connect_s", [])
    if times:
        print("journey: Connect to \"up\": first %.2f s, median %.2f s over %d connects"
              % (times[0], sorted(times)[len(times) // 2], len(times)))
    for key, what in (("tarvikd_rss_kib_up", "tarvikd RSS while up"),
                      ("tarvikd_rss_kib_transfer", "tarvikd RSS during a download"),
                      ("driver_rss_kib", "controller (driver) RSS while up")):
        if key in FIGURES:
            print(f"journey: {what}: {FIGURES[key] / 1024:.1f} MiB")
    for event, delay in FIGURES.get("report_delay_s", []):
        came = "never came" if delay is None else f"came {delay:.1f} s after the state change"
        print(f'journey: "{event}" session report {came}')
    if "rate_mbps" in FIGURES:
        print(f"journey: receive rate seen by the tick: {FIGURES['rate_mbps']:.1f} Mbit/s")


if __name__ == "__main__":
    started = time.monotonic()
    prog = unittest.main(exit=False, verbosity=2)
    print_figures()
    print(f"journey: {time.monotonic() - started:.0f} s in all")
    r = prog.result
    # A known fault that no longer shows must lose its marker: count it as a failure.
    failed = len(r.failures) + len(r.errors) + len(r.unexpectedSuccesses)
    for case, _ in r.expectedFailures:
        print(f"journey: KNOWN FAULT still there: {case.id().rsplit('.', 1)[-1]}")
    passed = max(0, r.testsRun - failed - len(r.skipped) - len(r.expectedFailures))
    print(f"{passed} passed, {failed} failed, {len(r.skipped) + len(r.expectedFailures)} skipped")
    sys.exit(1 if failed else 0)
