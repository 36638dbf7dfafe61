#!/usr/bin/python3
"""Signed manifests for the signature tests, made with Debian's minisign and fresh keys.

  sign_fixtures.py <dir>

writes into <dir>/files (served by serve.py under /file/) one manifest per case, each named
signed-<case>.json with its signature file beside it, and the trusted key's base64 line as
<dir>/files/signed-trusted-key.txt.
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

files = os.path.join(sys.argv[1], "files")
os.makedirs(files, exist_ok=True)
keys = tempfile.mkdtemp()


def make_key(name):
    pub, sec = os.path.join(keys, name + ".pub"), os.path.join(keys, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True, capture_output=True)
    return sec, open(pub).read().splitlines()[1]


def manifest(case):
    # An update to 17 whose entry names the case, so a test sees which body was decoded.
    entry = '{"url": "http://127.0.0.1:9/%s", "checksum": "aa"}' % case
    return ('{"version": 17, "download": {"windows": %s, "linux": %s}}\n' % (entry, entry)).encode()


def sign(case, key, *flags, body=None, comment=None):
    path = os.path.join(files, "signed-%s.json" % case)
    with open(path, "wb") as f:
        f.write(body or manifest(case))
    # As the release command writes it, with an extra field that readers skip.
    comment = comment or "version:17 time:%d case:%s" % (time.time(), case)
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", comment] + list(flags),
                   check=True, capture_output=True)
    return path, path + ".minisig"


def rewrite(sig, change):
    with open(sig, "rb") as f:
        text = f.read()
    with open(sig, "wb") as f:
        f.write(change(text))


def on_line(number, change):
    def apply(text):
        lines = text.split(b"\n")
        lines[number] = change(lines[number])
        return b"\n".join(lines)
    return apply


def flip_last_byte(b64):
    raw = bytearray(base64.b64decode(b64))
    raw[-1] ^= 1
    return base64.b64encode(bytes(raw))


trusted, trusted_line = make_key("trusted")
other, _ = make_key("other")

sign("legacy", trusted, "-l")
sign("prehashed", trusted)
rewrite(sign("crlf", trusted)[1], lambda text: text.replace(b"\n", b"\r\n"))
sign("other-key", other)
rewrite(sign("bad-signature", trusted)[1], on_line(1, flip_last_byte))
rewrite(sign("bad-legacy-signature", trusted, "-l")[1], on_line(1, flip_last_byte))
rewrite(sign("truncated", trusted)[1], lambda text: b"\n".join(text.split(b"\n")[:2]) + b"\n")
rewrite(sign("garbled", trusted)[1], on_line(1, lambda line: line[:20] + b"!!" + line[22:]))
rewrite(sign("empty", trusted)[1], lambda text: b"")
rewrite(sign("comment-changed", trusted)[1], on_line(2, lambda line: line + b" (edited)"))
body, _ = sign("body-changed", trusted)
with open(body, "wb") as f:
    f.write(manifest("body-changed").replace(b"17", b"18", 1))
os.remove(sign("unsigned", trusted)[1])
# Signed by the right key, but not for this body or not now: the replays that the comment stops.
sign("old-comment", trusted, comment="ZORV Desktop version 17")
sign("other-version", trusted, comment="version:16 time:%d" % time.time())
sign("stale", trusted, comment="time:1600000000 version:17")

with open(os.path.join(files, "signed-trusted-key.txt"), "w") as f:
    f.write(trusted_line + "\n")
shutil.rmtree(keys)
