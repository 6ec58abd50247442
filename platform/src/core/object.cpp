/*
 * Maps handle values to reference-counted objects, and holds the per-thread last error and the
 * mutex and condition that waiters share. makeHandle adds no reference, so the table takes over
 * the caller's; refHandle adds one per successful lookup for its caller to release, and
 * closeHandle drops the table's.
 */
#include "tw/object.h"

#include <winerror.h>

#include <unordered_map>

namespace tw {

namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, Object*> objects;
    uintptr_t next = 0x100;
};

HandleTable& table()
{
    static HandleTable* t = new HandleTable;  // never destroyed: handles may be closed during exit
    return *t;
}

thread_local DWORD t_lastError = 0;

}  // namespace

std::mutex& waitMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& waitCondition()
{
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}

void notifyWaiters()
{
    waitCondition().notify_all();
}

HANDLE makeHandle(Object* obj)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // Values are not handed out again after a close: 0x100, 0x104, 0x108 and so on, so a stale
    // handle fails lookup instead of reaching a newer object.
    uintptr_t v = t.next;
    t.next += 4;  // Windows handle values are multiples of four
    t.objects.emplace(v, obj);
    return reinterpret_cast<HANDLE>(v);
}

Object* refHandle(HANDLE h)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) {
        t_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // Taken under the table lock, or a concurrent closeHandle could release the last reference
    // first.
    it->second->addRef();
    return it->second;
}

bool closeHandle(HANDLE h)
{
    Object* obj = nullptr;
    {
        HandleTable& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) {
            t_lastError = ERROR_INVALID_HANDLE;
            return false;
        }
        obj = it->second;
        t.objects.erase(it);
    }
    // Outside the lock, so that a destructor which closes handles itself would not deadlock on the
    // non-recursive mutex.
    obj->release();
    return true;
}

DWORD lastError() { return t_lastError; }
void setLastError(DWORD e) { t_lastError = e; }

}  // namespace tw
