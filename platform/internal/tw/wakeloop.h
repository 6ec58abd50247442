// A thread that waits on a descriptor and can be told to stop: the layer's
// readers and accept loops (the live source, ports, the control socket,
// Winsock's receive thread). The loop polls its own descriptor beside the
// wake descriptor; stop() makes the wake descriptor readable for good, so
// every wait of the loop from then on returns Woken, and joins the thread.
// Layer-internal.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace tw {

class WakeLoop {
public:
    WakeLoop();  // makes the wake descriptor; see ok()
    ~WakeLoop();  // close()
    WakeLoop(const WakeLoop&) = delete;
    WakeLoop& operator=(const WakeLoop&) = delete;

    // Whether the wake descriptor could be made (errno tells why not).
    bool ok() const { return wake_ >= 0; }
    // For waits of the loop's own (poll it for POLLIN beside the others).
    int wakeFd() const { return wake_; }

    // Runs `body` on the loop's thread; once per loop.
    void start(std::function<void()> body);
    bool started() const;

    enum class Wait { Ready, Woken, Failed };
    // Waits until `fd` is readable (or at its end, or in error: reading tells
    // which), or the loop is told to stop. Failed: the poll itself failed.
    Wait waitReadable(int fd) const;

    // Wakes the loop for good and waits for its thread to end (not when
    // called on that thread, which is then on its way out).
    void stop();
    // stop(), then the wake descriptor goes.
    void close();

private:
    int wake_ = -1;
    // Guards thread_: the body may call stop() before start() has stored
    // the thread it runs on.
    mutable std::mutex threadLock_;
    std::thread thread_;
};

}  // namespace tw
