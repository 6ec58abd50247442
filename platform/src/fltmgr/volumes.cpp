// Volumes: the machine's drives (and a test's extra volumes) as the filter
// manager's volume objects, and what a driver asks of them.
#include <cstring>

#include "manager.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace tw::flt {

// Volumes are never freed: drivers may keep their pointers for as long as
// the process lives, and there are only a handful.
std::vector<_FLT_VOLUME*>& volumeList()
{
    // Entries are added but not removed: a volume that disappears is only marked as not present.
    // Callers hold managerLock() while they use the list.
    static auto* v = new std::vector<_FLT_VOLUME*>;
    return *v;
}
std::vector<ExtraVolume>& extraVolumes()
{
    static std::vector<ExtraVolume> v;
    return v;
}

namespace {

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
    // The host's name must match exactly. One that is not in the table, such as ext4, is presented
    // as NTFS.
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

// The caller holds managerLock(). Volumes that are not present are searched too, so a drive that
// comes back gets its old object and the pointers drivers kept to it stay right.
_FLT_VOLUME* volumeByDevice(std::u16string_view device)
{
    for (_FLT_VOLUME* v : volumeList())
        if (tw::equalsNoCase(v->deviceName, device)) return v;
    return nullptr;
}

}  // namespace

// The handle is the volume's address, and the magic value tells it from other pointers.
_FLT_VOLUME* checkVolume(PFLT_VOLUME p)
{
    auto* v = reinterpret_cast<_FLT_VOLUME*>(p);
    if (!v || v->magic != 0x6c6f5646) bugCheck("not a filter volume");
    return v;
}

// Brings the volume objects in line with the machine and the extra volumes and returns those
// present. It takes managerLock() itself, so it must be called without it.
std::vector<_FLT_VOLUME*> refreshVolumes()
{
    // The machine is queried before the lock is taken, so other users of the tables do not wait
    // for it.
    std::vector<tw::Volume> machine = tw::listVolumes();
    std::vector<ExtraVolume> extras;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        extras = extraVolumes();
    }
    std::lock_guard<std::mutex> lock(managerLock());
    // Everything counts as gone until one of the two loops below finds it again.
    for (_FLT_VOLUME* v : volumeList()) v->present = false;
    for (const tw::Volume& m : machine) {
        _FLT_VOLUME* v = volumeByDevice(m.deviceName);
        if (!v) {
            v = new _FLT_VOLUME();
            // The device name is the object's key and is set only here. The other fields are
            // written afresh on each refresh.
            v->deviceName = m.deviceName;
            volumeList().push_back(v);
        }
        v->present = true;
        v->dosName = m.dosName;
        v->hostRoot = m.hostRoot;
        v->network = m.remote;
        // Folding makes the search ignore case, so "\Device\HarddiskVolumeShadowCopy3" counts as a
        // snapshot.
        v->snapshot = tw::foldAscii(m.deviceName).find(u"shadowcopy") != std::u16string::npos;
        // Cleared because an extra volume with the same device name may have set it on this object
        // earlier.
        v->failProperties = false;
        v->characteristics = 0;
        if (m.remote) {
            v->deviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
            v->characteristics |= FILE_REMOTE_DEVICE;
        } else if (m.driveType == 5 /* DRIVE_CDROM */) {
            v->deviceType = FILE_DEVICE_CD_ROM_FILE_SYSTEM;
            v->characteristics |= FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE;
        } else {
            v->deviceType = FILE_DEVICE_DISK_FILE_SYSTEM;
        }
        // Added to the flags chosen above, so a network drive can be read-only or removable as
        // well.
        if (m.removable) v->characteristics |= FILE_REMOVABLE_MEDIA;
        if (m.readOnly) v->characteristics |= FILE_READ_ONLY_DEVICE;
        describeFileSystem(v, m.fsType);
    }
    // Extra volumes come second, so one with a machine volume's device name overrides that
    // volume's properties.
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
        // The device object that drivers get is a copy of these two fields and has to follow each
        // change, for volumes no longer present too.
        v->device.DeviceType = v->deviceType;
        v->device.Characteristics = v->characteristics;
        if (v->present) present.push_back(v);
    }
    return present;
}

// Accepts a device name or a DOS name. Trailing separators are dropped first while more than two
// characters remain, so "C:\" becomes "C:". The list is refreshed on each call, so a volume just
// added is found.
_FLT_VOLUME* findVolume(std::u16string_view name)
{
    std::vector<_FLT_VOLUME*> vols = refreshVolumes();
    std::u16string n(name);
    while (n.size() > 2 && (n.back() == u'\\' || n.back() == u'/')) n.pop_back();
    for (_FLT_VOLUME* v : vols) {
        if (tw::equalsNoCase(v->deviceName, n)) return v;
        // A volume without a DOS name must not match an empty name.
        if (!v->dosName.empty() && tw::equalsNoCase(v->dosName, n)) return v;
    }
    return nullptr;
}

}  // namespace tw::flt

using namespace tw::flt;

extern "C" NTSTATUS FltEnumerateVolumes(PFLT_FILTER Filter, PFLT_VOLUME* VolumeList, ULONG VolumeListSize,
                                        PULONG NumberVolumesReturned)
{
    checkFilter(Filter);
    if (!NumberVolumesReturned) return STATUS_INVALID_PARAMETER_4;
    // The count is stored before the size is checked, so a driver can ask with no list, allocate,
    // and call again. A list that is too small gets no entries at all.
    std::vector<_FLT_VOLUME*> vols = refreshVolumes();
    *NumberVolumesReturned = (ULONG)vols.size();
    if (VolumeListSize < vols.size() || !VolumeList) return STATUS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < vols.size(); ++i) VolumeList[i] = (PFLT_VOLUME)vols[i];
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetVolumeProperties(PFLT_VOLUME Volume, PFLT_VOLUME_PROPERTIES VolumeProperties,
                                           ULONG VolumePropertiesLength, PULONG LengthReturned)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!LengthReturned) return STATUS_INVALID_PARAMETER_4;
    // The fault a test injected. The returned length is not written in this case.
    if (v->failProperties) return STATUS_UNSUCCESSFUL;
    const std::u16string* names[3] = {&v->fsDriverName, &v->fsDeviceName, &v->deviceName};
    // The fixed part plus the bytes of the three names. "\FileSystem\Ntfs", "\Ntfs" and
    // "\Device\HarddiskVolume1" have 16, 5 and 23 characters, which adds 88 bytes.
    ULONG need = sizeof(FLT_VOLUME_PROPERTIES);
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
    // A buffer that holds only the fixed part gets its fields with the three names left empty. One
    // smaller than that was refused above with nothing written. The needed length is stored in
    // both cases.
    if (VolumePropertiesLength < need) return STATUS_BUFFER_OVERFLOW;
    // The names are packed behind the structure without terminators, and the strings point into
    // the caller's buffer, so they last only as long as it does.
    auto* pos = reinterpret_cast<WCHAR*>(p + 1);
    for (int i = 0; i < 3; ++i) {
        size_t bytes = names[i]->size() * 2;
        std::memcpy(pos, names[i]->data(), bytes);
        outs[i]->Buffer = pos;
        outs[i]->Length = outs[i]->MaximumLength = (USHORT)bytes;
        pos += names[i]->size();
    }
    return STATUS_SUCCESS;
}

// Takes a volume or an instance. The address is compared with the known volumes first, and only an
// unknown one is read as an instance and checked by its magic value. Anything else, a filter
// included, is an invalid parameter.
extern "C" NTSTATUS FltIsVolumeSnapshot(PVOID FltObject, PBOOLEAN IsSnapshotVolume)
{
    if (!FltObject) return STATUS_INVALID_PARAMETER_1;
    if (!IsSnapshotVolume) return STATUS_INVALID_PARAMETER_2;
    _FLT_VOLUME* v = nullptr;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_VOLUME* x : volumeList())
            if ((PVOID)x == FltObject) v = x;
        if (!v) {
            auto* i = reinterpret_cast<_FLT_INSTANCE*>(FltObject);
            if (i->magic == 0x74736e49) v = i->volume;
        }
    }
    if (!v) return STATUS_INVALID_PARAMETER_1;
    *IsSnapshotVolume = v->snapshot ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// The size is in bytes, without a terminator, and is stored even when the call fails, so a driver
// can ask for it first with no name. On failure the string is left unchanged.
extern "C" NTSTATUS FltGetVolumeName(PFLT_VOLUME Volume, PUNICODE_STRING VolumeName, PULONG BufferSizeNeeded)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    ULONG bytes = (ULONG)(v->deviceName.size() * 2);
    if (BufferSizeNeeded) *BufferSizeNeeded = bytes;
    if (!VolumeName) return STATUS_BUFFER_TOO_SMALL;
    if (VolumeName->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(VolumeName->Buffer, v->deviceName.data(), bytes);
    VolumeName->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

// Hands out a pointer into the volume object, which stays valid because volumes are never freed.
// No reference is counted.
extern "C" NTSTATUS FltGetDeviceObject(PFLT_VOLUME Volume, PDEVICE_OBJECT* DeviceObject)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!DeviceObject) return STATUS_INVALID_PARAMETER_2;
    *DeviceObject = &v->device;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS FltGetDiskDeviceObject(PFLT_VOLUME Volume, PDEVICE_OBJECT* DiskDeviceObject)
{
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!DiskDeviceObject) return STATUS_INVALID_PARAMETER_2;
    // A network volume has no disk below it. Any other volume gives the same device object here as
    // FltGetDeviceObject does.
    if (v->network) return STATUS_FLT_NO_DEVICE_OBJECT;
    *DiskDeviceObject = &v->device;
    return STATUS_SUCCESS;
}
