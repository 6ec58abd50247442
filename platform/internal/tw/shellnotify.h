// The shell's change notices between SHChangeNotify and the explorer.exe host.
// Each host listening in a session has a socket in <machine>/run/shell/<session>/
// named after its process id; a notice is one connection to each of them.
// Layer-internal.
#pragma once

#include <optional>
#include <string>

#include "windows.h"

namespace tw {

struct ShellNotice {
    LONG event = 0;        // SHCNE_*
    std::u16string item1;  // DOS paths; empty when the notice names no item
    std::u16string item2;
};

// The folder of the listeners of `session`.
std::string shellNoticeFolder(DWORD session);

// Hands `notice` to every listener of the caller's session. With
// `waitHandled` each listener is waited for (up to `timeoutMs` apiece) until
// it has handled the notice, as SHCNF_FLUSH asks.
void sendShellNotice(const ShellNotice& notice, bool waitHandled, int timeoutMs = 5000);

class ShellNoticeListener {
public:
    ShellNoticeListener() = default;
    ~ShellNoticeListener();
    ShellNoticeListener(const ShellNoticeListener&) = delete;
    ShellNoticeListener& operator=(const ShellNoticeListener&) = delete;

    // Starts listening in the caller's session; false (errno set) on failure.
    bool open();
    void close();
    int fd() const { return fd_; }  // readable when a notice waits
    const std::string& path() const { return path_; }

    // The next notice, waiting up to `timeoutMs` (-1: no limit); nothing on
    // time-out or a malformed message. The sender is told that the notice was
    // handled by done(), or when the next one is taken.
    std::optional<ShellNotice> next(int timeoutMs);
    void done();

private:
    int fd_ = -1;
    int peer_ = -1;  // connection of the notice being handled
    std::string path_;
};

}  // namespace tw
