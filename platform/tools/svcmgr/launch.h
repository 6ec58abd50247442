// From a service's ImagePath to a running process.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <winsvc.h>

namespace svcmgr {

// An ImagePath split as Windows splits a command line: the program (a DOS
// path) and its arguments.
struct CommandLine {
    std::u16string program;
    std::vector<std::u16string> args;
};

// Splits `imagePath` for a service of `type`. Recognises a quoted program with
// arguments; an unquoted one is taken whole when it names an existing file (so
// C:\Program Files\x.exe never runs C:\Program), else up to its first blank.
// %SystemRoot% and %windir% are expanded; driver forms "\SystemRoot\...",
// "\??\C:\..." and paths relative to the Windows folder are made absolute.
// `exists` tells whether a DOS path names a file.
CommandLine splitImagePath(std::u16string imagePath, DWORD type, const std::u16string& systemRoot,
                           bool (*exists)(const std::u16string& dos));

struct Launch {
    std::string program;             // host path
    std::vector<std::string> argv;   // argv[0] is the program
    std::vector<std::string> env;    // NAME=value
    std::string workDir;
    std::string logPath;             // stdout and stderr go here
};

// Starts the process in a session of its own; 0 with errno on failure.
pid_t spawn(const Launch& l);

}  // namespace svcmgr
