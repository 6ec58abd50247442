// The one map from a host errno to the Windows error the layer reports.
#pragma once

#include <winnt.h>

namespace tw {

// As the file calls report it (ENOENT -> ERROR_FILE_NOT_FOUND, EACCES ->
// ERROR_ACCESS_DENIED, ...); ERROR_GEN_FAILURE for an errno with no match.
DWORD win32FromErrno(int err);

// As starting a program reports it: what cannot be run (ENOEXEC, EISDIR) is
// ERROR_BAD_EXE_FORMAT, too long a command line ERROR_FILENAME_EXCED_RANGE,
// the rest as above.
DWORD win32FromExecErrno(int err);

}  // namespace tw
