#!/usr/bin/env python3
"""The row icons of an opened menu, found on a screenshot, and their contrast
against the menu's background (WCAG 2's ratio of relative luminances).

    menu_contrast.py BEFORE.png MENU.png

BEFORE is the screen without the menu, MENU the same screen with it open.
The menu is the largest area of one colour that appeared between the two;
in each of its rows the first mark from the left, or from the right, is an
icon when it is about square and stands apart from the label, and icons
line up in one column. Prints one line per icon, top to
bottom: "TOP BOTTOM #RRGGBB RATIO", with the icon's colour taken as its
pixel of most contrast (an icon's solid core; anti-aliased edges only lie
between it and the background). Exit status 1 when no menu is found.

Pure Python with ImageMagick's `convert` for decoding: the test machines have
no imaging module for Python.
"""
import subprocess
import sys
from collections import Counter

# A pixel differs from another when any channel does by more than this; a
# pixel that the menu changed, by more than CHANGED (a white menu over a
# light grey panel).
DIFFERENT = 24
CHANGED = 6


def load(path):
    ppm = subprocess.run(["convert", path, "-alpha", "off", "ppm:-"], check=True, capture_output=True).stdout
    # P6 header: magic, width, height, maxval, each followed by whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    data = ppm[pos + 1:]
    return width, height, data


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def differs(a, b, by=DIFFERENT):
    return max(abs(a[0] - b[0]), abs(a[1] - b[1]), abs(a[2] - b[2])) > by


def longest_run(flags, around, gap=4):
    """The run of true flags that holds index `around`, as (first, last),
    across gaps of up to `gap` false ones (a separator line)."""
    first = last = around
    while True:
        before = [i for i in range(max(0, first - gap - 1), first) if flags[i]]
        if not before:
            break
        first = before[0]
    while True:
        after = [i for i in range(last + 1, min(len(flags), last + gap + 2)) if flags[i]]
        if not after:
            break
        last = after[-1]
    return first, last


def find_menu(width, height, before, after):
    def pixel(data, x, y):
        i = 3 * (y * width + x)
        return data[i], data[i + 1], data[i + 2]

    # The menu's background is the commonest colour among what changed.
    changed = Counter()
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            p = pixel(after, x, y)
            if differs(p, pixel(before, x, y), CHANGED):
                changed[p] += 1
    if not changed:
        return None
    background = changed.most_common(1)[0][0]

    def is_background(x, y):
        p = pixel(after, x, y)
        return not differs(p, background, 2) and differs(pixel(before, x, y), p, CHANGED)

    # Rows and columns mostly of that new colour: the menu, apart from a
    # highlighted tray icon or a pointer that changed beside it.
    rows = [sum(is_background(x, y) for x in range(0, width, 2)) for y in range(height)]
    top_row = max(range(height), key=rows.__getitem__)
    top, bottom = longest_run([count > rows[top_row] * 0.2 for count in rows], top_row)
    columns = [sum(is_background(x, y) for y in range(top, bottom + 1, 2)) for x in range(width)]
    top_column = max(range(width), key=columns.__getitem__)
    left, right = longest_run([count > columns[top_column] * 0.2 for count in columns], top_column)
    def changed_pixel(x, y):
        # What the menu left as it was (the desktop in its rounded corners)
        # is the background.
        p = pixel(after, x, y)
        return p if differs(p, pixel(before, x, y), CHANGED) else background

    return background, left, top, right, bottom, changed_pixel


def runs(values, gap):
    """Sorted values grouped where they lie within `gap` of each other."""
    groups = []
    for v in sorted(values):
        if groups and v <= groups[-1][1] + gap:
            groups[-1][1] = v
        else:
            groups.append([v, v])
    return groups


def icons(menu):
    background, left, top, right, bottom, pixel = menu
    # Inside the menu's border.
    left, top, right, bottom = left + 2, top + 2, right - 2, bottom - 2
    width = right - left + 1
    marks = {}
    for y in range(top, bottom + 1):
        row = [x for x in range(left, right + 1) if differs(pixel(x, y), background)]
        # A separator, or a highlighted row, spans the menu: not a mark.
        if len(row) > width // 2:
            continue
        for x in row:
            marks[(x, y)] = pixel(x, y)
    # Each menu row's marks, and in each the first group of marks from
    # either end (hosts put icons before the label or after it): an icon
    # when it is about square and apart from the rest (a label's first word
    # is wider than it is high).
    candidates = {"left": [], "right": []}
    for row_top, row_bottom in runs({y for _, y in marks}, 2):
        xs = {x for x, y in marks if row_top <= y <= row_bottom}
        groups = runs(xs, 3)
        for end, group, gap in (("left", groups[0], groups[1][0] - groups[0][1] if len(groups) > 1 else None),
                                ("right", groups[-1], groups[-1][0] - groups[-2][1] if len(groups) > 1 else None)):
            group_left, group_right = group
            ys = [y for x, y in marks if group_left <= x <= group_right and row_top <= y <= row_bottom]
            icon_top, icon_bottom = min(ys), max(ys)
            side = max(group_right - group_left, icon_bottom - icon_top) + 1
            square = abs((group_right - group_left) - (icon_bottom - icon_top)) <= side // 3 + 2
            if square and (gap is None or gap > 4):
                candidates[end].append((group_left, group_right, icon_top, icon_bottom))
    # Icons line up in one column: the commonest edge on the side with the
    # most of them, give or take.
    def edge(end, candidate):
        return (candidate[0] if end == "left" else candidate[1]) // 4

    best = []
    for end, found_there in candidates.items():
        if not found_there:
            continue
        column = Counter(edge(end, c) for c in found_there).most_common(1)[0][0]
        lined_up = [c for c in found_there if abs(edge(end, c) - column) <= 1]
        if len(lined_up) > len(best):
            best = lined_up
    found = []
    for icon_left, icon_right, icon_top, icon_bottom in best:
        colours = [marks[(x, y)] for (x, y) in marks
                   if icon_left <= x <= icon_right and icon_top <= y <= icon_bottom]
        best = max(colours, key=lambda c: ratio(c, background))
        found.append((icon_top, icon_bottom, best, ratio(best, background)))
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: menu_contrast.py BEFORE.png MENU.png")
    width, height, before = load(sys.argv[1])
    width2, height2, after = load(sys.argv[2])
    if (width, height) != (width2, height2):
        sys.exit("the screenshots differ in size")
    menu = find_menu(width, height, before, after)
    if menu is None:
        print("no menu on the screenshot", file=sys.stderr)
        sys.exit(1)
    background, left, top, right, bottom, _ = menu
    print("menu %dx%d+%d+%d background #%02x%02x%02x" % (right - left + 1, bottom - top + 1, left, top, *background),
          file=sys.stderr)
    for band_top, band_bottom, colour, contrast in icons(menu):
        print("%d %d #%02x%02x%02x %.2f" % (band_top, band_bottom, *colour, contrast))


if __name__ == "__main__":
    main()
