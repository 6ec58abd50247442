// Communication ports: framing, the caller's alignment, the connection limit,
// root-only access, and what a client sees when the driver goes.
#include <fltuser.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <winbase.h>

#include "tw/fltmgr_internal.h"
#include "tw/portwire.h"
#include "test_filter.h"

using namespace tw::flt;
using testflt::state;

namespace {

using PortTest = testflt::LoadedFilter;

// Packs the 4-byte status word first and the payload after it, with no terminator, which is the
// layout the test driver's Message callback unpacks. "abc" makes a 7-byte message; an empty
// payload makes 4 bytes, the shortest that Message accepts.
std::vector<uint8_t> command(NTSTATUS st, const std::string& payload)
{
    std::vector<uint8_t> in(4 + payload.size());
    std::memcpy(in.data(), &st, 4);
    std::memcpy(in.data() + 4, payload.data(), payload.size());
    return in;
}

// Turns every failure into nullptr, so tests compare against one value and never see
// INVALID_HANDLE_VALUE. The caller owns the returned handle and must close it, since the port
// takes one connection at a time.
HANDLE connect(HRESULT* hr = nullptr)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    HRESULT r = FilterConnectCommunicationPort((LPCWSTR)testflt::kPortName, 0, nullptr, 0, nullptr, &h);
    if (hr) *hr = r;
    return SUCCEEDED(r) ? h : nullptr;
}

TEST_F(PortTest, MessagesCarryBuffersStatusesAndTheCallersAlignment)
{
    struct Case {
        NTSTATUS status;
        std::string payload;
        ULONG outLength;
        unsigned alignment;
        ULONG expectBytes;
    } cases[] = {
        {STATUS_SUCCESS, "abc", 16, 0, 3},
        {STATUS_SUCCESS, "abcdef", 4, 8, 4},  // the driver cannot write past the buffer
        {STATUS_NO_MORE_ENTRIES, "", 16, 0, 0},
        {STATUS_BUFFER_TOO_SMALL, "xy", 16, 4, 2},
    };
    for (const Case& c : cases) {
        auto in = command(c.status, c.payload);
        char out[64] = {};
        PortReply r = sendToPort(testflt::kPortName, in.data(), (ULONG)in.size(), out, c.outLength, c.alignment);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes, c.expectBytes);
        // The low four bits of the address seen by Message must equal the requested offset: 0, 8
        // or 4 in the cases above.
        EXPECT_EQ(state().lastOutputAddress % 16, c.alignment) << "the driver sees the caller's misalignment";
        // Message echoes the payload backwards and stops at the output length. For "abcdef" with
        // room for 4 it returns "fedc", the first four characters of the full reversal "fedcba".
        std::string rev(c.payload.rbegin(), c.payload.rend());
        EXPECT_EQ(std::string(out, r.bytes), rev.substr(0, r.bytes));
    }
    EXPECT_EQ(state().connects, 1) << "one connection for the whole exchange";
    // A null input makes Message return STATUS_INVALID_PARAMETER, but it records the caller's
    // details before that check, so the 32-bit flag and process id can still be asserted.
    PortReply r = sendToPort(testflt::kPortName, nullptr, 0, nullptr, 0, 0, true);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(state().last32);
    EXPECT_EQ(state().lastMessagePid, (uint64_t)getpid());
}

// A message is served at the priority of the thread that sent it, as on
// Windows, where it runs on that thread.
TEST_F(PortTest, MessagesAreServedAtTheSendersPriority)
{
    if (geteuid() != 0) GTEST_SKIP() << "raising a thread needs root";
    // The priority changes are made on a thread of their own, so the thread running the other
    // tests keeps its priority.
    std::thread sender([] {
        HANDLE h = connect();
        ASSERT_NE(h, nullptr);
        auto in = command(STATUS_SUCCESS, "x");
        char out[8];
        DWORD bytes = 0;
        // The order matters: NORMAL in the middle shows that the serving priority also comes back
        // down, and ending on ABOVE_NORMAL leaves a nonzero nice value for the check after the
        // join.
        for (int priority : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL}) {
            ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), priority));
            EXPECT_EQ(FilterSendMessage(h, in.data(), (DWORD)in.size(), out, sizeof(out), &bytes), S_OK);
            // On Linux, getpriority with a thread id reads that one thread's nice value. Message
            // stores the same reading for the thread serving it, so the two numbers compare
            // directly.
            EXPECT_EQ(state().lastMessageNice, getpriority(PRIO_PROCESS, (id_t)GetCurrentThreadId()));
        }
        CloseHandle(h);
    });
    sender.join();
    EXPECT_NE(state().lastMessageNice, 0) << "followed the sender, not stayed at its start";
}

// Callers of one connection take turns in the order they came: a thread that
// asks again as soon as it has its answer (the service's fetch loop) does not
// keep another caller of the same port waiting, as an unfair lock let it.
TEST_F(PortTest, CallersOfOneConnectionTakeTurns)
{
    HANDLE h = connect();
    ASSERT_NE(h, nullptr);
    auto in = command(STATUS_SUCCESS, "x");
    auto wait = command((NTSTATUS)testflt::kWaitCommand, "");
    std::atomic<bool> otherDone{false};
    std::atomic<int> asked{0};
    constexpr int kGiveUp = 2000;  // four seconds of the driver's waits
    // Each wait command keeps the driver busy for about 2 ms, so this thread occupies the
    // connection nearly all the time. The cap on calls ends the loop even if the other caller is
    // starved, and the test then fails on its bound instead of hanging.
    std::thread looping([&] {
        char out[8];
        DWORD bytes = 0;
        while (!otherDone && asked < kGiveUp) {
            FilterSendMessage(h, wait.data(), (DWORD)wait.size(), out, sizeof(out), &bytes);
            ++asked;
        }
    });
    while (asked < 2) std::this_thread::yield();
    char out[8];
    DWORD bytes = 0;
    const int before = asked;
    // This must stay an EXPECT: an ASSERT would return from the test while the looping thread is
    // still joinable, and destroying it would terminate the process.
    EXPECT_EQ(FilterSendMessage(h, in.data(), (DWORD)in.size(), out, sizeof(out), &bytes), S_OK);
    const int meanwhile = asked - before;
    // Set before the join, otherwise the loop would run on to its cap.
    otherDone = true;
    looping.join();
    // In turn it waits for the call in progress (and one begun as it came);
    // the bound leaves room for a busy machine. An unfair lock let the
    // looping thread make hundreds.
    EXPECT_LE(meanwhile, 50) << "the other caller waited for that many of the looping one's calls";
    CloseHandle(h);
}

TEST_F(PortTest, OneConnectionAtATimeAndTheNextAfterADisconnect)
{
    HRESULT hr;
    HANDLE first = connect(&hr);
    ASSERT_NE(first, nullptr) << std::hex << hr;
    // The driver creates its port with a limit of 1, so this is refused while the first handle is
    // open.
    HANDLE second = connect(&hr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT));

    auto in = command(STATUS_NO_MORE_ENTRIES, "");
    alignas(8) char out[16];
    // Starts at a nonzero value to prove that a failed send writes 0 here and does not just leave
    // the variable alone.
    DWORD bytes = 99;
    EXPECT_EQ(FilterSendMessage(first, in.data(), (DWORD)in.size(), out, sizeof(out), &bytes),
              HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(bytes, 0u);
    in = command(STATUS_SUCCESS, "ok");
    EXPECT_EQ(FilterSendMessage(first, in.data(), (DWORD)in.size(), out, sizeof(out), &bytes), S_OK);
    EXPECT_EQ(std::string(out, bytes), "ko");

    CloseHandle(first);
    // The disconnect notice comes from the port's thread; the next connection
    // may race it, so retry on the limit for a bounded while.
    HANDLE third = nullptr;
    // At most 500 tries of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !third; ++i) {
        third = connect(&hr);
        if (!third) usleep(10000);
    }
    ASSERT_NE(third, nullptr) << std::hex << hr;
    // Only the first connection counts: the second was never accepted and the third is still open.
    EXPECT_EQ(state().disconnects, 1);
    CloseHandle(third);
}

TEST_F(PortTest, ClientsFindThePortGoneWhenTheDriverClosesOrUnloads)
{
    HANDLE h = connect();
    ASSERT_NE(h, nullptr);
    auto in = command(STATUS_SUCCESS, "a");
    char out[8];
    DWORD bytes = 0;
    // A local copy, because FltCloseClientPort clears the pointer variable it is given, as the
    // next check shows.
    PFLT_PORT client = state().client;
    FltCloseClientPort(state().filter, &client);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(FilterSendMessage(h, in.data(), (DWORD)in.size(), out, sizeof(out), &bytes),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    // The client still owns its handle after the driver has closed the other end.
    CloseHandle(h);

    HANDLE again = nullptr;
    for (int i = 0; i < 500 && !again; ++i) {
        again = connect();
        if (!again) usleep(10000);
    }
    ASSERT_NE(again, nullptr);
    // Taken as a baseline, so the check after unloading counts only the notice for the second
    // connection.
    int before = state().disconnects;
    // Unloads the driver in the middle of the test. The fixture's TearDown resets the same pointer
    // again, which does nothing once it is empty.
    driver.reset();
    EXPECT_EQ(state().disconnects, before + 1) << "unloading gives the disconnect notice";
    EXPECT_EQ(FilterSendMessage(again, in.data(), (DWORD)in.size(), out, sizeof(out), &bytes),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    CloseHandle(again);
    HRESULT hr;
    EXPECT_EQ(connect(&hr), nullptr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(PortTest, OnlyRootMayConnect)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // The child has its own copy of the test state, so its EXPECT results would be lost; it
    // reports through its exit code instead: 0 for the expected refusal, 1 for another answer, 2
    // if it could not change user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. _exit skips destructors and exit handlers, so the child does not tear down the
        // fixture it inherited.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        HRESULT hr;
        HANDLE h = connect(&hr);
        if (h != nullptr || hr != E_ACCESSDENIED) fprintf(stderr, "child got %p %lx\n", h, (unsigned long)hr);
        _exit(h == nullptr && hr == E_ACCESSDENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a non-root client is refused with E_ACCESSDENIED";
    EXPECT_EQ(state().connects, 0) << "the driver never saw it";
    HANDLE h = connect();
    EXPECT_NE(h, nullptr) << "and the refusal did not use up the one connection";
    if (h) CloseHandle(h);
}

TEST(PortFraming, MalformedPacketsAreRejected)
{
    auto good = wire::buildMessage("abcd", 4, true, 16, true, 0x1008, 7, false);
    wire::MessageHeader h;
    const uint8_t* input = nullptr;
    ASSERT_TRUE(wire::parseMessage(good.data(), good.size(), h, input));
    // 0x1008 & 15 is 8, so the header carries the caller's offset within 16 bytes.
    EXPECT_EQ(h.outputAddressLow & 15, 8u);
    EXPECT_EQ(std::string((const char*)input, 4), "abcd");

    // Overwrites one 32-bit header word in a copy of the good packet, so each bad packet made this
    // way differs from it in a single field.
    auto mutate = [&](size_t off, uint32_t v) {
        auto p = good;
        std::memcpy(p.data() + off, &v, 4);
        return p;
    };
    std::vector<std::vector<uint8_t>> bad = {
        {},
        std::vector<uint8_t>(good.begin(), good.end() - 1),      // shorter than its input
        [&] { auto p = good; p.push_back(0); return p; }(),       // longer
        mutate(0, 0x12345678),                                    // magic
        mutate(4, 0x80),                                          // unknown flag
        mutate(8, wire::kMaxBuffer + 1),                          // input too large
        mutate(12, wire::kMaxBuffer + 1),                         // output too large
        mutate(4, wire::kHasInput),                               // output length without a buffer
    };
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(wire::parseMessage(bad[i].data(), bad[i].size(), h, input)) << i;

    auto reply = wire::buildReply(STATUS_SUCCESS, "xyz", 3);
    wire::ReplyHeader rh;
    const uint8_t* bytes = nullptr;
    EXPECT_TRUE(wire::parseReply(reply.data(), reply.size(), rh, bytes));
    // The header still announces 3 bytes while only 2 follow.
    reply.pop_back();
    EXPECT_FALSE(wire::parseReply(reply.data(), reply.size(), rh, bytes));
}

// Win32 codes are wrapped as 0x8007xxxx, for example 259 (0x103) as 0x80070103, and the filter
// manager's own status moves to facility 0x1F with its low word kept. The last row has no Win32
// equivalent, so it only gains the NT bit: 0xC0000999 | 0x10000000 is 0xD0000999.
TEST(PortStatus, DriverStatusesBecomeTheLibrarysResults)
{
    struct Case {
        NTSTATUS st;
        HRESULT hr;
    } cases[] = {
        {STATUS_SUCCESS, S_OK},
        {STATUS_NO_MORE_ENTRIES, (HRESULT)0x80070103},
        {STATUS_BUFFER_TOO_SMALL, (HRESULT)0x8007007A},
        {STATUS_INVALID_PARAMETER, (HRESULT)0x80070057},
        {STATUS_DATATYPE_MISALIGNMENT, (HRESULT)0x800703E6},
        {STATUS_ACCESS_DENIED, E_ACCESSDENIED},
        {STATUS_FLT_INSTANCE_NOT_FOUND, (HRESULT)0x801F0015},
        {(NTSTATUS)0xC0000999, (HRESULT)0xD0000999},
    };
    for (const Case& c : cases) EXPECT_EQ(hresultFromStatus(c.st), c.hr) << std::hex << c.st;
}

}  // namespace
