// The kernel executive as a driver process sees it: pool, lookaside lists,
// spin locks with the thread's interrupt request level, executive resources,
// critical regions, system time and the ids of the current requestor.
#include <fltkernel.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tw/fltmgr_internal.h"

namespace tw::flt {

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local int t_criticalRegion = 0;
thread_local uint64_t t_requestorPid = 0;
thread_local uint64_t t_requestorTid = 0;
thread_local bool t_requestor32 = false;

struct PoolFaults {
    std::mutex m;
    ULONG tag = 0;
    int skip = 0;
    int count = 0;
};
PoolFaults& poolFaults()
{
    static PoolFaults f;
    return f;
}
std::atomic<bool> g_poolFaultArmed{false};
std::atomic<bool> g_eventsLost{false};

// Outstanding blocks per tag, without a lock: a driver has a handful of
// tags, each finds its slot by probing once it has claimed it.
struct TagCount {
    std::atomic<ULONG> tag{0};
    std::atomic<long> count{0};
};
constexpr size_t kTagSlots = 256;
TagCount g_tagCounts[kTagSlots];
std::atomic<long> g_poolTotal{0};

TagCount* tagCount(ULONG tag, bool claim)
{
    ULONG key = tag ? tag : 0xFFFFFFFFu;  // 0 marks a free slot
    for (size_t i = 0, at = (key * 2654435761u) % kTagSlots; i < kTagSlots; ++i, at = (at + 1) % kTagSlots) {
        ULONG seen = g_tagCounts[at].tag.load(std::memory_order_acquire);
        if (seen == key) return &g_tagCounts[at];
        if (seen == 0) {
            if (!claim) return nullptr;
            if (g_tagCounts[at].tag.compare_exchange_strong(seen, key) || seen == key) return &g_tagCounts[at];
        }
    }
    bugCheck("more pool tags than the pool can count");
}

// Every live block, so that double frees and foreign pointers are caught
// before they corrupt anything; in shards, so threads allocating at once
// seldom meet on a lock.
struct BlockShard {
    std::mutex m;
    std::unordered_set<const void*> blocks;
};
constexpr size_t kBlockShards = 64;
BlockShard& blockShard(const void* p)
{
    static auto* shards = new BlockShard[kBlockShards];
    return shards[((uintptr_t)p >> 4) * 2654435761u % kBlockShards];
}

// Every block carries its tag and size in front, so frees can be checked
// against the tag and leaks counted per tag.
struct alignas(16) PoolHeader {
    uint32_t magic;
    ULONG tag;
    SIZE_T size;
};
constexpr uint32_t kPoolMagic = 0x6c6f6f50;  // "Pool"
constexpr uint32_t kPoolFreed = 0x65657246;  // "Free"

bool poolFaultHits(ULONG tag)
{
    if (!g_poolFaultArmed.load(std::memory_order_relaxed)) return false;
    PoolFaults& f = poolFaults();
    std::lock_guard<std::mutex> lock(f.m);
    if (f.count <= 0) return false;
    if (f.tag != 0 && f.tag != tag) return false;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (--f.count == 0) g_poolFaultArmed = false;
    return true;
}

}  // namespace

void bugCheck(const char* what)
{
    // A fault that stops a real kernel: say so where people look, then stop.
    std::fprintf(stderr, "fltmgr: fatal driver fault: %s\n", what);
    DbgPrint("fltmgr: fatal driver fault: %s\n", what);
    std::abort();
}

void setRequestor(uint64_t pid, uint64_t tid, bool is32)
{
    t_requestorPid = pid;
    t_requestorTid = tid;
    t_requestor32 = is32;
}

RequestorScope::RequestorScope(uint64_t pid, uint64_t tid, bool is32)
    : pid_(t_requestorPid), tid_(t_requestorTid), is32_(t_requestor32)
{
    setRequestor(pid, tid, is32);
}
RequestorScope::~RequestorScope() { setRequestor(pid_, tid_, is32_); }

uint64_t currentThreadId() { return (uint64_t)syscall(SYS_gettid); }

void failPoolAllocations(ULONG tag, int count, int skip)
{
    PoolFaults& f = poolFaults();
    std::lock_guard<std::mutex> lock(f.m);
    f.tag = tag;
    f.count = count;
    f.skip = skip;
    g_poolFaultArmed = count > 0;
}

long poolOutstanding(ULONG tag)
{
    if (tag == 0) return g_poolTotal.load();
    TagCount* c = tagCount(tag, false);
    return c ? c->count.load() : 0;
}

void clearPoolFaults() { failPoolAllocations(0, 0, 0); }

void reportLostEvents() { g_eventsLost.store(true); }

}  // namespace tw::flt

using namespace tw::flt;

// ---------------------------------------------------------------------------
// Pool

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    (void)PoolType;
    if (poolFaultHits(Tag)) return nullptr;
    if (NumberOfBytes > ((SIZE_T)1 << 40)) return nullptr;
    void* raw = std::malloc(sizeof(PoolHeader) + (NumberOfBytes ? NumberOfBytes : 1));
    if (!raw) return nullptr;
    auto* h = static_cast<PoolHeader*>(raw);
    h->magic = kPoolMagic;
    h->tag = Tag;
    h->size = NumberOfBytes;
    // Pool memory is not cleared on Windows either; a fixed pattern makes a
    // driver that forgets to clear show it the same way every run.
    std::memset(h + 1, 0xA5, NumberOfBytes);
    g_poolTotal.fetch_add(1, std::memory_order_relaxed);
    tagCount(Tag, true)->count.fetch_add(1, std::memory_order_relaxed);
    {
        BlockShard& shard = blockShard(h + 1);
        std::lock_guard<std::mutex> lock(shard.m);
        shard.blocks.insert(h + 1);
    }
    return h + 1;
}

static void poolFree(PVOID P, bool checkTag, ULONG Tag)
{
    if (!P) bugCheck("freeing a null pool block");
    auto* h = static_cast<PoolHeader*>(P) - 1;
    {
        BlockShard& shard = blockShard(P);
        std::lock_guard<std::mutex> lock(shard.m);
        if (!shard.blocks.count(P)) bugCheck("freeing memory that is not a live pool block (freed twice?)");
        if (h->magic != kPoolMagic) bugCheck("pool block header overwritten");
        if (checkTag && h->tag != Tag) bugCheck("pool block freed with another tag");
        shard.blocks.erase(P);
    }
    tagCount(h->tag, true)->count.fetch_sub(1, std::memory_order_relaxed);
    h->magic = kPoolFreed;
    g_poolTotal.fetch_sub(1, std::memory_order_relaxed);
    std::free(h);
}

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { poolFree(P, true, Tag); }
extern "C" VOID ExFreePool(PVOID P) { poolFree(P, false, 0); }

// ---------------------------------------------------------------------------
// Lookaside lists

namespace {

// A spin lock around a push or a pop of one shard.
class ListLock {
public:
    void lock()
    {
        while (taken_.exchange(true, std::memory_order_acquire))
            while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// The free blocks in shards, each thread at home in one: threads that make
// records (and the one that frees them) seldom meet on a lock. A thread whose
// shard is empty takes from the others before it goes to the pool, so blocks
// freed by a consumer come back to the producers.
struct alignas(64) LookasideShard {
    ListLock m;
    std::vector<void*> free;
    std::atomic<size_t> count{0};  // free.size(), for a look without the lock
};
constexpr size_t kLookasideShards = 8;

size_t homeShard()
{
    static std::atomic<size_t> next{0};
    thread_local size_t home = next.fetch_add(1, std::memory_order_relaxed) % kLookasideShards;
    return home;
}

struct Lookaside {
    LookasideShard* shards;
    PALLOCATE_FUNCTION allocate;
    PFREE_FUNCTION release;
    SIZE_T size;
    ULONG tag;
    USHORT depth;  // per shard
    uint32_t magic;
};
constexpr uint32_t kLookasideMagic = 0x6b6f6f4c;
static_assert(sizeof(Lookaside) <= sizeof(NPAGED_LOOKASIDE_LIST::Opaque));

Lookaside* lookaside(PNPAGED_LOOKASIDE_LIST l)
{
    auto* la = reinterpret_cast<Lookaside*>(l->Opaque);
    if (la->magic != kLookasideMagic) bugCheck("lookaside list used before initialisation or after deletion");
    return la;
}

}  // namespace

extern "C" VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside_, PALLOCATE_FUNCTION Allocate,
                                                PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                USHORT Depth)
{
    (void)Flags;
    auto* la = new (Lookaside_->Opaque) Lookaside();
    la->shards = new LookasideShard[kLookasideShards];
    la->allocate = Allocate;
    la->release = Free;
    la->size = Size;
    la->tag = Tag;
    // Depth is advisory on Windows and tuned by the system; 0 asks for the
    // default. The shards together hold a burst of a few thousand blocks, so
    // one that is drained and freed at once comes back without the pool.
    la->depth = Depth ? Depth : 1024;
    for (size_t i = 0; i < kLookasideShards; ++i)
        la->shards[i].free.reserve(la->depth);  // no allocation while a shard's lock is held
    la->magic = kLookasideMagic;
}

extern "C" PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside_)
{
    Lookaside* la = lookaside(Lookaside_);
    if (g_eventsLost.load(std::memory_order_relaxed) && g_eventsLost.exchange(false)) return nullptr;
    size_t home = homeShard();
    for (size_t k = 0; k < kLookasideShards; ++k) {
        LookasideShard& shard = la->shards[(home + k) % kLookasideShards];
        if (k > 0 && shard.count.load(std::memory_order_relaxed) == 0) continue;
        std::lock_guard<ListLock> lock(shard.m);
        if (!shard.free.empty()) {
            void* p = shard.free.back();
            shard.free.pop_back();
            shard.count.store(shard.free.size(), std::memory_order_relaxed);
            return p;
        }
    }
    if (la->allocate) return la->allocate(NonPagedPool, la->size, la->tag);
    return ExAllocatePoolWithTag(NonPagedPool, la->size, la->tag);
}

extern "C" VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside_, PVOID Entry)
{
    Lookaside* la = lookaside(Lookaside_);
    // A thread whose shard is full gives to the others before it goes to the
    // pool, so a consumer freeing a burst the producers made keeps all of it
    // for them.
    size_t home = homeShard();
    for (size_t k = 0; k < kLookasideShards; ++k) {
        LookasideShard& shard = la->shards[(home + k) % kLookasideShards];
        if (k > 0 && shard.count.load(std::memory_order_relaxed) >= la->depth) continue;
        std::lock_guard<ListLock> lock(shard.m);
        if (shard.free.size() < la->depth) {
            shard.free.push_back(Entry);
            shard.count.store(shard.free.size(), std::memory_order_relaxed);
            return;
        }
    }
    if (la->release)
        la->release(Entry);
    else
        ExFreePoolWithTag(Entry, la->tag);
}

extern "C" VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside_)
{
    Lookaside* la = lookaside(Lookaside_);
    std::vector<void*> blocks;
    for (size_t i = 0; i < kLookasideShards; ++i) {
        LookasideShard& shard = la->shards[i];
        std::lock_guard<ListLock> lock(shard.m);
        blocks.insert(blocks.end(), shard.free.begin(), shard.free.end());
        shard.free.clear();
        shard.count.store(0, std::memory_order_relaxed);
    }
    for (void* p : blocks) {
        if (la->release)
            la->release(p);
        else
            ExFreePoolWithTag(p, la->tag);
    }
    delete[] la->shards;
    la->magic = 0;
    la->~Lookaside();
}

// ---------------------------------------------------------------------------
// Interrupt request level and spin locks

extern "C" KIRQL KeGetCurrentIrql(void) { return t_irql; }

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

extern "C" VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    for (unsigned spins = 0;; ++spins) {
        if (!__atomic_exchange_n(SpinLock, (ULONG_PTR)1, __ATOMIC_ACQUIRE)) return;
        while (__atomic_load_n(SpinLock, __ATOMIC_RELAXED)) {
            // Threads here are preemptible, unlike a processor at dispatch
            // level: yield so a preempted holder can finish.
            if (++spins > 64) std::this_thread::yield();
        }
    }
}

extern "C" VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (!__atomic_load_n(SpinLock, __ATOMIC_RELAXED)) bugCheck("releasing a spin lock that is not held");
    __atomic_store_n(SpinLock, (ULONG_PTR)0, __ATOMIC_RELEASE);
}

extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old = t_irql;
    if (old > DISPATCH_LEVEL) bugCheck("spin lock acquired above dispatch level");
    t_irql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
    return old;
}

extern "C" VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    t_irql = NewIrql;
}

// ---------------------------------------------------------------------------
// Executive resources

namespace {

struct Resource {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;      // exclusive owner
    int exclusive = 0;          // recursion count of the owner
    std::vector<std::pair<std::thread::id, int>> shared;  // shared holders and their counts
    uint32_t magic;
};
constexpr uint32_t kResourceMagic = 0x63736552;
static_assert(sizeof(Resource) <= sizeof(ERESOURCE::Opaque));

Resource* resource(PERESOURCE r)
{
    auto* res = reinterpret_cast<Resource*>(r->Opaque);
    if (res->magic != kResourceMagic) bugCheck("executive resource used before initialisation or after deletion");
    return res;
}

int sharedCount(const Resource* r, std::thread::id me)
{
    for (const auto& [id, n] : r->shared)
        if (id == me) return n;
    return 0;
}

void checkBlockingLevel()
{
    if (t_irql > APC_LEVEL) bugCheck("executive resource taken above APC level");
}

}  // namespace

extern "C" NTSTATUS ExInitializeResourceLite(PERESOURCE Resource_)
{
    auto* r = new (Resource_->Opaque) Resource();
    r->magic = kResourceMagic;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ExDeleteResourceLite(PERESOURCE Resource_)
{
    Resource* r = resource(Resource_);
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (r->exclusive || !r->shared.empty()) bugCheck("deleting an executive resource that is held");
    }
    r->magic = 0;
    r->~Resource();
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource_, BOOLEAN Wait)
{
    checkBlockingLevel();
    Resource* r = resource(Resource_);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(r->m);
    if (r->exclusive && r->owner == me) {
        ++r->exclusive;
        return TRUE;
    }
    // Waiting for exclusive access while holding it shared never ends.
    if (sharedCount(r, me)) bugCheck("exclusive acquisition of a resource the thread holds shared");
    auto free = [&] { return r->exclusive == 0 && r->shared.empty(); };
    if (!free()) {
        if (!Wait) return FALSE;
        r->cv.wait(lock, free);
    }
    r->owner = me;
    r->exclusive = 1;
    return TRUE;
}

extern "C" BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource_, BOOLEAN Wait)
{
    checkBlockingLevel();
    Resource* r = resource(Resource_);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(r->m);
    if (r->exclusive && r->owner == me) {
        ++r->exclusive;  // the owner may also take it shared: counted as exclusive
        return TRUE;
    }
    for (auto& [id, n] : r->shared) {
        if (id == me) {
            ++n;
            return TRUE;
        }
    }
    if (r->exclusive) {
        if (!Wait) return FALSE;
        r->cv.wait(lock, [&] { return r->exclusive == 0; });
    }
    r->shared.emplace_back(me, 1);
    return TRUE;
}

extern "C" VOID ExReleaseResourceLite(PERESOURCE Resource_)
{
    Resource* r = resource(Resource_);
    const auto me = std::this_thread::get_id();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (r->exclusive && r->owner == me) {
            if (--r->exclusive == 0) {
                r->owner = std::thread::id();
                wake = true;
            }
        } else {
            bool found = false;
            for (size_t i = 0; i < r->shared.size(); ++i) {
                if (r->shared[i].first == me) {
                    found = true;
                    if (--r->shared[i].second == 0) {
                        r->shared.erase(r->shared.begin() + (long)i);
                        wake = r->shared.empty();
                    }
                    break;
                }
            }
            if (!found) bugCheck("releasing an executive resource the thread does not hold");
        }
    }
    if (wake) r->cv.notify_all();
}

extern "C" BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource_)
{
    Resource* r = resource(Resource_);
    std::lock_guard<std::mutex> lock(r->m);
    return (BOOLEAN)(r->exclusive && r->owner == std::this_thread::get_id());
}

extern "C" ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource_)
{
    Resource* r = resource(Resource_);
    const auto me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(r->m);
    if (r->exclusive && r->owner == me) return (ULONG)r->exclusive;
    return (ULONG)sharedCount(r, me);
}

extern "C" VOID KeEnterCriticalRegion(void) { ++t_criticalRegion; }
extern "C" VOID KeLeaveCriticalRegion(void)
{
    if (t_criticalRegion <= 0) bugCheck("leaving a critical region that was not entered");
    --t_criticalRegion;
}

// ---------------------------------------------------------------------------
// Time and ids

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1601-01-01 to 1970-01-01: 11644473600 seconds.
    CurrentTime->QuadPart = ((LONGLONG)ts.tv_sec + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

extern "C" ULONGLONG KeQueryInterruptTime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ULONGLONG)ts.tv_sec * 10000000ULL + (ULONGLONG)ts.tv_nsec / 100;
}

extern "C" HANDLE PsGetCurrentProcessId(void)
{
    return (HANDLE)(uintptr_t)(t_requestorPid ? t_requestorPid : (uint64_t)getpid());
}

extern "C" HANDLE PsGetCurrentThreadId(void)
{
    return (HANDLE)(uintptr_t)(t_requestorTid ? t_requestorTid : currentThreadId());
}

extern "C" BOOLEAN IoIs32bitProcess(PIRP Irp)
{
    (void)Irp;
    return (BOOLEAN)t_requestor32;
}
