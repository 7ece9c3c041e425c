#!/usr/bin/env python3
"""Draws the application icon: icons/icon.svg and the PNG sizes the packaging and the window use.

The picture is described once, as a few shapes on a 256-unit square, and both the SVG and the
PNGs are made from that description so they cannot drift apart. The PNGs are rendered here with
signed distance fields (coverage = how far the pixel centre lies inside the shape edge), which
gives clean antialiasing at 32 px without any imaging library. Run it after changing the shapes:

    python3 tools/make_icons.py            # writes into icons/ beside this folder
"""
import math
import struct
import sys
import zlib
from pathlib import Path

UNITS = 256

# Dark navy tile with a slightly lighter top, framed by a faint edge that keeps it readable on
# dark desktops.
TILE = dict(x=8, y=8, size=240, radius=54)
TILE_TOP = (0x1C, 0x2B, 0x52)
TILE_BOTTOM = (0x0B, 0x14, 0x2E)
TILE_EDGE = (0x33, 0x47, 0x7A)
TILE_EDGE_WIDTH = 3

BLUE = (0x4D, 0xA3, 0xFF)
ORANGE = (0xFF, 0x9F, 0x1C)
STROKE = 24

# The ">" prompt as one bent stroke, the "_" cursor beside its foot, and three dots above the
# cursor: the assistant at work.
CHEVRON = [(64, 90), (116, 130), (64, 170)]
CURSOR = [(138, 170), (192, 170)]
DOTS = [(142, 84), (172, 84), (202, 84)]
DOT_RADIUS = 10


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def svg():
    t = TILE
    half = TILE_EDGE_WIDTH / 2
    chevron = " ".join("%g,%g" % p for p in CHEVRON)
    cursor = " ".join("%g,%g" % p for p in CURSOR)
    dots = "\n".join(
        '  <circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (x, y, DOT_RADIUS, hex_colour(ORANGE))
        for x, y in DOTS
    )
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" viewBox="0 0 {UNITS} {UNITS}">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{hex_colour(TILE_TOP)}"/>
      <stop offset="1" stop-color="{hex_colour(TILE_BOTTOM)}"/>
    </linearGradient>
  </defs>
  <rect x="{t['x']}" y="{t['y']}" width="{t['size']}" height="{t['size']}" rx="{t['radius']}" fill="url(#tile)"/>
  <rect x="{t['x'] + half:g}" y="{t['y'] + half:g}" width="{t['size'] - 2 * half:g}" height="{t['size'] - 2 * half:g}" rx="{t['radius'] - half:g}" fill="none" stroke="{hex_colour(TILE_EDGE)}" stroke-width="{TILE_EDGE_WIDTH}"/>
  <g fill="none" stroke="{hex_colour(BLUE)}" stroke-width="{STROKE}" stroke-linecap="round" stroke-linejoin="round">
    <polyline points="{chevron}"/>
    <polyline points="{cursor}"/>
  </g>
{dots}
</svg>
"""


# --- distances, in units; negative inside ----------------------------------------------------

def rounded_square(px, py):
    t = TILE
    half = t["size"] / 2
    cx, cy = t["x"] + half, t["y"] + half
    inner = half - t["radius"]
    qx, qy = abs(px - cx) - inner, abs(py - cy) - inner
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - t["radius"]


def segment(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    h = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    h = min(max(h, 0.0), 1.0)
    return math.hypot(px - ax - dx * h, py - ay - dy * h)


def polyline(px, py, points, width):
    return min(segment(px, py, points[i], points[i + 1]) for i in range(len(points) - 1)) - width / 2


def dots(px, py):
    return min(math.hypot(px - x, py - y) for x, y in DOTS) - DOT_RADIUS


def coverage(distance, unit_per_pixel):
    return min(max(0.5 - distance / unit_per_pixel, 0.0), 1.0)


def over(dst, rgb, alpha):
    """Straight-alpha source-over of one colour at `alpha` onto the pixel `dst` (r, g, b, a)."""
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    mix = [(c * alpha + d * a * (1.0 - alpha)) / out_a for c, d in zip(rgb, (r, g, b))]
    return (*mix, out_a)


def render(size):
    scale = UNITS / size
    rows = []
    for j in range(size):
        row = bytearray([0])  # PNG filter type: none
        for i in range(size):
            x, y = (i + 0.5) * scale, (j + 0.5) * scale
            pixel = (0.0, 0.0, 0.0, 0.0)
            d_tile = rounded_square(x, y)
            tile = coverage(d_tile, scale)
            if tile > 0.0:
                f = (y - TILE["y"]) / TILE["size"]
                base = tuple(top + (bottom - top) * f for top, bottom in zip(TILE_TOP, TILE_BOTTOM))
                pixel = over(pixel, base, tile)
                edge = abs(d_tile + TILE_EDGE_WIDTH / 2) - TILE_EDGE_WIDTH / 2
                pixel = over(pixel, TILE_EDGE, min(coverage(edge, scale), tile))
                prompt = min(polyline(x, y, CHEVRON, STROKE), polyline(x, y, CURSOR, STROKE))
                pixel = over(pixel, BLUE, coverage(prompt, scale))
                pixel = over(pixel, ORANGE, coverage(dots(x, y), scale))
            r, g, b, a = pixel
            row += bytes(round(min(max(v, 0.0), 255.0)) for v in (r, g, b)) + bytes([round(a * 255)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw_rows, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons"
    out.mkdir(parents=True, exist_ok=True)
    (out / "icon.svg").write_text(svg())
    large = render(256)
    files = {
        "32x32.png": render(32),
        "128x128.png": render(128),
        "128x128@2x.png": large,
        "icon.png": large,
    }
    for name, data in files.items():
        (out / name).write_bytes(data)
        print(f"{out / name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
