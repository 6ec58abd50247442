// The drawing interface, as far as the programs use it: 32-bit bitmaps made
// from pixels (for icons drawn at run time) and their release.
#pragma once

#include "windef.h"

// A bitmap of cx x cy pixels; with 32 bits per pixel the bits are BGRA rows,
// top row first, 4 * cx bytes each. A null pointer gives a cleared bitmap.
HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits);
BOOL WINAPI DeleteObject(HGDIOBJ ho);
