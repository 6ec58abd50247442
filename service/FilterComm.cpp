#include "FilterComm.h"

#include <fltuser.h>

#include <cstddef>
#include <cstring>

#include "journal.h"
#include "pathhash.h"

namespace {

const WCHAR kFilterName[] = TEXT("tallyflt");

// Device types and characteristics as the driver passes them on from the platform.
const ULONG kCdRomFileSystem = 0x03;
const ULONG kDiskFileSystem = 0x08;
const ULONG kNetworkFileSystem = 0x14;
const ULONG kRemovableMedia = 0x1;
const ULONG kReadOnlyDevice = 0x2;
const ULONG kFloppyDiskette = 0x4;

// The volume list's reply buffer grows by this much while the driver had to
// cut the list short.
const DWORD kVolumeListStep = 2048;
// Far more than any machine's volumes need; a driver whose two counts never
// agree must not make the service grow its buffer without end.
const DWORD kVolumeListLimit = 1u << 20;

const DWORD kOptionsSettleMs = 100;

// FilterLoad results that still leave the driver loaded.
const HRESULT kFilterAlreadyExists = static_cast<HRESULT>(0x800700B7);
const HRESULT kFilterAlreadyRunning = static_cast<HRESULT>(0x80070420);
// The port is gone: the driver was unloaded under the service.
const HRESULT kPortGone = static_cast<HRESULT>(0x80070006);
const HRESULT kBufferTooSmall = static_cast<HRESULT>(0x8007007A);

const DWORD kVolumeFindBuffer = 2048;
const DWORD kVolumeFindSlack = 1024;
// The least time between two passes that found the driver's queue empty.
// The driver holds an empty-queue request until a record comes (up to about
// this long), so a pass that waited there asks again at once and no burst
// finds the service asleep; only a request answered at once (a driver that
// does not wait, or a failing port) is followed by the rest of the pause.
const DWORD kFetchIdleMs = 25;

DWORD WINAPI FetchThread(LPVOID param)
{
    static_cast<FilterComm*>(param)->FetchLoop();
    return 0;
}

DWORD WINAPI IngestThread(LPVOID param)
{
    static_cast<FilterComm*>(param)->IngestLoop();
    return 0;
}

// The unload thread works on its own copy of the device names, so the link
// may be destroyed while a slow unload still runs.
struct UnloadWork {
    std::vector<std::basic_string<WCHAR>> deviceNames;
};

DWORD WINAPI UnloadThread(LPVOID param)
{
    UnloadWork* work = static_cast<UnloadWork*>(param);
    for (const auto& name : work->deviceNames)
        FilterDetach(kFilterName, name.c_str(), nullptr);
    FilterUnload(kFilterName);
    delete work;
    return 0;
}

std::basic_string<WCHAR> Folded(LPCWSTR text)
{
    std::basic_string<WCHAR> s(text);
    FoldPathN(s.data(), s.size());
    return s;
}

}  // namespace

RecordBuffer* RecordBufferList::TakeHead()
{
    RecordBuffer* b = head;
    if (b) {
        head = b->next;
        if (!head) tail = nullptr;
        b->next = nullptr;
    }
    return b;
}

void RecordBufferList::Append(RecordBuffer* buffer)
{
    buffer->next = nullptr;
    if (tail)
        tail->next = buffer;
    else
        head = buffer;
    tail = buffer;
}

void RecordBufferList::FreeAll()
{
    while (RecordBuffer* b = TakeHead()) delete b;
}

FilterComm::FilterComm()
{
    InitializeCriticalSection(&journalLock);
    InitializeCriticalSection(&queueLock);
    bufferFilled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

FilterComm::~FilterComm()
{
    {
        JournalLock lock(this);
        volumes.clear();
    }
    DeleteCriticalSection(&journalLock);
    freeList.FreeAll();
    filledList.FreeAll();
    DeleteCriticalSection(&queueLock);
    excludedFolders.clear();
    if (bufferFilled) CloseHandle(bufferFilled);
    if (port) CloseHandle(port);
}

int FilterComm::Start()
{
    HRESULT loaded = FilterLoad(kFilterName);
    if (FAILED(loaded) && loaded != kFilterAlreadyExists && loaded != kFilterAlreadyRunning) return 1;
    HANDLE connected = nullptr;
    if (FilterConnectCommunicationPort(TALLY_PORT_NAME, 0, nullptr, 0, nullptr, &connected) != S_OK) return 1;
    port = connected;

    EnumerateVolumes();
    volumesListed = false;
    stopIngest = 0;
    stopFetch = 0;
    ReadDriverVolumes();

    ingestThread_ = CreateThread(nullptr, 0, IngestThread, this, 0, nullptr);
    fetchThread_ = CreateThread(nullptr, 0, FetchThread, this, 0, nullptr);
    running = true;
    return 0;
}

void FilterComm::EnumerateVolumes()
{
    std::vector<ULONGLONG> buffer(kVolumeFindBuffer / sizeof(ULONGLONG));
    DWORD size = kVolumeFindBuffer;
    // A buffer too small is made the size needed plus some room, and the call
    // repeated once.
    auto call = [&](auto&& find) {
        DWORD returned = 0;
        HRESULT hr = find(returned);
        if (hr == kBufferTooSmall) {
            size = returned + kVolumeFindSlack;
            buffer.assign((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
            hr = find(returned);
        }
        return hr;
    };
    HANDLE find = INVALID_HANDLE_VALUE;
    HRESULT hr = call([&](DWORD& returned) {
        return FilterVolumeFindFirst(FilterVolumeBasicInformation, buffer.data(), size, &returned, &find);
    });
    while (SUCCEEDED(hr)) {
        const auto* info = reinterpret_cast<const FILTER_VOLUME_BASIC_INFORMATION*>(buffer.data());
        size_t units = info->FilterVolumeNameLength / sizeof(WCHAR);
        size_t room = (size - offsetof(FILTER_VOLUME_BASIC_INFORMATION, FilterVolumeName)) / sizeof(WCHAR);
        std::basic_string<WCHAR> name(info->FilterVolumeName, units < room ? units : room);
        FoldPathN(name.data(), name.size());
        if (!name.empty() && !FindVolume(name.c_str())) {
            static const WCHAR kShadow[] = TEXT("shadow");
            DWORD type = name.find(kShadow) != std::basic_string<WCHAR>::npos ? VOL_READONLY | VOL_REMOVABLE : 0;
            DIZodUzar* v = AddVolume(name.c_str(), type, 0);
            if (!v->dosName.empty()) v->typeFlags |= VOL_FIXED;
        }
        hr = call([&](DWORD& returned) {
            return FilterVolumeFindNext(find, FilterVolumeBasicInformation, buffer.data(), size, &returned);
        });
    }
    if (find != INVALID_HANDLE_VALUE && find != nullptr) FilterVolumeFindClose(find);
}

void FilterComm::Stop()
{
    if (!running) return;
    InterlockedExchange(&stopIngest, 1);
    InterlockedExchange(&stopFetch, 1);
    SetEvent(bufferFilled);
    WaitForSingleObject(ingestThread_, INFINITE);
    WaitForSingleObject(fetchThread_, INFINITE);
    CloseHandle(ingestThread_);
    CloseHandle(fetchThread_);
    ingestThread_ = fetchThread_ = nullptr;
    running = false;

    if (port) CloseHandle(port);
    port = nullptr;

    // Every volume, attached or not: the driver may have attached itself to
    // volumes the table calls detached.
    UnloadWork* work = new UnloadWork;
    for (const auto& entry : volumes) work->deviceNames.push_back(entry.second.deviceName);
    DWORD id = 0;
    HANDLE unload = CreateThread(nullptr, 0, UnloadThread, work, 0, &id);
    if (!unload) {
        UnloadThread(work);
        return;
    }
    WaitForSingleObject(unload, UnloadWaitMs);
    CloseHandle(unload);
}

void FilterComm::FetchLoop()
{
    // The driver keeps MaxRecords and no more: a fetch thread that waits its
    // turn behind busy writers for a few milliseconds lets a burst fill the
    // queue and lose changes. (Without the privilege to raise it, it stays
    // where it is.)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    RecordBuffer* buffer = nullptr;
    while (!stopFetch) {
        if (!buffer) {
            EnterCriticalSection(&queueLock);
            buffer = freeList.TakeHead();
            if (!buffer) buffer = new RecordBuffer;
            // The free list never runs dry: the ingest thread gives buffers
            // back to it, the fetch thread only ever takes its head.
            if (!freeList.head) freeList.Append(new RecordBuffer);
            LeaveCriticalSection(&queueLock);
            buffer->used = 0;
        }
        bool idle = false;
        ULONGLONG asked = 0;
        while (buffer->used < RecordBuffer::FillThreshold) {
            asked = GetTickCount64();
            PORT_COMMAND command = {CMD_GET_RECORDS, 0};
            DWORD bytes = 0;
            HRESULT hr = FilterSendMessage(port, &command, sizeof(command), buffer->data + buffer->used,
                                           RecordBuffer::Size - buffer->used, &bytes);
            if (FAILED(hr)) {
                if (hr == kPortGone)
                    InterlockedExchange(&stopFetch, 1);
                else
                    idle = true;
                break;
            }
            // A success without records would otherwise be asked again at once, forever.
            if (bytes == 0 || bytes > RecordBuffer::Size - buffer->used) {
                idle = true;
                break;
            }
            buffer->used += bytes;
        }
        if (buffer->used > 0) {
            EnterCriticalSection(&queueLock);
            filledList.Append(buffer);
            LeaveCriticalSection(&queueLock);
            buffer = nullptr;
            SetEvent(bufferFilled);
        }
        if (idle && !stopFetch) {
            ULONGLONG spent = GetTickCount64() - asked;
            if (spent < kFetchIdleMs) Sleep(static_cast<DWORD>(kFetchIdleMs - spent));
        }
    }
    delete buffer;
}

SET_OPTIONS_COMMAND BuildSetOptions(DWORD mask)
{
    SET_OPTIONS_COMMAND command;
    std::memset(&command, 0, sizeof(command));
    command.Header.Command = CMD_SET_OPTIONS;
    command.Header.Reserved = 0;
    if (mask & VOL_FIXED) command.OptionMask |= 0xC0;
    if (mask & VOL_NETWORK) command.OptionMask |= 0xA0000;
    if (mask & VOL_READONLY) command.OptionMask |= 0x6;
    if (mask & VOL_REMOVABLE) command.OptionMask |= 0x100;
    if (!(mask & VOL_REMOVABLE)) command.OptionMask &= ~0x6u;
    command.OptionValue = (mask & VOL_READONLY) ? 2 : 0;
    if (mask & VOL_REMOVABLE) command.OptionValue ^= 5;
    return command;
}

void ApplyVolumeEntry(DIZodUzar& volume, const VOLUME_ENTRY& entry)
{
    if (entry.VolumeFlags != 0) volume.volumeFlags = entry.VolumeFlags;
    DWORD type = 0;
    if (entry.DeviceType == kNetworkFileSystem) type = VOL_NETWORK;
    if (entry.DeviceType == kCdRomFileSystem) type |= VOL_READONLY | VOL_REMOVABLE;
    if (entry.DeviceCharacteristics & kFloppyDiskette) type |= VOL_REMOVABLE;
    if (entry.DeviceCharacteristics & kReadOnlyDevice) type |= VOL_READONLY;
    if (entry.DeviceCharacteristics & kRemovableMedia) type |= VOL_REMOVABLE;
    if (entry.DeviceType == kDiskFileSystem) type |= VOL_FIXED;
    volume.typeFlags = type;
    // The table keeps 0 or 1; attach and detach decide on exactly these.
    volume.attached = entry.Attached ? 1 : 0;
}

std::vector<VolumeListItem> ParseVolumeList(const void* reply, DWORD bytes)
{
    std::vector<VolumeListItem> items;
    if (!reply) return items;
    // The walk copies what it reads: the reply need not be aligned for these types.
    VolumeEntryWalk walk(reply, bytes);
    VolumeEntryWalk::Item entry;
    while (walk.Next(&entry)) {
        VolumeListItem item;
        item.entry = entry.fixed;
        item.deviceName.resize(entry.textBytes / sizeof(WCHAR));
        std::memcpy(item.deviceName.data(), entry.text, entry.textBytes);
        items.push_back(std::move(item));
    }
    return items;
}

void FilterComm::ReadDriverVolumes()
{
    PORT_COMMAND command = {CMD_GET_VOLUMES, 0};
    std::vector<ULONGLONG> reply;  // the driver wants an 8-aligned reply buffer
    VOLUME_LIST_HEADER header = {0, 0};
    DWORD size = 0;
    DWORD bytes = 0;
    do {
        size += kVolumeListStep;
        if (size > kVolumeListLimit) return;
        reply.assign(size / sizeof(ULONGLONG), 0);
        bytes = 0;
        if (FAILED(FilterSendMessage(port, &command, sizeof(command), reply.data(), size, &bytes))) return;
        if (bytes < sizeof(header)) return;
        std::memcpy(&header, reply.data(), sizeof(header));
    } while (header.EntryCount != header.VolumeCount);

    for (const VolumeListItem& item : ParseVolumeList(reply.data(), bytes)) {
        DIZodUzar* volume = FindVolume(item.deviceName.c_str());
        if (!volume) volume = AddVolume(item.deviceName.c_str(), 0, 0);
        ApplyVolumeEntry(*volume, item.entry);
    }
    volumesListed = true;
}

void FilterComm::SetMonitoredTypes(DWORD mask)
{
    excludedTypes = ~mask;
    SET_OPTIONS_COMMAND command = BuildSetOptions(mask);
    DWORD bytes = 0;
    FilterSendMessage(port, &command, sizeof(command), nullptr, 0, &bytes);
    // Let the driver take the options in before instances come and go.
    Sleep(kOptionsSettleMs);
    for (auto& entry : volumes) {
        DIZodUzar& v = entry.second;
        // The flag records the request; what the filter manager answered is not looked at.
        if (v.typeFlags & excludedTypes) {
            if (v.attached == 1) FilterDetach(kFilterName, v.deviceName.c_str(), nullptr);
            v.attached = 0;
        } else {
            if (v.attached == 0) FilterAttach(kFilterName, v.deviceName.c_str(), nullptr, 0, nullptr);
            v.attached = 1;
        }
    }
}

DIZodUzar* FilterComm::FindVolume(LPCWSTR deviceName)
{
    if (!deviceName) return nullptr;
    auto it = volumes.find(Folded(deviceName));
    return it == volumes.end() ? nullptr : &it->second;
}

DIZodUzar* FilterComm::AddVolume(LPCWSTR deviceName, DWORD typeFlags, DWORD attached)
{
    if (!deviceName) return nullptr;
    std::basic_string<WCHAR> key = Folded(deviceName);
    auto placed = volumes.try_emplace(key);
    DIZodUzar& v = placed.first->second;
    if (placed.second) {
        v.typeFlags = typeFlags;
        v.attached = attached;
        v.deviceName = key;
        WCHAR dos[128] = {};  // at most 127 units and the NUL
        if (FilterGetDosName(key.c_str(), dos, 128) == S_OK) {
            dos[127] = 0;
            v.dosName = dos;
        }
    }
    return &v;
}

void FilterComm::ExcludeFolder(LPCWSTR path, bool on)
{
    if (!path) return;
    ULONGLONG hash = PathHash(Folded(path).c_str());
    if (on)
        excludedFolders.insert(hash);
    else
        excludedFolders.erase(hash);
}

void FilterComm::ClearExcludedFolders()
{
    excludedFolders.clear();
}
