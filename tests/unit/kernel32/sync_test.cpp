// Events, mutexes, waits, threads and critical sections of the layer.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Owns one handle for a test's scope and closes it on the way out, even when an ASSERT returns
// early. A null handle is skipped. Copying a Handle would close the same value twice, so tests
// pass the raw HANDLE on through the conversion operator.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE v) : h(v) {}
    ~Handle() { if (h) CloseHandle(h); }
    operator HANDLE() const { return h; }
};

// Starts a thread and hands its handle to the caller, who has to close it. The checks are EXPECTs,
// so a failed start is reported but the null handle is still returned.
HANDLE startThread(LPTHREAD_START_ROUTINE fn, void* arg, DWORD flags = 0)
{
    DWORD tid = 0;
    HANDLE h = CreateThread(nullptr, 0, fn, arg, flags, &tid);
    EXPECT_NE(h, nullptr);
    EXPECT_NE(tid, 0u);
    return h;
}

TEST(KernelWaits, AnyAllAndTimeOut)
{
    // Manual reset and initially clear: a successful wait leaves the event set, so each later
    // check sees just what SetEvent and ResetEvent did.
    Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE both[2] = {a, b};

    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a, 10), (DWORD)WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(b));
    // Only b is set, and b is at index 1, so the result is WAIT_OBJECT_0 + 1. INFINITE returns at
    // once because the signal is already there.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), (DWORD)WAIT_TIMEOUT);  // a still clear
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);  // lowest index wins
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(a));
    EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD)WAIT_TIMEOUT);
}

TEST(KernelWaits, FailuresAreReported)
{
    // Auto-reset and created set, so a wait that took the signal before failing would leave it
    // clear and the last wait on it would time out.
    Handle a(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    HANDLE twice[2] = {a, a};
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7ffff0);
    // One refused call: the handle count, the handles, the wait-all flag and the error expected.
    // The oversized count is paired with an array of just two handles, so it has to be refused
    // before the array is read that far.
    struct Case { DWORD n; const HANDLE* hs; BOOL all; DWORD error; };
    const Case cases[] = {
        {1, &bogus, FALSE, ERROR_INVALID_HANDLE},
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that an error left by the previous one cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.n, c.hs, c.all, 0), WAIT_FAILED) << c.n;
        EXPECT_EQ(GetLastError(), c.error) << c.n;
    }
    // The failed wait-all consumed nothing.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(SetEvent(bogus));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// `count` threads blocked on one event; `done` is released once per woken waiter.
struct Waiters {
    // The body runs after all members are initialised, which matters because each thread gets
    // `this` and may use event, done and woken at once. The semaphore's maximum of 10 limits how
    // many waiters can report.
    Waiters(BOOL manual, int count)
        : event(CreateEventW(nullptr, manual, FALSE, nullptr)), done(CreateSemaphoreW(nullptr, 0, 10, nullptr))
    {
        for (int i = 0; i < count; ++i) threads.push_back(startThread(waitOnce, this));
    }
    // Closing a thread handle does not end the thread or wait for it. A test must therefore wait
    // for all the threads before this runs, or a waiter would still use the destroyed object.
    ~Waiters()
    {
        for (HANDLE t : threads) CloseHandle(t);
        CloseHandle(event);
        CloseHandle(done);
    }
    static DWORD WINAPI waitOnce(LPVOID p);

    HANDLE event;
    HANDLE done;
    std::atomic<int> woken{0};
    std::vector<HANDLE> threads;
};

DWORD WINAPI Waiters::waitOnce(LPVOID p)
{
    auto* w = static_cast<Waiters*>(p);
    if (WaitForSingleObject(w->event, INFINITE) != WAIT_OBJECT_0) return 1;
    // Counted before done is released, so a test that has waited on done finds this waiter already
    // in woken.
    ++w->woken;
    ReleaseSemaphore(w->done, 1, nullptr);
    return 0;
}

TEST(KernelWaits, AutoResetReleasesExactlyOneWaiterPerSignal)
{
    // Three waiters on an auto-reset event: after signal 1, 2 and 3 the woken count has to be
    // exactly 1, 2 and 3.
    Waiters w(FALSE, 3);

    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(SetEvent(w.event));
        // Holds the next SetEvent back until a waiter has taken this signal. Two signals on an
        // event that is still set would merge into one, and a waiter would stay blocked for good.
        ASSERT_EQ(WaitForSingleObject(w.done, INFINITE), WAIT_OBJECT_0);
        // The signal was consumed by that one waiter, so nobody else can wake.
        EXPECT_EQ(WaitForSingleObject(w.event, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_EQ(w.woken.load(), round);
    }
    EXPECT_EQ(WaitForMultipleObjects(3, w.threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
}

TEST(KernelWaits, ManualResetReleasesEveryWaiter)
{
    // One SetEvent has to free all four. A thread that reaches its wait only after the signal gets
    // through as well, because the event stays set.
    Waiters w(TRUE, 4);
    ASSERT_TRUE(SetEvent(w.event));
    EXPECT_EQ(WaitForMultipleObjects(4, w.threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.woken.load(), 4);
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);  // stays set
}

// What a gated thread needs: the event that lets it finish, its exit code and the way it ends. It
// lives on the test's stack, so the test waits for the thread before leaving the scope.
struct Gate {
    HANDLE go;
    DWORD code;
    bool viaExitThread;
};

DWORD WINAPI gated(LPVOID p)
{
    auto* g = static_cast<Gate*>(p);
    WaitForSingleObject(g->go, INFINITE);
    // ExitThread does not return, so the return below serves only the other way of ending.
    if (g->viaExitThread) ExitThread(g->code);
    return g->code;
}

TEST(KernelThreads, HandleSignalledAtExitWithExitCode)
{
    for (bool viaExit : {false, true}) {
        // The thread ends with 42 by returning and with 7 through ExitThread. Both differ from
        // STILL_ACTIVE (259), so a finished thread cannot be mistaken for a running one.
        Gate g{CreateEventW(nullptr, TRUE, FALSE, nullptr), viaExit ? 7u : 42u, viaExit};
        Handle t(startThread(gated, &g));
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(t, 0), (DWORD)WAIT_TIMEOUT);
        SetEvent(g.go);
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
        ASSERT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, g.code);
        CloseHandle(g.go);
    }
}

DWORD WINAPI reportId(LPVOID p)
{
    *static_cast<DWORD*>(p) = GetCurrentThreadId();
    return 0;
}

TEST(KernelThreads, SuspendedThreadRunsOnlyAfterResume)
{
    DWORD seen = 0;
    DWORD tid = 0;
    // seen is written only by the new thread, so it stays 0 for as long as the thread is held
    // suspended.
    Handle t(CreateThread(nullptr, 0, reportId, &seen, CREATE_SUSPENDED, &tid));
    ASSERT_NE(t.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(seen, 0u);
    // ResumeThread returns the suspend count from before the call: 1 here, which drops to 0 and
    // lets the thread run.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen, tid);
    EXPECT_EQ(GetThreadId(t), tid);
    EXPECT_NE(tid, GetCurrentThreadId());
}

// Priorities by handle and through the pseudo handle, on a thread of the
// test's own (a lowered thread cannot come back without privilege). Raising
// needs an administrator here; lowering does not.
TEST(KernelThreads, PrioritiesAreSetReadBackAndRefusedClearly)
{
    struct Args {
        HANDLE self = nullptr;
    } args;
    // Created suspended, so the thread stays alive and idle while its priority is changed. The
    // lambda captures nothing and so converts to a plain thread function; args reaches it through
    // the pointer.
    Handle h(startThread(
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            a->self = GetCurrentThread();
            return 0;
        },
        &args, CREATE_SUSPENDED));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
    EXPECT_FALSE(SetThreadPriority(h, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(0x4321), THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Failure has its own value here because valid priorities include zero and negative numbers.
    EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x4321)), THREAD_PRIORITY_ERROR_RETURN);

    bool admin = geteuid() == 0;
    EXPECT_EQ(SetThreadPriority(h, THREAD_PRIORITY_HIGHEST), admin ? TRUE : FALSE);
    if (admin)
        EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_HIGHEST);
    else
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Goes down from either starting point: highest for an administrator, normal for a user whose
    // raise was refused.
    EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_BELOW_NORMAL);
    ResumeThread(h);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
}

TEST(KernelHandles, PseudoHandlesAndDuplicates)
{
    // Closing a pseudo handle succeeds and changes nothing: GetCurrentProcess() is still good for
    // the duplication below.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    // dup becomes a second handle to the same event before ev is closed, so the object survives
    // and can still be set and waited on.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(ev));  // closed by the duplication
    EXPECT_TRUE(SetEvent(dup));
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_FALSE(CloseHandle(dup));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(KernelThreads, ThreadsTheLayerDidNotStartHaveHandlesToo)
{
    HANDLE self = nullptr;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // GetCurrentThread() means whichever thread uses it, so the thread duplicates it into a real
    // handle for the test to wait on. The test spins until self is filled in, and go keeps the
    // thread alive until its unsignalled state has been checked.
    std::thread t([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        WaitForSingleObject(go, INFINITE);
    });
    while (!__atomic_load_n(&self, __ATOMIC_ACQUIRE)) Sleep(0);
    EXPECT_EQ(WaitForSingleObject(self, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(go);
    t.join();
    EXPECT_EQ(WaitForSingleObject(self, INFINITE), WAIT_OBJECT_0);  // signalled as the thread ended
    CloseHandle(self);
    CloseHandle(go);
}

DWORD WINAPI takeMutexAndLeave(LPVOID p)
{
    // Returns while still owning the mutex, which is what abandons it.
    return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
}

DWORD WINAPI releaseForeignMutex(LPVOID p)
{
    // The last error belongs to each thread, so it is carried back to the test as the exit code.
    return ReleaseMutex(static_cast<HANDLE>(p)) ? 0 : GetLastError();
}

TEST(KernelMutexes, RecursiveOwnershipAndForeignRelease)
{
    // Created owned, which is level one; the wait below adds level two. Two releases therefore
    // succeed and the third finds no owner.
    Handle m(CreateMutexW(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level
    Handle t(startThread(releaseForeignMutex, m.h));
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, (DWORD)ERROR_NOT_OWNER);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
}

TEST(KernelMutexes, OwnerEndingWithoutReleaseAbandonsIt)
{
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    Handle other(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle t(startThread(takeMutexAndLeave, m.h));
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // other is never set, so only the abandoned mutex at index 1 can end the wait, giving
    // WAIT_ABANDONED_0 + 1.
    HANDLE hs[2] = {other, m};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));  // the new owner got it
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // no longer abandoned
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(KernelMutexes, NamesAreSharedAndKindsKeptApart)
{
    SetLastError(0);
    Handle a(CreateMutexW(nullptr, TRUE, TEXT("tw-test-mutex-name")));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    Handle b(CreateMutexW(nullptr, TRUE, TEXT("tw-test-mutex-name")));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    ASSERT_NE(b.h, nullptr);
    EXPECT_TRUE(ReleaseMutex(b));  // one level only: the second call did not take ownership
    EXPECT_FALSE(ReleaseMutex(a));

    // Events and mutexes share one set of names: asking for an event under a mutex's name fails
    // instead of making a second object.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, TEXT("tw-test-mutex-name")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    // The name goes away with the last handle.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, "tw-test-event-name");
    Handle opened(OpenEventW(0, FALSE, TEXT("tw-test-event-name")));
    CloseHandle(e);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);  // same object, still alive
    CloseHandle(opened.h);
    // Already closed by hand, so the destructor must not close it again.
    opened.h = nullptr;
    EXPECT_EQ(OpenEventW(0, FALSE, TEXT("tw-test-event-name")), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

struct CsProbe {
    CRITICAL_SECTION* cs;
    BOOL entered;
};

DWORD WINAPI tryEnter(LPVOID p)
{
    // Runs on a second thread because the owner could always enter again. If it gets in, it leaves
    // at once, so the section is free when the thread ends.
    auto* probe = static_cast<CsProbe*>(p);
    probe->entered = TryEnterCriticalSection(probe->cs);
    if (probe->entered) LeaveCriticalSection(probe->cs);
    return 0;
}

TEST(KernelCriticalSections, RecursiveAndExclusive)
{
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    ASSERT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 2);

    // entered starts TRUE while the first round expects FALSE, so a probe that never wrote its
    // answer is noticed.
    CsProbe probe{&cs, TRUE};
    // With 2 and then 1 levels held the other thread is refused, and one level is given up after
    // each try. At 0 it gets in and there is nothing left to leave.
    for (int held : {2, 1, 0}) {
        Handle t(startThread(tryEnter, &probe));
        WaitForSingleObject(t, INFINITE);
        EXPECT_EQ(probe.entered, held == 0 ? TRUE : FALSE) << "levels held: " << held;
        if (held) LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}

TEST(KernelInterlocked, ReturnValuesAsOnWindows)
{
    // Increment and decrement return the new value, the other calls the old one. v goes 5, 6, 5,
    // 8, stays 8 on the failed compare, then becomes 1 and 9.
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 8);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 8);
    EXPECT_EQ(InterlockedExchange(&v, 9), 1);
    EXPECT_EQ(v, 9);
}

}  // namespace
