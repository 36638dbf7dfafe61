#!/usr/bin/python3
"""Server status query benchmark, on demand (not a test): the program's CPU while monitoring
with no game traffic (the status red, a redraw a second, an attempt every 31 s with its status
query), first with the pointer away, then resting on the status line (a query every 5 s and the
tooltip's redraws), then away again. Needs what bench_gui.py needs, and the loopback server on
the game's port:

  tests/steam/a2s_server.py --port 27015 -- bench_query.py <program> <manifest port> [wine]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
TICKS = os.sysconf("SC_CLK_TCK")
SPAN = 40  # seconds per phase


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def centre_of(wid, work, test):
    img = Image.open(h.screenshot(wid, os.path.join(work, "s.png"))).convert("RGB")
    px = img.load()
    pts = [(x, y) for y in range(0, img.height, 2) for x in range(0, img.width, 2) if test(px[x, y])]
    if not pts:
        return None
    return sum(p[0] for p in pts) // len(pts), sum(p[1] for p in pts) // len(pts)


def move(wid, x, y, *more):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)] + list(more), check=True)


def measure(pid):
    c0 = cpu_seconds(pid)
    time.sleep(SPAN)
    return (cpu_seconds(pid) - c0) / SPAN * 100


def main():
    manifest = h.ManifestServer(port, {"version": 16})
    work = tempfile.mkdtemp(prefix="zorv-bench-query-")
    env = h.quiet_handler_env(work)
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_window("ZORV Desktop", timeout=120)
        h.wait_for(lambda: h.window_geometry(wid) == (600, 400), 60, "the main screen")
        blue = h.wait_for(lambda: centre_of(wid, work, lambda p: p[2] > p[0] + 80 and p[2] > p[1] + 60), 30, "Start")
        move(wid, blue[0], blue[1], "click", "1")
        move(wid, 590, 390)
        red = h.wait_for(lambda: centre_of(wid, work, lambda p: p[0] > p[1] + 100 and p[0] > p[2] + 100), 60,
                         "the red status")
        time.sleep(2)
        away = measure(proc.pid)
        move(wid, 30, red[1])
        time.sleep(2)
        resting = measure(proc.pid)
        move(wid, 590, 390)
        time.sleep(2)
        away2 = measure(proc.pid)
    finally:
        proc.kill()
        manifest.close()
        shutil.rmtree(work, ignore_errors=True)
    kind = "Wine" if wine else "native"
    print("%s: CPU while monitoring (no game traffic), %d s each: pointer away %.2f %%, resting on the status "
          "line (a query every 5 s) %.2f %%, away again %.2f %%; difference %.2f %% of a core"
          % (kind, SPAN, away, resting, away2, resting - (away + away2) / 2))


main()
