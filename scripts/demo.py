#!/usr/bin/env python3
"""The demo's session: a game-server simulator on loopback that sends bursts of UDP to
127.0.0.1:27015 and falls silent for longer than the countdown, the program under X, a Start
click, and a screenshot of each state until one full cycle is done, the server's status in the
tooltip of the status line among them. Started by demo.sh, under tests/steam/a2s_server.py,
which answers the program's server-status queries on 127.0.0.1:27015.

Arguments: program, manifest port, work folder (holds the stand-in game client's
connects.txt and the program's TMPDIR), screenshot folder, tests/support folder."""
import os
import subprocess
import sys
import threading
import time

from PIL import Image

program, port, work, shots = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
import zorv_harness as h  # noqa: E402

connects = os.path.join(work, "connects.txt")
log_path = os.path.join(work, "Velmorandix", "logs.txt")
BURST, VERSION = 8, 16


def say(text):
    print("demo: " + text, flush=True)


def connect_count():
    try:
        with open(connects) as f:
            return sum(1 for line in f if line.strip())
    except FileNotFoundError:
        return 0


def game_server():
    """A burst of traffic after each connect request, or after 40 s of silence; then silence."""
    traffic, served, quiet_since = h.GameTraffic(rate=64), 0, None
    while True:
        asked = connect_count() > served
        if asked or (quiet_since and time.monotonic() - quiet_since > 40):
            served = connect_count()
            say(("game client asked to connect (%d)" % served if asked else "server back by itself") +
                "; server sends for %d s, then falls silent" % BURST)
            time.sleep(3)  # the game client takes a moment to join
            traffic.on.set()
            time.sleep(BURST)
            traffic.on.clear()
            quiet_since = time.monotonic()
        time.sleep(0.1)


def shot(wid, name):
    return Image.open(h.screenshot(wid, os.path.join(shots, name + ".png"))).convert("RGB")


def has(img, want):
    return any(abs(r - want[0]) < 40 and abs(g - want[1]) < 40 and abs(b - want[2]) < 40 for r, g, b in img.getdata())


def shot_when(wid, name, colour, what):
    return h.wait_for(lambda: has(shot(wid, name), colour) and name, 60, what)


def main_screen(wid, blue):
    """The main screen's screenshot once it is drawn at its full size: a frame drawn before the
    window grew shows the button elsewhere, and a click there would miss it."""
    def drawn():
        img = shot(wid, "2-main")
        xs = [i % img.width for i, p in enumerate(img.getdata()) if all(abs(p[k] - blue[k]) < 10 for k in range(3))]
        return img if xs and max(xs) - min(xs) > 400 else None
    return h.wait_for(drawn, 60, "the main screen")


def centre_of(img, colour, tolerance):
    pts = [(i % img.width, i // img.width) for i, p in enumerate(img.getdata())
           if all(abs(p[k] - colour[k]) < tolerance for k in range(3))]
    return sum(p[0] for p in pts) // len(pts), sum(p[1] for p in pts) // len(pts)


def move(wid, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)], check=True)


def log_line(prefix):
    """The message of the log's first line that starts with `prefix`, once there is one."""
    return next((m for m in h.log_messages(h.read_log(log_path)) if m.startswith(prefix)), None)


def show_tooltip(wid, green):
    """Rests the pointer on the status line until the server's status shows beside it, below
    the line (the status itself may turn red meanwhile: it stays within its line)."""
    before = shot(wid, "status-line")
    os.remove(os.path.join(shots, "status-line.png"))
    pts = [(i % before.width, i // before.width) for i, p in enumerate(before.getdata())
           if all(abs(p[k] - green[k]) < 40 for k in range(3))]
    below = (0, max(p[1] for p in pts) + 3, before.width, before.height)
    move(wid, *centre_of(before, green, 40))
    h.wait_for(lambda: shot(wid, "4-tooltip").crop(below).tobytes() != before.crop(below).tobytes(), 10,
               "the tooltip of the status line")
    move(wid, 1, 1)


server = h.ManifestServer(port, {"version": VERSION}, delay=3)  # long enough to see the Updater
threading.Thread(target=game_server, daemon=True).start()
say("starting the program; it checks for updates first")
proc = subprocess.Popen([program], stdin=subprocess.DEVNULL)
try:
    wid = h.wait_window("ZORV Desktop", timeout=60)
    time.sleep(1)
    shot(wid, "1-updater")
    say("Updater screen saved")
    blue, green, red = (63, 81, 181), (0, 200, 0), (200, 0, 0)
    main = main_screen(wid, blue)
    say("update check: %s (the manifest names version %d, this build's own)"
        % (h.wait_for(lambda: log_line("No updates available") or log_line("Update available"), 10,
                      "the update check's result in the log"), VERSION))
    say("main screen saved")
    x, y = centre_of(main, blue, 10)
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"], check=True)
    move(wid, 1, 1)
    say("Start clicked")
    shot_when(wid, "3-connected", green, "Connected")
    say("Connected saved")
    show_tooltip(wid, green)
    say("tooltip of the status line saved (the server answered its status query)")
    shot_when(wid, "5-countdown", red, "the countdown")
    say("countdown saved; waiting for the reconnect attempt (about 30 s)")
    h.wait_for(lambda: connect_count() >= 2, 90, "the reconnect attempt")
    time.sleep(0.5)
    shot(wid, "6-reconnect-attempt")
    say("reconnect attempt saved")
    shot_when(wid, "7-connected-again", green, "Connected again")
    say("Connected again saved")
    try:
        say("window closed; exit status %d" % h.close_and_wait(proc, wid, timeout=20))
    except AssertionError:
        pass
finally:
    if proc.poll() is None:
        proc.terminate()
    server.close()
print("demo: one full cycle done; screenshots in " + shots)
with open(log_path) as f:
    print("demo: the program's log:\n" + "".join(l for l in f if "device" not in l))
