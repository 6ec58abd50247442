// Filters: registration, the start of filtering and unregistration, the
// manager lock over the tables, and the routines a driver may look up.
#include <algorithm>
#include <cstring>
#include <map>

#include "manager.h"
#include "tw/text.h"

namespace tw::flt {

// The process's tables are never destroyed: drivers and threads may still
// reach them while the process exits.
std::vector<_FLT_FILTER*>& filters()
{
    // Initialised on the first call. The reference comes back without a lock, so the caller holds
    // managerLock() for as long as it uses the vector.
    static auto* v = new std::vector<_FLT_FILTER*>;
    return *v;
}

// An empty name means "the one filter there is": with exactly one registered it is returned, with
// none or with two the result is null. The pointer carries no reference and outlives the lock, so
// it is good only until that filter is unregistered.
_FLT_FILTER* filterByName(std::u16string_view name)
{
    std::lock_guard<std::mutex> lock(managerLock());
    if (name.empty()) return filters().size() == 1 ? filters()[0] : nullptr;
    for (_FLT_FILTER* f : filters())
        if (tw::equalsNoCase(f->name, name)) return f;
    return nullptr;
}

// Guards the filter table, each filter's instance list, the volume list and the extra volumes. It
// is a plain mutex that cannot be taken twice by one thread, so functions that lock it themselves,
// such as refreshVolumes() and filterByName(), must be called without it.
std::mutex& managerLock()
{
    static std::mutex m;
    return m;
}
std::condition_variable& managerCv()
{
    static std::condition_variable cv;
    return cv;
}

// A PFLT_FILTER is the object's own address, so the magic value is what tells a filter from some
// other pointer. FltUnregisterFilter clears it just before the object is freed.
_FLT_FILTER* checkFilter(PFLT_FILTER p)
{
    auto* f = reinterpret_cast<_FLT_FILTER*>(p);
    if (!f || f->magic != 0x746c6946) bugCheck("not a registered filter");
    return f;
}

// Copies the pointers so that a caller can walk them without the lock. The copy does not keep the
// filters themselves alive.
std::vector<_FLT_FILTER*> filtersSnapshot()
{
    std::lock_guard<std::mutex> lock(managerLock());
    return filters();
}

}  // namespace tw::flt

using namespace tw::flt;

// Builds the filter completely before it enters the table, so no lookup finds one half filled. It
// has no instances yet: FltStartFiltering attaches them.
extern "C" NTSTATUS FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION* Registration,
                                      PFLT_FILTER* RetFilter)
{
    if (!Driver) return STATUS_INVALID_PARAMETER_1;
    if (!Registration || Registration->Size < offsetof(FLT_REGISTRATION, GenerateFileNameCallback))
        return STATUS_INVALID_PARAMETER_2;
    if (!RetFilter) return STATUS_INVALID_PARAMETER_3;
    // The high byte is the major version: 0x0203 gives 2 and passes, 0x0100 gives 1 and is
    // refused.
    if ((Registration->Version >> 8) != 2) return STATUS_INVALID_PARAMETER;
    if (Registration->GenerateFileNameCallback || Registration->NormalizeNameComponentCallback)
        return STATUS_NOT_SUPPORTED;  // name providers are not part of this filter manager
    auto* f = new _FLT_FILTER();
    f->driver = Driver;
    // Length counts bytes, hence the halving. The string is built from that length and needs no
    // terminator.
    std::u16string dn((const char16_t*)Driver->DriverName.Buffer, Driver->DriverName.Length / 2);
    // Keeps the last component: "\Driver\Sample" becomes "Sample", and a name without a backslash
    // stays whole.
    size_t slash = dn.find_last_of(u'\\');
    f->name = slash == std::u16string::npos ? dn : dn.substr(slash + 1);
    f->reg = *Registration;
    // The entries are copied into the filter below, so the pointers to the driver's arrays are
    // dropped and nothing follows them later.
    f->reg.ContextRegistration = nullptr;
    f->reg.OperationRegistration = nullptr;
    if (const FLT_CONTEXT_REGISTRATION* c = Registration->ContextRegistration) {
        for (; c->ContextType != FLT_CONTEXT_END; ++c) {
            // An unknown type fails the whole registration. The filter is not in the table yet, so
            // deleting it is all the undoing needed.
            if (c->ContextType != FLT_STREAMHANDLE_CONTEXT && c->ContextType != FLT_STREAM_CONTEXT &&
                c->ContextType != FLT_INSTANCE_CONTEXT && c->ContextType != FLT_VOLUME_CONTEXT &&
                c->ContextType != FLT_FILE_CONTEXT && c->ContextType != FLT_TRANSACTION_CONTEXT) {
                delete f;
                return STATUS_FLT_INVALID_CONTEXT_REGISTRATION;
            }
            f->contexts.push_back(*c);
        }
    }
    if (const FLT_OPERATION_REGISTRATION* o = Registration->OperationRegistration) {
        for (; o->MajorFunction != IRP_MJ_OPERATION_END; ++o) {
            // Stored by major function, so a second entry for the same one replaces the first.
            f->pre[o->MajorFunction] = o->PreOperation;
            f->post[o->MajorFunction] = o->PostOperation;
            f->opFlags[o->MajorFunction] = o->Flags;
        }
    }
    {
        // The search for a duplicate and the insertion share one lock, so two drivers of the same
        // name cannot both get in. Case is ignored: "Sample" and "SAMPLE" collide.
        std::lock_guard<std::mutex> lock(managerLock());
        for (_FLT_FILTER* other : filters()) {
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
        // Tested and set under one lock, so of two starts only one goes on. The lock is dropped
        // before the volumes are refreshed, because that takes it again.
        if (f->started) return STATUS_INVALID_PARAMETER;
        f->started = true;
    }
    InstanceDefaults d = instanceDefaults(f->name);
    // Bit 0 of the filter's default flags keeps it from being attached here, as does the test
    // switch. The results of attachInstance are ignored, so a volume that is refused does not fail
    // the start.
    if (automaticAttachment() && !(d.flags & 1)) {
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
        // A call that arrives while another is already unregistering the filter leaves the work to
        // that one.
        if (f->unregistering) return;
        f->unregistering = true;
    }
    closeFilterPorts(f);
    // Takes one instance at a time and searches afresh on each pass, because the lock is released
    // during a teardown and the list may have changed by then.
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
            // This reference keeps the instance alive between the two locked sections. It is given
            // back after the teardown.
            ++inst->refs;
        }
        teardownInstance(inst, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
        std::lock_guard<std::mutex> lock(managerLock());
        releaseInstanceLocked(inst);
    }
    std::lock_guard<std::mutex> lock(managerLock());
    auto& v = filters();
    // Leaves the table under the lock before it is freed, so lookups by name and snapshots no
    // longer return it.
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
    f->magic = 0;
    delete f;
}

// Hidden names are checked before the table, so a test can make a listed routine look absent to a
// driver. Both cases give null, as does a name that is not listed.
extern "C" PVOID FltGetRoutineAddress(PCSTR FltMgrRoutineName)
{
    if (!FltMgrRoutineName) return nullptr;
    if (routineHidden(FltMgrRoutineName)) return nullptr;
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

// Objects are not counted here: taking a reference does nothing, and giving one back only checks
// for null.
extern "C" VOID ObReferenceObject(PVOID Object) { (void)Object; }
extern "C" VOID ObDereferenceObject(PVOID Object)
{
    if (!Object) bugCheck("dereferencing a null object");
}
