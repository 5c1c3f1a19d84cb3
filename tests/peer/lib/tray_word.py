#!/usr/bin/python3
"""How well the tray's mark and readout word read in a screenshot of the whole screen.

The tray icon's window (or the strip window) is at X,Y and W by H pixels. The pixels around the
mark and the word are the colour most common in it (what the view stands on: the tray's own colour
showing through, or a surface the view draws), and only the part of the window that colour spans
is looked at, less its rounded ends (5 pixels), so the tray beside a surface is not taken for the
word. The mark stands 4 to 27 pixels in, the word right of it, 32 pixels in (4 + 23 + 5). Prints,
for the mark and then the word, the WCAG 2 contrast against that colour of the colour in its box
farthest from it (seen at least three times, so a corner's antialiasing does not count), then
that colour as #RRGGBB, then the room the plate keeps above and below the mark: the fewer of the
rows of the plate's colour over the mark's box and under it.
Usage: tray_word.py PNG X Y W H
"""
import collections, subprocess, sys

from contrast import ratio

png = sys.argv[1]
X, Y, W, H = (int(v) for v in sys.argv[2:6])
raw = subprocess.run(["convert", png, "-crop", f"{W}x{H}+{X}+{Y}", "+repage", "-alpha", "off",
                      "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
if len(raw) != W * H * 3:
    sys.exit(f"{png}: {len(raw)} bytes for the icon's {W}x{H}")
px = [[raw[(y * W + x) * 3:(y * W + x) * 3 + 3] for x in range(W)] for y in range(H)]
background = collections.Counter(c for row in px for c in row).most_common(1)[0][0]


spanned = [(x, y) for y in range(H) for x in range(W) if px[y][x] == background]
left = min(x for x, _ in spanned) + 5
right = max(x for x, _ in spanned) - 5
top = min(y for _, y in spanned)
bottom = max(y for _, y in spanned)


def best(x0, x1):
    counts = collections.Counter(px[y][x] for y in range(top, bottom + 1)
                                 for x in range(max(x0, left), min(x1, right + 1)))
    return max((ratio(background, c) for c, n in counts.items() if n >= 3), default=1.0)


def room():
    columns = range(max(4, left), min(28, right + 1))
    clear = [all(px[y][x] == background for x in columns) for y in range(top, bottom + 1)]
    above = next((i for i, c in enumerate(clear) if not c), len(clear))
    below = next((i for i, c in enumerate(reversed(clear)) if not c), len(clear))
    return min(above, below)


print(f"{best(4, 27):.2f} {best(32, W):.2f} #{background.hex().upper()} {room()}")
