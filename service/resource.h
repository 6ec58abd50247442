// Resource ids of the diagnostic build's window.
#pragma once

#define IDS_APP_TITLE 103
#define IDD_ABOUTBOX 103
#define IDM_ABOUT 104
#define IDM_EXIT 105
#define IDI_SERVICE 107
#define IDI_SMALL 108
#define IDC_SERVICE 109

// Windows' own resource headers define it only for the resource compiler's
// MFC flavour; a label that no code addresses.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
