// Filter contexts: reference-counted blocks a filter attaches to handles.
// The attachment holds one reference; when the handle closes (or its
// instance goes) that reference is dropped, and the cleanup callback runs
// once nobody holds the context any more.
#include <chrono>

#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"

namespace tw::flt {

// Sits in front of the body in the same block; filters only get the body pointer. attached is set
// while a file's context list holds the block, and keeps one context from being linked twice.
struct ContextHeader {
    uint32_t magic;
    FLT_CONTEXT_TYPE type;
    std::atomic<long> refs;
    _FLT_FILTER* filter;
    PFLT_CONTEXT_CLEANUP_CALLBACK cleanup;
    PFLT_CONTEXT_FREE_CALLBACK freeCallback;
    ULONG tag;
    bool attached;
};

namespace {

// The two marks let header tell a live context from a freed one and from a foreign pointer.
constexpr uint32_t kContextMagic = 0x78746e43;  // "Cntx"
constexpr uint32_t kContextFreed = 0x64656544;
// The context body follows the header, 16-aligned.
constexpr size_t kHeaderSize = (sizeof(ContextHeader) + 15) & ~(size_t)15;

// Raised on allocation and lowered on the final release, so a count that stays up shows a leaked
// reference.
std::atomic<long> g_liveContexts{0};

// Faults and the barrier are armed by tests only: the fast path reads a flag.
std::atomic<bool> g_faultArmed{false}, g_raceArmed{false};
// Guards the two values below; g_faultArmed stays true while g_failSets is above zero.
std::mutex g_faultMutex;
int g_failSets = 0;
NTSTATUS g_failSetStatus = STATUS_SUCCESS;

std::mutex g_raceMutex;
std::condition_variable g_raceCv;
// The number of threads the barrier waits for; 0 means open. Guarded by g_raceMutex, like the
// arrivals.
int g_raceN = 0;
int g_raceArrived = 0;

// Steps back from the body to its header and checks the mark. Entry points that take a context
// from a filter go through here.
ContextHeader* header(PFLT_CONTEXT c)
{
    if (!c) bugCheck("null filter context");
    auto* h = reinterpret_cast<ContextHeader*>(static_cast<char*>(c) - kHeaderSize);
    if (h->magic == kContextFreed) bugCheck("filter context used after it was freed");
    if (h->magic != kContextMagic) bugCheck("not a filter context");
    return h;
}

// The inverse of header. A 56-byte header, for example, would be rounded up and put the body at
// offset 64.
PFLT_CONTEXT body(ContextHeader* h) { return reinterpret_cast<char*>(h) + kHeaderSize; }

// Drops one reference and destroys the context on the last one. The cleanup callback runs first,
// while the body is still intact, and the memory goes last. The free callback gets the start of
// the block, not the body, because that is what the allocate callback returned.
void release(ContextHeader* h)
{
    long left = h->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0) bugCheck("filter context released more often than referenced");
    if (left > 0) return;
    if (h->cleanup) h->cleanup(body(h), h->type);
    h->magic = kContextFreed;
    g_liveContexts.fetch_sub(1);
    if (h->freeCallback)
        h->freeCallback(h, h->type);
    else
        ExFreePoolWithTag(h, h->tag);
}

// Waits at the barrier when one is armed: the racing threads all find no
// context before any of them attaches one.
void raceBarrier()
{
    if (!g_raceArmed.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(g_raceMutex);
    // Checked again under the lock, as the barrier may have opened since the flag was read.
    if (g_raceN <= 0) return;
    ++g_raceArrived;
    // The last thread opens the barrier for all: with n = 2 the first waits, and the second resets
    // the counts and wakes it.
    if (g_raceArrived >= g_raceN) {
        g_raceN = 0;
        g_raceArrived = 0;
        g_raceArmed = false;
        g_raceCv.notify_all();
        return;
    }
    // The time limit turns a missing thread into a delay instead of a hang.
    g_raceCv.wait_for(lock, std::chrono::seconds(5), [] { return g_raceN == 0; });
}

}  // namespace

// Zero or less disarms the barrier and lets waiting threads go on.
void setContextRaceBarrier(int n)
{
    std::lock_guard<std::mutex> lock(g_raceMutex);
    g_raceN = n;
    g_raceArrived = 0;
    g_raceArmed = n > 0;
    g_raceCv.notify_all();
}

// Makes the next count otherwise valid set calls return status.
void failContextSets(int count, NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_failSets = count;
    g_failSetStatus = status;
    g_faultArmed = count > 0;
}

void clearContextFaults() { failContextSets(0, STATUS_SUCCESS); }

long liveContexts() { return g_liveContexts.load(); }

// Moves entries out of the file's list under its lock, for one instance or, with a null only, for
// all. Counts stay as they are: the list's references pass to out, and the caller must release
// them.
void takeFileContexts(FileObj* f, _FLT_INSTANCE* only, std::vector<ContextHeader*>& out)
{
    std::lock_guard<std::mutex> lock(f->m);
    for (auto it = f->contexts.begin(); it != f->contexts.end();) {
        if (!only || it->first == only) {
            out.push_back(it->second);
            it = f->contexts.erase(it);
        } else {
            ++it;
        }
    }
}

void releaseContextList(std::vector<ContextHeader*>& list)
{
    for (ContextHeader* h : list) {
        // Cleared before the release, which may free the header.
        h->attached = false;
        release(h);
    }
    list.clear();
}

// Taking and releasing are separate steps so that cleanup callbacks run without the file's lock
// held.
void teardownFileContexts(FileObj* f, _FLT_INSTANCE* only)
{
    std::vector<ContextHeader*> drop;
    takeFileContexts(f, only, drop);
    releaseContextList(drop);
}

}  // namespace tw::flt

using namespace tw::flt;

// Uses the first registration that fits both type and size, and returns the body with one
// reference, which belongs to the caller.
extern "C" NTSTATUS FltAllocateContext(PFLT_FILTER Filter, FLT_CONTEXT_TYPE ContextType, SIZE_T ContextSize,
                                       POOL_TYPE PoolType, PFLT_CONTEXT* ReturnedContext)
{
    _FLT_FILTER* f = checkFilter(Filter);
    if (!ReturnedContext) return STATUS_INVALID_PARAMETER_5;
    *ReturnedContext = nullptr;
    const FLT_CONTEXT_REGISTRATION* reg = nullptr;
    for (const FLT_CONTEXT_REGISTRATION& r : f->contexts) {
        if (r.ContextType != ContextType) continue;
        // With the no-exact-match flag, a registered size of 64 also serves a request for 40;
        // without it only 64 fits.
        if (r.Size == FLT_VARIABLE_SIZED_CONTEXTS || r.Size == ContextSize ||
            ((r.Flags & FLTFL_CONTEXT_REGISTRATION_NO_EXACT_SIZE_MATCH) && ContextSize <= r.Size)) {
            reg = &r;
            break;
        }
    }
    if (!reg) return STATUS_FLT_CONTEXT_ALLOCATION_NOT_FOUND;
    size_t total = kHeaderSize + ContextSize;
    // The allocate callback is asked for the header as well, so it sees more than the filter's own
    // size.
    void* block = reg->ContextAllocateCallback ? reg->ContextAllocateCallback(PoolType, total, ContextType)
                                               : ExAllocatePoolWithTag(PoolType, total, reg->PoolTag);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    auto* h = new (block) ContextHeader();
    h->magic = kContextMagic;
    h->type = ContextType;
    h->refs = 1;
    h->filter = f;
    h->cleanup = reg->ContextCleanupCallback;
    // Without an allocate callback the block came from the pool and must return there, so a free
    // callback is ignored.
    h->freeCallback = reg->ContextAllocateCallback ? reg->ContextFreeCallback : nullptr;
    h->tag = reg->PoolTag;
    h->attached = false;
    g_liveContexts.fetch_add(1);
    *ReturnedContext = body(h);
    return STATUS_SUCCESS;
}

// The caller must already hold a reference, or the context could be freed meanwhile.
extern "C" VOID FltReferenceContext(PFLT_CONTEXT Context) { header(Context)->refs.fetch_add(1); }

extern "C" VOID FltReleaseContext(PFLT_CONTEXT Context) { release(header(Context)); }

// A context that is found comes back with a reference of its own, which the caller has to release.
extern "C" NTSTATUS FltGetStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                              PFLT_CONTEXT* Context)
{
    if (!Instance) return STATUS_INVALID_PARAMETER_1;
    if (!Context) return STATUS_INVALID_PARAMETER_3;
    *Context = nullptr;
    FileObj* f = fileObjFrom(FileObject);
    if (!f) return STATUS_INVALID_PARAMETER_2;
    auto* inst = reinterpret_cast<_FLT_INSTANCE*>(Instance);
    {
        std::lock_guard<std::mutex> lock(f->m);
        for (auto& [i, h] : f->contexts) {
            if (i == inst) {
                // Taken under the file's lock, so a teardown cannot drop the list's reference in
                // between.
                h->refs.fetch_add(1);
                *Context = body(h);
                return STATUS_SUCCESS;
            }
        }
    }
    // Reached after the lock is released, so waiting threads do not block others on this file.
    raceBarrier();
    return STATUS_NOT_FOUND;
}

// Links a context to a file for one instance. The link takes its own reference and the caller
// keeps the one it had. If a context exists already, the operation decides whether it stays or is
// swapped out.
extern "C" NTSTATUS FltSetStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                              FLT_SET_CONTEXT_OPERATION Operation, PFLT_CONTEXT NewContext,
                                              PFLT_CONTEXT* OldContext)
{
    if (OldContext) *OldContext = nullptr;
    if (!Instance) return STATUS_INVALID_PARAMETER_1;
    FileObj* f = fileObjFrom(FileObject);
    if (!f) return STATUS_INVALID_PARAMETER_2;
    if (Operation != FLT_SET_CONTEXT_KEEP_IF_EXISTS && Operation != FLT_SET_CONTEXT_REPLACE_IF_EXISTS)
        return STATUS_INVALID_PARAMETER_3;
    ContextHeader* h = header(NewContext);
    if (h->type != FLT_STREAMHANDLE_CONTEXT) return STATUS_INVALID_PARAMETER_4;
    if (h->attached) return STATUS_FLT_CONTEXT_ALREADY_LINKED;
    // Placed after the argument checks, so invalid calls do not use up an armed failure.
    if (g_faultArmed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_faultMutex);
        if (g_failSets > 0) {
            if (--g_failSets == 0) g_faultArmed = false;
            return g_failSetStatus;
        }
    }
    auto* inst = reinterpret_cast<_FLT_INSTANCE*>(Instance);
    ContextHeader* replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(f->m);
        // A context linked after the file's teardown would have no later teardown to release it.
        if (f->closed) return STATUS_FLT_DELETING_OBJECT;
        for (auto& [i, old] : f->contexts) {
            if (i != inst) continue;
            if (Operation == FLT_SET_CONTEXT_KEEP_IF_EXISTS) {
                if (OldContext) {
                    // The existing context stays linked, so the caller needs a reference of its
                    // own.
                    old->refs.fetch_add(1);
                    *OldContext = body(old);
                }
                return STATUS_FLT_CONTEXT_ALREADY_DEFINED;
            }
            replaced = old;
            h->refs.fetch_add(1);
            h->attached = true;
            // old refers to the list entry itself, so this swaps the context in place.
            old = h;
            break;
        }
        if (!replaced) {
            h->refs.fetch_add(1);
            h->attached = true;
            f->contexts.emplace_back(inst, h);
        }
    }
    // Done outside the lock because the release may run the filter's cleanup callback.
    if (replaced) {
        replaced->attached = false;
        if (OldContext)
            *OldContext = body(replaced);  // the attachment's reference passes to the caller
        else
            release(replaced);
    }
    return STATUS_SUCCESS;
}

// Unlinks under the lock, then hands the link's reference to the caller through OldContext or,
// without one, drops it.
extern "C" NTSTATUS FltDeleteStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                 PFLT_CONTEXT* OldContext)
{
    if (OldContext) *OldContext = nullptr;
    FileObj* f = fileObjFrom(FileObject);
    if (!Instance || !f) return STATUS_INVALID_PARAMETER;
    auto* inst = reinterpret_cast<_FLT_INSTANCE*>(Instance);
    ContextHeader* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(f->m);
        for (auto it = f->contexts.begin(); it != f->contexts.end(); ++it) {
            if (it->first == inst) {
                h = it->second;
                f->contexts.erase(it);
                break;
            }
        }
    }
    if (!h) return STATUS_NOT_FOUND;
    h->attached = false;
    if (OldContext)
        *OldContext = body(h);
    else
        release(h);
    return STATUS_SUCCESS;
}
