// Shared state of the layer's filter manager: filters, volumes, instances,
// file objects and the dispatch of one operation through the callbacks.
#pragma once

#include <fltkernel.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portwire.h"

namespace tw::flt {

// Stops the process the way a real kernel stops on a driver fault.
[[noreturn]] void bugCheck(const char* what);

// A volume's instances in the order operations pass them; each listed
// instance holds a reference for as long as the chain lives.
struct InstanceChain {
    std::vector<_FLT_INSTANCE*> instances;
    ~InstanceChain();
};
// File changes the I/O source could not deliver (the kernel's queue
// overflowed, or reading stopped): the driver's next lookaside allocation
// fails once, so a driver that keeps a last-resort record for that case (a
// static record flagged out of memory) tells its client that changes were missed.
void reportLostEvents();

// The process and thread on whose behalf callbacks run on this thread.
void setRequestor(uint64_t pid, uint64_t tid, bool is32);
class RequestorScope {
public:
    RequestorScope(uint64_t pid, uint64_t tid, bool is32 = false);
    ~RequestorScope();

private:
    uint64_t pid_, tid_;
    bool is32_;
};
uint64_t currentThreadId();
void clearPoolFaults();

// Called by a kernel wait of this thread before it sleeps (true) and once it
// is over (false), when set: a port's connection thread learns so that its
// driver waits for something to answer with.
extern thread_local void (*t_kernelWaitHook)(bool sleeping);

}  // namespace tw::flt

struct _FLT_VOLUME {
    std::u16string deviceName;
    std::u16string dosName;
    std::string hostRoot;
    DEVICE_TYPE deviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
    ULONG characteristics = 0;
    FLT_FILESYSTEM_TYPE fileSystem = FLT_FSTYPE_UNKNOWN;
    std::u16string fsDriverName;  // \FileSystem\Ntfs
    std::u16string fsDeviceName;  // \Ntfs
    bool snapshot = false;
    bool failProperties = false;
    bool present = true;   // still one of the machine's volumes
    bool network = false;  // names carry a share part
    DEVICE_OBJECT device{};
    // The instances an operation on the volume passes, highest altitude
    // first; replaced whole (under the manager lock) when one comes or goes,
    // so dispatch reads it without a lock.
    std::atomic<std::shared_ptr<const tw::flt::InstanceChain>> chain;
    uint32_t magic = 0x6c6f5646;
};

struct _FLT_INSTANCE {
    _FLT_FILTER* filter = nullptr;
    _FLT_VOLUME* volume = nullptr;
    std::u16string name;
    std::u16string altitude;
    double altitudeValue = 0;       // `altitude` as a number, for the order of dispatch
    std::atomic<int> refs{1};       // the attachment's own, lookups' and the chains' that list it
    std::atomic<int> inflight{0};   // operations running through its callbacks
    std::atomic<bool> tearingDown{false};
    uint32_t magic = 0x74736e49;
};

struct _FLT_FILTER {
    std::u16string name;
    PDRIVER_OBJECT driver = nullptr;
    FLT_REGISTRATION reg{};
    std::vector<FLT_CONTEXT_REGISTRATION> contexts;
    PFLT_PRE_OPERATION_CALLBACK pre[256]{};
    PFLT_POST_OPERATION_CALLBACK post[256]{};
    FLT_OPERATION_REGISTRATION_FLAGS opFlags[256]{};
    std::atomic<bool> started{false};
    std::atomic<bool> unregistering{false};
    std::vector<_FLT_INSTANCE*> instances;  // guarded by the manager lock
    uint32_t magic = 0x746c6946;
};

namespace tw::flt {

// The manager lock guards filters, volumes, instances and the open files.
std::mutex& managerLock();
std::condition_variable& managerCv();

_FLT_FILTER* checkFilter(PFLT_FILTER f);  // bug check on a bad pointer
// Volumes known now (refreshed from the machine on every call).
std::vector<_FLT_VOLUME*> refreshVolumes();
_FLT_VOLUME* findVolume(std::u16string_view nameOrDos);  // refreshes
std::vector<_FLT_FILTER*> filtersSnapshot();

struct ContextHeader;

// One opened file: the FILE_OBJECT a driver sees, and what the layer keeps.
struct FileObj {
    FILE_OBJECT fo{};
    _FLT_VOLUME* volume = nullptr;
    std::u16string path;      // below the volume, begins with '\'; may end in ":stream"
    std::u16string fileName;  // backs fo.FileName
    int fd = -1;
    bool isDirectory = false;
    bool isStream = false;
    bool deleteOnClose = false;
    bool cleanedUp = false;
    bool closed = false;
    std::mutex m;  // guards contexts
    std::vector<std::pair<_FLT_INSTANCE*, ContextHeader*>> contexts;

    FileObj();
    void setPath(std::u16string p);
    std::string hostPath() const;  // without any stream part
};
FileObj* fileObjFrom(PFILE_OBJECT fo);  // nullptr for a file object the layer did not make
void registerFile(FileObj* f);
// Releases the stream-handle contexts of the file (all instances or one).
void teardownFileContexts(FileObj* f, _FLT_INSTANCE* only = nullptr);
// The same in two steps, so the contexts can be taken under the manager lock
// (files cannot go away meanwhile) and released, with their cleanup
// callbacks, outside it.
void takeFileContexts(FileObj* f, _FLT_INSTANCE* only, std::vector<ContextHeader*>& out);
void releaseContextList(std::vector<ContextHeader*>& list);
void unregisterFile(FileObj* f);

// One operation through the callbacks of the instances on the file's volume.
struct Operation {
    FileObj* file = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG irpFlags = 0;
    FLT_PARAMETERS params{};
    uint64_t pid = 0;  // 0: the calling process / thread
    uint64_t tid = 0;
    // The file system's part: fills the status block. Not called when a
    // filter completed the operation itself.
    std::function<void(IO_STATUS_BLOCK&)> perform;
};
IO_STATUS_BLOCK dispatch(Operation& op);

// Live-source hooks of instance setup and teardown.
void liveVolumeAttached(_FLT_VOLUME* v);
void liveVolumeDetached(_FLT_VOLUME* v);

// One message of a connected client through the driver's message callback:
// the reply packet. The output buffer keeps the caller's alignment.
std::vector<uint8_t> serveMessage(PFLT_MESSAGE_NOTIFY onMessage, PVOID cookie, const wire::MessageHeader& h,
                                  const uint8_t* input, uint64_t peerPid);
// The same into buffers a connection keeps between its messages; the reply's
// bytes stay valid until the next message.
struct ServeScratch {
    std::unique_ptr<uint8_t[]> output, input;
    size_t outputCapacity = 0, inputCapacity = 0;
};
struct Served {
    NTSTATUS status;
    const uint8_t* bytes;
    uint32_t n;
};
Served serveMessage(PFLT_MESSAGE_NOTIFY onMessage, PVOID cookie, const wire::MessageHeader& h, const uint8_t* input,
                    uint64_t peerPid, ServeScratch& scratch);

// Ports: disconnect and free what a filter left when it is unregistered.
void closeFilterPorts(_FLT_FILTER* f);
void clearContextFaults();
void clearNameFaults();

// An NTSTATUS as the user-mode library reports it, and the Win32 error it
// stands for (0 when it has none).
HRESULT hresultFromStatus(NTSTATUS st);
DWORD win32FromStatus(NTSTATUS st);

// Maps an errno to the status a Windows file system would give.
NTSTATUS statusFromErrno(int e);

}  // namespace tw::flt
