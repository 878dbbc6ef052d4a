#!/usr/bin/env python3
"""Prints the advance widths, in tenths of a pixel at 11 px, of the printable ASCII characters
of a TrueType font, as the C++ table in render/svg.cpp uses them.

    tools/badge_widths.py /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
"""
import struct
import sys


def tables(data):
    count = struct.unpack_from(">H", data, 4)[0]
    found = {}
    for i in range(count):
        tag, _, offset, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        found[tag.decode("latin-1")] = (offset, length)
    return found


def glyph_of(data, cmap_offset, code):
    count = struct.unpack_from(">H", data, cmap_offset + 2)[0]
    for i in range(count):
        platform, encoding, offset = struct.unpack_from(">HHI", data, cmap_offset + 4 + 8 * i)
        sub = cmap_offset + offset
        if (platform, encoding) in ((3, 1), (0, 3)) and struct.unpack_from(">H", data, sub)[0] == 4:
            segments = struct.unpack_from(">H", data, sub + 6)[0] // 2
            ends = sub + 14
            starts = ends + 2 * segments + 2
            deltas = starts + 2 * segments
            ranges = deltas + 2 * segments
            for s in range(segments):
                end = struct.unpack_from(">H", data, ends + 2 * s)[0]
                start = struct.unpack_from(">H", data, starts + 2 * s)[0]
                if start <= code <= end:
                    delta = struct.unpack_from(">h", data, deltas + 2 * s)[0]
                    range_offset = struct.unpack_from(">H", data, ranges + 2 * s)[0]
                    if range_offset == 0:
                        return (code + delta) & 0xFFFF
                    where = ranges + 2 * s + range_offset + 2 * (code - start)
                    glyph = struct.unpack_from(">H", data, where)[0]
                    return (glyph + delta) & 0xFFFF if glyph else 0
            return 0
    raise SystemExit("no Unicode cmap of format 4")


def main():
    data = open(sys.argv[1], "rb").read()
    found = tables(data)
    units = struct.unpack_from(">H", data, found["head"][0] + 18)[0]
    metrics = struct.unpack_from(">H", data, found["hhea"][0] + 34)[0]
    hmtx = found["hmtx"][0]
    widths = []
    for code in range(32, 127):
        glyph = min(glyph_of(data, found["cmap"][0], code), metrics - 1)
        advance = struct.unpack_from(">H", data, hmtx + 4 * glyph)[0]
        widths.append(int(advance * 110 / units + 0.5))
    for row in range(0, len(widths), 16):
        print("    " + ", ".join(str(w) for w in widths[row:row + 16]) + ",")


main()
