#!/usr/bin/env python3
"""Packs PNG images into one .ico file (each image stored as PNG, 32-bit).

usage: make_ico.py OUT.ico IMAGE.png...

Windows Vista and later read PNG-compressed icon images; the sizes come from
each PNG's own header, so the directory cannot disagree with the pictures.
"""
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{name}: not a PNG")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if depth != 8 or colour != 6:
        sys.exit(f"{name}: not 8-bit RGBA (depth {depth}, colour type {colour})")
    if not (1 <= width <= 256 and 1 <= height <= 256):
        sys.exit(f"{name}: {width}x{height} does not fit an icon")
    return width, height


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, names = sys.argv[1], sys.argv[2:]
    images = []
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        images.append((png_size(data, name), data))
    images.sort(key=lambda i: i[0])
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, blobs = b"", b""
    for (width, height), data in images:
        # A dimension of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header + directory + blobs)
    import os
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
