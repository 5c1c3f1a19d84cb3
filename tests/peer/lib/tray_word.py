#!/usr/bin/python3
"""How well the tray's readout word reads in a screenshot of the whole screen.

The tray icon's window is at X,Y and W by H pixels. Its background is the colour most common in
it (the tray's own, which the icon shows through); the word stands right of the mark, 32 pixels
in (4 + 23 + 5). Prints the WCAG 2 contrast against the background of the colour in the word's
box farthest from it (seen at least three times, so a corner's antialiasing does not count).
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
counts = collections.Counter(px[y][x] for y in range(H) for x in range(32, W))
best = max((ratio(background, c) for c, n in counts.items() if n >= 3), default=1.0)
print(f"{best:.2f}")
