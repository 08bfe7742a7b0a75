"""The tray icon on a private session bus with a stand-in StatusNotifierWatcher: the item
registers, shows our icon for the state with the icon files where it says, offers its menu, and
closing the window hides it, the menu's Show brings it back and Quit ends the program. Without a
tray host, or with "Keep running in the tray" off, closing ends the program as it always did.
Runs on Debian's python3 (python3-dbus, python3-xlib)."""

import json

import os
import subprocess
import sys
import tempfile
import unittest

import dbus

sys.path.insert(0, os.path.dirname(__file__))
from desktop_bus import Desktop, require_root, FakeWatcher, PrivateBus, read, wait_for, WAIT  # noqa: E402
from x_close import Screen, program_env  # noqa: E402

PROGRAM = os.environ.get("TARVIK", "")
TITLE = "Tarvik VPN"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def menu_items(layout):
    """(id, label or type) of each top-level entry of a dbusmenu layout that shows."""
    _, (_, _, children) = layout
    out = []
    for child in children:
        cid, props, _ = child
        if not props.get("visible", True):
            continue
        out.append((int(cid), str(props.get("label", props.get("type", "")))))
    return out


class Tray(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        self.scratch = tempfile.TemporaryDirectory(prefix="tarvik-tray-")
        self.addCleanup(self.scratch.cleanup)
        self.desk = Desktop(PROGRAM, self.bus)
        self.desk.env["XDG_RUNTIME_DIR"] = os.path.join(self.desk.home.name, "runtime")
        os.makedirs(self.desk.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.addCleanup(self.desk.close)
        self.conn = dbus.bus.BusConnection(self.bus.address)
        self.addCleanup(self.conn.close)

    def start_watcher(self):
        self.watcher = FakeWatcher(self.bus, self.scratch.name)
        self.addCleanup(self.watcher.close)

    def screen_of(self, window):
        env = wait_for(lambda: program_env(window.pid, PROGRAM), "the program's display")
        screen = Screen(env)
        self.addCleanup(screen.close)
        wait_for(lambda: screen.viewable(TITLE), "the window to show")
        return screen

    def test_closing_without_tray_ends_the_program(self):
        # (a tray host, "keepInTray" in the store): neither keeps the program with the other off.
        for host, keep in ((False, True), (True, False)):
            with self.subTest(host=host, keep=keep):
                if host and not hasattr(self, "watcher"):
                    self.start_watcher()
                store = os.path.join(self.desk.env["XDG_CONFIG_HOME"], "tarvik")
                os.makedirs(store, exist_ok=True)
                with open(os.path.join(store, "state.json"), "w") as f:
                    json.dump({"settings": {"keepInTray": keep}}, f)
                window, log = self.desk.open_window(f"window-{host}-{keep}.log")
                screen = self.screen_of(window)
                if host:
                    wait_for(lambda: "tray: shown" in read(log), "the program to see the tray host")
                screen.delete(TITLE)
                self.assertEqual(window.wait(timeout=WAIT), 0, read(log))
                self.assertNotIn("window: hidden", read(log))

    def test_item_icon_menu_show_and_quit(self):
        self.start_watcher()
        window, log = self.desk.open_window()
        screen = self.screen_of(window)
        reg = wait_for(lambda: self.watcher.items(), "the item to register")[0]
        path = reg["arg"] if reg["arg"].startswith("/") else "/StatusNotifierItem"
        item = self.conn.get_object(reg["sender"], path)
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)

        self.assertEqual(props.Get(ITEM, "Id"), "tarvik")
        self.assertEqual(props.Get(ITEM, "Status"), "Active")
        self.assertEqual(props.Get(ITEM, "IconName"), "tarvik-tray-down")
        theme = str(props.Get(ITEM, "IconThemePath"))
        for name in ("down", "busy", "up", "blocked"):
            with self.subTest(icon=name):
                with open(os.path.join(theme, f"tarvik-tray-{name}.svg")) as f:
                    self.assertIn("<svg", f.read())
        wait_for(lambda: "tray: shown" in read(log), "the program to see the tray host")

        menu = dbus.Interface(self.conn.get_object(reg["sender"], props.Get(ITEM, "Menu")), MENU)
        items = menu_items(menu.GetLayout(0, 1, dbus.Array([], signature="s")))
        labels = [label for _, label in items]
        self.assertEqual(labels, ["Connect", "Show Tarvik VPN", "separator", "Quit"])
        ids = {label: cid for cid, label in items}

        def click(label):
            menu.Event(ids[label], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

        # Closing only hides the window: the program, its controller and the bus name stay.
        screen.delete(TITLE)
        wait_for(lambda: "window: hidden" in read(log), "the window to hide")
        wait_for(lambda: not screen.viewable(TITLE), "the window to be unmapped")
        self.assertIsNone(window.poll())
        self.assertEqual(self.desk.run("--status").returncode, 0)

        click("Show Tarvik VPN")
        wait_for(lambda: "window: raised" in read(log), "Show to raise the window")
        wait_for(lambda: screen.viewable(TITLE), "the window to show again")
        self.assertIsNone(window.poll())

        click("Quit")
        self.assertEqual(window.wait(timeout=WAIT), 0, read(log))
        self.assertIn("window: quit from the tray", read(log))
        r = self.desk.run("--status")
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)


if __name__ == "__main__":
    if not PROGRAM:
        print("TARVIK is not set", file=sys.stderr)
        sys.exit(2)
    require_root()
    unittest.main()
