// Drivers in this process: the driver object, the entry point and the unload.
#include "manager.h"

namespace tw::flt {

// Runs a driver inside this process: the constructor fills the driver object and calls the entry
// point, unload asks the driver to stop, and the destructor removes whatever is left. The driver
// object's address ties filters to their driver, so cleanup searches a snapshot of the filter list
// for it. The snapshot is needed because FltUnregisterFilter changes the list itself.
Driver::Driver(PDRIVER_INITIALIZE entry, std::u16string_view serviceName) : name_(serviceName)
{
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
    // A filter's own unload callback takes precedence over DriverUnload, and it alone can refuse.
    // After a refusal loaded_ stays true, so unload may be tried again.
    if (mine && mine->reg.FilterUnloadCallback)
        st = mine->reg.FilterUnloadCallback(0);
    else if (object_.DriverUnload)
        object_.DriverUnload(&object_);
    if (!NT_SUCCESS(st)) return st;
    for (_FLT_FILTER* f : filtersSnapshot())
        if (f->driver == &object_) FltUnregisterFilter((PFLT_FILTER)f);
    loaded_ = false;
    return STATUS_SUCCESS;
}

Driver::~Driver()
{
    if (loaded_) unload();
    // Mandatory: nothing of the driver may outlive it.
    for (_FLT_FILTER* f : filtersSnapshot())
        if (f->driver == &object_) FltUnregisterFilter((PFLT_FILTER)f);
}

}  // namespace tw::flt
