// tallydrain: a small client of the capture driver's port. It drains the
// queued change records and prints one line per record; it can also show the
// driver's version and volume list. For people checking a machine and for the
// tests that drive the real driver.
//
//   tallydrain                      drain what is queued now, then exit
//   tallydrain --count N [--timeout-ms MS]
//                                   poll (every 200 ms) until N records came, at most MS ms (default 10000)
//   tallydrain --version | --volumes
//
// Record lines: seq=N<TAB>op=written<TAB>pid=N<TAB>tid=N<TAB>flags=0xX<TAB>major=0xX<TAB>name=\Device\...
// Exit: 0 done, 1 cannot connect or the port failed, 2 fewer records than asked for in time.
#include <windows.h>
#include <fltuser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tallywire.h"

namespace {

const ULONG kReplySize = 16384;  // the service's buffer size
const DWORD kPollMs = 200;

std::string Utf8(const WCHAR* text, size_t units)
{
    if (units == 0)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.data(), n, nullptr, nullptr);
    return out;
}

const char* OpName(ULONG op)
{
    switch (op) {
    case FILE_OP_NONE: return "none";
    case FILE_OP_CREATED: return "created";
    case FILE_OP_OVERWRITTEN: return "overwritten";
    case FILE_OP_SUPERSEDED: return "superseded";
    case FILE_OP_WRITTEN: return "written";
    case FILE_OP_DELETED: return "deleted";
    default: return "unknown";
    }
}

// Text of an item's name (the walk keeps it within the item).
template <class Item>
std::string ItemName(const Item& item)
{
    std::vector<WCHAR> text(item.textBytes / sizeof(WCHAR));
    std::memcpy(text.data(), item.text, text.size() * sizeof(WCHAR));
    return Utf8(text.data(), text.size());
}

// Prints the records of one reply; false if the reply does not walk cleanly.
bool PrintRecords(const UCHAR* reply, DWORD bytes, unsigned* printed)
{
    LogRecordWalk walk(reply, bytes);
    LogRecordWalk::Item item;
    while (walk.Next(&item)) {
        const LOG_RECORD& record = item.fixed;
        std::printf("seq=%u\top=%s\tpid=%llu\ttid=%llu\tflags=0x%X\tmajor=0x%02X\tname=%s\n",
                    static_cast<unsigned>(record.SequenceNumber), OpName(record.FileOp),
                    static_cast<unsigned long long>(record.ProcessId),
                    static_cast<unsigned long long>(record.ThreadId), static_cast<unsigned>(record.RecordType),
                    static_cast<unsigned>(record.MajorFunction), ItemName(item).c_str());
        ++*printed;
    }
    return walk.End() == WireWalkEnd::Complete;
}

int Fail(const char* what, HRESULT hr)
{
    std::fprintf(stderr, "tallydrain: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return 1;
}

int ShowVersion(HANDLE port)
{
    PORT_COMMAND command = {CMD_GET_VERSION, 0};
    alignas(8) VERSION_REPLY version = {};
    DWORD bytes = 0;
    HRESULT hr = FilterSendMessage(port, &command, sizeof(command), &version, sizeof(version), &bytes);
    if (FAILED(hr))
        return Fail("CMD_GET_VERSION", hr);
    std::printf("version=%u.%u\n", version.Major, version.Minor);
    return 0;
}

int ShowVolumes(HANDLE port)
{
    std::vector<ULONGLONG> buffer(2048 / sizeof(ULONGLONG));
    for (;;) {
        PORT_COMMAND command = {CMD_GET_VOLUMES, 0};
        DWORD bytes = 0;
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG));
        HRESULT hr = FilterSendMessage(port, &command, sizeof(command), buffer.data(), size, &bytes);
        if (FAILED(hr))
            return Fail("CMD_GET_VOLUMES", hr);
        VolumeEntryWalk walk(buffer.data(), bytes);
        const VOLUME_LIST_HEADER& header = walk.Header();
        if (header.EntryCount != header.VolumeCount && size < (1u << 20)) {
            buffer.resize(buffer.size() * 2);  // the list was cut: ask again with more room
            continue;
        }
        std::printf("volumes=%u entries=%u\n", static_cast<unsigned>(header.VolumeCount),
                    static_cast<unsigned>(header.EntryCount));
        VolumeEntryWalk::Item entry;
        while (walk.Next(&entry))
            std::printf("type=0x%02X\tcharacteristics=0x%X\tattached=%u\tname=%s\n",
                        static_cast<unsigned>(entry.fixed.DeviceType),
                        static_cast<unsigned>(entry.fixed.DeviceCharacteristics),
                        static_cast<unsigned>(entry.fixed.Attached), ItemName(entry).c_str());
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    long want = -1;
    unsigned long timeoutMs = 10000;
    bool version = false, volumes = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc)
            want = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--timeout-ms" && i + 1 < argc)
            timeoutMs = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--version")
            version = true;
        else if (a == "--volumes")
            volumes = true;
        else {
            std::fprintf(stderr, "usage: tallydrain [--count N [--timeout-ms MS]] | --version | --volumes\n");
            return 1;
        }
    }

    HANDLE port = nullptr;
    HRESULT hr = FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &port);
    if (FAILED(hr))
        return Fail("connecting to \\ZIVodPort", hr);

    int exitCode = 0;
    if (version || volumes) {
        exitCode = version ? ShowVersion(port) : 0;
        if (exitCode == 0 && volumes)
            exitCode = ShowVolumes(port);
        CloseHandle(port);
        return exitCode;
    }

    std::vector<ULONGLONG> buffer(kReplySize / sizeof(ULONGLONG));  // 8-aligned, as the driver requires
    unsigned printed = 0;
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        PORT_COMMAND command = {CMD_GET_RECORDS, 0};
        DWORD bytes = 0;
        hr = FilterSendMessage(port, &command, sizeof(command), buffer.data(), kReplySize, &bytes);
        if (SUCCEEDED(hr) && bytes > 0) {
            if (!PrintRecords(reinterpret_cast<const UCHAR*>(buffer.data()), bytes, &printed)) {
                std::fprintf(stderr, "tallydrain: a reply did not walk cleanly\n");
                exitCode = 1;
                break;
            }
            std::fflush(stdout);
            continue;  // more may be queued
        }
        if (hr == E_HANDLE) {  // the driver went away
            exitCode = Fail("CMD_GET_RECORDS", hr);
            break;
        }
        // The queue is empty.
        if (want < 0)
            break;
        if (printed >= static_cast<unsigned long>(want))
            break;
        if (GetTickCount64() >= deadline) {
            std::fprintf(stderr, "tallydrain: %u of %ld records in %lu ms\n", printed, want, timeoutMs);
            exitCode = 2;
            break;
        }
        Sleep(kPollMs);
    }
    CloseHandle(port);
    return exitCode;
}
