#!/usr/bin/python3
"""A failure that ends the program tells the player why before the exit: the log's line, what to
do and where the log is; natively in the program's window over an OK button, under Wine in a
message box. A click on OK ends the program with exit status 1.

The failures are update checks: one that finds no server, and some whose manifest names a download
address of hostile text (600 line feeds, a line of 100 KB, bidirectional controls). That text is
shown as the log shows it, on one line and cut, and OK stays on the screen; natively also at three
times the scale, where the window would be larger than the screen. Natively too, a Start without
the right to capture, whose advice is Linux's own.

stop_message_test.py <program> <manifest port> [wine]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image
from Xlib import Xatom, display

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
SCREEN = (1280, 1024)  # the size of the harness's display

LATER = "Start it again later"
# (what, the download address (None: no server at all; NO_UPDATE: Start without the right to
# capture), what OCR must read of the line, of what to do, the scale)
NO_UPDATE = object()
CASES = [
    ("no server", None, "127.0.0.1", LATER, 1),
    ("600 line feeds", "\n" * 600 + "end", "\\n\\n\\n", LATER, 1),
    ("a line of 100 KB", "Zorv" * 25_000, "ZorvZorv", LATER, 1),
    ("bidirectional controls", "evil\u202egnp.exe \u2066x\u2069", "u202egnp.exe", LATER, 1),
]
if not wine:
    CASES += [
        ("600 line feeds at 288 DPI", "\n" * 600 + "end", "\\n\\n\\n", LATER, 3),
        ("no capture device", NO_UPDATE, "No capture device", "(libpcap0.8 must be installed)", 1),
    ]


def manifest(url):
    if url is NO_UPDATE:
        return {"version": 16}
    entry = {"url": url, "checksum": "00" * 32}
    return {"version": 17, "download": {"windows": entry, "linux": entry}}


def set_dpi(dpi):
    """The scale that programs started from now on take from the display (Xft.dpi)."""
    d = display.Display()
    root = d.screen().root
    atom = d.intern_atom("RESOURCE_MANAGER")
    if dpi:
        root.change_property(atom, Xatom.STRING, 8, b"Xft.dpi:\t%d\n" % dpi)
    else:
        root.delete_property(atom)
    d.sync()
    d.close()


def on_screen(wid, x, y):
    """Whether the window's point (x, y) lies on the screen."""
    d = display.Display()
    at = d.screen().root.translate_coords(d.create_resource_object("window", wid), x, y)
    d.close()
    return 0 <= at.x < SCREEN[0] and 0 <= at.y < SCREEN[1]


def ocr(path):
    """The text of a screenshot as tesseract reads it, blanks squeezed."""
    big = path + ".x3.png"
    subprocess.run(["convert", path, "-resize", "300%", big], check=True)
    # One thread: on a busy machine tesseract's own threads make it several times slower.
    out = subprocess.run(["tesseract", big, "-", "--psm", "6"], capture_output=True, text=True,
                         env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
    return " ".join(out.split())


def box_button(path):
    """The middle of a message box's one button, in a screenshot of the box: the lowest block of
    rows that hold anything but the background (tesseract does not read the small "OK")."""
    img = Image.open(path).convert("RGB")
    px = img.load()
    background = px[img.width - 1, img.height - 1]

    def drawn(y):
        return [x for x in range(img.width) if px[x, y] != background]
    y = img.height - 1
    while y >= 0 and not drawn(y):
        y -= 1
    bottom, xs = y, []
    while y >= 0 and drawn(y):
        xs += drawn(y)
        y -= 1
    return ((min(xs) + max(xs)) // 2, (y + 1 + bottom) // 2) if xs else None


def main_button(wid, work):
    """The middle of the main screen's button, once it is drawn across the window (the window has
    its new size a moment before its first frame at that size)."""
    blue = h.pixels(wid, work, "main")["blue"]
    xs, ys = [p[0] for p in blue], [p[1] for p in blue]
    if not blue or max(xs) - min(xs) < 500:
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def run_case(what, url, piece, advice, scale, work, log_path):
    before = len(h.read_log(log_path))
    set_dpi(96 * scale if scale != 1 else None)
    start = url is NO_UPDATE
    # Without the right to capture no device opens, whoever runs it.
    command = ["setpriv", "--bounding-set", "-net_raw,-net_admin", program] if start else [program]
    env = dict(os.environ) if wine else h.quiet_handler_env(work)
    proc = subprocess.Popen((["wine"] if wine else []) + command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shot = os.path.join(work, what.replace(" ", "-") + ".png")
    try:
        if start:
            wid = h.wait_for(h.main_window, 120, "the main screen")
            h.click(wid, *h.wait_for(lambda: main_button(wid, work), 30, "the Start button"))
        mark = {None: "127.0.0.1", NO_UPDATE: "No capture device"}.get(url, 'Get "')
        line = h.wait_for(lambda: [m for m in h.log_messages(h.read_log(log_path)[before:]) if mark in m],
                          120, "the failure's line")[0]
        # The message box under Wine; natively the program's window, renamed.
        wid = h.wait_window(h.STOP_TITLE, timeout=60)
        if not wine:
            # The main screen's size in dp, as far as the screen holds it.
            size = tuple(min(s, v * scale) for s, v in zip(SCREEN, (600, 400)))
            h.wait_for(lambda: h.window_geometry(wid) == size, 60, "the window at %d x %d" % size)
        want = [piece, advice, "Velmorandix", "logs.txt"]

        def read():
            text = ocr(h.screenshot(wid, shot))
            return text if all(w in text for w in want) else None
        text = h.wait_for(read, 60, "the stop message's text")
        assert proc.poll() is None, "the program ended before the player saw why"
        width, height = h.window_geometry(wid)
        assert on_screen(wid, 0, 0) and on_screen(wid, width - 1, height - 1), "the window reaches past the screen"
        ok = box_button(shot) if wine else h.wait_for(lambda: h.start_button(wid, work), 30, "the OK button")
        assert ok and on_screen(wid, *ok), "OK at %s is not on the screen" % (ok,)
        h.click(wid, *ok)
        code = proc.wait(timeout=60)
        assert code == 1, "exit status %d" % code
        messages = h.log_messages(h.read_log(log_path)[before:])
        assert messages.count(line) == 1, messages
        print("%s: %s" % (what, text))
    except BaseException:
        sys.stderr.write("%s: screenshots kept in %s\nlog:\n%s\n" % (what, work, h.read_log(log_path)[before:][-3000:]))
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    xvfb = h.own_display()
    work = tempfile.mkdtemp(prefix="zorv-stop-")
    temp = h.wine_temp_dir() if wine else work
    log_path = os.path.join(temp, "Velmorandix", "logs.txt")
    server = None  # nothing answers on the manifest's port until the first address is served
    try:
        for what, url, *rest in CASES:
            if url is not None and server is None:
                server = h.ManifestServer(port, manifest(url))
            elif server is not None:
                server.bodies = [json.dumps(manifest(url)).encode()]
            run_case(what, url, *rest, work, log_path)
    finally:
        if server:
            server.close()
        xvfb.close()
    shutil.rmtree(work, ignore_errors=True)


main()
