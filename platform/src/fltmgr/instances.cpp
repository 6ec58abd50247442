// Instances: a filter attached to a volume, from its setup callback to its
// teardown, and the lookups a driver makes of them.
#include <winreg.h>

#include <algorithm>

#include "manager.h"
#include "tw/text.h"

namespace tw::flt {

namespace {

// Turns a driver's opaque handle back into the internal type. A null handle or a wrong magic value
// goes to bugCheck rather than an error status. It takes no lock and no reference, so the caller
// must already be keeping the instance alive.
_FLT_INSTANCE* checkInstance(PFLT_INSTANCE p)
{
    auto* i = reinterpret_cast<_FLT_INSTANCE*>(p);
    if (!i || i->magic != 0x74736e49) bugCheck("not a filter instance");
    return i;
}

}  // namespace

// Starts from a fallback and lets the registry override it piece by piece. For a filter named
// "scan" the fallback name is "scan Instance"; a missing key or a value of the wrong type leaves
// the matching default in place, and no error is reported.
InstanceDefaults instanceDefaults(const std::u16string& filter)
{
    InstanceDefaults d;
    d.name = filter + u" Instance";
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + filter + u"\\Instances";
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return d;
    WCHAR buf[256];
    // One WCHAR is held back because registry strings need not be terminated. At most 510 bytes
    // are read, so the terminator index is at most 255, the last element. A longer value makes the
    // query fail and the default stays.
    DWORD type = 0, size = sizeof(buf) - sizeof(WCHAR);
    if (RegQueryValueExW(h, (LPCWSTR)u"DefaultInstance", nullptr, &type, (LPBYTE)buf, &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        buf[size / sizeof(WCHAR)] = 0;
        if (buf[0]) d.name = (const char16_t*)buf;
    }
    // The instance subkey is opened under the name just settled on, so DefaultInstance has to be
    // read first.
    HKEY inst = nullptr;
    if (RegOpenKeyExW(h, (LPCWSTR)d.name.c_str(), 0, KEY_READ, &inst) == ERROR_SUCCESS) {
        // The previous query overwrote size with the length it returned, so the capacity is set
        // again.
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

// The caller holds the manager lock and must not touch the instance afterwards, since this may
// have deleted it.
void releaseInstanceLocked(_FLT_INSTANCE* i)
{
    if (--i->refs == 0) {
        i->magic = 0;
        delete i;
    }
}

// Attaches with the manager lock NOT held: the setup callback may call back
// into the manager.
NTSTATUS attachInstance(_FLT_FILTER* f, _FLT_VOLUME* v, FLT_INSTANCE_SETUP_FLAGS flags)
{
    InstanceDefaults d = instanceDefaults(f->name);
    auto* inst = new _FLT_INSTANCE();
    inst->filter = f;
    inst->volume = v;
    inst->name = d.name;
    inst->altitude = d.altitude;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // A filter gets one instance per volume: the test compares volumes, not names.
        for (_FLT_INSTANCE* i : f->instances) {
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
    // The instance is not yet in the filter's list, so the callback receives its handle but a
    // lookup by name cannot find it. That is also why a refusal can delete it with nothing to
    // unlink.
    if (f->reg.InstanceSetupCallback) {
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)v,
                                 (PFLT_INSTANCE)inst, nullptr, nullptr};
        st = f->reg.InstanceSetupCallback(&objs, flags, v->deviceType, v->fileSystem);
    }
    if (!NT_SUCCESS(st)) {
        delete inst;
        return st;
    }
    {
        std::lock_guard<std::mutex> lock(managerLock());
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
        // The wait gives up the lock while it sleeps, so operations in flight can take it to
        // finish.
        std::unique_lock<std::mutex> lock(managerLock());
        inst->tearingDown = true;
        managerCv().wait(lock, [&] { return inst->inflight == 0; });
    }
    FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)inst->volume,
                             (PFLT_INSTANCE)inst, nullptr, nullptr};
    if (f->reg.InstanceTeardownStartCallback) f->reg.InstanceTeardownStartCallback(&objs, reason);
    {
        // Contexts are collected under the lock but released after it is dropped.
        std::lock_guard<std::mutex> lock(managerLock());
        for (FileObj* file : openFiles()) takeFileContexts(file, inst, contexts);
    }
    releaseContextList(contexts);
    if (f->reg.InstanceTeardownCompleteCallback) f->reg.InstanceTeardownCompleteCallback(&objs, reason);
    bool lastOnVolume = true;
    {
        // The instance leaves the list before the scan, so it does not count itself as still on
        // the volume. Any filter's instance there, including another of this filter's, keeps
        // lastOnVolume false.
        std::lock_guard<std::mutex> lock(managerLock());
        auto& v = f->instances;
        v.erase(std::remove(v.begin(), v.end(), inst), v.end());
        for (_FLT_FILTER* other : filters())
            for (_FLT_INSTANCE* i : other->instances)
                if (i->volume == inst->volume) lastOnVolume = false;
    }
    if (lastOnVolume) liveVolumeDetached(inst->volume);
    std::lock_guard<std::mutex> lock(managerLock());
    // A reference handed out by FltGetVolumeInstanceFromName outlives teardown: with refs at 2
    // this leaves 1, and the driver's FltObjectDereference does the delete.
    releaseInstanceLocked(inst);
}

}  // namespace tw::flt

using namespace tw::flt;

extern "C" VOID FltObjectDereference(PVOID FltObject)
{
    if (!FltObject) bugCheck("dereferencing a null filter object");
    std::lock_guard<std::mutex> lock(managerLock());
    // Volumes live for the process; instances are counted.
    for (_FLT_VOLUME* v : volumeList())
        if ((PVOID)v == FltObject) return;
    // Volumes were ruled out above, so the magic field is not read through a pointer to the wrong
    // type.
    auto* inst = reinterpret_cast<_FLT_INSTANCE*>(FltObject);
    if (inst->magic != 0x74736e49) bugCheck("dereferencing an unknown filter object");
    releaseInstanceLocked(inst);
}

extern "C" NTSTATUS FltGetVolumeInstanceFromName(PFLT_FILTER Filter, PFLT_VOLUME Volume,
                                                 PCUNICODE_STRING InstanceName, PFLT_INSTANCE* RetInstance)
{
    _FLT_FILTER* f = checkFilter(Filter);
    _FLT_VOLUME* v = checkVolume(Volume);
    if (!RetInstance) return STATUS_INVALID_PARAMETER_4;
    std::u16string want;
    // Length counts bytes, so 16 means 8 characters. A null or empty name leaves want empty, which
    // matches the filter's first live instance on the volume.
    if (InstanceName && InstanceName->Buffer)
        want.assign((const char16_t*)InstanceName->Buffer, InstanceName->Length / 2);
    std::lock_guard<std::mutex> lock(managerLock());
    for (_FLT_INSTANCE* i : f->instances) {
        if (i->volume != v || i->tearingDown) continue;
        if (!want.empty() && !tw::equalsNoCase(want, i->name)) continue;
        // Taken under the same lock as the tearingDown test, so teardown cannot free the instance
        // in between. The caller gives it back with FltObjectDereference.
        ++i->refs;
        *RetInstance = (PFLT_INSTANCE)i;
        return STATUS_SUCCESS;
    }
    return STATUS_FLT_INSTANCE_NOT_FOUND;
}

// No reference is added for the returned volume; a later FltObjectDereference on it changes no
// count.
extern "C" NTSTATUS FltGetVolumeFromInstance(PFLT_INSTANCE Instance, PFLT_VOLUME* RetVolume)
{
    _FLT_INSTANCE* i = checkInstance(Instance);
    if (!RetVolume) return STATUS_INVALID_PARAMETER_2;
    *RetVolume = (PFLT_VOLUME)i->volume;
    return STATUS_SUCCESS;
}
