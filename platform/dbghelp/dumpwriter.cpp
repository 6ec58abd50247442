// The layer's "dbghelp.dll": MiniDumpWriteDump for the calling Linux process.
// The dump is a sequence of tagged sections (docs/crashdump.md): system facts,
// the exception record and the failing thread's registers, the memory map,
// the threads, the caller's user streams, and the contents of every resident,
// readable page. It runs inside a crashing process, so it keeps to static
// buffers and plain system calls where it can.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "dbghelp.h"
#include "winerror.h"

#include "tw/layer_imports.h"

namespace {

typedef BOOL(WINAPI* WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, void*);
typedef void(WINAPI* SetLastErrorFn)(DWORD);

WriteFileFn layerWriteFile;
SetLastErrorFn layerSetLastError;

enum SectionType : uint32_t {
    SectionEnd = 0,
    SectionSystem = 1,
    SectionException = 2,
    SectionMaps = 3,
    SectionThreads = 4,
    SectionMemory = 5,
    SectionUserStream = 6,
};

const char Magic[8] = {'T', 'W', 'D', 'U', 'M', 'P', '\0', '\1'};

struct Out {
    HANDLE file;
    bool ok = true;
    unsigned long long bytes = 0;

    void write(const void* data, size_t size)
    {
        const BYTE* p = static_cast<const BYTE*>(data);
        while (ok && size) {
            DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!layerWriteFile(file, p, chunk, &written, nullptr) || written == 0) {
                ok = false;
                return;
            }
            p += written;
            size -= written;
            bytes += written;
        }
    }
    void u32(uint32_t v) { write(&v, sizeof v); }
    void u64(uint64_t v) { write(&v, sizeof v); }
    void section(uint32_t type, uint64_t length)
    {
        u32(type);
        u32(0);
        u64(length);
    }
};

// Static so a crashing process does not need its heap to write the dump.
char textBuffer[1 << 20];
BYTE memoryBuffer[1 << 20];
unsigned char residency[1 << 14];  // one byte per page of a 64 MiB window

// Larger mappings are reservations (a sanitizer's shadow memory, for one):
// walking them page by page would take longer than the rest of the dump.
const unsigned long long LargestMapping = 16ull << 30;

size_t readWhole(const char* path, char* buffer, size_t capacity)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    while (used < capacity) {
        ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    return used;
}

void appendText(size_t& used, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendText(size_t& used, const char* fmt, ...)
{
    if (used >= sizeof textBuffer) return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(textBuffer + used, sizeof textBuffer - used, fmt, args);
    va_end(args);
    if (n > 0) used += static_cast<size_t>(n) < sizeof textBuffer - used ? static_cast<size_t>(n) : sizeof textBuffer - used - 1;
}

void writeSystem(Out& out, DWORD pid, MINIDUMP_TYPE type, DWORD exceptionThread)
{
    size_t used = 0;
    struct utsname un;
    if (uname(&un) == 0) {
        appendText(used, "sysname=%s\nrelease=%s\nmachine=%s\nnodename=%s\n", un.sysname, un.release, un.machine,
                   un.nodename);
    }
    appendText(used, "pid=%u\nwriter_tid=%ld\nexception_thread=%u\ndump_type=%d\npage_size=%ld\ntime=%lld\n", pid,
               static_cast<long>(syscall(SYS_gettid)), exceptionThread, static_cast<int>(type), sysconf(_SC_PAGESIZE),
               static_cast<long long>(time(nullptr)));
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        appendText(used, "executable=%s\n", exe);
    }
    static char cmdline[8192];
    size_t c = readWhole("/proc/self/cmdline", cmdline, sizeof cmdline - 1);
    for (size_t i = 0; i + 1 < c; ++i)
        if (cmdline[i] == 0) cmdline[i] = ' ';
    cmdline[c] = 0;
    appendText(used, "cmdline=%s\n", cmdline);
    out.section(SectionSystem, used);
    out.write(textBuffer, used);
}

// Code, flags, address, parameters; then the registers of the failing thread.
void writeException(Out& out, const MINIDUMP_EXCEPTION_INFORMATION* info)
{
    if (!info || !info->ExceptionPointers) return;
    const EXCEPTION_POINTERS* ep = info->ExceptionPointers;
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    const CONTEXT* ctx = ep->ContextRecord;
    const uint64_t length = 4 + 4 + 4 + 8 + 4 + 4 + 8 * EXCEPTION_MAXIMUM_PARAMETERS + 4 + 4 + 8 * 17;
    out.section(SectionException, length);
    out.u32(info->ThreadId);
    out.u32(rec ? rec->ExceptionCode : 0);
    out.u32(rec ? rec->ExceptionFlags : 0);
    out.u64(rec ? reinterpret_cast<uint64_t>(rec->ExceptionAddress) : 0);
    uint32_t count = rec ? rec->NumberParameters : 0;
    if (count > EXCEPTION_MAXIMUM_PARAMETERS) count = EXCEPTION_MAXIMUM_PARAMETERS;
    out.u32(count);
    out.u32(0);
    for (uint32_t i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) out.u64(rec && i < count ? rec->ExceptionInformation[i] : 0);
    out.u32(ctx ? ctx->ContextFlags : 0);
    out.u32(ctx ? ctx->EFlags : 0);
    const DWORD64 zero[17] = {};
    const DWORD64 regs[17] = {
        ctx ? ctx->Rax : 0, ctx ? ctx->Rcx : 0, ctx ? ctx->Rdx : 0, ctx ? ctx->Rbx : 0, ctx ? ctx->Rsp : 0,
        ctx ? ctx->Rbp : 0, ctx ? ctx->Rsi : 0, ctx ? ctx->Rdi : 0, ctx ? ctx->R8 : 0,  ctx ? ctx->R9 : 0,
        ctx ? ctx->R10 : 0, ctx ? ctx->R11 : 0, ctx ? ctx->R12 : 0, ctx ? ctx->R13 : 0, ctx ? ctx->R14 : 0,
        ctx ? ctx->R15 : 0, ctx ? ctx->Rip : 0};
    out.write(ctx ? regs : zero, sizeof regs);
}

void writeMaps(Out& out, size_t& mapsLength)
{
    mapsLength = readWhole("/proc/self/maps", textBuffer, sizeof textBuffer);
    out.section(SectionMaps, mapsLength);
    out.write(textBuffer, mapsLength);
}

// One line per thread: id, state and name, from the kernel's task list. The
// registers of threads other than the failing one cannot be read from inside
// the process, so only the failing thread's are in the dump.
void writeThreads(Out& out)
{
    static char lines[1 << 16];
    size_t used = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (d) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char path[320], stat[512];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
            size_t n = readWhole(path, stat, sizeof stat - 1);
            stat[n] = 0;
            // "tid (name) state ..."; the name may hold spaces or parentheses.
            char* open = std::strchr(stat, '(');
            char* close = std::strrchr(stat, ')');
            if (!open || !close || close < open) continue;
            *close = 0;
            char state = close[1] == ' ' ? close[2] : '?';
            int w = std::snprintf(lines + used, sizeof lines - used, "%s %c %s\n", e->d_name, state, open + 1);
            if (w <= 0 || static_cast<size_t>(w) >= sizeof lines - used) break;
            used += static_cast<size_t>(w);
        }
        ::closedir(d);
    }
    out.section(SectionThreads, used);
    out.write(lines, used);
}

void writeUserStreams(Out& out, const MINIDUMP_USER_STREAM_INFORMATION* streams)
{
    if (!streams || !streams->UserStreamArray) return;
    for (ULONG i = 0; i < streams->UserStreamCount; ++i) {
        const MINIDUMP_USER_STREAM& s = streams->UserStreamArray[i];
        out.section(SectionUserStream, 4 + 4 + static_cast<uint64_t>(s.Buffer ? s.BufferSize : 0));
        out.u32(s.Type);
        out.u32(0);
        if (s.Buffer) out.write(s.Buffer, s.BufferSize);
    }
}

// Copies [start, end) of our own memory through /proc/self/mem, which
// answers an unreadable page with an error instead of a fault. Each run of
// readable bytes becomes one memory section.
void writeRange(Out& out, int mem, uintptr_t start, uintptr_t end, size_t pageSize)
{
    uintptr_t at = start;
    while (at < end && out.ok) {
        // Find the longest readable run from `at`, one buffer at a time.
        size_t want = end - at < sizeof memoryBuffer ? end - at : sizeof memoryBuffer;
        ssize_t got = ::pread(mem, memoryBuffer, want, static_cast<off_t>(at));
        if (got <= 0) {
            at += pageSize;
            continue;
        }
        out.section(SectionMemory, 8 + static_cast<uint64_t>(got));
        out.u64(at);
        out.write(memoryBuffer, static_cast<size_t>(got));
        at += static_cast<uintptr_t>(got);
    }
}

struct MemoryTotals {
    unsigned long long regions = 0, skipped = 0, bytes = 0;
};

void writeMemory(Out& out, const char* maps, size_t mapsLength, MemoryTotals& totals)
{
    int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return;
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t window = sizeof residency * pageSize;
    size_t pos = 0;
    while (pos < mapsLength && out.ok) {
        const char* line = maps + pos;
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', mapsLength - pos));
        size_t len = nl ? static_cast<size_t>(nl - line) : mapsLength - pos;
        pos += len + 1;
        unsigned long long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
        ++totals.regions;
        bool special = ::memmem(line, len, "[vvar]", 6) || ::memmem(line, len, "[vsyscall]", 10);
        if (perms[0] != 'r' || special || hi - lo > LargestMapping) {
            ++totals.skipped;
            continue;
        }
        // Only pages that are actually there: an untouched reservation (the
        // sanitizers reserve terabytes) holds nothing worth writing.
        for (uintptr_t base = lo; base < hi && out.ok; base += window) {
            uintptr_t top = hi - base < window ? hi : base + window;
            size_t pages = (top - base + pageSize - 1) / pageSize;
            if (mincore(reinterpret_cast<void*>(base), top - base, residency) != 0) {
                writeRange(out, mem, base, top, pageSize);
                continue;
            }
            size_t p = 0;
            while (p < pages) {
                while (p < pages && !(residency[p] & 1)) ++p;
                size_t q = p;
                while (q < pages && (residency[q] & 1)) ++q;
                if (q > p) {
                    unsigned long long before = out.bytes;
                    writeRange(out, mem, base + p * pageSize, base + q * pageSize, pageSize);
                    totals.bytes += out.bytes - before;
                }
                p = q;
            }
        }
    }
    ::close(mem);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void twLayerImports(TwLayerResolver resolve)
{
    layerWriteFile = reinterpret_cast<WriteFileFn>(reinterpret_cast<void*>(resolve("WriteFile")));
    layerSetLastError = reinterpret_cast<SetLastErrorFn>(reinterpret_cast<void*>(resolve("SetLastError")));
}

extern "C" __attribute__((visibility("default"))) BOOL WINAPI MiniDumpWriteDump(
    HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
    PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
    PMINIDUMP_CALLBACK_INFORMATION CallbackParam)
{
    (void)hProcess;
    (void)CallbackParam;
    if (!layerWriteFile) return FALSE;  // not loaded through the layer's loader
    if (ProcessId != static_cast<DWORD>(getpid())) {
        // Another process's memory is out of reach from here.
        if (layerSetLastError) layerSetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Out out{hFile};
    out.write(Magic, sizeof Magic);
    out.u32(1);  // format version
    out.u32(static_cast<uint32_t>(DumpType));
    writeSystem(out, ProcessId, DumpType, ExceptionParam ? ExceptionParam->ThreadId : 0);
    writeException(out, ExceptionParam);
    writeThreads(out);
    writeUserStreams(out, UserStreamParam);
    size_t mapsLength = 0;
    writeMaps(out, mapsLength);
    // The map is still in textBuffer; copy it aside before memory is walked.
    static char maps[1 << 20];
    std::memcpy(maps, textBuffer, mapsLength);
    MemoryTotals totals;
    if (DumpType & MiniDumpWithFullMemory) writeMemory(out, maps, mapsLength, totals);
    out.section(SectionEnd, 0);
    if (!out.ok && layerSetLastError) layerSetLastError(ERROR_WRITE_FAULT);
    return out.ok ? TRUE : FALSE;
}
