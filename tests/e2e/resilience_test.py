#!/usr/bin/env python3
"""The controller when things go wrong, in a local world: the real controller (tarvik_e2e_driver)
and the real tarvikd in the client namespace, the reference server, the fake service API.

In order: a locations list that fails at boot is asked for again and "Connect on launch"
follows; a frozen server (SIGSTOP) shows as reconnecting and comes back once it resumes;
Disconnect during a connect stuck on a frozen server is down within a second; closing the
program in the middle of a connect ends it quickly, launches no helper and sends no "stop".
Prints the figures at the end.

Needs root, dnsmasq, openssl and the peers of scripts/fetch-peers; skipped otherwise (in the test command, a failure).
Environment: TARVIKD, TARVIK_E2E_DRIVER, TARVIK_PEERS_BIN.
"""
import json
import os
import shutil
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The journey's driver and helpers; importing it checks for root and the peers too.
from e2e_test import DRIVER, PEERS, STEP_WAIT, TARVIKD, UP_WAIT, Driver, write_script  # noqa: E402,F401
import fake_service  # noqa: E402
import world  # noqa: E402

# How soon a dead tunnel must show, and how soon Disconnect must be down.
DEAD_NOTICED = 10.0
DOWN_AFTER_DISCONNECT = 1.0
CLOSE_LIMIT = 2.0
SEED = ("1111222233334444", "tok-resilience")
FIGURES = {}


class Resilience(unittest.TestCase):
    """Steps run in order on one world; a failed step skips the ones after it."""

    @classmethod
    def setUpClass(cls):
        cls.w = world.World(PEERS)
        cls.w.open()
        try:
            cls.svc = fake_service.start(cls.w, seed=SEED, fail_once=["/api/v1/servers"])
            cls.endpoints = {k: cls.svc[k] for k in ("api", "site", "echo")}
            cls.sock = os.path.join(cls.w.workdir, "run", "tarvikd.sock")
            os.makedirs(os.path.dirname(cls.sock))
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
        for proc in (cls.w.server_proc, cls.svc["proc"]):
            cls._resume(proc)
        if cls.driver:
            cls.driver.close(5)
        if cls.failed:
            for name in ("tarvikd", "driver", "driver-close", "fake-service", "server"):
                print(f"---- {name}.log (tail) ----\n{cls.w.log(name)[-3000:]}", file=sys.stderr)
        cls.w.close()

    def run(self, result=None):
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

    @staticmethod
    def _resume(proc):
        if proc and proc.poll() is None:
            os.kill(proc.pid, signal.SIGCONT)

    def freeze(self, proc):
        os.kill(proc.pid, signal.SIGSTOP)
        self.addCleanup(self._resume, proc)

    def home(self, name, store=None):
        path = os.path.join(self.w.workdir, name)
        os.makedirs(os.path.join(path, ".config", "tarvik"))
        if store is not None:
            with open(os.path.join(path, ".config", "tarvik", "state.json"), "w") as f:
                json.dump(store, f)
        return path

    def requests(self, method, path):
        return [r for r in fake_service.requests(self.svc["record"]) if r["method"] == method and r["path"] == path]

    def wait_latencies(self, d):
        return d.wait_state(lambda s: len(s["servers"]) == len(fake_service.PLACES) and not s["refreshingPings"]
                            and all(v.get("ping") is not None for v in s["servers"]), what="locations with latencies")

    def routes(self):
        return self.w.run_in(self.w.client_ns, ["ip", "route", "show", "table", "all"]).stdout

    def wait_home_machine(self):
        deadline = time.monotonic() + STEP_WAIT
        while time.monotonic() < deadline:
            status = world.helper_request(self.sock, {"cmd": "status"})
            if not status["running"] and "tarvik0" not in self.routes():
                break
            time.sleep(0.2)
        self.assertFalse(world.helper_request(self.sock, {"cmd": "status"})["running"])
        self.assertNotIn("tarvik0", self.routes())

    # ---- the steps ----

    def test_1_list_retried_at_boot_then_connect_on_launch(self):
        number, token = SEED
        store = {"account": {"activated": True, "deviceToken": token, "accountNumber": number},
                 "settings": {"autoConnect": True, "launchAtLogin": True}, "selected": "nl-ams"}
        d = Driver(self.w, "driver", self.home("home-boot", store), self.endpoints, self.sock, self.bin)
        type(self).driver = d
        t0 = time.monotonic()
        t_up, s = d.wait_state(lambda s: s["connection"] == "up", UP_WAIT, what="up through Connect on launch")
        FIGURES["boot_to_up_s"] = t_up - t0
        self.assertEqual(s["selected"], "nl-ams")
        self.assertGreaterEqual(len(self.requests("GET", "/api/v1/servers")), 2, "the failed list was asked for again")
        self.assertEqual(len(s["servers"]), len(fake_service.PLACES))

    def test_2_frozen_server_reconnects_then_recovers(self):
        d = self.driver
        self.assertEqual(d.state()["connection"], "up")
        mark = d.mark()
        t0 = time.monotonic()
        self.freeze(self.w.server_proc)
        t_dead, s = d.wait_state(lambda s: s["connection"] == "reconnecting", STEP_WAIT, mark, "reconnecting")
        FIGURES["dead_noticed_s"] = t_dead - t0
        self.assertLessEqual(t_dead - t0, DEAD_NOTICED, "a dead tunnel noticed in time")
        # While it stays dead the repairs keep failing, and say why.
        _, s = d.wait_state(lambda s: s["connection"] == "reconnecting" and s["attempt"] >= 1, UP_WAIT, mark,
                            "a failed repair")
        self.assertTrue(s["reason"])

        mark = d.mark()
        t0 = time.monotonic()
        self._resume(self.w.server_proc)
        t_up, s = d.wait_state(lambda s: s["connection"] == "up", UP_WAIT, mark, "up after the server resumed")
        FIGURES["recovered_s"] = t_up - t0
        self.assertEqual(s["exitIp"], self.w.server_addr)
        self.assertGreater(s["sessionStart"], 0)
        r = self.w.probe("get", self.w.http_url(f"/blob/{1 << 20}"))
        self.assertTrue(r.get("ok"), r)

    def test_3_disconnect_overtakes_a_stuck_connect(self):
        d = self.driver
        mark = d.mark()
        d.call("Disconnect")
        d.wait_state(lambda s: s["connection"] == "down", STEP_WAIT, mark, "down")
        self.wait_home_machine()

        # The server frozen: the connect hangs in its exit check.
        self.freeze(self.w.server_proc)
        mark = d.mark()
        d.call("Connect", "auto")
        d.wait_state(lambda s: s["connection"] == "connecting" and s["stage"] == "exit", STEP_WAIT, mark,
                     "connect stuck at the exit check")
        mark = d.mark()
        t0 = time.monotonic()
        d.call("Disconnect")
        t_down, _ = d.wait_state(lambda s: s["connection"] == "down", STEP_WAIT, mark, "down")
        FIGURES["disconnect_stuck_s"] = t_down - t0
        self.assertLess(t_down - t0, DOWN_AFTER_DISCONNECT)
        self.wait_home_machine()
        self._resume(self.w.server_proc)
        self.assertEqual(d.close(), 0)
        type(self).driver = None

    def test_4_closing_mid_connect_launches_nothing(self):
        base = os.path.join(self.w.workdir, "close")
        stand = os.path.join(base, "bin")
        os.makedirs(stand)
        calls = os.path.join(base, "pkexec-calls")
        installed = os.path.join(base, "tarvikd")  # only its existence counts
        shutil.copy(TARVIKD, installed)
        # A stand-in that notes each run and starts nothing: no helper answers on this socket.
        write_script(os.path.join(stand, "pkexec"), f'#!/bin/sh\necho "$*" >> {calls}\nexit 1\n')
        os.symlink(shutil.which("ip"), os.path.join(stand, "ip"))
        sock = os.path.join(base, "run", "tarvikd.sock")
        os.makedirs(os.path.dirname(sock))

        d = Driver(self.w, "driver-close", self.home("home-close"), self.endpoints, sock, stand,
                   args=("--installed-helper", installed))
        type(self).driver = d
        d.wait_state(lambda s: s["helperError"], what="the launch at start failed")
        d.call("Activate", "")
        self.wait_latencies(d)
        with open(calls) as f:
            launches = f.read()

        # The service frozen: the connect hangs asking for the user id.
        self.freeze(self.svc["proc"])
        mark = d.mark()
        d.call("Connect", "auto")
        d.wait_state(lambda s: s["connection"] == "connecting", STEP_WAIT, mark, "connecting")
        t0 = time.monotonic()
        self.assertEqual(d.close(10), 0)
        FIGURES["close_mid_connect_s"] = time.monotonic() - t0
        type(self).driver = None
        self.assertLess(FIGURES["close_mid_connect_s"], CLOSE_LIMIT)
        with open(calls) as f:
            self.assertEqual(f.read(), launches, "pkexec ran after the window closed")


def print_figures():
    for key, what in (("boot_to_up_s", "boot with a failing list to up"),
                      ("dead_noticed_s", "server frozen to reconnecting"),
                      ("recovered_s", "server resumed to up"),
                      ("disconnect_stuck_s", "Disconnect of a stuck connect to down"),
                      ("close_mid_connect_s", "program closed mid-connect to exit")):
        if key in FIGURES:
            print(f"resilience: {what}: {FIGURES[key]:.2f} s")


if __name__ == "__main__":
    prog = unittest.main(exit=False, verbosity=2)
    print_figures()
    r = prog.result
    sys.exit(0 if r.wasSuccessful() else 1)
