"""The waveform box's background: a dark field, lighter towards the middle line, with the
grid of half-scale lines and column marks, in a sunken frame."""

import os
import struct

from drawing import HERE


def back_bmp():
    w, h, mid = 520, 148, 74
    edge = (6, 9, 20)       # at the top and bottom
    centre = (18, 30, 54)   # near the middle line
    grid = (16, 22, 34)     # added on grid lines

    def base(y):
        t = abs(y - mid) / float(mid)
        t = t * t
        return tuple(centre[i] + (edge[i] - centre[i]) * t for i in range(3))

    rows = []
    for y in range(h):
        b = base(y)
        row = bytearray()
        for x in range(w):
            if y == mid:
                col = (150, 162, 182)
            else:
                boost = 0.0
                if y in (mid - 37, mid + 37):
                    boost = 0.75 if x % 2 == 0 else 0.35  # half-scale lines, dotted
                elif y in (mid - 18, mid - 55, mid + 18, mid + 55):
                    boost = 0.45 if x % 4 == 0 else 0.0
                if x % 52 == 51:
                    boost = max(boost, 0.6 if y % 2 == 0 else 0.3)
                col = tuple(b[i] + grid[i] * boost for i in range(3))
                if y == 0 or x == 0:                 # sunken frame: dark top and left
                    col = tuple(v * 0.45 for v in col)
                elif y == h - 1 or x == w - 1:       # light bottom and right
                    col = (46, 58, 84)
            row += bytes((int(round(col[2])), int(round(col[1])), int(round(col[0]))))
        rows.append(bytes(row))

    stride = w * 3  # 1560, a multiple of 4: no padding
    image = b"".join(reversed(rows))  # bottom-up
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(image), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, stride * h, 2835, 2835, 0, 0)
    with open(os.path.join(HERE, "back.bmp"), "wb") as f:
        f.write(header + info + image)
    print("wrote %-18s %5d bytes" % ("back.bmp", 54 + len(image)))
