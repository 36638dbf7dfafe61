#!/usr/bin/python3
"""The program with a manifest URL and two mirrors, each on a loopback port of its own.

When all three fail (nothing listens, a 404 page, a body that is no JSON), each failure but the
last is logged with the next host, the last one is the fatal line, and the exit status is 1.
A staged rollout: the machine's bucket is worked out here from its identity (on Linux the
machine-id file, under Wine the MachineGuid registry value); a manifest that offers the version
to exactly that many per cent leaves this machine waiting on its main screen, with the one line,
and one per cent more makes it download.

mirrors_e2e.py <program> <first port> [wine]   (the mirrors listen on the next two ports)
"""
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
ports = [port, port + 1, port + 2]
hosts = ["127.0.0.1:%d" % p for p in ports]
platform = "windows" if wine else "linux"
download_path = "/files/zorv-desktop"


def identity():
    """What the program reads as this machine's identity, read here another way."""
    if wine:
        out = subprocess.run(["wine", "reg", "query", r"HKLM\SOFTWARE\Microsoft\Cryptography", "/v", "MachineGuid",
                              "/reg:64"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            words = line.split()
            if words[:2] == ["MachineGuid", "REG_SZ"] and len(words) == 3:
                return words[2]
        return None
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path, "rb") as f:
                line = f.read().split(b"\n")[0]
        except OSError:
            continue
        if line:
            return line.decode()
    return None


def bucket(ident, version):
    if ident is None:
        return 99
    digest = hashlib.sha256((ident + str(version)).encode()).digest()
    return int.from_bytes(digest[:8], "big") % 100


def run(work, servers):
    """Starts the program and returns it with a function that gives its log's new messages."""
    log_path = os.path.join(h.wine_temp_dir() if wine else work, "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    env = dict(os.environ) if wine else dict(os.environ, TMPDIR=work)
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, lambda: h.log_messages(h.read_log(log_path)[before:])


def every_url_fails(work):
    servers = [h.ManifestServer(ports[1], b"<html><body>Not Found</body></html>", status=404),
               h.ManifestServer(ports[2], b"Service Unavailable")]
    proc, messages = run(work, servers)
    try:
        code = h.wait_exit(proc, 180)
    finally:
        if proc.poll() is None:
            proc.kill()
        for server in servers:
            server.close()
    assert code == 1, "exit status %d" % code
    log = messages()
    failed = [m for m in log if m.startswith("Update check at ")]
    assert len(failed) == 2, log
    assert failed[0].startswith('Update check at %s failed: Get "http://%s/' % (hosts[0], hosts[0])), failed[0]
    assert failed[0].endswith("; trying " + hosts[1]), failed[0]
    assert failed[1].startswith("Update check at %s failed: manifest: " % hosts[1]), failed[1]
    assert failed[1].endswith("; trying " + hosts[2]), failed[1]
    # The fatal line names the last failure: the third host's body.
    fatal = log[log.index(failed[1]) + 1:]
    assert fatal and fatal[0].startswith("manifest: "), log
    for server, asked in zip(servers, (1, 1)):
        assert server.checks() == asked, server.requests


def rollout(work, version, percent):
    """Serves a manifest that offers `version` to `percent` % on the first URL; returns the
    server's requests, the log, and whether the program reached its main screen."""
    manifest = {"version": version, "rollout": percent,
                "download": {platform: {"url": "http://%s%s" % (hosts[0], download_path), "checksum": "00" * 32}}}
    server = h.ManifestServer(ports[0], manifest)
    proc, messages = run(work, [server])
    try:
        if percent == expected_bucket:
            wid = h.wait_for(h.main_window, 180, "the main screen")
            code = h.close_and_wait(proc, wid)
            assert code == 0, "exit status %d" % code
        else:
            code = h.wait_exit(proc, 180)
            assert code == 1, "exit status %d" % code
    finally:
        if proc.poll() is None:
            proc.kill()
        server.close()
    return server.requests, messages()


ident = identity()
# A version for which this machine is not in the first bucket, so that it can be left out.
version = next(v for v in range(17, 200) if bucket(ident, v) >= 1)
expected_bucket = bucket(ident, version)
print("identity %s, bucket %d for version %d" % (ident, expected_bucket, version))

display = h.own_display()
try:
    with tempfile.TemporaryDirectory(prefix="zorv-mirrors-") as work:
        every_url_fails(work)
        print("every URL fails ok")

        requests, log = rollout(work, version, expected_bucket)
        waits = "Version %d is offered to %d %% of machines; this one waits" % (version, expected_bucket)
        assert waits in log and "No updates available" not in log, log
        assert download_path not in requests, requests

        requests, log = rollout(work, version, expected_bucket + 1)
        assert "Update available. Downloading from http://%s%s" % (hosts[0], download_path) in log, log
        assert download_path in requests, requests
        print("rollout ok")
finally:
    display.close()
