// Window-manager base types: the handles of windows, icons, menus, bitmaps
// and accelerator tables, message parameters, points and rectangles.
#pragma once

#include "minwindef.h"
#include "winnt.h"

typedef struct HWND__* HWND;

// Unions inside the records are anonymous.
#ifndef DUMMYUNIONNAME
#define DUMMYUNIONNAME
#endif

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HMENU__* HMENU;
typedef struct HBITMAP__* HBITMAP;
typedef struct HBRUSH__* HBRUSH;
typedef struct HACCEL__* HACCEL;
typedef HANDLE HGDIOBJ;
typedef struct HDC__* HDC;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;
