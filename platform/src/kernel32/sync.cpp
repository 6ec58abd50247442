// Events, mutexes, semaphores, waits and critical sections.
//
// Making another kind of object waitable (processes, socket events, ...):
// derive from tw::Object, return true from isWaitable(), answer isSignaled()
// from state that is only changed with tw::waitMutex() held, consume the
// signal in onWaitSatisfied() if the object is auto-resetting, and call
// tw::notifyWaiters() after every change to that state. The waits below then
// handle it like any event, alone or mixed with other objects.
#include <windows.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "sync.h"
#include "tw/text.h"

namespace tw {
namespace {

// Names of events, mutexes and semaphores share one namespace per process.
// The table does not own its objects: an object leaves it when it is destroyed.
class NamedObject : public Object {
public:
    // Takes the object out of the name table, and needs the table's lock to do so.
    ~NamedObject() override;
    std::u16string name;
};

struct NameTable {
    std::mutex lock;
    std::map<std::u16string, NamedObject*> objects;
};

// The table is never freed, so an object destroyed late in process exit can still reach it.
NameTable& names()
{
    static NameTable* t = new NameTable;
    return *t;
}

NamedObject::~NamedObject()
{
    if (name.empty()) return;
    NameTable& t = names();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(name);
    // The name may already belong to a newer object, because createNamed replaces an entry whose
    // tryAddRef fails. Erasing without the identity test would make that newer object impossible
    // to find.
    if (it != t.objects.end() && it->second == this) t.objects.erase(it);
}

class EventObject : public NamedObject {
public:
    EventObject(bool manual, bool initial) : manual(manual), signaled(initial) {}
    bool isWaitable() const override { return true; }
    bool isSignaled() const override { return signaled; }
    // An auto-reset event is consumed by the wait it satisfies, so one SetEvent lets one wait
    // through. A manual-reset event stays signalled until ResetEvent.
    void onWaitSatisfied() override
    {
        if (!manual) signaled = false;
    }
    const bool manual;
    bool signaled;
};

// A mutex its owner may take repeatedly. Its fields change with waitMutex() held, and isSignaled
// depends on the calling thread, so it has to be asked on the thread that waits.
class MutexObject : public NamedObject {
public:
    bool isWaitable() const override { return true; }
    bool isSignaled() const override { return owner == 0 || owner == currentTid(); }
    void onWaitSatisfied() override
    {
        // The first acquisition takes a reference, so closing the last handle cannot destroy a
        // mutex that is still owned. Later waits by the owner only raise count: two waits give 2
        // and need two ReleaseMutex calls. Clearing abandoned here means one acquisition reports
        // it.
        if (owner == 0) {
            owner = currentTid();
            abandoned = false;
            addRef();
            ownedMutexes().push_back(this);
        }
        ++count;
    }
    DWORD owner = 0;
    unsigned count = 0;
    bool abandoned = false;
};

class SemaphoreObject : public NamedObject {
public:
    SemaphoreObject(LONG initial, LONG maximum) : count(initial), maximum(maximum) {}
    bool isWaitable() const override { return true; }
    bool isSignaled() const override { return count > 0; }
    void onWaitSatisfied() override { --count; }
    LONG count;
    const LONG maximum;
};

// Finds or creates a named object. `make` builds a new one; `T` is the kind a
// name must already have. Sets ERROR_ALREADY_EXISTS when an object is reused,
// ERROR_INVALID_HANDLE when the name belongs to another kind of object.
template <class T, class Make>
HANDLE createNamed(const WCHAR* name, Make make)
{
    if (!name || !*name) {
        T* obj = make();
        setLastError(ERROR_SUCCESS);
        return makeHandle(obj);
    }
    std::u16string key(name);
    NameTable& t = names();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(key);
    // The destructor needs the table lock before it can finish, so a pointer found here is still
    // valid memory. If tryAddRef fails, the name counts as unused and its entry is overwritten
    // below. On reuse make is not called, so the caller's initial state has no effect.
    if (it != t.objects.end() && it->second->tryAddRef()) {
        T* existing = dynamic_cast<T*>(it->second);
        if (!existing) {
            it->second->release();
            setLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        HANDLE h = makeHandle(existing);
        setLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    T* obj = make();
    obj->name = key;
    t.objects[key] = obj;
    setLastError(ERROR_SUCCESS);
    return makeHandle(obj);
}

// Looks a name up without creating anything. A missing name gives ERROR_FILE_NOT_FOUND, and a name
// held by another kind of object gives ERROR_INVALID_HANDLE. The reference from tryAddRef is not
// released on success, because it goes with the new handle.
template <class T>
HANDLE openNamed(const WCHAR* name)
{
    if (!name || !*name) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    NameTable& t = names();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(std::u16string(name));
    if (it == t.objects.end() || !it->second->tryAddRef()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    T* existing = dynamic_cast<T*>(it->second);
    if (!existing) {
        it->second->release();
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return makeHandle(existing);
}

// The object behind a handle for waiting; the thread pseudo handle stands for
// the calling thread's own object.
Object* refWaitable(HANDLE h)
{
    // The caller owns the reference that comes back and has to release it, as waitFor does for its
    // whole list.
    Object* o = (h == GetCurrentThread()) ? currentThreadObject() : refHandle(h);
    if (!o) return nullptr;
    if (!o->isWaitable()) {
        o->release();
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o;
}

bool isAbandoned(Object* o)
{
    auto* m = dynamic_cast<MutexObject*>(o);
    return m && m->abandoned;
}

// Turns the handles into referenced objects, then tests them and sleeps in a loop under
// waitMutex(). Because signal state changes under that same mutex, no change can slip in between
// the test and the sleep.
DWORD waitFor(DWORD count, const HANDLE* handles, bool all, DWORD ms)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Object*> objs;
    objs.reserve(count);
    // Releases what has been collected on every return, including a failure at a later handle. lk
    // is declared after it and so is destroyed first, which means these releases run with
    // waitMutex() unlocked.
    struct Releaser {
        std::vector<Object*>& v;
        ~Releaser() { for (Object* o : v) o->release(); }
    } releaser{objs};
    for (DWORD i = 0; i < count; ++i) {
        Object* o = refWaitable(handles[i]);
        if (!o) return WAIT_FAILED;
        if (all)
            for (Object* seen : objs)
                if (seen == o) {  // Windows refuses the same object twice in a wait-all
                    o->release();
                    setLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
        objs.push_back(o);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(waitMutex());
    for (bool timedOut = false;;) {
        // Nothing is consumed until all objects are signalled at the same moment, so a wait-all
        // that times out leaves each of them as it was. If handles 1 and 2 are abandoned mutexes,
        // the result is WAIT_ABANDONED_0 + 1, the lowest such index.
        if (all) {
            bool ready = true;
            for (Object* o : objs)
                if (!o->isSignaled()) { ready = false; break; }
            if (ready) {
                DWORD result = WAIT_OBJECT_0;
                for (DWORD i = 0; i < count; ++i)
                    if (result == WAIT_OBJECT_0 && isAbandoned(objs[i])) result = WAIT_ABANDONED_0 + i;
                for (Object* o : objs) o->onWaitSatisfied();
                return result;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (objs[i]->isSignaled()) {
                    // The lowest signalled index wins and only that object is consumed.
                    // isAbandoned must be read first, because onWaitSatisfied clears the flag.
                    DWORD result = (isAbandoned(objs[i]) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                    objs[i]->onWaitSatisfied();
                    return result;
                }
            }
        }
        // A zero time-out therefore tests once and never sleeps.
        if (ms == 0 || timedOut) return WAIT_TIMEOUT;
        if (ms == INFINITE)
            waitCondition().wait(lk);
        else if (waitCondition().wait_until(lk, deadline) == std::cv_status::timeout)
            timedOut = true;  // look once more: the signal may have come with the time-out
    }
}

// A critical section's lock, created on first use so that a zero-filled
// CRITICAL_SECTION works as well as an initialised one.
struct CsLock {
    std::recursive_mutex m;
};

// Threads may race to create the lock. The exchange lets one pointer into DebugInfo; a loser
// deletes its own lock and uses the winner's, which the failed exchange has stored in expected.
CsLock* csLock(LPCRITICAL_SECTION cs)
{
    void* p = __atomic_load_n(&cs->DebugInfo, __ATOMIC_ACQUIRE);
    if (p) return static_cast<CsLock*>(p);
    auto* fresh = new CsLock;
    void* expected = nullptr;
    if (__atomic_compare_exchange_n(&cs->DebugInfo, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return fresh;
    delete fresh;
    return static_cast<CsLock*>(expected);
}

// Runs with the section's lock held, so RecursionCount can be a plain increment. OwningThread is
// stored atomically because LeaveCriticalSection reads it before knowing whether its caller holds
// the lock.
void csEntered(LPCRITICAL_SECTION cs)
{
    if (cs->RecursionCount++ == 0)
        __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(currentTid())),
                         __ATOMIC_RELEASE);
    __atomic_add_fetch(&cs->LockCount, 1, __ATOMIC_RELAXED);
}

}  // namespace

// Frees the mutexes listed in ownedMutexes() and marks them abandoned, so that the next wait to
// take one returns a WAIT_ABANDONED code. The release at the end gives back the reference taken at
// acquisition, and happens outside waitMutex() because it may destroy the mutex.
void abandonOwnedMutexes()
{
    std::vector<Object*> owned;
    {
        std::lock_guard<std::mutex> g(waitMutex());
        owned.swap(ownedMutexes());
        for (Object* o : owned) {
            auto* m = static_cast<MutexObject*>(o);
            m->owner = 0;
            m->count = 0;
            m->abandoned = true;
        }
    }
    if (owned.empty()) return;
    notifyWaiters();
    for (Object* o : owned) o->release();
}

}  // namespace tw

using namespace tw;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    return createNamed<EventObject>(lpName, [&] { return new EventObject(bManualReset, bInitialState); });
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    // A null name must stay null, so that the event is created without one.
    if (!lpName) return CreateEventW(sa, bManualReset, bInitialState, nullptr);
    std::u16string name = widen(lpName);
    return CreateEventW(sa, bManualReset, bInitialState, name.c_str());
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName)
{
    return openNamed<EventObject>(lpName);
}

static BOOL setEventState(HANDLE h, bool state)
{
    Ref<EventObject> ev(refHandleAs<EventObject>(h));
    if (!ev) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(waitMutex());
        ev->signaled = state;
    }
    // Resetting cannot satisfy a wait, so only setting wakes the waiters.
    if (state) notifyWaiters();
    return TRUE;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return setEventState(hEvent, true); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return setEventState(hEvent, false); }

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName)
{
    // createNamed clears the last error when it makes a new object. The test below depends on
    // that, since a stale ERROR_ALREADY_EXISTS would make a new mutex look reused.
    HANDLE h = createNamed<MutexObject>(lpName, [] { return new MutexObject; });
    // Like Windows, the initial ownership is only taken for a mutex this call created.
    if (h && bInitialOwner && lastError() != ERROR_ALREADY_EXISTS) {
        Ref<MutexObject> m(refHandleAs<MutexObject>(h));
        std::lock_guard<std::mutex> g(waitMutex());
        m->onWaitSatisfied();
    }
    return h;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    Ref<MutexObject> m(refHandleAs<MutexObject>(hMutex));
    if (!m) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool freed = false;
    {
        std::lock_guard<std::mutex> g(waitMutex());
        if (m->owner != currentTid()) {
            setLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // Only the release that matches the first acquisition frees the mutex. It also leaves the
        // owned list, so that abandonOwnedMutexes does not release it a second time.
        if (--m->count == 0) {
            m->owner = 0;
            auto& owned = ownedMutexes();
            for (auto it = owned.begin(); it != owned.end(); ++it)
                if (*it == m.get()) { owned.erase(it); break; }
            freed = true;
        }
    }
    if (freed) {
        notifyWaiters();
        m->release();  // the owner's reference
    }
    return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName)
{
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createNamed<SemaphoreObject>(lpName,
                                        [&] { return new SemaphoreObject(lInitialCount, lMaximumCount); });
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
    Ref<SemaphoreObject> s(refHandleAs<SemaphoreObject>(hSemaphore));
    if (!s) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(waitMutex());
        // The room left is found by subtraction, which cannot overflow because count stays between
        // 0 and maximum. With a count of 3 and a maximum of 5, releasing 3 exceeds the room of 2
        // and is refused whole, leaving the count and *lpPreviousCount untouched.
        if (lReleaseCount <= 0 || lReleaseCount > s->maximum - s->count) {
            setLastError(lReleaseCount <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (lpPreviousCount) *lpPreviousCount = s->count;
        s->count += lReleaseCount;
    }
    notifyWaiters();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return waitFor(1, &hHandle, false, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return waitFor(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

// Overwrites the structure without looking at its old contents, so the section must not be in use.
// LockCount starts at -1, reaches 0 on the first entry and 1 on a nested one.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    *cs = RTL_CRITICAL_SECTION{};
    cs->DebugInfo = new CsLock;
    cs->LockCount = -1;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount)
{
    InitializeCriticalSection(cs);
    // The value is only recorded; EnterCriticalSection does not read it.
    cs->SpinCount = dwSpinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
{
    csLock(cs)->m.lock();
    csEntered(cs);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    if (!csLock(cs)->m.try_lock()) return FALSE;
    csEntered(cs);
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
{
    // Leaving a section the thread does not hold would corrupt the lock; ignore it.
    auto owner = reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_ACQUIRE));
    if (owner != currentTid() || cs->RecursionCount <= 0) return;
    __atomic_sub_fetch(&cs->LockCount, 1, __ATOMIC_RELAXED);
    // The owner is cleared before the unlock. Done afterwards, it could wipe out the id that the
    // next thread to enter has just stored.
    if (--cs->RecursionCount == 0) __atomic_store_n(&cs->OwningThread, HANDLE(nullptr), __ATOMIC_RELEASE);
    csLock(cs)->m.unlock();
}

// No thread may hold the section or wait for it, since its lock is destroyed. A zero-filled
// section that was never entered has a null DebugInfo, for which delete does nothing.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    delete static_cast<CsLock*>(cs->DebugInfo);
    cs->DebugInfo = nullptr;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
}
