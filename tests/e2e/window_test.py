#!/usr/bin/python3
"""The window on machines unlike the developer's, with the real program under X:

- it carries our own icon (_NET_WM_ICON holds the pixels of the executable's "APP" picture);
- where Mesa offers only an old OpenGL (2.1, 1.4) it draws with the OpenGL 2 renderer, logs
  that once, and both screens match the OpenGL 3 ones;
- under Wine, at 144 and 192 DPI (LogPixels of a prefix of the test's own), the Updater and
  main screen, the Start button's box and its text are the 96 DPI ones times the scale.

window_test.py <program> <manifest port> <icon file> [wine]
"""
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image
from Xlib import X, display

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port, icon_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wine = sys.argv[4:] == ["wine"]
BLUE = (63, 81, 181)


def our_icon():
    """The picture inside the .ico: one PNG image behind the 22-byte directory."""
    data = open(icon_file, "rb").read()
    size, offset = struct.unpack_from("<II", data, 14)
    return Image.open(io.BytesIO(data[offset:offset + size])).convert("RGBA")


def capture(wid):
    d = display.Display()
    try:
        win = d.create_resource_object("window", wid)
        g = win.get_geometry()
        raw = win.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
        return Image.frombytes("RGB", (g.width, g.height), raw, "raw", "BGRX")
    finally:
        d.close()


def net_wm_icons(wid):
    """The images of the window's _NET_WM_ICON property, as RGBA pictures."""
    d = display.Display()
    try:
        prop = d.create_resource_object("window", wid).get_full_property(d.intern_atom("_NET_WM_ICON"),
                                                                          X.AnyPropertyType)
    finally:
        d.close()
    values, images = list(prop.value) if prop else [], []
    while len(values) >= 2:
        w, hgt = values[0], values[1]
        argb = values[2:2 + w * hgt]
        values = values[2 + w * hgt:]
        raw = b"".join(struct.pack("BBBB", (p >> 16) & 255, (p >> 8) & 255, p & 255, (p >> 24) & 255) for p in argb)
        images.append(Image.frombytes("RGBA", (w, hgt), raw))
    return images


def on_white(img):
    white = Image.new("RGBA", img.size, (255, 255, 255, 255))
    return Image.alpha_composite(white, img).convert("RGB")


def mean_difference(a, b):
    pa, pb = a.tobytes(), b.tobytes()
    return sum(abs(x - y) for x, y in zip(pa, pb)) / len(pa)


def icon_difference(images):
    """How far the images are from our picture (0: the same pixels). At full size they must be
    exact; a smaller size is compared with our picture shrunk as Wine shrinks it (nearest
    pixel). Ours lands under 20 at 32 and 16 pixels; a generic icon around 100."""
    if not images:
        return 255
    ours = our_icon()
    worst = 0
    for img in images:
        if img.size == ours.size:
            worst = max(worst, 0 if img.tobytes() == ours.tobytes() else 255)
        else:
            worst = max(worst, mean_difference(on_white(img), on_white(ours.resize(img.size, Image.NEAREST))))
    return worst


def differing_pixels(a, b, tolerance):
    return sum(1 for p, q in zip(a.getdata(), b.getdata()) if max(abs(x - y) for x, y in zip(p, q)) > tolerance)


def same_screen(got, want, what):
    """Pixel for pixel, or within antialiasing: a few edge pixels may differ, nothing more."""
    assert got.size == want.size, "%s: %s against %s" % (what, got.size, want.size)
    strong = differing_pixels(got, want, 48)
    if strong:  # kept beside the test's output for a look
        name = what.replace(" ", "_").replace(",", "")
        got.save(name + ".png")
        want.save(name + "-want.png")
    assert strong <= got.size[0] * got.size[1] // 1000, "%s: %d pixels differ" % (what, strong)


def button(img):
    """(box width, box height, text ink height) of the Start button: the box is the extent of
    its flat fill, the text the rows of white inside it."""
    px = img.load()
    xs, ys = [], []
    for y in range(img.size[1]):
        for x in range(img.size[0]):
            if px[x, y] == BLUE:
                xs.append(x)
                ys.append(y)
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    w = x1 - x0 + 1
    # The middle half of the box holds the text and none of the rounded corners' blend.
    rows = [y for y in range(y0, y1 + 1) if any(min(px[x, y]) > 160 for x in range(x0 + w // 4, x1 - w // 4))]
    return w, y1 - y0 + 1, max(rows) - min(rows) + 1


def stable_capture(wid, size, predicate):
    """The window's picture once it has the size and its frame is drawn and settled."""
    last, latest = [None], [None]

    def settled():
        img = capture(wid)
        latest[0] = img
        if img.size != size or not predicate(img):
            last[0] = None
            return None
        same = last[0] is not None and img.tobytes() == last[0].tobytes()
        last[0] = img
        return img if same else None
    try:
        return h.wait_for(settled, 90, "", interval=0.3)
    except AssertionError:
        latest[0].save("unsettled.png")  # kept beside the test's output for a look
        raise AssertionError("no settled %dx%d frame; the window is %s (unsettled.png)" % (size + (latest[0].size,)))


def drawn(img):
    """A frame of ours: white background (a window not drawn yet is black)."""
    pixels = list(img.getdata())
    return sum(1 for p in pixels if p == (255, 255, 255)) > len(pixels) // 2


def has_text(img):
    return drawn(img) and any(max(p) < 80 for p in img.getdata())


def has_button(img):
    return drawn(img) and BLUE in img.getdata()


def scaled(v, scale):
    return int(round(v * scale))


def run(env, log_path, scale=1.0):
    """One start of the program, with its icon checked: both screens' pictures and its one
    renderer line."""
    before = len(h.read_log(log_path))
    gate = threading.Event()  # the update check waits, so the Updater screen stays up
    server = h.ManifestServer(port, {"version": 16}, gate=gate)
    proc = subprocess.Popen((["wine"] if wine else []) + [program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    print("run:", {k: v for k, v in env.items() if k.startswith(("MESA_", "WINEPREFIX"))}, flush=True)
    try:
        def window_or_exit():
            if proc.poll() is not None:
                raise AssertionError("the program ended with status %d: %s\nlog:\n%s"
                                     % (proc.returncode, proc.stderr.read(), h.read_log(log_path)[before:]))
            return h.find_windows("ZORV Desktop")
        wid = h.wait_for(window_or_exit, 120, "a window titled ZORV Desktop")[0]
        # Xvfb's pointer rests mid-screen, where a large window has its button: not hovered.
        subprocess.run(["xdotool", "mousemove", "1279", "1023"], check=True)
        updater = stable_capture(wid, (scaled(300, scale), scaled(100, scale)), has_text)
        try:
            h.wait_for(lambda: icon_difference(net_wm_icons(wid)) < 24, 30, "our icon in _NET_WM_ICON")
        except AssertionError:
            icons = net_wm_icons(wid)
            raise AssertionError("_NET_WM_ICON: sizes %s, difference %.1f from our picture"
                                 % ([i.size for i in icons], icon_difference(icons)))
        gate.set()
        main = stable_capture(wid, (scaled(600, scale), scaled(400, scale)), has_button)
        code = h.close_and_wait(proc, wid)
    finally:
        gate.set()
        if proc.poll() is None:
            proc.kill()
        server.close()
    stderr = proc.stderr.read().decode(errors="replace")
    assert code == 0, "exit status %d; stderr:\n%s" % (code, stderr)
    lines = [m for m in h.log_messages(h.read_log(log_path)[before:]) if m.startswith("Window renderer: ")]
    assert len(lines) == 1, "one renderer line, got %s" % lines
    return updater, main, lines[0]


def renderer_runs(env, log_path):
    """OpenGL 3 as the machine offers it, then Mesa told to offer only an old OpenGL."""
    updater3, main3, line3 = run(env, log_path)
    assert line3.startswith("Window renderer: OpenGL 3; OpenGL version: "), line3
    for version in ("2.1", "1.4"):
        updater, main, line = run(dict(env, MESA_GL_VERSION_OVERRIDE=version), log_path)
        assert line.startswith("Window renderer: OpenGL 2; OpenGL version: %s" % version), line
        same_screen(updater, updater3, "Updater screen, OpenGL %s" % version)
        same_screen(main, main3, "main screen, OpenGL %s" % version)
    return main3


def dpi_runs(reference):
    """A prefix of the test's own at 144, then 192 DPI; the sizes against the 96 DPI run's."""
    ref_w, ref_h, ref_text = button(reference)
    assert (ref_w, ref_h) == (580, 34), (ref_w, ref_h)
    prefix = tempfile.mkdtemp(prefix="zorv-dpi-")
    env = dict(os.environ, WINEPREFIX=prefix)

    def wine_out(*args):
        return subprocess.run(args, env=env, check=True, capture_output=True, text=True, timeout=600).stdout

    try:
        wine_out("wineboot", "-i")
        temp = wine_out("wine", "cmd", "/c", "echo %TEMP%").strip().splitlines()[-1].strip()
        log_path = os.path.join(wine_out("winepath", "-u", temp).strip(), "Velmorandix", "logs.txt")
        for dpi in (144, 192):
            scale = dpi / 96
            for key in (r"HKCU\Control Panel\Desktop",
                        r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
                wine_out("wine", "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")
            _, main, _ = run(env, log_path, scale)
            w, hgt, text = button(main)
            # The box: the column's width less 10 dp each side; the 14 sp line plus 10 dp above and below.
            assert w == scaled(600, scale) - 2 * scaled(10, scale), (dpi, w)
            assert hgt == math.ceil(14 * scale) + 2 * scaled(10, scale), (dpi, hgt)
            # The text at the scaled size too (its ink: the cap height of "Start").
            assert abs(text - ref_text * scale) <= 2, (dpi, text, ref_text)
            print("%d DPI: button %dx%d, text %d px high (96 DPI: %d)" % (dpi, w, hgt, text, ref_text))
    finally:
        h.end_wine_prefix(env)
        shutil.rmtree(prefix, ignore_errors=True)


xvfb = h.own_display()
try:
    if wine:
        main96 = renderer_runs(dict(os.environ), os.path.join(h.wine_temp_dir(), "Velmorandix", "logs.txt"))
        dpi_runs(main96)
    else:
        with tempfile.TemporaryDirectory() as temp:
            renderer_runs(dict(os.environ, TMPDIR=temp), os.path.join(temp, "Velmorandix", "logs.txt"))
finally:
    xvfb.terminate()  # not killed: a terminated Xvfb removes its socket and lock, freeing the number
    xvfb.wait()
print("window ok")
