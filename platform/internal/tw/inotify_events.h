// Reading an inotify instance's queue, for the caches that watch files.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

// Takes every event queued on the non-blocking inotify instance `fd` and
// hands each to `each(const inotify_event&)`; returns when the queue is empty.
template <class F>
void takeInotifyEvents(int fd, F&& each)
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            each(*e);
        }
    }
}

}  // namespace tw
