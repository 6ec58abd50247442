#include "folder_guard.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace fs = std::filesystem;

namespace twtest {

void RemoveFolder(const std::string& dir)
{
    std::error_code ec;
    struct stat top{};
    if (::lstat(dir.c_str(), &top) != 0) return;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_dev != top.st_dev) {
            it.disable_recursion_pending();  // a mount: not ours to empty
            continue;
        }
        ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(dir, ec);
}

FolderGuard::FolderGuard(std::string dir) : dir_(std::move(dir))
{
    // A socket pair rather than a pipe: telling a watcher that is gone must
    // not raise SIGPIPE in the test.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;  // the destructor still removes it
    // The shell puts the watcher in the background and ends, so the watcher
    // is nobody's child: what ends the test and its children (a time-out)
    // does not end it too. It reads fd 3 until our end says "done" or closes.
    const char* script =
        "(if read word && [ \"$word\" = done ]; then exit 0; fi; rm -rf --one-file-system -- \"$0\")"
        " <&3 >/dev/null 2>&1 &";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                    const_cast<char*>(dir_.c_str()), nullptr};
    pid_t shell = -1;
    bool started = ::posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (started) ::waitpid(shell, nullptr, 0);
    if (started) watcher_ = fds[1];
    else ::close(fds[1]);
}

FolderGuard::~FolderGuard()
{
    if (!keep_) RemoveFolder(dir_);
    if (watcher_ >= 0) {
        ssize_t n = ::send(watcher_, "done\n", 5, MSG_NOSIGNAL);
        (void)n;  // a watcher that is gone has nothing left to do
        ::close(watcher_);
    }
}

}  // namespace twtest
