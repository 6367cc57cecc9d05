#!/usr/bin/python3
"""Prints the centres of the areas of one exact colour in a picture (binary PPM, P6),
left to right, one "x y" per line; areas are told apart by a gap of over 8 pixels
across. Used to find the buttons of the desktop program in a screenshot, whatever
the fonts there make of their sizes.
    find_colour.py PICTURE.ppm RRGGBB [TOP_FRACTION BOTTOM_FRACTION]"""
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit("not an 8-bit binary PPM")
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def main():
    width, height, pixels = read_ppm(sys.argv[1])
    want = bytes.fromhex(sys.argv[2])
    top = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    bottom = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    columns = {}
    for y in range(int(height * top), int(height * bottom)):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        x = row.find(want)
        while x >= 0:
            if x % 3 == 0:
                columns.setdefault(x // 3, []).append(y)
            x = row.find(want, x + 1)
    areas, last = [], None
    for x in sorted(columns):
        if last is None or x - last > 8:
            areas.append([])
        areas[-1].append(x)
        last = x
    for xs in areas:
        ys = [y for x in xs for y in columns[x]]
        print((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)


if __name__ == "__main__":
    main()
