"""Headless Chromium in the peer namespace loads a small page set from the controller's SD card (a
page, its style sheet, a gzip-stored script and an image) and takes a screenshot: the screenshot
shows the page rendered, with the colours that only the style sheet and the script give it."""

import gzip
import os
import shutil
import struct
import tempfile
import unittest
import zlib

import test_web
from plcsys import wait_for

PAGE = b"""<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css">
<script src="app.js"></script></head>
<body><div id="top">Plant overview</div><div id="box"></div><img src="logo.png" width="200" height="100"></body></html>"""
STYLE = b"""body { margin: 0; background: rgb(0, 200, 0); }
#top { height: 150px; font-size: 40px; }
#box { height: 200px; background: rgb(255, 0, 0); }"""
# The script turns the box blue: a blue band in the screenshot shows it ran.
SCRIPT = b"""window.addEventListener('DOMContentLoaded', function () {
  document.getElementById('box').style.background = 'rgb(0, 0, 255)'; });"""


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_png(path):
    """Width, height and rows of RGB(A) tuples of a non-interlaced 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and color in (2, 6)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    bpp = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class WebChromiumTest(unittest.TestCase):
    def test_page_set_rendered_in_a_screenshot(self):
        w = test_web.WebServer(self)
        www = os.path.join(w.c.path("/dev/mmcblk0p1"), "tarVI", "wwwroot")
        for name, data in (("index.html", PAGE), ("style.css", STYLE), ("app.js", gzip.compress(SCRIPT)),
                           ("logo.png", png(20, 10, (250, 250, 0)))):
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        self.assertTrue(w.serving(), w.c.stdout())
        out = tempfile.mkdtemp(prefix="web-shot-")
        self.addCleanup(shutil.rmtree, out, True)
        shot = os.path.join(out, "shot.png")
        r = w.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                   f"--user-data-dir={out}/profile", "--window-size=400,600", f"--screenshot={shot}",
                   f"http://{test_web.USER}:{test_web.PASSWORD}@{test_web.CONTROLLER}/"], timeout=120)
        self.assertTrue(wait_for(lambda: os.path.exists(shot), 10, 0.2), r.stderr[-2000:])
        width, height, rows = read_png(shot)
        self.assertEqual((width, height), (400, 600))

        def near(p, q):
            return all(abs(a - b) < 40 for a, b in zip(p, q))
        # Style sheet: green page background; script: the box blue, not the sheet's red;
        # the image: a yellow block.
        self.assertTrue(near(rows[5][395], (0, 200, 0)), rows[5][395])
        self.assertTrue(near(rows[250][200], (0, 0, 255)), rows[250][200])
        self.assertFalse(any(near(rows[y][200], (255, 0, 0)) for y in range(150, 350)))
        self.assertTrue(near(rows[400][100], (250, 250, 0)), rows[400][100])
        # The heading's text leaves dark pixels in the top band.
        self.assertTrue(any(sum(p) < 200 for row in rows[10:140] for p in row[:380]))


if __name__ == "__main__":
    unittest.main()
