/*
 * Turns host signals into Windows console control events and offers them to the registered
 * handlers. The first registration sets up a pipe, a dispatch thread and the signal actions; from
 * then on a signal writes one byte to the pipe and the thread runs the handlers outside signal
 * context. An event that no handler accepts ends the process.
 */
#include "consoleapi.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex handlersLock;
std::vector<PHANDLER_ROUTINE> handlers;
int pipeFds[2] = {-1, -1};

void OnSignal(int sig)
{
    // Only async-signal-safe work here: hand the event to the dispatch thread.
    char event = sig == SIGINT    ? CTRL_C_EVENT
                 : sig == SIGQUIT ? CTRL_BREAK_EVENT
                 : sig == SIGHUP  ? CTRL_CLOSE_EVENT
                 : sig == SIGUSR1 ? CTRL_LOGOFF_EVENT
                                  : CTRL_SHUTDOWN_EVENT;  // SIGTERM, SIGPWR
    // The write may change errno under the code that was interrupted, so it is put back.
    int saved = errno;
    (void)!write(pipeFds[1], &event, 1);
    errno = saved;
}

void Dispatch()
{
    char event;
    while (read(pipeFds[0], &event, 1) == 1) {
        // Handlers run on a copy with the lock released, so one may add or remove handlers without
        // deadlocking.
        std::vector<PHANDLER_ROUTINE> copy;
        {
            std::lock_guard<std::mutex> g(handlersLock);
            copy = handlers;
        }
        bool handled = false;
        // The newest handler is asked first, and the first to return nonzero stops the walk.
        for (auto it = copy.rbegin(); it != copy.rend() && !handled; ++it)
            handled = (*it)(static_cast<DWORD>(event)) != FALSE;
        // Windows' default for every event is to end the process.
        if (!handled) std::_Exit(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 0xC000013A : 0);
    }
}

void InstallOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The order matters: the pipe and its reader exist before any signal can reach OnSignal.
        if (pipe(pipeFds) != 0) return;
        std::thread(Dispatch).detach();
        struct sigaction sa = {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGTERM, SIGPWR}) sigaction(sig, &sa, nullptr);
    });
}

}  // namespace

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (!handler) return TRUE;  // the "ignore Ctrl+C" form is not needed by anyone
    InstallOnce();
    std::lock_guard<std::mutex> g(handlersLock);
    if (add) {
        handlers.push_back(handler);
    } else {
        // Removes one registration, the oldest match; a handler added twice needs two removals.
        auto it = std::find(handlers.begin(), handlers.end(), handler);
        if (it == handlers.end()) return FALSE;
        handlers.erase(it);
    }
    return TRUE;
}
