#!/usr/bin/env python3
"""The helper's polkit connection: one system-bus connection for all questions, at most four
questions open at once, and a new connection after the bus went away. The real tarvikd against
the stand-in authority on a private bus. Needs root; skipped otherwise (in the test command, a failure).

Environment: as polkit_test.py.
"""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

if os.geteuid() != 0:
    needs.missing("polkit_bus_test", "root")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from polkit_test import Bus, start_stub, as_user, service, wait_for, IDLE, WAIT  # noqa: E402

MAX_CHECKS = 4  # the daemon's bound on open questions
ASKERS = 6


def daemon_connections(bus, pid):
    """How many connections on the bus belong to process pid."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)

    def call(*args):
        out = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus"] + list(args),
                             env=env, capture_output=True, text=True, timeout=WAIT)
        return out.stdout if out.returncode == 0 else ""

    names = [w.strip('"') for w in call("org.freedesktop.DBus.ListNames").split()
             if w.startswith('":')]
    count = 0
    for name in names:
        out = call("org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name)
        if out.split() and out.split()[-1] == str(pid):
            count += 1
    return count


def ask_in_background(d):
    """A child that asks for the status as uid 65534 and waits for whatever comes."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(2 * WAIT)
            s.connect(d.socket)
            s.sendall(b'{"cmd":"status"}\n')
            s.recv(4096)
        finally:
            os._exit(0)
    return pid


class PolkitConnection(unittest.TestCase):
    def test_one_connection_four_questions_at_once(self):
        bus = Bus(self)
        questions = start_stub(bus, {65534: "silent"})
        d = service(self, bus.address)
        askers = [ask_in_background(d) for _ in range(ASKERS)]
        try:
            wait_for(lambda: len(questions()) >= MAX_CHECKS, "the first questions")
            self.assertEqual(daemon_connections(bus, d.proc.pid), 1)
            time.sleep(0.5)  # room for a fifth question to show, were there no bound
            self.assertEqual(len(questions()), MAX_CHECKS)
        finally:
            for pid in askers:
                os.waitpid(pid, 0)  # each ends with its question's timeout
        self.assertTrue(d.alive())

    def test_new_connection_after_the_bus_went_away(self):
        bus = Bus(self)
        start_stub(bus, {65534: "yes"})
        d = service(self, bus.address)
        self.assertEqual(as_user(d, 65534, ['{"cmd":"status"}'])[0], [IDLE])

        # The bus daemon and the authority go away and come back at the same address.
        conf = os.path.join(bus.dir, "bus.conf")
        for p in bus.procs:
            p.kill()
            p.wait(timeout=WAIT)
        os.unlink(bus.path)
        bus.spawn(["dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + conf])
        wait_for(lambda: os.path.exists(bus.path), "the private bus again")
        os.unlink(os.path.join(bus.dir, "questions"))
        questions = start_stub(bus, {65534: "yes"})

        self.assertEqual(as_user(d, 65534, ['{"cmd":"status"}'])[0], [IDLE], d.log())
        self.assertEqual(len(questions()), 1)
        self.assertEqual(daemon_connections(bus, d.proc.pid), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
