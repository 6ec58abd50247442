// The unhandled-exception filter over POSIX signals. A fatal signal (or a C++
// exception nobody catches) becomes an EXCEPTION_RECORD with Windows' code and
// a CONTEXT of the failing thread, handed to the installed filter on that
// thread; then the process ends as it would have without a filter.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "errhandlingapi.h"
#include "tw/crash.h"

namespace {

const int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> currentFilter{nullptr};
std::atomic<bool> installed{false};
thread_local bool inFilter = false;

// The filter writes a whole dump on this stack, so it is generous.
const size_t AltStackBytes = 1u << 20;

// The alternate stack this layer gave the thread; taken back when the thread ends.
struct AltStack {
    void* mem = nullptr;
    ~AltStack()
    {
        if (!mem) return;
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mem, AltStackBytes);
    }
};
thread_local AltStack altStack;

void installAltStack()
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= AltStackBytes)
        return;
    void* mem = mmap(nullptr, AltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t st;
    st.ss_sp = mem;
    st.ss_size = AltStackBytes;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) {
        munmap(mem, AltStackBytes);
        return;
    }
    altStack.mem = mem;
}

void fillContext(CONTEXT& ctx, const ucontext_t* uc)
{
    std::memset(&ctx, 0, sizeof ctx);
#if defined(__x86_64__)
    if (!uc) return;
    const greg_t* g = uc->uc_mcontext.gregs;
    ctx.ContextFlags = CONTEXT_FULL;
    ctx.Rax = g[REG_RAX];
    ctx.Rcx = g[REG_RCX];
    ctx.Rdx = g[REG_RDX];
    ctx.Rbx = g[REG_RBX];
    ctx.Rsp = g[REG_RSP];
    ctx.Rbp = g[REG_RBP];
    ctx.Rsi = g[REG_RSI];
    ctx.Rdi = g[REG_RDI];
    ctx.R8 = g[REG_R8];
    ctx.R9 = g[REG_R9];
    ctx.R10 = g[REG_R10];
    ctx.R11 = g[REG_R11];
    ctx.R12 = g[REG_R12];
    ctx.R13 = g[REG_R13];
    ctx.R14 = g[REG_R14];
    ctx.R15 = g[REG_R15];
    ctx.Rip = g[REG_RIP];
    ctx.EFlags = static_cast<DWORD>(g[REG_EFL]);
    ctx.SegCs = static_cast<WORD>(g[REG_CSGSFS] & 0xFFFF);
    ctx.SegGs = static_cast<WORD>((g[REG_CSGSFS] >> 16) & 0xFFFF);
    ctx.SegFs = static_cast<WORD>((g[REG_CSGSFS] >> 32) & 0xFFFF);
#else
    (void)uc;
#endif
}

// The low end of this thread's stack, learnt when the filter is installed
// (looking it up inside the handler could need the heap that just failed).
thread_local uintptr_t stackLow = 0;

void learnStackLow()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) stackLow = reinterpret_cast<uintptr_t>(base);
    pthread_attr_destroy(&attr);
}

// A fault next to the stack pointer, or at the low end of the thread's stack
// (its guard area), is a stack that ran full.
bool nearStackEnd(uintptr_t addr, uintptr_t sp)
{
    const uintptr_t slack = 65536;
    if (sp && addr + slack > sp && addr < sp + slack) return true;
    return stackLow && addr + slack > stackLow && addr < stackLow + slack;
}

DWORD codeFor(int sig, const siginfo_t* si, const CONTEXT& ctx)
{
    switch (sig) {
    case SIGSEGV:
        return nearStackEnd(reinterpret_cast<uintptr_t>(si->si_addr), static_cast<uintptr_t>(ctx.Rsp))
                   ? EXCEPTION_STACK_OVERFLOW
                   : EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return si->si_code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
        switch (si->si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return (si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                         : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
        return STATUS_FATAL_APP_EXIT;
    }
}

// Ends the process with the signal's own default action, so a parent sees
// the same death as without a filter.
[[noreturn]] void dieBy(int sig)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

LONG runFilter(EXCEPTION_POINTERS* pointers)
{
    LPTOP_LEVEL_EXCEPTION_FILTER filter = currentFilter.load();
    if (!filter || inFilter) return EXCEPTION_CONTINUE_SEARCH;
    inFilter = true;
    LONG r = filter(pointers);
    inFilter = false;
    return r;
}

void onSignal(int sig, siginfo_t* si, void* ucv)
{
    if (inFilter) dieBy(sig);  // the filter itself failed
    const ucontext_t* uc = static_cast<const ucontext_t*>(ucv);
    EXCEPTION_RECORD record;
    std::memset(&record, 0, sizeof record);
    CONTEXT context;
    fillContext(context, uc);
    record.ExceptionCode = codeFor(sig, si, context);
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(context.Rip));
    if (sig == SIGSEGV || sig == SIGBUS) {
        ULONG_PTR kind = 0;  // 0 read, 1 write, 8 execute
#if defined(__x86_64__)
        if (uc) {
            greg_t err = uc->uc_mcontext.gregs[REG_ERR];
            kind = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
        }
#endif
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = kind;
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(si->si_addr);
    }
    EXCEPTION_POINTERS pointers = {&record, &context};
    if (runFilter(&pointers) == EXCEPTION_CONTINUE_EXECUTION) return;
    dieBy(sig);
}

std::terminate_handler previousTerminate;

[[noreturn]] void onTerminate()
{
    if (!currentFilter.load() && previousTerminate && previousTerminate != &onTerminate) {
        previousTerminate();
        std::abort();
    }
    ucontext_t uc;
    getcontext(&uc);
    EXCEPTION_RECORD record;
    std::memset(&record, 0, sizeof record);
    CONTEXT context;
    fillContext(context, &uc);
    record.ExceptionCode = EXCEPTION_CPP_EXCEPTION;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(context.Rip));
    EXCEPTION_POINTERS pointers = {&record, &context};
    runFilter(&pointers);
    // No second report through SIGABRT: the filter has seen this failure.
    dieBy(SIGABRT);
}

void installHandlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : FatalSignals) sigaction(sig, &sa, nullptr);
    previousTerminate = std::set_terminate(&onTerminate);
}

}  // namespace

void tw::prepareThreadForCrashes()
{
    if (!installed.load()) return;  // no filter yet: the thread needs nothing
    installAltStack();
    learnStackLow();
}

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter)
{
    LPTOP_LEVEL_EXCEPTION_FILTER previous = currentFilter.exchange(lpTopLevelExceptionFilter);
    if (lpTopLevelExceptionFilter) {
        installAltStack();
        learnStackLow();
        bool expected = false;
        if (installed.compare_exchange_strong(expected, true)) installHandlers();
    }
    return previous;
}
