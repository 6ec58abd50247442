#!/usr/bin/env bash
# Writes a plain 16x16 icon (one 32-bit image, a filled square) to $1. The
# Linux layer draws a program's icons itself; windres and twrc need files.
set -euo pipefail
{
  printf '\x00\x00\x01\x00\x01\x00'                                  # icon file, one image
  printf '\x10\x10\x00\x00\x01\x00\x20\x00\x68\x04\x00\x00\x16\x00\x00\x00'  # 16x16, 32 bits, 1128 bytes at 22
  printf '\x28\x00\x00\x00\x10\x00\x00\x00\x20\x00\x00\x00\x01\x00\x20\x00'  # bitmap header: 16 wide, 2x16 high
  head -c 24 /dev/zero
  for _ in $(seq 1 256); do printf '\x90\x60\x20\xff'; done          # the pixels, opaque
  head -c 64 /dev/zero                                              # the mask
} >"$1"
