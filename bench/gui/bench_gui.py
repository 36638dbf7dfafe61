#!/usr/bin/python3
"""Window and screens benchmark, on demand (not a test). Needs an X display (Xvfb is fine),
root (live capture) and a build of the program with loopback settings whose manifest URL is
http://127.0.0.1:<port>/zorv-desktop/version.json (tests/e2e builds one: zorv-desktop-e2e).

  bench_gui.py <program> <manifest port> [wine]
  bench_gui.py <program> <manifest port> [wine] renderers

Prints: process start to first frame; Done to the first auto-reconnect frame; CPU of the
program over 30 s idle and over 60 s monitoring a 128 packets/s stream; peak RSS.
With "renderers": only process start to first frame, 7 starts each with the OpenGL 3 renderer
and with the OpenGL 2 fallback (Mesa held to OpenGL 2.1), alternating, medians.
Frames are seen from outside by polling the window's pixels (about 2 ms apart); Done is the
driver-check log line plus the Updater's 500 ms pause.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = "wine" in sys.argv[3:]
renderers = "renderers" in sys.argv[3:]
TICKS = os.sysconf("SC_CLK_TCK")


def find_window(d):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^ZORV Desktop$"], capture_output=True, text=True)
    ids = out.stdout.split()
    return d.create_resource_object("window", int(ids[0])) if ids else None


def pixels(win):
    g = win.get_geometry()
    raw = win.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
    return g.width, g.height, raw  # BGRX, 4 bytes a pixel


def has_colour(raw, rgb, tol=12):
    r, g, b = rgb
    for i in range(0, len(raw), 4 * 3):  # every third pixel is plenty for a filled area
        if abs(raw[i + 2] - r) <= tol and abs(raw[i + 1] - g) <= tol and abs(raw[i] - b) <= tol:
            return True
    return False


def has_dark(raw):
    return any(raw[i] < 80 and raw[i + 1] < 80 and raw[i + 2] < 80 for i in range(0, len(raw), 4))


def poll(predicate, timeout, interval=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            v = predicate()
        except Exception:  # the window may be remapped while we look
            v = None
        if v:
            return v
        time.sleep(interval)
    raise SystemExit("timed out")


def cpu_seconds(pid, tid=None):
    with open("/proc/%d/task/%d/stat" % (pid, tid) if tid else "/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def gl_driver_rss_mb(pid):
    """Resident size of the software OpenGL rasteriser's libraries (Mesa's llvmpipe under Xvfb)."""
    total, name = 0, ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5:
                name = parts[5] if len(parts) > 5 else ""
            elif parts[0] == "Rss:" and any(k in name for k in ("libLLVM", "_dri.so", "libgallium")):
                total += int(parts[1])
    return total / 1024


def start_to_first_frame(env):
    """Starts the program; returns it, the display connection, its window and the seconds until
    the first frame showed. The process is killed if no frame comes."""
    d = display.Display()
    start = time.monotonic()
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        win = poll(lambda: find_window(d), 120, 0.01)
        poll(lambda: has_dark(pixels(win)[2]), 60)
    except BaseException:
        proc.kill()
        raise
    return proc, d, win, time.monotonic() - start


def first_frame_ms(env):
    proc, d, _, seconds = start_to_first_frame(env)
    try:
        return seconds * 1000
    finally:
        proc.kill()
        proc.wait()
        d.close()
        # The next start must not find this window.
        poll(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^ZORV Desktop$"],
                                        capture_output=True).stdout, 30, 0.05)


def compare_renderers():
    server = h.ManifestServer(port, {"version": 16}, gate=threading.Event())  # stays on the Updater
    tmp = tempfile.mkdtemp(prefix="zorv-bench-")
    env = dict(os.environ, TMPDIR=tmp)
    times = {"OpenGL 3": [], "OpenGL 2 (fallback)": []}
    try:
        for _ in range(7):
            times["OpenGL 3"].append(first_frame_ms(env))
            times["OpenGL 2 (fallback)"].append(first_frame_ms(dict(env, MESA_GL_VERSION_OVERRIDE="2.1")))
    finally:
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)
    for name, ms in times.items():
        ms.sort()
        print("%s: start to first frame, median %.0f ms (min %.0f, max %.0f) over %d starts"
              % (name, ms[len(ms) // 2], ms[0], ms[-1], len(ms)))


def main():
    server = h.ManifestServer(port, {"version": 16})
    tmp = tempfile.mkdtemp(prefix="zorv-bench-")
    env = h.quiet_handler_env(tmp)
    if wine:
        log_dir = h.wine_temp_dir()
    else:
        log_dir = tmp
    log = os.path.join(log_dir, "Velmorandix", "logs.txt")
    log_start = os.path.getsize(log) if os.path.exists(log) else 0

    proc, d, win, first_frame = start_to_first_frame(env)
    try:
        def driver_line():
            with open(log, errors="replace") as f:
                f.seek(log_start)
                return "Checking if WinPcap is installed" in f.read()
        poll(driver_line, 120)
        done_at = time.monotonic() + 0.5
        poll(lambda: has_colour(pixels(win)[2], (63, 81, 181)), 60)
        switch = time.monotonic() - done_at

        time.sleep(2)  # let the resize settle
        idle0 = cpu_seconds(proc.pid)
        time.sleep(30)
        idle = (cpu_seconds(proc.pid) - idle0) / 30 * 100

        w, _, raw = pixels(win)
        blue = [i // 4 for i in range(0, len(raw), 4)
                if abs(raw[i + 2] - 63) < 10 and abs(raw[i + 1] - 81) < 10 and abs(raw[i] - 181) < 10]
        x = sum(p % w for p in blue) // len(blue)
        y = sum(p // w for p in blue) // len(blue)
        subprocess.run(["xdotool", "mousemove", "--window", str(win.id), str(x), str(y), "click", "1"], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", str(win.id), "1", "1"], check=True)
        traffic = h.GameTraffic(rate=128)
        traffic.on.set()
        poll(lambda: has_colour(pixels(win)[2], (0, 200, 0), 30), 60, 0.05)
        busy0, window0 = cpu_seconds(proc.pid), cpu_seconds(proc.pid, proc.pid)
        time.sleep(60)
        busy = (cpu_seconds(proc.pid) - busy0) / 60 * 100
        window_thread = (cpu_seconds(proc.pid, proc.pid) - window0) / 60 * 100
        traffic.close()
        rss, gl_rss = peak_rss_mb(proc.pid), gl_driver_rss_mb(proc.pid)
    finally:
        proc.kill()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)
    kind = "Wine" if wine else "native"
    print("%s: start to first frame %.0f ms; Done to first auto-reconnect frame %.0f ms; "
          "idle CPU %.2f %% over 30 s; CPU while monitoring 128 packets/s %.2f %% over 60 s (window thread %.2f %%); "
          "peak RSS %.1f MB (%.1f MB of it the GL driver's libraries)"
          % (kind, first_frame * 1000, switch * 1000, idle, busy, window_thread, rss, gl_rss))


if renderers:
    compare_renderers()
else:
    main()
