#!/usr/bin/env python3
"""tarvikd end to end: the helper protocol over its unix socket, framing, the --once exit rule,
signals, the peer check and the command line.

Every daemon runs in a network namespace of its own, with the stand-in ip and resolvectl first
on PATH, so that "start" changes nothing on this machine. Needs root; skipped otherwise (in the test command, a failure).

Environment: TARVIKD_TESTD (test daemon), TARVIKD (real daemon), TARVIK_TESTS (tests dir).
"""
import datetime
import itertools
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from product_doc import product_config  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from needs import missing, skip_case  # noqa: E402

if os.geteuid() != 0:
    missing("daemon_test", "root")

HERE = os.path.dirname(os.path.abspath(__file__))
TESTD = os.environ.get("TARVIKD_TESTD", "")
REAL = os.environ.get("TARVIKD", "")


def find_fakebin():
    # TARVIK_TESTS may name the tests dir or this test's own dir.
    roots = [os.environ.get("TARVIK_TESTS", ""), os.path.dirname(HERE)]
    for root in roots:
        for cand in (os.path.join(root, "support", "fakebin"),
                     os.path.join(root, "..", "support", "fakebin")):
            if root and os.access(os.path.join(cand, "ip"), os.X_OK):
                return os.path.abspath(cand)
    # Without the stand-in, "start" would run the real ip: refuse rather than risk it.
    print("daemon_test: stand-in ip not found", file=sys.stderr)
    sys.exit(1)


FAKEBIN = find_fakebin()
IP = shutil.which("ip") or "/usr/sbin/ip"  # the real one, found before PATH gets the stand-in

START_WAIT = 30.0  # seconds for a daemon to listen or to exit (far more than either takes)
IO_WAIT = 20.0  # seconds for one reply (a start runs the stand-in ip several times)
MAX_LINE = 1024 * 1024
SERVER = "203.0.113.7"
SECRET = "5f0c2a7e-credential-of-the-user"
CONFIG = product_config(SERVER, SECRET)
START = json.dumps({"cmd": "start", "config": CONFIG, "server_ip": SERVER})

IDLE = '{"ok":true,"running":false,"up":0,"down":0,"version":"0.1.0"}'
VERSION_IDLE = '{"ok":true,"running":false,"up":0,"down":0,"version":"0.1.0","xray":"9.8.7"}'


def error_reply(text):
    return '{"ok":false,"error":"%s","running":false,"up":0,"down":0}' % text


def running_reply(up, down, ok=True):
    return ('{"ok":%s,"running":true,"server_ip":"%s","since":"<since>","up":%d,"down":%d,'
            '"version":"0.1.0"}' % ("true" if ok else "false", SERVER, up, down))


_ns_ids = itertools.count()


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(IO_WAIT)
        self.sock.connect(path)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def readline(self):
        """One reply line without its line feed, or None at end of stream."""
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""  # closed by the daemon with our unread request still queued
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def ask(self, line):
        self.send(line + "\n")
        return self.readline()

    def close(self):
        self.sock.close()


class Daemon:
    """One daemon in a throw-away namespace, with its socket, logs and stand-in log in a temp dir."""

    def __init__(self, test, binary=None, args=(), env=None):
        self.binary = binary or TESTD
        self.args = list(args)
        self.dir = tempfile.mkdtemp(prefix="tarvikd-test-")
        os.chmod(self.dir, 0o755)  # so that a client of another uid can reach the socket
        self.socket = os.path.join(self.dir, "tarvikd.sock")
        self.fake_log = os.path.join(self.dir, "fake.log")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.ns = "tvkd-%d-%d" % (os.getpid(), next(_ns_ids))
        self.env = dict(os.environ)
        self.env["PATH"] = FAKEBIN + ":" + self.env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        self.env["FAKE_LOG"] = self.fake_log
        self.env.update(env or {})
        self.proc = None
        self.clients = []
        test.addCleanup(self.cleanup)

    def start(self):
        os.makedirs("/etc/netns/" + self.ns, exist_ok=True)
        with open("/etc/netns/%s/resolv.conf" % self.ns, "w") as f:
            f.write("nameserver 192.0.2.53\n")
        subprocess.run([IP, "netns", "add", self.ns], check=True)
        return self.restart()

    def restart(self):
        """Another daemon in the same namespace, after this one ended."""
        with open(self.stderr_path, "wb") as err:
            # ip netns exec runs the daemon in place, so the pid is the daemon's.
            self.proc = subprocess.Popen(
                [IP, "netns", "exec", self.ns, self.binary, "--socket", self.socket] + self.args,
                env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + START_WAIT
        while "listening on" not in self.log():
            if self.proc.poll() is not None:
                raise AssertionError("daemon exited with %d: %s" % (self.proc.returncode, self.log()))
            if time.monotonic() > deadline:
                raise AssertionError("daemon did not start: " + self.log())
            time.sleep(0.02)
        return self

    def connect(self):
        c = Client(self.socket)
        self.clients.append(c)
        return c

    def log(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self):
        # Drop the time-of-day prefix "15:04:05 ".
        return [l[9:] for l in self.log().splitlines()]

    def fake_calls(self):
        try:
            with open(self.fake_log) as f:
                return [json.loads(l) for l in f]
        except FileNotFoundError:
            return []

    def wait_exit(self, timeout=START_WAIT):
        return self.proc.wait(timeout=timeout)

    def alive(self):
        return self.proc.poll() is None

    def threads(self):
        """How many threads the daemon has: one per client connection, besides its own."""
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def wait_threads(self, n, what):
        deadline = time.monotonic() + IO_WAIT
        while self.threads() != n:
            if time.monotonic() > deadline:
                raise AssertionError("%s: %d threads, not %d" % (what, self.threads(), n))
            time.sleep(0.01)

    def cleanup(self):
        for c in self.clients:
            c.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=START_WAIT)
        subprocess.run([IP, "netns", "del", self.ns], stderr=subprocess.DEVNULL)
        shutil.rmtree("/etc/netns/" + self.ns, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def firewall_present(d):
    """Whether the helper's nftables table is in the daemon's namespace."""
    r = subprocess.run([IP, "netns", "exec", d.ns, "nft", "list", "table", "inet", "tarvik"],
                       capture_output=True)
    return r.returncode == 0


class ReplyTest(unittest.TestCase):
    def assertReply(self, expected, got):
        """Compares a reply line exactly; "<since>" stands for a recent RFC 3339 UTC time."""
        self.assertIsNotNone(got, "connection closed instead of a reply")
        if "<since>" not in expected:
            self.assertEqual(got, expected)
            return
        pattern = re.escape(expected).replace(re.escape("<since>"),
                                              r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")
        m = re.fullmatch(pattern, got)
        self.assertIsNotNone(m, "%r does not match %r" % (got, expected))
        since = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%SZ")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - since).total_seconds()), 120)


class Protocol(ReplyTest):
    def test_requests_and_replies(self):
        d = Daemon(self, env={"TARVIK_TESTD_UP": "1234", "TARVIK_TESTD_DOWN": "5678"}).start()
        c = d.connect()
        start_required = error_reply("config and server_ip required")
        idle_table = [
            ('{"cmd":"version"}', VERSION_IDLE),
            ('{"cmd":"status"}', IDLE),
            ('{"cmd":"stop"}', IDLE),
            ("", error_reply("bad request")),
            ("[]", error_reply("bad request")),
            ('{"cmd":"status"} x', error_reply("bad request")),
            ('{"cmd":1}', error_reply("bad request")),
            ("null", error_reply("unknown command")),
            ('{"cmd":"START"}', error_reply("unknown command")),
            ('{"CMD":"status"}', IDLE),
            ('{"cmd":"start","config":%s}' % json.dumps(CONFIG), start_required),
            ('{"cmd":"start","server_ip":"%s"}' % SERVER, start_required),
        ]
        for line, expected in idle_table:
            with self.subTest(line=line):
                self.assertReply(expected, c.ask(line))
        # Nothing ran, so nothing was torn down or logged; only the start-up line is there.
        self.assertEqual(len(d.log_lines()), 1, d.log())
        self.assertEqual(d.fake_calls(), [])

        up = running_reply(1234, 5678)
        up_table = [
            (START, up),
            ('{"cmd":"status"}', up),
            ('{"cmd":"version"}', VERSION_IDLE.replace('"running":false', '"running":true')),
            # Refused requests say nothing about the tunnel and leave it up.
            ('{"cmd":"start","config":%s,"server_ip":""}' % json.dumps(CONFIG), start_required),
            ("{", error_reply("bad request")),
            ('{"cmd":"status"}', up),
            ('{"cmd":"stop"}', IDLE),
            ('{"cmd":"status"}', IDLE),
        ]
        for line, expected in up_table:
            with self.subTest(line=line):
                self.assertReply(expected, c.ask(line))
        self.assertIn("tunnel up: server %s via 192.0.2.1 dev eth0" % SERVER, d.log())
        self.assertIn("tunnel down", d.log_lines())
        self.assertNotIn(SECRET, d.log())

    def test_failed_start(self):
        d = Daemon(self, env={"TARVIK_TESTD_FAIL_START": "address already in use"}).start()
        c = d.connect()
        reply = c.ask(START)
        self.assertReply('{"ok":false,"error":"xray start: address already in use","running":false,'
                         '"up":0,"down":0,"version":"0.1.0"}', reply)
        self.assertIn("start failed: xray start: address already in use", d.log_lines())
        self.assertNotIn(SECRET, d.log())
        self.assertReply(IDLE, c.ask('{"cmd":"status"}'))

    def test_hostile_values_leave_the_running_tunnel_alone(self):
        # The values a client picks freely are checked before anything is stopped: each refusal
        # names the value, and the running tunnel and its block stay as they were.
        d = Daemon(self).start()
        c = d.connect()
        self.assertReply(running_reply(0, 0), c.ask(START))
        calls = len(d.fake_calls())
        bad_server = [
            ("127.0.0.1", "server_ip: not allowed: 127.0.0.1 (loopback)"),
            ("0.0.0.0", "server_ip: not allowed: 0.0.0.0 (unspecified)"),
            ("224.0.0.1", "server_ip: not allowed: 224.0.0.1 (multicast)"),
            ("169.254.169.254", "server_ip: not allowed: 169.254.169.254 (link-local)"),
            ("10.66.0.1", "server_ip: not allowed: 10.66.0.1 (the tunnel's own subnet)"),
            ("255.255.255.255", "server_ip: not allowed: 255.255.255.255 (broadcast)"),
            ("240.0.0.1", "server_ip: not allowed: 240.0.0.1 (reserved)"),
            ("127.1", "server_ip: not an IPv4 address"),
            ("::1", "server_ip: not an IPv4 address"),
        ]
        cases = [(ip, product_config(ip, SECRET), error) for ip, error in bad_server]
        for level in ("debug", "info", "none", "", "WARNING"):
            doc = json.loads(CONFIG)
            doc["log"]["loglevel"] = level
            cases.append((SERVER, json.dumps(doc), "config: not allowed: log.loglevel"))
        for server, config, error in cases:
            with self.subTest(server=server, config=config[:60]):
                reply = json.loads(c.ask(json.dumps({"cmd": "start", "config": config, "server_ip": server})))
                self.assertEqual((reply["ok"], reply.get("error")), (False, error), reply)
                self.assertEqual((reply["running"], reply.get("server_ip")), (True, SERVER), reply)
                self.assertReply(running_reply(0, 0), c.ask('{"cmd":"status"}'))
                self.assertTrue(firewall_present(d), "the block stays in place")
        # Nothing was taken down or set up again.
        self.assertEqual(len(d.fake_calls()), calls, d.fake_calls()[calls:])
        self.assertNotIn("tunnel down", d.log_lines())
        self.assertNotIn(SECRET, d.log())

    def test_real_daemon_with_our_core_and_bridge(self):
        if not REAL:
            skip_case(self, "TARVIKD (the built tarvikd)")
        # tarvikd finds its tools in the system's directories only, where a resolvectl would
        # reach the host's resolver over the bus, namespace or not.
        if any(os.access(os.path.join(d, "resolvectl"), os.X_OK)
               for d in ("/usr/sbin", "/usr/bin", "/sbin", "/bin")):
            skip_case(self, "a machine without resolvectl (the real daemon would change the host's DNS)")
        d = Daemon(self, binary=REAL).start()
        self.assertRegex(d.log_lines()[0],
                         r"^tarvikd 0\.1\.0 \(xray \d+\.\d+\.\d+\) listening on " + re.escape(d.socket))
        c = d.connect()
        # Only the product's document runs: what a hostile local user would send is refused by
        # member path, and nothing listens anywhere, loopback included.
        def on_every_interface(doc):
            doc["inbounds"][0]["listen"] = "0.0.0.0"

        def without_listen(doc):
            del doc["inbounds"][1]["listen"]

        def freedom_first(doc):
            doc["outbounds"][0], doc["outbounds"][1] = doc["outbounds"][1], doc["outbounds"][0]

        def another_server(doc):
            doc["outbounds"][0]["settings"]["vnext"][0]["address"] = "198.51.100.1"

        def chosen_mark(doc):
            doc["outbounds"][0]["streamSettings"]["sockopt"] = {"mark": 1}

        def extra_inbound(doc):
            doc["inbounds"].append(dict(doc["inbounds"][0], port=1082))

        hostile = [
            (on_every_interface, "inbounds[0].listen"),
            (without_listen, "inbounds[1].listen"),
            (freedom_first, "outbounds[0].protocol"),
            (another_server, "outbounds[0].settings.vnext[0].address"),
            (chosen_mark, "outbounds[0].streamSettings.sockopt"),
            (extra_inbound, "inbounds[2]"),
        ]
        for edit, path in hostile:
            with self.subTest(edit.__name__):
                doc = json.loads(CONFIG)
                edit(doc)
                reply = json.loads(c.ask(json.dumps({"cmd": "start", "config": json.dumps(doc), "server_ip": SERVER})))
                self.assertEqual(reply["error"], "config: not allowed: " + path)
                self.assertFalse(reply["running"])
                listening = subprocess.run([IP, "netns", "exec", d.ns, "ss", "-Htln"], capture_output=True,
                                           text=True)
                self.assertEqual(listening.stdout.strip(), "", listening.stdout)
        # The product's document brings the real core and the real bridge up on a real tarvik0
        # inside the namespace, twice in a row, so the first stop released the ports and the
        # device. tarvikd runs the system's ip whatever PATH says, so the namespace gets an
        # uplink of its own for the routes to go through.
        for args in (["link", "set", "lo", "up"],
                     ["link", "add", "eth0", "type", "veth", "peer", "name", "eth1"],
                     ["addr", "add", "192.0.2.2/24", "dev", "eth0"], ["link", "set", "eth1", "up"],
                     ["link", "set", "eth0", "up"], ["route", "add", "default", "via", "192.0.2.1"]):
            subprocess.run([IP, "netns", "exec", d.ns, IP] + args, check=True)
        doc = product_config(SERVER, "7d2b0a51-0000-4000-8000-000000000001")
        start = json.dumps({"cmd": "start", "config": doc, "server_ip": SERVER})
        for _ in range(2):
            self.assertReply(running_reply(0, 0), c.ask(start))
            link = subprocess.run([IP, "netns", "exec", d.ns, IP, "link", "show", "tarvik0"],
                                  capture_output=True, text=True)
            self.assertEqual(link.returncode, 0, link.stderr)
            self.assertReply(IDLE, c.ask('{"cmd":"stop"}'))
        self.assertIn("core: tun tarvik0 up", d.log_lines())


class Framing(ReplyTest):
    def test_lines(self):
        d = Daemon(self).start()
        c = d.connect()
        # Pipelined requests in one write, answered in order; CR LF endings are fine.
        c.send('{"cmd":"version"}\n\r\n{"cmd":"status"}\r\n')
        self.assertReply(VERSION_IDLE, c.readline())
        self.assertReply(error_reply("bad request"), c.readline())
        self.assertReply(IDLE, c.readline())

        # The longest line, line feed included, still gets its reply.
        head = '{"cmd":"status","pad":"'
        longest = head + "x" * (MAX_LINE - len(head) - 3) + '"}'
        self.assertEqual(len(longest) + 1, MAX_LINE)
        self.assertReply(IDLE, c.ask(longest))

        # A last request without line feed is answered once the client closes its side.
        c.send('{"cmd":"status"}')
        c.sock.shutdown(socket.SHUT_WR)
        self.assertReply(IDLE, c.readline())
        self.assertIsNone(c.readline())

        # One byte more ends the connection without a reply; the daemon serves on.
        c = d.connect()
        try:
            c.send(head + "x" * (MAX_LINE - len(head) - 2) + '"}\n{"cmd":"status"}\n')
        except OSError:
            pass  # the daemon may close while we still write
        self.assertIsNone(c.readline())
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))
        self.assertTrue(d.alive())


class Once(ReplyTest):
    def test_first_client_to_leave_while_down_ends_it(self):
        d = Daemon(self, args=["--once"]).start()
        before = d.threads()
        a, b, c = d.connect(), d.connect(), d.connect()
        d.wait_threads(before + 3, "three clients")
        self.assertReply(running_reply(0, 0), a.ask(START))
        up = d.threads()  # the tunnel may keep threads of its own
        a.close()  # leaves while the tunnel is up: the daemon stays
        # The daemon must have noticed (its thread for a is gone), or it might see the leave
        # only after b's stop below.
        d.wait_threads(up - 1, "a's leave")
        self.assertTrue(d.alive())
        self.assertReply(running_reply(0, 0), b.ask('{"cmd":"status"}'))

        self.assertReply(IDLE, b.ask('{"cmd":"stop"}'))
        b.close()  # leaves while down: the daemon ends, for c too
        self.assertEqual(d.wait_exit(), 0)
        self.assertIsNone(c.readline())
        self.assertIn("client gone, tunnel down: exiting (--once)", d.log_lines())
        self.assertTrue(os.path.exists(d.socket))  # left for the next start to remove

    def test_overlong_line_counts_as_leaving(self):
        d = Daemon(self, args=["--once"]).start()
        c = d.connect()
        try:
            c.send(b"x" * (MAX_LINE + 1))
        except OSError:
            pass
        self.assertIsNone(c.readline())
        self.assertEqual(d.wait_exit(), 0)


class Lifecycle(ReplyTest):
    # The namespace's resolver file is a plain one, so DNS goes by the file and only the tunnel's
    # routes and rules are left for ip to take down.
    TEARDOWN = [
        ["ip", "-6", "rule", "del", "pref", "29811", "not", "fwmark", "0x7476", "table", "29814"],
        ["ip", "-6", "rule", "del", "pref", "29810", "table", "main", "suppress_prefixlength", "0"],
        ["ip", "-6", "rule", "del", "pref", "29808"],
        ["ip", "-6", "rule", "del", "pref", "29809"],
        ["ip", "-6", "route", "del", "default", "dev", "tarvik0", "table", "29814"],
        ["ip", "rule", "del", "pref", "29811", "not", "fwmark", "0x7476", "table", "29814"],
        ["ip", "rule", "del", "pref", "29810", "table", "main", "suppress_prefixlength", "0"],
        ["ip", "rule", "del", "pref", "29808"],
        ["ip", "rule", "del", "pref", "29809"],
        ["ip", "route", "del", "default", "dev", "tarvik0", "table", "29814"],
    ]

    BLOCKED = '{"ok":true,"running":false,"blocked":true,"up":0,"down":0,"version":"0.1.0"}'

    def test_signal_while_up_keeps_the_block_until_stop(self):
        # A service restart, an upgrade, a closed terminal: the tunnel goes as on "stop", but only
        # a client's "stop" opens the machine.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                d = Daemon(self).start()
                c = d.connect()
                self.assertReply(running_reply(0, 0), c.ask(START))
                before = len(d.fake_calls())
                d.proc.send_signal(sig)
                self.assertEqual(d.wait_exit(), 0)
                self.assertEqual(d.fake_calls()[before:], self.TEARDOWN)
                self.assertTrue(firewall_present(d), "a signal is no stop: the block stays")
                self.assertFalse(os.path.exists(d.socket))
                lines = d.log_lines()
                order = [lines.index(l) for l in ("signal: stopping", "core: stopped", "tunnel down",
                                                  "exiting: the machine stays blocked until a client "
                                                  "starts or stops")]
                self.assertEqual(order, sorted(order), d.log())

                # The next helper undoes nothing more and says blocked until a client stops.
                before = len(d.fake_calls())
                d.restart()
                c = d.connect()
                self.assertReply(self.BLOCKED, c.ask('{"cmd":"status"}'))
                self.assertEqual(d.fake_calls()[before:], [])
                self.assertIn("recovered: the helper before stopped with the machine blocked; machine "
                              "blocked until a client starts or stops", d.log_lines())
                self.assertReply(IDLE, c.ask('{"cmd":"stop"}'))
                self.assertFalse(firewall_present(d))

    def test_unblock_for_the_package_removal(self):
        d = Daemon(self).start()
        c = d.connect()
        self.assertReply(running_reply(0, 0), c.ask(START))
        unblock = [IP, "netns", "exec", d.ns, TESTD, "--unblock", "--socket", d.socket]
        # Never under a running helper: that would open a live tunnel's machine.
        busy = subprocess.run(unblock, env=d.env, capture_output=True, text=True, timeout=START_WAIT)
        self.assertEqual(busy.returncode, 1, busy.stderr)
        self.assertTrue(busy.stderr.rstrip().endswith("another tarvikd is running"), busy.stderr)
        self.assertTrue(firewall_present(d))

        d.proc.send_signal(signal.SIGTERM)  # the package's prerm stops the service first
        self.assertEqual(d.wait_exit(), 0)
        self.assertTrue(firewall_present(d))
        done = subprocess.run(unblock, env=d.env, capture_output=True, text=True, timeout=START_WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(firewall_present(d))
        self.assertIn("unblocked", done.stderr)
        # Nothing is left for a helper installed again.
        d.restart()
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))
        self.assertFalse(firewall_present(d))

    def test_killed_while_up_the_machine_stays_blocked_until_stop(self):
        d = Daemon(self).start()
        c = d.connect()
        self.assertReply(running_reply(0, 0), c.ask(START))
        self.assertTrue(firewall_present(d))
        d.proc.kill()
        d.wait_exit()
        self.assertTrue(firewall_present(d), "the firewall must outlive the helper")

        # The next helper puts routes and DNS back but keeps the machine held, and says so.
        d.restart()
        c = d.connect()
        blocked = '{"ok":true,"running":false,"blocked":true,"up":0,"down":0,"version":"0.1.0"}'
        self.assertReply(blocked, c.ask('{"cmd":"status"}'))
        self.assertTrue(firewall_present(d))
        self.assertTrue(any(l.startswith("recovered: ") and l.endswith("machine blocked until a client "
                                                                       "starts or stops") for l in d.log_lines()),
                        d.log())
        # Only a client's stop lets the machine out.
        self.assertReply(IDLE, c.ask('{"cmd":"stop"}'))
        self.assertFalse(firewall_present(d))
        self.assertReply(IDLE, c.ask('{"cmd":"status"}'))

    def test_second_instance_touches_nothing(self):
        d = Daemon(self).start()
        c = d.connect()
        self.assertReply(running_reply(0, 0), c.ask(START))
        calls = len(d.fake_calls())
        second = subprocess.run([IP, "netns", "exec", d.ns, TESTD, "--socket", d.socket], env=d.env,
                                capture_output=True, text=True, timeout=START_WAIT)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertTrue(second.stderr.rstrip().endswith("another tarvikd is running"), second.stderr)
        # The first one still holds its socket, its tunnel and its firewall.
        self.assertEqual(len(d.fake_calls()), calls)
        self.assertTrue(firewall_present(d))
        self.assertReply(running_reply(0, 0), d.connect().ask('{"cmd":"status"}'))

    def test_sigint_while_idle(self):
        d = Daemon(self).start()
        d.proc.send_signal(signal.SIGINT)
        self.assertEqual(d.wait_exit(), 0)
        self.assertFalse(os.path.exists(d.socket))
        self.assertNotIn("tunnel down", d.log_lines())
        self.assertEqual(d.fake_calls(), [])

    def test_stale_socket_file_and_mode(self):
        d = Daemon(self)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(d.socket)
        stale.close()  # the file stays behind, as after a crash
        d.start()
        self.assertEqual(os.stat(d.socket).st_mode & 0o7777, 0o666)
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))


class PeerCheck(ReplyTest):
    def as_nobody(self, d, request):
        """Sends one request as uid 65534 from a forked child; gives every line it got back."""
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(rfd)
                os.setgid(65534)
                os.setuid(65534)
                c = d.connect()
                try:
                    c.send(request + "\n")
                    c.sock.shutdown(socket.SHUT_WR)  # so that the daemon ends the connection
                except OSError:
                    pass  # a refused peer may be closed before it gets to write
                lines = []
                while (line := c.readline()) is not None:
                    lines.append(line)
                os.write(wfd, json.dumps(lines).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(wfd)
        with os.fdopen(rfd, "rb") as r:
            out = r.read()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return json.loads(out)

    def test_pkexec_mode_admits_root_and_the_invoking_user_only(self):
        d = Daemon(self, args=["--once"], env={"PKEXEC_UID": "4242"}).start()
        root = d.connect()
        self.assertReply(IDLE, root.ask('{"cmd":"status"}'))

        # Another user gets one refusal and the end of the connection.
        self.assertEqual(self.as_nobody(d, '{"cmd":"status"}'), [error_reply("not authorized")])
        self.assertTrue(any(re.fullmatch(r"refused peer uid 65534 pid \d+", l)
                            for l in d.log_lines()), d.log())
        # A refused peer is no client leaving: the daemon is still there for root. Had it taken
        # the refusal for a leave, it would have ended before closing that peer's connection.
        self.assertReply(IDLE, root.ask('{"cmd":"status"}'))
        self.assertTrue(d.alive())
        root.close()
        self.assertEqual(d.wait_exit(), 0)

    def test_service_mode_refuses_other_users_without_polkit(self):
        # As a service, polkit decides about other users (tests/packaging/polkit_test.py); with
        # no bus to ask, the answer is no.
        d = Daemon(self, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"}).start()
        self.assertEqual(self.as_nobody(d, '{"cmd":"status"}'), [error_reply("not authorized")])
        self.assertReply(IDLE, d.connect().ask('{"cmd":"status"}'))


def tree(top):
    """Every entry under top (symlinks not followed) with its type, mode, owner, inode and content
    or link target: two equal trees mean nothing there was created, removed or changed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_ino)
            if stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(path),)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry += (f.read(),)
            out[os.path.relpath(path, top)] = entry
    return out


class PkexecPaths(unittest.TestCase):
    """Through pkexec, tarvikd's command line may come from any program of the user's session.
    Each hostile socket path is refused with a message before anything is touched; stand-in
    files in a temporary directory show what a system file would otherwise have suffered."""

    USER = 4242  # the desktop user who ran pkexec; owns nothing on this machine

    @classmethod
    def setUpClass(cls):
        # Were a launch to go ahead after all, its firewall and tools stay in here.
        cls.ns = "tvkd-%d-paths" % os.getpid()
        subprocess.run([IP, "netns", "add", cls.ns], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([IP, "netns", "del", cls.ns], stderr=subprocess.DEVNULL)

    def launch(self, socket_path, once, work):
        env = dict(os.environ)
        env["PATH"] = FAKEBIN + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        env["FAKE_LOG"] = os.path.join(work, "fake.log")
        env["PKEXEC_UID"] = str(self.USER)
        argv = [IP, "netns", "exec", self.ns, TESTD, "--socket", socket_path] + (["--once"] if once else [])
        err_path = os.path.join(work, "stderr")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            # Ends by itself when it refuses; a daemon that took the path would listen instead.
            deadline = time.monotonic() + START_WAIT
            while proc.poll() is None and time.monotonic() < deadline:
                with open(err_path, errors="replace") as f:
                    if "listening on" in f.read():
                        break
                time.sleep(0.02)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=START_WAIT)
        with open(err_path, errors="replace") as f:
            return proc.returncode, [l[9:] for l in f.read().splitlines()]

    def test_hostile_socket_paths_touch_nothing(self):
        def sys_file(top):
            # Root's own directory with root's own files, like /etc.
            os.mkdir(os.path.join(top, "sys"), 0o755)
            for name, mode in (("important", 0o644), ("secret", 0o600)):
                path = os.path.join(top, "sys", name)
                with open(path, "w") as f:
                    f.write("root's %s\n" % name)
                os.chmod(path, mode)
            return os.path.join(top, "sys")

        def user_dir(top, name="user"):
            d = os.path.join(top, name)
            os.mkdir(d, 0o755)
            os.chown(d, self.USER, self.USER)
            return d

        def own_dir(top, name, mode):
            d = os.path.join(top, name)
            os.mkdir(d)
            os.chmod(d, mode)
            return d

        def socket_names_a_file(top):
            return os.path.join(sys_file(top), "important"), "socket %s/sys/important: " \
                "something other than a socket is there" % top

        def socket_is_a_symlink(top):
            os.symlink(os.path.join(sys_file(top), "secret"), os.path.join(top, "sys", "tarvikd.sock"))
            return os.path.join(top, "sys", "tarvikd.sock"), "socket %s/sys/tarvikd.sock: " \
                "something other than a socket is there" % top

        def lock_symlink_in_users_dir(top):
            d = user_dir(top)
            os.symlink(os.path.join(sys_file(top), "created-by-root"), os.path.join(d, "tarvikd.lock"))
            return os.path.join(d, "tarvikd.sock"), "socket directory %s: owned by uid %d, not root " \
                "(required under pkexec)" % (d, self.USER)

        def lock_symlink_in_roots_dir(top):
            d = sys_file(top)
            os.symlink(os.path.join(d, "created-by-root"), os.path.join(d, "tarvikd.lock"))
            return os.path.join(d, "tarvikd.sock"), "lock: %s/tarvikd.lock: is a symbolic link" % d

        def symlinked_dir(top):
            os.symlink(sys_file(top), os.path.join(top, "link"))
            return os.path.join(top, "link", "important"), \
                "socket directory %s/link: is a symbolic link" % top

        def users_dir_with_stand_in(top):
            d = user_dir(top)
            with open(os.path.join(d, "tarvikd.sock"), "w") as f:
                f.write("the user's file\n")
            return os.path.join(d, "tarvikd.sock"), "socket directory %s: owned by uid %d, not root " \
                "(required under pkexec)" % (d, self.USER)

        def group_writable_dir(top):
            d = own_dir(top, "shared", 0o775)
            os.chown(d, 0, self.USER)
            return os.path.join(d, "tarvikd.sock"), \
                "socket directory %s: writable by others (mode 0775)" % d

        def sticky_world_writable_dir(top):
            d = own_dir(top, "tmp", 0o1777)
            return os.path.join(d, "tarvikd.sock"), \
                "socket directory %s: writable by others (mode 1777)" % d

        def missing_dir(top):
            d = os.path.join(top, "nowhere", "sub")
            return os.path.join(d, "tarvikd.sock"), "socket directory %s: does not exist " \
                "(under pkexec only /run/tarvik is made)" % d

        cases = [socket_names_a_file, socket_is_a_symlink, lock_symlink_in_users_dir,
                 lock_symlink_in_roots_dir, symlinked_dir, users_dir_with_stand_in, group_writable_dir,
                 sticky_world_writable_dir, missing_dir]
        for case, once in itertools.product(cases, (True, False)):
            with self.subTest(case=case.__name__, once=once), \
                    tempfile.TemporaryDirectory(prefix="tarvikd-paths-") as work:
                top = os.path.join(work, "top")
                os.mkdir(top, 0o755)
                socket_path, message = case(top)
                before = tree(top)
                code, lines = self.launch(socket_path, once, work)
                self.assertEqual(code, 1, lines)
                self.assertEqual(lines, [message])
                self.assertEqual(tree(top), before)

    def test_root_directory_without_once_is_served(self):
        # PKEXEC_UID alone applies the rule; a directory of root's alone passes it.
        d = Daemon(self, env={"PKEXEC_UID": str(self.USER)}).start()
        self.assertEqual(os.stat(d.socket).st_mode & 0o7777, 0o666)
        self.assertEqual(d.connect().ask('{"cmd":"status"}'), IDLE)


class CommandLine(unittest.TestCase):
    def run_daemon(self, *args):
        return subprocess.run([TESTD] + list(args), capture_output=True, text=True,
                              timeout=START_WAIT)

    def test_usage(self):
        for args, code in ((["--help"], 0), (["-h"], 0), (["--bogus"], 2), (["--once=maybe"], 2)):
            with self.subTest(args=args):
                out = self.run_daemon(*args)
                self.assertEqual(out.returncode, code)
                self.assertIn("unix socket to listen on", out.stderr)
                self.assertIn('"/run/tarvik/tarvikd.sock"', out.stderr)

    def test_socket_directory_cannot_be_made(self):
        with tempfile.TemporaryDirectory() as tmp:
            blocker = os.path.join(tmp, "file")
            open(blocker, "w").close()
            out = self.run_daemon("--socket", os.path.join(blocker, "sub", "tarvikd.sock"))
            self.assertEqual(out.returncode, 1)
            self.assertIn("not a directory", out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
