#!/usr/bin/env python3
"""The demo: the whole product in a local world (run by scripts/demo, as root).

Brings up the world (world.py: client, inet and server namespaces with the reference server),
the fake service API, web site and IP-echo (fake_service.py) in the inet namespace, the real
tarvikd in the client namespace on the helper's usual socket, and the real tarvik window in the
client namespace: on the invoking user's display, or on a private Xvfb with a screenshot when
there is none. Ctrl-C (or closing the window) takes everything down again.

    demo_world.py --tarvikd PATH --tarvik PATH [--peers DIR] [--screenshot FILE] [--check]
                  [--keep-logs]
    demo_world.py --endpoints        the build settings for the world's outside addresses

--check runs unattended on Xvfb: an account that is signed in already, with "Connect on launch"
set, so the window connects by itself; it takes the screenshot once the tunnel is up (or after
a bounded wait) and exits 0 only when traffic went through the tunnel.
"""
import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fake_service  # noqa: E402
from procs import tree  # noqa: E402
import world  # noqa: E402
import xshot  # noqa: E402

SOCKET = "/run/tarvik/tarvikd.sock"
SEED = ("4242424242424242", "demo-device-token")
CHECK_UP_WAIT = 60.0  # the window's boot, latencies and a connect with its exit check
START_WAIT = 30.0  # for Xvfb or tarvikd to come up: far more than either takes
DRAW_WAIT = 30.0  # for the page to show what the picture is for; it takes a second or two
ORANGE = (0xFF, 0x75, 0x47)  # the page's accent: the power button's track once connected


def log(msg):
    print(f"demo: {msg}", flush=True)


def answers(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(path)
        return True
    except OSError:
        return False


def wait_for(pred, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def rss_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total / 1024


class Desktop:
    """Who runs the window and on which display."""

    def __init__(self, check):
        sudo_user = os.environ.get("SUDO_USER", "")
        pw = pwd.getpwnam(sudo_user) if sudo_user and sudo_user != "root" else pwd.getpwuid(0)
        self.user, self.uid, self.gid, self.home = pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir
        runtime = os.environ.get("XDG_RUNTIME_DIR") or f"/run/user/{self.uid}"
        self.runtime = runtime if os.path.isdir(runtime) else ""
        self.env = {}
        if not check:
            for key in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"):
                if os.environ.get(key):
                    self.env[key] = os.environ[key]
            # The window gets a home of its own, so the X cookie must be named explicitly.
            cookie = os.path.join(self.home, ".Xauthority")
            if "DISPLAY" in self.env and "XAUTHORITY" not in self.env and os.path.exists(cookie):
                self.env["XAUTHORITY"] = cookie
            # sudo drops WAYLAND_DISPLAY; a Wayland session's socket is still where it always is.
            if not self.env and self.runtime and os.path.exists(os.path.join(self.runtime, "wayland-0")):
                self.env["WAYLAND_DISPLAY"] = "wayland-0"
            if self.env and self.runtime:
                self.env["XDG_RUNTIME_DIR"] = self.runtime
                bus = os.path.join(self.runtime, "bus")
                if os.path.exists(bus):
                    self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        self.headless = not self.env
        self.xvfb = None

    def start_xvfb(self):
        for n in range(70, 100):
            if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
                break
        else:
            raise RuntimeError("no free X display number in :70-:99")
        # Private, unix socket only, no access control: nothing outside this machine sees it.
        self.xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-ac"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or self.xvfb.poll() is not None, START_WAIT):
            raise RuntimeError("Xvfb did not start")
        if self.xvfb.poll() is not None:
            raise RuntimeError(f"Xvfb exited with {self.xvfb.returncode}")
        self.env = {"DISPLAY": f":{n}"}
        if self.runtime:
            self.env["XDG_RUNTIME_DIR"] = self.runtime

    def stop(self):
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(5)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()


class Demo:
    def __init__(self, args):
        self.args = args
        self.w = None
        self.tarvikd = self.window = None
        self.split_group = f"tarvik-split-demo-{os.getpid()}"
        self.desktop = Desktop(args.check)
        self.tmp = None
        self.run_dir_made = False

    # ---- bring-up ----

    def start(self):
        a = self.args
        if answers(a.socket):
            raise RuntimeError(f"a helper already answers on {a.socket}; stop it first (the demo runs its own)")
        run_dir = os.path.dirname(a.socket)
        self.run_dir_made = not os.path.exists(run_dir)

        self.w = world.World(a.peers, keep_workdir=a.keep_logs)
        self.w.open()
        if a.keep_logs:
            log(f"logs of every process go to {self.w.workdir} (kept afterwards)")
        self.svc = fake_service.start(self.w, seed=SEED if a.check else None)
        self.tmp = tempfile.mkdtemp(prefix="tarvik-demo-")
        os.chmod(self.tmp, 0o700)
        self.start_tarvikd()
        if self.desktop.headless:
            self.desktop.start_xvfb()
        self.start_window()

    def start_tarvikd(self):
        a = self.args
        bindir = os.path.join(self.w.workdir, "helper-bin")
        os.makedirs(bindir, exist_ok=True)
        os.symlink(shutil.which("ip"), os.path.join(bindir, "ip"))
        env = {"PATH": bindir}  # `ip` only: DNS through the namespace's own resolver file
        argv = [a.tarvikd, "--socket", a.socket]
        if self.desktop.uid != 0:
            # A desktop user may command the helper it launched through pkexec; the demo starts
            # it the same way, for that user alone.
            argv.append("--once")
            env["PKEXEC_UID"] = str(self.desktop.uid)
        if os.path.exists(a.socket):
            os.unlink(a.socket)  # nobody answers there (checked), so its appearance means ours
        # Entered without remounting /sys, so that split tunnelling can be tried in the window;
        # its group is the demo's own, removed at the end.
        argv += ["--split-group", self.split_group]
        self.tarvikd = self.w.spawn_keeping_sys(self.w.client_ns, argv, "tarvikd", env=env)
        # Only wait for the socket: a --once helper would take a probe connection as its client.
        if not wait_for(lambda: os.path.exists(a.socket) or self.tarvikd.poll() is not None, START_WAIT):
            raise RuntimeError(f"tarvikd does not listen: {self.w.log('tarvikd')[-2000:]}")
        if self.tarvikd.poll() is not None:
            raise RuntimeError(f"tarvikd exited with {self.tarvikd.returncode}: {self.w.log('tarvikd')[-2000:]}")

    def start_window(self):
        d = self.desktop
        # The window's own files live in a temporary home: the demo's account never lands in the
        # user's real configuration.
        home = os.path.join(self.tmp, "home")
        config = os.path.join(home, ".config")
        os.makedirs(os.path.join(config, "tarvik"))
        if self.args.check:
            store = {"account": {"activated": True, "deviceToken": SEED[1], "accountNumber": SEED[0]},
                     "settings": {"autoConnect": True, "launchAtLogin": False}, "selected": "auto"}
            with open(os.path.join(config, "tarvik", "state.json"), "w") as f:
                json.dump(store, f)
        program = os.path.join(self.tmp, "tarvik")  # readable by the user wherever the build is
        shutil.copy(self.args.tarvik, program)
        for root, dirs, files in os.walk(self.tmp):
            for name in dirs + files:
                os.chown(os.path.join(root, name), d.uid, d.gid)
        os.chown(self.tmp, d.uid, d.gid)
        env = {"HOME": home, "USER": d.user, "LOGNAME": d.user, "PATH": "/usr/local/bin:/usr/bin:/bin",
               "LANG": os.environ.get("LANG", "C.UTF-8"), "XDG_CONFIG_HOME": config,
               "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
               **d.env}
        drop = [] if d.uid == 0 else ["setpriv", f"--reuid={d.uid}", f"--regid={d.gid}", "--init-groups"]
        self.window = self.w.spawn(self.w.client_ns, [*drop, "env", "-i", *(f"{k}={v}" for k, v in env.items()),
                                                      program], "tarvik")

    # ---- running ----

    def requests_from(self, addr):
        return [r for r in fake_service.requests(self.svc["record"]) if r["from"] == addr]

    def tunnel_up(self):
        return any(r["path"] == "/ip" for r in self.requests_from(self.w.server_addr))

    def picture(self):
        """The window as the X server has it: width, height and its RGB bytes."""
        return xshot.crop_to_content(*xshot.grab(self.desktop.env["DISPLAY"]))

    @staticmethod
    def pixels(rgb):
        return zip(rgb[0::3], rgb[1::3], rgb[2::3])

    def drawn(self):
        """The page has drawn itself: the window is more than its plain background colour."""
        return len(set(self.pixels(self.picture()[2]))) > 16

    def shows_up(self):
        """The picture shows the tunnel up: the power button's track, in the band of rows below
        the mascot (which is orange too), has turned orange. What the X server has can trail
        the page by seconds, so the picture itself is asked."""
        w, h, rgb = self.picture()
        band = rgb[int(h * 0.38) * w * 3:int(h * 0.52) * w * 3]
        return sum(1 for p in self.pixels(band) if p == ORANGE) >= 1000

    def tunnel_rx(self):
        """Bytes that have come down through the tunnel's device so far, or None."""
        r = self.w.run_in(self.w.client_ns, ["ip", "-j", "-s", "link", "show", "tarvik0"], check=False)
        try:
            return json.loads(r.stdout)[0]["stats64"]["rx"]["bytes"]
        except (ValueError, LookupError):
            return None

    def screenshot(self, path, until, timeout, then=None, ready=None):
        """Waits until the window has talked to the service (its page loaded and booted) and
        `until` holds or timeout passes, runs `then`; waits until `ready` holds (when `until`
        did), else until the page has drawn itself, and takes the picture."""
        if not wait_for(lambda: self.requests_from(self.w.client_addr) or self.window.poll() is not None, 60):
            raise RuntimeError(f"the window never reached the service: {self.w.log('tarvik')[-2000:]}")
        if self.window.poll() is not None:
            raise RuntimeError(f"tarvik exited with {self.window.returncode}: {self.w.log('tarvik')[-2000:]}")
        came = wait_for(until, timeout)
        if came and then:
            then()
        if not wait_for(ready if came and ready else self.drawn, DRAW_WAIT):
            log(f"the page did not settle in {DRAW_WAIT:.0f} s; the picture shows it as it was")
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        w, h = xshot.screenshot(self.desktop.env["DISPLAY"], path)
        if self.desktop.uid != 0 and os.environ.get("SUDO_USER"):
            os.chown(path, self.desktop.uid, self.desktop.gid)
        log(f"screenshot ({w}x{h}) written to {path}")

    def run(self):
        a = self.args
        d = self.desktop
        where = "a private Xvfb (no display found)" if d.headless else (d.env.get("WAYLAND_DISPLAY") or d.env.get("DISPLAY"))
        log(f"world up: client {self.w.client_ns}, server {self.w.server_addr}:{self.w.server_port}, "
            f"service {fake_service.SERVICE_ADDR}")
        log(f"tarvikd listens on {a.socket}; the tarvik window runs as {d.user} on {where}")
        if a.check:
            # A download through the tunnel while the picture is taken, so the speeds move.
            size, rate = 32 << 20, 4 << 20
            download = threading.Thread(target=self.w.probe, daemon=True,
                                        args=("get", self.w.http_url(f"/blob/{size}?rate={rate}"), "--timeout", 20))
            rx = {}

            def start_download():
                rx["start"] = self.tunnel_rx()
                download.start()

            def moving():
                # Two seconds' worth through the tunnel: the window's once-a-second rates have it.
                now = self.tunnel_rx()
                return (None not in (now, rx.get("start")) and now - rx["start"] >= 2 * rate
                        and self.shows_up())

            self.screenshot(a.screenshot, self.tunnel_up, CHECK_UP_WAIT, then=start_download, ready=moving)
            if not self.tunnel_up():
                log("check failed: the window came up, but no traffic went through a tunnel "
                    f"(its log: {self.w.log('tarvik')[-1500:]!r})")
                return 1
            log(f"check: the window connected by itself; the exit address is {self.w.server_addr}")
            if a.freeze:
                self.freeze_and_resume(a.screenshot)
            log(f"memory: tarvikd {rss_mib([self.tarvikd.pid]):.1f} MiB; the window "
                f"{rss_mib([self.window.pid]):.1f} MiB, with its web processes {rss_mib(tree(self.window.pid)):.1f} MiB")
            return 0
        print(f"""
  Tarvik VPN runs in a local world. In the window:
    1. Account page: press "Start free" (the fake service issues an anonymous account),
    2. Locations page: pick a location (latencies are measured inside the world),
    3. Home page: press the power button to connect. The visible address changes from
       {self.w.client_addr} (home) to {self.w.server_addr} (the server's namespace); press it
       again to disconnect and the home address comes back.
  Press Ctrl-C here (or close the window) to take everything down.
""", flush=True)
        if d.headless:
            self.screenshot(a.screenshot, lambda: False, 0)
            print("  No display: the window runs on Xvfb; the screenshot shows its first page.", flush=True)
        while self.window.poll() is None:
            time.sleep(0.5)
        log(f"the window closed (status {self.window.returncode})")
        return 0

    def freeze_and_resume(self, shot):
        """The server stopped (SIGSTOP) while connected, then resumed: a picture of each."""
        base = os.path.splitext(shot)[0]
        server = self.w.server_proc
        os.kill(server.pid, signal.SIGSTOP)
        log("server frozen")
        # The window notices a dead tunnel within ten seconds and starts repairing it.
        time.sleep(14)
        w, h = xshot.screenshot(self.desktop.env["DISPLAY"], base + "-frozen.png")
        log(f"screenshot of the frozen server ({w}x{h}) written to {base}-frozen.png")
        before = len(self.requests_from(self.w.server_addr))
        os.kill(server.pid, signal.SIGCONT)
        log("server resumed")
        back = wait_for(lambda: len(self.requests_from(self.w.server_addr)) > before and self.shows_up(), 90)
        w, h = xshot.screenshot(self.desktop.env["DISPLAY"], base + "-recovered.png")
        log(f"screenshot after the resume ({w}x{h}) written to {base}-recovered.png"
            f"{'' if back else ' (the window had not shown the tunnel up again)'}")

    # ---- take-down ----

    def stop(self):
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the clean-up short
        if self.window is not None and self.w:
            self.w.stop(self.window)
        if self.tarvikd is not None and self.tarvikd.poll() is None:
            self.tarvikd.send_signal(signal.SIGTERM)  # stops the tunnel, restores routes and DNS
            try:
                self.tarvikd.wait(10)
            except subprocess.TimeoutExpired:
                self.tarvikd.kill()
        self.desktop.stop()
        if self.w:
            self.w.close()
            self.w.remove_split_group(self.split_group)
        a = self.args
        # A helper killed outright leaves its record beside the socket; it is about this world only.
        for leftover in (a.socket, os.path.join(os.path.dirname(a.socket), "tarvikd.state")):
            if os.path.exists(leftover) and not answers(a.socket):
                os.unlink(leftover)
        if self.run_dir_made:
            try:
                os.rmdir(os.path.dirname(a.socket))
            except OSError:
                pass
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        log("everything is down")


def main():
    repo = os.path.dirname(os.path.dirname(HERE))
    ap = argparse.ArgumentParser(description="The whole product in a local world.")
    ap.add_argument("--endpoints", action="store_true", help="print the build settings and exit")
    ap.add_argument("--tarvikd")
    ap.add_argument("--tarvik")
    ap.add_argument("--peers", default=os.path.join(repo, ".cache", "bin"))
    ap.add_argument("--socket", default=SOCKET)
    ap.add_argument("--screenshot", default=os.path.join(repo, "build-demo", "demo-screenshot.png"))
    ap.add_argument("--check", action="store_true", help="unattended: screenshot, then exit")
    ap.add_argument("--freeze", action="store_true",
                    help="with --check: also freeze the server, then resume it, with a picture of each")
    ap.add_argument("--keep-logs", action="store_true", help="keep the world's log directory")
    a = ap.parse_args()
    if a.endpoints:
        e = fake_service.endpoints()
        print(f"-DTARVIK_API_BASE_URL={e['api']}\n-DTARVIK_SITE_BASE_URL={e['site']}\n-DTARVIK_IP_ECHO_URL={e['echo']}")
        return 0
    if not (a.tarvikd and a.tarvik):
        ap.error("--tarvikd and --tarvik are needed")
    if os.geteuid() != 0:
        sys.exit("demo: needs root (it builds network namespaces)")
    demo = Demo(a)
    try:
        demo.start()
        return demo.run()
    except KeyboardInterrupt:
        print()
        log("Ctrl-C: taking everything down")
        return 0
    except RuntimeError as e:
        log(f"error: {e}")
        return 1
    finally:
        demo.stop()


if __name__ == "__main__":
    sys.exit(main())
