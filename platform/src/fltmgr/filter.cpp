// Filters, volumes and instances, and the path of one operation through the
// callbacks of the instances attached to its volume.
#include <winreg.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace tw::flt {

namespace {

// The process's tables are never destroyed: drivers and threads may still
// reach them while the process exits.
std::vector<_FLT_FILTER*>& filters()
{
    static auto* v = new std::vector<_FLT_FILTER*>;
    return *v;
}
// Volumes are never freed: drivers may keep their pointers for as long as
// the process lives, and there are only a handful.
std::vector<_FLT_VOLUME*>& volumeList()
{
    static auto* v = new std::vector<_FLT_VOLUME*>;
    return *v;
}
// Volumes added by addExtraVolume, kept apart from those the machine reports. The manager lock
// guards the list, and refreshVolumes merges it in on each call.
std::vector<ExtraVolume>& extraVolumes()
{
    static std::vector<ExtraVolume> v;
    return v;
}
// Files that drivers may have attached contexts to, guarded by the manager lock. teardownInstance
// walks this set to collect an instance's contexts, so a file missing here would keep them.
std::set<FileObj*>& openFiles()
{
    static auto* s = new std::set<FileObj*>;
    return *s;
}
// Read by FltStartFiltering without the manager lock, hence atomic.
std::atomic<bool> g_autoAttach{true};
// Guards g_hidden alone, so looking up a routine never has to wait for the manager lock.
std::mutex g_hiddenMutex;
std::set<std::string> g_hidden;

// Sets the type and both names together so that they agree, for example "cifs" gives the LANMAN
// type with the MRxSmb driver. The match is exact and case-sensitive; a type not in the table is
// presented as NTFS.
void describeFileSystem(_FLT_VOLUME* v, const std::string& fsType)
{
    struct Fs {
        const char* host;
        FLT_FILESYSTEM_TYPE type;
        const char16_t* driver;
        const char16_t* device;
    };
    // The host's file systems stand in for the Windows ones they resemble.
    static const Fs table[] = {
        {"vfat", FLT_FSTYPE_FAT, u"\\FileSystem\\FastFat", u"\\Fat"},
        {"msdos", FLT_FSTYPE_FAT, u"\\FileSystem\\FastFat", u"\\Fat"},
        {"exfat", FLT_FSTYPE_EXFAT, u"\\FileSystem\\exfat", u"\\exfat"},
        {"iso9660", FLT_FSTYPE_CDFS, u"\\FileSystem\\Cdfs", u"\\Cdfs"},
        {"udf", FLT_FSTYPE_UDFS, u"\\FileSystem\\Udfs", u"\\UdfsCdRom"},
        {"nfs", FLT_FSTYPE_NFS, u"\\FileSystem\\NfsRdr", u"\\Device\\Mup"},
        {"nfs4", FLT_FSTYPE_NFS, u"\\FileSystem\\NfsRdr", u"\\Device\\Mup"},
        {"cifs", FLT_FSTYPE_LANMAN, u"\\FileSystem\\MRxSmb", u"\\Device\\Mup"},
        {"smb3", FLT_FSTYPE_LANMAN, u"\\FileSystem\\MRxSmb", u"\\Device\\Mup"},
    };
    for (const Fs& f : table) {
        if (fsType == f.host) {
            v->fileSystem = f.type;
            v->fsDriverName = f.driver;
            v->fsDeviceName = f.device;
            return;
        }
    }
    v->fileSystem = FLT_FSTYPE_NTFS;
    v->fsDriverName = u"\\FileSystem\\Ntfs";
    v->fsDeviceName = u"\\Ntfs";
}

// Call with the manager lock held, since it walks the shared list. Volumes that are no longer
// present are found as well, which lets refreshVolumes revive an old entry instead of making a
// second one.
_FLT_VOLUME* volumeByDevice(std::u16string_view device)
{
    for (_FLT_VOLUME* v : volumeList())
        if (tw::equalsNoCase(v->deviceName, device)) return v;
    return nullptr;
}

// Reads Instances\DefaultInstance with its Altitude and Flags from the
// filter's service key, as the installation wrote them.
struct InstanceDefaults {
    std::u16string name;
    // Used when the registry has no altitude. It ranks the instance below those with a positive
    // altitude.
    std::u16string altitude = u"0";
    DWORD flags = 0;
};
// Every step that fails leaves the default in place, so the caller always gets something usable:
// for a filter "Foo" without a key that is "Foo Instance", altitude "0" and flags 0. The flags
// matter to FltStartFiltering, the name and altitude to attachInstance.
InstanceDefaults instanceDefaults(const std::u16string& filter)
{
    InstanceDefaults d;
    d.name = filter + u" Instance";
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + filter + u"\\Instances";
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return d;
    WCHAR buf[256];
    // One character is held back because a registry string may come without its terminator. The
    // query can fill at most 510 of the 512 bytes, so the zero written at size / 2 lands at index
    // 255 at the latest.
    DWORD type = 0, size = sizeof(buf) - sizeof(WCHAR);
    if (RegQueryValueExW(h, (LPCWSTR)u"DefaultInstance", nullptr, &type, (LPBYTE)buf, &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        buf[size / sizeof(WCHAR)] = 0;
        // An empty value keeps the default name; an empty name would not lead to the instance's
        // subkey below.
        if (buf[0]) d.name = (const char16_t*)buf;
    }
    HKEY inst = nullptr;
    if (RegOpenKeyExW(h, (LPCWSTR)d.name.c_str(), 0, KEY_READ, &inst) == ERROR_SUCCESS) {
        // The previous query overwrote size with the length it found, so it must be set again
        // before the buffer is reused.
        size = sizeof(buf) - sizeof(WCHAR);
        if (RegQueryValueExW(inst, (LPCWSTR)u"Altitude", nullptr, &type, (LPBYTE)buf, &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            buf[size / sizeof(WCHAR)] = 0;
            d.altitude = (const char16_t*)buf;
        }
        DWORD flags = 0;
        size = sizeof(flags);
        if (RegQueryValueExW(inst, (LPCWSTR)u"Flags", nullptr, &type, (LPBYTE)&flags, &size) == ERROR_SUCCESS &&
            type == REG_DWORD)
            d.flags = flags;
        RegCloseKey(inst);
    }
    RegCloseKey(h);
    return d;
}

// Call with the manager lock held, because refs is a plain counter guarded by it. The object may
// be gone on return, so the caller must not touch it afterwards unless it holds another reference.
void releaseInstanceLocked(_FLT_INSTANCE* i)
{
    if (--i->refs == 0) {
        i->magic = 0;
        delete i;
    }
}

// Turns a driver's handle back into an instance and stops on a null or foreign one. The check
// reads the object's memory, so it cannot vouch for a pointer whose memory has been freed.
_FLT_INSTANCE* checkInstance(PFLT_INSTANCE p)
{
    auto* i = reinterpret_cast<_FLT_INSTANCE*>(p);
    if (!i || i->magic != 0x74736e49) bugCheck("not a filter instance");
    return i;
}

_FLT_VOLUME* checkVolume(PFLT_VOLUME p)
{
    auto* v = reinterpret_cast<_FLT_VOLUME*>(p);
    if (!v || v->magic != 0x6c6f5646) bugCheck("not a filter volume");
    return v;
}

// Altitudes are decimal strings of differing length and must be compared as numbers: as text
// "40000" would rank above "320000". A fraction counts, so "320000.5" lies between 320000 and
// 320001, and text without a leading number gives 0.
double altitudeValue(const std::u16string& a) { return std::strtod(tw::narrow(a).c_str(), nullptr); }

// Attaches with the manager lock NOT held: the setup callback may call back
// into the manager.
NTSTATUS attachInstance(_FLT_FILTER* f, _FLT_VOLUME* v, FLT_INSTANCE_SETUP_FLAGS flags)
{
    // The registry is read before the lock is taken, so slow key access does not hold up
    // operations in dispatch.
    InstanceDefaults d = instanceDefaults(f->name);
    auto* inst = new _FLT_INSTANCE();
    inst->filter = f;
    inst->volume = v;
    inst->name = d.name;
    inst->altitude = d.altitude;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_INSTANCE* i : f->instances) {
            // A filter has at most one instance on a volume; detach and
            // FltGetVolumeInstanceFromName look instances up by volume and rely on this.
            if (i->volume == v) {
                delete inst;
                return STATUS_FLT_INSTANCE_NAME_COLLISION;
            }
        }
        if (f->unregistering) {
            delete inst;
            return STATUS_FLT_DELETING_OBJECT;
        }
    }
    NTSTATUS st = STATUS_SUCCESS;
    // The callback gets the instance before it is in the filter's list, so no operation can reach
    // it yet. A filter without the callback accepts every volume offered to it.
    if (f->reg.InstanceSetupCallback) {
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)v,
                                 (PFLT_INSTANCE)inst, nullptr, nullptr};
        st = f->reg.InstanceSetupCallback(&objs, flags, v->deviceType, v->fileSystem);
    }
    // A failing status is how a driver declines a volume. Nothing else refers to the list entry
    // yet, so deleting the object is all the undoing there is.
    if (!NT_SUCCESS(st)) {
        delete inst;
        return st;
    }
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // From here on dispatch can pick the instance, provided the filter has been started.
        f->instances.push_back(inst);
    }
    liveVolumeAttached(v);
    return STATUS_SUCCESS;
}

// Ends one instance: no new operations enter it, those in flight finish,
// then the teardown callbacks run and its contexts go.
void teardownInstance(_FLT_INSTANCE* inst, FLT_INSTANCE_TEARDOWN_FLAGS reason)
{
    _FLT_FILTER* f = inst->filter;
    std::vector<ContextHeader*> contexts;
    {
        std::unique_lock<std::mutex> lock(managerLock());
        // The flag is set before the wait: dispatch takes no new operations for this instance once
        // it is set, so the count can only fall. A callback must not tear down its own instance
        // from inside an operation, since the wait would then be for itself.
        inst->tearingDown = true;
        managerCv().wait(lock, [&] { return inst->inflight == 0; });
    }
    FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)inst->volume,
                             (PFLT_INSTANCE)inst, nullptr, nullptr};
    // Driver callbacks run without the manager lock, which is not recursive; a callback that calls
    // back into the manager would otherwise block on it.
    if (f->reg.InstanceTeardownStartCallback) f->reg.InstanceTeardownStartCallback(&objs, reason);
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // Contexts are only unhooked from the files here and are released after the lock is
        // dropped. This happens between the two teardown callbacks, so by the complete callback
        // the instance's contexts are off all registered files.
        for (FileObj* file : openFiles()) takeFileContexts(file, inst, contexts);
    }
    releaseContextList(contexts);
    if (f->reg.InstanceTeardownCompleteCallback) f->reg.InstanceTeardownCompleteCallback(&objs, reason);
    bool lastOnVolume = true;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        auto& v = f->instances;
        // The instance leaves the list before the search for others on the volume; left in, it
        // would be found itself and the volume would never count as free.
        v.erase(std::remove(v.begin(), v.end(), inst), v.end());
        for (_FLT_FILTER* other : filters())
            for (_FLT_INSTANCE* i : other->instances)
                if (i->volume == inst->volume) lastOnVolume = false;
    }
    if (lastOnVolume) liveVolumeDetached(inst->volume);
    // This drops one reference. detach and FltUnregisterFilter hold another around the call, so
    // the object is still there when they release theirs.
    std::lock_guard<std::mutex> lock(managerLock());
    releaseInstanceLocked(inst);
}

_FLT_FILTER* filterByName(std::u16string_view name)
{
    std::lock_guard<std::mutex> lock(managerLock());
    // An empty name means the one filter there is. With none or several registered the answer is
    // null rather than a guess.
    if (name.empty()) return filters().size() == 1 ? filters()[0] : nullptr;
    for (_FLT_FILTER* f : filters())
        if (tw::equalsNoCase(f->name, name)) return f;
    return nullptr;
}

}  // namespace

// Guards the filter, volume, extra volume and open file lists as well as each instance's inflight,
// tearingDown and refs. It is not recursive: functions that take it must not be called while it is
// held, and neither should driver callbacks.
std::mutex& managerLock()
{
    static std::mutex m;
    return m;
}
// Used with managerLock. dispatch signals it after lowering the inflight counts, and
// teardownInstance waits on it for its own instance to reach zero; notify_all is needed because
// several teardowns may be waiting.
std::condition_variable& managerCv()
{
    static std::condition_variable cv;
    return cv;
}

_FLT_FILTER* checkFilter(PFLT_FILTER p)
{
    auto* f = reinterpret_cast<_FLT_FILTER*>(p);
    if (!f || f->magic != 0x746c6946) bugCheck("not a registered filter");
    return f;
}

// Returns a copy, so that callers can unregister filters while looping. FltUnregisterFilter takes
// the lock and erases from the real list, which would deadlock or invalidate a loop over that
// list.
std::vector<_FLT_FILTER*> filtersSnapshot()
{
    std::lock_guard<std::mutex> lock(managerLock());
    return filters();
}

// Rebuilds the picture of the machine's volumes while keeping the objects: an entry is matched by
// device name and updated in place, so pointers held by drivers go on working. Volumes that have
// gone stay in the list with present false and are left out of the result.
std::vector<_FLT_VOLUME*> refreshVolumes()
{
    std::vector<tw::Volume> machine = tw::listVolumes();
    std::vector<ExtraVolume> extras;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        extras = extraVolumes();
    }
    std::lock_guard<std::mutex> lock(managerLock());
    // Every entry starts as absent and is marked again as it is found, so a volume that was
    // unmounted needs no separate search.
    for (_FLT_VOLUME* v : volumeList()) v->present = false;
    for (const tw::Volume& m : machine) {
        _FLT_VOLUME* v = volumeByDevice(m.deviceName);
        if (!v) {
            v = new _FLT_VOLUME();
            v->deviceName = m.deviceName;
            volumeList().push_back(v);
        }
        v->present = true;
        v->dosName = m.dosName;
        v->hostRoot = m.hostRoot;
        v->network = m.remote;
        v->snapshot = tw::foldAscii(m.deviceName).find(u"shadowcopy") != std::u16string::npos;
        // An extra volume with the same device name may have set these on an earlier refresh, so
        // both are reset before the machine's own facts are filled in.
        v->failProperties = false;
        v->characteristics = 0;
        if (m.remote) {
            v->deviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
            v->characteristics |= FILE_REMOTE_DEVICE;
        } else if (m.driveType == 5 /* DRIVE_CDROM */) {
            // An optical drive counts as removable and read-only whatever the volume reports about
            // itself; the two tests further down only add bits.
            v->deviceType = FILE_DEVICE_CD_ROM_FILE_SYSTEM;
            v->characteristics |= FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE;
        } else {
            v->deviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
        }
        if (m.removable) v->characteristics |= FILE_REMOVABLE_MEDIA;
        if (m.readOnly) v->characteristics |= FILE_READ_ONLY_DEVICE;
        describeFileSystem(v, m.fsType);
    }
    // Extras come after the machine's volumes, so one with the same device name replaces the real
    // description for this refresh.
    for (const ExtraVolume& e : extras) {
        _FLT_VOLUME* v = volumeByDevice(e.deviceName);
        if (!v) {
            v = new _FLT_VOLUME();
            v->deviceName = e.deviceName;
            volumeList().push_back(v);
        }
        v->present = true;
        v->dosName = e.dosName;
        v->hostRoot = e.hostRoot;
        v->deviceType = e.deviceType;
        v->characteristics = e.characteristics;
        v->fileSystem = e.fileSystem;
        v->network = e.deviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM;
        v->snapshot = e.snapshot;
        v->failProperties = e.failProperties;
        v->fsDriverName = u"\\FileSystem\\Ntfs";
        v->fsDeviceName = u"\\Ntfs";
    }
    std::vector<_FLT_VOLUME*> present;
    for (_FLT_VOLUME* v : volumeList()) {
        // FltGetDeviceObject hands out the address of this embedded object, so it has to follow
        // the volume's current type. Absent volumes are kept in step too, as a driver may still
        // hold their pointer.
        v->device.DeviceType = v->deviceType;
        v->device.Characteristics = v->characteristics;
        if (v->present) present.push_back(v);
    }
    return present;
}

_FLT_VOLUME* findVolume(std::u16string_view name)
{
    std::vector<_FLT_VOLUME*> vols = refreshVolumes();
    // Trailing slashes are stripped down to two characters: "C:\" becomes "C:" and matches the DOS
    // name. The refresh above means a volume mounted a moment ago is found, and one that has gone
    // is not.
    std::u16string n(name);
    while (n.size() > 2 && (n.back() == u'\\' || n.back() == u'/')) n.pop_back();
    for (_FLT_VOLUME* v : vols) {
        if (tw::equalsNoCase(v->deviceName, n)) return v;
        if (!v->dosName.empty() && tw::equalsNoCase(v->dosName, n)) return v;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Files

FileObj::FileObj()
{
    fo.Type = 5;  // IO_TYPE_FILE
    fo.Size = sizeof(FILE_OBJECT);
    // The way back from the driver's FILE_OBJECT to this object. fileObjFrom depends on it, so the
    // field is taken and not free for a driver's own data.
    fo.FsContext2 = this;
}

// FileName.Buffer points into the fileName member, so the name must be changed through here:
// changing the string alone would leave the driver with a stale pointer or length.
void FileObj::setPath(std::u16string p)
{
    path = std::move(p);
    fileName = path;
    fo.FileName.Buffer = (PWCH)fileName.data();
    // Length is a 16-bit count of bytes. A name of 40000 characters needs 80000 bytes and is shown
    // to the driver as 65534, while path and hostPath keep all of it.
    fo.FileName.Length = (USHORT)std::min<size_t>(fileName.size() * 2, 0xFFFE);
    fo.FileName.MaximumLength = fo.FileName.Length;
}

// Builds the path the host knows by joining the volume's root and the file's path with the slashes
// turned. A stream has no host file of its own name, so its suffix is cut off and the path of the
// file carrying it is returned.
std::string FileObj::hostPath() const
{
    std::u16string p = path;
    if (isStream) {
        size_t slash = p.find_last_of(u'\\');
        // In "\dir\a.txt:s" the last backslash is at 4 and the colon at 10, leaving "\dir\a.txt".
        // Starting at the backslash keeps a colon in a folder name from being taken for the
        // stream's.
        size_t colon = p.find(u':', slash == std::u16string::npos ? 0 : slash);
        if (colon != std::u16string::npos) p.resize(colon);
    }
    std::string h = volume->hostRoot;
    std::string rel = tw::narrow(p);
    for (char& c : rel)
        if (c == '\\') c = '/';
    // A root of "/" already is the leading slash of rel; joining them would give "//dir".
    if (h == "/" && !rel.empty()) return rel;
    return h + rel;
}

FileObj* fileObjFrom(PFILE_OBJECT fo)
{
    if (!fo) return nullptr;
    auto* f = static_cast<FileObj*>(fo->FsContext2);
    // Accepts the object only if it is the one embedded in the FileObj it names. A copy of the
    // structure carries the same FsContext2 but has another address and gives null.
    if (!f || &f->fo != fo) return nullptr;
    return f;
}

// Stores the pointer without owning it. The file must be taken out with unregisterFile before it
// is destroyed, because teardownInstance follows each pointer in the set.
void registerFile(FileObj* f)
{
    std::lock_guard<std::mutex> lock(managerLock());
    openFiles().insert(f);
}

void unregisterFile(FileObj* f)
{
    std::lock_guard<std::mutex> lock(managerLock());
    openFiles().erase(f);
}

// ENOENT and ENOTDIR are kept apart so that a missing name and a broken path give different
// statuses. Anything not listed, zero included, becomes STATUS_UNSUCCESSFUL, so call this only
// after a failure.
NTSTATUS statusFromErrno(int e)
{
    switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case ENOSPC: return STATUS_DISK_FULL;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case EROFS: return STATUS_MEDIA_WRITE_PROTECTED;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case EXDEV: return STATUS_NOT_SAME_DEVICE;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// ---------------------------------------------------------------------------
// Dispatch

IO_STATUS_BLOCK dispatch(Operation& op)
{
    // Links the two passes: completion carries the driver's pointer from its pre-callback to its
    // post-callback, and wantsPost records whether that second call is due.
    struct Frame {
        _FLT_INSTANCE* inst;
        FLT_IO_PARAMETER_BLOCK iopb;
        PVOID completion = nullptr;
        bool wantsPost = false;
    };
    std::vector<Frame> frames;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_FILTER* f : filters()) {
            // Instances of a filter that has not called FltStartFiltering, or is being
            // unregistered, see no operations at all.
            if (!f->started || f->unregistering) continue;
            for (_FLT_INSTANCE* i : f->instances) {
                if (i->volume != op.file->volume || i->tearingDown) continue;
                // After the lock is dropped this count alone keeps the instance from being torn
                // down, so every frame must be matched by a decrement at the end.
                ++i->inflight;
                frames.push_back({i, {}, nullptr, false});
            }
        }
    }
    // Higher altitudes see an operation first and its completion last.
    std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
        // The sort is stable, so instances of equal altitude keep the order in which their filters
        // were registered.
        return altitudeValue(a.inst->altitude) > altitudeValue(b.inst->altitude);
    });

    RequestorScope requestor(op.pid, op.tid);
    IO_STATUS_BLOCK io{};
    bool completed = false;
    size_t entered = 0;
    for (; entered < frames.size(); ++entered) {
        Frame& fr = frames[entered];
        _FLT_FILTER* f = fr.inst->filter;
        fr.iopb.IrpFlags = op.irpFlags;
        fr.iopb.MajorFunction = op.major;
        fr.iopb.MinorFunction = op.minor;
        fr.iopb.TargetFileObject = &op.file->fo;
        fr.iopb.TargetInstance = (PFLT_INSTANCE)fr.inst;
        fr.iopb.Parameters = op.params;
        ULONG skip = f->opFlags[op.major];
        bool paging = op.irpFlags & IRP_PAGING_IO;
        // Cached means neither flag is set: a paging read is not cached even without IRP_NOCACHE,
        // so the two skip options never apply to the same operation.
        bool cached = !(op.irpFlags & (IRP_NOCACHE | IRP_PAGING_IO));
        if (((skip & FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO) && paging) ||
            ((skip & FLTFL_OPERATION_REGISTRATION_SKIP_CACHED_IO) && cached &&
             (op.major == IRP_MJ_READ || op.major == IRP_MJ_WRITE)))
            continue;
        PFLT_PRE_OPERATION_CALLBACK pre = f->pre[op.major];
        PFLT_POST_OPERATION_CALLBACK post = f->post[op.major];
        if (!pre && !post) continue;
        if (!pre) {
            // Without a pre-callback there is nobody to decline, so the post-callback is always
            // due, with a null completion pointer.
            fr.wantsPost = true;
            continue;
        }
        FLT_CALLBACK_DATA data{FLTFL_CALLBACK_DATA_IRP_OPERATION, (PETHREAD)(uintptr_t)1, &fr.iopb, {}, nullptr,
                               {}, UserMode};
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)fr.inst->volume,
                                 (PFLT_INSTANCE)fr.inst, &op.file->fo, nullptr};
        FLT_PREOP_CALLBACK_STATUS r = pre(&data, &objs, &fr.completion);
        switch (r) {
        case FLT_PREOP_SUCCESS_WITH_CALLBACK:
        case FLT_PREOP_SYNCHRONIZE:
            fr.wantsPost = post != nullptr;
            break;
        case FLT_PREOP_COMPLETE:
            // The driver's status becomes the result of the whole operation, and op.perform is not
            // called.
            io = data.IoStatus;
            completed = true;
            break;
        case FLT_PREOP_SUCCESS_NO_CALLBACK:
        case FLT_PREOP_DISALLOW_FASTIO:
            break;
        default:
            // Pending operations are not supported by this filter manager.
            bugCheck("unsupported pre-operation result");
        }
        if (completed) {
            // The break bypasses the loop's own increment. The completing frame counts as entered,
            // but its wantsPost is still false, so the return pass starts in effect with the
            // instance above it.
            ++entered;
            break;
        }
    }
    // An operation may come without perform; if no driver completes it, the result is then the
    // zeroed block, whose status is STATUS_SUCCESS.
    if (!completed && op.perform) op.perform(io);

    // Completion runs in the issuing thread, lowest instance first.
    for (size_t k = entered; k-- > 0;) {
        Frame& fr = frames[k];
        if (!fr.wantsPost) continue;
        _FLT_FILTER* f = fr.inst->filter;
        FLT_CALLBACK_DATA data{FLTFL_CALLBACK_DATA_IRP_OPERATION | FLTFL_CALLBACK_DATA_POST_OPERATION,
                               (PETHREAD)(uintptr_t)1, &fr.iopb, io, nullptr, {}, UserMode};
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)fr.inst->volume,
                                 (PFLT_INSTANCE)fr.inst, &op.file->fo, nullptr};
        f->post[op.major](&data, &objs, fr.completion, 0);
    }

    {
        std::lock_guard<std::mutex> lock(managerLock());
        // Covers all frames collected, also those below a completing instance that were never
        // entered. The wake-up that follows lets a waiting teardownInstance look at its count
        // again.
        for (Frame& fr : frames) --fr.inst->inflight;
    }
    managerCv().notify_all();
    return io;
}

// ---------------------------------------------------------------------------
// Test-facing control

void addExtraVolume(const ExtraVolume& v)
{
    // Takes effect at the next refreshVolumes, which most volume lookups trigger. If two entries
    // share a device name, the later one prevails.
    std::lock_guard<std::mutex> lock(managerLock());
    extraVolumes().push_back(v);
}

void clearExtraVolumes()
{
    // The volume objects made from these entries remain, since drivers may hold them; the next
    // refresh marks them absent unless the machine reports the same device.
    std::lock_guard<std::mutex> lock(managerLock());
    extraVolumes().clear();
}

std::vector<VolumeView> volumes()
{
    std::vector<VolumeView> out;
    for (_FLT_VOLUME* v : refreshVolumes())
        out.push_back({v->deviceName, v->dosName, v->hostRoot, v->deviceType, v->characteristics, v->fileSystem,
                       v->snapshot});
    return out;
}

NTSTATUS attach(std::u16string_view volume, std::u16string_view filter)
{
    // The filter is looked up first, so an unknown filter is reported even if the volume is
    // unknown too. The setup callback can tell this from an automatic attachment by the flag
    // passed below.
    _FLT_FILTER* f = filterByName(filter);
    if (!f) return STATUS_FLT_FILTER_NOT_FOUND;
    _FLT_VOLUME* v = findVolume(volume);
    if (!v) return STATUS_FLT_VOLUME_NOT_FOUND;
    return attachInstance(f, v, FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT);
}

NTSTATUS detach(std::u16string_view volume, std::u16string_view filter)
{
    _FLT_FILTER* f = filterByName(filter);
    if (!f) return STATUS_FLT_FILTER_NOT_FOUND;
    _FLT_VOLUME* v = findVolume(volume);
    if (!v) return STATUS_FLT_VOLUME_NOT_FOUND;
    _FLT_INSTANCE* inst = nullptr;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_INSTANCE* i : f->instances)
            if (i->volume == v && !i->tearingDown) inst = i;
        if (!inst) return STATUS_FLT_INSTANCE_NOT_FOUND;
        // Keeps the object alive while the query callback runs without the lock. Each way out from
        // here has to give this reference back.
        ++inst->refs;
    }
    if (f->reg.InstanceQueryTeardownCallback) {
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)v,
                                 (PFLT_INSTANCE)inst, nullptr, nullptr};
        // The driver can veto the detach; whatever failure it returns, the caller sees
        // STATUS_FLT_DO_NOT_DETACH and the instance carries on unchanged.
        NTSTATUS st = f->reg.InstanceQueryTeardownCallback(&objs, 0);
        if (!NT_SUCCESS(st)) {
            std::lock_guard<std::mutex> lock(managerLock());
            releaseInstanceLocked(inst);
            return STATUS_FLT_DO_NOT_DETACH;
        }
    } else {
        // Without the callback a filter's instances cannot be detached by hand.
        std::lock_guard<std::mutex> lock(managerLock());
        releaseInstanceLocked(inst);
        return STATUS_FLT_DO_NOT_DETACH;
    }
    teardownInstance(inst, FLTFL_INSTANCE_TEARDOWN_MANUAL);
    std::lock_guard<std::mutex> lock(managerLock());
    releaseInstanceLocked(inst);
    return STATUS_SUCCESS;
}

// The order is that of registration, and within a filter that of attachment. Instances being torn
// down are left out, although they remain in their filter's list until the teardown ends.
std::vector<InstanceView> instances()
{
    std::vector<InstanceView> out;
    std::lock_guard<std::mutex> lock(managerLock());
    for (_FLT_FILTER* f : filters())
        for (_FLT_INSTANCE* i : f->instances)
            if (!i->tearingDown) out.push_back({f->name, i->volume->deviceName, i->name, i->altitude});
    return out;
}

std::vector<std::u16string> filterNames()
{
    std::vector<std::u16string> out;
    std::lock_guard<std::mutex> lock(managerLock());
    for (_FLT_FILTER* f : filters()) out.push_back(f->name);
    return out;
}

// Affects filters started afterwards; instances already attached stay, and attach works either
// way.
void setAutomaticAttachment(bool on) { g_autoAttach = on; }

// A hidden name makes FltGetRoutineAddress answer as if the routine did not exist. Direct calls to
// the routine are unaffected.
void hideRoutine(const char* name, bool hidden)
{
    std::lock_guard<std::mutex> lock(g_hiddenMutex);
    if (hidden)
        g_hidden.insert(name);
    else
        g_hidden.erase(name);
}

// Resets the injected faults and the hidden routines. The automatic attachment setting and the
// extra volumes have their own functions and are left alone here.
void clearFaults()
{
    clearPoolFaults();
    clearContextFaults();
    clearNameFaults();
    setContextRaceBarrier(0);
    std::lock_guard<std::mutex> lock(g_hiddenMutex);
    g_hidden.clear();
}

// ---------------------------------------------------------------------------
// Drivers in this process

Driver::Driver(PDRIVER_INITIALIZE entry, std::u16string_view serviceName) : name_(serviceName)
{
    // The strings are members because the driver object and the registry path only point at their
    // characters; they must stay unchanged for as long as the driver can read them.
    driverName_ = u"\\Driver\\" + name_;
    object_.Type = 4;  // IO_TYPE_DRIVER
    object_.Size = sizeof(DRIVER_OBJECT);
    object_.DriverName.Buffer = (PWCH)driverName_.data();
    object_.DriverName.Length = (USHORT)(driverName_.size() * 2);
    object_.DriverName.MaximumLength = object_.DriverName.Length;
    object_.DriverInit = entry;
    registryPath_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name_;
    registryPathString_.Buffer = (PWCH)registryPath_.data();
    registryPathString_.Length = (USHORT)(registryPath_.size() * 2);
    registryPathString_.MaximumLength = registryPathString_.Length;
    // Runs inside the constructor, once all fields are in place: FltRegisterFilter, normally
    // called from the entry point, takes the filter's name from DriverName. Failure shows in
    // status_ and loaded_, not as an exception.
    status_ = entry(&object_, &registryPathString_);
    loaded_ = NT_SUCCESS(status_);
    if (!loaded_) {
        // A failed start leaves nothing behind, whatever the driver forgot.
        for (_FLT_FILTER* f : filtersSnapshot())
            if (f->driver == &object_) FltUnregisterFilter((PFLT_FILTER)f);
    }
}

NTSTATUS Driver::unload()
{
    if (!loaded_) return STATUS_SUCCESS;
    NTSTATUS st = STATUS_SUCCESS;
    _FLT_FILTER* mine = nullptr;
    for (_FLT_FILTER* f : filtersSnapshot())
        if (f->driver == &object_) mine = f;
    // The callback is expected to unregister the filter itself, after which mine may be freed and
    // is not used again. The fresh snapshot further down picks up filters still left.
    if (mine && mine->reg.FilterUnloadCallback)
        st = mine->reg.FilterUnloadCallback(0);
    else if (object_.DriverUnload)
        object_.DriverUnload(&object_);
    // A refusal leaves the driver loaded with its filters in place, so the caller may try again.
    // Only the filter's callback can refuse, as DriverUnload returns nothing.
    if (!NT_SUCCESS(st)) return st;
    for (_FLT_FILTER* f : filtersSnapshot())
        if (f->driver == &object_) FltUnregisterFilter((PFLT_FILTER)f);
    loaded_ = false;
    return STATUS_SUCCESS;
}

// Unlike unload, this takes no refusal: filters pointing at object_ are unregistered even if the
// callback said no, because object_ is about to disappear.
Driver::~Driver()
{
    if (loaded_) unload();
    // Mandatory: nothing of the driver may outlive it.
    for (_FLT_FILTER* f : filtersSnapshot())
        if (f->driver == &object_) FltUnregisterFilter((PFLT_FILTER)f);
}

}  // namespace tw::flt

using namespace tw::flt;

// ---------------------------------------------------------------------------
// Registration

extern "C" NTSTATUS FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION* Registration,
                                      PFLT_FILTER* RetFilter)
{
    if (!Driver) return STATUS_INVALID_PARAMETER_1;
    if (!Registration || Registration->Size < offsetof(FLT_REGISTRATION, GenerateFileNameCallback))
        return STATUS_INVALID_PARAMETER_2;
    if (!RetFilter) return STATUS_INVALID_PARAMETER_3;
    // The high byte is the major version: 0x0203 >> 8 is 2 and passes, whatever the low byte.
    if ((Registration->Version >> 8) != 2) return STATUS_INVALID_PARAMETER;
    if (Registration->GenerateFileNameCallback || Registration->NormalizeNameComponentCallback)
        return STATUS_NOT_SUPPORTED;  // name providers are not part of this filter manager
    auto* f = new _FLT_FILTER();
    f->driver = Driver;
    std::u16string dn((const char16_t*)Driver->DriverName.Buffer, Driver->DriverName.Length / 2);
    // The filter's name is the last part of the driver's name: "\Driver\Foo" gives "Foo". The same
    // name leads to the service key in instanceDefaults.
    size_t slash = dn.find_last_of(u'\\');
    f->name = slash == std::u16string::npos ? dn : dn.substr(slash + 1);
    f->reg = *Registration;
    // The driver's tables are copied entry by entry below. Clearing the two pointers keeps later
    // code from reading the driver's own arrays, which need not outlive this call.
    f->reg.ContextRegistration = nullptr;
    f->reg.OperationRegistration = nullptr;
    if (const FLT_CONTEXT_REGISTRATION* c = Registration->ContextRegistration) {
        for (; c->ContextType != FLT_CONTEXT_END; ++c) {
            if (c->ContextType != FLT_STREAMHANDLE_CONTEXT && c->ContextType != FLT_STREAM_CONTEXT &&
                c->ContextType != FLT_INSTANCE_CONTEXT && c->ContextType != FLT_VOLUME_CONTEXT &&
                c->ContextType != FLT_FILE_CONTEXT && c->ContextType != FLT_TRANSACTION_CONTEXT) {
                // The filter is not in any list yet, so deleting it undoes the registration
                // completely.
                delete f;
                return STATUS_FLT_INVALID_CONTEXT_REGISTRATION;
            }
            f->contexts.push_back(*c);
        }
    }
    if (const FLT_OPERATION_REGISTRATION* o = Registration->OperationRegistration) {
        // The table has no count and must end with IRP_MJ_OPERATION_END. Callbacks are stored by
        // major function for direct lookup in dispatch; if a function is listed twice, the later
        // entry replaces the earlier.
        for (; o->MajorFunction != IRP_MJ_OPERATION_END; ++o) {
            f->pre[o->MajorFunction] = o->PreOperation;
            f->post[o->MajorFunction] = o->PostOperation;
            f->opFlags[o->MajorFunction] = o->Flags;
        }
    }
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_FILTER* other : filters()) {
            // Names are unique without regard to case, which filterByName needs to give one
            // answer. Check and insertion share one lock, so two registrations cannot both pass.
            if (tw::equalsNoCase(other->name, f->name)) {
                delete f;
                return STATUS_FLT_INSTANCE_NAME_COLLISION;
            }
        }
        filters().push_back(f);
    }
    *RetFilter = (PFLT_FILTER)f;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltStartFiltering(PFLT_FILTER Filter)
{
    _FLT_FILTER* f = checkFilter(Filter);
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // A filter can be started once; the second call fails and attaches nothing.
        if (f->started) return STATUS_INVALID_PARAMETER;
        f->started = true;
    }
    InstanceDefaults d = instanceDefaults(f->name);
    // Bit 0 of the instance's registry flags turns automatic attachment off for this filter, just
    // as setAutomaticAttachment does for all. The start still succeeds and volumes can be attached
    // by hand.
    if (g_autoAttach && !(d.flags & 1)) {
        // The result of each attachment is ignored, so a driver declining one volume neither fails
        // the start nor keeps it from the others.
        for (_FLT_VOLUME* v : refreshVolumes())
            attachInstance(f, v, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT);
    }
    return STATUS_SUCCESS;
}

extern "C" VOID FltUnregisterFilter(PFLT_FILTER Filter)
{
    _FLT_FILTER* f = checkFilter(Filter);
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // A second call while the first is still at work returns at once. The flag also makes
        // attachInstance refuse new instances and dispatch ignore the filter.
        if (f->unregistering) return;
        f->unregistering = true;
    }
    closeFilterPorts(f);
    // Takes one instance per round and searches again, because teardownInstance needs the lock
    // free and changes the list.
    for (;;) {
        _FLT_INSTANCE* inst = nullptr;
        {
            std::lock_guard<std::mutex> lock(managerLock());
            for (_FLT_INSTANCE* i : f->instances)
                if (!i->tearingDown) {
                    inst = i;
                    break;
                }
            if (!inst) break;
            // Without this reference teardownInstance could free the instance before the release
            // below touches it.
            ++inst->refs;
        }
        teardownInstance(inst, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
        std::lock_guard<std::mutex> lock(managerLock());
        releaseInstanceLocked(inst);
    }
    std::lock_guard<std::mutex> lock(managerLock());
    auto& v = filters();
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
    f->magic = 0;
    delete f;
}

extern "C" PVOID FltGetRoutineAddress(PCSTR FltMgrRoutineName)
{
    if (!FltMgrRoutineName) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_hiddenMutex);
        // Checked before the table, so hiding wins over a routine that exists.
        if (g_hidden.count(FltMgrRoutineName)) return nullptr;
    }
    // Only these names can be looked up; any other gives null, including routines that are defined
    // here but not listed. The match is case-sensitive.
    static const std::map<std::string, PVOID> routines = {
        {"FltIsVolumeSnapshot", (PVOID)&FltIsVolumeSnapshot},
        {"FltGetVolumeProperties", (PVOID)&FltGetVolumeProperties},
        {"FltEnumerateVolumes", (PVOID)&FltEnumerateVolumes},
        {"FltGetVolumeInstanceFromName", (PVOID)&FltGetVolumeInstanceFromName},
        {"FltIsOperationSynchronous", (PVOID)&FltIsOperationSynchronous},
    };
    auto it = routines.find(FltMgrRoutineName);
    return it == routines.end() ? nullptr : it->second;
}

extern "C" VOID FltObjectDereference(PVOID FltObject)
{
    if (!FltObject) bugCheck("dereferencing a null filter object");
    std::lock_guard<std::mutex> lock(managerLock());
    // Volumes live for the process; instances are counted.
    for (_FLT_VOLUME* v : volumeList())
        if ((PVOID)v == FltObject) return;
    // Reached only if the pointer is no known volume, so it must be an instance. The count dropped
    // is the one FltGetVolumeInstanceFromName added.
    auto* inst = reinterpret_cast<_FLT_INSTANCE*>(FltObject);
    if (inst->magic != 0x74736e49) bugCheck("dereferencing an unknown filter object");
    releaseInstanceLocked(inst);
}

// Objects are not counted through this pair: the reference does nothing, and the dereference only
// insists on a non-null pointer.
extern "C" VOID ObReferenceObject(PVOID Object) { (void)Object; }
extern "C" VOID ObDereferenceObject(PVOID Object)
{
    if (!Object) bugCheck("dereferencing a null object");
}

// ---------------------------------------------------------------------------
// Volumes

extern "C" NTSTATUS FltEnumerateVolumes(PFLT_FILTER Filter, PFLT_VOLUME* VolumeList, ULONG VolumeListSize,
                                        PULONG NumberVolumesReturned)
{
    checkFilter(Filter);
    if (!NumberVolumesReturned) return STATUS_INVALID_PARAMETER_4;
    std::vector<_FLT_VOLUME*> vols = refreshVolumes();
    *NumberVolumesReturned = (ULONG)vols.size();
    // The count is written before this test, so a driver can ask with a null list first and
    // allocate from the answer. With three volumes and room for two it gets 3 and an untouched
    // list. The set can change between two calls, so a retry may be needed again.
    if (VolumeListSize < vols.size() || !VolumeList) return STATUS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < vols.size(); ++i) VolumeList[i] = (PFLT_VOLUME)vols[i];
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetVolumeProperties(PFLT_VOLUME Volume, PFLT_VOLUME_PROPERTIES VolumeProperties,
                                           ULONG VolumePropertiesLength, PULONG LengthReturned)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!LengthReturned) return STATUS_INVALID_PARAMETER_4;
    if (v->failProperties) return STATUS_UNSUCCESSFUL;
    const std::u16string* names[3] = {&v->fsDriverName, &v->fsDeviceName, &v->deviceName};
    ULONG need = sizeof(FLT_VOLUME_PROPERTIES);
    // The three names follow the structure in the same buffer. For "\FileSystem\Ntfs", "\Ntfs" and
    // "\Device\HarddiskVolume1" that adds 32 + 10 + 46 = 88 bytes.
    for (auto* n : names) need += (ULONG)(n->size() * 2);
    *LengthReturned = need;
    if (VolumePropertiesLength < sizeof(FLT_VOLUME_PROPERTIES) || !VolumeProperties)
        return STATUS_BUFFER_TOO_SMALL;
    FLT_VOLUME_PROPERTIES* p = VolumeProperties;
    std::memset(p, 0, sizeof(*p));
    p->DeviceType = v->deviceType;
    p->DeviceCharacteristics = v->characteristics;
    p->DeviceObjectFlags = 0;
    p->AlignmentRequirement = 0;
    p->SectorSize = 512;
    UNICODE_STRING* outs[3] = {&p->FileSystemDriverName, &p->FileSystemDeviceName, &p->RealDeviceName};
    // With room for the structure but not for the names, the driver still gets the numeric fields.
    // The names stay empty from the memset, and LengthReturned tells how much a full answer takes.
    if (VolumePropertiesLength < need) return STATUS_BUFFER_OVERFLOW;
    auto* pos = reinterpret_cast<WCHAR*>(p + 1);
    for (int i = 0; i < 3; ++i) {
        size_t bytes = names[i]->size() * 2;
        std::memcpy(pos, names[i]->data(), bytes);
        // Points into the caller's own buffer, so the names are valid only as long as that buffer
        // and break if it is copied elsewhere. They carry no terminator.
        outs[i]->Buffer = pos;
        outs[i]->Length = outs[i]->MaximumLength = (USHORT)bytes;
        pos += names[i]->size();
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltIsVolumeSnapshot(PVOID FltObject, PBOOLEAN IsSnapshotVolume)
{
    if (!FltObject) return STATUS_INVALID_PARAMETER_1;
    if (!IsSnapshotVolume) return STATUS_INVALID_PARAMETER_2;
    _FLT_VOLUME* v = nullptr;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_VOLUME* x : volumeList())
            if ((PVOID)x == FltObject) v = x;
        // The object may be a volume or an instance. Volumes are recognised by address first, so
        // the instance's magic is read only for a pointer that is no known volume.
        if (!v) {
            auto* i = reinterpret_cast<_FLT_INSTANCE*>(FltObject);
            if (i->magic == 0x74736e49) v = i->volume;
        }
    }
    if (!v) return STATUS_INVALID_PARAMETER_1;
    *IsSnapshotVolume = v->snapshot ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetVolumeInstanceFromName(PFLT_FILTER Filter, PFLT_VOLUME Volume,
                                                 PCUNICODE_STRING InstanceName, PFLT_INSTANCE* RetInstance)
{
    _FLT_FILTER* f = checkFilter(Filter);
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!RetInstance) return STATUS_INVALID_PARAMETER_4;
    // A missing or empty name matches whatever instance the filter has on the volume.
    std::u16string want;
    if (InstanceName && InstanceName->Buffer)
        want.assign((const char16_t*)InstanceName->Buffer, InstanceName->Length / 2);
    std::lock_guard<std::mutex> lock(managerLock());
    for (_FLT_INSTANCE* i : f->instances) {
        if (i->volume != v || i->tearingDown) continue;
        if (!want.empty() && !tw::equalsNoCase(want, i->name)) continue;
        // The caller owns this reference and must return it with FltObjectDereference; otherwise
        // the instance object is never freed, even after its teardown.
        ++i->refs;
        *RetInstance = (PFLT_INSTANCE)i;
        return STATUS_SUCCESS;
    }
    return STATUS_FLT_INSTANCE_NOT_FOUND;
}

extern "C" NTSTATUS FltGetVolumeFromInstance(PFLT_INSTANCE Instance, PFLT_VOLUME* RetVolume)
{
    // No reference is added to the volume and none has to be returned, since volumes are not freed
    // while the process lives.
    _FLT_INSTANCE* i = checkInstance(Instance);
    if (!RetVolume) return STATUS_INVALID_PARAMETER_2;
    *RetVolume = (PFLT_VOLUME)i->volume;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetVolumeName(PFLT_VOLUME Volume, PUNICODE_STRING VolumeName, PULONG BufferSizeNeeded)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    ULONG bytes = (ULONG)(v->deviceName.size() * 2);
    // Written on success as well as on failure, so a driver can ask for the size with a null name
    // and then allocate.
    if (BufferSizeNeeded) *BufferSizeNeeded = bytes;
    if (!VolumeName) return STATUS_BUFFER_TOO_SMALL;
    // Sizes are in bytes, and no terminator is counted or written: a name of 23 characters needs
    // 46 bytes. If it does not fit, VolumeName is left as it was.
    if (VolumeName->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(VolumeName->Buffer, v->deviceName.data(), bytes);
    VolumeName->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetDeviceObject(PFLT_VOLUME Volume, PDEVICE_OBJECT* DeviceObject)
{
    // The device object is part of the volume and lives as long as it does; its contents follow
    // each refreshVolumes.
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!DeviceObject) return STATUS_INVALID_PARAMETER_2;
    *DeviceObject = &v->device;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetDiskDeviceObject(PFLT_VOLUME Volume, PDEVICE_OBJECT* DiskDeviceObject)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!DiskDeviceObject) return STATUS_INVALID_PARAMETER_2;
    // A network volume has no disk beneath it. Other volumes give the same object as
    // FltGetDeviceObject, so the two pointers compare equal.
    if (v->network) return STATUS_FLT_NO_DEVICE_OBJECT;
    *DiskDeviceObject = &v->device;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN FltIsOperationSynchronous(PFLT_CALLBACK_DATA CallbackData)
{
    if (!CallbackData) bugCheck("FltIsOperationSynchronous without callback data");
    // Callback data that does not stand for an IRP counts as synchronous before the parameter
    // block is looked at.
    if (!(CallbackData->Flags & FLTFL_CALLBACK_DATA_IRP_OPERATION)) return TRUE;
    const FLT_IO_PARAMETER_BLOCK* iopb = CallbackData->Iopb;
    // Paging I/O must be judged first: its answer rests on IRP_SYNCHRONOUS_PAGING_IO alone, and
    // the tests below would answer TRUE for a paging request on a file opened for synchronous I/O.
    if (iopb->IrpFlags & IRP_PAGING_IO) return (BOOLEAN)((iopb->IrpFlags & IRP_SYNCHRONOUS_PAGING_IO) != 0);
    if (iopb->IrpFlags & IRP_SYNCHRONOUS_API) return TRUE;
    if (iopb->TargetFileObject && (iopb->TargetFileObject->Flags & FO_SYNCHRONOUS_IO)) return TRUE;
    return FALSE;
}
