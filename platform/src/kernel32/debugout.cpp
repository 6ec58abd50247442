// Debugger output. As on Windows nothing is shown unless someone listens:
// with the machine's debug-print filter on ("debugprint=1" in machine.conf)
// each message goes to <machine>/debug.log as one whole line.
#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace {

void emit(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line.push_back('\n');
    std::string path = tw::machinePath("debug.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: appends from several threads or processes never interleave within it.
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
}

}  // namespace

void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    if (!lpOutputString || !tw::debugOutputOn()) return;
    emit(lpOutputString);
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
    if (!lpOutputString || !tw::debugOutputOn()) return;
    emit(tw::narrow(lpOutputString));
}
