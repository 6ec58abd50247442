// A small program that installs the service's crash filter and then fails in
// the way its first argument names.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "crashdump.h"
#include "diaglog.h"

// Looked for in the dump's memory.
volatile char marker[64];

namespace {

int recurse(int depth)
{
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: depth only grows
    return recurse(depth + 1) + pad[0];
}

// Two threads fail at once; only one of them may write a dump.
void crashTogether()
{
    std::atomic<int> ready{0};
    auto crash = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        volatile uintptr_t address = 32;
        *reinterpret_cast<volatile int*>(address) = 1;
    };
    std::thread a(crash), b(crash);
    a.join();
    b.join();
}

// A stack overflow on a thread the layer started, as a worker thread of the
// service would have it.
DWORD WINAPI OverflowThread(LPVOID)
{
    return static_cast<DWORD>(recurse(0));
}

}  // namespace

int main(int argc, char** argv)
{
    SetUnhandledExceptionFilter(CrashFilter);
    DiagLogSwitchOn();  // a no-op unless built as the diagnostic variant
    // Written backwards so the forward text exists only in the process's data.
    const char reversed[] = "1174-REKRAM-HSARC-WT";
    const size_t n = sizeof reversed - 1;
    for (size_t i = 0; i < n; ++i) marker[i] = reversed[n - 1 - i];
    const char* mode = argc > 1 ? argv[1] : "";
    volatile uintptr_t address = 16;
    if (!std::strcmp(mode, "segv")) *reinterpret_cast<volatile int*>(address) = 1;
    if (!std::strcmp(mode, "abort")) std::abort();
    if (!std::strcmp(mode, "throw")) throw std::runtime_error("nobody catches this");
    if (!std::strcmp(mode, "overflow")) return recurse(0);
    if (!std::strcmp(mode, "fpe")) {
        // A real division trap; the compiler's own checks never see it.
        asm volatile("xor %%ecx, %%ecx\n\tdiv %%ecx" ::: "eax", "edx", "ecx");
    }
    if (!std::strcmp(mode, "ill")) __builtin_trap();
    if (!std::strcmp(mode, "twothreads")) crashTogether();
    if (!std::strcmp(mode, "threadoverflow")) {
        HANDLE thread = CreateThread(nullptr, 0, OverflowThread, nullptr, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
    }
    return 3;  // unknown mode: no crash
}
