#!/usr/bin/env python3
"""Writes platform/src/core/upcase_runs.inc, the table of upcase.cpp: the upper
case of every UTF-16 unit, as Windows compares file names (one unit to one unit; letters whose upper case
is several letters, such as U+00DF, stay as they are). Made from Python's own
character data; a letter outside ASCII never becomes an ASCII one (U+0131 and
U+017F keep their own names), so ASCII names fold exactly as before.
  scripts/upcase-table.py > platform/src/core/upcase_runs.inc"""
import sys

up = list(range(0x10000))
for c in range(0x10000):
    if 0xD800 <= c <= 0xDFFF:
        continue
    u = chr(c).upper()
    if len(u) == 1 and (c < 0x80 or ord(u) >= 0x80):
        up[c] = ord(u)

# Runs of units that move by the same amount, every unit or every other one.
runs = []
c = 0
while c < 0x10000:
    d = up[c] - c
    if d == 0:
        c += 1
        continue
    best = (1, 1)
    for stride in (1, 2):
        n = 1
        while (c + n * stride < 0x10000 and up[c + n * stride] - (c + n * stride) == d
               and all(up[c + n * stride - k] == c + n * stride - k for k in range(1, stride))):
            n += 1
        if n > best[1]:
            best = (stride, n)
    stride, n = best
    runs.append((c, n, stride, d))
    c += (n - 1) * stride + 1

out = sys.stdout
out.write("// The runs of UTF-16 units whose upper case is another unit: first unit,\n")
out.write("// how many, every unit or every other one, how far each moves.\n")
out.write("// Written by scripts/upcase-table.py; edit that, not this.\n")
line = "   "
for r in runs:
    item = " {0x%04X, %d, %d, %d}," % r
    if len(line) + len(item) > 118:
        out.write(line + "\n")
        line = "   "
    line += item
out.write(line + "\n")
