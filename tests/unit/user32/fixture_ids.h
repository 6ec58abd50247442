// Resource numbers of the compiler's fixture script.
#pragma once

#define IDS_FIRST 0
#define IDS_LAST_OF_BLOCK 15
#define IDS_NEXT_BLOCK 16
#define IDS_QUOTED 33
#define IDS_ACCENTED 34
#define IDS_EMPTY_NEIGHBOUR 35

#define IDR_MAIN 200
#define IDM_OPEN 201
#define IDM_EXIT 202
#define IDM_HELP 203

#ifdef FIXTURE_VARIANT
#define IDS_VARIANT 40
#else
#define IDS_VARIANT 41
#endif
