#!/usr/bin/python3
"""Every probe of every dark page of a screenshot folder is readable.

For each NAME-dark-layout.json beside NAME-dark.png: within each probe's frame, the colour farthest
from the most common one (the probe's background) must reach 4.5:1 against it (WCAG 2 contrast),
so no text is drawn dark on dark. The pixels come from ImageMagick as raw RGB.
Usage: dark_contrast.py FOLDER; prints one line per failing probe and exits 1 when any fails.
"""
import collections, json, os, subprocess, sys

from contrast import ratio

folder = sys.argv[1]
failures, measured = [], 0
for name in sorted(os.listdir(folder)):
    if not name.endswith("-dark-layout.json"):
        continue
    doc = json.load(open(os.path.join(folder, name)))
    png = os.path.join(folder, name[: -len("-layout.json")] + ".png")
    w, h = int(doc["window"]["width"]), int(doc["window"]["height"])
    raw = subprocess.run(["convert", png, "-alpha", "off", "-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    if len(raw) != w * h * 3:
        sys.exit(f"{png}: {len(raw)} bytes of pixels for {w}x{h}")
    for p in doc["probes"]:
        x0, y0 = max(0, int(p["x"])), max(0, int(p["y"]))
        x1, y1 = min(w, int(p["x"] + p["width"])), min(h, int(p["y"] + p["height"]))
        if x1 - x0 < 2 or y1 - y0 < 2:
            continue
        counts = collections.Counter()
        for y in range(y0, y1):
            row = raw[(y * w + x0) * 3:(y * w + x1) * 3]
            counts.update(row[i:i + 3] for i in range(0, len(row), 3))
        background = counts.most_common(1)[0][0]
        # Stray single pixels (a corner's antialiasing) are not text.
        best = max((ratio(background, c) for c, n in counts.items() if n >= 3), default=1.0)
        measured += 1
        if best < 4.5:
            failures.append(f"{name} {p['kind']} {p['name']}: {best:.2f}:1 on "
                            f"#{background.hex()} at {x0},{y0} {x1 - x0}x{y1 - y0}")
print(f"dark contrast: {measured} probes measured")
if failures:
    print("\n".join(failures))
    sys.exit(1)
