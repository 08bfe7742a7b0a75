"""Processes as /proc shows them: who is whose child."""

import os

# A bound on any walk of the tree; a test machine never has this many below one process.
MAX_PROCESSES = 10000


def _stat_ppid(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])  # the name may hold ") "


def tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(_stat_ppid(entry), []).append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    out, todo = [], [pid]
    while todo and len(out) < MAX_PROCESSES:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def child_with(parent, arg):
    """The pid of parent's child whose command line holds arg (bytes), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = _stat_ppid(entry)
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == parent and arg in argv:
            return int(entry)
    return None
