// Pool, lookaside lists, locks, the registry and debug-output formatting of
// the kernel side.
#include <gtest/gtest.h>
#include <winreg.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tw/fltmgr_internal.h"
#include "tw/settings.h"
#include "test_filter.h"

namespace tw::flt {
// Calls kernel-style routines straight from the test process and checks their results, the pool
// memory they leave behind and the misuse that must stop the process. Pool use is counted by tag,
// so a test that compares poolOutstanding works under a tag of its own and expects the count back
// at zero. Misuse runs inside death tests, whose statement executes in a child process, so the
// parent's objects stay usable afterwards. Two tests also build a testflt::Machine and work
// through its files or registry; the others need only local objects and threads.
std::string formatKernel(const char* fmt, va_list ap);
}

using namespace tw::flt;

namespace {

// Gives the tests a variadic front to formatKernel, which takes a va_list. The text is built
// before va_end, because the argument list may not be read after it.
std::string fmt(const char* f, ...)
{
    va_list ap;
    va_start(ap, f);
    std::string s = formatKernel(f, ap);
    va_end(ap);
    return s;
}

TEST(Executive, LookasideRecyclesBlocksAndFailsOnDemand)
{
    const ULONG t = tag("TFlt");
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 1024, t, 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    // The list starts with no blocks of its own, so the first allocation reaches the pool and is
    // counted there.
    EXPECT_EQ(poolOutstanding(t), 1);
    ExFreeToNPagedLookasideList(&list, a);
    // This also empties the list again, so the allocations that follow have to go to the pool,
    // where the planned failure applies.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a) << "a freed block comes back first";
    // Skip one, then fail one: b is served, the next call gets null and c is served.
    failPoolAllocations(t, 1, 1);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(b, nullptr) << "one allocation skipped";
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr) << "then one fails";
    void* c = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(c, nullptr) << "and the next succeeds again";
    // The failed allocation left nothing to give back, so three blocks return to the list. They
    // still count as outstanding until the list is deleted.
    for (void* p : {a, b, c}) ExFreeToNPagedLookasideList(&list, p);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(poolOutstanding(t), 0) << "deleting the list returns its blocks to the pool";
}

// Records are made on some threads and freed on another: the blocks the
// consumer gives back must serve the producers again, not the pool, even a
// burst as large as the driver's default record limit that one thread frees
// at once; and a crowd of threads at the list loses and duplicates no block.
TEST(Executive, LookasideBlocksFreedOnOneThreadServeTheOthers)
{
    const ULONG t = tag("TFlx");
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, t, 0);
    std::vector<void*> made(5000);
    std::thread producer([&] {
        for (void*& p : made) p = ExAllocateFromNPagedLookasideList(&list);
    });
    producer.join();
    std::thread consumer([&] {
        for (void* p : made) ExFreeToNPagedLookasideList(&list, p);
    });
    consumer.join();
    EXPECT_EQ(poolOutstanding(t), 5000) << "the burst stayed in the list, none went back to the pool";
    std::thread again([&] {
        for (void*& p : made) p = ExAllocateFromNPagedLookasideList(&list);
    });
    again.join();
    EXPECT_EQ(poolOutstanding(t), 5000) << "the second round took the freed blocks";

    std::vector<std::thread> crowd;
    std::mutex seenMutex;
    std::set<void*> held;
    bool duplicate = false;
    for (void* p : made) ExFreeToNPagedLookasideList(&list, p);
    for (int w = 0; w < 6; ++w)
        crowd.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                void* p = ExAllocateFromNPagedLookasideList(&list);
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    if (!held.insert(p).second) duplicate = true;
                }
                std::this_thread::yield();
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    held.erase(p);
                }
                ExFreeToNPagedLookasideList(&list, p);
            }
        });
    for (auto& c : crowd) c.join();
    EXPECT_FALSE(duplicate) << "a block was handed to two threads at once";
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(poolOutstanding(t), 0);
}

TEST(Executive, PoolFaultsAreReported)
{
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, tag("CxSt"));
    // The child process dies, not this one, so p is still live here and the next line can free it
    // under its own tag. The text is matched against what the child writes to stderr.
    EXPECT_DEATH(ExFreePoolWithTag(p, tag("CxRc")), "another tag");
    ExFreePoolWithTag(p, tag("CxSt"));
    EXPECT_DEATH(ExFreePoolWithTag(p, tag("CxSt")), "freed twice");
    // A stack address, which never came from the pool.
    int local = 0;
    EXPECT_DEATH(ExFreePool(&local), "not a live pool block");
}

TEST(Executive, SpinLocksRaiseTheLevelAndExcludeEachOther)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A plain long on purpose: if the lock let both threads in, increments could be lost and the
    // total would fall short of 2 x 20000 = 40000.
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            counter = counter + 1;
            KeReleaseSpinLock(&lock, old);
            // The other thread may hold the lock at this moment, so the check also needs the level
            // to be kept per thread.
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 40000);
}

TEST(Executive, ResourcesAreRecursiveForTheOwnerAndExclusiveForOthers)
{
    auto* r = static_cast<PERESOURCE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ERESOURCE), tag("CxRc")));
    ExInitializeResourceLite(r);
    // Windows requires normal kernel APC delivery to be disabled while a resource is held; the
    // matching leave comes after the last release.
    KeEnterCriticalRegion();
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(r, TRUE));
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(r, TRUE));
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(r));
    // The shared query also counts exclusive holds of the calling thread, so two exclusive
    // acquisitions give 2.
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(r), 2u);
    // Starts as true, so a false afterwards can only come from the refused acquisition.
    bool otherGot = true;
    // FALSE means do not wait. A waiting call would hang the test, because the owner is blocked in
    // join and cannot release.
    std::thread([&] { otherGot = ExAcquireResourceSharedLite(r, FALSE); }).join();
    EXPECT_FALSE(otherGot);
    // One release for each acquisition; the resource is free for others only after the second.
    ExReleaseResourceLite(r);
    ExReleaseResourceLite(r);
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(r), 0u);
    std::thread([&] {
        otherGot = ExAcquireResourceSharedLite(r, FALSE);
        ExReleaseResourceLite(r);
    }).join();
    EXPECT_TRUE(otherGot);
    KeLeaveCriticalRegion();
    // The resource has to be deleted before its memory goes back to the pool.
    EXPECT_EQ(ExDeleteResourceLite(r), STATUS_SUCCESS);
    ExFreePoolWithTag(r, tag("CxRc"));
    // Going from shared to exclusive would make the thread wait for its own shared hold, so the
    // layer stops with a message instead of hanging.
    EXPECT_DEATH(
        {
            ERESOURCE held;
            ExInitializeResourceLite(&held);
            ExAcquireResourceSharedLite(&held, TRUE);
            ExAcquireResourceExclusiveLite(&held, TRUE);
        },
        "holds shared");
}

TEST(Executive, SystemTimeCountsFrom1601)
{
    LARGE_INTEGER t;
    // The lower bound catches a wrong epoch: counted from 1970, 2020-01-01 would be only
    // 15778368000000000.
    KeQuerySystemTime(&t);
    // 2020-01-01 and 2100-01-01 in 100-ns units since 1601.
    EXPECT_GT(t.QuadPart, 132223104000000000LL);
    EXPECT_LT(t.QuadPart, 157469184000000000LL);
}

TEST(Executive, DebugOutputFormatsKernelConversions)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, (PCWSTR)u"C:\\a\u00e9.txt");
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%wZ|", &u), "C:\\a\xc3\xa9.txt|"},
        {fmt("%wZ", (PUNICODE_STRING) nullptr), "(null)"},
        {fmt("name:%S, ", (PCWSTR)u"x.doc"), "name:x.doc, "},
        {fmt("%ws", (PCWSTR)u"w"), "w"},
        {fmt("#%u %x 0x%08X", 5u, 255u, 0xBEEFu), "#5 ff 0x0000BEEF"},
        {fmt("%lu|%ld", (ULONG)4000000000u, (LONG)-3), "4000000000|-3"},
        {fmt("%I64x", 0x123456789abcULL), "123456789abc"},
        {fmt("%p", (void*)0x1234), "0000000000001234"},
        {fmt("%s %5s|%-3d|", "a", "b", 7), "a     b|7  |"},
        {fmt("100%% %q"), "100% %q"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Executive, DebugPrintReachesTheLogOnlyThroughTheFilter)
{
    testflt::Machine machine;
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, (PCWSTR)u"\\Device\\HarddiskVolume3\\a.txt");
    // Printed while the setting is still off; the comparison at the end would fail if this text
    // reached the log.
    DbgPrint("ZIVod: hidden %wZ \n", &u);
    // The temporary stream closes at the end of the statement, so the setting is on disk before
    // the polling starts.
    std::ofstream(machine.dir() + "/machine.conf") << "debugprint=1\n";
    // A watcher thread hears of the change within moments.
    for (int i = 0; i < 500 && !tw::debugOutputOn(); ++i) usleep(10000);
    // The loop above gives up after 500 x 10 ms = 5 s. Had the setting not arrived by then, this
    // line would be missing from the log and the test would fail.
    DbgPrint("ZIVod: Context on pre CLEANUP for file %wZ \n", &u);
    std::ifstream log(machine.dir() + "/debug.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "ZIVod: Context on pre CLEANUP for file \\Device\\HarddiskVolume3\\a.txt \n");
}

TEST(Executive, DriverKeyValuesReadAsPartialInformation)
{
    testflt::Machine machine;
    HKEY key = nullptr;
    // Written through the Win32 registry calls and read back below through the native ones, so
    // both must lead to the same key, although the two paths spell SYSTEM in different letter
    // case.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (LPCWSTR)u"SYSTEM\\CurrentControlSet\\Services\\testflt", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD max = 100;
    RegSetValueExW(key, (LPCWSTR)u"MaxRecords", 0, REG_DWORD, (const BYTE*)&max, 4);
    // 15 characters and the terminator, 16 bytes: twice the data room of the buffer used below.
    const char big[16] = "0123456789abcde";
    RegSetValueExW(key, (LPCWSTR)u"Big", 0, REG_BINARY, (const BYTE*)big, 16);
    RegCloseKey(key);

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, (PCWSTR)u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testflt");
    OBJECT_ATTRIBUTES oa;
    // The attributes keep a pointer to path, not a copy, so path must outlive them, and pointing
    // it at another string changes what the next open looks for.
    InitializeObjectAttributes(&oa, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
    // With 8 bytes of data room the 4-byte DWORD fits and the 16-byte value overflows, yet the
    // overflow still reports type and full length.
    struct Case {
        const char16_t* value;
        NTSTATUS status;
        ULONG type;
        ULONG dataLength;
    } cases[] = {
        {u"MaxRecords", STATUS_SUCCESS, REG_DWORD, 4},
        {u"Big", STATUS_BUFFER_OVERFLOW, REG_BINARY, 16},
        {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
    };
    for (const Case& c : cases) {
        alignas(8) UCHAR buf[20] = {};  // 12-byte header and 8 data bytes
        ULONG len = 0;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, (PCWSTR)c.value);
        EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof(buf), &len), c.status);
        // Nothing was found, so there is no header in the buffer to compare.
        if (c.status == STATUS_OBJECT_NAME_NOT_FOUND) continue;
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
        EXPECT_EQ(info->Type, c.type);
        EXPECT_EQ(info->DataLength, c.dataLength);
        // The length needed for the whole value, even if it did not fit: 12 + 4 = 16 for
        // MaxRecords, 12 + 16 = 28 for Big.
        EXPECT_EQ(len, 12 + c.dataLength);
    }
    // Five ULONGs are the same 20 bytes, allocated with ULONG alignment; the block must be deleted
    // as the ULONG array it was created as.
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(new ULONG[5]);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, (PCWSTR)u"MaxRecords");
    ULONG len;
    ZwQueryValueKey(h, &name, KeyValuePartialInformation, info, 20, &len);
    EXPECT_EQ(*(ULONG*)info->Data, 100u);
    delete[] reinterpret_cast<ULONG*>(info);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // oa still points at path, so the same attributes now name a key that was not created.
    RtlInitUnicodeString(&path, (PCWSTR)u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nothere");
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Events: a synchronization event lets one waiter through and resets, a
// notification event stays set until cleared; a set wakes a sleeper, a
// timeout ends the wait.
TEST(KernelEvents, SetWaitAndReset)
{
    // A timeout of zero makes each wait a poll that returns at once.
    LARGE_INTEGER now{};
    KEVENT sync;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&sync, IO_NO_INCREMENT, FALSE), 0);
    // KeSetEvent returns the previous state. Sets do not add up: after two of them one wait
    // succeeds and the next times out.
    EXPECT_EQ(KeSetEvent(&sync, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);

    KEVENT note;
    KeInitializeEvent(&note, NotificationEvent, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &now), STATUS_SUCCESS);
    // Without a timeout this wait would never end if the previous one had reset the event.
    EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&note), 1);
    KeClearEvent(&note);
    EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
}

TEST(KernelEvents, ASetWakesSleepersAndATimeoutEndsTheWait)
{
    LARGE_INTEGER longWait;
    longWait.QuadPart = -10LL * 1000 * 1000 * 10;  // 10 s, relative
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        std::atomic<int> through{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                // A wait that runs into the 10 s limit is not counted, so a lost wake-up shows as
                // a wrong total, not as a hang.
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &longWait) == STATUS_SUCCESS)
                    ++through;
            });
        // Gives the waiters time to fall asleep. A waiter that comes late still passes, because
        // the event stays set until a wait consumes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        if (type == SynchronizationEvent) {
            // The second waiter needs a second set; one set lets one through.
            while (through.load() == 0) std::this_thread::yield();
            // Time for a second waiter to show up if one set had wrongly released both.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(through.load(), 1);
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        }
        for (auto& w : waiters) w.join();
        EXPECT_EQ(through.load(), 2);
    }

    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    LARGE_INTEGER shortWait;
    shortWait.QuadPart = -20LL * 1000 * 10;  // 20 ms
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
    // Only a lower bound: a busy machine may wake the thread late, but never before the timeout
    // has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(KernelEventsDeath, WaitingAtDispatchLevelOrOnAnythingElseStops)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER wait;
    // 1 ms. The wait must not be zero, because Windows permits a wait at DISPATCH_LEVEL when its
    // timeout is zero.
    wait.QuadPart = -10000;
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &wait);
        },
        "above APC level");
    // Plain memory that never went through KeInitializeEvent.
    int notAnEvent[8] = {};
    EXPECT_DEATH(KeSetEvent(reinterpret_cast<PRKEVENT>(notAnEvent), IO_NO_INCREMENT, FALSE), "not an initialised event");
}

}  // namespace
