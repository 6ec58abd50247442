/*
 * Runs a body on its own thread and lets it block on a descriptor until told to stop. waitReadable
 * polls that descriptor with an eventfd, and a wake wins over readiness. stop signals the eventfd
 * before joining, and close can be repeated because it resets wake_.
 */
#include "tw/wakeloop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tw {

WakeLoop::WakeLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeLoop::~WakeLoop() { close(); }

void WakeLoop::start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

WakeLoop::Wait WakeLoop::waitReadable(int fd) const
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Wait::Failed;
        }
        if (p[1].revents) return Wait::Woken;
        if (p[0].revents) return Wait::Ready;
    }
}

void WakeLoop::stop()
{
    if (wake_ >= 0) {
        // Nobody reads the counter: it stays readable for every later wait.
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so a stop from inside the body detaches.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void WakeLoop::close()
{
    stop();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
}

}  // namespace tw
