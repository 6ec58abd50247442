/* The class of MSXML 3.0's DOM document, for the Windows build: mingw-w64's
 * headers declare it, but none of its libraries defines it. */
#include <windows.h>

const CLSID CLSID_DOMDocument30 = {0xf5078f32, 0xc551, 0x11d3, {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
