"""Closing a window as a window manager does (WM_DELETE_WINDOW), and whether it shows, on the
X display of a program started under xvfb-run. Needs python3-xlib."""

import os
import sys

from Xlib import X, display, error, protocol

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "world"))
from procs import tree  # noqa: E402


def program_env(root_pid, program):
    """DISPLAY and XAUTHORITY of the process named program below root_pid, or None."""
    for pid in tree(root_pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            if os.path.basename(argv0) != os.path.basename(program):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
        except OSError:
            continue
        if b"DISPLAY" in env:
            return {k.decode(): env[k].decode() for k in (b"DISPLAY", b"XAUTHORITY") if k in env}
    return None


class Screen:
    def __init__(self, env):
        if "XAUTHORITY" in env:
            os.environ["XAUTHORITY"] = env["XAUTHORITY"]
        self.d = display.Display(env["DISPLAY"])
        self.main = None

    def close(self):
        try:
            self.d.close()
        except error.ConnectionClosedError:  # xvfb-run ends its server with the program
            pass

    def window(self, title):
        """The program's main window: the first top-level one with this title seen mapped (GTK
        keeps unmapped helper windows with the same title beside it)."""
        if self.main is not None:
            return self.main
        for w in self.d.screen().root.query_tree().children:
            try:
                if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
                    self.main = w
                    return w
            except Exception:  # a window that went away while we looked
                continue
        return None

    def viewable(self, title):
        w = self.window(title)
        return bool(w) and w.get_attributes().map_state == X.IsViewable

    def delete(self, title):
        w = self.window(title)
        if not w:
            raise AssertionError("no window titled " + title)
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        self.d.flush()
