#!/usr/bin/python3
"""Draws the program's icon from its geometry and writes skyglass.ico.

The picture: a dark grey upright block whose top edge has a V-shaped notch,
with four light grey square panes in two rows of two, outlined in white, on a
transparent background. Nine images: 8 bits per pixel (a grey palette and a
1-bit transparency mask) at 256, 48, 32 and 16 pixels, and 32 bits per pixel
(straight alpha) at 256, 64, 48, 32 and 16 pixels; the 32-bit 256-pixel image
is stored as PNG, the others as bitmaps.

Usage: make_icon.py [OUTPUT]   (default: skyglass.ico next to this script)
"""

import os
import struct
import sys
import zlib

# Geometry on a 32-unit grid, y pointing down; the vertical axis is x = 16.
GRID = 32
BLOCK = (4, 2, 28, 30)            # left, top, right, bottom
NOTCH_HALF_WIDTH = 5              # half the V's opening on the top edge
NOTCH_APEX = 8                    # y of the V's lowest point, on the axis
PANE_COLUMNS = ((8, 15), (17, 24))
PANE_ROWS = ((12, 19), (21, 28))
PANES_CENTRE = (16, 20)
OUTLINE = 1.25                    # white outline, inside the pane's square

DARK_GREY = 64
LIGHT_GREY = 192
WHITE = 255

IMAGES = ((256, 8), (48, 8), (32, 8), (16, 8),
          (256, 32), (64, 32), (48, 32), (32, 32), (16, 32))
SAMPLES = 4  # per axis and pixel


def round_half_up(value):
    return int(value + 0.5) if value >= 0 else -int(-value + 0.5)


class Layout:
    """The geometry scaled to one image size, in pixels."""

    def __init__(self, size):
        scale = size / GRID
        self.block = tuple(round_half_up(v * scale) for v in BLOCK)
        self.axis = 16 * scale
        self.notch_half_width = NOTCH_HALF_WIDTH * scale
        self.notch_apex = NOTCH_APEX * scale

        # Pane edges land on whole pixels; halves round away from the
        # middle of the panes, so that both panes of a row or column keep
        # one size.
        def snap(value, centre):
            return centre * scale + round_half_up((value - centre) * scale)

        self.columns = [tuple(snap(v, PANES_CENTRE[0]) for v in c) for c in PANE_COLUMNS]
        self.rows = [tuple(snap(v, PANES_CENTRE[1]) for v in r) for r in PANE_ROWS]
        self.outline = max(1, round_half_up(OUTLINE * scale))

    def in_notch(self, x, y):
        """True where the V cut into the top edge removes the block."""
        offset = abs(x - self.axis)
        if offset >= self.notch_half_width:
            return False
        top = self.block[1]
        return y < self.notch_apex - (self.notch_apex - top) * offset / self.notch_half_width

    def colour_at(self, x, y):
        """Grey level of the picture at (x, y), or None where it is transparent."""
        left, top, right, bottom = self.block
        if not (left <= x < right and top <= y < bottom) or self.in_notch(x, y):
            return None
        t = self.outline
        for x0, x1 in self.columns:
            if not x0 <= x < x1:
                continue
            for y0, y1 in self.rows:
                if not y0 <= y < y1:
                    continue
                inner = x0 + t <= x < x1 - t and y0 + t <= y < y1 - t
                return LIGHT_GREY if inner else WHITE
        return DARK_GREY


def render(size):
    """Rows of (grey, coverage) per pixel: coverage counts the opaque samples."""
    layout = Layout(size)
    step = 1.0 / SAMPLES
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = 0
            covered = 0
            for sy in range(SAMPLES):
                y = py + (sy + 0.5) * step
                for sx in range(SAMPLES):
                    grey = layout.colour_at(px + (sx + 0.5) * step, y)
                    if grey is not None:
                        total += grey
                        covered += 1
            row.append(((total + covered // 2) // covered if covered else 0, covered))
        rows.append(row)
    return rows


def mask_rows(size, transparent):
    """The 1-bit AND mask, bottom-up, rows padded to 32 bits: 1 = transparent."""
    stride = (size + 31) // 32 * 4
    out = bytearray()
    for py in reversed(range(size)):
        row = bytearray(stride)
        for px in range(size):
            if transparent(px, py):
                row[px // 8] |= 0x80 >> (px % 8)
        out += row
    return bytes(out)


def bitmap_header(size, bits, image_bytes):
    # BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
    return struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bits, 0,
                       image_bytes, 0, 0, 0, 0)


def bitmap_8bit(size, pixels):
    samples = SAMPLES * SAMPLES
    # A pixel is opaque when at least half of it is covered.
    opaque = [[covered * 2 >= samples for _, covered in row] for row in pixels]
    palette = b''.join(bytes((g, g, g, 0)) for g in range(256))
    stride = (size + 3) // 4 * 4
    colours = bytearray()
    for py in reversed(range(size)):
        row = bytearray(stride)
        for px in range(size):
            # The palette is a grey ramp, so the index is the grey level;
            # transparent pixels are black, which the mask leaves unchanged.
            row[px] = pixels[py][px][0] if opaque[py][px] else 0
        colours += row
    mask = mask_rows(size, lambda px, py: not opaque[py][px])
    return bitmap_header(size, 8, len(colours) + len(mask)) + palette + bytes(colours) + mask


def alpha_of(covered):
    samples = SAMPLES * SAMPLES
    return (covered * 255 + samples // 2) // samples


def bitmap_32bit(size, pixels):
    colours = bytearray()
    for py in reversed(range(size)):
        for grey, covered in pixels[py]:
            colours += bytes((grey, grey, grey, alpha_of(covered)))
    mask = mask_rows(size, lambda px, py: pixels[py][px][1] == 0)
    return bitmap_header(size, 32, len(colours) + len(mask)) + bytes(colours) + mask


def png_chunk(kind, data):
    return (struct.pack('>I', len(data)) + kind + data +
            struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))


def png_32bit(size, pixels):
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter type None
        for grey, covered in row:
            raw += bytes((grey, grey, grey, alpha_of(covered)))
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', header) +
            png_chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + png_chunk(b'IEND', b''))


def icon_file():
    pictures = {}
    images = []
    for size, bits in IMAGES:
        if size not in pictures:
            pictures[size] = render(size)
        pixels = pictures[size]
        if bits == 8:
            images.append(bitmap_8bit(size, pixels))
        elif size == 256:
            images.append(png_32bit(size, pixels))
        else:
            images.append(bitmap_32bit(size, pixels))
    out = bytearray(struct.pack('<HHH', 0, 1, len(IMAGES)))
    offset = 6 + 16 * len(IMAGES)
    for (size, bits), data in zip(IMAGES, images):
        # Width and height 0 stand for 256; colour count 0: no palette or 256 entries.
        side = size % 256
        out += struct.pack('<BBBBHHII', side, side, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'skyglass.ico')
    with open(path, 'wb') as f:
        f.write(icon_file())


if __name__ == '__main__':
    main()
