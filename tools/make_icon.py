#!/usr/bin/env python3
"""Writes the launcher's application icon: a blue disc with a white "T" on a clear background.

Three images, in this order: 32x32 with 16 colours, 48x48 with 256 colours, 32x32 with
256 colours. Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys

# The 16-colour images use the classic VGA palette; the first 16 entries of the 256-colour
# palette are the same, followed by a ramp of blues for the disc's shading.
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
WHITE = 15
DARK_BLUE = 4
BLUE = 12
RAMP_START = 16
RAMP_LEN = 64


def palette(bits):
    colours = list(VGA)
    if bits == 8:
        for i in range(RAMP_LEN):
            t = i / (RAMP_LEN - 1)
            colours.append((int(40 + 80 * t), int(60 + 100 * t), int(140 + 115 * t)))
        colours += [(0, 0, 0)] * (256 - len(colours))
    return colours


def picture(size, bits):
    """Rows top to bottom of (colour index, opaque) pairs."""
    c = (size - 1) / 2.0
    r = size / 2.0 - 0.5
    stem = max(2, size // 8)
    bar_top, bar_bottom = size * 0.25, size * 0.25 + stem
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            d2 = (x - c) ** 2 + (y - c) ** 2
            if d2 > r * r:
                row.append((0, False))
                continue
            in_bar = bar_top <= y < bar_bottom and abs(x - c) <= size * 0.28
            in_stem = bar_top <= y < size * 0.78 and abs(x - c) <= stem / 2.0
            if in_bar or in_stem:
                row.append((WHITE, True))
            elif d2 > (r - 1.5) ** 2:
                row.append((DARK_BLUE, True))
            elif bits == 8:
                shade = 1.0 - (x + y) / (2.0 * (size - 1))   # light from the top left
                row.append((RAMP_START + int(shade * (RAMP_LEN - 1)), True))
            else:
                row.append((BLUE, True))
        rows.append(row)
    return rows


def image(size, bits):
    rows = picture(size, bits)
    colours = palette(bits)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, len(colours), 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in colours)
    xor_stride = ((size * bits + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):   # bottom-up
        line = bytearray(xor_stride)
        mline = bytearray(and_stride)
        for x, (index, opaque) in enumerate(row):
            if bits == 4:
                line[x // 2] |= index << (4 if x % 2 == 0 else 0)
            else:
                line[x] = index
            if not opaque:
                mline[x // 8] |= 0x80 >> (x % 8)
        xor += line
        mask += mline
    return header + pal + bytes(xor) + bytes(mask)


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if len(sys.argv) != 2:
        print("usage: make_icon.py OUTPUT.ico", file=sys.stderr)
        sys.exit(2)
    specs = [(32, 4), (48, 8), (32, 8)]
    images = [image(s, b) for s, b in specs]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (size, bits), data in zip(specs, images):
        colour_count = 16 if bits == 4 else 0   # 0 means 256 or more
        out += struct.pack("<BBBBHHII", size, size, colour_count, 0, 1, bits, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
