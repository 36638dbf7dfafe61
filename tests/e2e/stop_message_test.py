#!/usr/bin/python3
"""A failure that ends the program tells the player why before the exit: natively the log's line
in the program's window with an OK button, under Wine a message box with the line and the log's
path. Pressing OK ends the program with exit status 1. The failure is an update check that finds
no server.

stop_message_test.py <program> <manifest port> [wine]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]


def ocr(wid, path):
    """The window's text as tesseract reads it, blanks squeezed, from a screenshot scaled up."""
    h.screenshot(wid, path)
    subprocess.run(["convert", path, "-resize", "300%", path], check=True)
    out = subprocess.run(["tesseract", path, "-", "--psm", "6"], capture_output=True, text=True).stdout
    return " ".join(out.split())


def main():
    xvfb = h.own_display()
    work = tempfile.mkdtemp(prefix="zorv-stop-")
    temp = h.wine_temp_dir() if wine else work
    log_path = os.path.join(temp, "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    env = dict(os.environ) if wine else dict(os.environ, TMPDIR=work)
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Nothing answers on the manifest's port: the update check fails at once.
        line = h.wait_for(lambda: [m for m in h.log_messages(h.read_log(log_path)[before:]) if "127.0.0.1" in m],
                          120, "the failure's line")[0]
        # The message box under Wine; natively the program's window, renamed.
        wid = h.wait_window(h.STOP_TITLE, timeout=60)
        if wine:
            # The address, without what a font may render differently (quotes, colons).
            want = ["127.0.0.1", "Start it again later", "Velmorandix", "logs.txt"]
        else:
            h.wait_for(lambda: h.window_geometry(wid) == (600, 400), 60, "the window at 600 x 400")
            want = ["127.0.0.1"]
        text = h.wait_for(lambda: (lambda t: t if all(w in t for w in want) else None)(
            ocr(wid, os.path.join(work, "stop.png"))), 60, "the stop message's text")
        assert proc.poll() is None, "the program ended before the player saw why"
        if wine:
            subprocess.run(["xdotool", "key", "--window", str(wid), "Return"], check=True)
        else:
            x, y = h.wait_for(lambda: h.start_button(wid, work), 30, "the OK button")
            h.click(wid, x, y)
        code = proc.wait(timeout=60)
        assert code == 1, "exit status %d" % code
        messages = h.log_messages(h.read_log(log_path)[before:])
        assert messages.count(line) == 1, messages
    except BaseException:
        sys.stderr.write("screenshots kept in %s\nlog:\n%s\n" % (work, h.read_log(log_path)[before:][-3000:]))
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
        xvfb.close()
    shutil.rmtree(work, ignore_errors=True)
    print("stop message ok:", text)


main()
