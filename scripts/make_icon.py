#!/usr/bin/python3
"""Draws the program's icon: one 255 x 255 RGBA image stored as PNG inside an .ico file.

Run by hand when the picture changes: /usr/bin/python3 scripts/make_icon.py src/cmd/resources/zorv-desktop.ico
"""
import io
import struct
import sys

from PIL import Image, ImageDraw

SIZE = 255


def draw() -> Image.Image:
    img = Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((8, 8, SIZE - 9, SIZE - 9), radius=44, fill=(63, 81, 181, 255))
    # Signal arcs over a dot: "connected".
    cx, cy = SIZE // 2, 176
    for i, r in enumerate((40, 78, 116)):
        d.arc((cx - r, cy - r, cx + r, cy + r), start=225, end=315, fill=(255, 255, 255, 255), width=18)
    d.ellipse((cx - 17, cy - 17, cx + 17, cy + 17), fill=(0, 200, 0, 255))
    return img


def ico(png: bytes) -> bytes:
    # ICONDIR, one ICONDIRENTRY (width/height bytes hold 255), then the PNG.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(png), 6 + 16)
    return header + entry + png


def main() -> None:
    buf = io.BytesIO()
    draw().save(buf, format="PNG")
    with open(sys.argv[1], "wb") as f:
        f.write(ico(buf.getvalue()))


if __name__ == "__main__":
    main()
