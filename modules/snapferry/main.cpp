// snapferry.exe: the program's main is DoCopy.
#include "snapferry.h"

int wmain(int argc, WCHAR** argv) { return DoCopy(argc, argv); }
