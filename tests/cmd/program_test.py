#!/usr/bin/python3
"""The program starts under X, opens its titled window, logs to <temp>/Velmorandix/logs.txt,
and a normal close ends it with exit status 0. Without a usable log folder the lines go to
standard error and the window opens all the same.

program_test.py <program> <manifest port> [wine]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]


def run_once(env, temp_dir, expect_file_log):
    log_path = os.path.join(temp_dir, "Velmorandix", "logs.txt")
    before = h.read_log(log_path) if expect_file_log else ""
    cmd = (["wine"] if wine else []) + [program]
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_window("ZORV Desktop", timeout=90)
        if expect_file_log:
            h.wait_for(lambda: "No updates available" in h.read_log(log_path)[len(before):], 60, "the update check in the log file")
        # Give the update phase time to finish, so the close also covers the main screen.
        h.wait_for(lambda: h.window_geometry(wid)[0] >= 590, 60, "the main screen")
        code = h.close_and_wait(proc, wid)
    finally:
        if proc.poll() is None:
            proc.kill()
    stderr = proc.stderr.read().decode(errors="replace")
    assert code == 0, "exit status %d; stderr:\n%s" % (code, stderr)
    return h.read_log(log_path)[len(before):], stderr


display = h.own_display()
server = h.ManifestServer(port, {"version": 16})
try:
    if wine:
        temp = h.wine_temp_dir()
        text, _ = run_once(dict(os.environ), temp, True)
    else:
        with tempfile.TemporaryDirectory() as temp:
            env = dict(os.environ, TMPDIR=temp + "/")  # a trailing separator is dropped
            text, stderr = run_once(env, temp, True)
            assert "Checking for updates" not in stderr, "lines go to the file, not standard error"
            # A file named Velmorandix in the way: no log file, the lines reach standard error.
            with tempfile.TemporaryDirectory() as blocked:
                open(os.path.join(blocked, "Velmorandix"), "w").close()
                _, stderr2 = run_once(dict(os.environ, TMPDIR=blocked), blocked, False)
                assert "Checking for updates" in stderr2, stderr2
    messages = h.log_messages(text)
    assert "Checking for updates" in messages and "No updates available" in messages, messages
    assert all(line[:4].isdigit() and line[4] == "/" for line in text.splitlines()), text
finally:
    server.close()
    display.close()
print("program ok")
