#!/usr/bin/env python3
"""The firewall loaded for real, only ever inside two throw-away network namespaces.

The client namespace holds the firewall; the peer namespace, joined to it by a veth pair, plays
the server, a machine out on the internet and one on the local network. Behind the client, a
forwarded namespace stands for a container or a VM, and a third veth pair stands for tarvik0 with
its far end in a namespace of its own (what arrives from the tunnel). Every nft command and every
run of the firewall tool goes through `ip netns exec CLIENT`, never the host's namespace.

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
FORWARDED = "tarvik-fw-fwd"  # a container behind the client: its packets are forwarded
TUNNEL = "tarvik-fw-tun"  # the far end of tarvik0
MARK = 0x7476  # the conntrack mark of the data path's connections
CORE_UID = 61999  # the data path's uid, as the tool passes it
USER_UID = 61998  # the uid whose client sent "start"
OTHER_UID = 61997  # any other local user
TUNNEL_ADDR = "10.66.0.2"  # the tunnel device's address, on tarvik0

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

# Exit 0 when the exchange worked, 2 when the connection was refused at once (a reset or an
# ICMP error: the application learns of it without waiting), 1 otherwise. "udpsend" only asks
# whether the datagram got past the sender's own filter (a drop there fails sendto with EPERM);
# "dhcp" does the same from port 68 with broadcast allowed; "loop" talks to itself over TCP and
# UDP on the given local address and port (0: ports the kernel picks, as the data path's UDP
# relays have them).
PROBE = r"""
import errno, os, socket, sys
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
    where = srv.getsockname()
    if typ == socket.SOCK_STREAM:
        srv.listen(1)
        cli.connect(where)
        srv.accept()[0].sendall(b"ok")
    else:
        cli.bind((host, 0))
        cli.sendto(b"ok", where)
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
    elif kind == "dhcp":
        s = sock(socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("0.0.0.0", 68))
        s.sendto(b"discover", (host, port))
        ok = True
    elif kind == "udploop":
        ok = loop(socket.SOCK_DGRAM)
    else:
        ok = loop(socket.SOCK_STREAM) and loop(socket.SOCK_DGRAM)
except (ConnectionRefusedError, ConnectionResetError):
    sys.exit(2)
except OSError as e:
    sys.exit(2 if e.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH, errno.EACCES) else 1)
sys.exit(0 if ok else 1)
"""

REFUSED = "refused"  # blocked, and the sender learns of it at once

# (what, namespace the probe runs in, probe, with allowLan, without): True passes, False is
# blocked, REFUSED is blocked with a reset or an ICMP error.
POLICY_CASES = [
    ("core to the server", CLIENT, ("tcp", SERVER, PORT, CORE_UID), True, True),
    ("root to the server", CLIENT, ("tcp", SERVER, PORT), REFUSED, REFUSED),
    ("another uid to the server", CLIENT, ("tcp", SERVER, PORT, OTHER_UID), REFUSED, REFUSED),
    ("core, wrong port", CLIENT, ("tcp", SERVER, 8080, CORE_UID), REFUSED, REFUSED),
    ("core, wrong host", CLIENT, ("tcp", OTHER, PORT, CORE_UID), REFUSED, REFUSED),
    ("internet TCP", CLIENT, ("tcp", SERVER, 8080), REFUSED, REFUSED),
    ("internet IPv6", CLIENT, ("tcp", NET6, 8080), REFUSED, REFUSED),
    ("LAN TCP", CLIENT, ("tcp", LAN, 8080), True, REFUSED),
    ("LAN IPv6", CLIENT, ("tcp", LAN6, 8080), True, REFUSED),
    ("LAN resolver, UDP", CLIENT, ("udp", LAN, 53), False, False),
    ("LAN resolver, TCP", CLIENT, ("tcp", LAN, 53), REFUSED, REFUSED),
    ("LAN resolver, IPv6", CLIENT, ("udp", LAN6, 53), False, False),
    ("internet resolver", CLIENT, ("udpsend", SERVER, 53), False, False),
    ("resolver through tarvik0", CLIENT, ("udpsend", TUNNEL_DNS, 53), True, True),
    ("loopback, stub resolver port", CLIENT, ("loop", "127.0.0.1", 53), True, True),
    ("loopback IPv6", CLIENT, ("loop", "::1", 5300), True, True),
    ("from the internet in", PEER, ("tcp", "198.18.0.1", 8080), False, False),
    ("from the LAN in", PEER, ("tcp", "10.77.0.1", 8080), True, False),
    # The data path reaches the server and its own listeners, nothing else.
    ("core to a loopback service", CLIENT, ("tcp", "127.0.0.1", 8080, CORE_UID), REFUSED, REFUSED),
    ("core to a LAN host", CLIENT, ("tcp", LAN, 8080, CORE_UID), REFUSED, REFUSED),
    ("core to its SOCKS5 listener", CLIENT, ("tcp", "127.0.0.1", 1080, CORE_UID), True, True),
    ("core's UDP relay on loopback", CLIENT, ("udploop", "127.0.0.1", 0, CORE_UID), True, True),
    ("core to the loopback resolver", CLIENT, ("udpsend", "127.0.0.1", 53, CORE_UID), False, False),
    ("core to the tunnel", CLIENT, ("udpsend", TUNNEL_DNS, 53, CORE_UID), False, False),
    # The listeners serve root, the data path and the user who started the tunnel.
    ("root to the HTTP listener", CLIENT, ("tcp", "127.0.0.1", 1081), True, True),
    ("the starting user to the listeners", CLIENT, ("tcp", "127.0.0.1", 1080, USER_UID), True, True),
    ("another uid to the SOCKS5 listener", CLIENT, ("tcp", "127.0.0.1", 1080, OTHER_UID), REFUSED,
     REFUSED),
    ("another uid to the HTTP listener", CLIENT, ("tcp", "127.0.0.1", 1081, OTHER_UID), REFUSED,
     REFUSED),
    ("another uid to another loopback port", CLIENT, ("tcp", "127.0.0.1", 8080, OTHER_UID), True,
     True),
    # Forwarded traffic (containers, VMs) keeps to the same rules for names.
    ("forwarded TCP to the LAN", FORWARDED, ("tcp", LAN, 8080), True, False),
    ("forwarded DNS to the LAN resolver", FORWARDED, ("udp", LAN, 53), False, False),
    ("forwarded DNS to it over TCP", FORWARDED, ("tcp", LAN, 53), False, False),
    # DHCPv4 from port 68 goes to the broadcast address only.
    ("DHCP broadcast", CLIENT, ("dhcp", "255.255.255.255", 67), True, True),
    ("port 68 to an outside host", CLIENT, ("dhcp", SERVER, 67), False, False),
    ("port 68 to a LAN host", CLIENT, ("dhcp", LAN, 67), True, False),  # the LAN's permission
    # Nothing from the tunnel opens a connection, and the tunnel's address is for tarvik0 alone.
    ("from the tunnel in", TUNNEL, ("tcp", "100.64.0.1", 8080), False, False),
    ("from the LAN to the tunnel address", PEER, ("tcp", TUNNEL_ADDR, 8080), False, False),
]


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


def ns_ip(ns, *argv):
    return run("ip", "-n", ns, *argv).stdout


def in_client(*argv, check=True):
    return run("ip", "netns", "exec", CLIENT, *argv, check=check)


class FirewallNetnsTest(unittest.TestCase):
    maxDiff = None
    def setUp(self):
        self.tool = os.environ.get("TARVIK_FIREWALL_TOOL")
        self.assertTrue(self.tool and os.access(self.tool, os.X_OK), "TARVIK_FIREWALL_TOOL not set")

        for ns in (CLIENT, PEER, FORWARDED, TUNNEL):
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
        # The tunnel device: a veth pair whose far end has a namespace of its own, which answers
        # nothing but may knock.
        ns_ip(CLIENT, "link", "add", "tarvik0", "type", "veth", "peer", "name", "tarvik0p", "netns", TUNNEL)
        ns_ip(CLIENT, "addr", "add", "100.64.0.1/24", "dev", "tarvik0")
        ns_ip(CLIENT, "addr", "add", f"{TUNNEL_ADDR}/24", "dev", "tarvik0")
        ns_ip(TUNNEL, "addr", "add", "100.64.0.2/24", "dev", "tarvik0p")
        ns_ip(CLIENT, "link", "set", "tarvik0", "up")
        ns_ip(TUNNEL, "link", "set", "tarvik0p", "up")
        # The container behind the client, and the way back to it from the LAN.
        ns_ip(CLIENT, "link", "add", "fwd0", "type", "veth", "peer", "name", "eth0", "netns", FORWARDED)
        ns_ip(CLIENT, "addr", "add", "192.168.77.1/24", "dev", "fwd0")
        ns_ip(FORWARDED, "addr", "add", "192.168.77.2/24", "dev", "eth0")
        ns_ip(CLIENT, "link", "set", "fwd0", "up")
        ns_ip(FORWARDED, "link", "set", "eth0", "up")
        ns_ip(FORWARDED, "route", "add", "default", "via", "192.168.77.1")
        in_client("sysctl", "-qw", "net.ipv4.ip_forward=1")
        ns_ip(PEER, "route", "add", "192.168.77.0/24", "via", "10.77.0.1")
        # The LAN reaches the tunnel's address through the client, as a neighbour would try.
        ns_ip(PEER, "route", "add", f"{TUNNEL_ADDR}/32", "via", "10.77.0.1")

        self.serve(PEER, f"tcp:{PORT}", "tcp:8080", "tcp:53", "udp:53")
        self.serve(CLIENT, "tcp:8080", "tcp:1080", "tcp:1081")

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
        """True when it passed, REFUSED when refused at once, False otherwise."""
        # What should pass or be refused gets a generous bound (a refusal that comes as a drop
        # then fails by its kind, not by a race); what should be dropped a short one, which a
        # loaded machine can only make look more like a drop.
        timeout = 1 if expect is False else 15
        argv = ["ip", "netns", "exec", ns, "python3", "-c", PROBE, kind, host, str(port), str(uid),
                str(timeout)]
        rc = subprocess.run(argv, capture_output=True, timeout=60).returncode
        return {0: True, 2: REFUSED}.get(rc, False)

    def tool_in_client(self, *args, check=True):
        return in_client(self.tool, *args, check=check)

    def ruleset(self):
        return in_client("nft", "list", "ruleset").stdout

    def tarvik_table(self):
        return in_client("nft", "list", "table", "inet", "tarvik").stdout

    def check_policy(self, allow_lan):
        baseline = [c[0] for c in POLICY_CASES if self.probe(c[1], *c[2]) is not True]
        self.assertEqual(baseline, [], "fail without the firewall: the setup is broken")

        self.tool_in_client("apply", SERVER, str(PORT), "--user", str(USER_UID),
                            *([] if allow_lan else ["--no-lan"]))
        names = {True: "passed", False: "blocked", REFUSED: "refused at once"}
        wrong = []
        for what, ns, probe, with_lan, without_lan in POLICY_CASES:
            want = with_lan if allow_lan else without_lan
            got = self.probe(ns, *probe, expect=want)
            if got != want:
                wrong.append(f"{what}: {names[got]}, not {names[want]}")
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

    def test_no_arp_answer_for_the_tunnel_address_elsewhere(self):
        # A neighbour that asks the LAN for the tunnel's address learns nothing.
        ns_ip(PEER, "route", "replace", f"{TUNNEL_ADDR}/32", "dev", "fwp0")

        def answered():
            ns_ip(PEER, "neigh", "flush", "dev", "fwp0")
            self.probe(PEER, "tcp", TUNNEL_ADDR, 8080, expect=False)
            return "lladdr" in ns_ip(PEER, "neigh", "show", TUNNEL_ADDR)

        self.assertTrue(answered(), "answered without the firewall: the setup is broken")
        self.tool_in_client("apply", SERVER, str(PORT))
        self.assertFalse(answered())
        self.assertIn("table arp tarvik", in_client("nft", "list", "tables").stdout)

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
