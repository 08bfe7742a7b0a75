"""Two throw-away network namespaces joined by a veth pair, for the bridge's tests and benchmark.

client: the TUN device of the engine under test; routes only 203.0.113.0/24 and 2001:db8::/32
        (which exist only inside these namespaces) into it.
server: the SOCKS5 server on 198.18.0.2:1080 and the targets 203.0.113.10 / 2001:db8::10.
Every command that changes links, addresses or routes runs under `ip netns exec NS` with a
namespace-private resolv.conf; nothing on the host is touched."""
import os
import shutil
import subprocess
import tempfile
import time

PROXY = "198.18.0.2"
SOCKS_PORT = 1080


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


def dante_config(workdir):
    conf = os.path.join(workdir, "danted.conf")
    with open(conf, "w") as f:
        f.write(f"""logoutput: stderr
internal: {PROXY} port = {SOCKS_PORT}
external: 203.0.113.10
external: 2001:db8::10
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}
socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 command: bind connect udpassociate bindreply udpreply }}
socks pass {{ from: 0.0.0.0/0 to: ::/0 command: bind connect udpassociate bindreply udpreply }}
socks pass {{ from: ::/0 to: 0.0.0.0/0 command: bindreply udpreply }}
socks pass {{ from: ::/0 to: ::/0 command: bindreply udpreply }}
""")
    return conf


class Namespaces:
    def __init__(self, tag, tun="tbt0"):
        suffix = f"{tag}{os.getpid() % 100000}"
        self.client = f"tbc{suffix}"
        self.server = f"tbs{suffix}"
        self.tun = tun
        self.workdir = tempfile.mkdtemp(prefix="tunbridge-")
        self.procs = []

    def ns(self, name, *args, **kw):
        return sh("ip", "netns", "exec", name, *args, **kw)

    def popen(self, name, args, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", name, *args], **kw)
        self.procs.append(p)
        return p

    def __enter__(self):
        try:
            self._setup()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _setup(self):
        for name in (self.client, self.server):
            sh("ip", "netns", "add", name)
            os.makedirs(f"/etc/netns/{name}", exist_ok=True)
            with open(f"/etc/netns/{name}/resolv.conf", "w") as f:
                f.write("nameserver 203.0.113.10\n")
            self.ns(name, "ip", "link", "set", "lo", "up")
        c, s = self.client, self.server
        self.ns(c, "ip", "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", s)
        self.ns(c, "ip", "addr", "add", "198.18.0.1/30", "dev", "vc")
        self.ns(c, "ip", "link", "set", "vc", "up")
        self.ns(s, "ip", "addr", "add", f"{PROXY}/30", "dev", "vs")
        self.ns(s, "ip", "link", "set", "vs", "up")
        # The targets live on the server's loopback.
        self.ns(s, "ip", "addr", "add", "203.0.113.10/24", "dev", "lo")
        self.ns(s, "ip", "-6", "addr", "add", "2001:db8::10/64", "dev", "lo", "nodad")

    def route_into_tun(self):
        """Once the bridge has created the device: address and test routes."""
        c = self.client
        self.ns(c, "ip", "addr", "add", "192.0.2.2/24", "dev", self.tun)
        self.ns(c, "ip", "-6", "addr", "add", "2001:db8:ffff::2/64", "dev", self.tun, "nodad")
        self.ns(c, "ip", "route", "add", "203.0.113.0/24", "dev", self.tun)
        self.ns(c, "ip", "-6", "route", "add", "2001:db8::/32", "dev", self.tun)

    def start_dante(self):
        conf = dante_config(self.workdir)
        log = open(os.path.join(self.workdir, "danted.log"), "w")
        p = self.popen(self.server, ["danted", "-f", conf, "-p", os.path.join(self.workdir, "danted.pid")],
                       stdout=log, stderr=subprocess.STDOUT)
        wait_port(self, self.server, PROXY, SOCKS_PORT)
        return p

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        for name in (self.client, self.server):
            pids = sh("ip", "netns", "pids", name, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", name, check=False)
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)
        shutil.rmtree(self.workdir, ignore_errors=True)
        return False


def wait_port(nsobj, name, host, port, timeout=30):
    deadline = time.monotonic() + timeout
    probe = f"import socket; socket.create_connection(('{host}', {port}), timeout=1).close()"
    while time.monotonic() < deadline:
        if nsobj.ns(name, "python3", "-c", probe, check=False).returncode == 0:
            return
        time.sleep(0.2)
    raise RuntimeError(f"{host}:{port} did not come up in {name}")
