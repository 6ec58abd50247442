// A user's environment block.
#pragma once

#include "minwinbase.h"

// A UTF-16 block ("NAME=value" strings, each NUL-terminated, an empty string
// last) for the token's user: the machine's variables and the user's own
// (HOME, USER, ...). With bInherit the calling process's variables come first.
// A null token gives the machine's variables only.
BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment);
