#!/usr/bin/python3
"""A close never waits on the network: build 16, copied into a scratch folder, is closed while
its update phase hangs on the server (a manifest that is never answered, a download that is
never answered, a download at 2 bytes/s). It ends promptly with status 0, its file as it was
and nothing beside it, and logs the abandoned request.

close_update.py <build 16> <manifest port> [wine]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

build16, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
name = "zorv-desktop.exe" if wine else "zorv-desktop"
# The close itself takes 0.1 s natively and 2 s under Wine; the requests held it 48 s and more.
BOUND = 15


def close_while_held(scratch, hold):
    target = os.path.join(scratch, name)
    shutil.copy(build16, target)
    log_dir = h.wine_temp_dir() if wine else scratch
    log_path = os.path.join(log_dir, "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    env = dict(os.environ)
    if not wine:
        env["TMPDIR"] = scratch
    server = h.HeldUpdateServer(port, hold)
    proc = subprocess.Popen((["wine"] if wine else []) + [target], env=env, cwd=scratch, stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_for(lambda: h.windows_of([proc.pid]), 120, "build 16's window")[0]
        assert server.held.wait(120), "the request never came"
        began = time.monotonic()
        h.close_window(wid)
        code = proc.wait(timeout=60)
        took = time.monotonic() - began
    finally:
        h.kill_processes_from(proc, scratch, name)
        server.close()
    assert code == 0, "exit status %d" % code
    assert took < BOUND, "the close took %.1f s" % took
    assert open(target, "rb").read() == open(build16, "rb").read(), "the executable is as it was"
    left = sorted(n for n in os.listdir(scratch) if n.startswith("." + name + "."))
    assert left in ([], ["." + name + ".lock"]), left
    messages = h.log_messages(h.read_log(log_path)[before:])
    assert any(m.endswith(": abandoned: the program is closing") for m in messages), messages
    return took


base = os.path.join(os.path.dirname(os.path.abspath(build16)), "update-close")
os.makedirs(base, exist_ok=True)
display = h.own_display()
try:
    for hold, what in (("manifest", "a manifest never answered"), ("download", "a download never answered"),
                       ("trickle", "a download at 2 bytes/s")):
        with tempfile.TemporaryDirectory(dir=base) as scratch:
            took = close_while_held(scratch, hold)
            print("closed during %s: ended after %.0f ms" % (what, took * 1000))
finally:
    display.close()
