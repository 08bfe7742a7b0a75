#!/usr/bin/env python3
"""The data path apart from root: the real tarvikd in the client namespace of a test world with
the reference server, checked from outside its process.

- the sandbox stops what it must (tarvikd --sandbox-check enters the very same sandbox);
- the connection to the server and the core's listeners belong to a uid that is not root;
- a flood of one uid (bridged connections into a server that reads nothing, idle connections,
  UDP flows) leaves the data path's memory under a measured ceiling and an established download
  intact;
- the data-path process killed while up: the helper answers, says blocked, keeps the firewall
  and puts routes and DNS back, and a new start works.

Needs root, dnsmasq and the peers of scripts/fetch-peers; skipped otherwise (in the test command, a failure).
Environment: TARVIKD, TARVIK_XRAY_CONFIG, TARVIK_PEERS_BIN.
"""
import json
import os
import re
import select
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "world"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from needs import missing  # noqa: E402
import procs  # noqa: E402
import world as worldmod  # noqa: E402

PEERS = os.environ.get("TARVIK_PEERS_BIN", os.path.join(HERE, "..", "..", ".cache", "bin"))
TARVIKD = os.environ.get("TARVIKD", "")
XRAY_CONFIG = os.environ.get("TARVIK_XRAY_CONFIG", "")
HOME_RESOLV = b"# home resolver of the test world\nnameserver 203.0.113.53\n"
WAIT = 30
FLOOD_PEERS = os.path.join(HERE, "flood_peers.py")
# The flood of one uid: bridged connections writing into a server that reads nothing, idle ones,
# and UDP flows (each an association of the core).
FLOOD_BUSY, FLOOD_IDLE, FLOOD_UDP = 1000, 1000, 300
# The data path's resident memory at its highest through that flood, in KiB. Measured: about
# 280 MiB (the TCP stack's queues at their budget of 64 MiB, the core's relays and UDP
# associations); before the stack's queues and the core's read buffers had budgets, 440 MiB and
# more. The ceiling leaves a third for other machines' allocators.
FLOOD_CEILING_KIB = 384 << 10

# What the sandbox must refuse, and what the data path needs and must still have.
SANDBOX = {
    "open /etc/passwd": "refused",
    "create /tmp/tarvik-sandbox-check": "refused",
    "netlink socket": "refused",
    "unix socket": "refused",
    "unix stream pair": "allowed",
    "unix sequenced-packet pair": "allowed",
    "unix datagram pair": "refused",
    "packet socket": "refused",
    "execve /bin/true": "refused",
    "setuid 0": "refused",
    "ptrace": "refused",
    "fork": "refused",
    "clone a process": "refused",
    "listen on 127.0.0.1:1081": "allowed",
    "listen on 127.0.0.1:8631": "refused",
    "connect to 127.0.0.1:1080": "allowed",
    "connect to 127.0.0.1:443 (the server's port here)": "allowed",
    "connect to 127.0.0.1:8631": "refused",
    "start a thread": "allowed",
}




def wait_for(what, cond, timeout=WAIT):
    return worldmod.wait_until(what, cond, timeout, step=0.05)


class SandboxCheck(unittest.TestCase):
    def test_sandbox_stops_what_it_must(self):
        res = subprocess.run([TARVIKD, "--sandbox-check"], capture_output=True, text=True, timeout=WAIT)
        lines = res.stdout.splitlines()
        self.assertRegex(lines[0] if lines else "", r"^uid (\d+) gid \d+ ", res.stderr)
        self.assertNotRegex(lines[0], r"^uid 0 ")
        got = {}
        for line in lines[1:]:
            name, _, verdict = line.partition(": ")
            got[name] = verdict.split(" ")[0]
        self.assertEqual(got, SANDBOX, res.stdout)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)


class DataPath(unittest.TestCase):
    """One world and one helper; the tests run in name order."""

    @classmethod
    def setUpClass(cls):
        for name, path in (("TARVIKD", TARVIKD), ("TARVIK_XRAY_CONFIG", XRAY_CONFIG)):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{name} not set to an executable")
        cls.w = worldmod.World(PEERS).open()
        try:
            w = cls.w
            with open(w.resolv_path(), "wb") as f:
                f.write(HOME_RESOLV)
            cls.sock = os.path.join(w.workdir, "tarvikd.sock")
            cls.daemon = w.start_tarvikd(TARVIKD, cls.sock)
            cls.start_doc = {"cmd": "start", "config": w.xray_config(XRAY_CONFIG),
                             "server_ip": w.server_addr}
            reply = cls.request(cls.start_doc)
            if not reply.get("ok"):
                raise RuntimeError(f"start failed: {reply}\n{w.log('tarvikd')}")
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    @classmethod
    def request(cls, obj):
        return worldmod.helper_request(cls.sock, obj)

    def child_pid(self):
        """The data-path process: tarvikd's child started with --data-path."""
        return procs.child_with(self.daemon.pid, b"--data-path")

    def ss(self, *args):
        return self.w.run_in(self.w.client_ns, ["ss", "-Hne", *args]).stdout.splitlines()

    def uid_of(self, line):
        m = re.search(r"\buid:(\d+)", line)
        return int(m.group(1)) if m else None

    def test_1_network_facing_sockets_are_not_root(self):
        w = self.w
        pid = wait_for("the data path process", self.child_pid)
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M).groups()
        self.assertEqual(len(set(uids)), 1, status)
        uid = int(uids[0])
        self.assertNotEqual(uid, 0)
        self.assertRegex(status, r"(?m)^CapEff:\s+0+$")
        self.assertRegex(status, r"(?m)^CapPrm:\s+0+$")
        self.assertRegex(status, r"(?m)^NoNewPrivs:\s+1$")
        self.assertRegex(status, r"(?m)^Seccomp:\s+2$")
        with open(f"/proc/{pid}/limits") as f:
            limits = f.read()
        self.assertRegex(limits, r"(?m)^Max data size\s+1073741824\s+1073741824\s")
        files = re.search(r"(?m)^Max open files\s+(\d+)\s+(\d+)\s", limits).groups()
        self.assertLessEqual(max(map(int, files)), 32768, limits)  # less where the helper has less

        listeners = [l for l in self.ss("-tl") if re.search(r"127\.0\.0\.1:108[01]\b", l)]
        self.assertEqual(len(listeners), 2, self.ss("-tl"))
        for line in listeners:
            self.assertEqual(self.uid_of(line), uid, line)

        # A paced download keeps a connection to the server open while ss looks.
        argv = ["ip", "netns", "exec", w.client_ns, sys.executable, worldmod.PROBE, "get",
                w.http_url("/blob/16777216?rate=1000000"), "--timeout", 60]
        p = subprocess.Popen(list(map(str, argv)), stdout=subprocess.DEVNULL)
        try:
            to_server = wait_for("a connection to the server", lambda: [
                l for l in self.ss("-t", "state", "established")
                if f" {w.server_addr}:" in l])
            for line in to_server:
                self.assertEqual(self.uid_of(line), uid, line)
        finally:
            p.kill()
            p.wait()

    def test_1b_flood_stays_bounded_and_spares_a_download(self):
        w = self.w
        pid = wait_for("the data path process", self.child_pid)
        sink_addr = worldmod.SPARE_ADDRS[0]
        w.add_service([sys.executable, FLOOD_PEERS, "sink", sink_addr, "9"], "flood-sink", address=sink_addr)
        w.wait_tcp(w.inet_ns, sink_addr, 9)
        size = 16 << 20
        download = subprocess.Popen(list(map(str, [
            "ip", "netns", "exec", w.client_ns, sys.executable, worldmod.PROBE, "get",
            w.http_url(f"/blob/{size}?rate=1000000"), "--timeout", 120])), stdout=subprocess.PIPE, text=True)
        flood = subprocess.Popen(list(map(str, [
            "ip", "netns", "exec", w.client_ns, sys.executable, FLOOD_PEERS, "flood", sink_addr, 9,
            FLOOD_BUSY, FLOOD_IDLE, FLOOD_UDP, 65534])), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([flood.stdout], [], [], 120)
            self.assertTrue(ready, "the flood did not finish opening")
            opened = json.loads(flood.stdout.readline())
            self.assertEqual(opened["tcp"], FLOOD_BUSY + FLOOD_IDLE, opened)
            out, _ = download.communicate(timeout=150)
            got = json.loads(out.strip().splitlines()[-1])
            self.assertTrue(got.get("ok"), got)
            self.assertEqual((got["bytes"], got["sha256"]), (size, worldmod.payload_sha256(size)))
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
            peak, data = (int(re.search(rf"(?m)^{k}:\s+(\d+) kB", status).group(1)) for k in ("VmHWM", "VmData"))
            print(f"\ndata path under the flood: {opened}, peak resident {peak} KiB, data {data} KiB",
                  file=sys.stderr)
            self.assertLess(peak, FLOOD_CEILING_KIB)
        finally:
            download.kill()
            flood.stdin.close()
            flood.wait(WAIT)
        self.assertEqual(self.child_pid(), pid, "the data path died in the flood")
        got = w.probe("get", w.http_url("/ip"), "--timeout", 15)
        self.assertTrue(got.get("ok"), got)

    def test_2_data_path_killed_while_up(self):
        w = self.w
        pid = wait_for("the data path process", self.child_pid)
        os.kill(pid, signal.SIGKILL)
        # At once, not at the next request: the helper says blocked by itself.
        status = wait_for("blocked", lambda: (lambda s: s if s.get("blocked") else None)(
            self.request({"cmd": "status"})))
        self.assertFalse(status.get("running"), status)
        self.assertIsNone(self.daemon.poll(), "tarvikd died with its data path")
        self.assertIn(f"data path process {pid} was killed by signal 9", w.log("tarvikd"))
        # Routes, DNS and the device are gone; the firewall holds the machine.
        tables = w.run_in(w.client_ns, ["nft", "list", "tables"]).stdout
        self.assertIn("inet tarvik", tables)
        links = w.run_in(w.client_ns, ["ip", "link", "show"]).stdout
        self.assertNotIn("tarvik0", links)
        with open(w.resolv_path(), "rb") as f:
            self.assertEqual(f.read(), HOME_RESOLV)
        blocked = w.probe("get", w.http_url("/ip"), "--timeout", 2)
        self.assertFalse(blocked.get("ok"), blocked)

        # The controller's reconnect: a new start brings a new process and traffic again.
        reply = self.request(self.start_doc)
        self.assertTrue(reply.get("ok"), reply)
        self.assertNotEqual(wait_for("a new data path process", self.child_pid), pid)
        got = w.probe("get", w.http_url("/ip"), "--timeout", 15)
        self.assertTrue(got.get("ok"), got)
        self.assertEqual(got["text"], w.server_addr)

        reply = self.request({"cmd": "stop"})
        self.assertTrue(reply.get("ok") and not reply.get("blocked"), reply)


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS)
    if need:
        missing("datapath_test", need)
    unittest.main(verbosity=2)
