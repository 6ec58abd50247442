// The pace of the port's clients, which the live source's workers follow.
//
// On Windows a filter's callbacks run in the thread that makes the change,
// so a driver's records come no faster than the writers make changes and
// its client takes them. Here the workers turn changes into operations
// after the fact, and can do so faster than the client drains the driver:
// the records would then only wait in the driver's queue, whose limit loses
// them, where the changes not yet turned into operations lose nothing. So
// while a client is connected the workers run ahead of it by a step of
// changes at a time, about as many as its reply buffer holds records. A
// step is given by each reply that did not come full (the client keeps up)
// and, while a message waits in the driver (it has nothing to answer with),
// at once and then every kWaitStep; a reply that came full (the client is
// behind) stops them until it has caught up. A client that has not kept up
// for kHoldBack is no longer waited for: a paused or stuck consumer meets
// the driver's limit as it would on Windows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "live.h"
#include "manager.h"
#include "tw/fltmgr_internal.h"

namespace tw::flt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHoldBack = std::chrono::milliseconds(250);
constexpr auto kWaitStep = std::chrono::microseconds(500);
// A step is the client's buffer in units of a small record, within bounds.
constexpr unsigned long kBytesPerChange = 64;
constexpr long kLeastStep = 16, kMostStep = 1024;

std::atomic<int> g_clients{0};
std::atomic<long> g_ahead{0};      // changes the workers may still take
std::atomic<bool> g_away{false};  // no client kept up for kHoldBack

// Guarded by g_m.
std::mutex g_m;
std::condition_variable g_moved;
Clock::time_point g_keptUp;      // the last sign of a client keeping up
Clock::time_point g_lastStep;    // when a waiting message last gave a step
int g_waiting = 0;               // messages waiting in the driver
long g_step = kMostStep / 4;     // from the last client's buffer

long stepFor(unsigned long outputLength)
{
    return std::clamp(static_cast<long>(outputLength / kBytesPerChange), kLeastStep, kMostStep);
}

// With g_m held.
void giveStep(Clock::time_point now)
{
    g_keptUp = g_lastStep = now;
    g_ahead.store(g_step);
    g_away.store(false);
    g_moved.notify_all();
}

// A connection thread's kernel waits are its driver's, within a message.
void messageWaits(bool sleeping)
{
    std::lock_guard<std::mutex> lock(g_m);
    if (sleeping) {
        ++g_waiting;
        giveStep(Clock::now());
    } else {
        --g_waiting;
    }
}

}  // namespace

PortClientPace::PortClientPace()
{
    t_kernelWaitHook = messageWaits;
    std::lock_guard<std::mutex> lock(g_m);
    g_clients.fetch_add(1);
    giveStep(Clock::now());
}

PortClientPace::~PortClientPace()
{
    t_kernelWaitHook = nullptr;
    std::lock_guard<std::mutex> lock(g_m);
    g_clients.fetch_sub(1);
    g_moved.notify_all();
}

void PortClientPace::replied(unsigned long outputLength, unsigned long bytes)
{
    if (outputLength == 0) return;  // not a drain: says nothing of the pace
    std::lock_guard<std::mutex> lock(g_m);
    g_step = stepFor(outputLength);
    if (bytes * 2 > outputLength)
        g_ahead.store(0);  // more was likely waiting
    else
        giveStep(Clock::now());
}

namespace livesource {

void keepClientsPace()
{
    if (g_clients.load(std::memory_order_relaxed) == 0 || g_away.load(std::memory_order_relaxed)) return;
    if (g_ahead.fetch_sub(1, std::memory_order_relaxed) > 0) return;
    std::unique_lock<std::mutex> lock(g_m);
    while (g_clients.load() > 0) {
        auto now = Clock::now();
        if (now - g_keptUp >= kHoldBack) {
            g_away.store(true);
            return;
        }
        if (g_waiting > 0 && now - g_lastStep >= kWaitStep) giveStep(now);
        if (g_ahead.fetch_sub(1) > 0) return;
        auto until = g_keptUp + kHoldBack;
        if (g_waiting > 0) until = std::min(until, g_lastStep + kWaitStep);
        g_moved.wait_until(lock, until);
    }
}

}  // namespace livesource

}  // namespace tw::flt
