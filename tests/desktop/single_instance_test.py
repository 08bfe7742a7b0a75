"""One program per session and its command line, on a private session bus with no helper: a
second launch raises the first, the command line answers with its exit codes, and once the
window is gone --status says so."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from desktop_bus import Desktop, require_root, PrivateBus, read, wait_for  # noqa: E402

PROGRAM = os.environ.get("TARVIK", "")


class SingleInstance(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateBus()
        self.addCleanup(self.bus.close)
        self.desk = Desktop(PROGRAM, self.bus)
        self.addCleanup(self.desk.close)

    def test_second_launch_raises_and_command_line_answers(self):
        d = self.desk
        first, log = d.open_window()
        wait_for(lambda: d.run("--status").returncode == 0, "the window to answer --status")

        # The second launch hands over to the first and leaves; the first raises its window.
        second = d.run()
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: "window: raised" in read(log), "the first window to be raised")
        self.assertIsNone(first.poll(), "the first program is still running")

        status = d.run("--status", "--json")
        self.assertEqual(status.returncode, 0, status.stderr)
        s = json.loads(status.stdout)
        self.assertEqual(s["window"], "running")
        self.assertEqual(s["connection"], "down")
        self.assertNotIn("account", s, "no account secrets on the bus")

        plain = d.run("--status")
        self.assertIn("connection: down", plain.stdout)

        # No location list without a service: connect is refused, the reason printed.
        cases = [
            (("--connect", "ZZ"), 1, "Unknown location"),
            (("--connect",), 1, "No location available yet"),
            (("--connect", "no/such"), 1, "not a location code"),
            (("--disconnect",), 0, ""),
            (("--locations", "--json"), 0, ""),
            (("--bogus",), 2, "unknown argument"),
            (("--status", "--disconnect"), 2, "one command at a time"),
            (("--json",), 2, "goes with a command"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = d.run(*args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
        self.assertEqual(json.loads(d.run("--locations", "--json").stdout), [])

        # The window gone: --status asks the helper (none here) and says so.
        os.killpg(first.pid, 15)
        first.wait(timeout=30)
        wait_for(lambda: d.run("--status").returncode == 3, "the bus name to be released")
        gone = d.run("--status", "--json", env={"TARVIK_HELPER_SOCKET": "/nonexistent/sock"})
        self.assertEqual(gone.returncode, 3)
        g = json.loads(gone.stdout)
        self.assertEqual(g["window"], "not running")
        self.assertIn("error", g["helper"])
        self.assertEqual(d.run("--disconnect").returncode, 3)


if __name__ == "__main__":
    if not PROGRAM:
        print("TARVIK is not set", file=sys.stderr)
        sys.exit(2)
    require_root()
    unittest.main()
