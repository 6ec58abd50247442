// Kernel objects of this area that other files of the layer refer to.
// Layer-internal; lives beside its sources on purpose.
#pragma once

#include <string>
#include <vector>

#include "tw/object.h"

namespace tw {

// A thread handle's object: signalled once the thread has ended. Threads the
// layer did not start get one on demand (DuplicateHandle of GetCurrentThread()).
class ThreadObject : public Object {
public:
    explicit ThreadObject(DWORD tid) : tid_(tid) {}
    bool isWaitable() const override { return true; }
    bool isSignaled() const override { return ended_; }

    DWORD tid() const { return tid_; }
    void setTid(DWORD t) { tid_ = t; }
    // Under waitMutex().
    bool ended() const { return ended_; }
    DWORD exitCode() const { return exitCode_; }
    void finish(DWORD code);  // takes waitMutex() itself

private:
    DWORD tid_;
    bool ended_ = false;
    DWORD exitCode_ = 259;  // STILL_ACTIVE
};

// The calling thread's object (created on first use), with one reference for the caller.
ThreadObject* currentThreadObject();

}  // namespace tw

namespace tw {

// Mutexes the calling thread owns (one reference each). Kept with the
// thread's other state so that one end-of-thread step can abandon them
// before the thread's handle is signalled.
std::vector<Object*>& ownedMutexes();
// Marks every mutex the calling thread still owns as abandoned and frees it.
void abandonOwnedMutexes();

// The Windows thread id of the calling thread (its kernel thread id).
DWORD currentTid();

}  // namespace tw
