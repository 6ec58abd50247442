// Debugger output. As on Windows nothing is shown unless someone listens:
// with the machine's debug-print filter on ("debugprint=1" in machine.conf)
// each message goes to <machine>/debug.log as one whole line.
#include <windows.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace {

// The log stays open between lines; it is opened again when the process
// moves to another machine or the file at its name is no longer the one
// open (removed, replaced, moved away), which one stat per line tells.
struct Log {
    std::mutex lock;
    int fd = -1;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

Log& theLog()
{
    static Log* made = [] {
        Log* l = new Log;  // never destroyed: traces may come while the process exits
        // Held across a fork, so the child never starts with it taken by a
        // thread that did not come along; the child keeps the descriptor,
        // whose appends stay whole between the two as between threads.
        pthread_atfork([] { theLog().lock.lock(); }, [] { theLog().lock.unlock(); }, [] { theLog().lock.unlock(); });
        return l;
    }();
    return *made;
}

// With the log's lock held: the descriptor for `path`, opened again when needed.
int logFor(Log& l, const std::string& path)
{
    struct stat st;
    if (l.fd >= 0 && l.path == path && ::stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino)
        return l.fd;
    if (l.fd >= 0) ::close(l.fd);
    l.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (l.fd < 0) return -1;
    if (::fstat(l.fd, &st) != 0) {
        ::close(l.fd);
        return l.fd = -1;
    }
    l.path = path;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    return l.fd;
}

void emit(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line.push_back('\n');
    std::string path = tw::machinePath("debug.log");
    Log& l = theLog();
    std::lock_guard<std::mutex> g(l.lock);
    int fd = logFor(l, path);
    if (fd < 0) return;
    // One write per line: appends from several threads or processes never interleave within it.
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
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
