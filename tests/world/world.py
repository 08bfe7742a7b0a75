"""A small local world in three network namespaces, for the tunnel's tests, demo and benchmark.

    client  198.18.0.2/24, default route via 198.18.0.1; where tarvikd (or another client) runs.
            Its /etc/netns/<ns>/resolv.conf names the world's resolver, 203.0.113.53.
    inet    the router between the other two (198.18.0.1 and 198.18.1.1), no default route. Hosts
            the targets on 203.0.113.10 (targets.py: HTTP 80, HTTPS 443 with a self-signed TLS 1.3
            certificate, /blob/N, /upload, /ip, UDP echo 7) and dnsmasq on 203.0.113.53, which
            answers the names in World.names and nothing else.
    server  198.18.1.2/24, routes only to the client's and the targets' networks. Runs the
            reference server (VLESS + REALITY on port 443; user `uuid` with the Vision flow and
            `plain_uuid` without a flow) with a TLS 1.3 server on its loopback as REALITY target.
            Its outbound sends port 53 to dnsmasq whatever the address asked for, so the
            tunnel's public resolvers are answered inside the world.

Nothing here reaches outside the namespaces, and nothing on the host is changed but the
namespaces themselves and their /etc/netns/<ns> directories. close() (also on leaving a `with`,
on Ctrl-C, SIGTERM or at exit) kills every process in the namespaces and removes both. Worlds
left by a killed process are swept away by the next World.

    with World(peers_bin) as w:
        w.run_in(w.client_ns, ["ip", "route"])
        w.probe("get", w.http_url("/blob/1048576"))

Needs root, `ip`, `openssl`, `dnsmasq`, and xray + tls-target in peers_bin (scripts/fetch-peers).
"""
import atexit
import glob
import hashlib
import itertools
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid as uuidlib

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probe.py")
TARGETS = os.path.join(HERE, "targets.py")

CLIENT_ADDR = "198.18.0.2"
GATEWAY = "198.18.0.1"  # the client's default route, on the inet side
INET_SERVER_SIDE = "198.18.1.1"
SERVER_ADDR = "198.18.1.2"
SERVER_PORT = 443
TARGET_ADDR = "203.0.113.10"
TARGET_ADDR6 = "2001:db8:113::10"
SECOND_UPLINK = ("198.18.2.2", "198.18.2.1")  # client, router
DNS_ADDR = "203.0.113.53"
SPARE_ADDRS = ["203.0.113.20", "203.0.113.21", "203.0.113.22", "203.0.113.23"]  # for add_service
SERVER_NAME = "front.tarvik.test"  # the REALITY server name (no DNS needed)
WEB_NAME = "www.tarvik.test"  # HTTP and HTTPS targets, in dnsmasq and in the certificate
UDP_ECHO_PORT = 7
HOME_RESOLV = b"# home resolver of the test world\nnameserver 203.0.113.53\n"
VISION = "xtls-rprx-vision"

PREFIX = "tvw"
_NS_RE = re.compile(r"^tvw(\d+)-(\d+)-(client|inet|server)$")
_seq = itertools.count()
STEP = 30.0  # upper bound for any one setup command
WAIT = 30.0  # how long to wait for a process to start answering: far more than any takes


def _load_targets():
    # targets.py is also run as a script in the inet namespace; imported from its own
    # directory here, so that world.py works whichever way it was imported.
    here = os.path.dirname(TARGETS)
    if here not in sys.path:
        sys.path.insert(0, here)
    import targets
    return targets


_targets = _load_targets()
payload = _targets.payload  # payload(n): the bytes of /blob/n (and of probe.py's uploads)


def payload_sha256(n):
    h = hashlib.sha256()
    for chunk in _targets.payload_chunks(n):
        h.update(chunk)
    return h.hexdigest()


def sh(argv, timeout=STEP, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {r.returncode}: {r.stderr.strip()}")
    return r


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _kill_ns_processes(ns):
    r = sh(["ip", "netns", "pids", ns], check=False)
    for pid in r.stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def _remove_ns(ns):
    _kill_ns_processes(ns)
    sh(["ip", "netns", "del", ns], check=False)
    shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


def sweep():
    """Removes the namespaces and work directories of worlds whose process is gone (a run
    killed outright)."""
    r = sh(["ip", "netns", "list"], check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = _NS_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _remove_ns(name)
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "tarvik-world-*-*")):
        pid = os.path.basename(path).split("-")[2]
        if pid.isdigit() and not _pid_alive(int(pid)) and not os.path.exists(os.path.join(path, ".keep")):
            shutil.rmtree(path, ignore_errors=True)


def helper_request(socket_path, obj, timeout=30.0):
    """One request line to tarvikd on its unix socket; the decoded reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(socket_path)
        s.sendall(json.dumps(obj).encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf)


class World:
    """The three namespaces and everything running in them. See the module's text.

    Attributes: client_ns, inet_ns, server_ns; client_addr, gateway; server_addr, server_port;
    uuid (Vision user), plain_uuid (no flow), public_key, short_id, server_name; target_addr,
    dns_addr, web_name, udp_echo_port; names (name -> address answered by dnsmasq); ca_file (the
    HTTPS target's certificate); workdir (logs: server.log, dnsmasq.log, targets.log, ...).
    """

    def __init__(self, peers_bin, names=None, server_loglevel="warning", cpus=None, keep_workdir=False,
                 uplinks=1, ipv6=False, direct_dns=()):
        """peers_bin: directory with xray and tls-target. names: extra dnsmasq names (name ->
        address); an address from SPARE_ADDRS is also put on the inet namespace. cpus: a taskset
        CPU list for the world's own processes (benchmarks pin them away from the engine).
        uplinks=2 gives the client a second way to the router (veth1, 198.18.2.2/24 via
        198.18.2.1), unused until a test moves the default route onto it. ipv6 adds
        2001:db8:N::2/64 on each uplink with a default route via the first, and the target's
        IPv6 address TARGET_ADDR6 on the router. direct_dns: addresses whose DNS the server
        passes on as asked (a test's own resolver there) instead of sending it to dnsmasq."""
        self.peers_bin = peers_bin
        self.xray = os.path.join(peers_bin, "xray")
        self.tls_target = os.path.join(peers_bin, "tls-target")
        self.server_loglevel = server_loglevel
        self.cpus = cpus
        self.keep_workdir = keep_workdir
        self.uplinks = uplinks
        self.ipv6 = ipv6
        self.direct_dns = list(direct_dns)
        tag = f"{PREFIX}{os.getpid()}-{next(_seq)}"
        self.client_ns, self.inet_ns, self.server_ns = (f"{tag}-{r}" for r in ("client", "inet", "server"))
        self.client_addr, self.gateway = CLIENT_ADDR, GATEWAY
        self.server_addr, self.server_port = SERVER_ADDR, SERVER_PORT
        self.target_addr, self.dns_addr = TARGET_ADDR, DNS_ADDR
        self.web_name, self.server_name = WEB_NAME, SERVER_NAME
        self.udp_echo_port = UDP_ECHO_PORT
        self.names = {WEB_NAME: TARGET_ADDR, "dns.tarvik.test": DNS_ADDR, "exit.tarvik.test": SERVER_ADDR}
        self.names.update(names or {})
        self.uuid = str(uuidlib.uuid4())
        self.plain_uuid = str(uuidlib.uuid4())
        self.short_id = secrets.token_hex(8)
        self.public_key = self.private_key = None
        self.workdir = None
        self.ca_file = None
        self.server_proc = None
        self._procs = []  # (Popen, log file)
        self._made = []  # namespaces created so far
        self._closed = False
        self._lock = threading.Lock()
        self._old_sigterm = None

    # ---- life cycle ----

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        if os.geteuid() != 0:
            raise RuntimeError("the world needs root")
        for tool in (self.xray, self.tls_target):
            if not os.access(tool, os.X_OK):
                raise RuntimeError(f"{tool} missing: run scripts/fetch-peers")
        if threading.current_thread() is threading.main_thread():
            # SIGTERM becomes an exit, so the with-block and atexit clean up as for Ctrl-C.
            if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
                self._old_sigterm = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        atexit.register(self.close)
        try:
            sweep()
            self.workdir = tempfile.mkdtemp(prefix=f"tarvik-world-{os.getpid()}-")
            self._keys()
            self._network()
            self._services()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
        for p, log in reversed(self._procs):
            _stop(p)
            if log:
                log.close()
        for ns in reversed(self._made):
            _remove_ns(ns)
        if self.workdir and self.keep_workdir:
            open(os.path.join(self.workdir, ".keep"), "w").close()  # so that sweep() leaves it
        elif self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
        if self._old_sigterm is not None and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGTERM, self._old_sigterm)
        atexit.unregister(self.close)

    # ---- running things in the namespaces ----

    def run_in(self, ns, argv, timeout=STEP, check=True, input=None, env=None):
        """Runs argv in ns and waits (bounded); a CompletedProcess with text output."""
        return sh(["ip", "netns", "exec", ns, *self._envargs(env), *argv], timeout=timeout, check=check,
                  input=input)

    def spawn(self, ns, argv, name, env=None, cpus=None, stdout=None):
        """Starts argv in ns in the background, its output in workdir/<name>.log (stdout may be
        subprocess.PIPE instead). Killed at close(), or earlier with stop(proc)."""
        pin = ["taskset", "-c", cpus] if cpus else []
        log = open(os.path.join(self.workdir, name + ".log"), "ab")
        # ip netns exec, taskset and env exec in place, so the pid is the program's own.
        p = subprocess.Popen(["ip", "netns", "exec", ns, *pin, *self._envargs(env), *argv],
                             stdin=subprocess.DEVNULL, stdout=stdout or log, stderr=log)
        self._procs.append((p, log))
        return p

    def stop(self, proc):
        _stop(proc)

    def probe(self, *args, ns=None, timeout=60.0):
        """Runs probe.py (see its text) in ns (default: client) and returns its JSON answer."""
        r = self.run_in(ns or self.client_ns, [sys.executable, PROBE, *map(str, args)], timeout=timeout,
                        check=False)
        try:
            return json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"ok": False, "error": f"probe exit {r.returncode}: {r.stderr.strip()[-500:]}"}

    def wait_tcp(self, ns, host, port, timeout=WAIT):
        r = self.probe("wait-tcp", host, port, "--timeout", timeout, ns=ns, timeout=timeout + 10)
        if not r.get("ok"):
            raise RuntimeError(f"{host}:{port} does not accept in {ns}: {r.get('error')}")

    def log(self, name):
        """The text of workdir/<name>.log so far."""
        try:
            with open(os.path.join(self.workdir, name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- what clients need ----

    def http_url(self, path="/", host=None):
        return f"http://{host or self.web_name}{path}"

    def https_url(self, path="/", host=None):
        return f"https://{host or self.web_name}{path}"

    def location(self, flow=""):
        """The world's server as the service API describes a location (for tarvik_xray_config)."""
        return {"code": "tw", "country": "TW", "country_name": "Test World", "city": "Inet",
                "ip": self.server_addr, "tags": [], "load": 1,
                "reality": {"port": self.server_port, "public_key": self.public_key, "short_id": self.short_id,
                            "sni": self.server_name, "flow": flow, "fingerprint": "chrome"}}

    def xray_config(self, tool, uuid=None, flow=""):
        """The proxy document the desktop program builds for this world (tool: tarvik_xray_config)."""
        r = sh([tool, uuid or self.uuid], input=json.dumps(self.location(flow)))
        return r.stdout.strip()

    def resolv_path(self, ns=None):
        return f"/etc/netns/{ns or self.client_ns}/resolv.conf"

    def spawn_keeping_sys(self, ns, argv, name, env=None, cpus=None):
        """Like spawn, but only ns's network namespace is entered (nsenter --net), in a mount
        namespace of the program's own where ns's resolv.conf is bound over /etc/resolv.conf as
        `ip netns exec` binds it. /sys stays the host's: `ip netns exec` mounts a sysfs of the
        namespace there, which hides the cgroup hierarchy that nft resolves cgroup paths in."""
        log = open(os.path.join(self.workdir, name + ".log"), "ab")
        script = 'mount --bind "$0" /etc/resolv.conf && exec nsenter --net=/run/netns/"$1" -- "${@:2}"'
        # unshare, bash and nsenter exec in place, so the pid is the program's own.
        pin = ["taskset", "-c", cpus] if cpus else []
        p = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-c", script,
                              self.resolv_path(ns), ns, *pin, *self._envargs(env), *argv],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self._procs.append((p, log))
        return p

    def start_tarvikd(self, binary, socket_path, name="tarvikd", cpus=None, timeout=WAIT, args=(), env=None,
                      keep_sys=False, split_group=None):
        """The helper daemon in the client namespace, with only `ip` on its PATH (so DNS takes the
        resolver-file path and no resolver outside the namespace is asked), and `args` after its
        socket; env adds to its environment. keep_sys: started with spawn_keeping_sys, so that
        split tunnelling's cgroup match works; split_group then names the run's own group (see
        remove_split_group). Returns once it accepts on socket_path."""
        if split_group:
            args = (*args, "--split-group", split_group)
        bindir = os.path.join(self.workdir, "helper-bin")
        os.makedirs(bindir, exist_ok=True)
        if not os.path.exists(os.path.join(bindir, "ip")):
            os.symlink(shutil.which("ip"), os.path.join(bindir, "ip"))
        argv = [binary, "--socket", socket_path, *args]
        env = {"PATH": bindir, **(env or {})}
        if keep_sys:
            p = self.spawn_keeping_sys(self.client_ns, argv, name, env=env, cpus=cpus)
        else:
            p = self.spawn(self.client_ns, argv, name, env=env, cpus=cpus)
        deadline = time.monotonic() + timeout
        while True:
            if p.poll() is not None:
                raise RuntimeError(f"tarvikd exited with {p.returncode}: {self.log(name)[-2000:]}")
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(socket_path)
                return p
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"tarvikd does not listen: {self.log(name)[-2000:]}")
                time.sleep(0.05)

    @staticmethod
    def remove_split_group(name):
        """Removes a split group a test's tarvikd made (below wherever cgroup2 is mounted), its
        processes moved to the root first."""
        for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
            group = os.path.join(root, name)
            if not os.path.isdir(group):
                continue
            for _ in range(10):
                try:
                    with open(os.path.join(group, "cgroup.procs")) as f:
                        pids = f.read().split()
                    for pid in pids:
                        with open(os.path.join(root, "cgroup.procs"), "w") as f:
                            f.write(pid)
                    os.rmdir(group)
                    break
                except OSError:
                    time.sleep(0.1)
            return

    def kill_server(self):
        """SIGKILLs the reference server (a server that dies mid-transfer)."""
        if self.server_proc:
            self.server_proc.kill()
            self.server_proc.wait(10)

    def start_server(self):
        """(Re)starts the reference server; returns once it accepts."""
        self.kill_server()
        self.server_proc = self.spawn(self.server_ns, [self.xray, "run", "-c", self._server_config()], "server",
                                      cpus=self.cpus)
        self.wait_tcp(self.client_ns, self.server_addr, self.server_port)

    def add_listener(self, host, port, name):
        """A TCP listener on host:port in the inet namespace that answers with its name; returns
        once it listens. host: one of SPARE_ADDRS, or an address the test put there."""
        spare = host if host in SPARE_ADDRS else None
        p = self.add_service([sys.executable, "-c", _LISTENER, host, str(port), name], name, address=spare,
                             stdout=subprocess.PIPE)
        if not _readline(p, WAIT):
            raise RuntimeError(f"{name} did not start: {self.log(name)}")
        return p

    def add_service(self, argv, name, address=None, env=None, stdout=None):
        """Runs a process of the caller in the inet namespace (reachable with the tunnel up and
        down). address: one of SPARE_ADDRS, put on inet's loopback if not there yet."""
        if address:
            self._inet_address(address)
        return self.spawn(self.inet_ns, argv, name, env=env, cpus=self.cpus, stdout=stdout)

    # ---- setup ----

    def _envargs(self, env):
        return ["env", *(f"{k}={v}" for k, v in env.items())] if env else []

    def _ip(self, ns, *args):
        sh(["ip", "-n", ns, *args])

    def _keys(self):
        out = sh([self.xray, "x25519"]).stdout
        fields = dict(line.split(": ", 1) for line in out.strip().splitlines() if ": " in line)
        self.private_key = fields["PrivateKey"]
        self.public_key = fields["Password (PublicKey)"]

    def _network(self):
        for ns in (self.client_ns, self.inet_ns, self.server_ns):
            os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
            self._made.append(ns)
            with open(self.resolv_path(ns), "wb") as f:
                f.write(HOME_RESOLV)
            sh(["ip", "netns", "add", ns])
            self._ip(ns, "link", "set", "lo", "up")
        c, i, s = self.client_ns, self.inet_ns, self.server_ns
        self._ip(c, "link", "add", "veth0", "type", "veth", "peer", "name", "toclient", "netns", i)
        self._ip(s, "link", "add", "veth0", "type", "veth", "peer", "name", "toserver", "netns", i)
        self._ip(c, "addr", "add", f"{CLIENT_ADDR}/24", "dev", "veth0")
        self._ip(i, "addr", "add", f"{GATEWAY}/24", "dev", "toclient")
        self._ip(i, "addr", "add", f"{INET_SERVER_SIDE}/24", "dev", "toserver")
        self._ip(s, "addr", "add", f"{SERVER_ADDR}/24", "dev", "veth0")
        for ns, dev in ((c, "veth0"), (i, "toclient"), (i, "toserver"), (s, "veth0")):
            self._ip(ns, "link", "set", dev, "up")
        for addr in (TARGET_ADDR, DNS_ADDR):
            self._ip(i, "addr", "add", f"{addr}/32", "dev", "lo")
        self.run_in(i, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self._ip(c, "route", "add", "default", "via", GATEWAY, "dev", "veth0")
        # The server reaches the client's network and the targets, nothing else.
        self._ip(s, "route", "add", "198.18.0.0/24", "via", INET_SERVER_SIDE)
        self._ip(s, "route", "add", "203.0.113.0/24", "via", INET_SERVER_SIDE)
        if self.uplinks > 1:
            mine, router = SECOND_UPLINK
            self._ip(c, "link", "add", "veth1", "type", "veth", "peer", "name", "toclient2", "netns", i)
            self._ip(c, "addr", "add", f"{mine}/24", "dev", "veth1")
            self._ip(i, "addr", "add", f"{router}/24", "dev", "toclient2")
            self._ip(c, "link", "set", "veth1", "up")
            self._ip(i, "link", "set", "toclient2", "up")
            self._ip(s, "route", "add", "198.18.2.0/24", "via", INET_SERVER_SIDE)
        if self.ipv6:
            self.run_in(i, ["sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"])
            for n, (cdev, idev) in enumerate((("veth0", "toclient"), ("veth1", "toclient2"))[:self.uplinks]):
                self._ip(c, "-6", "addr", "add", f"2001:db8:{n}::2/64", "dev", cdev, "nodad")
                self._ip(i, "-6", "addr", "add", f"2001:db8:{n}::1/64", "dev", idev, "nodad")
            self._ip(i, "-6", "addr", "add", f"{TARGET_ADDR6}/128", "dev", "lo")
            self._ip(c, "-6", "route", "add", "default", "via", "2001:db8:0::1", "dev", "veth0")
        for addr in set(self.names.values()) & set(SPARE_ADDRS):
            self._inet_address(addr)

    def _inet_address(self, addr):
        if addr not in SPARE_ADDRS:
            raise ValueError(f"{addr} is not one of the spare addresses {SPARE_ADDRS}")
        r = sh(["ip", "-n", self.inet_ns, "-4", "addr", "show", "dev", "lo"])
        if f"inet {addr}/" not in r.stdout:
            self._ip(self.inet_ns, "addr", "add", f"{addr}/32", "dev", "lo")

    def _services(self):
        w = self.workdir
        key, cert = os.path.join(w, "web.key"), os.path.join(w, "web.crt")
        sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={WEB_NAME}",
            "-addext", f"subjectAltName=DNS:{WEB_NAME},IP:{TARGET_ADDR}"])
        self.ca_file = cert

        targets = self.spawn(self.inet_ns, [sys.executable, TARGETS, TARGET_ADDR, cert, key], "targets",
                             cpus=self.cpus, stdout=subprocess.PIPE)
        self._dnsmasq()
        target_events = os.path.join(w, "reality-target.events")
        reality_target = self.spawn(self.server_ns, [self.tls_target, "-listen", "127.0.0.1:9443", "-groups",
                                                     "x25519mlkem768,x25519", "-name", SERVER_NAME,
                                                     "-events", target_events],
                                    "reality-target", cpus=self.cpus, stdout=subprocess.PIPE)
        for p, what in ((targets, "targets"), (reality_target, "REALITY target")):
            if not _readline(p, WAIT):
                raise RuntimeError(f"{what} did not start: {self.log(what.replace(' ', '-').lower())}")
        self.start_server()
        # dnsmasq tells nobody when it listens: ask until it answers.
        deadline = time.monotonic() + WAIT
        while True:
            answer = self.probe("dns", DNS_ADDR, WEB_NAME, "--timeout", 2)
            if answer.get("addresses") == [TARGET_ADDR] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if answer.get("addresses") != [TARGET_ADDR]:
            raise RuntimeError(f"dnsmasq does not answer: {answer} {self.log('dnsmasq')}")

    def _dnsmasq(self):
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--no-poll", "--bind-interfaces", f"--listen-address={DNS_ADDR}", "--port=53", "--user=root",
                "--pid-file=", "--log-queries", "--log-facility=-", "--local=/tarvik.test/", "--cache-size=0"]
        args += [f"--host-record={name},{addr}" for name, addr in sorted(self.names.items())]
        self.spawn(self.inet_ns, args, "dnsmasq", cpus=self.cpus)

    def _server_config(self):
        allow = [{"action": "allow"}]  # the world's addresses are private ones, refused by default
        config = {
            "log": {"loglevel": self.server_loglevel},
            "inbounds": [{
                "listen": SERVER_ADDR, "port": SERVER_PORT, "protocol": "vless",
                "settings": {"clients": [{"id": self.uuid, "flow": VISION}, {"id": self.plain_uuid}],
                             "decryption": "none"},
                "streamSettings": {
                    "network": "raw", "security": "reality",
                    "realitySettings": {"show": False, "target": "127.0.0.1:9443", "xver": 0,
                                        "serverNames": [SERVER_NAME], "privateKey": self.private_key,
                                        "shortIds": ["", self.short_id]},
                },
            }],
            "outbounds": [
                {"protocol": "freedom", "tag": "direct", "settings": {"finalRules": allow}},
                {"protocol": "freedom", "tag": "dns", "settings": {"redirect": f"{DNS_ADDR}:53", "finalRules": allow}},
            ],
            "routing": {"rules": ([{"type": "field", "ip": self.direct_dns, "outboundTag": "direct"}]
                                  if self.direct_dns else [])
                        + [{"type": "field", "port": "53", "outboundTag": "dns"}]},
        }
        path = os.path.join(self.workdir, "server.json")
        with open(path, "w") as f:
            json.dump(config, f, indent=1)
        return path


def missing_need(peers_bin, tools=("dnsmasq",)):
    """What a test in a world lacks on this machine (root, the peers, these tools), or None."""
    if os.geteuid() != 0:
        return "root"
    for path in (os.path.join(peers_bin, "xray"), os.path.join(peers_bin, "tls-target")):
        if not os.access(path, os.X_OK):
            return f"{path} (scripts/fetch-peers)"
    for tool in tools:
        if not shutil.which(tool):
            return tool
    return None


def wait_until(what, cond, timeout=WAIT, step=0.1):
    """cond()'s first true value, asked every step seconds; an AssertionError after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(step)


# A TCP listener that accepts, says one line and closes: a service a test only has to reach.
_LISTENER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.sendall(sys.argv[3].encode() + b"\\n")
    c.close()
"""


def _readline(p, timeout):
    """The first line of p's stdout within timeout, or "" (the pipe is drained afterwards)."""
    out = []
    t = threading.Thread(target=lambda: out.append(p.stdout.readline()), daemon=True)
    t.start()
    t.join(timeout)
    if out and out[0]:
        threading.Thread(target=lambda: p.stdout.read(), daemon=True).start()
        return out[0].decode(errors="replace").strip()
    return ""


def _stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(3)
        except subprocess.TimeoutExpired:
            p.kill()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
    if p.stdout:
        try:
            p.stdout.close()
        except OSError:
            pass
