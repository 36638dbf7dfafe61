#!/usr/bin/env bash
# The whole tool on one machine, on loopback: a manifest naming this build, a game-server
# simulator that sends bursts of UDP to 127.0.0.1:27015 and falls silent for longer than the
# countdown, and a stand-in game client (the "steam" URI handler) that makes the simulator
# resume. Clicks Start, saves a screenshot of each state, and ends after one full cycle:
# Updater, Connected, countdown, reconnect attempt, Connected again.
# Run as root (live capture). Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "demo: live capture needs root; run it as root (or with sudo)" >&2
  exit 1
fi
bash scripts/setup.sh

port=18319
build=build/demo
cmake --preset linux -B "$build" -DZORV_TESTS=OFF -DZORV_VERSION=16 \
  -DZORV_VERSION_MANIFEST_URL=http://127.0.0.1:$port/zorv-desktop/version.json \
  -DZORV_GAME_SERVER_HOST=localhost -DZORV_GAME_SERVER_ADDRESS=127.0.0.1:27015 >/dev/null
cmake --build "$build" --target zorv-desktop -j2

source scripts/test-env.sh
trap '[ -n "${zorv_xvfb_pid:-}" ] && kill "$zorv_xvfb_pid" 2>/dev/null || true' EXIT
zorv_start_display

shots=$PWD/$build/screenshots-$(date +%Y%m%d-%H%M%S)
mkdir -p "$shots"
work=$(mktemp -d)
mkdir -p "$work/bin"
# The stand-in game client: notes each connect request; the simulator resumes on it.
cat > "$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >> "$work/connects.txt"
EOF
chmod +x "$work/bin/xdg-open"

# The session runs in a network namespace of its own (its loopback only) where the system
# allows one, so nothing else on the machine that talks to port 27015 can disturb the cycle.
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
fi
PATH=$work/bin:$PATH TMPDIR=$work "${isolate[@]}" /usr/bin/python3 - "$PWD/$build/zorv-desktop" "$port" "$work" "$shots" "$PWD/tests/support" <<'PY'
import os, socket, subprocess, sys, threading, time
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
                    sock.sendto(b"\xff\xff\xff\xffTSource Engine Query\x00", ("127.0.0.1", 27015))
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
PY
rm -rf "$work"
