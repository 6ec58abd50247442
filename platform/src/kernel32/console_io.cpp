// Standard handles and console input. The console of a process here is its
// standard input and output; the handles wrap duplicates of descriptors 0-2,
// so closing one never closes the stream under the process's feet.
#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "files/fileobject.h"
#include "tw/object.h"
#include "tw/errors.h"

using namespace tw;

HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    static std::mutex lock;
    static HANDLE handles[3] = {nullptr, nullptr, nullptr};
    int fd = nStdHandle == STD_INPUT_HANDLE    ? 0
             : nStdHandle == STD_OUTPUT_HANDLE ? 1
             : nStdHandle == STD_ERROR_HANDLE  ? 2
                                               : -1;
    if (fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> g(lock);
    if (!handles[fd]) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            setLastError(ERROR_INVALID_HANDLE);
            return INVALID_HANDLE_VALUE;
        }
        auto* f = new FileObject;
        f->fd = copy;
        f->access = fd == 0 ? GENERIC_READ : GENERIC_WRITE;
        handles[fd] = makeHandle(f);
    }
    return handles[fd];
}

BOOL WINAPI ReadConsoleW(HANDLE hConsoleInput, LPVOID lpBuffer, DWORD nNumberOfCharsToRead,
                         LPDWORD lpNumberOfCharsRead, PCONSOLE_READCONSOLE_CONTROL)
{
    Ref<FileObject> f(refHandleAs<FileObject>(hConsoleInput));
    if (!f || !lpBuffer || !lpNumberOfCharsRead) {
        setLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* out = static_cast<char16_t*>(lpBuffer);
    DWORD n = 0;
    // One UTF-8 sequence at a time, so nothing past the characters asked for is consumed.
    while (n < nNumberOfCharsToRead) {
        unsigned char lead;
        ssize_t r = ::read(f->fd, &lead, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            setLastError(win32FromErrno(errno));
            return FALSE;
        }
        if (r == 0) break;
        int more = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
        char32_t cp = more == 0 ? lead : more == 1 ? (lead & 0x1F) : more == 2 ? (lead & 0x0F) : (lead & 0x07);
        bool bad = more < 0;
        for (int i = 0; i < more; ++i) {
            unsigned char c;
            if (::read(f->fd, &c, 1) != 1 || (c & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (bad) cp = 0xFFFD;
        if (cp >= 0x10000) {
            if (n + 2 > nNumberOfCharsToRead) {
                out[n++] = 0xFFFD;  // no room for the pair: the character is lost, as a console would
                break;
            }
            cp -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(cp);
        }
        // A console in line mode hands over what was typed up to the line's end.
        if (cp == u'\n') break;
    }
    *lpNumberOfCharsRead = n;
    return TRUE;
}
