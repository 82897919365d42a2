#!/usr/bin/env python3
"""Draws the program's images (simple flat artwork) and writes resources/images.qrc.

Pure Python (zlib and struct only): PNG for icons, an animated GIF for the progress
indicator and a multi-size ICO for the program icon. Run from anywhere:

    python3 tools/gen_images.py [output folder]

The output folder defaults to resources/ of the source tree. The output is deterministic, so the generated files are committed and re-running the
script changes nothing unless the drawings here change.
"""
import math
import os
import struct
import sys
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OUT = os.path.join(ROOT, "resources")
if len(sys.argv) > 1:
    OUT = os.path.abspath(sys.argv[1])
SS = 4  # supersampling factor per axis


def hexrgb(c):
    c = c.lstrip("#")
    return tuple(int(c[i:i + 2], 16) for i in (0, 2, 4))


class Canvas:
    """An RGBA canvas drawn with coverage-sampled shapes in a 0..1 coordinate space."""

    def __init__(self, size):
        self.n = size
        self.px = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def _blend(self, x, y, rgb, alpha):
        if alpha <= 0:
            return
        r0, g0, b0, a0 = self.px[y][x]
        a0 /= 255.0
        a = alpha + a0 * (1 - alpha)
        if a <= 0:
            return
        mix = lambda c1, c0: (c1 * alpha + c0 * a0 * (1 - alpha)) / a
        self.px[y][x] = (int(round(mix(rgb[0], r0))), int(round(mix(rgb[1], g0))),
                         int(round(mix(rgb[2], b0))), int(round(a * 255)))

    def fill(self, inside, color, opacity=1.0, box=(0, 0, 1, 1)):
        rgb = hexrgb(color)
        n = self.n
        x0 = max(0, int(box[0] * n) - 1)
        y0 = max(0, int(box[1] * n) - 1)
        x1 = min(n, int(math.ceil(box[2] * n)) + 1)
        y1 = min(n, int(math.ceil(box[3] * n)) + 1)
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if inside((x + (sx + 0.5) / SS) / n, (y + (sy + 0.5) / SS) / n):
                            hits += 1
                if hits:
                    self._blend(x, y, rgb, opacity * hits / (SS * SS))

    # Shapes -------------------------------------------------------------------------
    def circle(self, cx, cy, r, color, opacity=1.0):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, color, opacity,
                  (cx - r, cy - r, cx + r, cy + r))

    def ring(self, cx, cy, r, w, color, opacity=1.0):
        self.fill(lambda x, y: (r - w) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r, color,
                  opacity, (cx - r, cy - r, cx + r, cy + r))

    def rect(self, x0, y0, x1, y1, color, radius=0.0, opacity=1.0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            if radius <= 0:
                return True
            dx = max(x0 + radius - x, 0, x - (x1 - radius))
            dy = max(y0 + radius - y, 0, y - (y1 - radius))
            return dx * dx + dy * dy <= radius * radius
        self.fill(inside, color, opacity, (x0, y0, x1, y1))

    def poly(self, pts, color, opacity=1.0):
        def inside(x, y):
            c = False
            j = len(pts) - 1
            for i in range(len(pts)):
                xi, yi = pts[i]
                xj, yj = pts[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            return c
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        self.fill(inside, color, opacity, (min(xs), min(ys), max(xs), max(ys)))

    def line(self, ax, ay, bx, by, w, color, opacity=1.0):
        def inside(x, y):
            dx, dy = bx - ax, by - ay
            l2 = dx * dx + dy * dy
            t = 0 if l2 == 0 else max(0, min(1, ((x - ax) * dx + (y - ay) * dy) / l2))
            px, py = ax + t * dx, ay + t * dy
            return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2
        self.fill(inside, color, opacity,
                  (min(ax, bx) - w, min(ay, by) - w, max(ax, bx) + w, max(ay, by) + w))

    def polyline(self, pts, w, color):
        for a, b in zip(pts, pts[1:]):
            self.line(a[0], a[1], b[0], b[1], w, color)

    # Encoders -----------------------------------------------------------------------
    def png(self):
        raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in self.px)
        def chunk(tag, data):
            return (struct.pack(">I", len(data)) + tag + data
                    + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff))
        return (b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", self.n, self.n, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

    def bmp_for_ico(self):
        n = self.n
        header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
        rows = []
        for row in reversed(self.px):
            rows.append(b"".join(struct.pack("BBBB", b, g, r, a) for r, g, b, a in row))
        mask_row = ((n + 31) // 32) * 4
        mask = b"\x00" * (mask_row * n)
        return header + b"".join(rows) + mask


# Palette
BLUE, DARK, GREEN, RED, ORANGE = "#3b7dd8", "#35495e", "#3aa655", "#d9453b", "#f0a030"
GREY, LIGHT, WHITE, YELLOW, PURPLE = "#8a96a3", "#dfe6ee", "#ffffff", "#f2c94c", "#8e5bd0"
TEAL = "#2aa8a8"


def arrow(c, direction, color, w=0.16):
    # A chevron pointing in the given direction.
    pts = {"up": [(0.2, 0.65), (0.5, 0.32), (0.8, 0.65)],
           "down": [(0.2, 0.35), (0.5, 0.68), (0.8, 0.35)],
           "left": [(0.65, 0.2), (0.32, 0.5), (0.65, 0.8)],
           "right": [(0.35, 0.2), (0.68, 0.5), (0.35, 0.8)]}[direction]
    c.polyline(pts, w, color)


def folder(c, color=ORANGE):
    c.rect(0.1, 0.22, 0.48, 0.4, color, 0.05)
    c.rect(0.1, 0.3, 0.9, 0.8, color, 0.06)
    c.rect(0.1, 0.38, 0.9, 0.8, "#f7c46c", 0.06)


def page(c, color=WHITE):
    c.poly([(0.2, 0.08), (0.62, 0.08), (0.8, 0.26), (0.8, 0.92), (0.2, 0.92)], GREY)
    c.poly([(0.24, 0.12), (0.6, 0.12), (0.76, 0.28), (0.76, 0.88), (0.24, 0.88)], color)


def envelope(c, color=BLUE):
    c.rect(0.1, 0.25, 0.9, 0.78, color, 0.06)
    c.polyline([(0.14, 0.3), (0.5, 0.56), (0.86, 0.3)], 0.07, WHITE)


def person(c, color=BLUE):
    c.circle(0.5, 0.32, 0.17, color)
    c.poly([(0.18, 0.9), (0.24, 0.62), (0.5, 0.54), (0.76, 0.62), (0.82, 0.9)], color)


def gear(c, color=GREY):
    for i in range(8):
        a = i * math.pi / 4
        c.line(0.5, 0.5, 0.5 + 0.38 * math.cos(a), 0.5 + 0.38 * math.sin(a), 0.14, color)
    c.circle(0.5, 0.5, 0.28, color)
    c.circle(0.5, 0.5, 0.11, WHITE)


def plus(c, color=GREEN, w=0.18):
    c.line(0.5, 0.18, 0.5, 0.82, w, color)
    c.line(0.18, 0.5, 0.82, 0.5, w, color)


def cross(c, color=RED, w=0.16):
    c.line(0.24, 0.24, 0.76, 0.76, w, color)
    c.line(0.76, 0.24, 0.24, 0.76, w, color)


def check(c, color=GREEN, w=0.16):
    c.polyline([(0.18, 0.52), (0.42, 0.76), (0.84, 0.26)], w, color)


def refresh(c, color=BLUE):
    c.ring(0.5, 0.5, 0.36, 0.12, color)
    c.poly([(0.62, 0.04), (0.92, 0.2), (0.62, 0.38)], color)


def monitor(c):
    c.rect(0.08, 0.14, 0.92, 0.7, DARK, 0.05)
    c.rect(0.14, 0.2, 0.86, 0.64, "#7fb3e6")
    c.rect(0.42, 0.7, 0.58, 0.82, DARK)
    c.rect(0.28, 0.82, 0.72, 0.88, DARK, 0.02)


def clock(c, color=BLUE):
    c.circle(0.5, 0.5, 0.4, color)
    c.circle(0.5, 0.5, 0.32, WHITE)
    c.line(0.5, 0.5, 0.5, 0.28, 0.07, DARK)
    c.line(0.5, 0.5, 0.66, 0.58, 0.07, DARK)


def calendar(c):
    c.rect(0.12, 0.18, 0.88, 0.88, GREY, 0.05)
    c.rect(0.16, 0.34, 0.84, 0.84, WHITE)
    c.rect(0.12, 0.18, 0.88, 0.32, RED, 0.05)
    for i in range(3):
        for j in range(3):
            c.rect(0.22 + i * 0.2, 0.42 + j * 0.14, 0.34 + i * 0.2, 0.5 + j * 0.14, GREY)


def magnifier(c):
    c.ring(0.42, 0.42, 0.28, 0.09, DARK)
    c.line(0.62, 0.62, 0.86, 0.86, 0.14, DARK)


def play(c):
    c.poly([(0.28, 0.16), (0.84, 0.5), (0.28, 0.84)], GREEN)


def stop(c):
    c.rect(0.22, 0.22, 0.78, 0.78, RED, 0.06)


def pencil(c):
    c.poly([(0.18, 0.82), (0.24, 0.62), (0.68, 0.18), (0.82, 0.32), (0.38, 0.76)], ORANGE)
    c.poly([(0.18, 0.82), (0.24, 0.62), (0.38, 0.76)], DARK)


def lightning(c):
    c.poly([(0.56, 0.06), (0.22, 0.56), (0.46, 0.56), (0.38, 0.94), (0.78, 0.4), (0.52, 0.4),
            (0.66, 0.06)], YELLOW)


def quit_icon(c):
    c.ring(0.5, 0.54, 0.34, 0.11, RED)
    c.line(0.5, 0.12, 0.5, 0.5, 0.12, RED)


def dots(c, color=DARK):
    for x in (0.25, 0.5, 0.75):
        c.circle(x, 0.5, 0.08, color)


def cloud(c, color):
    c.circle(0.36, 0.56, 0.2, color)
    c.circle(0.58, 0.46, 0.25, color)
    c.circle(0.74, 0.6, 0.16, color)
    c.rect(0.36, 0.56, 0.74, 0.76, color)


def drive(c):
    c.poly([(0.36, 0.14), (0.64, 0.14), (0.92, 0.62), (0.78, 0.86), (0.22, 0.86), (0.08, 0.62)],
           "#f4f4f4")
    c.poly([(0.36, 0.14), (0.64, 0.14), (0.5, 0.38)], GREEN)
    c.poly([(0.08, 0.62), (0.22, 0.86), (0.36, 0.62)], BLUE)
    c.poly([(0.64, 0.62), (0.92, 0.62), (0.78, 0.86)], YELLOW)


def split(c, vertical):
    for i in (-1, 0, 1):
        if vertical:
            c.circle(0.5, 0.5 + i * 0.22, 0.07, GREY)
        else:
            c.circle(0.5 + i * 0.22, 0.5, 0.07, GREY)


def flag_gb(c):
    c.rect(0.0, 0.18, 1.0, 0.82, "#1f3f8f")
    c.line(0.0, 0.18, 1.0, 0.82, 0.14, WHITE)
    c.line(1.0, 0.18, 0.0, 0.82, 0.14, WHITE)
    c.line(0.0, 0.18, 1.0, 0.82, 0.05, "#c8102e")
    c.line(1.0, 0.18, 0.0, 0.82, 0.05, "#c8102e")
    c.rect(0.0, 0.42, 1.0, 0.58, WHITE)
    c.rect(0.42, 0.18, 0.58, 0.82, WHITE)
    c.rect(0.0, 0.46, 1.0, 0.54, "#c8102e")
    c.rect(0.46, 0.18, 0.54, 0.82, "#c8102e")


def flag_ru(c):
    c.rect(0.0, 0.18, 1.0, 0.4, WHITE)
    c.rect(0.0, 0.4, 1.0, 0.6, "#0039a6")
    c.rect(0.0, 0.6, 1.0, 0.82, "#d52b1e")
    c.rect(0.0, 0.18, 1.0, 0.82, GREY, opacity=0.15)


def program_icon(c):
    c.rect(0.04, 0.04, 0.96, 0.96, BLUE, 0.18)
    c.rect(0.22, 0.2, 0.78, 0.32, WHITE, 0.03)
    c.poly([(0.62, 0.32), (0.78, 0.32), (0.38, 0.68), (0.22, 0.68)], WHITE)
    c.rect(0.22, 0.68, 0.78, 0.8, WHITE, 0.03)


def table_icon(c):
    c.rect(0.1, 0.16, 0.9, 0.84, DARK, 0.04)
    c.rect(0.14, 0.3, 0.86, 0.8, WHITE)
    for y in (0.46, 0.62):
        c.line(0.14, y, 0.86, y, 0.03, GREY)
    c.line(0.4, 0.3, 0.4, 0.8, 0.03, GREY)


def journal(c):
    c.rect(0.2, 0.08, 0.8, 0.92, "#5a7fa8", 0.05)
    c.rect(0.28, 0.08, 0.8, 0.92, "#7fa3cc", 0.05)
    for y in (0.3, 0.45, 0.6):
        c.line(0.38, y, 0.7, y, 0.05, WHITE)


def export_icon(c):
    page(c)
    c.line(0.36, 0.6, 0.86, 0.6, 0.1, GREEN)
    c.poly([(0.74, 0.44), (0.96, 0.6), (0.74, 0.76)], GREEN)


def detail(c):
    page(c)
    for y in (0.34, 0.5, 0.66):
        c.line(0.32, y, 0.68, y, 0.06, GREY)


def wait(c):
    clock(c, ORANGE)


def copyright_icon(c):
    c.ring(0.5, 0.5, 0.4, 0.08, DARK)
    c.ring(0.5, 0.5, 0.2, 0.08, DARK)
    c.rect(0.56, 0.4, 0.72, 0.6, WHITE, opacity=1.0)


def storage(c):
    for y in (0.16, 0.42, 0.68):
        c.rect(0.14, y, 0.86, y + 0.2, GREY, 0.05)
        c.circle(0.74, y + 0.1, 0.04, GREEN)


def yandex(c):
    cloud(c, "#fc3f1d")


def os_windows(c):
    for x, y in ((0.14, 0.14), (0.52, 0.14), (0.14, 0.52), (0.52, 0.52)):
        c.rect(x, y, x + 0.34, y + 0.34, "#0078d6")


def os_linux(c):
    c.circle(0.5, 0.6, 0.3, DARK)
    c.circle(0.5, 0.32, 0.2, DARK)
    c.circle(0.5, 0.64, 0.2, WHITE)
    c.circle(0.44, 0.3, 0.04, WHITE)
    c.circle(0.56, 0.3, 0.04, WHITE)
    c.poly([(0.44, 0.38), (0.56, 0.38), (0.5, 0.46)], ORANGE)


def os_android(c):
    c.rect(0.24, 0.42, 0.76, 0.8, "#3ddc84", 0.06)
    c.circle(0.5, 0.42, 0.26, "#3ddc84")
    c.rect(0.2, 0.42, 0.8, 0.46, WHITE)
    c.circle(0.41, 0.32, 0.03, WHITE)
    c.circle(0.59, 0.32, 0.03, WHITE)


def os_apple(c):
    c.circle(0.4, 0.56, 0.26, "#a2aaad")
    c.circle(0.6, 0.56, 0.26, "#a2aaad")
    c.circle(0.7, 0.44, 0.1, WHITE)
    c.poly([(0.5, 0.3), (0.6, 0.08), (0.66, 0.12), (0.54, 0.3)], GREEN)


def sep(c):
    c.line(0.0, 0.5, 1.0, 0.5, 0.06, GREY)


def sep_bold(c):
    c.line(0.0, 0.5, 1.0, 0.5, 0.2, GREY)


def up_down(c):
    c.polyline([(0.3, 0.4), (0.5, 0.2), (0.7, 0.4)], 0.1, GREY)
    c.polyline([(0.3, 0.6), (0.5, 0.8), (0.7, 0.6)], 0.1, GREY)


def left_right(c):
    c.polyline([(0.4, 0.3), (0.2, 0.5), (0.4, 0.7)], 0.1, GREY)
    c.polyline([(0.6, 0.3), (0.8, 0.5), (0.6, 0.7)], 0.1, GREY)


def sort(c, asc):
    ys = (0.25, 0.45, 0.65) if asc else (0.65, 0.45, 0.25)
    for i, y in enumerate(ys):
        c.line(0.16, y, 0.3 + i * 0.16, y, 0.09, DARK)
    c.line(0.78, 0.18, 0.78, 0.8, 0.08, BLUE)
    if asc:
        c.poly([(0.64, 0.66), (0.92, 0.66), (0.78, 0.88)], BLUE)
    else:
        c.poly([(0.64, 0.32), (0.92, 0.32), (0.78, 0.1)], BLUE)


def help_icon(c):
    c.circle(0.5, 0.5, 0.42, BLUE)
    c.polyline([(0.36, 0.36), (0.42, 0.26), (0.58, 0.26), (0.64, 0.36), (0.5, 0.5), (0.5, 0.6)],
               0.1, WHITE)
    c.circle(0.5, 0.76, 0.06, WHITE)


def map_icon(c):
    c.circle(0.5, 0.38, 0.26, RED)
    c.poly([(0.28, 0.5), (0.72, 0.5), (0.5, 0.92)], RED)
    c.circle(0.5, 0.38, 0.1, WHITE)


def net(c):
    c.ring(0.5, 0.5, 0.4, 0.07, TEAL)
    c.line(0.1, 0.5, 0.9, 0.5, 0.06, TEAL)
    c.line(0.5, 0.1, 0.5, 0.9, 0.06, TEAL)
    c.ring(0.5, 0.5, 0.2, 0.06, TEAL)


def execute(c):
    gear(c, DARK)
    c.poly([(0.44, 0.38), (0.62, 0.5), (0.44, 0.62)], GREEN)


def file_icon(c):
    page(c)
    c.poly([(0.6, 0.12), (0.76, 0.28), (0.6, 0.28)], GREY)


def hint(c):
    c.circle(0.5, 0.5, 0.42, YELLOW)
    c.line(0.5, 0.44, 0.5, 0.74, 0.12, DARK)
    c.circle(0.5, 0.28, 0.07, DARK)


def object_icon(c):
    table_icon(c)


def paint(c):
    c.circle(0.5, 0.5, 0.4, "#e8d3b0")
    for (x, y, col) in ((0.34, 0.36, RED), (0.56, 0.28, BLUE), (0.7, 0.48, GREEN),
                        (0.36, 0.6, YELLOW)):
        c.circle(x, y, 0.08, col)
    c.circle(0.58, 0.68, 0.09, WHITE)


def sms(c):
    c.rect(0.1, 0.16, 0.9, 0.7, TEAL, 0.12)
    c.poly([(0.26, 0.66), (0.46, 0.66), (0.24, 0.9)], TEAL)
    dots(c, WHITE)


def progress_frames(size=32, count=8):
    frames = []
    for f in range(count):
        c = Canvas(size)
        for i in range(count):
            a = 2 * math.pi * i / count - math.pi / 2
            k = (i - f) % count
            shade = 60 + int(170 * k / (count - 1))
            col = "#%02x%02x%02x" % (shade, shade, min(255, shade + 30))
            c.circle(0.5 + 0.34 * math.cos(a), 0.5 + 0.34 * math.sin(a), 0.09, col)
        frames.append(c)
    return frames


def gif_lzw(indices, min_code=8):
    # Variable-length LZW as GIF wants it; resets the table when it is full.
    clear, eoi = 1 << min_code, (1 << min_code) + 1
    out, bitbuf, bitcount = bytearray(), 0, 0
    size = min_code + 1

    def emit(code):
        nonlocal bitbuf, bitcount
        bitbuf |= code << bitcount
        bitcount += size
        while bitcount >= 8:
            out.append(bitbuf & 0xff)
            bitbuf >>= 8
            bitcount -= 8

    table = {(i,): i for i in range(clear)}
    nxt = eoi + 1
    emit(clear)
    w = ()
    for k in indices:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        emit(table[w])
        if nxt < 4096:
            table[wk] = nxt
            nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            nxt = eoi + 1
            size = min_code + 1
        w = (k,)
    if w:
        emit(table[w])
    emit(eoi)
    if bitcount:
        out.append(bitbuf & 0xff)
    return bytes(out)


def gif(frames):
    # One global palette: index 0 transparent, then every colour the frames use.
    palette = [(0, 0, 0)]
    lookup = {}
    frame_idx = []
    for c in frames:
        idx = []
        for row in c.px:
            for r, g, b, a in row:
                if a < 128:
                    idx.append(0)
                    continue
                key = (r & 0xf8, g & 0xf8, b & 0xf8)
                if key not in lookup:
                    lookup[key] = len(palette)
                    palette.append(key)
                idx.append(lookup[key])
        frame_idx.append(idx)
    assert len(palette) <= 256
    palette += [(0, 0, 0)] * (256 - len(palette))
    n = frames[0].n
    data = bytearray(b"GIF89a" + struct.pack("<HHBBB", n, n, 0xf7, 0, 0))
    data += b"".join(bytes(p) for p in palette)
    data += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for idx in frame_idx:
        data += b"\x21\xf9\x04\x09" + struct.pack("<H", 10) + b"\x00\x00"
        data += b"\x2c" + struct.pack("<HHHHB", 0, 0, n, n, 0)
        lzw = gif_lzw(idx)
        data += b"\x08"
        for i in range(0, len(lzw), 255):
            block = lzw[i:i + 255]
            data += bytes([len(block)]) + block
        data += b"\x00"
    data += b"\x3b"
    return bytes(data)


def ico(draw, sizes=(16, 32, 48)):
    images = []
    for s in sizes:
        c = Canvas(s)
        draw(c)
        images.append((s, c.bmp_for_ico()))
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for s, blob in images:
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs += blob
    return head + entries + blobs


# Every image of the resource tree: (qrc prefix, file path under resources/, drawing).
IMAGES = [
    ("/lang", "img/lang/gb.png", flag_gb),
    ("/lang", "img/lang/ru.png", flag_ru),
    ("/img", "img/projects.png", table_icon),
    ("/img", "img/journal.png", journal),
    ("/img", "img/tools.png", gear),
    ("/img", "img/export.png", export_icon),
    ("/img", "img/add.png", plus),
    ("/img", "img/detail.png", detail),
    ("/img", "img/wait.png", wait),
    ("/img", "img/start.png", play),
    ("/img", "img/copyright.png", copyright_icon),
    ("/img", "img/user.png", person),
    ("/img", "img/folder.png", folder),
    ("/img", "img/letter.png", envelope),
    ("/img", "img/edit.png", pencil),
    ("/img", "img/stop.png", stop),
    ("/img", "img/monitor.png", monitor),
    ("/img", "img/refresh.png", refresh),
    ("/img", "img/storage/yandexDisk.png", yandex),
    ("/img", "img/storage/storage.png", storage),
    ("/img", "img/storage/googleDrive.png", drive),
    ("/ctrl", "img/ctrl/ok.png", check),
    ("/ctrl", "img/ctrl/quit.png", quit_icon),
    ("/ctrl", "img/ctrl/lightning.png", lightning),
    ("/ctrl", "img/ctrl/folder.png", folder),
    ("/ctrl", "img/ctrl/more.png", dots),
    ("/tool", "img/tool/down.png", lambda c: arrow(c, "down", DARK)),
    ("/tool", "img/tool/up.png", lambda c: arrow(c, "up", DARK)),
    ("/tool", "img/tool/left.png", lambda c: arrow(c, "left", DARK)),
    ("/tool", "img/tool/right.png", lambda c: arrow(c, "right", DARK)),
    ("/tool", "img/tool/cancel.png", cross),
    ("/tool", "img/tool/sep.png", sep),
    ("/tool", "img/tool/sep_bold.png", sep_bold),
    ("/tool", "img/tool/add.png", plus),
    ("/tool", "img/tool/plus.png", lambda c: plus(c, BLUE, 0.14)),
    ("/tool", "img/tool/minus.png", lambda c: c.line(0.18, 0.5, 0.82, 0.5, 0.14, BLUE)),
    ("/tool", "img/tool/refresh.png", refresh),
    ("/tool", "img/tool/search.png", magnifier),
    ("/tool", "img/tool/email.png", envelope),
    ("/tool", "img/tool/help.png", help_icon),
    ("/tool", "img/tool/map.png", map_icon),
    ("/tool", "img/tool/net.png", net),
    ("/tool", "img/tool/sort_asc.png", lambda c: sort(c, True)),
    ("/tool", "img/tool/sort_desc.png", lambda c: sort(c, False)),
    ("/tool", "img/tool/split_hor.png", lambda c: split(c, True)),
    ("/tool", "img/tool/split_ver.png", lambda c: split(c, False)),
    ("/tool", "img/tool/up_down.png", up_down),
    ("/tool", "img/tool/left_right.png", left_right),
    ("/btn", "img/btn/down_dis.png", lambda c: arrow(c, "down", "#b0b0b0")),
    ("/os", "img/os/windows.png", os_windows),
    ("/os", "img/os/linux.png", os_linux),
    ("/os", "img/os/android.png", os_android),
    ("/os", "img/os/apple.png", os_apple),
    ("/field", "img/field/date.png", calendar),
    ("/field", "img/field/time.png", clock),
    ("/field", "img/field/execute.png", execute),
    ("/field", "img/field/file.png", file_icon),
    ("/field", "img/field/hint.png", hint),
    ("/field", "img/field/object.png", object_icon),
    ("/field", "img/field/paint.png", paint),
    ("/field", "img/field/sms.png", sms),
]
PROGRESS = ("/img", "img/progress.gif")
PROGRAM_ICON = ("/img", "img/man6.ico")


def write(rel, data):
    path = os.path.join(OUT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    entries = {}
    for prefix, rel, draw in IMAGES:
        c = Canvas(32)
        draw(c)
        write(rel, c.png())
        entries.setdefault(prefix, []).append((rel, False))
    write(PROGRESS[1], gif(progress_frames()))
    entries.setdefault(PROGRESS[0], []).append((PROGRESS[1], False))
    write(PROGRAM_ICON[1], ico(program_icon))
    entries.setdefault(PROGRAM_ICON[0], []).append((PROGRAM_ICON[1], True))

    # Only the program icon is stored compressed (zlib); everything else as it is (a threshold
    # of 100 percent never compresses; rcc 5.15 still flags files with compress-algo="none").
    lines = ['<!DOCTYPE RCC><RCC version="1.0">',
             "<!-- Generated by tools/gen_images.py; do not edit. -->"]
    for prefix in sorted(entries):
        lines.append('<qresource prefix="%s">' % prefix)
        for rel, compressed in entries[prefix]:
            if compressed:
                lines.append('    <file compress-algo="zlib" compress="9" threshold="0">%s</file>'
                             % rel)
            else:
                lines.append('    <file threshold="100">%s</file>' % rel)
        lines.append("</qresource>")
    lines.append("</RCC>")
    write("images.qrc", ("\n".join(lines) + "\n").encode())


if __name__ == "__main__":
    main()
