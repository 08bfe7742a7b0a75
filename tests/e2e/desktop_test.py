#!/usr/bin/env python3
"""The command line and the notifications against the real controller in the namespace world:
tarvik_e2e_driver serves the program's name on a private session bus (as the window does), a
stand-in notification service records what is shown, and `tarvik --connect/--status/
--disconnect` drive a real connection through the real tarvikd to the reference server; a frozen
server shows as "Connection lost" once, and "Connected" again once it resumes.

Needs what e2e_test.py needs, and TARVIK (the program); exits 77 without them.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "desktop"))

import e2e_test  # noqa: E402  (skips the run when the world cannot be built)
from desktop_bus import FakeNotifications, PrivateBus, wait_for  # noqa: E402

import fake_service  # noqa: E402
import world  # noqa: E402

TARVIK = os.environ.get("TARVIK", "")
if not TARVIK or not os.access(TARVIK, os.X_OK):
    e2e_test.skip("TARVIK missing")


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = world.World(e2e_test.PEERS)
        cls.w.open()
        cls.cleanups = [cls.w.close]
        try:
            cls.svc = fake_service.start(cls.w)
            endpoints = {k: cls.svc[k] for k in ("api", "site", "echo")}
            cls.sock = os.path.join(cls.w.workdir, "run", "tarvikd.sock")
            os.makedirs(os.path.dirname(cls.sock))
            home = os.path.join(cls.w.workdir, "home")
            os.makedirs(home)
            bindir = os.path.join(cls.w.workdir, "bin")
            os.makedirs(bindir)
            os.symlink(shutil.which("ip"), os.path.join(bindir, "ip"))
            cls.tarvikd = cls.w.start_tarvikd(e2e_test.TARVIKD, cls.sock)
            cls.bus = PrivateBus()
            cls.cleanups.append(cls.bus.close)
            cls.scratch = tempfile.TemporaryDirectory(prefix="tarvik-notes-")
            cls.cleanups.append(cls.scratch.cleanup)
            cls.notes = FakeNotifications(cls.bus, cls.scratch.name)
            cls.cleanups.append(cls.notes.close)
            cls.driver = e2e_test.Driver(
                cls.w, "driver", home, endpoints, cls.sock, bindir,
                env={"DBUS_SESSION_BUS_ADDRESS": cls.bus.address, "TARVIK_E2E_DESKTOP": "1"})
            cls.cleanups.append(lambda: cls.driver.close(5))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for fn in reversed(cls.cleanups):
            fn()

    def cli(self, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "DBUS_SESSION_BUS_ADDRESS": self.bus.address, "TARVIK_HELPER_SOCKET": self.sock}
        return subprocess.run([TARVIK, *args], env=env, capture_output=True, text=True, timeout=120)

    def summaries(self):
        return [n["summary"] for n in self.notes.notes()]

    def test_connect_status_disconnect(self):
        d = self.driver
        d.wait_state(lambda s: s["helperOk"], what="helper")
        wait_for(lambda: self.cli("--status").returncode == 0, "the controller on the bus")
        d.call("Activate", "")
        d.wait_state(lambda s: len(s["servers"]) == len(fake_service.PLACES)
                     and all(v.get("ping") is not None for v in s["servers"]), what="locations")

        places = json.loads(self.cli("--locations", "--json").stdout)
        self.assertEqual(len(places), len(fake_service.PLACES))

        up = self.cli("--connect", "auto")
        self.assertEqual(up.returncode, 0, up.stdout + up.stderr)
        self.assertIn("connection: up", up.stdout)

        status = self.cli("--status", "--json")
        self.assertEqual(status.returncode, 0, status.stderr)
        s = json.loads(status.stdout)
        self.assertEqual((s["window"], s["connection"]), ("running", "up"))
        self.assertEqual(s["exitIp"], self.w.server_addr)
        self.assertTrue(world.helper_request(self.sock, {"cmd": "status"})["running"])

        # One note for the connection, naming the place.
        where = next(p for p in places if p["code"] == s["location"])
        notes = wait_for(lambda: [n for n in self.notes.notes() if n["summary"] == "Connected"],
                         "the Connected note")
        self.assertEqual(self.summaries(), ["Connected"])
        self.assertEqual(len(notes), 1, self.notes.notes())
        self.assertIn(where["country_name"], notes[0]["body"])
        self.assertEqual(notes[0]["app"], "Tarvik VPN")

        # The server frozen: one "Connection lost" while the repair runs, "Connected" once back.
        os.kill(self.w.server_proc.pid, signal.SIGSTOP)
        try:
            wait_for(lambda: "Connection lost" in self.summaries(), "the Connection lost note", timeout=60)
            lost = self.cli("--status")
            self.assertEqual(lost.returncode, 0)
            self.assertIn("connection: reconnecting", lost.stdout)
        finally:
            os.kill(self.w.server_proc.pid, signal.SIGCONT)
        d.wait_state(lambda s: s["connection"] == "up", e2e_test.UP_WAIT, what="up after the server resumed")
        wait_for(lambda: self.summaries().count("Connected") == 2, "the second Connected note")
        self.assertEqual(self.summaries(), ["Connected", "Connection lost", "Connected"])

        # A switch while up: done only once the new place is up, not with the old one showing.
        other = next(p["code"] for p in places if p["code"] != s["location"])
        sw = self.cli("--connect", other, "--json")
        self.assertEqual(sw.returncode, 0, sw.stdout + sw.stderr)
        self.assertEqual((json.loads(sw.stdout)["connection"], json.loads(sw.stdout)["location"]), ("up", other))
        wait_for(lambda: self.summaries().count("Connected") == 3, "the Connected note of the switch")

        bad = self.cli("--connect", "zz-nowhere")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("Unknown location", bad.stderr)

        down = self.cli("--disconnect")
        self.assertEqual(down.returncode, 0, down.stdout + down.stderr)
        self.assertIn("connection: down", down.stdout)
        self.assertFalse(world.helper_request(self.sock, {"cmd": "status"})["running"])

        # Notifications off: a whole connect and disconnect shows nothing more.
        d.call("SetSettings", {"autoConnect": False, "launchAtLogin": False,
                               "notifications": False, "keepInTray": True})
        shown = self.summaries()
        self.assertEqual(self.cli("--connect", other).returncode, 0)
        self.assertEqual(self.cli("--disconnect").returncode, 0)
        self.assertEqual(self.summaries(), shown)
        self.assertEqual(shown, ["Connected", "Connection lost", "Connected", "Connected"],
                         "disconnecting is quiet")

        # The controller gone: --status asks tarvikd itself.
        d.close()
        gone = wait_for(lambda: (lambda r: r if r.returncode == 3 else None)(self.cli("--status", "--json")),
                        "the name to be released")
        g = json.loads(gone.stdout)
        self.assertEqual(g["window"], "not running")
        self.assertFalse(g["helper"]["running"])


if __name__ == "__main__":
    unittest.main()
