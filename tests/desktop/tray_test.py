"""The tray icon on a private session bus with a stand-in StatusNotifierWatcher: the item
registers, shows our icon for the state with the icon files where it says, offers its menu, and
the menu's Show raises the window and Quit ends the program. Runs on Debian's python3 (it speaks
D-Bus through python3-dbus)."""

import os
import subprocess
import sys
import tempfile
import unittest

import dbus

sys.path.insert(0, os.path.dirname(__file__))
from desktop_bus import Desktop, FakeWatcher, PrivateBus, read, wait_for, WAIT  # noqa: E402

PROGRAM = os.environ.get("TARVIK", "")
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def menu_items(layout):
    """(id, label or type) of each top-level entry of a dbusmenu layout."""
    _, (_, _, children) = layout
    out = []
    for child in children:
        cid, props, _ = child
        out.append((int(cid), str(props.get("label", props.get("type", "")))))
    return out


class Tray(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        self.scratch = tempfile.TemporaryDirectory(prefix="tarvik-tray-")
        self.addCleanup(self.scratch.cleanup)
        self.watcher = FakeWatcher(self.bus, self.scratch.name)
        self.addCleanup(self.watcher.close)
        self.desk = Desktop(PROGRAM, self.bus)
        self.desk.env["XDG_RUNTIME_DIR"] = os.path.join(self.desk.home.name, "runtime")
        os.makedirs(self.desk.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.addCleanup(self.desk.close)
        self.conn = dbus.bus.BusConnection(self.bus.address)
        self.addCleanup(self.conn.close)

    def test_item_icon_menu_show_and_quit(self):
        window, log = self.desk.open_window()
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

        click("Show Tarvik VPN")
        wait_for(lambda: "window: raised" in read(log), "Show to raise the window")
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
    unittest.main()
