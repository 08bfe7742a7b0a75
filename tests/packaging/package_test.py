#!/usr/bin/env python3
"""The Debian package, built with cpack from this build tree and read back with dpkg-deb
(never installed), and the AppImage's AppDir.

Environment: CPACK, BUILD_DIR, PACKAGING (packaging sources), TARVIK, TARVIKD (built binaries).
Skipped without dpkg-deb (in the test command, a failure).
"""
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

if not shutil.which("dpkg-deb"):
    needs.missing("package_test", "dpkg-deb")

CPACK = os.environ.get("CPACK", "cpack")
BUILD = os.environ["BUILD_DIR"]
PACKAGING = os.environ["PACKAGING"]
TARVIK = os.environ["TARVIK"]
TARVIKD = os.environ["TARVIKD"]

UNIT = "./lib/systemd/system/tarvikd.service"
BOOT_UNIT = "./lib/systemd/system/tarvikd-boot-block.service"
# The unit's limits, as docs/packaging.md explains them.
MEMORY_MAX = "1G"
TASKS_MAX = "192"
LIMIT_NOFILE = "32768"
POLICY = "./usr/share/polkit-1/actions/org.tarvik.vpn.policy"
# path: mode
EXPECTED = {
    "./usr/bin/tarvik": "-rwxr-xr-x",
    "./usr/libexec/tarvik/tarvikd": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    BOOT_UNIT: "-rw-r--r--",
    POLICY: "-rw-r--r--",
    "./usr/share/applications/tarvik.desktop": "-rw-r--r--",
    "./usr/share/icons/hicolor/scalable/apps/tarvik.svg": "-rw-r--r--",
    "./usr/lib/sysusers.d/tarvik.conf": "-rw-r--r--",
}
# Names that must be in Depends: libraries found by dpkg-shlibdeps and the ones no ELF shows.
DEPENDS = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libcurl4", "libssl3", "libsystemd0",
           "libc6", "libegl-mesa0", "libgl1-mesa-dri", "polkitd", "pkexec", "iproute2"]


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarvik-deb-")
        try:
            run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                 "-B", cls.dir], timeout=540)
        except subprocess.CalledProcessError as e:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + e.stdout + e.stderr)
        debs = [f for f in os.listdir(cls.dir) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.dir, debs[0])
        cls.root = os.path.join(cls.dir, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.control = os.path.join(cls.dir, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_files_modes_and_owner(self):
        entries = {}
        for line in run(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0]] = (mode, owner)
        for path, mode in EXPECTED.items():
            with self.subTest(path):
                self.assertIn(path, entries)
                self.assertEqual(entries[path], (mode, "root/root"))
        # Nothing else but the directories leading to them: no test programs, no headers.
        files = {p for p, (m, _) in entries.items() if not m.startswith("d")}
        self.assertEqual(files, set(EXPECTED))
        dirs = {p.rstrip("/") for p, (m, _) in entries.items() if m.startswith("d")}
        needed = {os.path.dirname(p) for p in EXPECTED}
        for d in dirs:
            self.assertTrue(any(n == d or n.startswith(d + "/") for n in needed), d)

    def test_control_fields(self):
        fields = {k: run(["dpkg-deb", "-f", self.deb, k]).strip()
                  for k in ("Package", "Version", "Architecture", "Depends", "Section")}
        self.assertEqual(fields["Package"], "tarvik")
        self.assertRegex(fields["Version"], r"^\d+\.\d+\.\d+")
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).strip())
        self.assertEqual(fields["Section"], "net")
        names = {re.split(r"[\s(]", alt.strip())[0]
                 for dep in fields["Depends"].split(",") for alt in dep.split("|")}
        for name in DEPENDS:
            self.assertIn(name, names, fields["Depends"])
        # dpkg-shlibdeps gave versions, not bare names.
        self.assertRegex(fields["Depends"], r"libc6 \(>= [\d.~-]+\)")

    def test_maintainer_scripts(self):
        for name in ("postinst", "prerm", "postrm"):
            with self.subTest(name):
                path = os.path.join(self.control, name)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                run(["sh", "-n", path])
                with open(path) as f:
                    self.assertIn("tarvikd.service", f.read())

    def test_unit(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(self.root, UNIT))
        svc = unit["Service"]
        # The desktop program relies on a helper without --once on this socket.
        self.assertEqual(svc["ExecStart"],
                         "/usr/libexec/tarvik/tarvikd --socket /run/tarvik/tarvikd.sock --state /var/lib/tarvik")
        self.assertEqual((svc["StateDirectory"], svc["StateDirectoryMode"]), ("tarvik", "0700"))
        self.assertEqual(svc["RuntimeDirectory"], "tarvik")
        self.assertEqual(svc["RuntimeDirectoryPreserve"], "yes")
        # Networking, and the uid of the data path, which drops all three.
        self.assertEqual(svc["CapabilityBoundingSet"], "CAP_NET_ADMIN CAP_SETUID CAP_SETGID")
        self.assertNotIn("ProtectProc", svc)  # the polkit subject reads other users' /proc/PID
        # Writable: the runtime directory, the resolver file's directory (the system replaces the
        # file by renames), and of /proc/sys only the setting that lets marked replies pass strict
        # reverse-path filtering; the rest of the kernel's tunables stay read-only.
        self.assertEqual(svc["ProtectSystem"], "strict")
        self.assertEqual(svc["ProtectKernelTunables"], "yes")
        self.assertEqual(sorted(svc["ReadWritePaths"].split()),
                         ["/etc", "/proc/sys/net/ipv4/conf/all/src_valid_mark", "/run/tarvik"])
        # Bounds from the measured peaks of the helper and its data path, with headroom.
        self.assertEqual(svc["MemoryMax"], MEMORY_MAX)
        self.assertEqual(svc["TasksMax"], TASKS_MAX)
        self.assertEqual(svc["LimitNOFILE"], LIMIT_NOFILE)
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")

    def test_boot_block_unit(self):
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read(os.path.join(self.root, BOOT_UNIT))
        # Before any network, reading the service's own setting.
        self.assertEqual(unit["Unit"]["DefaultDependencies"], "no")
        self.assertIn("network-pre.target", unit["Unit"]["Before"].split())
        self.assertEqual(unit["Unit"]["Wants"], "network-pre.target")
        svc = unit["Service"]
        self.assertEqual(svc["Type"], "oneshot")
        self.assertEqual(svc["ExecStart"], "/usr/libexec/tarvik/tarvikd --boot-block --state /var/lib/tarvik")
        self.assertEqual(svc["CapabilityBoundingSet"], "CAP_NET_ADMIN")
        with open(os.path.join(self.control, "postinst")) as f:
            self.assertIn("tarvikd-boot-block.service", f.read())

    def test_data_path_user(self):
        with open(os.path.join(self.root, "usr/lib/sysusers.d/tarvik.conf")) as f:
            users = [l.split() for l in f if l.strip() and not l.startswith("#")]
        self.assertEqual([u[:2] for u in users], [["u", "_tarvik"]])
        with open(os.path.join(self.control, "postinst")) as f:
            self.assertIn("_tarvik", f.read())

    def test_unit_verifies(self):
        if not shutil.which("systemd-analyze") or not os.path.isdir("/lib/systemd/system"):
            needs.skip_case(self, "systemd-analyze and /lib/systemd/system")
        # A root of its own: the package's files plus the system's targets it refers to.
        root = os.path.join(self.dir, "verify")
        shutil.copytree(self.root, root, symlinks=True)
        units = os.path.join(root, "lib/systemd/system")
        for f in os.listdir("/lib/systemd/system"):
            src = os.path.join("/lib/systemd/system", f)
            if f.endswith(".target") and not os.path.exists(os.path.join(units, f)):
                shutil.copy(src, units, follow_symlinks=False)
        for name in ("tarvikd.service", "tarvikd-boot-block.service"):
            r = subprocess.run(["systemd-analyze", "verify", "--root=" + root, os.path.join(units, name)],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, name + ": " + r.stdout + r.stderr)
            self.assertNotIn(name, r.stderr)

    def test_polkit_actions(self):
        tree = ET.parse(os.path.join(self.root, POLICY))
        actions = {a.get("id"): a for a in tree.getroot().iter("action")}
        self.assertEqual(set(actions), {"org.tarvik.vpn.control", "org.tarvik.vpn.start-helper"})

        def defaults(action):
            return {d.tag: d.text for d in action.find("defaults")}
        self.assertEqual(defaults(actions["org.tarvik.vpn.control"]),
                         {"allow_any": "auth_admin", "allow_inactive": "auth_admin",
                          "allow_active": "yes"})
        start = actions["org.tarvik.vpn.start-helper"]
        self.assertEqual(defaults(start)["allow_active"], "auth_admin_keep")
        annotations = {a.get("key"): a.text for a in start.iter("annotate")}
        self.assertEqual(annotations["org.freedesktop.policykit.exec.path"],
                         "/usr/libexec/tarvik/tarvikd")

    def test_desktop_entry_and_icon(self):
        entry = os.path.join(self.root, "usr/share/applications/tarvik.desktop")
        if not shutil.which("desktop-file-validate"):
            needs.skip_case(self, "desktop-file-validate (desktop-file-utils)")
        run(["desktop-file-validate", entry])
        d = configparser.ConfigParser(interpolation=None)
        d.optionxform = str
        d.read(entry)
        e = d["Desktop Entry"]
        self.assertEqual((e["Type"], e["Exec"], e["Icon"]), ("Application", "tarvik", "tarvik"))
        svg = ET.parse(os.path.join(self.root, "usr/share/icons/hicolor/scalable/apps/tarvik.svg"))
        self.assertEqual(svg.getroot().tag, "{http://www.w3.org/2000/svg}svg")


class AppDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarvik-appdir-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.appdir = os.path.join(self.dir, "AppDir")
        run([os.path.join(PACKAGING, "make-appdir"), self.appdir, TARVIK, TARVIKD, PACKAGING])

    def test_layout(self):
        for path, mode in [("AppRun", 0o755), ("usr/bin/tarvik", 0o755),
                           ("usr/libexec/tarvik/tarvikd", 0o755), ("tarvik.desktop", 0o644),
                           ("tarvik.svg", 0o644),
                           ("usr/share/applications/tarvik.desktop", 0o644),
                           ("usr/share/icons/hicolor/scalable/apps/tarvik.svg", 0o644)]:
            with self.subTest(path):
                self.assertEqual(os.stat(os.path.join(self.appdir, path)).st_mode & 0o777, mode)
        self.assertEqual(os.readlink(os.path.join(self.appdir, ".DirIcon")), "tarvik.svg")
        with open(TARVIKD, "rb") as a, open(os.path.join(self.appdir, "usr/libexec/tarvik/tarvikd"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_apprun_passes_appdir(self):
        # A stand-in program shows what AppRun hands to the real one.
        stub = os.path.join(self.appdir, "usr/bin/tarvik")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\necho "$APPDIR|$*"\n')
        link = os.path.join(self.dir, "via-link")
        os.symlink(os.path.join(self.appdir, "AppRun"), link)
        env = {k: v for k, v in os.environ.items() if k not in ("APPDIR", "APPIMAGE")}
        mounted = os.path.join(self.dir, "mounted")
        shutil.copytree(self.appdir, mounted, symlinks=True)
        cases = [
            ("run directly", [os.path.join(self.appdir, "AppRun"), "a b"], env, self.appdir),
            ("through a link", [link, "a b"], env, self.appdir),
            # The AppImage runtime mounts the image elsewhere and says where.
            ("runtime's APPDIR", [link, "a b"], dict(env, APPDIR=mounted), mounted),
        ]
        for name, argv, e, appdir in cases:
            with self.subTest(name):
                self.assertEqual(run(argv, env=e).strip(), appdir + "|a b")


if __name__ == "__main__":
    unittest.main(verbosity=2)
