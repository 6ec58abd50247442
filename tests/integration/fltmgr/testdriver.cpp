// The test filter as a driver program, for svcmgr to start.
#include "test_filter.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return testflt::DriverEntryForTest(DriverObject, RegistryPath);
}
