#!/usr/bin/env python3
"""tarvikd under a flood of connections: 2000 from uid 65534, each sending nothing or garbage,
while root asks for the status. Root is answered within a second every time, and the daemon's
threads, memory and log stay bounded. The polkit authority is a bus that never answers, the
worst case: every admitted connection of the flood waits for its question's timeout.

Needs root; skipped otherwise (in the test command, a failure). Environment: as daemon_test.py.
"""
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from needs import missing  # noqa: E402

if os.geteuid() != 0:
    missing("flood_test", "root")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_test import Client, Daemon, ReplyTest, IDLE  # noqa: E402

CHILDREN = 4
EACH = 500  # connections per child: 2000 in all
WAIT = 30.0  # for what is due at once; only a hang runs into it
PER_UID = 8  # the daemon's cap for one non-root user
LOG_BURST = 5  # refusal lines per second


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0])


def flood_child(path, ready, hold):
    """As uid 65534: EACH connections held open, every other one sending garbage."""
    status = 1
    try:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        conns = []
        for i in range(EACH):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                if i % 2:
                    s.send(b"\x16\x03\x01garbage{\"cmd\"")
            except OSError:
                pass  # closed by the daemon already: that is what a cap does
            conns.append(s)
        os.write(ready, b"x")
        os.read(hold, 1)  # until the test closes its end
        status = 0
    finally:
        os._exit(status)


def timed_status(d):
    begin = time.monotonic()
    c = Client(d.socket)
    try:
        reply = c.ask('{"cmd":"status"}')
    finally:
        c.close()  # or its thread would count against the bound below
    return reply, time.monotonic() - begin


class Flood(ReplyTest):
    def test_root_is_served_through_a_flood(self):
        bus_dir = tempfile.mkdtemp(prefix="tarvik-silent-bus-")
        self.addCleanup(shutil.rmtree, bus_dir, True)
        bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        bus.bind(os.path.join(bus_dir, "bus"))
        bus.listen(64)  # never accepted: the authority's connection hangs in its handshake
        self.addCleanup(bus.close)
        d = Daemon(self, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + bus_dir + "/bus"}).start()
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))
        threads0, rss0 = proc_status(d.proc.pid)

        ready_r, ready_w = os.pipe()
        hold_r, hold_w = os.pipe()
        children = []
        started = time.monotonic()
        for _ in range(CHILDREN):
            pid = os.fork()
            if pid == 0:
                os.close(ready_r)
                os.close(hold_w)
                flood_child(d.socket, ready_w, hold_r)
            children.append(pid)
        os.close(ready_w)
        os.close(hold_r)
        os.set_blocking(ready_r, False)

        ready = 0
        after = 0
        max_threads, max_rss, max_latency, rounds = threads0, rss0, 0.0, 0
        try:
            deadline = time.monotonic() + WAIT
            while after < 20 and time.monotonic() < deadline:
                reply, took = timed_status(d)
                self.assertReply(IDLE, reply)
                max_latency = max(max_latency, took)
                threads, rss = proc_status(d.proc.pid)
                max_threads, max_rss = max(max_threads, threads), max(max_rss, rss)
                try:
                    ready += len(os.read(ready_r, 16))
                except BlockingIOError:
                    pass
                if ready == CHILDREN:
                    after += 1
                rounds += 1
                time.sleep(0.05)
            flood_time = time.monotonic() - started
        finally:
            os.close(hold_w)
            for pid in children:
                _, status = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            os.close(ready_r)
        self.assertEqual(ready, CHILDREN, "the flood did not get all its connections in")

        # Past the log's window, one more refusal brings the count of those it held back.
        time.sleep(1.1)
        probe_pid = os.fork()
        if probe_pid == 0:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(WAIT)
            s.connect(d.socket)
            os._exit(0 if s.recv(1) == b"" else 1)  # the cap closes it without a word
        _, status = os.waitpid(probe_pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

        print("\nflood: %d status rounds, max latency %.0f ms, threads %d -> max %d, "
              "VmRSS %d -> max %d kB, flood %.1f s" % (rounds, max_latency * 1000, threads0,
                                                       max_threads, rss0, max_rss, flood_time),
              file=sys.stderr)
        self.assertLess(max_latency, 1.0)
        # One user holds at most its share of client threads; polkit's bus thread comes on top.
        self.assertLessEqual(max_threads, threads0 + PER_UID + 4)
        self.assertLess(max_rss, rss0 + 32 * 1024)
        refused = [l for l in d.log_lines() if l.startswith("refused peer uid 65534 ")]
        summaries = [l for l in d.log_lines() if l.endswith(" more refused")]
        self.assertTrue(any(l.endswith(": too many clients of this user") for l in refused), d.log())
        self.assertTrue(summaries, d.log()[-2000:])
        self.assertLessEqual(len(refused) + len(summaries), 2 * LOG_BURST * (flood_time + 4),
                             d.log()[-2000:])
        self.assertTrue(d.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
