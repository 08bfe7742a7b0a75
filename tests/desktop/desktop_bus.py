"""A private session bus for the desktop program's tests, the program under Xvfb on it, and
condition waits."""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

WAIT = 30.0
# The program looks up the service's built-in addresses (a name under .example, which resolves
# nowhere): it runs in a network namespace of its own with nothing in it, so that not even that
# lookup leaves this machine. The bus and the X server are reached by socket path.
ISOLATE = ["unshare", "--net", "--"]
# Debian's own interpreter: python3-dbus and python3-gi are installed for it.
SYSTEM_PYTHON = "/usr/bin/python3"


def wait_for(pred, what, timeout=WAIT, step=0.1):
    """Polls pred until it gives something true; fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


class PrivateBus:
    """dbus-daemon with a session configuration on a socket in a directory of our own."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tarvik-bus-")
        self.address = "unix:path=" + os.path.join(self.dir.name, "bus")
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address,
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()  # printed once it listens
        if not line.startswith("unix:"):
            raise AssertionError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        self.dir.cleanup()


class VirtualScreen:
    """An Xvfb of our own on a free display number; display is ":N"."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()  # written once it accepts clients
        if not number.isdigit():
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)


class StandIn:
    """One of the stand-in bus services of this folder, recording to a JSON-lines file."""

    def __init__(self, script, bus, workdir):
        self.path = os.path.join(workdir, script + ".jsonl")
        open(self.path, "w").close()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), script + ".py"), self.path],
            env=env, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError(script + " did not start")

    def records(self):
        import json
        with open(self.path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()


class FakeNotifications(StandIn):
    """The notification service: notes() is every Notify it received."""

    def __init__(self, bus, workdir):
        super().__init__("fake_notifications", bus, workdir)

    def notes(self):
        return self.records()


class FakeWatcher(StandIn):
    """The tray host's watcher: items() is every registration it received."""

    def __init__(self, bus, workdir):
        super().__init__("fake_watcher", bus, workdir)

    def items(self):
        return self.records()


class Desktop:
    """One home directory and the environment tarvik runs in on a private bus."""

    def __init__(self, program, bus):
        self.program = program
        self.bus = bus
        self.home = tempfile.TemporaryDirectory(prefix="tarvik-home-")
        h = self.home.name
        self.env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(k, None)
        self.env.update({
            "HOME": h, "XDG_CONFIG_HOME": h + "/config", "XDG_DATA_HOME": h + "/data",
            "XDG_CACHE_HOME": h + "/cache", "XDG_STATE_HOME": h + "/state",
            "DBUS_SESSION_BUS_ADDRESS": bus.address, "NO_AT_BRIDGE": "1",
        })
        self.windows = []

    def run(self, *args, env=None):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.run([self.program, *args], env=e, capture_output=True, text=True,
                              timeout=120)

    def open_window(self, log_name="window.log"):
        """The program under xvfb-run, in a process group and a network namespace of its own."""
        log = open(os.path.join(self.home.name, log_name), "w")
        proc = subprocess.Popen(
            [*ISOLATE, "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", self.program], env=self.env,
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.windows.append((proc, log))
        return proc, log.name

    def close(self):
        for proc, log in self.windows:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=WAIT)
            # The program's own children (the web processes, Xvfb) may outlive it by a moment,
            # still writing into the home (Mesa's shader cache): none may be left before it goes.
            _end_group(proc.pid)
            log.close()
        self.windows = []
        self.home.cleanup()


def _end_group(pgid):
    """Kills what is left of the process group and waits (bounded) until none of it remains."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            return
        except PermissionError:
            return
        time.sleep(0.05)
    raise AssertionError(f"process group {pgid} still there after {WAIT} s")


def require_root():
    """The isolation above needs root; without it the test is skipped, never run in the open."""
    if os.geteuid() != 0:
        needs.missing("desktop test", "root, for a network namespace of the program's own")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()
