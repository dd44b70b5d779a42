#!/usr/bin/python3
"""Decodes the composite image of a Photoshop document with Pillow, for the
reader tests: psd_composite.py IN OUT writes "MODE WIDTH HEIGHT\\n" and then
the pixels, interleaved, one byte a sample (P pictures as RGB, 1 as L; CMYK
and LAB as Pillow gives their channels). Exit status 2 when Pillow cannot
decode the file.

The layer and mask section is emptied before Pillow sees the file: only the
composite at the end is compared, and Pillow's layer parsing refuses some
documents whose composite is fine."""
import io
import struct
import sys

from PIL import Image


def without_layers(data):
    pos = 26
    for _ in range(2):  # colour mode data, image resources
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + n
    (n,) = struct.unpack(">I", data[pos:pos + 4])
    return data[:pos] + b"\0\0\0\0" + data[pos + 4 + n:]


def main():
    src, dst = sys.argv[1], sys.argv[2]
    try:
        data = without_layers(open(src, "rb").read())
        im = Image.open(io.BytesIO(data))
        im.load()
    except Exception as e:  # any refusal of Pillow's
        print(e, file=sys.stderr)
        return 2
    if im.mode == "P":
        im = im.convert("RGB")
    elif im.mode == "1":
        im = im.convert("L")
    with open(dst, "wb") as out:
        out.write(("%s %d %d\n" % (im.mode, im.width, im.height)).encode())
        out.write(im.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
