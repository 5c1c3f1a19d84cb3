"""Watches files grow on a server's side while clients write them, and says how each moved.

    progress.py FOLDER SIZE STOP_FILE NAME...

Every 0.1 s reads the size of FOLDER/NAME for each NAME until STOP_FILE exists, then prints one
line per NAME: "NAME SIZE LONGEST DONE", the file's last size, the longest time in seconds it went
without growing while it was short of SIZE (from when the file appeared, its client logged on and
sending, between growths, and from its last growth to the end when it never reached SIZE), and the
seconds from the start it took to reach SIZE ("-" when it did not).
"""
import os
import sys
import time

folder, size, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names = sys.argv[4:]
start = time.monotonic()
last = {n: 0 for n in names}
grew = {n: None for n in names}  # when it last grew, or appeared
longest = {n: 0.0 for n in names}
done = {n: None for n in names}


def look(now):
    for n in names:
        if done[n] is not None:
            continue
        try:
            now_size = os.stat(os.path.join(folder, n)).st_size
        except OSError:
            continue
        if grew[n] is None:
            grew[n] = now
        if now_size > last[n]:
            longest[n] = max(longest[n], now - grew[n])
            last[n], grew[n] = now_size, now
        if now_size >= size:
            done[n] = now - start


while not os.path.exists(stop):
    look(time.monotonic())
    time.sleep(0.1)
end = time.monotonic()
look(end)
for n in names:
    if done[n] is None:
        longest[n] = max(longest[n], end - (start if grew[n] is None else grew[n]))
    took = "-" if done[n] is None else f"{done[n]:.1f}"
    print(f"{n} {last[n]} {longest[n]:.1f} {took}")
