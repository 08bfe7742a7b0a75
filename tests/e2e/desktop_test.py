#!/usr/bin/env python3
"""The command line, the notifications and the tray icon against the real controller in the
namespace world: tarvik_e2e_driver serves the program's name on a private session bus (as the
window does) and shows the window's tray icon on an Xvfb of its own, a stand-in notification
service records what is shown and a stand-in StatusNotifierWatcher takes the icon.
`tarvik --connect/--status/--disconnect` and the tray menu drive a real connection through the
real tarvikd to the reference server. A frozen server shows as "Connection lost" once and the
busy icon, "Connected" again once it resumes; a killed data path shows as "Traffic blocked" and
the blocked icon.

Needs what e2e_test.py needs, and TARVIK (the program); skipped without them (in the test command, a failure).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "desktop"))

import e2e_test  # noqa: E402  (skips the run when the world cannot be built)
from desktop_bus import FakeNotifications, FakeWatcher, PrivateBus, VirtualScreen, wait_for  # noqa: E402

import fake_service  # noqa: E402
import procs  # noqa: E402
import world  # noqa: E402

TARVIK = os.environ.get("TARVIK", "")
if not TARVIK or not os.access(TARVIK, os.X_OK):
    e2e_test.skip("TARVIK (the built tarvik)")

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def placeName(places, code):
    p = next(p for p in places if p["code"] == code)
    return p["country_name"] + (", " + p["city"] if p["city"] else "")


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
            cls.watcher = FakeWatcher(cls.bus, cls.scratch.name)
            cls.cleanups.append(cls.watcher.close)
            cls.screen = VirtualScreen()
            cls.cleanups.append(cls.screen.close)
            runtime = os.path.join(home, "runtime")
            os.makedirs(runtime, mode=0o700)
            cls.driver = e2e_test.Driver(
                cls.w, "driver", home, endpoints, cls.sock, bindir,
                env={"DBUS_SESSION_BUS_ADDRESS": cls.bus.address, "TARVIK_E2E_DESKTOP": "1",
                     "DISPLAY": cls.screen.display, "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1"})
            cls.cleanups.append(lambda: cls.driver.close(5))
            cls.conn = dbus.bus.BusConnection(cls.bus.address)
            cls.cleanups.append(cls.conn.close)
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

    def open_tray(self):
        """The registered item's properties and its menu."""
        reg = wait_for(lambda: self.watcher.items(), "the tray item to register")[-1]
        path = reg["arg"] if reg["arg"].startswith("/") else "/StatusNotifierItem"
        props = dbus.Interface(self.conn.get_object(reg["sender"], path), dbus.PROPERTIES_IFACE)
        menu_path = props.Get(ITEM, "Menu")
        self.props = props
        self.menu = dbus.Interface(self.conn.get_object(reg["sender"], menu_path), MENU)

    def tray_shows(self, icon, label, timeout=30):
        """Waits until the icon is tarvik-tray-<icon> and the menu's first item reads label."""
        def now():
            _, (_, _, children) = self.menu.GetLayout(0, 1, dbus.Array([], signature="s"))
            return str(self.props.Get(ITEM, "IconName")), str(children[0][1].get("label", ""))
        want = ("tarvik-tray-" + icon, label)
        try:
            wait_for(lambda: now() == want, f"the tray to show {want}", timeout=timeout)
        except AssertionError:
            raise AssertionError(f"the tray shows {now()}, not {want}") from None

    def click_first_item(self):
        _, (_, _, children) = self.menu.GetLayout(0, 1, dbus.Array([], signature="s"))
        self.menu.Event(children[0][0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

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
        self.open_tray()
        self.assertEqual(self.props.Get(ITEM, "Id"), "tarvik")
        self.tray_shows("down", "Connect")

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
        name = where["country_name"] + (", " + where["city"] if where["city"] else "")
        self.tray_shows("up", "Disconnect from " + name)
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
            self.tray_shows("busy", "Disconnect from " + name)
        finally:
            os.kill(self.w.server_proc.pid, signal.SIGCONT)
        d.wait_state(lambda s: s["connection"] == "up", e2e_test.UP_WAIT, what="up after the server resumed")
        wait_for(lambda: self.summaries().count("Connected") == 2, "the second Connected note")
        self.assertEqual(self.summaries(), ["Connected", "Connection lost", "Connected"])
        self.tray_shows("up", "Disconnect from " + name)

        # The tray's first item disconnects, and connects again to the same place.
        self.click_first_item()
        d.wait_state(lambda s: s["connection"] == "down", what="down from the tray")
        self.tray_shows("down", "Connect to " + name)
        self.click_first_item()
        d.wait_state(lambda s: s["connection"] == "up", e2e_test.UP_WAIT, what="up from the tray")
        self.tray_shows("up", "Disconnect from " + name)
        wait_for(lambda: self.summaries().count("Connected") == 3, "the Connected note of the tray")

        # A switch while up: done only once the new place is up, not with the old one showing.
        other = next(p["code"] for p in places if p["code"] != s["location"])
        sw = self.cli("--connect", other, "--json")
        self.assertEqual(sw.returncode, 0, sw.stdout + sw.stderr)
        self.assertEqual((json.loads(sw.stdout)["connection"], json.loads(sw.stdout)["location"]), ("up", other))
        wait_for(lambda: self.summaries().count("Connected") == 4, "the Connected note of the switch")

        # The data path killed: tarvikd keeps the machine blocked, and the program says so once.
        victim = wait_for(lambda: procs.child_with(self.tarvikd.pid, b"--data-path"), "the data-path process")
        os.kill(victim, signal.SIGKILL)
        d.wait_state(lambda s: s["connection"] == "blocked", 30, what="blocked")
        wait_for(lambda: "Traffic blocked" in self.summaries(), "the Traffic blocked note")
        self.tray_shows("blocked", "Disconnect from " + placeName(places, other))
        blocked = self.cli("--status")
        self.assertEqual(blocked.returncode, 0)
        self.assertIn("connection: blocked", blocked.stdout)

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
        self.assertEqual(shown, ["Connected", "Connection lost", "Connected", "Connected",
                                 "Connected", "Traffic blocked"], "disconnecting is quiet")

        # Always require VPN from the command line: tarvikd holds the disconnected machine and
        # --status says so, here and without the window; off opens it again.
        on = self.cli("--set", "always-require-vpn=on")
        self.assertEqual(on.returncode, 0, on.stdout + on.stderr)
        held = world.helper_request(self.sock, {"cmd": "status"})
        self.assertEqual((held.get("blocked"), held.get("always_require")), (True, True), held)
        wait_for(lambda: "always require VPN: on" in self.cli("--status").stdout, "--status showing it")
        # And the tray's menu, under its first item.
        def status_line():
            _, (_, _, children) = self.menu.GetLayout(0, 1, dbus.Array([], signature="s"))
            props = children[1][1]
            return str(props.get("label", "")) if props.get("visible", True) else ""
        try:
            wait_for(lambda: status_line() == "Blocked · Always require VPN", "the tray's status line")
        except AssertionError:
            raise AssertionError(f"the tray's second item: {status_line()!r}") from None
        off = self.cli("--set", "always-require-vpn=off", "--json")
        self.assertEqual(off.returncode, 0, off.stdout + off.stderr)
        self.assertEqual(json.loads(off.stdout), {"alwaysRequireVpn": False})
        self.assertNotIn("blocked", world.helper_request(self.sock, {"cmd": "status"}))
        self.assertEqual(self.cli("--set", "always-require-vpn=maybe").returncode, 2)

        # The controller gone: --status asks tarvikd itself.
        d.close()
        gone = wait_for(lambda: (lambda r: r if r.returncode == 3 else None)(self.cli("--status", "--json")),
                        "the name to be released")
        g = json.loads(gone.stdout)
        self.assertEqual(g["window"], "not running")
        self.assertFalse(g["helper"]["running"])


if __name__ == "__main__":
    unittest.main()
