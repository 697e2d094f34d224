"""The drawing that make_assets.py's pictures are made with: colours and gradients, shapes
that say which points they hold, and a canvas that fills them anti-aliased and saves a PNG.

Shapes are filled by sampling every pixel on a SS x SS grid, so edges are anti-aliased; the
output is the same byte for byte on every run. Only the Python standard library is used.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))  # where the pictures are written
SS = 6  # samples per pixel side


# ---------------------------------------------------------------- colours

def rgb(hexstr, a=1.0):
    """'#rrggbb' -> (r, g, b, a) as floats 0..1."""
    h = hexstr.lstrip("#")
    return (int(h[0:2], 16) / 255.0, int(h[2:4], 16) / 255.0, int(h[4:6], 16) / 255.0, a)


def mix(c0, c1, t):
    return tuple(c0[i] + (c1[i] - c0[i]) * t for i in range(4))


def ramp(stops, t):
    """stops: [(position, colour), ...] in rising order."""
    if t <= stops[0][0]:
        return stops[0][1]
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0.0)
    return stops[-1][1]


def linear(x0, y0, x1, y1, stops):
    """A linear gradient from (x0, y0) to (x1, y1)."""
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def paint(x, y):
        return ramp(stops, ((x - x0) * dx + (y - y0) * dy) / length2)
    return paint


def radial(cx, cy, r, stops):
    def paint(x, y):
        return ramp(stops, math.hypot(x - cx, y - cy) / r)
    return paint


# ---------------------------------------------------------------- shapes

class Shape:
    bbox = (0.0, 0.0, 0.0, 0.0)

    def hit(self, x, y):
        raise NotImplementedError

    def __or__(self, other):
        return Union(self, other)

    def __and__(self, other):
        return Intersect(self, other)

    def __sub__(self, other):
        return Difference(self, other)

    def moved(self, dx, dy):
        return Moved(self, dx, dy)


class Union(Shape):
    def __init__(self, *parts):
        self.parts = parts
        self.bbox = (min(p.bbox[0] for p in parts), min(p.bbox[1] for p in parts),
                     max(p.bbox[2] for p in parts), max(p.bbox[3] for p in parts))

    def hit(self, x, y):
        return any(p.hit(x, y) for p in self.parts)


class Intersect(Shape):
    def __init__(self, a, b):
        self.a, self.b = a, b
        self.bbox = (max(a.bbox[0], b.bbox[0]), max(a.bbox[1], b.bbox[1]),
                     min(a.bbox[2], b.bbox[2]), min(a.bbox[3], b.bbox[3]))

    def hit(self, x, y):
        return self.a.hit(x, y) and self.b.hit(x, y)


class Difference(Shape):
    def __init__(self, a, b):
        self.a, self.b = a, b
        self.bbox = a.bbox

    def hit(self, x, y):
        return self.a.hit(x, y) and not self.b.hit(x, y)


class Moved(Shape):
    def __init__(self, s, dx, dy):
        self.s, self.dx, self.dy = s, dx, dy
        b = s.bbox
        self.bbox = (b[0] + dx, b[1] + dy, b[2] + dx, b[3] + dy)

    def hit(self, x, y):
        return self.s.hit(x - self.dx, y - self.dy)


class Ellipse(Shape):
    def __init__(self, cx, cy, rx, ry=None, angle=0.0):
        ry = rx if ry is None else ry
        self.cx, self.cy, self.rx, self.ry = cx, cy, rx, ry
        a = math.radians(angle)
        self.c, self.s = math.cos(a), math.sin(a)
        r = max(rx, ry)
        self.bbox = (cx - r, cy - r, cx + r, cy + r)

    def hit(self, x, y):
        dx, dy = x - self.cx, y - self.cy
        u = dx * self.c + dy * self.s
        v = -dx * self.s + dy * self.c
        return (u / self.rx) ** 2 + (v / self.ry) ** 2 <= 1.0


def Circle(cx, cy, r):
    return Ellipse(cx, cy, r)


class RoundRect(Shape):
    def __init__(self, x0, y0, x1, y1, r):
        self.x0, self.y0, self.x1, self.y1, self.r = x0, y0, x1, y1, r
        self.bbox = (x0, y0, x1, y1)

    def hit(self, x, y):
        if x < self.x0 or x > self.x1 or y < self.y0 or y > self.y1:
            return False
        r = self.r
        dx = max(self.x0 + r - x, 0.0, x - (self.x1 - r))
        dy = max(self.y0 + r - y, 0.0, y - (self.y1 - r))
        return dx * dx + dy * dy <= r * r


class Polygon(Shape):
    def __init__(self, points):
        self.pts = list(points)
        xs = [p[0] for p in self.pts]
        ys = [p[1] for p in self.pts]
        self.bbox = (min(xs), min(ys), max(xs), max(ys))

    def hit(self, x, y):
        inside = False
        pts = self.pts
        j = len(pts) - 1
        for i in range(len(pts)):
            xi, yi = pts[i]
            xj, yj = pts[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                inside = not inside
            j = i
        return inside


def _segment_distance2(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    l2 = dx * dx + dy * dy
    t = 0.0 if l2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / l2))
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py


class Polyline(Shape):
    """A stroke of half width hw along the points, with round joins and caps."""

    def __init__(self, points, hw, closed=False):
        self.pts = list(points)
        if closed:
            self.pts.append(self.pts[0])
        self.hw2 = hw * hw
        xs = [p[0] for p in self.pts]
        ys = [p[1] for p in self.pts]
        self.bbox = (min(xs) - hw, min(ys) - hw, max(xs) + hw, max(ys) + hw)

    def hit(self, x, y):
        pts = self.pts
        if len(pts) == 1:
            return _segment_distance2(x, y, pts[0][0], pts[0][1], pts[0][0], pts[0][1]) <= self.hw2
        for (ax, ay), (bx, by) in zip(pts, pts[1:]):
            if _segment_distance2(x, y, ax, ay, bx, by) <= self.hw2:
                return True
        return False


class Arc(Shape):
    """A stroke of half width hw along a circle arc, angles in degrees (y down), round caps."""

    def __init__(self, cx, cy, r, hw, a0, a1):
        self.cx, self.cy, self.r, self.hw = cx, cy, r, hw
        self.a0, self.a1 = a0, a1
        self.ends = [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a)))
                     for a in (a0, a1)]
        self.bbox = (cx - r - hw, cy - r - hw, cx + r + hw, cy + r + hw)

    def hit(self, x, y):
        dx, dy = x - self.cx, y - self.cy
        d = math.hypot(dx, dy)
        if abs(d - self.r) <= self.hw:
            a = math.degrees(math.atan2(dy, dx))
            while a < self.a0:
                a += 360.0
            if a <= self.a1:
                return True
        return any((x - ex) ** 2 + (y - ey) ** 2 <= self.hw * self.hw for ex, ey in self.ends)


# ---------------------------------------------------------------- canvas

class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [(0.0, 0.0, 0.0, 0.0)] * (w * h)  # premultiplied

    def draw(self, shape, paint, alpha=1.0):
        x0, y0, x1, y1 = shape.bbox
        offsets = [(i + 0.5) / SS for i in range(SS)]
        n = float(SS * SS)
        for py in range(max(0, int(math.floor(y0))), min(self.h, int(math.ceil(y1)) + 1)):
            for px in range(max(0, int(math.floor(x0))), min(self.w, int(math.ceil(x1)) + 1)):
                count = 0
                for oy in offsets:
                    for ox in offsets:
                        if shape.hit(px + ox, py + oy):
                            count += 1
                if not count:
                    continue
                r, g, b, a = paint(px + 0.5, py + 0.5) if callable(paint) else paint
                a *= alpha * count / n
                i = py * self.w + px
                pr, pg, pb, pa = self.px[i]
                k = 1.0 - a
                self.px[i] = (r * a + pr * k, g * a + pg * k, b * a + pb * k, a + pa * k)

    def rows_rgba(self):
        rows = []
        for y in range(self.h):
            row = bytearray()
            for x in range(self.w):
                r, g, b, a = self.px[y * self.w + x]
                if a <= 0.0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes(int(round(min(1.0, max(0.0, c / a)) * 255)) for c in (r, g, b))
                row.append(int(round(min(1.0, a) * 255)))
            rows.append(bytes(row))
        return rows

    def save_png(self, name):
        rows = self.rows_rgba()
        raw = b"".join(b"\0" + row for row in rows)

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

        data = (b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        print("wrote %-18s %5d bytes" % (name, len(data)))


# ---------------------------------------------------------------- palette

OUTLINE = rgb("#4a3312")       # dark brown, a shade darker than the label text
SHADOW = rgb("#3a2708", 0.28)
CREAM = rgb("#fff8e8")


def vgrad(y0, y1, top, bottom):
    return linear(0, y0, 0, y1, [(0.0, rgb(top)), (1.0, rgb(bottom))])


def outlined(c, outer, inner, fill, outline=OUTLINE, shadow=True):
    """Draws a soft shadow, the outline (outer shape) and the fill (inner shape)."""
    if shadow:
        c.draw(outer.moved(0.8, 1.2), SHADOW)
    c.draw(outer, outline)
    c.draw(inner, fill)


def gloss(c, shape, y0, y1, strength=0.55):
    """A white sheen over the upper part of a shape, fading downwards."""
    c.draw(shape, linear(0, y0, 0, y1, [(0.0, (1, 1, 1, strength)), (1.0, (1, 1, 1, 0.0))]))
