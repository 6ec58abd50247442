// Threads, process identity, sleeping and the clocks.
#include <windows.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <memory>

#include "sync.h"
#include "tw/crash.h"

namespace tw {

void ThreadObject::finish(DWORD code)
{
    {
        std::lock_guard<std::mutex> g(waitMutex());
        if (ended_) return;
        ended_ = true;
        exitCode_ = code;
    }
    notifyWaiters();
}

namespace {

// Everything the layer keeps per thread. Its destructor is the end-of-thread
// step for threads the layer did not start; threads from CreateThread run the
// same step before they return, so it is idempotent.
struct ThreadState {
    DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
    ThreadObject* self = nullptr;  // one reference, created on demand
    std::vector<Object*> owned;
    DWORD exitCode = 0;

    void end()
    {
        abandonOwnedMutexes();
        if (self) {
            self->finish(exitCode);
            self->release();
            self = nullptr;
        }
    }
    ~ThreadState() { end(); }
};

ThreadState& state()
{
    thread_local ThreadState s;
    return s;
}

struct StartBlock {
    LPTHREAD_START_ROUTINE fn = nullptr;
    LPVOID arg = nullptr;
    ThreadObject* obj = nullptr;  // one reference for the new thread
    std::mutex m;
    std::condition_variable cv;
    bool started = false;  // the thread has published its id
    bool resumed = true;   // CREATE_SUSPENDED not given, or ResumeThread called
};

// Start blocks of threads created suspended, by thread object, until resumed.
std::mutex g_suspendedLock;
std::vector<std::shared_ptr<StartBlock>> g_suspended;

// Runs the thread's end step after ExitThread's unwind too.
struct EndGuard {
    ~EndGuard() { state().end(); }
};

void* threadMain(void* p)
{
    // Shared with CreateThread and ResumeThread, which may still hold it.
    std::shared_ptr<StartBlock> sb = std::move(*static_cast<std::shared_ptr<StartBlock>*>(p));
    delete static_cast<std::shared_ptr<StartBlock>*>(p);
    tw::prepareThreadForCrashes();  // a stack overflow here must reach the crash filter too
    ThreadState& st = state();
    st.self = sb->obj;
    sb->obj->setTid(st.tid);
    LPTHREAD_START_ROUTINE fn = sb->fn;
    LPVOID arg = sb->arg;
    {
        std::unique_lock<std::mutex> lk(sb->m);
        sb->started = true;
        sb->cv.notify_all();
        sb->cv.wait(lk, [&] { return sb->resumed; });
    }
    sb.reset();
    EndGuard guard;
    st.exitCode = fn(arg);
    return nullptr;
}

// A forked child's one thread has a new kernel id; the cached one must follow.
struct ForkWatch {
    ForkWatch()
    {
        pthread_atfork(nullptr, nullptr, [] { state().tid = static_cast<DWORD>(syscall(SYS_gettid)); });
    }
} g_forkWatch;

}  // namespace

std::vector<Object*>& ownedMutexes() { return state().owned; }

DWORD currentTid()
{
    return state().tid;
}

ThreadObject* currentThreadObject()
{
    ThreadState& st = state();
    if (!st.self) st.self = new ThreadObject(st.tid);
    st.self->addRef();
    return st.self;
}

}  // namespace tw

using namespace tw;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* obj = new ThreadObject(0);
    auto sb = std::make_shared<StartBlock>();
    sb->fn = lpStartAddress;
    sb->arg = lpParameter;
    sb->obj = obj;
    sb->resumed = (dwCreationFlags & CREATE_SUSPENDED) == 0;
    obj->addRef();  // the thread's own reference; the handle holds the first
    HANDLE h = makeHandle(obj);
    if (!sb->resumed) {
        std::lock_guard<std::mutex> g(g_suspendedLock);
        g_suspended.push_back(sb);
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize) {
        SIZE_T size = dwStackSize < 65536 ? 65536 : dwStackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_t th;
    auto* arg = new std::shared_ptr<StartBlock>(sb);
    int rc = pthread_create(&th, &attr, threadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (!sb->resumed) {
            std::lock_guard<std::mutex> g(g_suspendedLock);
            std::erase(g_suspended, sb);
        }
        delete arg;
        obj->release();
        closeHandle(h);
        setLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The id is the new thread's kernel id; wait the moment it takes to publish it.
    {
        std::unique_lock<std::mutex> lk(sb->m);
        sb->cv.wait(lk, [&] { return sb->started; });
    }
    if (lpThreadId) *lpThreadId = obj->tid();
    setLastError(ERROR_SUCCESS);
    return h;
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
    Ref<ThreadObject> t(refHandleAs<ThreadObject>(hThread));
    if (!t) {
        setLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    std::shared_ptr<StartBlock> sb;
    {
        std::lock_guard<std::mutex> g(g_suspendedLock);
        for (auto it = g_suspended.begin(); it != g_suspended.end(); ++it)
            if ((*it)->obj == t.get()) {
                sb = std::move(*it);
                g_suspended.erase(it);
                break;
            }
    }
    if (!sb) return 0;  // not suspended
    std::lock_guard<std::mutex> lk(sb->m);
    sb->resumed = true;
    sb->cv.notify_all();
    return 1;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    Ref<ThreadObject> t(hThread == GetCurrentThread() ? currentThreadObject() : refHandleAs<ThreadObject>(hThread));
    if (!t || !lpExitCode) {
        setLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(waitMutex());
    *lpExitCode = t->exitCode();
    return TRUE;
}

void WINAPI ExitThread(DWORD dwExitCode)
{
    state().exitCode = dwExitCode;
    // Unwinds the thread's stack; the end step then runs as on a normal return.
    pthread_exit(nullptr);
}

DWORD WINAPI GetThreadId(HANDLE Thread)
{
    if (Thread == GetCurrentThread()) return currentTid();
    Ref<ThreadObject> t(refHandleAs<ThreadObject>(Thread));
    if (!t) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->tid();
}

namespace {

// Windows priorities as host niceness; the host's scale is finer, so a
// level read back is the nearest one.
struct PriorityLevel {
    int windows;
    int nice;
};
constexpr PriorityLevel kPriorityLevels[] = {
    {THREAD_PRIORITY_IDLE, 19},         {THREAD_PRIORITY_LOWEST, 10},  {THREAD_PRIORITY_BELOW_NORMAL, 5},
    {THREAD_PRIORITY_NORMAL, 0},        {THREAD_PRIORITY_ABOVE_NORMAL, -5}, {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -15},
};

// The host id of a thread handle, 0 when it is none.
DWORD threadHostId(HANDLE thread)
{
    if (thread == GetCurrentThread()) return currentTid();
    Ref<ThreadObject> t(refHandleAs<ThreadObject>(thread));
    return t ? t->tid() : 0;
}

}  // namespace

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    const PriorityLevel* level = nullptr;
    for (const PriorityLevel& l : kPriorityLevels)
        if (l.windows == nPriority) level = &l;
    if (!level) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD tid = threadHostId(hThread);
    if (!tid) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), level->nice) != 0) {
        setLastError(errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread)
{
    DWORD tid = threadHostId(hThread);
    if (!tid) {
        setLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    const PriorityLevel* nearest = &kPriorityLevels[0];
    for (const PriorityLevel& l : kPriorityLevels)
        if (std::abs(l.nice - nice) < std::abs(nearest->nice - nice)) nearest = &l;
    return nearest->windows;
}

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
DWORD WINAPI GetCurrentThreadId() { return currentTid(); }

void WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

ULONGLONG WINAPI GetTickCount64() { return monotonicNs() / 1000000ull; }
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

// 100 ns units, the frequency most Windows machines report.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f)
{
    f->QuadPart = 10000000;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c)
{
    c->QuadPart = static_cast<LONGLONG>(monotonicNs() / 100);
    return TRUE;
}
