#!/usr/bin/env python3
"""The firewall loaded for real, only ever inside two throw-away network namespaces.

The client namespace holds the firewall; the peer namespace, joined to it by a veth pair, plays
the server, a machine out on the internet and one on the local network. Every nft command and
every run of the firewall tool goes through `ip netns exec CLIENT`, never the host's namespace.

Needs root; skipped otherwise (in the test command, a failure).
"""
import os
import select
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from needs import missing  # noqa: E402

CLIENT = "tarvik-fw-client"
PEER = "tarvik-fw-peer"
MARK = 0x7476  # the conntrack mark of the data path's connections
CORE_UID = 61999  # the data path's uid, as the tool passes it

SERVER = "198.18.0.2"  # not a private range: reachable only as the server
PORT = 443
OTHER = "198.18.1.2"  # an internet host the core's uid alone must not open
LAN = "10.77.0.2"
LAN6 = "fd00:77::2"
NET6 = "2001:db8::2"
TUNNEL_DNS = "100.64.0.53"  # routed into the client's tarvik0

SERVE = r"""
import select, socket, sys
socks = []
for arg in sys.argv[1:]:  # "tcp:PORT" answers "ok" and closes, "udp:PORT" echoes
    proto, port = arg.split(":")
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", int(port)))
    if proto == "tcp":
        s.listen(16)
    socks.append(s)
print("ready", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        if s.type == socket.SOCK_DGRAM:
            data, addr = s.recvfrom(512)
            s.sendto(data, addr)
        else:
            conn, _ = s.accept()
            conn.sendall(b"ok")
            conn.close()
"""

# Exit 0 when the exchange worked. "udpsend" only asks whether the datagram got past the
# sender's own filter (a drop there fails sendto with EPERM); "loop" talks to itself over TCP
# and UDP on the given local address and port.
PROBE = r"""
import os, socket, sys
kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
uid = int(sys.argv[4])
timeout = float(sys.argv[5])
if uid:  # the data path's sockets: known to the firewall by their owner
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
family = socket.AF_INET6 if ":" in host else socket.AF_INET

def sock(typ):
    s = socket.socket(family, typ)
    s.settimeout(timeout)
    return s

def loop(typ):
    srv, cli = sock(typ), sock(typ)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past an earlier run's TIME_WAIT
    srv.bind((host, port))
    if typ == socket.SOCK_STREAM:
        srv.listen(1)
        cli.connect((host, port))
        srv.accept()[0].sendall(b"ok")
    else:
        cli.sendto(b"ok", (host, port))
        data, addr = srv.recvfrom(16)
        srv.sendto(data, addr)
    return cli.recv(16) == b"ok"

try:
    if kind == "tcp":
        s = sock(socket.SOCK_STREAM)
        s.connect((host, port))
        ok = s.recv(2) == b"ok"
    elif kind == "udp":
        s = sock(socket.SOCK_DGRAM)
        s.sendto(b"ping", (host, port))
        ok = s.recv(16) == b"ping"
    elif kind == "udpsend":
        sock(socket.SOCK_DGRAM).sendto(b"ping", (host, port))
        ok = True
    else:
        ok = loop(socket.SOCK_STREAM) and loop(socket.SOCK_DGRAM)
except OSError:
    ok = False
sys.exit(0 if ok else 1)
"""

# (what, namespace the probe runs in, probe, allowed with allowLan, allowed without)
POLICY_CASES = [
    ("core to the server", CLIENT, ("tcp", SERVER, PORT, CORE_UID), True, True),
    ("root to the server", CLIENT, ("tcp", SERVER, PORT), False, False),
    ("another uid to the server", CLIENT, ("tcp", SERVER, PORT, CORE_UID + 1), False, False),
    ("core, wrong port", CLIENT, ("tcp", SERVER, 8080, CORE_UID), False, False),
    ("core, wrong host", CLIENT, ("tcp", OTHER, PORT, CORE_UID), False, False),
    ("internet TCP", CLIENT, ("tcp", SERVER, 8080), False, False),
    ("internet IPv6", CLIENT, ("tcp", NET6, 8080), False, False),
    ("LAN TCP", CLIENT, ("tcp", LAN, 8080), True, False),
    ("LAN IPv6", CLIENT, ("tcp", LAN6, 8080), True, False),
    ("LAN resolver, UDP", CLIENT, ("udp", LAN, 53), False, False),
    ("LAN resolver, TCP", CLIENT, ("tcp", LAN, 53), False, False),
    ("LAN resolver, IPv6", CLIENT, ("udp", LAN6, 53), False, False),
    ("internet resolver", CLIENT, ("udpsend", SERVER, 53), False, False),
    ("resolver through tarvik0", CLIENT, ("udpsend", TUNNEL_DNS, 53), True, True),
    ("loopback, stub resolver port", CLIENT, ("loop", "127.0.0.1", 53), True, True),
    ("loopback IPv6", CLIENT, ("loop", "::1", 5300), True, True),
    ("from the internet in", PEER, ("tcp", "198.18.0.1", 8080), False, False),
    ("from the LAN in", PEER, ("tcp", "10.77.0.1", 8080), True, False),
]


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


def ns_ip(ns, *argv):
    return run("ip", "-n", ns, *argv).stdout


def in_client(*argv, check=True):
    return run("ip", "netns", "exec", CLIENT, *argv, check=check)


class FirewallNetnsTest(unittest.TestCase):
    def setUp(self):
        self.tool = os.environ.get("TARVIK_FIREWALL_TOOL")
        self.assertTrue(self.tool and os.access(self.tool, os.X_OK), "TARVIK_FIREWALL_TOOL not set")

        for ns in (CLIENT, PEER):
            run("ip", "netns", "del", ns, check=False)  # left by an aborted run
            run("ip", "netns", "add", ns)
            self.addCleanup(run, "ip", "netns", "del", ns, check=False)
            ns_ip(ns, "link", "set", "lo", "up")

        ns_ip(CLIENT, "link", "add", "fwc0", "type", "veth", "peer", "name", "fwp0", "netns", PEER)
        for ns, dev, me in ((CLIENT, "fwc0", "1"), (PEER, "fwp0", "2")):
            ns_ip(ns, "addr", "add", f"198.18.0.{me}/24", "dev", dev)
            ns_ip(ns, "addr", "add", f"10.77.0.{me}/24", "dev", dev)
            for net in ("2001:db8::", "fd00:77::"):
                ns_ip(ns, "-6", "addr", "add", f"{net}{me}/64", "dev", dev, "nodad")
            ns_ip(ns, "link", "set", dev, "up")
        for extra in (OTHER, "198.18.2.2"):
            ns_ip(PEER, "addr", "add", f"{extra}/32", "dev", "fwp0")
        ns_ip(CLIENT, "route", "add", "default", "via", SERVER, "dev", "fwc0")
        # The tunnel device: one end of a veth pair whose other end nobody answers on.
        ns_ip(CLIENT, "link", "add", "tarvik0", "type", "veth", "peer", "name", "tarvik0p")
        ns_ip(CLIENT, "addr", "add", "100.64.0.1/24", "dev", "tarvik0")
        for dev in ("tarvik0", "tarvik0p"):
            ns_ip(CLIENT, "link", "set", dev, "up")

        self.serve(PEER, f"tcp:{PORT}", "tcp:8080", "tcp:53", "udp:53")
        self.serve(CLIENT, "tcp:8080")

    def serve(self, ns, *listeners):
        proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "python3", "-c", SERVE, *listeners],
            stdout=subprocess.PIPE,
            text=True,
        )

        def stop():
            proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()

        # Registered after the namespaces: cleanups run last-in first-out.
        self.addCleanup(stop)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        self.assertTrue(ready and proc.stdout.readline().strip() == "ready", f"server in {ns}")

    def probe(self, ns, kind, host, port, uid=0, expect=True):
        # What should pass gets a generous bound; what should be dropped a short one, which a
        # loaded machine can only make look more like a drop.
        timeout = 15 if expect else 1
        argv = ["ip", "netns", "exec", ns, "python3", "-c", PROBE, kind, host, str(port), str(uid),
                str(timeout)]
        return subprocess.run(argv, capture_output=True, timeout=60).returncode == 0

    def tool_in_client(self, *args, check=True):
        return in_client(self.tool, *args, check=check)

    def ruleset(self):
        return in_client("nft", "list", "ruleset").stdout

    def tarvik_table(self):
        return in_client("nft", "list", "table", "inet", "tarvik").stdout

    def check_policy(self, allow_lan):
        baseline = [c[0] for c in POLICY_CASES if not self.probe(c[1], *c[2])]
        self.assertEqual(baseline, [], "fail without the firewall: the setup is broken")

        self.tool_in_client("apply", SERVER, str(PORT), *([] if allow_lan else ["--no-lan"]))
        wrong = []
        for what, ns, probe, with_lan, without_lan in POLICY_CASES:
            want = with_lan if allow_lan else without_lan
            if self.probe(ns, *probe, expect=want) != want:
                wrong.append(f"{what}: {'blocked' if want else 'passed'}")
        self.assertEqual(wrong, [])

    # ---- what gets through ----

    def test_policy_with_lan(self):
        self.check_policy(allow_lan=True)

    def test_policy_without_lan(self):
        self.check_policy(allow_lan=False)

    def test_core_replies_pass_strict_reverse_path_filter(self):
        # The helper's routing: the data path's uid by the main table, unmarked packets into the
        # tunnel table. A reply has no socket, so strict filtering checks it against tarvik0
        # unless it carries the mark its connection was given.
        server = "198.18.2.2"
        for key, value in (("all.rp_filter", 1), ("fwc0.rp_filter", 1), ("all.src_valid_mark", 1)):
            in_client("sysctl", "-qw", f"net.ipv4.conf.{key}={value}")
        ns_ip(CLIENT, "route", "add", "default", "dev", "tarvik0", "table", "100")
        ns_ip(CLIENT, "rule", "add", "pref", "99", "uidrange", f"{CORE_UID}-{CORE_UID}", "table", "main")
        ns_ip(CLIENT, "rule", "add", "pref", "100", "table", "main", "suppress_prefixlength", "0")
        ns_ip(CLIENT, "rule", "add", "pref", "101", "not", "fwmark", hex(MARK), "table", "100")

        self.assertFalse(self.probe(CLIENT, "tcp", server, PORT, CORE_UID, expect=False),
                         "replies pass anyway")
        self.tool_in_client("apply", server, str(PORT))
        self.assertTrue(self.probe(CLIENT, "tcp", server, PORT, CORE_UID))

    # ---- applying and removing ----

    def test_apply_replaces_and_remove_restores(self):
        # Someone else's table, which neither apply nor remove may touch.
        in_client("nft", "add", "table", "inet", "other")
        in_client("nft", "add", "chain", "inet", "other", "out",
                  "{ type filter hook output priority 10; policy accept; }")
        in_client("nft", "add", "rule", "inet", "other", "out", "tcp", "dport", "22", "accept")
        before = self.ruleset()

        self.assertEqual(self.tool_in_client("present", check=False).returncode, 1)
        self.tool_in_client("apply", SERVER, str(PORT))
        self.assertEqual(self.tool_in_client("present", check=False).returncode, 0)
        first = self.tarvik_table()
        self.tool_in_client("apply", SERVER, str(PORT))
        self.assertEqual(self.tarvik_table(), first, "applying again added to the table")
        tables = in_client("nft", "list", "tables").stdout.splitlines()
        self.assertEqual(tables.count("table inet tarvik"), 1, tables)

        # A changed policy leaves nothing of the old one behind.
        self.tool_in_client("apply", SERVER, "8443", "--no-lan")
        changed = self.tarvik_table()
        self.tool_in_client("remove")
        self.tool_in_client("apply", SERVER, "8443", "--no-lan")
        self.assertEqual(changed, self.tarvik_table())
        self.assertNotEqual(changed, first)

        # A policy that does not check out changes nothing.
        bad = self.tool_in_client("apply", "198.18.0.2 accept", str(PORT), check=False)
        self.assertEqual(bad.returncode, 1)
        self.assertTrue(bad.stderr.startswith("firewall: "), bad.stderr)
        self.assertEqual(changed, self.tarvik_table())

        self.tool_in_client("remove")
        self.assertEqual(self.ruleset(), before)
        self.assertEqual(self.tool_in_client("present", check=False).returncode, 1)
        self.tool_in_client("remove")  # nothing left to remove is fine
        self.assertEqual(self.ruleset(), before)


if __name__ == "__main__":
    if os.geteuid() != 0:
        missing("firewall_netns_test", "root")
    unittest.main(verbosity=2)
