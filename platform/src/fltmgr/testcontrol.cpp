// What a test controls of the filter manager: extra volumes, attaching and
// detaching by hand, automatic attachment, hidden routines and injected faults.
#include <set>
#include <string>

#include "manager.h"

namespace tw::flt {

namespace {

// Atomic, so FltStartFiltering can read it without a lock.
std::atomic<bool> g_autoAttach{true};
// Guards g_hidden alone and is separate from managerLock(), so looking up a routine does not wait
// for the filter tables.
std::mutex g_hiddenMutex;
std::set<std::string> g_hidden;

}  // namespace

bool automaticAttachment() { return g_autoAttach; }

// Names are compared exactly, case included.
bool routineHidden(const char* name)
{
    std::lock_guard<std::mutex> lock(g_hiddenMutex);
    return g_hidden.count(name) != 0;
}

// The volume shows up at the next refreshVolumes(). Nothing is attached to it here, so a filter
// that is already started needs attach().
void addExtraVolume(const ExtraVolume& v)
{
    std::lock_guard<std::mutex> lock(managerLock());
    extraVolumes().push_back(v);
}

// The volumes drop out of the list at the next refresh, but their objects remain and no instance
// is detached.
void clearExtraVolumes()
{
    std::lock_guard<std::mutex> lock(managerLock());
    extraVolumes().clear();
}

// Returns copies, so a test can keep them while the volumes change.
std::vector<VolumeView> volumes()
{
    std::vector<VolumeView> out;
    for (_FLT_VOLUME* v : refreshVolumes())
        out.push_back({v->deviceName, v->dosName, v->hostRoot, v->deviceType, v->characteristics, v->fileSystem,
                       v->snapshot});
    return out;
}

// Attaches by hand, whatever the automatic attachment is set to. An empty filter name works while
// exactly one filter is registered.
NTSTATUS attach(std::u16string_view volume, std::u16string_view filter)
{
    _FLT_FILTER* f = filterByName(filter);
    if (!f) return STATUS_FLT_FILTER_NOT_FOUND;
    _FLT_VOLUME* v = findVolume(volume);
    if (!v) return STATUS_FLT_VOLUME_NOT_FOUND;
    return attachInstance(f, v, FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT);
}

// Asks the filter first and tears the instance down only if it agrees.
NTSTATUS detach(std::u16string_view volume, std::u16string_view filter)
{
    _FLT_FILTER* f = filterByName(filter);
    if (!f) return STATUS_FLT_FILTER_NOT_FOUND;
    _FLT_VOLUME* v = findVolume(volume);
    if (!v) return STATUS_FLT_VOLUME_NOT_FOUND;
    _FLT_INSTANCE* inst = nullptr;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // The search has no early exit, so if several live instances sit on the volume, the last
        // one is taken.
        for (_FLT_INSTANCE* i : f->instances)
            if (i->volume == v && !i->tearingDown) inst = i;
        if (!inst) return STATUS_FLT_INSTANCE_NOT_FOUND;
        // Keeps the instance alive while the lock is released for the callback and the teardown.
        // Each way out below has to give this reference back.
        ++inst->refs;
    }
    if (f->reg.InstanceQueryTeardownCallback) {
        FLT_RELATED_OBJECTS objs{sizeof(FLT_RELATED_OBJECTS), 0, (PFLT_FILTER)f, (PFLT_VOLUME)v,
                                 (PFLT_INSTANCE)inst, nullptr, nullptr};
        // Called without the lock, so the driver may use routines that take it themselves.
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

// Instances being torn down are left out, so a test sees only the live ones.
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

// Affects filters started from now on. Instances already attached stay.
void setAutomaticAttachment(bool on) { g_autoAttach = on; }

void hideRoutine(const char* name, bool hidden)
{
    std::lock_guard<std::mutex> lock(g_hiddenMutex);
    if (hidden)
        g_hidden.insert(name);
    else
        g_hidden.erase(name);
}

// Puts the injected faults back to none and makes the hidden routines visible again. Extra volumes
// and automatic attachment are not touched: they have their own calls.
void clearFaults()
{
    clearPoolFaults();
    clearContextFaults();
    clearNameFaults();
    setContextRaceBarrier(0);
    std::lock_guard<std::mutex> lock(g_hiddenMutex);
    g_hidden.clear();
}

}  // namespace tw::flt
