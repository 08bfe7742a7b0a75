#!/usr/bin/env python3
"""Split tunnelling for real: the real tarvikd in the routed world of tests/world, its own cgroup
v2 group (named for this run, removed afterwards), the kernel's process-event connector and a
real tunnel to the reference server.

tarvikd enters only the client's network namespace (nsenter --net, with the client's resolv.conf
bound in a mount namespace of its own): `ip netns exec` would mount a sysfs of the namespace
over /sys, where nft's cgroup match looks its group up. The connector answers only in the
initial network namespace; tarvikd opens it there itself. The programs run as an unprivileged
user (USER), whose requests polkit's stand-in authority allows on a private bus.

A program's "home" address is the client's own (198.18.0.2, 2001:db8::2); through the tunnel
the target sees the server's (198.18.1.2). The programs are copies of the system's python3 in a
directory of the test's: APP is listed, PLAIN is not. Each waits, bounded, until it sees itself
in the group when it expects to be placed, so no step races the placing.

Steps, in name order: a listed program and its child reach the target from home over IPv4 and
IPv6 while another started the same way goes through the tunnel; a process placed with
"exclude" bypasses and is not remembered, and neither another user's process nor root's can be
placed; the list survives a restart of tarvikd; while the machine is blocked a listed program is
refused unless its user's switch is on; after "stop", and after the list is emptied, the group
is empty, nothing is marked and the program goes through the tunnel again; a data path that dies
blocks the listed program too, unless the switch is on.

Needs root, nft, dnsmasq, dbus-daemon and the peers of scripts/fetch-peers; skipped otherwise
(in the test command, a failure). Environment: TARVIKD, TARVIK_XRAY_CONFIG, TARVIK_PEERS_BIN,
POLKIT_STUB.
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
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "world"))
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "packaging"))
from needs import missing  # noqa: E402
import procs  # noqa: E402
import world as worldmod  # noqa: E402

PEERS = os.environ.get("TARVIK_PEERS_BIN", os.path.join(HERE, "..", "..", ".cache", "bin"))
TARVIKD = os.environ.get("TARVIKD", "")
XRAY_CONFIG = os.environ.get("TARVIK_XRAY_CONFIG", "")
WAIT = 30.0
USER, OTHER_USER = 60123, 60124
WHOAMI_PORT = 8080
PYTHON = os.path.realpath("/usr/bin/python3")
HOME4, HOME6 = worldmod.CLIENT_ADDR, "2001:db8::2"

# A listener that tells each caller its address, in the inet namespace.
WHOAMI = """
import socket, sys, threading
def serve(s):
    while True:
        c, peer = s.accept()
        c.sendall(peer[0].encode() + b"\\n")
        c.close()
for host in sys.argv[1:]:
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, %d))
    s.listen(64)
    threading.Thread(target=serve, args=(s,), daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
""" % WHOAMI_PORT

# The program the tests start: app.py GROUP wait|now|hold|child HOST. "wait" waits (bounded)
# until it is in the group, "hold" also waits for a line on stdin; "child" has a child of its own
# ask once it is in the group. Prints whether it is in the group and what the listener said.
APP = """
import json, os, socket, subprocess, sys, time
group, mode, host = sys.argv[1], sys.argv[2], sys.argv[3]
def placed():
    with open("/proc/self/cgroup") as f:
        return any(l.strip() == "0::/" + group for l in f)
if mode in ("wait", "hold", "child"):
    deadline = time.monotonic() + 20
    while not placed() and time.monotonic() < deadline:
        time.sleep(0.005)
if mode == "hold":
    print("waiting", flush=True)
    sys.stdin.readline()
if mode == "child":
    out = subprocess.run([sys.argv[4], os.path.abspath(__file__), group, "now", host], capture_output=True,
                         text=True, timeout=30).stdout
    print(out.strip(), flush=True)
    sys.exit(0)
try:
    s = socket.create_connection((host, %d), timeout=5)
    seen = s.recv(200).decode().strip()
    s.close()
except OSError as e:
    seen = "error: " + str(e)
print(json.dumps({"placed": placed(), "seen": seen}), flush=True)
""" % WHOAMI_PORT

# One request line to tarvikd from a process of the caller's uid.
CLIENT = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\\n")
buf = b""
while not buf.endswith(b"\\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
sys.stdout.write(buf.decode())
"""


def cgroup2_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            parts = line.split()
            dash = parts.index("-")
            if parts[dash + 1] == "cgroup2" and parts[3] == "/" and parts[4].startswith("/sys/fs/cgroup"):
                return parts[4]
    return None


class _Cleanups:
    """What polkit_test's Bus wants of a test case, for a whole class."""

    def __init__(self, cls):
        self.cls = cls

    def addCleanup(self, fn, *args):
        self.cls.addClassCleanup(fn, *args)


class SplitTest(unittest.TestCase):
    """One world and one helper for the whole class; the steps run in name order."""

    @classmethod
    def setUpClass(cls):
        for name, path in (("TARVIKD", TARVIKD), ("TARVIK_XRAY_CONFIG", XRAY_CONFIG),
                           ("POLKIT_STUB", os.environ.get("POLKIT_STUB", ""))):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{name} not set to an executable")
        from polkit_test import Bus, start_stub  # noqa: E402 (needs POLKIT_STUB)
        cls.group = f"tarvik-split-t{os.getpid()}"
        cls.group_dir = os.path.join(cgroup2_mount(), cls.group)
        cls.addClassCleanup(cls.remove_group)
        cls.bus = Bus(_Cleanups(cls))
        start_stub(cls.bus, {USER: "yes", OTHER_USER: "yes"})
        # Reachable by the users: the socket, the programs and the script.
        cls.dir = tempfile.mkdtemp(prefix=f"tarvik-split-{os.getpid()}-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        os.chmod(cls.dir, 0o755)
        cls.sock = os.path.join(cls.dir, "tarvikd.sock")
        cls.state = os.path.join(cls.dir, "state")
        cls.app, cls.plain = os.path.join(cls.dir, "split-app"), os.path.join(cls.dir, "plain-app")
        for copy in (cls.app, cls.plain):
            shutil.copy(PYTHON, copy)
        cls.script = os.path.join(cls.dir, "app.py")
        with open(cls.script, "w") as f:
            f.write(APP)
        cls.w = worldmod.World(PEERS, ipv6=True).open()
        try:
            w = cls.w
            p = w.add_service([sys.executable, "-c", WHOAMI, w.target_addr, worldmod.TARGET_ADDR6], "whoami",
                              stdout=subprocess.PIPE)
            if not worldmod._readline(p, WAIT):
                raise RuntimeError("whoami did not start: " + w.log("whoami"))
            cls.doc = w.xray_config(XRAY_CONFIG)
            cls.start_daemon()
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("TARVIK_TEST_VERBOSE"):
            print("\n--- tarvikd\n" + cls.w.log("tarvikd")[-4000:], file=sys.stderr)
        cls.w.close()

    @classmethod
    def start_daemon(cls):
        cls.daemon = cls.w.start_tarvikd(TARVIKD, cls.sock, keep_sys=True,
                                         args=("--state", cls.state, "--split-group", cls.group),
                                         env={"DBUS_SYSTEM_BUS_ADDRESS": cls.bus.address})

    @classmethod
    def remove_group(cls):
        # Whatever is left goes to the root, then the group goes.
        root = os.path.dirname(cls.group_dir)
        for _ in range(10):
            try:
                with open(os.path.join(cls.group_dir, "cgroup.procs")) as f:
                    pids = f.read().split()
            except FileNotFoundError:
                return
            for pid in pids:
                try:
                    with open(os.path.join(root, "cgroup.procs"), "w") as f:
                        f.write(pid)
                except OSError:
                    pass
            try:
                os.rmdir(cls.group_dir)
                return
            except OSError:
                pass

    # ---- helpers ----

    def root_request(self, obj):
        return worldmod.helper_request(self.sock, obj)

    def user_request(self, obj, uid=USER):
        r = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", PYTHON, "-c", CLIENT,
                            self.sock, json.dumps(obj)], capture_output=True, text=True, timeout=WAIT + 60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def start(self):
        reply = self.root_request({"cmd": "start", "config": self.doc, "server_ip": self.w.server_addr})
        self.assertTrue(reply.get("ok"), f"{reply}\n{self.w.log('tarvikd')[-3000:]}")
        worldmod.wait_until("traffic through the tunnel",
                            lambda: self.w.probe("get", f"http://{self.w.target_addr}/ip", "--timeout", 5,
                                                 timeout=30).get("text", "").strip() == self.w.server_addr)

    def program(self, binary, mode, host=None, uid=USER):
        """Starts binary (APP, PLAIN or the system's python) running the script as uid."""
        w = self.w
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", binary, self.script, self.group,
                mode, host or w.target_addr]
        if mode == "child":
            argv.append(PYTHON)
        return subprocess.Popen(["ip", "netns", "exec", w.client_ns, *argv], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run_program(self, binary, mode, host=None):
        p = self.program(binary, mode, host)
        out, err = p.communicate(timeout=WAIT + 30)
        self.assertEqual(p.returncode, 0, err)
        return json.loads(out.strip().splitlines()[-1])

    def members(self):
        with open(os.path.join(self.group_dir, "cgroup.procs")) as f:
            return [int(p) for p in f.read().split()]

    def assertNothingMarked(self):
        w = self.w
        rules = w.run_in(w.client_ns, ["ip", "rule"]).stdout + w.run_in(w.client_ns, ["ip", "-6", "rule"]).stdout
        self.assertNotIn("0x7477", rules)
        tables = w.run_in(w.client_ns, ["nft", "list", "tables"]).stdout
        self.assertNotIn("tarvik", tables)
        self.assertEqual(self.members(), [])

    # ---- the steps ----

    def test_1_a_listed_program_and_its_child_bypass_another_goes_through(self):
        w = self.w
        reply = self.user_request({"cmd": "split_list"})
        self.assertTrue(reply.get("ok"), reply)
        self.assertNotIn("split_unavailable", reply, f"{reply}\n{w.log('tarvikd')[-2000:]}")
        refused = self.user_request({"cmd": "split_add", "path": "split-app"})
        self.assertEqual(refused.get("error"), "split tunnelling: path: not absolute")
        reply = self.user_request({"cmd": "split_add", "path": self.app})
        self.assertTrue(reply.get("ok"), reply)
        self.assertEqual(reply.get("split_apps"), [{"path": self.app}])
        self.start()

        for host, home in ((w.target_addr, HOME4), (worldmod.TARGET_ADDR6, HOME6)):
            got = self.run_program(self.app, "wait", host)
            self.assertEqual(got, {"placed": True, "seen": home}, w.log("tarvikd")[-2000:])
        got = self.run_program(self.plain, "now")
        self.assertEqual(got, {"placed": False, "seen": w.server_addr})
        got = self.run_program(self.app, "child")
        self.assertEqual(got, {"placed": True, "seen": HOME4})
        # Root's list is never filled: its programs stay in the tunnel.
        root = self.root_request({"cmd": "split_add", "path": self.plain})
        self.assertEqual(root.get("error"), "split tunnelling: root's programs are never placed")

    def test_2_exclude_places_once_and_only_the_users_own(self):
        w = self.w
        p = self.program(PYTHON, "wait")
        reply = self.user_request({"cmd": "exclude", "pid": str(p.pid)})
        self.assertTrue(reply.get("ok"), reply)
        out, _ = p.communicate(timeout=WAIT + 30)
        self.assertEqual(json.loads(out.strip().splitlines()[-1]), {"placed": True, "seen": HOME4})
        # Not remembered: the same program started again goes through the tunnel.
        self.assertEqual(self.run_program(PYTHON, "now"), {"placed": False, "seen": w.server_addr})
        self.assertEqual(self.user_request({"cmd": "split_list"}).get("split_apps"), [{"path": self.app}])

        others = [self.program(PYTHON, "hold", uid=OTHER_USER),
                  subprocess.Popen(["ip", "netns", "exec", w.client_ns, "sleep", "60"])]
        try:
            for proc in others:
                reply = self.user_request({"cmd": "exclude", "pid": str(proc.pid)})
                self.assertEqual(reply.get("error"), "split tunnelling: not a process of yours", reply)
                self.assertNotIn(proc.pid, self.members())
            for pid in ("0", "-1", "12x", "99999999"):
                reply = self.user_request({"cmd": "exclude", "pid": pid})
                self.assertEqual(reply.get("error"), "split tunnelling: pid: not a process id", pid)
        finally:
            for proc in others:
                proc.kill()
                proc.communicate(timeout=WAIT)

    def test_3_the_list_survives_a_restart(self):
        w = self.w
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(WAIT)
        self.start_daemon()
        reply = self.user_request({"cmd": "split_list"})
        self.assertEqual(reply.get("split_apps"), [{"path": self.app}])
        self.start()
        self.assertEqual(self.run_program(self.app, "wait"), {"placed": True, "seen": HOME4})
        self.assertEqual(self.run_program(self.plain, "now"), {"placed": False, "seen": w.server_addr})

    def test_4_while_blocked_a_listed_program_leaves_only_with_the_switch(self):
        w = self.w
        self.assertTrue(self.root_request({"cmd": "lockdown", "always_require": "on"}).get("ok"))
        reply = self.root_request({"cmd": "stop"})
        self.assertTrue(reply.get("blocked"), reply)
        got = self.run_program(self.app, "wait")
        self.assertTrue(got["placed"], got)
        self.assertTrue(got["seen"].startswith("error:"), got)

        reply = self.user_request({"cmd": "split_while_blocked", "while_blocked": "on"})
        self.assertTrue(reply.get("split_while_blocked"), reply)
        self.assertEqual(self.run_program(self.app, "wait"), {"placed": True, "seen": HOME4})
        # Another program of the same user is still held.
        self.assertTrue(self.run_program(self.plain, "now")["seen"].startswith("error:"))

        reply = self.user_request({"cmd": "split_while_blocked", "while_blocked": "off"})
        self.assertNotIn("split_while_blocked", reply)
        self.assertTrue(self.run_program(self.app, "wait")["seen"].startswith("error:"))
        self.assertTrue(self.root_request({"cmd": "lockdown", "always_require": "off"}).get("ok"))
        self.assertNothingMarked()

    def test_5_after_stop_and_after_the_list_is_emptied_nothing_is_marked(self):
        w = self.w
        self.start()
        held = self.program(self.app, "hold")
        try:
            self.assertEqual(held.stdout.readline().strip(), "waiting")
            self.assertIn(held.pid, self.members())
            self.assertTrue(self.root_request({"cmd": "stop"}).get("ok"))
            self.assertNothingMarked()

            # A tunnel that comes up takes the running listed program again.
            self.start()
            worldmod.wait_until("the running program placed again", lambda: held.pid in self.members())
            reply = self.user_request({"cmd": "split_remove", "path": self.app})
            self.assertTrue(reply.get("ok"), reply)
            self.assertNotIn("split_apps", reply)
            self.assertEqual(self.members(), [])
            held.stdin.write("go\n")
            held.stdin.flush()
            out, _ = held.communicate(timeout=WAIT + 30)
            self.assertEqual(json.loads(out.strip().splitlines()[-1]), {"placed": False, "seen": w.server_addr})
        finally:
            if held.poll() is None:
                held.kill()
                held.communicate(timeout=WAIT)
        self.assertTrue(self.root_request({"cmd": "stop"}).get("ok"))
        self.assertNothingMarked()
        self.assertFalse(os.path.exists(os.path.join(self.state, f"split-{USER}.json")))

    def test_6_a_dead_data_path_blocks_them_too(self):
        # The kill switch holds the machine once the data path dies: excluded programs with it,
        # unless their user allows them out while blocked.
        self.assertTrue(self.user_request({"cmd": "split_add", "path": self.app}).get("ok"))
        self.start()
        self.assertEqual(self.run_program(self.app, "wait"), {"placed": True, "seen": HOME4})
        pid = worldmod.wait_until("the data path", lambda: procs.child_with(self.daemon.pid, b"--data-path"))
        os.kill(pid, signal.SIGKILL)
        worldmod.wait_until("blocked", lambda: self.root_request({"cmd": "status"}).get("blocked"))
        got = self.run_program(self.app, "wait")
        self.assertTrue(got["placed"] and got["seen"].startswith("error:"), got)
        self.assertTrue(self.user_request({"cmd": "split_while_blocked", "while_blocked": "on"}).get("ok"))
        self.assertEqual(self.run_program(self.app, "wait"), {"placed": True, "seen": HOME4})
        self.assertTrue(self.user_request({"cmd": "split_while_blocked", "while_blocked": "off"}).get("ok"))
        self.assertTrue(self.user_request({"cmd": "split_remove", "path": self.app}).get("ok"))
        self.assertTrue(self.root_request({"cmd": "stop"}).get("ok"))
        self.assertNothingMarked()


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS, ("dnsmasq", "nft", "dbus-daemon", "nsenter", "setpriv"))
    if need:
        missing("split_test", need)
    unittest.main(verbosity=2)
