#!/usr/bin/python3
"""The server status tooltip, as a player sees it: with the pointer away from the status line the
main screen is exactly as without the feature; with the pointer resting on it, a tooltip beside
the pointer reads the loopback server's name, map, players and ping (read from the screen with
OCR); moved away again, the tooltip is gone. Run by a2s_server.py, which answers on port 27015.

tooltip_test.py <program> <manifest port> [wine]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageOps

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

program, port = sys.argv[1], int(sys.argv[2])
wine = sys.argv[3:] == ["wine"]
EXPECTED = re.compile(r"ZORV Loopback (\S) de_dust2 (\S) 7/24 players (\S) \d+ ms")


def shot(wid, work, name):
    return Image.open(h.screenshot(wid, os.path.join(work, name + ".png"))).convert("RGB")


def text_bands(img, bottom):
    """Vertical extents of the rows above `bottom` that hold dark (text) pixels."""
    px = img.load()
    rows = [y for y in range(bottom) if any(max(px[x, y]) < 90 for x in range(img.width))]
    bands = []
    for y in rows:
        if bands and y == bands[-1][1] + 1:
            bands[-1][1] = y
        else:
            bands.append([y, y])
    return bands


def button_top(img):
    px = img.load()
    for y in range(img.height):
        for x in range(img.width):
            r, g, b = px[x, y]
            if b > r + 80 and b > g + 60:
                return y
    raise AssertionError("no Start button on the screen")


def move(wid, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)], check=True)


def same(a, b):
    return ImageChops.difference(a, b).getbbox() is None


def ocr(img, work):
    """The tooltip's text as tesseract reads it from its box, cut out and scaled up; tried as plain
    grey and as black on white with a margin, the first reading that matches wins."""
    big = ImageOps.grayscale(img).resize((img.width * 4, img.height * 4), Image.LANCZOS)
    readings = []
    for name, pic in (("grey", big),
                      ("black-white", ImageOps.expand(big.point(lambda v: 0 if v < 170 else 255), border=40, fill=255))):
        path = os.path.join(work, "tooltip-ocr-%s.png" % name)
        pic.save(path)
        out = subprocess.run(["tesseract", path, "-", "--psm", "7"], capture_output=True, text=True, check=True)
        readings.append(out.stdout.strip())
        if EXPECTED.search(readings[-1]):
            return readings[-1]
    return " | ".join(readings)


def main():
    xvfb = h.own_display()
    work = tempfile.mkdtemp(prefix="zorv-tooltip-")
    manifest = h.ManifestServer(port, {"version": 16})
    out = open(os.path.join(work, "program.out"), "w")
    proc = subprocess.Popen((["wine"] if wine else []) + [program], stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    try:
        wid = h.wait_window("ZORV Desktop", timeout=120)
        h.wait_for(lambda: h.window_geometry(wid) == (600, 400), 60, "the 600 x 400 main screen")
        # The pointer away in a corner of the window: the screen as it always was.
        move(wid, 590, 390)
        base = h.wait_for(lambda: (lambda i: i if button_top(i) else None)(shot(wid, work, "away")), 30, "the screen")
        bands = text_bands(base, button_top(base))
        assert len(bands) >= 2, bands
        status_y = (bands[-1][0] + bands[-1][1]) // 2
        prompt_y = (bands[0][0] + bands[0][1]) // 2

        # Elsewhere (the prompt, the empty space beside the button): not one pixel changes.
        for name, (x, y) in (("prompt", (60, prompt_y)), ("beside", (590, button_top(base) + 5))):
            move(wid, x, y)
            h.wait_for(lambda: same(shot(wid, work, name), base), 10, "the screen unchanged with the pointer on " + name)

        # On the status line: the tooltip comes with the server's answer.
        move(wid, 40, status_y)
        tip = h.wait_for(lambda: (lambda i: None if same(i, base) else i)(shot(wid, work, "tooltip")), 30,
                         "the tooltip")
        box = ImageChops.difference(tip, base).getbbox()
        assert box[1] >= status_y - 2, "the tooltip is not beside the pointer: %s" % (box,)
        text = ocr(tip.crop(box), work)
        m = EXPECTED.search(text)
        assert m, "tooltip read as %r" % text
        assert "?" not in m.group(0), "a glyph is missing from the font: %r" % text

        # Away again: the tooltip is gone.
        move(wid, 590, 390)
        h.wait_for(lambda: same(shot(wid, work, "gone"), base), 10, "the tooltip gone")

        code = h.close_and_wait(proc, wid)
        assert code == 0, "exit status %d" % code
    except BaseException:
        out.flush()
        with open(os.path.join(work, "program.out"), errors="replace") as f:
            sys.stderr.write("program output:\n" + f.read()[-4000:] + "\n")
        sys.stderr.write("screenshots kept in %s\n" % work)
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
        manifest.close()
        xvfb.close()
    shutil.rmtree(work, ignore_errors=True)
    print("tooltip ok")


main()
