#!/usr/bin/env python3
"""The demo's session: a game-server simulator on loopback that sends bursts of UDP to
127.0.0.1:27015 and falls silent for longer than the countdown, the program under X, a Start
click, and a screenshot of each state until one full cycle is done. Started by demo.sh.

Arguments: program, manifest port, work folder (holds the stand-in game client's
connects.txt and the program's TMPDIR), screenshot folder, tests/support folder."""
import os
import socket
import subprocess
import sys
import threading
import time

from PIL import Image

program, port, work, shots = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
import zorv_harness as h  # noqa: E402

connects = os.path.join(work, "connects.txt")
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
    sock, served, quiet_since = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), 0, None
    while True:
        asked = connect_count() > served
        if asked or (quiet_since and time.monotonic() - quiet_since > 40):
            served = connect_count()
            say(("game client asked to connect (%d)" % served if asked else "server back by itself") +
                "; server sends for %d s, then falls silent" % BURST)
            time.sleep(3)  # the game client takes a moment to join
            end = time.monotonic() + BURST
            while time.monotonic() < end:
                try:
                    sock.sendto(b"ZORV game datagram", ("127.0.0.1", 27015))
                except OSError:
                    pass
                time.sleep(1 / 64)
            quiet_since = time.monotonic()
        time.sleep(0.1)


def shot(wid, name):
    return Image.open(h.screenshot(wid, os.path.join(shots, name + ".png"))).convert("RGB")


def has(img, want):
    return any(abs(r - want[0]) < 40 and abs(g - want[1]) < 40 and abs(b - want[2]) < 40 for r, g, b in img.getdata())


def shot_when(wid, name, colour, what):
    return h.wait_for(lambda: has(shot(wid, name), colour) and name, 60, what)


server = h.ManifestServer(port, {"version": VERSION}, delay=3)  # long enough to see the Updater
threading.Thread(target=game_server, daemon=True).start()
proc = subprocess.Popen([program], stdin=subprocess.DEVNULL)
try:
    wid = h.wait_window("ZORV Desktop", timeout=60)
    time.sleep(1)
    shot(wid, "1-updater")
    say("Updater screen saved")
    blue = (63, 81, 181)
    shot_when(wid, "2-main", blue, "the main screen")
    img = Image.open(os.path.join(shots, "2-main.png")).convert("RGB")
    pts = [(i % img.width, i // img.width) for i, p in enumerate(img.getdata())
           if abs(p[0] - blue[0]) < 10 and abs(p[1] - blue[1]) < 10 and abs(p[2] - blue[2]) < 10]
    x, y = sum(p[0] for p in pts) // len(pts), sum(p[1] for p in pts) // len(pts)
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"], check=True)
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), "1", "1"], check=True)
    say("Start clicked")
    shot_when(wid, "3-connected", (0, 200, 0), "Connected")
    say("Connected saved")
    shot_when(wid, "4-countdown", (200, 0, 0), "the countdown")
    say("countdown saved; waiting for the reconnect attempt (about 30 s)")
    h.wait_for(lambda: connect_count() >= 2, 90, "the reconnect attempt")
    time.sleep(0.5)
    shot(wid, "5-reconnect-attempt")
    say("reconnect attempt saved")
    shot_when(wid, "6-connected-again", (0, 200, 0), "Connected again")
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
with open(os.path.join(work, "Velmorandix", "logs.txt")) as f:
    print("demo: the program's log:\n" + "".join(l for l in f if "device" not in l))
