// Kernel events. The signal state is the futex word itself, so an event
// needs no storage of the layer's, setting one nobody waits for is an atomic
// exchange, and a waiter sleeps in the kernel until it is set or its time
// runs out.
#include <fltkernel.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tw/fltmgr_internal.h"

using namespace tw::flt;

thread_local void (*tw::flt::t_kernelWaitHook)(bool sleeping) = nullptr;

namespace {

constexpr UCHAR kNotificationType = 0;   // the dispatcher types of the two events
constexpr UCHAR kSynchronizationType = 1;

PRKEVENT checkEvent(PVOID object)
{
    auto* e = static_cast<PRKEVENT>(object);
    if (!e || (e->Header.Type != kNotificationType && e->Header.Type != kSynchronizationType) ||
        e->Header.Size != sizeof(KEVENT) / sizeof(LONG))
        bugCheck("waiting on or setting something that is not an initialised event");
    return e;
}

LONG* word(PRKEVENT e) { return const_cast<LONG*>(&e->Header.SignalState); }

long futex(LONG* at, int op, int value, const timespec* timeout)
{
    return syscall(SYS_futex, at, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

timespec monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The time left until `deadline`; false once it has passed.
bool remaining(const timespec& deadline, timespec& left)
{
    timespec now = monotonicNow();
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return left.tv_sec >= 0 && (left.tv_sec > 0 || left.tv_nsec > 0);
}

// Takes the signal: a synchronization event is reset by the waiter it
// releases, a notification event stays set for every waiter.
bool consume(PRKEVENT e)
{
    if (e->Header.Type == kNotificationType) return __atomic_load_n(word(e), __ATOMIC_ACQUIRE) != 0;
    LONG set = 1;
    return __atomic_compare_exchange_n(word(e), &set, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = Type == SynchronizationEvent ? kSynchronizationType : kNotificationType;
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Reserved1 = 0;
    InitializeListHead(&Event->Header.WaitListHead);
    __atomic_store_n(word(Event), State ? 1 : 0, __ATOMIC_RELEASE);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    PRKEVENT e = checkEvent(Event);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) bugCheck("event set above dispatch level");
    LONG previous = __atomic_exchange_n(word(e), 1, __ATOMIC_RELEASE);
    // Only a change of state can have a sleeper to wake.
    if (previous == 0) futex(word(e), FUTEX_WAKE, e->Header.Type == kNotificationType ? INT_MAX : 1, nullptr);
    return previous;
}

extern "C" VOID KeClearEvent(PRKEVENT Event) { __atomic_store_n(word(checkEvent(Event)), 0, __ATOMIC_RELEASE); }

extern "C" LONG KeReadStateEvent(PRKEVENT Event) { return __atomic_load_n(word(checkEvent(Event)), __ATOMIC_ACQUIRE); }

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                          BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    PRKEVENT e = checkEvent(Object);
    if (consume(e)) return STATUS_SUCCESS;
    if (Timeout && Timeout->QuadPart == 0) return STATUS_TIMEOUT;
    // A thread that may not block must not wait.
    if (KeGetCurrentIrql() > APC_LEVEL) bugCheck("waiting on an event above APC level");
    timespec deadline{};
    if (Timeout) {
        if (Timeout->QuadPart > 0) bugCheck("absolute wait times are not supported by this layer");
        long long ns = -Timeout->QuadPart * 100;
        deadline = monotonicNow();
        deadline.tv_sec += ns / 1000000000LL;
        deadline.tv_nsec += ns % 1000000000LL;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    struct Hook {
        void (*hook)(bool) = t_kernelWaitHook;
        Hook() { if (hook) hook(true); }
        ~Hook() { if (hook) hook(false); }
    } hook;
    for (;;) {
        timespec left{};
        if (Timeout && !remaining(deadline, left)) return consume(e) ? STATUS_SUCCESS : STATUS_TIMEOUT;
        // Sleeps only while the state is still "not set"; a set in between
        // makes the call return at once.
        if (futex(word(e), FUTEX_WAIT, 0, Timeout ? &left : nullptr) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT)
            bugCheck("waiting on an event failed");
        if (consume(e)) return STATUS_SUCCESS;
    }
}
