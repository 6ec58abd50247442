// twdumpinfo: prints what a dump of the layer's "dbghelp.dll" holds.
//   twdumpinfo FILE[.gz]                 system facts, the exception, threads, memory totals
//   twdumpinfo FILE[.gz] ADDRESS LENGTH  also the bytes at ADDRESS (hex) as a hex dump
// Exit code 0, or 1 when the file cannot be read or is not such a dump.
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool readAll(const char* path, std::string& out)
{
    // gzread reads plain files as they are, so one reader serves both forms.
    gzFile f = gzopen(path, "rb");
    if (!f) return false;
    std::vector<char> buf(1 << 20);
    int n;
    while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0) out.append(buf.data(), size_t(n));
    // gzread gives 0 at the end of the data and a negative number on error, so a failed read is
    // not taken for a short file.
    bool ok = n == 0;
    gzclose(f);
    return ok;
}

// Copies the bytes out because fields may lie unaligned, such as the 8-byte address at offset 12.
// The value must lie wholly inside b.
template <class T>
T get(const std::string& b, size_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Same order as the register array that writeException stores.
const char* Registers[17] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8",
                             "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};

void printException(const std::string& p)
{
    // 292 bytes: 28 of fixed fields, 15 parameter slots, 8 for context flags and eflags, 17
    // registers. A shorter section prints nothing.
    if (p.size() < 28 + 8 * 15 + 8 + 8 * 17) return;
    std::printf("exception: code 0x%08X flags 0x%X address 0x%016" PRIx64 " thread %u\n", get<uint32_t>(p, 4),
                get<uint32_t>(p, 8), get<uint64_t>(p, 12), get<uint32_t>(p, 0));
    uint32_t count = get<uint32_t>(p, 20);
    // All 15 slots are stored whatever the count; the second bound keeps a larger count from
    // running on into the flags and registers.
    for (uint32_t i = 0; i < count && i < 15; ++i)
        std::printf("  parameter %u: 0x%" PRIx64 "\n", i, get<uint64_t>(p, 28 + 8 * i));
    size_t regs = 28 + 8 * 15 + 8;
    // Four to a row, which leaves rip alone on the fifth; the newline before eflags ends that row.
    for (int i = 0; i < 17; ++i)
        std::printf("  %-3s %016" PRIx64 "%s", Registers[i], get<uint64_t>(p, regs + 8 * size_t(i)), i % 4 == 3 ? "\n" : "  ");
    std::printf("\n  eflags %08X\n", get<uint32_t>(p, regs - 4));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: twdumpinfo FILE [ADDRESS LENGTH]\n");
        return 1;
    }
    std::string b;
    if (!readAll(argv[1], b)) {
        std::fprintf(stderr, "twdumpinfo: cannot read %s\n", argv[1]);
        return 1;
    }
    // The length is passed because the magic holds a NUL that would otherwise end the string after
    // six characters.
    if (b.size() < 16 || b.compare(0, 8, std::string("TWDUMP\0\1", 8)) != 0) {
        std::fprintf(stderr, "twdumpinfo: %s is not a dump\n", argv[1]);
        return 1;
    }
    uint64_t want = argc == 4 ? std::strtoull(argv[2], nullptr, 16) : 0;
    // Base 0 takes "32" as decimal and "0x20" as hex.
    uint64_t wantLength = argc == 4 ? std::strtoull(argv[3], nullptr, 0) : 0;
    std::printf("dump format %u, type %u\n", get<uint32_t>(b, 8), get<uint32_t>(b, 12));
    size_t at = 16;
    uint64_t regions = 0, bytes = 0;
    bool ended = false;
    while (at + 16 <= b.size()) {
        uint32_t type = get<uint32_t>(b, at);
        uint64_t length = get<uint64_t>(b, at + 8);
        at += 16;
        // Comparing with what is left cannot wrap on a huge length, as at + length could. Leaving
        // here keeps ended false, so the run exits with 1.
        if (length > b.size() - at) break;
        std::string p = b.substr(at, length);
        at += length;
        if (type == 0) {
            ended = true;
            break;
        }
        // at is already past the section, so unknown types are skipped.
        switch (type) {
        case 1: std::printf("%s", p.c_str()); break;
        case 2: printException(p); break;
        case 3: {
            size_t lines = 0;
            for (char c : p) lines += c == '\n';
            std::printf("memory map: %zu mappings\n", lines);
            break;
        }
        case 4: std::printf("threads (tid state name):\n%s", p.c_str()); break;
        case 5: {
            uint64_t start = get<uint64_t>(p, 0), size = p.size() - 8;
            ++regions;
            bytes += size;
            // Each section prints only the requested bytes it holds, so a range may continue from
            // one section into the next. Rows are counted from ADDRESS, not from round addresses:
            // 1008 with length 0x20 starts rows at 1008 and 1018.
            for (uint64_t a = want; argc == 4 && a < want + wantLength; ++a) {
                if (a < start || a >= start + size) continue;
                if (a == want || (a - want) % 16 == 0) std::printf("%s%016" PRIx64 ":", a == want ? "" : "\n", a);
                std::printf(" %02x", static_cast<unsigned char>(p[8 + (a - start)]));
            }
            break;
        }
        case 6: std::printf("user stream type %u, %zu bytes\n", get<uint32_t>(p, 0), p.size() - 8); break;
        }
    }
    if (argc == 4) std::printf("\n");
    std::printf("memory: %" PRIu64 " bytes in %" PRIu64 " runs\n", bytes, regions);
    // Only an end section sets ended; the totals above cover what was read before the cut.
    if (!ended) {
        std::fprintf(stderr, "twdumpinfo: the dump is cut short\n");
        return 1;
    }
    return 0;
}
