// The kernel-object model behind HANDLEs. Layer-internal.
//
// Every object (event, mutex, thread, process, file, ...) derives from
// tw::Object and lives in one process-wide handle table. Waits use a single
// process-wide mutex and condition variable: a waitable object's signal state
// is only read or changed with waitMutex() held, and whoever changes it calls
// notifyWaiters(). That keeps WaitForMultipleObjects over mixed object kinds
// simple and correct.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <winnt.h>

namespace tw {

class Object {
public:
    virtual ~Object() = default;

    // Waitable objects override these; both run with waitMutex() held.
    virtual bool isWaitable() const { return false; }
    virtual bool isSignaled() const { return false; }
    // A wait on this object succeeded: auto-reset events clear, mutexes take ownership.
    virtual void onWaitSatisfied() {}

    void addRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // addRef() unless the object is already on its way out (count 0); for
    // tables that find objects by name without owning them.
    bool tryAddRef()
    {
        int n = refs_.load(std::memory_order_relaxed);
        while (n > 0)
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }
    void release()
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    std::atomic<int> refs_{1};
};

std::mutex& waitMutex();
// Wakes every waiter so it re-tests its objects. Call after a signal change,
// with or without waitMutex() held.
void notifyWaiters();
std::condition_variable& waitCondition();

// Puts a new object (reference count 1, owned by the handle) into the table.
HANDLE makeHandle(Object* obj);
// The object behind a handle with one extra reference the caller releases, or
// nullptr (last error ERROR_INVALID_HANDLE) for a closed or unknown handle.
Object* refHandle(HANDLE h);
// Removes the handle from the table and drops its reference; false if unknown.
bool closeHandle(HANDLE h);

template <class T>
T* refHandleAs(HANDLE h)
{
    Object* o = refHandle(h);
    if (!o) return nullptr;
    if (T* t = dynamic_cast<T*>(o)) return t;
    o->release();
    return nullptr;
}

// Holds one reference for a scope.
template <class T>
class Ref {
public:
    explicit Ref(T* p = nullptr) : p_(p) {}
    ~Ref() { if (p_) p_->release(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};

// The calling thread's last-error value (GetLastError/SetLastError).
DWORD lastError();
void setLastError(DWORD e);

}  // namespace tw
