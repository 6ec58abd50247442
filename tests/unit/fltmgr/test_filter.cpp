/*
 * Implements a minifilter whose callbacks write what they see into one process-wide state object,
 * which tests read and also use to steer the callbacks. DriverEntryForTest registers the filter,
 * opens a port limited to one client and then starts filtering; Unload closes the port before
 * unregistering. File operations pass through the pre- and post-callbacks into a list guarded by a
 * mutex, while port messages reach Message, which echoes, counts or waits depending on their first
 * four bytes. A Machine has to be built before the driver loads, because it clears what the
 * previous test left behind.
 */
#include "test_filter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testflt {

// The callbacks are plain functions without a pointer to their test, so they share this one
// object. It is built on first use and lives until the process ends.
State& state()
{
    static State s;
    return s;
}

namespace {

void record(PFLT_CALLBACK_DATA data, bool post)
{
    Seen s{data->Iopb->MajorFunction,
           post,
           data->IoStatus.Status,
           data->IoStatus.Information,
           (uint64_t)(uintptr_t)PsGetCurrentProcessId(),
           (uint64_t)(uintptr_t)PsGetCurrentThreadId(),
           FltIsOperationSynchronous(data) != 0,
           {},
           0,
           0,
           {},
           {}};
    // Parameters is a union, so a member may be read only for the major function it belongs to.
    if (data->Iopb->MajorFunction == IRP_MJ_SET_INFORMATION)
        s.infoClass = (ULONG)data->Iopb->Parameters.SetFileInformation.FileInformationClass;
    if (data->Iopb->MajorFunction == IRP_MJ_CREATE) s.createOptions = data->Iopb->Parameters.Create.Options;
    PFLT_FILE_NAME_INFORMATION info = nullptr;
    if (NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &info))) {
        // Length counts bytes, so it is halved to get UTF-16 units: 6 bytes are 3 characters. The
        // strings are copied because the buffers go away with the release below.
        s.name.assign((const char16_t*)info->Name.Buffer, info->Name.Length / 2);
        if (NT_SUCCESS(FltParseFileNameInformation(info))) {
            s.finalComponent.assign((const char16_t*)info->FinalComponent.Buffer, info->FinalComponent.Length / 2);
            s.stream.assign((const char16_t*)info->Stream.Buffer, info->Stream.Length / 2);
        }
        FltReleaseFileNameInformation(info);
    }
    // The lock covers only the append; the name query above runs without it, so other recording
    // threads are not held up by a lookup.
    std::lock_guard<std::mutex> lock(state().m);
    state().seen.push_back(s);
}

FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objs, PVOID, FLT_POST_OPERATION_FLAGS)
{
    record(data, true);
    // A failed create leaves no open stream handle to carry a context.
    if (state().attachContexts && NT_SUCCESS(data->IoStatus.Status)) {
        PFLT_CONTEXT ctx = nullptr;
        if (NT_SUCCESS(FltAllocateContext(objs->Filter, FLT_STREAMHANDLE_CONTEXT, sizeof(Ctx), NonPagedPool, &ctx))) {
            // Set before the context is attached, because ContextCleanup checks it, even when
            // attaching fails and the release below drops the last reference.
            static_cast<Ctx*>(ctx)->marker = 0x1234;
            FltSetStreamHandleContext(objs->Instance, objs->FileObject, FLT_SET_CONTEXT_KEEP_IF_EXISTS, ctx, nullptr);
            // Gives up the reference from the allocation. A successful set holds its own, so the
            // context then lives as long as the handle.
            FltReleaseContext(ctx);
        }
    }
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS PreAny(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID* completion)
{
    record(data, false);
    if (data->Iopb->MajorFunction == IRP_MJ_WRITE) {
        // Passes at once when the gate is open. After 30 seconds the write goes on even if the
        // gate is still closed, so a test that forgets to open it cannot hang forever.
        std::unique_lock<std::mutex> lock(state().gateMutex);
        state().gateCv.wait_for(lock, std::chrono::seconds(30), [] { return !state().gateClosed; });
    }
    // Completing here ends the write with access denied, and PostAny is not called for it, so it
    // leaves only a pre-operation record.
    if (data->Iopb->MajorFunction == IRP_MJ_WRITE && state().completeWrites) {
        data->IoStatus.Status = STATUS_ACCESS_DENIED;
        data->IoStatus.Information = 0;
        return FLT_PREOP_COMPLETE;
    }
    *completion = nullptr;
    return FLT_PREOP_SYNCHRONIZE;
}

FLT_POSTOP_CALLBACK_STATUS PostAny(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID, FLT_POST_OPERATION_FLAGS)
{
    record(data, true);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

VOID ContextCleanup(PFLT_CONTEXT ctx, FLT_CONTEXT_TYPE)
{
    EXPECT_EQ(static_cast<Ctx*>(ctx)->marker, 0x1234u);
    ++state().cleanups;
}

NTSTATUS Unload(FLT_FILTER_UNLOAD_FLAGS)
{
    // The port must go first: on Windows, unregistering a filter with its server port still open
    // can hang.
    if (state().server) FltCloseCommunicationPort(state().server);
    state().server = nullptr;
    FltUnregisterFilter(state().filter);
    return STATUS_SUCCESS;
}

NTSTATUS Setup(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE, FLT_FILESYSTEM_TYPE)
{
    ++state().setups;
    return STATUS_SUCCESS;
}

NTSTATUS QueryTeardown(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS)
{
    return state().refuseTeardown ? STATUS_FLT_DO_NOT_DETACH : STATUS_SUCCESS;
}

VOID TeardownComplete(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS) { ++state().teardowns; }

// The cookie is an arbitrary marker that Disconnect expects to get back unchanged.
NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID* cookie)
{
    state().client = client;
    *cookie = (PVOID)0x77;
    ++state().connects;
    return STATUS_SUCCESS;
}

VOID Disconnect(PVOID cookie)
{
    EXPECT_EQ(cookie, (PVOID)0x77);
    ++state().disconnects;
    if (state().closeClientOnDisconnect) FltCloseClientPort(state().filter, &state().client);
}

// Input: a status (4 bytes) then bytes to echo reversed into the output.
NTSTATUS Message(PVOID, PVOID in, ULONG inLen, PVOID out, ULONG outLen, PULONG returned)
{
    // Recorded before the input is checked, so a rejected message still leaves its details for the
    // test.
    state().lastOutputAddress = (uintptr_t)out;
    state().last32 = IoIs32bitProcess(nullptr);
    state().lastMessagePid = (uint64_t)(uintptr_t)PsGetCurrentProcessId();
    state().lastMessageNice = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));  // the serving thread
    *returned = 0;
    if (!in || inLen < 4) return STATUS_INVALID_PARAMETER;
    NTSTATUS st;
    std::memcpy(&st, in, 4);
    // Without room for the 4-byte count, the command falls through to the echo path below.
    if ((ULONG)st == kCountCommand && out && outLen >= 4) {
        std::lock_guard<std::mutex> lock(state().m);
        ULONG n = (ULONG)state().seen.size();
        std::memcpy(out, &n, 4);
        *returned = 4;
        return STATUS_SUCCESS;
    }
    if ((ULONG)st == kWaitCommand) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return STATUS_NO_MORE_ENTRIES;
    }
    ULONG n = inLen - 4;
    if (out) {
        ULONG k = n < outLen ? n : outLen;
        // Reads from the end of the payload: for "abc" n is 3, so i = 0 takes in[6], the "c". A
        // short output therefore keeps the payload's last bytes.
        for (ULONG i = 0; i < k; ++i) static_cast<char*>(out)[i] = static_cast<char*>(in)[4 + n - 1 - i];
        *returned = k;
    }
    // The requested status is returned even when bytes were written, so a test can pair an error
    // with output.
    return st;
}

const FLT_CONTEXT_REGISTRATION kContexts[] = {
    {FLT_STREAMHANDLE_CONTEXT, 0, ContextCleanup, sizeof(Ctx), kCtxTag, nullptr, nullptr, nullptr},
    {FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr}};

// Create has only a post-operation, since its result and the opened handle are not known earlier.
const FLT_OPERATION_REGISTRATION kOps[] = {{IRP_MJ_CREATE, 0, nullptr, PostCreate, nullptr},
                                           {IRP_MJ_WRITE, 0, PreAny, PostAny, nullptr},
                                           {IRP_MJ_SET_INFORMATION, 0, PreAny, PostAny, nullptr},
                                           {IRP_MJ_CLEANUP, 0, PreAny, nullptr, nullptr},
                                           {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};

}  // namespace

NTSTATUS DriverEntryForTest(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    FLT_REGISTRATION reg{};
    reg.Size = sizeof(reg);
    reg.Version = FLT_REGISTRATION_VERSION;
    reg.ContextRegistration = kContexts;
    reg.OperationRegistration = kOps;
    reg.FilterUnloadCallback = Unload;
    reg.InstanceSetupCallback = Setup;
    reg.InstanceQueryTeardownCallback = QueryTeardown;
    reg.InstanceTeardownCompleteCallback = TeardownComplete;
    NTSTATUS st = FltRegisterFilter(driver, &reg, &state().filter);
    if (!NT_SUCCESS(st)) return st;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The default descriptor admits only administrators and the system, which is what the
    // root-only port test relies on.
    st = FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS);
    if (NT_SUCCESS(st)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, (PCWSTR)kPortName);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, sd);
        st = FltCreateCommunicationPort(state().filter, &state().server, &oa, nullptr, Connect, Disconnect, Message, 1);
        FltFreeSecurityDescriptor(sd);
    }
    if (NT_SUCCESS(st)) st = FltStartFiltering(state().filter);
    // Undoes the steps in reverse order. A failed registration has already returned above, as
    // there was nothing to undo.
    if (!NT_SUCCESS(st)) {
        if (state().server) FltCloseCommunicationPort(state().server);
        FltUnregisterFilter(state().filter);
    }
    return st;
}

// Returns the shared counters, switches and port pointers to their defaults. The filter pointer
// and the last-message fields keep their old values until a load or a message overwrites them.
Machine::Machine()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.seen.clear();
    s.cleanups = s.connects = s.disconnects = s.setups = s.teardowns = 0;
    s.attachContexts = s.completeWrites = s.refuseTeardown = false;
    s.closeClientOnDisconnect = true;
    s.client = s.server = nullptr;
    s.gateClosed = false;
    tw::flt::clearFaults();
    tw::flt::clearExtraVolumes();
}

// Clears injected faults and extra volumes again, so they do not reach a later test that builds no
// Machine.
Machine::~Machine()
{
    tw::flt::clearFaults();
    tw::flt::clearExtraVolumes();
}

}  // namespace testflt
