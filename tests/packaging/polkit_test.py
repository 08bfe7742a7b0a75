#!/usr/bin/env python3
"""The installed helper's authorization: the real tarvikd (without --once) asks the polkit
authority on a private system bus about every non-root peer, once per connection.

A stand-in authority answers by uid and records each question; where polkitd can run here, the
real one decides from our action file, made visible to it in a mount namespace of its own.
Needs root; skipped otherwise (in the test command, a failure).

Environment: TARVIKD (real daemon), POLKIT_STUB (stand-in authority), TARVIK_TESTS (tests dir),
TARVIK_POLICY (our action file).
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

if os.geteuid() != 0:
    needs.missing("polkit_test", "root")

sys.path.insert(0, os.path.join(os.environ.get("TARVIK_TESTS", ""), "integration"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from daemon_test import Daemon, ReplyTest, IDLE, error_reply  # noqa: E402

REAL = os.environ.get("TARVIKD", "")
STUB = os.environ.get("POLKIT_STUB", "")
POLICY = os.environ.get("TARVIK_POLICY", "")
ACTION = "org.tarvik.vpn.control"
POLKITD = "/usr/lib/polkit-1/polkitd"
WAIT = 30.0  # for what is due at once: only a hang runs into it, even on a loaded machine
AUTHORITY_TIMEOUT = 25.0  # the daemon's own limit for one question

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

REFUSED = [error_reply("not authorized")]


def wait_for(cond, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Bus:
    """A private dbus-daemon with a config of its own; nothing on the host's bus is touched."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="tarvik-bus-")
        os.chmod(self.dir, 0o755)
        self.path = os.path.join(self.dir, "bus")
        self.address = "unix:path=" + self.path
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % self.path)
        self.procs = []
        test.addCleanup(self.cleanup)
        self.proc = self.spawn(["dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + conf])
        wait_for(lambda: os.path.exists(self.path), "the private bus")

    def spawn(self, argv, **kw):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        env.update(kw.pop("env", {}))
        p = subprocess.Popen(argv, env=env, **kw)
        self.procs.append(p)
        return p

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=WAIT)
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_stub(bus, answers):
    record = os.path.join(bus.dir, "questions")
    argv = [STUB, "--record", record]
    for uid, answer in answers.items():
        argv += ["--answer", "%d=%s" % (uid, answer)]
    p = bus.spawn(argv, stdout=subprocess.PIPE)
    if p.stdout.readline().strip() != b"ready":
        raise AssertionError("stand-in authority did not start")

    def questions():
        try:
            with open(record) as f:
                return [json.loads(l) for l in f]
        except FileNotFoundError:
            return []
    return questions


def as_user(d, uid, requests):
    """Sends the requests on one connection as uid from a forked child. Gives the reply lines,
    the child's pid and its start time (field 22 of its stat line)."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(rfd)
            with open("/proc/self/stat") as f:
                start = int(f.read().rsplit(")", 1)[1].split()[19])
            os.setgid(uid)
            os.setuid(uid)
            c = d.connect()
            lines = []
            try:
                for r in requests:
                    c.send(r + "\n")
                    line = c.readline()
                    if line is None:
                        break
                    lines.append(line)
                c.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # a refused peer may be closed before it gets to write
            while (line := c.readline()) is not None:
                lines.append(line)
            os.write(wfd, json.dumps({"lines": lines, "start": start}).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(wfd)
    with os.fdopen(rfd, "rb") as r:
        out = json.loads(r.read() or b"{}")
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError("client as uid %d failed" % uid)
    return out["lines"], pid, out["start"]


def service(test, bus_address):
    return Daemon(test, binary=REAL, env={"DBUS_SYSTEM_BUS_ADDRESS": bus_address}).start()


class StandInAuthority(ReplyTest):
    def test_answers_by_uid(self):
        bus = Bus(self)
        questions = start_stub(bus, {65534: "yes", 65533: "no", 65532: "challenge"})
        d = service(self, bus.address)

        # Root is never asked about.
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))
        self.assertEqual(questions(), [])

        cases = [
            # uid, reply lines, log reason
            (65534, [IDLE, IDLE], None),
            (65533, REFUSED, "polkit: not authorized"),
            (65532, REFUSED, "polkit: authentication required"),
            (65531, REFUSED, "polkit: not authorized"),  # not in the table: "no"
        ]
        for uid, expected, reason in cases:
            with self.subTest(uid=uid):
                before = len(questions())
                lines, pid, start = as_user(d, uid, ['{"cmd":"status"}'] * 2)
                self.assertEqual(lines, expected)
                # One question per connection, however many requests it carries, about the
                # very process that connected.
                asked = questions()[before:]
                self.assertEqual(asked, [{
                    "kind": "unix-process",
                    "subject": {"pid": pid, "start-time": start, "uid": uid},
                    "action": ACTION, "details": 0, "flags": 0, "cancellation": ""}])
                refusal = "refused peer uid %d pid %d: %s" % (uid, pid, reason)
                self.assertEqual(refusal in d.log_lines(), reason is not None, d.log())
        self.assertTrue(d.alive())

    def test_slow_authority_blocks_only_its_own_connection(self):
        bus = Bus(self)
        questions = start_stub(bus, {65534: "silent"})
        d = service(self, bus.address)

        result = {}
        connected_before = time.monotonic()  # the daemon can only start its clock after this
        reader_pid = os.fork()
        if reader_pid == 0:
            try:
                lines, _, _ = as_user(d, 65534, ['{"cmd":"status"}'])
                os._exit(0 if lines == REFUSED else 3)
            except BaseException:
                os._exit(4)
        try:
            wait_for(lambda: questions(), "the question")
            asked_at = time.monotonic()
            # While that peer waits for its answer, root is served: its reply comes before the
            # daemon gives up on the question (it logs that first, then refuses the peer).
            root = d.connect()
            self.assertReply(IDLE, root.ask('{"cmd":"status"}'))
            self.assertFalse([l for l in d.log_lines() if l.startswith("refused peer uid 65534")],
                             "root was served only after the slow peer was refused: " + d.log())
            _, status = os.waitpid(reader_pid, 0)
            result["code"] = os.waitstatus_to_exitcode(status)
            ended = time.monotonic()
        finally:
            if "code" not in result:
                os.kill(reader_pid, signal.SIGKILL)
                os.waitpid(reader_pid, 0)
        self.assertEqual(result["code"], 0, d.log())
        # The daemon's own limit ended the wait: not before it (the whole wait from before the
        # connection cannot be shorter), and not long after it (from when the question was seen).
        self.assertGreaterEqual(ended - connected_before, AUTHORITY_TIMEOUT - 0.5)
        self.assertLess(ended - asked_at, AUTHORITY_TIMEOUT + 15)
        self.assertTrue(any(re.fullmatch(r"refused peer uid 65534 pid \d+: polkit: CheckAuthorization: .*", l)
                            for l in d.log_lines()), d.log())

    def test_no_authority_refuses(self):
        bus = Bus(self)
        cases = [
            ("no bus", "unix:path=" + os.path.join(bus.dir, "absent"), "polkit: system bus: "),
            ("no authority on the bus", bus.address, "polkit: CheckAuthorization: "),
        ]
        for name, address, reason in cases:
            with self.subTest(name):
                d = service(self, address)
                lines, pid, _ = as_user(d, 65534, ['{"cmd":"status"}'])
                self.assertEqual(lines, REFUSED)
                prefix = "refused peer uid 65534 pid %d: %s" % (pid, reason)
                self.assertTrue(any(l.startswith(prefix) for l in d.log_lines()), d.log())
                self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))

    def test_pkexec_mode_never_asks(self):
        bus = Bus(self)
        questions = start_stub(bus, {65534: "yes", 65533: "yes"})
        d = Daemon(self, binary=REAL, args=["--once"],
                   env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address, "PKEXEC_UID": "65533"}).start()
        keep = d.connect()  # keeps the --once daemon alive between the peers
        self.assertReply(IDLE, keep.ask('{"cmd":"status"}'))
        self.assertEqual(as_user(d, 65534, ['{"cmd":"status"}'])[0], REFUSED)
        self.assertEqual(questions(), [])


RULES = """polkit.addRule(function(action, subject) {
    if (action.id == "%s" && subject.user == "nobody") return polkit.Result.YES;
});
""" % ACTION


class RealPolkitd(ReplyTest):
    """polkitd 122 on the private bus, with our action file and one rule bind-mounted over its
    directories in a private mount namespace, so that the host's /usr is never written."""

    def setUp(self):
        if not os.access(POLKITD, os.X_OK):
            needs.skip_case(self, "polkitd")
        if not shutil.which("unshare"):
            needs.skip_case(self, "unshare")

    def start_polkitd(self, bus):
        actions = os.path.join(bus.dir, "actions")
        rules = os.path.join(bus.dir, "rules.d")
        os.makedirs(actions)
        os.makedirs(rules)
        shutil.copy(POLICY, actions)
        with open(os.path.join(rules, "50-tarvik-test.rules"), "w") as f:
            f.write(RULES)
        for d in (bus.dir, actions, rules):
            os.chmod(d, 0o755)
        script = ("set -e; mount --make-rprivate /; "
                  "mount --bind %s /usr/share/polkit-1/actions; "
                  "mount --bind %s /usr/share/polkit-1/rules.d; "
                  "if [ -d /etc/polkit-1/rules.d ]; then mount --bind %s /etc/polkit-1/rules.d; fi; "
                  "exec %s --no-debug") % (actions, rules, rules, POLKITD)
        log = open(os.path.join(bus.dir, "polkitd.log"), "wb")
        self.addCleanup(log.close)
        p = bus.spawn(["unshare", "--mount", "sh", "-c", script], stdout=log, stderr=log)
        probe = ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.PolicyKit1",
                 "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Properties.Get",
                 "string:org.freedesktop.PolicyKit1.Authority", "string:BackendName"]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)

        def up():
            if p.poll() is not None:
                with open(os.path.join(bus.dir, "polkitd.log"), errors="replace") as f:
                    needs.skip_case(self, "a polkitd that runs here: " + f.read()[-400:])
            return subprocess.run(probe, env=env, capture_output=True, timeout=WAIT).returncode == 0
        wait_for(up, "polkitd on the private bus", timeout=20)

    def test_decides_from_our_action_and_rules(self):
        bus = Bus(self)
        self.start_polkitd(bus)
        d = service(self, bus.address)
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))
        # nobody is allowed by the rule; any other user outside an active session meets the
        # action's "auth_admin", which without interaction is a refusal.
        self.assertEqual(as_user(d, 65534, ['{"cmd":"status"}'])[0], [IDLE])
        lines, pid, _ = as_user(d, 65533, ['{"cmd":"status"}'])
        self.assertEqual(lines, REFUSED)
        self.assertIn("refused peer uid 65533 pid %d: polkit: authentication required" % pid,
                      d.log_lines(), d.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
