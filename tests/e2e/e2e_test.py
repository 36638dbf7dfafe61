#!/usr/bin/python3
"""The whole tool on loopback, as a player sees it: the Updater label, the switch to the
600 x 400 main screen, Start (the "steam" handler gets the connect URI), traffic (green status),
silence (red status, then after the countdown the handler called again and the reconnect line
in the log), Stop ("Not started" in black) and a normal close (exit status 0). It runs on an
X display of its own, so no other test's window can be mistaken for this one or cover it.

With --no-handler (native only): Start where no URI handler can be started ends the program
with the launcher's error as the log's last line, shown in the window until OK is pressed, and
exit status 1; no monitoring begins.

e2e_test.py <program> <manifest port> [wine | --no-handler]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
no_handler = sys.argv[3:] == ["--no-handler"]
CONNECT_URI = "steam://connect/127.0.0.1:27015"
RECONNECT_LINE = "No connection for 30 seconds. Trying to connect to server"


def classify(pixel):
    r, g, b = pixel[:3]
    if g > r + 100 and g > b + 100:
        return "green"
    if r > g + 100 and r > b + 100:
        return "red"
    if b > r + 80 and b > g + 60:
        return "blue"
    if r < 90 and g < 90 and b < 90:
        return "dark"
    return None


def shoot(wid, work, name):
    """The window's pixels grouped by colour class: {class: [(x, y), ...]}."""
    path = h.screenshot(wid, os.path.join(work, name + ".png"))
    img = Image.open(path).convert("RGB")
    groups = {}
    px = img.load()
    for y in range(img.height):
        for x in range(img.width):
            c = classify(px[x, y])
            if c:
                groups.setdefault(c, []).append((x, y))
    return groups


def wait_shot(wid, work, name, accept, timeout, what):
    """Screenshots until accept(groups) holds: right after the window maps, or after a resize,
    the window may still show no frame or the frame from before."""
    last = {}

    def attempt():
        last["groups"] = shoot(wid, work, name)
        return last["groups"] if accept(last["groups"]) else None
    try:
        return h.wait_for(attempt, timeout, what)
    except AssertionError:
        seen = {c: (len(p), box(p)) for c, p in last.get("groups", {}).items()}
        raise AssertionError("timed out waiting for %s; last screenshot (pixels, box): %s" % (what, seen))


def updater_label(g):
    """The dark 24 sp 'Checking for updates...' in the middle of the 300 x 100 window."""
    if set(g) != {"dark"}:
        return False
    x0, y0, x1, y1 = box(g["dark"])
    return abs((x0 + x1) / 2 - 150) <= 6 and abs((y0 + y1) / 2 - 50) <= 6 and 150 <= x1 - x0 <= 290


def start_button(g):
    """The blue button across the 600 px window, and neither the red nor the green status."""
    if "blue" not in g or "red" in g or "green" in g:
        return False
    x0, _, x1, _ = box(g["blue"])
    return abs((x0 + x1) / 2 - 300) <= 3 and x1 - x0 >= 500


def box(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def inside(points, b, margin=2):
    return [p for p in points if b[0] - margin <= p[0] <= b[2] + margin and b[1] - margin <= p[1] <= b[3] + margin]


def click_button(wid, groups):
    x0, y0, x1, y1 = box(groups["blue"])
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str((x0 + x1) // 2), str((y0 + y1) // 2),
                    "click", "1"], check=True)


def report_failure(out, work, log_text):
    out.flush()
    with open(os.path.join(work, "program.out"), errors="replace") as f:
        sys.stderr.write("program output:\n" + f.read()[-4000:] + "\nlog:\n" + log_text[-4000:] + "\n")
    sys.stderr.write("screenshots kept in %s\n" % work)


def main():
    xvfb = h.own_display()
    work = tempfile.mkdtemp(prefix="zorv-e2e-")
    record = os.path.join(work, "handler.txt")
    env = h.recording_handler(work, record, wine)
    log_path = os.path.join(h.wine_temp_dir() if wine else work, "Velmorandix", "logs.txt")
    log_start = len(h.read_log(log_path))
    new_log = lambda: h.read_log(log_path)[log_start:]  # noqa: E731

    # Answered once the test has seen the Updater screen, however long the window takes.
    updater_seen = threading.Event()
    manifest = h.ManifestServer(port, {"version": 16}, gate=updater_seen)
    game = h.GameTraffic()
    out = open(os.path.join(work, "program.out"), "w")
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdout=out, stderr=out,
                            stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_window("ZORV Desktop", timeout=120)

        # Updater: a 300 x 100 window with the dark label in its middle.
        wait_shot(wid, work, "updater", updater_label, 60, "the Updater label centred")
        w, hgt = h.window_geometry(wid)
        assert (w, hgt) == (300, 100), (w, hgt)
        updater_seen.set()

        # The main screen: 600 x 400, a black status and the blue Start button.
        h.wait_for(lambda: h.window_geometry(wid) == (600, 400), 60, "the 600 x 400 main screen")
        stopped = wait_shot(wid, work, "stopped", start_button, 30, "the Start button on the main screen")

        click_button(wid, stopped)
        h.wait_for(lambda: h.handler_calls(record), 30, "the connect URI at Start")
        assert h.handler_calls(record) == [CONNECT_URI], h.handler_calls(record)

        game.on.set()
        connected = h.wait_for(lambda: (lambda g: g if "green" in g else None)(shoot(wid, work, "connected")), 60,
                               "the green status while traffic flows")
        assert "red" not in connected

        game.on.clear()
        silent = h.wait_for(lambda: (lambda g: g if "red" in g else None)(shoot(wid, work, "countdown")), 30,
                            "the red status after silence")
        status_box = box(silent["red"])
        h.wait_for(lambda: len(h.handler_calls(record)) >= 2, 60, "the reconnect attempt after the countdown")
        assert h.handler_calls(record) == [CONNECT_URI, CONNECT_URI], h.handler_calls(record)
        h.wait_for(lambda: RECONNECT_LINE in h.log_messages(new_log()), 30, "the reconnect line in the log")

        click_button(wid, silent)
        h.wait_for(lambda: (lambda g: "red" not in g and "green" not in g and inside(g.get("dark", []), status_box))(
            shoot(wid, work, "stopped-again")), 30, "'Not started' where the status was")

        code = h.close_and_wait(proc, wid)
        assert code == 0, "exit status %d" % code
    except BaseException:
        report_failure(out, work, new_log())
        raise
    finally:
        updater_seen.set()
        if proc.poll() is None:
            proc.kill()
        game.close()
        manifest.close()
        if wine:
            subprocess.run(["wine", "reg", "delete", r"HKCR\steam", "/f"], capture_output=True)
        xvfb.close()
    shutil.rmtree(work, ignore_errors=True)
    print("e2e ok")


def start_without_handler():
    xvfb = h.own_display()
    work = tempfile.mkdtemp(prefix="zorv-e2e-")
    bindir = os.path.join(work, "bin")
    os.mkdir(bindir)
    env = dict(os.environ, PATH=bindir, TMPDIR=work)  # no xdg-open anywhere
    log_path = os.path.join(work, "Velmorandix", "logs.txt")
    updater_seen = threading.Event()
    manifest = h.ManifestServer(port, {"version": 16}, gate=updater_seen)
    out = open(os.path.join(work, "program.out"), "w")
    proc = subprocess.Popen([program], env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_window("ZORV Desktop", timeout=120)
        updater_seen.set()
        h.wait_for(lambda: h.window_geometry(wid) == (600, 400), 60, "the 600 x 400 main screen")
        stopped = wait_shot(wid, work, "stopped", start_button, 30, "the Start button on the main screen")
        click_button(wid, stopped)
        # The window then shows the launcher's error over an OK button, until the player presses it.
        h.wait_for(lambda: any("xdg-open" in m for m in h.log_messages(h.read_log(log_path))), 60, "the error line")
        assert proc.poll() is None, "the program ended before the player saw why"
        # Until it is pressed: the first screenshot may still show the main screen's button.
        def press_ok():
            if proc.poll() is None:
                click_button(wid, wait_shot(wid, work, "stop", start_button, 30, "the OK button"))
            try:
                return proc.wait(timeout=2) is not None
            except subprocess.TimeoutExpired:
                return False
        h.wait_for(press_ok, 60, "the program to end on OK")
        code = proc.wait(timeout=60)
        messages = h.log_messages(h.read_log(log_path))
        assert code == 1, "exit status %d" % code
        assert "xdg-open" in messages[-1], messages[-3:]
        assert not any(m.startswith("Found device") for m in messages), "a monitor run started"
    except BaseException:
        report_failure(out, work, h.read_log(log_path))
        raise
    finally:
        updater_seen.set()
        if proc.poll() is None:
            proc.kill()
        manifest.close()
        xvfb.close()
    shutil.rmtree(work, ignore_errors=True)
    print("e2e no-handler ok")


start_without_handler() if no_handler else main()
