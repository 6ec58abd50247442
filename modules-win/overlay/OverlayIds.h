// Resource numbers of the handler libraries.
#pragma once

#ifdef OVERLAY_VARIANT_UNCHECK
#define IDI_OVERLAY_BADGE 211
#else
#define IDI_OVERLAY_BADGE 220
#endif
#define IDR_TYPELIB 1
