#!/usr/bin/python3
"""Started from a terminal, the Linux program writes every log line to the terminal as well as
to its log file; when standard error is no terminal, the lines go to the file only, and the file
is the same either way. Without a display the window cannot be made, which the program logs
before it ends with exit status 1.

log_terminal_test.py <program>
"""
import os
import pty
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program = sys.argv[1]


def run(on_terminal):
    """(exit status, what reached standard error, the log file) of one start."""
    with tempfile.TemporaryDirectory() as temp:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["TMPDIR"] = temp
        if on_terminal:
            main, side = pty.openpty()
            proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=side)
            os.close(side)
            chunks = []
            while True:
                try:
                    chunk = os.read(main, 4096)
                except OSError:  # the terminal's last user has gone
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            os.close(main)
            err = b"".join(chunks).decode().replace("\r\n", "\n")
        else:
            proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            err = proc.communicate(timeout=60)[1].decode()
        code = proc.wait(timeout=60)
        return code, err, h.read_log(os.path.join(temp, "Velmorandix", "logs.txt"))


code, terminal, file_text = run(on_terminal=True)
assert code == 1, code
assert "starting the window system: " in file_text, file_text
assert terminal == file_text, "terminal:\n%s\nfile:\n%s" % (terminal, file_text)

code, err, quiet_file_text = run(on_terminal=False)
assert code == 1, code
assert err == "", "standard error is no terminal, yet got:\n" + err
assert h.log_messages(quiet_file_text) == h.log_messages(file_text), (quiet_file_text, file_text)
print("log on terminal ok")
