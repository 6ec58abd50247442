// The filter manager of the layer, driven from a test: load a driver in this
// process, attach it to volumes, and issue exact sequences of file operations
// through its callbacks (the scripted I/O source). Layer-internal: for unit
// and integration tests of drivers and for the driver host.
//
//     tw::flt::Driver drv(DriverEntry, u"tallyflt");      // calls DriverEntry
//     ASSERT_EQ(drv.status(), STATUS_SUCCESS);
//     tw::flt::attach(u"C:");                              // instance setup
//     auto f = tw::flt::File::open(u"C:\\a.txt", {FILE_CREATE});
//     f.write("abc");
//     f.close();                                           // cleanup, then close
//     // drv goes out of scope: the unload callback runs
//
// Every operation runs the pre-operation callbacks of the attached instances,
// then the host file-system work (on the drive's host folder), then the
// post-operation callbacks, all on the calling thread. See docs/fltmgr.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fltkernel.h>

namespace tw::flt {

// ---------------------------------------------------------------------------
// Drivers in this process.

// Loads a driver: builds its driver object (\Driver\<name>) and calls its
// entry point with \Registry\Machine\System\CurrentControlSet\Services\<name>.
// The driver stays loaded only when the entry point succeeds. The destructor
// unloads it (its unload callback, then whatever it left registered is torn
// down) unless unload() was called.
class Driver {
public:
    Driver(PDRIVER_INITIALIZE entry, std::u16string_view serviceName);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    NTSTATUS status() const { return status_; }
    bool loaded() const { return loaded_; }
    // The filter's unload callback (flags 0). Returns its status; the driver
    // counts as unloaded only on success.
    NTSTATUS unload();
    PDRIVER_OBJECT driverObject() { return &object_; }

private:
    DRIVER_OBJECT object_{};
    std::u16string name_;
    std::u16string driverName_;
    std::u16string registryPath_;
    UNICODE_STRING registryPathString_{};
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
    bool loaded_ = false;
};

// The registered filters of this process, by name (the driver's service name).
std::vector<std::u16string> filterNames();

// ---------------------------------------------------------------------------
// Volumes and instances. A volume is named by its DOS name ("C:", "C:\") or
// its device name ("\Device\HarddiskVolume1").

struct VolumeView {
    std::u16string deviceName;
    std::u16string dosName;  // empty when it has none
    std::string hostRoot;
    DEVICE_TYPE deviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
    ULONG characteristics = 0;
    FLT_FILESYSTEM_TYPE fileSystem = FLT_FSTYPE_UNKNOWN;
    bool snapshot = false;
};
std::vector<VolumeView> volumes();

// A volume that only this process sees, beside the machine's drives: for
// tests that need a snapshot, a network or a CD-ROM volume, or one whose
// properties cannot be read.
struct ExtraVolume {
    explicit ExtraVolume(std::u16string device = {}) : deviceName(std::move(device)) {}
    std::u16string deviceName;  // such as \Device\HarddiskVolumeShadowCopy1
    std::u16string dosName;     // may be empty
    std::string hostRoot;       // may be empty (no file operations then)
    DEVICE_TYPE deviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
    ULONG characteristics = 0;
    FLT_FILESYSTEM_TYPE fileSystem = FLT_FSTYPE_NTFS;
    bool snapshot = false;
    bool failProperties = false;  // FltGetVolumeProperties answers STATUS_UNSUCCESSFUL
};
void addExtraVolume(const ExtraVolume& v);
void clearExtraVolumes();

// Instance setup for `filter` (empty: the only registered filter) on a volume.
// STATUS_FLT_INSTANCE_NAME_COLLISION when it is attached already; the status
// of the instance setup callback when that refuses.
NTSTATUS attach(std::u16string_view volume, std::u16string_view filter = {});
// Query teardown, teardown start, the instance's contexts torn down, teardown
// complete. STATUS_FLT_INSTANCE_NOT_FOUND when not attached.
NTSTATUS detach(std::u16string_view volume, std::u16string_view filter = {});
struct InstanceView {
    std::u16string filter;
    std::u16string volume;  // device name
    std::u16string name;
    std::u16string altitude;
};
std::vector<InstanceView> instances();

// Whether FltStartFiltering attaches to every volume by itself. On by default
// for loaded drivers unless the driver's default instance has the
// no-automatic-attachment flag (Instances\<DefaultInstance>\Flags & 1).
void setAutomaticAttachment(bool on);

// ---------------------------------------------------------------------------
// The scripted I/O source.

// The process and thread an operation is issued for (PsGetCurrentProcessId
// and PsGetCurrentThreadId in the callbacks). 0: the calling one.
struct Requestor {
    uint64_t processId = 0;
    uint64_t threadId = 0;
};

struct OpenArgs {
    OpenArgs(ULONG disposition_ = FILE_OPEN_IF,
             ULONG options_ = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, bool write_ = true)
        : disposition(disposition_), options(options_), write(write_)
    {
    }
    ULONG disposition = FILE_OPEN_IF;                                   // FILE_SUPERSEDE .. FILE_OVERWRITE_IF
    ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;  // FILE_DELETE_ON_CLOSE etc.
    bool write = true;                                                  // opened for writing
    // When set, the host file system is not touched: the create completes
    // with this status and, on success, this result (FILE_CREATED, ...).
    std::optional<NTSTATUS> status;
    std::optional<ULONG_PTR> result;
    Requestor requestor;
};

struct WriteArgs {
    WriteArgs(bool async_ = false, NTSTATUS fail_ = STATUS_SUCCESS) : async(async_), fail(fail_) {}
    // A write on a handle opened without FILE_SYNCHRONOUS_IO_* and issued
    // without IRP_SYNCHRONOUS_API: FltIsOperationSynchronous says FALSE.
    bool async = false;
    // Fail the write with this status instead of writing (the post-operation
    // sees the failure).
    NTSTATUS fail = STATUS_SUCCESS;
    bool pagingIo = false;  // IRP_PAGING_IO | IRP_NOCACHE
    std::optional<int64_t> offset;  // default: the handle's current offset
    Requestor requestor;
};

// One opened file (one file object). Named streams ("a.txt:s") are opened as
// streams of the file: their operations reach the callbacks with the stream
// in the names, but nothing is written to the host file.
class File {
public:
    // The path is a DOS path ("C:\dir\a.txt") or a device path.
    static File open(std::u16string_view path, const OpenArgs& args = {});
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();  // closes when still open

    // Status and result (IoStatus) of the create.
    NTSTATUS status() const;
    ULONG_PTR result() const;
    bool ok() const { return NT_SUCCESS(status()); }

    NTSTATUS write(std::string_view data, const WriteArgs& args = {});
    // FileRenameInformation: to a DOS path or a path on the same volume.
    NTSTATUS rename(std::u16string_view newPath, bool replaceIfExists = false, Requestor r = {});
    // FileDispositionInformation with DeleteFile = deleteFile (only 1 marks
    // the file for deletion at the last close).
    NTSTATUS setDisposition(BOOLEAN deleteFile, Requestor r = {});
    // Any other information class, passed through with its buffer; nothing
    // happens on the host.
    NTSTATUS setInformation(FILE_INFORMATION_CLASS infoClass, const void* buffer, ULONG length, Requestor r = {});
    // IRP_MJ_CLEANUP, the host close (and deletion when pending), IRP_MJ_CLOSE,
    // then the stream-handle contexts are torn down.
    void cleanup(Requestor r = {});  // cleanup only; close() later completes it
    void close(Requestor r = {});

    PFILE_OBJECT fileObject() const;

private:
    struct Impl;
    explicit File(Impl* impl);
    Impl* impl_ = nullptr;
};

// Races on context creation: with a
// barrier of n, the first n calls of FltGetStreamHandleContext that find no
// context on one file object wait (at most 5 s) until all n have arrived, so
// that n threads race to create the context. 0 disarms.
void setContextRaceBarrier(int n);

// ---------------------------------------------------------------------------
// Faults on demand.

// The next `count` pool allocations with `tag` (0: any tag), after `skip`
// successful ones, fail (ExAllocatePoolWithTag, lookaside lists and context
// allocation all go through the pool).
void failPoolAllocations(ULONG tag, int count, int skip = 0);
// Outstanding pool blocks with `tag` (0: all): for leak checks.
long poolOutstanding(ULONG tag = 0);
// The next `count` name queries of `format` (FLT_FILE_NAME_NORMALIZED,
// FLT_FILE_NAME_OPENED; 0: any) fail with `status`.
void failNameQueries(ULONG format, int count, NTSTATUS status = STATUS_FLT_NAME_CACHE_MISS);
// The next `count` FltSetStreamHandleContext calls fail with `status`.
void failContextSets(int count, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
// Hides a routine from FltGetRoutineAddress ("FltIsVolumeSnapshot").
void hideRoutine(const char* name, bool hidden = true);
// Stream-handle contexts that exist now (allocated and not yet freed).
long liveContexts();
// Clears every fault set above.
void clearFaults();

// Pool tag from its four characters as written ("TFlt"), the way a driver's
// 'tlFT' literal stores them.
constexpr ULONG tag(const char (&s)[5])
{
    return (ULONG)(uint8_t)s[0] | ((ULONG)(uint8_t)s[1] << 8) | ((ULONG)(uint8_t)s[2] << 16) |
           ((ULONG)(uint8_t)s[3] << 24);
}

// ---------------------------------------------------------------------------
// The port, in process: sends one message to a communication port of this
// process the way a connected client would, without a socket. The port must
// have room for one more connection; the connection is made (connect notify)
// on first use and ended by disconnectPort().
struct PortReply {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG bytes = 0;
};
// outputAlignmentOffset: the output buffer's address modulo 16 as the
// driver sees it (4 gives a 64-bit caller's misaligned buffer).
PortReply sendToPort(std::u16string_view portName, const void* input, ULONG inputLength, void* output,
                     ULONG outputLength, unsigned outputAlignmentOffset = 0, bool caller32bit = false);
void disconnectPort(std::u16string_view portName);

// ---------------------------------------------------------------------------
// The live source (fanotify) for attached volumes of this process. Off for
// in-process tests unless turned on; the driver host turns it on.
// False with errno-style reason in *why when fanotify cannot be used here.
// limitedQueue keeps the kernel's default queue (16384 events) instead of an
// unlimited one, so that a test can make it overflow.
bool enableLiveSource(std::string* why = nullptr, bool limitedQueue = false);
void disableLiveSource();
// Events the kernel reported lost (FAN_Q_OVERFLOW) since the source started.
uint64_t liveOverflows();
// Waits until every event the kernel queued before this call has been turned
// into operations (a write of a marker file and its arrival). False after
// `timeoutMs` without it.
bool liveSync(std::u16string_view volume, unsigned timeoutMs = 10000);
// Holds the live source's reading (true) and lets it go on (false): changes
// made meanwhile wait in the kernel's queue, where it merges the events of
// one name, as it does whenever the reader falls behind.
void pauseLiveSource(bool paused);

}  // namespace tw::flt
