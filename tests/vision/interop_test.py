"""Vision against the reference server on loopback: our TLS 1.3 client runs inside the tunnel
to a TLS destination, so both directions switch to raw TCP, and the destination's answer must
arrive intact (no trailing outer close_notify reaching it). Needs scripts/fetch-peers and node;
exits 77 when they are missing."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reality"))
import peers  # noqa: E402

PROBE = os.environ.get("TARVIK_VISION_PROBE", "")


def vision_server(p, target_port, name):
    port = peers.free_port()
    config = {
        "log": {"loglevel": "debug"},
        "inbounds": [{
            "listen": "127.0.0.1", "port": port, "protocol": "vless",
            "settings": {"clients": [{"id": peers.USER_ID, "flow": "xtls-rprx-vision"}], "decryption": "none"},
            "streamSettings": {
                "network": "raw", "security": "reality",
                "realitySettings": {
                    "show": True, "target": f"127.0.0.1:{target_port}", "xver": 0,
                    "serverNames": [peers.SERVER_NAME], "privateKey": p.private_key,
                    "shortIds": ["", peers.SHORT_ID],
                },
            },
        }],
        "outbounds": [{"protocol": "freedom", "settings": {"finalRules": [{"action": "allow"}]}}],
    }
    path = os.path.join(p.workdir, name + ".json")
    with open(path, "w") as f:
        json.dump(config, f)
    p._spawn([peers.XRAY, "run", "-c", path], name)
    return port


def ed25519_target(p, suite, name):
    """node's TLS server with an Ed25519 certificate, which our client can verify."""
    key = os.path.join(p.workdir, "inner.key")
    cert = os.path.join(p.workdir, "inner.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=www.example.com"], check=True, capture_output=True)
    port = peers.free_port()
    p._spawn(["node", peers.NODE_TARGET, key, cert, suite, str(port)], name)
    peers.wait_listening(port)
    return port


class VisionInterop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vision-interop-")
        cls.p = peers.Peers(cls.workdir)
        try:
            reality_target, _ = cls.p.go_target("x25519", "reality-target")
            cls.server = vision_server(cls.p, reality_target, "xray-vision")
            cls.inner = {s: ed25519_target(cls.p, s, "inner-" + s)
                         for s in ("TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256")}
            peers.wait_listening(cls.server)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        if os.environ.get("KEEP_LOGS"):
            print("logs in", cls.workdir, file=sys.stderr)
        else:
            shutil.rmtree(cls.workdir, ignore_errors=True)

    def test_inner_tls13_goes_raw_both_ways(self):
        for suite, port in self.inner.items():
            with self.subTest(suite=suite):
                args = [PROBE, "--server", f"127.0.0.1:{self.server}", "--sni", peers.SERVER_NAME,
                        "--pbk", self.p.public_key, "--sid", peers.SHORT_ID, "--uuid", peers.USER_ID,
                        "--dest", f"127.0.0.1:{port}", "--request", "GET / HTTP/1.0\r\n\r\n"]
                r = subprocess.run(args, capture_output=True, timeout=60)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 0, err)
                self.assertEqual(r.stdout, b"target says hello\n", err)
                self.assertIn("vision: up=raw down=raw", err)
                print(err.strip().splitlines()[-1], file=sys.stderr)


if __name__ == "__main__":
    if not (PROBE and os.path.exists(peers.XRAY) and os.path.exists(peers.GO_TARGET) and shutil.which("node")):
        needs.missing("vision_interop", "the peers of scripts/fetch-peers, node and the probe")
    unittest.main()
