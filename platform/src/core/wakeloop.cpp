#include "tw/wakeloop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tw {

WakeLoop::WakeLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeLoop::~WakeLoop() { close(); }

void WakeLoop::start(std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(threadLock_);
    thread_ = std::thread([this, body = std::move(body)] {
        // Runs once start() has stored this thread, so that a stop() of the
        // body's own sees it and lets it go instead of leaving it joinable.
        { std::lock_guard<std::mutex> stored(threadLock_); }
        body();
    });
}

bool WakeLoop::started() const
{
    std::lock_guard<std::mutex> lock(threadLock_);
    return thread_.joinable();
}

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
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(threadLock_);
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return;
        }
        ending = std::move(thread_);
    }
    ending.join();  // without the lock: the body may still call stop() on its way out
}

void WakeLoop::close()
{
    stop();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
}

}  // namespace tw
